// The per-user key store on a real folder tree.
#include "encryption_key_store.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "devices_test_util.h"
#include "support/temp_dir.h"

namespace {

using devices_test::hex;
using devices_test::read_file;
using Key = std::vector<uint8_t>;

class KeyStoreTest : public testing::Test {
  protected:
    // The store lives in QEVFS/keys under the home folder given to the _at entry.
    std::string keys() const { return dir_.path() + "/QEVFS/keys"; }
    // Key files are named by the hex SHA-256 digest of the identity plus ".key", so the test can
    // find a file without going through the store.
    std::string key_path(const std::string &identity) const {
        uint8_t digest[32];
        EVP_Digest(identity.data(), identity.size(), digest, nullptr, EVP_sha256(), nullptr);
        return keys() + "/" + hex(digest, 32) + ".key";
    }
    int load(const std::string &identity, uint32_t create, Key *key) {
        // Pre-filled with 32 zeros, so a failed call can be shown to have written no key bytes.
        key->assign(32, 0);
        uint8_t digest[32];
        return qevfs_encryption_key_load_or_create_at(dir_.path().c_str(), identity.c_str(), create,
                                                      key->data(), digest);
    }
    static mode_t mode_of(const std::string &path) {
        struct stat st {};
        EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
        // lstat reports a link's own mode. The mask keeps the permission, setuid, setgid and
        // sticky bits, so an expected 0700 means exactly 0700.
        return st.st_mode & 07777;
    }

    qevfs_test::TempDir dir_;
};

TEST_F(KeyStoreTest, CreatesOnceThenLoadsTheSameKey) {
    Key key;
    // Nothing there and no create: ENOENT and nothing made.
    EXPECT_EQ(load("volume-1", 0, &key), ENOENT);
    EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/QEVFS"));

    // Create makes QEVFS and keys with mode 0700 and the key file with mode 0600. It writes 32
    // bytes that are not all zero.
    ASSERT_EQ(load("volume-1", 1, &key), 0);
    EXPECT_EQ(mode_of(dir_.path() + "/QEVFS"), 0700u);
    EXPECT_EQ(mode_of(keys()), 0700u);
    const std::string path = key_path("volume-1");
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(read_file(path, 0, 32), key);
    EXPECT_NE(key, Key(32, 0));
    // Only the key file is left: no temporary.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(keys()),
                            std::filesystem::directory_iterator()),
              1);

    Key again;
    // Later loads return the stored key unchanged, with or without create. A second identity gets
    // a key of its own.
    ASSERT_EQ(load("volume-1", 0, &again), 0);
    EXPECT_EQ(again, key);
    ASSERT_EQ(load("volume-1", 1, &again), 0);
    EXPECT_EQ(again, key);
    Key other;
    ASSERT_EQ(load("volume-2", 1, &other), 0);
    EXPECT_NE(other, key);
}

TEST_F(KeyStoreTest, ArgumentsAndDigest) {
    uint8_t key[32];
    uint8_t digest[32];
    const char *home = dir_.path().c_str();
    EXPECT_EQ(qevfs_encryption_key_load_or_create_at(home, nullptr, 1, key, digest), EINVAL);
    EXPECT_EQ(qevfs_encryption_key_load_or_create_at(home, "", 1, key, digest), EINVAL);
    EXPECT_EQ(qevfs_encryption_key_load_or_create_at(home, "x", 1, nullptr, digest), EINVAL);
    EXPECT_EQ(qevfs_encryption_key_load_or_create_at(home, "x", 1, key, nullptr), EINVAL);
    // Identities of up to 4096 characters are accepted; one character more is refused with EINVAL.
    // Without create, the longest identity yields ENOENT.
    const std::string longest(4096, 'a');
    const std::string too_long(4097, 'a');
    EXPECT_EQ(qevfs_encryption_key_load_or_create_at(home, too_long.c_str(), 1, key, digest),
              EINVAL);
    EXPECT_EQ(qevfs_encryption_key_load_or_create_at(home, longest.c_str(), 0, key, digest),
              ENOENT);
    // The digest comes back even when no key does.
    uint8_t expected[32];
    EVP_Digest(longest.data(), longest.size(), expected, nullptr, EVP_sha256(), nullptr);
    EXPECT_EQ(std::memcmp(digest, expected, 32), 0);

    // A home path containing a 1000-character folder name is refused with ENAMETOOLONG, even in
    // create mode.
    const std::string deep = dir_.path() + "/" + std::string(1000, 'd');
    EXPECT_EQ(qevfs_encryption_key_load_or_create_at(deep.c_str(), "x", 1, key, digest),
              ENAMETOOLONG);
}

TEST_F(KeyStoreTest, WrongSizedKeyFilesAreNeverRepaired) {
    Key key;
    ASSERT_EQ(load("seed", 1, &key), 0);  // makes the folders
    // Sizes 0, 31 and 33 sit on both sides of the 32-byte key. With or without create, the file is
    // refused with EBADMSG, keeps its size, and no key bytes are returned.
    for (size_t size : {0u, 31u, 33u}) {
        SCOPED_TRACE(size);
        const std::string path = key_path("bad-" + std::to_string(size));
        qevfs_test::make_sparse_file(path, size);
        chmod(path.c_str(), 0600);
        EXPECT_EQ(load("bad-" + std::to_string(size), 0, &key), EBADMSG);
        EXPECT_EQ(load("bad-" + std::to_string(size), 1, &key), EBADMSG);
        EXPECT_EQ(key, Key(32, 0)) << "no key material after a failure";
        EXPECT_EQ(std::filesystem::file_size(path), size);
    }
}

TEST_F(KeyStoreTest, RefusesSymbolicLinks) {
    Key key;
    ASSERT_EQ(load("seed", 1, &key), 0);
    const std::string elsewhere = dir_.file("elsewhere.key");
    qevfs_test::make_sparse_file(elsewhere, 32);
    devices_test::write_file(elsewhere, 0, Key(32, 7));
    chmod(elsewhere.c_str(), 0600);
    const std::string path = key_path("linked");
    // The key path is a link to a 32-byte file with mode 0600. The store refuses it with ELOOP
    // instead of following it, in both modes.
    ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0);
    EXPECT_EQ(load("linked", 0, &key), ELOOP);
    EXPECT_EQ(load("linked", 1, &key), ELOOP);
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link must not be replaced";

    // A linked "keys" folder is refused as well, and so is a linked "QEVFS".
    qevfs_test::TempDir other;
    std::filesystem::create_directories(other.path() + "/QEVFS/keys");
    // The real keys folder is moved aside so that the link can take its place.
    std::filesystem::rename(keys(), dir_.file("old-keys"));
    ASSERT_EQ(symlink((other.path() + "/QEVFS/keys").c_str(), keys().c_str()), 0);
    EXPECT_EQ(load("seed", 1, &key), ELOOP);
    std::filesystem::rename(dir_.path() + "/QEVFS", dir_.file("old-store"));
    ASSERT_EQ(symlink((other.path() + "/QEVFS").c_str(), (dir_.path() + "/QEVFS").c_str()), 0);
    EXPECT_EQ(load("seed", 1, &key), ELOOP);
    // Neither of the refused creates wrote anything through the links into the other tree.
    EXPECT_TRUE(std::filesystem::is_empty(other.path() + "/QEVFS/keys"));
}

TEST_F(KeyStoreTest, RefusesLoosePermissionsAndForeignOwners) {
    Key key;
    ASSERT_EQ(load("seed", 1, &key), 0);
    const std::string path = key_path("seed");
    // Each looser mode gives EACCES, whether it is on the key file, the keys folder or QEVFS.
    // Putting back 0600 and 0700 makes the load work again.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    EXPECT_EQ(load("seed", 0, &key), EACCES);
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    ASSERT_EQ(chmod(keys().c_str(), 0750), 0);
    EXPECT_EQ(load("seed", 0, &key), EACCES);
    // Create mode is also refused while the keys folder is open to its group.
    EXPECT_EQ(load("fresh", 1, &key), EACCES);
    ASSERT_EQ(chmod(keys().c_str(), 0700), 0);
    ASSERT_EQ(chmod((dir_.path() + "/QEVFS").c_str(), 0777), 0);
    EXPECT_EQ(load("seed", 0, &key), EACCES);
    ASSERT_EQ(chmod((dir_.path() + "/QEVFS").c_str(), 0700), 0);
    ASSERT_EQ(load("seed", 0, &key), 0);

    if (geteuid() != 0) {
        GTEST_SKIP() << "changing owners needs root";
    }
    // A key file owned by another user is refused even with mode 0600. The file is then handed
    // back to root, the test's own user at this point, and the keys folder is given away instead.
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    EXPECT_EQ(load("seed", 0, &key), EACCES);
    ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
    ASSERT_EQ(chown(keys().c_str(), 65534, 65534), 0);
    EXPECT_EQ(load("seed", 0, &key), EACCES);
}

// Many first uses of the same identity at once must all end with one key, the
// one on disk.
TEST_F(KeyStoreTest, ConcurrentCreatorsAgreeOnOneKey) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 25;
    for (int round = 0; round < kRounds; ++round) {
        const std::string identity = "race-" + std::to_string(round);
        // Each thread has its own 32-byte buffer and result slot, so the threads share only the
        // identity and the store.
        std::vector<Key> keys(kThreads, Key(32, 0));
        std::vector<int> results(kThreads, -1);
        std::barrier start(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                uint8_t digest[32];
                // The barrier releases all eight threads together so that their first uses
                // overlap.
                start.arrive_and_wait();
                results[t] = qevfs_encryption_key_load_or_create_at(
                    dir_.path().c_str(), identity.c_str(), 1, keys[t].data(), digest);
            });
        }
        for (auto &thread : threads) {
            thread.join();
        }
        // Every thread must end with the key stored on disk, including threads whose own candidate
        // key did not end up there.
        const Key stored = read_file(key_path(identity), 0, 32);
        for (int t = 0; t < kThreads; ++t) {
            ASSERT_EQ(results[t], 0) << "round " << round;
            ASSERT_EQ(keys[t], stored) << "round " << round << " thread " << t;
        }
    }
    // There must be one file per identity and nothing else, so no creator left a temporary file
    // behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(keys()),
                            std::filesystem::directory_iterator()),
              kRounds);
}

// The public entry follows XDG_DATA_HOME, read at each call.
TEST_F(KeyStoreTest, PublicEntryUsesTheDataHome) {
    const char *saved = std::getenv("XDG_DATA_HOME");
    const std::string saved_value = saved ? saved : "";
    // Overwrites the variable for this process. The old value is put back before any assertion
    // could end the test.
    setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
    uint8_t key[32];
    uint8_t digest[32];
    const int result = qevfs_encryption_key_load_or_create("public", 1, key, digest);
    if (saved != nullptr) {
        setenv("XDG_DATA_HOME", saved_value.c_str(), 1);
    } else {
        unsetenv("XDG_DATA_HOME");
    }
    ASSERT_EQ(result, 0);
    // The key is stored in QEVFS/keys under XDG_DATA_HOME, the same layout the _at entry uses with
    // that folder as its home.
    EXPECT_EQ(read_file(key_path("public"), 0, 32), Key(key, key + 32));
}

}  // namespace
