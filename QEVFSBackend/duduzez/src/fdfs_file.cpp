#include "duduzez/src/fdfs_file.h"

#include <execinfo.h>
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "duduzez/compat/dbg_log.h"
#include "duduzez/compat/scheduler.h"
#include "duduzez/compat/xmalloc.h"
#include "duduzez/lib/type_key.h"
#include "duduzez/src/dfs_db.h"
#include "duduzez/src/fdfs_edits.h"
#include "duduzez/src/fdfs_fs.h"
#include "duduzez/src/fdfs_namespace.h"
#include "duduzez/src/locker.h"
#include "duduzez/src/lru.h"
#include "duduzez/stream/stream.h"
#include "lib/qevfs_assert.h"

namespace {

std::atomic<uint32_t> g_retry_pause_ms{1000};
std::atomic<uint32_t> g_retry_window_ms{600000};

// New clusters of one object are made one at a time (across descriptors), so
// two writers never both find a cluster missing and both give it a page. The
// lock lives in the object-lock table under the object id with its top bit
// set; object ids stay far below 2^63.
constexpr uint64_t kNewClusterLockBit = uint64_t{1} << 63;

constexpr int kStackFrames = 20;

int negative(int err) {
    return err > 0 ? -err : err;
}

// Storage errors that may pass by themselves.
bool __transient(int err) {
    switch (err < 0 ? -err : err) {
        case EIO:
        case ENOMEM:
        case EAGAIN:
        case ENETDOWN:
        case ECONNABORTED:
        case ETIMEDOUT:
            return true;
        default:
            return false;
    }
}

// Runs step until it succeeds, fails with a lasting error, or transient
// failures have gone on for the retry window. 0 or a negative errno.
template <typename Step>
int __with_retry(const char *what, Step step) {
    uint64_t began = monotonic_now_ms();
    for (;;) {
        int err = negative(step());
        if (err == 0 || !__transient(err)) {
            return err;
        }
        if (monotonic_now_ms() - began >= g_retry_window_ms.load()) {
            return err;
        }
        DBG_LOG(DBG_LOG_WARNING, "error %d in %s, retrying.\n", err, what);
        scheduler_self_sleep(g_retry_pause_ms.load());
    }
}

// What a growing write stores in the file's entry: the raised size and the
// write's times, so that its close has no times left to store.
struct size_raise {
    uint64_t end;  // the size the file is raised to
    dfs_time now;  // its new modification and change time
};

// A size raise that goes with the page records of a write's last cluster, in
// the same edit group, when that cluster had no page (one synchronous write
// instead of two).
struct size_fold {
    uint64_t last_index;  // cluster index of the write's last piece
    size_raise raise;
    bool done;  // stored with the page records
};

struct obj_view {
    fs_ctx *ctx;
    uint64_t oid;
    uint32_t cls;
    const char *path;
    size_fold *fold = nullptr;

    bool protected_() const {
        return cls != 0 && ctx->callbacks != nullptr && ctx->callbacks->transform != nullptr;
    }
    uint32_t cluster() const { return ctx->sb.cluster_size; }
};

struct stream_place {
    uint32_t chunk;
    uint32_t offset;
};

stream_place __place(const obj_view &o, uint64_t page, uint32_t in_cluster) {
    uint64_t byte = page * o.cluster() + in_cluster;
    return {static_cast<uint32_t>(byte >> STREAM_CHUNK_SHIFT),
            static_cast<uint32_t>(byte & (STREAM_CHUNK_SIZE - 1))};
}

// The page of a cluster: 0 with it, -ENOENT for a hole, -EBADMSG or an engine
// error.
int __get_page(const obj_view &o, uint64_t index, uint64_t *page) {
    char key[DFS_KEY_BUF];
    uint32_t len = 0;
    page_to_key(key, o.oid, index, &len);
    uint64_t vlen = 0;
    char *value = nullptr;
    int err = env_db_get(o.ctx->db, key, len, &vlen, &value);
    if (err != 0) {
        return negative(err);
    }
    err = dfs_u64_decode(value, vlen, page);
    xfree(value);
    return negative(err);
}

void __raise_size_with_times(dfs_entry *e, const void *arg);

// Stores the page records of `group`, with the size raise of o.fold when
// `index` (the last cluster they name) is the write's last.
int __commit_pages(const obj_view &o, uint64_t index, const fdfs_edits &group) {
    if (o.fold == nullptr || o.fold->done || index != o.fold->last_index) {
        return fdfs_edits_commit(o.ctx, &group);
    }
    fdfs_edits with_size = group;
    int err =
        __update_entry_with(o.ctx, o.oid, __raise_size_with_times, &o.fold->raise, &with_size);
    if (err == 0) {
        o.fold->done = true;
    }
    return err;
}

int __transform(const obj_view &o, uint32_t op, uint64_t index, uint8_t *cluster) {
    const qevfs_file_protection_callbacks *cb = o.ctx->callbacks;
    int err =
        cb->transform(cb->ctx, op, o.path, o.oid, o.cls, index * o.cluster(), cluster, o.cluster());
    return err == 0 ? 0 : -(err < 0 ? -err : err);
}

struct cluster_buf {
    uint8_t *mem;
    explicit cluster_buf(uint32_t size) : mem(static_cast<uint8_t *>(xmalloc(size))) {}
    ~cluster_buf() { xfree(mem); }
    cluster_buf(const cluster_buf &) = delete;
    cluster_buf &operator=(const cluster_buf &) = delete;
};

// Reads a whole stored cluster (decrypted for a protected file).
int __read_cluster(const obj_view &o, uint64_t index, uint64_t page, uint8_t *out) {
    stream_place at = __place(o, page, 0);
    int err = negative(stream_read_chunk(o.ctx->stream, at.chunk, at.offset, o.cluster(), out, 0));
    if (err != 0) {
        return err;
    }
    return o.protected_() ? __transform(o, QEVFS_PROTECT_DECRYPT, index, out) : 0;
}

// Writes a whole cluster (encrypting a copy for a protected file).
int __write_cluster(const obj_view &o, uint64_t index, uint64_t page, uint8_t *data) {
    if (o.protected_()) {
        int err = __transform(o, QEVFS_PROTECT_ENCRYPT, index, data);
        if (err != 0) {
            return err;
        }
    }
    stream_place at = __place(o, page, 0);
    return negative(stream_write_chunk(o.ctx->stream, at.chunk, at.offset, o.cluster(), data, 0));
}

// One piece of a read: bytes [off, off + len) of cluster index into dst.
int __read_piece(const obj_view &o, uint64_t index, uint32_t off, uint32_t len, uint8_t *dst) {
    uint64_t page = 0;
    int err = __get_page(o, index, &page);
    if (err == -ENOENT) {
        memset(dst, 0, len);
        return 0;
    }
    if (err != 0) {
        return err;
    }
    if (!o.protected_()) {
        stream_place at = __place(o, page, off);
        return negative(stream_read_chunk(o.ctx->stream, at.chunk, at.offset, len, dst, 0));
    }
    cluster_buf scratch(o.cluster());
    if (scratch.mem == nullptr) {
        return -ENOMEM;
    }
    err = __read_cluster(o, index, page, scratch.mem);
    if (err == 0) {
        memcpy(dst, scratch.mem + off, len);
    }
    return err;
}

// Writes src (NULL: zeros) over [off, off + len) of a cluster that has the
// given page.
int __write_existing(const obj_view &o, uint64_t index, uint64_t page, uint32_t off, uint32_t len,
                     const uint8_t *src) {
    if (!o.protected_() && src != nullptr) {
        stream_place at = __place(o, page, off);
        return negative(stream_write_chunk(o.ctx->stream, at.chunk, at.offset, len, src, 0));
    }
    cluster_buf scratch(o.cluster());
    if (scratch.mem == nullptr) {
        return -ENOMEM;
    }
    if (o.protected_() && !(off == 0 && len == o.cluster())) {
        int err = __read_cluster(o, index, page, scratch.mem);
        if (err != 0) {
            return err;
        }
    }
    if (src != nullptr) {
        memcpy(scratch.mem + off, src, len);
    } else {
        memset(scratch.mem + off, 0, len);
    }
    if (!o.protected_()) {
        stream_place at = __place(o, page, off);
        return negative(
            stream_write_chunk(o.ctx->stream, at.chunk, at.offset, len, scratch.mem + off, 0));
    }
    return __write_cluster(o, index, page, scratch.mem);
}

// A cluster that had no page: take one, write the whole cluster (the piece,
// zeros elsewhere) and name it with a D_ record. A page taken and not named
// goes back to the allocator. 0, 1 when the cluster got a page meanwhile
// (the caller writes it as an existing one), or a negative errno.
int __write_new(const obj_view &o, uint64_t index, uint32_t off, uint32_t len, const uint8_t *src) {
    ltable *locks = &o.ctx->obj_locks;
    uint64_t lock_key = o.oid | kNewClusterLockBit;
    ltable_wrlock(locks, lock_key);
    uint64_t page = 0;
    int err = __get_page(o, index, &page);
    if (err != -ENOENT) {
        ltable_unlock(locks, lock_key);
        return err == 0 ? 1 : err;
    }
    uint32_t got = 0;
    err = negative(fdfs_page_pop(o.ctx, &page, 1, &got));
    if (err != 0) {
        ltable_unlock(locks, lock_key);
        return err;
    }
    DBG_LOG(DBG_LOG_DEBUG, "pop page: %lx\n", static_cast<unsigned long>(page));
    cluster_buf scratch(o.cluster());
    if (scratch.mem == nullptr) {
        err = -ENOMEM;
    } else {
        memset(scratch.mem, 0, o.cluster());
        memcpy(scratch.mem + off, src, len);
        err = __write_cluster(o, index, page, scratch.mem);
        if (err == 0) {
            err = __with_retry("update db", [&] {
                fdfs_edits group;
                char key[DFS_KEY_BUF];
                uint32_t key_len = 0;
                page_to_key(key, o.oid, index, &key_len);
                uint8_t value[8];
                dfs_u64_encode(page, value);
                fdfs_edits_put(&group, key, key_len, value, sizeof(value));
                return __commit_pages(o, index, group);
            });
        }
    }
    if (err != 0) {
        int push_err = fdfs_page_push(o.ctx, page, 1);
        if (push_err != 0) {
            DBG_LOG(DBG_LOG_ERROR, "page %lu of a failed write not given back, err: %d\n",
                    static_cast<unsigned long>(page), push_err);
        }
    }
    ltable_unlock(locks, lock_key);
    return err;
}

// One piece of a write, retried while its failures are transient.
int __write_piece(const obj_view &o, uint64_t index, uint32_t off, uint32_t len,
                  const uint8_t *src) {
    QEVFS_ASSERT(off < o.cluster());
    return __with_retry("write chunk", [&] {
        for (;;) {
            uint64_t page = 0;
            int err = __get_page(o, index, &page);
            if (err == 0) {
                return __write_existing(o, index, page, off, len, src);
            }
            if (err != -ENOENT) {
                return err;
            }
            err = __write_new(o, index, off, len, src);
            if (err != 1) {
                return err;
            }
        }
    });
}

// Calls fn(index, offset in cluster, length, position in the transfer) for
// every cluster piece of [offset, offset + length).
template <typename Fn>
int __for_each_piece(uint32_t cluster, uint64_t offset, uint64_t length, Fn fn) {
    uint64_t done = 0;
    while (done < length) {
        uint64_t at = offset + done;
        uint64_t index = at / cluster;
        uint32_t off = static_cast<uint32_t>(at % cluster);
        uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(cluster - off, length - done));
        int err = fn(index, off, len, done);
        if (err != 0) {
            return err;
        }
        done += len;
    }
    return 0;
}

struct piece {
    uint64_t index;
    uint32_t off;
    uint32_t len;
    uint64_t pos;  // in the caller's buffer
};

std::vector<piece> __pieces(uint32_t cluster, uint64_t offset, uint64_t length) {
    std::vector<piece> out;
    __for_each_piece(cluster, offset, length,
                     [&](uint64_t index, uint32_t off, uint32_t len, uint64_t pos) {
                         out.push_back({index, off, len, pos});
                         return 0;
                     });
    return out;
}

int __get_page_retry(const obj_view &o, uint64_t index, uint64_t *page) {
    return __with_retry("get page", [&] { return __get_page(o, index, page); });
}

// Reads [offset, offset + length): clusters whose pages follow each other in
// one chunk are read with one stream call.
int __read_range(const obj_view &o, uint64_t offset, uint64_t length, uint8_t *dst) {
    std::vector<piece> pieces = __pieces(o.cluster(), offset, length);
    size_t i = 0;
    while (i < pieces.size()) {
        const piece &first = pieces[i];
        if (o.protected_()) {
            int err = __with_retry("read chunk", [&] {
                return __read_piece(o, first.index, first.off, first.len, dst + first.pos);
            });
            if (err != 0) {
                return err;
            }
            i++;
            continue;
        }
        uint64_t page = 0;
        int err = __get_page_retry(o, first.index, &page);
        if (err == -ENOENT) {
            memset(dst + first.pos, 0, first.len);
            i++;
            continue;
        }
        if (err != 0) {
            return err;
        }
        size_t j = i + 1;
        uint64_t run = first.len;
        uint64_t last = page;
        while (j < pieces.size()) {
            uint64_t next = 0;
            if (__get_page(o, pieces[j].index, &next) != 0 || next != last + 1 ||
                dfs_page_chunk(next, o.cluster()) != dfs_page_chunk(page, o.cluster())) {
                break;
            }
            last = next;
            run += pieces[j].len;
            j++;
        }
        stream_place at = __place(o, page, first.off);
        err = __with_retry("read chunk", [&] {
            return negative(stream_read_chunk(o.ctx->stream, at.chunk, at.offset,
                                              static_cast<uint32_t>(run), dst + first.pos, 0));
        });
        if (err != 0) {
            return err;
        }
        i = j;
    }
    return 0;
}

// Pieces [i, j) of clusters that had no page: pages are taken as runs, each
// run written with one stream call and named with one group of D_ records.
// 0 (*one_by_one set when one of the clusters got a page meanwhile: the
// caller writes them one by one), or a negative errno (pages not yet named go
// back).
int __write_new_run(const obj_view &o, const std::vector<piece> &pieces, size_t i, size_t j,
                    const uint8_t *src, bool *one_by_one) {
    *one_by_one = false;
    ltable *locks = &o.ctx->obj_locks;
    uint64_t lock_key = o.oid | kNewClusterLockBit;
    ltable_wrlock(locks, lock_key);
    for (size_t k = i; k < j; k++) {
        uint64_t page = 0;
        int err = __get_page(o, pieces[k].index, &page);
        if (err != -ENOENT) {
            ltable_unlock(locks, lock_key);
            *one_by_one = err == 0;
            return err;
        }
    }
    uint32_t cluster = o.cluster();
    int err = 0;
    size_t k = i;
    while (k < j && err == 0) {
        uint64_t start = 0;
        uint32_t got = 0;
        err = negative(fdfs_page_pop(o.ctx, &start, static_cast<uint32_t>(j - k), &got));
        if (err != 0) {
            break;
        }
        cluster_buf buf(got * cluster);
        if (buf.mem == nullptr) {
            err = -ENOMEM;
        } else {
            memset(buf.mem, 0, static_cast<size_t>(got) * cluster);
            for (uint32_t m = 0; m < got; m++) {
                const piece &p = pieces[k + m];
                memcpy(buf.mem + static_cast<size_t>(m) * cluster + p.off, src + p.pos, p.len);
            }
            // A run the allocator hands out lies inside one chunk.
            QEVFS_ASSERT(dfs_page_chunk(start, cluster) ==
                         dfs_page_chunk(start + got - 1, cluster));
            stream_place at = __place(o, start, 0);
            err = negative(
                stream_write_chunk(o.ctx->stream, at.chunk, at.offset, got * cluster, buf.mem, 0));
        }
        if (err == 0) {
            fdfs_edits group;
            for (uint32_t m = 0; m < got; m++) {
                char key[DFS_KEY_BUF];
                uint32_t len = 0;
                page_to_key(key, o.oid, pieces[k + m].index, &len);
                uint8_t value[8];
                dfs_u64_encode(start + m, value);
                fdfs_edits_put(&group, key, len, value, sizeof(value));
            }
            err = __with_retry("update db",
                               [&] { return __commit_pages(o, pieces[k + got - 1].index, group); });
        }
        if (err != 0) {
            int push_err = fdfs_page_push(o.ctx, start, got);
            if (push_err != 0) {
                DBG_LOG(DBG_LOG_ERROR, "pages %lu+%u of a failed write not given back, err: %d\n",
                        static_cast<unsigned long>(start), got, push_err);
            }
            break;
        }
        k += got;
    }
    ltable_unlock(locks, lock_key);
    return err;
}

// Writes [offset, offset + length): runs of clusters without pages go through
// __write_new_run, the others piece by piece.
int __write_range(const obj_view &o, uint64_t offset, uint64_t length, const uint8_t *src) {
    std::vector<piece> pieces = __pieces(o.cluster(), offset, length);
    uint32_t per_chunk = dfs_pages_per_chunk(o.cluster());
    size_t i = 0;
    while (i < pieces.size()) {
        size_t j = i + 1;
        if (!o.protected_()) {
            uint64_t page = 0;
            int err = __get_page_retry(o, pieces[i].index, &page);
            if (err != 0 && err != -ENOENT) {
                return err;
            }
            if (err == 0) {
                // Clusters whose pages follow each other in one chunk are
                // overwritten with one stream call (one synchronous device
                // write instead of one per cluster). Their pages cannot change
                // meanwhile: page release takes the object lock for writing.
                uint64_t first = page;
                uint64_t last = page;
                uint64_t run = pieces[i].len;
                uint64_t next = 0;
                while (j < pieces.size() && __get_page(o, pieces[j].index, &next) == 0 &&
                       next == last + 1 &&
                       dfs_page_chunk(next, o.cluster()) == dfs_page_chunk(first, o.cluster())) {
                    last = next;
                    run += pieces[j].len;
                    j++;
                }
                if (j - i > 1) {
                    stream_place at = __place(o, first, pieces[i].off);
                    err = __with_retry("write chunk", [&] {
                        return negative(stream_write_chunk(o.ctx->stream, at.chunk, at.offset,
                                                           static_cast<uint32_t>(run),
                                                           src + pieces[i].pos, 0));
                    });
                    if (err != 0) {
                        return err;
                    }
                    i = j;
                    continue;
                }
            }
            if (err == -ENOENT) {
                while (j < pieces.size() && j - i < per_chunk &&
                       __get_page(o, pieces[j].index, &page) == -ENOENT) {
                    j++;
                }
            }
            if (j - i > 1) {
                bool one_by_one = false;
                err = __with_retry("write chunk", [&] {
                    return __write_new_run(o, pieces, i, j, src, &one_by_one);
                });
                if (err != 0) {
                    return err;
                }
                if (!one_by_one) {
                    i = j;
                    continue;
                }
            }
        }
        for (size_t k = i; k < j; k++) {
            const piece &p = pieces[k];
            int err = __write_piece(o, p.index, p.off, p.len, src + p.pos);
            if (err != 0) {
                return err;
            }
        }
        i = j;
    }
    return 0;
}

obj_view __view(fs_fd *fd) {
    return {fd->fsctx, fd->oid, fd->entry->prot_class, fd->path};
}

int __authorize(fs_fd *fd, uint32_t op, uint32_t flags) {
    const qevfs_file_protection_callbacks *cb = fd->fsctx->callbacks;
    if (cb == nullptr || cb->authorize == nullptr) {
        return 0;
    }
    int err = cb->authorize(cb->ctx, op, fd->path, fd->oid, fd->entry->prot_class, flags);
    return err == 0 ? 0 : -(err < 0 ? -err : err);
}

// The open descriptors of a context, each with the call stack that opened it.
struct open_record {
    void *frames[kStackFrames];
    int count;
};

void __registry_add(fs_fd *fd) {
    auto *rec = new (std::nothrow) open_record();
    if (rec == nullptr) {
        return;
    }
    rec->count = backtrace(rec->frames, kStackFrames);
    auto id = reinterpret_cast<uintptr_t>(fd);
    if (type_key_set(fd->fsctx->fd_key, static_cast<uint32_t>(uint64_t{id} >> 32),
                     static_cast<uint32_t>(id), rec) != 0) {
        delete rec;
    }
}

void __registry_del(fs_fd *fd) {
    auto id = reinterpret_cast<uintptr_t>(fd);
    auto hi = static_cast<uint32_t>(uint64_t{id} >> 32);
    auto lo = static_cast<uint32_t>(id);
    auto *rec = static_cast<open_record *>(type_key_get(fd->fsctx->fd_key, hi, lo));
    if (rec != nullptr) {
        type_key_del(fd->fsctx->fd_key, hi, lo);
        delete rec;
    }
}

struct punch_job {
    fs_ctx *ctx;
    uint64_t oid;
};

void __remove_punch_task(qevfs_mount_loop *, void *arg) {
    auto *job = static_cast<punch_job *>(arg);
    // The deferred-delete marker goes in the group of the object's last page
    // records: a marker left behind would only release nothing again.
    char key[DFS_KEY_BUF];
    uint32_t len = 0;
    dobj_to_key(key, job->oid, &len);
    int err = duduzez_punch(job->ctx, job->oid, 0, key, len);
    if (err != 0) {
        DBG_LOG(DBG_LOG_ERROR, "deferred delete failed, oid: %llu, err: %d\n",
                static_cast<unsigned long long>(job->oid), err);
    }
    fdfs_ctx_release(job->ctx);
    delete job;
}

}  // namespace

void fdfs_set_io_retry(uint32_t pause_ms, uint32_t window_ms) {
    g_retry_pause_ms = pause_ms == 0 ? 1000 : pause_ms;
    g_retry_window_ms = window_ms == 0 ? 600000 : window_ms;
}

int __schedule_remove_punch(fs_ctx *ctx, uint64_t oid) {
    auto *job = new (std::nothrow) punch_job{ctx, oid};
    if (job == nullptr) {
        return ENOMEM;
    }
    ctx->ref++;
    if (scheduler_self_create_task(__remove_punch_task, job) == nullptr) {
        DBG_LOG(DBG_LOG_ERROR, "deferred delete task creation failed, oid: %llu\n",
                static_cast<unsigned long long>(oid));
        ctx->ref--;
        delete job;
        return ENOMEM;
    }
    return 0;
}

int duduzez_punch(fs_ctx *ctx, uint64_t oid, uint64_t offset, const char *last_key,
                  uint32_t last_len) {
    DBG_LOG(DBG_LOG_INFO, "punch object, oid: %lx, offset: %ld\n", static_cast<unsigned long>(oid),
            static_cast<long>(offset));
    uint32_t cluster = ctx->sb.cluster_size;
    uint64_t first = offset / cluster + (offset % cluster != 0 ? 1 : 0);
    ltable_wrlock(&ctx->obj_locks, oid);
    int err = fdfs_page_release_object(ctx, oid, first, last_key, last_len);
    ltable_unlock(&ctx->obj_locks, oid);
    return negative(err);
}

int __zero_range(fs_ctx *ctx, uint64_t oid, uint32_t cls, const char *path, uint64_t from,
                 uint64_t to) {
    if (from >= to) {
        return 0;
    }
    obj_view o{ctx, oid, cls, path};
    uint32_t cluster = o.cluster();
    uint64_t first = from / cluster;
    uint64_t last = (to - 1) / cluster;
    // Only clusters that have pages need clearing; find them with one scan,
    // closed before any write.
    std::vector<std::pair<uint64_t, uint64_t>> pages;  // cluster index, page
    {
        char key[DFS_KEY_BUF];
        uint32_t len = 0;
        page_to_key(key, oid, first, &len);
        char prefix[DFS_KEY_BUF];
        uint32_t prefix_len = 0;
        page_to_key(prefix, oid, 0, &prefix_len);
        prefix_len -= 16;  // "D_<oid>_"
        dfs_iter *it = db_iter_seek(ctx->db, key, len);
        if (it == nullptr) {
            return -ENOMEM;
        }
        uint32_t klen = 0;
        int err = 0;
        while (const char *k = db_iter_next(it, &klen)) {
            uint64_t koid = 0;
            uint64_t index = 0;
            if (klen < prefix_len || memcmp(k, prefix, prefix_len) != 0 ||
                key_to_page(k, klen, &koid, &index) != 2 || koid != oid || index > last) {
                break;
            }
            uint64_t vlen = 0;
            const char *v = db_iter_value(it, &vlen);
            uint64_t page = 0;
            if (v == nullptr || dfs_u64_decode(v, vlen, &page) != 0) {
                err = -EBADMSG;
                break;
            }
            pages.emplace_back(index, page);
        }
        db_iter_close(it);
        if (err != 0) {
            return err;
        }
    }
    for (const auto &[index, page] : pages) {
        uint64_t start = std::max(from, index * cluster);
        uint64_t end = std::min(to, (index + 1) * cluster);
        auto off = static_cast<uint32_t>(start - index * cluster);
        auto len = static_cast<uint32_t>(end - start);
        int err = __with_retry("zero chunk",
                               [&] { return __write_existing(o, index, page, off, len, nullptr); });
        if (err != 0) {
            return err;
        }
    }
    return 0;
}

namespace {

struct size_change {
    uint64_t size;
    dfs_time now;
};

void __set_size(dfs_entry *e, const void *arg) {
    const auto *c = static_cast<const size_change *>(arg);
    e->size = c->size;
    e->mtime = c->now;
    e->ctime = c->now;
}

void __raise_size_with_times(dfs_entry *e, const void *arg) {
    const auto *r = static_cast<const size_raise *>(arg);
    e->size = std::max(e->size, r->end);
    e->mtime = e->ctime = r->now;
}

struct perm_change {
    uint32_t mode;
    dfs_time now;
};

void __set_perm(dfs_entry *e, const void *arg) {
    const auto *c = static_cast<const perm_change *>(arg);
    e->mode = static_cast<uint16_t>((e->mode & DFS_S_IFMT) | (c->mode & DFS_S_PERM));
    e->ctime = c->now;
}

// The modification and change times that writes left on an object, as a
// sync or the last close found them on its cached record.
struct write_times {
    uint64_t oid;
    dfs_time mtime;
    dfs_time ctime;
};

void __set_write_times(dfs_entry *e, const void *arg) {
    const auto *c = static_cast<const write_times *>(arg);
    e->mtime = c->mtime;
    e->ctime = c->ctime;
}

void __pending_add(fs_fd *fd) {
    if (fd->times_pending) {
        return;
    }
    fs_ctx *ctx = fd->fsctx;
    fd->times_pending = true;
    fd->pending_prev = nullptr;
    fd->pending_next = ctx->pending_times;
    if (ctx->pending_times != nullptr) {
        ctx->pending_times->pending_prev = fd;
    }
    ctx->pending_times = fd;
}

void __pending_del(fs_fd *fd) {
    if (!fd->times_pending) {
        return;
    }
    if (fd->pending_prev != nullptr) {
        fd->pending_prev->pending_next = fd->pending_next;
    } else {
        fd->fsctx->pending_times = fd->pending_next;
    }
    if (fd->pending_next != nullptr) {
        fd->pending_next->pending_prev = fd->pending_prev;
    }
    fd->pending_prev = fd->pending_next = nullptr;
    fd->times_pending = false;
}

bool __later(const dfs_time &a, const dfs_time &b) {
    return a.sec != b.sec ? a.sec > b.sec : a.nsec > b.nsec;
}

}  // namespace

dfs_time __fdfs_now() {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return dfs_time{ts.tv_sec, ts.tv_nsec};
}

void __keep_later_times(dfs_entry *into, const dfs_entry *other) {
    if (__later(other->mtime, into->mtime)) {
        into->mtime = other->mtime;
    }
    if (__later(other->ctime, into->ctime)) {
        into->ctime = other->ctime;
    }
}

int __truncate_object(fs_ctx *ctx, uint64_t oid, uint32_t cls, const char *path, uint64_t old_size,
                      uint64_t size, const dfs_time &now) {
    const size_change change{size, now};
    int err = 0;
    if (size < old_size) {
        // The new size is stored before any page goes: a crash in between
        // leaves the file at its new size with pages past its end, which
        // reads never reach, a later growth clears and a later punch or
        // removal releases. The other order would show the old size with
        // its tail already gone.
        // Both steps hold the object lock, so no write lands between them.
        uint32_t cluster = ctx->sb.cluster_size;
        uint64_t first = size / cluster + (size % cluster != 0 ? 1 : 0);
        ltable_wrlock(&ctx->obj_locks, oid);
        err = __update_entry_by_oid(ctx, oid, __set_size, &change);
        if (err == 0) {
            int punch_err = negative(fdfs_page_release_object(ctx, oid, first));
            if (punch_err != 0) {
                // The truncation stands; the pages left past the end go
                // with the next punch or the removal.
                DBG_LOG(DBG_LOG_ERROR, "pages past the new end of %llu kept, err: %d\n",
                        static_cast<unsigned long long>(oid), punch_err);
            }
        }
        ltable_unlock(&ctx->obj_locks, oid);
        return err;
    }
    if (size > old_size) {
        // Bytes past the old end may still hold what a truncation or a
        // failed write left there; the file's new part reads as zeros.
        ltable_rdlock(&ctx->obj_locks, oid);
        err = __zero_range(ctx, oid, cls, path, old_size, size);
        ltable_unlock(&ctx->obj_locks, oid);
    }
    if (err != 0) {
        return err;
    }
    return __update_entry_by_oid(ctx, oid, __set_size, &change);
}

int fdfs_open(const char *path, int flags, uint32_t mode, fs_fd **out) {
    *out = nullptr;
    fs_ctx *ctx = fdfs_ctx_acquire();
    if (ctx == nullptr) {
        return -ENODEV;
    }
    DBG_LOG(DBG_LOG_DEBUG, "open %s, mode: %u, fsctx: %p\n", path, mode, static_cast<void *>(ctx));
    if ((flags & O_CREAT) != 0) {
        if ((mode & DFS_S_IFMT) != 0) {
            fdfs_ctx_release(ctx);
            return -EINVAL;
        }
        int err = fdfs_mknod(path, mode, 0);
        if (err != 0) {
            DBG_LOG(DBG_LOG_ERROR, "create failed, path: %s, err: %d\n", path, err);
            fdfs_ctx_release(ctx);
            return err;
        }
    }
    auto *fd = new (std::nothrow) fs_fd();
    if (fd == nullptr) {
        DBG_LOG(DBG_LOG_ERROR, "calloc fs_fd failed\n");
        fdfs_ctx_release(ctx);
        return -ENOMEM;
    }
    dfs_entry *cached = nullptr;
    {
        // Under the namespace lock, so that a removal cannot slip between the
        // look-up and the cache reference that marks the object as open.
        __ns_lock(ctx);
        dfs_entry *rec = nullptr;
        int err = __fetch_entry(ctx, path, &fd->parent, &fd->oid, nullptr, &rec);
        if (err == 0) {
            void *value = nullptr;
            lru_entry_t *handle = nullptr;
            if (lru_get(ctx->cache, &rec->oid, &value, &handle) == 0) {
                // Refresh the shared copy from the store; the inline data of
                // an entry never changes.
                cached = static_cast<dfs_entry *>(value);
                uint64_t inline_len = cached->inline_len;
                dfs_entry before = *cached;
                memcpy(cached, rec, sizeof(dfs_entry));
                cached->inline_len = inline_len;
                // Writes of descriptors still open have times not stored yet.
                __keep_later_times(cached, &before);
                dfs_entry_free(rec);
            } else {
                err = lru_set(ctx->cache, &rec->oid, rec);
                if (err == 0) {
                    err = lru_get(ctx->cache, &rec->oid, &value, &handle);
                    QEVFS_ASSERT(err == 0);
                    cached = rec;
                    DBG_LOG(DBG_LOG_DEBUG, "lru set oid: %lu, entry: %p\n",
                            static_cast<unsigned long>(rec->oid), static_cast<void *>(rec));
                } else {
                    dfs_entry_free(rec);
                    err = -err;
                }
            }
        }
        __ns_unlock(ctx);
        if (err != 0) {
            delete fd;
            fdfs_ctx_release(ctx);
            return err;
        }
    }
    fd->entry = cached;
    fd->fsctx = ctx;
    size_t path_len = strnlen(path, FDFS_PATH_MAX - 1);
    memcpy(fd->path, path, path_len);
    fd->path[path_len] = '\0';
    const char *slash = strrchr(fd->path, '/');
    fd->name = slash != nullptr && slash[1] != '\0' ? slash + 1 : fd->path;
    sched_lock_init(&fd->flock, "flock");
    ltable_init(&fd->spans, fd->name[0] != '\0' ? fd->name : "file", 0, 0);
    ctx->nopen++;
    __registry_add(fd);
    int err = __authorize(fd, QEVFS_AUTHORIZE_OPEN, static_cast<uint32_t>(flags));
    if (err != 0) {
        fdfs_close(fd);
        return err;
    }
    *out = fd;
    return 0;
}

int fdfs_close(fs_fd *fd) {
    fs_ctx *ctx = fd->fsctx;
    DBG_LOG(DBG_LOG_DEBUG, "close %s, type: %u, fsctx: %p\n", fd->path, fd->type,
            static_cast<void *>(ctx));
    __listing_free(fd);
    void *value = nullptr;
    lru_entry_t *handle = nullptr;
    int err = lru_get(ctx->cache, &fd->oid, &value, &handle);
    QEVFS_ASSERT(err == 0);
    QEVFS_ASSERT(lru_ref(handle) >= 2);
    auto *e = static_cast<dfs_entry *>(value);
    int result = 0;
    if (fd->times_pending && e->nlink != 0) {
        const write_times found{fd->oid, e->mtime, e->ctime};
        result = __update_entry_by_oid(ctx, fd->oid, __set_write_times, &found);
        if (result != 0) {
            DBG_LOG(DBG_LOG_ERROR, "times of %llu not stored on close, err: %d\n",
                    static_cast<unsigned long long>(fd->oid), result);
        }
    }
    __pending_del(fd);
    bool punch = lru_ref(handle) == 2 && e->nlink == 0 && !dfs_is_dir(e->mode);
    lru_put2(handle);
    lru_put(ctx->cache, &fd->oid);
    if (punch) {
        // The entry is gone from the store; drop the cached copy too.
        lru_del(ctx->cache, &fd->oid, 1, &value, &handle);
        err = __schedule_remove_punch(ctx, fd->oid);
        if (err != 0) {
            DBG_LOG(DBG_LOG_ERROR, "delete oid %llu on close failed, err: %d\n",
                    static_cast<unsigned long long>(fd->oid), err);
        }
    }
    ltable_destroy(&fd->spans);
    sched_lock_destroy(&fd->flock);
    __registry_del(fd);
    ctx->nopen--;
    delete fd;
    fdfs_ctx_release(ctx);
    return result;
}

int fdfs_sync_times(fs_ctx *ctx) {
    if (ctx->pending_times == nullptr) {
        return 0;
    }
    // The times as they are now, one per object (its descriptors share the
    // cached record), taken under the namespace lock so that no change of
    // times by path lands between them and their store. Objects without a
    // name any more have nothing to store.
    __ns_lock(ctx);
    std::vector<write_times> objects;
    for (fs_fd *fd = ctx->pending_times; fd != nullptr; fd = fd->pending_next) {
        const bool seen = std::any_of(objects.begin(), objects.end(),
                                      [&](const write_times &w) { return w.oid == fd->oid; });
        if (!seen && fd->entry->nlink != 0) {
            objects.push_back({fd->oid, fd->entry->mtime, fd->entry->ctime});
        }
    }
    fdfs_edits group;
    int err = 0;
    for (const write_times &w : objects) {
        err = __stage_entry_update(ctx, w.oid, __set_write_times, &w, &group);
        if (err != 0) {
            break;
        }
    }
    if (err == 0) {
        err = fdfs_edits_commit(ctx, &group);
    }
    __ns_unlock(ctx);
    if (err != 0) {
        DBG_LOG(DBG_LOG_ERROR, "times of %zu open files not stored on sync, err: %d\n",
                objects.size(), err);
        return err;
    }
    // Descriptors whose object wrote again meanwhile keep their times
    // pending. The list is walked afresh: some may have closed meanwhile.
    fs_fd *fd = ctx->pending_times;
    while (fd != nullptr) {
        fs_fd *next = fd->pending_next;
        for (const write_times &w : objects) {
            if (w.oid == fd->oid && !__later(fd->entry->mtime, w.mtime) &&
                !__later(fd->entry->ctime, w.ctime)) {
                __pending_del(fd);
                break;
            }
        }
        fd = next;
    }
    return 0;
}

int64_t fdfs_read(fs_fd *fd, void *buf, uint64_t length, uint64_t offset) {
    int err = __authorize(fd, QEVFS_AUTHORIZE_READ, 0);
    if (err != 0) {
        return err;
    }
    DBG_LOG(DBG_LOG_DEBUG, "read %s, offset: %lu, length: %lu\n", fd->path,
            static_cast<unsigned long>(offset), static_cast<unsigned long>(length));
    if (length == 0) {
        return 0;
    }
    if (length > FDFS_IO_MAX) {
        return -EINVAL;
    }
    if (dfs_is_dir(fd->entry->mode)) {
        return -EISDIR;
    }
    duduzez_span_rdlock(&fd->spans, offset, length);
    bool past_size = offset + length > fd->entry->size;
    if (past_size) {
        sched_lock_rdlock(&fd->flock);
    }
    uint64_t size = fd->entry->size;
    int64_t result = 0;
    if (offset < size) {
        uint64_t n = std::min(length, size - offset);
        obj_view o = __view(fd);
        auto *dst = static_cast<uint8_t *>(buf);
        err = __read_range(o, offset, n, dst);
        result = err != 0 ? err : static_cast<int64_t>(n);
    }
    if (past_size) {
        sched_lock_unlock(&fd->flock);
    }
    duduzez_span_unlock(&fd->spans, offset, length);
    if (result < 0) {
        DBG_LOG(DBG_LOG_WARNING, "read error %d\n", static_cast<int>(result));
    }
    return result;
}

int64_t fdfs_write(fs_fd *fd, const void *buf, uint64_t length, uint64_t offset) {
    int err = __authorize(fd, QEVFS_AUTHORIZE_WRITE, 1);
    if (err != 0) {
        return err;
    }
    fs_ctx *ctx = fd->fsctx;
    while (!stream_is_ready(ctx->stream)) {
        DBG_LOG(DBG_LOG_DEBUG, "waiting for stream ready\n");
        scheduler_self_sleep(100);
    }
    if (length == 0) {
        return 0;
    }
    if (length > FDFS_IO_MAX) {
        return -EINVAL;
    }
    if (dfs_is_dir(fd->entry->mode)) {
        return -EISDIR;
    }
    DBG_LOG(DBG_LOG_DEBUG, "write %s, offset: %lu, length: %lu\n", fd->path,
            static_cast<unsigned long>(offset), static_cast<unsigned long>(length));
    uint64_t end = offset + length;
    duduzez_span_wrlock(&fd->spans, offset, length);
    // A write that ends past the size clears the gap from the old end and
    // raises the size; both go under the object lock held exclusively, so no
    // other descriptor's growth can run in between: one that read the same
    // old end would clear bytes this write already acknowledged, and the
    // size raise waits for the engine. Writes inside the file share the lock.
    bool extending = fd->entry->size < end;
    for (;;) {
        if (extending) {
            ltable_wrlock(&ctx->obj_locks, fd->oid);
            break;
        }
        ltable_rdlock(&ctx->obj_locks, fd->oid);
        if (fd->entry->size >= end) {
            break;
        }
        // Shrunk while this waited: it extends after all.
        ltable_unlock(&ctx->obj_locks, fd->oid);
        extending = true;
    }
    if (extending) {
        sched_lock_wrlock(&fd->flock);
    }
    obj_view o = __view(fd);
    uint64_t old_size = fd->entry->size;
    if (offset > old_size) {
        err = __zero_range(ctx, fd->oid, o.cls, fd->path, old_size, offset);
    }
    // Taken before the size is stored, so that the stored times and those the
    // descriptor keeps are one and the same.
    const dfs_time now = __fdfs_now();
    size_fold fold{(end - 1) / o.cluster(), {end, now}, false};
    if (err == 0) {
        const auto *src = static_cast<const uint8_t *>(buf);
        if (extending) {
            o.fold = &fold;
        }
        err = __write_range(o, offset, length, src);
    }
    bool times_stored = false;
    if (err == 0 && fold.done) {
        fd->entry->size = std::max(fd->entry->size, end);
        times_stored = true;
    } else if (err == 0 && fd->entry->size < end) {
        err = __update_entry_by_oid(ctx, fd->oid, __raise_size_with_times, &fold.raise);
        if (err == 0) {
            times_stored = true;
            fd->entry->size = end;
            DBG_LOG(DBG_LOG_DEBUG, "file %s size updated to: %lu\n", fd->path,
                    static_cast<unsigned long>(end));
        }
    }
    if (extending) {
        sched_lock_unlock(&fd->flock);
    }
    ltable_unlock(&ctx->obj_locks, fd->oid);
    duduzez_span_unlock(&fd->spans, offset, length);
    if (err != 0) {
        DBG_LOG(DBG_LOG_WARNING, "write error %d\n", err);
        return err;
    }
    // A growing write stored these times with its size already; others wait
    // for a sync or the close (one more edit per write would double the
    // synchronous writes of small overwrites).
    fd->entry->mtime = fd->entry->ctime = now;
    if (!times_stored) {
        __pending_add(fd);
    }
    return static_cast<int64_t>(length);
}

int fdfs_fstat(fs_fd *fd, struct stat *st) {
    __fill_stat(fd->fsctx, fd->entry, st);
    return 0;
}

int fdfs_fchmod(fs_fd *fd, uint32_t requested) {
    const perm_change mode{requested, __fdfs_now()};
    if ((requested & DFS_S_IFMT) != 0 &&
        (requested & DFS_S_IFMT) != (fd->entry->mode & DFS_S_IFMT)) {
        DBG_LOG(DBG_LOG_WARNING, "ignoring fchmod entry type: path=%s requested=%o existing=%o\n",
                fd->path, requested & DFS_S_IFMT, fd->entry->mode & DFS_S_IFMT);
    }
    int err = __update_entry_by_oid(fd->fsctx, fd->oid, __set_perm, &mode);
    if (err == 0) {
        __set_perm(fd->entry, &mode);
        DBG_LOG(DBG_LOG_DEBUG, "file %s change mode to %x\n", fd->path, fd->entry->mode);
    }
    return err;
}

int fdfs_ftruncate(fs_fd *fd, uint64_t size) {
    if (dfs_is_dir(fd->entry->mode)) {
        return -EISDIR;
    }
    if (!dfs_is_reg(fd->entry->mode)) {
        return -EINVAL;
    }
    const dfs_time now = __fdfs_now();
    int err = __truncate_object(fd->fsctx, fd->oid, fd->entry->prot_class, fd->path,
                                fd->entry->size, size, now);
    if (err == 0) {
        fd->entry->size = size;
        fd->entry->mtime = now;
        fd->entry->ctime = now;
        DBG_LOG(DBG_LOG_DEBUG, "file %s truncated to %lu\n", fd->path,
                static_cast<unsigned long>(size));
    }
    return err;
}

int fdfs_fstart_io(fs_fd *fd, uint64_t first, fdfs_extent *extents, uint32_t *count) {
    obj_view o = __view(fd);
    uint32_t cluster = o.cluster();
    uint64_t size = fd->entry->size;
    uint64_t clusters = size / cluster + (size % cluster != 0 ? 1 : 0);
    DBG_LOG(DBG_LOG_DEBUG, "split file size: %lu\n", static_cast<unsigned long>(size));
    if (first >= clusters) {
        return ESPIPE;
    }
    uint64_t n = std::min<uint64_t>({*count, 21845, clusters - first});
    ltable_rdlock(&fd->fsctx->obj_locks, fd->oid);
    uint32_t mapped = 0;
    int err = 0;
    for (uint64_t i = 0; i < n; i++) {
        uint64_t index = first + i;
        uint64_t page = 0;
        err = __get_page(o, index, &page);
        fdfs_extent &x = extents[i];
        x.length = static_cast<uint32_t>(std::min<uint64_t>(cluster, size - index * cluster));
        if (err == -ENOENT) {
            x.chunk = 0xFFFFFFFFFFFFFFFFull;
            x.offset = 0;
        } else if (err != 0) {
            break;
        } else {
            stream_place at = __place(o, page, 0);
            x.chunk = at.chunk;
            x.offset = at.offset;
        }
        mapped++;
        err = 0;
    }
    ltable_unlock(&fd->fsctx->obj_locks, fd->oid);
    if (err == 0) {
        *count = mapped;
    }
    return 0;
}

int fdfs_dump_file_meta(const char *path) {
    fs_fd *fd = nullptr;
    int err = fdfs_open(path, 0, 0, &fd);
    if (err != 0) {
        return err;
    }
    obj_view o = __view(fd);
    uint64_t clusters = fd->entry->size / o.cluster();
    for (uint64_t index = 0; index < clusters; index++) {
        uint64_t page = 0;
        if (__get_page(o, index, &page) == 0) {
            stream_place at = __place(o, page, 0);
            DBG_LOG(DBG_LOG_DEBUG, "idx %lu, page: %lu, chunk_id: %u, chunk_off: %u\n",
                    static_cast<unsigned long>(index), static_cast<unsigned long>(page), at.chunk,
                    at.offset);
        }
    }
    return fdfs_close(fd);
}
