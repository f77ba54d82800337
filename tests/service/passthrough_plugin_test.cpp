/*
 * Drives the passthrough backend plugin against a temporary host folder tree, checking the error
 * codes it returns and that its operations stay inside the configured root. A fixture builds a
 * root folder holding a file, a subfolder and three symbolic links that lead to a sibling
 * "outside" folder with a secret file, then opens a writable volume on that root. Each test calls
 * the plugin through the table from pt(), using id 0 for the root, and compares the results with
 * the host file system read directly through stat, lstat and plain file reads. After attempts to
 * escape the root, outside_untouched confirms that nothing outside changed, and TearDown closes
 * whichever volume the test opened last.
 */
#include "plugins/passthrough_plugin.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/plugin_limits.h"
#include "support/temp_dir.h"

namespace {

// Each call asks passthrough_plugin_create for the operation table again; no test keeps the table
// in a variable.
const backend_plugin *pt() {
    return passthrough_plugin_create();
}

// The stream is a temporary, so it is flushed and closed when the statement ends, and a following
// host read or plugin call sees the text; a failed write is not reported.
void write_file(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Copies the whole stream buffer into a string; a file that cannot be read gives an empty string,
// which then fails the comparison it feeds.
std::string read_host(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// Fixture shared by every test: it owns the temporary tree and at most one open volume, and
// helpers reopen that volume or look names up in it.
class PassthroughTest : public ::testing::Test {
  protected:
    // The outside folder and its secret exist before the links are made, so the absolute links
    // name real targets, and the secret's mode is set to 0600 so that outside_untouched can detect
    // a changed mode.
    void SetUp() override {
        root_ = outer_.path() + "/root";
        outside_ = outer_.path() + "/outside";
        ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(outside_.c_str(), 0755), 0);
        write_file(outside_ + "/secret", "outside data");
        ASSERT_EQ(chmod((outside_ + "/secret").c_str(), 0600), 0);
        write_file(root_ + "/a.txt", "hello passthrough");
        ASSERT_EQ(mkdir((root_ + "/dir").c_str(), 0755), 0);
        write_file(root_ + "/dir/inner", "inner");
        // Links inside the folder that point out of it.
        ASSERT_EQ(symlink(outside_.c_str(), (root_ + "/out").c_str()), 0);
        // One absolute link to the secret and one relative link that climbs out with "..", so both
        // ways of pointing outside are covered.
        ASSERT_EQ(symlink((outside_ + "/secret").c_str(), (root_ + "/secret-link").c_str()), 0);
        ASSERT_EQ(symlink("../outside/secret", (root_ + "/relative-link").c_str()), 0);
        // The volume is opened last, after the tree is complete, and it is writable unless a test
        // reopens it.
        ASSERT_EQ(open_volume(false), 0);
    }
    // A test can leave volume_ null after a failed reopen; in that case nothing is closed and
    // there is no close result to check.
    void TearDown() override {
        if (volume_ != nullptr) {
            EXPECT_EQ(pt()->volume_close(volume_), 0);
        }
    }
    // Any open volume is closed first so that the fixture holds only one. The JSON is assembled by
    // plain concatenation, so the root path must not contain quotes or backslashes. An empty root
    // selects root_. The plugin's error code is returned unchanged.
    int open_volume(bool read_only, const std::string &root = {}) {
        if (volume_ != nullptr) {
            pt()->volume_close(volume_);
            volume_ = nullptr;
        }
        const std::string config = "{\"root_path\": \"" + (root.empty() ? root_ : root) +
                                   "\", \"read_only\": " + (read_only ? "true" : "false") + "}";
        return pt()->volume_open(config.c_str(), &volume_);
    }
    // When an error pointer is given, the lookup result goes to the caller, who can expect a
    // failure; otherwise any nonzero result fails the test, with the name in the message. The id
    // starts at 0.
    uint64_t lookup(uint64_t parent, const char *name, int *error = nullptr) {
        uint64_t id = 0;
        item_attrs attrs{};
        const int result = pt()->item_lookup(volume_, parent, name, &id, &attrs);
        if (error != nullptr) {
            *error = result;
        } else {
            EXPECT_EQ(result, 0) << name;
        }
        return id;
    }
    // True only if the secret still has its content, mode 0600, and an mtime other than 12345 (the
    // time the link tests write), and if no "new" or "new-dir" appeared outside (the names used by
    // creates through the "out" link).
    bool outside_untouched() {
        struct stat st {};
        return read_host(outside_ + "/secret") == "outside data" &&
               stat((outside_ + "/secret").c_str(), &st) == 0 && (st.st_mode & 07777) == 0600 &&
               st.st_mtime != 12345 && access((outside_ + "/new").c_str(), F_OK) != 0 &&
               access((outside_ + "/new-dir").c_str(), F_OK) != 0;
    }

    // Temporary folder that holds both root_ and outside_; its path() and file() build every host
    // path the tests use.
    qevfs_test::TempDir outer_;
    std::string root_;
    std::string outside_;
    // Opaque volume handle filled in by volume_open; it is null while no volume is open.
    void *volume_ = nullptr;
};

// volume_open reports ENOTDIR for a root that is a file, ENOENT for a missing root, and EINVAL for
// an empty, absent or unparsable root_path.
TEST_F(PassthroughTest, OpenChecksTheRoot) {
    void *volume = nullptr;
    EXPECT_EQ(pt()->volume_open(("{\"root_path\": \"" + root_ + "/a.txt\"}").c_str(), &volume),
              ENOTDIR);
    EXPECT_EQ(pt()->volume_open(("{\"root_path\": \"" + root_ + "/missing\"}").c_str(), &volume),
              ENOENT);
    EXPECT_EQ(pt()->volume_open("{\"root_path\": \"\"}", &volume), EINVAL);
    EXPECT_EQ(pt()->volume_open("{}", &volume), EINVAL);
    EXPECT_EQ(pt()->volume_open("not json", &volume), EINVAL);
    // A valid root beside a value nested far deeper than any configuration is.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // The root is valid here, but an unrelated value nested 100000 levels deep must still make the
    // whole configuration fail with EINVAL.
    EXPECT_EQ(pt()->volume_open(("{\"root_path\": \"" + root_ + "\", \"x\": " + deep + "}").c_str(),
                                &volume),
              EINVAL);
    // A value that spells the key is no key.
    EXPECT_EQ(pt()->volume_open("{\"x\": \"\\\"root_path\\\": \\\"/\\\"\"}", &volume), EINVAL);
    // None of the failed opens above writes a handle into volume.
    EXPECT_EQ(volume, nullptr);

    // A root given through a link is resolved once, at open: changing the
    // link later does not move the volume.
    const std::string via = outer_.file("via");
    ASSERT_EQ(symlink(root_.c_str(), via.c_str()), 0);
    // Opened through "via"; the link is then pointed at outside_. The lookup of "secret" must give
    // ENOENT and "a.txt" must still resolve, which shows the volume kept the folder it found at
    // open.
    ASSERT_EQ(open_volume(false, via), 0);
    ASSERT_EQ(unlink(via.c_str()), 0);
    ASSERT_EQ(symlink(outside_.c_str(), via.c_str()), 0);
    int error = 0;
    lookup(0, "secret", &error);
    EXPECT_EQ(error, ENOENT);
    EXPECT_NE(lookup(0, "a.txt"), 0u);
}

// When a key appears twice, the first value decides. A second root that is valid, a second root
// that is not a string, and a later "read_only": false must all leave the first setting in force.
TEST_F(PassthroughTest, AKeyNamedTwiceCountsWithItsFirstValue) {
    struct twice_case {
        const char *name;
        std::string config;
        bool read_only;  // what the volume must be
    };
    const twice_case cases[] = {
        {"a second root", "{\"root_path\": \"" + root_ + "\", \"root_path\": \"" + outside_ + "\"}",
         false},
        {"a second root that is not a folder",
         "{\"root_path\": \"" + root_ + "\", \"root_path\": 5}", false},
        {"a second read_only",
         "{\"root_path\": \"" + root_ + "\", \"read_only\": true, \"read_only\": false}", true},
    };
    for (const twice_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Closes the volume from SetUp or from the previous case before opening the next
        // configuration.
        pt()->volume_close(volume_);
        volume_ = nullptr;
        ASSERT_EQ(pt()->volume_open(c.config.c_str(), &volume_), 0);
        int error = 0;
        lookup(0, "secret", &error);
        EXPECT_EQ(error, ENOENT);  // still the first root
        const uint64_t file = lookup(0, "a.txt");
        void *handle = nullptr;
        // Opening for read and write tells the two modes apart: EROFS on a read-only volume,
        // success on a writable one.
        EXPECT_EQ(pt()->file_open(volume_, file, O_RDWR, &handle), c.read_only ? EROFS : 0);
        if (handle != nullptr)
            pt()->file_close(handle);
    }
}

// Every entry point that takes a name must refuse each bad name with EINVAL, under the root and
// under "dir", as a new name and as an old name: empty, ".", "..", and anything containing a
// slash, whether absolute or climbing through ".." or through the "out" link.
TEST_F(PassthroughTest, NamesAreSingleComponents) {
    const char *bad[] = {"..",        ".", "", "dir/inner", "/etc/passwd", "../outside/secret",
                         "out/secret"};
    const uint64_t dir = lookup(0, "dir");
    for (const char *name : bad) {
        SCOPED_TRACE(name);
        uint64_t id = 0;
        item_attrs attrs{};
        EXPECT_EQ(pt()->item_lookup(volume_, 0, name, &id, &attrs), EINVAL);
        EXPECT_EQ(pt()->item_lookup(volume_, dir, name, &id, &attrs), EINVAL);
        EXPECT_EQ(pt()->item_create(volume_, 0, name, 0, 0644, &id, &attrs), EINVAL);
        EXPECT_EQ(pt()->item_create(volume_, dir, name, 1, 0755, &id, &attrs), EINVAL);
        EXPECT_EQ(pt()->item_remove(volume_, 0, name), EINVAL);
        EXPECT_EQ(pt()->item_rename(volume_, 0, 0, "a.txt", 0, name), EINVAL);
        EXPECT_EQ(pt()->item_rename(volume_, 0, 0, name, dir, "moved"), EINVAL);
        EXPECT_EQ(pt()->symlink_create(volume_, 0, name, "/", &id), EINVAL);
        EXPECT_EQ(pt()->hardlink_create(volume_, lookup(0, "a.txt"), 0, name, &id), EINVAL);
    }
    // 256 bytes is one more than the 255-byte name limit of common Linux file systems, so the
    // create reports ENAMETOOLONG.
    const std::string long_name(256, 'n');
    uint64_t id = 0;
    EXPECT_EQ(pt()->item_create(volume_, 0, long_name.c_str(), 0, 0644, &id, nullptr),
              ENAMETOOLONG);
    // None of the refused calls changed anything, either outside or in the root's own files.
    EXPECT_TRUE(outside_untouched());
    EXPECT_EQ(read_host(root_ + "/a.txt"), "hello passthrough");
    EXPECT_EQ(read_host(root_ + "/dir/inner"), "inner");
}

TEST_F(PassthroughTest, LinksPointingOutAreNeverFollowed) {
    item_attrs attrs{};
    uint64_t id = 0;
    // The link to the outside folder is reported as a symlink entry, not as a folder.
    ASSERT_EQ(pt()->item_lookup(volume_, 0, "out", &id, &attrs), 0);
    EXPECT_EQ(attrs.entry_type, BACKEND_ENTRY_SYMLINK);
    const uint64_t out = id;
    const uint64_t secret_link = lookup(0, "secret-link");
    const uint64_t relative_link = lookup(0, "relative-link");

    // The link to a folder outside is no directory of this volume.
    uint64_t child = 0;
    // Using that link's id as a parent must fail for lookup, create, remove, symlink creation and
    // listing; the test only requires some nonzero error.
    EXPECT_NE(pt()->item_lookup(volume_, out, "secret", &child, &attrs), 0);
    EXPECT_NE(pt()->item_create(volume_, out, "new", 0, 0644, &child, nullptr), 0);
    EXPECT_NE(pt()->item_create(volume_, out, "new-dir", 1, 0755, &child, nullptr), 0);
    EXPECT_NE(pt()->item_remove(volume_, out, "secret"), 0);
    EXPECT_NE(pt()->symlink_create(volume_, out, "new", "x", &child), 0);
    directory_entry entries[4];
    int32_t count = 0;
    uint64_t verifier = 0;
    EXPECT_NE(pt()->item_enumerate(volume_, out, 0, entries, 4, &count, &verifier), 0);

    // For both file links, the absolute one and the relative one: opening for read gives
    // EOPNOTSUPP, opening for write with truncation gives ELOOP, a mode change gives EOPNOTSUPP,
    // and a size change gives EINVAL. Time changes succeed and apply to the link itself, which
    // get_attrs then shows as 12345 on an entry that is still a symlink.
    for (const uint64_t link : {secret_link, relative_link}) {
        void *file = nullptr;
        EXPECT_EQ(pt()->file_open(volume_, link, O_RDONLY, &file), EOPNOTSUPP);
        EXPECT_EQ(pt()->file_open(volume_, link, O_RDWR | O_TRUNC, &file), ELOOP);
        item_attrs change{};
        change.mode = 0777;
        change.size = 0;
        change.modify_sec = 12345;
        change.access_sec = 12345;
        EXPECT_EQ(pt()->item_set_attrs(volume_, link, &change, BACKEND_SET_MODE), EOPNOTSUPP);
        EXPECT_EQ(pt()->item_set_attrs(volume_, link, &change, BACKEND_SET_SIZE), EINVAL);
        // Times of the link itself, not of what it names.
        EXPECT_EQ(pt()->item_set_attrs(volume_, link, &change,
                                       BACKEND_SET_ACCESS_TIME | BACKEND_SET_MODIFY_TIME),
                  0);
        ASSERT_EQ(pt()->item_get_attrs(volume_, link, &attrs), 0);
        EXPECT_EQ(attrs.modify_sec, 12345);
        EXPECT_EQ(attrs.entry_type, BACKEND_ENTRY_SYMLINK);
    }
    char destination[64];
    // symlink_read returns the stored target text without resolving it. With a buffer of 4 bytes
    // it keeps three characters and a terminating NUL, so "../outside/secret" becomes "../" and
    // the call still succeeds.
    ASSERT_EQ(pt()->symlink_read(volume_, relative_link, destination, sizeof(destination)), 0);
    EXPECT_STREQ(destination, "../outside/secret");
    ASSERT_EQ(pt()->symlink_read(volume_, relative_link, destination, 4), 0);
    EXPECT_STREQ(destination, "../");
    // A hard link of a link is a second link, not a copy of the target.
    uint64_t hard = 0;
    // The hard link must be a second name for the symlink, which lstat shows is itself a link,
    // rather than a link to the secret.
    ASSERT_EQ(pt()->hardlink_create(volume_, secret_link, 0, "hard-link", &hard), 0);
    struct stat st {};
    ASSERT_EQ(lstat((root_ + "/hard-link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_TRUE(outside_untouched());
}

// An id stays tied to the item it was issued for. After another program swaps in a new folder
// under the same name, calls on the old folder's id and on its child's id return ESTALE and do not
// act on the newcomer.
TEST_F(PassthroughTest, DirectoryReplacedUnderAnIdIsStale) {
    const uint64_t dir = lookup(0, "dir");
    const uint64_t inner = lookup(dir, "inner");
    // Another program moves the folder away and puts a new one in its place.
    ASSERT_EQ(rename((root_ + "/dir").c_str(), (root_ + "/dir-moved").c_str()), 0);
    ASSERT_EQ(mkdir((root_ + "/dir").c_str(), 0755), 0);
    write_file(root_ + "/dir/inner", "a different file");
    item_attrs attrs{};
    uint64_t id = 0;
    EXPECT_EQ(pt()->item_get_attrs(volume_, dir, &attrs), ESTALE);
    EXPECT_EQ(pt()->item_create(volume_, dir, "new", 0, 0644, &id, nullptr), ESTALE);
    EXPECT_EQ(pt()->item_remove(volume_, dir, "inner"), ESTALE);
    EXPECT_EQ(pt()->item_get_attrs(volume_, inner, &attrs), ESTALE);
    void *file = nullptr;
    EXPECT_EQ(pt()->file_open(volume_, inner, O_RDWR, &file), ESTALE);
    item_attrs change{};
    EXPECT_EQ(pt()->item_set_attrs(volume_, inner, &change, BACKEND_SET_SIZE), ESTALE);
    EXPECT_EQ(pt()->hardlink_create(volume_, inner, 0, "linked", &id), ESTALE);
    // The new folder's file keeps its content, and no "new" was created in it.
    EXPECT_EQ(read_host(root_ + "/dir/inner"), "a different file");
    EXPECT_EQ(access((root_ + "/dir/new").c_str(), F_OK), -1);

    // Now a link to the outside in the folder's place: refused as well.
    ASSERT_EQ(rename((root_ + "/dir").c_str(), (root_ + "/dir-second").c_str()), 0);
    ASSERT_EQ(symlink(outside_.c_str(), (root_ + "/dir").c_str()), 0);
    EXPECT_NE(pt()->item_create(volume_, dir, "new", 0, 0644, &id, nullptr), 0);
    EXPECT_NE(pt()->item_lookup(volume_, dir, "secret", &id, &attrs), 0);
    EXPECT_NE(pt()->file_open(volume_, inner, O_RDONLY, &file), 0);
    EXPECT_TRUE(outside_untouched());
}

// After the plugin renames "dir", the id taken earlier for its child still works: its parent_id is
// still the folder's id, its size is 5 (the length of "inner"), and it opens and reads.
TEST_F(PassthroughTest, RenameThroughThePluginCarriesChildIds) {
    const uint64_t dir = lookup(0, "dir");
    const uint64_t inner = lookup(dir, "inner");
    ASSERT_EQ(pt()->item_rename(volume_, dir, 0, "dir", 0, "renamed"), 0);
    item_attrs attrs{};
    ASSERT_EQ(pt()->item_get_attrs(volume_, inner, &attrs), 0);
    EXPECT_EQ(attrs.parent_id, dir);
    EXPECT_EQ(attrs.size, 5u);
    void *file = nullptr;
    ASSERT_EQ(pt()->file_open(volume_, inner, O_RDONLY, &file), 0);
    char buffer[16] = {};
    uint64_t count = 0;
    EXPECT_EQ(pt()->file_read(file, 0, buffer, sizeof(buffer), &count), 0);
    EXPECT_EQ(std::string(buffer, count), "inner");
    EXPECT_EQ(pt()->file_close(file), 0);
}

// file_open keeps only the access mode. O_TRUNC does not empty the file, O_CREAT has no effect,
// and O_APPEND does not move writes, so writing "HELLO" at offset 0 turns "hello passthrough" into
// "HELLO passthrough".
TEST_F(PassthroughTest, OpenFlagsKeepOnlyTheAccessMode) {
    const uint64_t a = lookup(0, "a.txt");
    void *file = nullptr;
    ASSERT_EQ(pt()->file_open(volume_, a, O_RDWR | O_TRUNC | O_CREAT | O_APPEND, &file), 0);
    EXPECT_EQ(read_host(root_ + "/a.txt"), "hello passthrough");
    uint64_t count = 0;
    ASSERT_EQ(pt()->file_write(file, 0, "HELLO", 5, &count), 0);
    EXPECT_EQ(count, 5u);  // at the offset, not appended
    EXPECT_EQ(pt()->file_close(file), 0);
    EXPECT_EQ(read_host(root_ + "/a.txt"), "HELLO passthrough");
    // The root id gives EISDIR. O_ACCMODE sets every access bit, which is no valid access mode, so
    // it gives EINVAL.
    EXPECT_EQ(pt()->file_open(volume_, 0, O_RDONLY, &file), EISDIR);
    EXPECT_EQ(pt()->file_open(volume_, a, O_ACCMODE, &file), EINVAL);

    // Read-only: no change of any kind, also through open flags.
    ASSERT_EQ(open_volume(true), 0);
    const uint64_t ro = lookup(0, "a.txt");
    EXPECT_EQ(pt()->file_open(volume_, ro, O_WRONLY, &file), EROFS);
    ASSERT_EQ(pt()->file_open(volume_, ro, O_RDONLY | O_TRUNC, &file), 0);
    EXPECT_EQ(pt()->file_write(file, 0, "x", 1, &count), EBADF);
    EXPECT_EQ(pt()->file_close(file), 0);
    EXPECT_EQ(read_host(root_ + "/a.txt"), "HELLO passthrough");
    uint64_t id = 0;
    item_attrs attrs{};
    // Every call that would change the tree returns EROFS. Kind 2 also gets EROFS here, though it
    // gives ENOTSUP on a writable volume, so the read-only check comes first.
    EXPECT_EQ(pt()->item_create(volume_, 0, "n", 0, 0644, &id, &attrs), EROFS);
    EXPECT_EQ(pt()->item_create(volume_, 0, "n", 2, 0644, &id, &attrs), EROFS);
    EXPECT_EQ(pt()->item_remove(volume_, 0, "a.txt"), EROFS);
    EXPECT_EQ(pt()->item_rename(volume_, ro, 0, "a.txt", 0, "b"), EROFS);
    EXPECT_EQ(pt()->item_set_attrs(volume_, ro, &attrs, BACKEND_SET_SIZE), EROFS);
    EXPECT_EQ(pt()->symlink_create(volume_, 0, "l", "x", &id), EROFS);
    EXPECT_EQ(pt()->hardlink_create(volume_, ro, 0, "h", &id), EROFS);
}

TEST_F(PassthroughTest, CreateReadWriteSetAttrs) {
    uint64_t id = 0;
    item_attrs attrs{};
    // Kind 0 makes a file and kind 1 a folder, while kind 2 is refused with ENOTSUP.
    EXPECT_EQ(pt()->item_create(volume_, 0, "fifo", 2, 0644, &id, &attrs), ENOTSUP);
    ASSERT_EQ(pt()->item_create(volume_, 0, "made", 0, 0640, &id, &attrs), 0);
    EXPECT_EQ(attrs.entry_type, BACKEND_ENTRY_FILE);
    // umask can only be read by setting it, so it is set to 0 and the old mask is put back at
    // once. The created mode is 0640 filtered by that mask; with a mask of 077, for example, 0640
    // & ~077 = 0600.
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(attrs.mode & 07777, 0640u & ~mask);
    EXPECT_EQ(attrs.parent_id, 0u);
    struct stat st {};
    ASSERT_EQ(stat((root_ + "/made").c_str(), &st), 0);
    // A file on the same device as the root gets its host inode number as its id; a file on a
    // different mount gets another id, as the mount test checks.
    EXPECT_EQ(id, static_cast<uint64_t>(st.st_ino));  // the root's device: the inode
    EXPECT_EQ(attrs.file_id, id);
    uint64_t again = 0;
    EXPECT_EQ(pt()->item_create(volume_, 0, "made", 0, 0640, &again, nullptr), EEXIST);

    void *file = nullptr;
    ASSERT_EQ(pt()->file_open(volume_, id, O_RDWR, &file), 0);
    uint64_t count = 0;
    // Writing at offset 3 in an empty file leaves a 3-byte hole, so a read from 0 returns 6 bytes,
    // the first three of them zero. A negative offset gives EINVAL.
    ASSERT_EQ(pt()->file_write(file, 3, "abc", 3, &count), 0);
    char buffer[16];
    ASSERT_EQ(pt()->file_read(file, 0, buffer, sizeof(buffer), &count), 0);
    EXPECT_EQ(count, 6u);
    EXPECT_EQ(std::string(buffer + 3, 3), "abc");
    EXPECT_EQ(pt()->file_read(file, -1, buffer, 1, &count), EINVAL);
    EXPECT_EQ(pt()->file_close(file), 0);

    // Times only: applied, not ignored.
    item_attrs change{};
    change.access_sec = 1000000000;
    change.access_nsec = 5;
    change.modify_sec = 1200000000;
    change.modify_nsec = 7;
    // Only the bit passed is applied: setting the modify time leaves the access time as it was,
    // and setting the access time later leaves the modify time alone.
    ASSERT_EQ(pt()->item_set_attrs(volume_, id, &change, BACKEND_SET_MODIFY_TIME), 0);
    ASSERT_EQ(stat((root_ + "/made").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 7);
    EXPECT_NE(st.st_atim.tv_sec, 1000000000);
    ASSERT_EQ(pt()->item_set_attrs(volume_, id, &change, BACKEND_SET_ACCESS_TIME), 0);
    ASSERT_EQ(stat((root_ + "/made").c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
    EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);

    // Shrinks the 6-byte file to 2 bytes. The mode may include the S_IFREG type bits, and the
    // caller's own uid and gid are given, so the ownership change needs no privilege. get_attrs
    // then reports the mode with its type bits.
    change.size = 2;
    change.mode = S_IFREG | 0600;
    change.uid = getuid();
    change.gid = getgid();
    ASSERT_EQ(pt()->item_set_attrs(
                  volume_, id, &change,
                  BACKEND_SET_SIZE | BACKEND_SET_MODE | BACKEND_SET_UID | BACKEND_SET_GID),
              0);
    ASSERT_EQ(pt()->item_get_attrs(volume_, id, &attrs), 0);
    EXPECT_EQ(attrs.size, 2u);
    EXPECT_EQ(attrs.mode, static_cast<uint32_t>(S_IFREG | 0600));
    // A flags value of 0 is accepted, and any other tested value, such as 2, gives EOPNOTSUPP.
    change.flags = 0;
    EXPECT_EQ(pt()->item_set_attrs(volume_, id, &change, BACKEND_SET_FLAGS), 0);
    change.flags = 2;
    EXPECT_EQ(pt()->item_set_attrs(volume_, id, &change, BACKEND_SET_FLAGS), EOPNOTSUPP);

    // Directories, links, removal.
    uint64_t sub = 0;
    // parent_id of a new folder's child is that folder's id, the folder's own parent_id is 0, and
    // the root reports BACKEND_ROOT_PARENT_ID.
    ASSERT_EQ(pt()->item_create(volume_, 0, "sub", 1, 0750, &sub, &attrs), 0);
    EXPECT_EQ(attrs.entry_type, BACKEND_ENTRY_DIRECTORY);
    uint64_t nested = 0;
    ASSERT_EQ(pt()->item_create(volume_, sub, "nested", 0, 0644, &nested, nullptr), 0);
    ASSERT_EQ(pt()->item_get_attrs(volume_, nested, &attrs), 0);
    EXPECT_EQ(attrs.parent_id, sub);
    ASSERT_EQ(pt()->item_get_attrs(volume_, 0, &attrs), 0);
    EXPECT_EQ(attrs.parent_id, BACKEND_ROOT_PARENT_ID);
    ASSERT_EQ(pt()->item_get_attrs(volume_, sub, &attrs), 0);
    EXPECT_EQ(attrs.parent_id, 0u);
    uint64_t hard = 0;
    // A hard link to a file has the same id as the file it names.
    ASSERT_EQ(pt()->hardlink_create(volume_, nested, 0, "hard", &hard), 0);
    EXPECT_EQ(hard, nested);
    // "sub" can be removed only after "nested" is gone; the hard link lives in the root and does
    // not block it. Afterwards the folder's id gives ENOENT.
    EXPECT_EQ(pt()->item_remove(volume_, 0, "sub"), ENOTEMPTY);
    ASSERT_EQ(pt()->item_remove(volume_, sub, "nested"), 0);
    ASSERT_EQ(pt()->item_remove(volume_, 0, "sub"), 0);
    EXPECT_EQ(pt()->item_get_attrs(volume_, sub, &attrs), ENOENT);
    volume_statistics stats{};
    // The statistics must agree with themselves: total_bytes equals total_blocks times block_size.
    ASSERT_EQ(pt()->volume_stats(volume_, &stats), 0);
    EXPECT_STREQ(stats.fs_type, "qevfs");
    EXPECT_GT(stats.block_size, 0);
    EXPECT_EQ(stats.total_bytes, stats.total_blocks * static_cast<uint64_t>(stats.block_size));
}

// An open file takes only nanoseconds of a second too: the host's markers for
// "now" and "leave it" (UTIME_NOW, UTIME_OMIT) are no times to set.
TEST_F(PassthroughTest, AnOpenFileRefusesNanosecondsOutsideASecond) {
    // Known times are set directly on the host first, so any partial change made by a refused call
    // would show.
    const std::string path = root_ + "/a.txt";
    const struct timespec known[2] = {{1000000000, 5}, {1200000000, 7}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), known, 0), 0);
    void *file = nullptr;
    ASSERT_EQ(pt()->file_open(volume_, lookup(0, "a.txt"), O_RDWR, &file), 0);
    struct time_case {
        const char *what;
        uint64_t mask;
        int64_t access_nsec;
        int64_t modify_nsec;
    };
    // Each case carries one out-of-range nanosecond value: UTIME_NOW, UTIME_OMIT, -1, or 10^9,
    // which is one past the largest valid 999999999. In the last case the modify time is valid,
    // yet neither time may change.
    const time_case cases[] = {
        {"access time, UTIME_NOW", BACKEND_SET_ACCESS_TIME, UTIME_NOW, 0},
        {"access time, UTIME_OMIT", BACKEND_SET_ACCESS_TIME, UTIME_OMIT, 0},
        {"modify time, UTIME_NOW", BACKEND_SET_MODIFY_TIME, 0, UTIME_NOW},
        {"modify time, -1", BACKEND_SET_MODIFY_TIME, 0, -1},
        {"both, access 10^9", BACKEND_SET_ACCESS_TIME | BACKEND_SET_MODIFY_TIME, 1000000000, 0},
    };
    for (const time_case &c : cases) {
        SCOPED_TRACE(c.what);
        item_attrs change{};
        change.access_sec = 1300000000;
        change.access_nsec = c.access_nsec;
        change.modify_sec = 1400000000;
        change.modify_nsec = c.modify_nsec;
        // file_set_attrs must return EINVAL, and both host times must still match the known
        // values.
        EXPECT_EQ(pt()->file_set_attrs(file, &change, c.mask), EINVAL);
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_atim.tv_sec, known[0].tv_sec);
        EXPECT_EQ(st.st_atim.tv_nsec, known[0].tv_nsec);
        EXPECT_EQ(st.st_mtim.tv_sec, known[1].tv_sec);
        EXPECT_EQ(st.st_mtim.tv_nsec, known[1].tv_nsec);
    }
    EXPECT_EQ(pt()->file_close(file), 0);
}

// A page ends at the capacity; the cookie of its last entry continues with
// the rest, and the cookie of the last entry of all with nothing.
TEST_F(PassthroughTest, EnumerateContinuesFromCookies) {
    ASSERT_EQ(mkdir((root_ + "/three").c_str(), 0755), 0);
    for (const char *name : {"c", "a", "b"}) {
        write_file(root_ + "/three/" + name, name);
    }
    const uint64_t three = lookup(0, "three");
    directory_entry entries[2];
    // count starts at -1, so a call that does not write it fails the check on the next line.
    int32_t count = -1;
    uint64_t verifier = 0;
    // A page of 2 from the 3 entries gives two distinct names with distinct nonzero cookies, each
    // with the folder as parent and with attributes filled in.
    ASSERT_EQ(pt()->item_enumerate(volume_, three, 0, entries, 2, &count, &verifier), 0);
    ASSERT_EQ(count, 2);
    std::set<std::string> names = {entries[0].name, entries[1].name};
    EXPECT_EQ(names.size(), 2u);
    EXPECT_NE(entries[0].cookie, 0u);
    EXPECT_NE(entries[0].cookie, entries[1].cookie);
    EXPECT_EQ(entries[0].parent_id, three);
    EXPECT_EQ(entries[0].has_attrs, 1);
    EXPECT_EQ(entries[0].attrs.parent_id, three);
    // Continuing from the cookie of the page's last entry gives the one entry that remains, and
    // all three names are then seen.
    ASSERT_EQ(
        pt()->item_enumerate(volume_, three, entries[1].cookie, entries, 2, &count, &verifier), 0);
    ASSERT_EQ(count, 1);
    names.insert(entries[0].name);
    EXPECT_EQ(names, (std::set<std::string>{"a", "b", "c"}));
    // The listed ids resolve.
    item_attrs attrs{};
    EXPECT_EQ(pt()->item_get_attrs(volume_, entries[0].item_id, &attrs), 0);
    EXPECT_EQ(attrs.size, 1u);
    // Continuing from the cookie of the last entry of all gives an empty page, which ends the
    // listing.
    ASSERT_EQ(
        pt()->item_enumerate(volume_, three, entries[0].cookie, entries, 2, &count, &verifier), 0);
    EXPECT_EQ(count, 0);
    // Listing a file instead of a folder gives ENOTDIR.
    EXPECT_EQ(pt()->item_enumerate(volume_, lookup(0, "a.txt"), 0, entries, 2, &count, &verifier),
              ENOTDIR);
}

// A client hands cookies on shifted by 2 as a signed 64-bit offset: every
// cookie of a listing leaves room for that, and none is 0, which starts over.
TEST_F(PassthroughTest, CookiesLeaveRoomForTheClientsShift) {
    ASSERT_EQ(mkdir((root_ + "/many").c_str(), 0755), 0);
    constexpr int kEntries = 1000;
    for (int i = 0; i < kEntries; ++i) {
        write_file(root_ + "/many/" + std::to_string(i), "");
    }
    const uint64_t many = lookup(0, "many");
    // kLargest is 2^63 - 3, so a cookie plus 2 is at most 2^63 - 1, the largest signed 64-bit
    // value.
    constexpr uint64_t kLargest = (uint64_t{1} << 63) - 3;
    std::vector<directory_entry> page(100);
    std::set<std::string> names;
    int too_large = 0;
    // Reads pages of 100 until a page comes back empty. Each cookie must be nonzero and no larger
    // than kLargest.
    for (uint64_t cookie = 0;;) {
        int32_t count = 0;
        uint64_t verifier = 0;
        ASSERT_EQ(pt()->item_enumerate(volume_, many, cookie, page.data(), 100, &count, &verifier),
                  0);
        if (count == 0) {
            break;
        }
        for (int32_t i = 0; i < count; ++i) {
            names.insert(page[i].name);
            EXPECT_NE(page[i].cookie, 0u) << page[i].name;
            too_large += page[i].cookie > kLargest ? 1 : 0;
        }
        // Each page must end on a cookie larger than the one it started from; otherwise the loop
        // could repeat forever.
        ASSERT_GT(page[count - 1].cookie, cookie) << "the listing went back";
        cookie = page[count - 1].cookie;
    }
    EXPECT_EQ(too_large, 0) << "of " << kEntries << " cookies, above 2^63 - 3";
    EXPECT_EQ(names.size(), static_cast<size_t>(kEntries));
}

TEST_F(PassthroughTest, UnknownIdsAndOverlongPaths) {
    item_attrs attrs{};
    // An id that was never issued gives ENOENT.
    EXPECT_EQ(pt()->item_get_attrs(volume_, 987654321, &attrs), ENOENT);
    // Nest folders until the host path would pass the limit: refused, never cut.
    uint64_t parent = 0;
    std::string host = root_;
    const std::string name(200, 'd');
    int error = 0;
    // Each level adds 201 bytes ("/" plus 200 characters) to the host path. Creation must stop
    // with ENAMETOOLONG within 8 levels, and the path of the last level created must stay under
    // 1024 bytes, so the plugin refuses rather than shortening the path.
    for (int depth = 0; depth < 8 && error == 0; ++depth) {
        uint64_t id = 0;
        error = pt()->item_create(volume_, parent, name.c_str(), 1, 0755, &id, nullptr);
        if (error == 0) {
            parent = id;
            host += "/" + name;
        }
    }
    EXPECT_EQ(error, ENAMETOOLONG);
    EXPECT_LT(host.size(), 1024u);
}

TEST_F(PassthroughTest, NamesPathsAndLinkTargetsPastTheLimits) {
    // The shared limit checks in plugin_limits run against this plugin and its open volume.
    qevfs_test::expect_name_and_path_limits(pt(), volume_);
}

// Ids the kernel was told stay usable however many were seen since: a folder
// looked up after thousands of others is listed to its end, page by page.
TEST_F(PassthroughTest, ListingCompletesAfterManyIdsWereSeen) {
    // Creates the folder and count empty files whose names run upward from 100000, so all names
    // have the same length and sort as strings in numeric order.
    const auto fill = [&](const std::string &folder, int count) {
        ASSERT_EQ(mkdir((root_ + "/" + folder).c_str(), 0755), 0);
        for (int i = 0; i < count; ++i) {
            const std::string path = root_ + "/" + folder + "/" + std::to_string(100000 + i);
            const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0) << path;
            close(fd);
        }
    };
    // "seen" holds PASSTHROUGH_CACHE_ENTRIES + 100 entries, so listing it issues more ids than
    // that constant before "big" is looked up and listed.
    fill("seen", static_cast<int>(PASSTHROUGH_CACHE_ENTRIES) + 100);
    fill("big", 5000);
    // Reads pages of 1000 until one is empty or an error occurs, and reports the number of entries
    // gathered so far when an error happens.
    const auto list = [&](uint64_t folder) {
        std::vector<directory_entry> page(1000);
        std::vector<std::string> names;
        for (uint64_t cookie = 0;;) {
            int32_t count = 0;
            uint64_t verifier = 0;
            const int error =
                pt()->item_enumerate(volume_, folder, cookie, page.data(), 1000, &count, &verifier);
            EXPECT_EQ(error, 0) << "after " << names.size() << " entries";
            if (error != 0 || count == 0) {
                return names;
            }
            for (int32_t i = 0; i < count; ++i) {
                names.emplace_back(page[i].name);
            }
            cookie = page[count - 1].cookie;
        }
    };
    EXPECT_EQ(list(lookup(0, "seen")).size(), PASSTHROUGH_CACHE_ENTRIES + 100);
    // The big listing must reach its end: 5000 names, no duplicates, running from "100000" to
    // "104999".
    std::vector<std::string> names = list(lookup(0, "big"));
    ASSERT_EQ(names.size(), 5000u);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
    EXPECT_EQ(names.front(), "100000");
    EXPECT_EQ(names.back(), "104999");
}

// Needs root privileges to mount a small tmpfs below the root, and skips when it lacks them or
// when the mount is refused.
TEST_F(PassthroughTest, IdsOfAMountBelowTheRootCarryTheDevice) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting needs root";
    }
    const std::string mount_point = root_ + "/mnt";
    ASSERT_EQ(mkdir(mount_point.c_str(), 0755), 0);
    if (mount("qevfs-test", mount_point.c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "tmpfs mount refused: " << strerror(errno);
    }
    write_file(mount_point + "/on-mount", "mounted");
    const uint64_t mnt = lookup(0, "mnt");
    const uint64_t inner = lookup(mnt, "on-mount");
    struct stat st {};
    ASSERT_EQ(stat((mount_point + "/on-mount").c_str(), &st), 0);
    // The file on the mount gets an id with bit 63 set instead of its bare inode number, and the
    // id still opens and reads the file.
    EXPECT_NE(inner, static_cast<uint64_t>(st.st_ino));
    EXPECT_NE(inner & (1ull << 63), 0u);
    void *file = nullptr;
    ASSERT_EQ(pt()->file_open(volume_, inner, O_RDONLY, &file), 0);
    char buffer[16];
    uint64_t count = 0;
    EXPECT_EQ(pt()->file_read(file, 0, buffer, sizeof(buffer), &count), 0);
    EXPECT_EQ(std::string(buffer, count), "mounted");
    EXPECT_EQ(pt()->file_close(file), 0);
    // Detached unmount so that the fixture's temporary folder can be removed afterwards.
    umount2(mount_point.c_str(), MNT_DETACH);
}

}  // namespace
