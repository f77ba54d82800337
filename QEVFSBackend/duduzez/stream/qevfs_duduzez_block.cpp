/*
 * Binds data-io disks to regions of block devices and does byte-granular raw I/O on those regions.
 * A process-wide list, guarded by one mutex, maps each disk to a device, a byte offset and length
 * on it, and the mount loop that bound it. Binding and I/O must run on a mount-loop coroutine, and
 * a lookup from another loop fails with EXDEV, so a disk's I/O stays on the loop that bound it. A
 * transfer copies the binding out under the lock, then splits the byte range into
 * read-modify-write partial blocks and whole-block runs, bouncing through heap buffers when
 * alignment demands it.
 */
#include "duduzez/stream/qevfs_duduzez_block.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "block_device.h"
#include "duduzez/compat/xmalloc.h"
#include "runtime/coroutine.h"
#include "runtime/mount_loop.h"

namespace {

// Whole blocks of an unaligned caller buffer bounce through at most this much.
constexpr uint64_t kMaxBounce = 1048576;

// Guards every read and change of the binding list; lookups copy a binding out rather than keep a
// pointer past the unlock.
pthread_mutex_t bindings_lock = PTHREAD_MUTEX_INITIALIZER;
qevfs_duduzez_block_binding *bindings = nullptr;

// Both a current mount loop and a current coroutine are required; the loop pointer becomes the
// binding's owner.
bool on_loop_coroutine() {
    return qevfs_mount_loop_current() != nullptr && qevfs_coroutine_current() != nullptr;
}

// Region bytes of a geometry; false when the block size is 0 or the product
// overflows.
bool device_bytes(const qevfs_block_device_geometry &g, uint64_t *bytes) {
    if (g.block_size == 0 || g.block_count > UINT64_MAX / g.block_size) {
        return false;
    }
    *bytes = g.block_size * g.block_count;
    return true;
}

// Heap buffer allocated on the first get() and freed on scope exit, so a transfer that never
// bounces allocates nothing; get() gives null when xmalloc does.
struct bounce {
    explicit bounce(size_t size) : size(size) {}
    ~bounce() { xfree(data); }
    bounce(const bounce &) = delete;
    bounce &operator=(const bounce &) = delete;
    uint8_t *get() {
        if (data == nullptr) {
            data = static_cast<uint8_t *>(xmalloc(size));
        }
        return data;
    }
    size_t size;
    uint8_t *data = nullptr;
};

}  // namespace

int qevfs_duduzez_block_bind_region(data_io_disk *disk, qevfs_block_device *device, uint64_t offset,
                                    uint64_t length) {
    if (disk == nullptr || device == nullptr || !on_loop_coroutine()) {
        return EINVAL;
    }
    qevfs_block_device_geometry g{};
    int err = qevfs_block_device_get_geometry(device, &g);
    if (err != 0) {
        return err;
    }
    uint64_t bytes = 0;
    if (!device_bytes(g, &bytes)) {
        return EINVAL;
    }
    // The region must be non-empty, lie inside the device and start and end on block boundaries:
    // with block size 512, offset 1024 and length 4096 pass, offset 1000 fails.
    if (offset > bytes || length == 0 || length > bytes - offset || offset % g.block_size != 0 ||
        length % g.block_size != 0) {
        return EINVAL;
    }
    qevfs_mount_loop *loop = qevfs_mount_loop_current();
    pthread_mutex_lock(&bindings_lock);
    // Binding a disk again replaces its device, loop and region in place, so a disk has at most
    // one binding.
    for (qevfs_duduzez_block_binding *b = bindings; b != nullptr; b = b->next) {
        if (b->disk == disk) {
            b->device = device;
            b->loop = loop;
            b->offset = offset;
            b->length = length;
            pthread_mutex_unlock(&bindings_lock);
            return 0;
        }
    }
    // New bindings are pushed at the head of the list.
    auto *b =
        static_cast<qevfs_duduzez_block_binding *>(xcalloc(1, sizeof(qevfs_duduzez_block_binding)));
    if (b == nullptr) {
        pthread_mutex_unlock(&bindings_lock);
        return ENOMEM;
    }
    *b = {disk, device, loop, offset, length, bindings};
    bindings = b;
    pthread_mutex_unlock(&bindings_lock);
    return 0;
}

// Binds the whole device; a geometry whose byte size overflows gives EOVERFLOW here rather than
// the EINVAL of the region call.
int qevfs_duduzez_block_bind(data_io_disk *disk, qevfs_block_device *device) {
    qevfs_block_device_geometry g{};
    int err = qevfs_block_device_get_geometry(device, &g);
    if (err != 0) {
        return err;
    }
    uint64_t bytes = 0;
    if (!device_bytes(g, &bytes)) {
        return EOVERFLOW;
    }
    return qevfs_duduzez_block_bind_region(disk, device, 0, bytes);
}

// Removes the disk's binding if there is one; the node is freed only after the mutex is released.
void qevfs_duduzez_block_unbind(data_io_disk *disk) {
    qevfs_duduzez_block_binding *gone = nullptr;
    pthread_mutex_lock(&bindings_lock);
    for (qevfs_duduzez_block_binding **link = &bindings; *link != nullptr; link = &(*link)->next) {
        if ((*link)->disk == disk) {
            gone = *link;
            *link = gone->next;
            break;
        }
    }
    pthread_mutex_unlock(&bindings_lock);
    xfree(gone);
}

// 0 with a detached copy when the calling loop owns the binding, EXDEV when another loop bound the
// disk, ENODEV when none did; copy may be null for a pure check.
int qevfs_duduzez_block_find(data_io_disk *disk, qevfs_duduzez_block_binding *copy) {
    qevfs_mount_loop *caller = qevfs_mount_loop_current();
    int err = ENODEV;
    pthread_mutex_lock(&bindings_lock);
    for (qevfs_duduzez_block_binding *b = bindings; b != nullptr; b = b->next) {
        if (b->disk == disk) {
            if (b->loop != caller) {
                err = EXDEV;
            } else {
                if (copy != nullptr) {
                    *copy = *b;
                    copy->next = nullptr;
                }
                err = 0;
            }
            break;
        }
    }
    pthread_mutex_unlock(&bindings_lock);
    return err;
}

// Reports the device's block size with a block count for the bound region only: a 1 MiB region of
// 4096-byte blocks gives 256.
int qevfs_duduzez_block_get_geometry(data_io_disk *disk, qevfs_block_device_geometry *geometry) {
    if (disk == nullptr || geometry == nullptr || !on_loop_coroutine()) {
        return EINVAL;
    }
    qevfs_duduzez_block_binding b{};
    int err = qevfs_duduzez_block_find(disk, &b);
    if (err != 0) {
        return err;
    }
    qevfs_block_device_geometry g{};
    err = qevfs_block_device_get_geometry(b.device, &g);
    if (err != 0) {
        return err;
    }
    if (g.block_size == 0) {
        return EINVAL;
    }
    g.block_count = b.length / g.block_size;
    *geometry = g;
    return 0;
}

// The offset is relative to the bound region; the result is 0 or a negative errno, with the
// positive codes of find and the device negated.
int qevfs_duduzez_block_transfer(data_io_disk *disk, void *buffer, uint64_t offset, uint32_t length,
                                 int write) {
    if (disk == nullptr || buffer == nullptr || length == 0 || !on_loop_coroutine()) {
        return -EINVAL;
    }
    qevfs_duduzez_block_binding b{};
    int err = qevfs_duduzez_block_find(disk, &b);
    if (err != 0) {
        return -err;
    }
    qevfs_block_device_geometry g{};
    err = qevfs_block_device_get_geometry(b.device, &g);
    if (err != 0) {
        return -err;
    }
    uint64_t bytes = 0;
    if (!device_bytes(g, &bytes)) {
        return -EINVAL;
    }
    // The range must lie wholly inside the region, checked without overflow by comparing length
    // with the room left after offset.
    if (offset > b.length || length > b.length - offset) {
        return -EINVAL;
    }
    if (b.offset > UINT64_MAX - offset) {
        return -EOVERFLOW;
    }
    const uint64_t bs = g.block_size;
    auto *data = static_cast<uint8_t *>(buffer);
    uint64_t p = b.offset + offset;
    uint64_t remaining = length;
    // partial holds one block for the edges; whole is sized once from the initial length rounded
    // down to whole blocks, capped at kMaxBounce, and carries each unaligned whole-block run in
    // pieces of at most its size.
    bounce partial(bs);
    bounce whole(std::min<uint64_t>(kMaxBounce, remaining - remaining % bs));
    while (remaining > 0 && err == 0) {
        uint64_t block = p / bs;
        uint64_t within = p % bs;
        // With block size 4096, region offset 0, offset 100 and length 10000: the first 3996 bytes
        // are read-modify-write on block 0, block 1 moves whole, and the last 1908 bytes are again
        // a partial block.
        if (within != 0 || remaining < bs) {
            uint8_t *tmp = partial.get();
            if (tmp == nullptr) {
                return -ENOMEM;
            }
            // A partial write reads the block, patches n bytes and writes the block back; a failed
            // read or write ends the loop once the pointers advance.
            uint64_t n = std::min(remaining, bs - within);
            err = qevfs_block_device_read(b.device, block, 1, tmp);
            if (err == 0) {
                if (write != 0) {
                    memcpy(tmp + within, data, n);
                    err = qevfs_block_device_write(b.device, block, 1, tmp);
                } else {
                    memcpy(data, tmp + within, n);
                }
            }
            data += n;
            p += n;
            remaining -= n;
            continue;
        }
        // An aligned buffer takes every remaining full block in one device call.
        uint64_t n = remaining - remaining % bs;
        // The image-file device needs 4096-aligned buffers: a caller's unaligned
        // buffer at an aligned position bounces rather than fail with EINVAL.
        if (reinterpret_cast<uintptr_t>(data) % QEVFS_IO_ALIGN == 0) {
            auto count = static_cast<uint32_t>(n / bs);
            err = write != 0 ? qevfs_block_device_write(b.device, block, count, data)
                             : qevfs_block_device_read(b.device, block, count, data);
        } else {
            uint8_t *tmp = whole.get();
            if (tmp == nullptr) {
                // Returning -ENOMEM here or in the partial path can come after earlier pieces have
                // already reached the device.
                return -ENOMEM;
            }
            n = std::min<uint64_t>(n, whole.size);
            auto count = static_cast<uint32_t>(n / bs);
            if (write != 0) {
                memcpy(tmp, data, n);
                err = qevfs_block_device_write(b.device, block, count, tmp);
            } else {
                err = qevfs_block_device_read(b.device, block, count, tmp);
                if (err == 0) {
                    memcpy(data, tmp, n);
                }
            }
        }
        data += n;
        p += n;
        remaining -= n;
    }
    // err is 0 on success, so this gives 0; otherwise the failing call's code, negated.
    return -err;
}

int qevfs_duduzez_block_read_raw(data_io_disk *disk, void *buffer, uint64_t offset,
                                 uint32_t length) {
    return qevfs_duduzez_block_transfer(disk, buffer, offset, length, 0);
}

int qevfs_duduzez_block_write_raw(data_io_disk *disk, const void *buffer, uint64_t offset,
                                  uint32_t length) {
    // The write direction only reads from the buffer.
    return qevfs_duduzez_block_transfer(disk, const_cast<void *>(buffer), offset, length, 1);
}
