// A small file-system module layer: the resource, probe, load and unload of a
// unary file system, and the volume operations, items, attributes and
// directory packing that a module implements. The driver in fskit_fuse.h runs
// a module on the kernel's FUSE interface.
//
// Every operation answers exactly once, by its return value. Errors carry a
// domain and a code; the code is always a host errno value, the domain tells
// where the error was made (the POSIX domain for plain errno failures, a
// module's own domain otherwise). Operations may be called from several
// threads at once; a module makes itself safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view FS_POSIX_ERROR_DOMAIN = "NSPOSIXErrorDomain";

struct FSError {
    std::string domain;
    int code = 0;  // host errno value
    std::string description;

    static FSError posix(int code);
    static FSError posix(int code, std::string description);
};

// A result and an optional error. `value` is meaningful only without error,
// except where an operation says otherwise (read replies bytes with an error).
template <typename T>
struct FSResult {
    T value{};
    std::optional<FSError> error;
    bool ok() const { return !error; }
    static FSResult failure(FSError e) {
        FSResult r;
        r.error = std::move(e);
        return r;
    }
};

using FSStatus = std::optional<FSError>;  // nothing = success

// Item types: raw values 0 (unknown) and 1 to 7.
enum class FSItemType : uint8_t {
    unknown = 0,
    file = 1,
    directory = 2,
    symlink = 3,
    fifo = 4,
    charDevice = 5,
    blockDevice = 6,
    socket = 7,
};

// Reserved item ids: the parent of the root, and the root directory.
inline constexpr uint64_t FS_ITEM_PARENT_OF_ROOT = 1;
inline constexpr uint64_t FS_ITEM_ROOT_DIRECTORY = 2;

// Attribute bits: which fields of FSItemAttributes are valid (in a get
// request: wanted; in a set request: to be changed).
enum FSItemAttribute : uint64_t {
    FSItemAttributeType = 1u << 0,
    FSItemAttributeMode = 1u << 1,
    FSItemAttributeLinkCount = 1u << 2,
    FSItemAttributeUID = 1u << 3,
    FSItemAttributeGID = 1u << 4,
    FSItemAttributeFlags = 1u << 5,
    FSItemAttributeSize = 1u << 6,
    FSItemAttributeAllocSize = 1u << 7,
    FSItemAttributeFileID = 1u << 8,
    FSItemAttributeParentID = 1u << 9,
    FSItemAttributeAccessTime = 1u << 10,
    FSItemAttributeModifyTime = 1u << 11,
    FSItemAttributeChangeTime = 1u << 12,
    FSItemAttributeBirthTime = 1u << 13,
    FSItemAttributeBackupTime = 1u << 14,
    FSItemAttributeAddedTime = 1u << 15,
};

struct FSItemAttributes {
    uint64_t validMask = 0;
    FSItemType type = FSItemType::unknown;
    uint32_t mode = 0;  // permission bits and, as the host keeps them, the type bits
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
    timespec backupTime{};
    timespec addedTime{};
    bool supportsLimitedXAttrs = false;
    bool inhibitKernelOffloadedIO = false;

    bool isValid(FSItemAttribute attribute) const { return (validMask & attribute) != 0; }
};

using FSItemSetAttributesRequest = FSItemAttributes;
struct FSItemGetAttributesRequest {
    uint64_t wantedAttributes = ~uint64_t{0};
};

// A file name as bytes; its text form exists when the bytes are UTF-8.
struct FSFileName {
    std::string data;
    FSFileName() = default;
    explicit FSFileName(std::string_view bytes) : data(bytes) {}
    std::optional<std::string> string() const;
};

// An item of a volume. Modules derive their own; the driver keeps them alive
// while the kernel knows them and reads their current attributes.
class FSItem {
  public:
    virtual ~FSItem() = default;
    virtual FSItemAttributes currentAttributes() const = 0;
};

// Receives directory entries; `packEntry` refuses (false) when no room is left.
// `item` is given with `attributes` when the module makes an item for the
// entry, so the driver can hand the entry out as a known item.
class FSDirectoryEntryPacker {
  public:
    virtual ~FSDirectoryEntryPacker() = default;
    virtual bool packEntry(const FSFileName &name, FSItemType type, uint64_t itemID,
                           uint64_t nextCookie, const FSItemAttributes *attributes,
                           std::shared_ptr<FSItem> item) = 0;
};

struct FSStatFSResult {
    std::string fileSystemTypeName;
    uint64_t blockSize = 0;
    uint64_t ioSize = 0;
    uint64_t totalBlocks = 0, availableBlocks = 0, freeBlocks = 0, usedBlocks = 0;
    uint64_t totalBytes = 0, availableBytes = 0, freeBytes = 0, usedBytes = 0;
    uint64_t totalFiles = 0, freeFiles = 0;
    uint32_t fileSystemSubType = 0;
};

struct FSVolumeSupportedCapabilities {
    bool supportsPersistentObjectIDs = false, supportsSymbolicLinks = false,
         supportsHardLinks = false, supportsJournal = false, supportsActiveJournal = false,
         doesNotSupportRootTimes = false, supportsSparseFiles = false, supportsZeroRuns = false,
         supportsFastStatFS = false, supports2TBFiles = false, supportsOpenDenyModes = false,
         supportsHiddenFiles = false, doesNotSupportVolumeSizes = false,
         supports64BitObjectIDs = false, supportsDocumentID = false,
         doesNotSupportImmutableFiles = false, doesNotSupportSettingFilePermissions = false,
         supportsSharedSpace = false, supportsVolumeGroups = false;
    int caseFormat = 0;  // 0 sensitive, 1 insensitive, 2 insensitive and preserving
};

struct FSTaskOptions {
    std::vector<std::string> taskOptions;
    bool contains(std::string_view option) const;
};

// A resource handed to a file system: a path, or a URL of some scheme.
struct FSResource {
    enum class Kind { path, genericURL, other };
    Kind kind = Kind::other;
    std::string url;  // the path itself for a path resource
    virtual ~FSResource() = default;
};

struct FSProbeResult {
    enum class Result { notRecognized, usable };
    Result result = Result::notRecognized;
    std::string name;
    std::string containerID;
};

enum class FSContainerState { notReady, ready, blocked };
struct FSContainerStatus {
    FSContainerState state = FSContainerState::notReady;
    std::optional<FSError> status;
};

inline constexpr int FSVolumeOpenModeRead = 1;
inline constexpr int FSVolumeOpenModeWrite = 2;

// The operations of a mounted volume. `name` arguments are single components.
class FSVolume {
  public:
    virtual ~FSVolume() = default;

    virtual FSVolumeSupportedCapabilities supportedVolumeCapabilities() const = 0;
    virtual FSStatFSResult volumeStatistics() = 0;
    virtual uint32_t maximumNameLength() const = 0;

    virtual FSStatus mount() = 0;
    virtual FSStatus unmount() = 0;
    virtual FSResult<std::shared_ptr<FSItem>> activate(const FSTaskOptions &options) = 0;
    virtual FSStatus deactivate() = 0;
    virtual FSStatus synchronize() = 0;
    virtual FSStatus reclaimItem(const std::shared_ptr<FSItem> &item) = 0;

    struct ItemAndName {
        std::shared_ptr<FSItem> item;
        FSFileName name;
    };
    virtual FSResult<ItemAndName> lookupItem(const FSFileName &name,
                                             const std::shared_ptr<FSItem> &directory) = 0;
    virtual FSResult<FSItemAttributes> getAttributes(const FSItemGetAttributesRequest &request,
                                                     const std::shared_ptr<FSItem> &item) = 0;
    virtual FSResult<FSItemAttributes> setAttributes(const FSItemSetAttributesRequest &request,
                                                     const std::shared_ptr<FSItem> &item) = 0;
    virtual FSResult<FSFileName> readSymbolicLink(const std::shared_ptr<FSItem> &item) = 0;
    virtual FSResult<ItemAndName> createItem(const FSFileName &name, FSItemType type,
                                             const std::shared_ptr<FSItem> &directory,
                                             const FSItemSetAttributesRequest &attributes) = 0;
    virtual FSResult<ItemAndName> createSymbolicLink(const FSFileName &name,
                                                     const std::shared_ptr<FSItem> &directory,
                                                     const FSItemSetAttributesRequest &attributes,
                                                     const FSFileName &contents) = 0;
    virtual FSResult<FSFileName> createLink(const std::shared_ptr<FSItem> &item,
                                            const FSFileName &name,
                                            const std::shared_ptr<FSItem> &directory) = 0;
    virtual FSStatus removeItem(const std::shared_ptr<FSItem> &item, const FSFileName &name,
                                const std::shared_ptr<FSItem> &directory) = 0;
    virtual FSResult<FSFileName> renameItem(const std::shared_ptr<FSItem> &item,
                                            const std::shared_ptr<FSItem> &sourceDirectory,
                                            const FSFileName &sourceName,
                                            const FSFileName &destinationName,
                                            const std::shared_ptr<FSItem> &destinationDirectory,
                                            const std::shared_ptr<FSItem> &overItem) = 0;
    // Packs entries from `cookie` on; `attributes` is null in names-only mode.
    // Replies the directory's verifier. A page that packs no entry of the
    // directory (only "." and "..", or nothing) ends its listing. The driver
    // reads a listing's pages one after another and keeps it with the open
    // directory.
    virtual FSResult<uint64_t> enumerateDirectory(const std::shared_ptr<FSItem> &directory,
                                                  uint64_t cookie, uint64_t verifier,
                                                  const FSItemGetAttributesRequest *attributes,
                                                  FSDirectoryEntryPacker &packer) = 0;
    // An item for the entry `name` of `directory` as a listing read earlier
    // gave it (`attributes` as packed then), so the driver can hand the entry
    // out as a known item later; null when the module makes none (the entry
    // then goes out without attributes).
    virtual std::shared_ptr<FSItem> itemForListedEntry(
        const std::shared_ptr<FSItem> & /*directory*/, const FSFileName & /*name*/,
        const FSItemAttributes & /*attributes*/) {
        return nullptr;
    }
    // Reads into `buffer` (at least `length` bytes). The value is the count
    // placed in the buffer, given also with an error.
    virtual FSResult<size_t> read(const std::shared_ptr<FSItem> &item, uint64_t offset,
                                  size_t length, std::span<uint8_t> buffer) = 0;
    virtual FSResult<size_t> write(std::span<const uint8_t> contents,
                                   const std::shared_ptr<FSItem> &item, uint64_t offset) = 0;

    // A file is opened and closed by a user (`modes`: FSVolumeOpenModeRead
    // and/or FSVolumeOpenModeWrite); every open is matched by one close with
    // the same modes. Reads and writes may also come without an open.
    virtual FSStatus openItem(const std::shared_ptr<FSItem> &, int /*modes*/) {
        return std::nullopt;
    }
    virtual FSStatus closeItem(const std::shared_ptr<FSItem> &, int /*modes*/) {
        return std::nullopt;
    }
};

// A file system that serves one resource at a time.
class FSUnaryFileSystem {
  public:
    virtual ~FSUnaryFileSystem() = default;
    virtual void didFinishLoading() {}
    virtual FSProbeResult probeResource(const std::shared_ptr<FSResource> &resource) = 0;
    virtual FSResult<std::shared_ptr<FSVolume>> loadResource(
        const std::shared_ptr<FSResource> &resource, const FSTaskOptions &options) = 0;
    virtual FSStatus unloadResource(const std::shared_ptr<FSResource> &resource,
                                    const FSTaskOptions &options) = 0;

    void setContainerStatus(FSContainerStatus status);
    FSContainerStatus containerStatus() const;

  private:
    FSContainerStatus containerStatus_;
};

// A new random UUID in its upper-case text form.
std::string fs_new_uuid_text();
