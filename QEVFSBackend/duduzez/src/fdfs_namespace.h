// The path-based calls of a DuduzEZ file system: look-up, create, change,
// list, move and remove entries (entry records, reverse entries and
// deferred-delete markers). Each call works on the calling thread's current
// context (fdfs_set_default_ctx) and fails with -ENODEV without one.
//
// Paths resolve from the root with or without a leading '/': "/" is the root,
// "//a" and "a" name /a, while "/a/" and "" name nothing. Every component
// before the last must be a directory (-ENOTDIR otherwise). Names are 1 to
// 1015 bytes without '/' and NUL (-ENAMETOOLONG beyond).
//
// Every call that changes the namespace writes all of its records as one
// group of edits and runs under the file system's namespace lock, so no call
// sees another half done. Results: 0 or a negative errno.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <utime.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "duduzez/src/dfs_format.h"

struct fs_ctx;
struct fs_fd;

int fdfs_stat(const char *path, struct stat *st);
int fdfs_statvfs(const char *path, struct statvfs *sv);
// The absolute path of oid into path (FDFS_PATH_MAX bytes) and (parent not
// NULL) the id of its directory: 0 or a positive errno: ENOENT (also for the
// root, which callers spell "/", and for an object whose name is gone),
// ESTALE (its name now holds another object: removed and made again, or
// replaced by a rename), EINVAL, ENAMETOOLONG, EBADMSG. Takes no context
// reference.
int fdfs_locate_file(fs_ctx *ctx, uint64_t oid, char *path, uint64_t *parent = nullptr);
int fdfs_mknod(const char *path, uint32_t mode, uint32_t dev);
int fdfs_mkdir(const char *path, uint32_t mode);
int fdfs_symlink(const char *target, const char *path);
// Copies at most size - 1 bytes of the link's target and a NUL: 0; -ENODATA
// for an entry without inline data.
int fdfs_readlink(const char *path, char *buf, uint64_t size);
// Unlinks a file or symbolic link (-EISDIR for a directory: use fdfs_rmdir);
// its pages are released now, or at the last close when it is open.
int fdfs_remove(const char *path);
int fdfs_rmdir(const char *path);
// Moves an entry, replacing an existing non-directory target. -EISDIR onto a
// directory; -EINVAL for a directory moved below itself; 0 when both name the
// same entry.
int fdfs_rename(const char *from, const char *to);
// -EISDIR for a directory, -EINVAL for a symbolic link.
int fdfs_truncate(const char *path, uint64_t size);
int fdfs_chmod(const char *path, uint32_t mode);
// 0xFFFFFFFF keeps the present value.
int fdfs_chown(const char *path, uint32_t uid, uint32_t gid);
// Sets atime and mtime to the whole seconds given (nanoseconds 0).
int fdfs_utime(const char *path, const struct utimbuf *times);
// Several of mode, owner and times at once, stored in one edit group with the
// change time advanced; none (and the change time kept)
// when the record already holds every value asked for.
struct fdfs_attr_change {
    uint8_t set_mode;
    uint8_t set_atime;
    uint8_t set_mtime;
    uint32_t mode;  // permission bits
    uint32_t uid;   // 0xFFFFFFFF keeps the present value
    uint32_t gid;   // 0xFFFFFFFF keeps the present value
    int64_t atime_sec;
    int64_t atime_nsec;  // 0 to 999999999
    int64_t mtime_sec;
    int64_t mtime_nsec;
};
int fdfs_set_attrs(const char *path, const fdfs_attr_change *change);
int fdfs_access(const char *path, uint32_t mode);
// Hard links do not exist: errno ENOSYS and -1, as the C library answers a
// call it does not provide.
int fdfs_link(const char *from, const char *to);

// Copies the path unchanged (paths here are already canonical): 0; -EINVAL
// for a NULL path or buffer or a size of 0; -ENAMETOOLONG when path and its
// NUL do not fit in size bytes.
int fdfs_realpath(const char *path, char *out, size_t size);
// Access tokens: the stream below hands out none. After the path resolves
// (its error otherwise) the cluster size is reported and the token is 0, and
// the result is -EOPNOTSUPP. -ENODEV without a current context; the
// descriptor form -EBADF for a NULL descriptor.
int fdfs_get_access_token(const char *path, uint32_t *cluster_size, uint64_t *token);
int fdfs_get_access_token_by_ufd(fs_fd *fd, uint32_t *cluster_size, uint64_t *token);

// One entry of a listing. Names reach DFS_NAME_MAX bytes, beyond the host's
// struct dirent, so listings hand out this record, owned by the descriptor
// and refilled by every fdfs_readdir.
struct fdfs_dirent {
    uint64_t d_ino;  // 0: not filled
    uint32_t d_namlen;
    char d_name[DFS_NAME_MAX + 1];
};

int fdfs_opendir(const char *path, fs_fd **fd);
// The next entry in name-byte order (no "." or ".."), or NULL at the end or on
// an error (errno set then).
fdfs_dirent *fdfs_readdir(fs_fd *fd);
int fdfs_closedir(fs_fd *fd);
void fdfs_seekdir(fs_fd *fd, uint64_t pos);

// ---- Internal, shared with start-up and file input and output ------------------

// Resolves path: parent id and object id of the last component, a pointer to
// that component inside path, and (entry not NULL) a copy of its record that
// the caller frees with dfs_entry_free. Every output may be NULL.
int __fetch_entry(fs_ctx *ctx, const char *path, uint64_t *parent, uint64_t *oid, const char **last,
                  dfs_entry **entry);
// A directory record about to get new modify and change times because an
// entry of it changes: a copy of the record (owned by the caller) and the
// name it is stored under (under rec->parent).
struct fdfs_dir_times {
    dfs_entry *rec;
    std::string name;
};
// Creates the entry (parent, name) with a new object id (the root for the
// name "/"): record and reverse entry in one group, with the directory's
// record (dir, when given: parent's own) carrying the new entry's time as its
// modify and change times. The caller has checked that the name is free.
// *oid_out (when given) receives the new id.
int __insert_entry(fs_ctx *ctx, uint64_t parent, const char *name, uint32_t mode,
                   uint64_t inline_len, const void *inline_data, uint64_t *oid_out,
                   const fdfs_dir_times *dir = nullptr);
// fdfs_locate_file; without check_place the object is taken to live where
// its reverse entry says (the caller has just found it there).
int __locate(fs_ctx *ctx, uint64_t oid, char *path, uint64_t *parent_out, bool check_place);
// The namespace lock: held for writing by every call that writes entry
// records, reverse entries or markers.
void __ns_lock(fs_ctx *ctx);
void __ns_unlock(fs_ctx *ctx);
