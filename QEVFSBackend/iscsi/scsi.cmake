# SCSI commands over iSCSI and the iSCSI block device.
target_sources(qevfs_backend_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/scsi_lowlevel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/iscsi_command.cpp
  ${CMAKE_CURRENT_LIST_DIR}/iscsi_block_device.cpp)
