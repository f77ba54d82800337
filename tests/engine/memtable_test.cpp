// Arena, skip list and memtable: the list against a std::map model under
// random edits, replace and deletion-marker semantics, the thresholds that ask
// for a flush, and edits through a real write-ahead log on a chunk stream
// (first log made once by concurrent edits, a failed append leaves nothing).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>

#include "duduzez/compat/scheduler.h"
#include "duduzez/engine/buffer.h"
#include "duduzez/engine/dbio.h"
#include "duduzez/engine/memtable.h"
#include "duduzez/engine/wal_log.h"
#include "engine/engine_fixture.h"
#include "storage/stream_fixture.h"
#include "support/loop_runner.h"

using namespace engine_test;

namespace {

constexpr uint64_t kMiB = 1048576;
const std::string kMarker = "<deleted>";  // the model's deletion marker (values never hold it)

// The skip list receives this heap copy; the test never frees it.
char *malloc_record(const std::string &r) {
    char *p = static_cast<char *>(std::malloc(r.size()));
    std::memcpy(p, r.data(), r.size());
    return p;
}

std::string node_key(const skiplist_node *n) {
    buffer *k = buffer_new(0);
    int del = 0;
    // A null value argument extracts the key alone.
    memtable_extract_node(n, k, nullptr, &del);
    std::string out(k->mem, k->length);
    buffer_free(k);
    return out;
}

struct drop_log {
    int calls = 0;
    std::string last_old;
};

void count_drop(void *arg, const char *, const char *record) {
    auto *d = static_cast<drop_log *>(arg);
    d->calls++;
    // record[0] is the key-length varint, one byte for keys under 128 bytes, so the key starts at
    // record + 1.
    uint64_t klen = static_cast<unsigned char>(record[0]);  // test keys are short
    d->last_old.assign(record + 1, klen);
}

// A key from a small alphabet that makes prefixes and high bytes common.
std::string random_key(std::mt19937 &rng) {
    // std::string compares bytes as unsigned, so NUL and 0x80 to 0xff check that the list orders
    // keys the same way as the model.
    static const char alphabet[] = {'a', 'b', '\x00', '\x7f', '\x80', '\xfe', '\xff'};
    // Keys are 1 to 4 bytes long.
    std::string k(1 + rng() % 4, 'a');
    for (char &c : k) {
        c = alphabet[rng() % sizeof alphabet];
    }
    return k;
}

buffer key_of(const std::string &s) {
    // Borrows the string's bytes without copying: the string must outlive the buffer, and the
    // buffer must never go to buffer_free.
    buffer b{};
    b.mem = const_cast<char *>(s.data());
    b.length = s.size();
    b.allocated = s.size();
    return b;
}

// The "dobj" driver, except that writes from 32 MiB on succeed without
// storing anything.
dbio_driver make_far_writes_skipped_driver() {
    dbio_driver d = g_dobj_drv;
    // A capture-free lambda converts to the driver's function pointer; the global g_dobj_drv is
    // reachable without a capture.
    d.write = [](dbio *f, const void *b, uint64_t off, uint32_t len) {
        return off >= 32 * kMiB ? 0 : g_dobj_drv.write(f, b, off, len);
    };
    return d;
}
const dbio_driver g_far_writes_skipped_drv = make_far_writes_skipped_driver();

class MemtableTest : public ::testing::Test {
  protected:
    void run(const std::function<void()> &body) {
        // A failing ASSERT in body returns from body's lambda only; the outer ASSERT checks the
        // task's result.
        ASSERT_EQ(0, qevfs_test::run_task(loop_.get(), [&](qevfs_mount_loop *) { body(); }));
    }
    // A memtable whose log lives on a stream over a memory device.
    void on_memtable(uint64_t device_bytes, const std::function<void(memtable *, stream *)> &body,
                     qevfs_block_device *device = nullptr) {
        qevfs_block_device *mem = device;
        if (mem == nullptr) {
            // Blocks of 4096 bytes, device_bytes / 4096 of them: 16 MiB gives 4096 blocks.
            mem = storage_test::memory_device_create(4096, device_bytes / 4096);
        }
        with_stream(loop_.get(), mem, device_bytes, true, [&](stream *s) {
            // Every memtable here logs to "/si" through the dobj driver on the formatted stream,
            // and its dropped records go to drops_.
            wal_log *log = wal_log_new(nullptr, &g_dobj_drv, s, "/si");
            ASSERT_NE(log, nullptr);
            memtable *mt = memtable_new(log, count_drop, &drops_);
            body(mt, s);
            memtable_free(mt);
            wal_log_free(log);
        });
        // A device passed in by the caller is the caller's to close.
        if (device == nullptr) {
            qevfs_block_device_close(mem);
        }
    }

    qevfs_test::LoopHolder loop_;
    drop_log drops_;
};

TEST(ArenaTest, OneAllocationIsAtMostAPoolsDataArea) {
    arena *a = arena_new();
    void *first = arena_alloc(a, ARENA_MAX_ALLOC);
    ASSERT_NE(first, nullptr);
    // pool_count still at 0 shows that the largest allocation fits in the first pool.
    EXPECT_EQ(a->pool_count, 0u);
    EXPECT_EQ(ARENA_MAX_ALLOC, 8168u);
    void *second = arena_alloc(a, 16);  // the first pool is used up
    EXPECT_EQ(a->pool_count, 1u);
    // handed_out sums both requests: 8168 + 16 = 8184.
    EXPECT_EQ(a->handed_out, 8168u + 16u);
    EXPECT_EQ(a->last, second);
    arena_delete(a);
    EXPECT_DEATH(
        {
            arena *b = arena_new();
            arena_alloc(b, ARENA_MAX_ALLOC + 1);
        },
        "size <= 1024 \\* 8");
}

TEST_F(MemtableTest, SkipListFollowsAMapModelUnderRandomEdits) {
    run([&] {
        std::mt19937 rng(1234);
        std::map<std::string, std::string> model;  // value or kMarker marker
        skiplist *list = skiplist_new(SKIPLIST_CAPACITY, count_drop, &drops_);
        skiplist_acquire(list);
        uint64_t bytes = 0;
        int replaced = 0;
        // About one step in five is a deletion; values are 0 to 39 copies of a letter that changes
        // with the step.
        for (int step = 0; step < 6000; ++step) {
            const std::string key = random_key(rng);
            const bool del = rng() % 5 == 0;
            const std::string value = del ? "" : std::string(rng() % 40, char('A' + step % 26));
            const std::string rec = encode_record(key, value, del);
            auto it = model.find(key);
            if (it != model.end()) {
                // On a replace, the model's byte total drops by the old record's size: key "ab"
                // with a 3-byte value was 1 + 2 + 1 + 3 = 7 bytes.
                bytes -= encode_record(key, it->second == kMarker ? "" : it->second,
                                       it->second == kMarker)
                             .size();
                ++replaced;
            }
            bytes += rec.size();
            model[key] = del ? kMarker : value;
            char *r = malloc_record(rec);
            // r + 1 skips the one-byte key length so the list sees the key bytes; the whole record
            // is passed as well.
            ASSERT_EQ(0, skiplist_insert(list, r + 1, key.size(), del, r));
            // Checks run after steps 999, 1999 and so on, six times in all.
            if (step % 1000 != 999) {
                continue;
            }
            ASSERT_EQ(list->count, model.size());
            ASSERT_EQ(list->bytes, bytes);
            // Each replace calls the drop callback once.
            ASSERT_EQ(drops_.calls, replaced);
            // Order of level 0 equals the model's order.
            auto m = model.begin();
            for (skiplist_node *n = skiplist_first(list); n != list->header;
                 n = n->forward[0], ++m) {
                ASSERT_NE(m, model.end());
                ASSERT_EQ(node_key(n), m->first);
            }
            ASSERT_EQ(m, model.end());
            ASSERT_EQ(node_key(skiplist_last(list)), model.rbegin()->first);
            // Point lookups and "first key >= probe" for probes in and out of the list.
            for (int probe = 0; probe < 200; ++probe) {
                // 'z' is outside the alphabet, so a third of the probes are never inserted keys
                // and test only the lower-bound path.
                const std::string k = random_key(rng) + (probe % 3 == 0 ? "z" : "");
                buffer kb = key_of(k);
                buffer *value = buffer_new(0);
                const auto found = model.find(k);
                // Deletion markers count as found and read as an empty value.
                ASSERT_EQ(memtable_get(list, &kb, value), found != model.end() ? 1 : 0) << k;
                if (found != model.end()) {
                    const std::string expect = found->second == kMarker ? "" : found->second;
                    ASSERT_EQ(std::string(value->mem == nullptr ? "" : value->mem, value->length),
                              expect);
                }
                buffer_free(value);
                // Compared with lower_bound: the first key at or after the probe, or null past the
                // last key.
                skiplist_node *ge = skiplist_lookup_prev(list, k.data(), k.size());
                const auto lb = model.lower_bound(k);
                if (lb == model.end()) {
                    ASSERT_EQ(ge, nullptr);
                } else {
                    ASSERT_NE(ge, nullptr);
                    ASSERT_EQ(node_key(ge), lb->first);
                }
            }
        }
        EXPECT_LE(list->level, SKIPLIST_MAX_LEVEL);
        // Release sets the caller's pointer to null.
        skiplist_release(&list);
        EXPECT_EQ(list, nullptr);
    });
}

TEST_F(MemtableTest, ReplaceKeepsCountReportsTheOldRecordAndMarkersReadAsEmpty) {
    on_memtable(16 * kMiB, [&](memtable *mt, stream *) {
        const std::string k = "key";
        buffer kb = key_of(k);
        std::string v1 = "first value";
        std::string v2 = "2nd";
        buffer b1 = key_of(v1);
        buffer b2 = key_of(v2);
        ASSERT_EQ(0, memtable_add(mt, &kb, &b1));
        const uint64_t bytes1 = mt->list->bytes;
        ASSERT_EQ(0, memtable_add(mt, &kb, &b2));
        EXPECT_EQ(mt->list->count, 1u);
        EXPECT_EQ(drops_.calls, 1);
        EXPECT_EQ(drops_.last_old, "key");
        // Replacing the 11-byte "first value" with the 3-byte "2nd" shrinks the byte count by 8.
        EXPECT_EQ(mt->list->bytes, bytes1 - v1.size() + v2.size());
        // insertions counts every add, the replace included, while count stays at the number of
        // distinct keys.
        EXPECT_EQ(mt->insertions, 2u);

        buffer *value = buffer_new(0);
        EXPECT_EQ(1, memtable_get(mt->list, &kb, value));
        EXPECT_EQ(std::string(value->mem, value->length), "2nd");

        // A marker and an empty value both read as found with length 0.
        ASSERT_EQ(0, memtable_remove(mt, &kb));
        EXPECT_EQ(mt->deletions, 1u);
        EXPECT_EQ(1, memtable_get(mt->list, &kb, value));
        EXPECT_EQ(value->length, 0u);
        const std::string e = "empty";
        buffer eb = key_of(e);
        buffer none{};
        ASSERT_EQ(0, memtable_add(mt, &eb, &none));
        // Stale bytes in value show that a hit clears the buffer before writing the empty value.
        buffer_putnstr(value, "junk", 4);
        EXPECT_EQ(1, memtable_get(mt->list, &eb, value));
        EXPECT_EQ(value->length, 0u);

        // Extracting the marker node sets the key's deleted bit.
        buffer *key = buffer_new(0);
        int del = 0;
        memtable_extract_node(skiplist_lookup(mt->list, "key", 3), key, value, &del);
        EXPECT_EQ(del, 1);
        EXPECT_EQ(key->deleted, 1u);
        EXPECT_EQ(value->length, 0u);
        memtable_extract_node(skiplist_lookup(mt->list, "empty", 5), key, value, &del);
        EXPECT_EQ(del, 0);
        EXPECT_EQ(key->deleted, 0u);
        const std::string absent = "nope";
        buffer ab = key_of(absent);
        EXPECT_EQ(0, memtable_get(mt->list, &ab, value));
        buffer_free(key);
        buffer_free(value);
    });
}

TEST_F(MemtableTest, EachThresholdAsksForAFlush) {
    // Record bytes: 4 MiB of records turns the answer to 1 at the record that
    // reaches it, not before.
    on_memtable(16 * kMiB, [&](memtable *mt, stream *) {
        // Each value is 65528 bytes; keys k1000, k1001 and so on keep one length and ascending
        // order.
        std::string v(65536 - 8, 'x');
        buffer vb = key_of(v);
        int added = 0;
        // The loop ends with the add that first reaches the limit, and needs_compaction must be 0
        // before each add.
        while (mt->list->bytes < MEMTABLE_BYTES_LIMIT) {
            EXPECT_EQ(memtable_needs_compaction(mt), 0);
            const std::string k = "k" + std::to_string(1000 + added++);
            buffer kb = key_of(k);
            ASSERT_EQ(0, memtable_add(mt, &kb, &vb));
        }
        EXPECT_EQ(memtable_needs_compaction(mt), 1);
        // About 4 MiB of records stays far below the log limit, so only the byte threshold fired.
        EXPECT_EQ(mt->log_full, 0u);
    });
    // Node count: the 2^25th node.
    on_memtable(16 * kMiB, [&](memtable *mt, stream *) {
        // Starting two below the limit, two distinct keys bring count to exactly the limit.
        mt->list->count = MEMTABLE_COUNT_LIMIT - 2;
        const std::string k1 = "a", k2 = "b", v = "v";
        buffer kb1 = key_of(k1), kb2 = key_of(k2), vb = key_of(v);
        ASSERT_EQ(0, memtable_add(mt, &kb1, &vb));
        EXPECT_EQ(memtable_needs_compaction(mt), 0);
        ASSERT_EQ(0, memtable_add(mt, &kb2, &vb));
        EXPECT_EQ(memtable_needs_compaction(mt), 1);
        mt->list->count = 2;  // the release walks the real nodes
    });
    // Log size: the append that makes the log reach 64 MiB sets log_full. The
    // batches near 64 MiB are not stored (a driver that skips them), so the
    // test needs no 64 MiB of device.
    on_memtable(16 * kMiB, [&](memtable *mt, stream *) {
        // Swapping the driver on the log's file makes its writes from 32 MiB on report success
        // without storing anything.
        mt->log->file->driver = &g_far_writes_skipped_drv;
        const std::string k = "a", v = "v";
        buffer kb = key_of(k), vb = key_of(v);
        ASSERT_EQ(0, memtable_add(mt, &kb, &vb));  // makes the log file
        // One small record pads to a single 4096-byte batch, so from the limit minus two blocks
        // the first append leaves one block to spare and the second lands exactly on the limit.
        mt->log->size = MEMTABLE_LOG_LIMIT - 2 * 4096;
        ASSERT_EQ(0, memtable_add(mt, &kb, &vb));
        EXPECT_EQ(mt->log_full, 0u);
        EXPECT_EQ(memtable_needs_compaction(mt), 0);
        ASSERT_EQ(0, memtable_add(mt, &kb, &vb));
        EXPECT_EQ(mt->log->size, MEMTABLE_LOG_LIMIT);
        EXPECT_EQ(mt->log_full, 1u);
        EXPECT_EQ(memtable_needs_compaction(mt), 1);
    });
}

TEST_F(MemtableTest, AnEmptyKeyIsRefusedSoTheLogStaysReadable) {
    // The log's replay takes a key of length 0 for damage: such a record in a
    // batch would make every later batch unreadable.
    uint32_t id = 0;
    on_memtable(16 * kMiB, [&](memtable *mt, stream *s) {
        const std::string empty, k = "b", v = "v";
        buffer eb = key_of(empty), kb = key_of(k), vb = key_of(v);
        EXPECT_EQ(EINVAL, memtable_add(mt, &eb, &vb));
        EXPECT_EQ(EINVAL, memtable_remove(mt, &eb));
        ASSERT_EQ(0, memtable_add(mt, &kb, &vb));
        ASSERT_EQ(0, memtable_add(mt, &kb, &vb));
        // lsn names the log file the edits went to; replaying it into a fresh list shows that both
        // appended batches still read back.
        id = mt->lsn;
        wal_log *again = wal_log_new(nullptr, &g_dobj_drv, s, "/si");
        skiplist *list = skiplist_new(SKIPLIST_CAPACITY, nullptr, nullptr);
        skiplist_acquire(list);
        EXPECT_EQ(0, wal_log_load_from(again, nullptr, id, list));
        // Both adds used key "b", so replay holds one node after two recovered additions.
        EXPECT_EQ(list->count, 1u);
        EXPECT_EQ(again->recovered_additions, 2u);
        skiplist_release(&list);
        wal_log_free(again);
    });
}

int g_saves = 0;
int g_save_failures = 0;
uint32_t g_saved_lsn = 0;
// Fails with EIO while g_save_failures is above 0, counting it down; otherwise it records the lsn
// it was given.
int save_log_id(void *, uint32_t lsn) {
    ++g_saves;
    if (g_save_failures > 0) {
        --g_save_failures;
        return EIO;
    }
    g_saved_lsn = lsn;
    return 0;
}

TEST_F(MemtableTest, ConcurrentFirstEditsMakeOneLogAndRetryItsRecord) {
    g_saves = 0;
    g_save_failures = 1;  // one failed manifest write: retried after a second
    on_memtable(16 * kMiB, [&](memtable *mt, stream *) {
        memtable_set_log_saver(mt, save_log_id, nullptr);
        int results[4] = {-1, -1, -1, -1};
        int done = 0;
        for (int i = 0; i < 4; ++i) {
            struct arg_t {
                memtable *mt;
                int *result;
                int *done;
                int i;
            };
            // Each task owns its heap argument and deletes it; results and done live on this
            // task's stack, which outlives the tasks because of the wait below.
            auto *arg = new arg_t{mt, &results[i], &done, i};
            ASSERT_NE(nullptr, scheduler_self_create_task(
                                   [](qevfs_mount_loop *, void *p) {
                                       auto *a = static_cast<arg_t *>(p);
                                       const std::string k = "key" + std::to_string(a->i);
                                       buffer kb = key_of(k);
                                       *a->result = memtable_add(a->mt, &kb, &kb);
                                       ++*a->done;
                                       delete a;
                                   },
                                   arg));
        }
        // Sleeps in steps of 5, yielding to the four tasks until each has finished.
        while (done < 4) {
            scheduler_self_sleep(5);
        }
        for (int r : results) {
            EXPECT_EQ(r, 0);
        }
        EXPECT_EQ(g_saves, 2);  // one failure, one success, for one file
        EXPECT_NE(mt->lsn, 0u);
        // The saved id equals the memtable's final lsn, so the retried save stored the one file
        // all four edits used.
        EXPECT_EQ(g_saved_lsn, mt->lsn);
        EXPECT_EQ(mt->list->count, 4u);
    });
}

TEST_F(MemtableTest, AFailedAppendLeavesTheListAndCountersUnchanged) {
    qevfs_block_device *mem = storage_test::memory_device_create(4096, 4096);
    // The counting device wraps a 16 MiB memory device (4096 blocks of 4096 bytes) and is passed
    // to on_memtable, which leaves closing it to this test.
    storage_test::counting_device *dev = storage_test::counting_device_wrap(mem);
    on_memtable(
        16 * kMiB,
        [&](memtable *mt, stream *) {
            const std::string k = "a", k2 = "b", v = "value";
            buffer kb = key_of(k), kb2 = key_of(k2), vb = key_of(v);
            ASSERT_EQ(0, memtable_add(mt, &kb, &vb));
            const uint64_t bytes = mt->list->bytes;
            const uint64_t size = mt->log->size;
            // Set before each edit that must fail.
            dev->fail_write_in = 0;
            EXPECT_NE(0, memtable_add(mt, &kb2, &vb));
            dev->fail_write_in = 0;
            EXPECT_NE(0, memtable_remove(mt, &kb));
            EXPECT_EQ(mt->list->count, 1u);
            EXPECT_EQ(mt->list->bytes, bytes);
            EXPECT_EQ(mt->insertions, 1u);
            EXPECT_EQ(mt->deletions, 0u);
            EXPECT_EQ(mt->pending, 0u);
            // A failed append does not advance the log size.
            EXPECT_EQ(mt->log->size, size);
            buffer *value = buffer_new(0);
            EXPECT_EQ(0, memtable_get(mt->list, &kb2, value));
            EXPECT_EQ(1, memtable_get(mt->list, &kb, value));
            EXPECT_EQ(std::string(value->mem, value->length), "value");
            buffer_free(value);
            // The next batch takes the failed one's place.
            ASSERT_EQ(0, memtable_add(mt, &kb2, &vb));
            // One 4096-byte batch past the size before the failures: the failed appends took no
            // space.
            EXPECT_EQ(mt->log->size, size + 4096);
        },
        &dev->head);
    qevfs_block_device_close(&dev->head);
}

}  // namespace
