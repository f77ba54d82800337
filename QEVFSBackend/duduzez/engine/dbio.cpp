/*
 * Routes every engine file call through the file's driver table, adding what the drivers lack:
 * name and map bookkeeping around open, close and rename, block alignment for reads and writes,
 * append tracking, and whole-file loads. dbio_init and dbio_fini own an environment that picks a
 * driver, while dbio_probe and dbio_free own a file record that is created or opened, used, and
 * closed in between. Reads and writes whose offset, length and buffer all match the driver's
 * alignment go straight to the driver under a shared file lock; the others pass through a heap
 * block under an exclusive lock. dbio_append, dbio_map and dbio_load_to_mem are built on
 * dbio_write and dbio_read, so they take that same path.
 */
#include "duduzez/engine/dbio.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "duduzez/compat/dbg_log.h"
#include "duduzez/compat/xmalloc.h"
#include "lib/qevfs_assert.h"

namespace {

// Bounced writes whose block-rounded span is at most this many bytes fetch the whole span in one
// driver read; larger spans fetch only the partly covered first and last blocks.
constexpr uint64_t kWholeReadLimit = 16384;
// dbio_map reads in pieces of this size: a 150000-byte file takes three reads of 65536, 65536 and
// 18928 bytes.
constexpr uint32_t kMapPiece = 65536;
// dbio_load_to_mem reads in pieces of 1 MiB.
constexpr uint32_t kLoadPiece = 1u << 20;

// An alignment of 0 or 1 accepts every value, so a driver declaring 1 never reaches the copy or
// bounce paths.
bool aligned(uint64_t v, uint32_t a) {
    return a <= 1 || v % a == 0;
}
bool aligned_ptr(const void *p, uint32_t a) {
    return a <= 1 || reinterpret_cast<uintptr_t>(p) % a == 0;
}

// Takes the file lock unless the calling task already holds it for writing.
class file_lock_guard {
  public:
    // A lock the current task already holds is reused rather than taken again, so dbio_append can
    // hold it around its nested dbio_write; lock_ then becomes null and the destructor releases
    // nothing.
    file_lock_guard(dbio *file, bool write) : lock_(&file->file_lock) {
        if (sched_lock_held_by_current(lock_)) {
            lock_ = nullptr;
            return;
        }
        if (write) {
            sched_lock_wrlock(lock_);
        } else {
            sched_lock_rdlock(lock_);
        }
    }
    ~file_lock_guard() {
        if (lock_ != nullptr) {
            sched_lock_unlock(lock_);
        }
    }
    file_lock_guard(const file_lock_guard &) = delete;
    file_lock_guard &operator=(const file_lock_guard &) = delete;

  private:
    sched_lock *lock_;
};

// Owns one xmalloc block for the scope of a single I/O; p may be null when allocation fails, and
// each caller checks it before use.
struct io_block {
    char *p;
    explicit io_block(uint64_t size) : p(static_cast<char *>(xmalloc(size))) {}
    ~io_block() { xfree(p); }
    io_block(const io_block &) = delete;
    io_block &operator=(const io_block &) = delete;
};

// Copies with std::malloc to match the std::free calls on names and path arguments; returns null
// when allocation fails.
char *copy_name(const char *name) {
    const size_t n = std::strlen(name);
    auto *copy = static_cast<char *>(std::malloc(n + 1));
    if (copy != nullptr) {
        std::memcpy(copy, name, n + 1);
    }
    return copy;
}

// A read for a read-modify-write: a read that starts past the end of the
// file (EINVAL) leaves zeros.
int read_for_merge(dbio *file, char *into, uint64_t offset, uint32_t length) {
    const int ret = file->driver->read(file, into, offset, length);
    if (ret == EINVAL) {
        std::memset(into, 0, length);
        return 0;
    }
    return ret;
}

// Widens the write to whole blocks: it rounds offset down and offset+length up to the alignment,
// fills the edges from the file, lays the caller's bytes over them and writes the whole span. With
// alignment 4096, offset 5000 and length 100, start is 4096, end is 8192 and span is 4096, which
// is read in one call.
int bounced_write(dbio *file, const void *buffer, uint64_t offset, uint32_t length) {
    const uint32_t a = file->driver->alignment;
    const uint64_t start = offset / a * a;
    const uint64_t end = (offset + length + a - 1) / a * a;
    // end below offset means offset+length+a-1 wrapped past 2^64; a span over UINT32_MAX cannot be
    // passed as a driver length.
    if (end < offset || end - start > UINT32_MAX) {
        return EINVAL;
    }
    const auto span = static_cast<uint32_t>(end - start);
    io_block block(span);
    if (block.p == nullptr) {
        return ENOMEM;
    }
    int ret = 0;
    // Large-span example with alignment 4096, offset 100 and length 20000: start is 0 and end is
    // 20480, and only the blocks at 0 and 16384 are read, because the three blocks between them
    // are fully overwritten.
    if (span <= kWholeReadLimit) {
        ret = read_for_merge(file, block.p, start, span);
    } else {
        if (!aligned(offset, a)) {
            ret = read_for_merge(file, block.p, start, a);
        }
        if (ret == 0 && !aligned(offset + length, a)) {
            ret = read_for_merge(file, block.p + span - a, end - a, a);
        }
    }
    if (ret != 0) {
        return ret;
    }
    // offset - start is smaller than the alignment, so the caller's bytes begin inside the first
    // block.
    std::memcpy(block.p + (offset - start), buffer, length);
    return file->driver->write(file, block.p, start, span);
}

}  // namespace

int dbio_init(dbio_env **out, uint32_t kind, void *argument) {
    if (out == nullptr || argument == nullptr ||
        (kind != DBIO_ENV_STREAM && kind != DBIO_ENV_PATH)) {
        return EINVAL;
    }
    // calloc leaves every field it does not set as zero.
    auto *env = static_cast<dbio_env *>(std::calloc(1, sizeof(dbio_env)));
    if (env == nullptr) {
        return ENOMEM;
    }
    env->kind = kind;
    if (kind == DBIO_ENV_PATH) {
        // The path is copied so the caller's string need not stay alive; dbio_fini frees this
        // copy, and only this kind's argument.
        env->argument = copy_name(static_cast<const char *>(argument));
        if (env->argument == nullptr) {
            std::free(env);
            return ENOMEM;
        }
        env->driver = &g_default_drv;
    } else {
        // The stream is stored as given and is not freed by dbio_fini.
        env->argument = argument;
        env->driver = &g_dobj_drv;
    }
    *out = env;
    return 0;
}

void dbio_fini(dbio_env *env) {
    if (env == nullptr) {
        return;
    }
    if (env->kind == DBIO_ENV_PATH) {
        std::free(env->argument);
    }
    std::free(env);
}

const dbio_driver *dbio_get_driver() {
    return &g_default_drv;
}
const dbio_driver *dbio_get_dobj_driver() {
    return &g_dobj_drv;
}

int dbio_probe(dbio **out, const dbio_driver *driver, void *context) {
    // calloc leaves handle, name, map and append position at zero, which dbio_close and dbio_free
    // treat as nothing held.
    auto *file = static_cast<dbio *>(std::calloc(1, sizeof(dbio)));
    if (file == nullptr) {
        return ENOMEM;
    }
    file->driver = driver != nullptr ? driver : &g_default_drv;
    file->back_stream = context;
    sched_lock_init(&file->file_lock, "dbio");
    *out = file;
    return 0;
}

void dbio_free(dbio *file) {
    if (file == nullptr) {
        return;
    }
    sched_lock_destroy(&file->file_lock);
    std::free(file->name);
    xfree(file->map_buffer);
    std::free(file);
}

int dbio_newid(dbio *file, uint32_t *id) {
    return file->driver->newid(file, id);
}

int dbio_freeid(dbio *file, uint32_t id) {
    // The slot is optional: the default driver leaves it null, and freeing an id is then a
    // successful no-op.
    return file->driver->freeid != nullptr ? file->driver->freeid(file, id) : 0;
}

// Runs after a successful driver create or open. If the name cannot be copied, the driver file is
// closed again and ENOMEM is returned, so a file is not left open without its name. Otherwise any
// previous name and map are dropped and appends restart at offset 0.
static int finish_open(dbio *file, const char *name, uint64_t id) {
    char *copy = copy_name(name);
    if (copy == nullptr) {
        file->driver->close(file);
        file->handle = nullptr;
        return ENOMEM;
    }
    std::free(file->name);
    file->name = copy;
    file->id = id;
    file->append_position = 0;
    xfree(file->map_buffer);
    file->map_buffer = nullptr;
    file->map_end = nullptr;
    return 0;
}

int dbio_create(dbio *file, const char *name, uint64_t id, uint32_t tag) {
    const int ret = file->driver->create(file, name, id, tag);
    return ret != 0 ? ret : finish_open(file, name, id);
}

int dbio_open(dbio *file, const char *name, uint64_t id, uint32_t tag) {
    const int ret = file->driver->open(file, name, id, tag);
    return ret != 0 ? ret : finish_open(file, name, id);
}

int dbio_close(dbio *file) {
    const int ret = file->driver->close(file);
    if (ret == 0) {
        file->handle = nullptr;
        std::free(file->name);
        file->name = nullptr;
        xfree(file->map_buffer);
        file->map_buffer = nullptr;
        file->map_end = nullptr;
    }
    return ret;
}

int dbio_delete(dbio *file) {
    return file->driver->del(file);
}

int dbio_remove(dbio *file, const char *name, uint64_t id) {
    QEVFS_ASSERT(file != nullptr && file->driver != nullptr);
    return file->driver->remove(file, name, id);
}

int dbio_rename(dbio *file, const char *old_name, const char *new_name, uint64_t id) {
    const int ret = file->driver->rename(file, old_name, new_name, id);
    if (ret == 0) {
        // If the copy fails, the record keeps the old name and the rename still returns the
        // driver's success.
        char *copy = copy_name(new_name);
        if (copy != nullptr) {
            std::free(file->name);
            file->name = copy;
        }
    }
    return ret;
}

int dbio_mkdirp(const dbio_driver *driver, const char *path) {
    return driver->mkdirp(path);
}

int dbio_expand(dbio *file, uint64_t size) {
    QEVFS_ASSERT(size != 0);
    return file->driver->expand(file, size);
}

int dbio_set_data_size(dbio *file, uint64_t size) {
    return file->driver->set_data_size(file, size);
}
uint64_t dbio_get_data_size(dbio *file) {
    return file->driver->get_data_size(file);
}
uint64_t dbio_get_stored_data_size(dbio *file) {
    return file->driver->get_stored_size(file);
}
uint64_t dbio_get_allocated_size(dbio *file) {
    return file->driver->get_allocated_size(file);
}

int dbio_write(dbio *file, const void *buffer, uint64_t offset, uint32_t length) {
    DBG_LOG(DBG_LOG_DEBUG, "write file: %s, offset: %lu, size: %d\n", file->name,
            static_cast<unsigned long>(offset), static_cast<int>(length));
    const uint32_t a = file->driver->alignment;
    // whole_blocks checks only offset and length; direct also needs the buffer address to be
    // aligned.
    const bool whole_blocks = aligned(offset, a) && aligned(length, a);
    const bool direct = whole_blocks && aligned_ptr(buffer, a);
    int ret = 0;
    {
        // Direct writes share the lock for reading, and the other paths take it for writing, so no
        // other write can land between a bounced write's read-back and its write.
        file_lock_guard guard(file, !direct);
        if (direct) {
            ret = file->driver->write(file, buffer, offset, length);
        } else if (whole_blocks) {
            // Offset and length fit whole blocks but the buffer address does not, so the data is
            // copied into a fresh block and that block is written instead; a zero length needs no
            // block.
            io_block copy(length);
            if (copy.p == nullptr && length > 0) {
                ret = ENOMEM;
            } else {
                if (length > 0) {
                    std::memcpy(copy.p, buffer, length);
                }
                ret = file->driver->write(file, copy.p, offset, length);
            }
        } else {
            ret = bounced_write(file, buffer, offset, length);
        }
    }
    if (ret != 0) {
        DBG_LOG(DBG_LOG_DEBUG, "dbio IO error %d\n", ret);
    }
    return ret;
}

int dbio_read(dbio *file, void *buffer, uint64_t offset, uint32_t length) {
    DBG_LOG(DBG_LOG_DEBUG, "read file: %s, offset: %lu, size: %d\n", file->name,
            static_cast<unsigned long>(offset), static_cast<int>(length));
    const uint32_t a = file->driver->alignment;
    const bool whole_blocks = aligned(offset, a) && aligned(length, a);
    const bool direct = whole_blocks && aligned_ptr(buffer, a);
    int ret = 0;
    {
        file_lock_guard guard(file, !direct);
        if (direct) {
            ret = file->driver->read(file, buffer, offset, length);
        } else {
            // An unaligned read fetches the whole block-rounded span into a temporary block and
            // copies out the requested bytes. With alignment 4096, offset 5000 and length 100, it
            // reads 4096 bytes at 4096 and copies from block offset 904.
            const uint64_t start = offset / a * a;
            const uint64_t end = (offset + length + a - 1) / a * a;
            if (end < offset || end - start > UINT32_MAX) {
                ret = EINVAL;
            } else {
                const auto span = static_cast<uint32_t>(end - start);
                io_block block(span);
                // A null block is accepted only when the span is empty.
                if (block.p == nullptr && span > 0) {
                    ret = ENOMEM;
                } else {
                    ret = file->driver->read(file, block.p, start, span);
                    if (ret == 0 && length > 0) {
                        std::memcpy(buffer, block.p + (offset - start), length);
                    }
                }
            }
        }
    }
    if (ret != 0) {
        DBG_LOG(DBG_LOG_DEBUG, "disk IO error %d\n", ret);
    }
    return ret;
}

int dbio_append(dbio *file, dbio_piece piece) {
    DBG_LOG(DBG_LOG_DEBUG, "dbio append: pos %lu, len %d\n",
            static_cast<unsigned long>(file->append_position), static_cast<int>(piece.length));
    // The driver length is 32-bit, so a longer piece is refused before any I/O.
    if (piece.length > UINT32_MAX) {
        return EINVAL;
    }
    // The lock is held for writing across both the write and the position update, so appends to
    // one file do not interleave; the nested dbio_write reuses this lock.
    file_lock_guard guard(file, true);
    const int ret =
        dbio_write(file, piece.data, file->append_position, static_cast<uint32_t>(piece.length));
    if (ret == 0) {
        file->append_position += piece.length;
    }
    return ret;
}

int dbio_map(dbio *file) {
    // The buffer is sized to the data size, not the allocated size.
    const uint64_t size = dbio_get_data_size(file);
    char *map = size > 0 ? static_cast<char *>(xmalloc(size)) : nullptr;
    if (map == nullptr) {
        return ENOMEM;
    }
    // If any piece fails, the new buffer is freed and the previous map, if any, stays in place;
    // the old map is replaced only after every piece has been read.
    for (uint64_t done = 0; done < size;) {
        const auto piece = static_cast<uint32_t>(std::min<uint64_t>(size - done, kMapPiece));
        const int ret = dbio_read(file, map + done, done, piece);
        if (ret != 0) {
            xfree(map);
            return ret;
        }
        done += piece;
    }
    xfree(file->map_buffer);
    file->map_buffer = map;
    file->map_end = map + size;
    return 0;
}

int dbio_load_to_mem(dbio *file, void *buffer, uint64_t size) {
    // The bound is the allocated size rather than the data size.
    if (dbio_get_allocated_size(file) < size) {
        return EINVAL;
    }
    auto *into = static_cast<char *>(buffer);
    // File offsets equal offsets into buffer, and both start at 0.
    for (uint64_t done = 0; done < size;) {
        const auto piece = static_cast<uint32_t>(std::min<uint64_t>(size - done, kLoadPiece));
        const int ret = dbio_read(file, into + done, done, piece);
        if (ret != 0) {
            return ret;
        }
        done += piece;
    }
    DBG_LOG(DBG_LOG_DEBUG, "load to mem, size: %lu\n", static_cast<unsigned long>(size));
    return 0;
}
