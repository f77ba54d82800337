# Round trips over the service's socket, beside bare socket exchanges of the
# same bytes.
qevfs_add_bench(bench_ipc ${CMAKE_CURRENT_LIST_DIR}/bench_ipc.cpp)
target_link_libraries(bench_ipc PRIVATE qevfs_ipc)
target_compile_definitions(bench_ipc PRIVATE QEVFS_BACKEND_PATH="$<TARGET_FILE:qevfs-backend>")
add_dependencies(bench_ipc qevfs-backend)
