#include "duduzez/src/page_alloc.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>

#include "duduzez/compat/dbg_log.h"
#include "duduzez/compat/scheduler.h"
#include "duduzez/compat/xmalloc.h"
#include "duduzez/engine/buffer.h"
#include "duduzez/engine/db.h"
#include "duduzez/engine/dbio.h"
#include "duduzez/src/dfs_db.h"
#include "duduzez/src/dfs_format.h"
#include "duduzez/src/fdfs_fs.h"
#include "duduzez/stream/stream.h"
#include "lib/qevfs_assert.h"

namespace {

// In-memory pages above which a push goes straight to a P_ record.
constexpr uint32_t kMemDirectLimit = 1023;
// In-memory pages from which the newest extent spills to a P_ record.
constexpr uint32_t kMemSpillAt = 513;
// In-memory pages from which a push merges into the newest extent.
constexpr uint32_t kMemMergeFrom = 65;
constexpr uint64_t kStatsCacheMs = 2000;
// Largest run of one release, in bytes of pages.
constexpr uint64_t kReleaseRunBytes = 8388608;

struct _locked {
    explicit _locked(sched_lock *l, bool write) : lock(l) {
        if (write) {
            sched_lock_wrlock(lock);
        } else {
            sched_lock_rdlock(lock);
        }
    }
    ~_locked() { sched_lock_unlock(lock); }
    _locked(const _locked &) = delete;
    _locked &operator=(const _locked &) = delete;
    sched_lock *lock;
};

uint32_t _ppc(const fs_ctx *ctx) {
    const uint32_t cs = ctx->sb.cluster_size;
    QEVFS_ASSERT(cs != 0 && cs <= DFS_MAX_CLUSTER);
    return dfs_pages_per_chunk(cs);
}

uint64_t _chunk_first(const fs_ctx *ctx, uint64_t page) {
    const uint32_t n = _ppc(ctx);
    return page / n * n;
}

bool _empty(const fdfs_page_allocator *a) {
    return a->extents.next == &a->extents;
}

void _unlink(fdfs_page_extent *e) {
    e->prev->next = e->next;
    e->next->prev = e->prev;
    e->next = e;
    e->prev = e;
}

void _link_front(fdfs_page_allocator *a, fdfs_page_extent *e) {
    e->next = a->extents.next;
    e->prev = &a->extents;
    a->extents.next->prev = e;
    a->extents.next = e;
}

// A new extent at the front of the list, counted in total.
void _add_extent(fdfs_page_allocator *a, uint64_t start, uint32_t count) {
    QEVFS_ASSERT(count > 0);
    auto *e = static_cast<fdfs_page_extent *>(std::calloc(1, sizeof(fdfs_page_extent)));
    QEVFS_ASSERT(e != nullptr);
    e->start = start;
    e->page_cnt = count;
    _link_front(a, e);
    a->total += count;
}

int _get_run(fs_ctx *ctx, uint64_t first, uint32_t *run) {
    char key[DFS_KEY_BUF];
    uint32_t klen = 0;
    free_page_to_key(key, first, &klen);
    char *value = nullptr;
    uint64_t vlen = 0;
    int rc = env_db_get(ctx->db, key, klen, &vlen, &value);
    if (rc != 0) {
        return rc;
    }
    rc = dfs_u32_decode(value, vlen, run);
    xfree(value);
    if (rc != 0) {
        DBG_LOG(DBG_LOG_ERROR, "damaged free-page record: %s (%lu bytes)\n", key,
                static_cast<unsigned long>(vlen));
    }
    return rc;
}

int _put_run(fs_ctx *ctx, uint64_t first, uint32_t count) {
    char key[DFS_KEY_BUF];
    uint32_t klen = 0;
    free_page_to_key(key, first, &klen);
    uint8_t v[4];
    dfs_u32_encode(count, v);
    DBG_LOG(DBG_LOG_DEBUG, "key: %s\n", key);
    return db_put(ctx->db, key, klen, v, sizeof v);
}

int _del_run(fs_ctx *ctx, uint64_t first) {
    char key[DFS_KEY_BUF];
    uint32_t klen = 0;
    free_page_to_key(key, first, &klen);
    return db_del(ctx->db, key, klen);
}

// Records a run (inside one chunk) in the engine, merging it into the run at
// the chunk's first page when that one ends at start; a chunk made whole goes
// back to the stream. 0, or an error with nothing recorded (the caller keeps
// the pages).
int _push_kv(fs_ctx *ctx, uint64_t start, uint32_t count) {
    fdfs_page_allocator *a = &ctx->alloc;
    const uint32_t n = _ppc(ctx);
    const uint64_t f = _chunk_first(ctx, start);
    if (start != f) {
        uint32_t run = 0;
        if (_get_run(ctx, f, &run) == 0 && run > 0 && f + run == start) {
            DBG_LOG(DBG_LOG_DEBUG, "merge free %lu to %lu\n", static_cast<unsigned long>(run),
                    static_cast<unsigned long>(run + count));
            if (run + count != n) {
                return _put_run(ctx, f, run + count);
            }
            // The record goes before the chunk: a record naming pages of a
            // chunk the stream may hand out again would give them out twice.
            int rc = _del_run(ctx, f);
            if (rc != 0) {
                return rc;
            }
            const auto chunk = static_cast<uint32_t>(f / n);
            DBG_LOG(DBG_LOG_DEBUG, "merge free chunk: %u\n", chunk);
            rc = stream_free_chunk(ctx->stream, chunk);
            if (rc != 0) {
                // The record is gone: the whole chunk stays in memory.
                DBG_LOG(DBG_LOG_WARNING, "stream free chunk %u failed, err: %d\n", chunk, rc);
                _add_extent(a, f, n);
            }
            return 0;
        }
    }
    // A record already kept at start names page start as free, so the run
    // overlaps it: only a page given back twice can bring that. Writing over
    // the record would leave its pages past count recorded nowhere; the
    // longer of the two runs stays.
    uint32_t recorded = 0;
    if (_get_run(ctx, start, &recorded) == 0 && recorded > 0) {
        DBG_LOG(DBG_LOG_ERROR, "free run %lu+%u given back over the recorded run of %u pages\n",
                static_cast<unsigned long>(start), count, recorded);
        if (recorded >= count) {
            return 0;
        }
    }
    const int rc = _put_run(ctx, start, count);
    if (rc == 0) {
        DBG_LOG(DBG_LOG_DEBUG, "free page push: %lx, %d\n", static_cast<unsigned long>(start),
                count);
    }
    return rc;
}

// Keeps a run (inside one chunk) in memory, or in the engine when memory holds
// enough. Never loses pages: what cannot go to the engine stays in memory.
void _push_mem(fs_ctx *ctx, uint64_t start, uint32_t count) {
    fdfs_page_allocator *a = &ctx->alloc;
    const uint32_t n = _ppc(ctx);
    if (a->total > kMemDirectLimit) {
        const int rc = _push_kv(ctx, start, count);
        if (rc == 0) {
            return;
        }
        DBG_LOG(DBG_LOG_WARNING, "free to kv failed, err: %d; pages kept in memory\n", rc);
    }
    DBG_LOG(DBG_LOG_DEBUG, "push to mem pages start: %ld, count: %d\n", static_cast<long>(start),
            count);
    fdfs_page_extent *first = a->extents.next;
    if (!_empty(a) && first->start + first->page_cnt == start && start % n != 0 &&
        a->total + count >= kMemMergeFrom) {
        a->total += count;
        first->page_cnt += count;
        while (first->page_cnt >= n && first->start % n == 0) {
            const auto chunk = static_cast<uint32_t>(first->start / n);
            DBG_LOG(DBG_LOG_DEBUG, "merge free chunk: %u\n", chunk);
            const int rc = stream_free_chunk(ctx->stream, chunk);
            if (rc != 0) {
                DBG_LOG(DBG_LOG_WARNING, "stream free chunk %u failed, err: %d\n", chunk, rc);
                break;
            }
            first->start += n;
            first->page_cnt -= n;
            a->total -= n;
        }
        if (first->page_cnt == 0) {
            _unlink(first);
            std::free(first);
        }
    } else {
        _add_extent(a, start, count);
    }
    if (a->total >= kMemSpillAt && !_empty(a)) {
        fdfs_page_extent *e = a->extents.next;
        _unlink(e);
        a->total -= e->page_cnt;
        const int rc = _push_kv(ctx, e->start, e->page_cnt);
        if (rc == 0) {
            std::free(e);
        } else {
            DBG_LOG(DBG_LOG_WARNING, "free to kv failed, err: %d; pages kept in memory\n", rc);
            _link_front(a, e);
            a->total += e->page_cnt;
        }
    }
}

// The lowest live P_ run, read with the scan closed again before returning.
// ENOENT when there is none; EBADMSG when every record seen was damaged.
// Damaged records are passed over (logged): their pages stay out of use
// rather than risk being handed out twice. A run that leaves its chunk, or
// that overlaps another run, is damaged too: its pages past the chunk's end
// belong to whatever took the next chunk (an engine file, another file's
// data), and pages of two overlapping runs would be handed out twice.
int _first_run(fs_ctx *ctx, uint64_t *first, uint32_t *run) {
    const uint32_t n = _ppc(ctx);
    char key[DFS_KEY_BUF];
    uint32_t klen = 0;
    free_page_to_key(key, 0, &klen);
    dfs_iter *it = db_iter_seek(ctx->db, key, klen);
    if (it == nullptr) {
        return ENOMEM;
    }
    int rc = ENOENT;
    // The run read last, held until the next record shows it does not
    // overlap; prev_end is where the readable record before it ended.
    bool held = false;
    uint64_t held_page = 0;
    uint32_t held_count = 0;
    uint64_t prev_end = 0;
    auto damaged = [&](const char *what, uint64_t page, uint32_t count) {
        DBG_LOG(DBG_LOG_ERROR, "damaged free-page record at page %lu (%u pages): %s\n",
                static_cast<unsigned long>(page), count, what);
        rc = EBADMSG;
    };
    const char *k = nullptr;
    while ((k = db_iter_next(it, &klen)) != nullptr && klen >= 2 && k[0] == 'P' && k[1] == '_') {
        uint64_t vlen = 0;
        const char *v = db_iter_value(it, &vlen);
        uint64_t page = 0;
        uint32_t count = 0;
        if (key_to_free_page(k, klen, &page) != 1 || dfs_u32_decode(v, vlen, &count) != 0 ||
            count == 0) {
            DBG_LOG(DBG_LOG_ERROR, "damaged free-page record: %.*s (%lu bytes)\n",
                    static_cast<int>(klen), k, static_cast<unsigned long>(vlen));
            rc = EBADMSG;
            continue;
        }
        if (held) {
            if (page < held_page + held_count) {
                damaged("overlaps the next run", held_page, held_count);
                held = false;
            } else {
                break;
            }
        }
        const bool overlaps_before = page < prev_end;
        prev_end = std::max(prev_end, page + count);
        if (page % n + count > n) {
            damaged("leaves its chunk", page, count);
        } else if (overlaps_before) {
            damaged("overlaps the run before", page, count);
        } else {
            held = true;
            held_page = page;
            held_count = count;
        }
    }
    db_iter_close(it);
    if (held) {
        *first = held_page;
        *run = held_count;
        rc = 0;
    }
    return rc;
}

// Calls mark(page) for every page the allocator names: each D_ record's page,
// every page of each P_ run and of the in-memory list. EBADMSG for a record
// that cannot be read (it may name any page), or ENOMEM.
template <typename Mark>
int _mark_named_pages(fs_ctx *ctx, Mark mark) {
    {
        fdfs_page_allocator *a = &ctx->alloc;
        _locked hold(&a->lock, false);
        for (fdfs_page_extent *e = a->extents.next; e != &a->extents; e = e->next) {
            for (uint32_t i = 0; i < e->page_cnt; ++i) {
                mark(e->start + i);
            }
        }
    }
    for (const char *family : {"D_", "P_"}) {
        const bool data = family[0] == 'D';
        dfs_iter *it = db_iter_seek(ctx->db, family, 2);
        if (it == nullptr) {
            return ENOMEM;
        }
        int rc = 0;
        uint32_t klen = 0;
        const char *k = nullptr;
        while ((k = db_iter_next(it, &klen)) != nullptr && klen >= 2 && k[0] == family[0] &&
               k[1] == '_') {
            uint64_t vlen = 0;
            const char *v = db_iter_value(it, &vlen);
            uint64_t a = 0;
            uint64_t b = 0;
            uint32_t count = 0;
            if (data ? key_to_page(k, klen, &a, &b) != 2 || dfs_u64_decode(v, vlen, &b) != 0
                     : key_to_free_page(k, klen, &b) != 1 || dfs_u32_decode(v, vlen, &count) != 0) {
                DBG_LOG(DBG_LOG_ERROR, "damaged page record: %.*s; nothing reclaimed\n",
                        static_cast<int>(klen), k);
                rc = EBADMSG;
                break;
            }
            if (!data && b % _ppc(ctx) + count > _ppc(ctx)) {
                // A run past its chunk's end would name pages of whatever
                // took the next chunk.
                DBG_LOG(DBG_LOG_ERROR,
                        "damaged page record: %.*s leaves its chunk; nothing reclaimed\n",
                        static_cast<int>(klen), k);
                rc = EBADMSG;
                break;
            }
            if (data) {
                mark(b);
            } else {
                for (uint32_t i = 0; i < count; ++i) {
                    mark(b + i);
                }
            }
        }
        db_iter_close(it);
        if (rc != 0) {
            return rc;
        }
    }
    return 0;
}

}  // namespace

int fdfs_page_init(fs_ctx *ctx, uint32_t) {
    fdfs_page_allocator *a = &ctx->alloc;
    a->extents.next = &a->extents;
    a->extents.prev = &a->extents;
    a->total = 0;
    sched_lock_init(&a->lock, "alloclock");
    a->cached_free = 0;
    a->cached_at = 0;
    a->cache_valid = 0;
    return 0;
}

void fdfs_page_dinit(fs_ctx *ctx) {
    fdfs_page_allocator *a = &ctx->alloc;
    if (a->extents.next == nullptr) {
        return;
    }
    while (!_empty(a)) {
        fdfs_page_extent *e = a->extents.next;
        _unlink(e);
        std::free(e);
    }
    a->total = 0;
    sched_lock_destroy(&a->lock);
}

int fdfs_page_pop(fs_ctx *ctx, uint64_t *start, uint32_t count, uint32_t *got) {
    QEVFS_ASSERT(count > 0);
    fdfs_page_allocator *a = &ctx->alloc;
    _locked hold(&a->lock, true);
    a->cache_valid = 0;
    const uint32_t n = _ppc(ctx);

    if (!_empty(a)) {
        fdfs_page_extent *e = a->extents.next;
        *start = e->start;
        if (e->page_cnt <= count) {
            *got = e->page_cnt;
            _unlink(e);
            std::free(e);
            DBG_LOG(DBG_LOG_DEBUG, "alloc pages start: %ld, count: %d\n", static_cast<long>(*start),
                    *got);
        } else {
            *got = count;
            e->start += count;
            e->page_cnt -= count;
            DBG_LOG(DBG_LOG_DEBUG, "alloc pages start: %ld, count: %d, left: %d\n",
                    static_cast<long>(*start), *got, e->page_cnt);
        }
        a->total -= *got;
        return 0;
    }

    uint64_t first = 0;
    uint32_t run = 0;
    if (_first_run(ctx, &first, &run) == 0 && _del_run(ctx, first) == 0) {
        DBG_LOG(DBG_LOG_DEBUG, "pop kv pages start: %ld, count: %d\n", static_cast<long>(first),
                run);
        *start = first;
        *got = std::min(run, count);
        if (run > count) {
            _push_mem(ctx, first + count, run - count);
        }
        return 0;
    }

    // File data never takes the chunks kept back for freeing space.
    int rc = fdfs_reserve_check(ctx);
    if (rc != 0) {
        return rc;
    }
    uint32_t chunk = 0;
    rc = stream_alloc_chunk(ctx->stream, &chunk);
    if (rc != 0) {
        return rc;
    }
    DBG_LOG(DBG_LOG_DEBUG, "allocate chunk id: %u\n", chunk);
    *start = uint64_t{chunk} * n;
    *got = std::min(n, count);
    if (*got < n) {
        _push_mem(ctx, *start + *got, n - *got);
    }
    DBG_LOG(DBG_LOG_DEBUG, "alloc pages start: %ld, count: %d\n", static_cast<long>(*start), *got);
    return 0;
}

int fdfs_page_push(fs_ctx *ctx, uint64_t start, uint32_t count) {
    DBG_LOG(DBG_LOG_DEBUG, "free pages start: %ld, count: %d\n", static_cast<long>(start), count);
    if (count == 0) {
        return 0;
    }
    fdfs_page_allocator *a = &ctx->alloc;
    _locked hold(&a->lock, true);
    a->cache_valid = 0;
    const uint32_t n = _ppc(ctx);
    if (start % n != 0) {
        const auto head = static_cast<uint32_t>(std::min<uint64_t>(count, n - start % n));
        _push_mem(ctx, start, head);
        start += head;
        count -= head;
    }
    while (count >= n) {
        QEVFS_ASSERT(start % n == 0);
        const auto chunk = static_cast<uint32_t>(start / n);
        DBG_LOG(DBG_LOG_DEBUG, "merge free chunk: %u, page :%lu cnt: %u\n", chunk,
                static_cast<unsigned long>(start), n);
        const int rc = stream_free_chunk(ctx->stream, chunk);
        if (rc != 0) {
            DBG_LOG(DBG_LOG_WARNING, "stream free chunk %u failed, err: %d\n", chunk, rc);
            _push_mem(ctx, start, n);
        }
        start += n;
        count -= n;
    }
    if (count > 0) {
        _push_mem(ctx, start, count);
    }
    return 0;
}

int fdfs_page_stats(fs_ctx *ctx, uint64_t *free) {
    fdfs_page_allocator *a = &ctx->alloc;
    const uint64_t now = monotonic_now_ms();
    _locked hold(&a->lock, false);
    if (a->cache_valid && now - a->cached_at < kStatsCacheMs) {
        *free = a->cached_free;
        return 0;
    }
    *free = a->total;
    a->cached_free = a->total;
    a->cached_at = now;
    a->cache_valid = 1;
    return 0;
}

int fdfs_page_flush(fs_ctx *ctx) {
    fdfs_page_allocator *a = &ctx->alloc;
    _locked hold(&a->lock, true);
    a->cache_valid = 0;
    // Ascending and coalesced, so runs of one chunk meet at its first page and
    // a chunk made whole goes back to the stream.
    std::vector<fdfs_page_extent> runs;
    while (!_empty(a)) {
        fdfs_page_extent *e = a->extents.next;
        _unlink(e);
        runs.push_back(*e);
        std::free(e);
    }
    a->total = 0;
    std::sort(runs.begin(), runs.end(), [](const fdfs_page_extent &x, const fdfs_page_extent &y) {
        return x.start < y.start;
    });
    const uint32_t n = _ppc(ctx);
    std::vector<fdfs_page_extent> merged;
    for (const fdfs_page_extent &r : runs) {
        if (!merged.empty() && merged.back().start + merged.back().page_cnt == r.start &&
            r.start % n != 0) {
            merged.back().page_cnt += r.page_cnt;
        } else {
            merged.push_back(r);
        }
    }
    int first_error = 0;
    for (const fdfs_page_extent &r : merged) {
        int rc = 0;
        if (r.start % n == 0 && r.page_cnt == n) {
            rc = stream_free_chunk(ctx->stream, static_cast<uint32_t>(r.start / n));
        } else {
            rc = _push_kv(ctx, r.start, r.page_cnt);
        }
        if (rc != 0) {
            DBG_LOG(DBG_LOG_ERROR, "saving free pages %lu+%u failed, err: %d\n",
                    static_cast<unsigned long>(r.start), r.page_cnt, rc);
            _add_extent(a, r.start, r.page_cnt);
            if (first_error == 0) {
                first_error = rc;
            }
        }
    }
    return first_error;
}

void fdfs_page_dump(fs_ctx *ctx) {
    fdfs_page_allocator *a = &ctx->alloc;
    _locked hold(&a->lock, false);
    DBG_LOG(DBG_LOG_DEBUG, "free pages in memory:\n");
    for (fdfs_page_extent *e = a->extents.next; e != &a->extents; e = e->next) {
        DBG_LOG(DBG_LOG_DEBUG, "start page: %lu, count: %u\n", static_cast<unsigned long>(e->start),
                e->page_cnt);
    }
    DBG_LOG(DBG_LOG_DEBUG, "total in memory %lu\n", static_cast<unsigned long>(a->total));
    DBG_LOG(DBG_LOG_DEBUG, "free pages in kv:\n");
    char key[DFS_KEY_BUF];
    uint32_t klen = 0;
    free_page_to_key(key, 0, &klen);
    dfs_iter *it = db_iter_seek(ctx->db, key, klen);
    if (it == nullptr) {
        return;
    }
    uint64_t total = 0;
    const char *k = nullptr;
    while ((k = db_iter_next(it, &klen)) != nullptr && klen >= 2 && k[0] == 'P' && k[1] == '_') {
        uint64_t vlen = 0;
        const char *v = db_iter_value(it, &vlen);
        uint64_t page = 0;
        uint32_t count = 0;
        if (key_to_free_page(k, klen, &page) == 1 && dfs_u32_decode(v, vlen, &count) == 0) {
            DBG_LOG(DBG_LOG_DEBUG, "start page: %lu, count: %u\n", static_cast<unsigned long>(page),
                    count);
            total += count;
        }
    }
    db_iter_close(it);
    DBG_LOG(DBG_LOG_DEBUG, "total in free pages %lu\n", static_cast<unsigned long>(total));
}

// ---- Releasing the pages of an object --------------------------------------------

int fdfs_page_collect(fs_ctx *ctx, uint64_t oid, uint64_t first_cluster,
                      std::vector<fdfs_page_run> *runs) {
    runs->clear();
    const uint64_t max_run = std::max<uint64_t>(1, kReleaseRunBytes / ctx->sb.cluster_size);
    char key[DFS_KEY_BUF];
    uint32_t klen = 0;
    page_to_key(key, oid, first_cluster, &klen);
    dfs_iter *it = db_iter_seek(ctx->db, key, klen);
    if (it == nullptr) {
        return ENOMEM;
    }
    int rc = 0;
    const char *k = nullptr;
    while ((k = db_iter_next(it, &klen)) != nullptr) {
        uint64_t koid = 0;
        uint64_t cluster = 0;
        if (key_to_page(k, klen, &koid, &cluster) != 2 || koid != oid) {
            break;
        }
        uint64_t vlen = 0;
        const char *v = db_iter_value(it, &vlen);
        uint64_t page = 0;
        if (dfs_u64_decode(v, vlen, &page) != 0) {
            DBG_LOG(DBG_LOG_ERROR, "damaged data-page record: %.*s (%lu bytes)\n",
                    static_cast<int>(klen), k, static_cast<unsigned long>(vlen));
            rc = EBADMSG;
            break;
        }
        if (!runs->empty()) {
            fdfs_page_run &last = runs->back();
            if (cluster == last.first_cluster + last.count &&
                page == last.first_page + last.count && last.count < max_run) {
                last.count++;
                continue;
            }
        }
        runs->push_back({cluster, page, 1});
    }
    db_iter_close(it);
    if (rc != 0) {
        runs->clear();
    }
    return rc;
}

int fdfs_page_release(fs_ctx *ctx, uint64_t oid, const std::vector<fdfs_page_run> &runs,
                      const char *last_key, uint32_t last_len) {
    if (runs.empty() && last_key != nullptr) {
        int rc = db_del(ctx->db, last_key, last_len);
        return rc == 0 ? 0 : (rc < 0 ? rc : -rc);
    }
    for (auto r = runs.rbegin(); r != runs.rend(); ++r) {
        DBG_LOG(DBG_LOG_DEBUG, "extent page: %lx vpage: %lx size: %d\n",
                static_cast<unsigned long>(r->first_cluster),
                static_cast<unsigned long>(r->first_page), r->count);
        // A run's D_ records go as one edit group, before its pages are freed:
        // a page is never free while a record still names it, and a crash
        // leaves the run whole or gone.
        db_batch *group = db_batch_new();
        if (group == nullptr) {
            return -ENOMEM;
        }
        int rc = 0;
        for (uint32_t i = 0; i < r->count && rc == 0; ++i) {
            char key[DFS_KEY_BUF];
            uint32_t klen = 0;
            page_to_key(key, oid, r->first_cluster + i, &klen);
            buffer k{};
            k.mem = key;
            k.length = klen;
            rc = db_batch_remove(group, &k);
        }
        if (rc == 0 && last_key != nullptr && std::next(r) == runs.rend()) {
            // With the last records, not after them: one synchronous write
            // less. Pages a crash leaves unpushed once no record names them
            // come back at the next start.
            buffer k{};
            k.mem = const_cast<char *>(last_key);
            k.length = last_len;
            rc = db_batch_remove(group, &k);
        }
        if (rc == 0) {
            rc = db_write_batch(ctx->db, group);
        }
        db_batch_free(group);
        if (rc != 0) {
            DBG_LOG(DBG_LOG_ERROR, "release of oid %lx pages failed, err: %d\n",
                    static_cast<unsigned long>(oid), rc);
            return rc < 0 ? rc : -EIO;
        }
        rc = fdfs_page_push(ctx, r->first_page, r->count);
        if (rc != 0) {
            return rc < 0 ? rc : -rc;
        }
    }
    return 0;
}

int fdfs_page_release_object(fs_ctx *ctx, uint64_t oid, uint64_t first_cluster,
                             const char *last_key, uint32_t last_len) {
    std::vector<fdfs_page_run> runs;
    const int rc = fdfs_page_collect(ctx, oid, first_cluster, &runs);
    if (rc != 0) {
        return -rc;
    }
    return fdfs_page_release(ctx, oid, runs, last_key, last_len);
}

int fdfs_page_reclaim(fs_ctx *ctx, uint64_t *reclaimed) {
    *reclaimed = 0;
    const uint32_t n = _ppc(ctx);
    // chunk -> one byte per page, set when a D_ record or a P_ run names it.
    std::map<uint64_t, std::vector<uint8_t>> named;
    auto mark = [&](uint64_t page) {
        std::vector<uint8_t> &pages = named[page / n];
        if (pages.empty()) {
            pages.assign(n, 0);
        }
        pages[page % n] = 1;
    };
    // Pages already back in memory (deferred-delete recovery runs first) are
    // free too: giving them back again would list them twice. A record that
    // cannot be read may name any page: reclaiming nothing is the only safe
    // answer then.
    const int marked = _mark_named_pages(ctx, mark);
    if (marked != 0) {
        return marked;
    }
    for (const auto &[chunk, pages] : named) {
        for (uint32_t i = 0; i < n;) {
            if (pages[i] != 0) {
                ++i;
                continue;
            }
            uint32_t j = i;
            while (j < n && pages[j] == 0) {
                ++j;
            }
            const int rc = fdfs_page_push(ctx, chunk * n + i, j - i);
            if (rc != 0) {
                return rc < 0 ? -rc : rc;
            }
            *reclaimed += j - i;
            i = j;
        }
    }
    if (*reclaimed != 0) {
        DBG_LOG(DBG_LOG_INFO, "%lu pages found unrecorded and given back\n",
                static_cast<unsigned long>(*reclaimed));
    }
    return 0;
}

int fdfs_chunk_reclaim(fs_ctx *ctx, uint64_t *reclaimed) {
    *reclaimed = 0;
    // Only an engine that keeps its files on this very stream names every
    // engine chunk in it.
    if (ctx->env == nullptr || ctx->env->kind != DBIO_ENV_STREAM ||
        ctx->env->argument != static_cast<void *>(ctx->stream)) {
        return EOPNOTSUPP;
    }
    uint64_t total = 0;
    int rc = stream_get_stats(ctx->stream, &total, nullptr, nullptr);
    if (rc != 0) {
        return rc;
    }
    const uint32_t n = _ppc(ctx);
    std::vector<uint8_t> named(total, 0);
    if (total > 0) {
        named[0] = 1;  // the volume's own, never handed out again
    }
    auto name_chunk = [&](uint64_t chunk) {
        if (chunk < named.size()) {
            named[chunk] = 1;
        }
    };
    std::vector<uint32_t> unnamed;
    // With the merge task held off no table is half made or half removed, and
    // at start-up no other task takes chunks: every taken chunk is named by
    // an engine file or an allocator record, or by nothing at all.
    db_merges_hold(ctx->db);
    rc = _mark_named_pages(ctx, [&](uint64_t page) { name_chunk(page / n); });
    if (rc == 0) {
        std::vector<uint32_t> engine;
        rc = db_file_chunks(ctx->db, &engine);
        for (const uint32_t chunk : engine) {
            name_chunk(chunk);
        }
    }
    for (uint64_t chunk = 1; chunk < total && rc == 0; ++chunk) {
        int used = 0;
        rc = stream_chunk_used(ctx->stream, static_cast<uint32_t>(chunk), &used);
        if (rc == 0 && used != 0 && named[chunk] == 0) {
            unnamed.push_back(static_cast<uint32_t>(chunk));
        }
    }
    db_merges_release(ctx->db);
    if (rc != 0) {
        return rc;
    }
    for (const uint32_t chunk : unnamed) {
        rc = stream_free_chunk(ctx->stream, chunk);
        if (rc != 0) {
            DBG_LOG(DBG_LOG_WARNING, "stream free chunk %u failed, err: %d\n", chunk, rc);
            return rc;
        }
        ++*reclaimed;
    }
    if (*reclaimed != 0) {
        DBG_LOG(DBG_LOG_INFO, "%lu chunks found named by nothing and given back\n",
                static_cast<unsigned long>(*reclaimed));
    }
    return 0;
}
