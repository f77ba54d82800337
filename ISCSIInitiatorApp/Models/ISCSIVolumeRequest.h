// The volume request of one log-on: the configuration object, its compact
// JSON form ("request.json", read by the service's plain-text key search),
// the private request directory under /tmp, and its removal.
//
// The JSON writer escapes quotation mark, backslash, "/" (as "\/"),
// backspace, form feed, line feed, carriage return and tab; any other control
// character has only the \u form, which the service's reader refuses, so such
// a text fails serialisation (EINVAL) instead of producing a request the
// service cannot read. Everything else is written as raw UTF-8.
#pragma once

#include "QEVFSError.h"

#include <QString>
#include <QUuid>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// A string-keyed JSON object of strings, unsigned integers and booleans, in
// insertion order; setting an existing key replaces its value in place.
class VolumeConfiguration {
  public:
    using Value = std::variant<QString, uint64_t, bool>;

    void set(const QString &key, Value value);
    void remove(const QString &key);
    const Value *find(const QString &key) const;
    const std::vector<std::pair<QString, Value>> &members() const { return members_; }

    // One compact object, or EINVAL for a text the service could not read.
    std::variant<std::string, QEVFSError> serialize() const;

  private:
    std::vector<std::pair<QString, Value>> members_;
};

struct VolumeRequestParameters {
    QString initiatorName;
    QString targetName;
    QString targetAddress;
    quint16 targetPort = 3260;
    quint16 lun = 0;
    bool readOnly = false;
    quint32 reconnectWindowMs = 0;
    std::optional<QString> chapUsername;
    std::optional<QString> chapSecret;
    std::optional<QUuid> managedTargetID;
};

inline const char *const kRequestingBundleID = "local.qevfs.ISCSIInitiator";
inline const char *const kRequestingTeamID = "QEVFS00001";

// The volume configuration of a log-on (no "format", no "resource_type").
VolumeConfiguration makeVolumeConfiguration(const VolumeRequestParameters &p);
// What "request.json" holds: the configuration plus "resource_type" "iscsi".
VolumeConfiguration makeVolumeRequest(const VolumeConfiguration &volume);
// What the format step sends: "read_only" false and "format" true.
VolumeConfiguration makeFormatConfiguration(const VolumeConfiguration &volume);
// "qevfs-iscsi://<address>?initiator_name=…" with the query items of the
// volume configuration, in their fixed order.
QString makeDisplayURL(const VolumeConfiguration &volume);

// Creates "<parent>/qevfs-<UUID>.<pathExtension>" (0700, parent not created)
// holding "request.json" (0600), both created exclusively and without
// following symbolic links. On any failure nothing is left behind: a request
// that could not be written whole is removed with its directory. Returns the
// directory's path, or the serialiser's error, the directory's errno, or EIO
// when the file cannot be written.
std::variant<QString, QEVFSError> createRequestFile(const VolumeConfiguration &request,
                                                    const QString &pathExtension,
                                                    const QString &parent = QStringLiteral("/tmp"));

// True when `path` names a request directory this user may delete: the form
// "<parent>/qevfs-<UUID>.qevfs-iscsi", a real directory (not a link) owned by
// the real user.
bool isOwnRequestDirectory(const QString &path, const QString &parent = QStringLiteral("/tmp"));
// Deletes such a directory with its contents (nothing outside it, links are
// removed, never followed). Anything else is left alone. True when removed.
bool removeRequestDirectory(const QString &path, const QString &parent = QStringLiteral("/tmp"));
// The "management_target_id" of the request document in `directory` (a
// directory or its "request.json"), if it can be read.
std::optional<QString> requestTargetID(const QString &directory);
