// The application core end to end, as root: the real service, a private tgtd
// with a target behind CHAP and one without, the installed `dodararu` mounted
// through mount(8), and the controller with its real command runner. Add a
// portal, discover, log on with format, write, log off, log on again and read
// back; wrong secrets; a restarted application logs off what the first one
// mounted; the secret shows in no mount table, arguments or log line; Log Off
// of a mount whose module was killed.
//
// Skipped without root, /dev/fuse or tgtd, when the installed `dodararu` is
// not this build's (scripts/test installs it first: mount.fuse3 finds the
// module only on its fixed PATH). The module check of a root log-on, two
// windows of one target (mounted by this build's module, run as mount(8)'s
// helper runs it), and the killed module's case (the build's module named in
// its mount source) need no installed module.
#include "app_test_support.h"
#include "end_to_end_support.h"
#include "log/qevfs_log.h"

#include <gtest/gtest.h>

#include "qt_print.h"

#include <QFileInfo>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <mutex>

using namespace app_test;
using namespace std::chrono_literals;

namespace {

constexpr const char *kSecret = "e2e-Secret-0123456789";
constexpr const char *kInitiator = "iqn.2026-08.local.qevfs:end-to-end";

// Every log line of this process, for the secret check.
std::mutex logMutex;
std::string logText;
void captureLog(void *, const char *subsystem, const char *category, qevfs_log_level,
                const char *text) {
    std::lock_guard<std::mutex> lock(logMutex);
    logText += std::string(subsystem) + "[" + category + "] " + text + "\n";
}

// Runs `op` and waits for its completion: its failure, a time-out being one.
QEVFSFailure run(const std::function<void(Completion)> &op, int ms = 120000) {
    std::optional<QEVFSFailure> result;
    op([&](QEVFSFailure f) { result = f; });
    EXPECT_TRUE(spinUntil([&] { return result.has_value(); }, ms));
    return result.value_or(QEVFSError::posix(ETIMEDOUT));
}

// Connects `m` to the service; whether it did in time.
bool connectAndWait(BackendDaemonManager &m) {
    bool done = false;
    m.connectToBackend([&] { done = true; });
    return spinUntil([&] { return done; }, 30000);
}

// A controller with the options `o`, connected to the service.
std::unique_ptr<BackendDaemonManager> connectedController(const BackendDaemonManager::Options &o) {
    auto m = std::make_unique<BackendDaemonManager>(o);
    EXPECT_TRUE(connectAndWait(*m));
    EXPECT_EQ(m->state(), DaemonState::connected());
    return m;
}

// Adds the set-up's portal to `m` and returns the target `tid` as discovered
// (an empty one, with a null id, when discovery did not find it).
ISCSITarget discover(BackendDaemonManager &m, EndToEndSetUp &world,
                     uint32_t tid = qevfs_test::Tgtd::kOpenTid) {
    m.setSettings({kInitiator, 30});
    EXPECT_FALSE(run([&](Completion d) { m.addPortal("127.0.0.1", world.tgtd().port(), d); }));
    const QString name = QString::fromStdString(world.tgtd().target_name(tid));
    for (const ISCSITarget &t : m.targets()) {
        if (t.name == name) {
            return t;
        }
    }
    ADD_FAILURE() << "discovery did not find " << name.toStdString();
    return {};
}

// The log-on of LUN 1 under `displayName`, with CHAP when given a user.
ISCSILoginConfiguration login(const char *displayName, bool format,
                              std::optional<QString> user = {},
                              std::optional<QString> secret = {}) {
    ISCSILoginConfiguration c;
    c.displayName = displayName;
    c.initiatorName = kInitiator;
    c.lun = 1;
    c.format = format;
    c.reconnectWindowSeconds = 30;
    c.chapUsername = user;
    c.chapSecret = secret;
    return c;
}

class AppEndToEnd : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { application(); }

    void SetUp() override {
        if (std::string why = endToEndUnavailable(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        qevfs_test::TgtdOptions options;
        options.lun_size = 256ull << 20;
        options.chap_user = "e2e-user";
        options.chap_secret = kSecret;
        world_.start(options);
        if (HasFatalFailure()) {
            return;
        }
        media_ = world_.media();
        serviceLog_ = world_.serviceLog();
        secrets_ = std::make_shared<FakeSecretStore>();
        {
            std::lock_guard<std::mutex> lock(logMutex);
            logText.clear();
        }
        qevfs_log_set_sink(captureLog, nullptr);
    }

    void TearDown() override {
        qevfs_log_set_sink(nullptr, nullptr);
        manager_.reset();
        world_.stop();
    }

    std::unique_ptr<BackendDaemonManager> makeManager() {
        return connectedController(world_.controllerOptions(secrets_));
    }

    ISCSITarget discover(uint32_t tid) { return ::discover(*manager_, world_, tid); }

    const ISCSITarget *target(const QUuid &id) {
        for (const ISCSITarget &t : manager_->targets()) {
            if (t.id == id) {
                return &t;
            }
        }
        return nullptr;
    }

    std::optional<ISCSIConnection> connection(const QUuid &targetID) {
        return manager_->savedConnection(targetID);
    }

    static ISCSILoginConfiguration login(bool format, std::optional<QString> user = {},
                                         std::optional<QString> secret = {}) {
        return ::login("End to end", format, user, secret);
    }

    QEVFSFailure logIn(const QUuid &id, const ISCSILoginConfiguration &c) {
        return run([&](Completion d) { manager_->logIn(id, c, d); });
    }
    QEVFSFailure logOut(const QUuid &id) {
        return run([&](Completion d) { manager_->logOut(id, d); });
    }

    // The secret appears nowhere a user or a log could see it.
    void expectSecretHidden() {
        EXPECT_EQ(readFile("/proc/self/mountinfo").find(kSecret), std::string::npos);
        EXPECT_TRUE(processesShowing(kSecret).empty()) << processesShowing(kSecret)[0];
        EXPECT_EQ(readFile(serviceLog_).find(kSecret), std::string::npos);
        std::lock_guard<std::mutex> lock(logMutex);
        EXPECT_EQ(logText.find(kSecret), std::string::npos) << logText;
    }

    EndToEndSetUp world_;
    std::string serviceLog_;
    QString media_;
    std::shared_ptr<FakeSecretStore> secrets_;
    std::unique_ptr<BackendDaemonManager> manager_;
};

// Log on with format, write, log off, log on without format, read back: on
// the open target and on the CHAP target.
TEST_F(AppEndToEnd, FormatWriteLogOffLogOnReadBack) {
    manager_ = makeManager();
    for (uint32_t tid : {qevfs_test::Tgtd::kOpenTid, qevfs_test::Tgtd::kChapTid}) {
        SCOPED_TRACE(tid);
        ISCSITarget t = discover(tid);
        const bool chap = tid == qevfs_test::Tgtd::kChapTid;
        std::optional<QString> user, secret;
        if (chap) {
            user = QStringLiteral("e2e-user");
            secret = QString::fromLatin1(kSecret);
        }
        QEVFSFailure f = logIn(t.id, login(true, user, secret));
        ASSERT_FALSE(f) << f->description.toStdString() << readFile(serviceLog_);
        std::optional<ISCSIConnection> c = connection(t.id);
        ASSERT_TRUE(c && c->mountPoint && c->requestPath);
        const std::string mp = c->mountPoint->toStdString();
        const std::string request = c->requestPath->toStdString();
        EXPECT_EQ(manager_->mountTable().entryAt(*c->mountPoint)->type, "fuse.dodararu");
        // The volume's setuid programs and device nodes have no power.
        std::string options;
        EXPECT_EQ(qevfs_test::run_program({"findmnt", "-n", "-o", "OPTIONS", mp}, &options), 0);
        const std::string list = "," + options.substr(0, options.find('\n')) + ",";
        EXPECT_NE(list.find(",nosuid,"), std::string::npos) << options;
        EXPECT_NE(list.find(",nodev,"), std::string::npos) << options;
        {
            std::ofstream out(mp + "/note.txt");
            out << "written through tid " << tid << "\n";
        }
        if (chap) {
            expectSecretHidden();
        }
        ASSERT_FALSE(logOut(t.id));
        EXPECT_FALSE(manager_->mountTable().isMounted(*c->mountPoint));
        struct stat st;
        EXPECT_NE(lstat(request.c_str(), &st), 0) << "the request folder is left: " << request;

        // Again, without format: the file is there.
        f = logIn(t.id, login(false, user, chap ? std::optional<QString>() : secret));
        ASSERT_FALSE(f) << f->description.toStdString() << readFile(serviceLog_);
        c = connection(t.id);
        ASSERT_TRUE(c && c->mountPoint);
        EXPECT_EQ(readFile(c->mountPoint->toStdString() + "/note.txt"),
                  "written through tid " + std::to_string(tid) + "\n");
        ASSERT_FALSE(logOut(t.id));
    }
    expectSecretHidden();
}

TEST_F(AppEndToEnd, WrongSecretTexts) {
    manager_ = makeManager();
    ISCSITarget t = discover(qevfs_test::Tgtd::kChapTid);
    // With format the service's own open is refused: the login sentence.
    QEVFSFailure f = logIn(t.id, login(true, QStringLiteral("e2e-user"), QStringLiteral("wrong")));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->code, EACCES) << f->description.toStdString();
    ASSERT_NE(target(t.id), nullptr);
    ASSERT_TRUE(target(t.id)->lastFailure);
    EXPECT_TRUE(target(t.id)->lastFailure->startsWith(
        "The iSCSI target rejected the login. Verify the Target IQN, Initiator name, target ACL, "
        "and CHAP credentials. (errno"))
        << target(t.id)->lastFailure->toStdString();
    // Without format the mount command fails; the service's errno, carried
    // by the module's failure line, gives the same sentence.
    f = logIn(t.id, login(false, QStringLiteral("e2e-user"), QStringLiteral("wrong")));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->code, EACCES) << f->description.toStdString();
    ASSERT_TRUE(target(t.id)->lastFailure);
    EXPECT_TRUE(target(t.id)->lastFailure->startsWith(
        "The iSCSI target rejected the login. Verify the Target IQN, Initiator name, target ACL, "
        "and CHAP credentials. (errno"))
        << target(t.id)->lastFailure->toStdString();
    EXPECT_TRUE(target(t.id)->lastFailure->contains("iSCSI login rejected"))
        << target(t.id)->lastFailure->toStdString();
    // The request path is in the details only.
    EXPECT_FALSE(target(t.id)->lastFailure->contains(world_.requests()))
        << target(t.id)->lastFailure->toStdString();
    EXPECT_TRUE(f->details.contains(world_.requests() + "/qevfs-")) << f->details.toStdString();
    EXPECT_FALSE(target(t.id)->lastFailure->contains("info:"))
        << target(t.id)->lastFailure->toStdString();
    EXPECT_FALSE(manager_->activeTargetIDs().contains(t.id));
    // Nothing is left mounted and no request holds the wrong secret.
    EXPECT_TRUE(QDir(media_).entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty() ||
                !manager_->mountTable().isMounted(
                    media_ + "/" + QDir(media_).entryList(QDir::Dirs | QDir::NoDotAndDotDot)[0]));
}

TEST_F(AppEndToEnd, RestartedApplicationLogsOffWhatTheFirstMounted) {
    manager_ = makeManager();
    ISCSITarget t = discover(qevfs_test::Tgtd::kChapTid);
    QEVFSFailure f = logIn(t.id, login(true, QStringLiteral("e2e-user"), QString(kSecret)));
    ASSERT_FALSE(f) << f->description.toStdString() << readFile(serviceLog_);
    std::optional<ISCSIConnection> c = connection(t.id);
    ASSERT_TRUE(c && c->mountPoint && c->requestPath);
    const QString mp = *c->mountPoint;
    const std::string request = c->requestPath->toStdString();

    // The application ends with the volume mounted, and starts again.
    manager_.reset();
    ASSERT_TRUE(MountTable().isMounted(mp));
    manager_ = makeManager();
    ASSERT_TRUE(spinUntil([&] { return manager_->activeTargetIDs().contains(t.id); }, 30000));
    ASSERT_FALSE(logOut(t.id));
    EXPECT_FALSE(manager_->mountTable().isMounted(mp));
    struct stat st;
    EXPECT_NE(lstat(request.c_str(), &st), 0);
    expectSecretHidden();
}

// The real command runner, whose mount(8) runs the build's module: named in
// the mount source ("PROGRAM#SOURCE" of type fuse), which mount.fuse runs,
// the module giving the mount its type fuse.dodararu as the installed one
// does.
class BuildModuleRunner : public ProcessCommandRunner {
  public:
    QEVFSFailure runUserCommand(const QString &executable, const QStringList &arguments) override {
        QStringList given = arguments;
        if (executable == QLatin1String("/bin/mount") && given.size() >= 4 &&
            given[0] == QLatin1String("-t") && given[1] == QLatin1String("fuse.dodararu")) {
            given[1] = QStringLiteral("fuse");
            given[given.size() - 2] = QStringLiteral(DODARARU_PATH "#") + given[given.size() - 2];
        }
        return ProcessCommandRunner::runUserCommand(executable, given);
    }
};

// The module serving a mounted target is killed outright: its mount stays
// behind, dead, and its volume stays open in the service with no client.
// Log Off unmounts it and closes that volume: the service holds nothing of
// the target any more and tgtd has no session of it.
TEST(AppKilledModule, LogOffOfAMountWhoseModuleWasKilledClosesItsVolume) {
    application();
    if (std::string why = rootUnavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    EndToEndSetUp world;
    world.startWithoutChap();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    BackendDaemonManager::Options o = world.controllerOptions(std::make_shared<FakeSecretStore>());
    o.runner = std::make_shared<BuildModuleRunner>();
    o.dodararuExecutable = DODARARU_PATH;
    // The runner's mount(8) runs the build's module, so the log-on's check
    // looks for it where it is, not where an installed one would be.
    o.mountHelperPath = {QFileInfo(DODARARU_PATH).absolutePath()};
    BackendDaemonManager manager(o);
    ASSERT_TRUE(connectAndWait(manager));
    const QUuid target = discover(manager, world).id;
    ASSERT_FALSE(target.isNull());
    const ISCSILoginConfiguration c = login("Killed module", true);
    QEVFSFailure f = run([&](Completion d) { manager.logIn(target, c, d); });
    ASSERT_FALSE(f) << f->description.toStdString() << readFile(world.serviceLog());
    std::optional<ISCSIConnection> connection = manager.savedConnection(target);
    ASSERT_TRUE(connection && connection->mountPoint && connection->requestPath);
    const QString mountPoint = *connection->mountPoint;
    const std::string request = connection->requestPath->toStdString();
    ASSERT_EQ(MountTable().entryAt(mountPoint)->type, "fuse.dodararu");
    {
        std::ofstream out(mountPoint.toStdString() + "/note.txt");
        out << "written before the module was killed\n";
    }

    const std::vector<std::string> modules = modulesShowing(mountPoint.toStdString());
    ASSERT_FALSE(modules.empty()) << "no module serves " << mountPoint.toStdString();
    for (const std::string &line : modules) {
        ASSERT_EQ(kill(static_cast<pid_t>(std::stol(line)), SIGKILL), 0) << line;
    }
    // Its connection ends with it; the service then keeps its volume for no
    // one.
    ASSERT_TRUE(world.logged("Detached 1 volume(s)")) << readFile(world.serviceLog());
    ASSERT_TRUE(MountTable().isMounted(mountPoint)) << "the killed module's mount stays";

    ASSERT_FALSE(run([&](Completion d) { manager.logOut(target, d); }));
    EXPECT_FALSE(MountTable().isMounted(mountPoint));
    struct stat st;
    EXPECT_NE(lstat(request.c_str(), &st), 0) << "the request folder is left: " << request;
    std::unique_ptr<ipc_client> client;
    ASSERT_EQ(ipc_client::connect(world.socket(), &client), 0);
    ipc_dict ask;
    ask.set_string("method", "initiator_get_state");
    ipc_dict state;
    ASSERT_EQ(client->request(ask, 30s, &state), 0);
    ASSERT_NE(state.get_array("active_target_ids"), nullptr);
    EXPECT_TRUE(state.get_array("active_target_ids")->empty()) << "the volume is still open";
    ASSERT_NE(state.get_array("detached_volumes"), nullptr);
    EXPECT_TRUE(state.get_array("detached_volumes")->empty());
    EXPECT_TRUE(world.tgtd().sessions(qevfs_test::Tgtd::kOpenTid).empty())
        << "the LUN is still held";
}

// The real service and tgtd with one 256 MiB target without CHAP; the mounts
// go into a mount table file, so the installed module plays no part and this
// runs wherever root and tgtd are.
class MountTableFileWorld : public ::testing::Test {
  protected:
    void SetUp() override {
        application();
        if (std::string why = rootUnavailable(false); !why.empty()) {
            GTEST_SKIP() << why;
        }
        ASSERT_TRUE(QFile(mountInfo_).open(QIODevice::WriteOnly));
        world_.startWithoutChap();
    }

    qevfs_test::TempDir dir_;
    const QString mountInfo_ = QString::fromStdString(dir_.file("mountinfo"));
    const std::shared_ptr<FakeRunner> runner_ = std::make_shared<FakeRunner>(mountInfo_);
    EndToEndSetUp world_;
};

class AppTwoWindows : public MountTableFileWorld {};
class AppModuleOfMount : public MountTableFileWorld {};

// Two windows, two controllers of one service, log on to one target while
// the target does not answer (tgtd stopped): the second is refused at once
// and the first goes on, formats and mounts once the target answers again,
// and its log-off leaves no request folder.
TEST_F(AppTwoWindows, ASecondLogOnOfASlowTargetIsRefusedAndLeavesNothing) {
    auto secrets = std::make_shared<FakeSecretStore>();
    // Outlive the controllers, whose log-ons report into them.
    std::optional<QEVFSFailure> first, second;

    // Each window discovers the target itself, so each knows it by an id of
    // its own.
    auto window = [&]() -> std::pair<std::unique_ptr<BackendDaemonManager>, QUuid> {
        BackendDaemonManager::Options o = world_.controllerOptions(secrets);
        o.runner = runner_;
        o.mountInfoPath = mountInfo_;
        o.checkFileSystemModule = false;
        auto m = std::make_unique<BackendDaemonManager>(o);
        EXPECT_TRUE(connectAndWait(*m));
        const QUuid id = discover(*m, world_).id;
        return {std::move(m), id};
    };
    auto [one, oneTarget] = window();
    auto [two, twoTarget] = window();
    ASSERT_FALSE(oneTarget.isNull() || twoTarget.isNull());
    const ISCSILoginConfiguration c = login("Slow target", true);

    ASSERT_EQ(world_.tgtd().pause_daemon(), 0);
    one->logIn(oneTarget, c, [&](QEVFSFailure f) { first = f; });
    two->logIn(twoTarget, c, [&](QEVFSFailure f) { second = f; });
    const bool refused = spinUntil([&] { return second.has_value(); }, 5000);
    EXPECT_FALSE(first.has_value()) << "the first log-on could not have ended";
    ASSERT_EQ(world_.tgtd().resume_daemon(), 0);
    ASSERT_TRUE(refused) << "the second log-on was not refused while the first ran";
    ASSERT_TRUE(second->has_value());
    EXPECT_EQ((*second)->code, EALREADY);
    EXPECT_EQ((*second)->localizedDescription(),
              "This target is already being logged on, in this window or another. Wait for that "
              "log-on to finish.");

    ASSERT_TRUE(spinUntil([&] { return first.has_value(); }, 120000));
    ASSERT_FALSE(*first) << (*first)->localizedDescription().toStdString();
    EXPECT_TRUE(two->volumes().isEmpty());
    ASSERT_EQ(QDir(world_.requests()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size(), 1);
    ASSERT_FALSE(run([&](Completion d) { one->logOut(oneTarget, d); }, 60000));
    EXPECT_EQ(QDir(world_.requests()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList());
    EXPECT_EQ(QDir(world_.media()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList());
    EXPECT_TRUE(MountTable(mountInfo_).entries().isEmpty());
}

// ---- the module mount(8) runs ----

// As root a volume is mounted through mount(8), whose FUSE helper looks for
// dodararu on a search path of its own: a module beside the application is
// not the one it runs. The log-on looks where the helper looks before the LUN
// is formatted, and names the module, the folders and what to do; once the
// module is in one of those folders (a copy that cannot be run before it is
// passed over, as the helper's shell does) the log-on formats and mounts.
TEST_F(AppModuleOfMount, AsRootAModuleTheMountCannotFindIsNamedBeforeTheLunIsFormatted) {
    const QString first = QString::fromStdString(dir_.file("helper-first"));
    const QString second = QString::fromStdString(dir_.file("helper-second"));
    ASSERT_TRUE(QDir().mkpath(first) && QDir().mkpath(second));

    BackendDaemonManager::Options o = world_.controllerOptions(std::make_shared<FakeSecretStore>());
    o.runner = runner_;
    o.mountInfoPath = mountInfo_;
    o.dodararuExecutable = DODARARU_PATH;  // as beside the application
    o.mountHelperPath = {first, second};
    o.fuseDevice = "/dev/null";
    BackendDaemonManager manager(o);
    EXPECT_TRUE(connectAndWait(manager));
    ASSERT_EQ(manager.state(), DaemonState::connected());
    const QUuid target = discover(manager, world_).id;
    ASSERT_EQ(manager.targets().size(), 1);
    const ISCSILoginConfiguration c = login("Module", true);

    const std::string lun = world_.tgtd().lun_path(qevfs_test::Tgtd::kOpenTid, 1);
    struct stat before;
    ASSERT_EQ(stat(lun.c_str(), &before), 0);
    QEVFSFailure f = run([&](Completion d) { manager.logIn(target, c, d); });
    struct stat after;
    ASSERT_EQ(stat(lun.c_str(), &after), 0);
    EXPECT_EQ(after.st_blocks, before.st_blocks) << "the LUN was written";
    ASSERT_TRUE(f.has_value()) << "the log-on went on with a module mount(8) does not run";
    EXPECT_EQ(f->domain, "QEVFSConfiguration");
    EXPECT_EQ(f->code, ENODEV);
    const QString sentence =
        QString(
            "The file-system module dodararu is not installed where mount(8) looks for it "
            "(%1, %2), only at %3. Install it in one of those folders (reinstall "
            "Talmoric Ferrow Initiator) before opening or formatting a LUN.")
            .arg(first, second, DODARARU_PATH);
    EXPECT_EQ(f->localizedDescription(), sentence);
    ASSERT_TRUE(manager.targets()[0].lastFailure.has_value());
    EXPECT_TRUE(manager.targets()[0].lastFailure->contains(sentence))
        << manager.targets()[0].lastFailure->toStdString();
    EXPECT_TRUE(runner_->calls().isEmpty());
    EXPECT_TRUE(QDir(world_.requests()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot));

    // A copy that cannot be run comes first; the module is in the folder after.
    ASSERT_TRUE(QFile(first + "/dodararu").open(QIODevice::WriteOnly));
    ASSERT_TRUE(QFile::link(DODARARU_PATH, second + "/dodararu"));
    f = run([&](Completion d) { manager.logIn(target, c, d); });
    ASSERT_FALSE(f) << f->localizedDescription().toStdString();
    ASSERT_EQ(stat(lun.c_str(), &after), 0);
    EXPECT_GT(after.st_blocks, before.st_blocks) << "the LUN was not formatted";
    ASSERT_FALSE(run([&](Completion d) { manager.logOut(target, d); }));
    EXPECT_TRUE(MountTable(mountInfo_).entries().isEmpty());
}

// ---- a target another window mounted ----

// Two windows of one user, two controllers of the real service, each with a
// model of its own: the first discovers the target and stores the model, the
// second opens after that and before any log-on, so it knows the target by
// the same id and holds no mount of it. Volumes are really mounted, by this
// build's module.
class AppAnotherWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        application();
        if (std::string why = rootUnavailable(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        world_.startWithoutChap();
        if (HasFatalFailure()) {
            return;
        }
        first_ = window();
        targetID_ = discover(*first_, world_).id;
        ASSERT_EQ(first_->targets().size(), 1);
        // Stored once the service has the document (a read of the state
        // waits behind the saves asked before it).
        const QString id = iscsiUUIDText(targetID_);
        std::optional<bool> stored;
        first_->fetchInitiatorState([&](auto fetched) {
            auto *state = std::get_if<std::pair<QString, QSet<QUuid>>>(&fetched);
            stored = state && state->first.contains(id, Qt::CaseInsensitive);
        });
        ASSERT_TRUE(spinUntil([&] { return stored.has_value(); }, 30000));
        ASSERT_TRUE(*stored);
        second_ = window();
        ASSERT_EQ(second_->targets().size(), 1);
        ASSERT_EQ(second_->targets()[0].id, targetID_);
    }

    void TearDown() override {
        second_.reset();
        first_.reset();
        world_.stop();
    }

    std::unique_ptr<BackendDaemonManager> window() {
        BackendDaemonManager::Options o = world_.controllerOptions(secrets_);
        o.runner = std::make_shared<BuildModuleRunner>();
        o.checkFileSystemModule = false;
        return connectedController(o);
    }

    QEVFSFailure logIn(BackendDaemonManager &window, bool format) {
        const ISCSILoginConfiguration c = login("Shared", format);
        return run([&](Completion d) { window.logIn(targetID_, c, d); });
    }
    QEVFSFailure logOut(BackendDaemonManager &window) {
        return run([&](Completion d) { window.logOut(targetID_, d); });
    }
    // The window's poll of the service.
    void refresh(BackendDaemonManager &window) {
        bool done = false;
        window.refreshConnectionState([&] { done = true; });
        ASSERT_TRUE(spinUntil([&] { return done; }, 30000));
    }
    QStringList entries(const QString &folder) {
        return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }

    EndToEndSetUp world_;
    std::shared_ptr<FakeSecretStore> secrets_ = std::make_shared<FakeSecretStore>();
    std::unique_ptr<BackendDaemonManager> first_, second_;
    QUuid targetID_;
};

// Log Off in the second window unmounts the volume the first one mounted;
// both then show the target logged off.
TEST_F(AppAnotherWindow, LogOffUnmountsTheVolumeAnotherWindowMounted) {
    QEVFSFailure f = logIn(*first_, true);
    ASSERT_FALSE(f) << f->localizedDescription().toStdString() << readFile(world_.serviceLog());
    const ISCSIConnection mounted = *first_->savedConnection(targetID_);
    ASSERT_TRUE(mounted.mountPoint && mounted.requestPath);
    ASSERT_TRUE(MountTable().isMounted(*mounted.mountPoint));
    refresh(*second_);
    ASSERT_TRUE(second_->activeTargetIDs().contains(targetID_));

    f = logOut(*second_);
    ASSERT_FALSE(f) << f->localizedDescription().toStdString();
    EXPECT_FALSE(MountTable().isMounted(*mounted.mountPoint))
        << "Log Off was reported done; the volume is still mounted";
    EXPECT_EQ(entries(world_.media()), QStringList());
    EXPECT_EQ(entries(world_.requests()), QStringList());
    for (BackendDaemonManager *window : {second_.get(), first_.get()}) {
        refresh(*window);
        EXPECT_FALSE(window->activeTargetIDs().contains(targetID_))
            << (window == first_.get() ? "the first" : "the second")
            << " window shows the target logged on";
    }
}

// The second window's list of active targets is up to one poll old: its
// log-on right after the first window mounted the target finds that mount
// when it starts, says where the volume is and makes nothing.
TEST_F(AppAnotherWindow, LogOnOfATargetAnotherWindowMountedSaysWhereItIs) {
    QEVFSFailure f = logIn(*first_, true);
    ASSERT_FALSE(f) << f->localizedDescription().toStdString() << readFile(world_.serviceLog());
    const ISCSIConnection mounted = *first_->savedConnection(targetID_);
    ASSERT_TRUE(mounted.mountPoint && mounted.requestPath);
    ASSERT_FALSE(second_->activeTargetIDs().contains(targetID_)) << "the list is not the old one";
    const QStringList media = entries(world_.media());
    const QStringList requests = entries(world_.requests());
    const std::optional<QString> failureBefore = second_->targets()[0].lastFailure;

    f = logIn(*second_, false);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->localizedDescription(),
              QString("This target is already logged on: its volume is mounted at %1. Use it "
                      "there, or log it off first.")
                  .arg(*mounted.mountPoint));
    EXPECT_EQ(entries(world_.media()), media);
    EXPECT_EQ(entries(world_.requests()), requests);
    EXPECT_EQ(second_->targets()[0].lastFailure, failureBefore);
    EXPECT_TRUE(MountTable().isMounted(*mounted.mountPoint));
    ASSERT_FALSE(logOut(*first_));
}

// The second window's poll has shown the target logged on since the first
// window mounted it, behind a log-on sheet opened while it was not: a log-on
// from that sheet, with or without a format the user confirmed, says where
// the volume is and is never reported done. In the window that mounted it a
// log-on is done already, and a format is refused the same way. The volume
// keeps what was written on it.
TEST_F(AppAnotherWindow, LogOnOfATargetShownLoggedOnSaysWhereItIsAndFormatsNothing) {
    QEVFSFailure f = logIn(*first_, true);
    ASSERT_FALSE(f) << f->localizedDescription().toStdString() << readFile(world_.serviceLog());
    const ISCSIConnection mounted = *first_->savedConnection(targetID_);
    ASSERT_TRUE(mounted.mountPoint && mounted.requestPath);
    const std::string note = mounted.mountPoint->toStdString() + "/note.txt";
    {
        std::ofstream out(note);
        out << "written before the second log-on\n";
    }
    refresh(*second_);
    ASSERT_TRUE(second_->activeTargetIDs().contains(targetID_));
    const QStringList media = entries(world_.media());
    const QStringList requests = entries(world_.requests());
    const QString where = QString(
                              "This target is already logged on: its volume is mounted at %1. "
                              "Use it there, or log it off first.")
                              .arg(*mounted.mountPoint);

    struct Case {
        const char *what;
        BackendDaemonManager *window;
        bool format;
        bool done;  // else refused with `where`
    };
    for (const Case &c : {Case{"the other window's Log On", second_.get(), false, false},
                          Case{"the other window's Format and Log On", second_.get(), true, false},
                          Case{"its own window's Format and Log On", first_.get(), true, false},
                          Case{"its own window's Log On", first_.get(), false, true}}) {
        SCOPED_TRACE(c.what);
        f = logIn(*c.window, c.format);
        if (c.done) {
            EXPECT_FALSE(f) << f->localizedDescription().toStdString();
        } else {
            ASSERT_TRUE(f.has_value()) << "reported done, and nothing was said";
            EXPECT_EQ(f->code, EISCONN);
            EXPECT_EQ(f->localizedDescription(), where);
        }
        EXPECT_EQ(readFile(note), "written before the second log-on\n");
        EXPECT_TRUE(MountTable().isMounted(*mounted.mountPoint));
        EXPECT_EQ(entries(world_.media()), media);
        EXPECT_EQ(entries(world_.requests()), requests);
        EXPECT_TRUE(c.window->activeTargetIDs().contains(targetID_));
    }
    ASSERT_FALSE(logOut(*first_));
}

// A program's working folder is in the volume, as a shell's is after "cd":
// Log Off, in either window, cannot unmount it and says in a sentence which
// program uses the folder and what to do; the target stays logged on. Once
// the program has left, Log Off unmounts.
TEST_F(AppAnotherWindow, LogOffOfAVolumeAProgramUsesNamesTheProgram) {
    QEVFSFailure f = logIn(*first_, true);
    ASSERT_FALSE(f) << f->localizedDescription().toStdString() << readFile(world_.serviceLog());
    const QString mountPoint = *first_->savedConnection(targetID_)->mountPoint;
    const std::string folder = mountPoint.toStdString();

    const pid_t user = fork();
    ASSERT_GE(user, 0);
    if (user == 0) {
        if (chdir(folder.c_str()) == 0) {
            execl("/bin/sleep", "sleep", "600", static_cast<char *>(nullptr));
        }
        _exit(127);
    }
    const std::string proc = "/proc/" + std::to_string(user);
    const bool started = spinUntil([&] { return readFile(proc + "/comm") == "sleep\n"; }, 10000);
    if (!started) {
        kill(user, SIGKILL);
        waitpid(user, nullptr, 0);
        FAIL() << "the program did not start in " << folder;
    }
    refresh(*second_);
    ASSERT_TRUE(second_->activeTargetIDs().contains(targetID_));
    const QString why =
        QString(
            "The target stays logged on: sleep (process %1) is using its folder %2. Close "
            "the files open there and leave the folder (or quit it), then log off again.")
            .arg(user)
            .arg(mountPoint);
    for (BackendDaemonManager *window : {second_.get(), first_.get()}) {
        SCOPED_TRACE(window == first_.get() ? "the window that mounted it" : "the other window");
        f = logOut(*window);
        EXPECT_TRUE(f.has_value()) << "reported done";
        if (f) {
            EXPECT_EQ(f->code, EBUSY);
            EXPECT_EQ(f->localizedDescription(), why);
        }
        EXPECT_TRUE(MountTable().isMounted(mountPoint));
        refresh(*window);
        EXPECT_TRUE(window->activeTargetIDs().contains(targetID_));
    }
    kill(user, SIGKILL);
    waitpid(user, nullptr, 0);
    f = logOut(*second_);
    EXPECT_FALSE(f) << f->localizedDescription().toStdString();
    EXPECT_FALSE(MountTable().isMounted(mountPoint));
}

// A client of the service holds the target's volume open and mounted nothing
// this window can see: Log Off cannot end it and says so, the target stays
// logged on, and a log-on there says it is logged on.
TEST_F(AppAnotherWindow, LogOffThatCannotEndTheVolumeSaysWhy) {
    ipc_dict open;
    open.set_string("method", "open_volume");
    open.set_string("plugin_name", "duduzez");
    open.set_string("config",
                    R"({"block_type":"iscsi","initiator_name":")" + std::string(kInitiator) +
                        R"(","target_name":")" +
                        world_.tgtd().target_name(qevfs_test::Tgtd::kOpenTid) +
                        R"(","target_address":"127.0.0.1","target_port":)" +
                        std::to_string(world_.tgtd().port()) +
                        R"(,"lun":1,"timeout_ms":120000,"format":true,"management_target_id":")" +
                        iscsiUUIDText(targetID_).toStdString() + R"("})");
    std::unique_ptr<ipc_client> holder;
    ASSERT_EQ(ipc_client::connect(world_.socket(), &holder), 0);
    ipc_dict opened;
    ASSERT_EQ(holder->request(open, std::chrono::seconds(120), &opened), 0);
    ASSERT_EQ(opened.get_int64("error_code"), 0) << opened.get_string_or("error_message", "");
    refresh(*second_);
    ASSERT_TRUE(second_->activeTargetIDs().contains(targetID_));

    QEVFSFailure f = logOut(*second_);
    ASSERT_TRUE(f.has_value()) << "a Log Off that changed nothing was reported done";
    EXPECT_EQ(f->code, EBUSY);
    EXPECT_EQ(f->localizedDescription(),
              "The target stays logged on: a program holds its volume open without a mount "
              "this window can unmount. Quit that program, then log off again.");
    refresh(*second_);
    EXPECT_TRUE(second_->activeTargetIDs().contains(targetID_));

    f = logIn(*first_, false);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->localizedDescription(),
              "This target is already logged on: a program holds its volume open. Quit that "
              "program, or log the target off where it was logged on.");
    EXPECT_EQ(entries(world_.media()), QStringList());
    EXPECT_EQ(entries(world_.requests()), QStringList());
}

}  // namespace
