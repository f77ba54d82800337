// The block-device interface every storage layer of a volume reaches its medium
// through, and the image-file device.
//
// A device object starts with a pointer to its operations table; the
// implementation's own state follows in the same allocation (implementations
// embed `qevfs_block_device` as their first member). Callers hold devices only
// through this head and use the wrappers below rather than the slots.
//
// Results are 0 or a positive errno value. Devices take no locks: a device is
// used by one thread at a time (a volume's mount-loop thread once set up).
#pragma once

#include <cstdint>

struct qevfs_block_device;

// Bit 0 of `qevfs_block_device_geometry::flags`: writes fail with EROFS.
inline constexpr uint64_t QEVFS_BLOCK_DEVICE_FLAG_READ_ONLY = 1;

struct qevfs_block_device_geometry {
    uint64_t block_size;   // bytes per block
    uint64_t block_count;  // number of blocks
    uint64_t flags;        // QEVFS_BLOCK_DEVICE_FLAG_READ_ONLY; no other bit is defined
};

// Slot order is fixed: get_geometry, read, write, close.
struct qevfs_block_device_ops {
    int (*get_geometry)(qevfs_block_device *device, qevfs_block_device_geometry *geometry);
    // Reads `count` blocks starting at block `lba` into `buffer`.
    int (*read)(qevfs_block_device *device, uint64_t lba, uint32_t count, void *buffer);
    // Writes `count` blocks starting at block `lba` from `buffer`.
    int (*write)(qevfs_block_device *device, uint64_t lba, uint32_t count, const void *buffer);
    // Releases the device and everything it owns (a wrapper closes its base).
    void (*close)(qevfs_block_device *device);
};

struct qevfs_block_device {
    const qevfs_block_device_ops *ops;
};

// EINVAL when `device` or `geometry` is NULL or the table or its slot is missing;
// otherwise the slot's result.
int qevfs_block_device_get_geometry(qevfs_block_device *device,
                                    qevfs_block_device_geometry *geometry);
// EINVAL when `device` or `buffer` is NULL or the table or its slot is missing;
// otherwise the slot's result.
int qevfs_block_device_read(qevfs_block_device *device, uint64_t lba, uint32_t count, void *buffer);
int qevfs_block_device_write(qevfs_block_device *device, uint64_t lba, uint32_t count,
                             const void *buffer);
// Does nothing for a NULL device, table or slot.
void qevfs_block_device_close(qevfs_block_device *device);

// Transfers that reached a medium (an image file or an iSCSI unit; wrappers
// are not counted again), for the whole process since it started: what an
// operation costs in device round trips, each write being synchronous.
struct qevfs_medium_counters {
    uint64_t reads;
    uint64_t writes;
};
qevfs_medium_counters qevfs_medium_counters_now();
// Called by the medium devices once per transfer they carry out.
void qevfs_medium_count(bool write);

// ---- Image-file device ------------------------------------------------------
//
// A regular file of whole blocks, read and written uncached (O_DIRECT where the
// file system accepts it, buffered otherwise) and, when writable, with
// synchronous writes: a write that returned 0 is on the medium. Transfers need
// the buffer, the byte offset and the byte length each 4096-aligned (EINVAL
// otherwise); callers needing unaligned access bounce through buffers of their
// own. The block count is fixed at open (file size / block size).

// Opens `path` (read-only, or read-write with synchronous writes). EINVAL for a
// NULL or empty path, a block size of 0 or not a multiple of 4096, a NULL `out`,
// a file that is not regular, empty or not a whole number of blocks; the open's
// errno otherwise. *out is NULL after any failure past the argument checks.
int qevfs_block_device_open_file(const char *path, uint32_t read_only, uint32_t block_size,
                                 qevfs_block_device **out);

// Opens a device over a descriptor the caller keeps (and closes) itself. The
// device works on its own open of the same file, made with the descriptor's
// access mode and synchronous writes, so it is as durable as one opened by path.
// `read_only` alone decides whether writes are refused with EROFS; a descriptor
// opened read-only and passed with read_only 0 gives writes that fail with EBADF.
// EINVAL for a negative descriptor, a bad block size or a NULL `out`.
int qevfs_block_device_open_fd(int fd, uint32_t read_only, uint32_t block_size,
                               qevfs_block_device **out);

// Creates a new image file of `size` bytes (mode 0600, exclusive). EINVAL unless
// the path is non-empty, the block size a non-zero multiple of 4096 and the size
// a non-zero multiple of the block size below 2^63. A failure after the file was
// made removes it again.
int qevfs_block_device_create_file(const char *path, uint64_t size, uint32_t block_size);
