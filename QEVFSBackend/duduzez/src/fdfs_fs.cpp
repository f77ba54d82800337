/*
 * Starts, serves and stops one DuduzEZ file system on a volume's stream. fdfs_init_fs checks the
 * parameters, builds a zeroed context, and opens the engine on the environment's stream or path.
 * On a new store it writes the root's records and the superblock; otherwise it loads the
 * superblock. It then seeds object ids, sizes the chunk reserve and sets up the entry cache; a
 * writable start also recovers deferred deletes, reclaims space after an unclean session and
 * stores the mount marker. Calls reach the context through the thread's current context and a
 * reference count. fdfs_fini_fs refuses new references, waits for the count to reach zero, saves
 * the allocator's pages and removes the marker only when nothing is left to reclaim.
 */
#include "duduzez/src/fdfs_fs.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "duduzez/compat/dbg_log.h"
#include "duduzez/compat/scheduler.h"
#include "duduzez/compat/xmalloc.h"
#include "duduzez/engine/db.h"
#include "duduzez/engine/dbio.h"
#include "duduzez/engine/sst.h"
#include "duduzez/lib/type_key.h"
#include "duduzez/src/dfs_db.h"
#include "duduzez/src/lru.h"
#include "duduzez/src/posix.h"
#include "duduzez/stream/stream.h"
#include "lib/qevfs_assert.h"

namespace {

constexpr uint64_t kEngineCacheBytes = 96468992;
constexpr uint32_t kShutdownPollMs = 100;
// Stored while a writable session runs, removed by a clean shut-down once every
// free page is recorded.
constexpr char kMountedKey[] = "M_mounted";

// Each thread has its own current context; fdfs_set_default_ctx sets it, and fdfs_ctx_acquire and
// the look-ups read it.
thread_local fs_ctx *g_default_fs = nullptr;
// Atomic, so a test may swap the clock from any thread; null means the realtime clock.
std::atomic<fdfs_clock_fn> g_oid_clock{nullptr};
// Process-wide: _on_drop ignores its context argument, so every context adds to the same count.
std::atomic<uint64_t> g_dropped_versions{0};

uint64_t _realtime_ms() {
    timespec ts{};
    QEVFS_ASSERT(clock_gettime(CLOCK_REALTIME, &ts) == 0);
    // For example, tv_sec 10 and tv_nsec 2500000 give 10002 ms.
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

uint64_t _oid_clock() {
    const fdfs_clock_fn fn = g_oid_clock.load();
    return fn != nullptr ? fn() : _realtime_ms();
}

// Registered with db_set_drop_cb; it ignores its arguments and counts one dropped version per
// call.
void _on_drop(void *, const char *, const char *) {
    g_dropped_versions++;
}

// ---- Entry cache callbacks: key = object id, value = dfs_entry * ----

int _entry_compare(const void *value, const void *key) {
    // The cache compares a cached record (value) with an object id (key), ordering by oid and
    // returning -1, 0 or 1.
    const uint64_t a = static_cast<const dfs_entry *>(value)->oid;
    const uint64_t b = *static_cast<const uint64_t *>(key);
    return a < b ? -1 : (a > b ? 1 : 0);
}

uint32_t _entry_hash(const void *key) {
    // The hash is the low 32 bits of the oid, so ids that differ only above bit 31 share a bucket.
    return static_cast<uint32_t>(*static_cast<const uint64_t *>(key));
}

const void *_entry_key(const void *value) {
    return &static_cast<const dfs_entry *>(value)->oid;
}

// Frees a batch of records that the cache hands back; it always reports 0.
int _entry_release(void **values, uint32_t count, void *) {
    for (uint32_t i = 0; i < count; ++i) {
        dfs_entry_free(static_cast<dfs_entry *>(values[i]));
    }
    return 0;
}

// ---- Start-up pieces ----

int _load_sb(fs_ctx *ctx) {
    char key[DFS_KEY_BUF];
    uint32_t klen = 0;
    get_sb_key(key, &klen);
    char *value = nullptr;
    uint64_t vlen = 0;
    // Any failure of the get is reported as -ENOENT, whatever the engine's error was; ctx->sb
    // changes only after a successful decode.
    if (env_db_get(ctx->db, key, klen, &vlen, &value) != 0) {
        return -ENOENT;
    }
    DBG_LOG(DBG_LOG_DEBUG, "dfs: %d, loading sb: key: %s\n", ctx->sb.fs_id, key);
    dfs_sb sb{};
    const int rc = dfs_sb_decode(value, vlen, &sb);
    xfree(value);
    if (rc != 0) {
        DBG_LOG(DBG_LOG_ERROR, "damaged superblock (%lu bytes)\n",
                static_cast<unsigned long>(vlen));
        return -rc;
    }
    ctx->sb = sb;
    return 0;
}

// The root's records, then the superblock: a superblock on the store means
// the format finished.
int _create_sb(fs_ctx *ctx) {
    DBG_LOG(DBG_LOG_DEBUG, "dfs: %d, create sb: poid: %x, name: %s\n", ctx->sb.fs_id, 0xffffffffu,
            DFS_ROOT_NAME);
    char key[DFS_KEY_BUF];
    uint32_t klen = 0;
    uint8_t rentry[8 + 1];
    dfs_rentry_encode(DFS_ROOT_PARENT, DFS_ROOT_NAME, 1, rentry);
    robj_to_key(key, DFS_ROOT_OID, &klen);
    // rc keeps the first failing put: the entry record is written only after the reverse entry was
    // stored, and the superblock only after both.
    int rc = db_put(ctx->db, key, klen, rentry, sizeof rentry);
    if (rc == 0) {
        dfs_entry root{};
        root.oid = DFS_ROOT_OID;
        root.parent = DFS_ROOT_PARENT;
        // The root belongs to whoever formats the volume, as a new file
        // system's root does, so that its user can create in it.
        root.mode = DFS_S_IFDIR | 0755;
        root.uid = static_cast<uint32_t>(geteuid());
        root.gid = static_cast<uint32_t>(getegid());
        root.nlink = 1;
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        // All the root's times, birth included, come from one clock reading, so they are equal on
        // a fresh volume.
        root.atime = root.mtime = root.ctime = {now.tv_sec, now.tv_nsec};
        root.birth_sec = now.tv_sec;
        root.birth_nsec = static_cast<uint32_t>(now.tv_nsec);
        uint8_t value[DFS_ENTRY_SIZE];
        dfs_entry_encode(&root, value);
        obj_to_key(key, DFS_ROOT_PARENT, DFS_ROOT_NAME, &klen);
        rc = db_put(ctx->db, key, klen, value, sizeof value);
    }
    if (rc != 0) {
        DBG_LOG(DBG_LOG_ERROR, "mkroot failed, path: %s, err: %d\n", DFS_ROOT_NAME, rc);
        return rc;
    }
    DBG_LOG(DBG_LOG_INFO, "mkroot %s, mode: %d\n", DFS_ROOT_NAME, DFS_S_IFDIR | 0755);
    return fdfs_store_sb(ctx);
}

// Releases the pages of every object left with a deferred-delete marker. The
// marker scan is closed before any page is released.
int _recover_deleted_objects(fs_ctx *ctx) {
    std::vector<uint64_t> oids;
    char key[DFS_KEY_BUF];
    uint32_t klen = 0;
    dobj_to_key(key, 0, &klen);
    dfs_iter *it = db_iter_seek(ctx->db, key, klen);
    if (it == nullptr) {
        // Positive, like every other start-up error that _fail and fdfs_init_fs pass back.
        return ENOMEM;
    }
    const char *k = nullptr;
    // The seek starts at the marker key of oid 0, and the loop stops at the first key that does
    // not begin with 'X'. Only values of 8 bytes whose key decodes are taken; the others are
    // skipped without a log.
    while ((k = db_iter_next(it, &klen)) != nullptr && klen >= 1 && k[0] == 'X') {
        uint64_t vlen = 0;
        db_iter_value(it, &vlen);
        uint64_t oid = 0;
        if (vlen == 8 && key_to_dobj(k, klen, &oid) == 1) {
            oids.push_back(oid);
        }
    }
    db_iter_close(it);
    for (const uint64_t oid : oids) {
        // The marker goes with the object's last page records.
        dobj_to_key(key, oid, &klen);
        int rc = fdfs_page_release_object(ctx, oid, 0, key, klen);
        // A failed release is logged, the loop goes on with the next oid, and recovery still
        // returns 0.
        if (rc != 0) {
            DBG_LOG(DBG_LOG_ERROR, "deferred delete recovery failed, oid: %llu, err: %d\n",
                    static_cast<unsigned long long>(oid), rc);
        }
    }
    return 0;
}

// The cache goes first because its release callback frees the cached records; the environment is
// finished only when fdfs_init_fs made it. The engine is closed by the caller before this.
void _free_ctx(fs_ctx *ctx) {
    lru_destroy(ctx->cache);
    type_key_free(ctx->fd_key);
    ltable_destroy(&ctx->obj_locks);
    fdfs_page_dinit(ctx);
    if (ctx->own_env) {
        dbio_fini(ctx->env);
    }
    std::free(ctx);
}

// Logs err by its magnitude, since errors here arrive both negative and positive. It closes the
// engine with its shutdown flag set when one was opened, and returns err unchanged.
int _fail(fs_ctx *ctx, const char *stage, int err) {
    DBG_LOG(DBG_LOG_ERROR, "DuduzEZ init stage %s failed: %d (%s)\n", stage, err,
            std::strerror(err < 0 ? -err : err));
    if (ctx->db != nullptr) {
        ctx->db->shutdown = 1;
        env_db_close(ctx->db);
    }
    _free_ctx(ctx);
    return err;
}

// Shut-down diagnostics: logs each open descriptor's key and, when present, its opening call
// stack.
int _dump_fd(void *, uint64_t key, void *value) {
    DBG_LOG(DBG_LOG_DEBUG, "type_key: %llu\n", static_cast<unsigned long long>(key));
    if (value != nullptr) {
        DBG_LOG(DBG_LOG_DEBUG, "stack: %s\n", static_cast<const char *>(value));
    }
    return 0;
}

}  // namespace

int fdfs_init_fs(fdfs_init_params *params, fs_ctx **out) {
    *out = nullptr;
    if (params == nullptr || params->stream == nullptr || params->mode > FDFS_MODE_OPEN_OR_CREATE) {
        return EINVAL;
    }
    // 0 selects DFS_DEFAULT_CLUSTER. An open skips the check because _load_sb replaces ctx->sb
    // with the stored superblock.
    const uint32_t cluster = params->cluster_size == 0 ? DFS_DEFAULT_CLUSTER : params->cluster_size;
    if (params->mode != FDFS_MODE_OPEN && !dfs_cluster_size_valid(cluster)) {
        DBG_LOG(DBG_LOG_ERROR, "cluster size %u refused\n", cluster);
        return EINVAL;
    }

    db_options options{};
    options.op = params->mode == FDFS_MODE_OPEN     ? DB_OPEN
                 : params->mode == FDFS_MODE_FORMAT ? DB_CREATE
                                                    : DB_OPEN_OR_CREATE;
    // A format passes 0 and open modes pass the caller's fs_id; when the engine creates the store,
    // options.lsn returns the new id, asserted non-zero below.
    options.lsn = params->mode == FDFS_MODE_FORMAT ? 0 : params->fs_id;
    options.cache_bytes = kEngineCacheBytes;
    options.path = "";
    options.stream = params->stream;
    options.read_only = params->read_only;

    // calloc leaves ref, shutdown, own_env and pending_times zero and db null, which _fail relies
    // on to skip the engine close.
    auto *ctx = static_cast<fs_ctx *>(std::calloc(1, sizeof(fs_ctx)));
    if (ctx == nullptr) {
        return ENOMEM;
    }
    ctx->params = *params;
    ctx->dir_generation = 1;
    ctx->callbacks = params->callbacks;
    ctx->sb.cluster_size = cluster;
    ctx->stream = params->stream;
    fdfs_page_init(ctx, 1024);
    sched_lock_init(&ctx->ns_lock, "namespace");
    int rc = ltable_init(&ctx->obj_locks, "fsctx", 0, 0);
    if (rc != 0) {
        return _fail(ctx, "ltable_init", rc);
    }

    // An environment passed by the caller is never finished here (own_env stays false).
    ctx->env = params->env;
    if (ctx->env == nullptr) {
        rc = dbio_init(&ctx->env, DBIO_ENV_STREAM, params->stream);
        if (rc != 0) {
            return _fail(ctx, "dbio_init", rc);
        }
        ctx->own_env = true;
    }
    options.env = ctx->env;
    if (ctx->env->kind == DBIO_ENV_PATH) {
        options.path = static_cast<const char *>(ctx->env->argument);
    } else {
        // The engine's files live on the stream of its file environment (the
        // volume's stream, unless a caller keeps them on another one).
        options.stream = static_cast<struct stream *>(ctx->env->argument);
    }

    rc = db_open_ex(&options, &ctx->db);
    if (rc != 0) {
        DBG_LOG(DBG_LOG_ERROR, "error opening db: %d", rc);
        return _fail(ctx, "db_open_ex", rc);
    }
    if (options.created) {
        QEVFS_ASSERT(options.lsn != 0);
        params->fs_id = options.lsn;
        ctx->params.fs_id = options.lsn;
        ctx->sb = dfs_sb_make(options.lsn, cluster, 0);
        rc = _create_sb(ctx);
        if (rc != 0) {
            return _fail(ctx, "fdfs_create_sb", rc);
        }
    } else {
        rc = _load_sb(ctx);
        if (rc != 0) {
            return _fail(ctx, "fdfs_load_sb", rc);
        }
    }
    // Ids start past every id this volume ever handed out, whatever the clock.
    ctx->next_oid = std::max(_oid_clock(), ctx->sb.oid_hwm + 1);
    // Kept only for comparison: fdfs_ctx_acquire logs a changed epoch and still grants the
    // reference.
    ctx->epoch = static_cast<uint32_t>(stream_get_epoch(ctx->stream));
    {
        uint64_t total = 0;
        // When the stats fail, reserve_chunks stays 0 from calloc, and fdfs_reserve_check then
        // refuses only when no chunk is free.
        if (stream_get_stats(ctx->stream, &total, nullptr, nullptr) == 0) {
            ctx->reserve_chunks = fdfs_reserve_for(total);
        }
    }
    DBG_LOG(DBG_LOG_DEBUG, "init dfs lsn: %u, stripe: %u\n", ctx->sb.fs_id, ctx->sb.cluster_size);
    db_set_drop_cb(ctx->db, _on_drop, nullptr);

    // These two are asserted rather than failed, so no error path has to undo them.
    ctx->fd_key = type_key_new();
    QEVFS_ASSERT(ctx->fd_key != nullptr);
    rc = lru_init(&ctx->cache, FDFS_ENTRY_CACHE_SIZE, _entry_compare, _entry_hash, _entry_key,
                  nullptr, _entry_release, ctx);
    QEVFS_ASSERT(rc == 0);

    // Recovery writes to the store, so a read-only start skips it; a format skips it as well.
    if (params->mode != FDFS_MODE_FORMAT && !params->read_only) {
        rc = _recover_deleted_objects(ctx);
        if (rc != 0) {
            return _fail(ctx, "recover_deleted_objects", rc);
        }
        // A mount marker still there means the last session did not shut
        // down cleanly: the pages its allocator held only in memory, and the
        // chunks that only it knew of, come back here, so repeated crashes do
        // not add up to lost space.
        char *marker = nullptr;
        uint64_t marker_len = 0;
        if (env_db_get(ctx->db, kMountedKey, sizeof(kMountedKey) - 1, &marker_len, &marker) == 0) {
            xfree(marker);
            uint64_t reclaimed = 0;
            rc = fdfs_page_reclaim(ctx, &reclaimed);
            // A failed page reclaim skips the chunk reclaim. Both failures are only logged, and
            // the start goes on.
            if (rc != 0) {
                DBG_LOG(DBG_LOG_ERROR, "unrecorded pages not reclaimed, err: %d\n", rc);
            } else {
                rc = fdfs_chunk_reclaim(ctx, &reclaimed);
                if (rc != 0) {
                    DBG_LOG(DBG_LOG_ERROR, "chunks named by nothing not reclaimed, err: %d\n", rc);
                }
            }
        }
    }
    if (!params->read_only) {
        const uint8_t one = 1;
        // Stored after a format too. A failed put is only logged, and the next start then does no
        // reclaim after a crash of this session.
        rc = db_put(ctx->db, kMountedKey, sizeof(kMountedKey) - 1, &one, 1);
        if (rc != 0) {
            DBG_LOG(DBG_LOG_ERROR, "mount marker not stored, err: %d\n", rc);
        }
    }
    *out = ctx;
    return 0;
}

void fdfs_fini_fs(fs_ctx *ctx) {
    if (ctx == nullptr) {
        return;
    }
    DBG_LOG(DBG_LOG_INFO, "finializing fs: %u\n", ctx->sb.fs_id);
    // From here fdfs_ctx_acquire refuses new references; those already taken stay valid.
    ctx->shutdown = 1;
    // The engine's log keeps the active memtable; the next open replays it.
    ctx->db->shutdown = 1;
    // There is no time-out: each 100 ms round dumps the descriptors that are still open.
    while (ctx->ref != 0) {
        DBG_LOG(DBG_LOG_DEBUG, "not purge func\n");
        dfs_posix_dump();
        type_key_for_each(ctx->fd_key, _dump_fd, nullptr);
        scheduler_self_sleep(kShutdownPollMs);
        DBG_LOG(DBG_LOG_DEBUG, "waiting fs %u to terminate, ref: %d, nopen: %d\n", ctx->sb.fs_id,
                ctx->ref, ctx->nopen);
    }
    // The marker is removed only when the flush succeeded and the engine left no stray files;
    // otherwise it stays, and the next writable start reclaims.
    if (!ctx->params.read_only) {
        int rc = fdfs_page_flush(ctx);
        if (rc != 0) {
            DBG_LOG(DBG_LOG_ERROR, "free pages of fs %u not saved, err: %d\n", ctx->sb.fs_id, rc);
        } else if (ctx->db->sst->stray_files != 0) {
            // Chunks of engine files that could not be removed are named by
            // nothing: the marker stays, so the next start gives them back.
            DBG_LOG(DBG_LOG_WARNING,
                    "fs %u: %u engine files not removed; reclaimed at next start\n", ctx->sb.fs_id,
                    ctx->db->sst->stray_files);
        } else {
            // Every free page is recorded: the next start has nothing to
            // look for.
            rc = db_del(ctx->db, kMountedKey, sizeof(kMountedKey) - 1);
            if (rc != 0) {
                DBG_LOG(DBG_LOG_WARNING, "mount marker not removed, err: %d\n", rc);
            }
        }
    }
    env_db_close(ctx->db);
    ctx->db = nullptr;
    DBG_LOG(DBG_LOG_INFO, "finialized fs: %u\n", ctx->sb.fs_id);
    _free_ctx(ctx);
}

uint64_t fdfs_reserve_for(uint64_t total) {
    // Examples: 100 chunks keep max(12, 6) = 12; 1600 keep 100; 10000 keep min(625, 256) = 256.
    return std::min<uint64_t>(std::max<uint64_t>(12, total / 16), 256);
}

int fdfs_reserve_check(fs_ctx *ctx) {
    uint64_t free_chunks = 0;
    const int rc = stream_get_stats(ctx->stream, nullptr, nullptr, &free_chunks);
    if (rc != 0) {
        return rc;
    }
    // Equality counts as full: 12 free chunks with a reserve of 12 give ENOSPC. A stream error is
    // returned as is.
    return free_chunks <= ctx->reserve_chunks ? ENOSPC : 0;
}

void fdfs_set_default_ctx(fs_ctx *ctx) {
    g_default_fs = ctx;
}

fs_ctx *fdfs_get_default_ctx() {
    return g_default_fs;
}

// Failures are reported through errno with a null result; no reference is taken then.
fs_ctx *fdfs_ctx_acquire() {
    fs_ctx *ctx = g_default_fs;
    if (ctx == nullptr) {
        errno = ENODEV;
        return nullptr;
    }
    if (ctx->shutdown) {
        errno = ESHUTDOWN;
        return nullptr;
    }
    const auto epoch = static_cast<uint32_t>(stream_get_epoch(ctx->stream));
    if (epoch != ctx->epoch) {
        DBG_LOG(DBG_LOG_DEBUG, "stream epoch changed: %d/%d\n", ctx->epoch, epoch);
    }
    ctx->ref++;
    return ctx;
}

void fdfs_ctx_release(fs_ctx *ctx) {
    // The assertion catches a release with no reference outstanding.
    QEVFS_ASSERT(ctx->ref);
    ctx->ref--;
}

uint32_t fdfs_get_fsid(const fs_ctx *ctx) {
    return ctx->sb.fs_id;
}

uint64_t fdfs_get_directory_generation(const fs_ctx *ctx) {
    return ctx == nullptr ? 0 : ctx->dir_generation;
}

void fdfs_bump_directory_generation(fs_ctx *ctx) {
    // Wrapping from the maximum to 0 is turned into 1, so a live context never reports 0, the
    // value the getter gives for NULL.
    if (++ctx->dir_generation == 0) {
        ctx->dir_generation = 1;
    }
}

int fdfs_store_sb(fs_ctx *ctx) {
    char key[DFS_KEY_BUF];
    uint32_t klen = 0;
    get_sb_key(key, &klen);
    uint8_t value[DFS_SB_SIZE];
    dfs_sb_encode(&ctx->sb, value);
    return db_put(ctx->db, key, klen, value, sizeof value);
}

int fdfs_next_oid(fs_ctx *ctx, uint64_t *oid) {
    if (ctx->params.read_only) {
        return -EROFS;
    }
    // Example: with mark 8191, id 8192 first raises the mark to 12287 and stores it; ids up to
    // 12287 then need no store. A failed store restores the mark and leaves next_oid unchanged, so
    // the same id is tried next.
    const uint64_t id = ctx->next_oid;
    if (id > ctx->sb.oid_hwm) {
        const uint64_t old = ctx->sb.oid_hwm;
        ctx->sb.oid_hwm = id + FDFS_OID_BLOCK - 1;
        const int rc = fdfs_store_sb(ctx);
        if (rc != 0) {
            ctx->sb.oid_hwm = old;
            return rc;
        }
    }
    ctx->next_oid = id + 1;
    *oid = id;
    return 0;
}

void fdfs_set_oid_clock(fdfs_clock_fn clock) {
    g_oid_clock.store(clock);
}

uint64_t fdfs_dropped_versions() {
    return g_dropped_versions.load();
}

int nvm_fs_find_all_fsid(uint32_t *ids, uint32_t *length) {
    if (length == nullptr || g_default_fs == nullptr) {
        return ENOENT;
    }
    // *length counts bytes: one 4-byte id fits, and only the current context's id is reported.
    if (*length < 4) {
        return ENOSPC;
    }
    ids[0] = g_default_fs->sb.fs_id;
    *length = 4;
    return 0;
}

int nvm_fs_find_by_fsid(uint32_t fsid, char *name, uint32_t *name_len, fs_ctx **out,
                        uint32_t *remote) {
    fs_ctx *ctx = g_default_fs;
    if (ctx == nullptr || ctx->sb.fs_id != fsid) {
        return ENOENT;
    }
    if (name != nullptr && name_len != nullptr) {
        if (*name_len < 5) {
            return ENOSPC;
        }
        // Copies 5 bytes with no terminating NUL; *name_len carries the length.
        std::memcpy(name, "qevfs", 5);
        *name_len = 5;
    }
    if (out != nullptr) {
        *out = ctx;
    }
    if (remote != nullptr) {
        *remote = 0;
    }
    return 0;
}

void fdfs_dump_meta(fs_ctx *ctx) {
    if (ctx == nullptr) {
        return;
    }
    fdfs_page_dump(ctx);
    sst_dump(ctx->db->sst);
}
