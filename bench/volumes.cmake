# duduzez volumes: file write and read through the plugin on an image and a
# tgtd LUN, plain and XTS, beside the raw devices. The tgtd harness lives with
# the tests, so this needs them built.
if(TARGET qevfs_test_support)
  qevfs_add_bench(bench_volumes ${CMAKE_CURRENT_LIST_DIR}/volumes_bench.cpp)
  target_link_libraries(bench_volumes PRIVATE qevfs_test_support)
endif()
