# fio through a mounted duduzez image volume beside fuse2fs and the kernel's
# ext4 on loop devices of the same size. Uses the tests' helpers (temporary
# folders, program runner), so it needs them built.
if(TARGET qevfs_test_support)
  qevfs_add_bench(bench_mount ${CMAKE_CURRENT_LIST_DIR}/bench_mount.cpp)
  target_link_libraries(bench_mount PRIVATE qevfs_test_support qevfs_ipc)
  target_compile_definitions(bench_mount PRIVATE QEVFS_BACKEND_PATH="$<TARGET_FILE:qevfs-backend>"
                                                 DODARARU_PATH="$<TARGET_FILE:dodararu>")
  add_dependencies(bench_mount qevfs-backend dodararu)
endif()
