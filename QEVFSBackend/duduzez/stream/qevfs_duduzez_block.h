// Bindings of the "sched" data-io driver: each disk is bound to a byte region
// of a block device and to the mount loop that bound it. All raw I/O of the
// disk then runs on coroutines of that loop.
//
// The binding list is guarded by a process-wide mutex held only while the list
// is walked or changed, never across I/O; a transfer works on a copy of its
// binding.
#pragma once

#include <cstdint>

struct data_io_disk;
struct qevfs_block_device;
struct qevfs_block_device_geometry;
struct qevfs_mount_loop;

struct qevfs_duduzez_block_binding {
    data_io_disk *disk;
    qevfs_block_device *device;
    qevfs_mount_loop *loop;
    uint64_t offset;  // region start on the device, bytes
    uint64_t length;  // region length, bytes
    qevfs_duduzez_block_binding *next;
};

// Binds the disk to [offset, offset + length) of the device and to the calling
// mount loop; an existing binding of the disk is updated in place. 0; EINVAL
// for NULL arguments, a call outside a coroutine of a mount loop, or a region
// that is empty, not block-aligned or beyond the device; the geometry's error;
// ENOMEM.
int qevfs_duduzez_block_bind_region(data_io_disk *disk, qevfs_block_device *device, uint64_t offset,
                                    uint64_t length);
// Binds the whole device; EOVERFLOW when its size does not fit in 64 bits.
int qevfs_duduzez_block_bind(data_io_disk *disk, qevfs_block_device *device);
// Removes the disk's binding, if any.
void qevfs_duduzez_block_unbind(data_io_disk *disk);
// The device's geometry with block_count replaced by region length / block
// size. EINVAL for NULL or outside a coroutine of a mount loop; ENODEV unbound;
// EXDEV bound to another loop.
int qevfs_duduzez_block_get_geometry(data_io_disk *disk, qevfs_block_device_geometry *geometry);
// Copies the disk's binding. ENODEV when there is none; EXDEV when it belongs
// to another mount loop than the caller's.
int qevfs_duduzez_block_find(data_io_disk *disk, qevfs_duduzez_block_binding *copy);

// Byte-granular transfer at `offset` relative to the region. Whole blocks at
// block-aligned positions go straight between the caller's buffer and the
// device when the buffer is 4096-byte aligned; partial blocks and unaligned
// buffers go through an aligned bounce buffer. Results are negative: -EINVAL
// (NULL, length 0, outside a coroutine of a mount loop, range past the region),
// -ENODEV (unbound), -EXDEV (another loop), -EOVERFLOW, -ENOMEM, or the
// device's error negated.
int qevfs_duduzez_block_transfer(data_io_disk *disk, void *buffer, uint64_t offset, uint32_t length,
                                 int write);
int qevfs_duduzez_block_read_raw(data_io_disk *disk, void *buffer, uint64_t offset,
                                 uint32_t length);
int qevfs_duduzez_block_write_raw(data_io_disk *disk, const void *buffer, uint64_t offset,
                                  uint32_t length);
