#include "duduzez/src/fdfs_namespace.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "duduzez/compat/dbg_log.h"
#include "duduzez/compat/xmalloc.h"
#include "duduzez/src/dfs_db.h"
#include "duduzez/src/fdfs_edits.h"
#include "duduzez/src/fdfs_file.h"
#include "duduzez/src/fdfs_fs.h"
#include "duduzez/src/lru.h"
#include "duduzez/stream/stream.h"
#include "lib/byte_order.h"

// Listing state of a directory descriptor. Names are read in small batches
// with the scan closed in between, so no engine scan stays open while the
// caller works on the entries it was given.
struct fdfs_listing {
    char prefix[DFS_KEY_BUF];
    uint32_t prefix_len;
    std::string last;  // last name handed out
    bool started;
    bool ended;
    std::vector<std::pair<std::string, uint64_t>> batch;  // name, object id
    size_t next;
    fdfs_dirent dirent;
};

namespace {

constexpr size_t kListingBatch = 64;
// Deepest directory chain followed when walking reverse entries; a longer one
// can only come from damaged records.
constexpr int kMaxDepth = 4096;

int negative(int err) {
    return err > 0 ? -err : err;
}

// Acquires the current context for one call and releases it when the call
// ends.
class call_ctx {
  public:
    call_ctx() : ctx_(fdfs_ctx_acquire()) {}
    ~call_ctx() {
        if (ctx_ != nullptr) {
            fdfs_ctx_release(ctx_);
        }
    }
    call_ctx(const call_ctx &) = delete;
    call_ctx &operator=(const call_ctx &) = delete;
    fs_ctx *get() const { return ctx_; }

  private:
    fs_ctx *ctx_;
};

class ns_guard {
  public:
    explicit ns_guard(fs_ctx *ctx) : ctx_(ctx) { __ns_lock(ctx_); }
    ~ns_guard() { __ns_unlock(ctx_); }
    ns_guard(const ns_guard &) = delete;
    ns_guard &operator=(const ns_guard &) = delete;

  private:
    fs_ctx *ctx_;
};

struct entry_ptr {
    dfs_entry *e = nullptr;
    entry_ptr() = default;
    entry_ptr(const entry_ptr &) = delete;
    entry_ptr &operator=(const entry_ptr &) = delete;
    ~entry_ptr() { dfs_entry_free(e); }
};

// The record of (parent, name): 0, -ENOENT, -EBADMSG, -ENOMEM or the engine's
// error.
int __get_entry(fs_ctx *ctx, uint64_t parent, const char *name, size_t name_len, dfs_entry **out) {
    if (name_len > DFS_NAME_MAX) {
        return -ENOENT;  // no such key can exist
    }
    char key[DFS_KEY_BUF];
    uint32_t len = 0;
    obj_to_key_n(key, parent, name, name_len, &len);
    uint64_t vlen = 0;
    char *value = nullptr;
    int err = env_db_get(ctx->db, key, len, &vlen, &value);
    if (err != 0) {
        return negative(err);
    }
    err = dfs_entry_decode(value, vlen, out);
    xfree(value);
    if (err == 0 && parent == DFS_ROOT_PARENT && ((*out)->mode & DFS_S_PERM) == 0) {
        // Volumes formatted before the root kept permission bits store none;
        // their root has always been shown, and is kept, as 0755.
        (*out)->mode |= 0755;
    }
    return negative(err);
}

int __put_entry(fdfs_edits *group, const dfs_entry *e, const char *name, size_t name_len) {
    char key[DFS_KEY_BUF];
    uint32_t len = 0;
    obj_to_key_n(key, e->parent, name, name_len, &len);
    std::vector<uint8_t> value(dfs_entry_stored_size(e));
    dfs_entry_encode(e, value.data());
    fdfs_edits_put(group, key, len, value.data(), value.size());
    return 0;
}

void __del_entry(fdfs_edits *group, uint64_t parent, const char *name, size_t name_len) {
    char key[DFS_KEY_BUF];
    uint32_t len = 0;
    obj_to_key_n(key, parent, name, name_len, &len);
    fdfs_edits_del(group, key, len);
}

void __put_r_entry(fdfs_edits *group, uint64_t oid, uint64_t parent, const char *name,
                   size_t name_len) {
    char key[DFS_KEY_BUF];
    uint32_t len = 0;
    robj_to_key(key, oid, &len);
    std::vector<uint8_t> value(8 + name_len);
    dfs_rentry_encode(parent, name, name_len, value.data());
    fdfs_edits_put(group, key, len, value.data(), value.size());
}

void __put_marker(fdfs_edits *group, uint64_t oid) {
    char key[DFS_KEY_BUF];
    uint32_t len = 0;
    dobj_to_key(key, oid, &len);
    uint8_t value[8];
    dfs_u64_encode(oid, value);
    fdfs_edits_put(group, key, len, value, sizeof(value));
}

// Where oid lives: its parent and name, from the reverse entry (or, for a
// reverse entry that stores no name, from a scan of the parent's entries).
// 0; ENOENT; EINVAL for a reverse entry below 8 bytes; ENAMETOOLONG; or an
// engine error (positive).
int __lookup_place(fs_ctx *ctx, uint64_t oid, uint64_t *parent, std::string *name) {
    char key[DFS_KEY_BUF];
    uint32_t len = 0;
    robj_to_key(key, oid, &len);
    uint64_t vlen = 0;
    char *value = nullptr;
    int err = env_db_get(ctx->db, key, len, &vlen, &value);
    if (err != 0) {
        DBG_LOG(DBG_LOG_DEBUG, "can't fetch rkey: %s\n", key);
        return err < 0 ? -err : err;
    }
    const char *n = nullptr;
    size_t n_len = 0;
    err = dfs_rentry_decode(value, vlen, parent, &n, &n_len);
    if (err != 0) {
        DBG_LOG(DBG_LOG_ERROR, "invalid reverse entry: key=%s value_len=%zu\n", key,
                static_cast<size_t>(vlen));
        xfree(value);
        return EINVAL;
    }
    if (n_len > 0) {
        name->assign(n, n_len);
        xfree(value);
        return name->size() >= FDFS_PATH_MAX ? ENAMETOOLONG : 0;
    }
    xfree(value);
    // No name stored: find the parent's entry that holds oid. The scan is
    // closed before anything else reaches the engine.
    char prefix[DFS_KEY_BUF];
    uint32_t prefix_len = 0;
    obj_to_key(prefix, *parent, "", &prefix_len);
    dfs_iter *it = db_iter_seek(ctx->db, prefix, prefix_len);
    if (it == nullptr) {
        return ENOMEM;
    }
    bool found = false;
    uint32_t klen = 0;
    while (const char *k = db_iter_next(it, &klen)) {
        if (klen < prefix_len || memcmp(k, prefix, prefix_len) != 0) {
            break;
        }
        uint64_t v_len = 0;
        const char *v = db_iter_value(it, &v_len);
        if (v != nullptr && v_len >= DFS_ENTRY_SIZE &&
            get_le64(reinterpret_cast<const uint8_t *>(v)) == oid) {
            name->assign(k + prefix_len, klen - prefix_len);
            found = true;
            break;
        }
    }
    db_iter_close(it);
    if (!found) {
        return ENOENT;
    }
    return name->size() >= FDFS_PATH_MAX ? ENAMETOOLONG : 0;
}

// Whether the entry (parent, name) holds object oid: 0; ENOENT when the
// name holds nothing; ESTALE when it holds another object; EBADMSG for a
// record too short to be an entry; or an engine error (positive).
int __place_holds(fs_ctx *ctx, uint64_t parent, const std::string &name, uint64_t oid) {
    if (name.size() > DFS_NAME_MAX) {
        return ENOENT;  // no such key can exist
    }
    char key[DFS_KEY_BUF];
    uint32_t len = 0;
    obj_to_key_n(key, parent, name.data(), name.size(), &len);
    uint64_t vlen = 0;
    char *value = nullptr;
    int err = env_db_get(ctx->db, key, len, &vlen, &value);
    if (err != 0) {
        return err < 0 ? -err : err;
    }
    if (vlen < DFS_ENTRY_SIZE) {
        xfree(value);
        return EBADMSG;
    }
    const uint64_t held = get_le64(reinterpret_cast<const uint8_t *>(value));
    xfree(value);
    return held == oid ? 0 : ESTALE;
}

// Splits path at its last '/': the parent part (empty for the root) and the
// name. EINVAL without any '/'.
int __split(const char *path, std::string *parent_path, const char **name) {
    const char *slash = strrchr(path, '/');
    if (slash == nullptr) {
        return EINVAL;
    }
    parent_path->assign(path, slash - path);
    *name = slash + 1;
    return 0;
}

// The directory named by parent_path (the root when empty): 0 with its id
// and (times not NULL) its record and stored name, -ENOTDIR when it is not a
// directory, or the resolution's error.
int __resolve_dir(fs_ctx *ctx, const std::string &parent_path, uint64_t *dir,
                  fdfs_dir_times *times = nullptr) {
    entry_ptr rec;
    const char *last = nullptr;
    int err = __fetch_entry(ctx, parent_path.empty() ? "/" : parent_path.c_str(), nullptr, nullptr,
                            &last, &rec.e);
    if (err != 0) {
        return err;
    }
    if (!dfs_is_dir(rec.e->mode)) {
        return -ENOTDIR;
    }
    *dir = rec.e->oid;
    if (times != nullptr) {
        times->name = last;
        times->rec = rec.e;
        rec.e = nullptr;
    }
    return 0;
}

// The record of directory `dir` and its stored name, found from its reverse
// entry: 0, or a negative errno.
int __load_dir(fs_ctx *ctx, uint64_t dir, fdfs_dir_times *out) {
    uint64_t parent = 0;
    int err = __lookup_place(ctx, dir, &parent, &out->name);
    if (err != 0) {
        return -err;
    }
    err = __get_entry(ctx, parent, out->name.data(), out->name.size(), &out->rec);
    if (err == 0 && out->rec->oid != dir) {
        dfs_entry_free(out->rec);
        out->rec = nullptr;
        return -EIO;
    }
    return err;
}

// Puts the directory's record into group with `now` as its modify and change
// times: an entry of it was created, removed or renamed.
void __stage_dir_times(fdfs_edits *group, const fdfs_dir_times &dir, const dfs_time &now) {
    dir.rec->mtime = now;
    dir.rec->ctime = now;
    __put_entry(group, dir.rec, dir.name.data(), dir.name.size());
}

// After the group is stored: the cached copy of the directory (an open
// listing's) shows the times too.
void __cache_dir_times(fs_ctx *ctx, const fdfs_dir_times &dir) {
    void *cached = nullptr;
    if (lru_find(ctx->cache, &dir.rec->oid, &cached) == 0) {
        auto *e = static_cast<dfs_entry *>(cached);
        e->mtime = dir.rec->mtime;
        e->ctime = dir.rec->ctime;
    }
}

struct dir_times_holder {
    fdfs_dir_times dir{nullptr, {}};
    dir_times_holder() = default;
    dir_times_holder(const dir_times_holder &) = delete;
    dir_times_holder &operator=(const dir_times_holder &) = delete;
    ~dir_times_holder() { dfs_entry_free(dir.rec); }
};

// The name part of a path being created or moved to: 0, -EINVAL (empty or
// otherwise not a name), -ENAMETOOLONG.
int __check_new_name(const char *name) {
    return -dfs_name_check(name, strlen(name));
}

int __now(dfs_time *t) {
    struct timespec ts {};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) {
        return -errno;
    }
    t->sec = ts.tv_sec;
    t->nsec = ts.tv_nsec;
    return 0;
}

// The path that classify sees for a new entry.
int __new_entry_path(fs_ctx *ctx, uint64_t parent, const char *name, std::string *out) {
    if (strcmp(name, DFS_ROOT_NAME) == 0) {
        *out = "/";
    } else if (parent == DFS_ROOT_OID) {
        *out = std::string("/") + name;
    } else {
        char base[FDFS_PATH_MAX];
        // The parent was resolved by name just now: its place needs no check.
        int err = __locate(ctx, parent, base, nullptr, false);
        if (err != 0) {
            return -err;
        }
        *out = base;
        if (out->back() != '/') {
            out->push_back('/');
        }
        out->append(name);
    }
    return out->size() >= FDFS_PATH_MAX ? -ENAMETOOLONG : 0;
}

// Creates path with the given stored mode (and inline data). 0, -EEXIST,
// -EINVAL, -ENOTDIR, -ENAMETOOLONG, ...
int __create(fs_ctx *ctx, const char *path, uint32_t mode, uint64_t inline_len,
             const void *inline_data) {
    ns_guard ns(ctx);
    int err = __fetch_entry(ctx, path, nullptr, nullptr, nullptr, nullptr);
    if (err == 0) {
        return -EEXIST;
    }
    if (err != -ENOENT) {
        return err;
    }
    if (strcmp(path, "/") == 0) {
        // A file system without its root record gets it back.
        return __insert_entry(ctx, DFS_ROOT_PARENT, DFS_ROOT_NAME, mode, inline_len, inline_data,
                              nullptr);
    }
    std::string parent_path;
    const char *name = nullptr;
    err = __split(path, &parent_path, &name);
    if (err != 0) {
        return -err;
    }
    err = __check_new_name(name);
    if (err != 0) {
        return err;
    }
    uint64_t dir = 0;
    dir_times_holder times;
    err = __resolve_dir(ctx, parent_path, &dir, &times.dir);
    if (err != 0) {
        return err;
    }
    // A new name's records must not eat into what removals need.
    err = fdfs_reserve_check(ctx);
    if (err != 0) {
        return negative(err);
    }
    return __insert_entry(ctx, dir, name, mode, inline_len, inline_data, nullptr, &times.dir);
}

bool __is_root_path(const char *path) {
    return strcmp(path, "/") == 0 || strcmp(path, "/.") == 0;
}

}  // namespace

void __ns_lock(fs_ctx *ctx) {
    sched_lock_wrlock(&ctx->ns_lock);
}

void __ns_unlock(fs_ctx *ctx) {
    sched_lock_unlock(&ctx->ns_lock);
}

int __fetch_entry(fs_ctx *ctx, const char *path, uint64_t *parent, uint64_t *oid, const char **last,
                  dfs_entry **entry) {
    DBG_LOG(DBG_LOG_DEBUG, "fetch: %s\n", path);
    if (path == nullptr || *path == '\0') {
        return -ENOENT;
    }
    dfs_entry *rec = nullptr;
    uint64_t cur_parent = DFS_ROOT_OID;
    const char *name = path;
    if (strcmp(path, "/") == 0) {
        cur_parent = DFS_ROOT_PARENT;
        int err = __get_entry(ctx, cur_parent, DFS_ROOT_NAME, 1, &rec);
        if (err != 0) {
            return err;
        }
    } else {
        const char *p = path;
        for (;;) {
            while (*p == '/') {
                p++;
            }
            if (*p == '\0') {
                // "/a/" asks for a child named "/" of a, which never exists.
                dfs_entry_free(rec);
                return -ENOENT;
            }
            const char *start = p;
            while (*p != '\0' && *p != '/') {
                p++;
            }
            if (rec != nullptr) {
                if (!dfs_is_dir(rec->mode)) {
                    dfs_entry_free(rec);
                    return -ENOTDIR;
                }
                cur_parent = rec->oid;
                dfs_entry_free(rec);
                rec = nullptr;
            }
            int err = __get_entry(ctx, cur_parent, start, static_cast<size_t>(p - start), &rec);
            if (err != 0) {
                DBG_LOG(DBG_LOG_DEBUG, "can't find key: %.*s\n", static_cast<int>(p - start),
                        start);
                return err;
            }
            if (*p == '\0') {
                name = start;
                break;
            }
        }
    }
    if (parent != nullptr) {
        *parent = cur_parent;
    }
    if (oid != nullptr) {
        *oid = rec->oid;
    }
    if (last != nullptr) {
        *last = name;
    }
    if (entry != nullptr) {
        *entry = rec;
    } else {
        dfs_entry_free(rec);
    }
    return 0;
}

int __insert_entry(fs_ctx *ctx, uint64_t parent, const char *name, uint32_t mode,
                   uint64_t inline_len, const void *inline_data, uint64_t *oid_out,
                   const fdfs_dir_times *dir) {
    bool root = strcmp(name, DFS_ROOT_NAME) == 0;
    size_t name_len = strlen(name);
    if (!root) {
        int err = dfs_name_check(name, name_len);
        if (err != 0) {
            return -err;
        }
    }
    uint64_t oid = DFS_ROOT_OID;
    if (root) {
        parent = DFS_ROOT_PARENT;
    } else {
        int err = fdfs_next_oid(ctx, &oid);
        if (err != 0) {
            return negative(err);
        }
    }
    entry_ptr rec;
    rec.e = dfs_entry_alloc(inline_len);
    if (rec.e == nullptr) {
        return -ENOMEM;
    }
    dfs_entry *e = rec.e;
    if (inline_len > 0) {
        memcpy(dfs_entry_inline(e), inline_data, inline_len);
    }
    e->inline_len = inline_len;
    e->oid = oid;
    e->parent = parent;
    e->mode = static_cast<uint16_t>(mode);
    e->nlink = 1;
    dfs_time now{};
    int err = __now(&now);
    if (err != 0) {
        return err;
    }
    e->atime = now;
    e->mtime = now;
    e->ctime = now;
    e->birth_sec = now.sec;
    e->birth_nsec = static_cast<uint32_t>(now.nsec);
    const qevfs_file_protection_callbacks *cb = ctx->callbacks;
    if (cb != nullptr && cb->classify != nullptr) {
        std::string path;
        err = __new_entry_path(ctx, parent, name, &path);
        if (err != 0) {
            return err;
        }
        uint32_t cls = 0;
        err = cb->classify(cb->ctx, path.c_str(), parent, oid, mode, &cls);
        if (err != 0) {
            return negative(err);
        }
        e->prot_class = cls;
    }
    // An entry made without a named owner is the service's user's, as the
    // root is the formatting user's: otherwise an ordinary user's service
    // stores root's entries that the same user may then not change.
    e->uid = static_cast<uint32_t>(geteuid());
    e->gid = static_cast<uint32_t>(getegid());
    fdfs_edits group;
    __put_r_entry(&group, oid, parent, name, name_len);
    __put_entry(&group, e, name, name_len);
    if (dir != nullptr) {
        __stage_dir_times(&group, *dir, now);
    }
    DBG_LOG(DBG_LOG_DEBUG, "insert entry, oid: %lu, name: %s, mode: %u\n",
            static_cast<unsigned long>(oid), name, mode);
    err = fdfs_edits_commit(ctx, &group);
    if (err != 0) {
        return err;
    }
    if (dir != nullptr) {
        __cache_dir_times(ctx, *dir);
    }
    fdfs_bump_directory_generation(ctx);
    if (oid_out != nullptr) {
        *oid_out = oid;
    }
    return 0;
}

void __fill_stat(const fs_ctx *ctx, const dfs_entry *e, struct stat *st) {
    memset(st, 0, sizeof(*st));
    st->st_dev = ctx->sb.fs_id;
    st->st_ino = e->oid;
    st->st_mode = e->mode;
    st->st_uid = e->uid;
    st->st_gid = e->gid;
    st->st_atim.tv_sec = e->atime.sec;
    st->st_atim.tv_nsec = e->atime.nsec;
    st->st_mtim.tv_sec = e->mtime.sec;
    st->st_mtim.tv_nsec = e->mtime.nsec;
    st->st_ctim.tv_sec = e->ctime.sec;
    st->st_ctim.tv_nsec = e->ctime.nsec;
    if (dfs_is_dir(e->mode)) {
        st->st_nlink = 2;
        st->st_size = 4096;
        st->st_blocks = 8;
        st->st_blksize = 512;
    } else if (dfs_is_reg(e->mode)) {
        st->st_nlink = e->nlink == 0 ? 0 : 1;  // 0: removed while open
        st->st_size = static_cast<off_t>(e->size);
        st->st_blocks = static_cast<blkcnt_t>((e->size + 511) / 512);
        st->st_blksize = ctx->sb.cluster_size;
    } else {
        // A link's length is its target's, which is stored with it: the size
        // field of a link record was always written 0 (and a size set on it
        // once was never its length), so it is not read here.
        st->st_nlink = 1;
        st->st_size = static_cast<off_t>(e->inline_len);
    }
}

int fdfs_stat(const char *path, struct stat *st) {
    memset(st, 0, sizeof(*st));
    call_ctx c;
    fs_ctx *ctx = c.get();
    if (ctx == nullptr) {
        return -ENODEV;
    }
    DBG_LOG(DBG_LOG_DEBUG, "get attr, path: %s\n", path);
    const bool above_root = strcmp(path, "/..") == 0;
    const bool root = above_root || __is_root_path(path);
    entry_ptr rec;
    int err = __fetch_entry(ctx, root ? "/" : path, nullptr, nullptr, nullptr, &rec.e);
    if (err == -ENOENT && root) {
        // A file system whose root record was removed still has its root.
        st->st_dev = above_root ? 0 : ctx->sb.fs_id;
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (err != 0) {
        return err;
    }
    // An open file's writes keep their times in the cached copy until the
    // writer closes.
    void *cached = nullptr;
    if (lru_find(ctx->cache, &rec.e->oid, &cached) == 0) {
        __keep_later_times(rec.e, static_cast<const dfs_entry *>(cached));
    }
    __fill_stat(ctx, rec.e, st);
    if (above_root) {
        st->st_dev = 0;
    }
    return 0;
}

int fdfs_statvfs(const char *path, struct statvfs *sv) {
    (void)path;
    memset(sv, 0, sizeof(*sv));
    call_ctx c;
    fs_ctx *ctx = c.get();
    if (ctx == nullptr) {
        return -ENODEV;
    }
    uint64_t total = 0;
    uint64_t used = 0;
    uint64_t free_chunks = 0;
    int err = stream_get_stats(ctx->stream, &total, &used, &free_chunks);
    if (err != 0) {
        return negative(err);
    }
    uint64_t free_pages = 0;
    err = fdfs_page_stats(ctx, &free_pages);
    if (err != 0) {
        return negative(err);
    }
    DBG_LOG(DBG_LOG_DEBUG,
            "fsid: %u, total chunks: %lu, used: %lu, free: %lu, free pages %lu, cluster size: %d\n",
            ctx->sb.fs_id, static_cast<unsigned long>(total), static_cast<unsigned long>(used),
            static_cast<unsigned long>(free_chunks), static_cast<unsigned long>(free_pages),
            static_cast<int>(ctx->sb.cluster_size));
    uint64_t bytes = (used + free_chunks) * STREAM_CHUNK_SIZE;
    // Block counts are kept within 32 bits for callers that store them so.
    uint64_t block = 4096;
    while (bytes / block > 0xFFFFFFFFull) {
        if (block > (UINT64_MAX >> 1)) {
            return -EOVERFLOW;
        }
        block <<= 1;
    }
    sv->f_bsize = block;
    sv->f_frsize = block;
    sv->f_blocks = bytes / block;
    // The chunks kept back for removals are not free to anybody else.
    free_chunks -= std::min(free_chunks, ctx->reserve_chunks);
    uint64_t free_bytes = free_pages * ctx->sb.cluster_size + free_chunks * STREAM_CHUNK_SIZE;
    sv->f_bfree = free_bytes / block;
    sv->f_bavail = free_bytes / block;
    sv->f_fsid = ctx->sb.fs_id;
    sv->f_namemax = 255;
    return 0;
}

int fdfs_locate_file(fs_ctx *ctx, uint64_t oid, char *path, uint64_t *parent_out) {
    return __locate(ctx, oid, path, parent_out, true);
}

int __locate(fs_ctx *ctx, uint64_t oid, char *path, uint64_t *parent_out, bool check_place) {
    if (oid == DFS_ROOT_OID) {
        return ENOENT;  // callers spell the root "/" themselves
    }
    std::vector<std::string> names;
    uint64_t cur = oid;
    for (int depth = 0; cur != DFS_ROOT_OID; depth++) {
        if (depth >= kMaxDepth) {
            return EBADMSG;
        }
        uint64_t parent = 0;
        std::string name;
        int err = __lookup_place(ctx, cur, &parent, &name);
        if (err != 0) {
            return err;
        }
        if (parent == DFS_ROOT_PARENT) {
            return ENOENT;
        }
        if (depth == 0) {
            if (check_place) {
                // A reverse entry outlives its object: only the entry it
                // names tells whether the object still lives there. The
                // directories above a live object are live, so their reverse
                // entries need no such check.
                err = __place_holds(ctx, parent, name, oid);
                if (err != 0) {
                    return err;
                }
            }
            if (parent_out != nullptr) {
                *parent_out = parent;
            }
        }
        DBG_LOG(DBG_LOG_DEBUG, "rentry: parent=%lx, name=%s\n", static_cast<unsigned long>(parent),
                name.c_str());
        names.push_back(std::move(name));
        cur = parent;
    }
    std::string out;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        out.push_back('/');
        out.append(*it);
        if (out.size() >= FDFS_PATH_MAX) {
            return ENAMETOOLONG;
        }
    }
    memcpy(path, out.c_str(), out.size() + 1);
    DBG_LOG(DBG_LOG_INFO, "locate %lu->%s\n", static_cast<unsigned long>(oid), path);
    return 0;
}

int fdfs_mknod(const char *path, uint32_t mode, uint32_t dev) {
    (void)dev;
    call_ctx c;
    if (c.get() == nullptr) {
        return -ENODEV;
    }
    uint32_t stored = (mode | DFS_S_IFREG) & ~uint32_t{0070000} & 0xFFFF;
    int err = __create(c.get(), path, stored, 0, nullptr);
    if (err == 0) {
        DBG_LOG(DBG_LOG_INFO, "mknod %s, mode: %u\n", path, stored);
    } else {
        DBG_LOG(DBG_LOG_ERROR, "mknod failed, path: %s, err: %d\n", path, err);
    }
    return err;
}

int fdfs_mkdir(const char *path, uint32_t mode) {
    call_ctx c;
    if (c.get() == nullptr) {
        return -ENODEV;
    }
    uint32_t stored = DFS_S_IFDIR | (mode & DFS_S_PERM);
    int err = __create(c.get(), path, stored, 0, nullptr);
    if (err == 0) {
        DBG_LOG(DBG_LOG_INFO, "mkdir %s, mode: %u\n", path, stored);
    } else {
        DBG_LOG(DBG_LOG_ERROR, "mkdir failed, path: %s, err: %d\n", path, err);
    }
    return err;
}

int fdfs_symlink(const char *target, const char *path) {
    call_ctx c;
    if (c.get() == nullptr) {
        return -ENODEV;
    }
    DBG_LOG(DBG_LOG_DEBUG, "duduzez_symlink: %s->%s\n", path, target);
    int err = __create(c.get(), path, DFS_S_IFLNK, strlen(target), target);
    if (err == 0) {
        DBG_LOG(DBG_LOG_INFO, "mknod %s, mode: %u\n", path, static_cast<unsigned>(DFS_S_IFLNK));
    } else {
        DBG_LOG(DBG_LOG_ERROR, "mknod failed, path: %s, err: %d\n", path, err);
    }
    return err;
}

int fdfs_readlink(const char *path, char *buf, uint64_t size) {
    if (size == 0) {
        return -EINVAL;
    }
    call_ctx c;
    fs_ctx *ctx = c.get();
    if (ctx == nullptr) {
        return -ENODEV;
    }
    entry_ptr rec;
    int err = __fetch_entry(ctx, path, nullptr, nullptr, nullptr, &rec.e);
    if (err != 0) {
        return err;
    }
    if (rec.e->inline_len == 0) {
        return -ENODATA;
    }
    uint64_t n = rec.e->inline_len < size - 1 ? rec.e->inline_len : size - 1;
    memcpy(buf, dfs_entry_inline(rec.e), n);
    buf[n] = '\0';
    return 0;
}

int fdfs_remove(const char *path) {
    call_ctx c;
    fs_ctx *ctx = c.get();
    if (ctx == nullptr) {
        return -ENODEV;
    }
    DBG_LOG(DBG_LOG_DEBUG, "unlink: %s\n", path);
    if (strchr(path, '/') == nullptr) {
        return -EINVAL;
    }
    bool in_use = false;
    uint64_t oid = 0;
    {
        ns_guard ns(ctx);
        uint64_t parent = 0;
        const char *name = nullptr;
        entry_ptr rec;
        int err = __fetch_entry(ctx, path, &parent, &oid, &name, &rec.e);
        if (err != 0) {
            return err;
        }
        if (dfs_is_dir(rec.e->mode)) {
            return -EISDIR;
        }
        dir_times_holder dir;
        err = __load_dir(ctx, parent, &dir.dir);
        if (err != 0) {
            return err;
        }
        // The entry goes and its marker comes in one group (the pages are
        // never left without either a name or a marker), with the
        // directory's new times.
        fdfs_edits group;
        __del_entry(&group, parent, name, strlen(name));
        __put_marker(&group, oid);
        __stage_dir_times(&group, dir.dir, __fdfs_now());
        err = fdfs_edits_commit(ctx, &group);
        if (err != 0) {
            DBG_LOG(DBG_LOG_ERROR, "db del error: %d", err);
            return err;
        }
        __cache_dir_times(ctx, dir.dir);
        fdfs_bump_directory_generation(ctx);
        void *value = nullptr;
        lru_entry_t *handle = nullptr;
        if (lru_del(ctx->cache, &oid, 1, &value, &handle) == EBUSY) {
            // Open descriptors keep reading and writing the object; the
            // last close releases its pages.
            static_cast<dfs_entry *>(value)->nlink = 0;
            DBG_LOG(DBG_LOG_DEBUG, "mark deleted, oid: %lu\n", static_cast<unsigned long>(oid));
            in_use = true;
        }
    }
    if (!in_use) {
        int err = __schedule_remove_punch(ctx, oid);
        if (err != 0) {
            DBG_LOG(DBG_LOG_ERROR, "deferred delete task creation failed, oid: %llu\n",
                    static_cast<unsigned long long>(oid));
        }
    }
    return 0;
}

int fdfs_rmdir(const char *path) {
    call_ctx c;
    fs_ctx *ctx = c.get();
    if (ctx == nullptr) {
        return -ENODEV;
    }
    ns_guard ns(ctx);
    uint64_t parent = 0;
    uint64_t oid = 0;
    const char *name = nullptr;
    entry_ptr rec;
    int err = __fetch_entry(ctx, path, &parent, &oid, &name, &rec.e);
    if (err != 0) {
        DBG_LOG(DBG_LOG_ERROR, "err: %d\n", err);
        return err;
    }
    if (!dfs_is_dir(rec.e->mode)) {
        return -ENOTDIR;
    }
    char prefix[DFS_KEY_BUF];
    uint32_t prefix_len = 0;
    obj_to_key(prefix, oid, "", &prefix_len);
    dfs_iter *it = db_iter_seek(ctx->db, prefix, prefix_len);
    if (it == nullptr) {
        return -ENOMEM;
    }
    uint32_t klen = 0;
    const char *k = db_iter_next(it, &klen);
    bool empty = k == nullptr || klen < prefix_len || memcmp(k, prefix, prefix_len) != 0;
    if (!empty) {
        DBG_LOG(DBG_LOG_DEBUG, "rmdir non-empty: dir=%s key=%.*s\n", path, static_cast<int>(klen),
                k);
    }
    db_iter_close(it);
    if (!empty) {
        return -ENOTEMPTY;
    }
    fdfs_edits group;
    __del_entry(&group, parent, name, strlen(name));
    dir_times_holder dir;
    if (parent != DFS_ROOT_PARENT) {  // the root itself has no directory
        err = __load_dir(ctx, parent, &dir.dir);
        if (err != 0) {
            return err;
        }
        __stage_dir_times(&group, dir.dir, __fdfs_now());
    }
    err = fdfs_edits_commit(ctx, &group);
    if (err != 0) {
        return err;
    }
    if (dir.dir.rec != nullptr) {
        __cache_dir_times(ctx, dir.dir);
    }
    fdfs_bump_directory_generation(ctx);
    void *value = nullptr;
    lru_entry_t *handle = nullptr;
    lru_del(ctx->cache, &oid, 1, &value, &handle);
    return 0;
}

int fdfs_rename(const char *from, const char *to) {
    if (strcmp(from, to) == 0) {
        return 0;
    }
    call_ctx c;
    fs_ctx *ctx = c.get();
    if (ctx == nullptr) {
        return -ENODEV;
    }
    DBG_LOG(DBG_LOG_DEBUG, "rename: %s -> %s\n", from, to);
    uint64_t target = 0;
    bool replaced = false;
    {
        ns_guard ns(ctx);
        uint64_t old_parent = 0;
        uint64_t oid = 0;
        const char *old_name = nullptr;
        entry_ptr rec;
        int err = __fetch_entry(ctx, from, &old_parent, &oid, &old_name, &rec.e);
        if (err != 0) {
            return err;
        }
        if (oid == DFS_ROOT_OID) {
            return -EBUSY;
        }
        std::string parent_path;
        const char *new_name = nullptr;
        err = __split(to, &parent_path, &new_name);
        if (err != 0) {
            return -err;
        }
        err = __check_new_name(new_name);
        if (err != 0) {
            return err;
        }
        uint64_t new_parent = 0;
        dir_times_holder new_dir;
        err = __resolve_dir(ctx, parent_path, &new_parent, &new_dir.dir);
        if (err != 0) {
            return err;
        }
        if (dfs_is_dir(rec.e->mode)) {
            // A directory moved below itself would leave a cycle of parents
            // cut off from the root.
            uint64_t cur = new_parent;
            for (int depth = 0; cur != DFS_ROOT_OID; depth++) {
                if (cur == oid) {
                    return -EINVAL;
                }
                if (depth >= kMaxDepth) {
                    return -EBADMSG;
                }
                std::string ignored;
                err = __lookup_place(ctx, cur, &cur, &ignored);
                if (err != 0) {
                    return err == ENOENT ? -EIO : -err;
                }
            }
        }
        entry_ptr existing;
        err = __get_entry(ctx, new_parent, new_name, strlen(new_name), &existing.e);
        if (err == 0) {
            if (existing.e->oid == oid) {
                return 0;  // both paths name the same entry
            }
            if (dfs_is_dir(existing.e->mode)) {
                return -EISDIR;
            }
            target = existing.e->oid;
            replaced = true;
        } else if (err != -ENOENT) {
            return err == -EBADMSG ? err : -EIO;
        }
        dir_times_holder old_dir;
        if (old_parent != new_parent) {
            err = __load_dir(ctx, old_parent, &old_dir.dir);
            if (err != 0) {
                return err;
            }
        }
        // Target marker, new entry, reverse entry, the old entry's removal
        // and the new times of both directories form one group: a crash
        // shows the rename whole or not at all.
        const dfs_time now = __fdfs_now();
        fdfs_edits group;
        if (replaced) {
            __put_marker(&group, target);
        }
        rec.e->parent = new_parent;
        __put_entry(&group, rec.e, new_name, strlen(new_name));
        __put_r_entry(&group, oid, new_parent, new_name, strlen(new_name));
        __del_entry(&group, old_parent, old_name, strlen(old_name));
        __stage_dir_times(&group, new_dir.dir, now);
        if (old_dir.dir.rec != nullptr) {
            __stage_dir_times(&group, old_dir.dir, now);
        }
        err = fdfs_edits_commit(ctx, &group);
        if (err != 0) {
            DBG_LOG(DBG_LOG_ERROR, "rename failed, path: %s, err: %d\n", to, err);
            return err;
        }
        __cache_dir_times(ctx, new_dir.dir);
        if (old_dir.dir.rec != nullptr) {
            __cache_dir_times(ctx, old_dir.dir);
        }
        fdfs_bump_directory_generation(ctx);
        void *cached = nullptr;
        if (lru_find(ctx->cache, &oid, &cached) == 0) {
            static_cast<dfs_entry *>(cached)->parent = new_parent;
        }
        if (replaced) {
            void *value = nullptr;
            lru_entry_t *handle = nullptr;
            if (lru_del(ctx->cache, &target, 1, &value, &handle) == EBUSY) {
                static_cast<dfs_entry *>(value)->nlink = 0;
                replaced = false;  // the last close punches it
            }
        }
        DBG_LOG(DBG_LOG_INFO, "rename %s, success\n", to);
    }
    if (replaced && __schedule_remove_punch(ctx, target) != 0) {
        DBG_LOG(DBG_LOG_ERROR, "deferred delete task creation failed, oid: %llu\n",
                static_cast<unsigned long long>(target));
    }
    return 0;
}

namespace {

// Each change of attributes is a change of the entry: its ctime advances.
struct owner_change {
    uint32_t uid;
    uint32_t gid;
    dfs_time now;
};

void __set_owner(dfs_entry *e, const void *arg) {
    const auto *o = static_cast<const owner_change *>(arg);
    if (o->uid != 0xFFFFFFFFu) {
        e->uid = o->uid;
    }
    if (o->gid != 0xFFFFFFFFu) {
        e->gid = o->gid;
    }
    e->ctime = o->now;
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

struct times_change {
    dfs_time atime;
    dfs_time mtime;
    dfs_time now;
};

times_change __whole_seconds(const struct utimbuf *times) {
    return {{times->actime, 0}, {times->modtime, 0}, __fdfs_now()};
}

void __set_times(dfs_entry *e, const void *arg) {
    const auto *t = static_cast<const times_change *>(arg);
    e->atime = t->atime;
    e->mtime = t->mtime;
    e->ctime = t->now;
}

// Changes the object of an open descriptor: its stored record, when it still
// has one, and the cached copy every descriptor of it shares.
int __change_open_attr(fs_fd *fd, fdfs_record_edit_fn apply, const void *arg) {
    int err = __update_entry_by_oid(fd->fsctx, fd->oid, apply, arg);
    if (err == 0) {
        apply(fd->entry, arg);
    }
    return err;
}

struct attrs_change {
    const fdfs_attr_change *change;
    dfs_time now;
};

// Leaves the entry as it is when it already holds every value asked for, so
// that nothing is stored; the ctime advances only with a real change.
void __set_attrs(dfs_entry *e, const void *arg) {
    const auto *a = static_cast<const attrs_change *>(arg);
    const fdfs_attr_change *c = a->change;
    dfs_entry changed = *e;
    if (c->set_mode != 0) {
        changed.mode = static_cast<uint16_t>((e->mode & DFS_S_IFMT) | (c->mode & DFS_S_PERM));
    }
    if (c->uid != 0xFFFFFFFFu) {
        changed.uid = c->uid;
    }
    if (c->gid != 0xFFFFFFFFu) {
        changed.gid = c->gid;
    }
    if (c->set_atime != 0) {
        changed.atime = {c->atime_sec, c->atime_nsec};
    }
    if (c->set_mtime != 0) {
        changed.mtime = {c->mtime_sec, c->mtime_nsec};
    }
    if (memcmp(&changed, e, sizeof changed) == 0) {
        return;
    }
    changed.ctime = a->now;
    *e = changed;
}

// Resolves path, then changes its stored record by object id and the cached
// copy the same way.
int __change_attr(const char *path, fdfs_record_edit_fn apply, const void *arg) {
    call_ctx c;
    fs_ctx *ctx = c.get();
    if (ctx == nullptr) {
        return -ENODEV;
    }
    uint64_t oid = 0;
    int err = __fetch_entry(ctx, path, nullptr, &oid, nullptr, nullptr);
    if (err != 0) {
        return err;
    }
    err = __update_entry_by_oid(ctx, oid, apply, arg);
    if (err != 0) {
        return err;
    }
    void *cached = nullptr;
    if (lru_find(ctx->cache, &oid, &cached) == 0) {
        apply(static_cast<dfs_entry *>(cached), arg);
    }
    return 0;
}

}  // namespace

int __update_entry_by_oid(fs_ctx *ctx, uint64_t oid, fdfs_record_edit_fn apply, const void *arg) {
    fdfs_edits group;
    return __update_entry_with(ctx, oid, apply, arg, &group);
}

int __update_entry_with(fs_ctx *ctx, uint64_t oid, fdfs_record_edit_fn apply, const void *arg,
                        fdfs_edits *group) {
    ns_guard ns(ctx);
    int err = __stage_entry_update(ctx, oid, apply, arg, group);
    if (err != 0) {
        return err;
    }
    // Nothing to store when nothing changed: a synchronous write saved.
    return fdfs_edits_commit(ctx, group);
}

int __stage_entry_update(fs_ctx *ctx, uint64_t oid, fdfs_record_edit_fn apply, const void *arg,
                         fdfs_edits *group) {
    uint64_t parent = 0;
    std::string name;
    int err = __lookup_place(ctx, oid, &parent, &name);
    if (err == ENOENT) {
        return 0;
    }
    if (err != 0) {
        return -err;
    }
    entry_ptr rec;
    err = __get_entry(ctx, parent, name.data(), name.size(), &rec.e);
    if (err == -ENOENT || (err == 0 && rec.e->oid != oid)) {
        // Removed, or the name now names another object: nothing to bring
        // back.
        return 0;
    }
    if (err != 0) {
        return err;
    }
    dfs_entry before;
    memcpy(&before, rec.e, sizeof before);
    apply(rec.e, arg);
    if (memcmp(&before, rec.e, sizeof before) != 0) {
        __put_entry(group, rec.e, name.data(), name.size());
    }
    return 0;
}

int fdfs_truncate(const char *path, uint64_t size) {
    call_ctx c;
    fs_ctx *ctx = c.get();
    if (ctx == nullptr) {
        return -ENODEV;
    }
    DBG_LOG(DBG_LOG_DEBUG, "truncate path: %s, offset: %lu\n", path,
            static_cast<unsigned long>(size));
    entry_ptr rec;
    uint64_t oid = 0;
    int err = __fetch_entry(ctx, path, nullptr, &oid, nullptr, &rec.e);
    if (err != 0) {
        return err;
    }
    if (dfs_is_dir(rec.e->mode)) {
        return -EISDIR;
    }
    if (!dfs_is_reg(rec.e->mode)) {
        return -EINVAL;  // a link's length is its target's, not a size to set
    }
    uint64_t old_size = rec.e->size;
    void *cached = nullptr;
    if (lru_find(ctx->cache, &oid, &cached) == 0) {
        old_size = static_cast<dfs_entry *>(cached)->size;
    }
    const dfs_time now = __fdfs_now();
    err = __truncate_object(ctx, oid, rec.e->prot_class, path, old_size, size, now);
    if (err != 0) {
        return err;
    }
    if (lru_find(ctx->cache, &oid, &cached) == 0) {
        auto *e = static_cast<dfs_entry *>(cached);
        e->size = size;
        e->mtime = now;
        e->ctime = now;
    }
    return 0;
}

int fdfs_chmod(const char *path, uint32_t mode) {
    const perm_change c{mode, __fdfs_now()};
    return __change_attr(path, __set_perm, &c);
}

int fdfs_chown(const char *path, uint32_t uid, uint32_t gid) {
    const owner_change o{uid, gid, __fdfs_now()};
    return __change_attr(path, __set_owner, &o);
}

int fdfs_utime(const char *path, const struct utimbuf *times) {
    const times_change t = __whole_seconds(times);
    return __change_attr(path, __set_times, &t);
}

int fdfs_fchown(fs_fd *fd, uint32_t uid, uint32_t gid) {
    const owner_change o{uid, gid, __fdfs_now()};
    return __change_open_attr(fd, __set_owner, &o);
}

int fdfs_futime(fs_fd *fd, const struct utimbuf *times) {
    const times_change t = __whole_seconds(times);
    return __change_open_attr(fd, __set_times, &t);
}

int fdfs_futimens(fs_fd *fd, const struct timespec times[2]) {
    const times_change t{
        {times[0].tv_sec, times[0].tv_nsec}, {times[1].tv_sec, times[1].tv_nsec}, __fdfs_now()};
    return __change_open_attr(fd, __set_times, &t);
}

int fdfs_set_attrs(const char *path, const fdfs_attr_change *change) {
    const attrs_change a{change, __fdfs_now()};
    return __change_attr(path, __set_attrs, &a);
}

int fdfs_access(const char *path, uint32_t mode) {
    (void)mode;
    call_ctx c;
    if (c.get() == nullptr) {
        return -ENODEV;
    }
    return __fetch_entry(c.get(), path, nullptr, nullptr, nullptr, nullptr);
}

int fdfs_link(const char *from, const char *to) {
    (void)from;
    (void)to;
    errno = ENOSYS;
    return -1;
}

int fdfs_realpath(const char *path, char *out, size_t size) {
    if (path == nullptr || out == nullptr || size == 0) {
        return -EINVAL;
    }
    const size_t n = strlen(path);
    if (n >= size) {
        return -ENAMETOOLONG;
    }
    memcpy(out, path, n + 1);
    return 0;
}

namespace {

// The stream below offers no access tokens: the cluster size is all there is
// to tell.
int __access_token(fs_ctx *ctx, uint32_t *cluster_size, uint64_t *token) {
    if (cluster_size != nullptr) {
        *cluster_size = ctx->sb.cluster_size;
    }
    if (token != nullptr) {
        *token = 0;
    }
    return -EOPNOTSUPP;
}

}  // namespace

int fdfs_get_access_token(const char *path, uint32_t *cluster_size, uint64_t *token) {
    call_ctx c;
    if (c.get() == nullptr) {
        return -ENODEV;
    }
    const int err = __fetch_entry(c.get(), path, nullptr, nullptr, nullptr, nullptr);
    if (err != 0) {
        return err;
    }
    return __access_token(c.get(), cluster_size, token);
}

int fdfs_get_access_token_by_ufd(fs_fd *fd, uint32_t *cluster_size, uint64_t *token) {
    if (fd == nullptr) {
        return -EBADF;
    }
    return __access_token(fd->fsctx, cluster_size, token);
}

int fdfs_opendir(const char *path, fs_fd **fd) {
    int err = fdfs_open(path, 0, 0, fd);
    if (err != 0) {
        return err;
    }
    if (!dfs_is_dir((*fd)->entry->mode)) {
        fdfs_close(*fd);
        *fd = nullptr;
        return -ENOTDIR;
    }
    (*fd)->listing_pos = 0;
    DBG_LOG(DBG_LOG_DEBUG, "opendir %s, fd: %p\n", path, static_cast<void *>(*fd));
    return 0;
}

namespace {

int __listing_fill(fs_ctx *ctx, fdfs_listing *l) {
    l->batch.clear();
    l->next = 0;
    std::string seek(l->prefix, l->prefix_len);
    if (l->started) {
        seek.append(l->last);
    }
    dfs_iter *it = db_iter_seek(ctx->db, seek.data(), static_cast<uint32_t>(seek.size()));
    if (it == nullptr) {
        return ENOMEM;
    }
    uint32_t klen = 0;
    bool reached_end = true;
    while (const char *k = db_iter_next(it, &klen)) {
        if (klen < l->prefix_len || memcmp(k, l->prefix, l->prefix_len) != 0) {
            break;
        }
        std::string name(k + l->prefix_len, klen - l->prefix_len);
        if (l->started && name == l->last) {
            continue;
        }
        if (name == DFS_ROOT_NAME) {
            continue;
        }
        uint64_t vlen = 0;
        const char *v = db_iter_value(it, &vlen);
        uint64_t ino =
            v != nullptr && vlen >= 8 ? get_le64(reinterpret_cast<const uint8_t *>(v)) : 0;
        l->batch.emplace_back(std::move(name), ino);
        if (l->batch.size() >= kListingBatch) {
            reached_end = false;
            break;
        }
    }
    db_iter_close(it);
    l->ended = reached_end;
    if (!l->batch.empty()) {
        l->started = true;
        l->last = l->batch.back().first;
    }
    return 0;
}

}  // namespace

fdfs_dirent *fdfs_readdir(fs_fd *fd) {
    fs_ctx *ctx = fd->fsctx;
    if (fd->listing == nullptr) {
        fd->listing = new (std::nothrow) fdfs_listing();
        if (fd->listing == nullptr) {
            errno = ENOMEM;
            return nullptr;
        }
        obj_to_key(fd->listing->prefix, fd->oid, "", &fd->listing->prefix_len);
    }
    fdfs_listing *l = fd->listing;
    if (l->next >= l->batch.size()) {
        if (l->ended) {
            DBG_LOG(DBG_LOG_DEBUG, "iter is empty\n");
            return nullptr;
        }
        int err = __listing_fill(ctx, l);
        if (err != 0) {
            errno = err;
            return nullptr;
        }
        if (l->batch.empty()) {
            DBG_LOG(DBG_LOG_DEBUG, "iter is empty\n");
            return nullptr;
        }
    }
    const auto &[name, ino] = l->batch[l->next++];
    memset(&l->dirent, 0, sizeof(l->dirent));
    memcpy(l->dirent.d_name, name.data(), name.size());
    l->dirent.d_namlen = static_cast<uint32_t>(name.size());
    l->dirent.d_ino = ino;
    fd->listing_pos++;
    DBG_LOG(DBG_LOG_DEBUG, "readdir, pos: %lu, ent: %s\n",
            static_cast<unsigned long>(fd->listing_pos), l->dirent.d_name);
    return &l->dirent;
}

void __listing_free(fs_fd *fd) {
    delete fd->listing;
    fd->listing = nullptr;
}

int fdfs_closedir(fs_fd *fd) {
    DBG_LOG(DBG_LOG_DEBUG, "closedir fd: %p\n", static_cast<void *>(fd));
    __listing_free(fd);
    return fdfs_close(fd);
}

void fdfs_seekdir(fs_fd *fd, uint64_t pos) {
    fd->listing_pos = pos;
}
