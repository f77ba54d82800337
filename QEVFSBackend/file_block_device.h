// Internals of the image-file device shared with its tests. Everyone else opens
// image files through the constructors in block_device.h.
#pragma once

#include <cstdint>

#include "block_device.h"

extern const qevfs_block_device_ops file_block_device_ops;

// The common set-up of every image-file constructor: takes ownership of `fd`
// (closed on every failure), turns off caching, checks that the file is a
// regular file of whole blocks and builds the device. EINVAL for a bad block
// size, a file that is not regular, empty or not a whole number of blocks;
// ENOMEM; the errno of fcntl or fstat. *out is NULL after a failure.
int file_block_device_open_owned_fd(int fd, uint32_t read_only, uint32_t block_size,
                                    qevfs_block_device **out);

// Turns off the kernel's data caching for `fd` (O_DIRECT). A file system that
// refuses uncached I/O is logged once per call and left buffered: the result is
// then still 0. Other fcntl failures return their errno.
int configure_direct_io(int fd);
