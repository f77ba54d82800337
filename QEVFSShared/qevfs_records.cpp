/*
 * Maps a raw entry-type byte to its kind, compares item attributes field by field, and gives a
 * service error's text form.
 */
#include "qevfs_records.h"

std::optional<QEVFSEntryKind> qevfs_entry_kind_from_raw(uint8_t raw) {
    // The kinds are numbered 0 to 7 like the raw values, so anything above unknown (7) gives
    // nothing and the rest cast directly.
    if (raw > static_cast<uint8_t>(QEVFSEntryKind::unknown)) {
        return std::nullopt;
    }
    return static_cast<QEVFSEntryKind>(raw);
}

// timespec has no operator==, so both fields are compared.
static bool _same_time(const timespec &a, const timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool operator==(const QEVFSItemAttrs &a, const QEVFSItemAttrs &b) {
    return a.entryType == b.entryType && a.mode == b.mode && a.linkCount == b.linkCount &&
           a.uid == b.uid && a.gid == b.gid && a.flags == b.flags && a.size == b.size &&
           a.allocSize == b.allocSize && a.fileID == b.fileID && a.parentID == b.parentID &&
           _same_time(a.accessTime, b.accessTime) && _same_time(a.modifyTime, b.modifyTime) &&
           _same_time(a.changeTime, b.changeTime) && _same_time(a.birthTime, b.birthTime);
}

std::string QEVFSBackendError::description() const {
    return "QEVFSBackendError(code: " + std::to_string(code) + ", message: " + message + ")";
}
