// The fault-injection wrapper device the storage and engine tests stand on:
// each knob does what its contract says to the base image and to the caller,
// and waiting never holds up the mount loop.
#include "support/fault_block_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "device_buffer.h"
#include "support/loop_runner.h"
#include "support/temp_dir.h"

namespace {

using namespace qevfs_test;

// Sixteen 4096-byte blocks make a 64 KiB sparse image.
constexpr uint32_t kBlock = 4096;
constexpr uint64_t kBlocks = 16;

// Each test gets a fresh sparse image opened as the base device and wrapped by the fault device.
// All calls go through head(), and TearDown closes the whole stack through that head.
class FaultDeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = make_sparse_file(dir_.file("image"), kBlock * kBlocks);
        qevfs_block_device *base = nullptr;
        ASSERT_EQ(qevfs_block_device_open_file(path_.c_str(), 0, kBlock, &base), 0);
        dev_ = fault_block_device_wrap(base);
        ASSERT_NE(dev_, nullptr);
        // Four blocks is the largest transfer any test makes.
        ASSERT_TRUE(buf_.reserve(4 * kBlock));
        ASSERT_TRUE(check_.reserve(4 * kBlock));
    }
    void TearDown() override { qevfs_block_device_close(head()); }

    qevfs_block_device *head() { return fault_block_device_head(dev_); }

    // Fills count blocks with one byte and writes them through the wrapper, returning the device's
    // error code, so injected faults show up as the return value.
    int write_fill(uint64_t lba, uint32_t count, uint8_t byte) {
        memset(buf_.data(), byte, count * kBlock);
        return qevfs_block_device_write(head(), lba, count, buf_.data());
    }
    // The bytes the base holds, read past the wrapper's faults.
    std::vector<uint8_t> stored(uint64_t lba, uint32_t count) {
        // Clearing every fault first keeps the check read from being failed, parked or delayed
        // itself. It also means stored() must come after the scenario it inspects.
        fault_block_device_clear(dev_);
        EXPECT_EQ(qevfs_block_device_read(head(), lba, count, check_.data()), 0);
        return std::vector<uint8_t>(check_.data(), check_.data() + count * kBlock);
    }
    // Checks the half-open byte range [from, to).
    static bool all(const std::vector<uint8_t> &v, size_t from, size_t to, uint8_t byte) {
        for (size_t i = from; i < to; i++) {
            if (v[i] != byte) {
                return false;
            }
        }
        return true;
    }

    TempDir dir_;
    std::string path_;
    fault_block_device *dev_ = nullptr;
    qevfs_device_buffer buf_;
    qevfs_device_buffer check_;
};

TEST_F(FaultDeviceTest, PassesThroughAndCountsEveryCall) {
    qevfs_block_device_geometry g{};
    ASSERT_EQ(qevfs_block_device_get_geometry(head(), &g), 0);
    EXPECT_EQ(g.block_size, kBlock);
    EXPECT_EQ(g.block_count, kBlocks);
    ASSERT_EQ(write_fill(2, 3, 0x5A), 0);
    ASSERT_EQ(qevfs_block_device_read(head(), 2, 3, check_.data()), 0);
    EXPECT_EQ(memcmp(check_.data(), buf_.data(), 3 * kBlock), 0);
    // The base's own error passes through and is not counted as a fault.
    EXPECT_EQ(qevfs_block_device_read(head(), kBlocks, 1, check_.data()), EINVAL);
    fault_block_device_counters c = fault_block_device_get_counters(dev_);
    EXPECT_EQ(c.writes, 1u);
    // reads counts both calls, yet read_blocks stays 3, so the rejected read adds no blocks.
    EXPECT_EQ(c.reads, 2u);
    EXPECT_EQ(c.write_blocks, 3u);
    EXPECT_EQ(c.read_blocks, 3u);
    EXPECT_EQ(c.failed, 0u);
}

TEST_F(FaultDeviceTest, FailsOnlyTheChosenCallOfEachKind) {
    // Call numbers count from 1 for each kind, so only the second write and the second read fail.
    fault_block_device_fail_call(dev_, FAULT_WRITE, 2, ENOSPC);
    fault_block_device_fail_call(dev_, FAULT_READ, 2, EIO);
    EXPECT_EQ(write_fill(0, 1, 1), 0);
    EXPECT_EQ(write_fill(1, 1, 2), ENOSPC);
    EXPECT_EQ(write_fill(2, 1, 3), 0);
    EXPECT_EQ(qevfs_block_device_read(head(), 0, 1, check_.data()), 0);
    EXPECT_EQ(qevfs_block_device_read(head(), 0, 1, check_.data()), EIO);
    EXPECT_EQ(qevfs_block_device_read(head(), 0, 1, check_.data()), 0);
    EXPECT_EQ(fault_block_device_get_counters(dev_).failed, 2u);
    std::vector<uint8_t> v = stored(0, 3);
    EXPECT_TRUE(all(v, 0, kBlock, 1));
    EXPECT_TRUE(all(v, kBlock, 2 * kBlock, 0)) << "a failed write reached the base";
    EXPECT_TRUE(all(v, 2 * kBlock, 3 * kBlock, 3));
}

TEST_F(FaultDeviceTest, DroppedAndTornWritesStoreNothingOrAPrefix) {
    // This fill is write call 1. Call 2 (0x11 at block 0) is dropped, call 3 (three blocks of 0x22
    // at block 1) keeps kBlock + 100 bytes and returns EIO, and call 4 stores whole.
    ASSERT_EQ(write_fill(0, 4, 0xEE), 0);
    fault_block_device_drop_write(dev_, 2);
    fault_block_device_tear_write(dev_, 3, kBlock + 100, EIO);
    fault_block_device_tear_write(dev_, 4, 10 * kBlock, 0);  // longer than the write: whole
    EXPECT_EQ(write_fill(0, 1, 0x11), 0);
    EXPECT_EQ(write_fill(1, 3, 0x22), EIO);
    EXPECT_EQ(write_fill(3, 1, 0x33), 0);
    fault_block_device_counters c = fault_block_device_get_counters(dev_);
    EXPECT_EQ(c.dropped, 1u);
    EXPECT_EQ(c.torn, 2u);
    std::vector<uint8_t> v = stored(0, 4);
    EXPECT_TRUE(all(v, 0, kBlock, 0xEE)) << "the dropped write was stored";
    EXPECT_TRUE(all(v, kBlock, 2 * kBlock, 0x22));
    EXPECT_TRUE(all(v, 2 * kBlock, 2 * kBlock + 100, 0x22));
    EXPECT_TRUE(all(v, 2 * kBlock + 100, 3 * kBlock, 0xEE)) << "the tear kept too much";
    EXPECT_TRUE(all(v, 3 * kBlock, 4 * kBlock, 0x33));
}

TEST_F(FaultDeviceTest, PowerCutStopsEveryWriteFromTheChosenOne) {
    for (fault_cut_mode mode : {FAULT_CUT_FAIL, FAULT_CUT_DROP}) {
        SCOPED_TRACE(mode == FAULT_CUT_FAIL ? "fail" : "drop");
        // The reset fill works on the second pass because stored() at the end of the first pass
        // cleared the cut.
        ASSERT_EQ(write_fill(0, 4, 0), 0);
        // calls() gives the writes made so far, so +2 lets one more write through and cuts the one
        // after it.
        uint64_t first = fault_block_device_calls(dev_, FAULT_WRITE) + 2;
        fault_block_device_cut_writes_from(dev_, first, mode, EIO);
        // The last write before the cut lands torn: a fault of its own wins.
        fault_block_device_tear_write(dev_, first, 50, EIO);
        // In fail mode each write after the cut returns EIO. In drop mode it returns 0 but stores
        // nothing, which the stored() check below confirms.
        int expect = mode == FAULT_CUT_FAIL ? EIO : 0;
        EXPECT_EQ(write_fill(0, 1, 7), 0);
        EXPECT_EQ(write_fill(1, 1, 8), EIO);
        EXPECT_EQ(write_fill(2, 1, 9), expect);
        EXPECT_EQ(write_fill(3, 1, 9), expect);
        // Reads still reach the base.
        ASSERT_EQ(qevfs_block_device_read(head(), 0, 1, check_.data()), 0);
        EXPECT_EQ(check_.data()[0], 7);
        std::vector<uint8_t> v = stored(0, 4);
        EXPECT_TRUE(all(v, kBlock, kBlock + 50, 8));
        EXPECT_TRUE(all(v, kBlock + 50, 4 * kBlock, 0));
    }
}

TEST_F(FaultDeviceTest, HookSeesEachCallAndCanFailIt) {
    struct seen {
        std::vector<uint64_t> lbas;
    } s;
    fault_block_device_set_hook(
        dev_,
        [](void *arg, fault_op op, uint64_t, uint64_t lba, uint32_t) {
            static_cast<seen *>(arg)->lbas.push_back(lba);
            return op == FAULT_WRITE && lba == 5 ? EROFS : 0;
        },
        &s);
    EXPECT_EQ(write_fill(4, 1, 1), 0);
    EXPECT_EQ(write_fill(5, 1, 1), EROFS);
    EXPECT_EQ(qevfs_block_device_read(head(), 6, 1, check_.data()), 0);
    EXPECT_EQ(s.lbas, (std::vector<uint64_t>{4, 5, 6}));
    // The write the hook failed never reached the base, so block 5 still reads as zeros.
    EXPECT_TRUE(all(stored(5, 1), 0, kBlock, 0));
}

// A parked write on a loop waits through the loop: another task of the same
// loop runs to its end meanwhile; the write completes once released.
TEST_F(FaultDeviceTest, ParkedCallOnALoopLetsTheLoopRun) {
    LoopHolder loop;
    // Only the first write after this point parks.
    fault_block_device_park_call(dev_, FAULT_WRITE, 1);
    std::atomic<int> write_result{-1};
    TaskHandle writer =
        start_task(loop.get(), [&](qevfs_mount_loop *) { write_result = write_fill(3, 1, 0x44); });
    ASSERT_TRUE(fault_block_device_wait_parked(dev_, 1, 10000));
    std::atomic<bool> other_ran{false};
    // The second task sleeps on the same loop and runs to its end, which shows the parked write
    // yields the loop instead of blocking its thread.
    ASSERT_EQ(run_task(loop.get(),
                       [&](qevfs_mount_loop *l) {
                           qevfs_mount_loop_sleep(l, 2);
                           other_ran = true;
                       }),
              0);
    EXPECT_TRUE(other_ran);
    // The writer is still held, so its result keeps the -1 it started with.
    EXPECT_FALSE(writer.done());
    EXPECT_EQ(write_result, -1);
    fault_block_device_release(dev_);
    ASSERT_EQ(writer.wait_for(10000), 0);
    EXPECT_EQ(write_result, 0);
    EXPECT_EQ(fault_block_device_get_counters(dev_).parked_now, 0u);
    EXPECT_TRUE(all(stored(3, 1), 0, kBlock, 0x44));
}

// A thread off any loop parks as well, every read while the switch is on,
// and a task of a loop can release it.
TEST_F(FaultDeviceTest, ParkAllHoldsEveryCallUntilReleased) {
    fault_block_device_park_all(dev_, FAULT_READ, true);
    std::atomic<int> first{-1};
    std::atomic<int> second{-1};
    std::thread reader([&] {
        first = qevfs_block_device_read(head(), 0, 1, check_.data());
        second = qevfs_block_device_read(head(), 1, 1, check_.data());
    });
    ASSERT_TRUE(fault_block_device_wait_parked(dev_, 1, 10000));
    EXPECT_EQ(first, -1);
    fault_block_device_release(dev_);
    // A second parked call means the first read has come back and the next read is now held, since
    // the switch is still on.
    ASSERT_TRUE(fault_block_device_wait_parked(dev_, 1, 10000));
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, -1);
    // Turning the switch off does not free the read already parked; only the release run from the
    // loop task below does.
    fault_block_device_park_all(dev_, FAULT_READ, false);
    LoopHolder loop;
    ASSERT_EQ(run_task(loop.get(), [&](qevfs_mount_loop *) { fault_block_device_release(dev_); }),
              0);
    reader.join();
    EXPECT_EQ(second, 0);
    EXPECT_EQ(fault_block_device_get_counters(dev_).parked, 2u);
}

TEST_F(FaultDeviceTest, ParkedCallEndsWithTheCancelWhenTheLoopStops) {
    LoopHolder loop;
    fault_block_device_park_call(dev_, FAULT_WRITE, 1);
    std::atomic<int> write_result{-1};
    TaskHandle writer =
        start_task(loop.get(), [&](qevfs_mount_loop *) { write_result = write_fill(3, 1, 0x44); });
    ASSERT_TRUE(fault_block_device_wait_parked(dev_, 1, 10000));
    // Destroying the loop while the write is parked ends that write with ECANCELED, and nothing
    // reaches the base.
    loop.reset();
    EXPECT_EQ(write_result, ECANCELED);
    EXPECT_TRUE(all(stored(3, 1), 0, kBlock, 0));
}

TEST_F(FaultDeviceTest, DelayedCallsWaitThroughTheLoop) {
    LoopHolder loop;
    // Long enough that a loop thread starved by a loaded machine still gets
    // several turns while the read waits.
    fault_block_device_set_delay(dev_, FAULT_READ, 200);
    std::atomic<int> ticks{0};
    std::atomic<bool> read_done{false};
    uint64_t start = qevfs_mount_loop_now_ms();
    TaskHandle reader = start_task(loop.get(), [&](qevfs_mount_loop *) {
        EXPECT_EQ(qevfs_block_device_read(head(), 0, 1, check_.data()), 0);
        read_done = true;
    });
    // This task counts its turns on the loop until the read finishes, so the tick count shows
    // whether the loop kept running during the delay.
    TaskHandle ticker = start_task(loop.get(), [&](qevfs_mount_loop *l) {
        while (!read_done) {
            ticks++;
            qevfs_mount_loop_sleep(l, 1);
        }
    });
    ASSERT_EQ(reader.wait_for(10000), 0);
    ASSERT_EQ(ticker.wait_for(10000), 0);
    EXPECT_GE(qevfs_mount_loop_now_ms() - start, 200u);
    EXPECT_GT(ticks, 1) << "the delay held up the loop";
}

}  // namespace
