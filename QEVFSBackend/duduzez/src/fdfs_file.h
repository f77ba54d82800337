// Open files of a DuduzEZ file system: descriptors (fs_fd), file bytes moved
// between callers and the stream cluster by cluster, and the release of the
// pages of truncated and removed files (punch).
//
// A file's bytes are cut into clusters; each written cluster lives in one page
// found through its D_ record, and a cluster without one is a hole of zeros.
// Protected files (entry class not 0, with a transform hook) are stored one
// whole transformed cluster at a time.
//
// A descriptor remembers the object id it opened. Whatever it writes back to
// the entry record (size after an extending write, mode, truncation) goes to
// the place the object's reverse entry names now, and only when the entry
// there still is that object: a file renamed while open is updated under its
// new name, and one removed (or replaced by a rename) while open never comes
// back.
//
// Storage errors that may pass (EIO, ENOMEM, EAGAIN, ENETDOWN, ECONNABORTED,
// ETIMEDOUT) are retried once a second for up to ten minutes; any other error
// (ENOSPC, EROFS, a damaged record) fails the call at once.
//
// Lock order: the descriptor's span locks, the object lock ("fsctx"), the
// descriptor's flock, then the namespace lock or the allocator's lock. Nothing
// that holds the namespace lock takes another of these.
//
// Every call runs in a task on the volume's mount loop. Results: 0 (or a
// count) or a negative errno.
#pragma once

#include <sys/stat.h>
#include <utime.h>

#include <cstdint>

#include "duduzez/src/dfs_format.h"
#include "lib/ltable.h"
#include "lib/sched_lock.h"

struct fdfs_edits;

struct fs_ctx;
struct fdfs_listing;

inline constexpr uint32_t FDFS_PATH_MAX = 1024;
// Largest single read or write.
inline constexpr uint64_t FDFS_IO_MAX = 104857600;

struct fs_fd {
    uint32_t type;
    uint64_t oid;
    uint64_t parent;        // directory it was opened in
    dfs_entry *entry;       // the cached record; the descriptor holds one cache reference
    const char *name;       // last component inside path
    fs_ctx *fsctx;          // the descriptor holds one context reference
    fdfs_listing *listing;  // directory listing state (fdfs_readdir)
    uint64_t listing_pos;
    sched_lock flock;  // "flock": reads past the size (read), extending writes (write)
    ltable spans;      // byte-range locks on 1 MiB granules
    // The descriptor wrote: the cached record carries new modification and
    // change times, stored by the next fdfs_sync_times or when it closes (not
    // one more edit per write). Such descriptors are linked in the context's
    // pending_times list.
    bool times_pending;
    fs_fd *pending_prev;
    fs_fd *pending_next;
    char path[FDFS_PATH_MAX];
};

// Opens (O_CREAT, the host's flag, creates first: -EEXIST when the path
// exists) a file or directory of the current context.
int fdfs_open(const char *path, int flags, uint32_t mode, fs_fd **fd);
// Closes; the last descriptor of a removed file schedules its punch. Stores
// the times of its writes first: 0, or the error of that store (the
// descriptor is closed all the same).
int fdfs_close(fs_fd *fd);
// Stores, in one edit group, the modification and change times that writes
// left on the open files of ctx (nothing when there are none), so that what
// a sync made durable carries its times: 0 or a negative errno. Runs in a
// task of the volume's loop.
int fdfs_sync_times(fs_ctx *ctx);
// Bytes read (fewer at the end of the file, 0 at or past it) or a negative
// errno; -EINVAL above FDFS_IO_MAX.
int64_t fdfs_read(fs_fd *fd, void *buf, uint64_t length, uint64_t offset);
// length or a negative errno; -EINVAL above FDFS_IO_MAX. The size is raised
// only when every cluster was written. Modification and change times advance
// (stored at the latest when the descriptor closes); so they do on every
// truncation, and the change time on every change of mode, owner or times.
int64_t fdfs_write(fs_fd *fd, const void *buf, uint64_t length, uint64_t offset);
int fdfs_fstat(fs_fd *fd, struct stat *st);
int fdfs_fchmod(fs_fd *fd, uint32_t mode);
// -EISDIR for a directory, -EINVAL for a symbolic link.
int fdfs_ftruncate(fs_fd *fd, uint64_t size);
// 0xFFFFFFFF keeps the present value. These and the calls above change the
// object also after its name is gone (then only the open descriptors see it).
int fdfs_fchown(fs_fd *fd, uint32_t uid, uint32_t gid);
// Sets atime and mtime to the whole seconds given (nanoseconds 0).
int fdfs_futime(fs_fd *fd, const struct utimbuf *times);
// Sets atime (times[0]) and mtime (times[1]), nanoseconds included (0 to
// 999999999).
int fdfs_futimens(fs_fd *fd, const struct timespec times[2]);

// Releases every cluster of oid from the first cluster boundary at or after
// offset (the cluster holding offset keeps its page); last_key, when given,
// is deleted with the last page records. 0 or a negative errno.
int duduzez_punch(fs_ctx *ctx, uint64_t oid, uint64_t offset, const char *last_key = nullptr,
                  uint32_t last_len = 0);
// Queues a task on the current mount loop that punches oid from 0, its X_
// marker deleted in the same group as the last page records; the task holds a
// context reference. 0, ENOMEM.
int __schedule_remove_punch(fs_ctx *ctx, uint64_t oid);

// Cluster-to-stream map of an open file (diagnostics).
struct fdfs_extent {
    uint64_t chunk;  // 0xFFFFFFFFFFFFFFFF for a hole
    uint32_t offset;
    uint32_t length;
};
int fdfs_fstart_io(fs_fd *fd, uint64_t first, fdfs_extent *extents, uint32_t *count);
int fdfs_dump_file_meta(const char *path);

// Retry policy of transfers: pause between tries and how long a piece may be
// retried. Tests shorten it; 0 restores 1000 ms and 600000 ms.
void fdfs_set_io_retry(uint32_t pause_ms, uint32_t window_ms);

// ---- Internal, shared with the namespace calls --------------------------------

// The clock of the time stamps (realtime).
dfs_time __fdfs_now();
// Takes the later modification and change times of `other` into `into`: the
// cached copy of an open file may be ahead of its stored record.
void __keep_later_times(dfs_entry *into, const dfs_entry *other);

// Fills st from a record as fdfs_stat does.
void __fill_stat(const fs_ctx *ctx, const dfs_entry *entry, struct stat *st);
// Stores a changed copy of oid's record where its reverse entry says it lives
// now: apply(record) edits the stored record. 0 also when the object has no
// entry any more (nothing is written then); a negative errno. Takes the
// namespace lock; the caller holds none of the locks that come after it.
using fdfs_record_edit_fn = void (*)(dfs_entry *record, const void *arg);
int __update_entry_by_oid(fs_ctx *ctx, uint64_t oid, fdfs_record_edit_fn apply, const void *arg);
// The same with the record's edit added to `group`, whose other edits are
// committed with it in one edit group (alone when the object has no entry).
int __update_entry_with(fs_ctx *ctx, uint64_t oid, fdfs_record_edit_fn apply, const void *arg,
                        fdfs_edits *group);
// Adds the changed record of oid to `group` without storing it (nothing when
// the object has no entry any more or apply changes nothing). The caller
// holds the namespace lock. 0 or a negative errno.
int __stage_entry_update(fs_ctx *ctx, uint64_t oid, fdfs_record_edit_fn apply, const void *arg,
                         fdfs_edits *group);
// Changes the size of object oid from old_size to size: the clusters past the
// new end are released, bytes that become part of the file read as zeros, and
// the stored record gets the new size and `now` as its modification and change
// times (by object id). The caller updates the cached copy.
int __truncate_object(fs_ctx *ctx, uint64_t oid, uint32_t cls, const char *path, uint64_t old_size,
                      uint64_t size, const dfs_time &now);
// Frees a descriptor's listing state.
void __listing_free(fs_fd *fd);
// Makes the bytes of [from, to) of object oid read as zeros: pages that exist
// there are cleared, holes stay holes. cls and path are the object's
// protection class and the path handed to the transform hook. The caller holds
// the object lock.
int __zero_range(fs_ctx *ctx, uint64_t oid, uint32_t cls, const char *path, uint64_t from,
                 uint64_t to);
