#include "LogOnClaim.h"

#include <QCryptographicHash>
#include <QFile>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

LogOnClaim::LogOnClaim(LogOnClaim &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

LogOnClaim &LogOnClaim::operator=(LogOnClaim &&other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

int LogOnClaim::take(const QString &folder, const QString &name) {
    release();
    const QString path = folder + u'/' + name;
    const QByteArray file = QFile::encodeName(path);
    for (;;) {
        int fd = open(file.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            return errno;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int error = errno;
            close(fd);
            return error == EWOULDBLOCK ? EALREADY : error;
        }
        // The holder before us may have removed the file while we opened it:
        // a claim counts only on the file that is there now.
        struct stat held, named;
        if (fstat(fd, &held) == 0 && stat(file.constData(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            fd_ = fd;
            path_ = path;
            return 0;
        }
        close(fd);
    }
}

void LogOnClaim::release() {
    if (fd_ < 0) {
        return;
    }
    // Removed while still held: whoever opened it meanwhile finds it gone
    // and claims a new file.
    unlink(QFile::encodeName(path_).constData());
    close(fd_);
    fd_ = -1;
    path_.clear();
}

namespace {

// Any text makes a file name of fixed length and harmless characters.
QString digestOf(const QString &text) {
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

}  // namespace

QString LogOnClaim::targetName(const QString &serviceName, const QString &targetName) {
    return serviceName + QStringLiteral(".logon-") + digestOf(targetName) +
           QStringLiteral(".claim");
}

QString LogOnClaim::mountPointName(const QString &serviceName, const QString &mountPoint) {
    return serviceName + QStringLiteral(".mount-") + digestOf(mountPoint) +
           QStringLiteral(".claim");
}
