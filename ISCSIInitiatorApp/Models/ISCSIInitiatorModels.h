// The value records of the initiator model and the views' small enumerations.
//
// Four records are stored in the configuration document (ISCSIPortal,
// ISCSITarget, ISCSIConnection, ISCSIInitiatorSettings); their JSON form has
// member names equal to the field names, absent optionals left out (never
// null), UUIDs as upper-case 8-4-4-4-12 text and dates as seconds since
// 2001-01-01 00:00:00 UTC. Readers accept any member order, ignore unknown
// members, read a null optional as absent, and fail the whole record on a
// missing or null required member, a value of the wrong JSON type or a number
// outside the field's range.
//
// All records are plain values; equality compares every field exactly.
#pragma once

#include "QEVFSError.h"

#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QUuid>

#include <optional>
#include <variant>

// A point in time: seconds since 2001-01-01 00:00:00 UTC, with fraction.
using ISCSIDate = double;
ISCSIDate iscsiDateNow();

// Canonical upper-case UUID text (36 characters).
QString iscsiUUIDText(const QUuid &id);
// Strict parse of 8-4-4-4-12 hexadecimal text in either letter case; no braces.
std::optional<QUuid> iscsiParseUUID(const QString &text);

struct ISCSIPortal {
    QUuid id;
    QString address;
    quint16 port = 0;
    std::optional<ISCSIDate> lastDiscovery;
    std::optional<QString> lastDiscoveryError;

    bool operator==(const ISCSIPortal &) const = default;
    QJsonObject toJSON() const;
    static std::variant<ISCSIPortal, QEVFSError> fromJSON(const QJsonValue &value);
};

struct ISCSITarget {
    QUuid id;
    QUuid portalID;
    QString name;
    QString address;
    bool isFavorite = false;
    std::optional<QString> lastFailure;

    bool operator==(const ISCSITarget &) const = default;
    QJsonObject toJSON() const;
    static std::variant<ISCSITarget, QEVFSError> fromJSON(const QJsonValue &value);
};

struct ISCSIConnection {
    QUuid id;
    QUuid targetID;
    QString displayName;
    QString initiatorName;
    quint16 lun = 0;
    bool readOnly = false;
    quint32 reconnectWindowSeconds = 0;
    std::optional<QString> chapUsername;  // the secret itself is never stored here
    std::optional<ISCSIDate> lastUsed;
    std::optional<QString> mountPoint;
    std::optional<QString> requestPath;

    bool operator==(const ISCSIConnection &) const = default;
    QJsonObject toJSON() const;
    static std::variant<ISCSIConnection, QEVFSError> fromJSON(const QJsonValue &value);
};

struct ISCSIInitiatorSettings {
    QString initiatorName;
    quint32 reconnectWindowSeconds = 0;

    bool operator==(const ISCSIInitiatorSettings &) const = default;
    QJsonObject toJSON() const;
    static std::variant<ISCSIInitiatorSettings, QEVFSError> fromJSON(const QJsonValue &value);

    // The built-in settings: kVendorIQNPrefix + ":" + the sanitised computer
    // name, window 120 s. Worked out on first use and kept for the process.
    static const ISCSIInitiatorSettings &defaultSettings();
    // The rule that turns a computer name into the host part of the name.
    static QString sanitizedComputerName(const QString &computerName);
    // The computer's user-visible name (PRETTY_HOSTNAME of /etc/machine-info),
    // else its network host name.
    static QString currentComputerName();
};

inline const char *const kVendorIQNPrefix = "iqn.2026-08.local.qevfs";

// One entry of a discovery reply; not stored.
struct ISCSIDiscoveryTarget {
    QString id;  // name + "-" + address
    QString name;
    QString address;
};

// One log-on request from the log-on sheet; not stored.
struct ISCSILoginConfiguration {
    QString displayName;
    QString initiatorName;
    quint16 lun = 0;
    bool readOnly = false;
    bool format = false;
    quint32 reconnectWindowSeconds = 0;
    std::optional<QString> chapUsername;
    std::optional<QString> chapSecret;  // absent: use the stored one, if any
};

struct ISCSITargetState {
    enum class Kind { inactive, connected, failed };
    Kind kind = Kind::inactive;
    QString failure;  // only for failed

    static ISCSITargetState inactive() { return {}; }
    static ISCSITargetState connected() { return {Kind::connected, {}}; }
    static ISCSITargetState failed(QString text) { return {Kind::failed, std::move(text)}; }
    bool operator==(const ISCSITargetState &other) const {
        return kind == other.kind && (kind != Kind::failed || failure == other.failure);
    }
};

struct InitiatorNavigation {
    enum class Kind { allPortals, portal, connected, failed, favorites };
    Kind kind = Kind::allPortals;
    QUuid portalID;  // only for portal

    static InitiatorNavigation allPortals() { return {}; }
    static InitiatorNavigation portal(QUuid id) { return {Kind::portal, id}; }
    static InitiatorNavigation connected() { return {Kind::connected, {}}; }
    static InitiatorNavigation failed() { return {Kind::failed, {}}; }
    static InitiatorNavigation favorites() { return {Kind::favorites, {}}; }
    bool operator==(const InitiatorNavigation &other) const {
        return kind == other.kind && (kind != Kind::portal || portalID == other.portalID);
    }
};

size_t qHash(const ISCSIPortal &value, size_t seed = 0);
size_t qHash(const ISCSITarget &value, size_t seed = 0);
size_t qHash(const ISCSIConnection &value, size_t seed = 0);
size_t qHash(const InitiatorNavigation &value, size_t seed = 0);
