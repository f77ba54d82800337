# Folder listings through our mounts (host folder, duduzez image) beside the
# kernel's ext4 on a loop device, at growing sizes. Uses the tests' helpers
# (temporary folders, program runner), so it needs them built.
if(TARGET qevfs_test_support)
  qevfs_add_bench(bench_listing ${CMAKE_CURRENT_LIST_DIR}/bench_listing.cpp)
  target_link_libraries(bench_listing PRIVATE qevfs_test_support qevfs_ipc)
  target_compile_definitions(bench_listing PRIVATE QEVFS_BACKEND_PATH="$<TARGET_FILE:qevfs-backend>"
                                                   DODARARU_PATH="$<TARGET_FILE:dodararu>")
  add_dependencies(bench_listing qevfs-backend dodararu)
endif()
