// Shared pieces of the controller tests: the Qt event loop, a command runner
// that mounts into a mount table file instead of the kernel's, and an
// in-memory secret store.
#pragma once

#include "BackendDaemonManager.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <thread>

inline void PrintTo(const DaemonState &s, std::ostream *os) {
    *os << "DaemonState(" << static_cast<int>(s.kind) << ", \"" << s.text.toStdString() << "\")";
}

namespace app_test {

inline QCoreApplication *application() {
    static int argc = 1;
    static char name[] = "app_tests";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *app = QCoreApplication::instance() ? QCoreApplication::instance()
                                                                : new QCoreApplication(argc, argv);
    return app;
}

// Runs the event loop until `done` holds or `ms` pass; returns `done()`.
inline bool spinUntil(const std::function<bool()> &done, int ms = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline void spinFor(int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    spinUntil([&] { return std::chrono::steady_clock::now() > deadline; }, ms + 1000);
}

// Mounts by writing lines into a mount table file the controller reads.
class FakeRunner : public CommandRunner {
  public:
    explicit FakeRunner(QString mountInfo) : mountInfo_(std::move(mountInfo)) {}

    QEVFSFailure runUserCommand(const QString &executable, const QStringList &arguments) override {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.append(QStringList{executable} + arguments);
        if (executable.endsWith(QLatin1String("/umount")) ||
            executable.endsWith(QLatin1String("/fusermount3"))) {
            if (umountFailure) {
                return umountFailure;
            }
            removeMount(arguments.last());
            return std::nullopt;
        }
        QStringList rest = arguments;
        if (rest.size() >= 2 && rest[rest.size() - 2] == QLatin1String("-o")) {
            rest.resize(rest.size() - 2);
        }
        if (mountAppears) {
            addMount(rest[rest.size() - 2], rest.last(), mountType);
        }
        return mountFailure;
    }
    QEVFSFailure runAdministratorCommand(const QString &executable,
                                         const QStringList &arguments) override {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.append(QStringList{executable} + arguments);
        adminCalls_++;
        QDir().mkpath(arguments.last());
        return std::nullopt;
    }

    void addMount(const QString &source, const QString &mountPoint, const QString &type) {
        QFile f(mountInfo_);
        f.open(QIODevice::Append);
        QString mp = mountPoint;
        mp.replace(" ", "\\040");
        f.write(QStringLiteral("100 1 0:99 / %1 rw,nosuid - %2 %3 rw\n")
                    .arg(mp, type, source)
                    .toUtf8());
    }
    void removeMount(const QString &mountPoint) {
        QFile f(mountInfo_);
        f.open(QIODevice::ReadOnly);
        QList<QByteArray> lines = f.readAll().split('\n');
        f.close();
        QByteArray kept;
        QString mp = mountPoint;
        mp.replace(" ", "\\040");
        for (const QByteArray &line : lines) {
            if (!line.isEmpty() && line.split(' ').value(4) != mp.toUtf8()) {
                kept += line + '\n';
            }
        }
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(kept);
    }
    // Administrator commands run so far.
    int adminCalls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return adminCalls_;
    }
    QList<QStringList> calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

    QEVFSFailure mountFailure;
    QEVFSFailure umountFailure;
    bool mountAppears = true;
    QString mountType = QStringLiteral("fuse.dodararu");

  private:
    std::mutex mutex_;
    QString mountInfo_;
    QList<QStringList> calls_;
    int adminCalls_ = 0;
};

// Runs every user command as a real program, the shell script `script` with
// $0 and $1 the two pid files below; the mount point is made directly.
class ScriptedMountRunner : public ProcessCommandRunner {
  public:
    ScriptedMountRunner(QString script, QString pidFile, QString detachedPidFile = {})
        : script_(std::move(script)),
          pidFile_(std::move(pidFile)),
          detachedPidFile_(std::move(detachedPidFile)) {}
    QEVFSFailure runUserCommand(const QString &, const QStringList &) override {
        return ProcessCommandRunner::runUserCommand("/bin/sh",
                                                    {"-c", script_, pidFile_, detachedPidFile_});
    }
    QEVFSFailure runAdministratorCommand(const QString &, const QStringList &arguments) override {
        QDir().mkpath(arguments.last());
        return std::nullopt;
    }

  private:
    QString script_, pidFile_, detachedPidFile_;
};

// A mount command that does not end by itself; its pid goes to $0.
inline const char *const kEndlessMount =
    "echo $$ > \"$0.part\" && mv \"$0.part\" \"$0\" && exec sleep 3600";
// A mount command as the module's start-up was: a child leaves for a session
// of its own keeping the command's output (its pid goes to $1), and the
// command waits for it (its own pid goes to $0).
inline const char *const kDetachingMount =
    "setsid sh -c 'echo $$ > \"$0.part\" && mv \"$0.part\" \"$0\" && exec sleep 3600' \"$1\" & "
    "while [ ! -s \"$1\" ]; do sleep 0.01; done; "
    "echo $$ > \"$0.part\" && mv \"$0.part\" \"$0\" && exec sleep 3600";

// The pid written to `file` (0 when there is none).
inline pid_t pidIn(const QString &file) {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? static_cast<pid_t>(f.readAll().trimmed().toInt()) : 0;
}

class FakeSecretStore : public SecretStore {
  public:
    void secret(const QUuid &id, std::function<void(SecretResult)> done) override {
        SecretResult r = readFailure       ? SecretResult(*readFailure)
                         : items.count(id) ? SecretResult(std::optional<QString>(items[id]))
                                           : SecretResult(std::optional<QString>());
        QTimer::singleShot(0, [done, r] { done(r); });
    }
    void save(const QString &secret, const QUuid &id,
              std::function<void(QEVFSFailure)> done) override {
        QEVFSFailure r = saveFailure;
        if (!r) {
            items[id] = secret;
        }
        QTimer::singleShot(0, [done, r] { done(r); });
    }
    void remove(const QUuid &id) override {
        items.erase(id);
        removed.append(id);
    }
    std::map<QUuid, QString> items;
    QList<QUuid> removed;
    QEVFSFailure saveFailure;
    std::optional<QEVFSError> readFailure;
};

// A controller's options for the stub service at `socket`, with its unit
// folder, mount table, media and request folders under `dir` and the tests'
// runner and secret store.
inline BackendDaemonManager::Options stubOptions(const std::string &dir, const std::string &socket,
                                                 const QString &mountInfo, const QString &media,
                                                 const QString &requests,
                                                 std::shared_ptr<CommandRunner> runner,
                                                 std::shared_ptr<SecretStore> secrets) {
    BackendDaemonManager::Options o;
    o.socketPath = QString::fromStdString(socket);
    o.unitFolder = QString::fromStdString(dir + "/units");
    o.systemctl = QString::fromStdString(dir + "/no-systemctl");
    o.runner = std::move(runner);
    o.secrets = std::move(secrets);
    o.mountInfoPath = mountInfo;
    o.mediaDirectory = media;
    o.requestParent = requests;
    o.checkFileSystemModule = false;
    o.useLegacyStore = false;
    o.discoveryTimeoutMs = 3000;
    o.mountRecheckCount = 3;
    o.mountRecheckIntervalMs = 10;
    return o;
}

}  // namespace app_test
