// The initiator model as one JSON document, which the service stores for the
// application without reading it.
//
// The document is one object with exactly the members "portals", "targets",
// "connections" (arrays of record objects, in list order) and "settings". A
// reader needs all four; one failing element fails the whole document, so a
// document is taken whole or not at all. Other members are ignored.
#pragma once

#include "ISCSIInitiatorModels.h"

#include <QByteArray>
#include <QList>

struct PersistentConfiguration {
    QList<ISCSIPortal> portals;
    QList<ISCSITarget> targets;
    QList<ISCSIConnection> connections;
    ISCSIInitiatorSettings settings;

    bool operator==(const PersistentConfiguration &) const = default;

    // Compact UTF-8 JSON text.
    QByteArray encode() const;
    static std::variant<PersistentConfiguration, QEVFSError> decode(const QByteArray &utf8);
};

// The document a save stores when another window or process of the user
// stored `theirs` since this one read `base` and changed it into `ours`: each
// side's changes applied to the other's. Records are matched by id and merged
// member by member, a member this side changed taking this side's value and
// every other member the stored one; a record either side removed stays
// removed, one either side added is kept, and so are the targets of a portal
// only when the portal is. The settings merge member by member too. Lists keep
// the stored order (this side's when it reordered them), with this side's new
// records after it. A base older than the one `theirs` grew from does no harm
// where this side's changes are in `theirs` already.
PersistentConfiguration mergeConfiguration(const PersistentConfiguration &base,
                                           const PersistentConfiguration &ours,
                                           const PersistentConfiguration &theirs);

// The built-in initiator name of earlier versions, replaced on every restore.
inline const char *const kOldBuiltInInitiatorName = "iqn.2026-08.local.qevfs:initiator";

// Replaces the old built-in name (exact text) in the settings and in every
// saved connection by `newName`; true when anything changed.
bool migrateBuiltInInitiatorName(ISCSIInitiatorSettings &settings,
                                 QList<ISCSIConnection> &connections, const QString &newName);

// The legacy copy of the document in the user's preferences (QSettings of
// organisation "local.qevfs", application "ISCSIInitiator"): absent when
// there is none or it does not decode; never fails, never logs.
std::optional<PersistentConfiguration> loadLegacyConfiguration(const QString &key);
void removeLegacyConfiguration(const QString &key);
