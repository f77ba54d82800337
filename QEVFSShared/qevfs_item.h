// The module's item class and the conversions from the service's records to
// the file-system layer's values.
//
// Item ids: the layer reserves 1 for the parent of the root and 2 for the
// root; the service's root is item 0 and every other service id is shifted
// by 2 (service ids of 2^64 - 2 and above are never handed out).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "fskit/fskit.h"
#include "qevfs_records.h"

class QEVFSItem final : public FSItem {
  public:
    QEVFSItem(uint64_t backendID, FSItemType itemType, const FSItemAttributes &attributes)
        : backendID(backendID), itemType_(itemType), attributes_(attributes) {}

    const uint64_t backendID;  // the service's item id, never shifted

    FSItemType itemType() const;
    FSItemAttributes currentAttributes() const override;
    // Replaces the stored type and attributes (after a fresh read).
    void update(FSItemType itemType, const FSItemAttributes &attributes);

    // Where the item was found (its directory and name) and in which epoch
    // of the backend volume, so that a service that restarted and no longer
    // knows the item's id can be shown the item again.
    struct origin {
        std::shared_ptr<QEVFSItem> directory;
        std::string name;
        uint64_t epoch = 0;
    };
    void setOrigin(origin o);
    origin getOrigin() const;
    void setEpoch(uint64_t epoch);

  private:
    mutable std::mutex mutex_;
    origin origin_;
    FSItemType itemType_;
    FSItemAttributes attributes_;
};

FSItemType qevfs_item_type(QEVFSEntryKind kind);
// The kind of an item type 1 to 7 (type - 1); nothing for any other type.
std::optional<QEVFSEntryKind> qevfs_entry_kind_for_type(FSItemType type);

// The layer's attributes of a service record, ids mapped as above.
FSItemAttributes makeFSAttributes(const QEVFSItemAttrs &attrs);

// The text of a file name, or nothing when it is empty or not UTF-8.
std::optional<std::string> fileNameString(const FSFileName &name);
