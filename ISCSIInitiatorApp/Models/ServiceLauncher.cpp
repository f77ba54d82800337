/*
 * Makes sure the per-user backend service is running by probing its Unix socket, and starts it if
 * nothing answers. When a systemd user manager answers, it writes a unit file, reloads the manager
 * and enables the unit with `--now`. Otherwise it forks a detached copy whose output is piped to
 * logger(1). Either path then polls the socket until the service accepts or the time runs out. A
 * directly spawned service is reaped later by a detached thread.
 */
#include "ServiceLauncher.h"

#include "CommandRunner.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QThread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#ifndef QEVFS_INSTALL_BINDIR
// The fallback directory when the build defines no install location.
#define QEVFS_INSTALL_BINDIR "/usr/local/bin"
#endif

namespace {

QEVFSError startFailure(qint64 code) {
    return QEVFSError::make(QString::fromLatin1(kQEVFSBackendDomain), code,
                            QStringLiteral("Could not start the backend service."));
}

// Returns 0 on success. A POSIX-domain failure from `runProgram` becomes -1, and any other
// failure's code is passed through, so callers can tell a program that could not be run from one
// that failed.
int runQuiet(const QString &program, const QStringList &arguments) {
    QEVFSFailure failure = runProgram(program, arguments, QString());
    if (!failure) {
        return 0;
    }
    return failure->isPOSIX() ? -1 : static_cast<int>(failure->code);
}

// Succeeds only when the user's systemd manager answers on this session.
bool userManagerRuns(const QString &systemctl) {
    return runQuiet(systemctl, {QStringLiteral("--user"), QStringLiteral("show-environment")}) == 0;
}

// `Restart=always` has systemd restart the service whenever it ends, and `WantedBy=default.target`
// makes `enable` start it again at the next login.
QString unitText(const QString &executable) {
    return QStringLiteral(
               "[Unit]\nDescription=QEVFS per-user storage service\n\n"
               "[Service]\nExecStart=%1\nRestart=always\n\n[Install]\nWantedBy=default.target\n")
        .arg(executable);
}

// Polls every 20 ms. With a child pid, a child that has already exited ends the wait: a normal
// exit reports its status, and death by signal 9 reports 128 + 9 = 137. A child of 0 skips that
// check, and reaching the deadline reports ETIMEDOUT.
bool waitForSocket(const QString &path, int timeoutMs, pid_t child, int *exitCode) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (serviceSocketAccepts(path)) {
            return true;
        }
        if (child > 0) {
            int status = 0;
            if (waitpid(child, &status, WNOHANG) == child) {
                *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return false;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            *exitCode = ETIMEDOUT;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Decimal text of `n` into `out` (at least 21 bytes) without allocating: runs
// between fork and exec.
void decimal(long n, char *out) {
    // Digits are collected in reverse and then flipped: 4321 gives "1234", which is copied out as
    // "4321". At most 20 digits plus the terminator fit in 21 bytes.
    char digits[20];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n > 0 && count < 20);
    for (int i = 0; i < count; ++i) {
        out[i] = digits[count - 1 - i];
    }
    out[count] = '\0';
}

// The service's standard output and error go to syslog through logger(1), so
// its banner and log lines never land in the application's terminal, neither
// while it runs nor after the application quit. Between fork and exec only
// async-signal-safe calls: the application has other threads.
pid_t spawnDetached(const QString &executable, int *error) {
    QByteArray program = QFile::encodeName(executable);
    pid_t pid = fork();
    if (pid < 0) {
        *error = errno;
        return -1;
    }
    if (pid == 0) {
        // A new session cuts the service off from the application's terminal, so signals from that
        // terminal do not reach it.
        setsid();
        // When the logger is gone, a write fails instead of ending the service.
        signal(SIGPIPE, SIG_IGN);
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
        }
        int output = null;
        int fds[2];
        // Both pipe ends close at exec. Only the copies that `dup2` makes as standard streams do
        // not have close-on-exec, so they survive into logger and the service, and logger reads
        // until the service's last copy of the write end closes.
        if (pipe2(fds, O_CLOEXEC) == 0) {
            char id[32] = "--id=";
            // The pid of this child, which keeps the same pid through the exec into the service,
            // so syslog lines are marked with the service's pid.
            decimal(static_cast<long>(getpid()), id + 5);
            pid_t logger = fork();
            if (logger == 0) {
                dup2(fds[0], STDIN_FILENO);
                if (null >= 0) {
                    dup2(null, STDOUT_FILENO);
                    dup2(null, STDERR_FILENO);
                }
                char name[] = "logger", tagOption[] = "-t", tag[] = "qevfs-backend";
                char *argv[] = {name, tagOption, tag, id, nullptr};
                execv("/usr/bin/logger", argv);
                _exit(127);
            }
            // If the logger could not be forked, or no pipe was made, the output stays /dev/null.
            // If /dev/null could not be opened either, the inherited streams are left alone.
            if (logger > 0) {
                output = fds[1];
            }
        }
        if (output >= 0) {
            dup2(output, STDOUT_FILENO);
            dup2(output, STDERR_FILENO);
        }
        char *argv[] = {program.data(), nullptr};
        execv(argv[0], argv);
        _exit(127);
    }
    return pid;
}

}  // namespace

// Probes only: a connection attempt that is closed at once. The path plus the terminating NUL,
// which the zeroed address provides, must fit in `sun_path`; a longer path counts as not
// accepting.
bool serviceSocketAccepts(const QString &path) {
    QByteArray native = QFile::encodeName(path);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (native.size() >= static_cast<qsizetype>(sizeof address.sun_path)) {
        return false;
    }
    std::memcpy(address.sun_path, native.constData(), native.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    bool ok = ::connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// Prefers a service program next to the application's own executable, and uses the install
// directory otherwise or when there is no application object.
QString defaultBackendExecutable() {
    if (QCoreApplication::instance() != nullptr) {
        QString beside = QCoreApplication::applicationDirPath() + QStringLiteral("/qevfs-backend");
        if (QFileInfo(beside).isExecutable()) {
            return beside;
        }
    }
    return QStringLiteral(QEVFS_INSTALL_BINDIR "/qevfs-backend");
}

// The executable is checked before anything else, then the unit folder is created, then the socket
// is probed. `*spawned` stays 0 unless this call forked the service itself.
QEVFSFailure installBackendLaunchAgent(const ServiceLaunchOptions &options, pid_t *spawned) {
    *spawned = 0;
    QFileInfo program(options.executable);
    if (!program.isFile() || !program.isExecutable()) {
        return QEVFSError::make(QString::fromLatin1(kQEVFSBackendDomain), 1,
                                QStringLiteral("The bundled backend service is missing."));
    }
    if (!QDir().mkpath(options.unitFolder)) {
        return QEVFSError::posix(EACCES);
    }
    if (serviceSocketAccepts(options.socketPath)) {
        return std::nullopt;
    }
    // A bare name is looked up on PATH. If it is not found, the name is empty and the direct spawn
    // is used.
    QString systemctl = options.systemctl.contains(u'/')
                            ? options.systemctl
                            : QStandardPaths::findExecutable(options.systemctl);
    int exitCode = 0;
    if (!systemctl.isEmpty() && userManagerRuns(systemctl)) {
        QString unit = options.label + QStringLiteral(".service");
        QSaveFile file(options.unitFolder + u'/' + unit);
        // `QSaveFile` replaces the unit file only on `commit`, so a failed write leaves the
        // earlier unit intact.
        if (!file.open(QIODevice::WriteOnly) ||
            file.write(unitText(program.absoluteFilePath()).toUtf8()) < 0 || !file.commit()) {
            return QEVFSError::posix(EIO, file.errorString());
        }
        int rc = runQuiet(systemctl, {QStringLiteral("--user"), QStringLiteral("daemon-reload")});
        if (rc == 0) {
            rc = runQuiet(systemctl, {QStringLiteral("--user"), QStringLiteral("enable"),
                                      QStringLiteral("--now"), unit});
        }
        if (rc != 0) {
            // A systemctl that could not be run at all is reported as ENOEXEC; otherwise its own
            // failure code is reported.
            return startFailure(rc < 0 ? ENOEXEC : rc);
        }
        if (!waitForSocket(options.socketPath, options.startTimeoutMs, 0, &exitCode)) {
            return startFailure(exitCode);
        }
        return std::nullopt;
    }
    int error = 0;
    pid_t pid = spawnDetached(program.absoluteFilePath(), &error);
    if (pid < 0) {
        return QEVFSError::posix(error);
    }
    if (!waitForSocket(options.socketPath, options.startTimeoutMs, pid, &exitCode)) {
        return startFailure(exitCode);
    }
    *spawned = pid;
    // The service outlives this call; reap it when it ends so no zombie stays.
    std::thread([pid] {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return std::nullopt;
}
