// The "duduzez" plugin's operations on an image volume through its record:
// items, files, listings, attributes, refusals; protected files stored under
// the volume's key and refused clearly when the key no longer matches.
#include "plugins/duduzez_plugin.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "block_device.h"
#include "encryption_key_store.h"
#include "ferrow_file_protection.h"
#include "log/qevfs_log.h"
#include "protection_policy.h"
#include "support/plugin_limits.h"
#include "support/temp_dir.h"
#include "support/tgtd_harness.h"
#include "volume_fixture.h"

namespace {

// Each call asks the plugin's create function for its table of entry points; every helper and test
// reaches the plugin only through this pointer.
const backend_plugin *plugin() {
    return duduzez_plugin_create();
}

// Reads a whole host file into memory. Opening at the end lets tellg give the size. For a file
// that cannot be opened, tellg returns -1, the max turns that into 0, and the result is empty
// rather than a huge allocation.
std::vector<uint8_t> read_host(const std::string &path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<uint8_t> bytes(static_cast<size_t>(std::max<std::streamoff>(in.tellg(), 0)));
    in.seekg(0);
    in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// Finds whether the byte run `needle` appears anywhere in `haystack`. memmem scans byte by byte,
// so the match may start at any offset, not just at a cluster boundary.
bool contains(const std::vector<uint8_t> &haystack, const void *needle, size_t size) {
    return memmem(haystack.data(), haystack.size(), needle, size) != nullptr;
}

// Replaces a host file with exactly `bytes`. The trunc flag drops any longer old content, so a
// shorter write does not leave a tail behind.
void write_host(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// Lower-case hex of a byte run, two characters per byte, high nibble first. For example, the byte
// 0x3f becomes "3f", so a 32-byte key gives the 64 characters that openssl's -K expects.
std::string hex(const uint8_t *bytes, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// The fixture gives each test a fresh temporary folder and a sparse image file. A test opens at
// most one volume through the fixture at a time, and the close in TearDown runs even when the test
// fails.
class DuduzezPluginTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // XDG_DATA_HOME points at the test's own folder, so the per-user data this test reads back
        // (the key files that key_file looks for) stays inside the temporary folder.
        ASSERT_EQ(0, setenv("XDG_DATA_HOME", dir_.path().c_str(), 1));
        image_ =
            qevfs_test::make_sparse_file(dir_.file("volume.img"), qevfs_test::kVolumeImageSize);
    }
    void TearDown() override {
        // The volume is closed before the environment is restored, so any data written at close
        // still goes under the test's folder.
        close_volume();
        unsetenv("XDG_DATA_HOME");
    }
    // Builds the JSON text for volume_open. For example, config(R"("format":true)") gives
    // {"image_path":"<image_>","format":true}. A non-empty `image` points the open at another
    // image, such as a copy or the parent's image in SyncChild.
    std::string config(const std::string &extra = "", const std::string &image = "") const {
        return R"({"image_path":")" + (image.empty() ? image_ : image) + "\"" +
               (extra.empty() ? "" : "," + extra) + "}";
    }
    // Closes any volume already open first, so a test can reopen the same image with other options
    // (plain, read_only, another provider) in one line.
    void open_volume(const std::string &text) {
        close_volume();
        ASSERT_EQ(0, plugin()->volume_open(text.c_str(), &volume_));
    }
    // Resets volume_ to null after closing, so a second call (for example from TearDown after a
    // test's own close) does nothing.
    void close_volume() {
        if (volume_ != nullptr) {
            EXPECT_EQ(0, plugin()->volume_close(volume_));
            volume_ = nullptr;
        }
    }
    // Type 0 makes a file and type 1 a folder in these tests. The check is EXPECT rather than
    // ASSERT, so on failure the test goes on and the returned id stays 0, with the name in the
    // failure message.
    uint64_t create(uint64_t parent, const char *name, uint8_t type = 0, uint32_t mode = 0644) {
        uint64_t id = 0;
        EXPECT_EQ(0, plugin()->item_create(volume_, parent, name, type, mode, &id, nullptr))
            << name;
        return id;
    }
    // Opens the item read-write, writes `text` at `offset`, and closes it, all in one call. It
    // returns the open or write error. A failing close is only reported as a test failure, and the
    // byte count is checked only when the write succeeded.
    int write(uint64_t id, int64_t offset, const std::string &text) {
        void *file = nullptr;
        if (const int error = plugin()->file_open(volume_, id, O_RDWR, &file); error != 0) {
            return error;
        }
        uint64_t count = 0;
        const int error = plugin()->file_write(file, offset, text.data(), text.size(), &count);
        EXPECT_EQ(0, plugin()->file_close(file));
        if (error == 0) {
            EXPECT_EQ(text.size(), count);
        }
        return error;
    }
    // Opens read-only and reads up to `length` bytes. The buffer is cut to the count the plugin
    // reports, so a read that runs past the end of the file gives a shorter string. For example,
    // 100 bytes asked at 199998 of a 200008-byte file give 10.
    int read(uint64_t id, int64_t offset, uint64_t length, std::string *out) {
        void *file = nullptr;
        if (const int error = plugin()->file_open(volume_, id, O_RDONLY, &file); error != 0) {
            return error;
        }
        std::string buffer(length, '\0');
        uint64_t count = 0;
        const int error = plugin()->file_read(file, offset, buffer.data(), length, &count);
        EXPECT_EQ(0, plugin()->file_close(file));
        if (error == 0) {
            *out = buffer.substr(0, count);
        }
        return error;
    }

    qevfs_test::TempDir dir_;
    std::string image_;
    void *volume_ = nullptr;
};

TEST_F(DuduzezPluginTest, RecordAndUnformattedVolume) {
    // The name, version and capability mask of the plugin's record are checked as exact values, so
    // any change to the record shows here.
    EXPECT_STREQ("duduzez", plugin()->name);
    EXPECT_EQ(1u, plugin()->version);
    EXPECT_EQ(0x56u, plugin()->caps);
    void *volume = nullptr;
    // A freshly made sparse image that was never formatted has no repository, so opening it
    // without "format" is refused with the plugin's own code rather than an errno.
    EXPECT_EQ(BACKEND_ERROR_NO_REPOSITORY, plugin()->volume_open(config().c_str(), &volume));
    EXPECT_EQ(EINVAL, plugin()->volume_close(nullptr));
}

// The counter is atomic, so the log sink can bump it from whatever thread logs without a data race
// on the count.
std::atomic<int> stats_info_lines{0};

// Log sink that counts lines at info level or higher whose text contains "volume stats". Debug
// lines are ignored, which is how the test tells logged figures from debug-only ones.
void count_stats_lines(void *, const char *, const char *, qevfs_log_level level,
                       const char *text) {
    if (level >= QEVFS_LOG_INFO && std::strstr(text, "volume stats") != nullptr) {
        stats_info_lines++;
    }
}

// Clients ask for the figures before every operation: an answer reaches no
// device, and only figures that differ from the last ones logged are logged
// above debug level (else the log is mostly these lines).
TEST_F(DuduzezPluginTest, StatisticsReachNoDeviceAndLogOnlyChangedFigures) {
    open_volume(config(R"("format":true)"));
    stats_info_lines = 0;
    qevfs_log_set_sink(count_stats_lines, nullptr);
    volume_statistics first{};
    ASSERT_EQ(0, plugin()->volume_stats(volume_, &first));
    // At least one info line must come from the first query, so later comparisons against this
    // count are meaningful.
    const int logged_first = stats_info_lines.load();
    EXPECT_GT(logged_first, 0) << "the first figures are logged";

    // The medium counters are read before and after the 50 queries. Equal reads and writes mean
    // the answers came from memory alone.
    const qevfs_medium_counters before = qevfs_medium_counters_now();
    for (int i = 0; i < 50; ++i) {
        volume_statistics again{};
        ASSERT_EQ(0, plugin()->volume_stats(volume_, &again));
        EXPECT_EQ(first.free_bytes, again.free_bytes);
    }
    const qevfs_medium_counters after = qevfs_medium_counters_now();
    EXPECT_EQ(before.reads, after.reads);
    EXPECT_EQ(before.writes, after.writes);
    EXPECT_EQ(logged_first, stats_info_lines.load()) << "unchanged figures are debug lines";

    const uint64_t file = create(0, "big.bin");
    // 8 MiB of data (8u << 20 bytes) uses enough clusters for free_bytes to drop, so the figures
    // differ and must be logged again at info level.
    ASSERT_EQ(0, write(file, 0, std::string(8u << 20, 'x')));
    volume_statistics fuller{};
    ASSERT_EQ(0, plugin()->volume_stats(volume_, &fuller));
    EXPECT_LT(fuller.free_bytes, first.free_bytes);
    EXPECT_GT(stats_info_lines.load(), logged_first) << "changed figures are logged";
    // The sink is removed so that later tests' log lines do not reach this counter.
    qevfs_log_set_sink(nullptr, nullptr);
}

TEST_F(DuduzezPluginTest, FilesSurviveCloseAndReopen) {
    open_volume(config(R"("format":true)"));
    const uint64_t folder = create(0, "folder", 1, 0755);
    const uint64_t file = create(folder, "notes.txt");
    ASSERT_NE(0u, file);
    ASSERT_EQ(0, write(file, 0, "hello, repository"));
    // Writing at 200000 leaves a gap after the first 17 bytes. The size becomes 200000 + 8 =
    // 200008, as checked after the reopen.
    ASSERT_EQ(0, write(file, 200000, "far away"));
    close_volume();

    // Reopening without "format" must find the earlier repository. This is the part that proves
    // the data survived the close.
    open_volume(config());
    uint64_t found = 0;
    item_attrs attrs{};
    ASSERT_EQ(0, plugin()->item_lookup(volume_, 0, "folder", &found, &attrs));
    EXPECT_EQ(folder, found);
    EXPECT_EQ(static_cast<uint32_t>(BACKEND_ENTRY_DIRECTORY), attrs.entry_type);
    ASSERT_EQ(0, plugin()->item_lookup(volume_, folder, "notes.txt", &found, &attrs));
    EXPECT_EQ(file, found);
    EXPECT_EQ(200008u, attrs.size);
    EXPECT_EQ(folder, attrs.parent_id);
    std::string text;
    ASSERT_EQ(0, read(file, 0, 17, &text));
    EXPECT_EQ("hello, repository", text);
    ASSERT_EQ(0, read(file, 199998, 100, &text));
    // Bytes 199998 and 199999 lie in the gap and read as zeros, followed by the 8 bytes "far
    // away", so 10 bytes come back. The explicit length keeps the leading NULs in the string.
    EXPECT_EQ(std::string("\0\0far away", 10), text);

    // Parent ids: all ones for the root, 0 directly in it, the folder below.
    ASSERT_EQ(0, plugin()->item_get_attrs(volume_, 0, &attrs));
    EXPECT_EQ(BACKEND_ROOT_PARENT_ID, attrs.parent_id);
    ASSERT_EQ(0, plugin()->item_get_attrs(volume_, folder, &attrs));
    EXPECT_EQ(0u, attrs.parent_id);
    ASSERT_EQ(0, plugin()->item_get_attrs(volume_, file, &attrs));
    EXPECT_EQ(folder, attrs.parent_id);
    EXPECT_EQ(file, attrs.file_id);

    volume_statistics stats{};
    ASSERT_EQ(0, plugin()->volume_stats(volume_, &stats));
    EXPECT_STREQ("duduzez", stats.fs_type);
    EXPECT_EQ(4096, stats.block_size);
    EXPECT_GT(stats.total_bytes, stats.free_bytes);
    EXPECT_GT(stats.free_bytes, 0u);
    EXPECT_EQ(0, plugin()->volume_sync(volume_));
}

// An open for a client asks whether the client is still there only before a
// format writes (a plain open is the service's matter once it completes). A
// client that has gone stops the format with the check's answer and not a
// byte of the image changes; one that is there gets its format.
TEST_F(DuduzezPluginTest, AFormatAsksForItsClientBeforeItWritesAnything) {
    open_volume(config(R"("format":true)"));
    // The file "kept" marks the old repository: it still exists afterwards only if no format ran.
    ASSERT_NE(0u, create(0, "kept"));
    close_volume();
    ASSERT_NE(nullptr, plugin()->volume_open_for_client);

    // Records what the check callback must answer and counts how many times the plugin called it.
    struct client {
        int answer;
        int asked;
    };
    const auto check = [](void *context) {
        auto *c = static_cast<client *>(context);
        ++c->asked;
        return c->answer;
    };
    // Each row gives the config, the check's answer, the expected open result, how many times the
    // check must be asked, and whether "kept" survives. The format that succeeds is last, because
    // it wipes "kept", which the earlier rows rely on.
    const struct {
        const char *name;
        bool format;
        int answer;
        int result;
        int asked;
        bool kept;
    } cases[] = {
        {"a plain open of a client that has gone", false, ECONNRESET, 0, 0, true},
        {"a format of a client that has gone", true, ECONNRESET, ECONNRESET, 1, true},
        {"a format of a client that is there", true, 0, 0, 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The whole image is snapshotted before each open, so a refused format can be shown to
        // have changed no byte.
        const std::vector<uint8_t> before = read_host(image_);
        client asked{c.answer, 0};
        const backend_client_check client_check{check, &asked};
        void *volume = nullptr;
        EXPECT_EQ(c.result,
                  plugin()->volume_open_for_client(
                      config(c.format ? R"("format":true)" : "").c_str(), &client_check, &volume));
        EXPECT_EQ(c.asked, asked.asked);
        if (volume != nullptr) {
            EXPECT_EQ(0, plugin()->volume_close(volume));
        }
        if (c.result != 0) {
            // This is compared only when the open failed. A successful plain open or format may
            // legitimately write to the image.
            EXPECT_TRUE(before == read_host(image_)) << "the image changed";
        }
        // Each row ends by reopening plainly and looking for "kept". This tells a format that ran
        // from one that did not, whatever the open returned.
        open_volume(config());
        uint64_t found = 0;
        EXPECT_EQ(c.kept ? 0 : ENOENT, plugin()->item_lookup(volume_, 0, "kept", &found, nullptr));
        close_volume();
    }
}

// Names are single components: "", "/" inside, "." and ".." are refused by
// every operation that takes one.
TEST_F(DuduzezPluginTest, NamesThatAreNotOneComponentAreRefused) {
    open_volume(config(R"("format":true)"));
    const uint64_t folder = create(0, "d", 1, 0755);
    create(folder, "f");
    // The set covers the empty name, the two dot names, a slash inside a name, and a slash alone.
    // Each is tried in every argument position that takes a name, including both sides of a
    // rename.
    for (const char *name : {"", ".", "..", "a/b", "/"}) {
        SCOPED_TRACE(name);
        uint64_t id = 0;
        EXPECT_EQ(EINVAL, plugin()->item_lookup(volume_, folder, name, &id, nullptr));
        EXPECT_EQ(EINVAL, plugin()->item_create(volume_, folder, name, 0, 0644, &id, nullptr));
        EXPECT_EQ(EINVAL, plugin()->item_remove(volume_, folder, name));
        EXPECT_EQ(EINVAL, plugin()->item_rename(volume_, 0, folder, "f", folder, name));
        EXPECT_EQ(EINVAL, plugin()->item_rename(volume_, 0, folder, name, folder, "g"));
        EXPECT_EQ(EINVAL, plugin()->symlink_create(volume_, folder, name, "/x", &id));
    }
    uint64_t id = 0;
    ASSERT_EQ(0, plugin()->item_lookup(volume_, folder, "f", &id, nullptr));
    // Hard links and type 2 items are refused as unsupported even with valid names, so this error
    // differs from the EINVAL above.
    EXPECT_EQ(ENOTSUP, plugin()->hardlink_create(volume_, id, folder, "h", &id));
    EXPECT_EQ(ENOTSUP, plugin()->item_create(volume_, folder, "fifo", 2, 0644, &id, nullptr));
}

TEST_F(DuduzezPluginTest, NamesPathsAndLinkTargetsPastTheLimits) {
    open_volume(config(R"("format":true)"));
    // The shared helper drives the name, path and link-target length limits against this plugin's
    // volume.
    qevfs_test::expect_name_and_path_limits(plugin(), volume_);
}

TEST_F(DuduzezPluginTest, RenameRemoveSymlinkAndListing) {
    open_volume(config(R"("format":true)"));
    const uint64_t folder = create(0, "d", 1, 0755);
    const uint64_t file = create(folder, "a");
    // Renaming an item onto its own name in the same folder succeeds and changes nothing; the real
    // move follows.
    EXPECT_EQ(0, plugin()->item_rename(volume_, file, folder, "a", folder, "a"));
    EXPECT_EQ(0, plugin()->item_rename(volume_, file, folder, "a", 0, "moved"));
    uint64_t id = 0;
    EXPECT_EQ(ENOENT, plugin()->item_lookup(volume_, folder, "a", &id, nullptr));
    ASSERT_EQ(0, plugin()->item_lookup(volume_, 0, "moved", &id, nullptr));
    EXPECT_EQ(file, id);

    uint64_t link = 0;
    ASSERT_EQ(0, plugin()->symlink_create(volume_, 0, "link", "/d/target", &link));
    char target[64];
    ASSERT_EQ(0, plugin()->symlink_read(volume_, link, target, sizeof(target)));
    EXPECT_STREQ("/d/target", target);
    char small[4];
    // A buffer of 4 receives the first 3 bytes and a terminator, so a short buffer truncates the
    // target instead of failing.
    ASSERT_EQ(0, plugin()->symlink_read(volume_, link, small, sizeof(small)));
    EXPECT_STREQ("/d/", small);

    // 12 entries listed 5 at a time: each page continues after the cookie of
    // the last entry of the one before.
    for (int i = 0; i < 12; ++i) {
        create(folder, ("e" + std::to_string(100 + i)).c_str());
    }
    std::vector<directory_entry> page(5);
    std::vector<std::string> names;
    uint64_t cookie = 0;
    // Pages of 5 over 12 entries come back as 5, 5 and 2. The short page ends the loop. If the
    // count were a multiple of 5, one more call returning 0 would end it.
    for (;;) {
        int32_t count = -1;
        uint64_t verifier = 0;
        ASSERT_EQ(0, plugin()->item_enumerate(volume_, folder, cookie, page.data(), 5, &count,
                                              &verifier));
        // Every page must carry a non-zero verifier. Its value is not compared between pages.
        EXPECT_NE(0u, verifier);
        for (int32_t i = 0; i < count; ++i) {
            names.push_back(page[i].name);
            EXPECT_EQ(folder, page[i].parent_id);
            EXPECT_EQ(1, page[i].has_attrs);
            cookie = page[i].cookie;
        }
        if (count < 5) {
            break;
        }
    }
    ASSERT_EQ(12u, names.size());
    // The first and last names match creation order, e100 through e111.
    EXPECT_EQ("e100", names.front());
    EXPECT_EQ("e111", names.back());

    // A folder that still has entries cannot be removed. After every listed name is removed, the
    // same call succeeds.
    EXPECT_EQ(ENOTEMPTY, plugin()->item_remove(volume_, 0, "d"));
    for (const std::string &name : names) {
        ASSERT_EQ(0, plugin()->item_remove(volume_, folder, name.c_str()));
    }
    EXPECT_EQ(0, plugin()->item_remove(volume_, 0, "d"));
    EXPECT_EQ(0, plugin()->item_remove(volume_, 0, "link"));
}

// Names listed from `cookie` on, `capacity` entries a page, until a page
// comes short or `pages` pages were listed; the last cookie in *cookie.
std::vector<std::string> list_pages(void *volume, uint64_t folder, uint64_t *cookie, int pages,
                                    int32_t capacity = 5) {
    std::vector<directory_entry> page(static_cast<size_t>(capacity));
    std::vector<std::string> names;
    for (int i = 0; i < pages; ++i) {
        int32_t count = -1;
        uint64_t verifier = 0;
        EXPECT_EQ(0, plugin()->item_enumerate(volume, folder, *cookie, page.data(), capacity,
                                              &count, &verifier));
        for (int32_t j = 0; j < count; ++j) {
            EXPECT_EQ(folder, page[j].parent_id) << page[j].name;
            names.push_back(page[j].name);
            *cookie = page[j].cookie;
        }
        if (count < capacity) {
            break;
        }
    }
    return names;
}

// Each name of `names` once, and no other.
void expect_once_each(std::vector<std::string> listed, std::vector<std::string> names) {
    std::sort(listed.begin(), listed.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, listed);
}

// A listing is kept for its folder as the folder stood when it began. Whatever
// changes after its first page, neither the rest of it nor the next listing
// of the folder hides an entry, shows one under a name it no longer has, or
// shows one twice.
TEST_F(DuduzezPluginTest, AKeptListingNeverHidesMisnamesOrDoublesAnEntry) {
    open_volume(config(R"("format":true)"));
    const uint64_t elsewhere = create(0, "elsewhere", 1, 0755);
    // Besides the change itself, each case names what the folder looks like now. `fresh` lists
    // names whose object did not exist when the listing began: a continued listing may or may not
    // show them, but a listing started afterwards must.
    struct Case {
        const char *name;
        std::function<void(uint64_t folder)> change;
        std::vector<std::string> gone;   // names no longer in the folder
        std::vector<std::string> added;  // names new in the folder
        std::vector<std::string> fresh;  // names of objects the listing began without
    };
    // A separate counter keeps each moved-in visitor's name in `elsewhere` unique across both runs
    // of that case.
    int visitors = 0;
    const std::vector<Case> cases = {
        {"an entry made", [&](uint64_t folder) { create(folder, "made"); }, {}, {"made"}, {"made"}},
        {"an entry renamed",
         [&](uint64_t folder) {
             ASSERT_EQ(0, plugin()->item_rename(volume_, 0, folder, "e108", folder, "renamed"));
         },
         {"e108"},
         {"renamed"},
         {}},
        {"an entry renamed onto another",
         [&](uint64_t folder) {
             // Renaming e109 onto e110 replaces e110. The object now named e110 existed when the
             // listing began, so it must appear under that name, and e109 must not appear.
             ASSERT_EQ(0, plugin()->item_rename(volume_, 0, folder, "e109", folder, "e110"));
         },
         {"e109"},
         {},
         {}},
        {"an entry removed and made again",
         [&](uint64_t folder) {
             ASSERT_EQ(0, plugin()->item_remove(volume_, folder, "e107"));
             create(folder, "e107");
         },
         {},
         {},
         {"e107"}},
        {"an entry moved in",
         [&](uint64_t folder) {
             const std::string name = "visitor" + std::to_string(visitors++);
             create(elsewhere, name.c_str());
             ASSERT_EQ(
                 0, plugin()->item_rename(volume_, 0, elsewhere, name.c_str(), folder, "visitor"));
         },
         {},
         {"visitor"},
         {"visitor"}},
        {"an entry moved out",
         [&](uint64_t folder) {
             // The target name includes the folder id, so the two runs of this case never collide
             // in `elsewhere`.
             ASSERT_EQ(0, plugin()->item_rename(volume_, 0, folder, "e111", elsewhere,
                                                ("e111-" + std::to_string(folder)).c_str()));
         },
         {"e111"},
         {},
         {}},
    };
    for (const Case &c : cases) {
        // Each case runs twice. One run starts a new listing after the change; the other continues
        // the one begun before it.
        for (const bool from_the_start : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (from_the_start ? ", then a new listing"
                                                               : ", then the rest of the listing"));
            // Each run gets its own folder, named from the case and the variant, so every run
            // starts from the same twelve entries.
            const std::string folder_name =
                std::string(c.name) + (from_the_start ? " (new)" : " (rest)");
            const uint64_t folder = create(0, folder_name.c_str(), 1, 0755);
            std::vector<std::string> now;
            for (int i = 0; i < 12; ++i) {
                now.push_back("e" + std::to_string(100 + i));
                create(folder, now.back().c_str());
            }
            uint64_t cookie = 0;
            std::vector<std::string> listed = list_pages(volume_, folder, &cookie, 1);
            // The first page holds e100 to e104. Every change touches only e107 to e111, which are
            // still ahead of the cookie.
            ASSERT_EQ(listed, (std::vector<std::string>{"e100", "e101", "e102", "e103", "e104"}));
            c.change(folder);
            for (const std::string &name : c.gone) {
                // `now` becomes the folder's names after the change. Names in `gone` are erased
                // and names in `added` are appended.
                now.erase(std::find(now.begin(), now.end(), name));
            }
            now.insert(now.end(), c.added.begin(), c.added.end());
            if (from_the_start) {
                cookie = 0;
                expect_once_each(list_pages(volume_, folder, &cookie, 10), now);
                continue;
            }
            const std::vector<std::string> rest = list_pages(volume_, folder, &cookie, 10);
            listed.insert(listed.end(), rest.begin(), rest.end());
            // Objects made after the listing began may come or not.
            std::vector<std::string> throughout;
            // A name is required if its object existed when the listing began. A fresh name counts
            // only if the continued listing actually showed it. Either way, each name may appear
            // at most once.
            for (const std::string &name : now) {
                if (std::find(c.fresh.begin(), c.fresh.end(), name) == c.fresh.end() ||
                    std::find(listed.begin(), listed.end(), name) != listed.end()) {
                    throughout.push_back(name);
                }
            }
            expect_once_each(listed, throughout);
        }
    }
}

// A listing kept for one folder never answers for another, however the
// listings of several folders interleave, and a listing whose folder was put
// aside for others goes on and ends.
TEST_F(DuduzezPluginTest, ListingsOfSeveralFoldersAtOnce) {
    open_volume(config(R"("format":true)"));
    // Every folder gets 50 entries, enough for ten full pages at 5 a page.
    constexpr int kFolders = 12;  // more than a volume keeps listings of
    std::vector<uint64_t> folders;
    std::vector<std::vector<std::string>> names(kFolders);
    for (int f = 0; f < kFolders; ++f) {
        folders.push_back(create(0, ("folder" + std::to_string(f)).c_str(), 1, 0755));
        for (int i = 0; i < 50; ++i) {
            names[f].push_back("f" + std::to_string(f) + "-" + std::to_string(i));
            create(folders[f], names[f].back().c_str());
        }
    }

    // A listing of one folder left after its first page; then another folder.
    uint64_t cookie = 0;
    // The listing of folder0 is left after one page, and folder1 is listed to its end. With 50
    // entries this takes 10 full pages and an 11th empty one.
    ASSERT_EQ(5u, list_pages(volume_, folders[0], &cookie, 1).size());
    cookie = 0;
    expect_once_each(list_pages(volume_, folders[1], &cookie, 100), names[1]);

    // Every folder listed a page at a time in turn, with an entry made in each
    // after each of its pages.
    std::vector<uint64_t> cookies(kFolders, 0);
    std::vector<std::vector<std::string>> listed(kFolders);
    std::vector<bool> ended(kFolders, false);
    // Each round lists 5 and adds one "made" entry. Even if every made entry shows, after round r
    // the folder has 50 + r entries, 5r of them listed. At r = 12 only 2 remain, so every folder
    // ends well inside 40 rounds.
    for (int round = 0; round < 40; ++round) {
        for (int f = 0; f < kFolders; ++f) {
            if (ended[f]) {
                continue;
            }
            const std::vector<std::string> page = list_pages(volume_, folders[f], &cookies[f], 1);
            ended[f] = page.size() < 5;
            listed[f].insert(listed[f].end(), page.begin(), page.end());
            create(folders[f], ("made" + std::to_string(round)).c_str());
        }
    }
    for (int f = 0; f < kFolders; ++f) {
        SCOPED_TRACE("folder" + std::to_string(f));
        EXPECT_TRUE(ended[f]);
        std::vector<std::string> originals;
        for (const std::string &name : listed[f]) {
            // rfind at position 0 is a prefix test: names not starting with "made" are the
            // originals, and each of those must appear exactly once.
            if (name.rfind("made", 0) != 0) {
                originals.push_back(name);
            }
        }
        expect_once_each(originals, names[f]);
        std::sort(listed[f].begin(), listed[f].end());
        // After sorting, adjacent_find finds any name listed twice, including the "made" ones,
        // which need not appear at all.
        EXPECT_EQ(listed[f].end(), std::adjacent_find(listed[f].begin(), listed[f].end()));
    }
}

// An item id names one object for its whole life. Once its name holds
// another object (a file removed and made again, a file replaced by a rename,
// a folder removed and made again), every operation by the old id, as the
// item itself or as the folder of a name, answers ESTALE and leaves the
// object now under the name as it was.
TEST_F(DuduzezPluginTest, AnOldIdNeverReachesTheObjectNowUnderItsName) {
    open_volume(config(R"("format":true)"));
    // Three stale ids are built: old_f by a remove and a new create under "f", old_a by "b"
    // renamed onto "a", and old_d by a folder removed and made again, with a file "child" inside
    // the new one.
    const uint64_t old_f = create(0, "f");
    ASSERT_EQ(0, write(old_f, 0, "old-f"));
    ASSERT_EQ(0, plugin()->item_remove(volume_, 0, "f"));
    ASSERT_EQ(0, write(create(0, "f"), 0, "new-f-content"));
    const uint64_t old_a = create(0, "a");
    ASSERT_EQ(0, write(old_a, 0, "old-a"));
    ASSERT_EQ(0, write(create(0, "b"), 0, "new-b-content"));
    ASSERT_EQ(0, plugin()->item_rename(volume_, 0, 0, "b", 0, "a"));
    const uint64_t old_d = create(0, "d", 1, 0755);
    ASSERT_EQ(0, plugin()->item_remove(volume_, 0, "d"));
    const uint64_t new_d = create(0, "d", 1, 0755);
    ASSERT_EQ(0, write(create(new_d, "child"), 0, "child"));

    struct call_case {
        const char *what;
        std::function<int(uint64_t)> call;
    };
    // Each call uses the id as the item itself or as the parent folder of a name. It must fail
    // with ESTALE for all three old ids, including calls that would change something.
    const std::vector<call_case> calls = {
        {"get_attrs",
         [&](uint64_t id) {
             item_attrs attrs{};
             return plugin()->item_get_attrs(volume_, id, &attrs);
         }},
        {"set_attrs",
         [&](uint64_t id) {
             // This would truncate, chmod, chown and reset the mtime. The checks below show that
             // none of it reached the object now named "f" or "a".
             item_attrs change{};
             change.size = 0;
             change.mode = 0600;
             change.uid = 4321;
             change.modify_sec = 1000000000;
             return plugin()->item_set_attrs(
                 volume_, id, &change,
                 BACKEND_SET_SIZE | BACKEND_SET_MODE | BACKEND_SET_UID | BACKEND_SET_MODIFY_TIME);
         }},
        {"file_open",
         [&](uint64_t id) {
             void *file = nullptr;
             const int error = plugin()->file_open(volume_, id, O_RDWR, &file);
             if (error == 0) {
                 plugin()->file_close(file);
             }
             return error;
         }},
        {"enumerate",
         [&](uint64_t id) {
             std::vector<directory_entry> entries(4);
             int32_t count = 0;
             uint64_t verifier = 0;
             return plugin()->item_enumerate(volume_, id, 0, entries.data(), 4, &count, &verifier);
         }},
        {"lookup in it",
         [&](uint64_t id) {
             uint64_t found = 0;
             return plugin()->item_lookup(volume_, id, "child", &found, nullptr);
         }},
        {"create in it",
         [&](uint64_t id) {
             uint64_t made = 0;
             return plugin()->item_create(volume_, id, "made", 0, 0644, &made, nullptr);
         }},
        {"symlink in it",
         [&](uint64_t id) {
             uint64_t made = 0;
             return plugin()->symlink_create(volume_, id, "link", "target", &made);
         }},
        {"remove in it", [&](uint64_t id) { return plugin()->item_remove(volume_, id, "child"); }},
        {"rename out of it",
         [&](uint64_t id) { return plugin()->item_rename(volume_, 0, id, "child", 0, "taken"); }},
        {"symlink_read",
         [&](uint64_t id) {
             char target[64];
             return plugin()->symlink_read(volume_, id, target, sizeof target);
         }},
    };
    const std::pair<const char *, uint64_t> old_ids[] = {{"file made again", old_f},
                                                         {"file replaced by a rename", old_a},
                                                         {"folder made again", old_d}};
    // Every pairing of an old id and an operation is checked under its own trace, so a failure
    // names both.
    for (const auto &[how, id] : old_ids) {
        for (const call_case &c : calls) {
            SCOPED_TRACE(std::string(how) + ", " + c.what);
            EXPECT_EQ(ESTALE, c.call(id));
        }
    }

    // The objects under the names are untouched.
    const std::pair<const char *, std::string> files[] = {{"f", "new-f-content"},
                                                          {"a", "new-b-content"}};
    for (const auto &[name, text] : files) {
        SCOPED_TRACE(name);
        uint64_t id = 0;
        item_attrs attrs{};
        ASSERT_EQ(0, plugin()->item_lookup(volume_, 0, name, &id, &attrs));
        EXPECT_EQ(text.size(), attrs.size);
        EXPECT_EQ(0644u, attrs.mode & 07777);
        EXPECT_EQ(0u, attrs.uid);
        // 1000000000 is the modify time the refused set_attrs carried. Any other value shows that
        // request never landed.
        EXPECT_NE(1000000000, attrs.modify_sec);
        std::string content;
        ASSERT_EQ(0, read(id, 0, 64, &content));
        EXPECT_EQ(text, content);
    }
    std::vector<directory_entry> entries(8);
    int32_t count = 0;
    uint64_t verifier = 0;
    // The new folder must hold only "child": the refused create and symlink through old_d must not
    // have added "made" or "link" here.
    ASSERT_EQ(0, plugin()->item_enumerate(volume_, new_d, 0, entries.data(), 8, &count, &verifier));
    ASSERT_EQ(1, count);
    EXPECT_STREQ("child", entries[0].name);
    std::string content;
    ASSERT_EQ(0, read(entries[0].item_id, 0, 64, &content));
    EXPECT_EQ("child", content);
    uint64_t taken = 0;
    // The refused rename out of old_d must not have moved the new folder's child to "taken".
    EXPECT_EQ(ENOENT, plugin()->item_lookup(volume_, 0, "taken", &taken, nullptr));
}

TEST_F(DuduzezPluginTest, SetAttributesInMaskOrder) {
    open_volume(config(R"("format":true)"));
    const uint64_t file = create(0, "f");
    ASSERT_EQ(0, write(file, 0, "0123456789"));
    item_attrs before{};
    ASSERT_EQ(0, plugin()->item_get_attrs(volume_, file, &before));

    item_attrs change = before;
    change.flags = 7;
    // Only BACKEND_SET_FLAGS is in the mask, so mode and size stay as they were, even though
    // `change` carries every field of `before`.
    ASSERT_EQ(0, plugin()->item_set_attrs(volume_, file, &change, BACKEND_SET_FLAGS));
    item_attrs after{};
    ASSERT_EQ(0, plugin()->item_get_attrs(volume_, file, &after));
    EXPECT_EQ(before.mode, after.mode);
    EXPECT_EQ(before.size, after.size);

    change = before;
    change.size = 4;
    change.mode = 0600;
    change.uid = 1234;
    change.gid = 999;
    // The gid is changed in `change` but left out of the mask, so it must keep its old value while
    // size, mode and uid change.
    ASSERT_EQ(0, plugin()->item_set_attrs(volume_, file, &change,
                                          BACKEND_SET_SIZE | BACKEND_SET_MODE | BACKEND_SET_UID));
    ASSERT_EQ(0, plugin()->item_get_attrs(volume_, file, &after));
    EXPECT_EQ(4u, after.size);
    EXPECT_EQ(0600u, after.mode & 07777);
    EXPECT_EQ(1234u, after.uid);
    EXPECT_EQ(before.gid, after.gid) << "the gid was not asked for";

    change.access_sec = 1000000000;
    change.modify_sec = 1200000000;
    // `change` carries both times, but only the modify time is in the mask. The access time is
    // applied by the next call alone.
    ASSERT_EQ(0, plugin()->item_set_attrs(volume_, file, &change, BACKEND_SET_MODIFY_TIME));
    ASSERT_EQ(0, plugin()->item_get_attrs(volume_, file, &after));
    EXPECT_EQ(1200000000, after.modify_sec);
    EXPECT_EQ(before.access_sec, after.access_sec);
    ASSERT_EQ(0, plugin()->item_set_attrs(volume_, file, &change, BACKEND_SET_ACCESS_TIME));
    ASSERT_EQ(0, plugin()->item_get_attrs(volume_, file, &after));
    EXPECT_EQ(1000000000, after.access_sec);
    EXPECT_EQ(1200000000, after.modify_sec);
}

// Content changes advance the modification and change times, attribute
// changes the change time; what a writer changed is stored by its close.
// Each case starts from a file whose times were set far in the past.
TEST_F(DuduzezPluginTest, ChangesAdvanceTheirTimes) {
    open_volume(config(R"("format":true)"));
    const auto clock_now = [] {
        struct timespec ts {};
        clock_gettime(CLOCK_REALTIME, &ts);
        return ts;
    };
    // Compares (sec, nsec) pairs as a time order: seconds first, then nanoseconds when the seconds
    // are equal. For example, (5, 3) against a clock reading of (5, 2) is true, and (4, 999999999)
    // is false.
    const auto not_before = [](int64_t sec, int64_t nsec, const timespec &t) {
        return sec != t.tv_sec ? sec > t.tv_sec : nsec >= t.tv_nsec;
    };
    struct Case {
        const char *what;
        std::function<void(uint64_t file)> change;
        bool content;
    };
    // Reads the current attributes, lets `fill` change some of them, then sets them with `mask`.
    // The untouched fields of the request hold what the item already had.
    const auto set = [&](uint64_t file, uint64_t mask,
                         const std::function<void(item_attrs &)> &fill) {
        item_attrs attrs{};
        ASSERT_EQ(0, plugin()->item_get_attrs(volume_, file, &attrs));
        fill(attrs);
        ASSERT_EQ(0, plugin()->item_set_attrs(volume_, file, &attrs, mask));
    };
    // Cases marked `content` change the data, so they must advance the modify time. The others may
    // change only the change time.
    const std::vector<Case> cases = {
        {"write", [&](uint64_t file) { ASSERT_EQ(0, write(file, 3, "changed")); }, true},
        {"truncate",
         [&](uint64_t file) { set(file, BACKEND_SET_SIZE, [](item_attrs &a) { a.size = 2; }); },
         true},
        {"truncate through an open file",
         [&](uint64_t file) {
             void *open = nullptr;
             ASSERT_EQ(0, plugin()->file_open(volume_, file, O_RDWR, &open));
             item_attrs attrs{};
             attrs.size = 1;
             EXPECT_EQ(0, plugin()->file_set_attrs(open, &attrs, BACKEND_SET_SIZE));
             EXPECT_EQ(0, plugin()->file_close(open));
         },
         true},
        {"chmod",
         [&](uint64_t file) { set(file, BACKEND_SET_MODE, [](item_attrs &a) { a.mode = 0600; }); },
         false},
        {"chown",
         [&](uint64_t file) { set(file, BACKEND_SET_UID, [](item_attrs &a) { a.uid = 4321; }); },
         false},
    };
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own file, named times0, times1 and so on, so no case sees another's
        // times.
        const uint64_t file = create(0, ("times" + std::to_string(index++)).c_str());
        ASSERT_EQ(0, write(file, 0, "0123456789"));
        set(file, BACKEND_SET_ACCESS_TIME | BACKEND_SET_MODIFY_TIME, [](item_attrs &a) {
            a.access_sec = 1000000000;
            a.modify_sec = 1000000000;
        });
        const timespec before = clock_now();
        c.change(file);
        item_attrs after{};
        ASSERT_EQ(0, plugin()->item_get_attrs(volume_, file, &after));
        EXPECT_TRUE(not_before(after.change_sec, after.change_nsec, before));
        if (c.content) {
            EXPECT_TRUE(not_before(after.modify_sec, after.modify_nsec, before));
        } else {
            EXPECT_EQ(1000000000, after.modify_sec);
        }
        // None of the cases reads the file, so the access time stays where it was set.
        EXPECT_EQ(1000000000, after.access_sec);
    }

    // A write's times are in the store, not only in memory: they are there
    // after the volume was closed and opened again.
    const uint64_t file = create(0, "stored");
    set(file, BACKEND_SET_MODIFY_TIME, [](item_attrs &a) { a.modify_sec = 1000000000; });
    const timespec before = clock_now();
    ASSERT_EQ(0, write(file, 0, "kept"));
    // The close and reopen drop anything held only in memory, so the stored times are what is
    // compared.
    close_volume();
    open_volume(config());
    item_attrs after{};
    ASSERT_EQ(0, plugin()->item_get_attrs(volume_, file, &after));
    EXPECT_TRUE(not_before(after.modify_sec, after.modify_nsec, before));
    EXPECT_TRUE(not_before(after.change_sec, after.change_nsec, before));
}

// Every edit group is a synchronous device write: a change of mode, owner and
// times is stored as one group, and a change to the values already held as
// none.
TEST_F(DuduzezPluginTest, SetAttributesStoreOneGroupAndNoneForNoChange) {
    open_volume(config(R"("format":true)"));
    const uint64_t file = create(0, "f");
    item_attrs before{};
    ASSERT_EQ(0, plugin()->item_get_attrs(volume_, file, &before));
    // Returns how many device writes the medium counters saw during one item_set_attrs call. The
    // call's result is also checked.
    auto writes_of = [&](const item_attrs &change, uint64_t mask) {
        const uint64_t start = qevfs_medium_counters_now().writes;
        EXPECT_EQ(0, plugin()->item_set_attrs(volume_, file, &change, mask));
        return qevfs_medium_counters_now().writes - start;
    };
    // Every attribute except size. A size change would be a content change, which this test does
    // not measure.
    constexpr uint64_t kAll = BACKEND_SET_MODE | BACKEND_SET_UID | BACKEND_SET_GID |
                              BACKEND_SET_ACCESS_TIME | BACKEND_SET_MODIFY_TIME;

    item_attrs change = before;
    change.mode = 0640;
    // The cost of changing one field is the yardstick: changing five must cost exactly the same.
    const uint64_t one_field = writes_of(change, BACKEND_SET_MODE);
    EXPECT_GT(one_field, 0u);
    change.mode = 0600;
    change.uid = 4321;
    change.gid = 8765;
    change.access_sec = 1000000000;
    change.modify_sec = 1200000000;
    EXPECT_EQ(one_field, writes_of(change, kAll)) << "five fields, one group";

    item_attrs after{};
    ASSERT_EQ(0, plugin()->item_get_attrs(volume_, file, &after));
    EXPECT_EQ(0600u, after.mode & 07777);
    EXPECT_EQ(4321u, after.uid);
    EXPECT_EQ(8765u, after.gid);
    EXPECT_EQ(1000000000, after.access_sec);
    EXPECT_EQ(1200000000, after.modify_sec);

    // Both calls pass the values just read back, so nothing changes and no write may reach the
    // device.
    EXPECT_EQ(0u, writes_of(after, BACKEND_SET_MODE)) << "a chmod to the mode it has";
    EXPECT_EQ(0u, writes_of(after, kAll)) << "every value as it is";
    close_volume();
    // The reopen confirms that the one-group change was stored and not just cached.
    open_volume(config());
    ASSERT_EQ(0, plugin()->item_get_attrs(volume_, file, &after));
    EXPECT_EQ(0600u, after.mode & 07777);
    EXPECT_EQ(4321u, after.uid);
    EXPECT_EQ(1200000000, after.modify_sec);
}

// A size past the largest signed 64-bit number and nanoseconds outside
// [0, 10^9) are refused (EFBIG, EINVAL) by path and through an open file, and
// nothing of the request is done.
TEST_F(DuduzezPluginTest, SetAttributesRefuseValuesNoFileCanHave) {
    open_volume(config(R"("format":true)"));
    const uint64_t file = create(0, "f");
    ASSERT_EQ(0, write(file, 0, "0123456789"));
    item_attrs before{};
    ASSERT_EQ(0, plugin()->item_get_attrs(volume_, file, &before));
    struct Case {
        const char *what;
        uint64_t mask;
        std::function<void(item_attrs &)> fill;
        int error;
    };
    // Both over-large sizes are refused with EFBIG and bad nanoseconds with EINVAL. The last case
    // pairs a valid size with a bad time to show that the valid half is not applied either.
    const std::vector<Case> cases = {
        {"size 2^63", BACKEND_SET_SIZE, [](item_attrs &a) { a.size = uint64_t{1} << 63; }, EFBIG},
        {"size 2^64 - 1", BACKEND_SET_SIZE, [](item_attrs &a) { a.size = UINT64_MAX; }, EFBIG},
        {"access nanoseconds -1", BACKEND_SET_ACCESS_TIME,
         [](item_attrs &a) { a.access_nsec = -1; }, EINVAL},
        {"access nanoseconds 10^9", BACKEND_SET_ACCESS_TIME,
         [](item_attrs &a) { a.access_nsec = 1000000000; }, EINVAL},
        {"modify nanoseconds -1", BACKEND_SET_MODIFY_TIME,
         [](item_attrs &a) { a.modify_nsec = -1; }, EINVAL},
        {"modify nanoseconds 10^9", BACKEND_SET_MODIFY_TIME,
         [](item_attrs &a) { a.modify_nsec = 1000000000; }, EINVAL},
        {"a good size with bad nanoseconds", BACKEND_SET_SIZE | BACKEND_SET_MODIFY_TIME,
         [](item_attrs &a) {
             a.size = 3;
             a.modify_sec = 1000000000;
             a.modify_nsec = INT64_MAX;
         },
         EINVAL},
    };
    void *open = nullptr;
    // The file stays open through every case, so the same request is also tried through
    // file_set_attrs on one handle.
    ASSERT_EQ(0, plugin()->file_open(volume_, file, O_RDWR, &open));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        item_attrs change = before;
        c.fill(change);
        EXPECT_EQ(c.error, plugin()->item_set_attrs(volume_, file, &change, c.mask));
        EXPECT_EQ(c.error, plugin()->file_set_attrs(open, &change, c.mask));
        item_attrs after{};
        // After each case the size and the times must still match `before`. This checks that both
        // the by-path and the by-handle call did nothing.
        ASSERT_EQ(0, plugin()->item_get_attrs(volume_, file, &after));
        EXPECT_EQ(before.size, after.size);
        EXPECT_EQ(before.modify_sec, after.modify_sec);
        EXPECT_EQ(before.modify_nsec, after.modify_nsec);
        EXPECT_EQ(before.access_nsec, after.access_nsec);
    }
    EXPECT_EQ(0, plugin()->file_close(open));
}

// Times are stored with the nanoseconds given, by path and through an open
// file: a fraction reads back as set, a whole second as .000000000, also
// after the volume was opened again.
TEST_F(DuduzezPluginTest, TimesKeepTheNanosecondsGiven) {
    open_volume(config(R"("format":true)"));
    const uint64_t by_path = create(0, "by-path");
    const uint64_t by_file = create(0, "by-file");
    void *open = nullptr;
    ASSERT_EQ(0, plugin()->file_open(volume_, by_file, O_RDWR, &open));
    // Sets both times by path for by_path, or through the handle opened on by_file otherwise.
    const auto set = [&](uint64_t id, int64_t atime, int64_t ansec, int64_t mtime, int64_t mnsec) {
        item_attrs change{};
        change.access_sec = atime;
        change.access_nsec = ansec;
        change.modify_sec = mtime;
        change.modify_nsec = mnsec;
        const uint64_t mask = BACKEND_SET_ACCESS_TIME | BACKEND_SET_MODIFY_TIME;
        return id == by_path ? plugin()->item_set_attrs(volume_, id, &change, mask)
                             : plugin()->file_set_attrs(open, &change, mask);
    };
    const auto expect_times = [&](uint64_t id, int64_t atime, int64_t ansec, int64_t mtime,
                                  int64_t mnsec) {
        item_attrs got{};
        ASSERT_EQ(0, plugin()->item_get_attrs(volume_, id, &got));
        EXPECT_EQ(atime, got.access_sec);
        EXPECT_EQ(ansec, got.access_nsec);
        EXPECT_EQ(mtime, got.modify_sec);
        EXPECT_EQ(mnsec, got.modify_nsec);
    };
    for (const uint64_t id : {by_path, by_file}) {
        SCOPED_TRACE(id == by_path ? "by path" : "through the open file");
        // The values cover a fraction, a whole second and the bounds 999999999 and 1. The last set
        // is checked only after the reopen.
        ASSERT_EQ(0, set(id, 1000000000, 987654321, 981173106, 123456789));
        expect_times(id, 1000000000, 987654321, 981173106, 123456789);
        ASSERT_EQ(0, set(id, 1000000001, 0, 981173107, 0));
        expect_times(id, 1000000001, 0, 981173107, 0);
        ASSERT_EQ(0, set(id, 1000000002, 999999999, 981173108, 1));
    }
    EXPECT_EQ(0, plugin()->file_close(open));
    close_volume();
    open_volume(config());
    expect_times(by_path, 1000000002, 999999999, 981173108, 1);
    expect_times(by_file, 1000000002, 999999999, 981173108, 1);
}

// Run by ASyncMakesTheTimesOfAnOpenWriterDurable: opens the volume
// QEVFS_SYNC_CHILD names, overwrites the start of "f" through a file it keeps
// open, syncs and kills itself, so nothing closes.
TEST_F(DuduzezPluginTest, SyncChild) {
    // The variable carries the parent's image path. Without it this test skips, so normal runs
    // never reach the kill.
    const char *image = getenv("QEVFS_SYNC_CHILD");
    if (image == nullptr) {
        GTEST_SKIP() << "run by ASyncMakesTheTimesOfAnOpenWriterDurable";
    }
    // The image comes from the environment rather than this child's own fixture, so the child
    // opens the file the parent formatted.
    open_volume(config("", image));
    uint64_t file = 0;
    ASSERT_EQ(0, plugin()->item_lookup(volume_, 0, "f", &file, nullptr));
    void *open = nullptr;
    ASSERT_EQ(0, plugin()->file_open(volume_, file, O_RDWR, &open));
    uint64_t count = 0;
    // "NEW" overwrites the first three bytes of "old text", so the parent expects to read "NEW
    // text".
    ASSERT_EQ(0, plugin()->file_write(open, 0, "NEW", 3, &count));
    ASSERT_EQ(0, plugin()->volume_sync(volume_));
    // SIGKILL lets no destructor, TearDown or file_close run, so only what volume_sync stored can
    // survive.
    kill(getpid(), SIGKILL);
}

// A sync makes the times of a write durable although its file is still open:
// a service killed after the sync shows them when the volume opens again.
TEST_F(DuduzezPluginTest, ASyncMakesTheTimesOfAnOpenWriterDurable) {
    open_volume(config(R"("format":true)"));
    const uint64_t file = create(0, "f");
    ASSERT_EQ(0, write(file, 0, "old text"));
    item_attrs old_times{};
    old_times.modify_sec = 1000000000;
    // The modify time is moved far into the past, so any time the child's write stores is later
    // than this.
    ASSERT_EQ(0, plugin()->item_set_attrs(volume_, file, &old_times, BACKEND_SET_MODIFY_TIME));
    // The volume is closed before the fork, so the child opens an image no other volume holds
    // open.
    close_volume();

    const pid_t child = fork();
    ASSERT_LE(0, child);
    if (child == 0) {
        setenv("QEVFS_SYNC_CHILD", image_.c_str(), 1);
        // The child is killed before its fixture could remove its own folder:
        // it makes that folder inside ours, which goes when this test ends.
        setenv("TMPDIR", dir_.path().c_str(), 1);
        // The child runs this same test binary, filtered to SyncChild. exec gives it a fresh
        // process in which to open the volume.
        const char *argv[] = {"/proc/self/exe", "--gtest_filter=DuduzezPluginTest.SyncChild",
                              nullptr};
        execv(argv[0], const_cast<char **>(argv));
        // If exec fails, the child exits with 127. The parent then sees a normal exit, not
        // SIGKILL, and its assert fails.
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    // The child must have died by SIGKILL. A skip or a failed assertion would exit normally
    // instead and fail this check.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;

    open_volume(config());
    item_attrs after{};
    ASSERT_EQ(0, plugin()->item_get_attrs(volume_, file, &after));
    std::string text;
    ASSERT_EQ(0, read(file, 0, 8, &text));
    EXPECT_EQ("NEW text", text);
    EXPECT_GT(after.modify_sec, 1000000000) << "the overwrite's time was lost";
    EXPECT_GT(after.change_sec, 1000000000);
}

// A write that grows a file into clusters without pages stores the last
// one's page records and the new size in one edit group: a small file's
// first write is its data and that group. Runs and gaps keep their bytes and
// the size across a remount.
TEST_F(DuduzezPluginTest, AGrowingWriteNamesItsPagesAndItsSizeInOneGroup) {
    open_volume(config(R"("format":true)"));
    const uint64_t file = create(0, "grown");
    void *open = nullptr;
    ASSERT_EQ(0, plugin()->file_open(volume_, file, O_RDWR, &open));
    struct Case {
        int64_t offset;
        size_t length;
    };
    // One piece of a new cluster; a run of new clusters; a piece past a gap.
    const Case cases[] = {{0, 1024}, {1024, 200000}, {1u << 20, 3000}};
    for (const Case &c : cases) {
        const std::string data(c.length, static_cast<char>('a' + c.offset % 26));
        uint64_t count = 0;
        ASSERT_EQ(0, plugin()->file_write(open, c.offset, data.data(), data.size(), &count));
    }
    EXPECT_EQ(0, plugin()->file_close(open));

    // The engine's own work (a merge, a log switch) may add a write now and
    // then: the cheapest of a few first writes is the write's own cost. The
    // write stores its times with the size, so its close has none to store.
    uint64_t cheapest = UINT64_MAX;
    uint64_t cheapest_close = UINT64_MAX;
    std::vector<std::pair<uint64_t, item_attrs>> smalls;
    // Five small files are each written once, and only the cheapest write counts. Occasional extra
    // writes by the engine do not then break the expected count.
    for (int i = 0; i < 5; ++i) {
        const uint64_t small = create(0, ("small" + std::to_string(i)).c_str());
        void *f = nullptr;
        ASSERT_EQ(0, plugin()->file_open(volume_, small, O_RDWR, &f));
        const std::string data(1024, 'k');
        uint64_t start = qevfs_medium_counters_now().writes;
        uint64_t count = 0;
        ASSERT_EQ(0, plugin()->file_write(f, 0, data.data(), data.size(), &count));
        cheapest = std::min(cheapest, qevfs_medium_counters_now().writes - start);
        item_attrs written{};
        // The times the open handle reports right after the write are kept, to compare with what
        // is stored after the remount.
        ASSERT_EQ(0, plugin()->file_get_attrs(f, &written));
        smalls.emplace_back(small, written);
        start = qevfs_medium_counters_now().writes;
        EXPECT_EQ(0, plugin()->file_close(f));
        cheapest_close = std::min(cheapest_close, qevfs_medium_counters_now().writes - start);
    }
    // The expected cost is two device writes: one for the data, and one group holding the page
    // record, the size and the times.
    EXPECT_EQ(2u, cheapest) << "the data, then its page record, the size and the times";
    EXPECT_EQ(0u, cheapest_close) << "the close stored the write's times once more";

    close_volume();
    open_volume(config());
    item_attrs attrs{};
    ASSERT_EQ(0, plugin()->item_get_attrs(volume_, file, &attrs));
    // The size is the end of the last write: 1048576 + 3000 = 1051576. It must hold after the
    // remount.
    EXPECT_EQ((1u << 20) + 3000u, attrs.size);
    // The times the open file showed are the ones stored.
    for (const auto &[small, written] : smalls) {
        item_attrs stored{};
        ASSERT_EQ(0, plugin()->item_get_attrs(volume_, small, &stored));
        EXPECT_EQ(1024u, stored.size);
        EXPECT_EQ(written.modify_sec, stored.modify_sec);
        EXPECT_EQ(written.modify_nsec, stored.modify_nsec);
        EXPECT_EQ(written.change_sec, stored.change_sec);
        EXPECT_EQ(written.change_nsec, stored.change_nsec);
    }
    std::string text;
    ASSERT_EQ(0, read(file, 1024, 200000, &text));
    // The run and the write after the gap read back with their own bytes. This shows the page
    // records stored by the growing writes are the ones a read follows.
    EXPECT_EQ(std::string(200000, 'a' + 1024 % 26), text);
    ASSERT_EQ(0, read(file, 1u << 20, 3000, &text));
    EXPECT_EQ(std::string(3000, 'a' + (1u << 20) % 26), text);
}

TEST_F(DuduzezPluginTest, ReadOnlyVolumeRefusesChangesBeforeAnyTask) {
    open_volume(config(R"("format":true)"));
    const uint64_t file = create(0, "f");
    ASSERT_EQ(0, write(file, 0, "kept"));
    // open_volume closes the formatted volume first, then reopens the same repository read-only.
    open_volume(config(R"("read_only":true)"));
    void *handle = nullptr;
    EXPECT_EQ(EROFS, plugin()->file_open(volume_, file, O_RDWR, &handle));
    EXPECT_EQ(EROFS, plugin()->file_open(volume_, file, O_WRONLY, &handle));
    uint64_t id = 0;
    EXPECT_EQ(EROFS, plugin()->item_create(volume_, 0, "g", 0, 0644, &id, nullptr));
    EXPECT_EQ(EROFS, plugin()->item_remove(volume_, 0, "f"));
    EXPECT_EQ(EROFS, plugin()->item_rename(volume_, file, 0, "f", 0, "g"));
    EXPECT_EQ(EROFS, plugin()->symlink_create(volume_, 0, "l", "/f", &id));
    item_attrs attrs{};
    EXPECT_EQ(EROFS, plugin()->item_set_attrs(volume_, file, &attrs, BACKEND_SET_MODE));
    // A read-only open still succeeds. The write through it is refused, while the read returns the
    // 4 bytes of "kept" even though 8 were asked.
    ASSERT_EQ(0, plugin()->file_open(volume_, file, O_RDONLY, &handle));
    uint64_t count = 0;
    EXPECT_EQ(EROFS, plugin()->file_write(handle, 0, "x", 1, &count));
    char text[8] = {};
    EXPECT_EQ(0, plugin()->file_read(handle, 0, text, sizeof(text), &count));
    EXPECT_EQ(4u, count);
    EXPECT_EQ(0, plugin()->file_close(handle));
}

// ---- protected files ----

constexpr uint32_t kDocsClass = 0x28eb34d2;  // FNV-1a of "docs"

// Every test here also saves a protection policy before its own steps: files under /enc are
// encrypted under the class "docs", and /deny carries a deny action.
class ProtectedFilesTest : public DuduzezPluginTest {
  protected:
    void SetUp() override {
        DuduzezPluginTest::SetUp();
        ASSERT_EQ(0, qevfs_protection_policy_save(
                         R"({"schema_version":1,"enabled":true,"file_rules":[)"
                         R"({"enabled":true,"path":"/enc","id":"docs","action":"encrypt"},)"
                         R"({"enabled":true,"path":"/deny","action":"deny"}]})"));
    }
    // The config fragment that selects the file protection provider, to be added to config().
    static std::string provider() { return R"("file_protection_provider":"ferrow")"; }
    // Builds the host path where the volume's key is expected. It derives the image's source
    // identifier, hashes it with SHA-256, and names the file after the 64 hex characters under
    // QEVFS/keys in the test's data folder.
    std::string key_file(const std::string &image) {
        char source[DUDUZEZ_SOURCE_ID_SIZE];
        EXPECT_EQ(0, duduzez_derive_image_source_identifier(image.c_str(), -1, source));
        uint8_t digest[32];
        SHA256(reinterpret_cast<const uint8_t *>(source), std::strlen(source), digest);
        return dir_.path() + "/QEVFS/keys/" + hex(digest, 32) + ".key";
    }
};

// A protected file's cluster is on the image as AES-256-CTR of its bytes
// under the volume's key file and the counter of the format: the openssl
// program, given only those, produces the stored bytes.
TEST_F(ProtectedFilesTest, ClustersOnTheImageAreAesCtrOfTheFile) {
    open_volume(config(R"("format":true,)" + provider()));
    const uint64_t folder = create(0, "enc", 1, 0755);
    const uint64_t file = create(folder, "secret");
    // 65536 bytes repeating the 18-character text "protected cluster ", so the data is not all
    // zeros and its clear form can be searched for on the image.
    std::string plain(65536, '\0');
    for (size_t i = 0; i < plain.size(); ++i) {
        plain[i] = static_cast<char>("protected cluster "[i % 18]);
    }
    ASSERT_EQ(0, write(file, 0, plain));
    std::string back;
    ASSERT_EQ(0, read(file, 0, plain.size(), &back));
    EXPECT_EQ(plain, back);
    close_volume();

    // The key file must hold exactly 32 bytes, the key length of AES-256.
    const std::vector<uint8_t> key = read_host(key_file(image_));
    ASSERT_EQ(32u, key.size());
    char source[DUDUZEZ_SOURCE_ID_SIZE];
    ASSERT_EQ(0, duduzez_derive_image_source_identifier(image_.c_str(), -1, source));
    uint8_t counter[16];
    // The counter block is built from the source identifier, the file's id, the class of the
    // "docs" rule and 0. These are the inputs the stored cluster must have used.
    qevfs_ferrow_counter_block(source, file, kDocsClass, 0, counter);
    const std::string in = dir_.file("plain.bin"), out = dir_.file("cipher.bin");
    write_host(in, std::vector<uint8_t>(plain.begin(), plain.end()));
    // The openssl program encrypts the clear bytes with the same key and counter. -nopad keeps the
    // output length equal to the input.
    ASSERT_EQ(0, qevfs_test::run_program({"openssl", "enc", "-aes-256-ctr", "-nopad", "-K",
                                          hex(key.data(), 32), "-iv", hex(counter, 16), "-in", in,
                                          "-out", out}));
    const std::vector<uint8_t> cipher = read_host(out);
    const std::vector<uint8_t> disk = read_host(image_);
    ASSERT_EQ(plain.size(), cipher.size());
    // The whole ciphertext must appear in the image, so the stored cluster is exactly AES-256-CTR
    // of the file's bytes.
    EXPECT_TRUE(contains(disk, cipher.data(), cipher.size()))
        << "the stored cluster is not the AES-CTR of the file's bytes";
    // The first 4096 clear bytes must appear nowhere in the image.
    EXPECT_FALSE(contains(disk, plain.data(), 4096))
        << "clear bytes of a protected file on the image";
}

// The same repository under another key identity: unprotected files read as
// before, protected ones fail with a clear error instead of other bytes.
TEST_F(ProtectedFilesTest, AnotherKeyIsRefusedNotUsed) {
    open_volume(config(R"("format":true,)" + provider()));
    const uint64_t folder = create(0, "enc", 1, 0755);
    const uint64_t secret = create(folder, "secret");
    const uint64_t plain = create(0, "plain");
    ASSERT_EQ(0, write(secret, 0, "protected bytes"));
    ASSERT_EQ(0, write(plain, 0, "ordinary bytes"));
    close_volume();

    // A copy of the image is another source: its key file does not exist.
    const std::string copy = dir_.file("copy.img");
    // The copy holds the same bytes but is a different file, so its derived source identifier, and
    // with it its key file name, differ from the original's.
    write_host(copy, read_host(image_));
    struct Case {
        const char *name;
        std::string image;
        int expected;
    };
    // The copy has no key file and is expected to fail with ENOKEY. The original, whose key file
    // is overwritten below, is expected to fail with EKEYREJECTED.
    const Case cases[] = {
        {"copied image", copy, ENOKEY},
        {"replaced key file", image_, EKEYREJECTED},
    };
    std::vector<uint8_t> other_key(32, 0x5a);
    // The original's key file is overwritten with 32 bytes of 0x5a before either case runs. The
    // copy's key path differs, so the copy case still finds no key.
    write_host(key_file(image_), other_key);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        open_volume(config(provider(), c.image));
        std::string text;
        // Unprotected files stay readable under either failure, and the plain data comes back
        // unchanged.
        EXPECT_EQ(0, read(plain, 0, 64, &text));
        EXPECT_EQ("ordinary bytes", text);
        EXPECT_EQ(c.expected, read(secret, 0, 64, &text));
        uint64_t id = 0;
        // Creating inside the protected folder fails with the same error as reading, so nothing
        // new is stored under a key that does not match.
        EXPECT_EQ(c.expected, plugin()->item_create(volume_, folder, "new", 0, 0644, &id, nullptr));
        close_volume();
    }
    // After the copy was opened, its key path must still not exist: the open did not make a new
    // key for the unknown source.
    EXPECT_NE(0, access(key_file(copy).c_str(), F_OK)) << "no fresh key for the copy";
}

}  // namespace
