/*
 * Builds, serialises, writes and removes the volume request of a log-on. An ordered key/value
 * configuration is filled from the log-on parameters and then changed into the request or format
 * variants. It is written by its own escaping JSON writer into a freshly created private
 * directory, which is later found again and deleted only after checks of its name, type and owner.
 * The directory's file is also read back to recover the managed target id.
 */
#include "ISCSIVolumeRequest.h"

#include "ISCSIInitiatorModels.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Linear search keeps each key at its first position. For example, set a, set b, then set a again
// gives the order a, b with a's new value.
void VolumeConfiguration::set(const QString &key, Value value) {
    for (auto &member : members_) {
        if (member.first == key) {
            member.second = std::move(value);
            return;
        }
    }
    members_.emplace_back(key, std::move(value));
}

void VolumeConfiguration::remove(const QString &key) {
    // Drops every entry with this key; a key that is not present leaves the object unchanged.
    std::erase_if(members_, [&](const auto &m) { return m.first == key; });
}

// The returned pointer points into members_, so any later set or remove may invalidate it.
const VolumeConfiguration::Value *VolumeConfiguration::find(const QString &key) const {
    for (const auto &member : members_) {
        if (member.first == key) {
            return &member.second;
        }
    }
    return nullptr;
}

namespace {

// Walks the UTF-8 bytes, not characters. The unsigned cast keeps multibyte bytes (0x80 and up,
// such as C3 A9 for "é") out of the control check, so they are copied raw. On false, part of the
// text is already appended, and the caller discards the whole output.
bool appendJSONString(std::string &out, const QString &text) {
    QByteArray utf8 = text.toUtf8();
    out.push_back('"');
    for (char c : utf8) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '/':
                out += "\\/";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    return false;
                }
                out.push_back(c);
        }
    }
    out.push_back('"');
    return true;
}

// Gives an empty string both when the key is absent and when it holds a number or a boolean.
QString stringMember(const VolumeConfiguration &c, const char *key) {
    const auto *v = c.find(QLatin1String(key));
    return v && std::holds_alternative<QString>(*v) ? std::get<QString>(*v) : QString();
}

QString numberMember(const VolumeConfiguration &c, const char *key) {
    const auto *v = c.find(QLatin1String(key));
    return v && std::holds_alternative<uint64_t>(*v)
               ? QString::number(static_cast<qulonglong>(std::get<uint64_t>(*v)))
               : QString();
}

// Accepts only upper-case hex and the qevfs-iscsi extension. iscsiUUIDText gives upper-case text,
// so directories made by createRequestFile with that extension match.
const QRegularExpression &requestNamePattern() {
    static const QRegularExpression pattern(QStringLiteral(
        "^qevfs-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.qevfs-iscsi$"));
    return pattern;
}

// Removes everything inside the open directory `dirfd`, never following a link.
bool clearDirectory(int dirfd) {
    // fdopendir takes ownership of the descriptor it is given, and closedir closes it. The dup
    // keeps dirfd open for fstatat, unlinkat and the caller.
    DIR *dir = fdopendir(dup(dirfd));
    if (dir == nullptr) {
        return false;
    }
    bool ok = true;
    while (struct dirent *entry = readdir(dir)) {
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
            continue;
        }
        struct stat st;
        // Without following links, a symbolic link is examined as itself. It falls to the plain
        // unlinkat branch and is removed, and its target is never touched.
        if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW makes the open fail if the entry became a link after fstatat, and that
            // failure is recorded as not ok.
            int child = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0 || !clearDirectory(child)) {
                ok = false;
            }
            if (child >= 0) {
                close(child);
            }
            // Removal is tried even after a failed clear; it then fails on the non-empty
            // directory, and ok stays false.
            if (unlinkat(dirfd, name, AT_REMOVEDIR) != 0) {
                ok = false;
            }
        } else if (unlinkat(dirfd, name, 0) != 0) {
            ok = false;
        }
    }
    closedir(dir);
    return ok;
}

}  // namespace

// Compact output with no spaces. For example, block_type "iscsi" then lun 0 gives
// {"block_type":"iscsi","lun":0}. Keys are checked for control characters as well as string
// values.
std::variant<std::string, QEVFSError> VolumeConfiguration::serialize() const {
    std::string out = "{";
    bool first = true;
    for (const auto &[key, value] : members_) {
        if (!first) {
            out.push_back(',');
        }
        first = false;
        bool ok = appendJSONString(out, key);
        out.push_back(':');
        if (const auto *s = std::get_if<QString>(&value)) {
            ok = ok && appendJSONString(out, *s);
        } else if (const auto *n = std::get_if<uint64_t>(&value)) {
            out += std::to_string(*n);
        } else {
            // The only remaining alternative of Value is bool.
            out += std::get<bool>(value) ? "true" : "false";
        }
        if (!ok) {
            return QEVFSError::posix(
                EINVAL,
                QStringLiteral("The volume request holds a control character in \"%1\".").arg(key));
        }
    }
    out.push_back('}');
    return out;
}

// The timeout of 120000 ms and the segment length of 262144 are fixed here. CHAP members are
// written only when they are present and non-empty, so an empty username or secret leaves the key
// out entirely.
VolumeConfiguration makeVolumeConfiguration(const VolumeRequestParameters &p) {
    VolumeConfiguration c;
    c.set(QStringLiteral("block_type"), QStringLiteral("iscsi"));
    c.set(QStringLiteral("initiator_name"), p.initiatorName);
    c.set(QStringLiteral("target_name"), p.targetName);
    c.set(QStringLiteral("target_address"), p.targetAddress);
    c.set(QStringLiteral("target_port"), uint64_t{p.targetPort});
    c.set(QStringLiteral("lun"), uint64_t{p.lun});
    c.set(QStringLiteral("read_only"), p.readOnly);
    c.set(QStringLiteral("timeout_ms"), uint64_t{120000});
    c.set(QStringLiteral("reconnect_window_ms"), uint64_t{p.reconnectWindowMs});
    c.set(QStringLiteral("max_receive_data_segment_length"), uint64_t{262144});
    c.set(QStringLiteral("requesting_bundle_id"), QString::fromLatin1(kRequestingBundleID));
    c.set(QStringLiteral("requesting_team_id"), QString::fromLatin1(kRequestingTeamID));
    if (p.managedTargetID) {
        c.set(QStringLiteral("management_target_id"), iscsiUUIDText(*p.managedTargetID));
    }
    if (p.chapUsername && !p.chapUsername->isEmpty()) {
        c.set(QStringLiteral("chap_username"), *p.chapUsername);
    }
    if (p.chapSecret && !p.chapSecret->isEmpty()) {
        c.set(QStringLiteral("chap_secret"), *p.chapSecret);
    }
    return c;
}

VolumeConfiguration makeVolumeRequest(const VolumeConfiguration &volume) {
    // Any "format" is removed first, so passing a format configuration still yields a plain
    // request. "resource_type" goes last, unless it was already present, in which case it stays in
    // its place.
    VolumeConfiguration request = volume;
    request.remove(QStringLiteral("format"));
    request.set(QStringLiteral("resource_type"), QStringLiteral("iscsi"));
    return request;
}

VolumeConfiguration makeFormatConfiguration(const VolumeConfiguration &volume) {
    // "read_only" keeps its position because set replaces it in place, and "format" is appended at
    // the end.
    VolumeConfiguration format = volume;
    format.remove(QStringLiteral("resource_type"));
    format.set(QStringLiteral("read_only"), false);
    format.set(QStringLiteral("format"), true);
    return format;
}

QString makeDisplayURL(const VolumeConfiguration &volume) {
    QUrl url;
    url.setScheme(QStringLiteral("qevfs-iscsi"));
    url.setHost(stringMember(volume, "target_address"), QUrl::DecodedMode);
    QUrlQuery query;
    for (const char *key : {"initiator_name", "target_name", "target_address"}) {
        query.addQueryItem(QLatin1String(key), QUrl::toPercentEncoding(stringMember(volume, key)));
    }
    for (const char *key : {"target_port", "lun", "reconnect_window_ms"}) {
        query.addQueryItem(QLatin1String(key), numberMember(volume, key));
    }
    for (const char *key : {"chap_username", "chap_secret"}) {
        if (volume.find(QLatin1String(key))) {
            query.addQueryItem(QLatin1String(key),
                               QUrl::toPercentEncoding(stringMember(volume, key)));
        }
    }
    url.setQuery(query);
    // An empty or unusable target address gives an empty string, not a partial URL. Absent numeric
    // members still appear as items with empty values.
    if (!url.isValid() || url.host().isEmpty()) {
        return {};
    }
    return url.toString(QUrl::FullyEncoded);
}

std::variant<QString, QEVFSError> createRequestFile(const VolumeConfiguration &request,
                                                    const QString &pathExtension,
                                                    const QString &parent) {
    // A fresh random UUID per call makes the name unique. Serialisation runs before anything is
    // created, so an EINVAL leaves nothing on disk.
    QString path = parent + QStringLiteral("/qevfs-") + iscsiUUIDText(QUuid::createUuid()) + u'.' +
                   pathExtension;
    auto serialized = request.serialize();
    if (auto *error = std::get_if<QEVFSError>(&serialized)) {
        return *error;
    }
    const std::string &bytes = std::get<std::string>(serialized);
    QByteArray native = QFile::encodeName(path);
    // mkdir fails with EEXIST if the path already exists, so an existing directory or link is
    // never reused. The umask can only narrow the 0700 mode.
    if (mkdir(native.constData(), 0700) != 0) {
        return QEVFSError::posix(errno);
    }
    int dirfd = open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int fd = dirfd < 0 ? -1
                       : openat(dirfd, "request.json",
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool written = fd >= 0;
    size_t done = 0;
    // Short writes continue from the offset reached, EINTR retries, and a zero-byte write counts
    // as a failure so the loop cannot spin.
    while (written && done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            written = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (fd >= 0 && close(fd) != 0) {
        written = false;
    }
    // This also covers a failed open of the directory or of the file, and those cases return EIO
    // as well.
    if (!written) {
        // A partial request may already hold the secret: take it away again.
        if (dirfd >= 0) {
            unlinkat(dirfd, "request.json", 0);
        }
        rmdir(native.constData());
    }
    if (dirfd >= 0) {
        close(dirfd);
    }
    if (!written) {
        return QEVFSError::posix(EIO);
    }
    return path;
}

bool isOwnRequestDirectory(const QString &path, const QString &parent) {
    QString prefix = parent + u'/';
    // The prefix test is textual. The pattern has no "/", so the rest must be a single path
    // component directly under parent.
    if (!path.startsWith(prefix)) {
        return false;
    }
    QString name = path.mid(prefix.size());
    if (!requestNamePattern().match(name).hasMatch()) {
        return false;
    }
    struct stat st;
    // lstat makes a link with a matching name fail the directory check instead of reporting its
    // target.
    if (lstat(QFile::encodeName(path).constData(), &st) != 0) {
        return false;
    }
    return S_ISDIR(st.st_mode) && st.st_uid == getuid();
}

bool removeRequestDirectory(const QString &path, const QString &parent) {
    if (!isOwnRequestDirectory(path, parent)) {
        return false;
    }
    QByteArray native = QFile::encodeName(path);
    int dirfd = open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirfd < 0) {
        return false;
    }
    struct stat st;
    // Ownership is checked again on the opened descriptor, so the directory that is emptied is the
    // one that was verified, even if the path changed after lstat.
    bool ours = fstat(dirfd, &st) == 0 && st.st_uid == getuid();
    bool cleared = ours && clearDirectory(dirfd);
    close(dirfd);
    return cleared && rmdir(native.constData()) == 0;
}

std::optional<QString> requestTargetID(const QString &directory) {
    QString file = directory.endsWith(QLatin1String("/request.json"))
                       ? directory
                       : directory + QStringLiteral("/request.json");
    // O_NOFOLLOW refuses a request.json that is a symbolic link.
    int fd = open(QFile::encodeName(file).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    QFile f;
    // QFile takes over the descriptor and closes it itself; on a failed open the descriptor is
    // closed here.
    if (!f.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        close(fd);
        return std::nullopt;
    }
    // At most 16383 bytes are read. A longer document is cut short and fails to parse, which
    // yields an empty object and therefore no id.
    QByteArray bytes = f.read(16383);
    QJsonObject object = QJsonDocument::fromJson(bytes).object();
    QJsonValue id = object.value(QLatin1String("management_target_id"));
    if (!id.isString()) {
        return std::nullopt;
    }
    // The text is returned as stored, without checking that it is UUID text.
    return id.toString();
}
