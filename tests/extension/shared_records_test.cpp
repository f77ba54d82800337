// The mirrored records, their conversion to the file-system layer's values,
// and the typed protection-policy document.
#include <gtest/gtest.h>

#include "qevfs_item.h"
#include "qevfs_protection_policy.h"
#include "qevfs_records.h"

namespace {

// Covers every uint8_t value: raw 0 to 7 give a kind, and 8 to 255 give none.
TEST(SharedRecords, EntryKindsFromRawValues) {
    for (int raw = 0; raw < 256; ++raw) {
        auto kind = qevfs_entry_kind_from_raw(static_cast<uint8_t>(raw));
        EXPECT_EQ(kind.has_value(), raw <= 7) << raw;
    }
    EXPECT_EQ(qevfs_item_type(QEVFSEntryKind::file), FSItemType::file);
    EXPECT_EQ(qevfs_item_type(QEVFSEntryKind::socket), FSItemType::socket);
    // The unknown kind maps forward to FSItemType::unknown. The reverse mapping on the next lines
    // has no kind for unknown and returns empty.
    EXPECT_EQ(qevfs_item_type(QEVFSEntryKind::unknown), FSItemType::unknown);
    EXPECT_EQ(qevfs_entry_kind_for_type(FSItemType::directory), QEVFSEntryKind::directory);
    EXPECT_FALSE(qevfs_entry_kind_for_type(FSItemType::unknown));
}

// Service ids are shifted up by two, and the service root becomes layer id 2 with parent 1. For
// example, {5, 0} gives file 5+2=7, and parent 0 (the root) gives 2. A parent of UINT64_MAX marks
// the root whatever the file id is, so 123 still yields 2 and 1.
TEST(SharedRecords, ServiceIdsMapToLayerIds) {
    struct row {
        uint64_t file_id, parent_id, want_file, want_parent;
    } rows[] = {
        {0, 0, 2, 1},             // the root by its id
        {0, UINT64_MAX, 2, 1},    // the root as the service reports it
        {5, 0, 7, 2},             // an item directly in the root
        {9, 5, 11, 7},            // deeper
        {123, UINT64_MAX, 2, 1},  // a root marker wins over the id
    };
    for (const auto &r : rows) {
        QEVFSItemAttrs a;
        a.entryType = QEVFSEntryKind::file;
        a.fileID = r.file_id;
        a.parentID = r.parent_id;
        // Only birthTime is set, yet backupTime and addedTime are checked against it, so both are
        // taken from birthTime: 77 s and 5 ns.
        a.birthTime = {77, 5};
        FSItemAttributes f = makeFSAttributes(a);
        EXPECT_EQ(f.fileID, r.want_file) << r.file_id;
        EXPECT_EQ(f.parentID, r.want_parent) << r.file_id;
        EXPECT_EQ(f.type, FSItemType::file);
        EXPECT_EQ(f.backupTime.tv_sec, 77);
        EXPECT_EQ(f.addedTime.tv_nsec, 5);
        // These two flags come out the same for every row, whatever the input attributes hold.
        EXPECT_TRUE(f.inhibitKernelOffloadedIO);
        EXPECT_FALSE(f.supportsLimitedXAttrs);
    }
}

// A name converts only when it is non-empty and valid UTF-8. A stray 0xff byte and an overlong
// two-byte form are both refused.
TEST(SharedRecords, FileNamesConvertOnlyWhenUsableText) {
    EXPECT_EQ(fileNameString(FSFileName("caf\xc3\xa9")), "caf\xc3\xa9");
    EXPECT_FALSE(fileNameString(FSFileName("")));
    EXPECT_FALSE(fileNameString(FSFileName("bad\xff")));
    EXPECT_FALSE(fileNameString(FSFileName("\xc0\xaf")));  // overlong "/"
    EXPECT_EQ(QEVFSBackendError({5, "gone"}).description(),
              "QEVFSBackendError(code: 5, message: gone)");
}

// Upper-case canonical text, which is what QEVFSUUID::text writes even when the parsed input was
// lower-case.
const char *RULE_ID = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

// Decoding replaces the whole policy: the enabled flag set beforehand does not survive "{}".
// Explicit nulls count as absent, and unknown keys such as "x" are skipped.
TEST(ProtectionPolicy, EmptyDocumentIsTheDefault) {
    QEVFSProtectionPolicy p;
    p.enabled = true;
    ASSERT_EQ(qevfs_protection_policy_decode("{}", &p), 0);
    EXPECT_EQ(p, QEVFSProtectionPolicy::defaultPolicy());
    ASSERT_EQ(qevfs_protection_policy_decode(
                  R"({"schema_version":null,"enabled":null,"file_rules":null,"x":[1]})", &p),
              0);
    EXPECT_EQ(p, QEVFSProtectionPolicy::defaultPolicy());
}

TEST(ProtectionPolicy, StrictReadingRefusesWhatTheServiceWouldDefault) {
    // Left without its closing brace, so each use can append further fields before closing the
    // rule.
    std::string rule =
        std::string(R"({"id":")") + RULE_ID + R"(","path":"/a","action":"encrypt","enabled":true)";
    // Every entry is a wrong type, an unknown action, a fractional version, a rule lacking a field
    // its kind needs, or an id that is not a UUID. Each one must give EINVAL rather than a
    // default.
    const char *bad[] = {
        "[]",
        "not json",
        R"({"default_action":"maybe"})",
        R"({"enabled":"true"})",
        R"({"schema_version":1.5})",
        R"({"user_rules":{}})",
        R"({"user_rules":[{"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","action":"deny","enabled":true}]})",
        R"({"application_rules":[{"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","action":"deny","enabled":true}]})",
        R"({"user_rules":[{"id":"not-a-uuid","user_name":"u","action":"deny","enabled":true}]})",
    };
    QEVFSProtectionPolicy p;
    for (const char *text : bad) {
        EXPECT_EQ(qevfs_protection_policy_decode(text, &p), EINVAL) << text;
    }
    std::string error;
    // A document nested far deeper than any policy is.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // The depth limit trips inside an unknown key too, and the error text names it.
    EXPECT_EQ(qevfs_protection_policy_decode("{\"x\":" + deep + "}", &p, &error), EINVAL);
    EXPECT_EQ(error, "nested too deeply");
    // A file rule without "recursive" (the service would read it as recursive).
    EXPECT_EQ(qevfs_protection_policy_decode("{\"file_rules\":[" + rule + "}]}", &p, &error),
              EINVAL);
    EXPECT_NE(error.find("recursive"), std::string::npos);
    // uid must fit in 32 bits unsigned. 4294967296 and -1 are refused, and 4294967295 is kept as
    // is.
    EXPECT_EQ(qevfs_protection_policy_decode(
                  "{\"file_rules\":[" + rule + ",\"recursive\":false,\"uid\":4294967296}]}", &p),
              EINVAL);
    EXPECT_EQ(qevfs_protection_policy_decode(
                  "{\"file_rules\":[" + rule + ",\"recursive\":false,\"uid\":-1}]}", &p),
              EINVAL);
    ASSERT_EQ(qevfs_protection_policy_decode(
                  "{\"file_rules\":[" + rule + ",\"recursive\":false,\"uid\":4294967295}]}", &p),
              0);
    ASSERT_EQ(p.fileRules.size(), 1u);
    EXPECT_EQ(p.fileRules[0].uid, 4294967295u);
    EXPECT_EQ(p.fileRules[0].action, QEVFSProtectionAction::encrypt);
}

TEST(ProtectionPolicy, EncodesInFixedOrderAndRoundTrips) {
    // Parsing accepts lower-case text.
    auto id = QEVFSUUID::parse("6f9619ff-8b86-d011-b42d-00c04fc964ff");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->text(), RULE_ID);
    QEVFSProtectionPolicy p;
    p.schemaVersion = 3;
    p.enabled = true;
    p.defaultAction = QEVFSProtectionAction::deny;
    p.userRules.push_back({*id, "alice", 501u, QEVFSProtectionAction::encrypt, true});
    p.applicationRules.push_back({*id, "local.app", std::nullopt, "App \"quoted\" \u00e9",
                                  QEVFSProtectionAction::bypass, false});
    p.fileRules.push_back({*id, "/data", true, QEVFSProtectionAction::encrypt, std::nullopt,
                           std::nullopt, std::nullopt, std::nullopt, true});
    p.defaultFileAction = QEVFSProtectionAction::encrypt;
    std::string text = qevfs_protection_policy_encode(p);
    // schema_version is the first key, right after the opening brace at offset 0.
    EXPECT_EQ(text.find("\"schema_version\""), 1u);
    EXPECT_LT(text.find("\"enabled\""), text.find("\"default_action\""));
    EXPECT_LT(text.find("\"file_rules\""), text.find("\"default_file_action\""));
    // Absent optional fields are left out, not written as null.
    EXPECT_EQ(text.find("null"), std::string::npos);
    // The application rule's unset optional field is left out entirely, so its key name never
    // appears.
    EXPECT_EQ(text.find("team_identifier"), std::string::npos);
    QEVFSProtectionPolicy back;
    // Decoding the encoded text gives back an equal policy. Equal rules hash alike, and changing
    // recursive alone changes the hash.
    ASSERT_EQ(qevfs_protection_policy_decode(text, &back), 0) << text;
    EXPECT_EQ(back, p);
    EXPECT_EQ(back.fileRules[0].hash(), p.fileRules[0].hash());
    QEVFSProtectionFileRule other = p.fileRules[0];
    other.recursive = false;
    EXPECT_NE(other.hash(), p.fileRules[0].hash());
}

TEST(ProtectionPolicy, Actions) {
    // The list holds three actions, with encrypt first. Raw names are lower-case, and from_raw
    // matches them case-sensitively, so "Deny" gives none.
    ASSERT_EQ(QEVFS_PROTECTION_ACTIONS.size(), 3u);
    EXPECT_EQ(qevfs_protection_action_raw(QEVFS_PROTECTION_ACTIONS[0]), "encrypt");
    EXPECT_EQ(qevfs_protection_action_title(QEVFSProtectionAction::bypass), "Bypass encryption");
    EXPECT_EQ(qevfs_protection_action_symbol_name(QEVFSProtectionAction::deny), "nosign");
    EXPECT_EQ(qevfs_protection_action_from_raw("deny"), QEVFSProtectionAction::deny);
    EXPECT_FALSE(qevfs_protection_action_from_raw("Deny"));
}

}  // namespace
