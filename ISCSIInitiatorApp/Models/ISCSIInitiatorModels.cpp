/*
 * Converts the portal, target, connection and settings records to and from JSON objects, and
 * hashes them for Qt's hash containers. Each fromJSON builds a Reader over the value and reads the
 * members in a fixed order; the Reader keeps only the first failure, so callers read every member
 * and check ok() once at the end. Dates are seconds counted from 2001-01-01 UTC, and UUIDs are
 * written upper-case without braces, a form the strict parser reads back. The default settings
 * derive an initiator name from the computer's pretty name or host name, reduced to lower-case
 * letters, digits, hyphens and dots.
 */
#include "ISCSIInitiatorModels.h"

#include <QDateTime>
#include <QFile>
#include <QHashFunctions>
#include <QJsonValue>
#include <QSysInfo>

#include <cerrno>
#include <cmath>

namespace {

// Seconds between 1970-01-01 and 2001-01-01 00:00:00 UTC.
constexpr double kReferenceDateOffset = 978307200.0;

// Every decoding failure carries EINVAL; `what` completes the sentence, e.g. "portal has no
// "address"" gives "The configuration could not be read: portal has no "address".".
QEVFSError decodingError(const QString &what) {
    return QEVFSError::make(QString::fromLatin1(kQEVFSDecodingDomain), EINVAL,
                            QStringLiteral("The configuration could not be read: %1.").arg(what));
}

// Reads one member; every helper returns false and sets `error` on failure.
class Reader {
  public:
    // When the value is not an object, the error is set here and object_ stays empty, so every
    // later read returns its default and this first error is the one reported.
    Reader(const QJsonValue &value, const char *record) : record_(record) {
        if (!value.isObject()) {
            fail(QStringLiteral("%1 is not an object").arg(QLatin1String(record)));
        } else {
            object_ = value.toObject();
        }
    }

    bool ok() const { return !error_.has_value(); }
    // Only meaningful when ok() is false; error_ is dereferenced without a check.
    const QEVFSError &error() const { return *error_; }

    QString string(const char *key) {
        QJsonValue v = required(key);
        if (ok() && !v.isString()) {
            typeMismatch(key);
        }
        // On failure an empty string comes back, so the caller can go on reading and look at ok()
        // once.
        return ok() ? v.toString() : QString();
    }
    std::optional<QString> optionalString(const char *key) {
        QJsonValue v = object_.value(QLatin1String(key));
        // A missing or null member is not an error for optional reads; after an earlier failure
        // nothing more is read.
        if (v.isUndefined() || v.isNull() || !ok()) {
            return std::nullopt;
        }
        if (!v.isString()) {
            typeMismatch(key);
            return std::nullopt;
        }
        return v.toString();
    }
    bool boolean(const char *key) {
        QJsonValue v = required(key);
        if (ok() && !v.isBool()) {
            typeMismatch(key);
        }
        return ok() && v.toBool();
    }
    quint64 unsignedNumber(const char *key, quint64 max) {
        QJsonValue v = required(key);
        if (!ok()) {
            return 0;
        }
        if (!v.isDouble()) {
            typeMismatch(key);
            return 0;
        }
        double d = v.toDouble();
        // The negated comparison also rejects NaN. With max 65535: 80 passes, while -1, 65536 and
        // 80.5 fail as out of range.
        if (!(d >= 0.0) || d > static_cast<double>(max) || std::floor(d) != d) {
            fail(QStringLiteral("\"%1\" of %2 is out of range")
                     .arg(QLatin1String(key), QLatin1String(record_)));
            return 0;
        }
        // Here d is a whole number in [0, max], so the cast keeps its value.
        return static_cast<quint64>(d);
    }
    QUuid uuid(const char *key) {
        QString text = string(key);
        if (!ok()) {
            return {};
        }
        // Any string that is not exactly the 8-4-4-4-12 hex form is reported as "not a UUID".
        std::optional<QUuid> id = iscsiParseUUID(text);
        if (!id) {
            fail(QStringLiteral("\"%1\" of %2 is not a UUID")
                     .arg(QLatin1String(key), QLatin1String(record_)));
            return {};
        }
        return *id;
    }
    std::optional<ISCSIDate> optionalDate(const char *key) {
        QJsonValue v = object_.value(QLatin1String(key));
        if (v.isUndefined() || v.isNull() || !ok()) {
            return std::nullopt;
        }
        if (!v.isDouble()) {
            typeMismatch(key);
            return std::nullopt;
        }
        // Any number is accepted, negative ones included: those are dates before 2001.
        return v.toDouble();
    }

  private:
    // Missing and null both count as absent. The returned value is unusable then, which is why
    // callers check ok() before using it.
    QJsonValue required(const char *key) {
        if (!ok()) {
            return {};
        }
        QJsonValue v = object_.value(QLatin1String(key));
        if (v.isUndefined() || v.isNull()) {
            fail(
                QStringLiteral("%1 has no \"%2\"").arg(QLatin1String(record_), QLatin1String(key)));
        }
        return v;
    }
    void typeMismatch(const char *key) {
        fail(QStringLiteral("\"%1\" of %2 has the wrong type")
                 .arg(QLatin1String(key), QLatin1String(record_)));
    }
    // Only the first failure is kept, so the message names the earliest bad member in the order
    // fromJSON reads them.
    void fail(const QString &what) {
        if (!error_) {
            error_ = decodingError(what);
        }
    }

    const char *record_;
    QJsonObject object_;
    std::optional<QEVFSError> error_;
};

// An absent value leaves the key out, which the optional readers turn back into nullopt.
void putOptional(QJsonObject &object, const char *key, const std::optional<QString> &value) {
    if (value) {
        object.insert(QLatin1String(key), *value);
    }
}

void putOptional(QJsonObject &object, const char *key, const std::optional<ISCSIDate> &value) {
    if (value) {
        object.insert(QLatin1String(key), *value);
    }
}

bool isHex(QChar c) {
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

}  // namespace

ISCSIDate iscsiDateNow() {
    // Example: 978307200000 ms since 1970 gives 978307200.0 - 978307200.0 = 0.0.
    return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0 - kReferenceDateOffset;
}

QString iscsiUUIDText(const QUuid &id) {
    return id.toString(QUuid::WithoutBraces).toUpper();
}

// Exactly 36 characters, with hyphens at 8, 13, 18 and 23 and hex digits of either case elsewhere.
// A braced form (38 characters) is rejected before QUuid::fromString could accept it.
std::optional<QUuid> iscsiParseUUID(const QString &text) {
    if (text.size() != 36) {
        return std::nullopt;
    }
    for (qsizetype i = 0; i < text.size(); ++i) {
        bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? text[i] != u'-' : !isHex(text[i])) {
            return std::nullopt;
        }
    }
    return QUuid::fromString(text);
}

// --- Portal ---

QJsonObject ISCSIPortal::toJSON() const {
    QJsonObject o;
    o.insert(QStringLiteral("id"), iscsiUUIDText(id));
    o.insert(QStringLiteral("address"), address);
    o.insert(QStringLiteral("port"), static_cast<int>(port));
    putOptional(o, "lastDiscovery", lastDiscovery);
    putOptional(o, "lastDiscoveryError", lastDiscoveryError);
    return o;
}

std::variant<ISCSIPortal, QEVFSError> ISCSIPortal::fromJSON(const QJsonValue &value) {
    Reader r(value, "portal");
    ISCSIPortal p;
    p.id = r.uuid("id");
    p.address = r.string("address");
    // Cast only after unsignedNumber has limited the value to 65535.
    p.port = static_cast<quint16>(r.unsignedNumber("port", 65535));
    p.lastDiscovery = r.optionalDate("lastDiscovery");
    p.lastDiscoveryError = r.optionalString("lastDiscoveryError");
    if (!r.ok()) {
        return r.error();
    }
    return p;
}

// --- Target ---

QJsonObject ISCSITarget::toJSON() const {
    QJsonObject o;
    o.insert(QStringLiteral("id"), iscsiUUIDText(id));
    o.insert(QStringLiteral("portalID"), iscsiUUIDText(portalID));
    o.insert(QStringLiteral("name"), name);
    o.insert(QStringLiteral("address"), address);
    o.insert(QStringLiteral("isFavorite"), isFavorite);
    putOptional(o, "lastFailure", lastFailure);
    return o;
}

std::variant<ISCSITarget, QEVFSError> ISCSITarget::fromJSON(const QJsonValue &value) {
    Reader r(value, "target");
    ISCSITarget t;
    t.id = r.uuid("id");
    t.portalID = r.uuid("portalID");
    t.name = r.string("name");
    t.address = r.string("address");
    t.isFavorite = r.boolean("isFavorite");
    t.lastFailure = r.optionalString("lastFailure");
    if (!r.ok()) {
        return r.error();
    }
    return t;
}

// --- Connection ---

QJsonObject ISCSIConnection::toJSON() const {
    QJsonObject o;
    o.insert(QStringLiteral("id"), iscsiUUIDText(id));
    o.insert(QStringLiteral("targetID"), iscsiUUIDText(targetID));
    o.insert(QStringLiteral("displayName"), displayName);
    o.insert(QStringLiteral("initiatorName"), initiatorName);
    o.insert(QStringLiteral("lun"), static_cast<int>(lun));
    o.insert(QStringLiteral("readOnly"), readOnly);
    // Written as qint64 so that windows above the int range, up to 4294967295, keep their value
    // for the reader's quint32 limit.
    o.insert(QStringLiteral("reconnectWindowSeconds"), static_cast<qint64>(reconnectWindowSeconds));
    putOptional(o, "chapUsername", chapUsername);
    putOptional(o, "lastUsed", lastUsed);
    putOptional(o, "mountPoint", mountPoint);
    putOptional(o, "requestPath", requestPath);
    return o;
}

std::variant<ISCSIConnection, QEVFSError> ISCSIConnection::fromJSON(const QJsonValue &value) {
    Reader r(value, "connection");
    ISCSIConnection c;
    c.id = r.uuid("id");
    c.targetID = r.uuid("targetID");
    c.displayName = r.string("displayName");
    c.initiatorName = r.string("initiatorName");
    c.lun = static_cast<quint16>(r.unsignedNumber("lun", 65535));
    c.readOnly = r.boolean("readOnly");
    c.reconnectWindowSeconds =
        static_cast<quint32>(r.unsignedNumber("reconnectWindowSeconds", 4294967295u));
    c.chapUsername = r.optionalString("chapUsername");
    c.lastUsed = r.optionalDate("lastUsed");
    c.mountPoint = r.optionalString("mountPoint");
    c.requestPath = r.optionalString("requestPath");
    if (!r.ok()) {
        return r.error();
    }
    return c;
}

// --- Settings ---

QJsonObject ISCSIInitiatorSettings::toJSON() const {
    QJsonObject o;
    o.insert(QStringLiteral("initiatorName"), initiatorName);
    o.insert(QStringLiteral("reconnectWindowSeconds"), static_cast<qint64>(reconnectWindowSeconds));
    return o;
}

std::variant<ISCSIInitiatorSettings, QEVFSError> ISCSIInitiatorSettings::fromJSON(
    const QJsonValue &value) {
    Reader r(value, "settings");
    ISCSIInitiatorSettings s;
    s.initiatorName = r.string("initiatorName");
    s.reconnectWindowSeconds =
        static_cast<quint32>(r.unsignedNumber("reconnectWindowSeconds", 4294967295u));
    if (!r.ok()) {
        return r.error();
    }
    return s;
}

// Example: "Office Server #2" lowers to "office server #2". Each space starts one hyphen, and '#'
// adds none because s already ends in '-', giving "office-server-2". Each byte of a non-ASCII
// UTF-8 character is also replaced, at most one hyphen per run.
QString ISCSIInitiatorSettings::sanitizedComputerName(const QString &computerName) {
    QByteArray lowered = computerName.toLower().toUtf8();
    QByteArray s;
    for (char byte : lowered) {
        unsigned char b = static_cast<unsigned char>(byte);
        if ((b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.') {
            s.append(byte);
        } else if (!s.isEmpty() && !s.endsWith('-')) {
            s.append('-');
        }
    }
    qsizetype start = 0;
    while (start < s.size() && (s[start] == '-' || s[start] == '.')) {
        ++start;
    }
    qsizetype end = s.size();
    while (end > start && (s[end - 1] == '-' || s[end - 1] == '.')) {
        --end;
    }
    // Leading and trailing hyphens and dots are trimmed first, then the result is cut to at most
    // 180 bytes.
    s = s.mid(start, std::min<qsizetype>(end - start, 180));
    // Only ASCII bytes remain, so Latin-1 decoding is exact. An empty result, e.g. from an
    // all-symbol name, becomes "mac".
    return s.isEmpty() ? QStringLiteral("mac") : QString::fromLatin1(s);
}

// The first non-empty PRETTY_HOSTNAME wins. Example: PRETTY_HOSTNAME="Lab Box" gives Lab Box, with
// one matching pair of single or double quotes stripped. With no file, or no usable line, the host
// name is used.
QString ISCSIInitiatorSettings::currentComputerName() {
    QFile info(QStringLiteral("/etc/machine-info"));
    if (info.open(QIODevice::ReadOnly)) {
        while (!info.atEnd()) {
            QString line = QString::fromUtf8(info.readLine()).trimmed();
            if (line.startsWith(QLatin1String("PRETTY_HOSTNAME="))) {
                // 16 is the length of "PRETTY_HOSTNAME=".
                QString value = line.mid(16);
                if (value.size() >= 2 && (value.startsWith(u'"') || value.startsWith(u'\'')) &&
                    value.endsWith(value[0])) {
                    value = value.mid(1, value.size() - 2);
                }
                if (!value.isEmpty()) {
                    return value;
                }
            }
        }
    }
    return QSysInfo::machineHostName();
}

const ISCSIInitiatorSettings &ISCSIInitiatorSettings::defaultSettings() {
    // Built once, on the first call, so later changes to the computer's name do not reach it. 120
    // is the default reconnect window in seconds.
    static const ISCSIInitiatorSettings settings{
        QString::fromLatin1(kVendorIQNPrefix) + u':' + sanitizedComputerName(currentComputerName()),
        120};
    return settings;
}

// --- Hashing ---

size_t qHash(const ISCSIPortal &v, size_t seed) {
    // Each optional hashes a placeholder together with has_value(), so an absent date and a
    // present date of -0.5 hash differently.
    return qHashMulti(seed, v.id, v.address, v.port, v.lastDiscovery.value_or(-0.5),
                      v.lastDiscovery.has_value(), v.lastDiscoveryError.value_or(QString()),
                      v.lastDiscoveryError.has_value());
}

size_t qHash(const ISCSITarget &v, size_t seed) {
    return qHashMulti(seed, v.id, v.portalID, v.name, v.address, v.isFavorite,
                      v.lastFailure.value_or(QString()), v.lastFailure.has_value());
}

size_t qHash(const ISCSIConnection &v, size_t seed) {
    return qHashMulti(seed, v.id, v.targetID, v.displayName, v.initiatorName, v.lun, v.readOnly,
                      v.reconnectWindowSeconds, v.chapUsername.value_or(QString()),
                      v.chapUsername.has_value(), v.lastUsed.value_or(-0.5), v.lastUsed.has_value(),
                      v.mountPoint.value_or(QString()), v.requestPath.value_or(QString()));
}

size_t qHash(const InitiatorNavigation &v, size_t seed) {
    // portalID counts only for the portal kind. Any other kind hashes by its kind alone, whatever
    // portalID holds.
    return qHashMulti(seed, static_cast<int>(v.kind),
                      v.kind == InitiatorNavigation::Kind::portal ? v.portalID : QUuid());
}
