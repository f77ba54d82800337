// The default engine-file driver: each file a data-io disk named by the file
// name on the "sched" driver, growing as it is written. Present for
// completeness; no environment of the service selects it, and since no region
// is bound for its disks, create and open fail with the binding error.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "duduzez/compat/dbg_log.h"
#include "duduzez/compat/xmalloc.h"
#include "duduzez/engine/dbio.h"
#include "duduzez/stream/data_io.h"

namespace {

// Disk alignment for files tagged as logs, while every other tag gets kFileAlignment. These set
// the disk's own alignment; the driver table declares 1, so dbio never copies or bounces for this
// driver.
constexpr uint32_t kLogAlignment = 1u << 20;
constexpr uint32_t kFileAlignment = 4096;
constexpr size_t kMaxPath = 255;

data_io_disk *disk_of(dbio *file) {
    return static_cast<data_io_disk *>(file->handle);
}

// Turns the disk pointer into an unsigned value that is used only as the fd printed in debug logs.
unsigned fd_of(const void *disk) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(disk));
}

// Disks grow as they are written because auto_expand is set.
void finish_disk(dbio *file, data_io_disk *disk, uint32_t tag) {
    disk->auto_expand = 1;
    disk->alignment = tag == DBIO_TAG_LOG ? kLogAlignment : kFileAlignment;
    file->handle = disk;
}

// Closes the disk only if it reached the opened state, then frees it; every failure path after a
// successful probe calls this so the disk is not leaked.
void drop_disk(data_io_disk *disk) {
    if (disk->opened != 0) {
        data_io_close(disk);
    }
    data_io_free(disk);
}

// This driver gives every file the id 0.
int def_newid(dbio *, uint32_t *id) {
    *id = 0;
    return 0;
}

int def_create(dbio *file, const char *name, uint64_t id, uint32_t tag) {
    data_io_disk *disk = nullptr;
    int ret = data_io_probe(&disk, "sched", 0);
    if (ret != 0) {
        return ret;
    }
    // The id is narrowed to 32 bits for the disk.
    ret = data_io_create(disk, name, tag, static_cast<uint32_t>(id), 0);
    if (ret != 0) {
        drop_disk(disk);
        return ret;
    }
    finish_disk(file, disk, tag);
    DBG_LOG(DBG_LOG_DEBUG, "file %s created, fd: %x\n", name, fd_of(disk));
    return 0;
}

int def_open(dbio *file, const char *name, uint64_t, uint32_t tag) {
    data_io_disk *disk = nullptr;
    int ret = data_io_probe(&disk, "sched", 0);
    if (ret != 0) {
        return ret;
    }
    ret = data_io_open(disk, name);
    if (ret == 0) {
        // An opened disk is loaded before use, and a failure in either step drops the disk.
        ret = data_io_load(disk);
    }
    if (ret != 0) {
        drop_disk(disk);
        return ret;
    }
    finish_disk(file, disk, tag);
    DBG_LOG(DBG_LOG_DEBUG, "file %s opened, fd: %x\n", name, fd_of(disk));
    return 0;
}

int def_close(dbio *file) {
    data_io_disk *disk = disk_of(file);
    // A record with no handle counts as closed, so closing twice returns 0.
    if (disk == nullptr) {
        return 0;
    }
    DBG_LOG(DBG_LOG_DEBUG, "file %s closed, fd: %x\n", file->name != nullptr ? file->name : "",
            fd_of(disk));
    drop_disk(disk);
    file->handle = nullptr;
    return 0;
}

int def_remove(dbio *, const char *name, uint64_t) {
    return unlink(name) == 0 ? 0 : -errno;
}

// Closes the disk, drops any map and unlinks the file by its recorded name; with no name there is
// nothing to unlink and 0 is returned.
int def_delete(dbio *file) {
    def_close(file);
    xfree(file->map_buffer);
    file->map_buffer = nullptr;
    file->map_end = nullptr;
    if (file->name == nullptr) {
        return 0;
    }
    const int ret = unlink(file->name) == 0 ? 0 : -errno;
    if (ret != 0) {
        DBG_LOG(DBG_LOG_ERROR, "remove file %s failed, err: %d\n", file->name, ret);
    }
    return ret;
}

int def_expand(dbio *file, uint64_t size) {
    return data_io_expand(disk_of(file), size);
}

int def_set_data_size(dbio *file, uint64_t size) {
    data_io_disk *disk = disk_of(file);
    // The data size may shrink or stay the same but may not exceed the disk's logical size.
    if (size > disk->logical_size) {
        return EINVAL;
    }
    return data_io_set_data_size(disk, size);
}

uint64_t def_get_data_size(dbio *file) {
    const uint64_t size = data_io_get_data_size(disk_of(file));
    // A data size of 0 is reported as the logical size.
    return size != 0 ? size : disk_of(file)->logical_size;
}

uint64_t def_get_stored_size(dbio *file) {
    return data_io_get_data_size(disk_of(file));
}

uint64_t def_get_allocated_size(dbio *file) {
    return disk_of(file)->logical_size;
}

int def_write(dbio *file, const void *buffer, uint64_t offset, uint32_t length) {
    // Zero-length transfers return 0 without touching the disk.
    return length == 0 ? 0 : data_io_write(disk_of(file), buffer, offset, length);
}

int def_read(dbio *file, void *buffer, uint64_t offset, uint32_t length) {
    return length == 0 ? 0 : data_io_read(disk_of(file), buffer, offset, length);
}

int def_rename(dbio *, const char *old_name, const char *new_name, uint64_t) {
    return std::rename(old_name, new_name) == 0 ? 0 : errno;
}

// Creates each directory along path in turn and accepts ones that already exist. For example,
// "a/b" becomes "a/b/", and then mkdir runs on "a" and on "a/b". The buffer holds up to kMaxPath
// characters plus the added slash and the terminator.
int def_mkdirp(const char *path) {
    char copy[kMaxPath + 2];
    const size_t n = std::strlen(path);
    if (n == 0 || n > kMaxPath) {
        return ENAMETOOLONG;
    }
    std::memcpy(copy, path, n + 1);
    if (copy[n - 1] != '/') {
        copy[n] = '/';
        copy[n + 1] = 0;
    }
    // Starting at copy + 1 skips a leading slash, so "/x" never calls mkdir on an empty string.
    for (char *p = copy + 1; *p != 0; ++p) {
        if (*p != '/') {
            continue;
        }
        *p = 0;
        if (mkdir(copy, 0755) != 0 && errno != EEXIST) {
            return errno;
        }
        *p = '/';
    }
    return 0;
}

}  // namespace

// freeid is null, which dbio_freeid turns into success.
const dbio_driver g_default_drv = {
    "",
    1,
    def_newid,
    nullptr,
    def_create,
    def_delete,
    def_remove,
    def_open,
    def_close,
    def_expand,
    def_set_data_size,
    def_get_data_size,
    def_get_stored_size,
    def_get_allocated_size,
    def_write,
    def_read,
    def_rename,
    def_mkdirp,
};
