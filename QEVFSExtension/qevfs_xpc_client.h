// The module's only link to the service: one client per file system, shared
// with its volume. It connects lazily to the service's socket, sends one
// request at a time, waits for its reply with a fixed deadline and turns
// failures into QEVFSXPCError. One typed method per protocol method.
//
// Thread safety: every method may be called from any thread; requests are
// serialised by the client's own mutex (callers may hold their own locks
// while calling, never the other way round).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fskit/fskit.h"
#include "ipc/ipc_message.h"
#include "qevfs_records.h"

class ipc_client;

inline constexpr const char *QEVFS_XPC_ERROR_DOMAIN = "local.qevfs.iscsi.initiator.extension.xpc";

// The errors of a request. `posix` stands for an error that the service
// replied with its own errno (any code but the invalid volume handle).
class QEVFSXPCError : public std::exception {
  public:
    enum class Kind {
        remoteError,
        connectionFailed,
        invalidReply,
        disconnected,
        timeout,
        invalidVolumeHandle,
        posix,
    };

    QEVFSXPCError(Kind kind, int code, std::string message);
    static QEVFSXPCError remote(int code, std::string message) {
        return {Kind::remoteError, code, std::move(message)};
    }
    static QEVFSXPCError of(Kind kind);
    static QEVFSXPCError posixError(int code, std::string message) {
        return {Kind::posix, code, std::move(message)};
    }

    Kind kind() const { return kind_; }
    int code() const { return code_; }
    const std::string &message() const { return message_; }
    // The error's description ("Backend error 5: ..." for a remote error).
    std::string description() const;
    // The error-object form: the client's domain, or the POSIX domain for a
    // service errno.
    FSError toFSError() const;
    const char *what() const noexcept override { return what_.c_str(); }

  private:
    Kind kind_;
    int code_;
    std::string message_;
    std::string what_;
};

class QEVFSXPCClient {
  public:
    QEVFSXPCClient();
    ~QEVFSXPCClient();
    QEVFSXPCClient(const QEVFSXPCClient &) = delete;
    QEVFSXPCClient &operator=(const QEVFSXPCClient &) = delete;

    const std::string machServiceName = "local.qevfs.backend";
    const int timeoutSeconds = 180;

    QEVFSVolumeStatistics volumeStats(uint64_t handle);
    // `imageFD` (borrowed, -1 for none) travels as "image_fd".
    uint64_t openVolume(const std::string &plugin, const std::string &config, int imageFD = -1);
    void closeVolume(uint64_t handle);
    std::pair<uint64_t, QEVFSItemAttrs> lookup(uint64_t volume, uint64_t parentID,
                                               const std::string &name);
    QEVFSItemAttrs getAttributes(uint64_t volume, uint64_t itemID);
    // With the time bits of `setMask` (0x20 access, 0x40 modification) the
    // times of `attrs` travel also as "atime_sec", "atime_nsec", "mtime_sec" and
    // "mtime_nsec".
    QEVFSItemAttrs setAttributes(uint64_t volume, uint64_t itemID, const QEVFSItemAttrs &attrs,
                                 uint64_t setMask);
    std::string readSymlink(uint64_t volume, uint64_t itemID);
    std::pair<std::vector<QEVFSDirectoryEntry>, uint64_t> enumerateDirectory(uint64_t volume,
                                                                             uint64_t dirID,
                                                                             uint64_t cookie);
    uint64_t openFile(uint64_t volume, uint64_t itemID, int32_t mode);
    // The reply's bytes and its "bytes_transferred".
    std::pair<ipc_bytes, int64_t> readFile(uint64_t fileHandle, int64_t offset, int32_t length);
    // "read_file" for [offset, offset + length) in pieces of at most `piece`
    // bytes, every request sent before the first reply is awaited (the
    // service answers them in order, without waiting for us in between).
    // The replies in order, as readFile gives them; throws the first failure.
    std::vector<std::pair<ipc_bytes, int64_t>> readFilePieces(uint64_t fileHandle, int64_t offset,
                                                              size_t length, size_t piece);
    int64_t writeFile(uint64_t fileHandle, int64_t offset, std::span<const uint8_t> data);
    void closeFile(uint64_t fileHandle);
    std::pair<uint64_t, QEVFSItemAttrs> createItem(uint64_t volume, uint64_t parentID,
                                                   const std::string &name,
                                                   QEVFSEntryKind entryType, uint32_t mode);
    void removeItem(uint64_t volume, uint64_t parentID, const std::string &name);
    void renameItem(uint64_t volume, uint64_t itemID, uint64_t srcDirID, const std::string &srcName,
                    uint64_t dstDirID, const std::string &dstName);
    uint64_t createSymlink(uint64_t volume, uint64_t parentID, const std::string &name,
                           const std::string &target);
    uint64_t createHardlink(uint64_t volume, uint64_t targetItemID, uint64_t parentID,
                            const std::string &name);
    void syncVolume(uint64_t volume);

    // Ends the connection; the next request connects anew.
    void disconnect();

    // Sends one request built by `builder` and returns the reply, or throws.
    ipc_dict call(const std::string &method, const std::function<void(ipc_dict &)> &builder);

    static QEVFSItemAttrs parseAttrs(const ipc_dict *attrs);
    static ipc_dict encodeAttrs(const QEVFSItemAttrs &attrs);

  private:
    ipc_dict _callLocked(const std::string &method, const std::function<void(ipc_dict &)> &builder);
    // Turns the outcome `rc` of a request of `method` and its reply into the
    // reply or the thrown error; may drop the connection.
    void _checkReply(const std::string &method, int rc, ipc_client &connection,
                     const ipc_dict &reply);
    ipc_client &_ensureConnected();

    std::mutex queue_;                        // the serial request queue
    std::unique_ptr<ipc_client> connection_;  // guarded by queue_
};
