/*
 * Maps integer descriptor numbers to open fs_fd handles in one process-wide table that is made on
 * first use under g_init_lock. Each number's ufd_pair carries a reference count. Open sets it to
 * 1, each call through __with_ufd adds one for its duration (__get_ufd, then __put_ufd), and close
 * gives back the open's share and marks the pair closed so no new call can start. Whichever of
 * close or the last finishing call brings the count to zero takes the pair out of the table and
 * closes the file, after the table mutex is released. Directory handles bypass the table.
 */
#include "duduzez/src/posix.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "duduzez/compat/dbg_log.h"
#include "duduzez/src/fdfs_file.h"
#include "duduzez/src/fdfs_fs.h"
#include "duduzez/src/fdfs_lock.h"
#include "duduzez/src/fdfs_namespace.h"

namespace {

// One open number, kept in the table from open until its count reaches zero.
struct ufd_pair {
    int fd;
    uint32_t ref;  // 1 for the open itself, + 1 per call in progress
    // Nonzero once fdfs_posix_close ran; __get_ufd then refuses the number, even while earlier
    // calls still keep the pair in the table.
    uint32_t closed;
    fs_fd *ufd;
};

struct ufd_table {
    std::mutex lock;
    std::unordered_map<int, ufd_pair *> pairs;
};

// Guards only the g_table pointer itself (creation, teardown and reads); the pairs inside are
// guarded by the table's own mutex.
std::mutex g_init_lock;
ufd_table *g_table = nullptr;

ufd_table *__table() {
    std::lock_guard<std::mutex> guard(g_init_lock);
    return g_table;
}

// The mask clears the top bit, so every number lies in [0, 2^31) and is never negative (0xFFFFFFFF
// becomes 0x7FFFFFFF). When getrandom returns short or fails, random() supplies the value.
int __draw_number() {
    uint32_t v = 0;
    if (getrandom(&v, sizeof(v), 0) != sizeof(v)) {
        v = static_cast<uint32_t>(random());
    }
    return static_cast<int>(v & 0x7FFFFFFFu);
}

// Called with the pair already out of the table and no mutex held, so the close into the file
// system never runs under the table lock. A close error is only logged, and the pair is freed
// regardless.
void __remove_pair(ufd_pair *p) {
    DBG_LOG(DBG_LOG_DEBUG, "remove fd: %d, ufd: %p\n", p->fd, static_cast<void *>(p->ufd));
    int err = fdfs_close(p->ufd);
    if (err != 0) {
        DBG_LOG(DBG_LOG_WARNING, "close ufd failed, err: %d\n", err);
    }
    delete p;
}

// The open file behind a number, with one more use (and one more reference
// on its file system); NULL for an unknown or closed number.
fs_fd *__get_ufd(int fd) {
    ufd_table *t = __table();
    if (t == nullptr) {
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> guard(t->lock);
        auto it = t->pairs.find(fd);
        if (it != t->pairs.end() && !it->second->closed) {
            ufd_pair *p = it->second;
            p->ref++;
            // The file system's count is raised under the same mutex as the pair's. The matching
            // fdfs_ctx_release in __put_ufd drops it.
            p->ufd->fsctx->ref++;
            DBG_LOG(DBG_LOG_DEBUG, "fd: %d ref: %u\n", fd, p->ref);
            return p->ufd;
        }
    }
    // A number nobody holds points at a caller's bookkeeping fault: show what
    // is open so it can be told which number went astray.
    DBG_LOG(DBG_LOG_WARNING, "unknown fd: %d\n", fd);
    dfs_posix_dump();
    return nullptr;
}

// Undoes one __get_ufd by dropping the pair's count and the file system reference. The count
// reaches zero here only after close has given back the open's share, so this is where a number
// closed mid-call finally closes its file.
void __put_ufd(int fd) {
    ufd_table *t = __table();
    ufd_pair *gone = nullptr;
    fs_ctx *ctx = nullptr;
    {
        std::lock_guard<std::mutex> guard(t->lock);
        auto it = t->pairs.find(fd);
        if (it == t->pairs.end()) {
            return;
        }
        ufd_pair *p = it->second;
        p->ref--;
        ctx = p->ufd->fsctx;
        DBG_LOG(DBG_LOG_DEBUG, "fd: %d, ref: %u\n", fd, p->ref);
        if (p->ref == 0) {
            t->pairs.erase(it);
            gone = p;
        }
    }
    // Released outside the table mutex, and before the pair (and ufd with it) is freed; ctx was
    // read from the pair while the lock was held.
    fdfs_ctx_release(ctx);
    if (gone != nullptr) {
        __remove_pair(gone);
    }
}

// Brackets one call with __get_ufd and __put_ufd. An unknown or closed number yields -EBADF,
// converted to the wrapped call's return type (int or int64_t), and the call is not made.
template <typename Call>
auto __with_ufd(int fd, Call call) -> decltype(call(static_cast<fs_fd *>(nullptr))) {
    fs_fd *ufd = __get_ufd(fd);
    if (ufd == nullptr) {
        return -EBADF;
    }
    auto result = call(ufd);
    __put_ufd(fd);
    return result;
}

}  // namespace

int fdfs_posix_init() {
    std::lock_guard<std::mutex> guard(g_init_lock);
    if (g_table == nullptr) {
        g_table = new ufd_table();
    }
    return 0;
}

// Runs under g_init_lock, so a __table() caller sees either the whole table or null.
void fdfs_posix_fini() {
    std::lock_guard<std::mutex> guard(g_init_lock);
    if (g_table != nullptr) {
        for (auto &[fd, p] : g_table->pairs) {
            delete p;
        }
        delete g_table;
        g_table = nullptr;
    }
}

void dfs_posix_dump() {
    ufd_table *t = __table();
    if (t == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> guard(t->lock);
    for (const auto &[fd, p] : t->pairs) {
        DBG_LOG(DBG_LOG_DEBUG, "pair: %d %p, ref: %u\n", fd, static_cast<void *>(p->ufd), p->ref);
    }
}

int fdfs_posix_open(const char *path, int flags, uint32_t mode) {
    DBG_LOG(DBG_LOG_DEBUG, "mode: %u\n", mode);
    // Opening makes the table on first use, so no separate init call is needed before the first
    // open.
    fdfs_posix_init();
    fs_fd *ufd = nullptr;
    int err = fdfs_open(path, flags, mode, &ufd);
    if (err != 0) {
        return err;
    }
    // Starts with a count of 1, the open's own share, which close gives back.
    auto *p = new (std::nothrow) ufd_pair{0, 1, 0, ufd};
    if (p == nullptr) {
        DBG_LOG(DBG_LOG_ERROR, "add ufd: Unable to allocate memory\n");
        fdfs_close(ufd);
        return -ENOMEM;
    }
    ufd_table *t = __table();
    std::lock_guard<std::mutex> guard(t->lock);
    // Drawing and inserting happen under one hold of the table mutex, so two concurrent opens
    // cannot claim the same number.
    do {
        p->fd = __draw_number();
    } while (t->pairs.count(p->fd) != 0);
    t->pairs.emplace(p->fd, p);
    DBG_LOG(DBG_LOG_DEBUG, "add fd: %d, ufd: %p\n", p->fd, static_cast<void *>(ufd));
    return p->fd;
}

int fdfs_posix_close(int fd) {
    DBG_LOG(DBG_LOG_DEBUG, "close %d\n", fd);
    ufd_table *t = __table();
    ufd_pair *gone = nullptr;
    if (t != nullptr) {
        std::lock_guard<std::mutex> guard(t->lock);
        auto it = t->pairs.find(fd);
        if (it != t->pairs.end()) {
            ufd_pair *p = it->second;
            if (p->closed) {
                DBG_LOG(DBG_LOG_DEBUG, "fd %d is already closed\n", fd);
                return 0;
            }
            // Marking the pair closed first stops new calls at once. If calls are still running
            // after the open's share is dropped, the last __put_ufd removes the pair.
            p->closed = 1;
            p->ref--;
            if (p->ref > 0) {
                DBG_LOG(DBG_LOG_DEBUG, "fd %d is in used, ref: %u\n", fd, p->ref);
                return 0;
            }
            t->pairs.erase(it);
            gone = p;
        }
    }
    if (gone == nullptr) {
        DBG_LOG(DBG_LOG_DEBUG, "not found fd: %d\n", fd);
        DBG_LOG(DBG_LOG_WARNING, "close fd %d failed, err: %d\n", fd, -ENOENT);
        return -ENOENT;
    }
    __remove_pair(gone);
    return 0;
}

int64_t fdfs_posix_read(int fd, void *buf, uint64_t length, uint64_t offset) {
    return __with_ufd(fd, [&](fs_fd *f) { return fdfs_read(f, buf, length, offset); });
}

int64_t fdfs_posix_write(int fd, const void *buf, uint64_t length, uint64_t offset) {
    return __with_ufd(fd, [&](fs_fd *f) { return fdfs_write(f, buf, length, offset); });
}

int fdfs_posix_fstat(int fd, struct stat *st) {
    return __with_ufd(fd, [&](fs_fd *f) { return fdfs_fstat(f, st); });
}

int fdfs_posix_ftruncate(int fd, uint64_t size) {
    return __with_ufd(fd, [&](fs_fd *f) { return fdfs_ftruncate(f, size); });
}

int fdfs_posix_fchmod(int fd, uint32_t mode) {
    return __with_ufd(fd, [&](fs_fd *f) { return fdfs_fchmod(f, mode); });
}

int fdfs_posix_setlock(int fd, const void *lock) {
    return __with_ufd(fd, [&](fs_fd *f) { return fdfs_fsetlock(f, lock); });
}

int fdfs_posix_getlock(int fd, void *lock) {
    return __with_ufd(fd, [&](fs_fd *f) { return fdfs_fgetlock(f, lock); });
}

fs_fd *fdfs_posix_opendir(const char *path) {
    fs_fd *dir = nullptr;
    int err = fdfs_opendir(path, &dir);
    if (err != 0) {
        // The error's sign is not fixed here; errno gets its magnitude either way, so -ENOENT and
        // ENOENT both give ENOENT.
        errno = err < 0 ? -err : err;
        return nullptr;
    }
    return dir;
}

fdfs_dirent *fdfs_posix_readdir(fs_fd *dir) {
    return fdfs_readdir(dir);
}

int fdfs_posix_closedir(fs_fd *dir) {
    return fdfs_closedir(dir);
}
