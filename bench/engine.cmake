# The key-value engine's memtable, log and tables beside std::map, plain device
# writes and LevelDB's table builder and reader.
find_library(LEVELDB_LIBRARY leveldb)
if(TARGET qevfs_test_support AND LEVELDB_LIBRARY)
  qevfs_add_bench(bench_engine ${CMAKE_CURRENT_LIST_DIR}/engine_bench.cpp)
  target_link_libraries(bench_engine PRIVATE qevfs_test_support ${LEVELDB_LIBRARY})
endif()
