# iSCSI block device on a private tgtd LUN beside the reference initiator's
# iscsi-perf. The tgtd harness lives with the tests, so this needs them built.
if(TARGET qevfs_test_support)
  qevfs_add_bench(bench_iscsi ${CMAKE_CURRENT_LIST_DIR}/bench_iscsi.cpp)
  target_link_libraries(bench_iscsi PRIVATE qevfs_test_support)
endif()
