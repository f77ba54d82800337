/*
 * Adapts the fdfs file system, run over a volume's stream, to the backend plugin table kPlugin.
 * Each plugin_* entry point checks its arguments, refuses changes on a read-only volume, packs its
 * arguments into a struct and hands a task body to duduzez_volume_invoke, which runs it against
 * the volume. Task bodies turn item ids into paths with fdfs_locate_file, call the path or
 * descriptor calls of fdfs, and report errors as positive errno values through magnitude. Path
 * calls take no context, so they act on the default context that start_filesystem and enter_volume
 * set through kHooks. Directory listings are kept as sorted snapshots keyed by object id, so a
 * cookie still resumes after entries are removed or renamed.
 */
#include "plugins/duduzez_plugin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <utime.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "duduzez/compat/xmalloc.h"
#include "duduzez/src/dfs_db.h"
#include "duduzez/src/fdfs_file.h"
#include "duduzez/src/fdfs_fs.h"
#include "duduzez/src/fdfs_namespace.h"
#include "ferrow_file_protection.h"
#include "log/qevfs_log.h"
#include "plugins/duduzez_volume.h"

namespace {

// The largest size a file may reach.
constexpr int64_t kLargestFileSize = std::numeric_limits<int64_t>::max();

// The format attribute lets the compiler check each call's arguments against its printf format
// string.
void log_at(qevfs_log_level level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void log_at(qevfs_log_level level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    qevfs_logv("local.qevfs.backend", "duduzez", level, format, args);
    va_end(args);
}

// volume->fs is kept untyped; start_filesystem sets it and stop_filesystem clears it, so this is
// only valid between the two.
fs_ctx *fs_of(duduzez_volume *volume) {
    return static_cast<fs_ctx *>(volume->fs);
}

// fdfs results may report an error as a negative number, so both -5 and 5 become 5 and 0 stays 0.
int magnitude(int64_t error) {
    return static_cast<int>(error < 0 ? -error : error);
}

// ---- the file system above the stream ----

int store_check(void *ctx, const uint8_t *check) {
    // Store callback handed to the protection bind: ctx is the volume, and the check goes into the
    // database under the protection key, whose length leaves out the literal's terminating NUL.
    auto *volume = static_cast<duduzez_volume *>(ctx);
    const int error =
        db_put(fs_of(volume)->db, DUDUZEZ_PROTECTION_CHECK_KEY,
               sizeof(DUDUZEZ_PROTECTION_CHECK_KEY) - 1, check, QEVFS_FERROW_CHECK_SIZE);
    return magnitude(error);
}

// Ties the provider to the key its repository's protected files are under.
int bind_provider(duduzez_volume *volume) {
    // value is filled by env_db_get only when a check is stored; it stays null otherwise.
    char *value = nullptr;
    uint64_t length = 0;
    const int error = env_db_get(fs_of(volume)->db, DUDUZEZ_PROTECTION_CHECK_KEY,
                                 sizeof(DUDUZEZ_PROTECTION_CHECK_KEY) - 1, &length, &value);
    // ENOENT only means no check was stored yet, so binding goes on with none; any other read
    // error stops here.
    if (error != 0 && error != ENOENT) {
        return magnitude(error);
    }
    const bool stored = error == 0;
    // A stored check must be exactly QEVFS_FERROW_CHECK_SIZE bytes; a check of any other length is
    // freed and refused as EBADMSG before the provider sees it.
    if (stored && length != QEVFS_FERROW_CHECK_SIZE) {
        xfree(value);
        return EBADMSG;
    }
    // A read-only volume passes no store callback, so binding there cannot write a new check into
    // the database.
    const int result = qevfs_ferrow_file_protection_bind(
        volume->provider, stored ? reinterpret_cast<const uint8_t *>(value) : nullptr,
        volume->config.read_only != 0 ? nullptr : store_check, volume);
    // value is released on this path too, once the bind has returned.
    xfree(value);
    return result;
}

// Hook run when the volume starts: mode comes from the hook's caller, and read-only, stream and
// callbacks come from the volume.
int start_filesystem(duduzez_volume *volume, uint32_t mode) {
    fdfs_init_params params{};
    params.mode = mode;
    params.fs_id = 1;
    params.cluster_size = 0;
    params.read_only = volume->config.read_only;
    params.stream = volume->stream;
    params.env = nullptr;
    params.callbacks = volume->callbacks;
    fs_ctx *ctx = nullptr;
    const int error = fdfs_init_fs(&params, &ctx);
    // On failure volume->fs is left unset and the default context is not changed.
    if (error != 0) {
        log_at(QEVFS_LOG_ERROR, "DuduzEZ initialization failed: %d\n", error);
        return magnitude(error);
    }
    // The context must be stored and made the default before binding, as bind_provider reads the
    // database through fs_of(volume).
    volume->fs = ctx;
    fdfs_set_default_ctx(ctx);
    if (volume->provider != nullptr) {
        // Binding runs only for a volume that has a provider; its error is returned while the file
        // system stays started and set as the default.
        if (const int bound = bind_provider(volume); bound != 0) {
            log_at(QEVFS_LOG_ERROR, "file protection setup failed: %d\n", bound);
            return bound;
        }
    }
    return 0;
}

// Finishes the context, then clears both the volume's pointer and the default, so no later path
// call reaches the finished context.
void stop_filesystem(duduzez_volume *volume) {
    fdfs_fini_fs(fs_of(volume));
    volume->fs = nullptr;
    fdfs_set_default_ctx(nullptr);
}

// Hook that makes this volume's context the default again, so path calls that follow act on this
// volume.
void enter_volume(duduzez_volume *volume) {
    fdfs_set_default_ctx(fs_of(volume));
}

// Order is start, stop, enter; the table is handed to duduzez_volume_open.
const duduzez_fs_hooks kHooks = {start_filesystem, stop_filesystem, enter_volume};

// ---- paths and attributes ----

// 0 for a name of one component; EINVAL for anything else; ENAMETOOLONG past
// BACKEND_NAME_MAX bytes (the file system keeps longer ones, but no listing
// could hand them out whole).
int check_name(const char *name) {
    // For example "a/b", "" and ".." each give EINVAL, while "a" passes on to the length test.
    if (name == nullptr || name[0] == '\0' || std::strchr(name, '/') != nullptr ||
        std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
        return EINVAL;
    }
    // A name of exactly BACKEND_NAME_MAX bytes still passes; one byte more gives ENAMETOOLONG.
    return std::strlen(name) > BACKEND_NAME_MAX ? ENAMETOOLONG : 0;
}

// The absolute path of an item id and (parent not NULL) the id of its
// folder. An id names one object for its whole life: once its name is gone
// (ENOENT) or names another object (ESTALE), the id leads nowhere.
int item_path(duduzez_volume *volume, uint64_t id, std::string *out, uint64_t *parent = nullptr) {
    // Id 0 is the root: its path and parent are known without asking the file system.
    if (id == 0) {
        *out = "/";
        if (parent != nullptr) {
            *parent = BACKEND_ROOT_PARENT_ID;
        }
        return 0;
    }
    // fdfs_locate_file fills the path and, when parent is given, the folder's id; its error is
    // returned unchanged and *out keeps its old value.
    char path[FDFS_PATH_MAX];
    if (const int error = fdfs_locate_file(fs_of(volume), id, path, parent); error != 0) {
        return error;
    }
    *out = path;
    return 0;
}

// For example "/" with "a" gives "/a", and "/a" with "b" gives "/a/b"; a joined path past
// BACKEND_PATH_MAX is still written to *out but reported as ENAMETOOLONG.
int join_path(const std::string &directory, const char *name, std::string *out) {
    if (const int error = check_name(name); error != 0) {
        return error;
    }
    *out = directory == "/" ? "/" + std::string(name) : directory + "/" + name;
    return out->size() > BACKEND_PATH_MAX ? ENAMETOOLONG : 0;
}

// Fails with the parent's lookup error first, then with any name or length error from join_path.
int child_path(duduzez_volume *volume, uint64_t parent, const char *name, std::string *out) {
    std::string directory;
    if (const int error = item_path(volume, parent, &directory); error != 0) {
        return error;
    }
    return join_path(directory, name, out);
}

// attrs is zeroed first, so any field not set below (flags included) reads as 0.
void stat_to_attrs(const struct stat &st, uint64_t parent, item_attrs *attrs) {
    *attrs = {};
    attrs->entry_type = backend_entry_type_from_mode(st.st_mode);
    attrs->mode = st.st_mode;
    attrs->link_count = static_cast<uint32_t>(st.st_nlink);
    attrs->uid = st.st_uid;
    attrs->gid = st.st_gid;
    attrs->flags = 0;
    attrs->size = static_cast<uint64_t>(st.st_size);
    // st_blocks counts 512-byte units, so 8 blocks give an alloc_size of 4096 bytes.
    attrs->alloc_size = 512 * static_cast<uint64_t>(st.st_blocks);
    // The inode number is the item id that lookups, listings and creation hand back.
    attrs->file_id = st.st_ino;
    attrs->parent_id = parent;
    attrs->access_sec = st.st_atim.tv_sec;
    attrs->access_nsec = st.st_atim.tv_nsec;
    attrs->modify_sec = st.st_mtim.tv_sec;
    attrs->modify_nsec = st.st_mtim.tv_nsec;
    attrs->change_sec = st.st_ctim.tv_sec;
    attrs->change_nsec = st.st_ctim.tv_nsec;
    // The birth time repeats the change time, as the stat record here carries no birth time.
    attrs->birth_sec = st.st_ctim.tv_sec;
    attrs->birth_nsec = st.st_ctim.tv_nsec;
}

// Path-based stat on the default context, with its error made positive.
int stat_path(const std::string &path, struct stat *st) {
    return magnitude(fdfs_stat(path.c_str(), st));
}

// ---- task bodies ----

int get_stats(duduzez_volume *volume, void *argument) {
    // argument is the caller's volume_statistics; it is written only once both queries have
    // succeeded.
    auto *out = static_cast<volume_statistics *>(argument);
    struct statvfs sv {};
    if (const int error = fdfs_statvfs("/", &sv); error != 0) {
        return magnitude(error);
    }
    qevfs_block_device_geometry geometry{};
    // A geometry error is returned as it is, without magnitude.
    if (const int error = qevfs_block_device_get_geometry(volume->data_device, &geometry);
        error != 0) {
        return error;
    }
    // For example 1000 blocks of 4096 bytes give 4,096,000 device bytes.
    const uint64_t device_bytes = geometry.block_count * geometry.block_size;
    const uint64_t figures[6] = {geometry.block_count, geometry.block_size, sv.f_blocks,
                                 sv.f_bfree,           sv.f_bavail,         sv.f_bsize};
    // The first call, or any change in the six figures, logs at INFO and records them; an
    // unchanged repeat logs at DEBUG, so frequent stats calls do not fill the info log.
    const bool changed = volume->stats_logged == 0 ||
                         std::memcmp(figures, volume->logged_stats, sizeof figures) != 0;
    if (changed) {
        std::memcpy(volume->logged_stats, figures, sizeof figures);
        volume->stats_logged = 1;
    }
    const qevfs_log_level level = changed ? QEVFS_LOG_INFO : QEVFS_LOG_DEBUG;
    log_at(level, "volume stats geometry: blocks=%llu block_size=%u bytes=%llu\n",
           static_cast<unsigned long long>(geometry.block_count),
           static_cast<unsigned>(geometry.block_size),
           static_cast<unsigned long long>(device_bytes));
    log_at(
        level, "volume stats statfs: blocks=%llu free=%llu available=%llu block_size=%llu\n",
        static_cast<unsigned long long>(sv.f_blocks), static_cast<unsigned long long>(sv.f_bfree),
        static_cast<unsigned long long>(sv.f_bavail), static_cast<unsigned long long>(sv.f_bsize));
    // Free space comes from the file system's blocks but is capped at the device size: 2000 free
    // blocks of 4096 bytes on that 4,096,000-byte device report 4,096,000.
    uint64_t free_bytes = static_cast<uint64_t>(sv.f_bsize) * sv.f_bfree;
    if (free_bytes > device_bytes) {
        free_bytes = device_bytes;
    }
    *out = {};
    // out was just zeroed and at most size - 1 bytes are copied, so fs_type keeps its terminating
    // NUL.
    std::strncpy(out->fs_type, "duduzez", sizeof(out->fs_type) - 1);
    out->block_size = static_cast<int32_t>(geometry.block_size);
    out->io_size = 4096;
    out->total_blocks = geometry.block_count;
    // Free space is given in device blocks, e.g. 409,600 free bytes with 4096-byte blocks give
    // 100; a block size of 0 gives 0 in place of a division by zero.
    out->free_blocks = geometry.block_size != 0 ? free_bytes / geometry.block_size : 0;
    // Available space reports the same as free; the file system's f_bavail is only logged.
    out->avail_blocks = out->free_blocks;
    out->total_bytes = device_bytes;
    out->free_bytes = free_bytes;
    out->avail_bytes = free_bytes;
    out->fs_subtype = fdfs_get_fsid(fs_of(volume));
    return 0;
}

// Arguments of lookup_item: attrs may be null when the caller wants only the id.
struct lookup_args {
    uint64_t parent;
    const char *name;
    uint64_t *out_id;
    item_attrs *attrs;
};

// Resolves the folder id and name to a path, stats it, and reports the inode as the id, with the
// given parent as the parent in attrs.
int lookup_item(duduzez_volume *volume, void *argument) {
    auto *a = static_cast<lookup_args *>(argument);
    std::string path;
    if (const int error = child_path(volume, a->parent, a->name, &path); error != 0) {
        return error;
    }
    struct stat st {};
    if (const int error = stat_path(path, &st); error != 0) {
        return error;
    }
    *a->out_id = st.st_ino;
    if (a->attrs != nullptr) {
        stat_to_attrs(st, a->parent, a->attrs);
    }
    return 0;
}

// Shared by get_attrs, which fills out, and set_attrs, which reads in and applies only the fields
// named in mask.
struct attrs_args {
    uint64_t id;
    item_attrs *out;
    const item_attrs *in;
    uint64_t mask;
};

// The parent id comes from the same locate call that gives the path, so the attributes name the
// folder the item is in now.
int get_attrs(duduzez_volume *volume, void *argument) {
    auto *a = static_cast<attrs_args *>(argument);
    std::string path;
    uint64_t parent = 0;
    if (const int error = item_path(volume, a->id, &path, &parent); error != 0) {
        return error;
    }
    struct stat st {};
    if (const int error = stat_path(path, &st); error != 0) {
        return error;
    }
    stat_to_attrs(st, parent, a->out);
    return 0;
}

// The size changes first and on its own: if the truncate fails nothing else changes, while a later
// failure of the edit group leaves the new size in place.
int set_attrs(duduzez_volume *volume, void *argument) {
    auto *a = static_cast<attrs_args *>(argument);
    std::string path;
    if (const int error = item_path(volume, a->id, &path); error != 0) {
        return error;
    }
    const char *p = path.c_str();
    if ((a->mask & BACKEND_SET_SIZE) != 0) {
        if (const int error = fdfs_truncate(p, a->in->size); error != 0) {
            return magnitude(error);
        }
    }
    // Mode, owner and times go in one edit group (one synchronous write), and
    // in none when they change nothing (a copy's chmod to the mode it has).
    // A time not asked for keeps its present value.
    fdfs_attr_change change{};
    change.set_mode = (a->mask & BACKEND_SET_MODE) != 0 ? 1 : 0;
    change.mode = a->in->mode;
    // 0xFFFFFFFF, the value chown takes as leave-unchanged, goes in for an owner or group the mask
    // does not ask for.
    change.uid = (a->mask & BACKEND_SET_UID) != 0 ? a->in->uid : 0xFFFFFFFFu;
    change.gid = (a->mask & BACKEND_SET_GID) != 0 ? a->in->gid : 0xFFFFFFFFu;
    change.set_atime = (a->mask & BACKEND_SET_ACCESS_TIME) != 0 ? 1 : 0;
    change.atime_sec = a->in->access_sec;
    change.atime_nsec = a->in->access_nsec;
    change.set_mtime = (a->mask & BACKEND_SET_MODIFY_TIME) != 0 ? 1 : 0;
    change.mtime_sec = a->in->modify_sec;
    change.mtime_nsec = a->in->modify_nsec;
    // A mask with only BACKEND_SET_SIZE, or no bits at all, makes no edit group call.
    if ((a->mask & (BACKEND_SET_MODE | BACKEND_SET_UID | BACKEND_SET_GID | BACKEND_SET_ACCESS_TIME |
                    BACKEND_SET_MODIFY_TIME)) != 0) {
        if (const int error = fdfs_set_attrs(p, &change); error != 0) {
            return magnitude(error);
        }
    }
    return 0;
}

// Arguments of enumerate_directory: the cookie names where to resume, count and verifier are
// outputs, and entries holds up to capacity records.
struct enumerate_args {
    uint64_t directory;
    uint64_t cookie;
    directory_entry *entries;
    int32_t capacity;
    int32_t *count;
    uint64_t *verifier;
};

// Joins without checks or length limits, for names that came from reading the folder itself.
std::string child_path(const std::string &directory, const char *name) {
    return directory == "/" ? "/" + std::string(name) : directory + "/" + name;
}

// The entries of the folder `path` as a listing's snapshot, by object id:
// those below the id `mark` and above `after` only (entries made later have
// larger ids, as ids only grow). Only names are read.
int read_listing(const std::string &path, uint64_t mark, uint64_t after,
                 listing_snapshot *snapshot) {
    // The folder is closed on every path once it has been opened, including allocation failure.
    fs_fd *directory = nullptr;
    if (const int error = fdfs_opendir(path.c_str(), &directory); error != 0) {
        return magnitude(error);
    }
    int error = 0;
    try {
        for (;;) {
            // errno is cleared before each read, so a null entry with errno 0 is the end of the
            // folder and any other value is a read error.
            errno = 0;
            const fdfs_dirent *entry = fdfs_readdir(directory);
            if (entry == nullptr) {
                error = errno;
                break;
            }
            uint64_t id = entry->d_ino;
            // An entry whose stat fails is left out, not counted as an error.
            if (id == 0) {
                // A record that keeps no id: the object itself tells it.
                struct stat st {};
                if (stat_path(child_path(path, entry->d_name), &st) != 0) {
                    continue;
                }
                id = st.st_ino;
            }
            if (id > LISTING_KEY_MAX) {
                // Ids begin at the clock in milliseconds: this takes 2,000
                // years, and then a cookie can no longer name the entry.
                error = EOVERFLOW;
                break;
            }
            // Both bounds are exclusive: with mark 500 and after 100, only ids 101 to 499 are
            // kept.
            if (id < mark && id > after) {
                listing_snapshot_add(snapshot, id,
                                     std::string_view(entry->d_name, entry->d_namlen));
            }
        }
        // Sorting by id is what lets enumerate_directory search the entries with upper_bound.
        listing_snapshot_sort(snapshot);
    } catch (const std::bad_alloc &) {
        error = ENOMEM;
    }
    fdfs_closedir(directory);
    return error;
}

// A snapshot of `directory` read whole at `generation` that a listing holds,
// if any: nothing changed in any folder since, so a new listing can share it.
std::shared_ptr<const listing_snapshot> unchanged_snapshot(duduzez_volume *volume,
                                                           uint64_t directory,
                                                           uint64_t generation) {
    // Only a snapshot read from the start (after 0) of the same folder at the same generation may
    // be shared, since a later generation means some folder changed since it was read.
    for (const kept_listing &listing : volume->listings.listings) {
        if (listing.directory == directory && listing.snapshot && listing.after == 0 &&
            listing.snapshot->taken == generation) {
            return listing.snapshot;
        }
    }
    return nullptr;
}

// The listing `cookie` continues, with its entries at hand. A cookie of no
// kept listing begins a new one, of the folder as it is now: the listing it
// came from (forgotten after thousands of others, or from before a restart)
// may then give entries made since it began, but what it gives ends, as
// entries made from now on are left out. A listing put aside reads its folder
// again, keeping the entries that were there when it began.
int listing_for(duduzez_volume *volume, uint64_t directory, uint64_t cookie, uint64_t generation,
                const std::string &path, kept_listing **out) {
    // The mark is the next object id to be handed out, so entries made after the folder is read,
    // which get ids at or above it, are left out.
    kept_listings *table = &volume->listings;
    const uint64_t mark = fs_of(volume)->next_oid;
    // Cookie 0 always begins a new listing; any other cookie is looked up together with the folder
    // it must belong to.
    kept_listing *listing = cookie != 0 ? kept_listings_find(table, cookie, directory) : nullptr;
    if (listing == nullptr) {
        std::shared_ptr<const listing_snapshot> snapshot =
            unchanged_snapshot(volume, directory, generation);
        if (!snapshot) {
            std::shared_ptr<listing_snapshot> fresh;
            try {
                fresh = std::make_shared<listing_snapshot>();
            } catch (const std::bad_alloc &) {
                return ENOMEM;
            }
            if (const int error = read_listing(path, mark, 0, fresh.get()); error != 0) {
                return error;
            }
            fresh->taken = generation;
            snapshot = std::move(fresh);
        }
        // A new listing starts with after 0 and the current mark, holding the shared or freshly
        // read snapshot.
        return kept_listings_begin(table, directory, 0, mark, std::move(snapshot), out);
    }
    // A kept listing that has lost its snapshot reads its folder again with its own mark and
    // after, so the entries it gives are still only those between its bounds.
    if (!listing->snapshot) {
        std::shared_ptr<listing_snapshot> again;
        try {
            again = std::make_shared<listing_snapshot>();
        } catch (const std::bad_alloc &) {
            return ENOMEM;
        }
        if (const int error = read_listing(path, listing->mark, listing->after, again.get());
            error != 0) {
            return error;
        }
        kept_listings_refill(table, listing, std::move(again));
    }
    *out = listing;
    return 0;
}

// Whether the entry `id` of a listing of the folder `directory` (at `path`)
// is in that folder now: its attributes in *st, and its name now in *name. A
// name that no longer holds the object sends the search by id, as the entry
// may have been renamed within the folder (it keeps its id, so its place in
// the listing), or moved away or removed.
bool entry_now(duduzez_volume *volume, uint64_t directory, const std::string &path, uint64_t id,
               std::string *name, struct stat *st) {
    // Fast path: the name from the snapshot still holds the same object id.
    if (stat_path(child_path(path, name->c_str()), st) == 0 && st->st_ino == id) {
        return true;
    }
    char where[FDFS_PATH_MAX];
    uint64_t parent = 0;
    // Otherwise the id's present path is looked up; an entry that moved to another folder, or
    // whose id no longer resolves, is left out.
    if (fdfs_locate_file(fs_of(volume), id, where, &parent) != 0 || parent != directory) {
        return false;
    }
    const std::string now = where;
    // The object at the path found must still carry the id, or the entry is left out.
    if (stat_path(now, st) != 0 || st->st_ino != id) {
        return false;
    }
    *name = now.substr(now.rfind('/') + 1);
    return true;
}

// Entries are listed in the order of their object ids, and an entry's cookie
// is its id under the serial of its listing (kept_listings.h). Ids are
// unique, never handed out again and kept across a rename, so a listing
// continued from a cookie resumes right after the entry it names however many
// entries were removed or renamed meanwhile; a position would move with every
// removal ahead of it and skip as many entries. A page costs its own entries
// only: it comes from the snapshot its listing keeps.
int enumerate_directory(duduzez_volume *volume, void *argument) {
    // Every failure before the page is filled returns at once, leaving *count at the 0 the entry
    // point set.
    auto *a = static_cast<enumerate_args *>(argument);
    std::string path;
    if (const int error = item_path(volume, a->directory, &path); error != 0) {
        return error;
    }
    log_at(QEVFS_LOG_INFO, "enumerate start directory_id=%llu cookie=%llu path=%s\n",
           static_cast<unsigned long long>(a->directory),
           static_cast<unsigned long long>(a->cookie), path.c_str());
    // The generation is read before the listing is chosen, so it marks what a new snapshot is
    // taken at and is also handed back as the verifier.
    const uint64_t generation = fdfs_get_directory_generation(fs_of(volume));
    kept_listing *listing = nullptr;
    if (const int error = listing_for(volume, a->directory, a->cookie, generation, path, &listing);
        error != 0) {
        return error;
    }
    const std::shared_ptr<const listing_snapshot> snapshot = listing->snapshot;
    // upper_bound gives the first entry whose id is larger than the cookie's: with ids 10, 20, 30
    // and a cookie naming 20, the page starts at 30.
    const uint64_t from = listing_cookie_key(a->cookie);
    auto next =
        std::upper_bound(snapshot->entries.begin(), snapshot->entries.end(), from,
                         [](uint64_t key, const listing_entry &entry) { return key < entry.key; });
    int32_t count = 0;
    std::string name;
    // Entries that entry_now rejects are skipped and take no room, so a page may scan more
    // snapshot entries than it returns.
    for (; next != snapshot->entries.end() && count < a->capacity; ++next) {
        const uint64_t id = next->key;
        name = listing_snapshot_name(*snapshot, *next);
        struct stat st {};
        if (!entry_now(volume, a->directory, path, id, &name, &st)) {
            continue;
        }
        directory_entry &out = a->entries[count++];
        out = {};
        // Names reach 1015 bytes here; the record keeps the first 255.
        const size_t name_length = std::min<size_t>(name.size(), sizeof(out.name) - 1);
        std::memcpy(out.name, name.data(), name_length);
        out.entry_type = backend_entry_type_from_mode(st.st_mode);
        out.item_id = st.st_ino;
        out.parent_id = a->directory;
        // The cookie joins this listing's serial with the entry's id, which is what a following
        // call uses to resume right after this entry.
        out.cookie = listing_cookie(listing->serial, id);
        stat_to_attrs(st, a->directory, &out.attrs);
        out.has_attrs = 1;
    }
    // Only a page that used up the whole snapshot reports the listing's end; a page stopped by
    // capacity leaves the listing to be continued.
    if (next == snapshot->entries.end()) {
        kept_listings_reached_end(&volume->listings, listing, a->cookie);
    }
    *a->count = count;
    *a->verifier = generation;
    log_at(QEVFS_LOG_INFO, "enumerate complete directory_id=%llu count=%d\n",
           static_cast<unsigned long long>(a->directory), count);
    return 0;
}

// The open context handed to callers as an opaque file pointer; plugin_file_close frees it.
struct file_context {
    duduzez_volume *volume;
    fs_fd *fd;
    bool readable;  // opened for reading: only then do reads go through it
    bool writable;  // opened for writing: only then do writes go through it
};

// Arguments of open_file; out receives the new context only when the open succeeds.
struct open_args {
    uint64_t id;
    int32_t flags;
    file_context **out;
};

// On any failure after the context is allocated, it is deleted again and *a->out is left
// untouched.
int open_file(duduzez_volume *volume, void *argument) {
    auto *a = static_cast<open_args *>(argument);
    std::string path;
    if (const int error = item_path(volume, a->id, &path); error != 0) {
        return error;
    }
    // O_RDWR makes the file both readable and writable; O_RDONLY and O_WRONLY each allow only
    // their own direction.
    const bool readable = (a->flags & O_ACCMODE) != O_WRONLY;
    const bool writable = (a->flags & O_ACCMODE) != O_RDONLY;
    auto *file = new (std::nothrow) file_context{volume, nullptr, readable, writable};
    if (file == nullptr) {
        return ENOMEM;
    }
    // Only the access bits reach fdfs_open; every other open flag is dropped here.
    if (const int error = fdfs_open(path.c_str(), a->flags & O_ACCMODE, 0, &file->fd); error != 0) {
        delete file;
        return magnitude(error);
    }
    // The file system writes bytes into any entry: a folder or a link opened
    // for writing would take them as file data (a link's size would change
    // while its target stays).
    struct stat st {};
    // If fstat fails, the check is skipped and the file stays open for writing.
    if (writable && fdfs_fstat(file->fd, &st) == 0 &&
        (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))) {
        fdfs_close(file->fd);
        delete file;
        return S_ISDIR(st.st_mode) ? EISDIR : ELOOP;
    }
    *a->out = file;
    return 0;
}

// Shared by reads and writes: count receives the byte count or a negative error from fdfs.
struct io_args {
    file_context *file;
    int64_t offset;
    void *buffer;
    uint64_t length;
    int64_t count;
};

// A negative count becomes the error; count stays in the struct for the caller to check.
int read_file(duduzez_volume *, void *argument) {
    auto *a = static_cast<io_args *>(argument);
    a->count = fdfs_read(a->file->fd, a->buffer, a->length, static_cast<uint64_t>(a->offset));
    return a->count < 0 ? magnitude(a->count) : 0;
}

int write_file(duduzez_volume *, void *argument) {
    auto *a = static_cast<io_args *>(argument);
    a->count = fdfs_write(a->file->fd, a->buffer, a->length, static_cast<uint64_t>(a->offset));
    return a->count < 0 ? magnitude(a->count) : 0;
}

// ran tells plugin_file_close whether the task ran and so already freed the context.
struct close_args {
    file_context *file;
    bool ran;
};

// The context is freed even when the close fails, so the file pointer is dead after this call
// either way.
int close_file(duduzez_volume *, void *argument) {
    auto *a = static_cast<close_args *>(argument);
    a->ran = true;
    const int error = fdfs_close(a->file->fd);
    delete a->file;
    return magnitude(error);
}

struct file_attrs_args {
    file_context *file;
    item_attrs *out;
    const item_attrs *in;
    uint64_t mask;
};

// The parent comes from the open descriptor, so a renamed open file still reports the folder it is
// in.
int get_file_attrs(duduzez_volume *, void *argument) {
    auto *a = static_cast<file_attrs_args *>(argument);
    struct stat st {};
    if (const int error = fdfs_fstat(a->file->fd, &st); error != 0) {
        return magnitude(error);
    }
    // Directly in the root, the parent id is the root's own, 0.
    stat_to_attrs(st, a->file->fd->parent, a->out);
    return 0;
}

// Size, mode, owner and times each go through their own call in this order; a failure stops there
// and leaves the earlier steps applied.
int set_file_attrs(duduzez_volume *, void *argument) {
    auto *a = static_cast<file_attrs_args *>(argument);
    fs_fd *fd = a->file->fd;
    if ((a->mask & BACKEND_SET_SIZE) != 0) {
        if (const int error = fdfs_ftruncate(fd, a->in->size); error != 0) {
            return magnitude(error);
        }
    }
    if ((a->mask & BACKEND_SET_MODE) != 0) {
        if (const int error = fdfs_fchmod(fd, a->in->mode); error != 0) {
            return magnitude(error);
        }
    }
    if ((a->mask & (BACKEND_SET_UID | BACKEND_SET_GID)) != 0) {
        const uint32_t uid = (a->mask & BACKEND_SET_UID) != 0 ? a->in->uid : 0xFFFFFFFFu;
        const uint32_t gid = (a->mask & BACKEND_SET_GID) != 0 ? a->in->gid : 0xFFFFFFFFu;
        if (const int error = fdfs_fchown(fd, uid, gid); error != 0) {
            return magnitude(error);
        }
    }
    if ((a->mask & (BACKEND_SET_ACCESS_TIME | BACKEND_SET_MODIFY_TIME)) != 0) {
        struct stat st {};
        // The present times are read so a time not asked for is written back as it is.
        fdfs_fstat(fd, &st);
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        if ((a->mask & BACKEND_SET_ACCESS_TIME) != 0) {
            times[0] = {static_cast<time_t>(a->in->access_sec),
                        static_cast<long>(a->in->access_nsec)};
        }
        if ((a->mask & BACKEND_SET_MODIFY_TIME) != 0) {
            times[1] = {static_cast<time_t>(a->in->modify_sec),
                        static_cast<long>(a->in->modify_nsec)};
        }
        if (const int error = fdfs_futimens(fd, times); error != 0) {
            return magnitude(error);
        }
    }
    return 0;
}

// Shared by create_item, create_symlink and remove_item; each reads only the fields it needs.
struct create_args {
    uint64_t parent;
    const char *name;
    uint8_t type;
    uint32_t mode;
    const char *destination;
    uint64_t *out_id;
    item_attrs *attrs;
};

// Type 0 makes a regular file and type 1 a folder; any other type is ENOTSUP, though the name is
// still checked first.
int create_item(duduzez_volume *volume, void *argument) {
    auto *a = static_cast<create_args *>(argument);
    std::string path;
    if (const int error = child_path(volume, a->parent, a->name, &path); error != 0) {
        return error;
    }
    int error;
    if (a->type == 0) {
        // Only permission and special bits are kept: a mode of 0100644 becomes 0644 with S_IFREG
        // added.
        error = fdfs_mknod(path.c_str(), (a->mode & 07777) | S_IFREG, 0);
    } else if (a->type == 1) {
        error = fdfs_mkdir(path.c_str(), a->mode & 07777);
    } else {
        return ENOTSUP;
    }
    if (error != 0) {
        return magnitude(error);
    }
    struct stat st {};
    if ((error = stat_path(path, &st)) != 0) {
        return error;
    }
    *a->out_id = st.st_ino;
    if (a->attrs != nullptr) {
        stat_to_attrs(st, a->parent, a->attrs);
    }
    return 0;
}

// Checks the target's length first, reading at most BACKEND_PATH_MAX + 1 bytes of it, then the
// name, then whether the target is empty.
int create_symlink(duduzez_volume *volume, void *argument) {
    auto *a = static_cast<create_args *>(argument);
    if (strnlen(a->destination, BACKEND_PATH_MAX + 1) > BACKEND_PATH_MAX) {
        return ENAMETOOLONG;  // it could not be read back whole
    }
    std::string path;
    if (const int error = child_path(volume, a->parent, a->name, &path); error != 0) {
        return error;
    }
    if (a->destination[0] == '\0') {
        return ENOENT;  // a link to no name leads nowhere
    }
    if (const int error = fdfs_symlink(a->destination, path.c_str()); error != 0) {
        return magnitude(error);
    }
    struct stat st {};
    if (const int error = stat_path(path, &st); error != 0) {
        return error;
    }
    *a->out_id = st.st_ino;
    return 0;
}

// The item is stat'ed first because folders and other items need different removal calls; a
// missing name gives stat's error.
int remove_item(duduzez_volume *volume, void *argument) {
    auto *a = static_cast<create_args *>(argument);
    std::string path;
    if (const int error = child_path(volume, a->parent, a->name, &path); error != 0) {
        return error;
    }
    struct stat st {};
    if (const int error = stat_path(path, &st); error != 0) {
        return error;
    }
    return magnitude(S_ISDIR(st.st_mode) ? fdfs_rmdir(path.c_str()) : fdfs_remove(path.c_str()));
}

// Whether an item below `path` has a path, counted from it ("/name/inner"),
// longer than `room` bytes; `used` is the length of path's own part. 0 also
// for a path that is no folder.
int longer_below(const std::string &path, size_t used, size_t room, bool *longer) {
    struct stat st {};
    if (const int error = stat_path(path, &st); error != 0) {
        return error;
    }
    if (!S_ISDIR(st.st_mode)) {
        return 0;
    }
    fs_fd *directory = nullptr;
    if (const int error = fdfs_opendir(path.c_str(), &directory); error != 0) {
        return magnitude(error);
    }
    int error = 0;
    // The scan stops at the folder's end, at the first error from a deeper level, or at the first
    // path found too long.
    for (fdfs_dirent *entry = fdfs_readdir(directory); entry != nullptr && error == 0;
         entry = fdfs_readdir(directory)) {
        const size_t length = used + 1 + entry->d_namlen;
        if (length > room) {
            *longer = true;
            break;
        }
        error = longer_below(path + "/" + entry->d_name, length, room, longer);
        if (*longer) {
            break;
        }
    }
    fdfs_closedir(directory);
    return error;
}

struct rename_args {
    uint64_t source_dir;
    const char *source_name;
    uint64_t destination_dir;
    const char *destination_name;
};

// Renames by resolving both sides to paths; the first error from either side is returned before
// anything changes.
int rename_item(duduzez_volume *volume, void *argument) {
    auto *a = static_cast<rename_args *>(argument);
    std::string from, to;
    if (const int error = child_path(volume, a->source_dir, a->source_name, &from); error != 0) {
        return error;
    }
    if (const int error = child_path(volume, a->destination_dir, a->destination_name, &to);
        error != 0) {
        return error;
    }
    // A rename onto the same path changes nothing and succeeds without calling the file system.
    if (from == to) {
        return 0;
    }
    if (to.size() > from.size()) {
        // A folder moved deeper takes its items along: none may end up with
        // a path past the limit, where no call could reach or remove it.
        bool longer = false;
        // Room is what the limit leaves after the new path: with a limit of 1024 and a new path of
        // 1000 bytes, no item below may add more than 24; join_path already kept to.size() within
        // the limit.
        if (const int error = longer_below(from, 0, BACKEND_PATH_MAX - to.size(), &longer);
            error != 0) {
            return error;
        }
        if (longer) {
            return ENAMETOOLONG;
        }
    }
    return magnitude(fdfs_rename(from.c_str(), to.c_str()));
}

struct readlink_args {
    uint64_t id;
    char *buffer;
    uint64_t size;
};

// The caller's buffer and size go straight to fdfs_readlink.
int read_symlink(duduzez_volume *volume, void *argument) {
    auto *a = static_cast<readlink_args *>(argument);
    std::string path;
    if (const int error = item_path(volume, a->id, &path); error != 0) {
        return error;
    }
    return magnitude(fdfs_readlink(path.c_str(), a->buffer, a->size));
}

// ---- slot operations (calling thread) ----

duduzez_volume *as_volume(void *volume) {
    return static_cast<duduzez_volume *>(volume);
}

// Read on the calling thread, without going through the volume's task runner.
bool read_only(void *volume) {
    return as_volume(volume)->config.read_only != 0;
}

// Opens without file protection callbacks or a client check.
int plugin_volume_open(const char *config, void **out_volume) {
    return duduzez_plugin_open_with_file_protection(config, nullptr, out_volume);
}

// Same as plugin_volume_open, with the client check passed on to the volume.
int plugin_volume_open_for_client(const char *config, const backend_client_check *client,
                                  void **out_volume) {
    return duduzez_plugin_open_with_file_protection(config, nullptr, out_volume, client);
}

int plugin_volume_close(void *volume) {
    return duduzez_volume_close(as_volume(volume));
}

// The task fills a local copy, so *out is written only on success.
int plugin_volume_stats(void *volume, volume_statistics *out) {
    if (volume == nullptr || out == nullptr) {
        return EINVAL;
    }
    volume_statistics stats{};
    const int error = duduzez_volume_invoke(as_volume(volume), get_stats, &stats);
    if (error == 0) {
        *out = stats;
    }
    return error;
}

int sync_volume(duduzez_volume *volume, void *) {
    return magnitude(fdfs_sync_times(fs_of(volume)));
}

// File bytes are stored when written; what a sync adds is the times those
// writes left on files still open.
int plugin_volume_sync(void *volume) {
    // A read-only volume has nothing to sync and returns 0 without running a task.
    if (volume == nullptr) {
        return EINVAL;
    }
    if (read_only(volume)) {
        return 0;
    }
    return duduzez_volume_invoke(as_volume(volume), sync_volume, nullptr);
}

// attrs may be null; name is checked in the task, not here.
int plugin_item_lookup(void *volume, uint64_t parent_id, const char *name, uint64_t *out_id,
                       item_attrs *attrs) {
    if (volume == nullptr || name == nullptr || out_id == nullptr) {
        return EINVAL;
    }
    lookup_args a{parent_id, name, out_id, attrs};
    return duduzez_volume_invoke(as_volume(volume), lookup_item, &a);
}

int plugin_item_get_attrs(void *volume, uint64_t id, item_attrs *out) {
    if (volume == nullptr || out == nullptr) {
        return EINVAL;
    }
    attrs_args a{id, out, nullptr, 0};
    return duduzez_volume_invoke(as_volume(volume), get_attrs, &a);
}

// Values no file can take: a size past the largest signed 64-bit number
// (EFBIG) and nanoseconds outside [0, 10^9) (EINVAL), refused before anything
// changes, as the host's own calls refuse them.
int check_attr_values(const item_attrs *attrs, uint64_t mask) {
    // For example a size of 2^63 is one past the largest signed 64-bit value and gives EFBIG.
    if ((mask & BACKEND_SET_SIZE) != 0 && attrs->size > static_cast<uint64_t>(kLargestFileSize)) {
        return EFBIG;
    }
    return backend_check_set_times(*attrs, mask);
}

// Arguments, then the read-only state, then the values are checked, all before any task runs.
int plugin_item_set_attrs(void *volume, uint64_t id, const item_attrs *attrs, uint64_t mask) {
    if (volume == nullptr || attrs == nullptr) {
        return EINVAL;
    }
    if (read_only(volume)) {
        return EROFS;
    }
    if (const int error = check_attr_values(attrs, mask); error != 0) {
        return error;
    }
    attrs_args a{id, nullptr, attrs, mask};
    return duduzez_volume_invoke(as_volume(volume), set_attrs, &a);
}

// A capacity of 0 is allowed and returns an empty page; *out_count is cleared first, so any
// failure leaves it at 0.
int plugin_item_enumerate(void *volume, uint64_t directory_id, uint64_t cookie,
                          directory_entry *entries, int32_t capacity, int32_t *out_count,
                          uint64_t *out_verifier) {
    if (volume == nullptr || capacity < 0 || entries == nullptr || out_count == nullptr ||
        out_verifier == nullptr) {
        return EINVAL;
    }
    *out_count = 0;
    enumerate_args a{directory_id, cookie, entries, capacity, out_count, out_verifier};
    return duduzez_volume_invoke(as_volume(volume), enumerate_directory, &a);
}

// An access mode of O_ACCMODE itself (all bits set) is none of the three and gives EINVAL.
int plugin_file_open(void *volume, uint64_t id, int32_t flags, void **out_file) {
    if (volume == nullptr || out_file == nullptr) {
        return EINVAL;
    }
    const int access = flags & O_ACCMODE;
    if (access != O_RDONLY && access != O_WRONLY && access != O_RDWR) {
        return EINVAL;
    }
    // Read-only volumes refuse any open that could write before a task runs.
    if (access != O_RDONLY && read_only(volume)) {
        return EROFS;
    }
    file_context *file = nullptr;
    open_args a{id, flags, &file};
    const int error = duduzez_volume_invoke(as_volume(volume), open_file, &a);
    if (error == 0) {
        *out_file = file;
    }
    return error;
}

// The task reads into a bounce buffer of its own, and the caller's buffer is written only after
// the count proves to lie within length.
int plugin_file_read(void *file, int64_t offset, void *buffer, uint64_t length,
                     uint64_t *out_count) {
    // An empty read needs no buffer (an empty one may well have none).
    if (file == nullptr || offset < 0 || (buffer == nullptr && length > 0) ||
        out_count == nullptr) {
        return EINVAL;
    }
    auto *f = static_cast<file_context *>(file);
    if (!f->readable) {
        return EBADF;
    }
    // An empty read returns 0 without running a task.
    if (length == 0) {
        *out_count = 0;
        return 0;
    }
    std::unique_ptr<uint8_t[]> bounce(new (std::nothrow) uint8_t[length > 0 ? length : 1]);
    if (!bounce) {
        return ENOMEM;
    }
    io_args a{f, offset, bounce.get(), length, 0};
    if (const int error = duduzez_volume_invoke(f->volume, read_file, &a); error != 0) {
        return error;
    }
    if (a.count < 0 || static_cast<uint64_t>(a.count) > length) {
        return EIO;
    }
    std::memcpy(buffer, bounce.get(), static_cast<size_t>(a.count));
    *out_count = static_cast<uint64_t>(a.count);
    return 0;
}

// Unlike a read, a null bytes pointer is refused even for an empty write.
int plugin_file_write(void *file, int64_t offset, const void *bytes, uint64_t length,
                      uint64_t *out_count) {
    if (file == nullptr || offset < 0 || bytes == nullptr || out_count == nullptr) {
        return EINVAL;
    }
    auto *f = static_cast<file_context *>(file);
    // Read-only is checked again here as well, on top of the open's check.
    if (f->volume->config.read_only != 0) {
        return EROFS;
    }
    if (!f->writable) {
        return EBADF;
    }
    // Sizes travel as signed 64-bit numbers: a file that grew past the
    // largest one could no longer be described (stat, removal).
    if (length > static_cast<uint64_t>(kLargestFileSize - offset)) {
        return EFBIG;
    }
    std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[length > 0 ? length : 1]);
    if (!copy) {
        return ENOMEM;
    }
    // The bytes are copied into a buffer owned here before the task runs, and the task writes from
    // that copy.
    std::memcpy(copy.get(), bytes, length);
    io_args a{f, offset, copy.get(), length, 0};
    if (const int error = duduzez_volume_invoke(f->volume, write_file, &a); error != 0) {
        return error;
    }
    *out_count = static_cast<uint64_t>(a.count);
    return 0;
}

// The context is freed either by close_file inside the task or right here when the task never ran,
// so it must not be used after this call.
int plugin_file_close(void *file) {
    if (file == nullptr) {
        return EINVAL;
    }
    close_args a{static_cast<file_context *>(file), false};
    const int error = duduzez_volume_invoke(a.file->volume, close_file, &a);
    if (!a.ran) {
        // The loop refused the task: the context goes all the same.
        delete a.file;
    }
    return error;
}

// Reads the attributes through the open descriptor, not by path.
int plugin_file_get_attrs(void *file, item_attrs *out) {
    if (file == nullptr || out == nullptr) {
        return EINVAL;
    }
    auto *f = static_cast<file_context *>(file);
    file_attrs_args a{f, out, nullptr, 0};
    return duduzez_volume_invoke(f->volume, get_file_attrs, &a);
}

// Refuses on a read-only volume and on out-of-range values before any task runs.
int plugin_file_set_attrs(void *file, const item_attrs *attrs, uint64_t mask) {
    if (file == nullptr || attrs == nullptr) {
        return EINVAL;
    }
    auto *f = static_cast<file_context *>(file);
    if (f->volume->config.read_only != 0) {
        return EROFS;
    }
    if (const int error = check_attr_values(attrs, mask); error != 0) {
        return error;
    }
    file_attrs_args a{f, nullptr, attrs, mask};
    return duduzez_volume_invoke(f->volume, set_file_attrs, &a);
}

// type and mode are checked inside the task; only pointers and the read-only state are checked
// here.
int plugin_item_create(void *volume, uint64_t parent_id, const char *name, uint8_t type,
                       uint32_t mode, uint64_t *out_id, item_attrs *attrs) {
    if (volume == nullptr || name == nullptr || out_id == nullptr) {
        return EINVAL;
    }
    if (read_only(volume)) {
        return EROFS;
    }
    create_args a{parent_id, name, type, mode, nullptr, out_id, attrs};
    return duduzez_volume_invoke(as_volume(volume), create_item, &a);
}

// Only pointers and the read-only state are checked here; the name is checked in the task.
int plugin_item_remove(void *volume, uint64_t parent_id, const char *name) {
    if (volume == nullptr || name == nullptr) {
        return EINVAL;
    }
    if (read_only(volume)) {
        return EROFS;
    }
    create_args a{parent_id, name, 0, 0, nullptr, nullptr, nullptr};
    return duduzez_volume_invoke(as_volume(volume), remove_item, &a);
}

// The unnamed second argument is not used; the item is named by its folder and name alone.
int plugin_item_rename(void *volume, uint64_t, uint64_t source_dir, const char *source_name,
                       uint64_t destination_dir, const char *destination_name) {
    if (volume == nullptr || source_name == nullptr || destination_name == nullptr) {
        return EINVAL;
    }
    if (read_only(volume)) {
        return EROFS;
    }
    rename_args a{source_dir, source_name, destination_dir, destination_name};
    return duduzez_volume_invoke(as_volume(volume), rename_item, &a);
}

// All four pointers must be given; the target's length and emptiness are checked in the task.
int plugin_symlink_create(void *volume, uint64_t parent_id, const char *name,
                          const char *destination, uint64_t *out_id) {
    if (volume == nullptr || name == nullptr || destination == nullptr || out_id == nullptr) {
        return EINVAL;
    }
    if (read_only(volume)) {
        return EROFS;
    }
    create_args a{parent_id, name, 0, 0, destination, out_id, nullptr};
    return duduzez_volume_invoke(as_volume(volume), create_symlink, &a);
}

// Hard links are refused every time with ENOTSUP, whatever the arguments.
int plugin_hardlink_create(void *, uint64_t, uint64_t, const char *, uint64_t *) {
    return ENOTSUP;
}

// A size of 0 is refused, as no room would be left for the link's text.
int plugin_symlink_read(void *volume, uint64_t id, char *buffer, uint64_t size) {
    if (volume == nullptr || buffer == nullptr || size == 0) {
        return EINVAL;
    }
    readlink_args a{id, buffer, size};
    return duduzez_volume_invoke(as_volume(volume), read_symlink, &a);
}

// The table is filled by position, so the functions must stay in the order of backend_plugin's
// fields.
const backend_plugin kPlugin = {
    "duduzez",
    DUDUZEZ_PLUGIN_VERSION,
    DUDUZEZ_PLUGIN_CAPS,
    plugin_volume_open,
    plugin_volume_close,
    plugin_volume_stats,
    plugin_volume_sync,
    plugin_item_lookup,
    plugin_item_get_attrs,
    plugin_item_set_attrs,
    plugin_item_enumerate,
    plugin_file_open,
    plugin_file_read,
    plugin_file_write,
    plugin_file_close,
    plugin_item_create,
    plugin_item_remove,
    plugin_item_rename,
    plugin_symlink_create,
    plugin_hardlink_create,
    plugin_symlink_read,
    plugin_file_get_attrs,
    plugin_file_set_attrs,
    plugin_volume_open_for_client,
};

}  // namespace

// Every call returns the same static table.
const backend_plugin *duduzez_plugin_create() {
    return &kPlugin;
}

// *out_volume is cleared first, so every failure after the null check leaves it null.
int duduzez_plugin_open_with_file_protection(const char *config,
                                             const qevfs_file_protection_callbacks *callbacks,
                                             void **out_volume,
                                             const backend_client_check *client) {
    if (out_volume == nullptr) {
        return EINVAL;
    }
    *out_volume = nullptr;
    duduzez_volume *volume = nullptr;
    const int error = duduzez_volume_open(config, callbacks, &kHooks, &volume, client);
    if (error == 0) {
        *out_volume = volume;
    }
    return error;
}

// The parsed configuration is wiped on every path once it has been read, before the result is
// handed back; *out is set only on success.
int duduzez_plugin_config_source(const char *config, std::string *out) {
    if (config == nullptr || out == nullptr) {
        return EINVAL;
    }
    auto parsed = std::make_unique<duduzez_config>();
    int error = duduzez_config_read(config, parsed.get());
    char source[DUDUZEZ_SOURCE_ID_SIZE] = {};
    if (error == 0) {
        // An iSCSI configuration derives its source id from the parsed settings; any other
        // configuration derives it from the image path and descriptor.
        error = parsed->is_iscsi != 0 ? duduzez_derive_iscsi_source_identifier(parsed.get(), source)
                                      : duduzez_derive_image_source_identifier(
                                            parsed->image_path, parsed->image_fd, source);
    }
    duduzez_config_wipe(parsed.get());
    if (error == 0) {
        *out = source;
    }
    return error;
}

// A null volume gives an empty string, not an error.
std::string duduzez_plugin_volume_source(void *volume) {
    return volume != nullptr ? std::string(as_volume(volume)->source_id) : std::string();
}
