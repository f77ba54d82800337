// The module's volume: every operation becomes requests to the service,
// through the file system's shared client, under the reconnect-and-retry rule.
//
// A lost connection or an invalidated volume handle (see
// isRecoverableBackendFailure) makes the volume reopen its backend volume
// with the plugin and configuration it was opened with, closing the old
// handle first (the service refuses a second open of the same source while
// the first lives), and run the request once more.
//
// Thread safety: operations run from any thread, several at once. `stateLock`
// serialises probe, reopen and request sequences; it is taken before the
// client's own lock, never while holding it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fskit/fskit.h"
#include "qevfs_item.h"
#include "qevfs_records.h"
#include "qevfs_xpc_client.h"

inline constexpr uint64_t QEVFS_SET_SIZE = 0x01;
inline constexpr uint64_t QEVFS_SET_MODE = 0x02;
inline constexpr uint64_t QEVFS_SET_UID = 0x04;
inline constexpr uint64_t QEVFS_SET_GID = 0x08;
inline constexpr uint64_t QEVFS_SET_FLAGS = 0x10;
inline constexpr uint64_t QEVFS_SET_ACCESS_TIME = 0x20;
inline constexpr uint64_t QEVFS_SET_MODIFY_TIME = 0x40;
// The most one "read_file" returns.
inline constexpr size_t QEVFS_READ_PIECE = 65536;
// Directory cookies 0 and 1 are "." and ".."; the service's cookies follow.
inline constexpr uint64_t QEVFS_DIRECTORY_COOKIE_OFFSET = 2;

struct QEVFSVolumeSetup {
    std::string volumeID;
    std::string volumeName;
    uint64_t volumeHandle = 0;
    std::string pluginName;
    std::string volumeConfig;
    bool readOnly = false;
    std::shared_ptr<QEVFSXPCClient> xpcClient;
    QEVFSVolumeStatistics cachedStats;
    bool supportsHardLinks = false;
    std::function<void()> onDeactivation;
    std::function<void(uint64_t)> onHandleChange;
};

class QEVFSVolume final : public FSVolume {
  public:
    explicit QEVFSVolume(QEVFSVolumeSetup setup);

    const std::string volumeID;
    const std::string volumeName;
    const std::string pluginName;
    const std::string volumeConfig;
    const bool readOnly;
    const std::string fileSystemTypeName = "dodararu";

    uint64_t volumeHandle() const { return volumeHandle_.load(); }
    bool backendVolumeIsOpen() const { return backendVolumeIsOpen_.load(); }
    // The file system closed the backend volume itself (a later load): the
    // volume's own deactivation then has nothing left to close.
    void markBackendVolumeClosed() { backendVolumeIsOpen_.store(false); }

    static bool isRecoverableBackendFailure(const QEVFSXPCError &error);

    // Path-configuration values.
    static constexpr uint32_t maximumLinkCount = 32767;
    static constexpr uint32_t kMaximumNameLength = 255;
    static constexpr bool restrictsOwnershipChanges = true;
    static constexpr bool truncatesLongNames = false;
    static constexpr uint64_t maximumFileSize = 0xFFFFFFFFFFFF0000ULL;

    FSVolumeSupportedCapabilities supportedVolumeCapabilities() const override {
        return capabilities_;
    }
    FSStatFSResult volumeStatistics() override;
    uint32_t maximumNameLength() const override { return kMaximumNameLength; }

    FSStatus mount() override { return std::nullopt; }
    FSStatus unmount() override { return std::nullopt; }
    FSResult<std::shared_ptr<FSItem>> activate(const FSTaskOptions &options) override;
    FSStatus deactivate() override;
    FSStatus synchronize() override;
    FSStatus reclaimItem(const std::shared_ptr<FSItem> &) override { return std::nullopt; }

    FSResult<ItemAndName> lookupItem(const FSFileName &name,
                                     const std::shared_ptr<FSItem> &directory) override;
    FSResult<FSItemAttributes> getAttributes(const FSItemGetAttributesRequest &request,
                                             const std::shared_ptr<FSItem> &item) override;
    FSResult<FSItemAttributes> setAttributes(const FSItemSetAttributesRequest &request,
                                             const std::shared_ptr<FSItem> &item) override;
    FSResult<FSFileName> readSymbolicLink(const std::shared_ptr<FSItem> &item) override;
    FSResult<ItemAndName> createItem(const FSFileName &name, FSItemType type,
                                     const std::shared_ptr<FSItem> &directory,
                                     const FSItemSetAttributesRequest &attributes) override;
    FSResult<ItemAndName> createSymbolicLink(const FSFileName &name,
                                             const std::shared_ptr<FSItem> &directory,
                                             const FSItemSetAttributesRequest &attributes,
                                             const FSFileName &contents) override;
    FSResult<FSFileName> createLink(const std::shared_ptr<FSItem> &item, const FSFileName &name,
                                    const std::shared_ptr<FSItem> &directory) override;
    FSStatus removeItem(const std::shared_ptr<FSItem> &item, const FSFileName &name,
                        const std::shared_ptr<FSItem> &directory) override;
    FSResult<FSFileName> renameItem(const std::shared_ptr<FSItem> &item,
                                    const std::shared_ptr<FSItem> &sourceDirectory,
                                    const FSFileName &sourceName, const FSFileName &destinationName,
                                    const std::shared_ptr<FSItem> &destinationDirectory,
                                    const std::shared_ptr<FSItem> &overItem) override;
    FSResult<uint64_t> enumerateDirectory(const std::shared_ptr<FSItem> &directory, uint64_t cookie,
                                          uint64_t verifier,
                                          const FSItemGetAttributesRequest *attributes,
                                          FSDirectoryEntryPacker &packer) override;
    std::shared_ptr<FSItem> itemForListedEntry(const std::shared_ptr<FSItem> &directory,
                                               const FSFileName &name,
                                               const FSItemAttributes &attributes) override;
    FSResult<size_t> read(const std::shared_ptr<FSItem> &item, uint64_t offset, size_t length,
                          std::span<uint8_t> buffer) override;
    FSResult<size_t> write(std::span<const uint8_t> contents, const std::shared_ptr<FSItem> &item,
                           uint64_t offset) override;
    // While a user holds a file open, the volume holds a service file handle
    // for it: reads and writes go through that handle (the file stays
    // readable after its last name is removed, as open files do), and fall
    // back to opening the file by its id when the handle fails (a restarted
    // service no longer knows it). The opens for reading share one handle and
    // the opens for writing another, each kept until the last open of its
    // kind is closed, so every open keeps the file alive until its own close.
    FSStatus openItem(const std::shared_ptr<FSItem> &item, int modes) override;
    FSStatus closeItem(const std::shared_ptr<FSItem> &item, int modes) override;

    // The probe-and-reopen step; the caller holds stateLock.
    void reconnectIfNeededLocked();
    // Runs `operation` after the probe, and once more after a reopen when it
    // fails recoverably. `operation` reads volumeHandle() when it runs.
    template <typename F>
    auto withReconnectedVolume(F operation) -> decltype(operation());

  private:
    void _reopenLocked();
    // Shows the service `item` again by looking up each name from the root
    // down; true when every step found the same item.
    bool _reprime(const std::shared_ptr<QEVFSItem> &item);
    // Runs `call`; when it fails with ENOENT for an item found before the
    // last reopen, re-primes the item and runs it once more.
    template <typename F>
    auto _withKnownItem(const std::shared_ptr<QEVFSItem> &item, F call) -> decltype(call());
    std::shared_ptr<QEVFSItem> _found(uint64_t id, const QEVFSItemAttrs &attrs,
                                      const std::shared_ptr<QEVFSItem> &directory,
                                      const std::string &name);
    std::atomic<uint64_t> epoch_{0};  // counts reopens of the backend volume
    // Lock, probe and reopen, one request, no retry.
    template <typename F>
    auto _oneRequest(F operation) -> decltype(operation());

    struct held_file {
        uint64_t readHandle = 0, writeHandle = 0;  // 0: none
        unsigned readers = 0, writers = 0;
    };
    // The held handle for reading (a writable one serves too) or writing; 0
    // when there is none.
    uint64_t _heldHandle(uint64_t backendID, bool write);
    // Forgets a held handle that failed, so later calls open by id.
    void _dropHeld(uint64_t backendID, uint64_t handle);
    FSResult<size_t> _readWith(uint64_t handle, uint64_t offset, size_t length,
                               std::vector<uint8_t> &accumulator);

    std::mutex heldLock_;
    std::map<uint64_t, held_file> held_;  // guarded by heldLock_

    std::atomic<uint64_t> volumeHandle_;
    std::shared_ptr<QEVFSXPCClient> xpcClient_;
    FSVolumeSupportedCapabilities capabilities_;
    std::function<void()> onDeactivation_;
    std::function<void(uint64_t)> onHandleChange_;
    std::atomic<bool> backendVolumeIsOpen_{true};
    std::mutex stateLock_;
    std::mutex statsLock_;
    QEVFSVolumeStatistics cachedStats_;  // guarded by statsLock_
};
