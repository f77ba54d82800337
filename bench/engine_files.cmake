# Engine files on dynamic objects against the bare file stream; checksums.
qevfs_add_bench(bench_engine_files ${CMAKE_CURRENT_LIST_DIR}/engine_files_bench.cpp)
