// Log-on and log-off against the scripted service, with mounts written into a
// mount table file by a fake command runner.
#include "LogOnClaim.h"
#include "app_test_support.h"
#include "ipc/ipc_client.h"
#include "ipc/ipc_endpoint.h"
#include "support/service_calls.h"
#include "support/service_process.h"
#include "support/stub_backend.h"
#include "support/temp_dir.h"
#include "support/tgtd_harness.h"

#include <gtest/gtest.h>
#include <QJsonDocument>
#include <QJsonObject>

#include "qt_print.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

using namespace app_test;
using qevfs_test::StubBackend;

namespace {

class AppLogOn : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { application(); }

    void SetUp() override {
        dir_ = std::make_unique<qevfs_test::TempDir>();
        stub_ = std::make_unique<StubBackend>(dir_->file("backend.sock"));
        media_ = QString::fromStdString(dir_->file("media"));
        requests_ = QString::fromStdString(dir_->file("tmp"));
        mountInfo_ = QString::fromStdString(dir_->file("mountinfo"));
        QDir().mkpath(media_);
        QDir().mkpath(requests_);
        QFile(mountInfo_).open(QIODevice::WriteOnly);
        runner_ = std::make_shared<FakeRunner>(mountInfo_);
        secrets_ = std::make_shared<FakeSecretStore>();

        PersistentConfiguration model;
        portal_ = {QUuid::createUuid(), "127.0.0.1", 3261, {}, {}};
        target_ = {QUuid::createUuid(), portal_.id, "iqn.2001-04.example:disk",
                   "10.1.1.1:3260,1",   false,      QString("old failure")};
        model.portals = {portal_};
        model.targets = {target_};
        model.settings = {"iqn.2026-08.local.qevfs:test", 120};
        stub_->set_document(model.encode().toStdString());
        manager_ = connect();
        ASSERT_EQ(manager_->state(), DaemonState::connected());
    }

    std::unique_ptr<BackendDaemonManager> connect(std::shared_ptr<CommandRunner> runner = {}) {
        BackendDaemonManager::Options o;
        // A copy where the ordinary user's run can reach it, when the build
        // tree is out of that user's reach (tests/support/as_user.sh).
        o.backendExecutable =
            qEnvironmentVariable("QEVFS_BACKEND_PATH", QStringLiteral(QEVFS_BACKEND_PATH));
        o.socketPath = QString::fromStdString(dir_->file("backend.sock"));
        o.unitFolder = QString::fromStdString(dir_->file("units"));
        o.systemctl = QString::fromStdString(dir_->file("no-systemctl"));
        o.runner = runner ? runner : runner_;
        o.secrets = secrets_;
        o.mountInfoPath = mountInfo_;
        o.mediaDirectory = media_;
        o.requestParent = requests_;
        o.checkFileSystemModule = false;
        o.mountRecheckCount = 3;
        o.mountRecheckIntervalMs = 10;
        auto m = std::make_unique<BackendDaemonManager>(o);
        bool done = false;
        m->connectToBackend([&] { done = true; });
        EXPECT_TRUE(spinUntil([&] { return done; }));
        return m;
    }

    QEVFSFailure run(const std::function<void(Completion)> &op) {
        QEVFSFailure result;
        bool done = false;
        op([&](QEVFSFailure f) {
            result = f;
            done = true;
        });
        EXPECT_TRUE(spinUntil([&] { return done; }));
        return result;
    }

    ISCSILoginConfiguration configuration() {
        ISCSILoginConfiguration c;
        c.displayName = "Lab Disk: 1/2";
        c.initiatorName = "iqn.2026-08.local.qevfs:test";
        c.lun = 1;
        c.reconnectWindowSeconds = 4294967;
        return c;
    }

    QEVFSFailure logIn(const ISCSILoginConfiguration &c) {
        return run([&](Completion d) { manager_->logIn(target_.id, c, d); });
    }
    QEVFSFailure logOut() {
        return run([&](Completion d) { manager_->logOut(target_.id, d); });
    }

    QJsonObject requestOf(const QString &directory) {
        QFile f(directory + "/request.json");
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        return QJsonDocument::fromJson(f.readAll()).object();
    }

    QStringList requestDirectories() {
        return QDir(requests_).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }

    const ISCSITarget &currentTarget() { return manager_->targets()[0]; }

    std::unique_ptr<qevfs_test::TempDir> dir_;
    std::unique_ptr<StubBackend> stub_;
    QString media_, requests_, mountInfo_;
    std::shared_ptr<FakeRunner> runner_;
    std::shared_ptr<FakeSecretStore> secrets_;
    ISCSIPortal portal_;
    ISCSITarget target_;
    std::unique_ptr<BackendDaemonManager> manager_;
};

TEST_F(AppLogOn, LogOnMountsTheRequestAndLogOffTakesItAway) {
    ISCSILoginConfiguration c = configuration();
    c.chapUsername = "user";
    c.chapSecret = "s3cret";
    c.readOnly = true;
    ASSERT_FALSE(logIn(c));
    const QString mp = media_ + "/iSCSI-Lab-Disk--1-2";
    ASSERT_EQ(manager_->connections().size(), 1);
    ISCSIConnection record = manager_->connections()[0];
    EXPECT_EQ(record.mountPoint, mp);
    ASSERT_TRUE(record.requestPath.has_value());
    EXPECT_TRUE(manager_->activeTargetIDs().contains(target_.id));
    EXPECT_FALSE(currentTarget().lastFailure.has_value());
    ASSERT_EQ(manager_->volumes().size(), 1);
    EXPECT_EQ(manager_->volumes()[0]->mountPoint(), mp);
    EXPECT_FALSE(manager_->volumes()[0]->sourcePath().contains("s3cret"));
    EXPECT_EQ(secrets_->items[record.id], "s3cret");

    QJsonObject request = requestOf(*record.requestPath);
    EXPECT_EQ(request.value("reconnect_window_ms").toInteger(), 4294967000LL);
    EXPECT_EQ(request.value("target_address").toString(), "127.0.0.1");  // the portal's
    EXPECT_EQ(request.value("target_port").toInteger(), 3261);
    EXPECT_EQ(request.value("chap_secret").toString(), "s3cret");
    EXPECT_EQ(request.value("management_target_id").toString(), iscsiUUIDText(target_.id));
    EXPECT_TRUE(request.value("read_only").toBool());

    QList<QStringList> calls = runner_->calls();
    ASSERT_EQ(calls.size(), 2);
    EXPECT_EQ(calls[0].first(), "/usr/bin/install");
    if (geteuid() == 0) {
        EXPECT_EQ(calls[1], (QStringList{"/bin/mount", "-t", "fuse.dodararu", "-o", "ro",
                                         *record.requestPath, mp}));
    }
    for (const QStringList &call : calls) {
        EXPECT_FALSE(call.join(' ').contains("s3cret"));
    }

    // Already active: nothing happens, not even lastUsed.
    ASSERT_FALSE(logIn(c));
    EXPECT_EQ(manager_->connections()[0], manager_->connections()[0]);
    EXPECT_EQ(manager_->connections()[0].lastUsed, record.lastUsed);

    ASSERT_FALSE(logOut());
    EXPECT_FALSE(QFile::exists(*record.requestPath));
    EXPECT_FALSE(QFile::exists(mp));
    EXPECT_TRUE(manager_->volumes().isEmpty());
    EXPECT_FALSE(manager_->activeTargetIDs().contains(target_.id));
    EXPECT_FALSE(manager_->connections()[0].mountPoint.has_value());
    EXPECT_FALSE(manager_->connections()[0].requestPath.has_value());

    // A second log-on reuses the record's id, so the stored secret matches.
    ISCSILoginConfiguration again = configuration();
    ASSERT_FALSE(logIn(again));
    ASSERT_EQ(manager_->connections().size(), 1);
    EXPECT_EQ(manager_->connections()[0].id, record.id);
    EXPECT_EQ(requestOf(*manager_->connections()[0].requestPath).value("chap_secret").toString(),
              "s3cret");
}

TEST_F(AppLogOn, ReconnectWindowWithoutAMillisecondValueChangesNothing) {
    ISCSILoginConfiguration c = configuration();
    c.reconnectWindowSeconds = 4294968;
    c.chapSecret = "new";
    QEVFSFailure f = logIn(c);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->code, EINVAL);
    EXPECT_TRUE(manager_->connections().isEmpty());
    EXPECT_TRUE(secrets_->items.empty());
    EXPECT_TRUE(runner_->calls().isEmpty());
    EXPECT_TRUE(requestDirectories().isEmpty());
}

TEST_F(AppLogOn, FailedMountRecordsTheSentenceAndLeavesNoRequest) {
    runner_->mountAppears = false;
    runner_->mountFailure = QEVFSError::make(kQEVFSMountDomain, 32, "mount: bad secret\n");
    ISCSILoginConfiguration c = configuration();
    c.chapSecret = "wrong";
    QEVFSFailure f = logIn(c);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->domain, "QEVFSMount");
    EXPECT_EQ(currentTarget().lastFailure, QString("Mount failed: mount: bad secret\n"));
    ASSERT_EQ(manager_->connections().size(), 1);
    EXPECT_FALSE(manager_->connections()[0].mountPoint.has_value());
    EXPECT_TRUE(requestDirectories().isEmpty());
    EXPECT_FALSE(QFile::exists(media_ + "/iSCSI-Lab-Disk--1-2"));
    EXPECT_EQ(secrets_->items.begin()->second, "wrong");  // kept for the next attempt
    EXPECT_FALSE(manager_->activeTargetIDs().contains(target_.id));

    // A mount that shows up late is taken.
    runner_->mountAppears = true;
    ASSERT_FALSE(logIn(configuration()));
    EXPECT_TRUE(manager_->activeTargetIDs().contains(target_.id));
    EXPECT_FALSE(currentTarget().lastFailure.has_value());

    // A mount of the wrong type fails verification and stays for inspection.
    ASSERT_FALSE(logOut());
    runner_->mountFailure.reset();
    runner_->mountType = "tmpfs";
    f = logIn(configuration());
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->description, "FSKit did not mount a DodaraRU iSCSI volume at " + media_ +
                                  "/iSCSI-Lab-Disk--1-2 (found type 'tmpfs').");
    EXPECT_EQ(requestDirectories().size(), 1);  // still the source of a mount
}

// A mount command that fails once something else has been mounted at its
// mount point meanwhile.
class MountedMeanwhileRunner : public FakeRunner {
  public:
    MountedMeanwhileRunner(QString mountInfo, QString source, QString type)
        : FakeRunner(std::move(mountInfo)), source_(std::move(source)), type_(std::move(type)) {
        mountAppears = false;
        mountFailure = QEVFSError::make(kQEVFSMountDomain, 32, "mount: failed\n");
    }
    QEVFSFailure runUserCommand(const QString &executable, const QStringList &arguments) override {
        if (!executable.endsWith(QLatin1String("umount")) &&
            !executable.endsWith(QLatin1String("fusermount3"))) {
            addMount(source_, arguments.last(), type_);
        }
        return FakeRunner::runUserCommand(executable, arguments);
    }

  private:
    QString source_, type_;
};

// A failed mount's request folder holds the CHAP secret in clear: it goes,
// whatever got mounted at the mount point meanwhile (another file system,
// another request's volume). That mount is left as it is.
TEST_F(AppLogOn, AFailedMountRemovesItsRequestWhateverElseIsMountedThere) {
    const QString otherRequest = requests_ + "/qevfs-other.qevfs-iscsi";
    const std::pair<QString, QString> others[] = {{"tmpfs", "tmpfs"},
                                                  {otherRequest, "fuse.dodararu"}};
    for (const auto &[source, type] : others) {
        SCOPED_TRACE(type.toStdString());
        QFile(mountInfo_).resize(0);
        auto runner = std::make_shared<MountedMeanwhileRunner>(mountInfo_, source, type);
        manager_ = connect(runner);
        ISCSILoginConfiguration c = configuration();
        c.chapSecret = "s3cret";
        QEVFSFailure f = logIn(c);
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->domain, "QEVFSMount");
        EXPECT_TRUE(requestDirectories().isEmpty()) << requestDirectories().join(' ').toStdString();
        const QList<MountEntry> mounts = MountTable(mountInfo_).entries();
        ASSERT_EQ(mounts.size(), 1);
        EXPECT_EQ(mounts[0].source, source);
        EXPECT_EQ(mounts[0].mountPoint, media_ + "/iSCSI-Lab-Disk--1-2");
        EXPECT_FALSE(manager_->activeTargetIDs().contains(target_.id));
    }
}

TEST_F(AppLogOn, FormatOpensAndClosesTheVolumeFirst) {
    uint64_t handle = 77;
    stub_->on("open_volume", [&](const ipc_dict &, ipc_dict *reply) {
        reply->set_uint64("volume_handle", handle);
        return true;
    });
    stub_->on("close_volume", [](const ipc_dict &, ipc_dict *reply) {
        reply->set_int64("status", 0);
        return true;
    });
    ISCSILoginConfiguration c = configuration();
    c.format = true;
    c.readOnly = true;
    ASSERT_FALSE(logIn(c));
    auto opened = stub_->received("open_volume");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0]->get_string_or("plugin_name", ""), "duduzez");
    QJsonObject config =
        QJsonDocument::fromJson(
            QByteArray::fromStdString(std::string(opened[0]->get_string_or("config", ""))))
            .object();
    EXPECT_TRUE(config.value("format").toBool());
    EXPECT_FALSE(config.value("read_only").toBool());
    EXPECT_EQ(stub_->received("close_volume")[0]->get_uint64("volume_handle"), 77u);
    EXPECT_FALSE(requestOf(*manager_->connections()[0].requestPath).contains("format"));
    ASSERT_FALSE(logOut());

    handle = 0;
    QEVFSFailure f = logIn(c);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->description, "The backend returned an invalid volume handle.");
    EXPECT_EQ(currentTarget().lastFailure,
              QString("The backend could not read the repository from the iSCSI target. Check "
                      "the device connection before reformatting. (errno %1: The backend returned "
                      "an invalid volume handle.)")
                  .arg(EIO));

    stub_->on("open_volume", [](const ipc_dict &, ipc_dict *reply) {
        reply->set_int64("error_code", EACCES);
        reply->set_string("error_message", "iSCSI login rejected");
        return true;
    });
    f = logIn(c);
    ASSERT_TRUE(f.has_value());
    EXPECT_TRUE(currentTarget().lastFailure->startsWith("The iSCSI target rejected the login."));
    EXPECT_TRUE(requestDirectories().isEmpty());
}

TEST_F(AppLogOn, KeychainFailureEndsTheLogOnUnchanged) {
    // A store that answers with a refusal (a store that cannot be reached at
    // all is the secret store tests' matter).
    secrets_->saveFailure = ISCSIKeychainStore::keychainError(4, "");
    ISCSILoginConfiguration c = configuration();
    c.chapSecret = "x";
    QEVFSFailure f = logIn(c);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->description, "Keychain error 4.");
    EXPECT_TRUE(manager_->connections().isEmpty());
    EXPECT_TRUE(runner_->calls().isEmpty());
}

TEST_F(AppLogOn, LogOffAfterARestartUsesTheSavedRecord) {
    ASSERT_FALSE(logIn(configuration()));
    QString requestPath = *manager_->connections()[0].requestPath;
    stub_->set_active_ids({iscsiUUIDText(target_.id).toStdString()});
    ASSERT_TRUE(
        spinUntil([&] { return stub_->document().find("requestPath") != std::string::npos; }));
    manager_.reset();
    manager_ = connect();
    ASSERT_EQ(manager_->state(), DaemonState::connected());
    EXPECT_TRUE(manager_->volumes().isEmpty());
    EXPECT_TRUE(manager_->activeTargetIDs().contains(target_.id));

    runner_->umountFailure = QEVFSError::make(kQEVFSMountDomain, 32, "busy");
    QEVFSFailure f = logOut();
    ASSERT_TRUE(f.has_value());
    EXPECT_TRUE(manager_->activeTargetIDs().contains(target_.id));
    EXPECT_TRUE(QFile::exists(requestPath));

    runner_->umountFailure.reset();
    ASSERT_FALSE(logOut());
    EXPECT_FALSE(QFile::exists(requestPath));
    EXPECT_FALSE(manager_->activeTargetIDs().contains(target_.id));
}

TEST_F(AppLogOn, LogOffDeletesOnlyOwnRequestDirectories) {
    // A saved record whose request path names some other directory (a hand-
    // edited or damaged document): the unmount happens, the directory stays.
    ASSERT_FALSE(logIn(configuration()));
    qevfs_test::TempDir precious;
    std::ofstream(precious.file("data")) << "keep";
    PersistentConfiguration model;
    model.portals = manager_->portals();
    model.targets = manager_->targets();
    model.connections = manager_->connections();
    model.connections[0].requestPath = QString::fromStdString(precious.path());
    model.settings = manager_->settings();
    stub_->set_document(model.encode().toStdString());
    stub_->set_active_ids({iscsiUUIDText(target_.id).toStdString()});
    manager_.reset();
    manager_ = connect();
    ASSERT_FALSE(logOut());
    EXPECT_TRUE(QFile::exists(QString::fromStdString(precious.file("data"))));
}

TEST_F(AppLogOn, RefreshDroppingATargetRemovesItsRequest) {
    ASSERT_FALSE(logIn(configuration()));
    ISCSIConnection record = manager_->connections()[0];
    stub_->set_active_ids({iscsiUUIDText(target_.id).toStdString()});
    bool done = false;
    manager_->refreshConnectionState([&] { done = true; });
    ASSERT_TRUE(spinUntil([&] { return done; }));
    // The service closed the volume and the mount went away on its own.
    runner_->removeMount(*record.mountPoint);
    stub_->set_active_ids({});
    done = false;
    manager_->refreshConnectionState([&] { done = true; });
    ASSERT_TRUE(spinUntil([&] { return done; }));
    EXPECT_TRUE(manager_->activeTargetIDs().isEmpty());
    EXPECT_TRUE(manager_->volumes().isEmpty());
    EXPECT_FALSE(manager_->connections()[0].mountPoint.has_value());
    EXPECT_FALSE(QFile::exists(*record.requestPath));
}

TEST_F(AppLogOn, RefreshKeepsARequestAMountStillUses) {
    ASSERT_FALSE(logIn(configuration()));
    ISCSIConnection record = manager_->connections()[0];
    stub_->set_active_ids({iscsiUUIDText(target_.id).toStdString()});
    bool done = false;
    manager_->refreshConnectionState([&] { done = true; });
    ASSERT_TRUE(spinUntil([&] { return done; }));
    stub_->set_active_ids({});
    done = false;
    manager_->refreshConnectionState([&] { done = true; });
    ASSERT_TRUE(spinUntil([&] { return done; }));
    EXPECT_TRUE(QFile::exists(*record.requestPath + "/request.json"));
}

TEST_F(AppLogOn, NamesWithShellCharactersReachProgramsAsOneArgument) {
    ISCSILoginConfiguration c = configuration();
    c.displayName = "Bob's $(touch x) `id`";
    ASSERT_FALSE(logIn(c));
    const QString mp = media_ + "/iSCSI-Bob's-$(touch-x)-`id`";
    EXPECT_EQ(runner_->calls()[0].last(), mp);
    EXPECT_TRUE(QFileInfo(mp).isDir());
    EXPECT_EQ(manager_->connections()[0].mountPoint, mp);
}

struct ModuleFailureRow {
    const char *output;    // the mount command's output
    const char *sentence;  // the start of the target's failure text
};

// The module's failure line carries the service's errno: the sentence for it
// shows, the request path stays in the details.
const ModuleFailureRow kModuleFailures[] = {
    {"dodararu: cannot open /tmp/qevfs-0B1C.qevfs-iscsi: iSCSI login rejected (errno 13)\n",
     "The iSCSI target rejected the login. Verify the Target IQN, Initiator name, target ACL, "
     "and CHAP credentials. (errno 13: iSCSI login rejected)"},
    {"dodararu: cannot open /tmp/qevfs-0B1C.qevfs-iscsi: Backend error 2: No repository "
     "(errno 2)\n",
     "No DuduzEZ repository was found on this iSCSI target. Format it first or choose an "
     "existing repository. (errno 2: No repository)"},
    {"/usr/local/bin/dodararu: cannot open /tmp/qevfs-0B1C.qevfs-iscsi: login timed out "
     "(errno 110)\n",
     "The iSCSI target did not respond while opening the repository."},
    {"dodararu: cannot open /tmp/qevfs-0B1C.qevfs-iscsi: Backend error 104: XPC connection "
     "failed (errno 104)\n",
     "The backend service could not be reached to open the volume."},
    {"mount: /media/x: unknown filesystem type 'fuse.dodararu'.\n",
     "Mount failed: mount: /media/x: unknown filesystem type 'fuse.dodararu'."},
};

TEST_F(AppLogOn, FailedMountShowsTheSentenceOfTheServiceError) {
    runner_->mountAppears = false;
    for (const ModuleFailureRow &row : kModuleFailures) {
        SCOPED_TRACE(row.output);
        runner_->mountFailure =
            QEVFSError::make(kQEVFSMountDomain, 32, QString::fromUtf8(row.output));
        QEVFSFailure f = logIn(configuration());
        ASSERT_TRUE(f.has_value());
        ASSERT_TRUE(currentTarget().lastFailure.has_value());
        const QString text = *currentTarget().lastFailure;
        EXPECT_TRUE(text.startsWith(QString::fromUtf8(row.sentence))) << text.toStdString();
        if (!text.startsWith("Mount failed: ")) {
            EXPECT_FALSE(text.contains("qevfs-0B1C")) << text.toStdString();
            EXPECT_FALSE(f->localizedDescription().contains("qevfs-0B1C"));
            EXPECT_TRUE(f->details.contains("/tmp/qevfs-0B1C.qevfs-iscsi"))
                << f->details.toStdString();
        }
        EXPECT_TRUE(requestDirectories().isEmpty());
    }
}

// LUN 0 of a target is its controller and holds no storage, and the LUN field
// starts at 0: both roads to the service, the format's own open and the
// module's, say in one sentence which LUN of which target holds no disk.
TEST_F(AppLogOn, ALunThatHoldsNoDiskIsNamedWithItsTarget) {
    const QString noDisk = QString::fromLocal8Bit(strerror(ENXIO));
    stub_->on("open_volume", [&](const ipc_dict &, ipc_dict *reply) {
        reply->set_int64("error_code", ENXIO);
        reply->set_string("error_message", noDisk.toStdString());
        return true;
    });
    runner_->mountAppears = false;
    runner_->mountFailure = QEVFSError::make(
        kQEVFSMountDomain, 32,
        QString("dodararu: cannot open /tmp/qevfs-0B1C.qevfs-iscsi: Backend error %1: %2 "
                "(errno %1)\n")
            .arg(ENXIO)
            .arg(noDisk));
    const QString sentence =
        "LUN 0 of the iSCSI target iqn.2001-04.example:disk holds no disk; choose another LUN.";
    for (const bool format : {true, false}) {
        SCOPED_TRACE(format ? "format and log on" : "log on");
        ISCSILoginConfiguration c = configuration();
        c.lun = 0;
        c.format = format;
        QEVFSFailure f = logIn(c);
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->code, ENXIO);
        EXPECT_EQ(f->localizedDescription(), sentence);
        EXPECT_EQ(currentTarget().lastFailure,
                  sentence + QString(" (errno %1: %2)").arg(ENXIO).arg(noDisk));
        EXPECT_TRUE(requestDirectories().isEmpty());
    }
}

// Destroying the controller (the application quits) waits for neither a
// mount command that does not end by itself nor one whose child left for a
// session of its own keeping the command's output: the command is ended, its
// output no longer read, and its request folder removed.
TEST_F(AppLogOn, QuitEndsARunningMountAndRemovesItsRequest) {
    struct Row {
        const char *name;
        const char *script;
    };
    for (const Row &row : {Row{"endless", kEndlessMount}, Row{"detaching", kDetachingMount}}) {
        SCOPED_TRACE(row.name);
        const QString pidFile = QString::fromStdString(dir_->file(std::string(row.name) + ".pid"));
        const QString detachedFile =
            QString::fromStdString(dir_->file(std::string(row.name) + "-detached.pid"));
        manager_ =
            connect(std::make_shared<ScriptedMountRunner>(row.script, pidFile, detachedFile));
        ASSERT_EQ(manager_->state(), DaemonState::connected());
        manager_->logIn(target_.id, configuration(), [](QEVFSFailure) {});
        ASSERT_TRUE(spinUntil([&] { return QFile::exists(pidFile); }, 60000));
        const pid_t pid = pidIn(pidFile);
        const pid_t detached = pidIn(detachedFile);
        ASSERT_GT(pid, 0);
        ASSERT_EQ(requestDirectories().size(), 1);

        // Should quitting wait for the command after all, the watchdog ends
        // it so the test reports instead of hanging for an hour.
        std::mutex lock;
        std::condition_variable changed;
        bool destroyed = false, watchdogEnded = false;
        std::thread watchdog([&] {
            std::unique_lock<std::mutex> l(lock);
            if (!changed.wait_for(l, std::chrono::seconds(60), [&] { return destroyed; })) {
                watchdogEnded = true;
                kill(pid, SIGKILL);
                if (detached > 0) {
                    kill(detached, SIGKILL);
                }
            }
        });
        manager_.reset();
        {
            std::lock_guard<std::mutex> l(lock);
            destroyed = true;
        }
        changed.notify_all();
        watchdog.join();
        EXPECT_FALSE(watchdogEnded) << "quitting waited for the mount command";
        EXPECT_NE(kill(pid, 0), 0) << "the mount command outlived the controller";
        EXPECT_TRUE(requestDirectories().isEmpty()) << requestDirectories().join(' ').toStdString();
        if (detached > 0) {
            kill(detached, SIGKILL);
        }
        QFile::remove(pidFile);
    }
}

// The log-on's sheet is cancelled while its mount command runs: the command
// ends, the request folder goes, and the target keeps its failure text.
TEST_F(AppLogOn, CancelEndsTheRunningMountAndRemovesItsRequest) {
    const QString pidFile = QString::fromStdString(dir_->file("mount.pid"));
    manager_ = connect(std::make_shared<ScriptedMountRunner>(kEndlessMount, pidFile));
    ASSERT_EQ(manager_->state(), DaemonState::connected());
    std::optional<QEVFSFailure> result;
    manager_->logIn(target_.id, configuration(), [&](QEVFSFailure f) { result = f; });
    ASSERT_TRUE(spinUntil([&] { return QFile::exists(pidFile); }, 60000));
    const pid_t pid = pidIn(pidFile);
    ASSERT_GT(pid, 0);
    manager_->cancelLogIn(target_.id);
    ASSERT_TRUE(spinUntil([&] { return result.has_value(); }, 60000));
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->code, ECANCELED);
    EXPECT_NE(kill(pid, 0), 0) << "the mount command outlived its cancel";
    EXPECT_TRUE(requestDirectories().isEmpty()) << requestDirectories().join(' ').toStdString();
    EXPECT_TRUE(manager_->activeTargetIDs().isEmpty());
    EXPECT_EQ(currentTarget().lastFailure, QString("old failure"));

    // Later log-ons run their commands again.
    manager_->cancelLogIn(target_.id);
    QFile::remove(pidFile);
    result.reset();
    manager_->logIn(target_.id, configuration(), [&](QEVFSFailure f) { result = f; });
    ASSERT_TRUE(spinUntil([&] { return QFile::exists(pidFile); }, 60000));
    EXPECT_FALSE(result.has_value());
}

// Reading a program's output ends with the program: a process it left running
// in a session of its own, holding the pipe, does not keep the caller. That
// process waits (30 s at most) for a go the test gives only once runProgram
// has returned, and says which came first.
TEST(AppCommandRunner, ReadingEndsWithTheProgramNotWithWhatItLeftRunning) {
    qevfs_test::TempDir dir;
    const QString base = QString::fromStdString(dir.file("left"));
    RunningPrograms running;
    QEVFSFailure f = runProgram(
        "/bin/sh",
        {"-c",
         "setsid sh -c 'i=0; while [ ! -e \"$0.go\" ] && [ $i -lt 3000 ]; do sleep 0.01; "
         "i=$((i+1)); done; if [ -e \"$0.go\" ]; then echo go; else echo timeout; fi > "
         "\"$0.part\"; mv \"$0.part\" \"$0.said\"' \"$0\" & echo started; exit 3",
         base},
        "fallback", &running);
    QFile(base + ".go").open(QIODevice::WriteOnly);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!QFile::exists(base + ".said") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    QFile said(base + ".said");
    ASSERT_TRUE(said.open(QIODevice::ReadOnly));
    EXPECT_EQ(said.readAll(), "go\n") << "runProgram returned only when the left process ended";
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->code, 3);
    EXPECT_EQ(f->description, "started\n");
}

// A program leaves the running list before it is reaped: until the reap its
// pid and group are its own, so an end of all programs in between can never
// signal a group the reap has freed for another program.
TEST(AppCommandRunner, AnEndedProgramLeavesTheListBeforeItIsReaped) {
    RunningPrograms running;
    int calls = 0;
    running.afterForgetForTesting = [&](pid_t pid) {
        ++calls;
        siginfo_t info{};
        const bool waitable =
            waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid;
        EXPECT_TRUE(waitable) << "reaped before it left the list";
        EXPECT_FALSE(running.lists(pid)) << "still listed at its reap";
    };
    QEVFSFailure f = runProgram("/bin/sh", {"-c", "exit 4"}, "x", &running);
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->code, 4);
}

// A stand-in for pkexec at `path`: a shell script with `body`.
void writeRunnerScript(const QString &path, const QString &body,
                       QFileDevice::Permissions permissions = QFileDevice::ReadOwner |
                                                              QFileDevice::ExeOwner) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(("#!/bin/sh\n" + body).toUtf8());
    file.close();
    file.setPermissions(permissions);
}

// As an ordinary user the mount point is made through the administrator
// runner (run as root it is made directly: see the app_logon_as_user test,
// which runs these cases as "nobody"). Each way the runner fails reads as one
// sentence naming the step; what the runner printed is in the details only.
struct AdministratorRunnerRow {
    const char *name;
    const char *script;  // the runner's text; null: there is no runner
    bool executable;
    const char *reason;   // the sentence after "Could not create the mount point MP: "
    const char *details;  // contained in the error's details
};

const char *const kNotInstalled =
    "administrator rights are needed, and pkexec, which asks for them, is not installed.";
const char *const kNobodyToAsk =
    "administrator rights could not be asked for, as no authentication agent or polkit service "
    "is running.";
const char *const kRefused =
    "administrator rights were refused or the request for them was cancelled.";

const AdministratorRunnerRow kAdministratorRunners[] = {
    {"missing", nullptr, false, kNotInstalled, "pkexec not found"},
    {"not executable", "exit 0\n", false,
     "administrator rights are needed, and pkexec, which asks for them, could not be started.",
     "Permission denied"},
    {"no polkit service",
     "echo 'Error getting authority: Error initializing authority: Could not connect: No such "
     "file or directory' >&2\nexit 127\n",
     true, kNobodyToAsk, "Error getting authority"},
    {"no authentication agent",
     "echo 'Error executing command as another user: No authentication agent found.' >&2\n"
     "exit 127\n",
     true, kNobodyToAsk, "No authentication agent found."},
    {"no terminal for the text agent",
     "echo \"Error creating textual authentication agent: Error opening current controlling "
     "terminal for the process (\\`/dev/tty'): No such device or address (g-io-error-quark, 1)\" "
     ">&2\nexit 127\n",
     true, kNobodyToAsk, "Error creating textual authentication agent"},
    {"not authorized",
     "echo 'Error executing command as another user: Not authorized' >&2\n"
     "printf '\\nThis incident has been reported.\\n' >&2\nexit 127\n",
     true, kRefused, "This incident has been reported."},
    {"dismissed",
     "echo 'Error executing command as another user: Request dismissed' >&2\nexit 126\n", true,
     kRefused, "Request dismissed"},
    {"the command itself fails",
     "echo \"/usr/bin/install: cannot change owner of '$8': Operation not permitted\" >&2\n"
     "exit 1\n",
     true, "/usr/bin/install: cannot change owner of 'MP': Operation not permitted.", ""},
};

TEST_F(AppLogOn, AsAUserTheMountPointStepNamesWhyAdministratorRightsFailed) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "root makes mount points directly";
    }
    std::vector<AdministratorRunnerRow> rows(std::begin(kAdministratorRunners),
                                             std::end(kAdministratorRunners));
    // The real pkexec where it cannot reach polkit at all: no system bus.
    if (QFileInfo(QStringLiteral("/usr/bin/pkexec")).isExecutable() &&
        !QFileInfo::exists(QStringLiteral("/run/dbus/system_bus_socket")) &&
        qEnvironmentVariableIsEmpty("DBUS_SYSTEM_BUS_ADDRESS")) {
        rows.push_back({"the real pkexec without a system bus", nullptr, true, kNobodyToAsk, ""});
    }
    const QString mountPoint = media_ + "/iSCSI-Lab-Disk--1-2";
    for (const AdministratorRunnerRow &row : rows) {
        SCOPED_TRACE(row.name);
        QString folder = QString::fromStdString(dir_->file(row.name));
        QDir().mkpath(folder);
        QString runner = folder + "/pkexec";
        if (row.script) {
            writeRunnerScript(runner, QString::fromUtf8(row.script),
                              row.executable ? QFileDevice::ReadOwner | QFileDevice::ExeOwner
                                             : QFileDevice::ReadOwner);
        } else if (row.executable) {
            runner = QStringLiteral("/usr/bin/pkexec");
        }
        manager_ = connect(std::make_shared<ProcessCommandRunner>(runner));
        ASSERT_EQ(manager_->state(), DaemonState::connected());
        QEVFSFailure f = logIn(configuration());
        ASSERT_TRUE(f.has_value());
        const QString sentence =
            "Could not create the mount point " + mountPoint + ": " +
            QString::fromUtf8(row.reason).replace("'MP'", "'" + mountPoint + "'");
        EXPECT_EQ(f->localizedDescription(), sentence);
        EXPECT_FALSE(f->localizedDescription().contains('\n'));
        EXPECT_TRUE(f->details.contains(QString::fromUtf8(row.details)))
            << f->details.toStdString();
        EXPECT_EQ(currentTarget().lastFailure, "Mount failed: " + sentence);
        EXPECT_FALSE(currentTarget().lastFailure->contains("repository"));
        EXPECT_FALSE(QFile::exists(mountPoint));
        EXPECT_TRUE(requestDirectories().isEmpty());
    }
}

// Administrator commands through a stand-in for pkexec; the mount and unmount
// commands write the fake mount table.
class AdministratorScriptRunner : public ProcessCommandRunner {
  public:
    AdministratorScriptRunner(QString script, std::shared_ptr<FakeRunner> user)
        : ProcessCommandRunner(std::move(script)), user_(std::move(user)) {}
    QEVFSFailure runUserCommand(const QString &executable, const QStringList &arguments) override {
        return user_->runUserCommand(executable, arguments);
    }

  private:
    std::shared_ptr<FakeRunner> user_;
};

// A media folder the user may not change, and a stand-in administrator
// runner that logs each command and lifts the folder's protection for that
// command alone, as administrator rights would. The folder is writable again
// when this goes.
struct ReadOnlyMedia {
    ReadOnlyMedia(const QString &media, const QString &runner, const QString &logFile)
        : path(media), log(logFile), permissions(QFile::permissions(media)) {
        writeRunnerScript(runner, QStringLiteral("echo \"$*\" >> '%1'\nchmod u+w '%2' && \"$@\"\n"
                                                 "s=$?\nchmod u-w '%2'\nexit $s\n")
                                      .arg(log, media));
        made = QFile::setPermissions(media, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    }
    ~ReadOnlyMedia() { QFile::setPermissions(path, permissions); }
    ReadOnlyMedia(const ReadOnlyMedia &) = delete;
    ReadOnlyMedia &operator=(const ReadOnlyMedia &) = delete;

    // The commands the runner ran, in order.
    QStringList commands() const {
        QFile file(log);
        if (!file.open(QIODevice::ReadOnly)) {
            return {};
        }
        return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    }

    QString path, log;
    QFileDevice::Permissions permissions;
    bool made = false;
};

// The runner's commands for `rounds` mount points at `mountPoint`, each made
// and then removed.
QStringList madeAndRemoved(const QString &mountPoint, int rounds) {
    const QString made = QStringLiteral("/usr/bin/install -d -o %1 -g %2 -- %3")
                             .arg(getuid())
                             .arg(getgid())
                             .arg(mountPoint);
    QStringList commands;
    for (int round = 0; round < rounds; ++round) {
        commands << made << "/bin/rmdir -- " + mountPoint;
    }
    return commands;
}

// The media folder is the administrator's: the user can neither add nor
// remove a mount point there.
TEST_F(AppLogOn, AsAUserMountPointsGoTheWayTheyCameSoTheNameIsReused) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "root makes and removes mount points directly";
    }
    const QString log = QString::fromStdString(dir_->file("administrator-commands"));
    const QString script = QString::fromStdString(dir_->file("pkexec"));
    const ReadOnlyMedia readOnly(media_, script, log);
    ASSERT_TRUE(readOnly.made);
    manager_ = connect(std::make_shared<AdministratorScriptRunner>(script, runner_));
    ASSERT_EQ(manager_->state(), DaemonState::connected());
    const QString mountPoint = media_ + "/iSCSI-Lab-Disk--1-2";
    auto mediaEntries = [&] {
        return QDir(media_).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    };

    runner_->mountAppears = false;
    runner_->mountFailure = QEVFSError::make(kQEVFSMountDomain, 32, "mount: bad secret\n");
    ASSERT_TRUE(logIn(configuration()).has_value());
    EXPECT_EQ(mediaEntries(), QStringList()) << "after a failed log-on";

    runner_->mountAppears = true;
    runner_->mountFailure.reset();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_FALSE(logIn(configuration()));
        EXPECT_EQ(manager_->connections()[0].mountPoint, mountPoint);
        ASSERT_FALSE(logOut());
        EXPECT_EQ(mediaEntries(), QStringList()) << "after a log-off";
    }

    EXPECT_EQ(readOnly.commands(), madeAndRemoved(mountPoint, 3));
}

// Administrator commands through a stand-in for pkexec; the mount command
// does not end by itself (its pid goes to `pidFile`).
class EndlessMountRunner : public ProcessCommandRunner {
  public:
    EndlessMountRunner(QString administratorRunner, QString pidFile)
        : ProcessCommandRunner(std::move(administratorRunner)), pidFile_(std::move(pidFile)) {}
    QEVFSFailure runUserCommand(const QString &, const QStringList &) override {
        return ProcessCommandRunner::runUserCommand("/bin/sh", {"-c", kEndlessMount, pidFile_, {}});
    }

  private:
    QString pidFile_;
};

// A cancelled log-on whose mount command was running leaves no mount point
// behind either: the mount point that came through the administrator runner
// goes through it too, after the cancel, and the next log-on reuses the name.
TEST_F(AppLogOn, AsAUserACancelledLogOnRemovesItsMountPointTheWayItCame) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "root makes and removes mount points directly";
    }
    const QString log = QString::fromStdString(dir_->file("administrator-commands"));
    const QString script = QString::fromStdString(dir_->file("pkexec"));
    const QString pidFile = QString::fromStdString(dir_->file("mount.pid"));
    const ReadOnlyMedia readOnly(media_, script, log);
    ASSERT_TRUE(readOnly.made);
    manager_ = connect(std::make_shared<EndlessMountRunner>(script, pidFile));
    ASSERT_EQ(manager_->state(), DaemonState::connected());
    const QString mountPoint = media_ + "/iSCSI-Lab-Disk--1-2";

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::optional<QEVFSFailure> result;
        manager_->logIn(target_.id, configuration(), [&](QEVFSFailure f) { result = f; });
        ASSERT_TRUE(spinUntil([&] { return QFile::exists(pidFile); }, 60000));
        manager_->cancelLogIn(target_.id);
        ASSERT_TRUE(spinUntil([&] { return result.has_value(); }, 60000));
        ASSERT_TRUE(result->has_value());
        EXPECT_EQ((*result)->code, ECANCELED);
        EXPECT_EQ(QDir(media_).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                  QStringList());
        QFile::remove(pidFile);
    }

    EXPECT_EQ(readOnly.commands(), madeAndRemoved(mountPoint, 2));
}

// Quitting while a log-on's mount command runs leaves no mount point either:
// the one that came through the administrator runner goes through it after
// the quit has ended the command. Where the runner cannot run then (nobody
// to ask for rights), the empty folder stays, and the next log-on of that
// name mounts on it instead of moving on to "-2".
TEST_F(AppLogOn, AsAUserQuitDuringALogOnRemovesItsMountPointTheWayItCame) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "root makes and removes mount points directly";
    }
    struct Row {
        const char *name;
        bool runnerRuns;  // at the quit
    };
    const QString mountPoint = media_ + "/iSCSI-Lab-Disk--1-2";
    auto mediaEntries = [&] {
        return QDir(media_).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    };
    for (const Row &row : {Row{"the runner runs", true}, Row{"nobody to ask", false}}) {
        SCOPED_TRACE(row.name);
        const QString folder = QString::fromStdString(dir_->file(row.name));
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString log = folder + "/administrator-commands";
        const QString inner = folder + "/logging-pkexec";
        const QString refused = folder + "/refuse-removal";
        const QString pidFile = folder + "/mount.pid";
        // While `refused` exists, removals fail as pkexec fails without an
        // authentication agent, and never reach the logging runner.
        const QString script = folder + "/pkexec";
        writeRunnerScript(script, QStringLiteral("if [ -e '%1' ] && [ \"$1\" = /bin/rmdir ]; then\n"
                                                 "  echo 'Error executing command as another "
                                                 "user: No authentication agent found.' >&2\n"
                                                 "  exit 127\nfi\nexec '%2' \"$@\"\n")
                                      .arg(refused, inner));
        const ReadOnlyMedia readOnly(media_, inner, log);
        ASSERT_TRUE(readOnly.made);

        manager_ = connect(std::make_shared<EndlessMountRunner>(script, pidFile));
        ASSERT_EQ(manager_->state(), DaemonState::connected());
        manager_->logIn(target_.id, configuration(), [](QEVFSFailure) {});
        ASSERT_TRUE(spinUntil([&] { return QFile::exists(pidFile); }, 60000));
        EXPECT_EQ(mediaEntries(), QStringList{"iSCSI-Lab-Disk--1-2"}) << "while mounting";
        if (!row.runnerRuns) {
            QFile(refused).open(QIODevice::WriteOnly);
        }
        manager_.reset();
        EXPECT_EQ(mediaEntries(),
                  row.runnerRuns ? QStringList() : QStringList{"iSCSI-Lab-Disk--1-2"})
            << "after the quit";
        QFile::remove(refused);

        manager_ = connect(std::make_shared<AdministratorScriptRunner>(script, runner_));
        ASSERT_EQ(manager_->state(), DaemonState::connected());
        ASSERT_FALSE(logIn(configuration()));
        EXPECT_EQ(manager_->connections()[0].mountPoint, mountPoint);
        ASSERT_FALSE(logOut());
        EXPECT_EQ(mediaEntries(), QStringList()) << "after the log-off";
        // A leftover is mounted on as it stands: made once, removed once.
        EXPECT_EQ(readOnly.commands(), madeAndRemoved(mountPoint, row.runnerRuns ? 2 : 1));
    }
}

// No program the runner starts shares the application's terminal: pkexec
// would prompt there instead of through the desktop's agent. The test runs
// itself again under a terminal of its own, so there is one to lose.
TEST(AppCommandRunner, ProgramsRunWithoutTheApplicationsTerminal) {
    const char *const inner = "QEVFS_TEST_UNDER_TERMINAL";
    if (qEnvironmentVariableIsSet(inner)) {
        int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
        ASSERT_GE(tty, 0) << "the run under a terminal has none";
        close(tty);
        qevfs_test::TempDir dir;
        const QString script = QString::fromStdString(dir.file("pkexec"));
        writeRunnerScript(script, QStringLiteral("exec \"$@\"\n"));
        const QString probe = QStringLiteral(
            "if (exec 3</dev/tty) 2>/dev/null; then echo 'the program reached the terminal'; "
            "exit 1; fi");
        // The cleanups of a quit and of a cancel run their programs although
        // the runner or the log-on was ended: away from the terminal too.
        struct Row {
            const char *name;
            bool quit, cancel;
        };
        for (const Row &row : {Row{"a log-on's programs", false, false},
                               Row{"cleaning up after a quit", true, false},
                               Row{"cleaning up after a cancel", false, true}}) {
            SCOPED_TRACE(row.name);
            ProcessCommandRunner runner(script);
            RunningPrograms logOn;
            RunningPrograms::Scope scope(&logOn);
            if (row.quit) {
                runner.endRunningCommands();
            }
            if (row.cancel) {
                logOn.endAll();
            }
            std::optional<RunningPrograms::Cleanup> cleanup;
            if (row.quit || row.cancel) {
                cleanup.emplace();
            }
            QEVFSFailure f = runner.runAdministratorCommand("/bin/sh", {"-c", probe});
            EXPECT_FALSE(f) << f->localizedDescription().toStdString();
            f = runner.runUserCommand("/bin/sh", {"-c", probe});
            EXPECT_FALSE(f) << f->localizedDescription().toStdString();
        }
        return;
    }
    // Everything the child needs is made before it is forked.
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    const std::string filter = std::string("--gtest_filter=") +
                               ::testing::UnitTest::GetInstance()->current_test_suite()->name() +
                               "." +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::vector<std::string> environment;
    for (char **e = environ; *e; ++e) {
        environment.emplace_back(*e);
    }
    environment.push_back(std::string(inner) + "=1");
    std::vector<char *> envp;
    for (std::string &e : environment) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string program = self;
    std::vector<char *> argv{program.data(), const_cast<char *>(filter.c_str()), nullptr};
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    std::string output;
    char buffer[4096];
    for (;;) {
        ssize_t got = read(master, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;  // EIO once the run under the terminal has closed it
        }
        output.append(buffer, got);
    }
    close(master);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
}

// A name that is taken, by a directory with something in it, a plain file, a
// mount or anything not this user's, is never reused: the first free of
// "-2", "-3", ... is chosen, and nothing is made. Only an empty folder of
// this user's that nothing is mounted on counts as free: a mount point left
// behind by a log-on of that name.
TEST_F(AppLogOn, MountPointsMoveOnToTheFirstFreeSuffix) {
    enum class kind { dir, empty, hidden, link, foreign, file, mount };
    struct taken {
        const char *suffix;
        kind what;
    };
    struct suffix_case {
        const char *name;
        std::vector<taken> present;
        const char *expected;
    };
    const std::vector<suffix_case> cases = {
        {"nothing", {}, ""},
        {"a folder with a file", {{"", kind::dir}}, "-2"},
        {"file, folder", {{"", kind::file}, {"-2", kind::dir}}, "-3"},
        {"mount, file, folder", {{"", kind::mount}, {"-2", kind::file}, {"-3", kind::dir}}, "-4"},
        {"only -2", {{"-2", kind::dir}}, ""},
        {"a gap", {{"", kind::dir}, {"-3", kind::dir}}, "-2"},
        {"an empty leftover", {{"", kind::empty}}, ""},
        {"an empty leftover at -2", {{"", kind::dir}, {"-2", kind::empty}}, "-2"},
        {"a hidden file", {{"", kind::hidden}}, "-2"},
        {"a link to an empty folder", {{"", kind::link}}, "-2"},
        {"another user's empty folder", {{"", kind::foreign}}, "-2"},
        {"an empty folder with a mount", {{"", kind::mount}}, "-2"},
    };
    const QString base = media_ + "/iSCSI-Lab";
    const QString elsewhere = QString::fromStdString(dir_->file("elsewhere"));
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    for (const suffix_case &c : cases) {
        SCOPED_TRACE(c.name);
        QDir(media_).removeRecursively();
        QDir().mkpath(media_);
        QFile(mountInfo_).open(QIODevice::WriteOnly);  // nothing mounted
        bool made = true;
        for (const taken &t : c.present) {
            const QString path = base + t.suffix;
            switch (t.what) {
                case kind::file:
                    made = QFile(path).open(QIODevice::WriteOnly);
                    break;
                case kind::link:
                    made = QFile::link(elsewhere, path);
                    break;
                case kind::dir:
                case kind::hidden:
                    made = QDir().mkpath(path) &&
                           QFile(path + (t.what == kind::dir ? "/kept" : "/.kept"))
                               .open(QIODevice::WriteOnly);
                    break;
                case kind::foreign:
                    made = QDir().mkpath(path) &&
                           (geteuid() != 0 ||
                            chown(QFile::encodeName(path).constData(), 65534, 65534) == 0);
                    break;
                case kind::empty:
                case kind::mount:
                    made = QDir().mkpath(path);
                    break;
            }
            ASSERT_TRUE(made) << path.toStdString();
            if (t.what == kind::mount) {
                runner_->addMount("/tmp/elsewhere", path, "ext4");
            }
        }
        if (geteuid() != 0 && c.present.size() == 1 && c.present[0].what == kind::foreign) {
            continue;  // only root can give a folder away
        }
        const QStringList before = QDir(media_).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        EXPECT_EQ(manager_->availableFinderMountPoint("Lab"), base + c.expected);
        EXPECT_EQ(QDir(media_).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
    }
    // A log-on whose name is taken mounts on the next one; one whose name
    // holds an empty leftover mounts on that, as it stands.
    QDir(media_).removeRecursively();
    const QString mountPoint = media_ + "/iSCSI-Lab-Disk--1-2";
    QDir().mkpath(mountPoint);
    ASSERT_TRUE(QFile(mountPoint + "/kept").open(QIODevice::WriteOnly));
    ASSERT_FALSE(logIn(configuration()));
    EXPECT_EQ(manager_->connections()[0].mountPoint, mountPoint + "-2");
    ASSERT_FALSE(logOut());
    ASSERT_TRUE(QFile::remove(mountPoint + "/kept"));
    const int administratorCommands = runner_->adminCalls();
    ASSERT_FALSE(logIn(configuration()));
    EXPECT_EQ(manager_->connections()[0].mountPoint, mountPoint);
    EXPECT_EQ(runner_->adminCalls(), administratorCommands);
}

// QEVFS_AUTOTEST_MOUNTPOINT: empty is ignored; a path is used as it is,
// whatever stands there; an existing directory is mounted on without asking
// for administrator rights.
TEST_F(AppLogOn, AutotestMountPointIsUsedAsGiven) {
    struct restore_env {
        ~restore_env() { qunsetenv("QEVFS_AUTOTEST_MOUNTPOINT"); }
    } restore;
    const QString file = QString::fromStdString(dir_->file("a-file"));
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    QDir().mkpath(media_ + "/iSCSI-Lab");
    ASSERT_TRUE(QFile(media_ + "/iSCSI-Lab/kept").open(QIODevice::WriteOnly));  // taken
    struct override_case {
        std::optional<QString> value;
        QString expected;
    };
    const std::vector<override_case> cases = {
        {std::nullopt, media_ + "/iSCSI-Lab-2"},        {QString(), media_ + "/iSCSI-Lab-2"},
        {QString("/no/such/place"), "/no/such/place"},  {file, file},
        {media_ + "/iSCSI-Lab", media_ + "/iSCSI-Lab"}, {QString("relative dir/"), "relative dir/"},
    };
    for (const override_case &c : cases) {
        SCOPED_TRACE(c.value ? c.value->toStdString() : "unset");
        if (c.value) {
            qputenv("QEVFS_AUTOTEST_MOUNTPOINT", c.value->toUtf8());
        } else {
            qunsetenv("QEVFS_AUTOTEST_MOUNTPOINT");
        }
        EXPECT_EQ(manager_->availableFinderMountPoint("Lab"), c.expected);
    }

    const QString existing = QString::fromStdString(dir_->file("given mount point"));
    ASSERT_TRUE(QDir().mkpath(existing));
    qputenv("QEVFS_AUTOTEST_MOUNTPOINT", existing.toUtf8());
    ASSERT_FALSE(logIn(configuration()));
    EXPECT_EQ(manager_->connections()[0].mountPoint, existing);
    EXPECT_EQ(runner_->adminCalls(), 0);
    const QList<QStringList> calls = runner_->calls();
    ASSERT_FALSE(calls.isEmpty());
    for (const QStringList &call : calls) {
        EXPECT_EQ(call.last(), existing);
    }
}

// The observer of the mounted volumes hears of a log-on and of the service
// dropping the target, and of nothing in between: refreshes that find the
// same set, a second log-on of an active target.
TEST_F(AppLogOn, VolumesObserverHearsOnlyChangesOfTheMountedSet) {
    int heard = 0;
    QObject::connect(manager_.get(), &BackendDaemonManager::volumesChanged, [&] { ++heard; });
    auto refresh = [&] {
        bool done = false;
        manager_->refreshConnectionState([&] { done = true; });
        ASSERT_TRUE(spinUntil([&] { return done; }));
    };
    struct step {
        const char *what;
        std::function<void()> act;
        int heard;
        qsizetype volumes;
    };
    QString mountPoint;
    const std::vector<step> steps = {
        {"log-on", [&] { ASSERT_FALSE(logIn(configuration())); }, 1, 1},
        {"refresh, target active",
         [&] {
             mountPoint = *manager_->connections()[0].mountPoint;
             stub_->set_active_ids({iscsiUUIDText(target_.id).toStdString()});
             refresh();
         },
         1, 1},
        {"refresh again", [&] { refresh(); }, 1, 1},
        {"log-on of an active target", [&] { ASSERT_FALSE(logIn(configuration())); }, 1, 1},
        {"service drops the target",
         [&] {
             runner_->removeMount(mountPoint);
             stub_->set_active_ids({});
             refresh();
         },
         2, 0},
        {"refresh of the empty set", [&] { refresh(); }, 2, 0},
    };
    for (const step &st : steps) {
        SCOPED_TRACE(st.what);
        st.act();
        EXPECT_EQ(heard, st.heard);
        EXPECT_EQ(manager_->volumes().size(), st.volumes);
    }
}

// ---- against the real service ----

// The build's service with one portal and one target in its saved state, and
// controllers of it whose mounts go into a mount table file. The target is a
// private tgtd's open target (LUN 1, 256 MiB) when the test starts one.
class AppLogOffRealService : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { application(); }

    // Starts a private tgtd and the service, whose one target is tgtd's open
    // target, logged on to as `initiator`.
    void startWithTarget(const std::string &initiator) {
        qevfs_test::TgtdOptions tgtdOptions;
        tgtdOptions.with_chap_target = false;
        tgtdOptions.lun_size = 256ull << 20;
        ASSERT_EQ(tgtd_.start(tgtdOptions), 0) << tgtd_.error();
        startService(QString::fromStdString(tgtd_.target_name(qevfs_test::Tgtd::kOpenTid)),
                     tgtd_.port(), initiator);
    }

    // Starts the service and saves the target `targetName` of the portal at
    // 127.0.0.1:`port` in its state.
    void startService(const QString &targetName, quint16 port,
                      const std::string &initiator = "iqn.2026-08.local.qevfs:logoff") {
        initiator_ = initiator;
        service_.start();
        setup_ = service_.client();
        ASSERT_NE(setup_, nullptr) << service_.log();
        const ISCSIPortal portal{QUuid::createUuid(), "127.0.0.1", port, {}, {}};
        target_ = {QUuid::createUuid(),
                   portal.id,
                   targetName,
                   QStringLiteral("127.0.0.1:%1,1").arg(port),
                   false,
                   std::nullopt};
        PersistentConfiguration model;
        model.portals = {portal};
        model.targets = {target_};
        model.settings = {QString::fromStdString(initiator_), 30};
        ipc_dict save;
        save.set_string("method", "initiator_save_state");
        save.set_string("initiator_state", model.encode().toStdString());
        ASSERT_EQ(ask(save).get_int64("error_code"), 0);
        mountInfo_ = QString::fromStdString(dir_.file("mountinfo"));
        QFile(mountInfo_).open(QIODevice::WriteOnly);
    }

    static ipc_dict ask(ipc_client &client, const ipc_dict &message) {
        ipc_dict reply;
        EXPECT_EQ(client.request(message, std::chrono::seconds(30), &reply), 0);
        return reply;
    }
    // A request on the service's own test client.
    ipc_dict ask(const ipc_dict &message) { return ask(*setup_, message); }

    // The service's state, as the application reads it.
    ipc_dict serviceState() {
        ipc_dict state;
        state.set_string("method", "initiator_get_state");
        return ask(state);
    }

    // The open of the target's LUN a client sends (with "format" or not).
    ipc_dict openVolume(bool format) const {
        ipc_dict open;
        open.set_string("method", "open_volume");
        open.set_string("plugin_name", "duduzez");
        open.set_string("config", R"({"block_type":"iscsi","initiator_name":")" + initiator_ +
                                      R"(","target_name":")" + target_.name.toStdString() +
                                      R"(","target_address":"127.0.0.1","target_port":)" +
                                      std::to_string(tgtd_.port()) +
                                      R"(,"lun":1,"timeout_ms":120000,"format":)" +
                                      (format ? "true" : "false") + R"(,"management_target_id":")" +
                                      iscsiUUIDText(target_.id).toStdString() + R"("})");
        return open;
    }

    BackendDaemonManager::Options options(std::shared_ptr<CommandRunner> runner) const {
        BackendDaemonManager::Options o = stubOptions(
            dir_.path(), service_.socket(), mountInfo_, QString::fromStdString(dir_.file("media")),
            QString::fromStdString(dir_.file("tmp")), std::move(runner),
            std::make_shared<FakeSecretStore>());
        o.backendExecutable = QEVFS_BACKEND_PATH;
        return o;
    }

    // A controller of the service, connected; it shows the target logged on.
    std::unique_ptr<BackendDaemonManager> connectController() {
        runner_ = std::make_shared<FakeRunner>(mountInfo_);
        auto manager = std::make_unique<BackendDaemonManager>(options(runner_));
        bool connected = false;
        manager->connectToBackend([&] { connected = true; });
        EXPECT_TRUE(spinUntil([&] { return connected; }, 30000));
        EXPECT_EQ(manager->state(), DaemonState::connected());
        EXPECT_TRUE(manager->activeTargetIDs().contains(target_.id))
            << "the window shows it logged on";
        return manager;
    }

    // Log Off of the target, which the controller knows no mount point of.
    void logOff(BackendDaemonManager &manager) {
        std::optional<QEVFSFailure> loggedOff;
        manager.logOut(target_.id, [&](QEVFSFailure f) { loggedOff = f; });
        ASSERT_TRUE(spinUntil([&] { return loggedOff.has_value(); }, 60000));
        EXPECT_FALSE(*loggedOff) << (*loggedOff)->localizedDescription().toStdString();
        EXPECT_FALSE(manager.activeTargetIDs().contains(target_.id));
        EXPECT_TRUE(runner_->calls().isEmpty()) << "nothing was mounted, nothing is unmounted";
    }

    qevfs_test::TempDir dir_;
    qevfs_test::Tgtd tgtd_;
    qevfs_test::ServiceProcess service_{dir_, "test.logoff"};
    ipc_client *setup_ = nullptr;
    ISCSITarget target_;
    QString mountInfo_;
    std::shared_ptr<FakeRunner> runner_;
    std::string initiator_;
};

class AppLogOnRealService : public AppLogOffRealService {};

// A module opens the LUN of a target that has stopped answering; the target
// wakes, the open completes, and the module is killed before anything is
// mounted. The service keeps that volume for nobody and lists the target as
// active: the window shows it logged on. Log Off ends the service's volume,
// so the target stays inactive through the next refresh and its LUN is
// free.
TEST_F(AppLogOffRealService, LogOffEndsTheVolumeAKilledModuleLeftOpen) {
    ASSERT_NO_FATAL_FAILURE(startWithTarget("iqn.2026-08.local.qevfs:logoff"));

    // The module's open, held up by the stopped target.
    std::unique_ptr<ipc_client> module;
    ASSERT_EQ(ipc_client::connect(service_.socket(), &module), 0);
    ASSERT_EQ(tgtd_.pause_daemon(), 0) << tgtd_.error();
    uint64_t ticket = 0;
    ASSERT_EQ(module->send_request(openVolume(true), &ticket), 0);
    ASSERT_TRUE(service_.logged("Opening duduzez volume")) << service_.log();
    ASSERT_EQ(tgtd_.resume_daemon(), 0) << tgtd_.error();
    ipc_dict opened;
    ASSERT_EQ(module->wait_reply(ticket, std::chrono::seconds(120), &opened), 0);
    ASSERT_EQ(opened.get_int64("error_code"), 0) << opened.get_string_or("error_message", "");
    module.reset();  // killed
    ASSERT_TRUE(service_.logged("Detached 1 volume(s)")) << service_.log();

    std::unique_ptr<BackendDaemonManager> manager = connectController();
    ASSERT_EQ(manager->state(), DaemonState::connected());
    logOff(*manager);
    ASSERT_FALSE(HasFatalFailure());
    bool refreshed = false;
    manager->refreshConnectionState([&] { refreshed = true; });
    ASSERT_TRUE(spinUntil([&] { return refreshed; }, 30000));
    EXPECT_FALSE(manager->activeTargetIDs().contains(target_.id))
        << "the next refresh shows the target logged on again";

    const ipc_dict reply = serviceState();
    ASSERT_NE(reply.get_array("active_target_ids"), nullptr);
    EXPECT_TRUE(reply.get_array("active_target_ids")->empty());
    EXPECT_TRUE(tgtd_.sessions(qevfs_test::Tgtd::kOpenTid).empty()) << "the LUN is still held";
}

// A log-on with Format of a LUN that holds a file, while its target has
// stopped answering. Cancel, or quitting the application, ends the log-on's
// wait at once; when the target wakes, the service formats nothing for the
// client that has gone: every byte of the LUN is as it was, and its file is
// still there.
TEST_F(AppLogOnRealService, FormatCancelledOrQuitBeforeTheTargetAnsweredWritesNothing) {
    ASSERT_NO_FATAL_FAILURE(startWithTarget("iqn.2026-08.local.qevfs:format"));
    qevfs_test::ServiceProcess &service = service_;
    auto onVolume = [](uint64_t volume, const char *method) {
        ipc_dict m;
        m.set_string("method", method);
        m.set_uint64("volume_handle", volume);
        return m;
    };
    auto lookUpKept = [&] {
        const ipc_dict opened = ask(openVolume(false));
        EXPECT_EQ(opened.get_int64("error_code"), 0) << opened.get_string_or("error_message", "");
        const uint64_t volume = opened.get_uint64("volume_handle");
        ipc_dict lookup = onVolume(volume, "lookup");
        lookup.set_uint64("parent_id", 0);
        lookup.set_string("name", "kept");
        const int64_t error = ask(lookup).get_int64("error_code");
        ask(onVolume(volume, "close_volume"));
        return error;
    };

    // The LUN holds a repository with one file.
    ipc_dict reply = ask(openVolume(true));
    ASSERT_EQ(reply.get_int64("error_code"), 0) << reply.get_string_or("error_message", "");
    const uint64_t volume = reply.get_uint64("volume_handle");
    ipc_dict create = onVolume(volume, "create_item");
    create.set_uint64("parent_id", 0);
    create.set_string("name", "kept");
    create.set_int64("entry_type", 0);
    create.set_int64("mode", 0644);
    ASSERT_EQ(ask(create).get_int64("error_code"), 0);
    ASSERT_EQ(ask(onVolume(volume, "close_volume")).get_int64("error_code"), 0);
    const std::string lun = tgtd_.lun_path(qevfs_test::Tgtd::kOpenTid, 1);
    const std::string before = dir_.file("lun-before");
    ASSERT_EQ(qevfs_test::run_program({"cp", "--sparse=always", lun, before}), 0);

    for (const bool quit : {false, true}) {
        SCOPED_TRACE(quit ? "quit" : "cancel");
        const size_t seen = service.log().size();
        auto loggedSince = [&](std::initializer_list<const char *> needles) {
            const std::string text = service.log();
            return std::any_of(needles.begin(), needles.end(), [&](const char *needle) {
                return text.find(needle, seen) != std::string::npos;
            });
        };
        auto runner = std::make_shared<FakeRunner>(mountInfo_);
        auto manager = std::make_unique<BackendDaemonManager>(options(runner));
        bool connected = false;
        manager->connectToBackend([&] { connected = true; });
        ASSERT_TRUE(spinUntil([&] { return connected; }, 30000));
        ASSERT_EQ(manager->state(), DaemonState::connected());

        ISCSILoginConfiguration c;
        c.displayName = "Lab Disk";
        c.initiatorName = "iqn.2026-08.local.qevfs:format";
        c.lun = 1;
        c.format = true;
        ASSERT_EQ(tgtd_.pause_daemon(), 0) << tgtd_.error();
        std::optional<QEVFSFailure> result;
        manager->logIn(target_.id, c, [&](QEVFSFailure f) { result = f; });
        ASSERT_TRUE(spinUntil([&] { return loggedSince({"Opening duduzez volume"}); }, 60000))
            << service.log().substr(seen);
        // What the service has answered the format with: it has dealt with
        // the target's late answer.
        const std::initializer_list<const char *> answered = {
            "Refused to format", "Opened duduzez volume", "Failed to open", "left before it"};
        if (quit) {
            manager.reset();
            EXPECT_FALSE(loggedSince(answered)) << "quitting waited for the target";
        } else {
            manager->cancelLogIn(target_.id);
            EXPECT_TRUE(spinUntil([&] { return result.has_value(); }, 20000))
                << "the log-on still waits for the stopped target";
        }
        ASSERT_EQ(tgtd_.resume_daemon(), 0) << tgtd_.error();
        if (!quit) {
            ASSERT_TRUE(spinUntil([&] { return result.has_value(); }, 60000));
            ASSERT_TRUE(result->has_value());
            EXPECT_EQ((*result)->code, ECANCELED);
            EXPECT_TRUE(runner->calls().isEmpty()) << "a cancelled log-on mounted";
        }
        ASSERT_TRUE(spinUntil([&] { return loggedSince(answered); }, 60000))
            << service.log().substr(seen);
        EXPECT_TRUE(loggedSince({"Refused to format"})) << service.log().substr(seen);

        std::string differs;
        EXPECT_EQ(qevfs_test::run_program({"cmp", before, lun}, &differs), 0)
            << "the format wrote to the LUN: " << differs;
        manager.reset();
    }
    EXPECT_TRUE(tgtd_.sessions(qevfs_test::Tgtd::kOpenTid).empty()) << "the LUN is still held";
    EXPECT_EQ(lookUpKept(), 0) << "the file on the LUN is gone";
}

// A module whose connection to the service was lost goes on over a new one
// with the volume handle it has (its first request there asks for the
// volume's statistics, as every operation's probe does). Its volume is its
// own again: the service lists it as left by no one, and a Log Off that knows
// no mount point, closing what clients have left, leaves it open and says so
// (the target stays logged on): the module's next write goes through.
TEST_F(AppLogOffRealService, LogOffLeavesTheVolumeOfAReconnectedModuleOpen) {
    startService(QStringLiteral("iqn.2026-08.local.qevfs:reconnected"), 3260);
    ASSERT_FALSE(HasFatalFailure());
    const std::string root = dir_.file("root");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    auto call = [](ipc_client &client, const char *name,
                   const std::function<void(ipc_dict &)> &fill) {
        ipc_dict message;
        message.set_string("method", name);
        fill(message);
        return ask(client, message);
    };

    std::unique_ptr<ipc_client> module;
    ASSERT_EQ(ipc_client::connect(service_.socket(), &module), 0);
    ipc_dict reply = call(*module, "open_volume", [&](ipc_dict &m) {
        m.set_string("plugin_name", "passthrough");
        m.set_string("config", "{\"root_path\": \"" + root + "\", \"management_target_id\": \"" +
                                   iscsiUUIDText(target_.id).toStdString() + "\"}");
    });
    ASSERT_TRUE(qevfs_test::reply_ok(reply)) << reply.get_string_or("error_message", "");
    const uint64_t volume = reply.get_uint64("volume_handle");
    reply = call(*module, "create_item", [&](ipc_dict &m) {
        m.set_uint64("volume_handle", volume);
        m.set_string("name", "note.txt");
        m.set_int64("entry_type", 0);
        m.set_int64("mode", 0644);
    });
    ASSERT_TRUE(qevfs_test::reply_ok(reply)) << reply.get_string_or("error_message", "");
    const uint64_t item = reply.get_uint64("item_id");

    // The connection is lost; the module connects again and goes on.
    module.reset();
    ASSERT_TRUE(service_.logged("Detached 1 volume(s)")) << service_.log();
    ASSERT_EQ(ipc_client::connect(service_.socket(), &module), 0);
    ASSERT_TRUE(
        qevfs_test::reply_ok(ask(*module, qevfs_test::volume_method(volume, "volume_stats"))));
    reply = call(*module, "open_file", [&](ipc_dict &m) {
        m.set_uint64("volume_handle", volume);
        m.set_uint64("item_id", item);
        m.set_int64("open_mode", O_RDWR);
    });
    ASSERT_TRUE(qevfs_test::reply_ok(reply)) << reply.get_string_or("error_message", "");
    const uint64_t file = reply.get_uint64("file_handle");
    const ipc_dict reconnected = serviceState();
    ASSERT_NE(reconnected.get_array("detached_volumes"), nullptr);
    EXPECT_TRUE(reconnected.get_array("detached_volumes")->empty())
        << "the reconnected module's volume is listed as left by its client";

    std::unique_ptr<BackendDaemonManager> manager = connectController();
    ASSERT_EQ(manager->state(), DaemonState::connected());
    std::optional<QEVFSFailure> loggedOff;
    manager->logOut(target_.id, [&](QEVFSFailure f) { loggedOff = f; });
    ASSERT_TRUE(spinUntil([&] { return loggedOff.has_value(); }, 60000));
    ASSERT_TRUE(loggedOff->has_value()) << "a Log Off that ended nothing was reported done";
    EXPECT_EQ((*loggedOff)->code, EBUSY);
    EXPECT_TRUE(runner_->calls().isEmpty()) << "nothing was mounted, nothing is unmounted";

    const std::string text = "written after the log-off";
    reply = call(*module, "write_file", [&](ipc_dict &m) {
        m.set_uint64("file_handle", file);
        m.set_int64("offset", 0);
        m.set_data("data", ipc_bytes(text.begin(), text.end()));
    });
    EXPECT_TRUE(qevfs_test::reply_ok(reply)) << reply.get_string_or("error_message", "");
    EXPECT_EQ(reply.get_int64("bytes_transferred"), static_cast<int64_t>(text.size()));
    EXPECT_TRUE(
        qevfs_test::reply_ok(ask(*module, qevfs_test::volume_method(volume, "volume_stats"))));
    const ipc_dict state = serviceState();
    ASSERT_NE(state.get_array("active_target_ids"), nullptr);
    EXPECT_EQ(state.get_array("active_target_ids")->size(), 1u)
        << "the module's volume no longer counts as active";
}

// Mounts as FakeRunner does, but the first mount command waits until the test
// lets it go: a log-on whose volume is slow to come.
class HeldMountRunner : public FakeRunner {
  public:
    using FakeRunner::FakeRunner;
    QEVFSFailure runUserCommand(const QString &executable, const QStringList &arguments) override {
        if (!executable.endsWith(QLatin1String("umount")) &&
            !executable.endsWith(QLatin1String("fusermount3"))) {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!holding_) {
                holding_ = true;
                changed_.notify_all();
                changed_.wait(lock, [&] { return released_; });
            }
        }
        return FakeRunner::runUserCommand(executable, arguments);
    }
    bool holding() {
        std::lock_guard<std::mutex> lock(mutex_);
        return holding_;
    }
    // Lets a held mount go when a failed test leaves early, before the
    // controllers wait for it.
    struct ReleaseAtEnd {
        std::shared_ptr<HeldMountRunner> runner;
        ~ReleaseAtEnd() { runner->release(); }
    };
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false;
    bool released_ = false;
};

// A second log-on of a target while one runs, in the same window or in
// another one (a second controller of the same service), is refused at once
// and touches nothing; the running one goes on, and after its log-off no
// request folder and no mount point is left.
TEST_F(AppLogOn, ASecondLogOnOfATargetWhileOneRunsIsRefused) {
    for (const bool sameWindow : {true, false}) {
        SCOPED_TRACE(sameWindow ? "the same window" : "another window");
        auto held = std::make_shared<HeldMountRunner>(mountInfo_);
        manager_ = connect(held);
        std::unique_ptr<BackendDaemonManager> other = sameWindow ? nullptr : connect(held);
        BackendDaemonManager &second = sameWindow ? *manager_ : *other;
        const HeldMountRunner::ReleaseAtEnd releaseAtEnd{held};
        ASSERT_EQ(second.state(), DaemonState::connected());

        std::optional<QEVFSFailure> first;
        manager_->logIn(target_.id, configuration(), [&](QEVFSFailure f) { first = f; });
        ASSERT_TRUE(spinUntil([&] { return held->holding(); }));
        const QStringList requestsWhileMounting = requestDirectories();
        ASSERT_EQ(requestsWhileMounting.size(), 1);

        const std::optional<QString> failureBefore = second.targets()[0].lastFailure;
        ISCSILoginConfiguration c = configuration();
        c.chapSecret = "typed in the second";
        QEVFSFailure refused = run([&](Completion d) { second.logIn(target_.id, c, d); });
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(refused->code, EALREADY);
        EXPECT_EQ(refused->localizedDescription(),
                  "This target is already being logged on, in this window or another. Wait for "
                  "that log-on to finish.");
        EXPECT_FALSE(first.has_value()) << "the running log-on goes on";
        EXPECT_TRUE(secrets_->items.empty());
        EXPECT_EQ(requestDirectories(), requestsWhileMounting);
        EXPECT_EQ(second.targets()[0].lastFailure, failureBefore);
        EXPECT_EQ(held->adminCalls(), 1) << "only the first log-on's mount point is made";

        held->release();
        ASSERT_TRUE(spinUntil([&] { return first.has_value(); }));
        ASSERT_FALSE(*first) << (*first)->localizedDescription().toStdString();
        ASSERT_EQ(manager_->volumes().size(), 1);
        EXPECT_EQ(manager_->volumes()[0]->resourcePath(),
                  requests_ + "/" + requestsWhileMounting[0]);
        ASSERT_FALSE(logOut());
        EXPECT_TRUE(requestDirectories().isEmpty());
        EXPECT_TRUE(QDir(media_).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
        EXPECT_TRUE(MountTable(mountInfo_).entries().isEmpty());
    }
}

// Two targets whose log-ons share a display name: while the first one's
// mount is under way, its fresh and still empty mount point is its own, and
// the second mounts on the next name. Each log-off takes its own request.
TEST_F(AppLogOn, AMountPointBeingMountedIsNoLeftoverForAnotherLogOn) {
    const ISCSITarget second = {QUuid::createUuid(), portal_.id, "iqn.2001-04.example:other",
                                "10.1.1.1:3260,1",   false,      std::nullopt};
    PersistentConfiguration model;
    model.portals = {portal_};
    model.targets = {target_, second};
    model.settings = {"iqn.2026-08.local.qevfs:test", 120};
    stub_->set_document(model.encode().toStdString());
    auto held = std::make_shared<HeldMountRunner>(mountInfo_);
    manager_ = connect(held);
    std::unique_ptr<BackendDaemonManager> other = connect(held);
    const HeldMountRunner::ReleaseAtEnd releaseAtEnd{held};
    ASSERT_EQ(other->targets().size(), 2);

    std::optional<QEVFSFailure> first;
    manager_->logIn(target_.id, configuration(), [&](QEVFSFailure f) { first = f; });
    ASSERT_TRUE(spinUntil([&] { return held->holding(); }));
    const QString mountPoint = media_ + "/iSCSI-Lab-Disk--1-2";
    ASSERT_TRUE(QFileInfo(mountPoint).isDir());

    QEVFSFailure f = run([&](Completion d) { other->logIn(second.id, configuration(), d); });
    ASSERT_FALSE(f) << f->localizedDescription().toStdString();
    ASSERT_TRUE(other->savedConnection(second.id).has_value());
    EXPECT_EQ(other->savedConnection(second.id)->mountPoint, mountPoint + "-2");

    held->release();
    ASSERT_TRUE(spinUntil([&] { return first.has_value(); }));
    ASSERT_FALSE(*first) << (*first)->localizedDescription().toStdString();
    EXPECT_EQ(manager_->savedConnection(target_.id)->mountPoint, mountPoint);
    EXPECT_EQ(MountTable(mountInfo_).entries().size(), 2);
    EXPECT_EQ(requestDirectories().size(), 2);

    ASSERT_FALSE(run([&](Completion d) { other->logOut(second.id, d); }));
    ASSERT_FALSE(logOut());
    EXPECT_TRUE(requestDirectories().isEmpty());
    EXPECT_TRUE(QDir(media_).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
}

// Numbers kept for local use, which no driver of a distribution claims (nor a
// module alias the kernel would load on an open): char majors, and minors of
// the misc driver.
constexpr int kLocalMajors[] = {60, 61, 62, 63, 120, 121, 122, 123, 124, 125, 126, 127};
constexpr int kLocalMiscMinors[] = {243, 244, 245, 246, 247, 248, 249, 250, 251, 252, 253, 254};

// {major, minor} of a character device no driver serves: the first of
// `candidates` that `list` ("/proc/devices" lists majors, "/proc/misc" misc
// minors) does not name, as the major when `major` is 0, else as the minor
// with `major`; {0, 0} when every one is taken.
template <size_t N>
std::pair<int, int> driverlessDevice(const char *list, const int (&candidates)[N], int major) {
    std::ifstream in(list);
    std::set<int> taken;
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("Block devices")) {
            break;  // block majors are of another number space
        }
        char *end = nullptr;
        const long number = std::strtol(line.c_str(), &end, 10);
        if (end != line.c_str()) {
            taken.insert(static_cast<int>(number));
        }
    }
    for (int candidate : candidates) {
        if (taken.count(candidate) == 0) {
            return major == 0 ? std::pair{candidate, 1} : std::pair{major, candidate};
        }
    }
    return {0, 0};
}

// A module that cannot run is named with what is missing here, the module or
// the FUSE device (the helper a user mounts through: below), and what to
// install or grant; the log-on ends before anything is made or run. A user
// runs the module the application finds; root mounts through mount(8), whose
// FUSE helper runs only a module on its own search path. (app_logon_as_user
// runs this as a user too.)
TEST_F(AppLogOn, AModuleThatCannotRunIsNamedWithWhatToInstallOrGrant) {
    struct Row {
        const char *name;
        QString dodararu, device, fusermount;
        QString sentence;      // without the common ending
        QString rootSentence;  // empty: a module stands on mount(8)'s path, as `sentence`
    };
    const QString tail = " before opening or formatting a LUN.";
    const QString missing = QString::fromStdString(dir_->file("missing"));
    const QString plainFile = QString::fromStdString(dir_->file("dodararu"));
    ASSERT_TRUE(QFile(plainFile).open(QIODevice::WriteOnly));
    const QString emptyPath = QString::fromStdString(dir_->file("empty-path"));
    ASSERT_TRUE(QDir().mkpath(emptyPath));
    const QString modulePath = QString::fromStdString(dir_->file("module-path"));
    ASSERT_TRUE(QDir().mkpath(modulePath));
    ASSERT_TRUE(QFile::link("/bin/true", modulePath + "/dodararu"));
    const QString folder = QString::fromStdString(dir_->path());
    const QString notOnMountPath =
        "The file-system module dodararu is not installed where mount(8) looks for it (" +
        emptyPath + "). Install it in one of those folders (reinstall Talmoric Ferrow Initiator)";
    std::vector<Row> rows = {
        {"no module anywhere", "", "/dev/null", "/bin/true",
         "The file-system module dodararu is not installed: it is neither beside the application "
         "nor on the PATH. Install it (reinstall Talmoric Ferrow Initiator)",
         notOnMountPath},
        {"the module's file is gone", missing, "/dev/null", "/bin/true",
         "The file-system module " + missing +
             " is missing or cannot be run. Install it again (reinstall Talmoric Ferrow "
             "Initiator)",
         notOnMountPath},
        {"the module cannot be run", plainFile, "/dev/null", "/bin/true",
         "The file-system module " + plainFile +
             " is missing or cannot be run. Install it again (reinstall Talmoric Ferrow "
             "Initiator)",
         notOnMountPath},
        {"a module beside the application only",
         "/bin/true",
         "/dev/null",
         "/bin/true",
         {},
         "The file-system module dodararu is not installed where mount(8) looks for it (" +
             emptyPath +
             "), only at /bin/true. Install it in one of those folders (reinstall Talmoric "
             "Ferrow Initiator)"},
        {"no FUSE device",
         "/bin/true",
         missing,
         "/bin/true",
         "The FUSE device " + missing +
             " is not available (No such file or directory). Load the fuse kernel module "
             "(modprobe fuse)",
         {}},
        {"a FUSE device closed to the user",
         "/bin/true",
         folder,
         "/bin/true",
         "The FUSE device " + folder + " cannot be opened (" +
             QString::fromLocal8Bit(strerror(EISDIR)) +
             "). Grant your user read and write access to " + folder,
         {}},
    };
    // A device node whose driver is not there opens with ENXIO (no driver
    // has its major) or ENODEV (the misc driver, /dev/fuse's own, has no
    // device of that minor): /dev/fuse without the fuse module. Making one
    // takes root.
    if (geteuid() == 0) {
        struct Node {
            const char *name, *file;
            std::pair<int, int> number;
            int error;
        };
        const Node nodes[] = {
            {"a FUSE device no driver serves (its major)", "fuse-major",
             driverlessDevice("/proc/devices", kLocalMajors, 0), ENXIO},
            {"a FUSE device no driver serves (its misc minor)", "fuse-minor",
             driverlessDevice("/proc/misc", kLocalMiscMinors, 10), ENODEV},
        };
        for (const Node &n : nodes) {
            const QString node = QString::fromStdString(dir_->file(n.file));
            const QByteArray encoded = QFile::encodeName(node);
            ASSERT_GT(n.number.second, 0) << n.name << ": every number is taken";
            ASSERT_EQ(mknod(encoded.constData(), S_IFCHR | 0600,
                            makedev(n.number.first, n.number.second)),
                      0)
                << strerror(errno);
            const int fd = open(encoded.constData(), O_RDWR | O_CLOEXEC);
            const int error = errno;
            if (fd >= 0) {
                close(fd);
            }
            ASSERT_LT(fd, 0) << n.name << " opens";
            ASSERT_EQ(error, n.error) << n.name << " fails with " << strerror(error);
            rows.push_back({n.name,
                            "/bin/true",
                            node,
                            "/bin/true",
                            "The FUSE device " + node + " is not available (" +
                                QString::fromLocal8Bit(strerror(n.error)) +
                                "). Load the fuse kernel module (modprobe fuse)",
                            {}});
        }
    }
    const QByteArray path = qgetenv("PATH");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        BackendDaemonManager::Options o =
            stubOptions(dir_->path(), dir_->file("backend.sock"), mountInfo_, media_, requests_,
                        runner_, secrets_);
        o.backendExecutable = qEnvironmentVariable("QEVFS_BACKEND_PATH", QEVFS_BACKEND_PATH);
        o.checkFileSystemModule = true;
        o.dodararuExecutable = row.dodararu;
        o.fuseDevice = row.device;
        o.fusermountExecutable = row.fusermount;
        o.mountHelperPath = {row.rootSentence.isEmpty() ? modulePath : emptyPath};
        const QString sentence =
            geteuid() == 0 && !row.rootSentence.isEmpty() ? row.rootSentence : row.sentence;
        if (sentence.isEmpty()) {
            continue;  // a case of root's
        }
        manager_ = std::make_unique<BackendDaemonManager>(o);
        bool connected = false;
        manager_->connectToBackend([&] { connected = true; });
        ASSERT_TRUE(spinUntil([&] { return connected; }));
        ASSERT_EQ(manager_->state(), DaemonState::connected());
        qputenv("PATH", emptyPath.toUtf8());
        QEVFSFailure f = logIn(configuration());
        qputenv("PATH", path);
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->domain, "QEVFSConfiguration");
        EXPECT_EQ(f->code, ENODEV);
        EXPECT_EQ(f->localizedDescription(), sentence + tail);
        ASSERT_TRUE(currentTarget().lastFailure.has_value());
        EXPECT_TRUE(currentTarget().lastFailure->contains(sentence + tail))
            << currentTarget().lastFailure->toStdString();
        EXPECT_TRUE(runner_->calls().isEmpty());
        EXPECT_TRUE(requestDirectories().isEmpty());
    }
}

// As a user the mount goes through the FUSE helper: without it the module
// cannot run (the run as root leaves this case out).
TEST_F(AppLogOn, AsAUserAMissingMountHelperIsNamed) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "root mounts without the helper";
    }
    BackendDaemonManager::Options o = stubOptions(dir_->path(), dir_->file("backend.sock"),
                                                  mountInfo_, media_, requests_, runner_, secrets_);
    const QString missing = QString::fromStdString(dir_->file("fusermount3"));
    o.backendExecutable = qEnvironmentVariable("QEVFS_BACKEND_PATH", QEVFS_BACKEND_PATH);
    o.checkFileSystemModule = true;
    o.dodararuExecutable = "/bin/true";
    o.fuseDevice = "/dev/null";
    o.fusermountExecutable = missing;
    manager_ = std::make_unique<BackendDaemonManager>(o);
    bool connected = false;
    manager_->connectToBackend([&] { connected = true; });
    ASSERT_TRUE(spinUntil([&] { return connected; }));
    QEVFSFailure f = logIn(configuration());
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->domain, "QEVFSConfiguration");
    EXPECT_EQ(f->code, ENODEV);
    EXPECT_EQ(f->localizedDescription(),
              "The FUSE mount helper " + missing +
                  " is not installed. Install the fuse3 package before opening or formatting a "
                  "LUN.");
    EXPECT_TRUE(runner_->calls().isEmpty());
    EXPECT_TRUE(requestDirectories().isEmpty());
}

// The claim on a target holds across processes and goes with its holder: a
// process that holds it (as a log-on in another application would) has the
// log-on refused; once that process is killed in the middle, the file it
// leaves blocks nothing and the next log-on goes through.
TEST_F(AppLogOn, AClaimHoldsAcrossProcessesAndDiesWithItsHolder) {
    const QString claim =
        QFileInfo(QString::fromStdString(dir_->file("backend.sock"))).absolutePath() + "/" +
        LogOnClaim::targetName(QString::fromStdString(ipc_service_name()), target_.name);
    const QByteArray path = QFile::encodeName(claim);
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    struct KillAtEnd {
        pid_t pid = -1;
        ~KillAtEnd() {
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } killAtEnd;
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        int fd = open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(ready[1], "1", 1) != 1) {
            _exit(1);
        }
        for (;;) {
            pause();
        }
    }
    killAtEnd.pid = holder;
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the holder did not take the claim";
    close(ready[0]);

    QEVFSFailure f = logIn(configuration());
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->code, EALREADY);
    EXPECT_TRUE(requestDirectories().isEmpty());
    EXPECT_TRUE(runner_->calls().isEmpty());

    ASSERT_EQ(kill(holder, SIGKILL), 0);
    ASSERT_EQ(waitpid(holder, nullptr, 0), holder);
    killAtEnd.pid = -1;
    ASSERT_TRUE(QFile::exists(claim)) << "a killed holder leaves its file";
    f = logIn(configuration());
    ASSERT_FALSE(f) << f->localizedDescription().toStdString();
    EXPECT_TRUE(manager_->activeTargetIDs().contains(target_.id));
    EXPECT_FALSE(QFile::exists(claim)) << "a log-on's claim goes with it";
}

}  // namespace
