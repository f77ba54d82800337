# fio through a mounted duduzez image volume beside fuse2fs and the kernel's
# ext4 on loop devices of the same size.
qevfs_add_mount_bench(bench_mount ${CMAKE_CURRENT_LIST_DIR}/bench_mount.cpp)
