// The configuration document: whole-or-nothing reading, the name migration
// and the legacy copy in the user's preferences.
#include "PersistentConfiguration.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>

#include "qt_print.h"

namespace {

PersistentConfiguration sampleModel() {
    PersistentConfiguration c;
    ISCSIPortal p1{QUuid::createUuid(), "10.0.0.1", 3260, 800000000.25, {}};
    ISCSIPortal p2{QUuid::createUuid(), "10.0.0.2", 860, {}, QString("refused")};
    c.portals = {p1, p2};
    c.targets = {ISCSITarget{QUuid::createUuid(), p1.id, "iqn.b", "10.0.0.1:3260,1", true, {}},
                 ISCSITarget{QUuid::createUuid(), p1.id, "iqn.a", "", false, QString("bad")},
                 ISCSITarget{QUuid::createUuid(), p2.id, "iqn.c", "x", false, QString()}};
    c.connections = {
        ISCSIConnection{QUuid::createUuid(), c.targets[0].id, "Lab/1", "iqn.i", 1, false, 120,
                        QString("u"), 1.0, QString("/media/iSCSI-Lab-1"),
                        QString("/tmp/qevfs-A.qevfs-iscsi")},
        ISCSIConnection{
            QUuid::createUuid(), c.targets[1].id, "B", "iqn.i", 0, true, 0, {}, {}, {}, {}}};
    c.settings = {"iqn.2026-08.local.qevfs:host", 300};
    return c;
}

bool decodes(const QByteArray &text) {
    return std::holds_alternative<PersistentConfiguration>(PersistentConfiguration::decode(text));
}

TEST(AppDocument, EmptyModelHasFourMembersAndReadsBack) {
    PersistentConfiguration empty;
    empty.settings = {"iqn.x:y", 120};
    QByteArray text = empty.encode();
    QJsonObject root = QJsonDocument::fromJson(text).object();
    EXPECT_EQ(root.keys(), (QStringList{"connections", "portals", "settings", "targets"}));
    EXPECT_TRUE(root.value("portals").toArray().isEmpty());
    EXPECT_EQ(root.value("settings").toObject().size(), 2);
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
    EXPECT_TRUE(decodes(variant([](QJsonObject &o) { o.insert("future", 1); })));
    EXPECT_FALSE(decodes(variant([](QJsonObject &o) {
        QJsonArray connections = o.value("connections").toArray();
        QJsonObject second = connections[1].toObject();
        second.remove("lun");
        connections[1] = second;
        o.insert("connections", connections);
    })));
    EXPECT_FALSE(decodes("[]"));
    EXPECT_FALSE(decodes("{\"portals\":[],"));
    EXPECT_FALSE(decodes(""));
}

TEST(AppDocument, MigrationReplacesOnlyTheExactOldName) {
    const QString oldName = kOldBuiltInInitiatorName;
    const QString newName = "iqn.2026-08.local.qevfs:new";
    ISCSIInitiatorSettings settings{oldName, 77};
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

    ISCSIInitiatorSettings upper{oldName.toUpper(), 1};
    QList<ISCSIConnection> none(1);
    none[0].initiatorName = "iqn.mine:own";
    EXPECT_FALSE(migrateBuiltInInitiatorName(upper, none, newName));
    EXPECT_EQ(upper.initiatorName, oldName.toUpper());
}

TEST(AppDocument, LegacyCopyInPreferences) {
    qevfs_test::TempDir dir;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       QString::fromStdString(dir.path()));
    const QString key = "local.qevfs.ISCSIInitiator.configuration";
    removeLegacyConfiguration(key);
    EXPECT_FALSE(loadLegacyConfiguration(key).has_value());
    {
        QSettings s("local.qevfs", "ISCSIInitiator");
        s.setValue(key, QByteArray("{\"portals\":[]}"));
    }
    EXPECT_FALSE(loadLegacyConfiguration(key).has_value());
    {
        QSettings s("local.qevfs", "ISCSIInitiator");
        EXPECT_TRUE(s.contains(key));  // an unreadable copy stays in place
        s.setValue(key, sampleModel().encode());
    }
    auto loaded = loadLegacyConfiguration(key);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->connections.size(), 2);
    removeLegacyConfiguration(key);
    EXPECT_FALSE(loadLegacyConfiguration(key).has_value());
}

}  // namespace
