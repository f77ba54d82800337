// The duduzez volume configuration: every key's defaults, limits and refusals
// in one table, read as JSON so that no value can pose as a key.
#include "plugins/duduzez_config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

// These are the top-level keys of a minimal valid iSCSI configuration, without braces, so cases
// can wrap them and add keys inside one object.
const std::string kIscsi =
    R"("block_type":"iscsi","initiator_name":"iqn.2026-01.test:init","target_name":"iqn.2026-01.test:t","target_address":"127.0.0.1")";

// Arrays nested `depth` deep.
std::string nest(size_t depth) {
    // For example, nest(3) gives "[[[]]]": depth opening brackets, then as many closing ones.
    return std::string(depth, '[') + std::string(depth, ']');
}

// expected is the errno code duduzez_config_read must return for text, where 0 means accepted.
struct Case {
    const char *name;
    std::string text;
    int expected;
};

// EINVAL marks malformed JSON or a mistyped or out-of-range value, ENOENT a missing required key,
// and ENAMETOOLONG a length past its bound. ENOTSUP marks a value that is understood but not
// supported, EACCES XTS without a password, and EROFS format together with read-only.
TEST(DuduzezConfig, RefusalTable) {
    // Too long: a block type of 32 characters, a path of 1024 ('/' plus 1023), a password of 4097
    // bytes, a CHAP secret of 256. 2147483648 exceeds int. In the XTS-with-legacy pair, a missing
    // password gives EACCES first; with one, the legacy conflict gives EINVAL. nest(32) under the
    // object makes 33 levels, one past the bound; 100000-deep nesting is refused alone, under an
    // unknown key and as the password.
    const std::vector<Case> cases = {
        {"not JSON", "block_type=image", EINVAL},
        {"not an object", R"(["image_path","/x"])", EINVAL},
        {"a key named twice", R"({"image_path":"/x","format":false,"format":true})", EINVAL},
        {"image without path", "{}", ENOENT},
        {"unknown block type", R"({"block_type":"disk","image_path":"/x"})", EINVAL},
        {"block type too long", R"({"block_type":")" + std::string(32, 'i') + "\"}", ENAMETOOLONG},
        {"path not a string", R"({"image_path":7})", EINVAL},
        {"path too long", R"({"image_path":"/)" + std::string(1023, 'p') + "\"}", ENAMETOOLONG},
        {"path with a unicode escape", R"({"image_path":"/tmp/\u0041"})", EINVAL},
        {"path with an unknown escape", R"({"image_path":"/tmp/\q"})", EINVAL},
        {"descriptor out of range", R"({"image_path":"/x","image_fd":2147483648})", EINVAL},
        {"descriptor negative", R"({"image_path":"/x","image_fd":-1})", EINVAL},
        {"unknown encryption", R"({"image_path":"/x","repository_encryption":"aes"})", ENOTSUP},
        {"XTS without password", R"({"image_path":"/x","repository_encryption":"header_xts_v1"})",
         EACCES},
        {"XTS without password, legacy too",
         R"({"image_path":"/x","repository_encryption":"header_xts_v1","legacy_repository_encryption":true})",
         EACCES},
        {"XTS with legacy",
         R"({"image_path":"/x","repository_encryption":"header_xts_v1","repository_password":"pw","legacy_repository_encryption":true})",
         EINVAL},
        {"empty password", R"({"image_path":"/x","repository_password":""})", EINVAL},
        {"password too long",
         R"({"image_path":"/x","repository_password":")" + std::string(4097, 'w') + "\"}",
         ENAMETOOLONG},
        {"short hex key",
         R"({"image_path":"/x","legacy_repository_encryption":true,"encryption_key":"abcd"})",
         EINVAL},
        {"non-hex key",
         R"({"image_path":"/x","legacy_repository_encryption":true,"encryption_key":")" +
             std::string(63, 'a') + "g\"}",
         EINVAL},
        {"format read-only", R"({"image_path":"/x","format":true,"read_only":true})", EROFS},
        {"iSCSI without initiator", R"({"block_type":"iscsi","target_name":"t"})", ENOENT},
        {"iSCSI legacy", "{" + kIscsi + R"(,"legacy_repository_encryption":true})", ENOTSUP},
        {"bad address",
         R"({"block_type":"iscsi","initiator_name":"i","target_name":"t","target_address":"300.1.1.1"})",
         EINVAL},
        {"address with leading zeros",
         R"({"block_type":"iscsi","initiator_name":"i","target_name":"t","target_address":"127.000.000.001"})",
         EINVAL},
        {"address too long",
         R"({"block_type":"iscsi","initiator_name":"i","target_name":"t","target_address":"127.0.0.1.1.1.1.1"})",
         ENAMETOOLONG},
        {"LUN above 16 bits", "{" + kIscsi + R"(,"lun":65536})", EINVAL},
        {"port above 16 bits", "{" + kIscsi + R"(,"target_port":70000})", EINVAL},
        {"port negative", "{" + kIscsi + R"(,"target_port":-1})", EINVAL},
        {"port as text", "{" + kIscsi + R"(,"target_port":"3260"})", EINVAL},
        {"port fractional", "{" + kIscsi + R"(,"target_port":3260.5})", EINVAL},
        {"time-out above 32 bits", "{" + kIscsi + R"(,"timeout_ms":4294967296})", EINVAL},
        {"CHAP user without secret", "{" + kIscsi + R"(,"chap_username":"u"})", EINVAL},
        {"CHAP secret too long",
         "{" + kIscsi + R"(,"chap_username":"u","chap_secret":")" + std::string(256, 's') + "\"}",
         ENAMETOOLONG},
        {"unknown provider", R"({"image_path":"/x","file_protection_provider":"other"})", ENOTSUP},
        {"provider not a string", R"({"image_path":"/x","file_protection_provider":1})", EINVAL},
        {"nested past the bound", R"({"image_path":"/x","extra":)" + nest(32) + "}", EINVAL},
        {"nested 100000 deep under an unknown key",
         R"({"image_path":"/x","extra":)" + nest(100000) + "}", EINVAL},
        {"nested 100000 deep as the password",
         R"({"image_path":"/x","repository_password":)" + nest(100000) + "}", EINVAL},
        {"nested 100000 deep alone", nest(100000), EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a zeroed config, so no earlier success can leave password_given
        // set.
        duduzez_config config{};
        EXPECT_EQ(c.expected, duduzez_config_read(c.text.c_str(), &config));
        EXPECT_EQ(0, config.password_given);  // wiped after a failure
    }
}

TEST(DuduzezConfig, NestingUpToTheBoundAndBracketsInsideStrings) {
    duduzez_config config{};
    // The object is the first of 32 levels.
    EXPECT_EQ(0, duduzez_config_read((R"({"image_path":"/x","extra":)" + nest(31) + "}").c_str(),
                                     &config));
    // The password is a thousand '[' followed by an escaped quote and two braces. Inside a string,
    // brackets must not count as nesting, and the escaped quote must not end the string.
    const std::string password = std::string(1000, '[') + R"(\"{{)";
    ASSERT_EQ(0, duduzez_config_read(
                     (R"({"image_path":"/x","repository_password":")" + password + "\"}").c_str(),
                     &config));
    EXPECT_EQ(1, config.password_given);
}

TEST(DuduzezConfig, ImageDefaultsAndValues) {
    duduzez_config config{};
    ASSERT_EQ(0, duduzez_config_read(R"({"image_path":"/tmp/a\/b\"c\\d\te"})", &config));
    EXPECT_EQ(0, config.is_iscsi);
    EXPECT_STREQ("/tmp/a/b\"c\\d\te", config.image_path);
    EXPECT_EQ(-1, config.image_fd);
    // All five flags default to zero; OR-ing them checks them at once.
    EXPECT_EQ(
        0, config.read_only | config.format | config.legacy | config.xts | config.file_protection);

    ASSERT_EQ(0, duduzez_config_read(
                     R"({"block_type":"image","image_path":"/x","image_fd":7,"read_only":true,
                         "repository_encryption":"header_xts_v1","repository_password":"pässword",
                         "file_protection_provider":"ferrow"})",
                     &config));
    EXPECT_EQ(7, config.image_fd);
    EXPECT_EQ(1, config.read_only);
    EXPECT_EQ(1, config.xts);
    EXPECT_EQ(1, config.password_given);
    EXPECT_EQ(1, config.file_protection);
    uint8_t expected[32];
    // With XTS and a password, the master key is the SHA-256 of the password's UTF-8 bytes,
    // non-ASCII letters included.
    SHA256(reinterpret_cast<const uint8_t *>("pässword"), std::strlen("pässword"), expected);
    EXPECT_EQ(0, std::memcmp(expected, config.master_key, 32));
    // The wipe releases the secret fields read above.
    duduzez_config_wipe(&config);
}

// Only top-level keys count: a value that spells a key, or a key inside
// another object, never turns into that key (a "format" read from a CHAP user
// name would erase the unit).
TEST(DuduzezConfig, ValuesNeverBecomeKeys) {
    // In turn: "format" as a CHAP user's value, key-like text inside a string, the key in a nested
    // object, the string "true", the number 1, and the key written with a unicode escape.
    const char *texts[] = {
        R"({"image_path":"/x","chap_username":"format"})",
        R"({"image_path":"/x","note":"\"format\":true,\"read_only\":false"})",
        R"({"image_path":"/x","nested":{"format":true}})",
        R"({"image_path":"/x","format":"true"})",
        R"({"image_path":"/x","format":1})",
        R"({"image_path":"/x","\u0066ormat":true})",
    };
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        duduzez_config config{};
        // Each text is accepted, and format stays 0 in every one.
        ASSERT_EQ(0, duduzez_config_read(text, &config));
        EXPECT_EQ(0, config.format);
    }
}

TEST(DuduzezConfig, IscsiDefaultsLimitsAndSecrets) {
    duduzez_config config{};
    // The defaults are port 3260, LUN 0, 120000 ms for both time-out and reconnect window, a
    // 262144-byte receive segment and no CHAP. The address is stored in network byte order, hence
    // the comparison with htonl.
    ASSERT_EQ(0, duduzez_config_read(("{" + kIscsi + "}").c_str(), &config));
    EXPECT_EQ(1, config.is_iscsi);
    EXPECT_EQ(3260, config.target_port);
    EXPECT_EQ(0, config.lun);
    EXPECT_EQ(120000u, config.timeout_ms);
    EXPECT_EQ(262144u, config.max_receive_data_segment_length);
    EXPECT_EQ(120000u, config.reconnect_window_ms);
    EXPECT_EQ(0, config.has_chap);
    EXPECT_EQ(htonl(0x7f000001), config.target_address_be);

    // The top values are accepted: 65535 for LUN and port, 4294967295 ms, a 255-byte CHAP secret.
    // An image_path of 7 passes in an iSCSI configuration, although a non-string path is refused
    // for an image.
    ASSERT_EQ(0, duduzez_config_read(("{" + kIscsi +
                                      R"(,"lun":65535,"target_port":65535,"timeout_ms":4294967295,
                                         "chap_username":"u","chap_secret":")" +
                                      std::string(255, 's') + R"(","image_path":7})")
                                         .c_str(),
                                     &config));
    EXPECT_EQ(65535, config.lun);
    EXPECT_EQ(65535, config.target_port);
    EXPECT_EQ(4294967295u, config.timeout_ms);
    EXPECT_EQ(1, config.has_chap);
    EXPECT_EQ(255u, std::strlen(config.chap_secret));
    char id[DUDUZEZ_SOURCE_ID_SIZE];
    ASSERT_EQ(0, duduzez_derive_iscsi_source_identifier(&config, id));
    // The iSCSI identity joins address, port, target name and LUN with colons; the target name
    // keeps its own colons.
    EXPECT_STREQ("iscsi:127.0.0.1:65535:iqn.2026-01.test:t:65535", id);
    duduzez_config_wipe(&config);
}

TEST(DuduzezConfig, LegacyKeyFromHexOrStore) {
    // Sixty-four hex digits in mixed case give 32 bytes. Byte 10 is the pair "AA" (digits 20 and
    // 21), and byte 31 is the final "ff".
    const std::string key = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";
    duduzez_config config{};
    ASSERT_EQ(0,
              duduzez_config_read(
                  (R"({"image_path":"/x","legacy_repository_encryption":true,"encryption_key":")" +
                   key + "\"}")
                      .c_str(),
                  &config));
    EXPECT_EQ(1, config.key_given);
    EXPECT_EQ(0x00, config.region_key[0]);
    EXPECT_EQ(0xAA, config.region_key[10]);
    EXPECT_EQ(0xff, config.region_key[31]);
    // Longer or non-string values are left to the key store.
    for (const std::string &value : {"\"" + key + "0\"", std::string("12")}) {
        ASSERT_EQ(
            0, duduzez_config_read(
                   (R"({"image_path":"/x","legacy_repository_encryption":true,"encryption_key":)" +
                    value + "}")
                       .c_str(),
                   &config));
        EXPECT_EQ(0, config.key_given);
    }
    // Without the legacy flag the key is not even looked at.
    ASSERT_EQ(0, duduzez_config_read(R"({"image_path":"/x","encryption_key":"zz"})", &config));
    EXPECT_EQ(0, config.key_given);
}

// The image's identity comes from the descriptor when one came: the path in
// the text may name another file (or none).
TEST(DuduzezConfig, ImageSourceIdFromDescriptorFirst) {
    // Two distinct files give two distinct device:inode identities, which the lambda below writes
    // the way the function is expected to.
    qevfs_test::TempDir dir;
    const std::string a = qevfs_test::make_sparse_file(dir.file("a.img"), 4096);
    const std::string b = qevfs_test::make_sparse_file(dir.file("b.img"), 4096);
    struct stat sa {
    }, sb{};
    ASSERT_EQ(0, stat(a.c_str(), &sa));
    ASSERT_EQ(0, stat(b.c_str(), &sb));
    const auto id_of = [](const struct stat &st) {
        return "image:" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    };
    char id[DUDUZEZ_SOURCE_ID_SIZE];
    // With -1 as the descriptor, the identity comes from the file the path names.
    ASSERT_EQ(0, duduzez_derive_image_source_identifier(b.c_str(), -1, id));
    EXPECT_EQ(id_of(sb), id);
    const int fd = open(a.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // With a descriptor, the identity is that of a, even though the path names b.
    ASSERT_EQ(0, duduzez_derive_image_source_identifier(b.c_str(), fd, id));
    EXPECT_EQ(id_of(sa), id);
    close(fd);
    // A path that names no file still gets an identity: "image:" followed by the path itself.
    ASSERT_EQ(0, duduzez_derive_image_source_identifier("/nonexistent/x.img", -1, id));
    EXPECT_STREQ("image:/nonexistent/x.img", id);
    // A path of over four thousand characters is refused with ENAMETOOLONG.
    EXPECT_EQ(ENAMETOOLONG, duduzez_derive_image_source_identifier(
                                ("/nonexistent/" + std::string(4090, 'n')).c_str(), -1, id));
}

}  // namespace
