/*
 * Keeps one item's type, attributes and origin behind a single mutex, and converts the service's
 * records into the layer's values. Each accessor takes the lock and copies or replaces whole
 * values, so a reader sees the old state or the new one, never a mix.
 */
#include "qevfs_item.h"

FSItemType QEVFSItem::itemType() const {
    std::lock_guard lock(mutex_);
    return itemType_;
}

// Returns a copy taken under the lock, so the caller keeps a stable snapshot while update() runs
// on another thread.
FSItemAttributes QEVFSItem::currentAttributes() const {
    std::lock_guard lock(mutex_);
    return attributes_;
}

// Type and attributes change under one lock, so no reader pairs the new type with the old
// attributes.
void QEVFSItem::update(FSItemType itemType, const FSItemAttributes &attributes) {
    std::lock_guard lock(mutex_);
    itemType_ = itemType;
    attributes_ = attributes;
}

void QEVFSItem::setOrigin(origin o) {
    std::lock_guard lock(mutex_);
    origin_ = std::move(o);
}

QEVFSItem::origin QEVFSItem::getOrigin() const {
    std::lock_guard lock(mutex_);
    return origin_;
}

// Changes only the epoch; the origin's directory and name stay as setOrigin left them.
void QEVFSItem::setEpoch(uint64_t epoch) {
    std::lock_guard lock(mutex_);
    origin_.epoch = epoch;
}

// Unknown, and any value outside the listed cases, falls through to FSItemType::unknown.
FSItemType qevfs_item_type(QEVFSEntryKind kind) {
    switch (kind) {
        case QEVFSEntryKind::file:
            return FSItemType::file;
        case QEVFSEntryKind::directory:
            return FSItemType::directory;
        case QEVFSEntryKind::symlink:
            return FSItemType::symlink;
        case QEVFSEntryKind::fifo:
            return FSItemType::fifo;
        case QEVFSEntryKind::charDevice:
            return FSItemType::charDevice;
        case QEVFSEntryKind::blockDevice:
            return FSItemType::blockDevice;
        case QEVFSEntryKind::socket:
            return FSItemType::socket;
        case QEVFSEntryKind::unknown:
            break;
    }
    return FSItemType::unknown;
}

std::optional<QEVFSEntryKind> qevfs_entry_kind_for_type(FSItemType type) {
    auto raw = static_cast<uint8_t>(type);
    // Types 1 to 7 map to kinds 0 to 6, e.g. type 3 gives kind 2; type 0 and anything above 7 give
    // nothing.
    if (raw < 1 || raw > 7) {
        return std::nullopt;
    }
    return static_cast<QEVFSEntryKind>(raw - 1);
}

FSItemAttributes makeFSAttributes(const QEVFSItemAttrs &a) {
    FSItemAttributes f;
    f.type = qevfs_item_type(a.entryType);
    f.mode = a.mode;
    f.linkCount = a.linkCount;
    f.uid = a.uid;
    f.gid = a.gid;
    f.flags = a.flags;
    f.size = a.size;
    f.allocSize = a.allocSize;
    // A service id of 0, or a parent equal to QEVFS_BACKEND_ROOT_PARENT_ID, makes this the layer's
    // root (2) with parent 1.
    if (a.fileID == 0 || a.parentID == QEVFS_BACKEND_ROOT_PARENT_ID) {
        f.fileID = FS_ITEM_ROOT_DIRECTORY;
        f.parentID = FS_ITEM_PARENT_OF_ROOT;
    } else {
        // Other ids shift by 2: service item 5 directly under the service root (parent 0) becomes
        // item 7 with parent 2.
        f.fileID = a.fileID + 2;
        f.parentID = a.parentID == 0 ? FS_ITEM_ROOT_DIRECTORY : a.parentID + 2;
    }
    f.accessTime = a.accessTime;
    f.modifyTime = a.modifyTime;
    f.changeTime = a.changeTime;
    f.birthTime = a.birthTime;
    // Backup and added times are both filled from the birth time.
    f.backupTime = a.birthTime;
    f.addedTime = a.birthTime;
    f.supportsLimitedXAttrs = false;
    f.inhibitKernelOffloadedIO = true;
    f.validMask = FSItemAttributeType | FSItemAttributeMode | FSItemAttributeLinkCount |
                  FSItemAttributeUID | FSItemAttributeGID | FSItemAttributeFlags |
                  FSItemAttributeSize | FSItemAttributeAllocSize | FSItemAttributeFileID |
                  FSItemAttributeParentID | FSItemAttributeAccessTime | FSItemAttributeModifyTime |
                  FSItemAttributeChangeTime | FSItemAttributeBirthTime | FSItemAttributeBackupTime |
                  FSItemAttributeAddedTime;
    return f;
}

// Gives nothing both when string() yields no text and when the text is empty.
std::optional<std::string> fileNameString(const FSFileName &name) {
    auto text = name.string();
    if (!text || text->empty()) {
        return std::nullopt;
    }
    return text;
}
