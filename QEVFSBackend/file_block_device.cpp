/*
 * Presents a regular image file as a block device with fixed geometry. The constructors open or
 * duplicate a descriptor, and file_block_device_open_owned_fd checks the file and builds a
 * file_block_device whose head points at file_block_device_ops; callers then reach geometry, read,
 * write and close through those ops. Reads and writes both go through one transfer routine, which
 * checks the block range, requires 4096-byte alignment of offset, length and buffer for uncached
 * I/O, and loops over pread or pwrite. Durability comes from O_SYNC on the descriptor, or from an
 * fdatasync after each write when a caller's descriptor cannot be reopened with O_SYNC. The device
 * owns its descriptor and closes it in close.
 */
#include "file_block_device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>

#include "log/qevfs_log.h"

namespace {

// Uncached (O_DIRECT) I/O is held to this alignment here: block sizes, byte offsets, lengths and
// buffer addresses must all be multiples of it.
constexpr uint64_t kIoAlign = 4096;

struct file_block_device {
    qevfs_block_device head;  // must stay first: callers hold the device through it
    int fd;
    uint64_t block_size;
    // Fixed at open from the file size, so block_count * block_size equals the file's length; an 8
    // MiB image at 4096-byte blocks has 2048 blocks.
    uint64_t block_count;
    uint8_t read_only;
    // The descriptor could not be reopened with synchronous writes, so every write
    // is followed by fdatasync to keep the same durability.
    uint8_t sync_after_write;
};

file_block_device *as_file_device(qevfs_block_device *device) {
    return reinterpret_cast<file_block_device *>(device);
}

// Accepts only non-zero multiples of 4096 (4096, 8192, ...), so every block starts on an aligned
// offset; 512 is refused.
bool valid_block_size(uint64_t block_size) {
    return block_size != 0 && block_size % kIoAlign == 0;
}

int file_block_device_get_geometry(qevfs_block_device *device,
                                   qevfs_block_device_geometry *geometry) {
    if (device == nullptr || geometry == nullptr) {
        return EINVAL;
    }
    const file_block_device *file = as_file_device(device);
    geometry->block_size = file->block_size;
    geometry->block_count = file->block_count;
    geometry->flags = file->read_only ? QEVFS_BLOCK_DEVICE_FLAG_READ_ONLY : 0;
    return 0;
}

int file_block_device_transfer(qevfs_block_device *device, uint64_t lba, uint32_t count,
                               void *buffer, bool write) {
    if (device == nullptr || count == 0) {
        return EINVAL;
    }
    file_block_device *file = as_file_device(device);
    // Ordered so nothing can overflow: lba must lie below block_count first, and then count is
    // compared with the blocks that remain. With 100 blocks, lba 98 and count 2 pass, while count
    // 3 gives EINVAL.
    if (lba >= file->block_count || file->block_count - lba < count) {
        return EINVAL;
    }
    uint64_t offset = 0;
    uint64_t length = 0;
    // The byte offset must also fit the signed 64-bit off_t that pread and pwrite take, hence the
    // 2^63 limit. Example: lba 3 at 4096-byte blocks gives offset 12288.
    if (__builtin_mul_overflow(lba, file->block_size, &offset) || offset >= (1ULL << 63)) {
        return EOVERFLOW;
    }
    if (__builtin_mul_overflow(static_cast<uint64_t>(count), file->block_size, &length)) {
        return EOVERFLOW;
    }
    // Offset and length are multiples of 4096 whenever block_size is, so this mainly catches a
    // misaligned buffer, which an O_DIRECT descriptor would refuse in the system call.
    if (offset % kIoAlign != 0 || length % kIoAlign != 0 ||
        reinterpret_cast<uintptr_t>(buffer) % kIoAlign != 0) {
        return EINVAL;
    }
    if (write && file->read_only) {
        return EROFS;
    }
    qevfs_medium_count(write);
    auto *bytes = static_cast<unsigned char *>(buffer);
    uint64_t done = 0;
    // Loops because pread and pwrite may move fewer bytes than asked. Each call is capped at 1
    // GiB, and `done` advances only by what was actually moved.
    while (done < length) {
        const size_t chunk =
            static_cast<size_t>(length - done > (1ULL << 30) ? (1ULL << 30) : length - done);
        const off_t at = static_cast<off_t>(offset + done);
        const ssize_t moved = write ? pwrite(file->fd, bytes + done, chunk, at)
                                    : pread(file->fd, bytes + done, chunk, at);
        if (moved < 0) {
            return errno;
        }
        // Moving zero bytes would make the loop spin without progress, so it is reported as EIO.
        if (moved == 0) {
            return EIO;
        }
        done += static_cast<uint64_t>(moved);
    }
    // Only for descriptors without O_SYNC. The data is flushed once after the whole transfer, so
    // an error here fails the write even though the bytes reached the file.
    if (write && file->sync_after_write && fdatasync(file->fd) != 0) {
        return errno;
    }
    return 0;
}

int file_block_device_read(qevfs_block_device *device, uint64_t lba, uint32_t count, void *buffer) {
    return file_block_device_transfer(device, lba, count, buffer, false);
}

int file_block_device_write(qevfs_block_device *device, uint64_t lba, uint32_t count,
                            const void *buffer) {
    // The transfer only reads from the buffer in this direction.
    return file_block_device_transfer(device, lba, count, const_cast<void *>(buffer), true);
}

// Frees the device built by file_block_device_open_owned_fd and closes the descriptor it owns; the
// pointer must not be used afterwards.
void file_block_device_close(qevfs_block_device *device) {
    if (device == nullptr) {
        return;
    }
    file_block_device *file = as_file_device(device);
    close(file->fd);
    delete file;
}

// Used on the constructors' failure paths, which own fd and must not leak it.
int close_and_return(int fd, int error) {
    close(fd);
    return error;
}

// A second open of the file behind a caller's descriptor, with the same access
// mode plus synchronous writes; -1 when the system cannot give one (no /proc,
// a descriptor that is not a reopenable file, a different file behind the name).
int reopen_with_sync(int fd, int status_flags) {
    // An O_PATH descriptor is not reopened; returning -1 sends the caller to its fallback.
    if ((status_flags & O_PATH) != 0) {
        return -1;
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const int reopened =
        open(path, (status_flags & O_ACCMODE) | O_SYNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (reopened < 0) {
        return -1;
    }
    struct stat original {};
    struct stat again {};
    // The name under /proc can lead to a different file than the descriptor, so device and inode
    // numbers must match or the new descriptor is dropped.
    if (fstat(fd, &original) != 0 || fstat(reopened, &again) != 0 ||
        original.st_dev != again.st_dev || original.st_ino != again.st_ino) {
        close(reopened);
        return -1;
    }
    // O_NONBLOCK only kept the open from hanging on a FIFO; regular files ignore it.
    const int flags = fcntl(reopened, F_GETFL);
    if (flags >= 0) {
        fcntl(reopened, F_SETFL, flags & ~O_NONBLOCK);
    }
    return reopened;
}

}  // namespace

// Wires the four entry points into the head of each file device, so callers go through the ops
// rather than calling these functions directly.
const qevfs_block_device_ops file_block_device_ops = {
    file_block_device_get_geometry,
    file_block_device_read,
    file_block_device_write,
    file_block_device_close,
};

// Returns 0 when O_DIRECT was already set, was just set, or was refused with EINVAL or EOPNOTSUPP
// (that case is logged and I/O stays buffered). Any other fcntl failure returns its errno, and the
// caller closes the descriptor.
int configure_direct_io(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) {
        return errno;
    }
    if ((flags & O_DIRECT) != 0 || fcntl(fd, F_SETFL, flags | O_DIRECT) == 0) {
        return 0;
    }
    const int error = errno;
    if (error == EINVAL || error == EOPNOTSUPP) {
        qevfs_log("local.qevfs.backend", "blockdevice", QEVFS_LOG_INFO,
                  "the file system refuses uncached I/O (O_DIRECT); the image uses buffered I/O "
                  "through the page cache");
        return 0;
    }
    return error;
}

int file_block_device_open_owned_fd(int fd, uint32_t read_only, uint32_t block_size,
                                    qevfs_block_device **out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    // Checked before `out`: a negative fd is not a descriptor, so there is nothing to close.
    if (fd < 0) {
        return EBADF;
    }
    if (out == nullptr || !valid_block_size(block_size)) {
        return close_and_return(fd, EINVAL);
    }
    // The kind of file is checked first so that uncached I/O is only ever asked
    // for (and its refusal logged) on a real image.
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return close_and_return(fd, errno);
    }
    // An image must be non-empty and a whole number of blocks long; a 10000-byte file at block
    // size 4096 is refused with EINVAL.
    if (!S_ISREG(st.st_mode) || st.st_size < 1 ||
        static_cast<uint64_t>(st.st_size) % block_size != 0) {
        return close_and_return(fd, EINVAL);
    }
    if (const int error = configure_direct_io(fd); error != 0) {
        return close_and_return(fd, error);
    }
    // Zero-initialized, so sync_after_write starts at 0; qevfs_block_device_open_fd sets it
    // afterwards.
    auto *file = new (std::nothrow) file_block_device{};
    if (file == nullptr) {
        return close_and_return(fd, ENOMEM);
    }
    file->head.ops = &file_block_device_ops;
    file->fd = fd;
    file->block_size = block_size;
    file->block_count = static_cast<uint64_t>(st.st_size) / block_size;
    file->read_only = read_only != 0;
    *out = &file->head;
    return 0;
}

int qevfs_block_device_open_file(const char *path, uint32_t read_only, uint32_t block_size,
                                 qevfs_block_device **out) {
    // These checks come before *out is cleared, so on this EINVAL *out keeps whatever it held.
    if (path == nullptr || path[0] == '\0' || out == nullptr || !valid_block_size(block_size)) {
        return EINVAL;
    }
    *out = nullptr;
    // Writable images get O_SYNC, so each completed write is already on stable storage and
    // sync_after_write can stay 0.
    const int flags = (read_only ? O_RDONLY : (O_RDWR | O_SYNC)) | O_CLOEXEC | O_NOCTTY;
    // O_NONBLOCK keeps a FIFO at the path from blocking the open; it is dropped
    // again before any I/O and the set-up refuses anything but a regular file.
    const int fd = open(path, flags | O_NONBLOCK);
    if (fd < 0) {
        // A folder opened for writing: refused like any other non-image.
        return errno == EISDIR ? EINVAL : errno;
    }
    // Must happen before the descriptor is handed over. From the next call on, the device owns fd
    // and closes it on any failure.
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        return close_and_return(fd, errno);
    }
    return file_block_device_open_owned_fd(fd, read_only, block_size, out);
}

int qevfs_block_device_open_fd(int fd, uint32_t read_only, uint32_t block_size,
                               qevfs_block_device **out) {
    if (fd < 0 || out == nullptr || !valid_block_size(block_size)) {
        return EINVAL;
    }
    const int status_flags = fcntl(fd, F_GETFL);
    if (status_flags < 0) {
        return errno;
    }
    bool sync_after_write = false;
    // Prefers a fresh descriptor with O_SYNC. Failing that, a close-on-exec duplicate is used; it
    // shares the caller's open file description, so the O_DIRECT set later also applies to the
    // caller's descriptor, and writes are followed by fdatasync unless O_SYNC is already set.
    int own = reopen_with_sync(fd, status_flags);
    if (own < 0) {
        own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (own < 0) {
            return errno;
        }
        sync_after_write = (status_flags & O_SYNC) != O_SYNC;
    }
    const int error = file_block_device_open_owned_fd(own, read_only, block_size, out);
    if (error == 0) {
        // Set only on success. The caller's fd is never closed here; only `own` is, by
        // file_block_device_open_owned_fd on failure.
        reinterpret_cast<file_block_device *>(*out)->sync_after_write = sync_after_write;
    }
    return error;
}

int qevfs_block_device_create_file(const char *path, uint64_t size, uint32_t block_size) {
    if (path == nullptr || path[0] == '\0' || !valid_block_size(block_size) || size == 0 ||
        size % block_size != 0 || size % kIoAlign != 0 || size >= (1ULL << 63)) {
        return EINVAL;
    }
    // O_EXCL refuses an existing path with EEXIST, so no existing file is overwritten; the new
    // file gets mode 0600.
    const int fd = open(path, O_RDWR | O_SYNC | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        return errno;
    }
    int error = configure_direct_io(fd);
    if (error == 0 && ftruncate(fd, static_cast<off_t>(size)) != 0) {
        error = errno;
    }
    if (error == 0 && fsync(fd) != 0) {
        error = errno;
    }
    close(fd);
    // Any failure after creation removes the file again, so a half-made image is not left behind.
    if (error != 0) {
        unlink(path);
    }
    return error;
}
