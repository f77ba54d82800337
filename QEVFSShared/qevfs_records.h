// Typed copies of the records the service sends: item attributes, volume
// statistics and directory entries, with the shared entry kind.
//
// The client (QEVFSExtension/qevfs_xpc_client.h) fills them from replies and
// the volume turns them into the file-system layer's values. They are plain
// values: copy them freely, share them between threads read-only.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

// The service's entry type numbering. Only 0 to 7 are kinds.
enum class QEVFSEntryKind : uint8_t {
    file = 0,
    directory = 1,
    symlink = 2,
    fifo = 3,
    charDevice = 4,
    blockDevice = 5,
    socket = 6,
    unknown = 7,
};

// The kind of a raw value, or nothing for 8 to 255.
std::optional<QEVFSEntryKind> qevfs_entry_kind_from_raw(uint8_t raw);

struct QEVFSItemAttrs {
    QEVFSEntryKind entryType = QEVFSEntryKind::unknown;
    uint32_t mode = 0;
    uint32_t linkCount = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    uint32_t flags = 0;
    uint64_t size = 0;
    uint64_t allocSize = 0;
    uint64_t fileID = 0;
    uint64_t parentID = 0;
    timespec accessTime{};
    timespec modifyTime{};
    timespec changeTime{};
    timespec birthTime{};
};

bool operator==(const QEVFSItemAttrs &a, const QEVFSItemAttrs &b);

struct QEVFSVolumeStatistics {
    std::string fileSystemType;
    int32_t blockSize = 0;
    int32_t ioSize = 0;
    uint64_t totalBlocks = 0;
    uint64_t freeBlocks = 0;
    uint64_t availableBlocks = 0;
    uint64_t totalBytes = 0;
    uint64_t freeBytes = 0;
    uint64_t availableBytes = 0;
    uint64_t totalFiles = 0;
    uint64_t freeFiles = 0;
    uint32_t fileSystemSubType = 0;
};

struct QEVFSDirectoryEntry {
    std::string name;
    QEVFSEntryKind entryType = QEVFSEntryKind::unknown;
    uint64_t fileID = 0;      // the entry's service item id
    uint64_t nextCookie = 0;  // the entry's "cookie": where the next page starts
    std::optional<QEVFSItemAttrs> attributes;
};

// An error record of the service protocol; nothing in the module makes one.
struct QEVFSBackendError {
    int32_t code = 0;
    std::string message;
    std::string description() const;
};

// Item ids of the file-system layer: 1 is the parent of the root, 2 the root,
// and every other service id is shifted by 2.
inline constexpr uint64_t QEVFS_FS_ROOT_PARENT_ID = 1;
inline constexpr uint64_t QEVFS_FS_ROOT_ID = 2;
// The service's parent id of its root item.
inline constexpr uint64_t QEVFS_BACKEND_ROOT_PARENT_ID = UINT64_MAX;
