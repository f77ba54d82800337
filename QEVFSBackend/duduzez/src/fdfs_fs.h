// One DuduzEZ file system: start-up (open, format, or open-or-create) on a
// volume's stream, the context every call works on, and shut-down.
//
// Path-based fdfs_* calls work on the calling thread's current context
// (fdfs_set_default_ctx). Each acquires it on entry (fdfs_ctx_acquire) and
// releases it before returning; open descriptors and queued punch tasks hold a
// reference of their own (ref + 1 when made, fdfs_ctx_release when done).
// fdfs_fini_fs waits until no reference is left.
//
// Everything runs in tasks of the volume's mount loop; tasks switch only where
// they wait, so the counters below need no atomics.
//
// Start-up results (fdfs_init_fs): 0, or a non-zero errno value whose
// magnitude is what counts — EINVAL for a mode other than 0, 1, 2, a format
// cluster size that is not a power of two in [4096, 1 MiB] or a missing
// stream; the engine's error from opening it (ENOENT for a missing manifest);
// ENOENT when the engine holds no superblock; EBADMSG for a damaged one;
// ENOMEM.
#pragma once

#include <cstdint>

#include "duduzez/src/dfs_format.h"
#include "duduzez/src/fdfs_protection.h"
#include "duduzez/src/page_alloc.h"
#include "lib/ltable.h"

struct db;
struct dbio_env;
struct stream;
struct type_key;
struct lru_t;
struct fs_fd;

inline constexpr uint32_t FDFS_MODE_OPEN = 0;
inline constexpr uint32_t FDFS_MODE_FORMAT = 1;
inline constexpr uint32_t FDFS_MODE_OPEN_OR_CREATE = 2;

// Entries of the entry cache.
inline constexpr uint32_t FDFS_ENTRY_CACHE_SIZE = 65536;

struct fdfs_init_params {
    uint32_t mode;  // FDFS_MODE_*
    uint32_t reserved0;
    uint32_t fs_id;         // in/out: the file system to open; after a format the new one
    uint32_t cluster_size;  // for a format; 0 means 65536; an open uses the stored one
    uint32_t read_only;     // 1: no writes, no deferred-delete recovery
    uint32_t reserved1;
    struct stream *stream;  // the volume's chunk stream
    dbio_env *env;          // NULL: made here on the stream and released at shut-down
    const qevfs_file_protection_callbacks *callbacks;  // NULL: no file protection
};

struct fs_ctx {
    dfs_sb sb;  // fs_id, cluster size, object-id high-water mark
    fdfs_init_params params;
    ltable obj_locks;  // "fsctx": per object id; file-data writers read, punches write
    struct db *db;
    struct stream *stream;
    dbio_env *env;
    bool own_env;      // env made by fdfs_init_fs
    type_key *fd_key;  // open descriptors: identity -> opening call stack
    lru_t *cache;      // entry records (dfs_entry *) by object id
    fdfs_page_allocator alloc;
    uint32_t shutdown;        // 1 once fdfs_fini_fs has begun
    uint32_t ref;             // calls in progress, open descriptors, pending punch tasks
    uint32_t nopen;           // open descriptors
    uint32_t epoch;           // stream epoch at start
    uint64_t dir_generation;  // +1 on every entry insert, removal and rename; never 0
    const qevfs_file_protection_callbacks *callbacks;
    uint64_t next_oid;  // next object id to hand out
    // "namespace": held for writing by every call that writes entry records,
    // reverse entries or deferred-delete markers (fdfs_namespace.h).
    sched_lock ns_lock;
    // Chunks kept back for the calls that free space (removals, truncations)
    // and for the engine's own upkeep (a log hand-over, a flush, a
    // compaction): new file data and new names are refused before the stream
    // has no more than these free, so a full volume can always be emptied.
    // statfs counts them as used.
    uint64_t reserve_chunks;
    // Open descriptors whose writes left modification and change times that
    // are not stored yet (fs_fd::times_pending), for fdfs_sync_times.
    fs_fd *pending_times;
};

// The chunks a stream of `total` chunks keeps back (fs_ctx::reserve_chunks):
// enough for one removal's records, a log hand-over with its flush and a
// compaction of small tables; a sixteenth of the stream on large ones.
uint64_t fdfs_reserve_for(uint64_t total);
// ENOSPC when taking one more chunk for file data or a new name would leave
// the stream no more than the reserve free; 0 otherwise (or the stream's
// error).
int fdfs_reserve_check(fs_ctx *ctx);

int fdfs_init_fs(fdfs_init_params *params, fs_ctx **out);
// Shuts down: new calls fail, waits (100 ms sleeps) for every reference to go,
// writes the allocator's in-memory list to P_ records, closes the engine
// without a final merge (its log keeps the active memtable) and frees ctx.
void fdfs_fini_fs(fs_ctx *ctx);

// Logs the page allocator's lists (in memory and recorded) and the engine's
// table levels (debug). NULL does nothing.
void fdfs_dump_meta(fs_ctx *ctx);

// The calling thread's current context (NULL clears it).
void fdfs_set_default_ctx(fs_ctx *ctx);
fs_ctx *fdfs_get_default_ctx();
// The current context with ref + 1; NULL with errno ENODEV when there is none
// and ESHUTDOWN when it is shutting down (the call then fails with -ENODEV).
fs_ctx *fdfs_ctx_acquire();
// ref - 1 (a release without a reference is a broken invariant).
void fdfs_ctx_release(fs_ctx *ctx);

uint32_t fdfs_get_fsid(const fs_ctx *ctx);
// 0 for NULL.
uint64_t fdfs_get_directory_generation(const fs_ctx *ctx);
// +1, skipping 0.
void fdfs_bump_directory_generation(fs_ctx *ctx);

// ---- Object ids ----------------------------------------------------------------------
// Per file system: seeded at start with max(clock in ms, stored high-water
// mark + 1). Before an id beyond the stored mark is handed out, the mark is
// raised FDFS_OID_BLOCK ahead in the superblock, so no id is handed out twice
// across restarts, crashes or a clock set back.

inline constexpr uint64_t FDFS_OID_BLOCK = 4096;

// 0 and a fresh id; the superblock put's error (negative) when the mark cannot
// be raised (no id is handed out then); -EROFS on a read-only file system.
int fdfs_next_oid(fs_ctx *ctx, uint64_t *oid);
// The clock that seeds the ids (realtime ms); NULL restores it. Tests only.
using fdfs_clock_fn = uint64_t (*)();
void fdfs_set_oid_clock(fdfs_clock_fn clock);

// Versions dropped by the engine's compactions, process-wide.
uint64_t fdfs_dropped_versions();

// Writes the superblock (ctx->sb) under the S_ key: 0 or a negative errno.
int fdfs_store_sb(fs_ctx *ctx);

// ---- Look-ups of the mounted file system ------------------------------------------------

// ENOENT when length is NULL or the thread has no current context; ENOSPC
// when *length (bytes) is below 4; else ids[0] = its fs_id, *length = 4; 0.
int nvm_fs_find_all_fsid(uint32_t *ids, uint32_t *length);
// ENOENT when the current context is absent or has another id; with a name
// buffer: ENOSPC when *name_len < 5, else the 5 bytes "qevfs" and *name_len 5;
// *out and *remote (0) when given. 0.
int nvm_fs_find_by_fsid(uint32_t fsid, char *name, uint32_t *name_len, fs_ctx **out,
                        uint32_t *remote);
