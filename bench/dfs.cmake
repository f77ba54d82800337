# The DuduzEZ file system through fdfs_* calls against the raw image device.
if(TARGET qevfs_test_support)
  qevfs_add_bench(bench_dfs ${CMAKE_CURRENT_LIST_DIR}/dfs_bench.cpp)
  target_link_libraries(bench_dfs PRIVATE qevfs_test_support)
endif()
