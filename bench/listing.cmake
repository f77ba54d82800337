# Folder listings through our mounts (host folder, duduzez image) beside the
# kernel's ext4 on a loop device, at growing sizes.
qevfs_add_mount_bench(bench_listing ${CMAKE_CURRENT_LIST_DIR}/bench_listing.cpp)
