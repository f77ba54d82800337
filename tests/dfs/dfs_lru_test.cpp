// The entry cache: references keep entries in, eviction takes the least
// recently used entry nobody holds, and a cache full of held entries refuses
// new ones cleanly (the table of open objects is full) instead of aborting.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <set>
#include <vector>

#include "duduzez/src/lru.h"

namespace {

// Cached value; compare, hash and key_of all read its key field, so the stored value and the
// lookup key always agree.
struct item {
    uint64_t key;
};

// Keys handed to the release callback, kept as a multiset so that a value released twice would
// show up as a count of two.
struct released {
    std::multiset<uint64_t> keys;
};

// Three-way comparison by explicit tests rather than subtraction, since a uint64_t difference
// cannot be narrowed to int without losing sign.
int compare(const void *value, const void *key) {
    const uint64_t a = static_cast<const item *>(value)->key;
    const uint64_t b = *static_cast<const uint64_t *>(key);
    return a < b ? -1 : (a > b ? 1 : 0);
}
uint32_t hash(const void *key) {
    // Keeps only the low 32 bits of the key; the keys used here are small, so each one still
    // hashes distinctly.
    return static_cast<uint32_t>(*static_cast<const uint64_t *>(key));
}
const void *key_of(const void *value) {
    return &static_cast<const item *>(value)->key;
}
// Frees each value and records its key in ctx, so gone_ shows exactly which values the cache gave
// back and how often.
int release(void **values, uint32_t count, void *ctx) {
    for (uint32_t i = 0; i < count; ++i) {
        auto *it = static_cast<item *>(values[i]);
        static_cast<released *>(ctx)->keys.insert(it->key);
        delete it;
    }
    return 0;
}

class LruTest : public ::testing::Test {
  protected:
    void make(uint32_t capacity) {
        ASSERT_EQ(0, lru_init(&lru_, capacity, compare, hash, key_of, nullptr, release, &gone_));
    }
    void TearDown() override { lru_destroy(lru_); }
    // On a nonzero return the cache did not keep the item, so the helper deletes it; on success
    // the cache owns it until release.
    int set(uint64_t k) {
        auto *it = new item{k};
        const int rc = lru_set(lru_, &k, it);
        if (rc != 0) {
            delete it;
        }
        return rc;
    }
    bool cached(uint64_t k) {
        void *v = nullptr;
        return lru_find(lru_, &k, &v) == 0;
    }
    // Each successful get adds one reference to the entry, and the caller must drop it with
    // lru_put2.
    lru_entry_t *get(uint64_t k) {
        void *v = nullptr;
        lru_entry_t *h = nullptr;
        EXPECT_EQ(0, lru_get(lru_, &k, &v, &h)) << k;
        if (v != nullptr) {
            EXPECT_EQ(k, static_cast<item *>(v)->key);
        }
        return h;
    }
    lru_t *lru_ = nullptr;
    released gone_;
};

TEST_F(LruTest, MissesAndSharedReferences) {
    make(4);
    void *v = reinterpret_cast<void *>(1);
    lru_entry_t *h = nullptr;
    uint64_t k = 7;
    // v is preset to a non-null value so the check below shows that a miss clears it.
    EXPECT_EQ(ENOENT, lru_get(lru_, &k, &v, &h));
    EXPECT_EQ(nullptr, v);
    EXPECT_EQ(ENOENT, lru_put(lru_, &k));

    ASSERT_EQ(0, set(7));
    EXPECT_EQ(EEXIST, set(7));
    lru_entry_t *a = get(7);
    lru_entry_t *b = get(7);
    // After the two gets the count is 2, a third makes 3, and lru_put2 plus lru_put by key each
    // drop one, leaving 1.
    EXPECT_EQ(a, b);
    EXPECT_EQ(2u, lru_ref(a));
    lru_entry_t *c = get(7);  // a close's own look-up
    EXPECT_EQ(3u, lru_ref(c));
    lru_put2(c);
    EXPECT_EQ(0, lru_put(lru_, &k));
    EXPECT_EQ(1u, lru_ref(a));
    EXPECT_EQ(1u, lru_->count);
}

TEST_F(LruTest, EvictsTheLeastRecentlyUsedUnreferencedEntry) {
    make(3);
    for (uint64_t k = 1; k <= 3; ++k) {
        ASSERT_EQ(0, set(k));
    }
    // 1 is held; of 2 and 3, 2 was used least recently after touching 3.
    lru_entry_t *held = get(1);
    lru_put2(get(3));
    ASSERT_EQ(0, set(4));
    EXPECT_TRUE(cached(1));
    EXPECT_FALSE(cached(2));
    EXPECT_TRUE(cached(3));
    EXPECT_TRUE(cached(4));
    EXPECT_EQ(std::multiset<uint64_t>{2}, gone_.keys);
    EXPECT_EQ(3u, lru_->count);
    // Recency moves with use: after using 3, the next eviction takes 4.
    lru_put2(get(3));
    ASSERT_EQ(0, set(5));
    EXPECT_FALSE(cached(4));
    // Drops the last held reference before TearDown destroys the cache.
    lru_put2(held);
}

TEST_F(LruTest, FullOfReferencedEntriesRefusesWithEnfileAndChangesNothing) {
    make(3);
    std::vector<lru_entry_t *> held;
    for (uint64_t k = 1; k <= 3; ++k) {
        ASSERT_EQ(0, set(k));
        held.push_back(get(k));
    }
    // Every entry is referenced, so the insert fails with ENFILE and set deletes the item itself.
    EXPECT_EQ(ENFILE, set(4));
    EXPECT_FALSE(cached(4));
    EXPECT_EQ(3u, lru_->count);
    EXPECT_TRUE(gone_.keys.empty());
    for (uint64_t k = 1; k <= 3; ++k) {
        EXPECT_TRUE(cached(k));
    }
    // One close frees a place; the new entry then evicts exactly that one.
    lru_put2(held[1]);
    EXPECT_EQ(0, set(4));
    EXPECT_FALSE(cached(2));
    EXPECT_EQ(std::multiset<uint64_t>{2}, gone_.keys);
    lru_put2(held[0]);
    lru_put2(held[2]);
}

TEST_F(LruTest, DeleteWithoutWaitingLeavesHeldEntries) {
    make(4);
    ASSERT_EQ(0, set(1));
    ASSERT_EQ(0, set(2));
    lru_entry_t *h = get(1);
    uint64_t k = 1;
    void *v = nullptr;
    lru_entry_t *handle = nullptr;
    // A held entry is refused with EBUSY but still reports its value and handle; once released,
    // deletion runs the release callback, and a missing key also returns 0.
    EXPECT_EQ(EBUSY, lru_del(lru_, &k, 1, &v, &handle));
    EXPECT_EQ(h, handle);
    EXPECT_EQ(1u, static_cast<item *>(v)->key);
    EXPECT_TRUE(cached(1));
    lru_put2(h);
    EXPECT_EQ(0, lru_del(lru_, &k, 1, &v, &handle));
    EXPECT_FALSE(cached(1));
    EXPECT_EQ(1u, lru_->count);
    EXPECT_EQ(std::multiset<uint64_t>{1}, gone_.keys);
    k = 99;
    EXPECT_EQ(0, lru_del(lru_, &k, 1, &v, &handle));
}

TEST_F(LruTest, DestroyAndCommitReleaseEveryValueOnce) {
    make(200);
    for (uint64_t k = 0; k < 150; ++k) {
        ASSERT_EQ(0, set(k));
    }
    lru_entry_t *h = get(5);
    (void)h;
    // The reference on key 5 does not stop commit: all 150 values go, and the equal multiset and
    // set sizes show that each key was released once.
    lru_commit(lru_);  // tear-down: whatever the references
    EXPECT_EQ(0u, lru_->count);
    EXPECT_EQ(150u, gone_.keys.size());
    EXPECT_EQ(150u, std::set<uint64_t>(gone_.keys.begin(), gone_.keys.end()).size());
    for (uint64_t k = 0; k < 10; ++k) {
        ASSERT_EQ(0, set(k));
    }
    lru_destroy(lru_);
    // Clearing the pointer makes TearDown call lru_destroy(nullptr), which returns 0 as the last
    // test checks.
    lru_ = nullptr;
    EXPECT_EQ(160u, gone_.keys.size());
}

TEST(LruInitTest, RefusesAnEmptyCacheOrMissingCallbacks) {
    lru_t *lru = reinterpret_cast<lru_t *>(1);
    // A failed init also sets the output pointer to null.
    EXPECT_EQ(EINVAL, lru_init(&lru, 0, compare, hash, key_of, nullptr, release, nullptr));
    EXPECT_EQ(nullptr, lru);
    EXPECT_EQ(EINVAL, lru_init(&lru, 4, nullptr, hash, key_of, nullptr, release, nullptr));
    EXPECT_EQ(0, lru_destroy(nullptr));
}

}  // namespace
