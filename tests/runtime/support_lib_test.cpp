/*
 * Unit tests for the library helpers with no scheduler involved: path component splitting and
 * counting, symlink resolution into a real path, the debug-log bridge into the qevfs log sink, the
 * page-aligned allocator, and per-thread variable slots. Each test calls the library directly. The
 * log test installs a capturing sink and clears it before its Captured goes out of scope; the
 * variable test uses fresh threads, so slot registration starts from a known state.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "duduzez/compat/dbg_log.h"
#include "duduzez/compat/xmalloc.h"
#include "lib/path.h"
#include "lib/variable.h"
#include "log/qevfs_log.h"
#include "support/temp_dir.h"

namespace {

TEST(PathNextNode, SplitsComponents) {
    struct Case {
        const char *path;
        // A component comes back with its trailing '/', as in "a/" for "a/b".
        std::vector<std::string> nodes;  // results of successive calls, stepping over '/'
    };
    const Case cases[] = {
        {"a/b", {"a/", "b"}},
        {"usr/lib/x", {"usr/", "lib/", "x"}},
        {"name", {"name"}},
        {"", {""}},
    };
    for (const Case &c : cases) {
        const char *cursor = c.path;
        std::vector<std::string> got;
        // The loop calls once per expected node, so an extra trailing node would not be asked for;
        // the final cursor check catches text left over.
        for (size_t i = 0; i < c.nodes.size(); i++) {
            int err = -1;
            char *node = path_next_node(&cursor, &err);
            ASSERT_NE(node, nullptr);
            EXPECT_EQ(err, 0);
            got.push_back(node);
            free(node);
            // A call on a '/' returns "/" and does not move, so the loop steps over a '/' left
            // under the cursor itself.
            if (*cursor == '/') {
                cursor++;
            }
        }
        EXPECT_EQ(got, c.nodes) << c.path;
        // Every case must leave the cursor on the terminating NUL; for "" one call yields "" and
        // stays there.
        EXPECT_EQ(*cursor, '\0') << c.path;
    }
}

TEST(PathNextNode, SeparatorAndErrors) {
    const char *path = "/x";
    const char *cursor = path;
    int err = -1;
    char *node = path_next_node(&cursor, &err);
    EXPECT_STREQ(node, "/");
    // The cursor is left on the '/', so the caller must step over it to make progress.
    EXPECT_EQ(cursor, path);  // does not move on a '/'
    free(node);
    // At the end: an empty string, cursor stays on the NUL.
    const char *end = path + 2;
    node = path_next_node(&end, &err);
    EXPECT_STREQ(node, "");
    free(node);
    // Both a null cursor pointer and a cursor that points to null fail with -EINVAL, a negative
    // code, unlike lnk_get_realpath's positive ELOOP.
    EXPECT_EQ(path_next_node(nullptr, &err), nullptr);
    EXPECT_EQ(err, -EINVAL);
    const char *null_path = nullptr;
    EXPECT_EQ(path_next_node(&null_path, &err), nullptr);
    EXPECT_EQ(err, -EINVAL);
}

TEST(PathHelpers, CountsAndLinks) {
    // The leading '/' is not a node: "/a/b/c" counts 3.
    EXPECT_EQ(path_count_nodes("/a/b/c"), 3);
    EXPECT_EQ(path_count_nodes(nullptr), 0);
    EXPECT_EQ(path_count_common_nodes("a/b/c", "a/b/d"), 2);
    // Whole components are compared: "bc" and "b" differ, so only "a" is common.
    EXPECT_EQ(path_count_common_nodes("a/bc", "a/b"), 1);
    // A null path gives -EINVAL here, while path_count_nodes returns 0 for null.
    EXPECT_EQ(path_count_common_nodes(nullptr, "a"), -EINVAL);

    qevfs_test::TempDir dir;
    std::string target = dir.file("target");
    FILE *f = fopen(target.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    // rel is a relative link to target, and abs links to rel by its full path, so resolving abs
    // goes through two links.
    ASSERT_EQ(symlink("target", dir.file("rel").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("rel").c_str(), dir.file("abs").c_str()), 0);
    char buf[1024];
    snprintf(buf, sizeof(buf), "%s", dir.file("abs").c_str());
    struct stat st;
    // lnk_get_realpath rewrites buf in place with the resolved path and fills st for the final
    // file.
    EXPECT_EQ(lnk_get_realpath(buf, &st), 0);
    char real_target[4096];
    // realpath on the host resolves any links in the temporary folder's own path, so the two
    // strings can be compared exactly.
    ASSERT_NE(realpath(target.c_str(), real_target), nullptr);
    EXPECT_STREQ(buf, real_target);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // A cycle of links ends with an error instead of spinning.
    ASSERT_EQ(symlink("loop2", dir.file("loop1").c_str()), 0);
    ASSERT_EQ(symlink("loop1", dir.file("loop2").c_str()), 0);
    snprintf(buf, sizeof(buf), "%s", dir.file("loop1").c_str());
    // loop1 and loop2 point at each other; resolution stops with ELOOP.
    EXPECT_EQ(lnk_get_realpath(buf, &st), ELOOP);
}

// Collects the level and text of each line the sink receives.
struct Captured {
    std::vector<std::pair<qevfs_log_level, std::string>> lines;
};

TEST(DbgLog, LevelsMapToLogTypesAndLongTextIsCut) {
    Captured cap;
    // The sink is a captureless lambda with a context pointer, so the Captured object is reached
    // through ctx.
    qevfs_log_set_sink(
        [](void *ctx, const char *subsystem, const char *category, qevfs_log_level level,
           const char *text) {
            EXPECT_STREQ(subsystem, "local.qevfs.backend");
            EXPECT_STREQ(category, "duduzez");
            static_cast<Captured *>(ctx)->lines.emplace_back(level, text);
        },
        &cap);
    // The trailing newline is dropped: the sink receives "info 1".
    dbg_log_write(0, 0, 0, __FILE__, __LINE__, __func__, "info %d\n", 1);
    dbg_log_write(0, 0, 1, __FILE__, __LINE__, __func__, "debug");
    dbg_log_write(0, 0, 2, __FILE__, __LINE__, __func__, "warning");
    // Level 7 maps to error, and -1 falls back to debug like level 1.
    dbg_log_write(0, 0, 7, __FILE__, __LINE__, __func__, "error");
    dbg_log_write(0, 0, -1, __FILE__, __LINE__, __func__, "negative");
    std::string big(5000, 'x');
    // 5000 characters at level 3 reach the sink cut to 2047 characters.
    DBG_LOG(3, "%s", big.c_str());
    // Cleared before cap goes out of scope, since the sink holds its address.
    qevfs_log_set_sink(nullptr, nullptr);
    ASSERT_EQ(cap.lines.size(), 6u);
    EXPECT_EQ(cap.lines[0], std::make_pair(QEVFS_LOG_INFO, std::string("info 1")));
    EXPECT_EQ(cap.lines[1].first, QEVFS_LOG_DEBUG);
    EXPECT_EQ(cap.lines[2].first, QEVFS_LOG_DEFAULT);
    EXPECT_EQ(cap.lines[3].first, QEVFS_LOG_ERROR);
    EXPECT_EQ(cap.lines[4].first, QEVFS_LOG_DEBUG);
    EXPECT_EQ(cap.lines[5].second.size(), 2047u);
}

TEST(Xmalloc, AlignedBlocks) {
    // A zero-byte request returns null instead of a block.
    EXPECT_EQ(xmalloc(0), nullptr);
    // Every size from one byte to 1 MiB comes back on a 4096-byte boundary.
    for (size_t size : {size_t{1}, size_t{4095}, size_t{4096}, size_t{1} << 20}) {
        void *p = xmalloc(size);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
        xfree(p);
    }
    // 16 elements of 16 bytes: all 256 bytes must read as zero.
    auto *z = static_cast<unsigned char *>(xcalloc(16, 16));
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 256; i++) {
        EXPECT_EQ(z[i], 0);
    }
    xfree(z);
    // xfree accepts null.
    xfree(nullptr);
}

TEST(Variables, SlotsPerThread) {
    // A thread that never registered reads slot 0 and zero values.
    std::thread([] {
        EXPECT_EQ(variable_thread(), 0);
        EXPECT_EQ(variable_get(3), 0u);
    }).join();
    std::thread([] {
        variable_init();  // registers this thread: slot 0
        EXPECT_EQ(variable_thread(), 0);
        // Slot 3 holds 99 for this thread only.
        variable_set(3, 99);
        EXPECT_EQ(variable_get(3), 99u);
        int second = -1;
        // A second thread that only touches the variables takes slot 1, the next free one after
        // this thread's slot 0.
        std::thread([&] {
            variable_touch();
            second = variable_thread();
            // variable_exit gives slot 1 back for reuse.
            variable_exit();
        }).join();
        EXPECT_EQ(second, 1);
        // The freed slot 1 is taken again first.
        int again = -1;
        std::thread([&] {
            variable_newthread();
            again = variable_thread();
            variable_exit();
        }).join();
        EXPECT_EQ(again, 1);
        variable_unset(3);
        // This thread's own slot is released before the table is torn down with variable_fini.
        variable_exit();
        variable_fini();
    }).join();
}

}  // namespace
