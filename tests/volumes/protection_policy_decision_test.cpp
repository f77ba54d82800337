// Decisions over the protection-policy document: per-file rules, their
// specificity, requester and user matching, defaults, and the raw reading
// rules the document format relies on.
#include "protection_policy_decision.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "protection_policy.h"
#include "support/temp_dir.h"

namespace {

// Short names for the three action codes that the decision tables expect.
constexpr uint32_t kBypass = QEVFS_PROTECTION_BYPASS;
constexpr uint32_t kEncrypt = QEVFS_PROTECTION_ENCRYPT;
constexpr uint32_t kDeny = QEVFS_PROTECTION_DENY;
// FNV-1a (32 bits) of a few texts, from the published algorithm.
constexpr uint32_t kHashOfA = 0xe40c292c;        // "a"
constexpr uint32_t kHashOfSlashA = 0x70d2182d;   // "/a"
constexpr uint32_t kHashOfSlashAB = 0xffa0fc0c;  // "/a/b"
constexpr uint32_t kHashOfDocs = 0x28eb34d2;     // "docs"

// Returns the login name of the user running the test, or an empty text if getpwuid finds no
// entry. It feeds the "user_name" cases.
std::string own_account() {
    passwd *entry = getpwuid(getuid());
    return entry != nullptr ? entry->pw_name : "";
}

// A rule object; `extra` is spliced in as it stands.
std::string rule(const std::string &path, const std::string &action,
                 const std::string &extra = "") {
    // Builds one enabled rule object. The path, the action and `extra` are all inserted unescaped,
    // so a quote in any of them goes into the JSON exactly as written.
    return R"({"enabled":true,"path":")" + path + R"(","action":")" + action + "\"" +
           (extra.empty() ? "" : "," + extra) + "}";
}

// Builds a document with schema_version 1, enabled true and the given rules joined by commas, then
// appends `tail` after the array. For example, document({rule("/a","deny")}) gives
// {"schema_version":1,"enabled":true,"file_rules":[{"enabled":true,"path":"/a","action":"deny"}]}.
std::string document(const std::vector<std::string> &rules, const std::string &tail = "") {
    std::string out = R"({"schema_version":1,"enabled":true,"file_rules":[)";
    for (size_t i = 0; i < rules.size(); ++i) {
        out += (i == 0 ? "" : ",") + rules[i];
    }
    return out + "]" + (tail.empty() ? "" : "," + tail) + "}";
}

// One row of the per-file table. `action` and `protection_class` are the expected decision for
// `path` under `document`.
struct FileCase {
    const char *name;
    std::string document;
    std::string path;
    const char *config;  // nullptr: none
    uint32_t action;
    uint32_t protection_class;
};

// The protection class is expected to be nonzero only for encrypt decisions. It is the hash of the
// rule's id, or of its path when there is no id, or QEVFS_PROTECTION_DEFAULT_CLASS when the
// default decides. Bypass and deny carry 0.
TEST(ProtectionPolicyDecision, PerFileDecisionTable) {
    const std::string me = own_account();
    const uint32_t uid = static_cast<uint32_t>(getuid());
    const char *bundle_config = R"({"requesting_bundle_id":"com.x.app","requesting_team_id":"T1"})";
    const std::vector<FileCase> cases = {
        {"empty document", "", "/a", nullptr, kBypass, 0},
        {"enabled missing", R"({"file_rules":[{"path":"/a","action":"encrypt"}]})", "/a", nullptr,
         kBypass, 0},
        {"switched off", R"({"enabled":false,"file_rules":[)" + rule("/a", "encrypt") + "]}", "/a",
         nullptr, kBypass, 0},
        {"a rule's enabled standing first switches the document",
         R"({"file_rules":[{"enabled":true,"path":"/a","action":"encrypt"}],"enabled":false})",
         "/a", nullptr, kEncrypt, kHashOfSlashA},
        {"rule without id hashes its path", document({rule("/a", "encrypt")}), "/a", nullptr,
         kEncrypt, kHashOfSlashA},
        {"rule id is hashed", document({rule("/a", "encrypt", R"("id":"docs")")}), "/a/x", nullptr,
         kEncrypt, kHashOfDocs},
        {"recursive by default covers below", document({rule("/a", "encrypt")}), "/a/b/c", nullptr,
         kEncrypt, kHashOfSlashA},
        {"not a prefix at a name boundary", document({rule("/a", "encrypt")}), "/ab", nullptr,
         kBypass, 0},
        {"recursive false: only the exact path",
         document({rule("/a", "encrypt", R"("recursive":false)")}), "/a/b", nullptr, kBypass, 0},
        {"recursive false: the exact path",
         document({rule("/a", "encrypt", R"("recursive":false)")}), "/a", nullptr, kEncrypt,
         kHashOfSlashA},
        {"root rule covers everything", document({rule("/", "deny")}), "/x/y", nullptr, kDeny, 0},
        {"trailing slash stays part of the rule", document({rule("/a/", "deny")}), "/a/b", nullptr,
         kBypass, 0},
        {"trailing slash: the path itself", document({rule("/a/", "deny")}), "/a/", nullptr, kDeny,
         0},
        {"letter case counts", document({rule("/A", "deny")}), "/a", nullptr, kBypass, 0},
        {"longer rule wins whatever the order",
         document({rule("/a/b", "encrypt"), rule("/a", "deny")}), "/a/b/c", nullptr, kEncrypt,
         kHashOfSlashAB},
        {"equal rules: the later decides",
         document({rule("/a", "deny"), rule("/a", "encrypt", R"("id":"a")")}), "/a/x", nullptr,
         kEncrypt, kHashOfA},
        {"disabled rule ignored", document({R"({"enabled":false,"path":"/a","action":"deny"})"}),
         "/a", nullptr, kBypass, 0},
        {"relative rule path ignored", document({rule("a", "deny")}), "/a", nullptr, kBypass, 0},
        {"uid of another user",
         document({rule("/a", "deny", R"("uid":)" + std::to_string(uid + 1))}), "/a", nullptr,
         kBypass, 0},
        {"own uid", document({rule("/a", "deny", R"("uid":)" + std::to_string(uid))}), "/a",
         nullptr, kDeny, 0},
        {"quoted uid counts as absent", document({rule("/a", "deny", R"("uid":"12345")")}), "/a",
         nullptr, kDeny, 0},
        {"negative uid counts as absent", document({rule("/a", "deny", R"("uid":-5)")}), "/a",
         nullptr, kDeny, 0},
        {"own user name", document({rule("/a", "deny", R"("user_name":")" + me + "\"")}), "/a",
         nullptr, kDeny, 0},
        {"other user name", document({rule("/a", "deny", R"("user_name":"nobody-else-here")")}),
         "/a", nullptr, kBypass, 0},
        {"bundle rule without a requester",
         document({rule("/a", "deny", R"("bundle_identifier":"com.x.app")")}), "/a", nullptr,
         kBypass, 0},
        {"bundle rule with the requester",
         document({rule("/a", "deny", R"("bundle_identifier":"com.x.app")")}), "/a", bundle_config,
         kDeny, 0},
        {"team rule with another team", document({rule("/a", "deny", R"("team_identifier":"T2")")}),
         "/a", bundle_config, kBypass, 0},
        {"requester named only inside another value does not count",
         document({rule("/a", "deny", R"("bundle_identifier":"com.x.app")")}), "/a",
         R"({"image_path":"\"requesting_bundle_id\":\"com.x.app\""})", kBypass, 0},
        {"default encrypt", document({}, R"("default_file_action":"encrypt")"), "/z", nullptr,
         kEncrypt, QEVFS_PROTECTION_DEFAULT_CLASS},
        {"default deny", document({}, R"("default_file_action":"deny")"), "/z", nullptr, kDeny, 0},
        {"action in another case is bypass", document({rule("/a", "Encrypt")}), "/a", nullptr,
         kBypass, 0},
        {"action with a space is bypass", document({rule("/a", "encrypt ")}), "/a", nullptr,
         kBypass, 0},
        {"file_rules not an array takes the next one",
         R"({"enabled":true,"file_rules":7,"other":[{"enabled":true,"path":"/a","action":"deny"}]})",
         "/a", nullptr, kDeny, 0},
        {"an undelimitable object ends the scan, keeping earlier rules",
         R"({"enabled":true,"file_rules":[{"enabled":true,"path":"/a","action":"deny"},{"enabled":true,"path":"/a/b" ]})",
         "/a/b", nullptr, kDeny, 0},
        {"escaped quote in a path",
         document({R"({"enabled":true,"path":"/a\"b","action":"deny"})"}), "/a\"b", nullptr, kDeny,
         0},
        {"unicode escape makes the path unreadable",
         document({R"({"enabled":true,"path":"/\u0061","action":"deny"})"}), "/a", nullptr, kBypass,
         0},
    };
    for (const FileCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Both fields start at 99, so a field that resolve does not write is caught even where the
        // expected value is 0.
        qevfs_protection_decision decision{99, 99};
        // Every row returns 0. Documents that are empty, switched off or partly unreadable still
        // produce a decision, not an error.
        ASSERT_EQ(0, qevfs_protection_policy_resolve_file_json(c.document.c_str(), c.path.c_str(),
                                                               c.config, uid, &decision));
        EXPECT_EQ(c.action, decision.action);
        EXPECT_EQ(c.protection_class, decision.protection_class);
    }
}

// The file form returns EINVAL for a null document, a null or relative path, or a null output. The
// requester form returns EINVAL for a null document or a null output.
TEST(ProtectionPolicyDecision, ArgumentErrors) {
    qevfs_protection_decision decision{};
    EXPECT_EQ(EINVAL,
              qevfs_protection_policy_resolve_file_json(nullptr, "/a", nullptr, 0, &decision));
    EXPECT_EQ(EINVAL, qevfs_protection_policy_resolve_file_json("{}", "a", nullptr, 0, &decision));
    EXPECT_EQ(EINVAL,
              qevfs_protection_policy_resolve_file_json("{}", nullptr, nullptr, 0, &decision));
    EXPECT_EQ(EINVAL, qevfs_protection_policy_resolve_file_json("{}", "/a", nullptr, 0, nullptr));
    uint32_t action = 0;
    EXPECT_EQ(EINVAL, qevfs_protection_policy_resolve_json(nullptr, nullptr, 0, &action));
    EXPECT_EQ(EINVAL, qevfs_protection_policy_resolve_json("{}", nullptr, 0, nullptr));
    // A document or configuration nested far deeper than any is refused, not
    // read as one without rules.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // Both the document and the config bury a 100000-deep bracket nesting in member "x". Either
    // one must make every form return EINVAL, not be read as a text with no rules.
    const std::string document = R"({"enabled":true,"default_action":"deny","x":)" + deep + "}";
    const std::string config = R"({"requesting_bundle_id":"com.x.app","x":)" + deep + "}";
    const char *enabled =
        R"({"enabled":true,"default_action":"deny","default_file_action":"deny"})";
    EXPECT_EQ(EINVAL, qevfs_protection_policy_resolve_file_json(document.c_str(), "/a", nullptr, 0,
                                                                &decision));
    EXPECT_EQ(EINVAL, qevfs_protection_policy_resolve_file_json(enabled, "/a", config.c_str(), 0,
                                                                &decision));
    EXPECT_EQ(EINVAL, qevfs_protection_policy_resolve_json(document.c_str(), nullptr, 0, &action));
    EXPECT_EQ(EINVAL, qevfs_protection_policy_resolve_json(enabled, config.c_str(), 0, &action));
    // The same enabled document with an empty config resolves to deny, which shows that the EINVAL
    // cases above come from the nesting depth and not from the document itself.
    EXPECT_EQ(0, qevfs_protection_policy_resolve_json(enabled, "{}", 0, &action));
    EXPECT_EQ(uint32_t{QEVFS_PROTECTION_DENY}, action);
}

// Resolves a decision for a requester, not a path. Application rules are checked before user
// rules. A team mismatch leaves the application rule unmatched, and with no default_action the
// result is bypass. An empty rule bundle matches a missing requester.
TEST(ProtectionPolicyDecision, RequesterDecisionTable) {
    const uint32_t uid = static_cast<uint32_t>(getuid());
    const std::string me = own_account();
    const char *app = R"({"requesting_bundle_id":"com.x.app","requesting_team_id":"T1"})";
    struct Case {
        const char *name;
        std::string document;
        const char *config;
        uint32_t action;
    };
    const std::vector<Case> cases = {
        {"switched off", R"({"enabled":false,"default_action":"deny"})", app, kBypass},
        {"default", R"({"enabled":true,"default_action":"deny"})", app, kDeny},
        {"application rule",
         R"({"enabled":true,"application_rules":[{"enabled":true,"bundle_identifier":"com.x.app","action":"encrypt"}],"default_action":"deny"})",
         app, kEncrypt},
        {"application rule of another team",
         R"({"enabled":true,"application_rules":[{"enabled":true,"bundle_identifier":"com.x.app","team_identifier":"T9","action":"encrypt"}]})",
         app, kBypass},
        {"empty rule bundle equals an absent requester",
         R"({"enabled":true,"application_rules":[{"enabled":true,"bundle_identifier":"","action":"deny"}]})",
         nullptr, kDeny},
        {"user rule by uid",
         R"({"enabled":true,"user_rules":[{"enabled":true,"uid":)" + std::to_string(uid) +
             R"(,"action":"deny"}]})",
         nullptr, kDeny},
        {"user rule by name",
         R"({"enabled":true,"user_rules":[{"enabled":true,"user_name":")" + me +
             R"(","action":"encrypt"}]})",
         nullptr, kEncrypt},
        {"application rule decides before user rules",
         R"({"enabled":true,"application_rules":[{"enabled":true,"bundle_identifier":"com.x.app","action":"bypass"}],"user_rules":[{"enabled":true,"uid":)" +
             std::to_string(uid) + R"(,"action":"deny"}]})",
         app, kBypass},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at 99 so that a call that never writes the action fails the comparison.
        uint32_t action = 99;
        ASSERT_EQ(0,
                  qevfs_protection_policy_resolve_json(c.document.c_str(), c.config, uid, &action));
        EXPECT_EQ(c.action, action);
    }
}

// The loading forms read the stored document afresh on every call, from
// several threads at once.
TEST(ProtectionPolicyDecision, LoadingFormsReadTheStoredDocumentEachTime) {
    // The loading forms read whatever qevfs_protection_policy_save stored under the data home.
    // With nothing saved yet, the first call returns 0 with a bypass decision.
    qevfs_test::TempDir home;
    ASSERT_EQ(0, setenv("XDG_DATA_HOME", home.path().c_str(), 1));
    qevfs_protection_decision decision{};
    EXPECT_EQ(0, qevfs_protection_policy_resolve_file("/a", nullptr, 0, &decision));
    EXPECT_EQ(kBypass, decision.action);

    // Eight threads resolve /a/b at the same time. Each writes only its own slot of `seen`, and a
    // slot stays 99 if that thread's call failed, which the checks below then catch.
    ASSERT_EQ(0, qevfs_protection_policy_save(document({rule("/a", "deny")}).c_str()));
    std::vector<std::thread> threads;
    std::vector<uint32_t> seen(8, 99);
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] {
            qevfs_protection_decision d{};
            if (qevfs_protection_policy_resolve_file("/a/b", nullptr, 0, &d) == 0) {
                seen[i] = d.action;
            }
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    for (uint32_t action : seen) {
        EXPECT_EQ(kDeny, action);
    }
    // Saving a new document changes the very next decision, so the first document's deny is not
    // kept between calls.
    ASSERT_EQ(0, qevfs_protection_policy_save(document({rule("/a", "encrypt")}).c_str()));
    EXPECT_EQ(0, qevfs_protection_policy_resolve_file("/a/b", nullptr, 0, &decision));
    EXPECT_EQ(kEncrypt, decision.action);
    uint32_t action = 99;
    // The stored document has only file rules and no default_action, so the requester form
    // resolves to bypass.
    EXPECT_EQ(0, qevfs_protection_policy_resolve(nullptr, 0, &action));
    EXPECT_EQ(kBypass, action);
    unsetenv("XDG_DATA_HOME");
}

}  // namespace
