// Records of the initiator model: JSON form, strict reading, equality and the
// default initiator name.
#include "ISCSIInitiatorModels.h"
#include "MountedVolume.h"

#include <gtest/gtest.h>
#include <QJsonDocument>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "qt_print.h"

namespace {

// Both ids are upper-case UUID texts; kID names the record itself and kID2 fills the reference
// fields (portalID, targetID) that point at another record.
const char *kID = "0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9";
const char *kID2 = "11111111-2222-4333-8444-555555555555";

// Returns true only when fromJSON yields the record alternative of its variant; text that is not a
// JSON object parses to an empty object, so it goes through fromJSON like any other refused input.
template <typename Record>
bool decodes(const std::string &json) {
    auto r = Record::fromJSON(QJsonDocument::fromJson(QByteArray::fromStdString(json)).object());
    return std::holds_alternative<Record>(r);
}

// With both optional members unset, toJSON writes none of them; keys() comes back sorted, which is
// why the expected list is alphabetical.
TEST(AppModels, PortalWithoutOptionalsHasExactlyThreeMembers) {
    ISCSIPortal p{QUuid::createUuid(), "10.0.0.1", 3260, {}, {}};
    QJsonObject o = p.toJSON();
    EXPECT_EQ(o.keys(), (QStringList{"address", "id", "port"}));
    EXPECT_EQ(o.value("id").toString(), iscsiUUIDText(p.id));
    // The id is written in upper case, so the text must equal its own upper-cased form.
    EXPECT_EQ(o.value("id").toString(), o.value("id").toString().toUpper());
    auto back = ISCSIPortal::fromJSON(o);
    ASSERT_TRUE(std::holds_alternative<ISCSIPortal>(back));
    EXPECT_EQ(std::get<ISCSIPortal>(back), p);
}

TEST(AppModels, ConnectionRoundTripsWithAndWithoutOptionals) {
    // The window 4294967295 is the largest 32-bit value, so the round trip also covers the top of
    // its range; the four trailing optionals start absent.
    ISCSIConnection c{QUuid::createUuid(),
                      QUuid::createUuid(),
                      "Lab",
                      "iqn.x:y",
                      7,
                      true,
                      4294967295u,
                      {},
                      {},
                      {},
                      {}};
    // Seven members means the four absent optionals are left out, not written as null.
    EXPECT_EQ(c.toJSON().size(), 7);
    auto back = ISCSIConnection::fromJSON(c.toJSON());
    ASSERT_TRUE(std::holds_alternative<ISCSIConnection>(back));
    EXPECT_EQ(std::get<ISCSIConnection>(back), c);

    // The user name mixes a quote, a slash and a non-ASCII letter so that escaping is exercised
    // through real text.
    c.chapUsername = "user \"ü\"/x";
    // A fraction with this many digits only compares equal after the text trip if the writer emits
    // enough digits for the parser to rebuild the same double.
    c.lastUsed = 797000123.456789012;
    c.mountPoint = "/media/iSCSI-Lab";
    c.requestPath = "/tmp/qevfs-X.qevfs-iscsi";
    // Going through compact text, not object to object, makes both the writer and the parser take
    // part.
    QByteArray text = QJsonDocument(c.toJSON()).toJson(QJsonDocument::Compact);
    auto again = ISCSIConnection::fromJSON(QJsonDocument::fromJson(text).object());
    ASSERT_TRUE(std::holds_alternative<ISCSIConnection>(again));
    EXPECT_EQ(std::get<ISCSIConnection>(again), c);  // the date comes back exactly
}

TEST(AppModels, TargetReading) {
    // base is left open, without isFavorite or a closing brace, so each case appends its own
    // ending.
    std::string base = std::string("{\"id\":\"") + kID + "\",\"portalID\":\"" + kID2 +
                       "\",\"name\":\"iqn.t\",\"address\":\"10.0.0.1:3260,1\"";
    // A null lastFailure is read as absent.
    EXPECT_TRUE(decodes<ISCSITarget>(base + ",\"isFavorite\":false,\"lastFailure\":null}"));
    // An unknown member such as "extra" is ignored rather than refused.
    auto t = ISCSITarget::fromJSON(
        QJsonDocument::fromJson(QByteArray::fromStdString(base + ",\"isFavorite\":true,"
                                                                 "\"lastFailure\":null,"
                                                                 "\"extra\":[1]}"))
            .object());
    ASSERT_TRUE(std::holds_alternative<ISCSITarget>(t));
    EXPECT_FALSE(std::get<ISCSITarget>(t).lastFailure.has_value());
    EXPECT_TRUE(std::get<ISCSITarget>(t).isFavorite);
    EXPECT_FALSE(decodes<ISCSITarget>(base + "}"));                      // no isFavorite
    EXPECT_FALSE(decodes<ISCSITarget>(base + ",\"isFavorite\":null}"));  // null required
    EXPECT_FALSE(decodes<ISCSITarget>(base + ",\"isFavorite\":1}"));     // wrong type
    // A number for lastFailure is refused, while null is accepted.
    EXPECT_FALSE(decodes<ISCSITarget>(base + ",\"isFavorite\":false,\"lastFailure\":3}"));
}

// Ports must be JSON numbers with integral values from 0 to 65535. "1e3" passes because it parses
// to 1000; "1.5", a quoted number and a boolean are refused.
TEST(AppModels, NumbersAndUUIDsAreReadStrictly) {
    struct Row {
        const char *port;
        bool ok;
    } rows[] = {{"65535", true}, {"0", true},       {"65536", false}, {"-1", false},
                {"1.5", false},  {"\"80\"", false}, {"true", false},  {"1e3", true}};
    for (const Row &row : rows) {
        std::string json =
            std::string("{\"id\":\"") + kID + "\",\"address\":\"a\",\"port\":" + row.port + "}";
        EXPECT_EQ(decodes<ISCSIPortal>(json), row.ok) << row.port;
    }
    // A lower-case id is accepted on reading, and toJSON writes it back in upper case.
    std::string lower = std::string("{\"id\":\"") + QString(kID).toLower().toStdString() +
                        "\",\"address\":\"a\",\"port\":1}";
    auto p =
        ISCSIPortal::fromJSON(QJsonDocument::fromJson(QByteArray::fromStdString(lower)).object());
    ASSERT_TRUE(std::holds_alternative<ISCSIPortal>(p));
    EXPECT_EQ(std::get<ISCSIPortal>(p).toJSON().value("id").toString(), QString(kID));
    // Braces, missing dashes, a non-hex digit and the empty text are each refused by
    // iscsiParseUUID.
    for (const char *bad :
         {"{0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9}", "0A1B2C3D4E5F40718293A4B5C6D7E8F9",
          "0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8FG", ""}) {
        EXPECT_FALSE(iscsiParseUUID(bad).has_value()) << bad;
    }
    // Window bounds of the connection record.
    std::string conn = std::string("{\"id\":\"") + kID + "\",\"targetID\":\"" + kID2 +
                       "\",\"displayName\":\"d\",\"initiatorName\":\"i\",\"lun\":0,"
                       "\"readOnly\":false,\"reconnectWindowSeconds\":";
    // The window is bounded to 32 bits: 4294967295 passes, one more fails, and a quoted number is
    // refused.
    EXPECT_TRUE(decodes<ISCSIConnection>(conn + "4294967295}"));
    EXPECT_FALSE(decodes<ISCSIConnection>(conn + "4294967296}"));
    EXPECT_FALSE(decodes<ISCSIConnection>(conn + "\"1\"}"));
    // A date must be a number.
    std::string dated =
        std::string("{\"id\":\"") + kID + "\",\"address\":\"a\",\"port\":1,\"lastDiscovery\":";
    // Dates are plain numbers of seconds; a formatted date text is refused.
    EXPECT_TRUE(decodes<ISCSIPortal>(dated + "12.5}"));
    EXPECT_FALSE(decodes<ISCSIPortal>(dated + "\"2026-01-01\"}"));
}

TEST(AppModels, EqualityCoversEveryField) {
    ISCSIPortal a{QUuid::createUuid(), "h", 1, {}, {}};
    ISCSIPortal b = a;
    EXPECT_EQ(a, b);
    EXPECT_EQ(qHash(a), qHash(b));
    // Setting the optional to an empty QString makes it present, which compares unequal to absent.
    b.lastDiscoveryError = QString();
    EXPECT_NE(a, b);  // absent and present-but-empty differ
    a.lastDiscoveryError = "x";
    EXPECT_NE(a, b);

    // States and navigation values that carry data compare by that data, and equal values hash
    // equally.
    EXPECT_NE(ISCSITargetState::failed("a"), ISCSITargetState::failed("b"));
    EXPECT_EQ(ISCSITargetState::failed("a"), ISCSITargetState::failed("a"));
    EXPECT_NE(ISCSITargetState::connected(), ISCSITargetState::inactive());
    QUuid p1 = QUuid::createUuid(), p2 = QUuid::createUuid();
    EXPECT_NE(InitiatorNavigation::portal(p1), InitiatorNavigation::portal(p2));
    EXPECT_EQ(InitiatorNavigation::portal(p1), InitiatorNavigation::portal(p1));
    EXPECT_EQ(qHash(InitiatorNavigation::portal(p1)), qHash(InitiatorNavigation::portal(p1)));
    EXPECT_EQ(InitiatorNavigation::connected(), InitiatorNavigation::connected());
}

TEST(AppModels, SanitizedComputerName) {
    struct Row {
        QString in;
        QString out;
    } rows[] = {
        {"Anna's MacBook Pro", "anna-s-macbook-pro"},
        {"--Büro.PC--", "b-ro.pc"},
        {"a. b", "a.-b"},
        {"-.-", "mac"},
        {"Ωμέγα", "mac"},
        {QString(200, u'a'), QString(180, u'a')},
        {QString(179, u'a') + " b", QString(179, u'a') + "-"},  // cut after trimming keeps "-"
        {QString::fromUtf8("x\u212Ay"), "xky"},                 // KELVIN SIGN
        {"a--b..c", "a--b..c"},
        {"  lead", "lead"},
    };
    // The rows show that each character outside lower-case letters, digits, '.' and '-' becomes
    // '-', that runs are not merged, and that leading and trailing '-' and '.' are trimmed before
    // the cut to 180 characters, which is why 179 'a' plus " b" keeps its final '-'. A name that
    // trims to nothing becomes "mac".
    for (const Row &row : rows) {
        EXPECT_EQ(ISCSIInitiatorSettings::sanitizedComputerName(row.in), row.out)
            << row.in.toStdString();
    }
    // defaultSettings returns one shared object, so every call yields the same address.
    const auto &d = ISCSIInitiatorSettings::defaultSettings();
    EXPECT_TRUE(d.initiatorName.startsWith("iqn.2026-08.local.qevfs:"));
    EXPECT_EQ(d.reconnectWindowSeconds, 120u);
    EXPECT_EQ(&d, &ISCSIInitiatorSettings::defaultSettings());
}

}  // namespace

namespace {

// A mounted-volume record tells its observers of a field only when the value
// really changes: same text, same flag, same number, two absent values or the
// same instant notify no one.
TEST(AppMountedVolume, ObserversHearOnlyRealChanges) {
    // Two volumes built from the same values still get distinct ids.
    MountedVolume v("Lab", "qevfs-iscsi://x", "duduzez", false);
    MountedVolume twin("Lab", "qevfs-iscsi://x", "duduzez", false);
    EXPECT_NE(v.id(), twin.id());
    EXPECT_EQ(v.totalBytes(), 0u);
    EXPECT_EQ(v.freeBytes(), 0u);
    EXPECT_FALSE(v.isConnected());
    EXPECT_FALSE(v.mountPoint().has_value());
    EXPECT_FALSE(v.mountedAt().has_value());

    QStringList heard;
    // The emitter and the receiver are on the same thread, so the signal is delivered directly and
    // heard is filled before the check that follows.
    QObject::connect(&v, &MountedVolume::fieldChanged, [&](const QString &f) { heard << f; });
    const ISCSIDate when = 1700000000.123;
    struct set_case {
        const char *field;
        std::function<void()> set;
        bool notifies;
    };
    // The cases run in order and each depends on the state the previous one left behind. For
    // example, the second "/media/iSCSI-Lab" is silent because the first stored it, and QString()
    // then notifies because an empty path differs from it.
    const std::vector<set_case> cases = {
        {"displayName", [&] { v.setDisplayName("Lab"); }, false},
        {"displayName", [&] { v.setDisplayName("Lab 2"); }, true},
        {"sourcePath", [&] { v.setSourcePath("qevfs-iscsi://x"); }, false},
        {"sourcePath", [&] { v.setSourcePath("qevfs-iscsi://y"); }, true},
        {"mountPoint", [&] { v.setMountPoint(std::nullopt); }, false},
        {"mountPoint", [&] { v.setMountPoint(QString("/media/iSCSI-Lab")); }, true},
        {"mountPoint", [&] { v.setMountPoint(QString("/media/iSCSI-Lab")); }, false},
        {"mountPoint", [&] { v.setMountPoint(QString()); }, true},  // empty is present
        {"backendPlugin", [&] { v.setBackendPlugin("duduzez"); }, false},
        {"isReadOnly", [&] { v.setIsReadOnly(false); }, false},
        {"isReadOnly", [&] { v.setIsReadOnly(true); }, true},
        {"resourcePath", [&] { v.setResourcePath(QString("/tmp/r")); }, true},
        {"resourcePath", [&] { v.setResourcePath(QString("/tmp/r")); }, false},
        {"isConnected", [&] { v.setIsConnected(true); }, true},
        {"totalBytes", [&] { v.setTotalBytes(0); }, false},
        {"totalBytes", [&] { v.setTotalBytes(1); }, true},
        {"freeBytes", [&] { v.setFreeBytes(0); }, false},
        {"mountedAt", [&] { v.setMountedAt(when); }, true},
        {"mountedAt", [&] { v.setMountedAt(1700000000.123); }, false},
        // The very next instant a date can hold is another instant.
        {"mountedAt", [&] { v.setMountedAt(std::nextafter(when, 2e9)); }, true},
        {"mountedAt", [&] { v.setMountedAt(std::nullopt); }, true},
        {"mountedAt", [&] { v.setMountedAt(std::nullopt); }, false},
    };
    // SCOPED_TRACE labels a failure with its index and field, and heard is cleared so that each
    // case sees only its own notifications.
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(std::to_string(i) + " " + cases[i].field);
        heard.clear();
        cases[i].set();
        EXPECT_EQ(heard, cases[i].notifies ? QStringList{cases[i].field} : QStringList{});
    }
}

}  // namespace
