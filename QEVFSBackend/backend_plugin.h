// The file-system plugin record and the plain records plugins answer with.
//
// Every volume is served by a plugin: a static, never-freed record with a name,
// a version, a capability word and its operations in a fixed order. The service
// keeps the plugin's volume and file contexts as opaque pointers and hands them
// back unchanged; a file context must lead back to its volume by itself.
//
// Every operation returns 0 or an errno value of the host. Outputs are written
// only on success. Item id 0 is the volume's root directory. Names are single
// path components of at most BACKEND_NAME_MAX bytes, paths below the root at
// most BACKEND_PATH_MAX bytes (a listing carries 255 bytes of a name and a
// client's paths are cut at 1023): longer ones are refused with ENAMETOOLONG,
// also when a rename would put a descendant's path past the limit, and so are
// symbolic-link targets longer than BACKEND_PATH_MAX (the read-back size).
// Operations may run from several threads at once, for the same volume too:
// each plugin makes itself safe.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

inline constexpr size_t BACKEND_NAME_MAX = 255;
inline constexpr size_t BACKEND_PATH_MAX = 1023;

// Set-mask bits of item_set_attrs.
inline constexpr uint64_t BACKEND_SET_SIZE = 0x01;
inline constexpr uint64_t BACKEND_SET_MODE = 0x02;
inline constexpr uint64_t BACKEND_SET_UID = 0x04;
inline constexpr uint64_t BACKEND_SET_GID = 0x08;
inline constexpr uint64_t BACKEND_SET_FLAGS = 0x10;
inline constexpr uint64_t BACKEND_SET_ACCESS_TIME = 0x20;
inline constexpr uint64_t BACKEND_SET_MODIFY_TIME = 0x40;

// What volume_open returns when the volume holds no repository at all (it
// was never formatted), as opposed to a missing image or key file (ENOENT).
// The service answers it as ENOENT with the text that tells the user to format
// the volume; any other ENOENT keeps its own text.
inline constexpr int BACKEND_ERROR_NO_REPOSITORY = ENOMEDIUM;

// Entry types (item_attrs.entry_type, directory_entry.entry_type).
enum backend_entry_type : uint32_t {
    BACKEND_ENTRY_FILE = 0,
    BACKEND_ENTRY_DIRECTORY = 1,
    BACKEND_ENTRY_SYMLINK = 2,
    BACKEND_ENTRY_FIFO = 3,
    BACKEND_ENTRY_CHAR_DEVICE = 4,
    BACKEND_ENTRY_BLOCK_DEVICE = 5,
    BACKEND_ENTRY_SOCKET = 6,
    BACKEND_ENTRY_OTHER = 7,
};

// parent_id of the root itself.
inline constexpr uint64_t BACKEND_ROOT_PARENT_ID = UINT64_MAX;

struct item_attrs {
    uint32_t entry_type;
    uint32_t mode;  // full mode, type bits included
    uint32_t link_count;
    uint32_t uid;
    uint32_t gid;
    uint32_t flags;
    uint64_t size;
    uint64_t alloc_size;  // 512 times the allocated block count
    uint64_t file_id;
    uint64_t parent_id;  // 0 directly in the root, BACKEND_ROOT_PARENT_ID for the root
    int64_t access_sec, access_nsec;
    int64_t modify_sec, modify_nsec;
    int64_t change_sec, change_nsec;
    int64_t birth_sec, birth_nsec;
};

struct volume_statistics {
    char fs_type[64];
    int32_t block_size;
    int32_t io_size;
    uint64_t total_blocks, free_blocks, avail_blocks;
    uint64_t total_bytes, free_bytes, avail_bytes;
    uint64_t total_files, free_files;
    uint32_t fs_subtype;
};

struct directory_entry {
    char name[256];  // cut to 255 bytes
    uint32_t entry_type;
    uint64_t item_id;
    uint64_t parent_id;  // the listed directory
    uint64_t cookie;     // continues the listing after this entry (at most 2^63 - 3)
    item_attrs attrs;
    uint8_t has_attrs;
};

// EINVAL when a time the mask sets has nanoseconds outside a second, else 0:
// one rule for every plugin. A host would take some such values as "now" or
// "leave as it is" (UTIME_NOW, UTIME_OMIT) rather than as a time.
constexpr int backend_check_set_times(const item_attrs &attrs, uint64_t mask) {
    const auto bad_nsec = [](int64_t nsec) { return nsec < 0 || nsec >= 1000000000; };
    if (((mask & BACKEND_SET_ACCESS_TIME) != 0 && bad_nsec(attrs.access_nsec)) ||
        ((mask & BACKEND_SET_MODIFY_TIME) != 0 && bad_nsec(attrs.modify_nsec))) {
        return EINVAL;
    }
    return 0;
}

// The entry type of a full mode: one rule for every plugin.
constexpr uint32_t backend_entry_type_from_mode(uint32_t mode) {
    switch (mode & S_IFMT) {
        case S_IFREG:
            return BACKEND_ENTRY_FILE;
        case S_IFDIR:
            return BACKEND_ENTRY_DIRECTORY;
        case S_IFLNK:
            return BACKEND_ENTRY_SYMLINK;
        case S_IFIFO:
            return BACKEND_ENTRY_FIFO;
        case S_IFCHR:
            return BACKEND_ENTRY_CHAR_DEVICE;
        case S_IFBLK:
            return BACKEND_ENTRY_BLOCK_DEVICE;
        case S_IFSOCK:
            return BACKEND_ENTRY_SOCKET;
        default:
            return BACKEND_ENTRY_OTHER;
    }
}

// Asked by an open, from any thread, whether the client that asked for it is
// still there: 0, or the error the open then gives up with (ECONNRESET when
// the client has gone).
struct backend_client_check {
    int (*check)(void *context);
    void *context;
};

struct backend_plugin {
    const char *name;  // compared byte for byte
    uint32_t version;
    uint32_t caps;  // only logged

    // 0: the new volume context from the configuration text (a JSON object).
    int (*volume_open)(const char *config, void **out_volume);
    // 1: the context is gone afterwards whatever the result.
    int (*volume_close)(void *volume);
    // 2
    int (*volume_stats)(void *volume, volume_statistics *out);
    // 3
    int (*volume_sync)(void *volume);
    // 4: attrs may be NULL.
    int (*item_lookup)(void *volume, uint64_t parent_id, const char *name, uint64_t *out_id,
                       item_attrs *attrs);
    // 5
    int (*item_get_attrs)(void *volume, uint64_t id, item_attrs *out);
    // 6: fields whose BACKEND_SET_* bit is clear stay as they are.
    int (*item_set_attrs)(void *volume, uint64_t id, const item_attrs *attrs, uint64_t mask);
    // 7: cookie 0 starts; each entry's cookie continues after it. A cookie
    // names its entry, not a place in the listing: a listing continued from it
    // returns every entry that was neither removed nor added meanwhile, once,
    // whatever was removed before it (the entry itself included). A cookie
    // also names its listing: it continues that one, never one begun later,
    // and never with entries made after that listing began. Clients shift
    // cookies by 2 into a signed 64-bit offset.
    int (*item_enumerate)(void *volume, uint64_t directory_id, uint64_t cookie,
                          directory_entry *entries, int32_t capacity, int32_t *out_count,
                          uint64_t *out_verifier);
    // 8: open(2) flags of the host.
    int (*file_open)(void *volume, uint64_t id, int32_t flags, void **out_file);
    // 9
    int (*file_read)(void *file, int64_t offset, void *buffer, uint64_t length,
                     uint64_t *out_count);
    // 10
    int (*file_write)(void *file, int64_t offset, const void *bytes, uint64_t length,
                      uint64_t *out_count);
    // 11: the context is gone afterwards whatever the result.
    int (*file_close)(void *file);
    // 12: type 0 regular file, 1 directory; attrs may be NULL.
    int (*item_create)(void *volume, uint64_t parent_id, const char *name, uint8_t type,
                       uint32_t mode, uint64_t *out_id, item_attrs *attrs);
    // 13
    int (*item_remove)(void *volume, uint64_t parent_id, const char *name);
    // 14
    int (*item_rename)(void *volume, uint64_t id, uint64_t source_dir, const char *source_name,
                       uint64_t destination_dir, const char *destination_name);
    // 15
    int (*symlink_create)(void *volume, uint64_t parent_id, const char *name,
                          const char *destination, uint64_t *out_id);
    // 16
    int (*hardlink_create)(void *volume, uint64_t target_id, uint64_t parent_id, const char *name,
                           uint64_t *out_id);
    // 17: NUL-terminated, cut to fit.
    int (*symlink_read)(void *volume, uint64_t id, char *buffer, uint64_t size);
    // 18, 19: the attributes of the item an open file is, read and changed
    // through that file; they work after the item's name is gone. May be NULL.
    int (*file_get_attrs)(void *file, item_attrs *out);
    int (*file_set_attrs)(void *file, const item_attrs *attrs, uint64_t mask);
    // 20: volume_open for a client that may leave while the open waits for
    // its device (a target that answers late). A format asks `client` once
    // the device has answered and before it writes anything, and gives up
    // with the check's error, leaving the device as it was; `client` is not
    // used after the call. May be NULL: volume_open is used then.
    int (*volume_open_for_client)(const char *config, const backend_client_check *client,
                                  void **out_volume);
};
