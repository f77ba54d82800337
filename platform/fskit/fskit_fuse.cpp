#define FUSE_USE_VERSION 314
#include "fskit/fskit_fuse.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "heap/qevfs_heap.h"
#include "log/qevfs_log.h"

namespace {

constexpr double ATTR_TIMEOUT = 1.0;
constexpr double ENTRY_TIMEOUT = 1.0;

// A name in a folder, as the kernel asks for it.
struct name_key {
    fuse_ino_t parent = 0;
    std::string name;
    bool operator==(const name_key &) const = default;
};
struct name_key_hash {
    size_t operator()(const name_key &k) const {
        return std::hash<std::string_view>()(k.name) ^ (std::hash<uint64_t>()(k.parent) * 31);
    }
};

struct driver {
    std::shared_ptr<FSUnaryFileSystem> fs;
    std::shared_ptr<FSVolume> volume;
    // Node ids are the driver's own, never the volume's item ids: a volume
    // may give a new object the id of a removed one (a host reuses inode
    // numbers), and the kernel, still holding the removed one as dead under
    // its node id, would take the new object for it. An object keeps its node
    // id while the kernel holds it; an object removed through this mount
    // loses it, so whatever the volume later gives under its item id comes
    // under a new node id. Node ids are never handed out twice.
    struct node {
        std::shared_ptr<FSItem> item;
        uint64_t nlookup = 0;
        uint64_t id = 0;  // the item's fileID
        FSItemType type = FSItemType::unknown;
        name_key name;  // where it was last found (parent 0: nowhere known)
    };
    std::mutex mutex;
    std::unordered_map<fuse_ino_t, node> nodes;                       // guarded by mutex
    std::unordered_map<uint64_t, fuse_ino_t> by_id;                   // guarded by mutex
    std::unordered_map<name_key, fuse_ino_t, name_key_hash> by_name;  // guarded by mutex
    fuse_ino_t next_ino = FUSE_ROOT_ID + 1;                           // guarded by mutex
    // Changes made through the mount: a listing kept since before a change
    // may hold attributes of the objects it touched older than it, which the
    // kernel would lay over what it knows now. The count moves on at the
    // start and the end of every change; each object touched (by its item id)
    // keeps the count of its last mark. Past CHANGES_TOLD_APART objects they
    // are forgotten, and every listing read before that counts as older than
    // any change.
    std::mutex changes_mutex;
    uint64_t changes = 0;                            // guarded by changes_mutex
    uint64_t forgotten_before = 0;                   // guarded by changes_mutex
    std::unordered_map<uint64_t, uint64_t> changed;  // guarded by changes_mutex
    std::atomic<size_t> kept_entries{0};             // entries of every open folder's listing
    std::atomic<size_t> freed_entries{0};            // given back since the heap last was
    std::atomic<uint64_t> requests{0};               // kernel requests served
    std::string mountpoint;                          // absolute, set before mounting
    std::atomic<bool> readahead_set{false};
};

// How far the kernel reads ahead of a sequential reader: a 1 MiB read reaches
// the module as one request, whose 64 KiB pieces the volume is asked for
// together. The kernel starts a FUSE mount at 128 KiB and lets the module only
// lower that in its init reply, so the mount's own setting is raised instead.
constexpr unsigned READ_AHEAD_KIB = 1024;

// `path` as /proc/self/mountinfo spells it (space, tab, newline and backslash
// in octal).
std::string _mountinfo_escape(const std::string &path) {
    std::string out;
    for (char c : path) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            char code[8];
            std::snprintf(code, sizeof code, "\\%03o", static_cast<unsigned char>(c));
            out += code;
        } else {
            out += c;
        }
    }
    return out;
}

// Sets the read-ahead of the mount on `mountpoint` (the newest one there). Found
// through the mount table: a stat of the mount point would ask this very file
// system. Needs the rights to write the setting (root); without them the
// kernel's default stays.
void _raise_readahead(const std::string &mountpoint) {
    FILE *table = std::fopen("/proc/self/mountinfo", "re");
    if (table == nullptr) {
        return;
    }
    const std::string wanted = _mountinfo_escape(mountpoint);
    std::string device;
    char line[8192];
    while (std::fgets(line, sizeof line, table) != nullptr) {
        // id parent major:minor root mount-point ...
        char numbers[64];
        char root[4096];
        char point[4096];
        if (std::sscanf(line, "%*s %*s %63s %4095s %4095s", numbers, root, point) == 3 &&
            wanted == point) {
            device = numbers;
        }
    }
    std::fclose(table);
    if (device.empty()) {
        return;
    }
    const std::string setting = "/sys/class/bdi/" + device + "/read_ahead_kb";
    int fd = open(setting.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        qevfs_log("local.qevfs.dodararu", "fuse", QEVFS_LOG_DEBUG,
                  "read-ahead of %s left as it is: %s", mountpoint.c_str(), std::strerror(errno));
        return;
    }
    const std::string value = std::to_string(READ_AHEAD_KIB);
    if (write(fd, value.data(), value.size()) != static_cast<ssize_t>(value.size())) {
        qevfs_log("local.qevfs.dodararu", "fuse", QEVFS_LOG_DEBUG,
                  "read-ahead of %s left as it is: %s", mountpoint.c_str(), std::strerror(errno));
    }
    close(fd);
}

driver *_driver(fuse_req_t req) {
    return static_cast<driver *>(fuse_req_userdata(req));
}

fuse_ino_t _ino_of_id(uint64_t fs_id) {
    return fs_id > 1 ? fs_id - 1 : FUSE_ROOT_ID;
}

constexpr size_t CHANGES_TOLD_APART = 65536;

// Marks a change made through the mount, from before it starts to after it
// ends, on the objects it touches: nodes the kernel names, and objects by
// their names in folders.
class change_scope {
  public:
    change_scope(driver *d, std::initializer_list<fuse_ino_t> nodes,
                 std::initializer_list<std::pair<fuse_ino_t, const char *>> names = {})
        : d_(d) {
        {
            std::lock_guard lock(d->mutex);
            for (fuse_ino_t ino : nodes) {
                if (auto n = d->nodes.find(ino); n != d->nodes.end() && count_ < ids_.size()) {
                    ids_[count_++] = n->second.id;
                }
            }
            for (const auto &[parent, name] : names) {
                auto named = d->by_name.find(name_key{parent, name});
                if (named == d->by_name.end()) {
                    continue;
                }
                if (auto n = d->nodes.find(named->second);
                    n != d->nodes.end() && count_ < ids_.size()) {
                    ids_[count_++] = n->second.id;
                }
            }
        }
        mark();
    }
    ~change_scope() { mark(); }
    change_scope(const change_scope &) = delete;
    change_scope &operator=(const change_scope &) = delete;

  private:
    void mark() {
        std::lock_guard lock(d_->changes_mutex);
        const uint64_t now = ++d_->changes;
        for (size_t i = 0; i < count_; ++i) {
            d_->changed[ids_[i]] = now;
        }
        if (d_->changed.size() > CHANGES_TOLD_APART) {
            d_->changed.clear();
            d_->forgotten_before = now;
        }
    }

    driver *d_;
    std::array<uint64_t, 4> ids_{};
    size_t count_ = 0;
};

// Whether attributes of the object `id` that a listing read when the change
// count was `read_at` are still as new as what the mount did to it since.
bool _attributes_current(driver *d, uint64_t read_at, uint64_t id) {
    std::lock_guard lock(d->changes_mutex);
    if (read_at < d->forgotten_before) {
        return false;
    }
    auto it = d->changed.find(id);
    return it == d->changed.end() || it->second <= read_at;
}

std::shared_ptr<FSItem> _item(driver *d, fuse_ino_t ino) {
    std::lock_guard lock(d->mutex);
    auto it = d->nodes.find(ino);
    return it == d->nodes.end() ? nullptr : it->second.item;
}

// What an application sees of a failed operation. A lost link to whoever
// serves the volume is an input/output error to a file system's caller, not
// a network error from write(2) or read(2).
int _errno_of(const FSError &e) {
    switch (e.code) {
        case ECONNRESET:
        case ECONNREFUSED:
        case ECONNABORTED:
        case ENOTCONN:
        case EPIPE:
            return EIO;
        default:
            return e.code > 0 ? e.code : EIO;
    }
}

mode_t _type_bits(FSItemType type) {
    switch (type) {
        case FSItemType::file:
            return S_IFREG;
        case FSItemType::directory:
            return S_IFDIR;
        case FSItemType::symlink:
            return S_IFLNK;
        case FSItemType::fifo:
            return S_IFIFO;
        case FSItemType::charDevice:
            return S_IFCHR;
        case FSItemType::blockDevice:
            return S_IFBLK;
        case FSItemType::socket:
            return S_IFSOCK;
        case FSItemType::unknown:
            break;
    }
    return 0;
}

struct stat _stat_of(const FSItemAttributes &a) {
    struct stat st;
    std::memset(&st, 0, sizeof st);
    st.st_ino = _ino_of_id(a.fileID);
    st.st_mode = static_cast<mode_t>(a.mode);
    if ((st.st_mode & S_IFMT) == 0) {
        st.st_mode |= _type_bits(a.type);
    }
    // A link's own permission bits mean nothing here; tools copy what they
    // see, so they see what every Linux file system shows.
    if (S_ISLNK(st.st_mode)) {
        st.st_mode = S_IFLNK | 0777;
    }
    st.st_nlink = a.linkCount;
    st.st_uid = a.uid;
    st.st_gid = a.gid;
    st.st_size = static_cast<off_t>(a.size);
    st.st_blocks = static_cast<blkcnt_t>(a.allocSize / 512);
    st.st_blksize = 65536;
    st.st_atim = a.accessTime;
    st.st_mtim = a.modifyTime;
    st.st_ctim = a.changeTime;
    return st;
}

// The node id the object of `attrs` goes to the kernel under: the one it
// has, or a new one. The caller holds d->mutex.
fuse_ino_t _node_of(driver *d, const FSItemAttributes &attrs) {
    if (attrs.fileID == FS_ITEM_ROOT_DIRECTORY) {
        return FUSE_ROOT_ID;
    }
    if (auto found = d->by_id.find(attrs.fileID); found != d->by_id.end()) {
        auto n = d->nodes.find(found->second);
        // An object of another type under the same id is another object.
        if (n != d->nodes.end() && n->second.type == attrs.type) {
            return found->second;
        }
    }
    fuse_ino_t ino = d->next_ino++;
    d->by_id[attrs.fileID] = ino;
    return ino;
}

// Forgets where `ino` was found. The caller holds d->mutex.
void _unname(driver *d, fuse_ino_t ino, driver::node &n) {
    if (n.name.parent == 0) {
        return;
    }
    if (auto named = d->by_name.find(n.name); named != d->by_name.end() && named->second == ino) {
        d->by_name.erase(named);
    }
    n.name = {};
}

// Records that `ino` is `name` in `parent`. The caller holds d->mutex.
void _name(driver *d, fuse_ino_t ino, driver::node &n, fuse_ino_t parent, std::string_view name) {
    if (n.name.parent == parent && n.name.name == name) {
        return;
    }
    _unname(d, ino, n);
    n.name = {parent, std::string(name)};
    d->by_name[n.name] = ino;
}

// The object `name` in `parent` was removed through the mount: its node id,
// which the kernel may still hold as dead, is never given for its item id
// again.
void _removed(driver *d, fuse_ino_t parent, const char *name) {
    std::lock_guard lock(d->mutex);
    auto named = d->by_name.find(name_key{parent, name});
    if (named == d->by_name.end()) {
        return;
    }
    const fuse_ino_t ino = named->second;
    d->by_name.erase(named);
    if (auto n = d->nodes.find(ino); n != d->nodes.end()) {
        n->second.name = {};
        if (auto id = d->by_id.find(n->second.id); id != d->by_id.end() && id->second == ino) {
            d->by_id.erase(id);
        }
    }
}

// Remembers `item`, found as `name` in `parent`, as known to the kernel once
// more and fills `e` for it.
void _remember(driver *d, const std::shared_ptr<FSItem> &item, fuse_ino_t parent,
               std::string_view name, fuse_entry_param *e) {
    FSItemAttributes attrs = item->currentAttributes();
    std::memset(e, 0, sizeof *e);
    e->attr = _stat_of(attrs);
    e->attr_timeout = ATTR_TIMEOUT;
    e->entry_timeout = ENTRY_TIMEOUT;
    std::lock_guard lock(d->mutex);
    e->ino = _node_of(d, attrs);
    auto &n = d->nodes[e->ino];
    if (e->ino != FUSE_ROOT_ID || !n.item) {
        n.item = item;
    }
    n.id = attrs.fileID;
    n.type = attrs.type;
    ++n.nlookup;
    if (e->ino != FUSE_ROOT_ID) {
        _name(d, e->ino, n, parent, name);
    }
}

void _reply_entry(fuse_req_t req, const std::shared_ptr<FSItem> &item, fuse_ino_t parent,
                  const char *name) {
    fuse_entry_param e;
    _remember(_driver(req), item, parent, name, &e);
    fuse_reply_entry(req, &e);
}

#define GET_ITEM_OR_REPLY(var, ino)                         \
    std::shared_ptr<FSItem> var = _item(_driver(req), ino); \
    if (!var) {                                             \
        fuse_reply_err(req, ESTALE);                        \
        return;                                             \
    }

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char *name) {
    GET_ITEM_OR_REPLY(dir, parent);
    auto r = _driver(req)->volume->lookupItem(FSFileName(name), dir);
    if (!r.ok()) {
        fuse_reply_err(req, _errno_of(*r.error));
        return;
    }
    _reply_entry(req, r.value.item, parent, name);
}

void _forget(driver *d, fuse_ino_t ino, uint64_t nlookup) {
    std::lock_guard lock(d->mutex);
    auto it = d->nodes.find(ino);
    if (it == d->nodes.end() || ino == FUSE_ROOT_ID) {
        return;
    }
    it->second.nlookup = it->second.nlookup > nlookup ? it->second.nlookup - nlookup : 0;
    if (it->second.nlookup == 0) {
        _unname(d, ino, it->second);
        if (auto id = d->by_id.find(it->second.id); id != d->by_id.end() && id->second == ino) {
            d->by_id.erase(id);
        }
        d->nodes.erase(it);
    }
}

void op_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
    _forget(_driver(req), ino, nlookup);
    fuse_reply_none(req);
}

void op_forget_multi(fuse_req_t req, size_t count, fuse_forget_data *forgets) {
    for (size_t i = 0; i < count; ++i) {
        _forget(_driver(req), forgets[i].ino, forgets[i].nlookup);
    }
    fuse_reply_none(req);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *) {
    GET_ITEM_OR_REPLY(item, ino);
    auto r = _driver(req)->volume->getAttributes(FSItemGetAttributesRequest{}, item);
    if (!r.ok()) {
        fuse_reply_err(req, _errno_of(*r.error));
        return;
    }
    struct stat st = _stat_of(r.value);
    fuse_reply_attr(req, &st, ATTR_TIMEOUT);
}

timespec _now() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}

void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat *attr, int to_set, fuse_file_info *) {
    GET_ITEM_OR_REPLY(item, ino);
    FSItemSetAttributesRequest request;
    if (to_set & FUSE_SET_ATTR_MODE) {
        request.validMask |= FSItemAttributeMode;
        request.mode = attr->st_mode;
    }
    if (to_set & FUSE_SET_ATTR_UID) {
        request.validMask |= FSItemAttributeUID;
        request.uid = attr->st_uid;
    }
    if (to_set & FUSE_SET_ATTR_GID) {
        request.validMask |= FSItemAttributeGID;
        request.gid = attr->st_gid;
    }
    if (to_set & FUSE_SET_ATTR_SIZE) {
        request.validMask |= FSItemAttributeSize;
        request.size = static_cast<uint64_t>(attr->st_size);
    }
    if (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_ATIME_NOW)) {
        request.validMask |= FSItemAttributeAccessTime;
        request.accessTime = (to_set & FUSE_SET_ATTR_ATIME_NOW) ? _now() : attr->st_atim;
    }
    if (to_set & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW)) {
        request.validMask |= FSItemAttributeModifyTime;
        request.modifyTime = (to_set & FUSE_SET_ATTR_MTIME_NOW) ? _now() : attr->st_mtim;
    }
    change_scope change(_driver(req), {ino});
    auto r = _driver(req)->volume->setAttributes(request, item);
    if (!r.ok()) {
        fuse_reply_err(req, _errno_of(*r.error));
        return;
    }
    struct stat st = _stat_of(r.value);
    fuse_reply_attr(req, &st, ATTR_TIMEOUT);
}

void op_readlink(fuse_req_t req, fuse_ino_t ino) {
    GET_ITEM_OR_REPLY(item, ino);
    auto r = _driver(req)->volume->readSymbolicLink(item);
    if (!r.ok()) {
        fuse_reply_err(req, _errno_of(*r.error));
        return;
    }
    fuse_reply_readlink(req, r.value.data.c_str());
}

FSItemType _type_of_mode(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFREG:
            return FSItemType::file;
        case S_IFDIR:
            return FSItemType::directory;
        case S_IFLNK:
            return FSItemType::symlink;
        case S_IFIFO:
            return FSItemType::fifo;
        case S_IFCHR:
            return FSItemType::charDevice;
        case S_IFBLK:
            return FSItemType::blockDevice;
        case S_IFSOCK:
            return FSItemType::socket;
    }
    return FSItemType::unknown;
}

int _open_modes(int flags) {
    switch (flags & O_ACCMODE) {
        case O_RDONLY:
            return FSVolumeOpenModeRead;
        case O_WRONLY:
            return FSVolumeOpenModeWrite;
    }
    return FSVolumeOpenModeRead | FSVolumeOpenModeWrite;
}

// A new item belongs to whoever made it. The volume makes it as the user
// this program serves as; on a mount others may use, the caller's ids go
// with the creation so the item is theirs (and their next append or chmod
// on it is allowed).
void _caller_owner(fuse_req_t req, FSItemSetAttributesRequest *attrs) {
    const fuse_ctx *ctx = fuse_req_ctx(req);
    if (!ctx) {
        return;
    }
    if (ctx->uid != geteuid()) {
        attrs->validMask |= FSItemAttributeUID;
        attrs->uid = ctx->uid;
    }
    if (ctx->gid != getegid()) {
        attrs->validMask |= FSItemAttributeGID;
        attrs->gid = ctx->gid;
    }
}

FSResult<FSVolume::ItemAndName> _create(fuse_req_t req, fuse_ino_t parent, const char *name,
                                        FSItemType type, mode_t mode) {
    std::shared_ptr<FSItem> dir = _item(_driver(req), parent);
    if (!dir) {
        return FSResult<FSVolume::ItemAndName>::failure(FSError::posix(ESTALE));
    }
    FSItemSetAttributesRequest attrs;
    attrs.validMask = FSItemAttributeMode;
    attrs.mode = (mode & 07777) | _type_bits(type);
    _caller_owner(req, &attrs);
    change_scope change(_driver(req), {parent});
    return _driver(req)->volume->createItem(FSFileName(name), type, dir, attrs);
}

void op_mknod(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, dev_t) {
    FSItemType type = _type_of_mode(mode);
    if (type == FSItemType::unknown) {
        type = FSItemType::file;
    }
    auto r = _create(req, parent, name, type, mode);
    if (!r.ok()) {
        fuse_reply_err(req, _errno_of(*r.error));
        return;
    }
    _reply_entry(req, r.value.item, parent, name);
}

void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode) {
    auto r = _create(req, parent, name, FSItemType::directory, mode);
    if (!r.ok()) {
        fuse_reply_err(req, _errno_of(*r.error));
        return;
    }
    _reply_entry(req, r.value.item, parent, name);
}

void op_create(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode,
               fuse_file_info *fi) {
    auto r = _create(req, parent, name, FSItemType::file, mode);
    if (!r.ok()) {
        fuse_reply_err(req, _errno_of(*r.error));
        return;
    }
    fuse_entry_param e;
    _remember(_driver(req), r.value.item, parent, name, &e);
    int modes = _open_modes(fi->flags);
    fi->fh = _driver(req)->volume->openItem(r.value.item, modes) ? 0 : static_cast<uint64_t>(modes);
    if (fuse_reply_create(req, &e, fi) != 0) {
        if (fi->fh != 0) {
            _driver(req)->volume->closeItem(r.value.item, modes);
        }
        _forget(_driver(req), e.ino, 1);
    }
}

void _remove(fuse_req_t req, fuse_ino_t parent, const char *name) {
    GET_ITEM_OR_REPLY(dir, parent);
    driver *d = _driver(req);
    change_scope change(d, {parent}, {{parent, name}});
    auto r = d->volume->removeItem(nullptr, FSFileName(name), dir);
    if (!r) {
        _removed(d, parent, name);
    }
    fuse_reply_err(req, r ? _errno_of(*r) : 0);
}

void op_unlink(fuse_req_t req, fuse_ino_t parent, const char *name) {
    _remove(req, parent, name);
}
void op_rmdir(fuse_req_t req, fuse_ino_t parent, const char *name) {
    _remove(req, parent, name);
}

void op_symlink(fuse_req_t req, const char *link, fuse_ino_t parent, const char *name) {
    GET_ITEM_OR_REPLY(dir, parent);
    FSItemSetAttributesRequest attrs;
    _caller_owner(req, &attrs);
    change_scope change(_driver(req), {parent});
    auto r =
        _driver(req)->volume->createSymbolicLink(FSFileName(name), dir, attrs, FSFileName(link));
    if (!r.ok()) {
        fuse_reply_err(req, _errno_of(*r.error));
        return;
    }
    _reply_entry(req, r.value.item, parent, name);
}

void op_rename(fuse_req_t req, fuse_ino_t parent, const char *name, fuse_ino_t newparent,
               const char *newname, unsigned int flags) {
    if (flags != 0) {
        // Neither exchange nor no-replace can be done atomically by the service.
        fuse_reply_err(req, EINVAL);
        return;
    }
    GET_ITEM_OR_REPLY(src, parent);
    GET_ITEM_OR_REPLY(dst, newparent);
    driver *d = _driver(req);
    change_scope change(d, {parent, newparent}, {{parent, name}, {newparent, newname}});
    auto found = d->volume->lookupItem(FSFileName(name), src);
    if (!found.ok()) {
        fuse_reply_err(req, _errno_of(*found.error));
        return;
    }
    auto r = d->volume->renameItem(found.value.item, src, FSFileName(name), FSFileName(newname),
                                   dst, nullptr);
    if (r.ok() && (parent != newparent || std::strcmp(name, newname) != 0)) {
        // What was at the destination is gone; the moved object is found
        // there from now on.
        _removed(d, newparent, newname);
        std::lock_guard lock(d->mutex);
        if (auto named = d->by_name.find(name_key{parent, name}); named != d->by_name.end()) {
            const fuse_ino_t moved = named->second;
            if (auto n = d->nodes.find(moved); n != d->nodes.end()) {
                _name(d, moved, n->second, newparent, newname);
            }
        }
    }
    fuse_reply_err(req, r.ok() ? 0 : _errno_of(*r.error));
}

void op_link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char *newname) {
    GET_ITEM_OR_REPLY(item, ino);
    GET_ITEM_OR_REPLY(dir, newparent);
    driver *d = _driver(req);
    change_scope change(d, {ino, newparent});
    auto r = d->volume->createLink(item, FSFileName(newname), dir);
    if (!r.ok()) {
        fuse_reply_err(req, _errno_of(*r.error));
        return;
    }
    auto found = d->volume->lookupItem(FSFileName(newname), dir);
    if (!found.ok()) {
        fuse_reply_err(req, _errno_of(*found.error));
        return;
    }
    _reply_entry(req, found.value.item, newparent, newname);
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
    GET_ITEM_OR_REPLY(item, ino);
    driver *d = _driver(req);
    int modes = _open_modes(fi->flags);
    if (auto e = d->volume->openItem(item, modes)) {
        fuse_reply_err(req, _errno_of(*e));
        return;
    }
    // The kernel hands O_TRUNC to the open itself and sends no truncation of
    // its own: the open empties the file, or `>` onto a longer file would
    // leave the old tail behind the new bytes.
    if (fi->flags & O_TRUNC) {
        change_scope change(d, {ino});
        FSItemSetAttributesRequest empty;
        empty.validMask = FSItemAttributeSize;
        empty.size = 0;
        if (auto r = d->volume->setAttributes(empty, item); !r.ok()) {
            d->volume->closeItem(item, modes);
            fuse_reply_err(req, _errno_of(*r.error));
            return;
        }
    }
    fi->fh = static_cast<uint64_t>(modes);
    if (fuse_reply_open(req, fi) != 0) {
        d->volume->closeItem(item, modes);
    }
}

void op_release(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
    if (std::shared_ptr<FSItem> item = _item(_driver(req), ino); item && fi->fh != 0) {
        _driver(req)->volume->closeItem(item, static_cast<int>(fi->fh));
    }
    fuse_reply_err(req, 0);
}

void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info *) {
    GET_ITEM_OR_REPLY(item, ino);
    std::vector<uint8_t> buffer(size);
    auto r = _driver(req)->volume->read(item, static_cast<uint64_t>(off), size, buffer);
    // The kernel takes a short reply as the end of the file (and shrinks its
    // idea of the file's size), so a failed piece is always replied as the
    // error, never as the bytes read before it.
    if (!r.ok()) {
        fuse_reply_err(req, _errno_of(*r.error));
        return;
    }
    fuse_reply_buf(req, reinterpret_cast<const char *>(buffer.data()), r.value);
}

void op_write(fuse_req_t req, fuse_ino_t ino, const char *buf, size_t size, off_t off,
              fuse_file_info *) {
    GET_ITEM_OR_REPLY(item, ino);
    change_scope change(_driver(req), {ino});
    auto r = _driver(req)->volume->write(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(buf), size), item,
        static_cast<uint64_t>(off));
    if (!r.ok()) {
        fuse_reply_err(req, _errno_of(*r.error));
        return;
    }
    fuse_reply_write(req, r.value);
}

void op_ok(fuse_req_t req, fuse_ino_t, fuse_file_info *) {
    fuse_reply_err(req, 0);
}

void op_fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info *) {
    auto r = _driver(req)->volume->synchronize();
    fuse_reply_err(req, r ? _errno_of(*r) : 0);
}

// What an open folder's listing keeps of one entry: what readdir needs and,
// when the volume gave them, the attributes of a readdirplus entry.
struct kept_entry {
    std::string name;
    uint64_t id = 0;  // the entry's item id
    uint64_t size = 0, allocSize = 0, parentID = 0;
    timespec accessTime{}, modifyTime{}, changeTime{}, birthTime{};
    uint32_t mode = 0, linkCount = 0, uid = 0, gid = 0, flags = 0;
    FSItemType type = FSItemType::unknown;
    bool attributes = false;
};

FSItemAttributes _attributes_of(const kept_entry &k) {
    FSItemAttributes a;
    a.validMask = FSItemAttributeType | FSItemAttributeMode | FSItemAttributeLinkCount |
                  FSItemAttributeUID | FSItemAttributeGID | FSItemAttributeFlags |
                  FSItemAttributeSize | FSItemAttributeAllocSize | FSItemAttributeFileID |
                  FSItemAttributeParentID | FSItemAttributeAccessTime | FSItemAttributeModifyTime |
                  FSItemAttributeChangeTime | FSItemAttributeBirthTime;
    a.type = k.type;
    a.mode = k.mode;
    a.linkCount = k.linkCount;
    a.uid = k.uid;
    a.gid = k.gid;
    a.flags = k.flags;
    a.size = k.size;
    a.allocSize = k.allocSize;
    a.fileID = k.id;
    a.parentID = k.parentID;
    a.accessTime = k.accessTime;
    a.modifyTime = k.modifyTime;
    a.changeTime = k.changeTime;
    a.birthTime = k.birthTime;
    a.backupTime = k.birthTime;
    a.addedTime = k.birthTime;
    return a;
}

// An open folder's listing. It is read whole at the first page the kernel
// asks for, and again when a reader comes back to its start (rewinddir); the
// pages come from it, numbered by place, so a listing holds the folder as it
// stood when it began whatever else lists or changes meanwhile, ends, and
// continues from any position it handed out.
struct open_listing {
    std::mutex mutex;
    std::vector<kept_entry> entries;  // guarded by mutex
    uint64_t changes = 0;             // the driver's change count before it was read
    bool read = false;                // entries hold a listing
    bool served = false;              // a page of it went to the kernel
};

// Takes every entry a volume packs.
class listing_collector final : public FSDirectoryEntryPacker {
  public:
    explicit listing_collector(std::vector<kept_entry> &out) : out_(out) {}

    bool packEntry(const FSFileName &name, FSItemType type, uint64_t itemID, uint64_t nextCookie,
                   const FSItemAttributes *attributes, std::shared_ptr<FSItem>) override {
        kept_entry k;
        k.name = name.data;
        k.id = itemID;
        k.type = type;
        if (attributes) {
            k.attributes = true;
            k.size = attributes->size;
            k.allocSize = attributes->allocSize;
            k.parentID = attributes->parentID;
            k.accessTime = attributes->accessTime;
            k.modifyTime = attributes->modifyTime;
            k.changeTime = attributes->changeTime;
            k.birthTime = attributes->birthTime;
            k.mode = attributes->mode;
            k.linkCount = attributes->linkCount;
            k.uid = attributes->uid;
            k.gid = attributes->gid;
            k.flags = attributes->flags;
        }
        if (name.data != "." && name.data != "..") {
            ++listed;
        }
        out_.push_back(std::move(k));
        cookie = nextCookie;
        return true;
    }

    size_t listed = 0;    // entries of the folder (not "." and "..")
    uint64_t cookie = 0;  // where the next page starts

  private:
    std::vector<kept_entry> &out_;
};

// A listing this long given back makes the heap return its free pages.
constexpr size_t RELEASE_HEAP_AFTER = 10000;

// Reads the whole listing of `dir` into `l`, page after page.
FSStatus _read_listing(driver *d, const std::shared_ptr<FSItem> &dir, open_listing *l) {
    std::vector<kept_entry> entries;
    listing_collector collect(entries);
    FSItemGetAttributesRequest wanted;
    uint64_t changes;
    // Listings of several folders may be read at once: each cookie continues
    // its own listing in the volume, so none takes another's place.
    {
        std::lock_guard lock(d->changes_mutex);
        changes = d->changes;
    }
    uint64_t cookie = 0;
    for (;;) {
        const size_t before = collect.listed;
        auto r = d->volume->enumerateDirectory(dir, cookie, 0, &wanted, collect);
        if (!r.ok()) {
            return r.error;
        }
        // A page that does not move on would be read again and again. A
        // cookie need not grow: one the volume gave after losing track of
        // the listing may name a listing of its own.
        if (collect.listed == before || collect.cookie == cookie) {
            break;
        }
        cookie = collect.cookie;
    }
    entries.shrink_to_fit();
    d->kept_entries.fetch_add(entries.size());
    d->kept_entries.fetch_sub(l->entries.size());
    d->freed_entries.fetch_add(l->entries.size());
    l->entries = std::move(entries);
    l->changes = changes;
    l->read = true;
    l->served = false;
    return std::nullopt;
}

void op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
    GET_ITEM_OR_REPLY(item, ino);
    auto *l = new open_listing;
    fi->fh = reinterpret_cast<uint64_t>(l);
    if (fuse_reply_open(req, fi) != 0) {
        delete l;
    }
}

void op_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info *fi) {
    driver *d = _driver(req);
    auto *l = reinterpret_cast<open_listing *>(fi->fh);
    const size_t kept = l != nullptr ? l->entries.size() : 0;
    delete l;
    fuse_reply_err(req, 0);
    // The blocks listings took are free now but stay with the process (the
    // heap keeps big free blocks for file transfers); once no listing is open
    // and enough were given back, many small ones as well as one large one,
    // they go back to the system.
    d->freed_entries.fetch_add(kept);
    if (d->kept_entries.fetch_sub(kept) == kept && d->freed_entries.load() >= RELEASE_HEAP_AFTER) {
        d->freed_entries.store(0);
        qevfs_heap_release_all();
    }
}

// Fills `buffer` with the entries of `l` from `off` on; the bytes used, or
// an error of reading the listing.
FSResult<size_t> _fill_page(fuse_req_t req, fuse_ino_t ino, const std::shared_ptr<FSItem> &dir,
                            open_listing *l, off_t off, bool plus, std::vector<char> &buffer) {
    driver *d = _driver(req);
    std::lock_guard lock(l->mutex);
    if (!l->read || (off == 0 && l->served)) {
        if (auto e = _read_listing(d, dir, l)) {
            return FSResult<size_t>::failure(*e);
        }
    }
    l->served = true;
    const size_t size = buffer.size();
    size_t used = 0;
    for (size_t i = off < 0 ? 0 : static_cast<size_t>(off); i < l->entries.size(); ++i) {
        const kept_entry &k = l->entries[i];
        const char *name = k.name.c_str();
        const auto next = static_cast<off_t>(i + 1);
        const size_t room = size - used;
        char *at = buffer.data() + used;
        if (!plus) {
            if (fuse_add_direntry(req, nullptr, 0, name, nullptr, 0) > room) {
                break;
            }
            struct stat st;
            std::memset(&st, 0, sizeof st);
            st.st_ino = _ino_of_id(k.id);
            st.st_mode = _type_bits(k.type);
            used += fuse_add_direntry(req, at, room, name, &st, next);
            continue;
        }
        if (fuse_add_direntry_plus(req, nullptr, 0, name, nullptr, 0) > room) {
            break;
        }
        std::shared_ptr<FSItem> item;
        // Attributes read before a change made through the mount since may
        // be older than what the kernel knows; such entries go without them.
        if (k.attributes && k.name != "." && k.name != ".." &&
            _attributes_current(d, l->changes, k.id)) {
            item = d->volume->itemForListedEntry(dir, FSFileName(k.name), _attributes_of(k));
        }
        fuse_entry_param e;
        if (item) {
            // The kernel counts a lookup for every entry handed out with a node id.
            _remember(d, item, ino, k.name, &e);
        } else {
            std::memset(&e, 0, sizeof e);
            e.attr.st_ino = _ino_of_id(k.id);
            e.attr.st_mode = _type_bits(k.type);
        }
        used += fuse_add_direntry_plus(req, at, room, name, &e, next);
    }
    FSResult<size_t> r;
    r.value = used;
    return r;
}

void _readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info *fi,
              bool plus) {
    GET_ITEM_OR_REPLY(dir, ino);
    auto *l = reinterpret_cast<open_listing *>(fi->fh);
    if (l == nullptr) {
        fuse_reply_err(req, EBADF);
        return;
    }
    // The listing is let go before the reply: once the kernel has the reply,
    // the folder may be closed and its listing freed at once.
    std::vector<char> buffer(size);
    auto r = _fill_page(req, ino, dir, l, off, plus, buffer);
    if (!r.ok()) {
        fuse_reply_err(req, _errno_of(*r.error));
        return;
    }
    fuse_reply_buf(req, buffer.data(), r.value);
}

void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info *fi) {
    _readdir(req, ino, size, off, fi, false);
}

void op_readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info *fi) {
    _readdir(req, ino, size, off, fi, true);
}

void op_fsyncdir(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info *fi) {
    op_fsync(req, ino, datasync, fi);
}

void op_statfs(fuse_req_t req, fuse_ino_t) {
    driver *d = _driver(req);
    FSStatFSResult s = d->volume->volumeStatistics();
    struct statvfs sv;
    std::memset(&sv, 0, sizeof sv);
    sv.f_bsize = s.blockSize;
    sv.f_frsize = s.blockSize;
    sv.f_blocks = s.totalBlocks;
    sv.f_bfree = s.freeBlocks;
    sv.f_bavail = s.availableBlocks;
    sv.f_files = s.totalFiles;
    sv.f_ffree = s.freeFiles;
    sv.f_favail = s.freeFiles;
    sv.f_namemax = d->volume->maximumNameLength();
    fuse_reply_statfs(req, &sv);
}

// No exception may leave a request: the kernel would wait for the answer
// forever, and one leaving a worker thread ends the process. What escapes
// an operation before it replied is answered as an input/output error.
template <auto Op, bool NoReply = false>
struct guard;
template <typename... A, void (*Op)(fuse_req_t, A...), bool NoReply>
struct guard<Op, NoReply> {
    static void call(fuse_req_t req, A... args) noexcept {
        // Counted for what the kernel asks of the module per user operation,
        // read from the count the module logs as it ends.
        driver *d = _driver(req);
        d->requests.fetch_add(1, std::memory_order_relaxed);
        try {
            // The kernel has taken the init reply before it sends anything
            // else, so a setting made now is not lowered again by it.
            if (!d->readahead_set.load(std::memory_order_relaxed) &&
                !d->readahead_set.exchange(true)) {
                _raise_readahead(d->mountpoint);
            }
            Op(req, args...);
            return;
        } catch (const std::exception &e) {
            qevfs_log("local.qevfs.fskit", "FUSE", QEVFS_LOG_ERROR, "request failed: %s", e.what());
        } catch (...) {
            qevfs_log("local.qevfs.fskit", "FUSE", QEVFS_LOG_ERROR, "request failed");
        }
        if (NoReply) {
            fuse_reply_none(req);
        } else {
            fuse_reply_err(req, EIO);
        }
    }
};

const fuse_lowlevel_ops OPS = [] {
    fuse_lowlevel_ops ops;
    std::memset(&ops, 0, sizeof ops);
    ops.lookup = guard<op_lookup>::call;
    ops.forget = guard<op_forget, true>::call;
    ops.forget_multi = guard<op_forget_multi, true>::call;
    ops.getattr = guard<op_getattr>::call;
    ops.setattr = guard<op_setattr>::call;
    ops.readlink = guard<op_readlink>::call;
    ops.mknod = guard<op_mknod>::call;
    ops.mkdir = guard<op_mkdir>::call;
    ops.unlink = guard<op_unlink>::call;
    ops.rmdir = guard<op_rmdir>::call;
    ops.symlink = guard<op_symlink>::call;
    ops.rename = guard<op_rename>::call;
    ops.link = guard<op_link>::call;
    ops.open = guard<op_open>::call;
    ops.read = guard<op_read>::call;
    ops.write = guard<op_write>::call;
    ops.flush = guard<op_ok>::call;
    ops.release = guard<op_release>::call;
    ops.fsync = guard<op_fsync>::call;
    ops.opendir = guard<op_opendir>::call;
    ops.readdir = guard<op_readdir>::call;
    ops.releasedir = guard<op_releasedir>::call;
    ops.fsyncdir = guard<op_fsyncdir>::call;
    ops.statfs = guard<op_statfs>::call;
    ops.create = guard<op_create>::call;
    ops.readdirplus = guard<op_readdirplus>::call;
    return ops;
}();

struct command_line {
    std::string source;
    std::string mountpoint;
    int positional = 0;
    bool foreground = false;
    bool read_only = false;
    bool help = false;
};

enum { KEY_FOREGROUND, KEY_RO, KEY_HELP, KEY_DROP };

const fuse_opt OPTIONS[] = {
    FUSE_OPT_KEY("-f", KEY_FOREGROUND),
    FUSE_OPT_KEY("ro", KEY_RO),
    // A volume's files come from another machine or from a user's own image,
    // where any owner and mode can be stored: a setuid program or a device
    // node on it must never take effect. The FUSE mount helper asks for
    // "suid" and "dev" on every mount by root, so these are not the caller's
    // choice to honour; the mount is always made nosuid and nodev.
    FUSE_OPT_KEY("suid", KEY_DROP),
    FUSE_OPT_KEY("dev", KEY_DROP),
    FUSE_OPT_KEY("-h", KEY_HELP),
    FUSE_OPT_KEY("--help", KEY_HELP),
    FUSE_OPT_END,
};

int _option(void *data, const char *arg, int key, fuse_args *) {
    auto *cl = static_cast<command_line *>(data);
    switch (key) {
        case KEY_FOREGROUND:
            cl->foreground = true;
            return 0;
        case KEY_RO:
            cl->read_only = true;
            return 1;  // the kernel mounts read-only too
        case KEY_HELP:
            cl->help = true;
            return 0;
        case KEY_DROP:
            return 0;
        case FUSE_OPT_KEY_NONOPT:
            if (cl->positional == 0) {
                cl->source = arg;
            } else if (cl->positional == 1) {
                cl->mountpoint = arg;
            } else {
                return -1;
            }
            ++cl->positional;
            return 0;
        default:
            return 1;
    }
}

bool _looks_like_url(const std::string &text) {
    size_t sep = text.find("://");
    if (sep == std::string::npos || sep == 0) {
        return false;
    }
    for (size_t i = 0; i < sep; ++i) {
        char c = text[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!ok) {
            return false;
        }
    }
    return true;
}

std::string _absolute(const std::string &path) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved)) {
        return resolved;
    }
    if (!path.empty() && path[0] == '/') {
        return path;
    }
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd)) {
        return std::string(cwd) + "/" + path;
    }
    return path;
}

// Escapes "," and "\" for a -o option value.
std::string _escape_option(const std::string &value) {
    std::string out;
    for (char c : value) {
        if (c == ',' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// Tells the waiting parent how start-up ended (0 mounted, else the status).
void _report(int fd, int status) {
    if (fd < 0) {
        return;
    }
    unsigned char byte = static_cast<unsigned char>(status);
    ssize_t n;
    do {
        n = ::write(fd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    close(fd);
}

// Copies what `from` holds now to standard error; false at its end.
bool _relay(int from) {
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n < 0 && errno == EAGAIN;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(STDERR_FILENO, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w <= 0) {
                break;  // nobody reads our standard error: the lines go
            }
            done += w;
        }
    }
}

// The caller's side of a start-up in the background: passes the child's
// standard error on (the failure line a caller shows) until the child
// reports, and returns the reported status; 1 when the child ended without
// a report. The child's lines precede its report, so what the pipe holds at
// the report is all of them; nothing waits for the pipe's end, which a
// process the module starts (the mount helper) may hold.
int _await_start(int report_fd, int errors_fd) {
    bool errors_open = errors_fd >= 0;
    for (;;) {
        pollfd watched[2] = {{report_fd, POLLIN, 0}, {errors_open ? errors_fd : -1, POLLIN, 0}};
        if (poll(watched, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return 1;
        }
        if (watched[1].revents != 0) {
            errors_open = _relay(errors_fd);
        }
        if (watched[0].revents != 0) {
            unsigned char status = 1;
            ssize_t n;
            do {
                n = ::read(report_fd, &status, 1);
            } while (n < 0 && errno == EINTR);
            if (errors_open) {
                _relay(errors_fd);
            }
            return n == 1 ? status : 1;
        }
    }
}

}  // namespace

static int _fuse_main(int argc, char **argv, const std::shared_ptr<FSUnaryFileSystem> &fs,
                      const char *type_name) {
    const char *program = argc > 0 ? argv[0] : type_name;
    fuse_args args = FUSE_ARGS_INIT(argc, argv);
    // Every way out frees the argument copies (freeing twice is harmless).
    struct args_guard {
        fuse_args *args;
        ~args_guard() { fuse_opt_free_args(args); }
    } free_args{&args};
    command_line cl;
    if (fuse_opt_parse(&args, &cl, OPTIONS, _option) != 0 || cl.help || cl.positional != 2) {
        std::fprintf(stderr, "usage: %s SOURCE MOUNTPOINT [-o options] [-f] [-d]\n", program);
        return cl.help ? 0 : 2;
    }
    bool url = _looks_like_url(cl.source);
    std::string source = url ? cl.source : _absolute(cl.source);
    std::string mountpoint = _absolute(cl.mountpoint);

    // Start-up runs in the process that will serve the mount: threads do not
    // survive a fork, so the fork comes first and the caller waits for the
    // outcome through a pipe.
    int report_fd = -1;
    if (!cl.foreground) {
        // The child never holds the caller's pipes: its standard error comes
        // to the caller through this process, which ends at the report. A
        // caller reading our output up to its end (the application, mount(8))
        // is then not kept waiting by a start-up it has already given up.
        const bool keep_stderr = std::getenv("QEVFS_FUSE_KEEP_STDERR") != nullptr;
        int report_pipe[2];
        int errors_pipe[2] = {-1, -1};
        if (pipe2(report_pipe, O_CLOEXEC) != 0 ||
            (!keep_stderr && pipe2(errors_pipe, O_CLOEXEC) != 0)) {
            std::perror("pipe");
            return 1;
        }
        const pid_t parent = getpid();
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid < 0) {
            std::perror("fork");
            return 1;
        }
        if (pid > 0) {
            close(report_pipe[1]);
            if (errors_pipe[1] >= 0) {
                close(errors_pipe[1]);
                fcntl(errors_pipe[0], F_SETFL, fcntl(errors_pipe[0], F_GETFL) | O_NONBLOCK);
            }
            _exit(_await_start(report_pipe[0], errors_pipe[0]));
        }
        close(report_pipe[0]);
        report_fd = report_pipe[1];
        // A start-up whose command has been ended (killed with its process
        // group, as the application ends a log-on at Quit or Cancel) is
        // given up: the kernel signals us when the waiting parent is gone,
        // which no closing of descriptors by others and no blocked request
        // can delay. The signal is SIGTERM in its default action, so that it
        // ends an open at once; once the FUSE handlers are set it unmounts
        // cleanly. It is dropped when the mount stands and the parent leaves.
        signal(SIGTERM, SIG_DFL);
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        sigprocmask(SIG_UNBLOCK, &term, nullptr);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) {
            _exit(1);  // ended before the signal was asked for
        }
        setsid();
        int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null_fd >= 0) {
            dup2(null_fd, STDIN_FILENO);
            dup2(null_fd, STDOUT_FILENO);
            if (null_fd > STDERR_FILENO) {
                close(null_fd);
            }
        }
        if (errors_pipe[1] >= 0) {
            close(errors_pipe[0]);
            dup2(errors_pipe[1], STDERR_FILENO);
            if (errors_pipe[1] != STDERR_FILENO) {
                close(errors_pipe[1]);
            }
        }
        // The caller (mount(8), the application) shows our standard error as
        // the reason of a failed mount: it carries the failure line only, the
        // log goes to syslog.
        qevfs_log_use_syslog(true);
        if (!keep_stderr) {
            qevfs_log_use_stderr(false);
        }
    }

    auto resource = std::make_shared<FSResource>();
    resource->kind = url ? FSResource::Kind::genericURL : FSResource::Kind::path;
    resource->url = source;
    FSTaskOptions options;
    if (cl.read_only) {
        options.taskOptions.push_back("--rdonly");
    }
    fs->didFinishLoading();
    FSProbeResult probe = fs->probeResource(resource);
    if (probe.result != FSProbeResult::Result::usable) {
        std::fprintf(stderr, "%s: %s: not a source this file system serves\n", program,
                     source.c_str());
        _report(report_fd, 1);
        return 1;
    }
    auto loaded = fs->loadResource(resource, options);
    if (!loaded.ok()) {
        // The errno at the end lets the caller say what it means for the
        // user; the text before it is the service's own.
        std::fprintf(stderr, "%s: cannot open %s: %s (errno %d)\n", program, source.c_str(),
                     loaded.error->description.c_str(), loaded.error->code);
        _report(report_fd, 1);
        return 1;
    }
    driver d;
    d.fs = fs;
    d.volume = loaded.value;
    auto close_volume = [&] {
        d.volume->unmount();
        if (auto e = d.volume->deactivate()) {
            std::fprintf(stderr, "%s: closing the volume: %s\n", program, e->description.c_str());
        }
        fs->unloadResource(resource, options);
    };
    d.volume->mount();
    auto root = d.volume->activate(options);
    if (!root.ok()) {
        std::fprintf(stderr, "%s: cannot open %s: %s (errno %d)\n", program, source.c_str(),
                     root.error->description.c_str(), root.error->code);
        close_volume();
        _report(report_fd, 1);
        return 1;
    }
    d.nodes[FUSE_ROOT_ID] = {root.value, 1, FS_ITEM_ROOT_DIRECTORY, FSItemType::directory, {}};
    d.by_id[FS_ITEM_ROOT_DIRECTORY] = FUSE_ROOT_ID;

    std::string subtype = std::string("-osubtype=") + type_name;
    std::string fsname = "-ofsname=" + _escape_option(source);
    fuse_opt_add_arg(&args, subtype.c_str());
    fuse_opt_add_arg(&args, fsname.c_str());
    fuse_opt_add_arg(&args, "-odefault_permissions");
    fuse_opt_add_arg(&args, "-onosuid,nodev");
    if (geteuid() == 0) {
        fuse_opt_add_arg(&args, "-oallow_other");
    }
    d.mountpoint = mountpoint;
    fuse_session *se = fuse_session_new(&args, &OPS, sizeof OPS, &d);
    fuse_opt_free_args(&args);
    if (!se) {
        std::fprintf(stderr, "%s: bad mount options\n", program);
        close_volume();
        _report(report_fd, 1);
        return 1;
    }
    if (fuse_set_signal_handlers(se) != 0 || fuse_session_mount(se, mountpoint.c_str()) != 0) {
        std::fprintf(stderr, "%s: cannot mount on %s\n", program, mountpoint.c_str());
        fuse_remove_signal_handlers(se);
        fuse_session_destroy(se);
        close_volume();
        _report(report_fd, 1);
        return 1;
    }
    if (report_fd >= 0) {
        // Serving in the background: nobody reads our terminal any more, and
        // the pipe to the waiting parent closes with the report.
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            if (!std::getenv("QEVFS_FUSE_KEEP_STDERR")) {
                dup2(null_fd, STDERR_FILENO);
            }
            if (null_fd > STDERR_FILENO) {
                close(null_fd);
            }
        }
        if (chdir("/") != 0) {
            // Nothing depends on the working folder once the paths are absolute.
        }
        // The parent leaves at the report: that must not end the mount.
        prctl(PR_SET_PDEATHSIG, 0);
        _report(report_fd, 0);
    }
    fuse_loop_config *config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_clone_fd(config, 0);
    fuse_loop_cfg_set_max_threads(config, 16);
    int rc = fuse_session_loop_mt(se, config);
    fuse_loop_cfg_destroy(config);
    qevfs_log("local.qevfs.dodararu", "fuse", QEVFS_LOG_INFO, "FUSE requests served: %llu",
              static_cast<unsigned long long>(d.requests.load()));
    fuse_session_unmount(se);
    fuse_remove_signal_handlers(se);
    close_volume();
    fuse_session_destroy(se);
    {
        std::lock_guard lock(d.mutex);
        d.nodes.clear();
    }
    return rc == 0 ? 0 : 1;
}

int fskit_fuse_main(int argc, char **argv, const std::shared_ptr<FSUnaryFileSystem> &fs,
                    const char *type_name) {
    // A start-up step that throws ends the program with its reason and status
    // 1 like any refused source (a waiting parent reads the closed pipe as a
    // failure), never with an abort.
    const char *program = argc > 0 ? argv[0] : type_name;
    try {
        return _fuse_main(argc, argv, fs, type_name);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: %s\n", program, e.what());
    } catch (...) {
        std::fprintf(stderr, "%s: start-up failed\n", program);
    }
    return 1;
}
