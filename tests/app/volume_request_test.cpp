// The volume request: its JSON writer, the configurations built from a log-on,
// the private request directory and its guarded removal, and the texts of the
// log-on road.
#include "ISCSIInitiatorModels.h"
#include "ISCSIVolumeRequest.h"
#include "VolumeText.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>

#include "qt_print.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>

namespace {

// The window 4294967000 sits near the top of the 32-bit range. The managed target id is new on
// each call, so callers compare against the value they received.
VolumeRequestParameters sampleParameters() {
    VolumeRequestParameters p;
    p.initiatorName = "iqn.2026-08.local.qevfs:host";
    p.targetName = "iqn.2001-04.com.example:disk/1";
    p.targetAddress = "127.0.0.1";
    p.targetPort = 3260;
    p.lun = 1;
    p.readOnly = true;
    p.reconnectWindowMs = 4294967000u;
    p.managedTargetID = QUuid::createUuid();
    return p;
}

// Records a failure when serialization fails and then returns an empty string, so the calling test
// keeps running and fails on its own checks.
std::string serialize(const VolumeConfiguration &c) {
    auto s = c.serialize();
    EXPECT_TRUE(std::holds_alternative<std::string>(s));
    return std::holds_alternative<std::string>(s) ? std::get<std::string>(s) : std::string();
}

// Writes the text to a scratch file and returns true only when `python3 -m json.tool` exits with
// 0. A missing interpreter also yields false.
bool pythonAccepts(const std::string &json) {
    qevfs_test::TempDir dir;
    std::string path = dir.file("doc.json");
    std::ofstream(path) << json;
    return std::system(("python3 -m json.tool " + path + " >/dev/null 2>&1").c_str()) == 0;
}

// The expected text shows the writer's rules: quote, backslash and '/' are escaped, \b \f \n \r \t
// use their short forms, non-ASCII characters go out as raw UTF-8, no spaces are added, and a
// uint64 is written as a bare integer.
TEST(AppVolumeRequest, WriterEscapesAsTheServiceReads) {
    VolumeConfiguration c;
    c.set("s", QString::fromUtf8("a\"b\\c/d\b\f\n\r\tü€😀"));
    c.set("n", uint64_t{4294967000u});
    c.set("t", true);
    c.set("f", false);
    std::string json = serialize(c);
    EXPECT_EQ(json,
              "{\"s\":\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\tü€😀\",\"n\":4294967000,\"t\":true,"
              "\"f\":false}");
    EXPECT_EQ(json.find(' '), std::string::npos);
    EXPECT_TRUE(pythonAccepts(json));
    // Qt reads "\/" back as '/', so the parsed string equals the original.
    QJsonObject back = QJsonDocument::fromJson(QByteArray::fromStdString(json)).object();
    EXPECT_EQ(back.value("s").toString(), QString::fromUtf8("a\"b\\c/d\b\f\n\r\tü€😀"));

    // Only the \u form exists for other control characters, and the service
    // refuses it: such a text fails before anything is written.
    c.set("s", QString::fromUtf8("a\x01"));
    // \x01 has no short escape, so serialize returns an EINVAL error instead of text.
    auto bad = c.serialize();
    ASSERT_TRUE(std::holds_alternative<QEVFSError>(bad));
    EXPECT_EQ(std::get<QEVFSError>(bad).code, EINVAL);
}

TEST(AppVolumeRequest, ConfigurationsOfOneLogOn) {
    VolumeRequestParameters p = sampleParameters();
    VolumeConfiguration volume = makeVolumeConfiguration(p);
    QJsonObject v = QJsonDocument::fromJson(QByteArray::fromStdString(serialize(volume))).object();
    // Thirteen members with CHAP unset. The window in milliseconds stays an exact integer, the
    // managed id uses the upper-case text form, and the team id is ten characters long.
    EXPECT_EQ(v.size(), 13);
    EXPECT_EQ(v.value("reconnect_window_ms").toInteger(), 4294967000LL);
    EXPECT_EQ(v.value("management_target_id").toString(), iscsiUUIDText(*p.managedTargetID));
    EXPECT_EQ(v.value("requesting_bundle_id").toString(), "local.qevfs.ISCSIInitiator");
    EXPECT_EQ(v.value("requesting_team_id").toString().size(), 10);
    EXPECT_FALSE(v.contains("chap_username"));

    // Read-only with format: the format step writes, the request reads only.
    QJsonObject f = QJsonDocument::fromJson(
                        QByteArray::fromStdString(serialize(makeFormatConfiguration(volume))))
                        .object();
    // The format configuration is derived from the volume configuration: read_only is forced off,
    // format is set and resource_type is left out. makeVolumeRequest instead keeps read_only,
    // drops format and adds resource_type "iscsi".
    EXPECT_FALSE(f.value("read_only").toBool());
    EXPECT_TRUE(f.value("format").toBool());
    EXPECT_FALSE(f.contains("resource_type"));
    QJsonObject r =
        QJsonDocument::fromJson(QByteArray::fromStdString(serialize(makeVolumeRequest(volume))))
            .object();
    EXPECT_TRUE(r.value("read_only").toBool());
    EXPECT_FALSE(r.contains("format"));
    EXPECT_EQ(r.value("resource_type").toString(), "iscsi");

    // Empty CHAP texts are left out; a secret without a user name stands alone.
    p.chapUsername = "";
    p.chapSecret = "";
    VolumeConfiguration none = makeVolumeConfiguration(p);
    EXPECT_EQ(none.find("chap_username"), nullptr);
    EXPECT_EQ(none.find("chap_secret"), nullptr);
    EXPECT_EQ(QUrlQuery(QUrl(makeDisplayURL(none))).queryItems().size(), 6);
    // The '&' in the secret must be percent-encoded to survive in the URL; adding the secret
    // brings the URL to 7 query items.
    p.chapSecret = "s3cr&t";
    VolumeConfiguration secretOnly = makeVolumeConfiguration(p);
    EXPECT_EQ(secretOnly.find("chap_username"), nullptr);
    ASSERT_NE(secretOnly.find("chap_secret"), nullptr);
    QString url = makeDisplayURL(secretOnly);
    EXPECT_EQ(QUrlQuery(QUrl(url)).queryItems().size(), 7);
    // redactedResource replaces the value of chap_secret with "<redacted>", which appears
    // percent-encoded as %3C and %3E.
    QString shown = redactedResource(url);
    EXPECT_FALSE(shown.contains("s3cr"));
    EXPECT_TRUE(shown.contains("chap_secret=%3Credacted%3E"));
    EXPECT_TRUE(shown.startsWith("qevfs-iscsi://127.0.0.1?initiator_name="));
}

TEST(AppVolumeRequest, RequestDirectoryIsPrivateAndFresh) {
    qevfs_test::TempDir parent;
    QString base = QString::fromStdString(parent.path());
    VolumeConfiguration request = makeVolumeRequest(makeVolumeConfiguration(sampleParameters()));
    // Each call makes a fresh directory under base named "qevfs-", then an upper-case UUID, then
    // ".qevfs-iscsi".
    auto first = createRequestFile(request, "qevfs-iscsi", base);
    auto second = createRequestFile(request, "qevfs-iscsi", base);
    ASSERT_TRUE(std::holds_alternative<QString>(first));
    ASSERT_TRUE(std::holds_alternative<QString>(second));
    QString dir = std::get<QString>(first);
    EXPECT_NE(dir, std::get<QString>(second));
    // The length is base + 1 + 6 + 36 + 12. For example, a base of "/tmp/t" (6 characters) gives 6
    // + 1 + 6 + 36 + 12 = 61.
    EXPECT_EQ(dir.size(), base.size() + 1 + 6 + 36 + 12);
    EXPECT_TRUE(isOwnRequestDirectory(dir, base));
    struct stat st;
    ASSERT_EQ(stat(QFile::encodeName(dir).constData(), &st), 0);
    // The directory must be owner-only (0700) and request.json owner read/write (0600).
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(stat(QFile::encodeName(dir + "/request.json").constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    QFile file(dir + "/request.json");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll().toStdString(), serialize(request));
    QString managed = std::get<QString>(*request.find("management_target_id"));
    // requestTargetID reads management_target_id and accepts either the directory or the file
    // path.
    EXPECT_EQ(requestTargetID(dir), managed);
    EXPECT_EQ(requestTargetID(dir + "/request.json"), managed);

    // A missing parent is not created; the call fails with ENOENT.
    auto missingParent = createRequestFile(request, "qevfs-iscsi", base + "/absent");
    ASSERT_TRUE(std::holds_alternative<QEVFSError>(missingParent));
    EXPECT_EQ(std::get<QEVFSError>(missingParent).code, ENOENT);
}

TEST(AppVolumeRequest, AFailedWriteLeavesNoRequestBehind) {
    qevfs_test::TempDir parent;
    QString base = QString::fromStdString(parent.path());
    VolumeRequestParameters p = sampleParameters();
    // A secret is set so that the write which fails would have put a secret on disk.
    p.chapSecret = "secret";
    VolumeConfiguration request = makeVolumeRequest(makeVolumeConfiguration(p));
    // A file-size limit of 0 makes the write of request.json fail.
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    // With a size limit in place, going past it raises SIGXFSZ, which would end the process unless
    // it is ignored.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit zero = {0, old.rlim_max};
    setrlimit(RLIMIT_FSIZE, &zero);
    auto result = createRequestFile(request, "qevfs-iscsi", base);
    // The limit and the handler are restored before any ASSERT, since a failing ASSERT returns
    // early and would leave them in force.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    ASSERT_TRUE(std::holds_alternative<QEVFSError>(result));
    // The failed write is reported as EIO, and base must be empty afterwards, so both the partial
    // file and its directory are removed.
    EXPECT_EQ(std::get<QEVFSError>(result).code, EIO);
    EXPECT_TRUE(
        QDir(base).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
}

TEST(AppVolumeRequest, RemovalTouchesOnlyOwnRequestDirectories) {
    qevfs_test::TempDir parent;
    QString base = QString::fromStdString(parent.path());
    // An empty configuration is enough because only the directory and its rules are under test.
    auto made = createRequestFile(VolumeConfiguration(), "qevfs-iscsi", base);
    ASSERT_TRUE(std::holds_alternative<QString>(made));
    QString dir = std::get<QString>(made);
    // A link inside pointing outside: the link goes, its target stays.
    std::string outside = parent.file("keep.txt");
    std::ofstream(outside) << "keep";
    ASSERT_EQ(symlink(outside.c_str(), QFile::encodeName(dir + "/link").constData()), 0);

    // Things that are not this user's request directories are refused.
    QString linkDir = base + "/qevfs-" + iscsiUUIDText(QUuid::createUuid()) + ".qevfs-iscsi";
    ASSERT_EQ(symlink(QFile::encodeName(dir).constData(), QFile::encodeName(linkDir).constData()),
              0);
    EXPECT_FALSE(removeRequestDirectory(linkDir, base));
    // A lower-case UUID in the name does not match the upper-case form that is created, so the
    // directory is refused.
    QString lower =
        base + "/qevfs-" + QUuid::createUuid().toString(QUuid::WithoutBraces) + ".qevfs-iscsi";
    ASSERT_EQ(mkdir(QFile::encodeName(lower).constData(), 0700), 0);
    EXPECT_FALSE(removeRequestDirectory(lower, base));
    EXPECT_FALSE(removeRequestDirectory(base + "/keep.txt", base));
    // dir + "/.." resolves to base itself, which must never be removed.
    EXPECT_FALSE(removeRequestDirectory(dir + "/..", base));
    // chown to another user id needs root, so this case only runs as root; a directory owned by
    // someone else is refused and left intact.
    if (getuid() == 0) {
        auto foreign = createRequestFile(VolumeConfiguration(), "qevfs-iscsi", base);
        ASSERT_TRUE(std::holds_alternative<QString>(foreign));
        ASSERT_EQ(chown(QFile::encodeName(std::get<QString>(foreign)).constData(), 65534, 65534),
                  0);
        EXPECT_FALSE(removeRequestDirectory(std::get<QString>(foreign), base));
        EXPECT_TRUE(QFile::exists(std::get<QString>(foreign) + "/request.json"));
    }
    EXPECT_TRUE(QFile::exists(dir + "/request.json"));

    // Removal deletes the link inside the directory but not the file it points to.
    EXPECT_TRUE(removeRequestDirectory(dir, base));
    EXPECT_FALSE(QFile::exists(dir));
    EXPECT_TRUE(QFile::exists(QString::fromStdString(outside)));
}

TEST(AppVolumeText, DescribeVolumeError) {
    // Each expected text depends on the domain, on the code and, in one case, on the message text;
    // posix() codes end with "(errno N: message)".
    const QString src = "iSCSI target";
    struct Row {
        QEVFSError error;
        QString expected;
    } rows[] = {
        {QEVFSError::posix(EACCES, "denied"),
         "The iSCSI target rejected the login. Verify the Target IQN, Initiator name, target ACL, "
         "and CHAP credentials. (errno " +
             QString::number(EACCES) + ": denied)"},
        {QEVFSError::posix(-EIO, "io"),
         "The backend could not read the repository from the iSCSI target. Check the device "
         "connection before reformatting. (errno " +
             QString::number(EIO) + ": io)"},
        {QEVFSError::make(kQEVFSMountDomain, ETIMEDOUT, "boom"), "Mount failed: boom"},
        {QEVFSError::make(kQEVFSMountDomain, 1, ""), "Mount failed: "},
        {QEVFSError::posix(ENOENT, "Connection TIMED OUT"),
         "The iSCSI target did not respond while opening the repository. Check the connection and "
         "try again. (errno " +
             QString::number(ENOENT) + ": Connection TIMED OUT)"},
        {QEVFSError::posix(ECONNREFUSED, "r"),
         "The connection to the iSCSI target was lost while opening the repository. Check the "
         "target and LUN access. (errno " +
             QString::number(ECONNREFUSED) + ": r)"},
        {QEVFSError::posix(EBADMSG, "m"),
         "The iSCSI target does not contain a valid DuduzEZ repository signature. Enable Format "
         "only if this LUN may be erased. (errno " +
             QString::number(EBADMSG) + ": m)"},
        {QEVFSError::posix(EPROTO, "p"),
         "Repository or protocol validation failed while opening the iSCSI target. Preserve the "
         "device and inspect the backend log before attempting recovery. (errno " +
             QString::number(EPROTO) + ": p)"},
        {QEVFSError::make(kQEVFSConfigurationDomain, ENODEV, "module"),
         "The repository could not be opened on the iSCSI target. (errno " +
             QString::number(ENODEV) + ": module)"},
        {QEVFSError::posix(ENOSPC),
         "The iSCSI target ran out of space while opening the repository. (errno " +
             QString::number(ENOSPC) + ": " + QString::fromLocal8Bit(strerror(ENOSPC)) + ")"},
    };
    for (const Row &row : rows) {
        // The rows show how errors are sorted. A negative code such as -EIO is read as EIO. A
        // mount-domain error becomes "Mount failed: " plus its message whatever the code. A
        // message containing "TIMED OUT" in any case chooses the timeout text even when the code
        // is ENOENT. A posix() error with no message uses strerror's text.
        EXPECT_EQ(describeVolumeError(row.error, src), row.expected);
    }
    // The EACCES text changes with the source name: an "iSCSI target" gets the login text, and
    // other sources get a permission text.
    EXPECT_TRUE(describeVolumeError(QEVFSError::posix(EACCES, "d"), "disk image")
                    .startsWith("The backend does not have permission to open the disk image."));
}

TEST(AppVolumeText, RedactionNamesAndNumbers) {
    // Paths, URLs without a query and text that is not a URL are returned unchanged. Every
    // chap_secret item is redacted, and the other items keep their order.
    EXPECT_EQ(redactedResource("/tmp/qevfs-A.qevfs-iscsi"), "/tmp/qevfs-A.qevfs-iscsi");
    EXPECT_EQ(redactedResource("qevfs-iscsi://h"), "qevfs-iscsi://h");
    EXPECT_EQ(redactedResource("not a url %zz"), "not a url %zz");
    QString two = redactedResource("qevfs-iscsi://h?chap_secret=a&x=1&chap_secret=b");
    EXPECT_EQ(two, "qevfs-iscsi://h?chap_secret=%3Credacted%3E&x=1&chap_secret=%3Credacted%3E");

    // Space, ':' and '/' are each replaced by one '-', so ": " becomes "--" and the length stays
    // the same.
    EXPECT_EQ(mountPointName("Lab Disk: 1/2"), "Lab-Disk--1-2");
    EXPECT_EQ(mountPointName("a/b:c  d").size(), QString("a/b:c  d").size());

    // parseUnsignedDecimal(text, bits) takes only ASCII digits with at most one leading sign. "-0"
    // and "-000" read as 0, any other negative is refused, and with 16 bits the cap is 65535.
    struct Row {
        const char *text;
        std::optional<quint64> value;
    } rows[] = {{"3260", 3260}, {"65535", 65535}, {"0", 0},      {"+80", 80},
                {"-0", 0},      {"-000", 0},      {"65536", {}}, {"-1", {}},
                {"", {}},       {" 3260", {}},    {"3260 ", {}}, {"32a0", {}},
                {"+", {}},      {"-", {}},        {"+-1", {}},   {"٣", {}}};
    for (const Row &row : rows) {
        EXPECT_EQ(parseUnsignedDecimal(QString::fromUtf8(row.text), 16), row.value) << row.text;
    }
    EXPECT_EQ(parseUnsignedDecimal("4294967295", 32), 4294967295u);
    EXPECT_EQ(parseUnsignedDecimal("4294967296", 32), std::nullopt);
    // A value far beyond 64 bits is refused rather than wrapped.
    EXPECT_EQ(parseUnsignedDecimal("99999999999999999999999", 32), std::nullopt);
}

}  // namespace
