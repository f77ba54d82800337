#include "plugins/passthrough_plugin.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "json/qevfs_json.h"
#include "lib/scoped_fd.h"
#include "log/qevfs_log.h"
#include "plugins/kept_listings.h"

namespace {

constexpr size_t kPathMax = 1024;
constexpr uint64_t kForeignDeviceBit = 1ull << 63;

struct cache_entry {
    uint64_t id = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string path;  // relative to the root; empty for the root itself
    bool used = false;
};

// Where an id was last seen, and what it was.
struct item_place {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
};

struct passthrough_file;

struct passthrough_volume {
    std::string root_path;  // realpath of the configured root
    bool read_only = false;
    int root_fd = -1;  // O_PATH descriptor of the root
    dev_t root_dev = 0;
    ino_t root_ino = 0;
    std::mutex cache_mutex;
    std::vector<cache_entry> cache;
    std::unordered_map<uint64_t, size_t> cache_index;
    std::vector<size_t> cache_free;  // entries given back by cache_remove
    std::mutex writers_mutex;
    std::vector<passthrough_file *> writers;  // the files open for writing
    std::mutex listings_mutex;
    kept_listings listings;  // the listings kept for their next pages
};

struct passthrough_file {
    int fd;
    uint64_t inode;
    passthrough_volume *volume;
    dev_t dev;
    bool writable;  // opened for writing (and listed in the volume's writers)
};

struct host_stat {
    struct statx sx;
    dev_t dev() const { return makedev(sx.stx_dev_major, sx.stx_dev_minor); }
    uint32_t mode() const { return sx.stx_mode; }
};

// ---- ids and names ----

uint64_t id_for(const passthrough_volume *volume, dev_t dev, ino_t ino) {
    const uint64_t inode = static_cast<uint64_t>(ino);
    if (dev == volume->root_dev && inode != 0 && (inode & kForeignDeviceBit) == 0) {
        return inode;
    }
    // Another file system below the root: its inode numbers may repeat the
    // root's, so the device goes into the id. A collision of this mix is
    // caught by the device and inode check of every resolution.
    uint64_t mix = inode * 0x9E3779B97F4A7C15ull;
    mix ^= (static_cast<uint64_t>(dev) + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full;
    mix ^= mix >> 29;
    return mix | kForeignDeviceBit;
}

// 0 for a name of one component; EINVAL for anything else; ENAMETOOLONG past
// BACKEND_NAME_MAX bytes.
int check_name(const char *name) {
    if (name == nullptr || name[0] == '\0') {
        return EINVAL;
    }
    const size_t length = strnlen(name, BACKEND_NAME_MAX + 1);
    if (std::memchr(name, '/', length) != nullptr || std::strcmp(name, ".") == 0 ||
        std::strcmp(name, "..") == 0) {
        return EINVAL;
    }
    return length > BACKEND_NAME_MAX ? ENAMETOOLONG : 0;
}

// Bytes a path below the root may have: the host path (root + "/" + path) and
// the client's path ("/" + path) must both fit.
size_t path_room(const passthrough_volume *volume) {
    const size_t host = kPathMax - 1 - (volume->root_path.size() + 1);
    return std::min(host, BACKEND_PATH_MAX - 1);
}

int join(const passthrough_volume *volume, const std::string &directory, const char *name,
         std::string *out) {
    *out = directory.empty() ? std::string(name) : directory + "/" + name;
    // Paths are refused when too long, never cut short.
    return out->size() > path_room(volume) ? ENAMETOOLONG : 0;
}

// The next entry of `directory` other than "." and "..": 0 with *entry, or
// with NULL at the end; readdir's errno (and NULL) when reading fails.
int next_child(DIR *directory, const struct dirent **entry) {
    for (;;) {
        errno = 0;
        *entry = readdir(directory);
        if (*entry == nullptr) {
            return errno;
        }
        if (std::strcmp((*entry)->d_name, ".") != 0 && std::strcmp((*entry)->d_name, "..") != 0) {
            return 0;
        }
    }
}

// Whether an item below the directory `fd` has a path, counted from that
// directory ("/name/inner"), longer than `room` bytes; `used` is the length of
// the directory's own part. Folders are walked without following links.
int longer_below(int fd, size_t used, size_t room, bool *longer) {
    DIR *directory = fdopendir(fd);
    if (directory == nullptr) {
        const int error = errno;
        close(fd);
        return error;
    }
    int error = 0;
    for (;;) {
        const struct dirent *entry = nullptr;
        error = next_child(directory, &entry);
        if (entry == nullptr) {
            break;
        }
        const size_t length = used + 1 + std::strlen(entry->d_name);
        if (length > room) {
            *longer = true;
            break;
        }
        if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) {
            continue;
        }
        const int child = openat(dirfd(directory), entry->d_name,
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
            if (errno == ENOTDIR || errno == ELOOP || errno == ENOENT) {
                continue;  // not a folder, or gone meanwhile
            }
            error = errno;
            break;
        }
        error = longer_below(child, length, room, longer);
        if (error != 0 || *longer) {
            break;
        }
    }
    closedir(directory);
    return error;
}

std::string parent_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string base_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ---- the id cache ----

void cache_put(passthrough_volume *volume, uint64_t id, dev_t dev, ino_t ino,
               const std::string &path) {
    std::lock_guard lock(volume->cache_mutex);
    auto found = volume->cache_index.find(id);
    size_t at;
    if (found != volume->cache_index.end()) {
        at = found->second;
    } else {
        // No entry gives way: the kernel may still use any id it was told,
        // and a listing in progress needs its directory's. When every entry
        // is taken the cache grows; an entry costs a few dozen bytes.
        if (!volume->cache_free.empty()) {
            at = volume->cache_free.back();
            volume->cache_free.pop_back();
        } else {
            at = volume->cache.size();
            volume->cache.emplace_back();
        }
        volume->cache_index[id] = at;
    }
    cache_entry &entry = volume->cache[at];
    entry.id = id;
    entry.dev = dev;
    entry.ino = ino;
    entry.path = path;
    entry.used = true;
}

void cache_remove(passthrough_volume *volume, uint64_t id) {
    std::lock_guard lock(volume->cache_mutex);
    auto found = volume->cache_index.find(id);
    if (found != volume->cache_index.end()) {
        volume->cache[found->second].used = false;
        volume->cache[found->second].path.clear();
        volume->cache_free.push_back(found->second);
        volume->cache_index.erase(found);
    }
}

// After a directory moved: the items known below it moved with it.
void cache_move_below(passthrough_volume *volume, const std::string &from, const std::string &to) {
    std::lock_guard lock(volume->cache_mutex);
    const std::string prefix = from + "/";
    for (cache_entry &entry : volume->cache) {
        if (entry.used && entry.path.compare(0, prefix.size(), prefix) == 0) {
            entry.path = to + entry.path.substr(from.size());
        }
    }
}

int resolve(passthrough_volume *volume, uint64_t id, item_place *out) {
    if (id == 0) {
        out->path.clear();
        out->dev = volume->root_dev;
        out->ino = volume->root_ino;
        return 0;
    }
    std::lock_guard lock(volume->cache_mutex);
    auto found = volume->cache_index.find(id);
    if (found == volume->cache_index.end()) {
        return ENOENT;
    }
    const cache_entry &entry = volume->cache[found->second];
    out->path = entry.path;
    out->dev = entry.dev;
    out->ino = entry.ino;
    return 0;
}

// ---- host calls beneath the root ----

int stat_fd(int fd, const char *name, host_stat *out) {
    const int flags = AT_SYMLINK_NOFOLLOW | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
    if (statx(fd, name, flags, STATX_BASIC_STATS | STATX_BTIME, &out->sx) != 0) {
        return errno;
    }
    return 0;
}

// Opens `path` (relative to the root) with `flags`, following no symbolic
// link on the way or at the end, never leaving the root.
int open_beneath(const passthrough_volume *volume, const std::string &path, int flags,
                 scoped_fd *out) {
    const char *relative = path.empty() ? "." : path.c_str();
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = syscall(SYS_openat2, volume->root_fd, relative, &how, sizeof(how));
    if (fd >= 0) {
        out->reset(static_cast<int>(fd));
        return 0;
    }
    if (errno != ENOSYS) {
        return errno;
    }
    // Without openat2: one O_NOFOLLOW open per component. Components are
    // names this plugin checked, never "." or "..".
    scoped_fd directory(openat(volume->root_fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0) {
        return errno;
    }
    size_t start = 0;
    while (!path.empty()) {
        const size_t slash = path.find('/', start);
        const bool last = slash == std::string::npos;
        const std::string component = path.substr(start, last ? std::string::npos : slash - start);
        const int component_flags =
            last ? flags | O_NOFOLLOW | O_CLOEXEC : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        const int next = openat(directory.get(), component.c_str(), component_flags);
        if (next < 0) {
            return errno;
        }
        directory.reset(next);
        if (last) {
            out->reset(directory.release());
            return 0;
        }
        start = slash + 1;
    }
    const int fd_root = openat(volume->root_fd, ".", flags | O_CLOEXEC);
    if (fd_root < 0) {
        return errno;
    }
    out->reset(fd_root);
    return 0;
}

// Opens the item of `id` and checks that it is still the object the id was
// given for (ESTALE otherwise).
int open_item(passthrough_volume *volume, uint64_t id, int flags, scoped_fd *fd, host_stat *st,
              item_place *place) {
    if (const int error = resolve(volume, id, place); error != 0) {
        return error;
    }
    if (const int error = open_beneath(volume, place->path, flags, fd); error != 0) {
        return error;
    }
    if (const int error = stat_fd(fd->get(), "", st); error != 0) {
        return error;
    }
    if (st->dev() != place->dev || st->sx.stx_ino != place->ino) {
        return ESTALE;
    }
    return 0;
}

// An O_PATH descriptor of the directory `id`.
int open_directory(passthrough_volume *volume, uint64_t id, scoped_fd *fd, item_place *place) {
    host_stat st{};
    if (const int error = open_item(volume, id, O_PATH | O_DIRECTORY, fd, &st, place); error != 0) {
        return error;
    }
    return S_ISDIR(st.mode()) ? 0 : ENOTDIR;
}

std::string proc_path(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

// A new descriptor of a file open for writing on the object (dev, ino), or -1
// when none is.
int writable_descriptor_of(passthrough_volume *volume, dev_t dev, uint64_t ino) {
    std::lock_guard lock(volume->writers_mutex);
    for (const passthrough_file *file : volume->writers) {
        if (file->dev == dev && file->inode == ino) {
            return fcntl(file->fd, F_DUPFD_CLOEXEC, 0);
        }
    }
    return -1;
}

// Sets the size of the regular file that `fd` reaches (any descriptor of it,
// O_PATH too). A descriptor open for writing changes the size whatever the
// mode says now, as ftruncate does for the program that opened the file: a
// file made 0444 while it is open for writing keeps taking size changes. Only
// without one is the object reopened for writing, which its mode decides.
int truncate_object(passthrough_volume *volume, int fd, bool fd_writable, dev_t dev, uint64_t ino,
                    uint64_t size) {
    scoped_fd writable;
    if (!fd_writable) {
        writable.reset(writable_descriptor_of(volume, dev, ino));
        if (writable.get() < 0) {
            writable.reset(open(proc_path(fd).c_str(), O_WRONLY | O_CLOEXEC));
        }
        if (writable.get() < 0) {
            return errno;
        }
        fd = writable.get();
    }
    return ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : errno;
}

void to_attrs(const host_stat &st, uint64_t id, item_attrs *attrs) {
    std::memset(attrs, 0, sizeof(*attrs));
    const struct statx &sx = st.sx;
    attrs->entry_type = backend_entry_type_from_mode(sx.stx_mode);
    attrs->mode = sx.stx_mode;
    attrs->link_count = sx.stx_nlink;
    attrs->uid = sx.stx_uid;
    attrs->gid = sx.stx_gid;
    attrs->flags = 0;
    attrs->size = sx.stx_size;
    attrs->alloc_size = 512 * sx.stx_blocks;
    attrs->file_id = id;
    attrs->parent_id = 0;
    attrs->access_sec = sx.stx_atime.tv_sec;
    attrs->access_nsec = sx.stx_atime.tv_nsec;
    attrs->modify_sec = sx.stx_mtime.tv_sec;
    attrs->modify_nsec = sx.stx_mtime.tv_nsec;
    attrs->change_sec = sx.stx_ctime.tv_sec;
    attrs->change_nsec = sx.stx_ctime.tv_nsec;
    if ((sx.stx_mask & STATX_BTIME) != 0) {
        attrs->birth_sec = sx.stx_btime.tv_sec;
        attrs->birth_nsec = sx.stx_btime.tv_nsec;
    } else {
        attrs->birth_sec = sx.stx_ctime.tv_sec;
        attrs->birth_nsec = sx.stx_ctime.tv_nsec;
    }
}

// Looks `name` up in the open directory and puts it into the cache.
int stat_child(passthrough_volume *volume, int directory, const std::string &directory_path,
               const char *name, uint64_t *out_id, host_stat *st) {
    std::string path;
    if (const int error = join(volume, directory_path, name, &path); error != 0) {
        return error;
    }
    if (const int error = stat_fd(directory, name, st); error != 0) {
        return error;
    }
    const uint64_t id = id_for(volume, st->dev(), st->sx.stx_ino);
    cache_put(volume, id, st->dev(), st->sx.stx_ino, path);
    *out_id = id;
    return 0;
}

// ---- the operations ----

int pt_volume_open(const char *config, void **out) {
    if (config == nullptr || out == nullptr) {
        return EINVAL;
    }
    *out = nullptr;
    std::string root;
    bool read_only = false;
    {
        // A key named twice counts with its first value, as every reader of
        // volume configurations takes it: a later copy appended to a request
        // must not move the root.
        std::set<std::string> seen;
        const nlohmann::json::parser_callback_t first_wins =
            [&seen](int depth, nlohmann::json::parse_event_t event, nlohmann::json &parsed) {
                return event != nlohmann::json::parse_event_t::key || depth != 1 ||
                       seen.insert(parsed.get<std::string>()).second;
            };
        nlohmann::json document;
        if (qevfs_json_parse(config, &document, first_wins) != 0 || !document.is_object()) {
            return EINVAL;
        }
        const auto found = document.find("root_path");
        if (found == document.end() || !found->is_string()) {
            return EINVAL;
        }
        root = found->get<std::string>();
        const auto flag = document.find("read_only");
        read_only = flag != document.end() && flag->is_boolean() && flag->get<bool>();
    }
    if (root.empty() || root.size() >= kPathMax || root.find('\0') != std::string::npos) {
        return EINVAL;
    }
    char *resolved = realpath(root.c_str(), nullptr);
    if (resolved == nullptr) {
        const int error = errno;
        qevfs_log("local.qevfs.backend", "passthrough", QEVFS_LOG_ERROR,
                  "Passthrough root path is unavailable: %s (errno=%d)", root.c_str(), error);
        return error;
    }
    std::string root_path(resolved);
    std::free(resolved);
    if (root_path.size() >= kPathMax) {
        return ENAMETOOLONG;
    }
    scoped_fd root_fd(open(root_path.c_str(), O_PATH | O_CLOEXEC));
    if (root_fd.get() < 0) {
        return errno;
    }
    host_stat st{};
    if (const int error = stat_fd(root_fd.get(), "", &st); error != 0) {
        return error;
    }
    if (!S_ISDIR(st.mode())) {
        return ENOTDIR;
    }
    auto *volume = new (std::nothrow) passthrough_volume;
    if (volume == nullptr) {
        return ENOMEM;
    }
    try {
        volume->cache.reserve(PASSTHROUGH_CACHE_ENTRIES);
        volume->cache_free.reserve(PASSTHROUGH_CACHE_ENTRIES);
    } catch (const std::bad_alloc &) {
        delete volume;
        return ENOMEM;
    }
    volume->root_path = root_path;
    volume->read_only = read_only;
    volume->root_dev = st.dev();
    volume->root_ino = st.sx.stx_ino;
    volume->root_fd = root_fd.release();
    kept_listings_init(&volume->listings, true);
    if (volume->root_ino != 0) {
        cache_put(volume, id_for(volume, volume->root_dev, volume->root_ino), volume->root_dev,
                  volume->root_ino, std::string());
    }
    *out = volume;
    return 0;
}

int pt_volume_close(void *context) {
    auto *volume = static_cast<passthrough_volume *>(context);
    if (volume == nullptr) {
        return EINVAL;
    }
    close(volume->root_fd);
    delete volume;
    return 0;
}

int pt_volume_stats(void *context, volume_statistics *out) {
    auto *volume = static_cast<passthrough_volume *>(context);
    if (volume == nullptr || out == nullptr) {
        return EINVAL;
    }
    struct statfs fs {};
    if (fstatfs(volume->root_fd, &fs) != 0) {
        return errno;
    }
    std::memset(out, 0, sizeof(*out));
    std::snprintf(out->fs_type, sizeof(out->fs_type), "%s", "qevfs");
    const uint64_t block = static_cast<uint64_t>(fs.f_bsize);
    out->block_size = static_cast<int32_t>(fs.f_bsize);
    out->io_size = static_cast<int32_t>(fs.f_bsize);
    out->total_blocks = fs.f_blocks;
    out->free_blocks = fs.f_bfree;
    out->avail_blocks = fs.f_bavail;
    out->total_bytes = fs.f_blocks * block;
    out->free_bytes = fs.f_bfree * block;
    out->avail_bytes = fs.f_bavail * block;
    out->total_files = fs.f_files;
    out->free_files = fs.f_ffree;
    out->fs_subtype = static_cast<uint32_t>(fs.f_type);
    return 0;
}

int pt_volume_sync(void *context) {
    return context == nullptr ? EINVAL : 0;
}

int pt_item_lookup(void *context, uint64_t parent, const char *name, uint64_t *out_id,
                   item_attrs *attrs) {
    auto *volume = static_cast<passthrough_volume *>(context);
    if (volume == nullptr || out_id == nullptr || name == nullptr) {
        return EINVAL;
    }
    if (const int error = check_name(name); error != 0) {
        return error;
    }
    scoped_fd directory;
    item_place place;
    if (const int error = open_directory(volume, parent, &directory, &place); error != 0) {
        return error;
    }
    host_stat st{};
    uint64_t id = 0;
    if (const int error = stat_child(volume, directory.get(), place.path, name, &id, &st);
        error != 0) {
        return error;
    }
    if (attrs != nullptr) {
        to_attrs(st, id, attrs);
        attrs->parent_id = parent;
    }
    *out_id = id;
    return 0;
}

int pt_item_get_attrs(void *context, uint64_t id, item_attrs *out) {
    auto *volume = static_cast<passthrough_volume *>(context);
    if (volume == nullptr || out == nullptr) {
        return EINVAL;
    }
    scoped_fd fd;
    host_stat st{};
    item_place place;
    if (const int error = open_item(volume, id, O_PATH, &fd, &st, &place); error != 0) {
        return error;
    }
    to_attrs(st, id, out);
    if (id == 0) {
        out->parent_id = BACKEND_ROOT_PARENT_ID;
        return 0;
    }
    const std::string parent = parent_of(place.path);
    if (place.path.empty() || parent.empty()) {
        out->parent_id = 0;
        return 0;
    }
    scoped_fd parent_fd;
    host_stat parent_st{};
    if (open_beneath(volume, parent, O_PATH | O_DIRECTORY, &parent_fd) == 0 &&
        stat_fd(parent_fd.get(), "", &parent_st) == 0) {
        const uint64_t parent_id = id_for(volume, parent_st.dev(), parent_st.sx.stx_ino);
        cache_put(volume, parent_id, parent_st.dev(), parent_st.sx.stx_ino, parent);
        out->parent_id = parent_id;
    }
    return 0;
}

// The owner ids a set-attributes call asks for; -1 leaves one unchanged.
void owner_ids(const item_attrs *attrs, uint64_t mask, uid_t *uid, gid_t *gid) {
    *uid = (mask & BACKEND_SET_UID) != 0 ? attrs->uid : static_cast<uid_t>(-1);
    *gid = (mask & BACKEND_SET_GID) != 0 ? attrs->gid : static_cast<gid_t>(-1);
}

// The access and modify times a set-attributes call asks for, in
// utimensat's order; a time not asked for is left as it is.
void requested_times(const item_attrs *attrs, uint64_t mask, struct timespec times[2]) {
    times[0] = {0, UTIME_OMIT};
    times[1] = {0, UTIME_OMIT};
    if ((mask & BACKEND_SET_ACCESS_TIME) != 0) {
        times[0] = {static_cast<time_t>(attrs->access_sec), static_cast<long>(attrs->access_nsec)};
    }
    if ((mask & BACKEND_SET_MODIFY_TIME) != 0) {
        times[1] = {static_cast<time_t>(attrs->modify_sec), static_cast<long>(attrs->modify_nsec)};
    }
}

int pt_item_set_attrs(void *context, uint64_t id, const item_attrs *attrs, uint64_t mask) {
    auto *volume = static_cast<passthrough_volume *>(context);
    if (volume == nullptr || attrs == nullptr) {
        return EINVAL;
    }
    if (volume->read_only) {
        return EROFS;
    }
    if (const int error = backend_check_set_times(*attrs, mask); error != 0) {
        return error;
    }
    scoped_fd fd;
    host_stat st{};
    item_place place;
    if (const int error = open_item(volume, id, O_PATH, &fd, &st, &place); error != 0) {
        return error;
    }
    const bool is_link = S_ISLNK(st.mode());
    // The descriptor pins the object; /proc/self/fd/N reaches exactly it
    // without resolving any path again.
    const std::string self = proc_path(fd.get());
    if ((mask & BACKEND_SET_SIZE) != 0) {
        if (S_ISDIR(st.mode())) {
            return EISDIR;
        }
        if (!S_ISREG(st.mode())) {
            return EINVAL;
        }
        if (const int error =
                truncate_object(volume, fd.get(), false, st.dev(), st.sx.stx_ino, attrs->size);
            error != 0) {
            return error;
        }
    }
    if ((mask & BACKEND_SET_MODE) != 0) {
        if (is_link) {
            return EOPNOTSUPP;
        }
        if (fchmodat(AT_FDCWD, self.c_str(), attrs->mode & 07777, 0) != 0) {
            return errno;
        }
    }
    if ((mask & (BACKEND_SET_UID | BACKEND_SET_GID)) != 0) {
        uid_t uid;
        gid_t gid;
        owner_ids(attrs, mask, &uid, &gid);
        if (fchownat(fd.get(), "", uid, gid, AT_EMPTY_PATH) != 0) {
            return errno;
        }
    }
    if ((mask & BACKEND_SET_FLAGS) != 0 && attrs->flags != 0) {
        return EOPNOTSUPP;
    }
    if ((mask & (BACKEND_SET_ACCESS_TIME | BACKEND_SET_MODIFY_TIME)) != 0) {
        struct timespec times[2];
        requested_times(attrs, mask, times);
        int result;
        if (is_link) {
            // A link's own times: through its directory, not following it,
            // after checking the name still holds the same link.
            scoped_fd directory;
            if (const int error =
                    open_beneath(volume, parent_of(place.path), O_PATH | O_DIRECTORY, &directory);
                error != 0) {
                return error;
            }
            const std::string name = base_of(place.path);
            host_stat again{};
            if (const int error = stat_fd(directory.get(), name.c_str(), &again); error != 0) {
                return error;
            }
            if (again.dev() != place.dev || again.sx.stx_ino != place.ino) {
                return ESTALE;
            }
            result = utimensat(directory.get(), name.c_str(), times, AT_SYMLINK_NOFOLLOW);
        } else {
            result = utimensat(AT_FDCWD, self.c_str(), times, 0);
        }
        if (result != 0) {
            return errno;
        }
    }
    return 0;
}

// Where an entry stands in a listing: a hash of its name, 1 to
// LISTING_KEY_MAX. Entries are listed in this order and an entry's cookie is
// its key under its listing's serial (kept_listings.h), so a listing continued
// from a cookie resumes right after the entry it names however many entries
// were removed meanwhile (a position would move with every removal ahead of
// it). Names are unique in a folder and the key depends on nothing else: no
// host cookie that might not outlive its descriptor, and no id, which hard
// links share. Names of one key (one pair in tens of millions at 100,000
// entries) go out on one page.
uint64_t listing_key(const char *name) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(name); *c != 0; ++c) {
        hash = (hash ^ *c) * 0x100000001b3ull;
    }
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdull;
    hash ^= hash >> 33;
    hash *= 0xc4ceb9fe1a85ec53ull;
    hash ^= hash >> 33;
    hash >>= 64 - LISTING_KEY_BITS;
    return hash != 0 ? hash : 1;
}

// What tells a folder from one made later at the same path that the host gave
// the same inode number (its birth time); 0 where the host keeps none.
uint64_t folder_identity(const host_stat &st) {
    if ((st.sx.stx_mask & STATX_BTIME) == 0) {
        return 0;
    }
    return static_cast<uint64_t>(st.sx.stx_btime.tv_sec) * 1000000000u + st.sx.stx_btime.tv_nsec;
}

// The names of the open folder `fd` in listing order, those `keep` accepts
// by key.
template <typename Keep>
int read_listing(int fd, Keep keep, listing_snapshot *out) {
    // fdopendir takes the descriptor it is given; a copy keeps `fd` open.
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        return errno;
    }
    DIR *directory = fdopendir(copy);
    if (directory == nullptr) {
        const int error = errno;
        close(copy);
        return error;
    }
    int error = 0;
    try {
        for (;;) {
            const struct dirent *entry = nullptr;
            error = next_child(directory, &entry);
            if (entry == nullptr) {
                break;
            }
            const uint64_t key = listing_key(entry->d_name);
            if (keep(key)) {
                listing_snapshot_add(out, key, entry->d_name);
            }
        }
        if (error == 0) {
            listing_snapshot_sort(out);
        }
    } catch (const std::bad_alloc &) {
        error = ENOMEM;
    }
    closedir(directory);
    return error;
}

// The listing `cookie` continues: its serial and its entries (*snapshot), or
// no snapshot when its folder is gone (another folder stands at its id now).
// A new listing for cookie 0, and for a cookie of no kept listing (forgotten
// after thousands of others, or from before a restart): of the folder as it
// is now, continued after the cookie's key; what it gives ends, but the
// listing the cookie came from may get names made since it began. A listing
// put aside reads its folder again, keeping the names it held.
int listing_of(passthrough_volume *volume, int fd, uint64_t directory, uint64_t identity,
               uint64_t cookie, uint64_t *serial, std::shared_ptr<const listing_snapshot> *out) {
    bool refill = false;
    uint64_t after = 0;
    std::vector<uint64_t> keys;
    bool has_keys = false;
    try {
        {
            std::lock_guard lock(volume->listings_mutex);
            kept_listing *listing =
                cookie != 0 ? kept_listings_find(&volume->listings, cookie, directory) : nullptr;
            if (listing != nullptr) {
                *serial = listing->serial;
                if (listing->identity != identity) {
                    out->reset();
                    return 0;
                }
                if (listing->snapshot) {
                    *out = listing->snapshot;
                    return 0;
                }
                refill = true;
                after = listing->after;
                keys = listing->keys;
                has_keys = listing->has_keys;
            }
        }
        auto fresh = std::make_shared<listing_snapshot>();
        const auto held = [&](uint64_t key) {
            return key > after && (!has_keys || std::binary_search(keys.begin(), keys.end(), key));
        };
        if (const int error = read_listing(fd, held, fresh.get()); error != 0) {
            return error;
        }
        std::lock_guard lock(volume->listings_mutex);
        kept_listing *listing = nullptr;
        if (refill) {
            listing = kept_listings_find(&volume->listings, cookie, directory);
            if (listing != nullptr && !listing->snapshot) {
                kept_listings_refill(&volume->listings, listing, fresh);
            }
        }
        if (listing == nullptr) {
            // Begun now (or forgotten while the folder was read).
            if (const int error =
                    kept_listings_begin(&volume->listings, directory, identity, 0, fresh, &listing);
                error != 0) {
                return error;
            }
        }
        *serial = listing->serial;
        *out = listing->snapshot;
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
    return 0;
}

int pt_item_enumerate(void *context, uint64_t directory_id, uint64_t cookie,
                      directory_entry *entries, int32_t capacity, int32_t *out_count,
                      uint64_t *out_verifier) {
    auto *volume = static_cast<passthrough_volume *>(context);
    if (volume == nullptr || out_count == nullptr || out_verifier == nullptr ||
        (entries == nullptr && capacity > 0)) {
        return EINVAL;
    }
    scoped_fd fd;
    host_stat st{};
    item_place place;
    if (const int error = open_item(volume, directory_id, O_RDONLY | O_DIRECTORY, &fd, &st, &place);
        error != 0) {
        return error;
    }
    *out_verifier = static_cast<uint64_t>(st.sx.stx_mtime.tv_sec) ^
                    (static_cast<uint64_t>(st.sx.stx_mtime.tv_nsec) << 7) ^ st.sx.stx_ino;
    *out_count = 0;
    uint64_t serial = 0;
    std::shared_ptr<const listing_snapshot> listing;
    if (const int error = listing_of(volume, fd.get(), directory_id, folder_identity(st), cookie,
                                     &serial, &listing);
        error != 0) {
        return error;
    }
    if (!listing) {
        return 0;  // the folder it began in was removed: nothing of it is left
    }
    const uint64_t from = listing_cookie_key(cookie);
    const auto later =
        std::upper_bound(listing->entries.begin(), listing->entries.end(), from,
                         [](uint64_t key, const listing_entry &entry) { return key < entry.key; });
    int32_t count = 0;
    auto item = later;
    std::string name;
    for (; item != listing->entries.end(); ++item) {
        if (count >= capacity) {
            // Names of one key go on one page: a cookie can continue only
            // after all of them.
            int32_t kept = count;
            while (kept > 0 && listing_cookie_key(entries[kept - 1].cookie) == item->key) {
                --kept;
            }
            count = kept > 0 ? kept : count;
            break;
        }
        name = listing_snapshot_name(*listing, *item);
        uint64_t id = 0;
        host_stat child{};
        if (stat_child(volume, fd.get(), place.path, name.c_str(), &id, &child) != 0) {
            continue;  // gone since the listing began, or out of reach
        }
        directory_entry &out = entries[count++];
        std::memset(&out, 0, sizeof(out));
        std::snprintf(out.name, sizeof(out.name), "%s", name.c_str());
        out.entry_type = backend_entry_type_from_mode(child.mode());
        out.item_id = id;
        out.parent_id = directory_id;
        out.cookie = listing_cookie(serial, item->key);
        to_attrs(child, id, &out.attrs);
        out.attrs.parent_id = directory_id;
        out.has_attrs = 1;
    }
    if (item == listing->entries.end()) {
        std::lock_guard lock(volume->listings_mutex);
        if (kept_listing *kept =
                kept_listings_find(&volume->listings, listing_cookie(serial, from), directory_id);
            kept != nullptr && kept->snapshot == listing) {
            kept_listings_reached_end(&volume->listings, kept, listing_cookie(serial, from));
        }
    }
    *out_count = count;
    return 0;
}

int pt_file_open(void *context, uint64_t id, int32_t flags, void **out) {
    auto *volume = static_cast<passthrough_volume *>(context);
    if (volume == nullptr || out == nullptr) {
        return EINVAL;
    }
    const int access = flags & O_ACCMODE;
    if (access != O_RDONLY && access != O_WRONLY && access != O_RDWR) {
        return EINVAL;
    }
    if (volume->read_only && access != O_RDONLY) {
        return EROFS;
    }
    scoped_fd path_fd;
    host_stat st{};
    item_place place;
    if (const int error = open_item(volume, id, O_PATH, &path_fd, &st, &place); error != 0) {
        return error;
    }
    if (S_ISDIR(st.mode())) {
        return EISDIR;
    }
    if (S_ISLNK(st.mode()) && access != O_RDONLY) {
        return ELOOP;  // never written through: what open(2) with O_NOFOLLOW answers
    }
    if (!S_ISREG(st.mode())) {
        return EOPNOTSUPP;
    }
    // Only the access mode of the client's flags counts: creating, truncating
    // or any other effect of open(2) is not the client's to ask for here.
    const int host_flags = access | O_CLOEXEC | (access != O_RDONLY ? O_SYNC : 0);
    scoped_fd fd(open(proc_path(path_fd.get()).c_str(), host_flags));
    if (fd.get() < 0) {
        return errno;
    }
    auto *file = new (std::nothrow) passthrough_file{fd.get(), static_cast<uint64_t>(st.sx.stx_ino),
                                                     volume, st.dev(), access != O_RDONLY};
    if (file == nullptr) {
        return ENOMEM;
    }
    if (file->writable) {
        try {
            std::lock_guard lock(volume->writers_mutex);
            volume->writers.push_back(file);
        } catch (const std::bad_alloc &) {
            delete file;
            return ENOMEM;
        }
    }
    fd.release();
    *out = file;
    return 0;
}

int pt_file_read(void *context, int64_t offset, void *buffer, uint64_t length,
                 uint64_t *out_count) {
    auto *file = static_cast<passthrough_file *>(context);
    if (file == nullptr || out_count == nullptr || (buffer == nullptr && length > 0)) {
        return EINVAL;
    }
    ssize_t got;
    do {
        got = pread(file->fd, buffer, length, offset);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        return errno;
    }
    *out_count = static_cast<uint64_t>(got);
    return 0;
}

int pt_file_write(void *context, int64_t offset, const void *bytes, uint64_t length,
                  uint64_t *out_count) {
    auto *file = static_cast<passthrough_file *>(context);
    if (file == nullptr || out_count == nullptr || (bytes == nullptr && length > 0)) {
        return EINVAL;
    }
    ssize_t put;
    do {
        put = pwrite(file->fd, bytes, length, offset);
    } while (put < 0 && errno == EINTR);
    if (put < 0) {
        return errno;
    }
    *out_count = static_cast<uint64_t>(put);
    return 0;
}

int pt_file_close(void *context) {
    auto *file = static_cast<passthrough_file *>(context);
    if (file == nullptr) {
        return EINVAL;
    }
    if (file->writable) {
        passthrough_volume *volume = file->volume;
        std::lock_guard lock(volume->writers_mutex);
        volume->writers.erase(std::find(volume->writers.begin(), volume->writers.end(), file));
    }
    const int result = close(file->fd) == 0 ? 0 : errno;
    delete file;
    return result;
}

// Through the open descriptor: it keeps reaching the object after its name
// was removed or replaced.
int pt_file_get_attrs(void *context, item_attrs *out) {
    auto *file = static_cast<passthrough_file *>(context);
    if (file == nullptr || out == nullptr) {
        return EINVAL;
    }
    host_stat st{};
    if (const int error = stat_fd(file->fd, "", &st); error != 0) {
        return error;
    }
    to_attrs(st, id_for(file->volume, st.dev(), st.sx.stx_ino), out);
    return 0;
}

int pt_file_set_attrs(void *context, const item_attrs *attrs, uint64_t mask) {
    auto *file = static_cast<passthrough_file *>(context);
    if (file == nullptr || attrs == nullptr) {
        return EINVAL;
    }
    if (file->volume->read_only) {
        return EROFS;
    }
    if (const int error = backend_check_set_times(*attrs, mask); error != 0) {
        return error;
    }
    if ((mask & BACKEND_SET_SIZE) != 0) {
        if (const int error = truncate_object(file->volume, file->fd, file->writable, file->dev,
                                              file->inode, attrs->size);
            error != 0) {
            return error;
        }
    }
    if ((mask & BACKEND_SET_MODE) != 0 && fchmod(file->fd, attrs->mode & 07777) != 0) {
        return errno;
    }
    if ((mask & (BACKEND_SET_UID | BACKEND_SET_GID)) != 0) {
        uid_t uid;
        gid_t gid;
        owner_ids(attrs, mask, &uid, &gid);
        if (fchown(file->fd, uid, gid) != 0) {
            return errno;
        }
    }
    if ((mask & BACKEND_SET_FLAGS) != 0 && attrs->flags != 0) {
        return EOPNOTSUPP;
    }
    if ((mask & (BACKEND_SET_ACCESS_TIME | BACKEND_SET_MODIFY_TIME)) != 0) {
        struct timespec times[2];
        requested_times(attrs, mask, times);
        if (futimens(file->fd, times) != 0) {
            return errno;
        }
    }
    return 0;
}

int pt_item_create(void *context, uint64_t parent, const char *name, uint8_t type, uint32_t mode,
                   uint64_t *out_id, item_attrs *attrs) {
    auto *volume = static_cast<passthrough_volume *>(context);
    if (volume == nullptr || name == nullptr || out_id == nullptr) {
        return EINVAL;
    }
    if (volume->read_only) {
        return EROFS;
    }
    if (type != 0 && type != 1) {
        return ENOTSUP;
    }
    if (const int error = check_name(name); error != 0) {
        return error;
    }
    scoped_fd directory;
    item_place place;
    if (const int error = open_directory(volume, parent, &directory, &place); error != 0) {
        return error;
    }
    const mode_t permissions = mode & 07777;
    if (type == 1) {
        if (mkdirat(directory.get(), name, permissions) != 0) {
            return errno;
        }
    } else {
        const int fd = openat(directory.get(), name,
                              O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions);
        if (fd < 0) {
            return errno;
        }
        close(fd);
    }
    host_stat st{};
    uint64_t id = 0;
    if (const int error = stat_child(volume, directory.get(), place.path, name, &id, &st);
        error != 0) {
        return error;
    }
    if (attrs != nullptr) {
        to_attrs(st, id, attrs);
        attrs->parent_id = parent;
    }
    *out_id = id;
    return 0;
}

int pt_item_remove(void *context, uint64_t parent, const char *name) {
    auto *volume = static_cast<passthrough_volume *>(context);
    if (volume == nullptr || name == nullptr) {
        return EINVAL;
    }
    if (volume->read_only) {
        return EROFS;
    }
    if (const int error = check_name(name); error != 0) {
        return error;
    }
    scoped_fd directory;
    item_place place;
    if (const int error = open_directory(volume, parent, &directory, &place); error != 0) {
        return error;
    }
    host_stat st{};
    if (const int error = stat_fd(directory.get(), name, &st); error != 0) {
        return error;
    }
    if (unlinkat(directory.get(), name, S_ISDIR(st.mode()) ? AT_REMOVEDIR : 0) != 0) {
        return errno;
    }
    cache_remove(volume, id_for(volume, st.dev(), st.sx.stx_ino));
    return 0;
}

int pt_item_rename(void *context, uint64_t /*id*/, uint64_t source_dir, const char *source_name,
                   uint64_t destination_dir, const char *destination_name) {
    auto *volume = static_cast<passthrough_volume *>(context);
    if (volume == nullptr || source_name == nullptr || destination_name == nullptr) {
        return EINVAL;
    }
    if (volume->read_only) {
        return EROFS;
    }
    if (const int error = check_name(source_name); error != 0) {
        return error;
    }
    if (const int error = check_name(destination_name); error != 0) {
        return error;
    }
    scoped_fd from;
    scoped_fd to;
    item_place from_place;
    item_place to_place;
    if (const int error = open_directory(volume, source_dir, &from, &from_place); error != 0) {
        return error;
    }
    if (const int error = open_directory(volume, destination_dir, &to, &to_place); error != 0) {
        return error;
    }
    std::string old_path;
    std::string new_path;
    if (const int error = join(volume, from_place.path, source_name, &old_path); error != 0) {
        return error;
    }
    if (const int error = join(volume, to_place.path, destination_name, &new_path); error != 0) {
        return error;
    }
    if (new_path.size() > old_path.size()) {
        // A folder moved deeper takes its items along: none may end up with
        // a path past the limit, where no call could reach or remove it.
        const int moved =
            openat(from.get(), source_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (moved >= 0) {
            bool longer = false;
            if (const int error =
                    longer_below(moved, 0, path_room(volume) - new_path.size(), &longer);
                error != 0) {
                return error;
            }
            if (longer) {
                return ENAMETOOLONG;
            }
        } else if (errno != ENOTDIR && errno != ELOOP) {
            return errno;
        }
    }
    if (renameat(from.get(), source_name, to.get(), destination_name) != 0) {
        return errno;
    }
    host_stat st{};
    if (stat_fd(to.get(), destination_name, &st) == 0) {
        cache_put(volume, id_for(volume, st.dev(), st.sx.stx_ino), st.dev(), st.sx.stx_ino,
                  new_path);
        if (S_ISDIR(st.mode())) {
            cache_move_below(volume, old_path, new_path);
        }
    }
    return 0;
}

int pt_symlink_create(void *context, uint64_t parent, const char *name, const char *destination,
                      uint64_t *out_id) {
    auto *volume = static_cast<passthrough_volume *>(context);
    if (volume == nullptr || name == nullptr || destination == nullptr || out_id == nullptr) {
        return EINVAL;
    }
    if (volume->read_only) {
        return EROFS;
    }
    if (const int error = check_name(name); error != 0) {
        return error;
    }
    if (strnlen(destination, BACKEND_PATH_MAX + 1) > BACKEND_PATH_MAX) {
        return ENAMETOOLONG;  // it could not be read back whole
    }
    scoped_fd directory;
    item_place place;
    if (const int error = open_directory(volume, parent, &directory, &place); error != 0) {
        return error;
    }
    if (symlinkat(destination, directory.get(), name) != 0) {
        return errno;
    }
    host_stat st{};
    return stat_child(volume, directory.get(), place.path, name, out_id, &st);
}

int pt_hardlink_create(void *context, uint64_t target, uint64_t parent, const char *name,
                       uint64_t *out_id) {
    auto *volume = static_cast<passthrough_volume *>(context);
    if (volume == nullptr || name == nullptr || out_id == nullptr) {
        return EINVAL;
    }
    if (volume->read_only) {
        return EROFS;
    }
    if (const int error = check_name(name); error != 0) {
        return error;
    }
    item_place target_place;
    if (const int error = resolve(volume, target, &target_place); error != 0) {
        return error;
    }
    if (target_place.path.empty()) {
        return EPERM;  // the root
    }
    scoped_fd source_directory;
    if (const int error = open_beneath(volume, parent_of(target_place.path), O_PATH | O_DIRECTORY,
                                       &source_directory);
        error != 0) {
        return error;
    }
    const std::string source_name = base_of(target_place.path);
    host_stat source{};
    if (const int error = stat_fd(source_directory.get(), source_name.c_str(), &source);
        error != 0) {
        return error;
    }
    if (source.dev() != target_place.dev || source.sx.stx_ino != target_place.ino) {
        return ESTALE;
    }
    scoped_fd directory;
    item_place place;
    if (const int error = open_directory(volume, parent, &directory, &place); error != 0) {
        return error;
    }
    if (linkat(source_directory.get(), source_name.c_str(), directory.get(), name, 0) != 0) {
        return errno;
    }
    host_stat st{};
    return stat_child(volume, directory.get(), place.path, name, out_id, &st);
}

int pt_symlink_read(void *context, uint64_t id, char *buffer, uint64_t size) {
    auto *volume = static_cast<passthrough_volume *>(context);
    if (volume == nullptr || buffer == nullptr || size == 0) {
        return EINVAL;
    }
    scoped_fd fd;
    host_stat st{};
    item_place place;
    if (const int error = open_item(volume, id, O_PATH, &fd, &st, &place); error != 0) {
        return error;
    }
    if (!S_ISLNK(st.mode())) {
        return EINVAL;
    }
    const ssize_t length = readlinkat(fd.get(), "", buffer, size - 1);
    if (length < 0) {
        return errno;
    }
    buffer[length] = '\0';
    return 0;
}

constexpr backend_plugin kPassthroughPlugin = {
    "passthrough",     1,
    PASSTHROUGH_CAPS,  pt_volume_open,
    pt_volume_close,   pt_volume_stats,
    pt_volume_sync,    pt_item_lookup,
    pt_item_get_attrs, pt_item_set_attrs,
    pt_item_enumerate, pt_file_open,
    pt_file_read,      pt_file_write,
    pt_file_close,     pt_item_create,
    pt_item_remove,    pt_item_rename,
    pt_symlink_create, pt_hardlink_create,
    pt_symlink_read,   pt_file_get_attrs,
    pt_file_set_attrs, nullptr,
};

}  // namespace

const backend_plugin *passthrough_plugin_create() {
    return &kPassthroughPlugin;
}
