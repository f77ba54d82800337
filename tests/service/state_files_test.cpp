#include "state_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>  // renameat2
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "data_home.h"
#include "protection_policy.h"
#include "support/temp_dir.h"

namespace {

std::string read_host(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

mode_t permissions(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::vector<std::string> folder_names(const std::string &path) {
    std::vector<std::string> names;
    std::string out;
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (const dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            names.emplace_back(entry->d_name);
        }
    }
    closedir(dir);
    return names;
}

// The three stores with their file names and size limits.
struct store {
    const char *name;
    const char *file;
    size_t capacity;
    int (*load)(char *, size_t);
    int (*save)(const char *);
};
const store kStores[] = {
    {"initiator", "local.qevfs.backend.json", STATE_DOCUMENT_CAPACITY, qevfs_initiator_state_load,
     qevfs_initiator_state_save},
    {"repositories", "ferrow-repositories.json", STATE_DOCUMENT_CAPACITY,
     qevfs_repository_state_load, qevfs_repository_state_save},
    {"policy", "protection-policy.json", PROTECTION_POLICY_CAPACITY, qevfs_protection_policy_load,
     qevfs_protection_policy_save},
};

// A valid document of exactly `size` bytes for every store.
std::string document(size_t size) {
    std::string text = "{\"schema_version\":1,\"pad\":\"";
    text.append(size - text.size() - 2, 'p');
    return text + "\"}";
}

class StateFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The data home's parents do not exist yet: the save makes them.
        data_home_ = dir_.path() + "/xdg/share";
        setenv("XDG_DATA_HOME", data_home_.c_str(), 1);
        unsetenv("XPC_SERVICE_NAME");
        folder_ = data_home_ + "/QEVFS";
    }
    void TearDown() override {
        unsetenv("XDG_DATA_HOME");
        unsetenv("XPC_SERVICE_NAME");
    }
    qevfs_test::TempDir dir_;
    std::string data_home_;
    std::string folder_;
};

TEST_F(StateFilesTest, RoundTripPermissionsAndMissingFile) {
    for (const store &s : kStores) {
        SCOPED_TRACE(s.name);
        std::vector<char> buffer(s.capacity, 'x');
        ASSERT_EQ(s.load(buffer.data(), buffer.size()), 0);  // before the first save
        EXPECT_STREQ(buffer.data(), "");
        const std::string text = "{\"schema_version\": 1, \"x\": \"\xc3\xa9\"}";
        ASSERT_EQ(s.save(text.c_str()), 0);
        EXPECT_EQ(read_host(folder_ + "/" + s.file), text);
        EXPECT_EQ(permissions(folder_ + "/" + s.file), 0600u);
        EXPECT_EQ(permissions(folder_), 0700u);
        EXPECT_EQ(permissions(data_home_), 0700u);
        EXPECT_EQ(permissions(dir_.path() + "/xdg"), 0700u);
        ASSERT_EQ(s.load(buffer.data(), buffer.size()), 0);
        EXPECT_EQ(std::string(buffer.data()), text);
        EXPECT_EQ(s.load(nullptr, 10), EINVAL);
        EXPECT_EQ(s.load(buffer.data(), 0), EINVAL);
        EXPECT_EQ(s.save(nullptr), EINVAL);
        EXPECT_EQ(s.save(""), EINVAL);
    }
    // No temporary file is left behind.
    EXPECT_EQ(folder_names(folder_).size(), 3u);
}

TEST_F(StateFilesTest, WhatSavesAlsoLoads) {
    for (const store &s : kStores) {
        SCOPED_TRACE(s.name);
        std::vector<char> buffer(s.capacity);
        const size_t largest = s.capacity - 2;
        ASSERT_EQ(s.save(document(largest).c_str()), 0);
        ASSERT_EQ(s.load(buffer.data(), buffer.size()), 0);
        EXPECT_EQ(strlen(buffer.data()), largest);
        // One byte more would not load again, so it is not saved, and the
        // stored document stays.
        EXPECT_EQ(s.save(document(largest + 1).c_str()), EINVAL);
        EXPECT_EQ(s.save(document(largest + 2).c_str()), EINVAL);
        EXPECT_EQ(read_host(folder_ + "/" + s.file).size(), largest);
        // A longer file put there by someone else fails to load, whole.
        std::ofstream(folder_ + "/" + s.file, std::ios::trunc) << document(largest + 1);
        EXPECT_EQ(s.load(buffer.data(), buffer.size()), EFBIG);
        EXPECT_STREQ(buffer.data(), "");
    }
}

TEST_F(StateFilesTest, ShapeChecks) {
    const char *bad_lists[] = {" {}", "{} ", "[]", "{", "x}"};
    ASSERT_EQ(qevfs_repository_state_save("{\"a\":1}"), 0);
    for (const char *text : bad_lists) {
        EXPECT_EQ(qevfs_repository_state_save(text), EINVAL) << text;
        EXPECT_EQ(qevfs_protection_policy_save(text), EINVAL) << text;
    }
    EXPECT_EQ(read_host(folder_ + "/ferrow-repositories.json"), "{\"a\":1}");
    EXPECT_EQ(qevfs_protection_policy_save("{\"enabled\": true}"), EINVAL);
    EXPECT_EQ(qevfs_protection_policy_save("{\"schema_version\": 1}\n"), EINVAL);
    // The key inside a string value still passes: only the shape is checked.
    EXPECT_EQ(qevfs_protection_policy_save("{\"note\": \"\\\"schema_version\\\"\"}"), EINVAL);
    EXPECT_EQ(qevfs_protection_policy_save("{\"note\": \"\"schema_version\"\"}"), 0);
    EXPECT_EQ(qevfs_initiator_state_save("any text, not even JSON"), 0);
}

TEST_F(StateFilesTest, ServiceNameNamesTheInitiatorState) {
    setenv("XPC_SERVICE_NAME", "custom.name-1_x", 1);
    ASSERT_EQ(qevfs_initiator_state_save("state"), 0);
    EXPECT_EQ(read_host(folder_ + "/custom.name-1_x.json"), "state");
    char buffer[64];
    for (const char *bad : {"a/b", "../x", "name with space", "caf\xc3\xa9"}) {
        setenv("XPC_SERVICE_NAME", bad, 1);
        EXPECT_EQ(qevfs_initiator_state_save("state"), EINVAL) << bad;
        EXPECT_EQ(qevfs_initiator_state_load(buffer, sizeof(buffer)), EINVAL) << bad;
    }
    setenv("XPC_SERVICE_NAME", "", 1);  // empty: the default name
    ASSERT_EQ(qevfs_initiator_state_save("default"), 0);
    EXPECT_EQ(read_host(folder_ + "/local.qevfs.backend.json"), "default");
}

TEST_F(StateFilesTest, LinksAreNotFollowedAndFailedSavesKeepTheOldDocument) {
    ASSERT_EQ(qevfs_protection_policy_save("{\"schema_version\":1}"), 0);
    const std::string elsewhere = dir_.path() + "/elsewhere.json";
    std::ofstream(elsewhere) << "{\"schema_version\":\"elsewhere\"}";
    const std::string file = folder_ + "/protection-policy.json";
    ASSERT_EQ(unlink(file.c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), file.c_str()), 0);
    char buffer[256];
    EXPECT_EQ(qevfs_protection_policy_load(buffer, sizeof(buffer)), ELOOP);
    // The save replaces the link by a file and leaves its target alone.
    ASSERT_EQ(qevfs_protection_policy_save("{\"schema_version\":2}"), 0);
    struct stat st {};
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_host(elsewhere), "{\"schema_version\":\"elsewhere\"}");

    if (geteuid() != 0) {
        // Without write permission on the folder the temporary file cannot
        // be made; the document stays whole.
        ASSERT_EQ(chmod(folder_.c_str(), 0500), 0);
        EXPECT_EQ(qevfs_protection_policy_save("{\"schema_version\":3}"), EACCES);
        ASSERT_EQ(chmod(folder_.c_str(), 0700), 0);
    }
    // A folder that cannot be made: nothing is written.
    setenv("XDG_DATA_HOME", (dir_.path() + "/a-file").c_str(), 1);
    std::ofstream(dir_.path() + "/a-file") << "x";
    EXPECT_EQ(qevfs_protection_policy_save("{\"schema_version\":4}"), ENOTDIR);
    EXPECT_EQ(qevfs_repository_state_save("{}"), ENOTDIR);
    setenv("XDG_DATA_HOME", data_home_.c_str(), 1);
    ASSERT_EQ(qevfs_protection_policy_load(buffer, sizeof(buffer)), 0);
    EXPECT_STREQ(buffer, "{\"schema_version\":2}");
    EXPECT_EQ(folder_names(folder_).size(), 1u);
}

// Whoever may write the data home can put a link to a folder of theirs in
// the state folder's place. A folder once opened and checked is the one that
// every read, temporary file and rename uses: the link leads nowhere, and
// their documents are never served nor are the user's written there.
class SwappedStateFolder : public StateFilesTest {
  protected:
    void SetUp() override {
        StateFilesTest::SetUp();
        planted_ = dir_.path() + "/planted";
        link_ = data_home_ + "/QEVFS.link";
        for (const store &s : kStores) {
            ASSERT_EQ(s.save(kMine), 0);
        }
        ASSERT_EQ(mkdir(planted_.c_str(), 0700), 0);
        for (const store &s : kStores) {
            std::ofstream(planted_ + "/" + s.file) << kPlanted;
        }
        ASSERT_EQ(symlink(planted_.c_str(), link_.c_str()), 0);
    }
    // The state folder and the link trade places.
    int swap() const {
        return renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE);
    }
    void expect_planted_untouched() const {
        EXPECT_EQ(folder_names(planted_).size(), 3u);
        for (const store &s : kStores) {
            EXPECT_EQ(read_host(planted_ + "/" + s.file), kPlanted) << s.file;
        }
    }
    // Where the state folder is now, whichever name it has.
    std::string real_folder() const {
        struct stat st {};
        return lstat(folder_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? folder_ : link_;
    }

    static constexpr char kMine[] = "{\"schema_version\":\"mine\"}";
    static constexpr char kPlanted[] = "{\"schema_version\":\"planted\"}";
    std::string planted_;  // a folder of someone else's, with their documents
    std::string link_;     // a link to it beside the state folder
};

TEST_F(SwappedStateFolder, TheOpenFolderIsTheOneUsed) {
    scoped_fd folder;
    ASSERT_EQ(qevfs_open_state_folder(data_home_, false, &folder), 0);
    ASSERT_EQ(swap(), 0);
    const std::string again = "{\"schema_version\":\"again\"}";
    for (const store &s : kStores) {
        SCOPED_TRACE(s.name);
        std::vector<char> buffer(s.capacity);
        ASSERT_EQ(qevfs_state_document_load_at(folder.get(), s.file, buffer.data(), buffer.size()),
                  0);
        EXPECT_STREQ(buffer.data(), kMine);
        EXPECT_EQ(qevfs_state_document_save_at(folder.get(), s.file, again.c_str(), again.size()),
                  0);
        // Opened afresh, the link in its place is refused.
        EXPECT_EQ(s.load(buffer.data(), buffer.size()), EACCES);
        EXPECT_EQ(s.save(kMine), EACCES);
    }
    expect_planted_untouched();
    for (const store &s : kStores) {
        EXPECT_EQ(read_host(link_ + "/" + s.file), again) << s.file;
    }
    EXPECT_EQ(folder_names(link_).size(), 3u);
}

TEST_F(SwappedStateFolder, ASwapRacingEveryLoadAndSaveLeadsNowhere) {
    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
        while (!stop.load()) {
            if (swap() == 0) {
                swaps++;
            }
        }
    });
    while (swaps.load() == 0) {
        std::this_thread::yield();
    }
    for (int round = 0; round < 300; ++round) {
        for (const store &s : kStores) {
            SCOPED_TRACE(s.name);
            std::vector<char> buffer(s.capacity);
            int error = s.load(buffer.data(), buffer.size());
            if (error == 0) {
                EXPECT_STREQ(buffer.data(), kMine) << "round " << round;
            } else {
                EXPECT_EQ(error, EACCES) << "round " << round;
            }
            error = s.save(kMine);
            EXPECT_TRUE(error == 0 || error == EACCES) << error << " round " << round;
        }
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
    stop = true;
    swapper.join();
    expect_planted_untouched();
    const std::string real = real_folder();
    EXPECT_EQ(folder_names(real).size(), 3u);  // no temporary file left
    for (const store &s : kStores) {
        EXPECT_EQ(read_host(real + "/" + s.file), kMine) << s.file;
    }
}

}  // namespace
