# Sequential chunk throughput of the file stream against the raw image device.
# Tasks are run on the loop through the test support library.
if(TARGET qevfs_test_support)
  qevfs_add_bench(bench_storage ${CMAKE_CURRENT_LIST_DIR}/storage_bench.cpp)
  target_link_libraries(bench_storage PRIVATE qevfs_test_support)
endif()
