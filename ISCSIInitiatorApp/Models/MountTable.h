// The mount table as /proc/self/mountinfo shows it, and the look-ups the
// log-on road makes in it: whether a path is a mount point, what was mounted
// there and from where, and which volume an earlier run left mounted.
#pragma once

#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

struct MountEntry {
    QString mountPoint;  // escapes (\040 and friends) decoded
    QString type;        // "fuse.dodararu" for our volumes
    QString source;      // the request directory for our volumes
};

class MountTable {
  public:
    explicit MountTable(QString mountInfoPath = QStringLiteral("/proc/self/mountinfo"))
        : path_(std::move(mountInfoPath)) {}

    // Every entry in table order (an unreadable table reads as empty).
    QList<MountEntry> entries() const;
    // The topmost entry mounted exactly at `path` (no normalisation: a trailing
    // slash or a path through a link is no match).
    std::optional<MountEntry> entryAt(const QString &path) const;
    bool isMounted(const QString &path) const { return entryAt(path).has_value(); }
    // True when some mount's source is `requestDirectory` or its request.json.
    bool isSourceInUse(const QString &requestDirectory) const;

    // The path behind the source mounted at `path`: a plain absolute path or
    // the path of a URL, percent-decoded, without a trailing slash.
    std::optional<QString> mountedResourcePath(const QString &path) const;

    // Type names under which our volumes appear.
    static bool isVolumeType(const QString &type);

    const QString &path() const { return path_; }

  private:
    QString path_;
};

// Parses one mountinfo text (exposed for tests).
QList<MountEntry> parseMountInfo(const QByteArray &text);
