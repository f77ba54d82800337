// File locks: one 48-byte lock record per object under its L_ key. The bytes
// belong to the caller; they are stored and handed back unchanged.
// Results: 0; ENOENT (positive) from a get when no record is stored; otherwise
// a negative errno (-EBADMSG for a stored record of another length).
#pragma once

#include <cstdint>

struct fs_ctx;
struct fs_fd;

int fdfs_setlock(fs_ctx *ctx, uint64_t oid, const void *lock);
int fdfs_getlock(fs_ctx *ctx, uint64_t oid, void *lock);
int fdfs_fsetlock(fs_fd *fd, const void *lock);
int fdfs_fgetlock(fs_fd *fd, void *lock);
// Comparing lock records has no meaning here (their bytes belong to the
// caller): -ENOSYS, whatever the records.
int fdfs_lock_equal(const void *a, const void *b);
