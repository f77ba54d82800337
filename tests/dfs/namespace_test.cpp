// The path-based calls of the file system: error cases as one table, listings
// in name order with long names and many entries, moves of files and
// directories, and what stays stored after each.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "block_device.h"
#include "dfs/dfs_fixture.h"
#include "dfs/dfs_volume.h"
#include "duduzez/compat/scheduler.h"
#include "duduzez/compat/xmalloc.h"
#include "duduzez/src/dfs_db.h"
#include "duduzez/src/dfs_format.h"
#include "duduzez/src/fdfs_file.h"
#include "duduzez/src/fdfs_fs.h"
#include "duduzez/src/fdfs_namespace.h"

namespace {

using dfs_test::list_dir;
using dfs_test::read_file;
using dfs_test::scan_family;
using dfs_test::write_file;

// Exactly DFS_NAME_MAX bytes, the longest name a create accepts. kTooLong is one byte over:
// creating calls and rename reject it with ENAMETOOLONG, but stat gives plain ENOENT.
const std::string kLongest(DFS_NAME_MAX, 'n');
const std::string kTooLong(DFS_NAME_MAX + 1, 'n');

// The same tree before every case: /d/sub, /d/file, /f (with data), /e
// (empty directory), /l -> "target".
void make_tree() {
    // /e is the only empty directory, so the rmdir and rename-over-a-directory rows use it. /d
    // keeps two children for the ENOTEMPTY and move-below-itself rows. /f and /d/file hold data
    // that every row reads back afterwards.
    ASSERT_EQ(0, fdfs_mkdir("/d", 0755));
    ASSERT_EQ(0, fdfs_mkdir("/d/sub", 0755));
    write_file("/d/file", "in d");
    write_file("/f", "file f");
    ASSERT_EQ(0, fdfs_mkdir("/e", 0700));
    ASSERT_EQ(0, fdfs_symlink("target", "/l"));
}

// Opens and closes at once and returns only the open's result. The descriptor is closed only when
// the open succeeded, since a failed open hands none out. The close result is dropped.
int open_close(const char *path, int flags) {
    fs_fd *fd = nullptr;
    int err = fdfs_open(path, flags, 0644, &fd);
    if (err == 0) {
        fdfs_close(fd);
    }
    return err;
}

// The same pattern for directory descriptors: closedir runs only after a successful opendir, and
// only opendir's code is returned.
int opendir_close(const char *path) {
    fs_fd *fd = nullptr;
    int err = fdfs_opendir(path, &fd);
    if (err == 0) {
        fdfs_closedir(fd);
    }
    return err;
}

// Only the return code matters here, so the 64-byte buffer is never read.
int readlink_of(const char *path) {
    char buf[64];
    return fdfs_readlink(path, buf, sizeof(buf));
}

// One row of the error table: a label for SCOPED_TRACE, a call returning the fdfs result, and the
// exact value expected, a negated errno for failures.
struct call_case {
    const char *what;
    std::function<int()> call;
    int expected;
};

TEST(DfsNamespace, CallsGiveTheirErrors) {
    // A few rows expect 0 to pin edge cases: renaming a path to itself (even a missing one, or one
    // spelled with a doubled slash), an rmdir of the empty /e, and a name of exactly DFS_NAME_MAX
    // bytes. Paths with no '/' are rejected with EINVAL by the creating, removing and renaming
    // calls.
    const std::vector<call_case> cases = {
        {"mkdir of an existing directory", [] { return fdfs_mkdir("/d", 0755); }, -EEXIST},
        {"mknod over a file", [] { return fdfs_mknod("/f", 0644, 0); }, -EEXIST},
        {"symlink over a directory", [] { return fdfs_symlink("x", "/d"); }, -EEXIST},
        {"mkdir of the root", [] { return fdfs_mkdir("/", 0755); }, -EEXIST},
        {"open with O_CREAT of an existing file", [] { return open_close("/f", O_CREAT); },
         -EEXIST},
        {"mknod without any '/'", [] { return fdfs_mknod("a", 0644, 0); }, -EINVAL},
        {"mkdir with a trailing '/'", [] { return fdfs_mkdir("/new/", 0755); }, -EINVAL},
        {"remove without any '/'", [] { return fdfs_remove("f"); }, -EINVAL},
        {"rename to a path without any '/'", [] { return fdfs_rename("/f", "g"); }, -EINVAL},
        {"rename of a directory into itself", [] { return fdfs_rename("/d", "/d/x"); }, -EINVAL},
        {"rename of a directory below itself", [] { return fdfs_rename("/d", "/d/sub/x"); },
         -EINVAL},
        {"rmdir of a directory with entries", [] { return fdfs_rmdir("/d"); }, -ENOTEMPTY},
        {"rmdir of a file", [] { return fdfs_rmdir("/f"); }, -ENOTDIR},
        {"mknod below a file", [] { return fdfs_mknod("/f/x", 0644, 0); }, -ENOTDIR},
        {"stat through a file",
         [] {
             struct stat st {};
             return fdfs_stat("/f/x", &st);
         },
         -ENOTDIR},
        {"opendir of a file", [] { return opendir_close("/f"); }, -ENOTDIR},
        {"rename over a directory", [] { return fdfs_rename("/f", "/e"); }, -EISDIR},
        {"remove of a directory", [] { return fdfs_remove("/e"); }, -EISDIR},
        {"truncate of a directory", [] { return fdfs_truncate("/d", 0); }, -EISDIR},
        {"truncate of a link", [] { return fdfs_truncate("/l", 3); }, -EINVAL},
        {"write through a directory's descriptor",
         [] {
             // Opening a directory with O_RDWR must succeed for this row to reach the write, which
             // then gives EISDIR. If the open fails, its error is returned and the row fails on
             // the mismatch.
             fs_fd *fd = nullptr;
             int err = fdfs_open("/d", O_RDWR, 0, &fd);
             if (err == 0) {
                 // fdfs_write's result is narrowed to int so it can be compared with -EISDIR.
                 err = static_cast<int>(fdfs_write(fd, "x", 1, 0));
                 fdfs_close(fd);
             }
             return err;
         },
         -EISDIR},
        {"mknod of a 1016-byte name", [] { return fdfs_mknod(("/" + kTooLong).c_str(), 0644, 0); },
         -ENAMETOOLONG},
        {"mkdir of a 1016-byte name", [] { return fdfs_mkdir(("/d/" + kTooLong).c_str(), 0755); },
         -ENAMETOOLONG},
        {"rename to a 1016-byte name", [] { return fdfs_rename("/f", ("/" + kTooLong).c_str()); },
         -ENAMETOOLONG},
        {"stat of a 1016-byte name",
         [] {
             struct stat st {};
             return fdfs_stat(("/" + kTooLong).c_str(), &st);
         },
         -ENOENT},
        {"mknod of a 1015-byte name", [] { return fdfs_mknod(("/" + kLongest).c_str(), 0644, 0); },
         0},
        {"rename of a missing entry", [] { return fdfs_rename("/missing", "/g"); }, -ENOENT},
        {"mknod in a missing directory", [] { return fdfs_mknod("/no/x", 0644, 0); }, -ENOENT},
        {"stat with a trailing '/'",
         [] {
             struct stat st {};
             return fdfs_stat("/d/", &st);
         },
         -ENOENT},
        {"stat of the empty path",
         [] {
             struct stat st {};
             return fdfs_stat("", &st);
         },
         -ENOENT},
        {"readlink of a file", [] { return readlink_of("/f"); }, -ENODATA},
        {"rename a to a", [] { return fdfs_rename("/f", "/f"); }, 0},
        {"rename a to a when missing", [] { return fdfs_rename("/zz", "/zz"); }, 0},
        {"rename to another spelling of itself", [] { return fdfs_rename("/f", "//f"); }, 0},
        {"rmdir of an empty directory", [] { return fdfs_rmdir("/e"); }, 0},
        {"hard link",
         [] {
             // errno is cleared first so that an ENOSYS left by an earlier call cannot pass the
             // row. fdfs_link must both return -1 and set errno to ENOSYS, unlike the other calls,
             // which return negated codes.
             errno = 0;
             const int rc = fdfs_link("/f", "/g");
             return errno == ENOSYS ? rc : -1000;  // -1000: errno not set
         },
         -1},
    };
    for (const call_case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh volume for each row, so rows that change the tree (rmdir of /e, the long-name
        // mknod, the renames) never affect the next one.
        dfs_test::Volume volume;
        volume.run([&](fs_ctx *) {
            make_tree();
            EXPECT_EQ(c.expected, c.call());
            // Whatever the call did, the tree it did not touch is whole.
            EXPECT_EQ("file f", read_file("/f"));
            EXPECT_EQ("in d", read_file("/d/file"));
        });
    }
}

// Calls kept for callers that never come here: the path copy, and access
// tokens, which the stream below does not hand out.
TEST(DfsNamespace, PathCopyAndAccessTokens) {
    struct copy_case {
        const char *path;
        size_t size;
        int expected;
    };
    // Every size stays within the 8-byte out buffer. The copy needs room for its terminator:
    // "/a/b" is 4 bytes, so it fits with size 5 but fails with 4. A size of 0 and a null path are
    // EINVAL.
    for (const copy_case &c : std::vector<copy_case>{{"/a/b", 5, 0},
                                                     {"/a/b", 4, -ENAMETOOLONG},
                                                     {"", 1, 0},
                                                     {"x", 0, -EINVAL},
                                                     {nullptr, 8, -EINVAL}}) {
        // The null row gets an explicit label instead of passing a null pointer to SCOPED_TRACE.
        SCOPED_TRACE(c.path == nullptr ? "NULL" : c.path);
        char out[8];
        // Prefilling with '#' makes a copy that leaves out the terminator show up as a mismatch in
        // EXPECT_STREQ.
        memset(out, '#', sizeof out);
        EXPECT_EQ(c.expected, fdfs_realpath(c.path, out, c.size));
        if (c.expected == 0) {
            EXPECT_STREQ(c.path, out);
        }
    }
    dfs_test::Volume volume;
    volume.run([&](fs_ctx *) {
        make_tree();
        struct token_case {
            const char *what;
            std::function<int(uint32_t *, uint64_t *)> call;
            int expected;
            uint32_t cluster;
        };
        fs_fd *fd = nullptr;
        // The descriptor for the by-descriptor row is opened before the table, so that lambda
        // captures a live fd by reference. It is closed after all rows have run.
        ASSERT_EQ(0, fdfs_open("/f", 0, 0, &fd));
        const std::vector<token_case> cases = {
            {"file", [](uint32_t *c, uint64_t *t) { return fdfs_get_access_token("/f", c, t); },
             -EOPNOTSUPP, 65536},
            {"root", [](uint32_t *c, uint64_t *t) { return fdfs_get_access_token("/", c, t); },
             -EOPNOTSUPP, 65536},
            {"missing", [](uint32_t *c, uint64_t *t) { return fdfs_get_access_token("/zz", c, t); },
             -ENOENT, 7},
            {"descriptor",
             [&](uint32_t *c, uint64_t *t) { return fdfs_get_access_token_by_ufd(fd, c, t); },
             -EOPNOTSUPP, 65536},
            {"no descriptor",
             [](uint32_t *c, uint64_t *t) { return fdfs_get_access_token_by_ufd(nullptr, c, t); },
             -EBADF, 7},
        };
        for (const token_case &c : cases) {
            SCOPED_TRACE(c.what);
            // Outputs are seeded with 7 and 9 to see which calls write them. Rows failing with
            // EOPNOTSUPP still set the cluster to 65536, while the ENOENT and EBADF rows leave it
            // at 7. The token is never checked.
            uint32_t cluster = 7;
            uint64_t token = 9;
            EXPECT_EQ(c.expected, c.call(&cluster, &token));
            EXPECT_EQ(c.cluster, cluster);
        }
        EXPECT_EQ(0, fdfs_close(fd));
    });
}

// A link's size is its target's length, whatever else its record holds: its
// size can't be set, and a record stored with another size (as a size once
// set on it left) reports the length too.
TEST(DfsNamespace, LinksReportTheirTargetsLength) {
    // Targets of 1, 8 and 1000 bytes. The 1000-byte one still fits the 1024-byte readlink buffer
    // in the second run, terminator included.
    const std::vector<std::string> targets = {"t", "../a/b/c", std::string(1000, 'x')};
    dfs_test::Volume volume;
    volume.run([&](fs_ctx *ctx) {
        for (size_t i = 0; i < targets.size(); ++i) {
            SCOPED_TRACE(targets[i].size());
            const std::string link = "/l" + std::to_string(i);
            ASSERT_EQ(0, fdfs_symlink(targets[i].c_str(), link.c_str()));
            struct stat st {};
            ASSERT_EQ(0, fdfs_stat(link.c_str(), &st));
            EXPECT_EQ(static_cast<off_t>(targets[i].size()), st.st_size);
            fs_fd *fd = nullptr;
            ASSERT_EQ(0, fdfs_open(link.c_str(), O_RDONLY, 0, &fd));
            // A link opened by path yields a descriptor, but ftruncate on it is EINVAL, like the
            // truncate by path below. fstat on it still reports the target's length.
            EXPECT_EQ(-EINVAL, fdfs_ftruncate(fd, 0));
            st = {};
            EXPECT_EQ(0, fdfs_fstat(fd, &st));
            EXPECT_EQ(static_cast<off_t>(targets[i].size()), st.st_size);
            EXPECT_EQ(0, fdfs_close(fd));
            EXPECT_EQ(-EINVAL, fdfs_truncate(link.c_str(), 4096));
        }
        // The record of /l0 as a size set on the link once stored it.
        char key[DFS_KEY_BUF];
        uint32_t key_len = 0;
        obj_to_key(key, DFS_ROOT_OID, "l0", &key_len);
        uint64_t length = 0;
        char *value = nullptr;
        ASSERT_EQ(0, env_db_get(ctx->db, key, key_len, &length, &value));
        dfs_entry *entry = nullptr;
        const int decoded = dfs_entry_decode(value, length, &entry);
        // value is freed before the decode result is asserted, so a failing ASSERT_EQ does not
        // leave the buffer allocated.
        xfree(value);
        ASSERT_EQ(0, decoded);
        entry->size = 4096;
        // The string is sized by dfs_entry_stored_size for the changed entry and filled in place
        // by dfs_entry_encode. The entry is freed once encoded, before the put.
        std::string stored(dfs_entry_stored_size(entry), '\0');
        dfs_entry_encode(entry, reinterpret_cast<uint8_t *>(stored.data()));
        dfs_entry_free(entry);
        ASSERT_EQ(0, db_put(ctx->db, key, key_len, stored.data(), stored.size()));
    });
    // A second run of the same Volume reads what the first stored. stat must still give the target
    // length for /l0 despite its stored 4096, and readlink must return each target whole.
    volume.run([&](fs_ctx *) {
        for (size_t i = 0; i < targets.size(); ++i) {
            SCOPED_TRACE(targets[i].size());
            const std::string link = "/l" + std::to_string(i);
            struct stat st {};
            ASSERT_EQ(0, fdfs_stat(link.c_str(), &st));
            EXPECT_EQ(static_cast<off_t>(targets[i].size()), st.st_size);
            char target[1024];
            ASSERT_EQ(0, fdfs_readlink(link.c_str(), target, sizeof(target)));
            EXPECT_EQ(targets[i], target);
        }
    });
}

TEST(DfsNamespace, NoCallWorksWithoutAContext) {
    dfs_test::Volume volume;
    volume.run([&](fs_ctx *ctx) {
        // With no default context, every path call returns -ENODEV, whether it reads, creates or
        // renames.
        fdfs_set_default_ctx(nullptr);
        struct stat st {};
        fs_fd *fd = nullptr;
        EXPECT_EQ(-ENODEV, fdfs_stat("/", &st));
        EXPECT_EQ(-ENODEV, fdfs_mkdir("/a", 0755));
        EXPECT_EQ(-ENODEV, fdfs_rename("/a", "/b"));
        EXPECT_EQ(-ENODEV, fdfs_open("/a", O_CREAT, 0644, &fd));
        fdfs_set_default_ctx(ctx);
        // ENOENT after restoring the context shows that neither the mkdir nor the creating open
        // made /a while the context was unset.
        EXPECT_EQ(-ENOENT, fdfs_stat("/a", &st));
    });
}

TEST(DfsNamespace, StatReportsEachKind) {
    dfs_test::Volume volume;
    volume.run([&](fs_ctx *ctx) {
        struct stat st {};
        // The root reads as inode 0, with two links, mode 0755 and the device id that
        // fdfs_get_fsid returns.
        ASSERT_EQ(0, fdfs_stat("/", &st));
        EXPECT_EQ(static_cast<mode_t>(S_IFDIR | 0755), st.st_mode);
        EXPECT_EQ(2u, st.st_nlink);
        EXPECT_EQ(0u, st.st_ino);
        EXPECT_EQ(fdfs_get_fsid(ctx), st.st_dev);

        ASSERT_EQ(0, fdfs_mknod("/f", 0644, 0));
        ASSERT_EQ(0, fdfs_stat("/f", &st));
        EXPECT_EQ(static_cast<mode_t>(S_IFREG | 0644), st.st_mode);
        // A new file has no size and no blocks, a block size of 65536, and a modify time already
        // set.
        EXPECT_EQ(0, st.st_size);
        EXPECT_EQ(1u, st.st_nlink);
        EXPECT_EQ(0, st.st_blocks);
        EXPECT_EQ(65536, st.st_blksize);
        EXPECT_NE(0, st.st_mtim.tv_sec);

        ASSERT_EQ(0, fdfs_mkdir("/d", 0750));
        // A doubled leading slash and a path with no slash at all both resolve to /d for stat,
        // though creating calls reject a path without '/'.
        ASSERT_EQ(0, fdfs_stat("//d", &st));
        EXPECT_EQ(static_cast<mode_t>(S_IFDIR | 0750), st.st_mode);
        // A directory reports size 4096; it holds no entries yet.
        EXPECT_EQ(4096, st.st_size);
        ASSERT_EQ(0, fdfs_stat("d", &st));

        ASSERT_EQ(0, fdfs_symlink("12345", "/l"));
        ASSERT_EQ(0, fdfs_stat("/l", &st));
        // A new link's mode is S_IFLNK with no permission bits until chmod sets some.
        EXPECT_EQ(static_cast<mode_t>(S_IFLNK), st.st_mode);
        char buf[4];
        // With a 4-byte buffer, readlink of the 5-byte target "12345" still returns 0 and gives
        // "123": three bytes and the terminator.
        ASSERT_EQ(0, fdfs_readlink("/l", buf, sizeof(buf)));
        EXPECT_STREQ("123", buf);

        // Permission changes keep the kind and a link's target; owners keep
        // the half given as all ones.
        ASSERT_EQ(0, fdfs_chmod("/l", S_IFREG | 0600));
        ASSERT_EQ(0, fdfs_stat("/l", &st));
        // The S_IFREG passed to chmod is dropped; only the 0600 permission bits are taken.
        EXPECT_EQ(static_cast<mode_t>(S_IFLNK | 0600), st.st_mode);
        char target[16];
        ASSERT_EQ(0, fdfs_readlink("/l", target, sizeof(target)));
        EXPECT_STREQ("12345", target);
        ASSERT_EQ(0, fdfs_chown("/f", 7, 8));
        ASSERT_EQ(0, fdfs_chown("/f", 0xFFFFFFFFu, 9));
        ASSERT_EQ(0, fdfs_stat("/f", &st));
        EXPECT_EQ(7u, st.st_uid);
        EXPECT_EQ(9u, st.st_gid);
        // utimbuf holds the access time first, then the modify time, checked below as 1000 and
        // 2000 seconds.
        struct utimbuf times {
            1000, 2000
        };
        ASSERT_EQ(0, fdfs_utime("/f", &times));
        ASSERT_EQ(0, fdfs_stat("/f", &st));
        EXPECT_EQ(1000, st.st_atim.tv_sec);
        EXPECT_EQ(2000, st.st_mtim.tv_sec);
    });
    // All of it is stored.
    volume.run([&](fs_ctx *) {
        // After a remount, the owner, the modify time and the link's mode are read back from
        // storage.
        struct stat st {};
        ASSERT_EQ(0, fdfs_stat("/f", &st));
        EXPECT_EQ(7u, st.st_uid);
        EXPECT_EQ(9u, st.st_gid);
        EXPECT_EQ(2000, st.st_mtim.tv_sec);
        ASSERT_EQ(0, fdfs_stat("/l", &st));
        EXPECT_EQ(static_cast<mode_t>(S_IFLNK | 0600), st.st_mode);
    });
}

// What a process makes without naming an owner is its user's: files made by
// mknod and by a creating open, folders, links, and entries inside a folder
// just made, and stored so. As an ordinary user, since 0:0 is also what an
// owner never set reads as.
TEST(DfsNamespace, EntriesMadeWithoutAnOwnerAreTheMakersUsers) {
    // The body runs under an ordinary user's ids; geteuid and getegid, read inside, give the ids
    // each entry must carry.
    dfs_test::as_ordinary_user([] {
        const uid_t uid = geteuid();
        const gid_t gid = getegid();
        ASSERT_NE(0u, uid);
        struct make_case {
            const char *path;
            std::function<int(const char *)> make;
        };
        // Order matters: /dir must exist before the three entries made inside it, and /dir/link
        // points at /dir/opened, made just before it.
        const std::vector<make_case> cases = {
            {"/file", [](const char *p) { return fdfs_mknod(p, 0644, 0); }},
            {"/dir", [](const char *p) { return fdfs_mkdir(p, 0755); }},
            {"/dir/opened", [](const char *p) { return open_close(p, O_CREAT | O_RDWR); }},
            {"/dir/sub", [](const char *p) { return fdfs_mkdir(p, 0700); }},
            {"/dir/link", [](const char *p) { return fdfs_symlink("opened", p); }},
        };
        dfs_test::Volume volume;
        // Two runs on one Volume. The first makes each entry and checks it; the second only stats,
        // so the owners must come from what was stored.
        for (const bool made : {false, true}) {
            SCOPED_TRACE(made ? "mounted again" : "as made");
            volume.run([&](fs_ctx *) {
                for (const make_case &c : cases) {
                    SCOPED_TRACE(c.path);
                    if (!made) {
                        ASSERT_EQ(0, c.make(c.path));
                    }
                    struct stat st {};
                    ASSERT_EQ(0, fdfs_stat(c.path, &st));
                    EXPECT_EQ(uid, st.st_uid);
                    EXPECT_EQ(gid, st.st_gid);
                }
            });
        }
    });
}

TEST(DfsNamespace, ListingsComeInNameOrderWithWholeLongNames) {
    dfs_test::Volume volume;
    volume.run([&](fs_ctx *) {
        ASSERT_EQ(0, fdfs_mkdir("/d", 0755));
        // Created out of order (b, a, ab) so the listing must sort; in byte order "a" < "ab" <
        // "b".
        for (const char *name : {"/d/b", "/d/a", "/d/ab"}) {
            ASSERT_EQ(0, fdfs_mknod(name, 0644, 0));
        }
        EXPECT_EQ((std::vector<std::string>{"a", "ab", "b"}), list_dir("/d"));
        // The root lists only d, with no "." or ".." entries.
        EXPECT_EQ((std::vector<std::string>{"d"}), list_dir("/"));

        // More names than one listing batch, some of the longest length, one
        // removed: each comes once, whole, in byte order.
        ASSERT_EQ(0, fdfs_mkdir("/big", 0755));
        // std::set keeps the expected names in byte order, so its contents compare directly with
        // the listing. Every "n..." name precedes the long "z..." ones.
        std::set<std::string> expected;
        for (int i = 0; i < 150; i++) {
            // Every tenth index gets DFS_NAME_MAX-3 'z's plus three digits, exactly DFS_NAME_MAX
            // bytes; the rest are "n" plus three digits. For i=51, "1051" loses its first
            // character, giving "n051"; for i=10 it is the z run plus "010". That makes 15 long
            // names and 135 short ones.
            std::string name = (i % 10 == 0 ? std::string(DFS_NAME_MAX - 3, 'z') : "n") +
                               std::to_string(1000 + i).substr(1);
            ASSERT_EQ(0, fdfs_mknod(("/big/" + name).c_str(), 0644, 0));
            expected.insert(name);
        }
        // One name from the middle is removed, so the listing must skip it without losing its
        // neighbours.
        ASSERT_EQ(0, fdfs_remove("/big/n051"));
        expected.erase("n051");
        std::vector<std::string> listed = list_dir("/big");
        EXPECT_EQ(std::vector<std::string>(expected.begin(), expected.end()), listed);

        // A directory whose only child was removed is empty.
        ASSERT_EQ(0, fdfs_remove("/d/a"));
        ASSERT_EQ(0, fdfs_remove("/d/ab"));
        ASSERT_EQ(0, fdfs_remove("/d/b"));
        EXPECT_TRUE(list_dir("/d").empty());
        // rmdir then succeeds, agreeing with the empty listing.
        EXPECT_EQ(0, fdfs_rmdir("/d"));
    });
}

TEST(DfsNamespace, MovesKeepObjectsAndTheirChildren) {
    dfs_test::Volume volume;
    uint64_t dir_oid = 0;
    volume.run([&](fs_ctx *ctx) {
        ASSERT_EQ(0, fdfs_mkdir("/a", 0755));
        ASSERT_EQ(0, fdfs_mkdir("/a/b", 0755));
        write_file("/a/b/f", "deep");
        ASSERT_EQ(0, fdfs_mkdir("/t", 0755));
        struct stat st {};
        ASSERT_EQ(0, fdfs_stat("/a/b", &st));
        // st_ino is the object id. The moved directory must keep it, checked after the rename.
        dir_oid = st.st_ino;
        // The directory generation must change on a rename that moves a directory to another
        // parent.
        uint64_t gen = fdfs_get_directory_generation(ctx);
        ASSERT_EQ(0, fdfs_rename("/a/b", "/t/moved"));
        EXPECT_NE(gen, fdfs_get_directory_generation(ctx));
        EXPECT_EQ("deep", read_file("/t/moved/f"));
        EXPECT_EQ(-ENOENT, fdfs_stat("/a/b", &st));
        ASSERT_EQ(0, fdfs_stat("/t/moved", &st));
        EXPECT_EQ(dir_oid, st.st_ino);
        char where[FDFS_PATH_MAX];
        ASSERT_EQ(0, fdfs_stat("/t/moved/f", &st));
        // locate_file maps an object id back to its current path, here after its parent directory
        // moved. It returns positive codes: 0 on success and ENOENT for id 0, unlike the negated
        // codes of the path calls.
        ASSERT_EQ(0, fdfs_locate_file(ctx, st.st_ino, where));
        EXPECT_STREQ("/t/moved/f", where);
        EXPECT_EQ(ENOENT, fdfs_locate_file(ctx, 0, where));
        // The moved directory can move back up, next to its old parent.
        ASSERT_EQ(0, fdfs_rename("/t/moved", "/a/b2"));
        EXPECT_EQ("deep", read_file("/a/b2/f"));
        // Stat, listing, chmod and truncate leave the generation alone.
        gen = fdfs_get_directory_generation(ctx);
        // The listing's result is discarded; only its effect on the generation is checked.
        list_dir("/a");
        ASSERT_EQ(0, fdfs_chmod("/a", 0700));
        // Truncating to 2 bytes leaves "de", which the remount reads back; /t has lost its only
        // child and must list empty.
        ASSERT_EQ(0, fdfs_truncate("/a/b2/f", 2));
        EXPECT_EQ(gen, fdfs_get_directory_generation(ctx));
    });
    volume.run([&](fs_ctx *) {
        EXPECT_EQ("de", read_file("/a/b2/f"));
        EXPECT_EQ((std::vector<std::string>{"b2"}), list_dir("/a"));
        EXPECT_TRUE(list_dir("/t").empty());
    });
}

TEST(DfsNamespace, RenameOverAFileReleasesItsPages) {
    dfs_test::Volume volume;
    // Three full pages of 65536 bytes and 10 bytes more, so the replaced file owns several data
    // pages.
    std::string big(3 * 65536 + 10, 'x');
    volume.run([&](fs_ctx *ctx) {
        write_file("/old", big);
        write_file("/new", "replacement");
        struct stat st {};
        ASSERT_EQ(0, fdfs_stat("/old", &st));
        uint64_t old_oid = st.st_ino;
        ASSERT_EQ(0, fdfs_rename("/new", "/old"));
        EXPECT_EQ("replacement", read_file("/old"));
        EXPECT_EQ(-ENOENT, fdfs_stat("/new", &st));
        // The replaced object is marked, and its pages go.
        bool marked_or_gone = true;
        // data_pages gives each page with an owner whose first member is the object id. For any
        // page still owned by the replaced object, an "X_" entry must exist at that moment; once
        // its pages are gone, none is needed.
        for (const auto &[page, owner] : dfs_test::data_pages(ctx)) {
            if (owner.first == old_oid) {
                marked_or_gone = !scan_family(ctx, "X_").empty();
            }
        }
        EXPECT_TRUE(marked_or_gone);
    });
    volume.run([&](fs_ctx *ctx) {
        // After the remount, no "X_" entry remains and only the single page of "replacement" is
        // left.
        EXPECT_TRUE(scan_family(ctx, "X_").empty());
        EXPECT_EQ(1u, dfs_test::data_pages(ctx).size());
        EXPECT_EQ("replacement", read_file("/old"));
    });
}

// An object id leads to its object's own name only. A reverse entry outlives
// its object, so once the name is gone (ENOENT) or holds another object
// (ESTALE: made again, replaced by a rename, a folder made again) the id must
// not lead to whatever has the name now; after a remount as well.
TEST(DfsNamespace, AnIdLeadsOnlyToItsOwnObject) {
    struct locate_case {
        const char *what;
        const char *target;  // made first; its id is located after `change`
        bool folder;
        std::function<void()> change;
        int expected;
        const char *path;  // where it is found, when it is
    };
    // Each case works in its own folder, /1 to /5, so one case's change cannot reach another
    // case's target.
    const std::vector<locate_case> cases = {
        {"moved within its folder", "/1/x", false,
         [] { ASSERT_EQ(0, fdfs_rename("/1/x", "/1/y")); }, 0, "/1/y"},
        {"removed", "/2/x", false, [] { ASSERT_EQ(0, fdfs_remove("/2/x")); }, ENOENT, nullptr},
        {"removed and made again", "/3/x", false,
         [] {
             ASSERT_EQ(0, fdfs_remove("/3/x"));
             write_file("/3/x", "new");
         },
         ESTALE, nullptr},
        {"replaced by a rename", "/4/x", false,
         [] {
             write_file("/4/other", "new");
             ASSERT_EQ(0, fdfs_rename("/4/other", "/4/x"));
         },
         ESTALE, nullptr},
        {"folder removed and made again", "/5/d", true,
         [] {
             ASSERT_EQ(0, fdfs_rmdir("/5/d"));
             ASSERT_EQ(0, fdfs_mkdir("/5/d", 0755));
         },
         ESTALE, nullptr},
    };
    dfs_test::Volume volume;
    std::vector<uint64_t> ids;
    std::vector<uint64_t> folders;
    // Shared by both runs. parent is seeded before each call and compared with the folder's id
    // only when the locate succeeds.
    const auto check = [&](fs_ctx *ctx) {
        for (size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].what);
            char where[FDFS_PATH_MAX] = "";
            uint64_t parent = 1;
            EXPECT_EQ(cases[i].expected, fdfs_locate_file(ctx, ids[i], where, &parent));
            if (cases[i].expected == 0) {
                EXPECT_STREQ(cases[i].path, where);
                EXPECT_EQ(folders[i], parent);
            }
        }
    };
    volume.run([&](fs_ctx *ctx) {
        for (const locate_case &c : cases) {
            SCOPED_TRACE(c.what);
            // The first two characters of the target name the case's folder, for example "/3" from
            // "/3/x".
            const std::string folder = std::string(c.target).substr(0, 2);
            ASSERT_EQ(0, fdfs_mkdir(folder.c_str(), 0755));
            if (c.folder) {
                ASSERT_EQ(0, fdfs_mkdir(c.target, 0755));
            } else {
                write_file(c.target, "old");
            }
            struct stat st {};
            ASSERT_EQ(0, fdfs_stat(c.target, &st));
            ids.push_back(st.st_ino);
            ASSERT_EQ(0, fdfs_stat(folder.c_str(), &st));
            folders.push_back(st.st_ino);
            // The change runs after the ids are taken, so ids[i] is the object as first made, not
            // whatever holds the name afterwards.
            c.change();
        }
        check(ctx);
    });
    // The same checks after a remount; check takes the context that run passes.
    volume.run(check);
}

// Each change of a folder's entries (create, remove, rename into or out of
// it) moves the folder's modify and change times, stored in the edit group of
// the change itself: the cheapest of a few repetitions costs one synchronous
// write (a removal one more: its punch task), and the times are there after a
// remount.
TEST(DfsNamespace, FolderTimesMoveWithTheirEntriesInTheSameGroup) {
    // setup runs before each repetition and outside the count; change is the measured call; moved
    // names the folders whose times must move; writes is the expected smallest count of medium
    // writes.
    struct Case {
        const char *what;
        std::function<void(const std::string &n)> setup;  // n: a name suffix per repetition
        std::function<int(const std::string &n)> change;
        std::vector<std::string> moved;  // folders whose times move
        uint64_t writes;
    };
    const auto none = [](const std::string &) {};
    const std::vector<Case> cases = {
        {"mknod",
         none,
         [](const std::string &n) { return fdfs_mknod(("/a/f" + n).c_str(), 0644, 0); },
         {"/a"},
         1},
        {"open with O_CREAT",
         none,
         [](const std::string &n) { return open_close(("/a/o" + n).c_str(), O_CREAT | O_RDWR); },
         {"/a"},
         1},
        {"mkdir",
         none,
         [](const std::string &n) { return fdfs_mkdir(("/a/d" + n).c_str(), 0755); },
         {"/a"},
         1},
        {"symlink",
         none,
         [](const std::string &n) { return fdfs_symlink("t", ("/a/l" + n).c_str()); },
         {"/a"},
         1},
        {"mkdir in the root",
         none,
         [](const std::string &n) { return fdfs_mkdir(("/r" + n).c_str(), 0755); },
         {"/"},
         1},
        {"remove",
         [](const std::string &n) { ASSERT_EQ(0, fdfs_mknod(("/a/x" + n).c_str(), 0644, 0)); },
         [](const std::string &n) { return fdfs_remove(("/a/x" + n).c_str()); },
         {"/a"},
         2},
        {"rmdir",
         [](const std::string &n) { ASSERT_EQ(0, fdfs_mkdir(("/a/y" + n).c_str(), 0755)); },
         [](const std::string &n) { return fdfs_rmdir(("/a/y" + n).c_str()); },
         {"/a"},
         1},
        {"rename inside a folder",
         [](const std::string &n) { ASSERT_EQ(0, fdfs_mknod(("/a/m" + n).c_str(), 0644, 0)); },
         [](const std::string &n) {
             return fdfs_rename(("/a/m" + n).c_str(), ("/a/m2" + n).c_str());
         },
         {"/a"},
         1},
        {"rename to another folder",
         [](const std::string &n) { ASSERT_EQ(0, fdfs_mkdir(("/a/p" + n).c_str(), 0755)); },
         [](const std::string &n) {
             return fdfs_rename(("/a/p" + n).c_str(), ("/b/p" + n).c_str());
         },
         {"/a", "/b"},
         1},
        {"rename out of the root",
         [](const std::string &n) { ASSERT_EQ(0, fdfs_mknod(("/q" + n).c_str(), 0644, 0)); },
         [](const std::string &n) { return fdfs_rename(("/q" + n).c_str(), ("/b/q" + n).c_str()); },
         {"/", "/b"},
         1},
    };
    // All three folders are reset and checked on every repetition, so a change that touches a
    // folder outside moved is caught by its modify time no longer being 1000.
    const std::vector<std::string> folders = {"/", "/a", "/b"};
    const auto now = [] {
        struct timespec ts {};
        clock_gettime(CLOCK_REALTIME, &ts);
        return ts;
    };
    // Compares seconds first, then nanoseconds. not_before({5,100},{5,100}) and
    // not_before({6,0},{5,900}) are true; not_before({5,99},{5,100}) is false.
    const auto not_before = [](const timespec &t, const timespec &floor) {
        return t.tv_sec != floor.tv_sec ? t.tv_sec > floor.tv_sec : t.tv_nsec >= floor.tv_nsec;
    };
    dfs_test::Volume volume;
    struct stat last {};
    volume.run([&](fs_ctx *ctx) {
        ASSERT_EQ(0, fdfs_mkdir("/a", 0755));
        ASSERT_EQ(0, fdfs_mkdir("/b", 0755));
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            uint64_t cheapest = UINT64_MAX;
            // Three repetitions, each with its own name suffix so names never collide. Only the
            // smallest write count is kept, so an extra write in one repetition does not fail the
            // case.
            for (int rep = 0; rep < 3; rep++) {
                const std::string n = std::to_string(rep);
                c.setup(n);
                // Times are reset after setup, so setup's own changes to the folders cannot make
                // them look moved.
                const struct utimbuf old_times { 1000, 1000 };
                for (const std::string &f : folders) {
                    ASSERT_EQ(0, fdfs_utime(f.c_str(), &old_times));
                }
                const timespec before = now();
                // The count spans the change and the wait below, so a removal's punch task falls
                // inside it, which is why remove expects 2.
                const uint64_t start = qevfs_medium_counters_now().writes;
                ASSERT_EQ(0, c.change(n));
                // Polls at most 500 times, until no "X_" entry remains.
                for (int i = 0; i < 500 && !scan_family(ctx, "X_").empty(); i++) {
                    scheduler_self_sleep(10);  // a removal's punch task
                }
                cheapest = std::min(cheapest, qevfs_medium_counters_now().writes - start);
                for (const std::string &f : folders) {
                    struct stat st {};
                    ASSERT_EQ(0, fdfs_stat(f.c_str(), &st));
                    const bool moves =
                        std::find(c.moved.begin(), c.moved.end(), f) != c.moved.end();
                    if (moves) {
                        EXPECT_TRUE(not_before(st.st_mtim, before)) << f;
                        EXPECT_TRUE(not_before(st.st_ctim, before)) << f;
                    } else {
                        // Folders outside moved must keep the 1000 seconds set just before; only
                        // seconds are checked.
                        EXPECT_EQ(1000, st.st_mtim.tv_sec) << f;
                    }
                }
            }
            EXPECT_EQ(c.writes, cheapest) << "the folder's times cost a write of their own";
        }
        // /b's final times were last moved by "rename out of the root". After the remount they
        // must match, nanoseconds included.
        ASSERT_EQ(0, fdfs_stat("/b", &last));
    });
    volume.run([&](fs_ctx *) {
        struct stat st {};
        ASSERT_EQ(0, fdfs_stat("/b", &st));
        EXPECT_EQ(last.st_mtim.tv_sec, st.st_mtim.tv_sec);
        EXPECT_EQ(last.st_mtim.tv_nsec, st.st_mtim.tv_nsec);
        EXPECT_EQ(last.st_ctim.tv_nsec, st.st_ctim.tv_nsec);
    });
}

}  // namespace

namespace {

// Records that break their layout fail the call that meets them with
// EBADMSG; everything else goes on working.
TEST(DfsNamespace, DamagedRecordsFailOnlyTheirCalls) {
    // This test builds its volume from dfs_test::medium::image with a size of 64 << 20 bytes, that
    // is 64 MiB.
    dfs_test::Volume volume(dfs_test::medium::image, 64ull << 20);
    volume.run([&](fs_ctx *ctx) {
        // 70000 bytes spans page 0 and part of page 1, so page 1 exists to be overwritten.
        write_file("/f", std::string(70000, 'f'));
        write_file("/ok", "fine");
        struct stat st {};
        ASSERT_EQ(0, fdfs_stat("/f", &st));
        uint64_t oid = st.st_ino;
        char key[DFS_KEY_BUF];
        uint32_t len = 0;
        // Three records are overwritten with values too short for their layout: a root entry named
        // "bad", page 1 of /f, and the record under robj_to_key for /f's id.
        obj_to_key(key, DFS_ROOT_OID, "bad", &len);
        ASSERT_EQ(0, db_put(ctx->db, key, len, "short", 5));
        page_to_key(key, oid, 1, &len);
        ASSERT_EQ(0, db_put(ctx->db, key, len, "\x01\x02\x03", 3));
        robj_to_key(key, oid, &len);
        ASSERT_EQ(0, db_put(ctx->db, key, len, "\x01", 1));

        fs_fd *fd = nullptr;
        // Every call that reads /bad's record fails, including mknod over it, which gives EBADMSG
        // rather than EEXIST.
        EXPECT_EQ(-EBADMSG, fdfs_stat("/bad", &st));
        EXPECT_EQ(-EBADMSG, fdfs_open("/bad", O_RDONLY, 0, &fd));
        EXPECT_EQ(-EBADMSG, fdfs_rename("/bad", "/x"));
        EXPECT_EQ(-EBADMSG, fdfs_mknod("/bad", 0644, 0));
        char where[FDFS_PATH_MAX];
        // locate_file reads the damaged record for /f's id and returns positive EINVAL, not
        // EBADMSG.
        EXPECT_EQ(EINVAL, fdfs_locate_file(ctx, oid, where));
        ASSERT_EQ(0, fdfs_open("/f", O_RDWR, 0, &fd));
        char buf[16];
        EXPECT_EQ(16, fdfs_read(fd, buf, sizeof(buf), 0));  // cluster 0 is whole
        // Offset 65536 lands in page 1, so both the read and the write there fail, while the read
        // of page 0 above still works.
        EXPECT_EQ(-EBADMSG, fdfs_read(fd, buf, sizeof(buf), 65536));
        EXPECT_EQ(-EBADMSG, fdfs_write(fd, "x", 1, 65540));
        fdfs_close(fd);
        // Undamaged records keep working, and the listing still names "bad", in name order with
        // the others.
        EXPECT_EQ("fine", read_file("/ok"));
        EXPECT_EQ((std::vector<std::string>{"bad", "f", "ok"}), list_dir("/"));
    });
}

}  // namespace
