// The descriptor layer (numbers over open files), span locks, file locks and
// the open flags of the wire; and a listing that stats every entry while the
// engine flushes and compacts underneath.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "dfs/dfs_volume.h"
#include "duduzez/compat/scheduler.h"
#include "duduzez/src/fdfs_file.h"
#include "duduzez/src/fdfs_fs.h"
#include "duduzez/src/fdfs_lock.h"
#include "duduzez/src/fdfs_namespace.h"
#include "duduzez/src/fdfs_open_flags.h"
#include "duduzez/src/locker.h"
#include "duduzez/src/posix.h"
#include "support/fault_block_device.h"

namespace {

// Records of 150 KB each: 240 of them hand over about nine memtables.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kChurn = 100;
#else
constexpr int kChurn = 240;
#endif

using dfs_test::read_file;
using dfs_test::write_file;

// Runs fn as a separate task on the calling task's loop; done turns true when
// it has returned.
struct side_task {
    std::function<void()> fn;
    std::atomic<bool> done{false};
};

void __side_entry(qevfs_mount_loop *, void *arg) {
    auto *t = static_cast<side_task *>(arg);
    t->fn();
    t->done = true;
}

void start(side_task *t) {
    ASSERT_NE(nullptr, scheduler_self_create_task(__side_entry, t));
}

bool wait_done(side_task *t, uint64_t ms) {
    uint64_t until = monotonic_now_ms() + ms;
    while (!t->done && monotonic_now_ms() < until) {
        scheduler_self_sleep(2);
    }
    return t->done;
}

TEST(DfsDescriptors, WireFlagsMapByName) {
    struct row {
        uint32_t wire;
        int host;
    };
    const row rows[] = {
        {FDFS_WIRE_O_RDONLY, O_RDONLY},
        {FDFS_WIRE_O_WRONLY, O_WRONLY},
        {FDFS_WIRE_O_RDWR, O_RDWR},
        {FDFS_WIRE_O_CREAT, O_CREAT},
        {FDFS_WIRE_O_TRUNC, O_TRUNC},
        {FDFS_WIRE_O_EXCL, O_EXCL},
        {FDFS_WIRE_O_APPEND, O_APPEND},
        {FDFS_WIRE_O_NOFOLLOW, O_NOFOLLOW},
        {FDFS_WIRE_O_DIRECTORY, O_DIRECTORY},
        {FDFS_WIRE_O_CREAT | FDFS_WIRE_O_EXCL | FDFS_WIRE_O_RDWR, O_CREAT | O_EXCL | O_RDWR},
        {0x40 /* asynchronous signals: no meaning here */, O_RDONLY},
    };
    for (const row &r : rows) {
        EXPECT_EQ(r.host, fdfs_open_flags_from_wire(r.wire)) << std::hex << r.wire;
    }
    dfs_test::Volume volume(dfs_test::medium::image, 64ull << 20);
    volume.run([&](fs_ctx *) {
        // The wire's creation flag creates; its value read as a host flag
        // (O_TRUNC here) does not.
        fs_fd *fd = nullptr;
        EXPECT_EQ(-ENOENT, fdfs_open("/a", static_cast<int>(FDFS_WIRE_O_CREAT), 0644, &fd));
        ASSERT_EQ(0, fdfs_open("/a", fdfs_open_flags_from_wire(FDFS_WIRE_O_CREAT), 0644, &fd));
        fdfs_close(fd);
        EXPECT_EQ(-EINVAL, fdfs_open("/b", O_CREAT, S_IFDIR | 0755, &fd));
    });
}

TEST(DfsDescriptors, NumbersOutliveACloseDuringACall) {
    dfs_test::Volume volume(dfs_test::medium::image, 64ull << 20);
    volume.run([&](fs_ctx *) { write_file("/f", std::string(100000, 'q')); });
    volume.with_faults([](qevfs_test::fault_block_device *) {});
    volume.run([&](fs_ctx *ctx) {
        int fd = fdfs_posix_open("/f", O_RDWR, 0);
        ASSERT_GE(fd, 0);
        int other = fdfs_posix_open("/f", O_RDONLY, 0);
        ASSERT_GE(other, 0);
        EXPECT_NE(fd, other);
        EXPECT_EQ(2u, ctx->nopen);
        ASSERT_EQ(5, fdfs_posix_write(fd, "hello", 5, 100000));
        struct stat st {};
        ASSERT_EQ(0, fdfs_posix_fstat(other, &st));
        EXPECT_EQ(100005, st.st_size);
        ASSERT_EQ(0, fdfs_posix_ftruncate(fd, 50));
        ASSERT_EQ(0, fdfs_posix_fchmod(fd, 0600));
        ASSERT_EQ(0, fdfs_stat("/f", &st));
        EXPECT_EQ(50, st.st_size);
        EXPECT_EQ(static_cast<mode_t>(S_IFREG | 0600), st.st_mode);

        // A read parked on the device keeps the file open across the close.
        qevfs_test::fault_block_device_park_all(volume.faults(), qevfs_test::FAULT_READ, true);
        char buf[50];
        side_task reader;
        int64_t got = 0;
        reader.fn = [&] { got = fdfs_posix_read(fd, buf, sizeof(buf), 0); };
        start(&reader);
        ASSERT_TRUE(qevfs_test::fault_block_device_wait_parked(volume.faults(), 1, 5000));
        EXPECT_EQ(0, fdfs_posix_close(fd));
        EXPECT_EQ(0, fdfs_posix_close(fd));  // already closed, still in use
        EXPECT_EQ(2u, ctx->nopen);
        EXPECT_EQ(-EBADF, fdfs_posix_read(fd, buf, 1, 0));
        qevfs_test::fault_block_device_park_all(volume.faults(), qevfs_test::FAULT_READ, false);
        qevfs_test::fault_block_device_release(volume.faults());
        ASSERT_TRUE(wait_done(&reader, 5000));
        EXPECT_EQ(50, got);
        EXPECT_EQ(1u, ctx->nopen);
        EXPECT_EQ(-EBADF, fdfs_posix_close(fd));
        EXPECT_EQ(-EBADF, fdfs_posix_close(123456789));
        EXPECT_EQ(0, fdfs_posix_close(other));
        EXPECT_EQ(0u, ctx->nopen);
        EXPECT_EQ(-ENOENT, fdfs_posix_open("/missing", O_RDONLY, 0));
    });
}

TEST(DfsDescriptors, LockRecordsComeBackUnchanged) {
    dfs_test::Volume volume(dfs_test::medium::image, 64ull << 20);
    uint8_t lock[DFS_LOCK_SIZE];
    for (uint32_t i = 0; i < DFS_LOCK_SIZE; i++) {
        lock[i] = static_cast<uint8_t>(i * 5 + 1);
    }
    volume.run([&](fs_ctx *ctx) {
        write_file("/f", "x");
        int fd = fdfs_posix_open("/f", O_RDWR, 0);
        ASSERT_GE(fd, 0);
        uint8_t out[DFS_LOCK_SIZE] = {};
        EXPECT_EQ(-ENOENT, fdfs_posix_getlock(fd, out));
        ASSERT_EQ(0, fdfs_posix_setlock(fd, lock));
        ASSERT_EQ(0, fdfs_posix_getlock(fd, out));
        EXPECT_EQ(0, memcmp(lock, out, sizeof(lock)));
        EXPECT_EQ(-ENOENT, fdfs_getlock(ctx, 12345, out));
        EXPECT_EQ(-EBADF, fdfs_posix_setlock(-1, lock));
        fdfs_posix_close(fd);
    });
    volume.run([&](fs_ctx *ctx) {
        struct stat st {};
        ASSERT_EQ(0, fdfs_stat("/f", &st));
        uint8_t out[DFS_LOCK_SIZE] = {};
        ASSERT_EQ(0, fdfs_getlock(ctx, st.st_ino, out));
        EXPECT_EQ(0, memcmp(lock, out, sizeof(lock)));
    });
}

TEST(DfsDescriptors, SpanLocksCoverTheGranulesOfTheirRange) {
    qevfs_test::LoopHolder loop;
    ASSERT_EQ(0, qevfs_test::run_task(loop.get(), [&](qevfs_mount_loop *) {
                  ltable spans{};
                  ASSERT_EQ(0, ltable_init(&spans, "file", 0, 0));
                  struct span_case {
                      uint64_t offset;
                      uint64_t length;
                      std::set<uint64_t> granules;
                  };
                  const std::vector<span_case> cases = {
                      {1048570, 10, {0, 1}},
                      {0, 0, {}},
                      {0, 1048576, {0}},
                      {1048576, 1, {1}},
                      {5ull << 30, 3ull << 20, {5120, 5121, 5122}},
                  };
                  for (const span_case &c : cases) {
                      ASSERT_EQ(0, duduzez_span_rdlock(&spans, c.offset, c.length));
                      for (uint64_t g = 0; g < 5200; g++) {
                          bool held = ltable_trywrlock(&spans, g) == EBUSY;
                          if (!held) {
                              ltable_unlock(&spans, g);
                          }
                          EXPECT_EQ(c.granules.count(g) != 0, held)
                              << "granule " << g << " of " << c.offset << "+" << c.length;
                      }
                      ASSERT_EQ(0, duduzez_span_unlock(&spans, c.offset, c.length));
                  }
                  // A write span holds off a read span that overlaps it.
                  ASSERT_EQ(0, duduzez_span_wrlock(&spans, 0, 3u << 20));
                  side_task reader;
                  reader.fn = [&] {
                      duduzez_span_rdlock(&spans, 2u << 20, 1);
                      duduzez_span_unlock(&spans, 2u << 20, 1);
                  };
                  start(&reader);
                  scheduler_self_sleep(30);
                  EXPECT_FALSE(reader.done);
                  ASSERT_EQ(0, duduzez_span_unlock(&spans, 0, 3u << 20));
                  EXPECT_TRUE(wait_done(&reader, 5000));
                  ltable_destroy(&spans);
              }));
}

// A listing that stats every entry, page by page with pauses, while another
// task writes big records (symbolic links with long targets) fast enough to
// make the engine hand memtables over, flush them and compact: every listing
// ends, whole and in order.
TEST(DfsDescriptors, ListingWhileTheEngineFlushesAndCompacts) {
    dfs_test::Volume volume(dfs_test::medium::image, 1ull << 30);
    volume.run([&](fs_ctx *ctx) {
        ASSERT_EQ(0, fdfs_mkdir("/list", 0755));
        ASSERT_EQ(0, fdfs_mkdir("/churn", 0755));
        std::vector<std::string> names;
        for (int i = 0; i < 300; i++) {
            names.push_back("entry" + std::to_string(10000 + i));
            ASSERT_EQ(0, fdfs_mknod(("/list/" + names.back()).c_str(), 0644, 0));
        }
        side_task churn;
        std::atomic<int> churned{0};
        churn.fn = [&] {
            std::string target(150000, 't');
            for (int i = 0; i < kChurn && !::testing::Test::HasFailure(); i++) {
                std::string path = "/churn/l" + std::to_string(i % 16);
                fdfs_remove(path.c_str());
                target[0] = static_cast<char>('a' + i % 26);
                EXPECT_EQ(0, fdfs_symlink(target.c_str(), path.c_str()));
                churned++;
            }
        };
        uint64_t gen_before = fdfs_get_directory_generation(ctx);
        start(&churn);
        uint64_t deadline = monotonic_now_ms() + 120000;
        int listings = 0;
        while (!churn.done) {
            ASSERT_LT(monotonic_now_ms(), deadline) << "listing or churn stuck";
            fs_fd *dir = nullptr;
            ASSERT_EQ(0, fdfs_opendir("/list", &dir));
            std::vector<std::string> seen;
            while (fdfs_dirent *d = fdfs_readdir(dir)) {
                seen.emplace_back(d->d_name, d->d_namlen);
                struct stat st {};
                EXPECT_EQ(0, fdfs_stat(("/list/" + seen.back()).c_str(), &st));
                if (seen.size() % 50 == 0) {
                    scheduler_self_sleep(1);
                }
            }
            fdfs_closedir(dir);
            EXPECT_EQ(names, seen);
            listings++;
        }
        EXPECT_EQ(kChurn, churned.load());
        EXPECT_GT(listings, 1);
        EXPECT_NE(gen_before, fdfs_get_directory_generation(ctx));
    });
}

}  // namespace
