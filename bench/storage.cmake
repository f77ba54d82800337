# Sequential chunk throughput of the file stream against the raw image device.
qevfs_add_bench(bench_storage ${CMAKE_CURRENT_LIST_DIR}/storage_bench.cpp)
