// What a running log-on holds so that no other log-on of this user, in this
// process or another, gets in its way: a claim on its target (a second log-on
// of that target is refused while it runs) and a claim on the mount point it
// chose (no other log-on takes that fresh, still empty folder for one left
// behind).
//
// A claim is an exclusive flock on a file named after what it claims, in the
// user's private folder of the service's socket, which every process talking
// to that service shares. The kernel drops a flock with the last descriptor
// of its holder, so a process that crashed in the middle of a log-on blocks
// nothing: the file it left is claimed afresh. A released claim removes its
// file.
#pragma once

#include <QString>

class LogOnClaim {
  public:
    LogOnClaim() = default;
    ~LogOnClaim() { release(); }
    LogOnClaim(LogOnClaim &&other) noexcept;
    LogOnClaim &operator=(LogOnClaim &&other) noexcept;
    LogOnClaim(const LogOnClaim &) = delete;
    LogOnClaim &operator=(const LogOnClaim &) = delete;

    // Takes the claim on `name` in `folder`: 0, EALREADY while someone else
    // holds it, or the errno of the claim file.
    int take(const QString &folder, const QString &name);
    void release();
    bool held() const { return fd_ >= 0; }

    // The claim names of a target (by its name: windows that discovered it
    // apart know it by different ids) and of a mount point.
    static QString targetName(const QString &serviceName, const QString &targetName);
    static QString mountPointName(const QString &serviceName, const QString &mountPoint);

  private:
    int fd_ = -1;
    QString path_;
};
