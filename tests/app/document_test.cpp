// The configuration document: whole-or-nothing reading, the name migration
// and the legacy copy in the user's preferences.
#include "PersistentConfiguration.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>

#include <functional>

#include "qt_print.h"

namespace {

// Each optional member appears both set and empty across the records. The targets come in the
// order iqn.b, iqn.a, iqn.c, not sorted by name, so a decode that reordered them would fail
// ModelRoundTripsInOrder.
PersistentConfiguration sampleModel() {
    PersistentConfiguration c;
    // p1 has a discovery time with a fraction and no error. p2 has the reverse, so both optional
    // members read back both empty and set.
    ISCSIPortal p1{QUuid::createUuid(), "10.0.0.1", 3260, 800000000.25, {}};
    ISCSIPortal p2{QUuid::createUuid(), "10.0.0.2", 860, {}, QString("refused")};
    c.portals = {p1, p2};
    // The first two targets belong to p1 and the third to p2. The merge rows depend on these
    // indices: targets[2] is p2's only target.
    c.targets = {ISCSITarget{QUuid::createUuid(), p1.id, "iqn.b", "10.0.0.1:3260,1", true, {}},
                 ISCSITarget{QUuid::createUuid(), p1.id, "iqn.a", "", false, QString("bad")},
                 ISCSITarget{QUuid::createUuid(), p2.id, "iqn.c", "x", false, QString()}};
    // connections[0] sets every optional member, including mount point and request path.
    // connections[1] sets none of them, so both shapes round-trip.
    c.connections = {
        ISCSIConnection{QUuid::createUuid(), c.targets[0].id, "Lab/1", "iqn.i", 1, false, 120,
                        QString("u"), 1.0, QString("/media/iSCSI-Lab-1"),
                        QString("/tmp/qevfs-A.qevfs-iscsi")},
        ISCSIConnection{
            QUuid::createUuid(), c.targets[1].id, "B", "iqn.i", 0, true, 0, {}, {}, {}, {}}};
    c.settings = {"iqn.2026-08.local.qevfs:host", 300};
    return c;
}

// True only when decode yields the model alternative of its variant rather than a failure.
bool decodes(const QByteArray &text) {
    return std::holds_alternative<PersistentConfiguration>(PersistentConfiguration::decode(text));
}

// QJsonObject keeps its keys sorted, so keys() lists exactly these four in this order whatever
// order encode writes them in.
TEST(AppDocument, EmptyModelHasFourMembersAndReadsBack) {
    PersistentConfiguration empty;
    empty.settings = {"iqn.x:y", 120};
    QByteArray text = empty.encode();
    QJsonObject root = QJsonDocument::fromJson(text).object();
    EXPECT_EQ(root.keys(), (QStringList{"connections", "portals", "settings", "targets"}));
    EXPECT_TRUE(root.value("portals").toArray().isEmpty());
    EXPECT_EQ(root.value("settings").toObject().size(), 2);
    // The encoding is compact, one line with no newline.
    EXPECT_FALSE(text.contains('\n'));
    auto back = PersistentConfiguration::decode(text);
    ASSERT_TRUE(std::holds_alternative<PersistentConfiguration>(back));
    EXPECT_EQ(std::get<PersistentConfiguration>(back), empty);
}

TEST(AppDocument, ModelRoundTripsInOrder) {
    PersistentConfiguration model = sampleModel();
    auto back = PersistentConfiguration::decode(model.encode());
    ASSERT_TRUE(std::holds_alternative<PersistentConfiguration>(back));
    EXPECT_EQ(std::get<PersistentConfiguration>(back), model);
}

// Each variant copies the valid root, applies one edit and serializes it again, so only that edit
// can decide the result.
TEST(AppDocument, DocumentIsTakenWholeOrNotAtAll) {
    QJsonObject root = QJsonDocument::fromJson(sampleModel().encode()).object();
    auto variant = [&](auto edit) {
        QJsonObject copy = root;
        edit(copy);
        return QJsonDocument(copy).toJson(QJsonDocument::Compact);
    };
    EXPECT_FALSE(decodes(variant([](QJsonObject &o) { o.remove("connections"); })));
    EXPECT_FALSE(decodes(variant([](QJsonObject &o) { o.insert("settings", QJsonValue()); })));
    EXPECT_FALSE(decodes(variant([](QJsonObject &o) { o.insert("portals", QJsonObject()); })));
    // An unknown top-level member is ignored, not refused.
    EXPECT_TRUE(decodes(variant([](QJsonObject &o) { o.insert("future", 1); })));
    // A single connection without "lun" makes the whole document unreadable, not just that
    // connection.
    EXPECT_FALSE(decodes(variant([](QJsonObject &o) {
        QJsonArray connections = o.value("connections").toArray();
        QJsonObject second = connections[1].toObject();
        second.remove("lun");
        connections[1] = second;
        o.insert("connections", connections);
    })));
    // A JSON array, a truncated object and empty text are all refused.
    EXPECT_FALSE(decodes("[]"));
    EXPECT_FALSE(decodes("{\"portals\":[],"));
    EXPECT_FALSE(decodes(""));
}

// What two windows changed since both read `base`: the merge holds each side's
// changes, keeps removals removed and, where both set one member, this side's.
struct MergeRow {
    const char *name;
    // Each function edits a fresh copy of base: mine, theirs, and the merge result the row
    // expects.
    std::function<void(PersistentConfiguration &)> mine, theirs, expected;
};

template <typename Record>
void removeID(QList<Record> &list, const QUuid &id) {
    // Ids are unique, so this removes at most one record.
    list.removeIf([&](const Record &r) { return r.id == id; });
}

TEST(AppDocument, MergeTakesInBothSidesChanges) {
    using C = PersistentConfiguration;
    const C base = sampleModel();
    const QUuid p2 = base.portals[1].id;
    const QUuid t2 = base.targets[2].id;
    const QUuid c0 = base.connections[0].id, c1 = base.connections[1].id;
    const ISCSIPortal pm{QUuid::createUuid(), "10.0.0.9", 3260, {}, {}};
    const ISCSIPortal po{QUuid::createUuid(), "10.0.0.8", 3260, {}, QString("refused")};
    const ISCSITarget tn{QUuid::createUuid(), p2, "iqn.new", "x", false, {}};
    const ISCSIConnection cn{QUuid::createUuid(), t2, "New", "iqn.i", 2, false, 30, {}, {}, {}, {}};
    // Removing a portal also drops its target t2, and the rows expect the merge to keep both
    // removed.
    auto removePortal2 = [&](C &c) {  // as the window's Remove Portal does
        removeID(c.portals, p2);
        removeID(c.targets, t2);
    };
    const std::vector<MergeRow> rows = {
        {"each adds a portal", [&](C &c) { c.portals.append(pm); },
         [&](C &c) { c.portals.append(po); },
         [&](C &c) {
             // Both additions are kept after the base portals, theirs (po) before mine (pm).
             c.portals.append({po, pm});
         }},
        {"they remove a portal I discovered again", [&](C &c) { c.portals[1].lastDiscovery = 5.0; },
         removePortal2, removePortal2},
        {"I remove a portal they discovered again", removePortal2,
         [&](C &c) { c.portals[1].lastDiscoveryError = QString("late"); }, removePortal2},
        {"they remove a portal I found a new target of", [&](C &c) { c.targets.append(tn); },
         removePortal2, removePortal2},
        {"each sets a favourite", [&](C &c) { c.targets[0].isFavorite = false; },
         [&](C &c) { c.targets[1].isFavorite = true; },
         [&](C &c) {
             // The favourites are set on two different records, so both changes survive.
             c.targets[0].isFavorite = false;
             c.targets[1].isFavorite = true;
         }},
        {"one target, other members", [&](C &c) { c.targets[1].isFavorite = true; },
         [&](C &c) {
             // Different members of one record are merged member by member, and clearing an
             // optional member counts as a change.
             c.targets[1].address = "o";
             c.targets[1].lastFailure.reset();
         },
         [&](C &c) {
             c.targets[1].isFavorite = true;
             c.targets[1].address = "o";
             c.targets[1].lastFailure.reset();
         }},
        {"one member: mine stands", [&](C &c) { c.targets[1].address = "m"; },
         [&](C &c) { c.targets[1].address = "o"; }, [&](C &c) { c.targets[1].address = "m"; }},
        {"I clear a failure, they set a favourite", [&](C &c) { c.targets[1].lastFailure.reset(); },
         [&](C &c) { c.targets[1].isFavorite = true; },
         [&](C &c) {
             c.targets[1].lastFailure.reset();
             c.targets[1].isFavorite = true;
         }},
        {"they add a connection, I log one off",
         [&](C &c) {
             // Resetting mountPoint and requestPath is a log-off. The merge keeps it alongside
             // their new connection.
             c.connections[0].mountPoint.reset();
             c.connections[0].requestPath.reset();
         },
         [&](C &c) { c.connections.append(cn); },
         [&](C &c) {
             c.connections[0].mountPoint.reset();
             c.connections[0].requestPath.reset();
             c.connections.append(cn);
         }},
        {"they remove a connection I log on with", [&](C &c) { c.connections[1].lastUsed = 9.0; },
         [&](C &c) { removeID(c.connections, c1); }, [&](C &c) { removeID(c.connections, c1); }},
        {"I remove a connection, they edit another", [&](C &c) { removeID(c.connections, c0); },
         [&](C &c) { c.connections[1].displayName = "Renamed"; },
         [&](C &c) {
             // With c0 gone, their renamed connection c1 sits at index 0 of the expected list.
             removeID(c.connections, c0);
             c.connections[0].displayName = "Renamed";
         }},
        {"settings: a member each", [&](C &c) { c.settings.initiatorName = "iqn.m:m"; },
         [&](C &c) { c.settings.reconnectWindowSeconds = 7; },
         [&](C &c) {
             // Settings merge member by member: my initiator name and their reconnect window.
             c.settings = {"iqn.m:m", 7};
         }},
        {"I discover again (my targets move last), they add a target",
         [&](C &c) {
             // My reordering sets the merged order, and their new target tn is appended after it.
             c.targets = {c.targets[2], c.targets[0], c.targets[1]};
         },
         [&](C &c) { c.targets.append(tn); },
         [&](C &c) {
             c.targets = {c.targets[2], c.targets[0], c.targets[1], tn};
         }},
        {"I changed nothing: theirs stands", [](C &) {},
         [&](C &c) {
             // When mine equals base, the merge is exactly theirs, including their removals.
             c.portals.append(po);
             removePortal2(c);
             c.connections[0].displayName = "X";
             c.settings.reconnectWindowSeconds = 1;
         },
         [&](C &c) {
             c.portals.append(po);
             removePortal2(c);
             c.connections[0].displayName = "X";
             c.settings.reconnectWindowSeconds = 1;
         }},
    };
    for (const MergeRow &row : rows) {
        SCOPED_TRACE(row.name);
        C mine = base, theirs = base, expected = base;
        row.mine(mine);
        row.theirs(theirs);
        row.expected(expected);
        // A conflict on one member is settled for mine, per the struct comment above.
        EXPECT_EQ(mergeConfiguration(base, mine, theirs), expected);
        // Merged once more from the same, now older, base when the stored
        // document is that merge already (a save that ran while its window
        // closed): nothing of mine is lost or doubled.
        const C merged = mergeConfiguration(base, mine, theirs);
        // The stored document already contains my changes here, so merging again must reproduce it
        // unchanged.
        EXPECT_EQ(mergeConfiguration(base, mine, merged), merged);
    }
}

// Only a value equal to the old built-in name is replaced, in the settings and in each connection.
// The other members stay as they were, and the call reports whether anything changed.
TEST(AppDocument, MigrationReplacesOnlyTheExactOldName) {
    const QString oldName = kOldBuiltInInitiatorName;
    const QString newName = "iqn.2026-08.local.qevfs:new";
    ISCSIInitiatorSettings settings{oldName, 77};
    // Default-constructed connections, each then given a name.
    QList<ISCSIConnection> connections(3);
    connections[0].initiatorName = oldName;
    connections[1].initiatorName = "iqn.mine:own";
    connections[2].initiatorName = oldName;
    connections[2].lun = 9;
    EXPECT_TRUE(migrateBuiltInInitiatorName(settings, connections, newName));
    EXPECT_EQ(settings, (ISCSIInitiatorSettings{newName, 77}));
    EXPECT_EQ(connections[0].initiatorName, newName);
    EXPECT_EQ(connections[1].initiatorName, "iqn.mine:own");
    EXPECT_EQ(connections[2].initiatorName, newName);
    EXPECT_EQ(connections[2].lun, 9);

    // The match is case-sensitive: an upper-cased old name is not migrated, and the call returns
    // false.
    ISCSIInitiatorSettings upper{oldName.toUpper(), 1};
    QList<ISCSIConnection> none(1);
    none[0].initiatorName = "iqn.mine:own";
    EXPECT_FALSE(migrateBuiltInInitiatorName(upper, none, newName));
    EXPECT_EQ(upper.initiatorName, oldName.toUpper());
}

TEST(AppDocument, LegacyCopyInPreferences) {
    qevfs_test::TempDir dir;
    // User-scope native settings are redirected into the temporary folder, so the test reads and
    // writes no real preferences.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       QString::fromStdString(dir.path()));
    const QString key = "local.qevfs.ISCSIInitiator.configuration";
    // Start without a copy, in case a run before this one left one behind.
    removeLegacyConfiguration(key);
    EXPECT_FALSE(loadLegacyConfiguration(key).has_value());
    {
        QSettings s("local.qevfs", "ISCSIInitiator");
        // The scope ends the QSettings, which writes the value before the load reads it. A
        // document with only "portals" fails to decode, so nothing loads.
        s.setValue(key, QByteArray("{\"portals\":[]}"));
    }
    EXPECT_FALSE(loadLegacyConfiguration(key).has_value());
    {
        QSettings s("local.qevfs", "ISCSIInitiator");
        EXPECT_TRUE(s.contains(key));  // an unreadable copy stays in place
        // A readable encoding replaces the unreadable one.
        s.setValue(key, sampleModel().encode());
    }
    auto loaded = loadLegacyConfiguration(key);
    ASSERT_TRUE(loaded.has_value());
    // Two connections, as sampleModel stores.
    EXPECT_EQ(loaded->connections.size(), 2);
    // After removal the key is gone, and loading finds nothing again.
    removeLegacyConfiguration(key);
    EXPECT_FALSE(loadLegacyConfiguration(key).has_value());
}

}  // namespace
