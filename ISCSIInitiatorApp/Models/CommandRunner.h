// Running external programs for the log-on road: as the user, and with
// administrator rights (directly when already root, else through pkexec).
// Programs get an argument vector, never a shell command line, so a name
// holding quotes or "$(…)" reaches the program as one argument.
//
// Both calls block until the program has exited and are made on worker
// threads. Standard output and standard error share one pipe that is drained
// while the program runs. Exit status 0 is success; any other status fails
// with domain "QEVFSMount", the status as code and the output as description
// (the runner's fallback text when the output is not UTF-8). A program that
// cannot be started fails with the POSIX errno of the start.
#pragma once

#include "QEVFSError.h"

#include <QStringList>

class CommandRunner {
  public:
    virtual ~CommandRunner() = default;
    virtual QEVFSFailure runUserCommand(const QString &executable,
                                        const QStringList &arguments) = 0;
    virtual QEVFSFailure runAdministratorCommand(const QString &executable,
                                                 const QStringList &arguments) = 0;
};

class ProcessCommandRunner : public CommandRunner {
  public:
    QEVFSFailure runUserCommand(const QString &executable, const QStringList &arguments) override;
    QEVFSFailure runAdministratorCommand(const QString &executable,
                                         const QStringList &arguments) override;
};

// Runs one program (argument vector, no shell); the common steps above.
QEVFSFailure runProgram(const QString &executable, const QStringList &arguments,
                        const QString &fallbackText);
