/*
 * Serialises the initiator configuration as JSON and reads it back, merges three versions of it,
 * and handles the legacy preferences copy. Decoding reads "portals", "targets" and "connections",
 * then "settings", and stops at the first failure. The merge works list by list, matching records
 * by id through the templates `positions`, `ids`, `mergeList` and `mergeRecord`, and falls back to
 * a member-by-member JSON merge when both sides changed one record. Records must provide `id`,
 * `operator==`, `toJSON` and a `fromJSON` that returns a variant with `QEVFSError`.
 */
#include "PersistentConfiguration.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QSet>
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

// Every document-level failure uses EINVAL in the decoding domain, with `what` placed inside a
// fixed sentence.
QEVFSError documentError(const QString &what) {
    return QEVFSError::make(QString::fromLatin1(kQEVFSDecodingDomain), EINVAL,
                            QStringLiteral("The configuration could not be read: %1.").arg(what));
}

// A missing or null key is an error, while an empty array is not. On a failing element, `out`
// keeps the elements decoded before it, but `decode` then discards the whole result.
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

// One record's members: those this side changed from `base` take its value
// (also an optional it removed), every other member the stored one.
QJsonObject mergeMembers(const QJsonObject &base, const QJsonObject &ours,
                         const QJsonObject &theirs) {
    // Starts from the stored record, so every member on which `base` and `ours` agree keeps
    // `theirs`'s value. For example, base {a:1,b:2}, ours {a:1,b:3} and theirs {a:5,b:2} give
    // {a:5,b:3}. A key that appears in both key lists is simply visited twice, with the same
    // outcome.
    QJsonObject merged = theirs;
    QStringList keys = base.keys() + ours.keys();
    for (const QString &key : keys) {
        const QJsonValue mine = ours.value(key);
        if (mine == base.value(key)) {
            continue;
        }
        if (mine.isUndefined()) {
            merged.remove(key);
        } else {
            merged.insert(key, mine);
        }
    }
    return merged;
}

template <typename Record>
Record mergeRecord(const std::optional<Record> &base, const Record &ours, const Record &theirs) {
    // If both sides are equal or this side made no change, the stored record wins; if only this
    // side changed it, this side's record wins. Only when both changed it are members merged. A
    // merged object that fails to decode falls back to `ours`.
    if (ours == theirs || (base && *base == ours)) {
        return theirs;
    }
    if (base && *base == theirs) {
        return ours;
    }
    // Members come from valid records of the same type, so the merge reads.
    auto merged = Record::fromJSON(
        mergeMembers(base ? base->toJSON() : QJsonObject(), ours.toJSON(), theirs.toJSON()));
    return std::holds_alternative<Record>(merged) ? std::get<Record>(std::move(merged)) : ours;
}

// Maps each id to its index so the later look-ups do not search the lists again.
template <typename Record>
QHash<QUuid, qsizetype> positions(const QList<Record> &list) {
    QHash<QUuid, qsizetype> at;
    for (qsizetype i = 0; i < list.size(); ++i) {
        at.insert(list[i].id, i);  // a repeated id: its last record stands for it
    }
    return at;
}

// The ids of `list` that `keep` also holds, in `list`'s order, each taken once.
template <typename Record>
QList<QUuid> ids(const QList<Record> &list, const QHash<QUuid, qsizetype> &keep) {
    QList<QUuid> out;
    for (const Record &r : list) {
        if (keep.contains(r.id) && !out.contains(r.id)) {
            out.append(r.id);
        }
    }
    return out;
}

template <typename Record>
QList<Record> mergeList(const QList<Record> &base, const QList<Record> &ours,
                        const QList<Record> &theirs) {
    const QHash<QUuid, qsizetype> inBase = positions(base);
    const QHash<QUuid, qsizetype> inOurs = positions(ours);
    const QHash<QUuid, qsizetype> inTheirs = positions(theirs);
    // Did this side reorder what both it and the base hold?
    QList<QUuid> kept = ids(ours, inBase);
    const bool reordered = kept != ids(base, inOurs);
    const QList<Record> &first = reordered ? ours : theirs;
    const QList<Record> &second = reordered ? theirs : ours;
    QList<QUuid> order;
    // The leading side's ids in its own order, followed by the ids only the other side holds.
    for (const QList<Record> *side : {&first, &second}) {
        for (const Record &r : *side) {
            if (!order.contains(r.id)) {
                order.append(r.id);
            }
        }
    }
    QList<Record> merged;
    for (const QUuid &id : order) {
        const bool o = inOurs.contains(id);
        const bool t = inTheirs.contains(id);
        std::optional<Record> b;
        if (inBase.contains(id)) {
            b = base[inBase.value(id)];
        }
        // An id that is in the base but missing from one side was removed there, so it is dropped.
        // An id the base lacks was added by whichever side holds it, and it is kept.
        if (b && !(o && t)) {
            continue;  // removed on one side
        }
        if (o && t) {
            merged.append(mergeRecord(b, ours[inOurs.value(id)], theirs[inTheirs.value(id)]));
        } else {
            merged.append(o ? ours[inOurs.value(id)] : theirs[inTheirs.value(id)]);
        }
    }
    return merged;
}

QSettings legacyStore() {
    return QSettings(QStringLiteral("local.qevfs"), QStringLiteral("ISCSIInitiator"));
}

}  // namespace

// The four members are always written, so `decode` accepts what `encode` produces.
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

// Portals are merged before targets, because pruning the targets needs the merged portal list.
PersistentConfiguration mergeConfiguration(const PersistentConfiguration &base,
                                           const PersistentConfiguration &ours,
                                           const PersistentConfiguration &theirs) {
    PersistentConfiguration merged;
    merged.portals = mergeList(base.portals, ours.portals, theirs.portals);
    merged.targets = mergeList(base.targets, ours.targets, theirs.targets);
    // A portal removed on one side takes its targets, also those the other
    // side discovered meanwhile.
    QSet<QUuid> removed;
    // Collects every portal id any version held, minus those that survive the merge. A target
    // whose portal was never listed anywhere is therefore kept, while a target whose portal was
    // removed goes with it.
    for (const auto *side : {&base.portals, &ours.portals, &theirs.portals}) {
        for (const ISCSIPortal &p : *side) {
            removed.insert(p.id);
        }
    }
    for (const ISCSIPortal &p : merged.portals) {
        removed.remove(p.id);
    }
    merged.targets.removeIf([&](const ISCSITarget &t) { return removed.contains(t.portalID); });
    merged.connections = mergeList(base.connections, ours.connections, theirs.connections);
    // The base settings always exist, so the unchanged-side shortcuts in `mergeRecord` always
    // apply here.
    merged.settings =
        mergeRecord<ISCSIInitiatorSettings>(base.settings, ours.settings, theirs.settings);
    return merged;
}

// The comparison is exact text, so a name that differs from the old one in any way is left
// untouched.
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

// An absent key and an unreadable document look the same to the caller: both give nothing.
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
    // Forces the removal to be written at once instead of when the store object is destroyed.
    store.remove(key);
    store.sync();
}
