/*
 * Implements a data-io driver whose disk I/O goes to the block-device region bound to the disk
 * through the binding module. Create and open both call prepare, which copies the region's size
 * onto the disk and fixes its block size at 4096; close removes the binding. Logical reads and
 * writes check the range against the logical size, shift the offset by the disk's logical_offset,
 * and then run a raw transfer. The driver is registered once, either by the load-time constructor
 * or by an explicit init call.
 */
#include "duduzez/stream/qevfs_duduzez_data_log.h"

#include <cerrno>
#include <mutex>

#include "block_device.h"
#include "duduzez/stream/data_io.h"
#include "duduzez/stream/qevfs_duduzez_block.h"

// Fields are positional: the name, the 4096 default block size, then the handlers. Raw reads go
// straight to the binding module with no wrapper, and the null entries leave those slots empty.
data_io_driver qevfs_duduzez_data_log_driver = {
    "sched",
    QEVFS_DUDUZEZ_DATA_LOG_BLOCK_SIZE,
    qevfs_duduzez_data_log_create,
    qevfs_duduzez_data_log_unsupported,
    qevfs_duduzez_data_log_remove,
    qevfs_duduzez_data_log_open,
    nullptr,
    qevfs_duduzez_data_log_close,
    nullptr,
    qevfs_duduzez_data_log_expand,
    qevfs_duduzez_data_log_write_raw,
    qevfs_duduzez_block_read_raw,
    qevfs_duduzez_data_log_write,
    nullptr,
    qevfs_duduzez_data_log_read,
};

namespace {

// Shared by the load-time constructor and qevfs_duduzez_data_log_driver_init, so registration runs
// at most once however many times init is called.
std::once_flag registered;

// Load-time registration, before any thread of the service starts.
[[maybe_unused]] __attribute__((constructor)) void qevfs_duduzez_data_log_driver_constructor() {
    qevfs_duduzez_data_log_driver_init();
}

// With auto_expand set, any range passes. Otherwise the limit is logical_size rounded up to the
// driver's block size; for example, 10000 rounds up to 12288, so offset 12000 with length 288
// passes and length 289 fails. Comparing length with limit - offset avoids overflowing offset +
// length.
bool logical_range_ok(const data_io_disk *disk, uint64_t offset, uint32_t length) {
    if (disk->auto_expand != 0) {
        return true;
    }
    uint64_t bs = disk->driver != nullptr && disk->driver->block_size != 0
                      ? disk->driver->block_size
                      : QEVFS_DUDUZEZ_DATA_LOG_BLOCK_SIZE;
    uint64_t limit = disk->logical_size;
    if (limit % bs != 0) {
        limit += bs - limit % bs;
    }
    return offset <= limit && length <= limit - offset;
}

}  // namespace

void qevfs_duduzez_data_log_driver_init() {
    std::call_once(registered, [] {
        // Any driver already in slot 2 is kept, not replaced.
        if (g_data_io_drivers[QEVFS_DUDUZEZ_DATA_LOG_DRIVER_ID].driver == nullptr) {
            data_io_driver_register(QEVFS_DUDUZEZ_DATA_LOG_DRIVER_ID,
                                    &qevfs_duduzez_data_log_driver);
        }
    });
}

int qevfs_duduzez_data_log_prepare(data_io_disk *disk) {
    qevfs_block_device_geometry g{};
    int err = qevfs_duduzez_block_get_geometry(disk, &g);
    if (err != 0) {
        // The binding module reports positive errno values, and this driver's results are
        // negative.
        return -err;
    }
    // Each 4096-byte disk block must cover whole device blocks: 512 passes, while 1536 or 8192
    // returns -ENOTSUP.
    if (g.block_size == 0 || g.block_size > 4096 || 4096 % g.block_size != 0) {
        return -ENOTSUP;
    }
    // Guards the multiplication on the next line.
    if (g.block_count > UINT64_MAX / g.block_size) {
        return -ENOTSUP;
    }
    uint64_t bytes = g.block_size * g.block_count;
    // The region must hold whole 4096-byte disk blocks; for example, 9 blocks of 512 give 4608
    // bytes and are rejected.
    if (bytes % 4096 != 0) {
        return -ENOTSUP;
    }
    disk->size = bytes;
    disk->block_size = 4096;
    return 0;
}

int qevfs_duduzez_data_log_create(data_io_disk *disk, const char *, uint32_t, uint32_t, uint32_t) {
    return qevfs_duduzez_data_log_prepare(disk);
}

int qevfs_duduzez_data_log_open(data_io_disk *disk, const char *) {
    return qevfs_duduzez_data_log_prepare(disk);
}

int qevfs_duduzez_data_log_close(data_io_disk *disk) {
    // After this, I/O on the disk finds no binding and fails with -ENODEV.
    qevfs_duduzez_block_unbind(disk);
    return 0;
}

int qevfs_duduzez_data_log_unsupported(data_io_disk *) {
    return -ENOTSUP;
}

int qevfs_duduzez_data_log_remove(data_io_disk *, const char *) {
    return -ENOTSUP;
}

int qevfs_duduzez_data_log_expand(data_io_disk *, uint64_t) {
    return -ENOSPC;
}

int qevfs_duduzez_data_log_write_raw(data_io_disk *disk, const void *buffer, uint64_t offset,
                                     uint32_t length) {
    return qevfs_duduzez_block_write_raw(disk, buffer, offset, length);
}

int qevfs_duduzez_data_log_write(data_io_disk *disk, const void *buffer, uint64_t offset,
                                 uint32_t length) {
    if (disk == nullptr || disk->online == 0) {
        return ENODEV;
    }
    // The second test keeps offset + logical_offset from wrapping past UINT64_MAX.
    if (!logical_range_ok(disk, offset, length) || offset > UINT64_MAX - disk->logical_offset) {
        return -1;
    }
    return qevfs_duduzez_block_write_raw(disk, buffer, offset + disk->logical_offset, length);
}

int qevfs_duduzez_data_log_read(data_io_disk *disk, void *buffer, uint64_t offset,
                                uint32_t length) {
    if (disk == nullptr || disk->online == 0) {
        return ENODEV;
    }
    if (!logical_range_ok(disk, offset, length) || offset > UINT64_MAX - disk->logical_offset) {
        return -1;
    }
    return qevfs_duduzez_block_read_raw(disk, buffer, offset + disk->logical_offset, length);
}
