#include "CommandRunner.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <vector>

extern char **environ;

bool RunningPrograms::add(pid_t pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_) {
        return false;
    }
    running_.insert(pid);
    return true;
}

bool RunningPrograms::lists(pid_t pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_.count(pid) != 0;
}

void RunningPrograms::remove(pid_t pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    running_.erase(pid);
}

bool RunningPrograms::ended() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
}

void RunningPrograms::endAll() {
    std::map<uint64_t, std::function<void()>> waits;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        // A program still listed has not been reaped (runProgram forgets it
        // first), so its pid and group are still its own.
        for (pid_t pid : running_) {
            kill(-pid, SIGKILL);
        }
        waits.swap(waits_);
    }
    for (auto &[id, stop] : waits) {
        stop();
    }
}

uint64_t RunningPrograms::addWait(std::function<void()> stop) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!ended_) {
            waits_.emplace(++lastWait_, std::move(stop));
            return lastWait_;
        }
    }
    stop();
    return 0;
}

void RunningPrograms::removeWait(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    waits_.erase(id);
}

namespace {

thread_local RunningPrograms *t_operation = nullptr;
thread_local bool t_cleanup = false;

// The program's output up to its end. Reading stops once the program has
// ended (or been ended), not at the end of the pipe: something it left
// running in the background may hold the pipe for as long as it likes.
QByteArray readUntilEnded(int readFd, pid_t pid) {
    QByteArray output;
    char buffer[4096];
    // Reads what the pipe holds now; false at its end.
    auto drain = [&]() {
        for (;;) {
            ssize_t n = read(readFd, buffer, sizeof buffer);
            if (n > 0) {
                output.append(buffer, n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                return n < 0 && errno == EAGAIN;
            }
        }
    };
    int exitFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    bool pipeOpen = true;
    while (pipeOpen || exitFd >= 0) {
        pollfd watched[2] = {{pipeOpen ? readFd : -1, POLLIN, 0}, {exitFd, POLLIN, 0}};
        if (poll(watched, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (watched[1].revents != 0) {
            // Ended: what it wrote before is in the pipe already.
            if (pipeOpen) {
                drain();
            }
            break;
        }
        if (watched[0].revents != 0) {
            pipeOpen = drain();
        }
    }
    if (exitFd >= 0) {
        close(exitFd);
    }
    return output;
}

}  // namespace

RunningPrograms::Scope::Scope(RunningPrograms *operation) : previous_(t_operation) {
    t_operation = operation;
}

RunningPrograms::Scope::~Scope() {
    t_operation = previous_;
}

RunningPrograms *RunningPrograms::ofThisThread() {
    return t_operation;
}

RunningPrograms::Cleanup::Cleanup() : previous_(t_cleanup) {
    t_cleanup = true;
}

RunningPrograms::Cleanup::~Cleanup() {
    t_cleanup = previous_;
}

QEVFSFailure runProgram(const QString &executable, const QStringList &arguments,
                        const QString &fallbackText, RunningPrograms *running) {
    RunningPrograms *operation = RunningPrograms::ofThisThread();
    if (operation == running) {
        operation = nullptr;
    }
    // Out of every end's reach, but still away from the terminal as the
    // runner's other programs are.
    const bool ownSession = running || operation;
    if (t_cleanup) {
        running = nullptr;
        operation = nullptr;
    }
    if ((running && running->ended()) || (operation && operation->ended())) {
        return QEVFSError::posix(ECANCELED);
    }
    std::vector<QByteArray> storage;
    storage.push_back(QFile::encodeName(executable));
    for (const QString &a : arguments) {
        storage.push_back(a.toUtf8());
    }
    std::vector<char *> argv;
    for (QByteArray &s : storage) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return QEVFSError::posix(errno);
    }
    // Only our end: the program writes as it would to any pipe.
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (ownSession) {
        // A session of its own, so also a group of its own: ending the
        // program ends what it started too, and without the application's
        // terminal pkexec asks through the desktop's agent or fails instead
        // of prompting in that terminal.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    }
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return QEVFSError::posix(rc);
    }
    // Listed in both before anything can end it: an end in between either
    // finds it listed or refuses the add.
    bool refused = running && !running->add(pid);
    if (operation && !operation->add(pid)) {
        refused = true;
    }
    if (refused) {
        kill(-pid, SIGKILL);
    }
    QByteArray output = readUntilEnded(fds[0], pid);
    close(fds[0]);
    // Ended but not reaped yet, its pid (and group) cannot be anybody
    // else's: it leaves the list first, so that endAll never signals a group
    // that the reap has freed for another program.
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    bool ended = false;
    if (operation) {
        operation->remove(pid);
        ended = operation->ended();
    }
    if (running) {
        running->remove(pid);
        ended = ended || running->ended();
        if (running->afterForgetForTesting) {
            running->afterForgetForTesting(pid);
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (ended) {
        return QEVFSError::posix(ECANCELED);
    }
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (code == 0) {
        return std::nullopt;
    }
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder(output);
    if (decoder.hasError()) {
        text = fallbackText;
    }
    return QEVFSError::make(QString::fromLatin1(kQEVFSMountDomain), code, text);
}

ProcessCommandRunner::ProcessCommandRunner(QString administratorRunner)
    : administratorRunner_(std::move(administratorRunner)) {}

QEVFSFailure ProcessCommandRunner::runUserCommand(const QString &executable,
                                                  const QStringList &arguments) {
    return runProgram(executable, arguments, QStringLiteral("Command failed."), &running_);
}

QEVFSFailure ProcessCommandRunner::runAdministratorCommand(const QString &executable,
                                                           const QStringList &arguments) {
    const QString fallback = QStringLiteral("Administrator authorization was cancelled.");
    if (geteuid() == 0) {
        return runProgram(executable, arguments, fallback, &running_);
    }
    const QString name = QFileInfo(administratorRunner_).fileName();
    // The runner's own failures read as one clause the caller puts after the
    // step it names; what the runner printed stays in the details.
    auto runnerFailure = [&](qint64 code, const QString &clause, const QString &details) {
        QEVFSError error = QEVFSError::make(QString::fromLatin1(kQEVFSMountDomain), code, clause);
        error.details = details;
        return error;
    };
    if (!QFileInfo(administratorRunner_).isFile()) {
        return runnerFailure(
            127,
            QStringLiteral("administrator rights are needed, and %1, which asks for them, is "
                           "not installed")
                .arg(name),
            QStringLiteral("%1 not found").arg(administratorRunner_));
    }
    QEVFSFailure failure =
        runProgram(administratorRunner_, QStringList{executable} + arguments, fallback, &running_);
    if (!failure || (failure->isPOSIX() && failure->code == ECANCELED)) {
        return failure;
    }
    if (failure->isPOSIX()) {
        return runnerFailure(
            127,
            QStringLiteral("administrator rights are needed, and %1, which asks for them, "
                           "could not be started")
                .arg(name),
            QStringLiteral("%1: %2").arg(administratorRunner_,
                                         QEVFSError::posix(failure->code).localizedDescription()));
    }
    const QString said = failure->description;
    // pkexec: 126 when the person dismissed the request; 127 when rights were
    // not granted, when nobody could be asked (no polkit service, no agent)
    // or when it could not run the command at all.
    if (failure->code == 126 ||
        (failure->code == 127 && said.contains(QLatin1String("Not authorized")))) {
        return runnerFailure(
            failure->code,
            QStringLiteral("administrator rights were refused or the request for them was "
                           "cancelled"),
            said);
    }
    if (failure->code == 127 && !said.contains(QLatin1String("Cannot run program"))) {
        return runnerFailure(127,
                             QStringLiteral("administrator rights could not be asked for, as no "
                                            "authentication agent or polkit service is "
                                            "running"),
                             said);
    }
    return failure;
}

void ProcessCommandRunner::endRunningCommands() {
    running_.endAll();
}
