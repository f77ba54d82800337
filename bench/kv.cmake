# The key-value database against LevelDB in the same run (db_bench style).
if(TARGET qevfs_test_support)
  find_library(QEVFS_LEVELDB leveldb)
  if(QEVFS_LEVELDB)
    qevfs_add_bench(bench_kv ${CMAKE_CURRENT_LIST_DIR}/kv_bench.cpp)
    target_link_libraries(bench_kv PRIVATE qevfs_test_support ${QEVFS_LEVELDB})
  endif()
endif()
