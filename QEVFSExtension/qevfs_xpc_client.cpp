/*
 * Turns each backend operation into one request to the service: a typed method builds a dictionary
 * holding "method" and its arguments, sends it over the one shared connection under `queue_`, and
 * parses the reply into records or throws. `_ensureConnected` opens the connection lazily and
 * drops one that has ended, so the request after a failure reconnects. `_checkReply` maps
 * timeouts, transport failures and the reply's error_code to QEVFSXPCError kinds, which callers
 * can use to decide whether to retry. `readFilePieces` keeps the same lock but sends every piece's
 * request before waiting for any reply, so the pieces are in flight together.
 */
#include "qevfs_xpc_client.h"

#include <algorithm>

#include <cerrno>
#include <chrono>

#include "ipc/ipc_client.h"
#include "ipc/ipc_endpoint.h"
#include "log/qevfs_log.h"

namespace {

constexpr const char *LOG_SUBSYSTEM = "local.qevfs.iscsi.initiator.extension";
constexpr const char *LOG_CATEGORY = "XPCClient";

// Only the volume-level methods get begin/complete lines, so per-item traffic stays out of the
// log.
bool _logged_method(const std::string &method) {
    return method == "open_volume" || method == "close_volume" || method == "volume_stats";
}

// Keeps the low 32 bits with no range check: -1 becomes 0xFFFFFFFF and 0x100000001 becomes 1.
uint32_t _u32(int64_t value) {
    return static_cast<uint32_t>(value);
}

// Values outside 0..255, or ones qevfs_entry_kind_from_raw rejects, become unknown, so a malformed
// kind never makes parsing fail.
QEVFSEntryKind _kind(int64_t raw) {
    if (raw < 0 || raw > 255) {
        return QEVFSEntryKind::unknown;
    }
    return qevfs_entry_kind_from_raw(static_cast<uint8_t>(raw)).value_or(QEVFSEntryKind::unknown);
}

}  // namespace

QEVFSXPCError::QEVFSXPCError(Kind kind, int code, std::string message)
    : kind_(kind), code_(code), message_(std::move(message)) {
    // what_ is filled once here from the values given at construction.
    what_ = description();
}

// Kinds with a fixed meaning get a fixed errno: ECONNRESET for connection failures and
// disconnects, EPROTO, ETIMEDOUT, and ESTALE for a dead volume handle; remoteError and posix have
// none and fall through to EIO "Backend error".
QEVFSXPCError QEVFSXPCError::of(Kind kind) {
    switch (kind) {
        case Kind::connectionFailed:
            return {kind, ECONNRESET, "XPC connection to backend daemon failed"};
        case Kind::invalidReply:
            return {kind, EPROTO, "Invalid reply from backend"};
        case Kind::disconnected:
            return {kind, ECONNRESET, "XPC connection disconnected"};
        case Kind::timeout:
            return {kind, ETIMEDOUT, "XPC call timed out"};
        case Kind::invalidVolumeHandle:
            return {kind, ESTALE, "Backend volume handle is no longer valid"};
        case Kind::remoteError:
        case Kind::posix:
            break;
    }
    return {kind, EIO, "Backend error"};
}

// Only remote errors carry their code in the text: code 5 with message "busy" reads "Backend error
// 5: busy".
std::string QEVFSXPCError::description() const {
    if (kind_ == Kind::remoteError) {
        return "Backend error " + std::to_string(code_) + ": " + message_;
    }
    return message_;
}

// A posix error keeps its errno in the POSIX domain so callers see the service's own errno; every
// other kind keeps its code under QEVFS_XPC_ERROR_DOMAIN.
FSError QEVFSXPCError::toFSError() const {
    if (kind_ == Kind::posix) {
        return FSError::posix(code_, message_);
    }
    return FSError{QEVFS_XPC_ERROR_DOMAIN, code_, description()};
}

QEVFSXPCClient::QEVFSXPCClient() = default;
QEVFSXPCClient::~QEVFSXPCClient() {
    disconnect();
}

void QEVFSXPCClient::disconnect() {
    // The connection is moved out under the lock, so a concurrent request finds none and connects
    // afresh instead of using the one being closed.
    std::unique_ptr<ipc_client> old;
    {
        std::lock_guard lock(queue_);
        old = std::move(connection_);
    }
    // Closing may wait for a receiving thread; do it outside the queue.
    if (old) {
        old->close();
    }
}

// Caller holds queue_. Returns the live connection, first discarding one that reports itself
// invalid and creating a new one when none is held; on failure it throws a remote ECONNRESET
// error.
ipc_client &QEVFSXPCClient::_ensureConnected() {
    if (connection_ && !connection_->valid()) {
        // The connection ended under us; a new one serves the next request.
        connection_.reset();
    }
    if (!connection_) {
        std::string path;
        // A nonzero rc from resolving the socket path skips the connect and goes straight to the
        // failure branch.
        int rc = ipc_socket_path(ipc_service_name(), &path);
        std::string description;
        if (rc == 0) {
            // Only requests travel here, one at a time: the waiting caller
            // reads its own reply, without a receiving thread in between.
            ipc_client_handlers handlers;
            handlers.caller_reads_replies = true;
            rc = ipc_client::connect(path, &connection_, std::move(handlers), &description);
        }
        if (rc != 0) {
            // Clears anything a failed connect left behind, so the next request tries again from
            // scratch.
            connection_.reset();
            qevfs_log(LOG_SUBSYSTEM, LOG_CATEGORY, QEVFS_LOG_ERROR, "XPC connection error: %s",
                      description.empty() ? "unknown" : description.c_str());
            throw QEVFSXPCError::remote(ECONNRESET, "XPC connection failed");
        }
        qevfs_log(LOG_SUBSYSTEM, LOG_CATEGORY, QEVFS_LOG_INFO, "Connected to backend daemon via %s",
                  machServiceName.c_str());
    }
    return *connection_;
}

ipc_dict QEVFSXPCClient::call(const std::string &method,
                              const std::function<void(ipc_dict &)> &builder) {
    // queue_ serialises every request: one request and its reply at a time on the shared
    // connection.
    std::lock_guard lock(queue_);
    return _callLocked(method, builder);
}

// Caller holds queue_. The builder runs after "method" is set and may throw (openVolume's does),
// in which case nothing is sent.
ipc_dict QEVFSXPCClient::_callLocked(const std::string &method,
                                     const std::function<void(ipc_dict &)> &builder) {
    ipc_client &connection = _ensureConnected();
    bool logged = _logged_method(method);
    if (logged) {
        // Every operation's probe sends "volume_stats": these lines are debug
        // lines, or they would flood the log.
        qevfs_log(LOG_SUBSYSTEM, LOG_CATEGORY, QEVFS_LOG_DEBUG, "XPC request begin method=%s",
                  method.c_str());
    }
    ipc_dict message;
    message.set_string("method", method);
    if (builder) {
        builder(message);
    }
    ipc_dict reply;
    // Waits up to 180 seconds for the reply.
    int rc = connection.request(message, std::chrono::seconds(180), &reply);
    // Throws on any failure, so the completion line and the return are reached only on success.
    _checkReply(method, rc, connection, reply);
    if (logged) {
        qevfs_log(LOG_SUBSYSTEM, LOG_CATEGORY, QEVFS_LOG_DEBUG, "XPC request complete method=%s",
                  method.c_str());
    }
    return reply;
}

// Checks in a fixed order: timeout first, then any other transport failure, then the service's
// error_code; it returns only when all three show success.
void QEVFSXPCClient::_checkReply(const std::string &method, int rc, ipc_client &connection,
                                 const ipc_dict &reply) {
    if (rc == ETIMEDOUT) {
        qevfs_log(LOG_SUBSYSTEM, LOG_CATEGORY, QEVFS_LOG_ERROR, "XPC call timed out for method: %s",
                  method.c_str());
        throw QEVFSXPCError::of(QEVFSXPCError::Kind::timeout);
    }
    if (rc != 0) {
        // A description is read only from a connection that has ended; otherwise the generic text
        // is used.
        std::string description = connection.valid() ? "" : connection.error_description();
        if (description.empty()) {
            description = "XPC connection failed";
        }
        // A reset or ended connection is dropped so `_ensureConnected` builds a fresh one for the
        // next request; other send errors keep it.
        if (rc == ECONNRESET || !connection.valid()) {
            connection_.reset();
        }
        qevfs_log(LOG_SUBSYSTEM, LOG_CATEGORY, QEVFS_LOG_ERROR,
                  "XPC error method=%s description=%s", method.c_str(), description.c_str());
        // Connection resets become remoteError ECONNRESET; every other transport code becomes a
        // posix error carrying that code.
        if (rc == ECONNRESET) {
            throw QEVFSXPCError::remote(ECONNRESET, description);
        }
        // The message could not be framed: the service never saw it.
        throw QEVFSXPCError::posixError(rc, description);
    }
    int64_t code = reply.get_int64("error_code");
    // A nonzero error_code means the service ran the request and refused it.
    if (code != 0) {
        std::string text(reply.get_string_or("error_message", "Unknown error"));
        qevfs_log(LOG_SUBSYSTEM, LOG_CATEGORY, QEVFS_LOG_ERROR,
                  "XPC remote failure method=%s code=%lld message=%s", method.c_str(),
                  static_cast<long long>(code), text.c_str());
        // Only this exact pair becomes invalidVolumeHandle (ESTALE); an EPERM with any other
        // message stays a plain posix EPERM.
        if (code == EPERM && text == "invalid volume handle") {
            throw QEVFSXPCError::of(QEVFSXPCError::Kind::invalidVolumeHandle);
        }
        throw QEVFSXPCError::posixError(static_cast<int>(code), text);
    }
}

// A null dictionary yields default attributes. The 32-bit fields are cut down by `_u32`, and each
// time is rebuilt from its own sec/nsec keys.
QEVFSItemAttrs QEVFSXPCClient::parseAttrs(const ipc_dict *d) {
    QEVFSItemAttrs a;
    if (!d) {
        return a;
    }
    a.entryType = _kind(d->get_int64("entry_type"));
    a.mode = _u32(d->get_int64("mode"));
    a.linkCount = _u32(d->get_int64("link_count"));
    a.uid = _u32(d->get_int64("uid"));
    a.gid = _u32(d->get_int64("gid"));
    a.flags = _u32(d->get_int64("flags"));
    a.size = d->get_uint64("size");
    a.allocSize = d->get_uint64("alloc_size");
    a.fileID = d->get_uint64("file_id");
    a.parentID = d->get_uint64("parent_id");
    a.accessTime = {d->get_int64("access_sec"), d->get_int64("access_nsec")};
    a.modifyTime = {d->get_int64("modify_sec"), d->get_int64("modify_nsec")};
    a.changeTime = {d->get_int64("change_sec"), d->get_int64("change_nsec")};
    a.birthTime = {d->get_int64("birth_sec"), d->get_int64("birth_nsec")};
    return a;
}

// Writes the same keys parseAttrs reads, so a record survives a round trip; entry_type travels as
// its underlying integer.
ipc_dict QEVFSXPCClient::encodeAttrs(const QEVFSItemAttrs &a) {
    ipc_dict d;
    d.set_int64("entry_type", static_cast<int64_t>(a.entryType));
    d.set_int64("mode", a.mode);
    d.set_int64("link_count", a.linkCount);
    d.set_int64("uid", a.uid);
    d.set_int64("gid", a.gid);
    d.set_int64("flags", a.flags);
    d.set_uint64("size", a.size);
    d.set_uint64("alloc_size", a.allocSize);
    d.set_uint64("file_id", a.fileID);
    d.set_uint64("parent_id", a.parentID);
    d.set_int64("access_sec", a.accessTime.tv_sec);
    d.set_int64("access_nsec", a.accessTime.tv_nsec);
    d.set_int64("modify_sec", a.modifyTime.tv_sec);
    d.set_int64("modify_nsec", a.modifyTime.tv_nsec);
    d.set_int64("change_sec", a.changeTime.tv_sec);
    d.set_int64("change_nsec", a.changeTime.tv_nsec);
    d.set_int64("birth_sec", a.birthTime.tv_sec);
    d.set_int64("birth_nsec", a.birthTime.tv_nsec);
    return d;
}

// Block sizes are narrowed to int32, and a missing fs_type gives an empty string.
QEVFSVolumeStatistics QEVFSXPCClient::volumeStats(uint64_t handle) {
    ipc_dict r = call("volume_stats", [&](ipc_dict &m) { m.set_uint64("volume_handle", handle); });
    QEVFSVolumeStatistics s;
    s.fileSystemType = std::string(r.get_string_or("fs_type", ""));
    s.blockSize = static_cast<int32_t>(r.get_int64("block_size"));
    s.ioSize = static_cast<int32_t>(r.get_int64("io_size"));
    s.totalBlocks = r.get_uint64("total_blocks");
    s.freeBlocks = r.get_uint64("free_blocks");
    s.availableBlocks = r.get_uint64("avail_blocks");
    s.totalBytes = r.get_uint64("total_bytes");
    s.freeBytes = r.get_uint64("free_bytes");
    s.availableBytes = r.get_uint64("avail_bytes");
    s.totalFiles = r.get_uint64("total_files");
    s.freeFiles = r.get_uint64("free_files");
    return s;
}

// The image descriptor is duplicated into the message only when imageFD is non-negative; a failed
// duplication throws from the builder, before sending, and the lock_guard in call still releases
// queue_.
uint64_t QEVFSXPCClient::openVolume(const std::string &plugin, const std::string &config,
                                    int imageFD) {
    ipc_dict r = call("open_volume", [&](ipc_dict &m) {
        m.set_string("plugin_name", plugin);
        m.set_string("config", config);
        if (imageFD >= 0) {
            int rc = m.set_fd_dup("image_fd", imageFD);
            if (rc != 0) {
                throw QEVFSXPCError::posixError(rc, "could not pass the image descriptor");
            }
        }
    });
    // This handle names the backend volume in every later volume request.
    return r.get_uint64("volume_handle");
}

void QEVFSXPCClient::closeVolume(uint64_t handle) {
    call("close_volume", [&](ipc_dict &m) { m.set_uint64("volume_handle", handle); });
}

// Returns the found item's id together with its attributes from the same reply.
std::pair<uint64_t, QEVFSItemAttrs> QEVFSXPCClient::lookup(uint64_t volume, uint64_t parentID,
                                                           const std::string &name) {
    ipc_dict r = call("lookup", [&](ipc_dict &m) {
        m.set_uint64("volume_handle", volume);
        m.set_uint64("parent_id", parentID);
        m.set_string("name", name);
    });
    return {r.get_uint64("item_id"), parseAttrs(r.get_dict("attrs"))};
}

QEVFSItemAttrs QEVFSXPCClient::getAttributes(uint64_t volume, uint64_t itemID) {
    ipc_dict r = call("get_attrs", [&](ipc_dict &m) {
        m.set_uint64("volume_handle", volume);
        m.set_uint64("item_id", itemID);
    });
    return parseAttrs(r.get_dict("attrs"));
}

// Sends the full encoded record plus set_mask, so the service can tell which fields are meant to
// change.
QEVFSItemAttrs QEVFSXPCClient::setAttributes(uint64_t volume, uint64_t itemID,
                                             const QEVFSItemAttrs &attrs, uint64_t setMask) {
    ipc_dict r = call("set_attrs", [&](ipc_dict &m) {
        m.set_uint64("volume_handle", volume);
        m.set_uint64("item_id", itemID);
        ipc_dict encoded = encodeAttrs(attrs);
        // The time bits' own keys, beside the record and at the top level, so
        // the service finds them wherever it reads the change.
        for (ipc_dict *target : {&encoded, &m}) {
            if (setMask & 0x20) {
                target->set_int64("atime_sec", attrs.accessTime.tv_sec);
                target->set_int64("atime_nsec", attrs.accessTime.tv_nsec);
            }
            if (setMask & 0x40) {
                target->set_int64("mtime_sec", attrs.modifyTime.tv_sec);
                target->set_int64("mtime_nsec", attrs.modifyTime.tv_nsec);
            }
        }
        // The record is attached only after the loop, because the loop still writes into it.
        m.set_dict("attrs", std::move(encoded));
        m.set_uint64("set_mask", setMask);
    });
    return parseAttrs(r.get_dict("attrs"));
}

// A reply with no destination gives an empty string, not an error.
std::string QEVFSXPCClient::readSymlink(uint64_t volume, uint64_t itemID) {
    ipc_dict r = call("read_symlink", [&](ipc_dict &m) {
        m.set_uint64("volume_handle", volume);
        m.set_uint64("item_id", itemID);
    });
    return std::string(r.get_string_or("destination", ""));
}

// Fetches one batch of entries starting at cookie; each entry carries the cookie that follows it,
// and the directory's verifier comes back beside the batch.
std::pair<std::vector<QEVFSDirectoryEntry>, uint64_t> QEVFSXPCClient::enumerateDirectory(
    uint64_t volume, uint64_t dirID, uint64_t cookie) {
    qevfs_log(LOG_SUBSYSTEM, LOG_CATEGORY, QEVFS_LOG_DEBUG,
              "enum_dir request volume=%llu directory=%llu cookie=%llu",
              static_cast<unsigned long long>(volume), static_cast<unsigned long long>(dirID),
              static_cast<unsigned long long>(cookie));
    ipc_dict r = call("enum_dir", [&](ipc_dict &m) {
        m.set_uint64("volume_handle", volume);
        m.set_uint64("item_id", dirID);
        m.set_uint64("cookie", cookie);
    });
    std::vector<QEVFSDirectoryEntry> entries;
    if (const ipc_array *list = r.get_array("entries")) {
        for (size_t i = 0; i < list->size(); ++i) {
            const ipc_dict *e = list->get_dict(i);
            // Elements that are not dictionaries are skipped instead of failing the whole batch.
            if (!e) {
                continue;
            }
            QEVFSDirectoryEntry entry;
            entry.name = std::string(e->get_string_or("name", ""));
            entry.entryType = _kind(e->get_int64("entry_type"));
            entry.fileID = e->get_uint64("item_id");
            entry.nextCookie = e->get_uint64("cookie");
            // Attributes are optional per entry; without them the entry keeps default attributes.
            if (const ipc_dict *attrs = e->get_dict("attrs")) {
                entry.attributes = parseAttrs(attrs);
            }
            entries.push_back(std::move(entry));
        }
    }
    qevfs_log(LOG_SUBSYSTEM, LOG_CATEGORY, QEVFS_LOG_DEBUG,
              "enum_dir response volume=%llu directory=%llu cookie=%llu count=%zu",
              static_cast<unsigned long long>(volume), static_cast<unsigned long long>(dirID),
              static_cast<unsigned long long>(cookie), entries.size());
    return {std::move(entries), r.get_uint64("verifier")};
}

// The returned file handle is what readFile, writeFile and closeFile take.
uint64_t QEVFSXPCClient::openFile(uint64_t volume, uint64_t itemID, int32_t mode) {
    ipc_dict r = call("open_file", [&](ipc_dict &m) {
        m.set_uint64("volume_handle", volume);
        m.set_uint64("item_id", itemID);
        m.set_int64("open_mode", mode);
    });
    return r.get_uint64("file_handle");
}

// The length travels as int32; a reply with no data gives empty bytes, and bytes_transferred is
// returned as the service reported it.
std::pair<ipc_bytes, int64_t> QEVFSXPCClient::readFile(uint64_t fileHandle, int64_t offset,
                                                       int32_t length) {
    ipc_dict r = call("read_file", [&](ipc_dict &m) {
        m.set_uint64("file_handle", fileHandle);
        m.set_int64("offset", offset);
        m.set_int64("length", length);
    });
    ipc_bytes data;
    if (const ipc_bytes *d = r.get_data("data")) {
        data = *d;
    }
    return {std::move(data), r.get_int64("bytes_transferred")};
}

// Holds queue_ for the whole exchange: it sends one read per piece, then collects the replies in
// the order they were sent, so each out[i] belongs to the i-th piece. Offset 0, length 150000,
// piece 65536 sends reads at 0, 65536 and 131072 of 65536, 65536 and 18928 bytes.
std::vector<std::pair<ipc_bytes, int64_t>> QEVFSXPCClient::readFilePieces(uint64_t fileHandle,
                                                                          int64_t offset,
                                                                          size_t length,
                                                                          size_t piece) {
    const std::string method = "read_file";
    std::lock_guard lock(queue_);
    ipc_client &connection = _ensureConnected();
    std::vector<uint64_t> tickets;
    int rc = 0;
    for (size_t at = 0; at < length; at += piece) {
        ipc_dict message;
        message.set_string("method", method);
        message.set_uint64("file_handle", fileHandle);
        message.set_int64("offset", offset + static_cast<int64_t>(at));
        // The last piece is shorter: it asks only for what remains of length.
        message.set_int64("length", static_cast<int32_t>(std::min(piece, length - at)));
        uint64_t ticket = 0;
        if ((rc = connection.send_request(message, &ticket)) != 0) {
            break;
        }
        tickets.push_back(ticket);
    }
    // When a send fails, replies to the pieces already sent are forgotten and none is awaited; the
    // saved rc is reported at the end.
    if (rc != 0) {
        for (uint64_t ticket : tickets) {
            connection.forget(ticket);
        }
        tickets.clear();
    }
    std::vector<std::pair<ipc_bytes, int64_t>> out;
    out.reserve(tickets.size());
    for (size_t i = 0; i < tickets.size() && rc == 0; i++) {
        ipc_dict reply;
        rc = connection.wait_reply(tickets[i], std::chrono::seconds(180), &reply);
        // On a service error, later replies are forgotten before `_checkReply` throws with the
        // service's code and message.
        if (rc == 0 && reply.get_int64("error_code") != 0) {
            // The replies still on their way are not wanted any more.
            for (size_t k = i + 1; k < tickets.size(); k++) {
                connection.forget(tickets[k]);
            }
            _checkReply(method, rc, connection, reply);
        }
        if (rc == 0) {
            std::pair<ipc_bytes, int64_t> piece_reply{ipc_bytes(),
                                                      reply.get_int64("bytes_transferred")};
            if (const ipc_bytes *data = reply.get_data("data")) {
                piece_reply.first = *data;
            }
            out.push_back(std::move(piece_reply));
            continue;
        }
        // A transport failure while waiting also forgets the later replies; the nonzero rc then
        // ends the loop.
        for (size_t k = i + 1; k < tickets.size(); k++) {
            connection.forget(tickets[k]);
        }
    }
    if (rc != 0) {
        // There is no reply to check, so the empty dictionary is never read: rc is nonzero and
        // `_checkReply` throws from its transport branches.
        _checkReply(method, rc, connection, ipc_dict());
    }
    return out;
}

// Sends the whole span in one request and returns how many bytes the service says it wrote.
int64_t QEVFSXPCClient::writeFile(uint64_t fileHandle, int64_t offset,
                                  std::span<const uint8_t> data) {
    ipc_dict r = call("write_file", [&](ipc_dict &m) {
        m.set_uint64("file_handle", fileHandle);
        m.set_int64("offset", offset);
        m.set_data("data", data);
    });
    return r.get_int64("bytes_transferred");
}

void QEVFSXPCClient::closeFile(uint64_t fileHandle) {
    call("close_file", [&](ipc_dict &m) { m.set_uint64("file_handle", fileHandle); });
}

// Returns the new item's id and attributes; the kind travels as its underlying integer.
std::pair<uint64_t, QEVFSItemAttrs> QEVFSXPCClient::createItem(uint64_t volume, uint64_t parentID,
                                                               const std::string &name,
                                                               QEVFSEntryKind entryType,
                                                               uint32_t mode) {
    ipc_dict r = call("create_item", [&](ipc_dict &m) {
        m.set_uint64("volume_handle", volume);
        m.set_uint64("parent_id", parentID);
        m.set_string("name", name);
        m.set_int64("entry_type", static_cast<int64_t>(entryType));
        m.set_int64("mode", mode);
    });
    return {r.get_uint64("item_id"), parseAttrs(r.get_dict("attrs"))};
}

// Removal names the entry by parent and name, not by item id.
void QEVFSXPCClient::removeItem(uint64_t volume, uint64_t parentID, const std::string &name) {
    call("remove_item", [&](ipc_dict &m) {
        m.set_uint64("volume_handle", volume);
        m.set_uint64("parent_id", parentID);
        m.set_string("name", name);
    });
}

// The item id travels along with both directory/name pairs, so the service gets the item as well
// as its old and new places.
void QEVFSXPCClient::renameItem(uint64_t volume, uint64_t itemID, uint64_t srcDirID,
                                const std::string &srcName, uint64_t dstDirID,
                                const std::string &dstName) {
    call("rename_item", [&](ipc_dict &m) {
        m.set_uint64("volume_handle", volume);
        m.set_uint64("item_id", itemID);
        m.set_uint64("src_dir_id", srcDirID);
        m.set_string("src_name", srcName);
        m.set_uint64("dst_dir_id", dstDirID);
        m.set_string("dst_name", dstName);
    });
}

// Only the new id comes back; attributes need a separate request.
uint64_t QEVFSXPCClient::createSymlink(uint64_t volume, uint64_t parentID, const std::string &name,
                                       const std::string &target) {
    ipc_dict r = call("create_symlink", [&](ipc_dict &m) {
        m.set_uint64("volume_handle", volume);
        m.set_uint64("parent_id", parentID);
        m.set_string("name", name);
        m.set_string("destination", target);
    });
    return r.get_uint64("item_id");
}

// Adds the name under parentID for the existing item targetItemID and returns the id the service
// reports.
uint64_t QEVFSXPCClient::createHardlink(uint64_t volume, uint64_t targetItemID, uint64_t parentID,
                                        const std::string &name) {
    ipc_dict r = call("create_hardlink", [&](ipc_dict &m) {
        m.set_uint64("volume_handle", volume);
        m.set_uint64("target_item_id", targetItemID);
        m.set_uint64("parent_id", parentID);
        m.set_string("name", name);
    });
    return r.get_uint64("item_id");
}

// Asks the service to flush the volume; success returns nothing, and failures are thrown by
// `_checkReply`.
void QEVFSXPCClient::syncVolume(uint64_t volume) {
    call("sync", [&](ipc_dict &m) { m.set_uint64("volume_handle", volume); });
}
