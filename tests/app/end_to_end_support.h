// The real set-up of the end-to-end tests, as root: the build's service on a
// socket in a private runtime folder, a private tgtd with an open target and
// a CHAP target, a media folder for the mounts and a request folder for the
// volume requests, and the controller options that point there with the real
// command runner (mount(8) with fuse.dodararu, so the installed module).
//
// The including program defines QEVFS_BACKEND_PATH (the build's service) and
// DODARARU_PATH (the build's module, compared with the installed one).
//
// Everything goes with the set-up, also after a failed test: mounts under its
// folder, the module processes serving them, the service, tgtd and the files.
#pragma once

#include "BackendDaemonManager.h"
#include "MountTable.h"
#include "ipc/ipc_client.h"
#include "support/temp_dir.h"
#include "support/tgtd_harness.h"

#include <gtest/gtest.h>
#include <QDir>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace app_test {

// mount.fuse3 finds the module only on its fixed PATH, so a mount through
// mount(8) runs the installed one.
inline constexpr const char *kInstalledModule = "/usr/local/bin/dodararu";

inline std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// "pid: text" of every process now running whose argument vector (or other
// /proc/PID file, e.g. "environ") holds `needle`.
inline std::vector<std::string> processesShowing(const std::string &needle,
                                                 const char *what = "cmdline") {
    std::vector<std::string> found;
    DIR *proc = opendir("/proc");
    while (dirent *e = proc ? readdir(proc) : nullptr) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') {
            continue;
        }
        std::string args = readFile(std::string("/proc/") + e->d_name + "/" + what);
        if (args.find(needle) != std::string::npos) {
            found.push_back(std::string(e->d_name) + ": " + args);
        }
    }
    if (proc) {
        closedir(proc);
    }
    return found;
}

// "pid: arguments" of every module process whose arguments hold `needle`.
inline std::vector<std::string> modulesShowing(const std::string &needle) {
    std::vector<std::string> found;
    for (const std::string &line : processesShowing(needle)) {
        if (line.find("dodararu") != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

// Why this machine cannot run the service and tgtd as root, with /dev/fuse
// when `fuse`, or "" when it can.
inline std::string rootUnavailable(bool fuse = true) {
    if (geteuid() != 0 || (fuse && access("/dev/fuse", R_OK | W_OK) != 0) ||
        access("/usr/sbin/tgtd", X_OK) != 0) {
        return fuse ? "needs root, /dev/fuse and tgtd" : "needs root and tgtd";
    }
    return {};
}

// Why this machine cannot run the real set-up, or "" when it can.
inline std::string endToEndUnavailable() {
    if (std::string why = rootUnavailable(); !why.empty()) {
        return why;
    }
    if (qevfs_test::run_program({"cmp", "-s", kInstalledModule, DODARARU_PATH}) != 0) {
        return std::string(kInstalledModule) +
               " is not this build's module (cmake --install build/default --prefix /usr/local "
               "installs it)";
    }
    return {};
}

class EndToEndSetUp {
  public:
    EndToEndSetUp() = default;
    EndToEndSetUp(const EndToEndSetUp &) = delete;
    EndToEndSetUp &operator=(const EndToEndSetUp &) = delete;
    ~EndToEndSetUp() { stop(); }

    // Starts the service and tgtd. Uses fatal assertions: the caller checks
    // HasFatalFailure() afterwards.
    void start(const qevfs_test::TgtdOptions &options) {
        dir_ = std::make_unique<qevfs_test::TempDir>();
        runtime_ = dir_->file("run");
        mkdir(runtime_.c_str(), 0700);
        media_ = QString::fromStdString(dir_->file("media"));
        requests_ = QString::fromStdString(dir_->file("requests"));
        QDir().mkpath(media_);
        QDir().mkpath(requests_);
        // The service, the controller and the module (through mount(8) and its
        // FUSE helper, which pass the environment on) meet at this socket.
        setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        setenv("XDG_DATA_HOME", dir_->file("data").c_str(), 1);
        unsetenv("XPC_SERVICE_NAME");
        startService();
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
        ASSERT_EQ(tgtd_.start(options), 0) << tgtd_.error();
    }

    // start() with one 256 MiB target (room for a repository) and no CHAP
    // target.
    void startWithoutChap() {
        qevfs_test::TgtdOptions options;
        options.lun_size = 256ull << 20;
        options.with_chap_target = false;
        start(options);
    }

    // Ends everything the test left: unmounts what is still mounted under the
    // set-up's folder, waits for (or kills) the module processes that served
    // it, stops the service. tgtd and the files go with the object.
    void stop() {
        if (!dir_) {
            return;
        }
        const QString root = QString::fromStdString(dir_->path()) + QLatin1Char('/');
        QList<MountEntry> entries = MountTable().entries();
        for (auto it = entries.crbegin(); it != entries.crend(); ++it) {
            if (it->mountPoint.startsWith(root)) {
                QByteArray path = it->mountPoint.toLocal8Bit();
                if (umount2(path.constData(), 0) != 0) {
                    umount2(path.constData(), MNT_DETACH);
                }
            }
        }
        // A module process ends once its mount is gone; one that hangs is
        // killed so the service can go.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::vector<std::string> modules;
        while (!(modules = moduleProcesses()).empty() &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        for (const std::string &line : modules) {
            kill(static_cast<pid_t>(std::stol(line)), SIGKILL);
        }
        if (service_ > 0) {
            kill(service_, SIGTERM);
            waitpid(service_, nullptr, 0);
            service_ = -1;
        }
        unsetenv("XDG_DATA_HOME");
        unsetenv("XDG_RUNTIME_DIR");
    }

    // The controller's options: this set-up's service, socket, media and
    // request folders, the real command runner, no user service manager.
    BackendDaemonManager::Options controllerOptions(std::shared_ptr<SecretStore> secrets) const {
        BackendDaemonManager::Options o;
        o.backendExecutable = QEVFS_BACKEND_PATH;
        o.socketPath = QString::fromStdString(socket());
        o.unitFolder = QString::fromStdString(dir_->file("units"));
        o.systemctl = QString::fromStdString(dir_->file("no-systemctl"));
        o.secrets = std::move(secrets);
        o.mediaDirectory = media_;
        o.requestParent = requests_;
        o.dodararuExecutable = kInstalledModule;
        o.useLegacyStore = false;
        return o;
    }

    std::string socket() const { return runtime_ + "/local.qevfs.backend.sock"; }
    const std::string &serviceLog() const { return serviceLog_; }
    // Waits up to a minute for the service log to hold `needle`.
    bool logged(const std::string &needle) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (readFile(serviceLog_).find(needle) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    const QString &media() const { return media_; }
    const QString &requests() const { return requests_; }
    qevfs_test::Tgtd &tgtd() { return tgtd_; }

  private:
    void startService() {
        serviceLog_ = dir_->file("service.log");
        service_ = fork();
        if (service_ == 0) {
            int fd = open(serviceLog_.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
            dup2(fd, STDERR_FILENO);
            dup2(fd, STDOUT_FILENO);
            execl(QEVFS_BACKEND_PATH, "qevfs-backend", static_cast<char *>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 500; ++i) {
            std::unique_ptr<ipc_client> client;
            if (ipc_client::connect(socket(), &client) == 0) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        FAIL() << "the service did not start: " << readFile(serviceLog_);
    }

    // The module processes serving a mount of this set-up (their arguments
    // name the request and the mount point).
    std::vector<std::string> moduleProcesses() const { return modulesShowing(dir_->path() + "/"); }

    std::unique_ptr<qevfs_test::TempDir> dir_;  // goes last: after tgtd and its files
    std::string runtime_, serviceLog_;
    QString media_, requests_;
    pid_t service_ = -1;
    qevfs_test::Tgtd tgtd_;
};

}  // namespace app_test
