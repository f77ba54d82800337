# The data-io disk, its "sched" driver and the file stream, on image files plain
# and under the XTS device.
qevfs_add_test(storage_data_io_test storage data_io_test.cpp stream_fixture.cpp)
qevfs_add_test(storage_file_stream_test storage file_stream_test.cpp stream_fixture.cpp)
qevfs_add_test(storage_first_rule_ring_test storage first_rule_ring_test.cpp stream_fixture.cpp)
qevfs_add_test(storage_faulty_device_test storage faulty_device_test.cpp stream_fixture.cpp)
