// The controller against a scripted service on the real IPC layer: connect,
// restore, saves, discovery and its merge, portals, and the state refresh.
#include "ServiceLauncher.h"
#include "app_test_support.h"
#include "ipc/ipc_endpoint.h"
#include "support/service_process.h"
#include "support/stub_backend.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>

#include "qt_print.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

using namespace app_test;
using qevfs_test::StubBackend;

namespace {

// Each test gets a fresh temporary folder holding the stub's socket, media and request folders and
// an empty mount table. A FakeRunner writes that table, and the secret store starts empty. The
// stub is created at the socket in SetUp, so connect() finds it without starting anything.
class AppController : public ::testing::Test {
  protected:
    // Creates the single QCoreApplication once for the whole suite, before any controller needs an
    // event loop.
    static void SetUpTestSuite() { application(); }

    void SetUp() override {
        dir_ = std::make_unique<qevfs_test::TempDir>();
        socket_ = dir_->file("backend.sock");
        stub_ = std::make_unique<StubBackend>(socket_);
        media_ = QString::fromStdString(dir_->file("media"));
        requests_ = QString::fromStdString(dir_->file("tmp"));
        mountInfo_ = QString::fromStdString(dir_->file("mountinfo"));
        QDir().mkpath(media_);
        QDir().mkpath(requests_);
        // Opening the file write-only creates it empty, so the controller starts with no mounts.
        QFile(mountInfo_).open(QIODevice::WriteOnly);
        runner_ = std::make_shared<FakeRunner>(mountInfo_);
        secrets_ = std::make_shared<FakeSecretStore>();
    }

    // Points the controller at the real backend program; the 5 s limit bounds the tests that must
    // start or spawn it.
    BackendDaemonManager::Options options() {
        BackendDaemonManager::Options o =
            stubOptions(dir_->path(), socket_, mountInfo_, media_, requests_, runner_, secrets_);
        o.backendExecutable = QEVFS_BACKEND_PATH;
        o.serviceStartTimeoutMs = 5000;
        return o;
    }

    // Spins the Qt loop until connectToBackend calls back. The outcome is read afterwards from
    // state(), so callers check it themselves. A time-out only fails the expectation and still
    // returns the controller.
    std::unique_ptr<BackendDaemonManager> connect(BackendDaemonManager::Options o) {
        auto m = std::make_unique<BackendDaemonManager>(std::move(o));
        bool done = false;
        m->connectToBackend([&] { done = true; });
        EXPECT_TRUE(spinUntil([&] { return done; }));
        return m;
    }
    std::unique_ptr<BackendDaemonManager> connect() { return connect(options()); }

    // Waits until the stub has seen `n` messages of `method`.
    bool seen(const std::string &method, size_t n) {
        return spinUntil([&] { return stub_->count(method) >= n; }, 5000);
    }

    // Turns a callback operation into a blocking call: it returns the completion's failure, which
    // is empty on success.
    static QEVFSFailure run(const std::function<void(Completion)> &op) {
        QEVFSFailure result;
        bool done = false;
        op([&](QEVFSFailure f) {
            result = f;
            done = true;
        });
        EXPECT_TRUE(spinUntil([&] { return done; }));
        return result;
    }

    // Replaces the stub's discover_targets handler. Each reply lists `list` as name/address pairs
    // with status 0. A nonzero delayMs sleeps on the stub's side before answering, while the
    // controller's event loop keeps running.
    void scriptTargets(std::vector<std::pair<std::string, std::string>> list, int delayMs = 0) {
        stub_->on("discover_targets", [list, delayMs](const ipc_dict &, ipc_dict *reply) {
            if (delayMs) {
                std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            }
            ipc_array targets;
            for (const auto &[name, address] : list) {
                ipc_dict t;
                t.set_string("target_name", name);
                t.set_string("target_address", address);
                targets.append_dict(std::move(t));
            }
            reply->set_int64("status", 0);
            reply->set_array("targets", std::move(targets));
            return true;
        });
    }

    // Decodes what the stub last stored. A document that fails to decode fails the test and yields
    // an empty configuration, so the caller's checks still run.
    PersistentConfiguration storedModel() {
        auto d = PersistentConfiguration::decode(QByteArray::fromStdString(stub_->document()));
        EXPECT_TRUE(std::holds_alternative<PersistentConfiguration>(d));
        return std::holds_alternative<PersistentConfiguration>(d)
                   ? std::get<PersistentConfiguration>(d)
                   : PersistentConfiguration{};
    }

    std::unique_ptr<qevfs_test::TempDir> dir_;
    std::string socket_;
    std::unique_ptr<StubBackend> stub_;
    QString media_, requests_, mountInfo_;
    std::shared_ptr<FakeRunner> runner_;
    std::shared_ptr<FakeSecretStore> secrets_;
};

PersistentConfiguration oneTargetModel(QUuid *targetID = nullptr, QUuid *connectionID = nullptr) {
    PersistentConfiguration c;
    ISCSIPortal p{QUuid::createUuid(), "127.0.0.1", 3260, {}, {}};
    ISCSITarget t{QUuid::createUuid(), p.id, "iqn.t", "127.0.0.1:3260,1", false, {}};
    ISCSIConnection k{QUuid::createUuid(), t.id, "Lab Disk", "iqn.i", 1, false, 60, {}, {}, {}, {}};
    c.portals = {p};
    c.targets = {t};
    c.connections = {k};
    c.settings = {"iqn.2026-08.local.qevfs:test", 120};
    if (targetID) {
        *targetID = t.id;
    }
    if (connectionID) {
        *connectionID = k.id;
    }
    return c;
}

// --- connect ---

TEST_F(AppController, ConnectReachesARunningServiceWithoutTheServiceManager) {
    // The stub is already listening, so connecting takes exactly one get_state request and no
    // systemctl program, which stubOptions names as a file that does not exist.
    auto m = connect();
    EXPECT_EQ(m->state(), DaemonState::connected());
    EXPECT_TRUE(m->hasConnection());
    EXPECT_EQ(stub_->count("initiator_get_state"), 1u);
    EXPECT_EQ(stub_->count("initiator_save_state"), 0u);  // nothing stored, nothing to migrate
    EXPECT_TRUE(m->portals().isEmpty());
    EXPECT_EQ(m->settings(), ISCSIInitiatorSettings::defaultSettings());
    // The unit folder exists after connecting, even though the service was reached directly.
    EXPECT_TRUE(QDir(QString::fromStdString(dir_->file("units"))).exists());
}

// With the program missing, the controller gives up before asking anything: the listening stub
// sees no request at all.
TEST_F(AppController, ConnectWithoutTheServiceProgram) {
    auto o = options();
    o.backendExecutable = QString::fromStdString(dir_->file("absent"));
    auto m = connect(o);
    EXPECT_EQ(m->state(), DaemonState::error("The bundled backend service is missing."));
    EXPECT_FALSE(m->hasConnection());
    EXPECT_EQ(stub_->count("initiator_get_state"), 0u);
}

// Fixture for tests where the service must be started: the stub is stopped first and a shell
// script stands in for systemctl.
class AppControllerServiceManager : public AppController {
  protected:
    // A `systemctl` that logs its arguments and answers as scripted.
    QString fakeSystemctl(int showEnvironment, int enable) {
        // The script appends its arguments to systemctl.log and switches on $2, the word after
        // "--user". show-environment exits with `showEnvironment`, enable with `enable`, and
        // anything else with 0. For example, fakeSystemctl(1, 0) makes show-environment fail,
        // which reads as having no user manager.
        std::string path = dir_->file("systemctl");
        std::ofstream(path) << "#!/bin/sh\necho \"$@\" >> " << dir_->file("systemctl.log")
                            << "\ncase \"$2\" in show-environment) exit " << showEnvironment
                            << ";; enable) exit " << enable << ";; esac\nexit 0\n";
        chmod(path.c_str(), 0755);
        return QString::fromStdString(path);
    }
    QString systemctlLog() {
        QFile f(QString::fromStdString(dir_->file("systemctl.log")));
        f.open(QIODevice::ReadOnly);
        return QString::fromUtf8(f.readAll());
    }
};

// show-environment succeeds, so a unit is written, the manager reloaded and the unit enabled;
// enable exiting 5 makes the start fail. The unit file still exists with the backend path and
// Restart=always.
TEST_F(AppControllerServiceManager, UserManagerStartsTheServiceThroughAUnit) {
    stub_->stop();
    auto o = options();
    o.systemctl = fakeSystemctl(0, 5);
    auto m = connect(o);
    EXPECT_EQ(m->state(), DaemonState::error("Could not start the backend service."));
    EXPECT_EQ(systemctlLog(),
              "--user show-environment\n--user daemon-reload\n--user enable --now "
              "local.qevfs.backend.service\n");
    QFile unit(QString::fromStdString(dir_->file("units/local.qevfs.backend.service")));
    ASSERT_TRUE(unit.open(QIODevice::ReadOnly));
    QString text = QString::fromUtf8(unit.readAll());
    EXPECT_TRUE(text.contains(QStringLiteral("ExecStart=") + QEVFS_BACKEND_PATH));
    EXPECT_TRUE(text.contains("Restart=always"));
    EXPECT_FALSE(text.contains("PrivateTmp"));
}

// show-environment exits 1, so the controller spawns the service itself. Both XDG folders point
// into a temporary runtime, so the socket path from ipc_socket_path and the service's state stay
// inside the test.
TEST_F(AppControllerServiceManager, WithoutAUserManagerTheServiceIsSpawned) {
    stub_->stop();
    qevfs_test::TempDir runtime;
    QByteArray oldRuntime = qgetenv("XDG_RUNTIME_DIR");
    QByteArray oldData = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(runtime.path()));
    // The spawned service keeps its state under a throw-away data folder.
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString(runtime.path()));
    std::string socket;
    ASSERT_EQ(ipc_socket_path("local.qevfs.backend", &socket), 0);
    auto o = options();
    o.systemctl = fakeSystemctl(1, 0);
    o.socketPath = QString::fromStdString(socket);
    o.serviceName = "local.qevfs.backend";
    // The application's terminal stands in a file while the service starts:
    // the service writes its banner before it listens, so by the time it
    // accepts, anything it inherited would be there.
    std::string terminal = dir_->file("terminal");
    // Keeps duplicates of the real stdout and stderr so both can be put back right after connect
    // and gtest output is not lost.
    int saved[2] = {dup(STDOUT_FILENO), dup(STDERR_FILENO)};
    {
        // Flushing before dup2 keeps output buffered earlier from landing in the terminal file.
        std::fflush(stdout);
        std::fflush(stderr);
        int file = open(terminal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(file, STDOUT_FILENO);
        dup2(file, STDERR_FILENO);
        close(file);
    }
    auto m = connect(o);
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved[0], STDOUT_FILENO);
    dup2(saved[1], STDERR_FILENO);
    close(saved[0]);
    close(saved[1]);
    // Only a spawned service has a pid; it must be killed by hand at the end because nothing else
    // stops it.
    pid_t pid = m->spawnedServicePid();
    ASSERT_GT(pid, 0);
    std::string written;
    {
        std::ifstream in(terminal);
        written.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Neither the banner nor the service name reached the redirected descriptors, so the spawned
    // service did not write to the application's stdout or stderr.
    EXPECT_EQ(written.find("Keep this terminal open"), std::string::npos) << written;
    EXPECT_EQ(written.find("local.qevfs.backend"), std::string::npos) << written;
    EXPECT_TRUE(serviceSocketAccepts(QString::fromStdString(socket)));
    // Only show-environment ran: on this path no unit is written or enabled.
    EXPECT_EQ(systemctlLog(), "--user show-environment\n");
    EXPECT_EQ(m->state(), DaemonState::connected());
    // The real service stores the document and gives it back unchanged.
    m->setSettings({"iqn.2026-08.local.qevfs:round-trip", 42});
    m->savePersistentConfiguration();
    QString stored;
    // Polls fetchInitiatorState until the stored text shows the new name, because the save
    // completes asynchronously and one fetch may still return the old document.
    EXPECT_TRUE(spinUntil([&] {
        bool done = false;
        m->fetchInitiatorState([&](auto r) {
            if (auto *pair = std::get_if<std::pair<QString, QSet<QUuid>>>(&r)) {
                stored = pair->first;
            }
            done = true;
        });
        spinUntil([&] { return done; });
        return stored.contains("round-trip");
    }));
    auto decoded = PersistentConfiguration::decode(stored.toUtf8());
    ASSERT_TRUE(std::holds_alternative<PersistentConfiguration>(decoded));
    EXPECT_EQ(std::get<PersistentConfiguration>(decoded).settings.reconnectWindowSeconds, 42u);
    // The controller is destroyed first, then the service is sent SIGKILL and awaited until
    // kill(pid, 0) fails. The environment is restored last, and XDG_DATA_HOME is unset when it was
    // empty before.
    m.reset();
    kill(pid, SIGKILL);
    spinUntil([&] { return kill(pid, 0) != 0; }, 5000);
    qputenv("XDG_RUNTIME_DIR", oldRuntime);
    if (oldData.isEmpty()) {
        qunsetenv("XDG_DATA_HOME");
    } else {
        qputenv("XDG_DATA_HOME", oldData);
    }
}

// Stopping the stub turns the state into the named error. A new stub on the same socket is not
// contacted by refreshConnectionState while disconnected, only by the next request.
TEST_F(AppController, ConnectionEventsNameThemselvesAndARestartedServiceIsReachedAgain) {
    auto m = connect();
    ASSERT_EQ(m->state(), DaemonState::connected());
    stub_->stop();
    ASSERT_TRUE(spinUntil([&] { return m->state().kind == DaemonState::Kind::error; }));
    EXPECT_EQ(m->state(), DaemonState::error("Connection interrupted"));
    stub_ = std::make_unique<StubBackend>(socket_);
    bool done = false;
    m->refreshConnectionState([&] { done = true; });  // not connected: nothing
    spinUntil([&] { return done; });
    EXPECT_EQ(stub_->count("initiator_get_state"), 0u);
    // The same connection object reconnects on its next request.
    std::variant<std::pair<QString, QSet<QUuid>>, QEVFSError> fetched = QEVFSError{};
    done = false;
    m->fetchInitiatorState([&](auto r) {
        fetched = r;
        done = true;
    });
    ASSERT_TRUE(spinUntil([&] { return done; }));
    EXPECT_TRUE((std::holds_alternative<std::pair<QString, QSet<QUuid>>>(fetched)));
}

// --- restore ---

TEST_F(AppController, RestoreTakesTheStoredDocumentAndMigratesTheOldName) {
    // Both the settings and a connection carry the old built-in name; the copied second connection
    // gets a new id. The migration rewrites the settings and every connection to the current
    // default, then saves once.
    PersistentConfiguration model = oneTargetModel();
    model.settings.initiatorName = kOldBuiltInInitiatorName;
    model.connections[0].initiatorName = kOldBuiltInInitiatorName;
    model.connections.append(model.connections[0]);
    model.connections[1].id = QUuid::createUuid();
    stub_->set_document(model.encode().toStdString());
    // One active id is not a uuid; the other is the target's id as lowercase text and still
    // matches the target.
    stub_->set_active_ids(
        {"not-a-uuid", iscsiUUIDText(model.targets[0].id).toLower().toStdString()});
    auto m = connect();
    EXPECT_EQ(m->state(), DaemonState::connected());
    EXPECT_EQ(m->portals(), model.portals);
    EXPECT_EQ(m->activeTargetIDs(), QSet<QUuid>{model.targets[0].id});
    const QString fresh = ISCSIInitiatorSettings::defaultSettings().initiatorName;
    EXPECT_EQ(m->settings().initiatorName, fresh);
    EXPECT_EQ(m->connections()[1].initiatorName, fresh);
    ASSERT_TRUE(seen("initiator_save_state", 1));
    // Waits a little longer so that a second save, if one were sent, would be counted.
    spinFor(100);
    EXPECT_EQ(stub_->count("initiator_save_state"), 1u);
    EXPECT_EQ(storedModel().settings.initiatorName, fresh);
    EXPECT_EQ(stub_->count("initiator_adopt_active_target"), 0u);  // two connections
}

TEST_F(AppController, NoSaveBeforeTheStoredModelWasRead) {
    // An undecodable stored document: the restore fails, and a later change
    // must not replace the stored document with the empty model in memory.
    stub_->set_document("{\"portals\":[]}");
    auto m = connect();
    EXPECT_EQ(m->state().kind, DaemonState::Kind::error);
    m->setSettings({"iqn.x:y", 5});
    m->savePersistentConfiguration();
    // With no model read, the change is refused: addPortal reports a failure.
    EXPECT_EQ(run([&](Completion d) { m->addPortal("10.9.9.9", 3260, d); }).has_value(), true);
    spinFor(200);
    EXPECT_EQ(stub_->count("initiator_save_state"), 0u);
    // The stub still holds the exact undecodable text.
    EXPECT_EQ(stub_->document(), "{\"portals\":[]}");

    // The same after a fetch that failed.
    stub_->on("initiator_get_state", [](const ipc_dict &, ipc_dict *reply) {
        reply->set_int64("error_code", EACCES);
        return true;
    });
    auto second = connect();
    EXPECT_EQ(second->state(), DaemonState::error("The backend operation failed."));
    second->savePersistentConfiguration();
    spinFor(100);
    EXPECT_EQ(stub_->count("initiator_save_state"), 0u);
}

// QSettings is pointed at a temporary folder, so the legacy copy written here stays out of the
// user's real preferences.
TEST_F(AppController, LegacyCopyIsMigratedOnlyWhenTheServiceHasNone) {
    qevfs_test::TempDir prefs;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       QString::fromStdString(prefs.path()));
    const QString key = BackendDaemonManager::kLegacyPersistenceKey;
    PersistentConfiguration legacy = oneTargetModel();
    legacy.settings.initiatorName = kOldBuiltInInitiatorName;
    QSettings("local.qevfs", "ISCSIInitiator").setValue(key, legacy.encode());
    auto o = options();
    o.useLegacyStore = true;

    // The waiting save fails: the copy stays for the next attempt.
    stub_->on("initiator_save_state", [](const ipc_dict &, ipc_dict *reply) {
        reply->set_int64("error_code", ENOSPC);
        reply->set_string("error_message", "full");
        return true;
    });
    auto failing = connect(o);
    EXPECT_EQ(failing->state(), DaemonState::error("full"));
    EXPECT_TRUE(QSettings("local.qevfs", "ISCSIInitiator").contains(key));
    EXPECT_TRUE(failing->legacyConfiguration().has_value());
    failing.reset();

    // Clears the failing handler, then installs one that keeps the sent document in the stub, so
    // later get_state requests return it.
    stub_->on("initiator_save_state", nullptr);
    StubBackend *s = stub_.get();
    // The raw stub pointer is captured; the stub outlives the controllers connected below.
    s->on("initiator_save_state", [s](const ipc_dict &request, ipc_dict *reply) {
        s->set_document(request.get_string_or("initiator_state", "").data());
        reply->set_int64("status", 0);
        return true;
    });
    auto m = connect(o);
    EXPECT_EQ(m->state(), DaemonState::connected());
    // The copy was migrated: its portals are shown, the stored name is the current default, and
    // the key is gone.
    EXPECT_EQ(m->portals(), legacy.portals);
    EXPECT_EQ(storedModel().settings.initiatorName,
              ISCSIInitiatorSettings::defaultSettings().initiatorName);
    EXPECT_FALSE(QSettings("local.qevfs", "ISCSIInitiator").contains(key));
    EXPECT_FALSE(m->legacyConfiguration().has_value());

    // A stored document wins over a copy that reappeared.
    PersistentConfiguration other = oneTargetModel();
    QSettings("local.qevfs", "ISCSIInitiator").setValue(key, other.encode());
    auto again = connect(o);
    EXPECT_EQ(again->portals(), legacy.portals);
    EXPECT_FALSE(QSettings("local.qevfs", "ISCSIInitiator").contains(key));
}

TEST_F(AppController, AdoptionWithNothingToAdoptStillConnects) {
    // One saved connection and no active target: the service is asked to hand
    // over an owner-less volume. "None" (ENOENT) and "several" (EBUSY) are
    // ordinary answers, not failures of the connection.
    stub_->set_document(oneTargetModel().encode().toStdString());
    // ENOENT and EBUSY each still connect and keep the one connection, adding two adopt requests
    // in all. EIO instead fails the connect.
    for (int answer : {ENOENT, EBUSY}) {
        stub_->set_adopt_error(answer);
        auto m = connect();
        EXPECT_EQ(m->state(), DaemonState::connected()) << answer;
        EXPECT_EQ(m->connections().size(), 1);
    }
    EXPECT_EQ(stub_->count("initiator_adopt_active_target"), 2u);
    stub_->set_adopt_error(EIO);
    auto m = connect();
    EXPECT_EQ(m->state().kind, DaemonState::Kind::error);
}

// Three folders share the connection's name, two of them with suffixes. The only mount that fits
// both this target's request file and the fuse.dodararu type is the one made later at
// iSCSI-Lab-Disk-2.
TEST_F(AppController, AdoptionFindsTheMountOfThisTargetOnly) {
    QUuid targetID;
    PersistentConfiguration model = oneTargetModel(&targetID);
    stub_->set_document(model.encode().toStdString());
    stub_->set_adopt_error(0);
    // A volume of another target under a matching name, then ours.
    VolumeRequestParameters p;
    p.managedTargetID = QUuid::createUuid();
    // The two request files differ only in managedTargetID; the first belongs to a new random
    // target.
    auto foreign =
        createRequestFile(makeVolumeRequest(makeVolumeConfiguration(p)), "qevfs-iscsi", requests_);
    p.managedTargetID = targetID;
    auto ours =
        createRequestFile(makeVolumeRequest(makeVolumeConfiguration(p)), "qevfs-iscsi", requests_);
    ASSERT_TRUE(std::holds_alternative<QString>(foreign) && std::holds_alternative<QString>(ours));
    QDir().mkpath(media_ + "/iSCSI-Lab-Disk");
    QDir().mkpath(media_ + "/iSCSI-Lab-Disk-old");
    QDir().mkpath(media_ + "/iSCSI-Lab-Disk-2");
    // The foreign target's volume sits at the exact name, and ours under a tmpfs type, so neither
    // may be taken as this connection's mount.
    runner_->addMount(std::get<QString>(foreign), media_ + "/iSCSI-Lab-Disk", "fuse.dodararu");
    runner_->addMount(std::get<QString>(ours), media_ + "/iSCSI-Lab-Disk-old", "tmpfs");
    {
        // Neither another target's volume nor a foreign file system is ours.
        auto first = connect();
        EXPECT_EQ(first->state(), DaemonState::connected());
        EXPECT_EQ(first->activeTargetIDs(), QSet<QUuid>{targetID});
        EXPECT_FALSE(first->connections()[0].mountPoint.has_value());
    }
    // With no active id reported, the next connect looks for the target's mount and finds the fuse
    // mount of our request file.
    stub_->set_active_ids({});
    runner_->addMount(std::get<QString>(ours), media_ + "/iSCSI-Lab-Disk-2", "fuse.dodararu");
    auto m = connect();
    EXPECT_EQ(m->state(), DaemonState::connected());
    EXPECT_EQ(m->activeTargetIDs(), QSet<QUuid>{targetID});
    ASSERT_EQ(m->connections().size(), 1);
    EXPECT_EQ(m->connections()[0].mountPoint, media_ + "/iSCSI-Lab-Disk-2");
    // The adopted mount point is saved to the service, not only held in memory.
    ASSERT_TRUE(seen("initiator_save_state", 1));
    EXPECT_EQ(storedModel().connections[0].mountPoint, media_ + "/iSCSI-Lab-Disk-2");
}

TEST_F(AppController, DocumentTheServiceCouldNotReturnIsNotSent) {
    auto m = connect();
    ASSERT_EQ(m->state(), DaemonState::connected());
    // A name of 65500 characters makes a document the service could not return, so it is never
    // sent. The later 100-character name is the one save that reaches the stub.
    m->setSettings({QString(65500, u'a'), 1});
    m->savePersistentConfiguration();
    m->setSettings({QString(100, u'a'), 1});
    m->savePersistentConfiguration();
    ASSERT_TRUE(seen("initiator_save_state", 1));
    spinFor(100);
    ASSERT_EQ(stub_->count("initiator_save_state"), 1u);
    EXPECT_EQ(storedModel().settings.initiatorName, QString(100, u'a'));
}

// --- discovery ---

TEST_F(AppController, DiscoveryRequestAndReplyForms) {
    // Each call blocks until one discovery reply arrives. The result starts as an empty error, so
    // a missing reply cannot look like success.
    auto m = connect();
    using Result = std::variant<QList<ISCSIDiscoveryTarget>, QEVFSError>;
    auto discover = [&](quint16 port) {
        Result r = QEVFSError{};
        bool done = false;
        m->discoverISCSITargets("127.0.0.1", port, "iqn.i", [&](Result x) {
            r = x;
            done = true;
        });
        EXPECT_TRUE(spinUntil([&] { return done; }));
        return r;
    };
    stub_->on("discover_targets", [](const ipc_dict &request, ipc_dict *reply) {
        const ipc_value *port = request.find("target_port");
        EXPECT_TRUE(port && port->type() == ipc_type::uint64);
        ipc_array targets;
        // Entries without a name are dropped, and so are entries without an address, but an empty
        // address is kept. That leaves 3 targets whose id is name, '-', address, for example
        // "iqn.c-".
        for (auto [n, a] : {std::pair{"iqn.a", "10.0.0.1:3260,1"},
                            {"iqn.a", "10.0.0.2:3260,1"},
                            {nullptr, "x"},
                            {"iqn.b", nullptr},
                            {"iqn.c", ""}}) {
            ipc_dict t;
            if (n)
                t.set_string("target_name", n);
            if (a)
                t.set_string("target_address", a);
            targets.append_dict(std::move(t));
        }
        reply->set_array("targets", std::move(targets));
        return true;
    });
    Result r = discover(3260);
    ASSERT_TRUE(std::holds_alternative<QList<ISCSIDiscoveryTarget>>(r));
    auto list = std::get<QList<ISCSIDiscoveryTarget>>(r);
    ASSERT_EQ(list.size(), 3);
    EXPECT_EQ(list[0].id, "iqn.a-10.0.0.1:3260,1");
    EXPECT_EQ(list[1].id, "iqn.a-10.0.0.2:3260,1");
    EXPECT_EQ(list[2].id, "iqn.c-");
    auto sent = stub_->received("discover_targets");
    EXPECT_EQ(sent.back()->get_uint64("target_port"), 3260u);
    EXPECT_EQ(sent.back()->get_string_or("initiator_name", ""), "iqn.i");
    // No CHAP secret key goes out when none was given.
    EXPECT_FALSE(sent.back()->contains("chap_secret"));

    stub_->on("discover_targets", [](const ipc_dict &, ipc_dict *reply) {
        reply->set_int64("error_code", EACCES);
        return true;
    });
    r = discover(3260);
    ASSERT_TRUE(std::holds_alternative<QEVFSError>(r));
    EXPECT_EQ(std::get<QEVFSError>(r).code, EACCES);
    EXPECT_EQ(std::get<QEVFSError>(r).description, "iSCSI discovery failed.");

    // A targets field of the wrong type gives an empty list, not an error.
    stub_->on("discover_targets", [](const ipc_dict &, ipc_dict *reply) {
        reply->set_string("targets", "not an array");
        return true;
    });
    r = discover(3260);
    ASSERT_TRUE(std::holds_alternative<QList<ISCSIDiscoveryTarget>>(r));
    EXPECT_TRUE(std::get<QList<ISCSIDiscoveryTarget>>(r).isEmpty());

    // The fourth request is left unanswered, so only the stub going away completes it.
    stub_->on("discover_targets", [&](const ipc_dict &, ipc_dict *) {
        return false;  // never answers; the service then goes away
    });
    bool done = false;
    Result gone = QEVFSError{};
    m->discoverISCSITargets("127.0.0.1", 1, "iqn.i", [&](Result x) {
        gone = x;
        done = true;
    });
    ASSERT_TRUE(seen("discover_targets", 4));
    stub_->stop();
    ASSERT_TRUE(spinUntil([&] { return done; }));
    ASSERT_TRUE(std::holds_alternative<QEVFSError>(gone));
    EXPECT_EQ(std::get<QEVFSError>(gone).description,
              "The backend service did not return a discovery response.");
}

// A 300 ms limit against a reply delayed 900 ms: the completion fires once with ETIMEDOUT, and the
// late reply that follows is dropped instead of calling it again.
TEST_F(AppController, LateDiscoveryReplyAfterTheTimeOutResumesOnce) {
    auto o = options();
    o.discoveryTimeoutMs = 300;
    auto m = connect(o);
    scriptTargets({{"iqn.late", "1.2.3.4"}}, 900);
    int calls = 0;
    std::variant<QList<ISCSIDiscoveryTarget>, QEVFSError> r;
    m->discoverISCSITargets("127.0.0.1", 3260, "iqn.i", [&](auto x) {
        r = x;
        ++calls;
    });
    ASSERT_TRUE(spinUntil([&] { return calls > 0; }));
    ASSERT_TRUE(std::holds_alternative<QEVFSError>(r));
    EXPECT_EQ(std::get<QEVFSError>(r).code, ETIMEDOUT);
    EXPECT_EQ(std::get<QEVFSError>(r).description,
              "iSCSI discovery did not complete within 0 seconds.");
    // Waits well past the 900 ms delay, so the late reply has surely arrived before the call count
    // is checked.
    spinFor(1200);  // the reply arrives and is dropped
    EXPECT_EQ(calls, 1);

    // A reply in time stops the timer: no time-out follows.
    scriptTargets({{"iqn.quick", "1.2.3.4"}}, 0);
    calls = 0;
    m->discoverISCSITargets("127.0.0.1", 3260, "iqn.i", [&](auto x) {
        r = x;
        ++calls;
    });
    ASSERT_TRUE(spinUntil([&] { return calls > 0; }));
    spinFor(500);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(std::holds_alternative<QList<ISCSIDiscoveryTarget>>(r));
}

// Never connected: the completion runs before discoverISCSITargets returns, because the error is
// checked without spinning the loop.
TEST_F(AppController, DiscoveryWithoutAConnection) {
    BackendDaemonManager m(options());
    std::optional<QEVFSError> error;
    m.discoverISCSITargets("h", 1, "i", [&](auto r) { error = std::get<QEVFSError>(r); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain, "QEVFSBackend");
    EXPECT_EQ(error->code, ENOTCONN);
    EXPECT_EQ(error->description, "The backend service is not connected.");
    EXPECT_EQ(stub_->count("discover_targets"), 0u);
}

// --- portals and targets ---

TEST_F(AppController, AddPortalTrimsAndFindsTheSamePortalAgain) {
    auto m = connect();
    scriptTargets({});
    // Blank input is refused before any discovery. The padded "Host.Example" is trimmed and keeps
    // its case, "host.example" on 3260 finds that portal again, and 3261 makes a second portal.
    // Each of the three accepted calls ran a discovery.
    EXPECT_EQ(run([&](Completion d) { m->addPortal(" \n ", 3260, d); })->description,
              "Enter a portal address.");
    EXPECT_FALSE(run([&](Completion d) { m->addPortal("  Host.Example \n", 3260, d); }));
    EXPECT_FALSE(run([&](Completion d) { m->addPortal("host.example", 3260, d); }));
    EXPECT_FALSE(run([&](Completion d) { m->addPortal("host.example", 3261, d); }));
    ASSERT_EQ(m->portals().size(), 2);
    EXPECT_EQ(m->portals()[0].address, "Host.Example");
    EXPECT_EQ(stub_->count("discover_targets"), 3u);
    EXPECT_TRUE(m->portals()[0].lastDiscovery.has_value());

    // A blank initiator name stops discoverPortal with its message and leaves the portal and the
    // refreshing set untouched. An unknown portal id succeeds with nothing to do.
    m->setSettings({"   ", 1});
    ISCSIPortal before = m->portals()[0];
    QEVFSFailure f = run([&](Completion d) { m->discoverPortal(before.id, d); });
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->description, "Configure an initiator name before discovering targets.");
    EXPECT_EQ(m->portals()[0], before);
    EXPECT_TRUE(m->refreshingPortalIDs().isEmpty());
    EXPECT_FALSE(run([&](Completion d) { m->discoverPortal(QUuid::createUuid(), d); }));
}

TEST_F(AppController, DiscoveryMergeKeepsIdentityAndActiveTargets) {
    auto m = connect();
    scriptTargets({{"iqn.other", "9.9.9.9"}});
    ASSERT_FALSE(run([&](Completion d) { m->addPortal("10.0.0.9", 3260, d); }));
    // The second portal's targets are keep, drop and active. keep becomes a favourite and active
    // is reported open. After a rediscovery, drop is gone, keep keeps its id and favourite with
    // the new address, and active stays although unreported.
    scriptTargets({{"iqn.keep", "10.0.0.1:1"}, {"iqn.drop", "x"}, {"iqn.active", "y"}});
    ASSERT_FALSE(run([&](Completion d) { m->addPortal("10.0.0.1", 3260, d); }));
    QUuid portal = m->portals()[1].id;
    auto byName = [&](const QString &name) {
        for (const auto &t : m->targets()) {
            if (t.name == name)
                return t;
        }
        return ISCSITarget{};
    };
    ISCSITarget keep = byName("iqn.keep");
    m->setFavorite(keep.id, true);
    ISCSITarget active = byName("iqn.active");
    // The service reports the active target open.
    stub_->set_active_ids({iscsiUUIDText(active.id).toStdString()});
    bool done = false;
    m->refreshConnectionState([&] { done = true; });
    ASSERT_TRUE(spinUntil([&] { return done; }));
    ASSERT_TRUE(m->activeTargetIDs().contains(active.id));

    // The keep target moved; drop and active are no longer reported.
    scriptTargets({{"iqn.new", "z"}, {"iqn.keep", "10.0.0.7:1"}});
    ASSERT_FALSE(run([&](Completion d) { m->discoverPortal(portal, d); }));
    QStringList names;
    for (const auto &t : m->targets())
        names << t.name;
    // iqn.other from the first portal comes first, then the new list in reported order, then the
    // target kept although it was not reported.
    EXPECT_EQ(names, (QStringList{"iqn.other", "iqn.new", "iqn.keep", "iqn.active"}));
    ISCSITarget kept = byName("iqn.keep");
    EXPECT_EQ(kept.id, keep.id);
    EXPECT_TRUE(kept.isFavorite);
    EXPECT_EQ(kept.address, "10.0.0.7:1");
    EXPECT_EQ(byName("iqn.active"), active);
    // A portal with an active target cannot be removed, and removePortal leaves it in place.
    EXPECT_FALSE(m->canRemovePortal(portal));
    m->removePortal(portal);
    EXPECT_EQ(m->portals().size(), 2);

    // A failure keeps the targets and records its text.
    stub_->on("discover_targets", [](const ipc_dict &, ipc_dict *reply) {
        reply->set_int64("error_code", ECONNREFUSED);
        reply->set_string("error_message", "refused");
        return true;
    });
    auto lastDiscovery = m->portals()[1].lastDiscovery;
    QEVFSFailure f = run([&](Completion d) { m->discoverPortal(portal, d); });
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(m->portals()[1].lastDiscoveryError, QString("refused"));
    EXPECT_EQ(m->portals()[1].lastDiscovery, lastDiscovery);
    EXPECT_EQ(m->targets().size(), 4);
    ASSERT_TRUE(seen("initiator_save_state", 1));
    spinFor(100);
    EXPECT_EQ(storedModel().portals[1].lastDiscoveryError, QString("refused"));

    // The connected view holds the active target, the favourites view the kept one, and the
    // portal's view its three targets.
    EXPECT_EQ(m->targetsFor(InitiatorNavigation::connected()).size(), 1);
    EXPECT_EQ(m->targetsFor(InitiatorNavigation::favorites()).size(), 1);
    EXPECT_EQ(m->targetsFor(InitiatorNavigation::portal(portal)).size(), 3);
    EXPECT_EQ(m->targetState(active), ISCSITargetState::connected());
}

TEST_F(AppController, PortalRemovedDuringItsDiscoveryStaysRemoved) {
    auto m = connect();
    scriptTargets({});
    ASSERT_FALSE(run([&](Completion d) { m->addPortal("10.0.0.1", 3260, d); }));
    ASSERT_FALSE(run([&](Completion d) { m->addPortal("10.0.0.2", 3260, d); }));
    ASSERT_FALSE(run([&](Completion d) { m->addPortal("10.0.0.3", 3260, d); }));
    QUuid first = m->portals()[0].id, second = m->portals()[1].id, third = m->portals()[2].id;

    // While the second portal's discovery waits, the first is removed (the
    // second moves up) and then the third goes too.
    scriptTargets({{"iqn.late", "a"}}, 300);
    bool done = false;
    m->discoverPortal(second, [&](QEVFSFailure) { done = true; });
    m->removePortal(first);
    ASSERT_TRUE(spinUntil([&] { return done; }));
    ASSERT_EQ(m->portals().size(), 2);
    EXPECT_EQ(m->portals()[0].id, second);
    EXPECT_TRUE(m->portals()[0].lastDiscovery.has_value());
    ASSERT_EQ(m->targets().size(), 1);
    EXPECT_EQ(m->targets()[0].portalID, second);

    done = false;
    m->discoverPortal(third, [&](QEVFSFailure) { done = true; });
    // Removing the portal whose discovery is still waiting: its late reply must not restore it or
    // add targets for it.
    m->removePortal(third);
    ASSERT_TRUE(spinUntil([&] { return done; }));
    ASSERT_EQ(m->portals().size(), 1);
    for (const auto &t : m->targets()) {
        EXPECT_NE(t.portalID, third);
    }
    EXPECT_TRUE(m->refreshingPortalIDs().isEmpty());
}

// Portals are discovered one after another. The first fails slowly, the second is removed
// meanwhile and skipped, and the third is still discovered, giving exactly two new requests.
TEST_F(AppController, RefreshPortalsVisitsEachPortalOnceAndGoesOnAfterFailures) {
    auto m = connect();
    scriptTargets({});
    for (const char *address : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
        ASSERT_FALSE(run([&](Completion d) { m->addPortal(address, 3260, d); }));
    }
    size_t before = stub_->count("discover_targets");
    // The first portal's discovery fails; the second is removed while the
    // first one waits; the third is still discovered.
    StubBackend *s = stub_.get();
    stub_->on("discover_targets", [s](const ipc_dict &request, ipc_dict *reply) {
        if (request.get_string_or("target_address", "") == "10.0.0.1") {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            reply->set_int64("error_code", ECONNREFUSED);
        } else {
            reply->set_array("targets", ipc_array());
        }
        (void)s;
        return true;
    });
    QUuid second = m->portals()[1].id;
    bool done = false;
    m->refreshPortals([&] { done = true; });
    m->removePortal(second);
    ASSERT_TRUE(spinUntil([&] { return done; }));
    auto sent = stub_->received("discover_targets");
    ASSERT_EQ(sent.size(), before + 2);
    EXPECT_EQ(sent.back()->get_string_or("target_address", ""), "10.0.0.3");
    EXPECT_TRUE(m->portals()[0].lastDiscoveryError.has_value());

    // A blank initiator name: every portal fails the gate, silently.
    m->setSettings({" ", 1});
    done = false;
    auto portals = m->portals();
    m->refreshPortals([&] { done = true; });
    ASSERT_TRUE(spinUntil([&] { return done; }));
    EXPECT_EQ(m->portals(), portals);
    EXPECT_EQ(stub_->received("discover_targets").size(), before + 2);
}

TEST_F(AppController, RemovePortalTakesItsTargetsConnectionsAndSecrets) {
    PersistentConfiguration model = oneTargetModel();
    PersistentConfiguration second = oneTargetModel();
    model.portals += second.portals;
    model.targets += second.targets;
    model.connections += second.connections;
    // The second record of the first target also belongs to the first portal, so removing that
    // portal removes both records.
    model.connections.append(model.connections[0]);  // two records of one target
    model.connections.last().id = QUuid::createUuid();
    stub_->set_document(model.encode().toStdString());
    auto m = connect();
    for (const auto &c : model.connections) {
        secrets_->items[c.id] = "s";
    }
    m->removePortal(model.portals[0].id);
    EXPECT_EQ(m->portals(), second.portals);
    EXPECT_EQ(m->connections(), second.connections);
    // The secrets of both removed connections go, in model order; only the other portal's
    // connection keeps its secret.
    EXPECT_EQ(secrets_->removed, (QList<QUuid>{model.connections[0].id, model.connections[2].id}));
    EXPECT_EQ(secrets_->items.size(), 1u);
    EXPECT_TRUE(secrets_->items.count(second.connections[0].id));
}

// A change made while disconnected stays in memory. On reconnect it is sent over the service's
// older document instead of being replaced by it, while the targets remain those stored.
TEST_F(AppController, AChangeMadeWhileTheServiceIsDownIsSentBeforeTheRestore) {
    PersistentConfiguration stored = oneTargetModel();
    stub_->set_document(stored.encode().toStdString());
    auto m = connect();
    ASSERT_EQ(m->state(), DaemonState::connected());
    stub_->stop();
    ASSERT_TRUE(spinUntil([&] { return m->state().kind == DaemonState::Kind::error; }));
    const ISCSIInitiatorSettings changed{"iqn.2026-08.local.qevfs:while-down", 77};
    m->setSettings(changed);
    m->savePersistentConfiguration();
    // The service comes back with the document it had.
    stub_ = std::make_unique<StubBackend>(socket_);
    stub_->set_document(stored.encode().toStdString());
    bool done = false;
    m->connectToBackend([&] { done = true; });
    ASSERT_TRUE(spinUntil([&] { return done; }));
    ASSERT_EQ(m->state(), DaemonState::connected());
    EXPECT_EQ(m->settings(), changed);
    EXPECT_EQ(storedModel().settings, changed);
    EXPECT_EQ(storedModel().targets, stored.targets);
}

// The first controller never restored, because its program is missing, so its change is dropped.
// The second controller saves nothing and shows the stored target.
TEST_F(AppController, NothingIsSentOnAConnectBeforeAnyRestore) {
    // A model that never came from the service is never pushed over the
    // stored one, not even after a change.
    stub_->set_document(oneTargetModel().encode().toStdString());
    auto o = options();
    o.backendExecutable = QString::fromStdString(dir_->file("absent"));
    auto m = connect(o);
    ASSERT_EQ(m->state().kind, DaemonState::Kind::error);
    m->setSettings({"iqn.2026-08.local.qevfs:early", 5});
    m->savePersistentConfiguration();
    auto again = connect();
    EXPECT_EQ(stub_->count("initiator_save_state"), 0u);
    EXPECT_EQ(again->targets().size(), 1);
}

struct ServiceStartRow {
    const char *name;
    int enableStatus;     // the service manager's answer to "enable --now"
    const char *failure;  // null: the log-on goes on
};

// In one row the started service comes back; in the other, enable fails and the log-on reports
// why.
const ServiceStartRow kServiceStarts[] = {
    {"starts", 0, nullptr},
    {"cannot start", 5,
     "The backend service could not be reached: Could not start the backend service."},
};

// For each row: connect, drop the stub, then log on. The stub is recreated inside the wait once
// the log shows enable --now, standing in for the service manager starting the service.
TEST_F(AppControllerServiceManager, LogOnWhileTheServiceIsDownStartsItFirst) {
    for (const ServiceStartRow &row : kServiceStarts) {
        SCOPED_TRACE(row.name);
        QUuid targetID;
        PersistentConfiguration model = oneTargetModel(&targetID);
        stub_.reset();
        stub_ = std::make_unique<StubBackend>(socket_);
        stub_->set_document(model.encode().toStdString());
        QFile::remove(QString::fromStdString(dir_->file("systemctl.log")));
        auto o = options();
        o.systemctl = fakeSystemctl(0, row.enableStatus);
        auto m = connect(o);
        ASSERT_EQ(m->state(), DaemonState::connected());
        stub_->stop();
        ASSERT_TRUE(spinUntil([&] { return m->state().kind == DaemonState::Kind::error; }));
        // With the stub gone, nothing listens on the socket, so the log-on must go through the
        // service manager.
        stub_.reset();
        QFile::remove(QString::fromStdString(dir_->file("systemctl.log")));

        // On failure no mount command may run, so the runner's call count must stay as it is here.
        const qsizetype commandsBefore = runner_->calls().size();
        ISCSILoginConfiguration c;
        c.displayName = "Lab Disk";
        c.initiatorName = "iqn.2026-08.local.qevfs:test";
        c.reconnectWindowSeconds = 60;
        QEVFSFailure result;
        bool done = false;
        m->logIn(targetID, c, [&](QEVFSFailure f) {
            result = f;
            done = true;
        });
        // The service manager's start is the stub coming back.
        ASSERT_TRUE(spinUntil([&] {
            if (!stub_ && row.enableStatus == 0 && systemctlLog().contains("enable --now")) {
                stub_ = std::make_unique<StubBackend>(socket_);
                stub_->set_document(model.encode().toStdString());
            }
            return done;
        }));
        EXPECT_TRUE(systemctlLog().contains("--user enable --now local.qevfs.backend.service"))
            << systemctlLog().toStdString();
        if (row.failure) {
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(result->localizedDescription(), row.failure);
            EXPECT_EQ(runner_->calls().size(), commandsBefore);
            EXPECT_FALSE(m->activeTargetIDs().contains(targetID));
        } else {
            EXPECT_FALSE(result) << result->localizedDescription().toStdString();
            EXPECT_EQ(m->state(), DaemonState::connected());
            EXPECT_TRUE(m->activeTargetIDs().contains(targetID));
        }
    }
}

// ---- two processes of one user, one real service ----

// Two windows of one user (two controllers of the build's service, each with
// the model it read at its start) change the saved model one after the
// other; neither has seen the other's change. The stored document, the second
// saver's window and the next start then hold both changes.
class AppSavedByTwoWindows : public ::testing::Test {
  public:  // to the rows of the table
    static void SetUpTestSuite() { application(); }

    // Starts a real service process under the suite's own name. Its client sends raw requests, and
    // a closed port is picked for discoveries that must fail.
    void SetUp() override {
        service_.start();
        ASSERT_NE(service_.client(), nullptr) << service_.log();
        mountInfo_ = QString::fromStdString(dir_.file("mountinfo"));
        QFile(mountInfo_).open(QIODevice::WriteOnly);
        closedPort_ = unusedPort();
        ASSERT_NE(closedPort_, 0);
    }

    // A port of 127.0.0.1 nothing listens on: a discovery there fails at once.
    static quint16 unusedPort() {
        // Binding to port 0 lets the kernel pick a free port, and closing the socket leaves
        // nothing listening there. Returns 0 when bind or getsockname fails.
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        quint16 port = 0;
        if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
            port = ntohs(address.sin_port);
        }
        close(fd);
        return port;
    }

    // Stores the model both windows start from: portal 0 with targets 1, 2 and
    // the "many", portal 1 with target 3, a saved connection each for 1 and 3.
    void seed() {
        // Writes the seed straight to the service with a raw save request, with no controller
        // involved; the many targets have empty addresses.
        PersistentConfiguration m;
        m.portals = {{p0, "127.0.0.1", 3260, {}, {}}, {p1, "127.0.0.1", 3261, {}, {}}};
        m.targets = {{t1, p0, "iqn.t1", "127.0.0.1:3260,1", false, {}},
                     {t2, p0, "iqn.t2", "127.0.0.1:3260,1", false, {}},
                     {t3, p1, "iqn.t3", "127.0.0.1:3261,1", false, {}}};
        for (qsizetype i = 0; i < many.size(); ++i) {
            m.targets.append({many[i], p0, QStringLiteral("iqn.many-%1").arg(i), "", false, {}});
        }
        m.connections = {{c1, t1, "One", "iqn.i", 1, false, 60, {}, {}, {}, {}},
                         {c3, t3, "Three", "iqn.i", 1, false, 60, {}, {}, {}, {}}};
        m.settings = {kName, 30};
        ipc_dict save;
        save.set_string("method", "initiator_save_state");
        save.set_string("initiator_state", m.encode().toStdString());
        ipc_dict reply;
        ASSERT_EQ(service_.client()->request(save, std::chrono::seconds(30), &reply), 0);
        ASSERT_EQ(reply.get_int64("error_code"), 0);
    }

    // Each window is a controller with its own runner and secret store on the shared service, and
    // it must reach connected within 30 s.
    std::unique_ptr<BackendDaemonManager> window() {
        BackendDaemonManager::Options o = stubOptions(
            dir_.path(), service_.socket(), mountInfo_, QString::fromStdString(dir_.file("media")),
            QString::fromStdString(dir_.file("tmp")), std::make_shared<FakeRunner>(mountInfo_),
            std::make_shared<FakeSecretStore>());
        o.backendExecutable = QEVFS_BACKEND_PATH;
        auto m = std::make_unique<BackendDaemonManager>(o);
        bool connected = false;
        m->connectToBackend([&] { connected = true; });
        EXPECT_TRUE(spinUntil([&] { return connected; }, 30000));
        EXPECT_EQ(m->state(), DaemonState::connected());
        return m;
    }

    // The stored document, as the next start reads it.
    std::optional<PersistentConfiguration> stored() {
        // Reads the stored document with a raw request; returns nullopt when the request fails or
        // the document does not decode.
        ipc_dict get;
        get.set_string("method", "initiator_get_state");
        ipc_dict reply;
        if (service_.client()->request(get, std::chrono::seconds(30), &reply) != 0) {
            return std::nullopt;
        }
        auto d = PersistentConfiguration::decode(
            QByteArray::fromStdString(std::string(reply.get_string_or("initiator_state", ""))));
        if (auto *m = std::get_if<PersistentConfiguration>(&d)) {
            return *m;
        }
        return std::nullopt;
    }
    // The configuration a window shows, in the same shape as the stored one, so the two compare
    // directly.
    static PersistentConfiguration model(const BackendDaemonManager &m) {
        return {m.portals(), m.targets(), m.connections(), m.settings()};
    }
    // Until the service stores what the window shows.
    bool storedAsShown(const BackendDaemonManager &m) {
        // Polls the service for up to 10 s until its document equals the window's model, since
        // saves finish asynchronously.
        return spinUntil([&] { return stored() == model(m); }, 10000);
    }

    // Unlike the fixture above, a completion that never comes yields ETIMEDOUT rather than an
    // empty failure, so it cannot pass as success.
    static QEVFSFailure run(const std::function<void(Completion)> &op) {
        std::optional<QEVFSFailure> result;
        op([&](QEVFSFailure f) { result = f; });
        EXPECT_TRUE(spinUntil([&] { return result.has_value(); }, 30000));
        return result.value_or(QEVFSError::posix(ETIMEDOUT));
    }

    static const ISCSITarget *target(const PersistentConfiguration &m, const QUuid &id) {
        for (const ISCSITarget &t : m.targets) {
            if (t.id == id) {
                return &t;
            }
        }
        return nullptr;
    }
    static bool hasPortal(const PersistentConfiguration &m, const QUuid &id) {
        return std::any_of(m.portals.begin(), m.portals.end(),
                           [&](const ISCSIPortal &p) { return p.id == id; });
    }
    static bool hasConnection(const PersistentConfiguration &m, const QUuid &id) {
        return std::any_of(m.connections.begin(), m.connections.end(),
                           [&](const ISCSIConnection &c) { return c.id == id; });
    }
    static bool favourite(const PersistentConfiguration &m, const QUuid &id) {
        const ISCSITarget *t = target(m, id);
        return t && t->isFavorite;
    }

    static inline const QString kName = QStringLiteral("iqn.2026-08.local.qevfs:two");
    const QUuid p0 = QUuid::createUuid(), p1 = QUuid::createUuid();
    const QUuid t1 = QUuid::createUuid(), t2 = QUuid::createUuid(), t3 = QUuid::createUuid();
    const QUuid c1 = QUuid::createUuid(), c3 = QUuid::createUuid();
    const QList<QUuid> many = {QUuid::createUuid(), QUuid::createUuid(), QUuid::createUuid(),
                               QUuid::createUuid(), QUuid::createUuid(), QUuid::createUuid(),
                               QUuid::createUuid(), QUuid::createUuid()};
    qevfs_test::TempDir dir_;
    // Declared after dir_, so the temporary folder exists when the service is built and is
    // destroyed after it.
    qevfs_test::ServiceProcess service_{dir_, "test.twowindows"};
    QString mountInfo_;
    quint16 closedPort_ = 0;
};

struct TwoWindowsRow {
    const char *name;
    // What the first saver (B) and then the other window (A) do.
    std::function<void(AppSavedByTwoWindows &, BackendDaemonManager &)> b, a;
    // Holds of the merged model.
    std::function<void(AppSavedByTwoWindows &, const PersistentConfiguration &)> check;
};

TEST_F(AppSavedByTwoWindows, NeitherUndoesWhatTheOtherStored) {
    using F = AppSavedByTwoWindows;
    auto addPortal = [](F &f, BackendDaemonManager &w) {
        // The discovery fails; the portal stays, with the failure.
        EXPECT_TRUE(run([&](Completion d) { w.addPortal("127.0.0.1", f.closedPort_, d); }));
    };
    // Finds B's added portal by its port and its recorded failure.
    auto hasAddedPortal = [](F &f, const PersistentConfiguration &m) {
        return std::any_of(m.portals.begin(), m.portals.end(), [&](const ISCSIPortal &p) {
            return p.port == f.closedPort_ && p.lastDiscoveryError.has_value();
        });
    };
    // Builds a step that sets both settings fields and saves. A field left at the seed's value
    // counts as unchanged, so B's ("iqn.b:b", 30) and A's (kName, 300) merge to ("iqn.b:b", 300).
    auto settings = [](QString name, quint32 window) {
        return [=](F &, BackendDaemonManager &w) {
            w.setSettings({name, window});
            w.savePersistentConfiguration();
        };
    };
    const std::vector<TwoWindowsRow> rows = {
        {"B adds a portal and a favourite, A sets another favourite",
         [&](F &f, BackendDaemonManager &w) {
             addPortal(f, w);
             w.setFavorite(f.t1, true);
         },
         [](F &f, BackendDaemonManager &w) { w.setFavorite(f.t2, true); },
         [&](F &f, const PersistentConfiguration &m) {
             EXPECT_TRUE(hasAddedPortal(f, m)) << "B's portal is gone";
             EXPECT_EQ(m.portals.size(), 3);
             EXPECT_TRUE(favourite(m, f.t1)) << "B's favourite is gone";
             EXPECT_TRUE(favourite(m, f.t2));
         }},
        {"B removes a portal, A sets a favourite of the other",
         [](F &f, BackendDaemonManager &w) { w.removePortal(f.p1); },
         [](F &f, BackendDaemonManager &w) { w.setFavorite(f.t1, true); },
         [](F &f, const PersistentConfiguration &m) {
             EXPECT_FALSE(hasPortal(m, f.p1)) << "the removed portal is back";
             EXPECT_EQ(target(m, f.t3), nullptr);
             EXPECT_FALSE(hasConnection(m, f.c3));
             EXPECT_TRUE(hasPortal(m, f.p0) && hasConnection(m, f.c1));
             EXPECT_TRUE(favourite(m, f.t1));
         }},
        {"B removes a portal, A sets a favourite of its target",
         [](F &f, BackendDaemonManager &w) { w.removePortal(f.p1); },
         [](F &f, BackendDaemonManager &w) { w.setFavorite(f.t3, true); },
         [](F &f, const PersistentConfiguration &m) {
             EXPECT_FALSE(hasPortal(m, f.p1)) << "the removed portal is back";
             EXPECT_EQ(target(m, f.t3), nullptr);
             EXPECT_FALSE(hasConnection(m, f.c3));
         }},
        {"B removes a portal, A the other",
         [](F &f, BackendDaemonManager &w) { w.removePortal(f.p1); },
         [](F &f, BackendDaemonManager &w) { w.removePortal(f.p0); },
         [](F &, const PersistentConfiguration &m) {
             EXPECT_TRUE(m.portals.isEmpty());
             EXPECT_TRUE(m.targets.isEmpty());
             EXPECT_TRUE(m.connections.isEmpty());
         }},
        {"B adds a portal, A removes one", [&](F &f, BackendDaemonManager &w) { addPortal(f, w); },
         [](F &f, BackendDaemonManager &w) { w.removePortal(f.p1); },
         [&](F &f, const PersistentConfiguration &m) {
             EXPECT_TRUE(hasAddedPortal(f, m)) << "B's portal is gone";
             EXPECT_FALSE(hasPortal(m, f.p1));
             EXPECT_TRUE(hasPortal(m, f.p0));
         }},
        {"B renames the initiator, A changes the reconnect window", settings("iqn.b:b", 30),
         settings(kName, 300),
         [](F &, const PersistentConfiguration &m) {
             EXPECT_EQ(m.settings, (ISCSIInitiatorSettings{"iqn.b:b", 300}));
         }},
        {"both rename the initiator: the later save stands", settings("iqn.b:b", 30),
         settings("iqn.a:a", 30),
         [](F &, const PersistentConfiguration &m) {
             EXPECT_EQ(m.settings, (ISCSIInitiatorSettings{"iqn.a:a", 30}));
         }},
    };
    // Each row reseeds and opens A before B, so both read the seed. B acts and is waited on until
    // stored, then A does the same. The check runs on the stored document, on A's model, and on a
    // fresh window after both close.
    for (const TwoWindowsRow &row : rows) {
        SCOPED_TRACE(row.name);
        seed();
        auto a = window();
        auto b = window();
        row.b(*this, *b);
        ASSERT_TRUE(storedAsShown(*b));
        row.a(*this, *a);
        ASSERT_TRUE(storedAsShown(*a));
        {
            SCOPED_TRACE("the stored document");
            // stored() is dereferenced directly; storedAsShown above already proved a decodable
            // document.
            row.check(*this, *stored());
        }
        {
            SCOPED_TRACE("A's window after its save");
            row.check(*this, model(*a));
        }
        a.reset();
        b.reset();
        SCOPED_TRACE("the next start");
        row.check(*this, model(*window()));
    }
}

// Both windows change favourites in turn without waiting for any save; after
// both quit, the next start shows every one.
TEST_F(AppSavedByTwoWindows, SavesInTurnWithoutWaitingLoseNothing) {
    seed();
    auto a = window();
    auto b = window();
    for (qsizetype i = 0; i < many.size(); ++i) {
        (i % 2 ? *a : *b).setFavorite(many[i], true);
        QCoreApplication::processEvents();
    }
    a.reset();
    b.reset();
    // The next window reads the document after both have closed, and all eight favourites must be
    // there.
    auto next = window();
    for (qsizetype i = 0; i < many.size(); ++i) {
        EXPECT_TRUE(favourite(model(*next), many[i])) << "favourite " << i << " was lost";
    }
}

}  // namespace
