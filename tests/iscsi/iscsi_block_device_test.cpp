// The iSCSI block device against a private tgtd: geometry, I/O split into
// 1 MiB commands, and the reconnect window — connections cut by the target,
// the target killed and restarted, a target that stays away, one that comes
// back changed, closing while I/O waits, and idle sessions the target pings.
#include "iscsi/iscsi_block_device.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "log/qevfs_log.h"
#include "runtime/mount_loop.h"
#include "support/loop_runner.h"
#include "support/tgtd_harness.h"

namespace {

using qevfs_test::Tgtd;
using Clock = std::chrono::steady_clock;

// Runs the iSCSI block device against a tgtd process started per test, and checks results both
// through the device and by reading the LUN's backing file directly. The device is opened in one
// of two ways: on a mount loop, where open, close and I/O run inside run_task/start_task on the
// loop's thread, or as a blocking device called from any thread. A log sink counts reconnect and
// drop messages, so a test can tell whether the session was restored. Workload runs long
// write-then-read sequences on the loop while the test thread cuts connections or kills, pauses
// and restarts the daemon.
constexpr const char *kInitiator = "iqn.2026-12.test.qevfs:block-device";

// Written by the log sink on whatever thread logs and read by the test thread, hence atomic; SetUp
// zeroes both before each test.
std::atomic<int> restored_lines{0};
std::atomic<int> lost_lines{0};

// Matches substrings of the message text only and ignores the other arguments; a line holding both
// phrases bumps both counters.
void count_lines(void *, const char *, const char *, qevfs_log_level, const char *text) {
    if (std::strstr(text, "connection restored") != nullptr) {
        restored_lines++;
    }
    if (std::strstr(text, "connection lost") != nullptr) {
        lost_lines++;
    }
}

// 4096-aligned bytes with a pattern that differs per seed and per block.
struct Buffer {
    // aligned_alloc wants a size that is a multiple of the alignment, so the request is rounded
    // up: 1000 bytes allocates 4096. size keeps n, so fill and equals touch only the n requested
    // bytes.
    explicit Buffer(size_t n) : size(n) {
        ptr = static_cast<uint8_t *>(aligned_alloc(4096, (n + 4095) / 4096 * 4096));
    }
    ~Buffer() { free(ptr); }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    // The same seed always gives the same bytes, so tests rebuild expected data by refilling with
    // the seed instead of keeping a copy.
    void fill(uint32_t seed) {
        std::mt19937 rng(seed);
        for (size_t i = 0; i < size; ++i) {
            ptr[i] = static_cast<uint8_t>(rng());
        }
    }
    // Buffers of different sizes are unequal before any byte is compared.
    bool equals(const Buffer &o) const { return size == o.size && memcmp(ptr, o.ptr, size) == 0; }
    uint8_t *ptr;
    size_t size;
};

// Reads the target's backing file directly, bypassing iSCSI, to prove the bytes reached storage at
// that byte offset. An open failure or a short read counts as a mismatch.
bool file_range_equals(const std::string &path, uint64_t offset, const Buffer &expected) {
    std::vector<uint8_t> v(expected.size);
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return false;
    }
    ssize_t n = pread(fd, v.data(), v.size(), static_cast<off_t>(offset));
    close(fd);
    return n == static_cast<ssize_t>(v.size()) && memcmp(v.data(), expected.ptr, v.size()) == 0;
}

// Owns the daemon, the loop and the one device a test opens through open_device; config_ and the
// name strings live here because the device config holds only C pointers into them.
class IscsiBlockDeviceTest : public ::testing::Test {
  protected:
    // Each test starts with zero counters and the counting sink installed.
    void SetUp() override {
        restored_lines = 0;
        lost_lines = 0;
        qevfs_log_set_sink(count_lines, nullptr);
    }
    // Any device still open is closed before the sink is removed, so a test that stopped at a
    // failed ASSERT still ends its session.
    void TearDown() override {
        close_device();
        qevfs_log_set_sink(nullptr, nullptr);
    }

    // The defaults give a 4096-byte unit and a 64 MiB LUN.
    void start_tgtd(uint32_t block_size = 4096, uint64_t size = 64ull << 20) {
        qevfs_test::TgtdOptions options;
        options.block_size = block_size;
        options.lun_size = size;
        ASSERT_EQ(tgtd_.start(options), 0) << tgtd_.error();
    }

    // The returned config points into target_name_ and the CHAP members, so it stays valid until
    // the next config() call overwrites them. CHAP credentials are filled only for the CHAP
    // target. Address and port are stored in network byte order, and the device always addresses
    // LUN 1.
    qevfs_iscsi_block_device_config config(uint32_t window_ms, uint32_t tid = Tgtd::kOpenTid) {
        target_name_ = tgtd_.target_name(tid);
        qevfs_iscsi_block_device_config c{};
        c.initiator_name = kInitiator;
        c.target_name = target_name_.c_str();
        if (tid == Tgtd::kChapTid) {
            chap_user_ = tgtd_.chap_user();
            chap_secret_ = tgtd_.chap_secret();
            c.chap_username = chap_user_.c_str();
            c.chap_secret = chap_secret_.c_str();
        }
        c.target_address = htonl(INADDR_LOOPBACK);
        c.target_port = htons(tgtd_.port());
        c.lun = 1;
        c.timeout_ms = 5000;
        c.reconnect_window_ms = window_ms;
        return c;
    }

    // Passes &config_ rather than the caller's temporary, so the config the device was opened with
    // stays in fixture storage. e stays -1 only if run_task could not run the lambda, and the
    // EXPECT records that.
    int open_device(const qevfs_iscsi_block_device_config &c) {
        config_ = c;
        int e = -1;
        EXPECT_EQ(qevfs_test::run_task(loop_.get(),
                                       [&](qevfs_mount_loop *l) {
                                           e = qevfs_iscsi_block_device_open_await(l, &config_,
                                                                                   &device_);
                                       }),
                  0);
        return e;
    }

    // Clearing device_ keeps TearDown from closing the same device a second time.
    void close_device() {
        if (device_ == nullptr) {
            return;
        }
        qevfs_test::run_task(loop_.get(), [&](qevfs_mount_loop *l) {
            qevfs_iscsi_block_device_close_await(l, device_);
        });
        device_ = nullptr;
    }

    // Device I/O run on the loop: `write` or read of count blocks at lba.
    int io(bool write, uint64_t lba, uint32_t count, void *buffer) {
        int e = -1;
        EXPECT_EQ(qevfs_test::run_task(
                      loop_.get(),
                      [&](qevfs_mount_loop *) {
                          e = write ? qevfs_block_device_write(device_, lba, count, buffer)
                                    : qevfs_block_device_read(device_, lba, count, buffer);
                      }),
                  0);
        return e;
    }

    // Read on the loop, where the device keeps it.
    uint64_t background_serves() {
        uint64_t n = 0;
        EXPECT_EQ(
            qevfs_test::run_task(
                loop_.get(),
                [&](qevfs_mount_loop *) {
                    n = reinterpret_cast<qevfs_iscsi_block_device *>(device_)->background_serves;
                }),
            0);
        return n;
    }

    Tgtd tgtd_;
    qevfs_test::LoopHolder loop_;
    std::string target_name_;
    std::string chap_user_;
    std::string chap_secret_;
    qevfs_iscsi_block_device_config config_{};
    qevfs_block_device *device_ = nullptr;
};

// Parameterised over the two unit sizes instantiated below, 512 and 4096.
class IscsiBlockDeviceGeometryTest : public IscsiBlockDeviceTest,
                                     public ::testing::WithParamInterface<uint32_t> {};

// Takes the CHAP target, so open also covers authentication. With 512-byte units the 24 MiB LUN
// has 49152 blocks, the write starts at lba 10240 and spans 6160 blocks. With 4096 it has 6144
// blocks, lba 1280 and 784 blocks. In both cases the LUN file offset is 5 MiB.
TEST_P(IscsiBlockDeviceGeometryTest, OpenLearnsTheUnitAndIoLandsWhereAsked) {
    const uint32_t bs = GetParam();
    start_tgtd(bs, 24ull << 20);
    ASSERT_EQ(open_device(config(5000, Tgtd::kChapTid)), 0);
    qevfs_block_device_geometry g{};
    ASSERT_EQ(qevfs_block_device_get_geometry(device_, &g), 0);
    EXPECT_EQ(g.block_size, bs);
    EXPECT_EQ(g.block_count, (24ull << 20) / bs);
    EXPECT_EQ(g.flags, 0u);

    // 3 MiB and a bit: four commands, the last one partial.
    Buffer out((3 << 20) + 8192);
    out.fill(bs);
    const uint64_t lba = (5 << 20) / bs;
    const uint32_t count = static_cast<uint32_t>(out.size / bs);
    ASSERT_EQ(io(true, lba, count, out.ptr), 0);
    Buffer back(out.size);
    ASSERT_EQ(io(false, lba, count, back.ptr), 0);
    EXPECT_TRUE(back.equals(out));
    EXPECT_TRUE(file_range_equals(tgtd_.lun_path(Tgtd::kChapTid, 1), 5 << 20, out));

    // The very last block is reachable; one more is not, and nothing moves.
    EXPECT_EQ(io(true, g.block_count - 1, 1, out.ptr), 0);
    EXPECT_EQ(io(false, g.block_count - 1, 2, back.ptr), EINVAL);
    EXPECT_EQ(io(false, g.block_count, 1, back.ptr), EINVAL);
    EXPECT_EQ(io(false, 0, 0, back.ptr), EINVAL);
    EXPECT_EQ(io(false, 0, 1, nullptr), EINVAL);
    // Off the loop's thread the device refuses.
    EXPECT_EQ(qevfs_block_device_read(device_, 0, 1, back.ptr), EBUSY);
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, IscsiBlockDeviceGeometryTest, ::testing::Values(512u, 4096u));

// read_only is a config flag, and the geometry reports it back as
// QEVFS_BLOCK_DEVICE_FLAG_READ_ONLY.
TEST_F(IscsiBlockDeviceTest, ReadOnlyDeviceRefusesWritesWithoutTraffic) {
    start_tgtd();
    auto c = config(5000);
    c.read_only = 1;
    ASSERT_EQ(open_device(c), 0);
    qevfs_block_device_geometry g{};
    ASSERT_EQ(qevfs_block_device_get_geometry(device_, &g), 0);
    EXPECT_EQ(g.flags, QEVFS_BLOCK_DEVICE_FLAG_READ_ONLY);
    Buffer buf(4096);
    buf.fill(1);
    // With the target gone a write that reached the wire would end in a
    // connection error after the reconnect window; EROFS means nothing was sent.
    ASSERT_EQ(tgtd_.kill_daemon(), 0);
    EXPECT_EQ(io(true, 0, 1, buf.ptr), EROFS);
}

// An unknown target name is only required to fail with some nonzero error and leave device_ null.
TEST_F(IscsiBlockDeviceTest, OpenFailuresNameTheirCause) {
    start_tgtd();
    auto c = config(5000);
    std::string wrong = target_name_ + "-missing";
    c.target_name = wrong.c_str();
    EXPECT_NE(open_device(c), 0);
    EXPECT_EQ(device_, nullptr);

    // Neither the target's controller (LUN 0) nor a unit that does not exist
    // holds a disk: that is its own error, not a refused feature.
    for (uint16_t lun : {0, 7}) {
        // Each case takes a fresh config, so a change from the previous case does not carry over.
        c = config(5000);
        c.lun = lun;
        EXPECT_EQ(open_device(c), ENXIO) << "LUN " << lun;
        EXPECT_EQ(device_, nullptr);
    }

    c = config(5000);
    c.initiator_name = nullptr;
    EXPECT_EQ(open_device(c), EINVAL);
    qevfs_block_device *out = nullptr;
    c = config(5000);
    // Called straight from the test thread rather than through run_task, which is why EBUSY is
    // expected.
    EXPECT_EQ(qevfs_iscsi_block_device_open_await(loop_.get(), &c, &out), EBUSY)
        << "off the loop's thread";
}

// Keeps writing distinct 1 MiB pieces over the first `pieces` MiB of the
// unit on the loop, then reads everything back; `progress` counts pieces.
struct Workload {
    static constexpr uint32_t kPiece = 1 << 20;
    uint32_t pieces;
    uint32_t block_size;
    std::atomic<uint32_t> progress{0};
    std::atomic<int> result{-1};
    bool read_back_ok = false;

    void run(qevfs_block_device *device) {
        Buffer buf(kPiece);
        Buffer back(kPiece);
        // 256 units per piece at 4096 bytes and 2048 at 512, so piece i always starts at byte i
        // MiB whatever the unit.
        uint32_t per_piece = kPiece / block_size;
        for (uint32_t i = 0; i < pieces; ++i) {
            buf.fill(1000 + i);
            if (int e =
                    qevfs_block_device_write(device, uint64_t{i} * per_piece, per_piece, buf.ptr);
                e != 0) {
                result = e;
                return;
            }
            progress++;
        }
        // Set before the reads and cleared by any mismatch; it is meaningful only when result ends
        // at 0.
        read_back_ok = true;
        for (uint32_t i = 0; i < pieces; ++i) {
            buf.fill(1000 + i);
            if (int e =
                    qevfs_block_device_read(device, uint64_t{i} * per_piece, per_piece, back.ptr);
                e != 0) {
                result = e;
                return;
            }
            read_back_ok = read_back_ok && back.equals(buf);
            progress++;
        }
        result = 0;
    }

    // Uses byte offset i MiB, which matches the lba the run used for either unit size.
    bool file_matches(const std::string &path) const {
        Buffer buf(kPiece);
        for (uint32_t i = 0; i < pieces; ++i) {
            buf.fill(1000 + i);
            if (!file_range_equals(path, uint64_t{i} * kPiece, buf)) {
                return false;
            }
        }
        return true;
    }
};

// Returns early once the workload has finished, successfully or not, or after 20 s. The caller
// does not learn which; later assertions catch a stall.
void wait_for_progress(const Workload &w, uint32_t at_least) {
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (w.progress.load() < at_least && w.result.load() == -1 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A 20 s window leaves room for every cut to be restored before the window ends.
TEST_F(IscsiBlockDeviceTest, ConnectionCutMidIoIsRestoredWithoutLosingOrDoublingBytes) {
    start_tgtd(4096, 64ull << 20);
    ASSERT_EQ(open_device(config(20000)), 0);
    Workload w{48, 4096};
    auto task = qevfs_test::start_task(loop_.get(), [&](qevfs_mount_loop *) { w.run(device_); });
    // Cut during the writes and again during the reads.
    for (uint32_t at : {6u, 30u, 60u}) {
        wait_for_progress(w, at);
        ASSERT_GE(tgtd_.drop_connections(Tgtd::kOpenTid), 0) << tgtd_.error();
    }
    ASSERT_EQ(task.wait(), 0);
    EXPECT_EQ(w.result.load(), 0);
    EXPECT_TRUE(w.read_back_ok);
    EXPECT_TRUE(w.file_matches(tgtd_.lun_path(Tgtd::kOpenTid, 1)));
    EXPECT_GE(restored_lines.load(), 2) << "the cuts hit live connections";
}

// The 512-byte unit makes each piece 2048 blocks. The 1.5 s pause with the daemon dead shows I/O
// is held, not failed, while the 20 s window lasts.
TEST_F(IscsiBlockDeviceTest, TargetKilledAndRestartedInsideTheWindowFinishesTheIo) {
    start_tgtd(512, 64ull << 20);
    ASSERT_EQ(open_device(config(20000)), 0);
    Workload w{32, 512};
    auto task = qevfs_test::start_task(loop_.get(), [&](qevfs_mount_loop *) { w.run(device_); });
    wait_for_progress(w, 8);
    ASSERT_EQ(tgtd_.kill_daemon(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(w.result.load(), -1) << "the I/O waits for the target";
    ASSERT_EQ(tgtd_.restart(), 0) << tgtd_.error();
    ASSERT_EQ(task.wait(), 0);
    EXPECT_EQ(w.result.load(), 0);
    EXPECT_TRUE(w.read_back_ok);
    EXPECT_TRUE(w.file_matches(tgtd_.lun_path(Tgtd::kOpenTid, 1)));
    EXPECT_GE(restored_lines.load(), 1);
}

// With a 2 s window, reading 256 units of 4096 bytes (1 MiB) must take at least about the window,
// 1900 ms allowing slack, and must end well before 6 s.
TEST_F(IscsiBlockDeviceTest, AfterTheWindowIoFailsWithTheConnectionError) {
    start_tgtd();
    ASSERT_EQ(open_device(config(2000)), 0);
    Buffer buf(1 << 20);
    ASSERT_EQ(tgtd_.kill_daemon(), 0);
    auto t0 = Clock::now();
    int e = io(false, 0, 256, buf.ptr);
    auto took = Clock::now() - t0;
    EXPECT_TRUE(qevfs_iscsi_is_connection_error(e)) << e << " " << strerror(e);
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::milliseconds(6000));
    // A call that starts with the connection already gone reports ENOTCONN.
    e = io(true, 0, 256, buf.ptr);
    EXPECT_EQ(e, ENOTCONN);
}

// The LUN grows from 16 MiB to 32 MiB while the daemon is down, so after restart the unit no
// longer matches what the device recorded at open. No "connection restored" line may appear.
TEST_F(IscsiBlockDeviceTest, AUnitThatComesBackChangedIsNotAccepted) {
    start_tgtd(4096, 16ull << 20);
    ASSERT_EQ(open_device(config(3000)), 0);
    ASSERT_EQ(tgtd_.kill_daemon(), 0);
    ASSERT_EQ(truncate(tgtd_.lun_path(Tgtd::kOpenTid, 1).c_str(), 32ll << 20), 0);
    ASSERT_EQ(tgtd_.restart(), 0) << tgtd_.error();
    Buffer buf(4096);
    int e = io(false, 0, 1, buf.ptr);
    EXPECT_TRUE(qevfs_iscsi_is_connection_error(e)) << e;
    EXPECT_EQ(restored_lines.load(), 0);
}

// The 60 s window means only the close request can end the read. request_close is called from the
// test thread while the read is parked on the loop.
TEST_F(IscsiBlockDeviceTest, RequestCloseEndsAPendingReadPromptly) {
    start_tgtd();
    ASSERT_EQ(open_device(config(60000)), 0);
    ASSERT_EQ(tgtd_.kill_daemon(), 0);
    Buffer buf(4096);
    std::atomic<int> result{-1};
    auto task = qevfs_test::start_task(loop_.get(), [&](qevfs_mount_loop *) {
        result = qevfs_block_device_read(device_, 0, 1, buf.ptr);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(result.load(), -1);
    auto t0 = Clock::now();
    ASSERT_EQ(qevfs_iscsi_block_device_request_close(device_), 0);
    ASSERT_EQ(task.wait_for(2000), 0);
    EXPECT_EQ(result.load(), ECANCELED);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1000));
    t0 = Clock::now();
    close_device();
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(2500));
}

// The daemon is stopped, not killed, so the close gets no reply. The 3 s bound is below both the 5
// s command timeout and the 60 s window, so close must not wait out either.
TEST_F(IscsiBlockDeviceTest, ClosingAgainstATargetThatAnswersNothingTakesAboutTwoSeconds) {
    start_tgtd();
    ASSERT_EQ(open_device(config(60000)), 0);
    ASSERT_EQ(tgtd_.pause_daemon(), 0);
    auto t0 = Clock::now();
    close_device();
    auto took = Clock::now() - t0;
    tgtd_.resume_daemon();
    EXPECT_LT(took, std::chrono::milliseconds(3000));
}

// One-second pings on target 1, with nop_count set to 2. Six seconds span several intervals; an
// unchanged session list and no "connection lost" line show each ping was answered on the original
// session.
TEST_F(IscsiBlockDeviceTest, IdleSessionAnswersTheTargetsPings) {
    start_tgtd();
    ASSERT_EQ(tgtd_.set_nop_interval(Tgtd::kOpenTid, 1), 0) << tgtd_.error();
    ASSERT_EQ(tgtd_.tgtadm({"--mode", "target", "--op", "update", "--tid", "1", "--name",
                            "nop_count", "--value", "2"}),
              0);
    ASSERT_EQ(open_device(config(20000)), 0);
    auto sessions = tgtd_.sessions(Tgtd::kOpenTid);
    ASSERT_EQ(sessions.size(), 1u);
    std::this_thread::sleep_for(std::chrono::seconds(6));
    EXPECT_EQ(tgtd_.sessions(Tgtd::kOpenTid), sessions) << "the same session is still up";
    EXPECT_EQ(lost_lines.load(), 0);
    Buffer buf(4096);
    EXPECT_EQ(io(false, 0, 1, buf.ptr), 0);
    EXPECT_GE(background_serves(), 1u) << "the pings were read by the background coroutine";
}

// A command reads its own reply; the readiness that reply leaves behind must
// not make the background coroutine take the session (the next command would
// wait for it). A target that sends nothing on its own gives it nothing to do.
TEST_F(IscsiBlockDeviceTest, CommandRepliesDoNotWakeTheBackgroundCoroutineIntoTheSession) {
    // 200 write/read pairs at lba 0, 3, 6 and so on give 400 commands, each followed by reply
    // readiness on the socket.
    start_tgtd();
    ASSERT_EQ(open_device(config(20000)), 0);
    Buffer out(4096);
    Buffer back(4096);
    for (uint32_t i = 0; i < 200; ++i) {
        out.fill(i);
        ASSERT_EQ(io(true, i * 3, 1, out.ptr), 0);
        ASSERT_EQ(io(false, i * 3, 1, back.ptr), 0);
        ASSERT_TRUE(back.equals(out));
    }
    EXPECT_EQ(background_serves(), 0u);
    EXPECT_EQ(lost_lines.load(), 0);
}

// Opened without a loop, so this device is not in device_ and TearDown will not close it; it is
// closed explicitly at the end.
TEST_F(IscsiBlockDeviceTest, BlockingDeviceServesAnyThreadAndReconnects) {
    start_tgtd();
    auto c = config(20000);
    config_ = c;
    qevfs_block_device *dev = nullptr;
    ASSERT_EQ(qevfs_iscsi_block_device_open(&config_, &dev), 0);
    Buffer out(64 * 4096);
    out.fill(77);
    ASSERT_EQ(qevfs_block_device_write(dev, 100, 64, out.ptr), 0);
    // The cut comes while no command is in flight, and the read then runs on a fresh thread, so
    // reconnecting from a thread other than the opener is covered.
    ASSERT_GE(tgtd_.drop_connections(Tgtd::kOpenTid), 1);
    Buffer back(out.size);
    std::thread other([&] { EXPECT_EQ(qevfs_block_device_read(dev, 100, 64, back.ptr), 0); });
    other.join();
    EXPECT_TRUE(back.equals(out));

    // Threads share the device: the mutex keeps their commands apart.
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    // Each thread owns 16 units at 1000 + t*16 (1000 to 1015, 1016 to 1031 and so on). The ranges
    // never overlap, so a mismatch can come only from commands interleaving on the session.
    for (uint32_t t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            Buffer mine(16 * 4096);
            Buffer check(mine.size);
            for (uint32_t round = 0; round < 5; ++round) {
                mine.fill(t * 100 + round);
                uint64_t lba = 1000 + t * 16;
                if (qevfs_block_device_write(dev, lba, 16, mine.ptr) != 0 ||
                    qevfs_block_device_read(dev, lba, 16, check.ptr) != 0 || !check.equals(mine)) {
                    mismatches++;
                }
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
    qevfs_block_device_close(dev);
}

// The cut lands between commands; the following 64-unit read must notice the drop, reconnect and
// complete.
TEST_F(IscsiBlockDeviceTest, NextTransferAfterAnIdleCutCompletes) {
    start_tgtd();
    ASSERT_EQ(open_device(config(20000)), 0);
    Buffer out(64 * 4096);
    out.fill(5);
    ASSERT_EQ(io(true, 40, 64, out.ptr), 0);
    ASSERT_GE(tgtd_.drop_connections(Tgtd::kOpenTid), 1) << tgtd_.error();
    Buffer back(out.size);
    EXPECT_EQ(io(false, 40, 64, back.ptr), 0);
    EXPECT_TRUE(back.equals(out));
    EXPECT_GE(restored_lines.load(), 1);
}

// A blocking device serves any thread, so another thread may close it while a
// read waits on a target that is gone (killed) or stopped (answers nothing):
// the read ends with ECANCELED, the close does not wait out the target, and
// the record outlives the read.
TEST_F(IscsiBlockDeviceTest, BlockingDeviceClosedWhileAReadWaitsOnAStoppedTarget) {
    struct Case {
        const char *what;
        bool kill;           // else SIGSTOP: the read waits for an answer
        bool request_first;  // request_close first, then close
    };
    start_tgtd();
    // The cases run in order on one daemon. After the kill case the daemon is restarted below; the
    // pause cases resume it at the end of each pass.
    for (const Case &c : {Case{"killed target, close", true, false},
                          Case{"stopped target, request_close then close", false, true},
                          Case{"stopped target, close", false, false}}) {
        SCOPED_TRACE(c.what);
        if (!tgtd_.running()) {
            ASSERT_EQ(tgtd_.restart(), 0) << tgtd_.error();
        }
        auto cfg = config(60000);
        config_ = cfg;
        qevfs_block_device *dev = nullptr;
        // Each case opens its own blocking device with a 60 s window, so only closing can end the
        // read in time.
        ASSERT_EQ(qevfs_iscsi_block_device_open(&config_, &dev), 0);
        ASSERT_EQ(c.kill ? tgtd_.kill_daemon() : tgtd_.pause_daemon(), 0);
        Buffer buf(4096);
        std::atomic<int> result{-1};
        std::thread reader([&] { result = qevfs_block_device_read(dev, 0, 1, buf.ptr); });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(result.load(), -1) << "the read waits for the target";
        // t0 is taken before request_close, so in that case the 1500 ms bound covers both the
        // request and the close.
        auto t0 = Clock::now();
        if (c.request_first) {
            ASSERT_EQ(qevfs_iscsi_block_device_request_close(dev), 0);
            auto deadline = Clock::now() + std::chrono::seconds(2);
            while (result.load() == -1 && Clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            EXPECT_EQ(result.load(), ECANCELED);
            // A call that starts once closing began is refused.
            EXPECT_EQ(qevfs_block_device_read(dev, 0, 1, buf.ptr), ECANCELED);
        }
        qevfs_block_device_close(dev);
        auto took = Clock::now() - t0;
        // The reader is joined only after close returned, so the close must end the wait rather
        // than wait on it.
        reader.join();
        EXPECT_EQ(result.load(), ECANCELED);
        EXPECT_LT(took, std::chrono::milliseconds(1500));
        if (!c.kill) {
            ASSERT_EQ(tgtd_.resume_daemon(), 0);
        }
    }
}

// Another thread closes a loop device while the loop is being destroyed: the
// loop's stop is already set, so the close cannot run on the loop any more,
// and a read of the device is still parked there. The close returns at once;
// the read unwinds in the loop's last pass and the device goes after it.
TEST_F(IscsiBlockDeviceTest, LoopDeviceClosedFromAnotherThreadWhileItsLoopShutsDown) {
    // The 60 s window and a killed daemon leave the read parked on the loop until the device is
    // closed.
    start_tgtd();
    ASSERT_EQ(open_device(config(60000)), 0);
    ASSERT_EQ(tgtd_.kill_daemon(), 0);
    Buffer buf(4096);
    std::atomic<int> result{-1};
    auto reader = qevfs_test::start_task(loop_.get(), [&](qevfs_mount_loop *) {
        result = qevfs_block_device_read(device_, 0, 1, buf.ptr);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Holds the loop's thread so that the stop is seen before the loop's last
    // pass runs.
    std::atomic<bool> holding{false};
    std::atomic<bool> release{false};
    auto holder = qevfs_test::start_task(loop_.get(), [&](qevfs_mount_loop *) {
        holding = true;
        while (!release.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    while (!holding.load()) {
        std::this_thread::yield();
    }
    // The raw pointer is taken before the reset, so the test thread can poll the stop flag while
    // the destroyer runs. The holder keeps the loop's last pass from starting in the meantime.
    qevfs_mount_loop *loop = loop_.get();
    std::thread destroyer([&] { loop_.reset(); });
    while (!qevfs_mount_loop_stopping(loop)) {
        std::this_thread::yield();
    }
    auto t0 = Clock::now();
    // Called from the test thread once the stop is visible, so the close cannot be queued on the
    // loop and must return within 500 ms.
    qevfs_block_device_close(device_);
    device_ = nullptr;
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500));
    // Releasing the holder lets the loop finish its last pass, where the parked read ends with
    // ECANCELED and the destroyer can join.
    release = true;
    destroyer.join();
    EXPECT_EQ(reader.wait_for(2000), 0);
    EXPECT_EQ(holder.wait_for(2000), 0);
    EXPECT_EQ(result.load(), ECANCELED);
}

// Two devices on one loop: closing one (its read pending on a target that is
// gone) must not touch the other, which keeps streaming on the same loop
// without an error and without a reconnect.
TEST_F(IscsiBlockDeviceTest, ClosingOneLoopDeviceLeavesTheOtherOnTheLoopAlone) {
    // The second daemon has no CHAP target. other_config copies config_ and changes only the name
    // and port; other_name must outlive the open because the config points into it.
    start_tgtd();
    Tgtd other_tgtd;
    qevfs_test::TgtdOptions options;
    options.block_size = 4096;
    options.with_chap_target = false;
    ASSERT_EQ(other_tgtd.start(options), 0) << other_tgtd.error();
    ASSERT_EQ(open_device(config(60000)), 0);
    std::string other_name = other_tgtd.target_name(Tgtd::kOpenTid);
    qevfs_iscsi_block_device_config other_config = config_;
    other_config.target_name = other_name.c_str();
    other_config.target_port = htons(other_tgtd.port());
    qevfs_block_device *other = nullptr;
    int opened = -1;
    ASSERT_EQ(qevfs_test::run_task(loop_.get(),
                                   [&](qevfs_mount_loop *l) {
                                       opened = qevfs_iscsi_block_device_open_await(
                                           l, &other_config, &other);
                                   }),
              0);
    ASSERT_EQ(opened, 0);
    auto other_sessions = other_tgtd.sessions(Tgtd::kOpenTid);
    ASSERT_EQ(other_sessions.size(), 1u);

    ASSERT_EQ(tgtd_.kill_daemon(), 0);
    Buffer buf(4096);
    std::atomic<int> pending{-1};
    // Both the read that will be cancelled and the 1 MiB stream (256 units of 4096) run as tasks
    // on the same loop.
    auto closing_read = qevfs_test::start_task(loop_.get(), [&](qevfs_mount_loop *) {
        pending = qevfs_block_device_read(device_, 0, 1, buf.ptr);
    });
    std::atomic<bool> stop{false};
    std::atomic<int> streamed{0};
    std::atomic<int> stream_error{0};
    auto stream = qevfs_test::start_task(loop_.get(), [&](qevfs_mount_loop *) {
        Buffer piece(1 << 20);
        while (!stop.load()) {
            if (int e = qevfs_block_device_read(other, 0, 256, piece.ptr); e != 0) {
                stream_error = e;
                return;
            }
            streamed++;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The stream keeps running for 200 ms after the close, so a count above this one shows the
    // other device was served after the first closed.
    int before = streamed.load();
    ASSERT_EQ(qevfs_iscsi_block_device_request_close(device_), 0);
    EXPECT_EQ(closing_read.wait_for(2000), 0);
    EXPECT_EQ(pending.load(), ECANCELED);
    close_device();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
    EXPECT_EQ(stream.wait_for(5000), 0);
    EXPECT_EQ(stream_error.load(), 0);
    EXPECT_GT(streamed.load(), before) << "the other device kept streaming";
    EXPECT_EQ(restored_lines.load(), 0) << "no reconnect";
    EXPECT_EQ(other_tgtd.sessions(Tgtd::kOpenTid), other_sessions);
    int closed = -1;
    // The second device was opened with open_await outside device_, so it is closed here on the
    // loop.
    qevfs_test::run_task(loop_.get(), [&](qevfs_mount_loop *l) {
        closed = qevfs_iscsi_block_device_close_await(l, other);
    });
    EXPECT_EQ(closed, 0);
}

// Needs no target: the device here has an empty ops table, not the iSCSI one. request_close
// answers EINVAL both for it and for null, and close_await on the loop reports EBUSY for it.
TEST_F(IscsiBlockDeviceTest, RequestCloseRefusesOtherDevices) {
    EXPECT_EQ(qevfs_iscsi_block_device_request_close(nullptr), EINVAL);
    qevfs_block_device_ops none{};
    qevfs_block_device other{&none};
    EXPECT_EQ(qevfs_iscsi_block_device_request_close(&other), EINVAL);
    int e = -1;
    qevfs_test::run_task(loop_.get(), [&](qevfs_mount_loop *l) {
        e = qevfs_iscsi_block_device_close_await(l, &other);
    });
    EXPECT_EQ(e, EBUSY);
}

}  // namespace
