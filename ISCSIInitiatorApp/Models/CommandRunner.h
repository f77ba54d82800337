// Running external programs for the log-on road: as the user, and with
// administrator rights (directly when already root, else through pkexec).
// Programs get an argument vector, never a shell command line, so a name
// holding quotes or "$(…)" reaches the program as one argument.
//
// Both calls block until the program has exited and are made on worker
// threads. Standard output and standard error share one pipe that is drained
// while the program runs; reading ends with the program, not with the pipe,
// which something it left running in the background may keep open. Exit status 0 is success; any
// other status fails with domain "QEVFSMount", the status as code and the output as description
// (the runner's fallback text when the output is not UTF-8). A program that
// cannot be started fails with the POSIX errno of the start.
//
// Programs run in a session of their own, away from the application's
// terminal: pkexec asks through the desktop's authentication agent or fails.
//
// An administrator command whose runner fails fails in domain "QEVFSMount"
// with one clause for the caller to put after the step it names, never with
// a bare errno a caller could mistake for the command's own outcome: pkexec
// is not installed (or could not be started); nobody can be asked (exit 127
// without "Not authorized": no polkit service, no agent); the person refused
// or cancelled (exit 126, or 127 with "Not authorized"). What pkexec printed
// goes to `details` only.
//
// `endRunningCommands` (the application is quitting) ends every program the
// runner has running, with its process group, and makes later calls fail at
// once with ECANCELED, except those made to clean up (RunningPrograms::Cleanup).
#pragma once

#include "QEVFSError.h"

#include <QStringList>

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>

class CommandRunner {
  public:
    virtual ~CommandRunner() = default;
    virtual QEVFSFailure runUserCommand(const QString &executable,
                                        const QStringList &arguments) = 0;
    virtual QEVFSFailure runAdministratorCommand(const QString &executable,
                                                 const QStringList &arguments) = 0;
    virtual void endRunningCommands() {}
};

// The programs one runner has running. Safe from any thread.
class RunningPrograms {
  public:
    // False once ended: the caller ends the program it just started.
    bool add(pid_t pid);
    void remove(pid_t pid);
    bool lists(pid_t pid);
    bool ended();
    // Kills every running program's process group and stops every wait
    // added below; later adds fail.
    void endAll();

    // A wait of the operation that is no program (a service request on a
    // connection of its own): `stop` ends it, run once by endAll, or at once
    // here when the operation has ended already. removeWait(id) takes it off
    // again (id 0 does nothing).
    uint64_t addWait(std::function<void()> stop);
    void removeWait(uint64_t id);

    // Tests only: runs when runProgram has taken an ended program off the
    // list and has not reaped it yet.
    std::function<void(pid_t)> afterForgetForTesting;

    // The programs of one operation (a log-on, which its sheet may cancel):
    // while a Scope lives on a thread, runProgram lists the programs it
    // starts on that thread in `operation` as well, so that
    // `operation.endAll()` ends them, and that operation's later programs,
    // without touching any other. Runners need not pass anything along.
    class Scope {
      public:
        explicit Scope(RunningPrograms *operation);
        ~Scope();
        Scope(const Scope &) = delete;
        Scope &operator=(const Scope &) = delete;

      private:
        RunningPrograms *previous_;
    };
    static RunningPrograms *ofThisThread();

    // Undoing what an ended program left behind (the mount point its log-on
    // made with administrator rights): while a Cleanup lives on a thread,
    // runProgram starts programs on that thread although their runner or
    // operation was ended, and no end ends them. So a quit or a cancel still
    // removes a mount point the way it came, and is waited for as any
    // program is.
    class Cleanup {
      public:
        Cleanup();
        ~Cleanup();
        Cleanup(const Cleanup &) = delete;
        Cleanup &operator=(const Cleanup &) = delete;

      private:
        bool previous_;
    };

  private:
    std::mutex mutex_;
    std::set<pid_t> running_;
    std::map<uint64_t, std::function<void()>> waits_;
    uint64_t lastWait_ = 0;
    bool ended_ = false;
};

class ProcessCommandRunner : public CommandRunner {
  public:
    // `administratorRunner`: the program that runs a command with
    // administrator rights for a user who is not root.
    explicit ProcessCommandRunner(QString administratorRunner = QStringLiteral("/usr/bin/pkexec"));

    QEVFSFailure runUserCommand(const QString &executable, const QStringList &arguments) override;
    QEVFSFailure runAdministratorCommand(const QString &executable,
                                         const QStringList &arguments) override;
    void endRunningCommands() override;

  private:
    const QString administratorRunner_;
    RunningPrograms running_;
};

// Runs one program (argument vector, no shell); the common steps above. With
// `running`, the program runs in a process group of its own that
// `running->endAll()` can end.
QEVFSFailure runProgram(const QString &executable, const QStringList &arguments,
                        const QString &fallbackText, RunningPrograms *running = nullptr);
