// The CHAP secret store on a real Secret Service (run inside
// tests/support/keyring_session.sh), and without one.
#include "app_test_support.h"
#include "support/stub_backend.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <QDirIterator>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include "qt_print.h"

using namespace app_test;

namespace {

// Lists the Secret Service items whose server attribute is the store's service name and whose user
// attribute is the connection's id text, using the secret-tool program. Stdout and stderr are
// joined so that a failed search still shows up in the assertion message. It waits at most 10 s
// and returns whatever was read by then.
QString secretToolSearch(const QUuid &id) {
    QProcess p;
    p.start("secret-tool",
            {"search", "--all", "server", ISCSIKeychainStore::kService, "user", iscsiUUIDText(id)});
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
}

// application() runs once for the whole suite, before any test builds a store. Each test gets its
// own ISCSIKeychainStore member.
class AppKeychain : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { application(); }
    ISCSIKeychainStore store;
};

TEST_F(AppKeychain, SecretsAreStoredPerConnectionAndReplacedInPlace) {
    // Two connections, so the test can check that replacing a's secret leaves b's alone.
    QUuid a = QUuid::createUuid(), b = QUuid::createUuid();
    // A connection with nothing saved reads as the optional alternative, holding no value, not as
    // an error.
    SecretResult none = store.secretNow(a);
    ASSERT_TRUE(std::holds_alternative<std::optional<QString>>(none));
    EXPECT_FALSE(std::get<std::optional<QString>>(none).has_value());

    // saveNow returns an empty failure on success. The second save on `a` must replace the first,
    // and its non-ASCII text checks the UTF-8 round trip.
    ASSERT_FALSE(store.saveNow("first", a));
    ASSERT_FALSE(store.saveNow(QString::fromUtf8("zwölf € 😀"), a));
    ASSERT_FALSE(store.saveNow("other", b));
    SecretResult read = store.secretNow(a);
    ASSERT_TRUE(std::holds_alternative<std::optional<QString>>(read));
    EXPECT_EQ(std::get<std::optional<QString>>(read), QString::fromUtf8("zwölf € 😀"));

    // One item, found under the upper-case account.
    QString found = secretToolSearch(a);
    // Exactly one match: the replacing save did not add a second item beside the first.
    EXPECT_EQ(found.count("attribute.user = " + iscsiUUIDText(a)), 1) << found.toStdString();
    EXPECT_TRUE(found.contains(QString::fromUtf8("secret = zwölf € 😀"))) << found.toStdString();

    // Removing a's secret must leave b's untouched.
    store.removeNow(a);
    EXPECT_FALSE(std::get<std::optional<QString>>(store.secretNow(a)).has_value());
    EXPECT_EQ(std::get<std::optional<QString>>(store.secretNow(b)), QString("other"));
}

// Builds two portals, each with one target and one connection, and saves a secret for every
// connection. Removing the first portal must delete only connection 0's secret.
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
    // The stub serves this encoded model as its document, so the manager loads these portals,
    // targets and connections.
    stub.set_document(model.encode().toStdString());
    BackendDaemonManager::Options o;
    o.backendExecutable = "/bin/true";
    o.socketPath = QString::fromStdString(dir.file("backend.sock"));
    o.unitFolder = QString::fromStdString(dir.file("units"));
    o.useLegacyStore = false;
    BackendDaemonManager m(o);
    bool done = false;
    m.connectToBackend([&] { done = true; });
    // connectToBackend finishes asynchronously; spinUntil waits for its callback before the state
    // is checked.
    ASSERT_TRUE(spinUntil([&] { return done; }));
    ASSERT_EQ(m.state(), DaemonState::connected());
    m.removePortal(model.portals[0].id);
    // The secret goes away some time after removePortal returns, so the test polls. std::get
    // throws if the store answers with an error instead of an optional.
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
    // The failure must carry the "Keychain" domain and a non-empty description.
    QEVFSFailure failure = store.saveNow("secret", QUuid::createUuid());
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->domain, "Keychain");
    EXPECT_FALSE(failure->description.isEmpty());
    // With no Secret Service, a read gives the error alternative rather than an empty optional.
    // This keeps "unreachable" apart from "nothing stored".
    SecretResult read = store.secretNow(QUuid::createUuid());
    EXPECT_TRUE(std::holds_alternative<QEVFSError>(read));
    // Walks every file under $HOME at any depth, hidden ones included. Any file found means the
    // store fell back to writing somewhere on disk.
    QDirIterator it(QString::fromStdString(qgetenv("HOME").toStdString()),
                    QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    QStringList files;
    while (it.hasNext()) {
        files << it.next();
    }
    EXPECT_TRUE(files.isEmpty()) << files.join(' ').toStdString();
}

// One case for checkLogOn. An unset chapUsername means no CHAP, typedSecret becomes the log-on's
// chapSecret, and failure is the exact sentence expected.
struct StoreLogOnRow {
    const char *name;
    std::optional<QString> chapUsername;
    std::optional<QString> storedSecret;  // saved for the connection first
    std::optional<QString> typedSecret;
    const char *failure;  // null: logged on
    // The expected chap_secret in request.json. A missing key reads as an empty string, so
    // QString() covers both "absent" and "empty".
    QString requestSecret;
};

// A log-on of a target with a saved connection against the secret store
// `store`: fails with the row's sentence without running anything, or mounts
// with the row's secret in the request.
void checkLogOn(const StoreLogOnRow &row, const std::shared_ptr<ISCSIKeychainStore> &store) {
    // Names the row in every failure, since checkLogOn runs inside loops.
    SCOPED_TRACE(row.name);
    qevfs_test::TempDir dir;
    qevfs_test::StubBackend stub(dir.file("backend.sock"));
    QString media = QString::fromStdString(dir.file("media"));
    QString requests = QString::fromStdString(dir.file("tmp"));
    QString mountInfo = QString::fromStdString(dir.file("mountinfo"));
    QDir().mkpath(media);
    QDir().mkpath(requests);
    // Creates the mount table file empty; the FakeRunner records its mounts there.
    QFile(mountInfo).open(QIODevice::WriteOnly);
    auto runner = std::make_shared<FakeRunner>(mountInfo);
    PersistentConfiguration model;
    ISCSIPortal p{QUuid::createUuid(), "127.0.0.1", 3260, {}, {}};
    ISCSITarget t{QUuid::createUuid(), p.id, "iqn.t", "127.0.0.1:3260,1", false, {}};
    // The saved connection's id is the key under which the row's stored secret is saved.
    ISCSIConnection saved{QUuid::createUuid(), t.id, "Disk", "i", 0, false, 60,
                          row.chapUsername,    {},   {},     {}};
    model.portals = {p};
    model.targets = {t};
    model.connections = {saved};
    stub.set_document(model.encode().toStdString());
    // The secret is saved before the manager exists, so the log-on has to find it in the store.
    if (row.storedSecret) {
        ASSERT_FALSE(store->saveNow(*row.storedSecret, saved.id));
    }
    BackendDaemonManager::Options o = stubOptions(dir.path(), dir.file("backend.sock"), mountInfo,
                                                  media, requests, runner, store);
    o.backendExecutable = "/bin/true";
    BackendDaemonManager m(o);
    bool done = false;
    m.connectToBackend([&] { done = true; });
    ASSERT_TRUE(spinUntil([&] { return done; }));
    ASSERT_EQ(m.state(), DaemonState::connected());

    ISCSILoginConfiguration c;
    c.displayName = "Disk";
    c.initiatorName = "iqn.2026-08.local.qevfs:test";
    c.reconnectWindowSeconds = 60;
    c.chapUsername = row.chapUsername;
    c.chapSecret = row.typedSecret;
    QEVFSFailure result;
    done = false;
    m.logIn(t.id, c, [&](QEVFSFailure f) {
        result = f;
        done = true;
    });
    ASSERT_TRUE(spinUntil([&] { return done; }));
    // On failure, the runner must never have been called, the target must not be active, and the
    // connections must equal the model's as loaded.
    if (row.failure) {
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->localizedDescription(), row.failure);
        EXPECT_TRUE(runner->calls().isEmpty());
        EXPECT_FALSE(m.activeTargetIDs().contains(t.id));
        EXPECT_EQ(m.connections(), model.connections);
        return;
    }
    // On success, the request folder's request.json must carry the secret the row expects.
    ASSERT_FALSE(result) << result->localizedDescription().toStdString();
    ASSERT_TRUE(m.activeTargetIDs().contains(t.id));
    std::optional<QString> request = m.savedConnection(t.id)->requestPath;
    ASSERT_TRUE(request);
    QFile file(*request + "/request.json");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QJsonObject json = QJsonDocument::fromJson(file.readAll()).object();
    EXPECT_EQ(json.value("chap_secret").toString(), row.requestSecret);
}

// Cases for a store that cannot be reached. Only a CHAP log-on with nothing typed fails, since it
// would need the store.
const StoreLogOnRow kNoStoreLogOns[] = {
    {"no CHAP", std::nullopt, std::nullopt, std::nullopt, nullptr, QString()},
    {"CHAP, secret typed", QString("user"), std::nullopt, QString("typed"), nullptr,
     QString("typed")},
    {"CHAP, nothing typed", QString("user"), std::nullopt, std::nullopt,
     "The secret store is not available, so no stored CHAP secret can be read. Enter the CHAP "
     "secret to log on.",
     QString()},
};

// Run outside any session bus: an unreachable store holds no secret.
TEST(AppKeychainNone, WithoutAKeyringALogOnThatNeedsNoStoredSecretGoesOn) {
    application();
    // Each row gets a new store object, so nothing carries over from one row to the next.
    for (const StoreLogOnRow &row : kNoStoreLogOns) {
        checkLogOn(row, std::make_shared<ISCSIKeychainStore>());
    }
}

// The single sentence shared by both rows where there is nothing usable to send.
const char *const kNoStoredSecret =
    "No CHAP secret is stored for this target. Enter the CHAP secret to log on.";

// Cases for a fresh store. An empty stored secret is treated the same as none stored, so both rows
// fail with kNoStoredSecret.
const StoreLogOnRow kFreshStoreLogOns[] = {
    {"CHAP, nothing stored, nothing typed", QString("user"), std::nullopt, std::nullopt,
     kNoStoredSecret, QString()},
    {"CHAP, an empty secret stored, nothing typed", QString("user"), QString(), std::nullopt,
     kNoStoredSecret, QString()},
    {"no CHAP, nothing stored", std::nullopt, std::nullopt, std::nullopt, nullptr, QString()},
    {"CHAP, secret stored", QString("user"), QString("stored"), std::nullopt, nullptr,
     QString("stored")},
    {"CHAP, secret typed", QString("user"), std::nullopt, QString("typed"), nullptr,
     QString("typed")},
};

// Run in a session whose Secret Service has never held anything
// (app_keychain_fresh_keyring): a CHAP log-on with nothing to send asks for
// the secret instead of trying the target without one.
TEST(AppKeychainFresh, ACHAPLogOnWithNoSecretStoredOrTypedAsksForIt) {
    application();
    // The rows run in order against one Secret Service session. Each row's connection has a new
    // UUID, so an earlier row's saved secret does not match a later row's connection.
    for (const StoreLogOnRow &row : kFreshStoreLogOns) {
        checkLogOn(row, std::make_shared<ISCSIKeychainStore>());
    }
}

}  // namespace
