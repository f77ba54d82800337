// The descriptor layer: integer descriptor numbers over open files (fs_fd),
// with use counts so that a number can be closed while a call still uses it;
// the file is closed when the last call through it ends.
//
// Numbers are drawn at random in [0, 2^31) and are unique among open ones.
// One table serves the whole process (all volumes), guarded by a mutex that
// is held only while the table is looked at, never across a call into a file.
// Results: as the fdfs_* call each wraps; -EBADF for a call on an unknown or
// closed number (the table is logged then), -ENOENT for closing an unknown one.
#pragma once

#include <sys/stat.h>

#include <cstdint>

struct fs_fd;
struct fdfs_dirent;

// Makes the table (later calls do nothing). 0.
int fdfs_posix_init();
// Frees the table; descriptors still in it are dropped without closing.
void fdfs_posix_fini();
// Logs every open number with its use count.
void dfs_posix_dump();

int fdfs_posix_open(const char *path, int flags, uint32_t mode);
// 0; -ENOENT for an unknown number; 0 again for a number already closed while
// a call still uses it.
int fdfs_posix_close(int fd);
int64_t fdfs_posix_read(int fd, void *buf, uint64_t length, uint64_t offset);
int64_t fdfs_posix_write(int fd, const void *buf, uint64_t length, uint64_t offset);
int fdfs_posix_fstat(int fd, struct stat *st);
int fdfs_posix_ftruncate(int fd, uint64_t size);
int fdfs_posix_fchmod(int fd, uint32_t mode);
int fdfs_posix_setlock(int fd, const void *lock);
int fdfs_posix_getlock(int fd, void *lock);

// NULL with errno set to the error's magnitude.
fs_fd *fdfs_posix_opendir(const char *path);
fdfs_dirent *fdfs_posix_readdir(fs_fd *dir);
int fdfs_posix_closedir(fs_fd *dir);
