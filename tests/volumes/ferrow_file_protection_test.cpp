// The "ferrow" provider: policy answers through its callbacks, the cluster
// cipher checked against an independent AES-256-CTR (the openssl program), and
// the repository's key check value in every state.
#include "ferrow_file_protection.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "encryption_key_store.h"
#include "protection_policy.h"
#include "protection_policy_decision.h"
#include "support/temp_dir.h"
#include "support/tgtd_harness.h"

namespace {

// Drives the ferrow file-protection provider through the callback table it hands out, with
// XDG_DATA_HOME pointed at a temporary home so the policy document and key files are written
// there. SetUp saves a two-rule policy: /enc encrypts under the id docs, and /deny refuses. Each
// test then creates and binds a provider, and TearDown destroys it. The fixture's store callback
// either records and counts the check value the provider asks it to keep, or returns a chosen
// error instead. Tests compare classify and authorize answers with the policy, decrypt clusters
// with the openssl program using a counter block built here, and walk the repository's check-value
// states.
constexpr uint32_t kRegular = 0100644;
// Mode words carry the file-type bits, so classify can tell a directory (040000 here) from the
// regular file above (0100000).
constexpr uint32_t kDirectory = 040755;
constexpr uint32_t kDocsClass = 0x28eb34d2;  // FNV-1a of "docs"
// Source identifier given to create; the same string selects the key file and opens the hashed
// counter input, so the provider and the checks below agree.
constexpr char kSource[] = "image:2049:1234";

// Lower-case hex, high nibble first, so byte 0xa5 becomes "a5"; the openssl -K and -iv arguments
// and the key file name are both built with it.
std::string hex(const uint8_t *bytes, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// Whole file as bytes; a file that cannot be opened gives an empty vector, because the unopened
// stream yields no characters.
std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncates first, so a shorter rewrite leaves no old tail behind.
void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

class FerrowTest : public ::testing::Test {
  protected:
    // The home must be set before the save, which writes under it;
    // UnreadablePolicyRefusesEveryFile expects the document at QEVFS/protection-policy.json below
    // this home.
    void SetUp() override {
        ASSERT_EQ(0, setenv("XDG_DATA_HOME", home_.path().c_str(), 1));
        ASSERT_EQ(0, qevfs_protection_policy_save(
                         R"({"schema_version":1,"enabled":true,"file_rules":[)"
                         R"({"enabled":true,"path":"/enc","id":"docs","action":"encrypt"},)"
                         R"({"enabled":true,"path":"/deny","action":"deny"}]})"));
    }
    // provider_ may still be null here, since CreateRefusesBadArguments never sets it and other
    // tests reset it after destroying the provider themselves.
    void TearDown() override {
        qevfs_ferrow_file_protection_destroy(provider_);
        unsetenv("XDG_DATA_HOME");
    }
    // A provider bound to a repository without a check value that records
    // what it is asked to store.
    void make_bound(const char *source = kSource) {
        ASSERT_EQ(0, qevfs_ferrow_file_protection_create(source, "{}", &provider_));
        // A null check value means the repository holds none yet, so the provider calls store when
        // it first needs one, with this fixture as the context.
        ASSERT_EQ(0, qevfs_ferrow_file_protection_bind(provider_, nullptr, store, this));
    }
    // Store callback: when store_error_ is set it returns that code without recording anything;
    // otherwise it copies QEVFS_FERROW_CHECK_SIZE bytes and counts the call.
    static int store(void *ctx, const uint8_t *check) {
        auto *self = static_cast<FerrowTest *>(ctx);
        if (self->store_error_ != 0) {
            return self->store_error_;
        }
        self->stored_.assign(check, check + QEVFS_FERROW_CHECK_SIZE);
        ++self->stores_;
        return 0;
    }
    // ClassifyAndAuthorizeFollowThePolicy expects this table to sit at the provider's own address.
    const qevfs_file_protection_callbacks *table() {
        return qevfs_ferrow_file_protection_callbacks(provider_);
    }
    // Fills the two arguments after the path with 0 and 77; authorize passes the same 77.
    int classify(const char *path, uint32_t mode, uint32_t *protection_class) {
        return table()->classify(table()->ctx, path, 0, 77, mode, protection_class);
    }
    int authorize(const char *path, uint32_t protection_class) {
        return table()->authorize(table()->ctx, QEVFS_AUTHORIZE_READ, path, 77, protection_class,
                                  0);
    }
    // Every transform names the file /enc/f; only the op, oid, class, offset and buffer vary.
    int transform(uint32_t op, uint64_t oid, uint32_t protection_class, uint64_t offset,
                  std::vector<uint8_t> *buffer) {
        return table()->transform(table()->ctx, op, "/enc/f", oid, protection_class, offset,
                                  buffer->data(), buffer->size());
    }

    qevfs_test::TempDir home_;
    qevfs_ferrow_file_protection *provider_ = nullptr;
    std::vector<uint8_t> stored_;
    int stores_ = 0;
    // Zero lets store succeed; any other value is returned from store unchanged.
    int store_error_ = 0;
};

TEST_F(FerrowTest, ClassifyAndAuthorizeFollowThePolicy) {
    make_bound();
    // The table pointer and the provider pointer must be the same address.
    EXPECT_EQ(static_cast<const void *>(provider_), static_cast<const void *>(table()));
    struct Case {
        const char *path;
        uint32_t mode;
        int classify_result;
        uint32_t protection_class;
        int authorize_result;
    };
    // Directories get class 0 even under /enc, and classify lets a directory under /deny through
    // while authorize still refuses it; regular files under /deny are refused by both.
    const Case cases[] = {
        {"/enc/a", kRegular, 0, kDocsClass, 0},
        {"/enc/dir", kDirectory, 0, 0, 0},
        {"/deny/a", kRegular, EACCES, 0, EACCES},
        {"/deny/dir", kDirectory, 0, 0, EACCES},
        {"/plain", kRegular, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // 99 is a sentinel, so each case must overwrite it, even when the answer is 0.
        uint32_t protection_class = 99;
        EXPECT_EQ(c.classify_result, classify(c.path, c.mode, &protection_class));
        EXPECT_EQ(c.protection_class, protection_class);
        EXPECT_EQ(c.authorize_result, authorize(c.path, c.protection_class));
    }
    // The first protected creation stored the key's check value, once.
    EXPECT_EQ(1, stores_);
    uint8_t check[QEVFS_FERROW_CHECK_SIZE];
    // The value the provider reports must equal the bytes it gave to store.
    ASSERT_EQ(0, qevfs_ferrow_file_protection_check_value(provider_, check));
    EXPECT_EQ(std::vector<uint8_t>(check, check + sizeof(check)), stored_);
}

TEST_F(FerrowTest, UnreadablePolicyRefusesEveryFile) {
    make_bound();
    // A folder where the document should be: loading fails with the read error.
    const std::string file = home_.path() + "/QEVFS/protection-policy.json";
    // The saved document is swapped for a directory of the same name.
    ASSERT_EQ(0, unlink(file.c_str()));
    ASSERT_EQ(0, mkdir(file.c_str(), 0700));
    uint32_t protection_class = 0;
    // Regular files are refused, yet a directory still classifies without error.
    EXPECT_NE(0, classify("/plain", kRegular, &protection_class));
    EXPECT_NE(0, authorize("/plain", 0));
    EXPECT_EQ(0, classify("/dir", kDirectory, &protection_class));
    rmdir(file.c_str());
}

// Each cluster is AES-256-CTR under the volume's key file with the counter
// block of the format, checked with the openssl program.
TEST_F(FerrowTest, ClustersDecryptWithAnIndependentAesCtr) {
    make_bound();
    // Pattern i*7+3 wraps modulo 256, so byte 40 holds 283-256 = 27; no 16-byte block repeats a
    // zero block.
    std::vector<uint8_t> plain(65536);
    for (size_t i = 0; i < plain.size(); ++i) {
        plain[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    const uint64_t oid = 0x1122334455667788ull;
    // 3 * 65536 = 196608, the start of the fourth 64 KiB cluster.
    const uint64_t offset = 3 * 65536ull;
    std::vector<uint8_t> stored = plain;
    ASSERT_EQ(0, transform(QEVFS_PROTECT_ENCRYPT, oid, kDocsClass, offset, &stored));
    EXPECT_NE(plain, stored);

    uint8_t key[32], digest[32];
    // Loads the key stored for kSource, the same one the provider encrypts with.
    ASSERT_EQ(0, qevfs_encryption_key_load_or_create(kSource, 0, key, digest));
    // Counter block: SHA-256 of the source id, oid, class and offset, little-endian.
    std::string input = kSource;
    // kSource has 15 characters, so the hashed input is 15 + 8 + 4 + 8 = 35 bytes; the oid's first
    // appended byte is 0x88.
    for (int i = 0; i < 8; ++i)
        input += static_cast<char>((oid >> (8 * i)) & 0xff);
    for (int i = 0; i < 4; ++i)
        input += static_cast<char>((kDocsClass >> (8 * i)) & 0xff);
    for (int i = 0; i < 8; ++i)
        input += static_cast<char>((offset >> (8 * i)) & 0xff);
    uint8_t counter[32];
    SHA256(reinterpret_cast<const uint8_t *>(input.data()), input.size(), counter);

    const std::string in = home_.file("cluster.enc"), out = home_.file("cluster.dec");
    write_file(in, stored);
    // Only the first 16 of the 32 digest bytes serve as the IV, and -nopad keeps the output at
    // exactly 65536 bytes.
    ASSERT_EQ(0, qevfs_test::run_program({"openssl", "enc", "-d", "-aes-256-ctr", "-nopad", "-K",
                                          hex(key, 32), "-iv", hex(counter, 16), "-in", in, "-out",
                                          out}));
    EXPECT_EQ(plain, read_file(out));

    // Decrypting through the provider gives the clear bytes back.
    ASSERT_EQ(0, transform(QEVFS_PROTECT_DECRYPT, oid, kDocsClass, offset, &stored));
    EXPECT_EQ(plain, stored);
}

TEST_F(FerrowTest, CounterBlocksDifferPerClusterFileAndClass) {
    make_bound();
    // Encrypting zeros returns the keystream itself, so equal outputs mean equal counter blocks.
    const auto encrypt = [&](uint64_t oid, uint32_t protection_class, uint64_t offset) {
        std::vector<uint8_t> zeros(4096, 0);
        EXPECT_EQ(0, transform(QEVFS_PROTECT_ENCRYPT, oid, protection_class, offset, &zeros));
        return zeros;
    };
    const auto base = encrypt(5, 9, 65536);
    EXPECT_EQ(base, encrypt(5, 9, 65536));  // a rewrite lands under the same counter
    // Changing only the offset, only the oid, or only the class each gives another keystream.
    EXPECT_NE(base, encrypt(5, 9, 131072));
    EXPECT_NE(base, encrypt(6, 9, 65536));
    EXPECT_NE(base, encrypt(5, 10, 65536));

    std::vector<uint8_t> buffer(16);
    // Class 0 is refused for transform.
    EXPECT_EQ(EINVAL, transform(QEVFS_PROTECT_ENCRYPT, 5, 0, 0, &buffer));
    std::vector<uint8_t> empty;
    // A zero-length buffer is refused; op is given here as the literal 1.
    EXPECT_EQ(EINVAL, table()->transform(table()->ctx, 1, "/f", 5, 9, 0, empty.data(), 0));
    // A length of 2147483648 (2^31) is refused with EINVAL.
    EXPECT_EQ(EINVAL,
              table()->transform(table()->ctx, 1, "/f", 5, 9, 0, buffer.data(), 2147483648ull));
}

TEST_F(FerrowTest, CreateRefusesBadArguments) {
    qevfs_ferrow_file_protection *p = nullptr;
    EXPECT_EQ(EINVAL, qevfs_ferrow_file_protection_create(nullptr, nullptr, &p));
    EXPECT_EQ(EINVAL, qevfs_ferrow_file_protection_create("", nullptr, &p));
    EXPECT_EQ(EINVAL, qevfs_ferrow_file_protection_create("x", nullptr, nullptr));
    // A 4096-character source and a 16384-character config are refused, while 4095 and 16383 below
    // are accepted, which puts the limits exactly at those sizes.
    EXPECT_EQ(ENAMETOOLONG,
              qevfs_ferrow_file_protection_create(std::string(4096, 's').c_str(), nullptr, &p));
    EXPECT_EQ(ENAMETOOLONG,
              qevfs_ferrow_file_protection_create("x", std::string(16384, 'c').c_str(), &p));
    // None of the failed calls wrote to p.
    EXPECT_EQ(nullptr, p);
    ASSERT_EQ(0, qevfs_ferrow_file_protection_create(std::string(4095, 's').c_str(),
                                                     std::string(16383, 'c').c_str(), &p));
    qevfs_ferrow_file_protection_destroy(p);
}

// The repository's check value decides whether the key file may serve its
// protected files; a missing key is never replaced by a fresh one while the
// repository says protected files exist.
TEST_F(FerrowTest, KeyCheckValueStates) {
    make_bound();
    uint8_t original[QEVFS_FERROW_CHECK_SIZE];
    // Captures the check value of the key the bound provider uses; it serves below as the
    // repository's stored value.
    ASSERT_EQ(0, qevfs_ferrow_file_protection_check_value(provider_, original));
    qevfs_ferrow_file_protection_destroy(provider_);
    provider_ = nullptr;

    uint8_t key[32], digest[32];
    ASSERT_EQ(0, qevfs_encryption_key_load_or_create(kSource, 0, key, digest));
    // Key files are named by the hex of the 32-byte digest under QEVFS/keys.
    const std::string key_file = home_.path() + "/QEVFS/keys/" + hex(digest, 32) + ".key";
    ASSERT_EQ(0, access(key_file.c_str(), F_OK));

    struct Case {
        const char *name;
        bool remove_key;
        bool other_key;
        int expected;  // of protected operations
    };
    const Case cases[] = {
        {"matching key", false, false, 0},
        {"key file lost", true, false, ENOKEY},
        {"another key file (copied image, moved portal)", false, true, EKEYREJECTED},
    };
    // Original key bytes, restored or altered for each case.
    const std::vector<uint8_t> saved = read_file(key_file);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from no key file; the missing-key case leaves it that way.
        unlink(key_file.c_str());
        if (!c.remove_key) {
            std::vector<uint8_t> bytes = saved;
            if (c.other_key) {
                // Flipping the low bit of the first byte gives a key whose check value differs
                // from the stored one.
                bytes[0] ^= 1;
            }
            write_file(key_file, bytes);
            // Puts back owner-only permission on the rewritten file.
            chmod(key_file.c_str(), 0600);
        }
        ASSERT_EQ(0, qevfs_ferrow_file_protection_create(kSource, "{}", &provider_));
        // Binding with the captured value models a repository that already keeps a check value.
        ASSERT_EQ(0, qevfs_ferrow_file_protection_bind(provider_, original, store, this));
        uint32_t protection_class = 0;
        EXPECT_EQ(c.expected, classify("/enc/new", kRegular, &protection_class));
        EXPECT_EQ(c.expected, authorize("/enc/old", kDocsClass));
        std::vector<uint8_t> cluster(4096, 1);
        // Cluster of ones, so the expectation below can tell whether any byte was changed.
        EXPECT_EQ(c.expected, transform(QEVFS_PROTECT_DECRYPT, 1, kDocsClass, 0, &cluster));
        if (c.expected != 0) {
            EXPECT_EQ(std::vector<uint8_t>(4096, 1), cluster) << "no other bytes handed out";
        }
        // Unprotected files stay usable.
        EXPECT_EQ(0, classify("/plain", kRegular, &protection_class));
        EXPECT_EQ(0, authorize("/plain", 0));
        // A lost key is not made again.
        EXPECT_EQ(c.remove_key ? -1 : 0, access(key_file.c_str(), F_OK));
        // No case may call store, because the repository already holds a value.
        EXPECT_EQ(0, stores_) << "a repository with a check value gets no other";
        qevfs_ferrow_file_protection_destroy(provider_);
        provider_ = nullptr;
    }
}

TEST_F(FerrowTest, CheckValueStoredOnFirstProtectedWriteOfAnOlderFile) {
    make_bound();
    // A protected file made before the repository kept check values: its first
    // encrypted cluster stores one.
    std::vector<uint8_t> cluster(4096, 0);
    // A failing store makes the encrypt fail with the same code, and nothing is counted.
    store_error_ = ENOSPC;
    EXPECT_EQ(ENOSPC, transform(QEVFS_PROTECT_ENCRYPT, 1, 9, 0, &cluster));
    EXPECT_EQ(0, stores_);
    store_error_ = 0;
    // Decrypting a protected cluster never asks for a check value to be stored.
    EXPECT_EQ(0, transform(QEVFS_PROTECT_DECRYPT, 1, 9, 0, &cluster));
    EXPECT_EQ(0, stores_) << "reading stores nothing";
    // With store working again, the next encrypt stores the value, once.
    EXPECT_EQ(0, transform(QEVFS_PROTECT_ENCRYPT, 1, 9, 0, &cluster));
    EXPECT_EQ(1, stores_);

    // A read-only volume stores nothing and still works.
    qevfs_ferrow_file_protection_destroy(provider_);
    ASSERT_EQ(0, qevfs_ferrow_file_protection_create(kSource, "{}", &provider_));
    // Without a store callback the provider runs with nothing to save to.
    ASSERT_EQ(0, qevfs_ferrow_file_protection_bind(provider_, nullptr, nullptr, nullptr));
    EXPECT_EQ(0, transform(QEVFS_PROTECT_ENCRYPT, 1, 9, 0, &cluster));
    // The count stays at 1 from before, since the new provider has no way to reach this fixture.
    EXPECT_EQ(1, stores_);
}

}  // namespace
