// The CHAP secret store on a real Secret Service (run inside
// tests/support/keyring_session.sh), and without one.
#include "app_test_support.h"
#include "support/stub_backend.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <QDirIterator>
#include <QProcess>

#include "qt_print.h"

using namespace app_test;

namespace {

QString secretToolSearch(const QUuid &id) {
    QProcess p;
    p.start("secret-tool",
            {"search", "--all", "server", ISCSIKeychainStore::kService, "user", iscsiUUIDText(id)});
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
}

class AppKeychain : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { application(); }
    ISCSIKeychainStore store;
};

TEST_F(AppKeychain, SecretsAreStoredPerConnectionAndReplacedInPlace) {
    QUuid a = QUuid::createUuid(), b = QUuid::createUuid();
    SecretResult none = store.secretNow(a);
    ASSERT_TRUE(std::holds_alternative<std::optional<QString>>(none));
    EXPECT_FALSE(std::get<std::optional<QString>>(none).has_value());

    ASSERT_FALSE(store.saveNow("first", a));
    ASSERT_FALSE(store.saveNow(QString::fromUtf8("zwölf € 😀"), a));
    ASSERT_FALSE(store.saveNow("other", b));
    SecretResult read = store.secretNow(a);
    ASSERT_TRUE(std::holds_alternative<std::optional<QString>>(read));
    EXPECT_EQ(std::get<std::optional<QString>>(read), QString::fromUtf8("zwölf € 😀"));

    // One item, found under the upper-case account.
    QString found = secretToolSearch(a);
    EXPECT_EQ(found.count("attribute.user = " + iscsiUUIDText(a)), 1) << found.toStdString();
    EXPECT_TRUE(found.contains(QString::fromUtf8("secret = zwölf € 😀"))) << found.toStdString();

    store.removeNow(a);
    EXPECT_FALSE(std::get<std::optional<QString>>(store.secretNow(a)).has_value());
    EXPECT_EQ(std::get<std::optional<QString>>(store.secretNow(b)), QString("other"));
}

TEST_F(AppKeychain, RemovePortalDeletesOnlyItsOwnSecrets) {
    qevfs_test::TempDir dir;
    qevfs_test::StubBackend stub(dir.file("backend.sock"));
    PersistentConfiguration model;
    for (int i = 0; i < 2; ++i) {
        ISCSIPortal p{QUuid::createUuid(), QString("10.0.0.%1").arg(i), 3260, {}, {}};
        ISCSITarget t{QUuid::createUuid(), p.id, "iqn.t", "a", false, {}};
        ISCSIConnection c{QUuid::createUuid(), t.id, "d", "i", 0, false, 1, {}, {}, {}, {}};
        model.portals.append(p);
        model.targets.append(t);
        model.connections.append(c);
        ASSERT_FALSE(store.saveNow("secret", c.id));
    }
    stub.set_document(model.encode().toStdString());
    BackendDaemonManager::Options o;
    o.backendExecutable = "/bin/true";
    o.socketPath = QString::fromStdString(dir.file("backend.sock"));
    o.unitFolder = QString::fromStdString(dir.file("units"));
    o.useLegacyStore = false;
    BackendDaemonManager m(o);
    bool done = false;
    m.connectToBackend([&] { done = true; });
    ASSERT_TRUE(spinUntil([&] { return done; }));
    ASSERT_EQ(m.state(), DaemonState::connected());
    m.removePortal(model.portals[0].id);
    EXPECT_TRUE(spinUntil([&] {
        return !std::get<std::optional<QString>>(store.secretNow(model.connections[0].id));
    }));
    EXPECT_EQ(std::get<std::optional<QString>>(store.secretNow(model.connections[1].id)),
              QString("secret"));
}

// Run outside any session bus: no Secret Service, and no file instead.
TEST(AppKeychainNone, WithoutAKeyringSavingFailsAndWritesNoFile) {
    application();
    qevfs_test::TempDir home;
    ISCSIKeychainStore store;
    QEVFSFailure failure = store.saveNow("secret", QUuid::createUuid());
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->domain, "Keychain");
    EXPECT_FALSE(failure->description.isEmpty());
    SecretResult read = store.secretNow(QUuid::createUuid());
    EXPECT_TRUE(std::holds_alternative<QEVFSError>(read));
    QDirIterator it(QString::fromStdString(qgetenv("HOME").toStdString()),
                    QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    QStringList files;
    while (it.hasNext()) {
        files << it.next();
    }
    EXPECT_TRUE(files.isEmpty()) << files.join(' ').toStdString();
}

}  // namespace
