// The module's unary file system: probes a resource (a folder, an image file,
// a request file or folder ending ".qevfs-iscsi" or ".qevfs-image", or a
// "qevfs-iscsi:" URL), loads it by having the service open a backend volume,
// hands out the QEVFSVolume that serves it, and closes the backend volume at
// unload.
//
// Thread safety: load and unload are not called concurrently with each
// other; `volumeHandle` is shared with the volume's hooks and is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "fskit/fskit.h"
#include "qevfs_volume.h"
#include "qevfs_xpc_client.h"

class QEVFileSystem final : public FSUnaryFileSystem,
                            public std::enable_shared_from_this<QEVFileSystem> {
  public:
    QEVFileSystem();

    const std::string iSCSIRequestExtension = "qevfs-iscsi";
    const std::string imageRequestExtension = "qevfs-image";

    void didFinishLoading() override;
    FSProbeResult probeResource(const std::shared_ptr<FSResource> &resource) override;
    FSResult<std::shared_ptr<FSVolume>> loadResource(const std::shared_ptr<FSResource> &resource,
                                                     const FSTaskOptions &options) override;
    FSStatus unloadResource(const std::shared_ptr<FSResource> &resource,
                            const FSTaskOptions &options) override;

    bool isISCSIRequestURL(const std::string &path) const;
    bool isDuduzEZRequestURL(const std::string &path) const;

    uint64_t volumeHandle() const { return volumeHandle_.load(); }
    bool readOnly() const { return readOnly_; }
    std::shared_ptr<QEVFSXPCClient> client() const { return xpcClient_; }

  private:
    std::shared_ptr<FSResource> loadedResource_;
    bool readOnly_ = false;
    std::atomic<uint64_t> volumeHandle_{0};
    std::shared_ptr<QEVFSVolume> loadedVolume_;
    std::shared_ptr<QEVFSXPCClient> xpcClient_;
};
