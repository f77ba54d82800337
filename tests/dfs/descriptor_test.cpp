// The descriptor layer (numbers over open files), span locks, file locks and
// the open flags of the wire; and a listing that stats every entry while the
// engine flushes and compacts underneath.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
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
#include "lib/hash_table.h"
#include "lib/ltable.h"
#include "log/qevfs_log.h"
#include "support/fault_block_device.h"

namespace {

// Records of 150 KB each: 240 of them hand over about nine memtables.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kChurn = 100;
constexpr int kShare = 2;
#else
constexpr int kChurn = 240;
constexpr int kShare = 1;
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
        EXPECT_EQ(-ENOENT, fdfs_posix_close(fd));
        EXPECT_EQ(-ENOENT, fdfs_posix_close(123456789));
        EXPECT_EQ(0, fdfs_posix_close(other));
        EXPECT_EQ(0u, ctx->nopen);
        EXPECT_EQ(-ENOENT, fdfs_posix_open("/missing", O_RDONLY, 0));
    });
}

// A call through a number nobody holds fails and shows the open numbers, so
// the caller's stray number can be told from the ones in use.
TEST(DfsDescriptors, AStrayNumberShowsTheTable) {
    dfs_test::Volume volume(dfs_test::medium::image, 64ull << 20);
    volume.run([&](fs_ctx *) {
        write_file("/f", "x");
        const int fd = fdfs_posix_open("/f", O_RDONLY, 0);
        ASSERT_GE(fd, 0);
        std::vector<std::string> lines;
        qevfs_log_set_sink(
            [](void *ctx, const char *, const char *, qevfs_log_level, const char *text) {
                static_cast<std::vector<std::string> *>(ctx)->emplace_back(text);
            },
            &lines);
        struct stat st {};
        const int stray = fd == 7 ? 8 : 7;
        const int rc = fdfs_posix_fstat(stray, &st);
        qevfs_log_set_sink(nullptr, nullptr);
        EXPECT_EQ(-EBADF, rc);
        const std::string pair = "pair: " + std::to_string(fd) + " ";
        bool shown = false;
        for (const std::string &line : lines) {
            shown = shown || line.rfind(pair, 0) == 0;
        }
        EXPECT_TRUE(shown) << "no table line for open descriptor " << fd;
        EXPECT_EQ(0, fdfs_posix_close(fd));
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
        EXPECT_EQ(ENOENT, fdfs_posix_getlock(fd, out));
        ASSERT_EQ(0, fdfs_posix_setlock(fd, lock));
        ASSERT_EQ(0, fdfs_posix_getlock(fd, out));
        EXPECT_EQ(0, memcmp(lock, out, sizeof(lock)));
        EXPECT_EQ(ENOENT, fdfs_getlock(ctx, 12345, out));
        EXPECT_EQ(-EBADF, fdfs_posix_setlock(-1, lock));
        // Comparing records is not offered: their bytes are the caller's.
        EXPECT_EQ(-ENOSYS, fdfs_lock_equal(lock, out));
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

// True when a task waits for the object lock of oid.
bool object_lock_waited(fs_ctx *ctx, uint64_t oid) {
    auto *e = static_cast<ltable_entry *>(hash_table_find(ctx->obj_locks.table, &oid));
    return e != nullptr && e->lock.next != nullptr;
}

// /f holds 50 bytes. Task A writes 100 'A's at 100 through one descriptor and
// is parked at each of its device writes in turn (the gap's zeros, its data,
// the size update in the engine); meanwhile task B writes 10 'B's at 300
// through another. Whatever the order, both writes are acknowledged and every
// byte reads back as written: B's growth must not clear A's bytes.
TEST(DfsDescriptors, TwoDescriptorsGrowingOneFileKeepEveryAcknowledgedByte) {
    dfs_test::Volume volume(dfs_test::medium::image, 64ull << 20);
    std::string want(50, 'o');
    want.resize(310, '\0');
    std::memset(want.data() + 100, 'A', 100);
    std::memset(want.data() + 300, 'B', 10);
    volume.with_faults([](qevfs_test::fault_block_device *) {});
    for (uint64_t park = 1;; ++park) {
        SCOPED_TRACE(park);
        bool parked = false;
        volume.run([&](fs_ctx *ctx) {
            write_file("/f", std::string(50, 'o'));
            fs_fd *a = nullptr;
            fs_fd *b = nullptr;
            ASSERT_EQ(0, fdfs_open("/f", O_RDWR, 0, &a));
            ASSERT_EQ(0, fdfs_open("/f", O_RDWR, 0, &b));
            qevfs_test::fault_block_device *dev = volume.faults();
            const uint64_t first =
                qevfs_test::fault_block_device_calls(dev, qevfs_test::FAULT_WRITE);
            qevfs_test::fault_block_device_park_call(dev, qevfs_test::FAULT_WRITE, first + park);
            side_task ta;
            side_task tb;
            int64_t got_a = 0;
            int64_t got_b = 0;
            ta.fn = [&] { got_a = fdfs_write(a, want.data() + 100, 100, 100); };
            tb.fn = [&] { got_b = fdfs_write(b, want.data() + 300, 10, 300); };
            start(&ta);
            const uint64_t until = monotonic_now_ms() + 20000;
            while (!ta.done && qevfs_test::fault_block_device_get_counters(dev).parked_now == 0 &&
                   monotonic_now_ms() < until) {
                scheduler_self_sleep(1);
            }
            parked = !ta.done;
            if (parked) {
                ASSERT_EQ(1u, qevfs_test::fault_block_device_get_counters(dev).parked_now);
                // B runs until it waits for A (the object lock, or the
                // engine's log behind A's parked batch) or is done.
                const uint64_t b_first =
                    qevfs_test::fault_block_device_calls(dev, qevfs_test::FAULT_WRITE);
                start(&tb);
                while (!tb.done && !object_lock_waited(ctx, a->oid) &&
                       qevfs_test::fault_block_device_calls(dev, qevfs_test::FAULT_WRITE) <
                           b_first + 2 &&
                       monotonic_now_ms() < until) {
                    scheduler_self_sleep(1);
                }
                qevfs_test::fault_block_device_release(dev);
            } else {
                // A never reached that write: B must not be parked at it.
                qevfs_test::fault_block_device_clear(dev);
                start(&tb);
            }
            ASSERT_TRUE(wait_done(&ta, 20000));
            ASSERT_TRUE(wait_done(&tb, 20000));
            qevfs_test::fault_block_device_clear(dev);
            EXPECT_EQ(100, got_a);
            EXPECT_EQ(10, got_b);
            EXPECT_EQ(0, fdfs_close(a));
            EXPECT_EQ(0, fdfs_close(b));
            EXPECT_EQ(read_file("/f"), want);
            ASSERT_EQ(0, fdfs_remove("/f"));
        });
        if (!parked) {
            break;
        }
    }
}

// Two descriptors of one file, each driven by its own task, write random
// pieces into their own interleaved stripes, many of them past the end, while
// every device write is slowed so that the calls interleave. Each byte must
// end as its owner's last write left it, and zero where nobody wrote.
TEST(DfsDescriptors, RandomGrowthThroughTwoDescriptorsMatchesAModel) {
    dfs_test::Volume volume(dfs_test::medium::image, 64ull << 20);
    volume.with_faults([](qevfs_test::fault_block_device *) {});
    // Stripes of whole device blocks: two writes into one block share its
    // read-modify-write, which is not what this looks at.
    constexpr uint64_t kStripe = 4096;
    const int writes = 80 / kShare;
    for (uint32_t seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE(seed);
        volume.run([&](fs_ctx *) {
            write_file("/g", "");
            qevfs_test::fault_block_device_set_delay(volume.faults(), qevfs_test::FAULT_WRITE, 1);
            std::string model;
            side_task tasks[2];
            fs_fd *fds[2] = {};
            for (uint32_t owner = 0; owner < 2; ++owner) {
                ASSERT_EQ(0, fdfs_open("/g", O_RDWR, 0, &fds[owner]));
                tasks[owner].fn = [&, owner] {
                    std::mt19937 rng(seed * 2 + owner);
                    uint64_t stripes = 4;
                    for (int i = 0; i < writes; ++i) {
                        // Mostly at or past the end reached so far, so the
                        // file keeps growing from both sides.
                        if (rng() % 3 != 0) {
                            stripes += 1 + rng() % 6;
                        }
                        uint64_t stripe = rng() % stripes;
                        stripe += (stripe % 2 != owner) ? 1 : 0;
                        const uint64_t from = stripe * kStripe + rng() % kStripe;
                        const uint64_t len = 1 + rng() % ((stripe + 1) * kStripe - from);
                        std::string data(len, static_cast<char>('a' + owner * 13 + i % 13));
                        ASSERT_EQ(static_cast<int64_t>(len),
                                  fdfs_write(fds[owner], data.data(), len, from));
                        // Bytes of the stripes are the owner's alone.
                        if (model.size() < from + len) {
                            model.resize(from + len, '\0');
                        }
                        std::memcpy(model.data() + from, data.data(), len);
                    }
                };
            }
            start(&tasks[0]);
            start(&tasks[1]);
            ASSERT_TRUE(wait_done(&tasks[0], 120000));
            ASSERT_TRUE(wait_done(&tasks[1], 120000));
            qevfs_test::fault_block_device_clear(volume.faults());
            for (fs_fd *fd : fds) {
                EXPECT_EQ(0, fdfs_close(fd));
            }
            const std::string got = read_file("/g");
            ASSERT_EQ(got.size(), model.size());
            for (size_t i = 0; i < got.size(); ++i) {
                ASSERT_EQ(got[i], model[i]) << "byte " << i;
            }
            ASSERT_EQ(0, fdfs_remove("/g"));
        });
    }
}

}  // namespace
