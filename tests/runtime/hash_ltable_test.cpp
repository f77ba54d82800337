/*
 * Checks the hash table and the lock table. Hash tests store malloc'd Item records keyed by a
 * uint32_t, where item_hash uses the key itself and item_compare matches on equality. They cover
 * insert with and without replacement, lookup, removal into an out-parameter, growth and
 * shrinking, ordered iteration, filtering and the byte hash. The lock-table test runs on a mount
 * loop through run_task, because a writer must block in a second task while the first holds a read
 * lock. It follows the table's entry count as locks are taken, waited for and released.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "duduzez/compat/scheduler.h"
#include "lib/hash_table.h"
#include "lib/ltable.h"
#include "log/qevfs_log.h"
#include "support/loop_runner.h"

using qevfs_test::LoopHolder;
using qevfs_test::run_task;

namespace {

struct Item {
    uint32_t key;
    int payload;
};

// Returns 0 when the stored item's key equals the looked-up key and 1 otherwise; the first
// argument is unused.
int32_t item_compare(void *, const void *value, const void *key) {
    return static_cast<const Item *>(value)->key == *static_cast<const uint32_t *>(key) ? 0 : 1;
}
// The key's own value is the hash, so key 7 hashes to 7 and distinct keys never share a hash
// value.
uint32_t item_hash(const void *key) {
    return *static_cast<const uint32_t *>(key);
}

Item *make_item(uint32_t key, int payload) {
    auto *it = static_cast<Item *>(malloc(sizeof(Item)));
    it->key = key;
    it->payload = payload;
    return it;
}

// Creates an empty table per test and destroys it on every exit path.
struct Table {
    hash_table *t = hash_create_table(0, item_compare, item_hash, "items", nullptr);
    ~Table() { hash_destroy_table(t, nullptr); }
};

TEST(HashTable, InsertReplaceFindRemove) {
    Table tb;
    ASSERT_NE(tb.t, nullptr);
    uint32_t k = 7;
    EXPECT_EQ(hash_table_insert(tb.t, make_item(7, 1), &k, 0), 0);
    Item *dup = make_item(7, 2);
    // With the last argument 0, a second insert of key 7 fails with EEXIST and leaves the item
    // with the caller, which frees it.
    EXPECT_EQ(hash_table_insert(tb.t, dup, &k, 0), EEXIST);
    free(dup);
    // The first item survived the refused insert, so payload 1 is still found.
    EXPECT_EQ(static_cast<Item *>(hash_table_find(tb.t, &k))->payload, 1);
    // Replacing frees the old value (ASan would report a leak otherwise).
    EXPECT_EQ(hash_table_insert(tb.t, make_item(7, 3), &k, 1), 0);
    EXPECT_EQ(static_cast<Item *>(hash_table_find(tb.t, &k))->payload, 3);
    // Replacement keeps a single entry per key.
    EXPECT_EQ(tb.t->entry_count, 1u);
    uint32_t absent = 8;
    EXPECT_EQ(hash_table_remove(tb.t, &absent, nullptr), 126);
    void *out = nullptr;
    // Removing hands the stored value back through out, and the caller then owns and frees it.
    EXPECT_EQ(hash_table_remove(tb.t, &k, &out), 0);
    EXPECT_EQ(static_cast<Item *>(out)->payload, 3);
    free(out);
    EXPECT_EQ(hash_table_find(tb.t, &k), nullptr);
    EXPECT_EQ(tb.t->entry_count, 0u);
}

TEST(HashTable, GrowsAtTheBucketCountAndKeepsInsertionOrder) {
    std::vector<std::string> lines;
    qevfs_log_set_sink(
        [](void *ctx, const char *, const char *, qevfs_log_level, const char *text) {
            static_cast<std::vector<std::string> *>(ctx)->push_back(text);
        },
        &lines);
    Table tb;
    // Ten more keys than the initial bucket count, enough to pass the point where the table grows.
    const uint32_t n = HASH_INITIAL_BUCKETS + 10;
    for (uint32_t i = 0; i < n; i++) {
        // Spread keys over few buckets too, so chains are exercised.
        uint32_t key = i * 7919u;
        ASSERT_EQ(hash_table_insert(tb.t, make_item(key, static_cast<int>(i)), &key, 0), 0);
        // After HASH_INITIAL_BUCKETS - 1 inserts the table has not grown yet.
        if (i + 1 == HASH_INITIAL_BUCKETS - 1) {
            EXPECT_EQ(tb.t->bucket_count, HASH_INITIAL_BUCKETS);
        }
    }
    // Reset before lines goes out of scope, so later log output cannot reach a dead vector.
    qevfs_log_set_sink(nullptr, nullptr);
    EXPECT_EQ(tb.t->bucket_count, HASH_INITIAL_BUCKETS * 2);
    // Growth is announced by a log line that the captured sink must contain.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "hash table expanded to 131070"), lines.end());
    // Every key is still found with its own payload after the rehash.
    for (uint32_t i = 0; i < n; i++) {
        uint32_t key = i * 7919u;
        Item *it = static_cast<Item *>(hash_table_find(tb.t, &key));
        ASSERT_NE(it, nullptr);
        ASSERT_EQ(it->payload, static_cast<int>(i));
    }
    struct Walk {
        int next = 0;
        bool ordered = true;
    } walk;
    // The walk expects payloads 0, 1, 2 and so on, so growth must not reorder entries; next ends
    // at n only if every entry was visited.
    hash_iterate_table_entries2(
        tb.t,
        [](void *ctx, void *value) {
            auto *w = static_cast<Walk *>(ctx);
            w->ordered &= static_cast<Item *>(value)->payload == w->next++;
            return 0;
        },
        &walk);
    EXPECT_TRUE(walk.ordered);
    EXPECT_EQ(walk.next, static_cast<int>(n));
    // Iteration stops at the first non-zero result and returns it.
    EXPECT_EQ(hash_iterate_table_entries(
                  tb.t, [](void *, void *) { return 42; }, nullptr),
              42);
}

TEST(HashTable, FilterRemovesAndShrinks) {
    Table tb;
    // 1000 keys, of which the filter keeps the 100 multiples of 10.
    for (uint32_t key = 0; key < 1000; key++) {
        ASSERT_EQ(hash_table_insert(tb.t, make_item(key, static_cast<int>(key)), &key, 0), 0);
    }
    // A callback result of 1 keeps the entry and 0 removes it; removed values go to the last
    // callback, which frees them.
    hash_filter_table_entries(
        tb.t, [](void *, void *value) { return static_cast<Item *>(value)->key % 10 == 0 ? 1 : 0; },
        nullptr, [](void *value) { free(value); });
    EXPECT_EQ(tb.t->entry_count, 100u);
    // With 100 entries left, the table has shrunk below its initial bucket count.
    EXPECT_LT(tb.t->bucket_count, HASH_INITIAL_BUCKETS);
    for (uint32_t key = 0; key < 1000; key++) {
        EXPECT_EQ(hash_table_find(tb.t, &key) != nullptr, key % 10 == 0) << key;
    }
}

TEST(HashTable, DjbHashes) {
    // h = h * 33 + byte from 5381, masked to 31 bits.
    EXPECT_EQ(hash_mem("", 0), 5381u);
    // One step of the recurrence: 5381 * 33 plus the code of 'a', then masked.
    EXPECT_EQ(hash_mem("a", 1), (5381u * 33u + 'a') & 0x7FFFFFFFu);
    EXPECT_EQ(key_from_str("abc"), hash_mem("abc", 3));
    // Bytes count as signed.
    const char high[] = {static_cast<char>(0xFF)};
    // 0xFF as a signed char is -1, so the step becomes 5381 * 33 - 1.
    EXPECT_EQ(hash_mem(high, 1), (5381u * 33u - 1u) & 0x7FFFFFFFu);
}

TEST(LockTable, EntriesLiveWhileHeldOrWaitedFor) {
    LoopHolder loop;
    ASSERT_EQ(run_task(loop.get(),
                       [&](qevfs_mount_loop *) {
                           ltable lt;
                           ASSERT_EQ(ltable_init(&lt, "test", 0, 0), 0);
                           ASSERT_EQ(ltable_rdlock(&lt, 5), 0);
                           // Two read locks on one key share a single entry, which lives until the
                           // last unlock.
                           ASSERT_EQ(ltable_rdlock(&lt, 5), 0);
                           EXPECT_EQ(lt.count, 1);
                           ltable_unlock(&lt, 5);
                           EXPECT_EQ(lt.count, 1);
                           ltable_unlock(&lt, 5);
                           EXPECT_EQ(lt.count, 0);

                           // A writer waiting on key 5 keeps the entry alive.
                           ASSERT_EQ(ltable_rdlock(&lt, 5), 0);
                           // Flags shared with the writer task: holding and done report its
                           // progress, and release tells it to unlock.
                           struct W {
                               ltable *lt;
                               bool holding = false;
                               bool release = false;
                               bool done = false;
                           } w{&lt};
                           scheduler_self_create_task(
                               [](qevfs_mount_loop *, void *arg) {
                                   auto *p = static_cast<W *>(arg);
                                   // Blocks until the main task drops its read lock, then keeps
                                   // the write lock until told to release.
                                   ltable_wrlock(p->lt, 5);
                                   p->holding = true;
                                   EXPECT_TRUE(ltable_held_for_write_by_current(p->lt, 5));
                                   while (!p->release) {
                                       scheduler_self_yield0();
                                   }
                                   ltable_unlock(p->lt, 5);
                                   p->done = true;
                               },
                               &w);
                           // Five yields give the writer time to run and block; it still cannot
                           // hold the lock.
                           for (int i = 0; i < 5; i++) {
                               scheduler_self_yield0();
                           }
                           EXPECT_FALSE(w.holding);
                           ltable_unlock(&lt, 5);
                           // The reader is gone but the waiting writer keeps the entry, so the
                           // count stays 1.
                           EXPECT_EQ(lt.count, 1);
                           for (int i = 0; i < 5; i++) {
                               scheduler_self_yield0();
                           }
                           EXPECT_TRUE(w.holding);
                           // Held for writing by another task, not by this one.
                           EXPECT_FALSE(ltable_held_for_write_by_current(&lt, 5));
                           // A read lock cannot be taken while another task holds the write lock.
                           EXPECT_EQ(ltable_tryrdlock(&lt, 5), EBUSY);
                           w.release = true;
                           // Yield until the writer has unlocked, after which the entry is freed.
                           while (!w.done) {
                               scheduler_self_yield0();
                           }
                           EXPECT_EQ(lt.count, 0);

                           // Keys equal in their low 32 bits share a bucket, not a lock.
                           const uint64_t a = 5, b = 5 + (uint64_t{1} << 32);
                           // Both write locks succeed at once, so the two keys got separate
                           // entries.
                           ASSERT_EQ(ltable_trywrlock(&lt, a), 0);
                           ASSERT_EQ(ltable_trywrlock(&lt, b), 0);
                           EXPECT_EQ(lt.count, 2);
                           ltable_unlock(&lt, a);
                           ltable_unlock(&lt, b);
                           EXPECT_EQ(lt.count, 0);
                           ltable_destroy(&lt);
                       }),
              0);
}

}  // namespace
