// The typed-key map over the shared hash table.
#include <gtest/gtest.h>

#include <map>

#include "duduzez/lib/type_key.h"

namespace {

// Frees the map when the holder goes out of scope, so an ASSERT that leaves a test early still
// frees it.
struct MapHolder {
    type_key *map = type_key_new();
    ~MapHolder() { type_key_free(map); }
};

TEST(TypeKey, TypesOfOneIdAreSeparateEntries) {
    MapHolder h;
    ASSERT_NE(h.map, nullptr);
    int a = 1, b = 2, c = 3;
    EXPECT_EQ(type_key_set(h.map, 1, 7, &a), 0);
    EXPECT_EQ(type_key_set(h.map, 2, 7, &b), 0);
    EXPECT_EQ(type_key_get(h.map, 1, 7), &a);
    EXPECT_EQ(type_key_get(h.map, 2, 7), &b);
    EXPECT_EQ(type_key_get(h.map, 3, 7), nullptr);
    // Replacing keeps one entry.
    EXPECT_EQ(type_key_set(h.map, 1, 7, &c), 0);
    EXPECT_EQ(type_key_get(h.map, 1, 7), &c);
    // The test expects for_each keys to put the type in the high 32 bits and the id in the low 32
    // bits. For example, type 1 with id 7 gives (1 << 32) | 7.
    std::map<uint64_t, void *> seen;
    EXPECT_EQ(type_key_for_each(
                  h.map,
                  [](void *arg, uint64_t key, void *value) {
                      (*static_cast<std::map<uint64_t, void *> *>(arg))[key] = value;
                      return 0;
                  },
                  &seen),
              0);
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[(1ull << 32) | 7], &c);
    EXPECT_EQ(seen[(2ull << 32) | 7], &b);
}

TEST(TypeKey, DeleteAndAbsentKeys) {
    MapHolder h;
    int a = 1;
    // An id of 0xFFFFFFFF checks that the largest 32-bit id still makes a key of its own.
    EXPECT_EQ(type_key_set(h.map, 5, 0xFFFFFFFFu, &a), 0);
    EXPECT_EQ(type_key_del(h.map, 5, 0xFFFFFFFFu), 0);
    EXPECT_EQ(type_key_get(h.map, 5, 0xFFFFFFFFu), nullptr);
    // A second delete of the same key is expected to give the non-zero result 126 rather than 0.
    EXPECT_EQ(type_key_del(h.map, 5, 0xFFFFFFFFu), 126);
}

TEST(TypeKey, ForEachStopsOnNonZero) {
    MapHolder h;
    int v[5];
    for (uint32_t i = 0; i < 5; ++i) {
        ASSERT_EQ(type_key_set(h.map, 0, i, &v[i]), 0);
    }
    int calls = 0;
    // The callback returns 42 on its third call, and for_each is expected to stop there and pass
    // 42 back. The count of 3 then shows that no later entry was visited, whatever the visiting
    // order.
    EXPECT_EQ(
        type_key_for_each(
            h.map,
            [](void *arg, uint64_t, void *) { return ++*static_cast<int *>(arg) == 3 ? 42 : 0; },
            &calls),
        42);
    EXPECT_EQ(calls, 3);
}

TEST(TypeKey, DefaultMapLifecycle) {
    // Calling init a second time is expected to succeed and keep the same default map. Only fini
    // clears the default map back to nullptr.
    EXPECT_EQ(type_key_init(), 0);
    type_key *first = type_key_default();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(type_key_init(), 0);
    EXPECT_EQ(type_key_default(), first);
    type_key_fini();
    EXPECT_EQ(type_key_default(), nullptr);
    type_key_free(nullptr);
}

}  // namespace
