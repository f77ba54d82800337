// The "sched" data-io driver: raw I/O on the block-device region bound to the
// disk (qevfs_duduzez_block.h). Registered at index 2 of the driver registry
// when the program loads. Results are negative errno values.
#pragma once

#include <cstdint>

struct data_io_disk;
struct data_io_driver;

inline constexpr uint32_t QEVFS_DUDUZEZ_DATA_LOG_DRIVER_ID = 2;
inline constexpr uint32_t QEVFS_DUDUZEZ_DATA_LOG_BLOCK_SIZE = 4096;

extern data_io_driver qevfs_duduzez_data_log_driver;

// Registers the driver unless it already is; for programs that need it before
// the load-time registration could run.
void qevfs_duduzez_data_log_driver_init();

// Takes the region's geometry: disk size = region bytes, block size 4096.
// -EINVAL/-ENODEV/-EXDEV from the binding; -ENOTSUP for a device block size
// above 4096 or not dividing it, or a region not a multiple of 4096.
int qevfs_duduzez_data_log_prepare(data_io_disk *disk);
int qevfs_duduzez_data_log_create(data_io_disk *disk, const char *name, uint32_t kind, uint32_t id,
                                  uint32_t reserved);
int qevfs_duduzez_data_log_open(data_io_disk *disk, const char *name);
int qevfs_duduzez_data_log_close(data_io_disk *disk);
int qevfs_duduzez_data_log_unsupported(data_io_disk *disk);
int qevfs_duduzez_data_log_remove(data_io_disk *disk, const char *name);
int qevfs_duduzez_data_log_expand(data_io_disk *disk, uint64_t size);
int qevfs_duduzez_data_log_write_raw(data_io_disk *disk, const void *buffer, uint64_t offset,
                                     uint32_t length);
// Logical I/O: ENODEV when the disk is NULL or offline; -1 when the range passes
// the logical size rounded up to the block size (unless auto_expand); else the
// raw transfer at logical offset + L.
int qevfs_duduzez_data_log_write(data_io_disk *disk, const void *buffer, uint64_t offset,
                                 uint32_t length);
int qevfs_duduzez_data_log_read(data_io_disk *disk, void *buffer, uint64_t offset, uint32_t length);
