# Engine files on dynamic objects against the bare file stream; checksums.
if(TARGET qevfs_test_support)
  qevfs_add_bench(bench_engine_files ${CMAKE_CURRENT_LIST_DIR}/engine_files_bench.cpp)
  target_link_libraries(bench_engine_files PRIVATE qevfs_test_support)
endif()
