// Resource URLs of iSCSI volumes and the configuration they give.
#include <gtest/gtest.h>

#include "qevfs_resource_url.h"

namespace {

// Carries only the three required items. The host "h1" and the path "/ignored" never reach the
// config. The target name is percent-encoded, so the test can check it is decoded, %3A becoming
// ":".
const std::string BASE =
    "qevfs-iscsi://h1/ignored?initiator_name=iqn.2026-01.local:i&target_name=iqn.t%3Aone"
    "&target_address=127.0.0.1";

// With read_only passed as true and only the three required items given, the config holds exactly
// ten keys. Every optional number takes its default, and no CHAP key appears at all.
TEST(ResourceURL, RequiredItemsAndDefaults) {
    nlohmann::json c;
    ASSERT_EQ(qevfs_iscsi_url_config(BASE, true, &c), 0);
    EXPECT_EQ(c["block_type"], "iscsi");
    EXPECT_EQ(c["initiator_name"], "iqn.2026-01.local:i");
    EXPECT_EQ(c["target_name"], "iqn.t:one");
    EXPECT_EQ(c["target_address"], "127.0.0.1");
    EXPECT_EQ(c["target_port"], 3260);
    EXPECT_EQ(c["lun"], 0);
    EXPECT_EQ(c["timeout_ms"], 30000);
    EXPECT_EQ(c["reconnect_window_ms"], 120000);
    EXPECT_EQ(c["max_receive_data_segment_length"], 262144);
    EXPECT_EQ(c["read_only"], true);
    EXPECT_FALSE(c.contains("chap_username"));
    EXPECT_FALSE(c.contains("chap_secret"));
    EXPECT_EQ(c.size(), 10u);
}

// Each suffix is appended to BASE. A null key means the URL must be refused with EINVAL; otherwise
// that one key must hold want. An empty target_port is refused, while an empty timeout_ms falls
// back to 30000. "32%2060" decodes to text with a space and is refused.
TEST(ResourceURL, ItemRules) {
    struct row {
        std::string suffix;
        const char *key;  // nullptr: refused
        int64_t want;
    } rows[] = {
        {"&target_port=+3260", "target_port", 3260},
        {"&target_port=65535", "target_port", 65535},
        {"&target_port=0", nullptr, 0},
        {"&target_port=65536", nullptr, 0},
        {"&target_port=", nullptr, 0},
        {"&target_port=32%2060", nullptr, 0},
        {"&lun=7", "lun", 7},
        {"&lun=65535", "lun", 65535},
        {"&lun", "lun", 0},  // no "=": not given
        {"&lun=-1", nullptr, 0},
        {"&lun=70000", nullptr, 0},  // would be cut to 16 bits
        {"&lun=1x", nullptr, 0},
        {"&timeout_ms=5000", "timeout_ms", 5000},
        {"&timeout_ms=", "timeout_ms", 30000},
        {"&timeout_ms=abc", nullptr, 0},
        {"&timeout_ms=-5", nullptr, 0},  // would wrap to a huge time-out
        {"&timeout_ms=4294967296", nullptr, 0},
        {"&reconnect_window_ms=-1", nullptr, 0},
        {"&reconnect_window_ms=9", "reconnect_window_ms", 9},
        {"&max_receive_data_segment_length=8192", "max_receive_data_segment_length", 8192},
        {"&max_receive_data_segment_length=x", nullptr, 0},
        {"&lun=3&lun=4", "lun", 4},  // the last wins
    };
    for (const auto &r : rows) {
        nlohmann::json c;
        int rc = qevfs_iscsi_url_config(BASE + r.suffix, false, &c);
        if (!r.key) {
            EXPECT_EQ(rc, EINVAL) << r.suffix;
            continue;
        }
        ASSERT_EQ(rc, 0) << r.suffix;
        EXPECT_EQ(c[r.key], r.want) << r.suffix;
    }
}

// Each one is refused. The reasons are a wrong scheme, no host, a missing or empty required item,
// a key in the wrong case (which then counts as missing), a broken percent escape, any chap_secret
// (even an empty one), and text that is not a URL.
TEST(ResourceURL, RefusedURLs) {
    const std::string refused[] = {
        "http://h1/?initiator_name=i&target_name=t&target_address=a",
        "qevfs-iscsi:///?initiator_name=i&target_name=t&target_address=a",  // no host
        "qevfs-iscsi://h1/?initiator_name=i&target_name=t",
        "qevfs-iscsi://h1/?initiator_name=i&target_name=&target_address=a",
        "qevfs-iscsi://h1/?initiator_name=i&Target_Name=t&target_address=a",
        "qevfs-iscsi://h1/?initiator_name=i&target_name=t%zz&target_address=a",
        // A secret in the mount source would show in the mount table.
        BASE + "&chap_username=u&chap_secret=s3cret",
        BASE + "&chap_secret=",
        "not a url",
    };
    for (const auto &url : refused) {
        nlohmann::json c;
        EXPECT_EQ(qevfs_iscsi_url_config(url, false, &c), EINVAL) << url;
    }
}

TEST(ResourceURL, SchemeCaseUserNameAndHost) {
    nlohmann::json c;
    std::string url = "QEVFS-ISCSI://other-host:99" + BASE.substr(BASE.find('/', 15)) +
                      "&chap_username=&target_name=iqn.later";
    ASSERT_EQ(qevfs_iscsi_url_config(url, false, &c), 0) << url;
    EXPECT_EQ(c["target_name"], "iqn.later");
    EXPECT_FALSE(c.contains("chap_username"));
    // A user name given without a secret is accepted and copied through.
    ASSERT_EQ(qevfs_iscsi_url_config(BASE + "&chap_username=joe", false, &c), 0);
    EXPECT_EQ(c["chap_username"], "joe");
    // The split lower-cases the scheme and keeps the port out of the host.
    auto parts = qevfs_url_split(url);
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->scheme, "qevfs-iscsi");
    EXPECT_EQ(parts->host, "other-host");
    EXPECT_EQ(parts->path, "/ignored");
    EXPECT_TRUE(qevfs_is_iscsi_url("Qevfs-Iscsi://x"));
    // The scheme must open the text; finding it later in the string does not count.
    EXPECT_FALSE(qevfs_is_iscsi_url("/tmp/qevfs-iscsi://x"));
}

}  // namespace
