// Write-ahead log on a chunk stream: batch sizes and limits, group commit of
// concurrent appenders (and the queue bound under mixed record sizes), replay
// of what was written against the test's own batch parser, damaged logs that
// are refused and torn tails that are cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "duduzez/compat/scheduler.h"
#include "duduzez/compat/xmalloc.h"
#include "duduzez/engine/buffer.h"
#include "duduzez/engine/dbio.h"
#include "duduzez/engine/memtable.h"
#include "duduzez/engine/wal_log.h"
#include "engine/engine_fixture.h"
#include "storage/stream_fixture.h"
#include "support/loop_runner.h"

using namespace engine_test;

namespace {

// One mebibyte, the piece size for reads and the unit for the device size.
constexpr uint64_t kMiB = 1048576;

// The log file's bytes: its whole allocation, or the first `limit` bytes.
std::vector<uint8_t> read_log_image(stream *s, uint32_t id, uint64_t limit = UINT64_MAX) {
    dbio *f = nullptr;
    EXPECT_EQ(0, dbio_probe(&f, &g_dobj_drv, s));
    const std::string name = "/si/" + std::to_string(id) + ".log";
    EXPECT_EQ(0, dbio_open(f, name.c_str(), id, DBIO_TAG_LOG));
    // Clamped to limit, so passing log->size reads only the bytes covered by returned appends.
    std::vector<uint8_t> image(std::min(limit, dbio_get_allocated_size(f)));
    // Reads in pieces of at most 1 MiB, for example 2.5 MiB as 1, 1 and 0.5; EXPECT is used
    // because gtest's ASSERT cannot return from a function with a value.
    for (uint64_t done = 0; done < image.size(); done += kMiB) {
        const uint64_t piece = std::min<uint64_t>(kMiB, image.size() - done);
        EXPECT_EQ(0, dbio_read(f, image.data() + done, done, piece));
    }
    EXPECT_EQ(0, dbio_close(f));
    dbio_free(f);
    return image;
}

// Changes bytes of log file id in place (through the file layer).
void patch_log(stream *s, uint32_t id, uint64_t offset, const std::vector<uint8_t> &bytes,
               int64_t new_data_size = -1) {
    dbio *f = nullptr;
    ASSERT_EQ(0, dbio_probe(&f, &g_dobj_drv, s));
    const std::string name = "/si/" + std::to_string(id) + ".log";
    ASSERT_EQ(0, dbio_open(f, name.c_str(), id, DBIO_TAG_LOG));
    // Empty bytes skip the write, so a case can change only the valid length.
    if (!bytes.empty()) {
        ASSERT_EQ(0, dbio_write(f, bytes.data(), offset, bytes.size()));
    }
    // -1 leaves the valid length as the log's close stored it.
    if (new_data_size >= 0) {
        ASSERT_EQ(0, dbio_set_data_size(f, static_cast<uint64_t>(new_data_size)));
    }
    ASSERT_EQ(0, dbio_close(f));
    dbio_free(f);
}

std::map<std::string, std::string> list_contents(skiplist *list) {
    // std::map orders the keys, so the result compares equal however the list orders its nodes;
    // tombstones show as "<deleted>".
    std::map<std::string, std::string> out;
    buffer *k = buffer_new(0);
    buffer *v = buffer_new(0);
    for (skiplist_node *n = skiplist_first(list); n != list->header; n = n->forward[0]) {
        int del = 0;
        memtable_extract_node(n, k, v, &del);
        out[std::string(k->mem, k->length)] = del ? "<deleted>" : std::string(v->mem, v->length);
    }
    buffer_free(k);
    buffer_free(v);
    return out;
}

int append(wal_log *log, const std::string &record) {
    return wal_log_append(log, record.data(), record.size());
}

// Starts n tasks running fn(i) and waits for all of them.
void run_tasks(int n, const std::function<void(int)> &fn) {
    struct arg_t {
        const std::function<void(int)> *fn;
        int i;
        int *done;
    };
    int done = 0;
    // Sized before any task starts so &args[i] stays put; run_tasks returns only after every task
    // bumped done, so fn and args outlive the tasks.
    std::vector<arg_t> args(n);
    for (int i = 0; i < n; ++i) {
        args[i] = {&fn, i, &done};
        ASSERT_NE(nullptr, scheduler_self_create_task(
                               [](qevfs_mount_loop *, void *p) {
                                   auto *a = static_cast<arg_t *>(p);
                                   (*a->fn)(a->i);
                                   ++*a->done;
                               },
                               &args[i]));
    }
    // Sleeping 1 ms at a time lets the tasks run until all n have finished.
    while (done < n) {
        scheduler_self_sleep(1);
    }
}

class WalLogTest : public ::testing::Test {
  protected:
    // 4096-byte blocks, 2048 of them for 8 MiB.
    WalLogTest() : device_(storage_test::memory_device_create(4096, kDevice / 4096)) {}
    ~WalLogTest() override { qevfs_block_device_close(device_); }

    // body(log, stream) with a fresh log record; format makes a new stream.
    void on_log(bool format, const std::function<void(wal_log *, stream *)> &body) {
        // format true starts a new stream; false reopens what an earlier call left on device_.
        with_stream(loop_.get(), device_, kDevice, format, [&](stream *s) {
            wal_log *log = wal_log_new(nullptr, &g_dobj_drv, s, "/si");
            ASSERT_NE(log, nullptr);
            body(log, s);
            wal_log_free(log);
        });
    }

    static constexpr uint64_t kDevice = 8 * kMiB;
    qevfs_test::LoopHolder loop_;
    qevfs_block_device *device_;
};

TEST_F(WalLogTest, BatchesArePaddedToWholePagesAndRecordsAreBounded) {
    struct case_t {
        uint32_t record;
        int result;
        uint64_t growth;
    };
    const case_t cases[] = {
        {4080, 0, 4096},      // 16 + 4080 = one page
        {4081, 0, 8192},      // one byte more: two pages
        {3, 0, 4096},         // never less than a page
        {262144, 0, 266240},  // the largest record, alone in its batch
        {262145, E2BIG, 0},   // refused, nothing written
    };
    uint32_t id = 0;
    on_log(true, [&](wal_log *log, stream *s) {
        ASSERT_EQ(0, wal_log_next(log, &id));
        for (const case_t &c : cases) {
            // Appends here run one at a time, so each gets its own batch and the size difference
            // is that batch alone.
            const uint64_t before = log->size;
            const std::string rec = record_of_size(c.record);
            ASSERT_EQ(rec.size(), c.record);
            EXPECT_EQ(append(log, rec), c.result) << c.record;
            EXPECT_EQ(log->size - before, c.growth) << c.record;
        }
        const auto batches = parse_log(read_log_image(s, id));
        // Four, not five: the E2BIG record wrote nothing.
        ASSERT_EQ(batches.size(), 4u);
        // length is the payload without the header; padded is the whole batch's span in the file.
        EXPECT_EQ(batches[0].length, 4080u);
        EXPECT_EQ(batches[0].padded, 4096u);
        EXPECT_EQ(batches[1].offset, 4096u);
        EXPECT_EQ(batches[1].padded, 8192u);
        EXPECT_EQ(batches[2].length, 3u);
        EXPECT_EQ(batches[3].count, 1u);
        EXPECT_EQ(batches[3].padded, 266240u);
    });
}

TEST_F(WalLogTest, ConcurrentAppendersShareBatchesAndReturnOnlyOnceStored) {
    uint32_t id = 0;
    on_log(true, [&](wal_log *log, stream *s) {
        ASSERT_EQ(0, wal_log_next(log, &id));
        std::vector<int> results(64, -1);
        std::vector<bool> seen(64, false);
        run_tasks(64, [&](int i) {
            const std::string key = "appender-" + std::to_string(i);
            results[i] = append(log, encode_record(key, std::string(100, 'a' + i % 26), false));
            // Once the append returned, its record is in a whole batch on the device.
            for (const auto &b : parse_log(read_log_image(s, id, log->size))) {
                for (const auto &r : b.records) {
                    seen[i] = seen[i] || r.key == key;
                }
            }
        });
        for (int i = 0; i < 64; ++i) {
            EXPECT_EQ(results[i], 0) << i;
            EXPECT_TRUE(seen[i]) << i;
        }
        const auto batches = parse_log(read_log_image(s, id));
        size_t records = 0;
        for (const auto &b : batches) {
            records += b.records.size();
            EXPECT_EQ(b.count, b.records.size());
        }
        EXPECT_EQ(records, 64u);
        // Fewer batches than appenders shows that at least one batch carried several records.
        EXPECT_LT(batches.size(), 64u);
        // The last batch ends exactly at log->size, so the log's size has no gap after its data.
        EXPECT_EQ(batches.back().offset + batches.back().padded, log->size);
    });
}

TEST_F(WalLogTest, NoMoreThan512AppendsWaitWhenTheBufferIsTheBottleneck) {
    // One record nearly fills the staging buffer; 600 small appenders then
    // pass the queue check while the buffer has no room, and must check the
    // queue again once the buffer has been written.
    uint32_t id = 0;
    on_log(true, [&](wal_log *log, stream *s) {
        ASSERT_EQ(0, wal_log_next(log, &id));
        // Slot 0 holds the one large record and slots 1 to 600 the small ones.
        std::vector<int> results(601, -1);
        run_tasks(601, [&](int i) {
            const std::string rec =
                i == 0 ? record_of_size(262000)
                       : encode_record("small-" + std::to_string(i), std::string(190, 's'), false);
            results[i] = append(log, rec);
        });
        for (int r : results) {
            EXPECT_EQ(r, 0);
        }
        size_t records = 0;
        for (const auto &b : parse_log(read_log_image(s, id))) {
            // No batch holds more than WAL_MAX_QUEUE records even though 600 appenders waited at
            // once.
            EXPECT_LE(b.count, WAL_MAX_QUEUE);
            records += b.count;
        }
        EXPECT_EQ(records, 601u);
    });
}

TEST_F(WalLogTest, ReplayAppliesEveryBatchInOrderWithRepeatsReplacingEachOther) {
    uint32_t id = 0;
    std::map<std::string, std::string> model;
    on_log(true, [&](wal_log *log, stream *) {
        ASSERT_EQ(0, wal_log_next(log, &id));
        // Concurrent appends of one key land in one batch, in queue order.
        run_tasks(5, [&](int i) {
            EXPECT_EQ(0, append(log, encode_record("same", "v" + std::to_string(i), false)));
        });
        // Assumes the five tasks queue in start order, so v4 is the last write replayed.
        model["same"] = "v4";
        for (int i = 0; i < 40; ++i) {
            const std::string k = "key" + std::to_string(i % 13);
            // i of 3, 10, 17, 24, 31 and 38 write deletions, six in all; values grow by 37 bytes
            // per i, so i = 0 has an empty value.
            const bool del = i % 7 == 3;
            const std::string v(i * 37, char('a' + i % 26));
            ASSERT_EQ(0, append(log, encode_record(k, v, del)));
            model[k] = del ? "<deleted>" : v;
        }
    });
    on_log(false, [&](wal_log *log, stream *) {
        struct drops {
            int calls = 0;
        } d;
        skiplist *list = skiplist_new(
            SKIPLIST_CAPACITY,
            [](void *a, const char *, const char *) { ++static_cast<drops *>(a)->calls; }, &d);
        skiplist_acquire(list);
        ASSERT_EQ(0, wal_log_load_from(log, nullptr, id, list));
        EXPECT_EQ(list_contents(list), model);
        EXPECT_EQ(d.calls, 4 + 40 - 13);
        // 5 writes of "same" plus 40 others make 45 records replayed.
        EXPECT_EQ(log->recovered_additions + log->recovered_deletions, 45u);
        EXPECT_GT(log->recovered_deletions, 0u);
        // The log goes on where the replay ended.
        ASSERT_EQ(0, wal_log_reopen(log, id));
        const uint64_t end = log->size;
        EXPECT_GT(end, 0u);
        ASSERT_EQ(0, append(log, encode_record("after", "reopen", false)));
        EXPECT_EQ(log->size, end + 4096);
        skiplist_release(&list);
    });
}

// A batch header and payload whose checksum is right for the given count.
std::vector<uint8_t> batch_bytes(uint32_t count, const std::string &payload) {
    // Header layout: magic at bytes 0 to 3, count at 4, payload length at 8, checksum at 12.
    std::vector<uint8_t> b(16);
    std::memcpy(b.data(), "BWL1", 4);
    const uint32_t words[2] = {count, static_cast<uint32_t>(payload.size())};
    std::memcpy(b.data() + 4, words, 8);  // little-endian host
    b.insert(b.end(), payload.begin(), payload.end());
    // The checksum covers bytes 0 to 11 and the payload but not its own field; a 20-byte payload
    // gives 36 bytes with 32 covered.
    std::vector<uint8_t> covered(b.begin(), b.begin() + 12);
    covered.insert(covered.end(), b.begin() + 16, b.end());
    const uint32_t crc = reference_crc32c(covered.data(), covered.size());
    std::memcpy(b.data() + 12, &crc, 4);
    return b;
}

// A log of three batches (0, 4096, 8192), closed with its valid length.
uint32_t write_three_batches(wal_log *log) {
    // Three appends in turn put the batches at offsets 0, 4096 and 8192.
    uint32_t id = 0;
    EXPECT_EQ(0, wal_log_next(log, &id));
    EXPECT_EQ(0, append(log, encode_record("a", "first", false)));
    EXPECT_EQ(0, append(log, encode_record("b", "second", false)));
    EXPECT_EQ(0, append(log, encode_record("c", "third", false)));
    EXPECT_EQ(log->size, 3u * 4096);
    return id;
}

TEST_F(WalLogTest, DamagedLogsAreRefusedAndTornTailsAreCut) {
    struct case_t {
        const char *what;
        uint64_t offset;             // patched bytes
        std::vector<uint8_t> bytes;  // written there
        int64_t data_size;           // stored valid length afterwards (-1: as closed)
        int result;
        std::vector<std::string> keys;  // replayed
        uint64_t recovered;
    };
    // The stored valid length splits the cases: damage before it is refused with EBADMSG, while a
    // damaged tail past it is cut to 8192, and an intact tail past it is kept.
    const std::vector<case_t> cases = {
        {"intact", 0, {}, -1, 0, {"a", "b", "c"}, 3 * 4096},
        {"middle payload flipped", 4096 + 18, {'X'}, -1, EBADMSG, {}, 0},
        {"middle batch zeroed", 4096, std::vector<uint8_t>(16, 0), -1, EBADMSG, {}, 0},
        {"tail bad checksum before the valid length", 8192 + 12, {1, 2, 3, 4}, -1, EBADMSG, {}, 0},
        {"tail bad checksum past the valid length",
         8192 + 12,
         {1, 2, 3, 4},
         8192,
         0,
         {"a", "b"},
         8192},
        {"tail record count off past the valid length",
         8192,
         batch_bytes(2, encode_record("c", "third", false)),
         8192,
         0,
         {"a", "b"},
         8192},
        {"tail zeroed past the valid length",
         8192,
         std::vector<uint8_t>(4096, 0),
         8192,
         0,
         {"a", "b"},
         8192},
        {"nothing stored past the valid length", 0, {}, 8192, 0, {"a", "b", "c"}, 3 * 4096},
        {"valid length off the page grid", 0, {}, 100, EBADMSG, {}, 0},
        {"non-zero padding in the tail past the valid length",
         8192 + 30,
         {7},
         8192,
         0,
         {"a", "b"},
         8192},
        {"non-zero padding in the first batch", 30, {7}, 0, EBADMSG, {}, 0},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case formats a fresh stream so no earlier patch carries over.
        with_stream(loop_.get(), device_, kDevice, true, [&](stream *s) {
            wal_log *log = wal_log_new(nullptr, &g_dobj_drv, s, "/si");
            const uint32_t id = write_three_batches(log);
            wal_log_free(log);
            // The patch comes after wal_log_free, so closing the log cannot overwrite the patched
            // valid length.
            patch_log(s, id, c.offset, c.bytes, c.data_size);
            log = wal_log_new(nullptr, &g_dobj_drv, s, "/si");
            skiplist *list = skiplist_new(SKIPLIST_CAPACITY, nullptr, nullptr);
            skiplist_acquire(list);
            const int err = wal_log_load_from(log, nullptr, id, list);
            EXPECT_EQ(err, c.result);
            // Keys and size are checked only when replay accepted the log.
            if (err == 0) {
                std::vector<std::string> keys;
                for (const auto &kv : list_contents(list)) {
                    keys.push_back(kv.first);
                }
                EXPECT_EQ(keys, c.keys);
                EXPECT_EQ(log->size, c.recovered);
                // The recovered end is stored as the valid length.
                dbio *f = nullptr;
                ASSERT_EQ(0, dbio_probe(&f, &g_dobj_drv, s));
                const std::string name = "/si/" + std::to_string(id) + ".log";
                ASSERT_EQ(0, dbio_open(f, name.c_str(), id, DBIO_TAG_LOG));
                // Replay writes the end it recovered back as the file's valid length.
                EXPECT_EQ(dbio_get_stored_data_size(f), c.recovered);
                dbio_close(f);
                dbio_free(f);
            }
            skiplist_release(&list);
            wal_log_free(log);
        });
    }
}

TEST_F(WalLogTest, AnEmptyLogReplaysNothing) {
    on_log(true, [&](wal_log *log, stream *s) {
        dbio *f = nullptr;
        ASSERT_EQ(0, dbio_probe(&f, &g_dobj_drv, s));
        uint32_t id = 0;
        // The file is created through dbio and nothing is written to it, so it holds no batch.
        ASSERT_EQ(0, dbio_newid(f, &id));
        const std::string name = "/si/" + std::to_string(id) + ".log";
        ASSERT_EQ(0, dbio_create(f, name.c_str(), id, DBIO_TAG_LOG));
        ASSERT_EQ(0, dbio_close(f));
        dbio_free(f);
        skiplist *list = skiplist_new(SKIPLIST_CAPACITY, nullptr, nullptr);
        skiplist_acquire(list);
        EXPECT_EQ(0, wal_log_load_from(log, nullptr, id, list));
        // An empty file replays cleanly: nothing is added and the log size stays 0.
        EXPECT_EQ(list->count, 0u);
        EXPECT_EQ(log->size, 0u);
        skiplist_release(&list);
    });
}

}  // namespace
