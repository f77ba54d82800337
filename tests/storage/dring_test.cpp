// The chunk ring: allocation order, FIFO reuse, write-back pieces and their
// order, and stored images that are damaged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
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

TEST(Dring, StoredRingIsConsistentAfterEveryWrite) {
    // At every single write-back the stored image must load as a valid ring
    // whose counts are those before or after the step in progress.
    StoredRing r(1000);
    int checks = 0;
    r.after_write = [&] {
        std::vector<uint8_t> copy = r.stored;
        dring *loaded = dring_load_if(copy.data(), 8, 1000);
        ASSERT_NE(loaded, nullptr);
        EXPECT_EQ(dring_lcount(loaded) + dring_rcount(loaded), 1000u);
        dring_free(loaded);
        ++checks;
    };
    std::vector<uint64_t> taken;
    for (int i = 0; i < 600; ++i) {
        taken.push_back(r.get());
    }
    for (int i = 0; i < 600; i += 2) {
        r.put(taken[i]);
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

TEST(Dring, SyncFailureIsReturnedAfterTheMemoryChange) {
    StoredRing r(100);
    r.fail_with = -EIO;
    uint64_t item = 0;
    EXPECT_EQ(dring_get(r.ring, &item, 1), -EIO);
    EXPECT_EQ(dring_rcount(r.ring), 1u);
    // The stored ring still shows the previous state.
    std::vector<uint8_t> copy = r.stored;
    dring *loaded = dring_load_if(copy.data(), 8, 100);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(dring_rcount(loaded), 0u);
    dring_free(loaded);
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
