# SCSI commands over iSCSI and the iSCSI block device, against a private tgtd
# and, for faults tgtd cannot be made to show, a scripted peer.
qevfs_add_test(iscsi_scsi_lowlevel_test iscsi ${CMAKE_CURRENT_LIST_DIR}/scsi_lowlevel_test.cpp)
qevfs_add_test(iscsi_scsi_command_test iscsi ${CMAKE_CURRENT_LIST_DIR}/scsi_command_test.cpp)
qevfs_add_test(iscsi_scsi_command_fake_test iscsi ${CMAKE_CURRENT_LIST_DIR}/scsi_command_fake_test.cpp)
qevfs_add_test(iscsi_block_device_test iscsi ${CMAKE_CURRENT_LIST_DIR}/iscsi_block_device_test.cpp)
qevfs_add_test(iscsi_block_device_fake_test iscsi ${CMAKE_CURRENT_LIST_DIR}/iscsi_block_device_fake_test.cpp
               ${CMAKE_CURRENT_LIST_DIR}/fake_target.cpp)
