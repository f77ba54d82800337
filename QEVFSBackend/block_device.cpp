/*
 * Forwards geometry, read, write and close of a block device to the device's own operation table,
 * refusing a missing device, output buffer, table or operation with EINVAL (close just returns
 * then). Also keeps process-wide counts of medium reads and writes, added to by qevfs_medium_count
 * and read by qevfs_medium_counters_now.
 */
#include "block_device.h"

#include <atomic>
#include <cerrno>

namespace {

// Relaxed atomics: plain tallies ordered with nothing else, so a pair read while others count may
// not match one instant.
std::atomic<uint64_t> medium_reads{0};
std::atomic<uint64_t> medium_writes{0};

}  // namespace

int qevfs_block_device_get_geometry(qevfs_block_device *device,
                                    qevfs_block_device_geometry *geometry) {
    if (device == nullptr || geometry == nullptr || device->ops == nullptr ||
        device->ops->get_geometry == nullptr) {
        return EINVAL;
    }
    // The operation receives the device itself back, not just its table.
    return device->ops->get_geometry(device, geometry);
}

int qevfs_block_device_read(qevfs_block_device *device, uint64_t lba, uint32_t count,
                            void *buffer) {
    if (device == nullptr || buffer == nullptr || device->ops == nullptr ||
        device->ops->read == nullptr) {
        return EINVAL;
    }
    return device->ops->read(device, lba, count, buffer);
}

int qevfs_block_device_write(qevfs_block_device *device, uint64_t lba, uint32_t count,
                             const void *buffer) {
    if (device == nullptr || buffer == nullptr || device->ops == nullptr ||
        device->ops->write == nullptr) {
        return EINVAL;
    }
    return device->ops->write(device, lba, count, buffer);
}

void qevfs_block_device_close(qevfs_block_device *device) {
    // Returns nothing, so a missing close operation is silently skipped.
    if (device == nullptr || device->ops == nullptr || device->ops->close == nullptr) {
        return;
    }
    device->ops->close(device);
}

qevfs_medium_counters qevfs_medium_counters_now() {
    return {medium_reads.load(std::memory_order_relaxed),
            medium_writes.load(std::memory_order_relaxed)};
}

// True counts one write, false one read.
void qevfs_medium_count(bool write) {
    (write ? medium_writes : medium_reads).fetch_add(1, std::memory_order_relaxed);
}
