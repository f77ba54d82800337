/*
 * Reads the mount table file and answers the log-on's questions about it. Every public look-up
 * calls `entries()`, which rereads and reparses the whole file, so each answer reflects the mounts
 * at the time of that call and nothing is cached between calls. `parseMountInfo` turns each line
 * into a `MountEntry` holding its decoded mount point, type and source, and the other methods scan
 * that list.
 */
#include "MountTable.h"

#include <QFile>
#include <QUrl>

namespace {

// Undoes the kernel's octal escapes: a backslash followed by exactly three digits 0–7 becomes one
// byte, so "\040" gives 0·64 + 4·8 + 0 = 32, a space. A backslash without three octal digits after
// it is copied as it is. The bytes are then read as UTF-8.
QString decodeField(const QByteArray &field) {
    QByteArray out;
    out.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            bool ok = true;
            int value = 0;
            for (int k = 1; k <= 3; ++k) {
                char c = field[i + k];
                if (c < '0' || c > '7') {
                    ok = false;
                    break;
                }
                value = value * 8 + (c - '0');
            }
            if (ok) {
                out.append(static_cast<char>(value));
                i += 3;
                continue;
            }
        }
        out.append(field[i]);
    }
    return QString::fromUtf8(out);
}

}  // namespace

// In a mountinfo line, the mount point is field 4 (counting from 0), and the type and source are
// the two fields after the "-" separator. Optional fields sit before the separator, so it cannot
// come earlier than index 6. Lines that are too short, have no separator or lack the two fields
// after it, including the empty line after the final newline, are skipped.
QList<MountEntry> parseMountInfo(const QByteArray &text) {
    QList<MountEntry> result;
    for (const QByteArray &line : text.split('\n')) {
        QList<QByteArray> fields = line.split(' ');
        qsizetype dash = fields.indexOf(QByteArray("-"));
        if (fields.size() < 7 || dash < 6 || dash + 2 >= fields.size()) {
            continue;
        }
        result.append(MountEntry{decodeField(fields[4]), decodeField(fields[dash + 1]),
                                 decodeField(fields[dash + 2])});
    }
    return result;
}

// A table that cannot be opened reads as no mounts at all, so the callers see nothing mounted
// rather than an error.
QList<MountEntry> MountTable::entries() const {
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return parseMountInfo(file.readAll());
}

std::optional<MountEntry> MountTable::entryAt(const QString &path) const {
    std::optional<MountEntry> found;
    for (const MountEntry &e : entries()) {
        if (e.mountPoint == path) {
            found = e;  // later entries sit on top of earlier ones
        }
    }
    return found;
}

// Trailing slashes are stripped only from each source, down to a single "/". `requestDirectory` is
// compared as given, so it must itself have no trailing slash: a source "/r/" matches "/r" but
// never "/r/".
bool MountTable::isSourceInUse(const QString &requestDirectory) const {
    const QString file = requestDirectory + QStringLiteral("/request.json");
    for (const MountEntry &e : entries()) {
        QString source = e.source;
        while (source.size() > 1 && source.endsWith(u'/')) {
            source.chop(1);
        }
        if (source == requestDirectory || source == file) {
            return true;
        }
    }
    return false;
}

std::optional<QString> MountTable::mountedResourcePath(const QString &path) const {
    std::optional<MountEntry> entry = entryAt(path);
    if (!entry) {
        return std::nullopt;
    }
    QString result;
    if (entry->source.startsWith(u'/')) {
        result = entry->source;
    } else {
        QUrl url(entry->source, QUrl::StrictMode);
        if (!url.isValid() || url.scheme().isEmpty()) {
            return std::nullopt;
        }
        result = url.path(QUrl::FullyDecoded);
    }
    while (result.size() > 1 && result.endsWith(u'/')) {
        result.chop(1);
    }
    if (result.isEmpty()) {
        return std::nullopt;
    }
    return result;
}

// An exact, case-sensitive match against four type names, with and without the "fuse." prefix.
bool MountTable::isVolumeType(const QString &type) {
    return type == QLatin1String("fuse.dodararu") || type == QLatin1String("dodararu") ||
           type == QLatin1String("qevfs") || type == QLatin1String("fuse.qevfs");
}
