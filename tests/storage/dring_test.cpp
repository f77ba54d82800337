// The chunk ring: allocation order, FIFO reuse, write-back pieces and their
// order, and stored images that are damaged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "duduzez/lib/dring.h"
#include "support/temp_dir.h"

namespace {

void put64(std::vector<uint8_t> &img, size_t off, uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        img[off + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

uint64_t get64(const std::vector<uint8_t> &img, size_t off) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = v << 8 | img[off + i];
    }
    return v;
}

// A ring whose write-back lands in a "stored" copy of the image, as whole
// 4096-byte pages like the file stream's, recording every write.
struct StoredRing {
    uint64_t n;
    std::vector<uint8_t> image, stored;
    std::vector<std::pair<uint64_t, uint64_t>> writes;  // page offset, length
    std::function<void()> after_write;
    int fail_with = 0;
    dring *ring = nullptr;

    explicit StoredRing(uint64_t capacity, int32_t min_offset = 4096)
        : n(capacity), image(dring_size(8, capacity)), stored(image.size()) {
        ring = dring_create_at(image.data(), 8, n);
        EXPECT_NE(ring, nullptr);
        EXPECT_EQ(dring_set_msync(ring, &StoredRing::sync, this, min_offset), 0);
        writes.clear();
    }
    ~StoredRing() { dring_free(ring); }

    static int sync(void *ctx, void *address, uint64_t length) {
        auto *self = static_cast<StoredRing *>(ctx);
        if (self->fail_with != 0) {
            return self->fail_with;
        }
        const uint64_t at = static_cast<uint8_t *>(address) - self->image.data();
        const uint64_t off = at & ~uint64_t{4095};
        const uint64_t len = (length + (at & 4095) + 4095) & ~uint64_t{4095};
        EXPECT_LE(off + len, self->image.size());
        std::memcpy(self->stored.data() + off, self->image.data() + off, len);
        self->writes.emplace_back(off, len);
        if (self->after_write) {
            self->after_write();
        }
        return 0;
    }

    uint64_t get() {
        uint64_t item = ~0ull;
        EXPECT_EQ(dring_get(ring, &item, 1), 0);
        return item;
    }
    void put(uint64_t item) { EXPECT_EQ(dring_put(ring, &item, 1), 0); }
};

TEST(Dring, SizesAndFreshRing) {
    EXPECT_EQ(dring_size(8, 100), 4096u);
    EXPECT_EQ(dring_size(8, 200), 8192u);
    EXPECT_EQ(dring_header_size(8, 200), 4096u);
    StoredRing r(4);
    EXPECT_EQ(dring_capacity(r.ring), 4u);
    EXPECT_EQ(dring_lcount(r.ring), 4u);
    EXPECT_EQ(dring_rcount(r.ring), 0u);
    EXPECT_EQ(get64(r.image, 0) & 0xFFFFFFFFu, DRING_MAGIC);
    for (uint64_t i = 0; i < 4; ++i) {
        EXPECT_EQ(r.get(), i);
    }
    uint64_t item = 77;
    EXPECT_EQ(dring_get(r.ring, &item, 1), -ENOSPC);
    EXPECT_EQ(item, 77u);
    EXPECT_EQ(dring_rcount(r.ring), 4u);
}

TEST(Dring, FreedItemsAreReusedInFifoOrder) {
    StoredRing r(4);
    r.get(), r.get(), r.get();
    r.put(1);
    EXPECT_EQ(r.get(), 3u);
    EXPECT_EQ(r.get(), 1u);

    StoredRing big(10);
    for (int i = 0; i < 10; ++i) {
        big.get();
    }
    big.put(5);
    big.put(3);
    EXPECT_EQ(big.get(), 5u);
    EXPECT_EQ(big.get(), 3u);
}

TEST(Dring, BatchGetIsAllOrNothing) {
    StoredRing r(5);
    uint64_t items[6] = {};
    EXPECT_EQ(dring_get(r.ring, items, 6), -ENOSPC);
    EXPECT_EQ(dring_lcount(r.ring), 5u);
    EXPECT_EQ(dring_get(r.ring, items, 3), 0);
    EXPECT_EQ(items[2], 2u);
    EXPECT_EQ(dring_put(r.ring, items, 3), 0);
    EXPECT_EQ(dring_lcount(r.ring), 5u);
}

TEST(Dring, RefusedPutsChangeNothing) {
    StoredRing r(8);
    const uint64_t none = 0;
    EXPECT_EQ(dring_put(r.ring, &none, 1), -1);  // nothing used yet
    r.get(), r.get(), r.get();
    const auto before = r.image;
    struct Case {
        std::vector<uint64_t> items;
        int expect;
    };
    const Case cases[] = {
        {{8}, -EINVAL},           // outside the ring
        {{1ull << 40}, -EINVAL},  // far outside
        {{5}, -EINVAL},           // already free (double free)
        {{1, 1}, -EINVAL},        // the same item twice in one batch
        {{0, 1, 2, 3}, -1},       // more than are used
    };
    for (const auto &c : cases) {
        EXPECT_EQ(dring_put(r.ring, c.items.data(), static_cast<uint32_t>(c.items.size())),
                  c.expect);
        EXPECT_EQ(r.image, before);
    }
    r.writes.clear();
    r.put(1);
    EXPECT_FALSE(r.writes.empty());
}

TEST(Dring, SlotsInTheHeaderPageRideWithTheHeader) {
    StoredRing small(100);  // R slots lie inside the first page
    small.get();
    ASSERT_EQ(small.writes.size(), 1u);
    EXPECT_EQ(small.writes[0], std::make_pair(uint64_t{0}, uint64_t{4096}));

    StoredRing large(1000);  // R slots start at 48 + 8000
    large.get();
    ASSERT_EQ(large.writes.size(), 2u);
    EXPECT_EQ(large.writes[0], std::make_pair(uint64_t{4096}, uint64_t{4096}));
    EXPECT_EQ(large.writes[1], std::make_pair(uint64_t{0}, uint64_t{4096}));
}

std::multiset<uint64_t> free_set(const dring *ring) {
    std::multiset<uint64_t> out;
    for (uint64_t i = 0; i < dring_lcount(ring); ++i) {
        out.insert(dring_l_at(ring, i));
    }
    return out;
}

// The stored copy as a ring: its free list, or nothing when it does not load.
std::optional<std::multiset<uint64_t>> stored_free_set(const StoredRing &r) {
    std::vector<uint8_t> copy = r.stored;
    dring *loaded = dring_load_if(copy.data(), 8, r.n);
    if (loaded == nullptr) {
        return std::nullopt;
    }
    std::multiset<uint64_t> out = free_set(loaded);
    dring_free(loaded);
    return out;
}

TEST(Dring, StoredRingIsConsistentAfterEveryWrite) {
    // At every single write-back the stored image must load as a valid ring
    // whose free list is exactly the model's before or after the step in
    // progress.
    StoredRing r(1000);
    std::multiset<uint64_t> before, after;
    for (uint64_t i = 0; i < 1000; ++i) {
        after.insert(i);
    }
    int checks = 0;
    r.after_write = [&] {
        auto stored = stored_free_set(r);
        ASSERT_TRUE(stored.has_value());
        EXPECT_TRUE(*stored == before || *stored == after) << "at write " << checks;
        ++checks;
    };
    std::vector<uint64_t> taken;
    for (int i = 0; i < 600; ++i) {
        before = after;
        const uint64_t head = dring_l_at(r.ring, 0);
        after.erase(after.find(head));
        EXPECT_EQ(r.get(), head);
        taken.push_back(head);
        EXPECT_EQ(stored_free_set(r), after);
    }
    for (int i = 0; i < 600; i += 2) {
        before = after;
        after.insert(taken[i]);
        r.put(taken[i]);
        EXPECT_EQ(stored_free_set(r), after);
    }
    EXPECT_GT(checks, 900);
    // The stored ring reloads with the same state and hands out the same items.
    r.after_write = nullptr;
    std::vector<uint8_t> copy = r.stored;
    dring *loaded = dring_load_if(copy.data(), 8, 1000);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(dring_lcount(loaded), dring_lcount(r.ring));
    for (int i = 0; i < 450; ++i) {
        uint64_t a = 0, b = 0;
        ASSERT_EQ(dring_get(loaded, &a, 1), 0);
        ASSERT_EQ(dring_get(r.ring, &b, 1), 0);
        EXPECT_EQ(a, b);
    }
    dring_free(loaded);
}

// A failed write-back leaves the ring in memory as stored: the next change
// that is stored never publishes a slot that was not written. With 3000 items
// the slots lie past the header's page, so a slot write can fail alone.
TEST(Dring, FailedWriteBackLeavesMemoryAsStored) {
    struct fail_case {
        const char *what;
        bool get;
        int fail_at;  // the write of the step that fails: 0 the slot, 1 the header
    };
    const fail_case cases[] = {
        {"put, slot write", false, 0},
        {"put, header write", false, 1},
        {"get, slot write", true, 0},
        {"get, header write", true, 1},
    };
    for (const fail_case &c : cases) {
        SCOPED_TRACE(c.what);
        StoredRing r(3000);
        std::vector<uint64_t> taken;
        for (int i = 0; i < 1200; ++i) {
            taken.push_back(r.get());
        }
        // 600 puts move the tail of L into the ring's second page.
        for (int i = 0; i < 600; ++i) {
            r.put(taken[i]);
        }
        const std::multiset<uint64_t> before = free_set(r.ring);
        const uint64_t used_before = dring_rcount(r.ring);
        const uint64_t head = dring_l_at(r.ring, 0);
        int writes = 0;
        r.after_write = [&] {
            if (++writes == c.fail_at) {
                r.fail_with = -EIO;
            }
        };
        r.fail_with = c.fail_at == 0 ? -EIO : 0;
        uint64_t item = c.get ? 0 : taken[700];
        EXPECT_EQ(c.get ? dring_get(r.ring, &item, 1) : dring_put(r.ring, &item, 1), -EIO);
        r.fail_with = 0;
        r.after_write = nullptr;
        EXPECT_EQ(writes, c.fail_at);
        EXPECT_EQ(free_set(r.ring), before);
        EXPECT_EQ(dring_rcount(r.ring), used_before);
        // A later change is stored whole: the stored ring equals memory.
        EXPECT_EQ(r.get(), head);
        auto stored = stored_free_set(r);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(*stored, free_set(r.ring));
        EXPECT_EQ(stored->count(taken[700]), 0u) << "a failed free became visible";
        if (!c.get) {
            // The free can be made again.
            r.put(taken[700]);
            EXPECT_EQ(stored_free_set(r)->count(taken[700]), 1u);
        }
    }
}

// Items past the limit are passed over: moved to R with the next item handed
// out, in the same write-back, and never handed out; putting one back counts
// it out again.
TEST(Dring, ItemsPastTheLimitAreNeverHandedOut) {
    StoredRing r(10);
    EXPECT_EQ(dring_set_limit(r.ring, 0), EINVAL);
    EXPECT_EQ(dring_set_limit(r.ring, 11), EINVAL);
    r.get();  // 0
    r.writes.clear();
    ASSERT_EQ(dring_set_limit(r.ring, 8), 0);
    EXPECT_TRUE(r.writes.empty()) << "setting the limit wrote the ring";
    EXPECT_EQ(dring_available(r.ring), 7u);
    EXPECT_EQ(dring_lcount(r.ring), 9u);
    for (uint64_t want = 1; want < 8; ++want) {
        EXPECT_EQ(r.get(), want);
    }
    uint64_t item = 0;
    EXPECT_EQ(dring_get(r.ring, &item, 1), -ENOSPC);
    EXPECT_EQ(dring_lcount(r.ring), 2u);
    r.put(3);
    r.put(5);
    EXPECT_EQ(dring_available(r.ring), 2u);
    r.writes.clear();
    EXPECT_EQ(r.get(), 3u);  // 8 and 9 passed over on the way
    EXPECT_EQ(r.writes.size(), 1u);
    EXPECT_EQ(r.get(), 5u);
    EXPECT_EQ(dring_get(r.ring, &item, 1), -ENOSPC);
    EXPECT_EQ(dring_lcount(r.ring), 0u);
    EXPECT_EQ(dring_rcount(r.ring), 10u);
    // An item past the limit given back by its owner stays out of use.
    r.put(9);
    EXPECT_EQ(dring_available(r.ring), 0u);
    EXPECT_EQ(dring_get(r.ring, &item, 1), -ENOSPC);
    r.put(4);
    EXPECT_EQ(r.get(), 4u);
    auto stored = stored_free_set(r);
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(stored->empty());
}

TEST(Dring, InitialSyncWritesHeaderAndFreeRing) {
    const uint64_t n = 1000;
    std::vector<uint8_t> image(dring_size(8, n));
    dring *ring = dring_create_at(image.data(), 8, n);
    ASSERT_NE(ring, nullptr);
    std::vector<std::pair<void *, uint64_t>> calls;
    auto record = [](void *ctx, void *address, uint64_t length) {
        static_cast<std::vector<std::pair<void *, uint64_t>> *>(ctx)->emplace_back(address, length);
        return 0;
    };
    ASSERT_EQ(dring_set_msync(ring, record, &calls, 4096), 0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, image.data());
    EXPECT_EQ(calls[0].second, 48 + 8 * n);
    dring_free(ring);
}

TEST(Dring, DamagedImagesAreRefused) {
    const uint64_t n = 16;
    std::vector<uint8_t> good(dring_size(8, n));
    {
        StoredRing r(n);
        for (int i = 0; i < 5; ++i) {
            r.get();
        }
        good = r.image;
    }
    struct Case {
        const char *what;
        std::function<void(std::vector<uint8_t> &)> damage;
    };
    const Case cases[] = {
        {"item size", [](auto &img) { img[4] = 9; }},
        {"capacity", [](auto &img) { put64(img, 8, 17); }},
        {"zero capacity", [](auto &img) { put64(img, 8, 0); }},
        {"lpos", [](auto &img) { put64(img, 16, 16); }},
        {"lcount", [](auto &img) { put64(img, 24, 17); }},
        {"rpos", [](auto &img) { put64(img, 32, 99); }},
        {"rcount", [](auto &img) { put64(img, 40, ~0ull); }},
        {"counts", [](auto &img) { put64(img, 40, 4); }},
        {"huge counts",
         [](auto &img) {
             put64(img, 24, 1ull << 63);
             put64(img, 40, (1ull << 63) + 16);
         }},
        {"free item out of range", [](auto &img) { put64(img, 48 + 8 * 7, 16); }},
        {"free item twice", [](auto &img) { put64(img, 48 + 8 * 7, 9); }},
    };
    std::vector<uint8_t> copy = good;
    dring *ok = dring_load_if(copy.data(), 8, n);
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(dring_lcount(ok), 11u);
    dring_free(ok);
    for (const auto &c : cases) {
        std::vector<uint8_t> img = good;
        c.damage(img);
        EXPECT_EQ(dring_load_if(img.data(), 8, n), nullptr) << c.what;
    }
    std::vector<uint8_t> blank(good.size());
    EXPECT_EQ(dring_is_initialized(blank.data()), 0);
    EXPECT_EQ(dring_is_initialized(nullptr), 0);
    EXPECT_EQ(dring_load_if(blank.data(), 8, n), nullptr);
    EXPECT_EQ(dring_load(blank.data()), nullptr);
}

TEST(Dring, DefaultWriteBackReachesAMappedFile) {
    qevfs_test::TempDir dir;
    const uint64_t n = 300;
    const size_t size = dring_size(8, n);
    const std::string path = qevfs_test::make_sparse_file(dir.file("ring"), size);
    const int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    void *map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(map, MAP_FAILED);
    dring *ring = dring_create_at(map, 8, n);
    ASSERT_NE(ring, nullptr);
    uint64_t item = 0;
    ASSERT_EQ(dring_get(ring, &item, 1), 0);  // msync of the mapped pages
    dring_free(ring);
    munmap(map, size);
    std::vector<uint8_t> back(size);
    ASSERT_EQ(pread(fd, back.data(), size, 0), static_cast<ssize_t>(size));
    close(fd);
    dring *loaded = dring_load_if(back.data(), 8, n);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(dring_rcount(loaded), 1u);
    dring_free(loaded);
}

}  // namespace
