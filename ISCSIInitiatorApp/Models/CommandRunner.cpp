#include "CommandRunner.h"

#include <QFile>
#include <QStringDecoder>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

extern char **environ;

QEVFSFailure runProgram(const QString &executable, const QStringList &arguments,
                        const QString &fallbackText) {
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
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return QEVFSError::posix(rc);
    }
    QByteArray output;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        output.append(buffer, n);
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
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

QEVFSFailure ProcessCommandRunner::runUserCommand(const QString &executable,
                                                  const QStringList &arguments) {
    return runProgram(executable, arguments, QStringLiteral("Command failed."));
}

QEVFSFailure ProcessCommandRunner::runAdministratorCommand(const QString &executable,
                                                           const QStringList &arguments) {
    const QString fallback = QStringLiteral("Administrator authorization was cancelled.");
    if (geteuid() == 0) {
        return runProgram(executable, arguments, fallback);
    }
    return runProgram(QStringLiteral("/usr/bin/pkexec"), QStringList{executable} + arguments,
                      fallback);
}
