#include "PersistentConfiguration.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QSettings>

#include <cerrno>

namespace {

template <typename Record>
QJsonArray encodeList(const QList<Record> &list) {
    QJsonArray array;
    for (const Record &r : list) {
        array.append(r.toJSON());
    }
    return array;
}

QEVFSError documentError(const QString &what) {
    return QEVFSError::make(QString::fromLatin1(kQEVFSDecodingDomain), EINVAL,
                            QStringLiteral("The configuration could not be read: %1.").arg(what));
}

template <typename Record>
std::optional<QEVFSError> decodeList(const QJsonObject &root, const char *key, QList<Record> *out) {
    QJsonValue value = root.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull()) {
        return documentError(QStringLiteral("the document has no \"%1\"").arg(QLatin1String(key)));
    }
    if (!value.isArray()) {
        return documentError(QStringLiteral("\"%1\" is not an array").arg(QLatin1String(key)));
    }
    for (const QJsonValue &element : value.toArray()) {
        auto decoded = Record::fromJSON(element);
        if (auto *error = std::get_if<QEVFSError>(&decoded)) {
            return *error;
        }
        out->append(std::get<Record>(std::move(decoded)));
    }
    return std::nullopt;
}

QSettings legacyStore() {
    return QSettings(QStringLiteral("local.qevfs"), QStringLiteral("ISCSIInitiator"));
}

}  // namespace

QByteArray PersistentConfiguration::encode() const {
    QJsonObject root;
    root.insert(QStringLiteral("portals"), encodeList(portals));
    root.insert(QStringLiteral("targets"), encodeList(targets));
    root.insert(QStringLiteral("connections"), encodeList(connections));
    root.insert(QStringLiteral("settings"), settings.toJSON());
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

std::variant<PersistentConfiguration, QEVFSError> PersistentConfiguration::decode(
    const QByteArray &utf8) {
    QJsonParseError parseError;
    QJsonDocument document = QJsonDocument::fromJson(utf8, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        return documentError(parseError.errorString());
    }
    if (!document.isObject()) {
        return documentError(QStringLiteral("the document is not an object"));
    }
    QJsonObject root = document.object();
    PersistentConfiguration c;
    if (auto e = decodeList(root, "portals", &c.portals)) {
        return *e;
    }
    if (auto e = decodeList(root, "targets", &c.targets)) {
        return *e;
    }
    if (auto e = decodeList(root, "connections", &c.connections)) {
        return *e;
    }
    QJsonValue settings = root.value(QLatin1String("settings"));
    if (settings.isUndefined() || settings.isNull()) {
        return documentError(QStringLiteral("the document has no \"settings\""));
    }
    auto decoded = ISCSIInitiatorSettings::fromJSON(settings);
    if (auto *error = std::get_if<QEVFSError>(&decoded)) {
        return *error;
    }
    c.settings = std::get<ISCSIInitiatorSettings>(decoded);
    return c;
}

bool migrateBuiltInInitiatorName(ISCSIInitiatorSettings &settings,
                                 QList<ISCSIConnection> &connections, const QString &newName) {
    const QString oldName = QString::fromLatin1(kOldBuiltInInitiatorName);
    bool changed = false;
    if (settings.initiatorName == oldName) {
        settings.initiatorName = newName;
        changed = true;
    }
    for (ISCSIConnection &c : connections) {
        if (c.initiatorName == oldName) {
            c.initiatorName = newName;
            changed = true;
        }
    }
    return changed;
}

std::optional<PersistentConfiguration> loadLegacyConfiguration(const QString &key) {
    QSettings store = legacyStore();
    QVariant value = store.value(key);
    if (!value.isValid()) {
        return std::nullopt;
    }
    auto decoded = PersistentConfiguration::decode(value.toByteArray());
    if (std::holds_alternative<QEVFSError>(decoded)) {
        return std::nullopt;
    }
    return std::get<PersistentConfiguration>(std::move(decoded));
}

void removeLegacyConfiguration(const QString &key) {
    QSettings store = legacyStore();
    store.remove(key);
    store.sync();
}
