# Block-device throughput beside the raw cipher throughput of `openssl speed`.
qevfs_add_bench(bench_devices ${CMAKE_CURRENT_LIST_DIR}/bench_devices.cpp)
