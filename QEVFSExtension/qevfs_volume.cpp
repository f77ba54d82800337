/*
 * QEVFSVolume serves file-system requests for one volume by forwarding them over an XPC client to
 * a service that holds the volume under a numeric handle. Each request runs under stateLock_
 * through withReconnectedVolume or _oneRequest, which first probe the handle and reopen the volume
 * after a recoverable loss; every reopen raises epoch_. Items record the directory, name and epoch
 * they were found by, so when a restarted service answers ENOENT for an id, _withKnownItem has
 * _reprime look the chain of names up again and retries once. Open files are counted per backend
 * id in held_, with at most one service read handle and one write handle each, which read and
 * write try before opening a handle of their own.
 */
#include "qevfs_volume.h"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "log/qevfs_log.h"

namespace {

constexpr const char *LOG_SUBSYSTEM = "local.qevfs.extension";
constexpr const char *LOG_CATEGORY = "Volume";

// Codes that mean the connection broke (broken pipe, aborted, reset, not connected); a remote or
// posix error carrying one of them is treated like a lost connection.
bool _recoverable_code(int code) {
    auto c = static_cast<unsigned>(code);
    return c == static_cast<unsigned>(EPIPE) || c == static_cast<unsigned>(ECONNABORTED) ||
           c == static_cast<unsigned>(ECONNRESET) || c == static_cast<unsigned>(ENOTCONN);
}

// Null when the item is not a QEVFSItem; every caller answers such an item with EINVAL.
std::shared_ptr<QEVFSItem> _item(const std::shared_ptr<FSItem> &item) {
    return std::dynamic_pointer_cast<QEVFSItem>(item);
}

FSError _einval() {
    return FSError::posix(EINVAL);
}
FSError _erofs() {
    return FSError::posix(EROFS);
}

template <typename T>
FSResult<T> _fail(const FSError &e) {
    return FSResult<T>::failure(e);
}

// Backend id 0 is the volume's root: activate asks for the attributes of id 0 and _reprime stops
// walking at it.
std::shared_ptr<QEVFSItem> _make_item(uint64_t backendID, const QEVFSItemAttrs &attrs) {
    FSItemAttributes converted = makeFSAttributes(attrs);
    return std::make_shared<QEVFSItem>(backendID, converted.type, converted);
}

}  // namespace

QEVFSVolume::QEVFSVolume(QEVFSVolumeSetup setup)
    : volumeID(std::move(setup.volumeID)),
      volumeName(std::move(setup.volumeName)),
      pluginName(std::move(setup.pluginName)),
      volumeConfig(std::move(setup.volumeConfig)),
      readOnly(setup.readOnly),
      volumeHandle_(setup.volumeHandle),
      xpcClient_(std::move(setup.xpcClient)),
      onDeactivation_(std::move(setup.onDeactivation)),
      onHandleChange_(std::move(setup.onHandleChange)),
      cachedStats_(std::move(setup.cachedStats)) {
    // Every capability is the same for all volumes except hard links, which come from the setup.
    auto &c = capabilities_;
    c.supportsPersistentObjectIDs = true;
    c.supportsSymbolicLinks = true;
    c.supportsHardLinks = setup.supportsHardLinks;
    c.doesNotSupportRootTimes = true;
    c.supportsFastStatFS = true;
    c.supports2TBFiles = true;
    c.supportsHiddenFiles = true;
    c.supports64BitObjectIDs = true;
    c.caseFormat = 2;
}

// Connection-level kinds and a stale volume handle are recoverable, so the caller reopens and may
// retry. A remote or posix error counts only when its code is a broken-connection code. A timeout
// never counts, so a slow request is reported rather than resent after a reopen.
bool QEVFSVolume::isRecoverableBackendFailure(const QEVFSXPCError &error) {
    switch (error.kind()) {
        case QEVFSXPCError::Kind::connectionFailed:
        case QEVFSXPCError::Kind::invalidReply:
        case QEVFSXPCError::Kind::disconnected:
        case QEVFSXPCError::Kind::invalidVolumeHandle:
            return true;
        case QEVFSXPCError::Kind::remoteError:
        case QEVFSXPCError::Kind::posix:
            return _recoverable_code(error.code());
        case QEVFSXPCError::Kind::timeout:
            return false;
    }
    // Reached only for a kind value outside the listed enumerators.
    return false;
}

// Called with stateLock_ held. On success volumeHandle_, epoch_ and the handle callback all
// change; when openVolume throws, the error reaches the caller and the old handle and epoch stay
// as they were.
void QEVFSVolume::_reopenLocked() {
    uint64_t old = volumeHandle_.load();
    // The old backend volume may still be open in a live service (only the
    // connection was lost); the service refuses to open the same source
    // twice, so it is closed first. Once the connection that opened it is
    // gone, any client may close it; a service that restarted answers
    // "invalid volume handle", which is fine.
    bool closed = false, belongs_to_other = false;
    try {
        xpcClient_->closeVolume(old);
        closed = true;
    } catch (const QEVFSXPCError &e) {
        belongs_to_other = e.kind() == QEVFSXPCError::Kind::posix && e.code() == EPERM &&
                           e.message() == "volume handle belongs to another XPC peer";
    }
    // The connection is dropped whether or not the close worked; the open below is the next
    // request made.
    xpcClient_->disconnect();
    // The service detaches a departed connection's volumes shortly after it
    // notices the departure; wait a bounded time for that.
    for (int attempt = 0; !closed && belongs_to_other && attempt < 40; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        try {
            xpcClient_->closeVolume(old);
            closed = true;
        } catch (const QEVFSXPCError &e) {
            belongs_to_other = e.kind() == QEVFSXPCError::Kind::posix && e.code() == EPERM &&
                               e.message() == "volume handle belongs to another XPC peer";
        }
    }
    uint64_t handle = xpcClient_->openVolume(pluginName, volumeConfig);
    volumeHandle_.store(handle);
    // Makes every origin recorded before this point stale, which lets _withKnownItem tell an id
    // the new service never saw from a name that is really gone.
    epoch_.fetch_add(1);
    if (onHandleChange_) {
        onHandleChange_(handle);
    }
}

// Every guarded operation costs this extra volumeStats round trip. A healthy answer returns at
// once; an error that is not recoverable, such as a timeout, propagates unchanged to the
// operation's caller.
void QEVFSVolume::reconnectIfNeededLocked() {
    try {
        xpcClient_->volumeStats(volumeHandle_.load());
        return;
    } catch (const QEVFSXPCError &e) {
        if (!isRecoverableBackendFailure(e)) {
            throw;
        }
    }
    qevfs_log(LOG_SUBSYSTEM, LOG_CATEGORY, QEVFS_LOG_ERROR,
              "Reopening volume after backend handle loss");
    _reopenLocked();
}

// The lock is held across probe, operation, reopen and retry, so no guarded request runs with a
// handle that a reopen is replacing. The operation is run at most twice; a failure on the retry
// propagates. Lambdas must load volumeHandle_ inside themselves so the retry uses the new handle.
template <typename F>
auto QEVFSVolume::withReconnectedVolume(F operation) -> decltype(operation()) {
    std::lock_guard lock(stateLock_);
    reconnectIfNeededLocked();
    try {
        return operation();
    } catch (const QEVFSXPCError &e) {
        if (!isRecoverableBackendFailure(e)) {
            throw;
        }
    }
    qevfs_log(LOG_SUBSYSTEM, LOG_CATEGORY, QEVFS_LOG_ERROR,
              "Retrying volume operation after backend connection loss");
    _reopenLocked();
    return operation();
}

// Same lock and probe as withReconnectedVolume but with no retry after a failure: a change whose
// reply was lost is not sent again on a new connection.
template <typename F>
auto QEVFSVolume::_oneRequest(F operation) -> decltype(operation()) {
    std::lock_guard lock(stateLock_);
    reconnectIfNeededLocked();
    return operation();
}

// The recorded directory, name and current epoch are what _reprime uses to make the service know
// this id again after a reopen.
std::shared_ptr<QEVFSItem> QEVFSVolume::_found(uint64_t id, const QEVFSItemAttrs &attrs,
                                               const std::shared_ptr<QEVFSItem> &directory,
                                               const std::string &name) {
    auto item = _make_item(id, attrs);
    item->setOrigin({directory, name, epoch_.load()});
    return item;
}

// Returns true when every stale link from the root down to the item has been looked up again and
// still names the same id. A missing directory, a chain over 4096 links (a cycle guard) or a
// failed lookup gives false.
bool QEVFSVolume::_reprime(const std::shared_ptr<QEVFSItem> &item) {
    std::vector<std::shared_ptr<QEVFSItem>> chain;
    // The root (id 0) never enters the chain; an item whose origin has no directory fails before
    // the root is reached.
    for (std::shared_ptr<QEVFSItem> at = item; at->backendID != 0;) {
        chain.push_back(at);
        at = at->getOrigin().directory;
        if (!at || chain.size() > 4096) {
            return false;
        }
    }
    uint64_t epoch = epoch_.load();
    // Walks from the root end down, so each directory is known again before its entry is looked up
    // in it. Example: for /a/b with both stale, the chain is [b, a]; a is looked up by name in the
    // root first, then b by name in a.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        QEVFSItem::origin o = (*it)->getOrigin();
        if (o.epoch == epoch) {
            continue;
        }
        try {
            auto found = withReconnectedVolume([&] {
                return xpcClient_->lookup(volumeHandle_.load(), o.directory->backendID, o.name);
            });
            // The lookup is what makes the service know the id; the epoch is raised only when the
            // same id answers.
            if (found.first != (*it)->backendID) {
                return false;  // the name now stands for another item
            }
        } catch (const QEVFSXPCError &) {
            return false;
        }
        (*it)->setEpoch(epoch);
    }
    return true;
}

// Runs call once; a retry happens only for a posix ENOENT about a non-root item whose origin
// predates the last reopen and whose chain _reprime restores. Any other failure, including a
// failed reprime, rethrows the original error.
template <typename F>
auto QEVFSVolume::_withKnownItem(const std::shared_ptr<QEVFSItem> &item, F call)
    -> decltype(call()) {
    try {
        return call();
    } catch (const QEVFSXPCError &e) {
        // A restarted service knows no item ids until they are looked up again.
        if (e.kind() != QEVFSXPCError::Kind::posix || e.code() != ENOENT || !item ||
            item->backendID == 0 || item->getOrigin().epoch >= epoch_.load() || !_reprime(item)) {
            throw;
        }
    }
    return call();
}

// A successful answer refreshes the cache; on any XPC error the cached values are reported,
// initially those given in the setup. The cache has its own lock, taken after stateLock_ has been
// released.
FSStatFSResult QEVFSVolume::volumeStatistics() {
    FSStatFSResult result;
    result.fileSystemTypeName = fileSystemTypeName;
    try {
        QEVFSVolumeStatistics stats =
            withReconnectedVolume([&] { return xpcClient_->volumeStats(volumeHandle_.load()); });
        std::lock_guard lock(statsLock_);
        cachedStats_ = stats;
    } catch (const QEVFSXPCError &) {
        // The last statistics answer while the service cannot.
    }
    QEVFSVolumeStatistics s;
    {
        std::lock_guard lock(statsLock_);
        s = cachedStats_;
    }
    // A negative size from the service is reported as 0 rather than wrapped.
    result.blockSize = s.blockSize > 0 ? static_cast<uint64_t>(s.blockSize) : 0;
    result.ioSize = s.ioSize > 0 ? static_cast<uint64_t>(s.ioSize) : 0;
    result.totalBlocks = s.totalBlocks;
    result.freeBlocks = s.freeBlocks;
    result.availableBlocks = s.availableBlocks;
    // Clamped to 0 when the service reports more free blocks than total ones.
    result.usedBlocks = s.totalBlocks >= s.freeBlocks ? s.totalBlocks - s.freeBlocks : 0;
    result.totalBytes = s.totalBytes;
    result.freeBytes = s.freeBytes;
    result.availableBytes = s.availableBytes;
    uint64_t used_bytes;
    // Saturates instead of wrapping: 2^40 used blocks of 2^30 bytes would be 2^70 bytes, so
    // UINT64_MAX is reported.
    result.usedBytes = __builtin_mul_overflow(result.usedBlocks, result.blockSize, &used_bytes)
                           ? UINT64_MAX
                           : used_bytes;
    result.totalFiles = s.totalFiles;
    result.freeFiles = s.freeFiles;
    result.fileSystemSubType = 0;
    return result;
}

// The root item gets backend id 0 and no origin; failures are mapped to FSError rather than
// thrown.
FSResult<std::shared_ptr<FSItem>> QEVFSVolume::activate(const FSTaskOptions &) {
    try {
        QEVFSItemAttrs attrs = withReconnectedVolume(
            [&] { return xpcClient_->getAttributes(volumeHandle_.load(), 0); });
        FSResult<std::shared_ptr<FSItem>> r;
        r.value = _make_item(0, attrs);
        return r;
    } catch (const QEVFSXPCError &e) {
        return _fail<std::shared_ptr<FSItem>>(e.toFSError());
    }
}

// Once the backend volume is marked closed, further calls succeed without a request.
FSStatus QEVFSVolume::deactivate() {
    if (!backendVolumeIsOpen_.load()) {
        return std::nullopt;
    }
    try {
        xpcClient_->closeVolume(volumeHandle_.load());
    } catch (const QEVFSXPCError &e) {
        // A recoverable failure means the handle or connection is already gone, so the volume
        // counts as closed; any other error leaves it marked open and skips the deactivation
        // callback.
        if (!isRecoverableBackendFailure(e)) {
            return e.toFSError();
        }
        qevfs_log(LOG_SUBSYSTEM, LOG_CATEGORY, QEVFS_LOG_INFO,
                  "Backend volume was already closed during deactivation");
    }
    backendVolumeIsOpen_.store(false);
    if (onDeactivation_) {
        onDeactivation_();
    }
    return std::nullopt;
}

// Goes through _oneRequest, so a sync lost with the connection is reported, not resent.
FSStatus QEVFSVolume::synchronize() {
    try {
        _oneRequest([&] { xpcClient_->syncVolume(volumeHandle_.load()); });
        return std::nullopt;
    } catch (const QEVFSXPCError &e) {
        return e.toFSError();
    }
}

// Returns the item found under name in directory, recording that pair as the item's origin.
FSResult<FSVolume::ItemAndName> QEVFSVolume::lookupItem(const FSFileName &name,
                                                        const std::shared_ptr<FSItem> &directory) {
    auto dir = _item(directory);
    auto text = fileNameString(name);
    if (!dir || !text) {
        qevfs_log(LOG_SUBSYSTEM, LOG_CATEGORY, QEVFS_LOG_ERROR,
                  "lookup rejected: invalid directory or name");
        return _fail<ItemAndName>(_einval());
    }
    qevfs_log(LOG_SUBSYSTEM, LOG_CATEGORY, QEVFS_LOG_DEBUG, "lookup parent=%llu name=%s",
              static_cast<unsigned long long>(dir->backendID), text->c_str());
    try {
        // Two layers: withReconnectedVolume covers a lost connection, _withKnownItem covers a
        // directory id the service has forgotten since the last reopen.
        auto [id, attrs] = _withKnownItem(dir, [&] {
            return withReconnectedVolume(
                [&] { return xpcClient_->lookup(volumeHandle_.load(), dir->backendID, *text); });
        });
        FSResult<ItemAndName> r;
        r.value = {_found(id, attrs, dir, *text), FSFileName(*text)};
        return r;
    } catch (const QEVFSXPCError &e) {
        // A missing name is the common answer of a lookup, not worth an error line.
        qevfs_log(LOG_SUBSYSTEM, LOG_CATEGORY,
                  e.code() == ENOENT ? QEVFS_LOG_DEBUG : QEVFS_LOG_ERROR,
                  "lookup failed parent=%llu name=%s error=%s",
                  static_cast<unsigned long long>(dir->backendID), text->c_str(),
                  e.description().c_str());
        return _fail<ItemAndName>(e.toFSError());
    }
}

// Fetches fresh attributes, retrying through both recovery layers.
FSResult<FSItemAttributes> QEVFSVolume::getAttributes(const FSItemGetAttributesRequest &,
                                                      const std::shared_ptr<FSItem> &item) {
    auto it = _item(item);
    if (!it) {
        return _fail<FSItemAttributes>(_einval());
    }
    try {
        QEVFSItemAttrs attrs = _withKnownItem(it, [&] {
            return withReconnectedVolume(
                [&] { return xpcClient_->getAttributes(volumeHandle_.load(), it->backendID); });
        });
        FSItemAttributes converted = makeFSAttributes(attrs);
        // The item keeps the fetched attributes, which enumerateDirectory later reads through
        // currentAttributes for "." and "..".
        it->update(converted.type, converted);
        FSResult<FSItemAttributes> r;
        r.value = converted;
        return r;
    } catch (const QEVFSXPCError &e) {
        qevfs_log(LOG_SUBSYSTEM, LOG_CATEGORY, QEVFS_LOG_ERROR,
                  "attributes failed id=%llu error=%s",
                  static_cast<unsigned long long>(it->backendID), e.description().c_str());
        return _fail<FSItemAttributes>(e.toFSError());
    }
}

// Only fields marked valid in the request are copied and flagged in the mask; the others in attrs
// are not meant to be read. A request with no valid field is still sent, with mask 0.
FSResult<FSItemAttributes> QEVFSVolume::setAttributes(const FSItemSetAttributesRequest &request,
                                                      const std::shared_ptr<FSItem> &item) {
    if (readOnly) {
        return _fail<FSItemAttributes>(_erofs());
    }
    auto it = _item(item);
    if (!it) {
        return _fail<FSItemAttributes>(_einval());
    }
    QEVFSItemAttrs attrs;
    uint64_t mask = 0;
    if (request.isValid(FSItemAttributeSize)) {
        attrs.size = request.size;
        mask |= QEVFS_SET_SIZE;
    }
    if (request.isValid(FSItemAttributeMode)) {
        attrs.mode = request.mode;
        mask |= QEVFS_SET_MODE;
    }
    if (request.isValid(FSItemAttributeUID)) {
        attrs.uid = request.uid;
        mask |= QEVFS_SET_UID;
    }
    if (request.isValid(FSItemAttributeGID)) {
        attrs.gid = request.gid;
        mask |= QEVFS_SET_GID;
    }
    if (request.isValid(FSItemAttributeFlags)) {
        attrs.flags = request.flags;
        mask |= QEVFS_SET_FLAGS;
    }
    // Times are changes like any other: dropping them would report success
    // for a change that never happened.
    if (request.isValid(FSItemAttributeAccessTime)) {
        attrs.accessTime = request.accessTime;
        mask |= QEVFS_SET_ACCESS_TIME;
    }
    if (request.isValid(FSItemAttributeModifyTime)) {
        attrs.modifyTime = request.modifyTime;
        mask |= QEVFS_SET_MODIFY_TIME;
    }
    try {
        QEVFSItemAttrs reply = _withKnownItem(it, [&] {
            // A change goes through _oneRequest and is never resent after a lost connection;
            // _withKnownItem repeats it only after an ENOENT, which means it was not applied.
            return _oneRequest([&] {
                return xpcClient_->setAttributes(volumeHandle_.load(), it->backendID, attrs, mask);
            });
        });
        FSResult<FSItemAttributes> r;
        r.value = makeFSAttributes(reply);
        return r;
    } catch (const QEVFSXPCError &e) {
        return _fail<FSItemAttributes>(e.toFSError());
    }
}

FSResult<FSFileName> QEVFSVolume::readSymbolicLink(const std::shared_ptr<FSItem> &item) {
    auto it = _item(item);
    if (!it) {
        return _fail<FSFileName>(_einval());
    }
    try {
        std::string target = _withKnownItem(it, [&] {
            return withReconnectedVolume(
                [&] { return xpcClient_->readSymlink(volumeHandle_.load(), it->backendID); });
        });
        FSResult<FSFileName> r;
        r.value = FSFileName(target);
        return r;
    } catch (const QEVFSXPCError &e) {
        return _fail<FSFileName>(e.toFSError());
    }
}

// Creates the entry with a mode, then applies any requested size, mode or owner the service did
// not already store, in one follow-up request.
FSResult<FSVolume::ItemAndName> QEVFSVolume::createItem(
    const FSFileName &name, FSItemType type, const std::shared_ptr<FSItem> &directory,
    const FSItemSetAttributesRequest &attributes) {
    if (readOnly) {
        qevfs_log(LOG_SUBSYSTEM, LOG_CATEGORY, QEVFS_LOG_INFO, "[QEVFS] create rejected read-only");
        return _fail<ItemAndName>(_erofs());
    }
    auto dir = _item(directory);
    auto text = fileNameString(name);
    if (!dir || !text) {
        qevfs_log(LOG_SUBSYSTEM, LOG_CATEGORY, QEVFS_LOG_INFO,
                  "[QEVFS] create rejected invalid directory or name");
        return _fail<ItemAndName>(_einval());
    }
    // Item types the service has no entry kind for are rejected with EINVAL before any request.
    auto kind = qevfs_entry_kind_for_type(type);
    if (!kind) {
        return _fail<ItemAndName>(_einval());
    }
    // Without a requested mode, directories get 0755 and other items 0644.
    uint32_t mode = attributes.isValid(FSItemAttributeMode)
                        ? attributes.mode
                        : (type == FSItemType::directory ? 0755u : 0644u);
    try {
        auto [id, attrs] = _withKnownItem(dir, [&] {
            return _oneRequest([&] {
                return xpcClient_->createItem(volumeHandle_.load(), dir->backendID, *text, *kind,
                                              mode);
            });
        });
        // The follow-up carries only what the new item does not have yet: as
        // a rule the mode was stored by the create and the owner is the
        // service's user, and a follow-up that changes nothing costs a request
        // and a synchronous write.
        uint64_t mask = 0;
        if (attributes.isValid(FSItemAttributeSize) && attrs.size != attributes.size) {
            attrs.size = attributes.size;
            mask |= QEVFS_SET_SIZE;
        }
        // Only the permission bits are compared and sent: a requested 0100644 against a stored
        // 0644 needs no follow-up.
        if (attributes.isValid(FSItemAttributeMode) &&
            (attrs.mode & 07777) != (attributes.mode & 07777)) {
            attrs.mode = attributes.mode & 07777;
            mask |= QEVFS_SET_MODE;
        }
        if (attributes.isValid(FSItemAttributeUID) && attrs.uid != attributes.uid) {
            attrs.uid = attributes.uid;
            mask |= QEVFS_SET_UID;
        }
        if (attributes.isValid(FSItemAttributeGID) && attrs.gid != attributes.gid) {
            attrs.gid = attributes.gid;
            mask |= QEVFS_SET_GID;
        }
        if (mask != 0) {
            // A copy, because a lambda cannot capture a structured binding before C++20.
            uint64_t new_id = id;
            attrs = _oneRequest([&] {
                return xpcClient_->setAttributes(volumeHandle_.load(), new_id, attrs, mask);
            });
        }
        FSResult<ItemAndName> r;
        r.value = {_found(id, attrs, dir, *text), FSFileName(*text)};
        return r;
    } catch (const QEVFSXPCError &e) {
        qevfs_log(LOG_SUBSYSTEM, LOG_CATEGORY, QEVFS_LOG_ERROR,
                  "create failed parent=%llu name=%s error=%s",
                  static_cast<unsigned long long>(dir->backendID), text->c_str(),
                  e.description().c_str());
        return _fail<ItemAndName>(e.toFSError());
    }
}

// Creates the link; only the requested uid and gid are applied afterwards, and the attributes
// returned come from that follow-up or, if there is none, from a separate retryable fetch.
FSResult<FSVolume::ItemAndName> QEVFSVolume::createSymbolicLink(
    const FSFileName &name, const std::shared_ptr<FSItem> &directory,
    const FSItemSetAttributesRequest &attributes, const FSFileName &contents) {
    if (readOnly) {
        return _fail<ItemAndName>(_erofs());
    }
    auto dir = _item(directory);
    auto text = fileNameString(name);
    auto target = fileNameString(contents);
    if (!dir || !text || !target) {
        return _fail<ItemAndName>(_einval());
    }
    try {
        uint64_t id = _withKnownItem(dir, [&] {
            return _oneRequest([&] {
                return xpcClient_->createSymlink(volumeHandle_.load(), dir->backendID, *text,
                                                 *target);
            });
        });
        // A link made for another user than the service's is theirs: the
        // owner asked for goes in one follow-up, whose reply has the link's
        // attributes.
        QEVFSItemAttrs owner;
        uint64_t mask = 0;
        if (attributes.isValid(FSItemAttributeUID)) {
            owner.uid = attributes.uid;
            mask |= QEVFS_SET_UID;
        }
        if (attributes.isValid(FSItemAttributeGID)) {
            owner.gid = attributes.gid;
            mask |= QEVFS_SET_GID;
        }
        QEVFSItemAttrs attrs =
            mask != 0 ? _oneRequest([&] {
                return xpcClient_->setAttributes(volumeHandle_.load(), id, owner, mask);
            })
                      : withReconnectedVolume(
                            [&] { return xpcClient_->getAttributes(volumeHandle_.load(), id); });
        FSResult<ItemAndName> r;
        r.value = {_found(id, attrs, dir, *text), FSFileName(*text)};
        return r;
    } catch (const QEVFSXPCError &e) {
        return _fail<ItemAndName>(e.toFSError());
    }
}

// _withKnownItem reprimes the linked item, not the directory; the name given is returned as the
// link's name.
FSResult<FSFileName> QEVFSVolume::createLink(const std::shared_ptr<FSItem> &item,
                                             const FSFileName &name,
                                             const std::shared_ptr<FSItem> &directory) {
    if (readOnly) {
        return _fail<FSFileName>(_erofs());
    }
    auto it = _item(item);
    auto dir = _item(directory);
    auto text = fileNameString(name);
    if (!it || !dir || !text) {
        return _fail<FSFileName>(_einval());
    }
    try {
        _withKnownItem(it, [&] {
            return _oneRequest([&] {
                return xpcClient_->createHardlink(volumeHandle_.load(), it->backendID,
                                                  dir->backendID, *text);
            });
        });
        FSResult<FSFileName> r;
        r.value = FSFileName(*text);
        return r;
    } catch (const QEVFSXPCError &e) {
        return _fail<FSFileName>(e.toFSError());
    }
}

// The item argument is not consulted; the service removes whatever the name stands for in the
// directory.
FSStatus QEVFSVolume::removeItem(const std::shared_ptr<FSItem> &, const FSFileName &name,
                                 const std::shared_ptr<FSItem> &directory) {
    if (readOnly) {
        return _erofs();
    }
    auto dir = _item(directory);
    auto text = fileNameString(name);
    if (!dir || !text) {
        return _einval();
    }
    try {
        _withKnownItem(dir, [&] {
            _oneRequest(
                [&] { xpcClient_->removeItem(volumeHandle_.load(), dir->backendID, *text); });
        });
        return std::nullopt;
    } catch (const QEVFSXPCError &e) {
        return e.toFSError();
    }
}

// Only the source directory is reprimed on ENOENT; the destination's name is returned on success.
FSResult<FSFileName> QEVFSVolume::renameItem(const std::shared_ptr<FSItem> &item,
                                             const std::shared_ptr<FSItem> &sourceDirectory,
                                             const FSFileName &sourceName,
                                             const FSFileName &destinationName,
                                             const std::shared_ptr<FSItem> &destinationDirectory,
                                             const std::shared_ptr<FSItem> &) {
    if (readOnly) {
        return _fail<FSFileName>(_erofs());
    }
    auto it = _item(item);
    auto src = _item(sourceDirectory);
    auto dst = _item(destinationDirectory);
    auto src_name = fileNameString(sourceName);
    auto dst_name = fileNameString(destinationName);
    if (!it || !src || !dst || !src_name || !dst_name) {
        return _fail<FSFileName>(_einval());
    }
    try {
        _withKnownItem(src, [&] {
            _oneRequest([&] {
                xpcClient_->renameItem(volumeHandle_.load(), it->backendID, src->backendID,
                                       *src_name, dst->backendID, *dst_name);
            });
        });
        FSResult<FSFileName> r;
        r.value = FSFileName(*dst_name);
        return r;
    } catch (const QEVFSXPCError &e) {
        qevfs_log(LOG_SUBSYSTEM, LOG_CATEGORY, QEVFS_LOG_ERROR, "rename failed item=%llu error=%s",
                  static_cast<unsigned long long>(it->backendID), e.description().c_str());
        return _fail<FSFileName>(e.toFSError());
    }
}

// The result carries the verifier to continue with: the caller's own when the packer fills before
// the service is asked, the service's after a listing. The caller's verifier is never sent to the
// service.
FSResult<uint64_t> QEVFSVolume::enumerateDirectory(const std::shared_ptr<FSItem> &directory,
                                                   uint64_t cookie, uint64_t verifier,
                                                   const FSItemGetAttributesRequest *attributes,
                                                   FSDirectoryEntryPacker &packer) {
    FSResult<uint64_t> r;
    r.value = verifier;
    auto dir = _item(directory);
    if (!dir) {
        r.error = _einval();
        return r;
    }
    // Both listing modes number their entries the same way ("." 0, ".." 1,
    // then the service's cookies plus 2): the kernel may switch between them
    // within one listing and continue from a cookie the other mode handed out.
    constexpr uint64_t offset = QEVFS_DIRECTORY_COOKIE_OFFSET;
    // A cookie k at or above offset resumes the service at k − offset; 0 and 1 start it at 0,
    // after "." (next cookie 1) and ".." (next cookie 2) as still needed.
    uint64_t service_cookie = cookie < offset ? 0 : cookie - offset;
    FSItemAttributes dir_attrs = dir->currentAttributes();
    // Packing stops at the first entry the packer refuses; the result is still a success, and the
    // caller continues from the last cookie it accepted.
    if (cookie == 0 && !packer.packEntry(FSFileName("."), FSItemType::directory, dir_attrs.fileID,
                                         1, nullptr, nullptr)) {
        return r;
    }
    if (cookie <= 1) {
        // The root's parent is reported as the root itself; other directories use the parent id in
        // their cached attributes.
        uint64_t parent = dir->backendID == 0 ? FS_ITEM_ROOT_DIRECTORY : dir_attrs.parentID;
        if (!packer.packEntry(FSFileName(".."), FSItemType::directory, parent, 2, nullptr,
                              nullptr)) {
            return r;
        }
    }
    try {
        auto [entries, service_verifier] = _withKnownItem(dir, [&] {
            return withReconnectedVolume([&] {
                return xpcClient_->enumerateDirectory(volumeHandle_.load(), dir->backendID,
                                                      service_cookie);
            });
        });
        for (const auto &entry : entries) {
            FSItemAttributes converted;
            std::shared_ptr<FSItem> item;
            const FSItemAttributes *attrs = nullptr;
            // Items are made only when the caller asked for attributes and the service sent them;
            // they get an origin with the current epoch.
            if (attributes && entry.attributes) {
                converted = makeFSAttributes(*entry.attributes);
                auto made = std::make_shared<QEVFSItem>(entry.fileID, converted.type, converted);
                made->setOrigin({dir, entry.name, epoch_.load()});
                item = made;
                attrs = &converted;
            }
            if (!packer.packEntry(FSFileName(entry.name), qevfs_item_type(entry.entryType),
                                  entry.fileID + 2, entry.nextCookie + offset, attrs, item)) {
                break;
            }
        }
        r.value = service_verifier;
        return r;
    } catch (const QEVFSXPCError &e) {
        r.error = e.toFSError();
        return r;
    }
}

// Rebuilds an item from a listed entry: ids at or below the root directory's are refused and the
// others lose the shift of 2 added while listing.
std::shared_ptr<FSItem> QEVFSVolume::itemForListedEntry(const std::shared_ptr<FSItem> &directory,
                                                        const FSFileName &name,
                                                        const FSItemAttributes &attributes) {
    auto dir = _item(directory);
    auto text = fileNameString(name);
    if (!dir || !text || attributes.fileID <= FS_ITEM_ROOT_DIRECTORY) {
        return nullptr;
    }
    auto made = std::make_shared<QEVFSItem>(attributes.fileID - 2, attributes.type, attributes);
    // Epoch 0: the listing may be older than the last reopen, so a service
    // that no longer knows the id is shown the item again by its name.
    made->setOrigin({dir, std::move(*text), 0});
    return made;
}

// Copies at most buffer.size() bytes. A held handle is tried first with one batched request; if
// that fails, it is dropped and closed, and the file is read on a handle of its own, one piece per
// request. Bytes read before a later error are still copied and counted alongside the error.
FSResult<size_t> QEVFSVolume::read(const std::shared_ptr<FSItem> &item, uint64_t offset,
                                   size_t length, std::span<uint8_t> buffer) {
    FSResult<size_t> r;
    auto it = _item(item);
    if (!it) {
        r.error = _einval();
        return r;
    }
    std::vector<uint8_t> accumulator;
    accumulator.reserve(length);
    if (uint64_t held = _heldHandle(it->backendID, false); held != 0) {
        FSResult<size_t> quick = _readWith(held, offset, length, accumulator);
        if (quick.ok()) {
            size_t copy = std::min(accumulator.size(), buffer.size());
            std::copy_n(accumulator.begin(), copy, buffer.begin());
            quick.value = copy;
            return quick;
        }
        _dropHeld(it->backendID, held);
        accumulator.clear();
    }
    uint64_t handle;
    try {
        handle = _withKnownItem(it, [&] {
            return withReconnectedVolume([&] {
                return xpcClient_->openFile(volumeHandle_.load(), it->backendID, O_RDONLY);
            });
        });
    } catch (const QEVFSXPCError &e) {
        r.error = e.toFSError();
        return r;
    }
    bool open = true;
    size_t total = 0;
    // Each piece runs under stateLock_ without the reconnect probe. A piece shorter than asked for
    // means end of file and ends the loop: for length 2.5 pieces whose second reply is 100 bytes
    // short, total is two full pieces less 100 and the third is never asked for.
    while (total < length) {
        size_t piece = std::min(length - total, QEVFS_READ_PIECE);
        int64_t at = static_cast<int64_t>(offset + total);
        std::pair<ipc_bytes, int64_t> reply;
        try {
            std::lock_guard lock(stateLock_);
            reply = xpcClient_->readFile(handle, at, static_cast<int32_t>(piece));
        } catch (const QEVFSXPCError &first) {
            if (!isRecoverableBackendFailure(first)) {
                r.error = first.toFSError();
                break;
            }
            // The broken handle is closed as best it can be; open goes false so it is not closed
            // again if reopening fails.
            try {
                std::lock_guard lock(stateLock_);
                xpcClient_->closeFile(handle);
            } catch (const QEVFSXPCError &) {
            }
            open = false;
            try {
                handle = _withKnownItem(it, [&] {
                    return withReconnectedVolume([&] {
                        return xpcClient_->openFile(volumeHandle_.load(), it->backendID, O_RDONLY);
                    });
                });
                open = true;
                std::lock_guard lock(stateLock_);
                reply = xpcClient_->readFile(handle, at, static_cast<int32_t>(piece));
            } catch (const QEVFSXPCError &second) {
                r.error = second.toFSError();
                break;
            }
        }
        int64_t n = reply.second;
        // A count below 0, above the piece asked for, or different from the bytes carried cannot
        // be true and becomes EIO.
        if (n < 0 || static_cast<uint64_t>(n) > piece ||
            reply.first.size() != static_cast<uint64_t>(n)) {
            r.error = FSError::posix(EIO);
            break;
        }
        accumulator.insert(accumulator.end(), reply.first.begin(), reply.first.end());
        total += static_cast<size_t>(n);
        if (static_cast<size_t>(n) < piece) {
            break;
        }
    }
    if (open) {
        try {
            xpcClient_->closeFile(handle);
        } catch (const QEVFSXPCError &) {
        }
    }
    size_t copy = std::min(accumulator.size(), buffer.size());
    std::copy_n(accumulator.begin(), copy, buffer.begin());
    r.value = copy;
    return r;
}

// A held write handle is tried first; an error or a count outside what was sent drops that handle
// and the data is written again through a newly opened handle, with no retry after a connection
// loss.
FSResult<size_t> QEVFSVolume::write(std::span<const uint8_t> contents,
                                    const std::shared_ptr<FSItem> &item, uint64_t offset) {
    FSResult<size_t> r;
    if (readOnly) {
        r.error = _erofs();
        return r;
    }
    auto it = _item(item);
    if (!it) {
        r.error = _einval();
        return r;
    }
    if (uint64_t held = _heldHandle(it->backendID, true); held != 0) {
        try {
            int64_t n = xpcClient_->writeFile(held, static_cast<int64_t>(offset), contents);
            if (n >= 0 && static_cast<uint64_t>(n) <= contents.size()) {
                r.value = static_cast<size_t>(n);
                return r;
            }
        } catch (const QEVFSXPCError &) {
        }
        _dropHeld(it->backendID, held);
    }
    uint64_t handle;
    try {
        handle = _withKnownItem(it, [&] {
            return withReconnectedVolume(
                [&] { return xpcClient_->openFile(volumeHandle_.load(), it->backendID, O_RDWR); });
        });
    } catch (const QEVFSXPCError &e) {
        r.error = e.toFSError();
        return r;
    }
    try {
        int64_t n = xpcClient_->writeFile(handle, static_cast<int64_t>(offset), contents);
        // A count outside what was sent cannot be true; it is not passed on.
        if (n < 0 || static_cast<uint64_t>(n) > contents.size()) {
            r.error = FSError::posix(EIO);
        } else {
            r.value = static_cast<size_t>(n);
        }
    } catch (const QEVFSXPCError &e) {
        r.error = e.toFSError();
    }
    try {
        xpcClient_->closeFile(handle);
    } catch (const QEVFSXPCError &) {
    }
    return r;
}

// Appends to accumulator and returns the total read. Each reply is checked against the size
// expected at its position: for length 2 pieces plus 10 bytes these are a full piece, a full piece
// and 10 bytes. A short reply ends the total there; an implausible one fails the whole read with
// EIO.
FSResult<size_t> QEVFSVolume::_readWith(uint64_t handle, uint64_t offset, size_t length,
                                        std::vector<uint8_t> &accumulator) {
    FSResult<size_t> r;
    // The pieces are asked for all at once: the service reads the next one
    // while the last is on its way, and no piece waits for a round trip.
    std::vector<std::pair<ipc_bytes, int64_t>> replies;
    try {
        std::lock_guard lock(stateLock_);
        replies = xpcClient_->readFilePieces(handle, static_cast<int64_t>(offset), length,
                                             QEVFS_READ_PIECE);
    } catch (const QEVFSXPCError &e) {
        r.error = e.toFSError();
        return r;
    }
    size_t total = 0;
    for (auto &reply : replies) {
        size_t piece = std::min(length - total, QEVFS_READ_PIECE);
        int64_t n = reply.second;
        if (n < 0 || static_cast<uint64_t>(n) > piece ||
            reply.first.size() != static_cast<uint64_t>(n)) {
            r.error = FSError::posix(EIO);
            return r;
        }
        accumulator.insert(accumulator.end(), reply.first.begin(), reply.first.end());
        total += static_cast<size_t>(n);
        if (static_cast<size_t>(n) < piece) {
            break;
        }
    }
    r.value = total;
    return r;
}

// Returns 0 when there is none. A write may use only the write handle; a read uses the read handle
// or else the writers' one, for that single call and without touching the open counts.
uint64_t QEVFSVolume::_heldHandle(uint64_t backendID, bool write) {
    std::lock_guard lock(heldLock_);
    auto it = held_.find(backendID);
    if (it == held_.end()) {
        return 0;
    }
    if (write) {
        return it->second.writeHandle;
    }
    return it->second.readHandle != 0 ? it->second.readHandle : it->second.writeHandle;
}

// Clears the slot only if it still holds this handle, then closes it outside heldLock_. The counts
// are kept, so reads and writes fall back to their own handles until a later openItem of that mode
// opens a new one.
void QEVFSVolume::_dropHeld(uint64_t backendID, uint64_t handle) {
    {
        std::lock_guard lock(heldLock_);
        auto it = held_.find(backendID);
        if (it == held_.end()) {
            return;
        }
        if (it->second.readHandle == handle) {
            it->second.readHandle = 0;
        } else if (it->second.writeHandle == handle) {
            it->second.writeHandle = 0;
        } else {
            return;  // another call dropped it already
        }
    }
    try {
        xpcClient_->closeFile(handle);
    } catch (const QEVFSXPCError &) {
    }
}

// The first open of a mode opens a service handle for it; later opens only count. Example: two
// readers open a file, the first gets handle 7 and readers 1, the second sees 7 and raises readers
// to 2.
FSStatus QEVFSVolume::openItem(const std::shared_ptr<FSItem> &item, int modes) {
    auto it = _item(item);
    if (!it) {
        return _einval();
    }
    bool write = (modes & FSVolumeOpenModeWrite) != 0;
    if (write && readOnly) {
        return _erofs();
    }
    {
        std::lock_guard lock(heldLock_);
        // A reader never borrows the writers' handle: closing the last writer
        // closes that handle, and a reader must keep the file open (and
        // readable once its name is gone) until its own close.
        held_file &h = held_[it->backendID];
        if (write ? h.writeHandle != 0 : h.readHandle != 0) {
            ++(write ? h.writers : h.readers);
            return std::nullopt;
        }
    }
    uint64_t handle = 0;
    std::optional<FSError> error;
    // The service is asked outside heldLock_, so two first opens may both get a handle; the
    // loser's is closed below.
    try {
        handle = _withKnownItem(it, [&] {
            return withReconnectedVolume([&] {
                return xpcClient_->openFile(volumeHandle_.load(), it->backendID,
                                            write ? O_RDWR : O_RDONLY);
            });
        });
    } catch (const QEVFSXPCError &e) {
        error = e.toFSError();
    }
    uint64_t surplus = 0;
    {
        std::lock_guard lock(heldLock_);
        held_file &h = held_[it->backendID];
        if (error) {
            // A failed open adds no count; the entry created by the lookup above is erased only if
            // nothing else uses it.
            if (h.readers == 0 && h.writers == 0 && h.readHandle == 0 && h.writeHandle == 0) {
                held_.erase(it->backendID);
            }
            return error;
        }
        uint64_t &slot = write ? h.writeHandle : h.readHandle;
        if (slot == 0) {
            slot = handle;
        } else {
            surplus = handle;  // another open raced us to it
        }
        ++(write ? h.writers : h.readers);
    }
    if (surplus != 0) {
        try {
            xpcClient_->closeFile(surplus);
        } catch (const QEVFSXPCError &) {
        }
    }
    return std::nullopt;
}

// An item with no entry, or a close without a matching open, succeeds; counts never drop below 0.
FSStatus QEVFSVolume::closeItem(const std::shared_ptr<FSItem> &item, int modes) {
    auto it = _item(item);
    if (!it) {
        return _einval();
    }
    bool write = (modes & FSVolumeOpenModeWrite) != 0;
    std::vector<uint64_t> to_close;
    {
        std::lock_guard lock(heldLock_);
        auto found = held_.find(it->backendID);
        if (found == held_.end()) {
            return std::nullopt;
        }
        held_file &h = found->second;
        unsigned &count = write ? h.writers : h.readers;
        if (count > 0) {
            --count;
        }
        // Each handle closes when the last user of its own mode leaves: a writer closing while a
        // reader remains closes only the write handle, and the entry stays until both counts are
        // 0.
        if (h.writers == 0 && h.writeHandle != 0) {
            to_close.push_back(std::exchange(h.writeHandle, 0));
        }
        if (h.readers == 0 && h.readHandle != 0) {
            to_close.push_back(std::exchange(h.readHandle, 0));
        }
        if (h.readers == 0 && h.writers == 0) {
            held_.erase(found);
        }
    }
    // The service is told outside heldLock_; a close it cannot answer is ignored, as the slot is
    // already empty.
    for (uint64_t handle : to_close) {
        try {
            xpcClient_->closeFile(handle);
        } catch (const QEVFSXPCError &) {
        }
    }
    return std::nullopt;
}
