// The write-ahead log on a device that parks, fails, drops or tears writes:
// appends return only once their batch is stored, a failed batch fails every
// append in it and the next batch takes its place, a lost batch with a later
// one behind it makes the replay refuse the log, and a torn tail is cut.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "duduzez/compat/scheduler.h"
#include "duduzez/engine/buffer.h"
#include "duduzez/engine/memtable.h"
#include "duduzez/engine/wal_log.h"
#include "engine/engine_fixture.h"
#include "storage/stream_fixture.h"
#include "support/fault_block_device.h"
#include "support/loop_runner.h"

using namespace engine_test;
using namespace qevfs_test;

namespace {

constexpr uint64_t kDevice = 8ull * 1048576;

class WalFaultTest : public ::testing::Test {
  protected:
    WalFaultTest()
        : dev_(fault_block_device_wrap(storage_test::memory_device_create(4096, kDevice / 4096))) {}
    ~WalFaultTest() override { qevfs_block_device_close(fault_block_device_head(dev_)); }

    void on_stream(bool format, const std::function<void(stream *)> &body) {
        with_stream(loop_.get(), fault_block_device_head(dev_), kDevice, format, body);
    }
    uint64_t next_write() { return fault_block_device_calls(dev_, FAULT_WRITE) + 1; }

    // Replays log id into a fresh list: the result and the keys replayed.
    std::pair<int, std::vector<std::string>> replay(stream *s, uint32_t id) {
        wal_log *log = wal_log_new(nullptr, &g_dobj_drv, s, "/si");
        skiplist *list = skiplist_new(SKIPLIST_CAPACITY, nullptr, nullptr);
        skiplist_acquire(list);
        const int err = wal_log_load_from(log, nullptr, id, list);
        std::vector<std::string> keys;
        buffer *k = buffer_new(0);
        for (skiplist_node *n = skiplist_first(list); n != list->header; n = n->forward[0]) {
            int del = 0;
            memtable_extract_node(n, k, nullptr, &del);
            keys.emplace_back(k->mem, k->length);
        }
        buffer_free(k);
        skiplist_release(&list);
        wal_log_free(log);
        return {err, keys};
    }

    LoopHolder loop_;
    fault_block_device *dev_;
};

int append(wal_log *log, const std::string &key, size_t value_size = 10) {
    const std::string r = encode_record(key, std::string(value_size, 'v'), false);
    return wal_log_append(log, r.data(), r.size());
}

struct appenders {
    struct arg_t {
        wal_log *log;
        std::string key;
        int result;
        bool done;
    };
    std::vector<arg_t> args;
    appenders(wal_log *log, int n, const std::string &prefix) : args(n) {
        for (int i = 0; i < n; ++i) {
            args[i] = {log, prefix + std::to_string(i), -1, false};
            scheduler_self_create_task(
                [](qevfs_mount_loop *, void *p) {
                    auto *a = static_cast<arg_t *>(p);
                    a->result = append(a->log, a->key);
                    a->done = true;
                },
                &args[i]);
        }
    }
    int finished() const {
        int n = 0;
        for (const auto &a : args) {
            n += a.done ? 1 : 0;
        }
        return n;
    }
    void wait() const {
        while (finished() < static_cast<int>(args.size())) {
            scheduler_self_sleep(1);
        }
    }
};

TEST_F(WalFaultTest, AppendsReturnOnlyOnceTheirBatchIsStored) {
    on_stream(true, [&](stream *s) {
        wal_log *log = wal_log_new(nullptr, &g_dobj_drv, s, "/si");
        uint32_t id = 0;
        ASSERT_EQ(0, wal_log_next(log, &id));
        ASSERT_EQ(0, append(log, "first"));  // the file has its chunk
        fault_block_device_park_all(dev_, FAULT_WRITE, true);
        appenders early(log, 16, "early-");
        ASSERT_TRUE(fault_block_device_wait_parked(dev_, 1, 5000));
        // While the batch write waits, later appends queue for the next batch.
        appenders late(log, 16, "late-");
        scheduler_self_sleep(20);
        EXPECT_EQ(early.finished(), 0);
        EXPECT_EQ(late.finished(), 0);
        EXPECT_EQ(log->queue_count, 16u);
        fault_block_device_park_all(dev_, FAULT_WRITE, false);
        fault_block_device_release(dev_);
        early.wait();
        late.wait();
        for (const auto &a : early.args) {
            EXPECT_EQ(a.result, 0);
        }
        for (const auto &a : late.args) {
            EXPECT_EQ(a.result, 0);
        }
        EXPECT_EQ(log->size, 3u * 4096);  // first, early, late: three batches
        wal_log_free(log);
        const auto [err, keys] = replay(s, id);
        EXPECT_EQ(err, 0);
        EXPECT_EQ(keys.size(), 33u);
    });
}

TEST_F(WalFaultTest, AFailedBatchFailsItsAppendsAndTheNextTakesItsPlace) {
    on_stream(true, [&](stream *s) {
        wal_log *log = wal_log_new(nullptr, &g_dobj_drv, s, "/si");
        uint32_t id = 0;
        ASSERT_EQ(0, wal_log_next(log, &id));
        ASSERT_EQ(0, append(log, "kept"));
        fault_block_device_fail_call(dev_, FAULT_WRITE, next_write(), EIO);
        appenders failed(log, 8, "failed-");
        failed.wait();
        for (const auto &a : failed.args) {
            EXPECT_NE(a.result, 0) << a.key;
        }
        EXPECT_EQ(log->size, 4096u);
        ASSERT_EQ(0, append(log, "after"));
        EXPECT_EQ(log->size, 2u * 4096);
        wal_log_free(log);
        const auto [err, keys] = replay(s, id);
        EXPECT_EQ(err, 0);
        EXPECT_EQ(keys, (std::vector<std::string>{"after", "kept"}));
    });
}

TEST_F(WalFaultTest, ALostBatchWithALaterOneBehindItIsRefusedOnReplay) {
    uint32_t id = 0;
    on_stream(true, [&](stream *s) {
        wal_log *log = wal_log_new(nullptr, &g_dobj_drv, s, "/si");
        ASSERT_EQ(0, wal_log_next(log, &id));
        ASSERT_EQ(0, append(log, "a"));
        fault_block_device_drop_write(dev_, next_write());
        ASSERT_EQ(0, append(log, "b"));  // reported stored, never stored
        ASSERT_EQ(0, append(log, "c"));
        wal_log_free(log);
        EXPECT_EQ(replay(s, id).first, EBADMSG);
    });
}

TEST_F(WalFaultTest, TornBatchesAreCutOrOverwritten) {
    on_stream(true, [&](stream *s) {
        wal_log *log = wal_log_new(nullptr, &g_dobj_drv, s, "/si");
        uint32_t id = 0;
        ASSERT_EQ(0, wal_log_next(log, &id));
        ASSERT_EQ(0, append(log, "a"));
        // A two-page batch of which one page is stored and the write fails:
        // its append fails and the next batch is written over it.
        fault_block_device_tear_write(dev_, next_write(), 4096, EIO);
        EXPECT_NE(0, append(log, "torn", 5000));
        ASSERT_EQ(0, append(log, "b"));
        EXPECT_EQ(log->size, 2u * 4096);
        wal_log_free(log);
        auto [err, keys] = replay(s, id);
        EXPECT_EQ(err, 0);
        EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));

        // A torn write that reports success at the end of the log (as a
        // crash leaves it): the replay cuts the log at that batch.
        log = wal_log_new(nullptr, &g_dobj_drv, s, "/si");
        uint32_t id2 = 0;
        ASSERT_EQ(0, wal_log_next(log, &id2));
        ASSERT_EQ(0, append(log, "x"));
        fault_block_device_tear_write(dev_, next_write(), 4096, 0);
        ASSERT_EQ(0, append(log, "y", 5000));
        const uint64_t cut = 4096;
        // Crash: the stored valid length never covered the torn batch.
        log->size = cut;
        wal_log_free(log);
        std::tie(err, keys) = replay(s, id2);
        EXPECT_EQ(err, 0);
        EXPECT_EQ(keys, std::vector<std::string>{"x"});
    });
}

}  // namespace
