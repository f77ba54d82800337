// Making sure the per-user service runs: "installed and reachable" is a
// socket that accepts; starting it goes through the user's service manager
// when one runs (a unit file and `systemctl --user enable --now`), else the
// service program is spawned detached in a session of its own, its standard
// output and error sent to syslog (never the application's terminal). Either
// way the call waits, bounded, until the socket accepts.
#pragma once

#include "QEVFSError.h"

#include <QString>

#include <sys/types.h>

struct ServiceLaunchOptions {
    QString executable;                               // the service program
    QString socketPath;                               // where it listens
    QString label;                                    // unit name without ".service"
    QString unitFolder;                               // ~/.config/systemd/user
    QString systemctl = QStringLiteral("systemctl");  // looked up on PATH
    int startTimeoutMs = 10000;
};

// Blocking. Fails with "QEVFSBackend" 1 "The bundled backend service is
// missing." when the program is not an executable file, with "QEVFSBackend"
// N "Could not start the backend service." when `systemctl` exits with N or
// the spawned program exits with N before its socket accepts (ETIMEDOUT when
// it never accepts in time), or with the POSIX errno of a failed step.
// `*spawned` gets the pid of a program spawned here (else 0).
QEVFSFailure installBackendLaunchAgent(const ServiceLaunchOptions &options, pid_t *spawned);

// True when something accepts on the socket at `path`.
bool serviceSocketAccepts(const QString &path);

// The service program: the one beside the application's own binary when it
// runs from the build tree, else the installed one.
QString defaultBackendExecutable();
