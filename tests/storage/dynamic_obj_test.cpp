// Dynamic objects on a file stream over sparse image files (plain and under the
// XTS device), on a real mount loop: heads checked byte by byte, growth and its
// rollback, reopen, delete, and damaged heads.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "duduzez/compat/xmalloc.h"
#include "duduzez/file_stream/file_stream.h"
#include "duduzez/lib/dynamic_obj.h"
#include "duduzez/lib/zero_chunk.h"
#include "duduzez/stream/stream.h"
#include "storage/stream_fixture.h"
#include "support/loop_runner.h"

using namespace storage_test;

namespace {

// One data chunk. Every listed chunk adds 1048576 bytes to the allocated size, so offsets divide
// by this to give a chunk index: 3 MiB + 5 falls in index 3.
constexpr uint64_t kMiB = 1048576;

// The stored head, parsed here from the bytes of the base chunk.
struct stored_head {
    // The bytes before the first zero in the 64-byte name field, or all 64 when there is no zero.
    std::string name;
    // True only when a zero byte lies within the first 64 bytes, so a name of exactly 64
    // characters reads as unterminated.
    bool name_terminated;
    // Little-endian fields at offsets 64, 68, 72 and 76, then count at 88 and capacity at 92.
    uint32_t id, tag, base, flags, count, capacity;
    // The 64-bit field at offset 80, the stored data size; zero until a size is set.
    uint64_t data_size;
    // The chunk list, 4-byte entries from offset 512, as far as the read buffer reaches.
    std::vector<uint32_t> list;
    // Set when bytes 96 to 511 and every byte after the list up to the end of the head's last page
    // are zero.
    bool reserved_zero;
};

// Reads 24576 bytes from the start of the head chunk and decodes the layout by fixed offsets,
// without going through dynamic_obj, so the tests see what was stored rather than what is cached
// in memory.
stored_head read_head(stream *s, uint32_t chunk) {
    std::vector<uint8_t> page(8192 * 3);
    EXPECT_EQ(0, stream_read_chunk(s, chunk, 0, page.size(), page.data(), 1));
    stored_head h{};
    // memchr limited to 64 bytes, so a name without a terminator is never read past its field.
    h.name_terminated = std::memchr(page.data(), 0, 64) != nullptr;
    h.name.assign(reinterpret_cast<const char *>(page.data()),
                  strnlen(reinterpret_cast<const char *>(page.data()), 64));
    h.id = le32(&page[64]);
    h.tag = le32(&page[68]);
    h.base = le32(&page[72]);
    h.flags = le32(&page[76]);
    h.data_size = le64(&page[80]);
    h.count = le32(&page[88]);
    h.capacity = le32(&page[92]);
    h.reserved_zero = true;
    for (size_t i = 96; i < 512; ++i) {
        h.reserved_zero &= page[i] == 0;
    }
    // The head is rounded up to whole 4096-byte pages. With count 1, 512 + 4 = 516 rounds to 4096.
    // With count 897, 512 + 3588 = 4100 rounds to 8192.
    const size_t head_size = (512 + 4 * h.count + 4095) / 4096 * 4096;
    // Bounded by the buffer as well as by count, so a damaged count such as 0xFFFFFFFF cannot
    // index past the 24576 bytes read.
    for (uint32_t i = 0; i < h.count && 512 + 4 * i < page.size(); ++i) {
        h.list.push_back(le32(&page[512 + 4 * i]));
    }
    // Bytes between the list's end and the page boundary must also be zero, so stale entries left
    // by a shrinking list would show up here.
    for (size_t i = 512 + 4 * h.count; i < head_size && i < page.size(); ++i) {
        h.reserved_zero &= page[i] == 0;
    }
    return h;
}

// The used-chunk figure from the stream's stats; tests compare it before and after an operation to
// prove that chunks were neither leaked nor freed twice.
uint64_t used_chunks(stream *s) {
    uint64_t total = 0, used = 0, free = 0;
    EXPECT_EQ(0, stream_get_stats(s, &total, &used, &free));
    return used;
}

// Deterministic bytes: the same seed gives the same data, so a write and a later read after a
// reopen can be compared.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v) {
        b = static_cast<uint8_t>(rng());
    }
    return v;
}

// Each test runs once per medium kind. The image size is a constructor argument so that a derived
// fixture can ask for a larger region.
class DynamicObjTest : public ::testing::TestWithParam<medium_kind> {
  protected:
    // The image size is both the medium's size and the length of the stream region placed at
    // offset 0.
    explicit DynamicObjTest(uint64_t image = 48 * kMiB)
        : image_(image), medium_(GetParam(), image) {}

    // Runs body on the loop with a freshly formatted stream whose chunk 0 is
    // taken, as the file system does after a format.
    void with_new_stream(const std::function<void(stream *)> &body) {
        // The stream is created fresh, and chunk 0 is allocated at once. zero starts at 1, so the
        // check that it became 0 proves the call wrote it. Objects made later therefore begin at
        // chunk 1.
        ASSERT_EQ(0, qevfs_test::run_task(loop_.get(), [&](qevfs_mount_loop *) {
                      stream *s = nullptr;
                      ASSERT_EQ(0, stream_create_qevfs_block_device_region(
                                       &s, medium_.device(), "qevfs://image", 0, image_));
                      uint32_t zero = 1;
                      ASSERT_EQ(0, stream_alloc_chunk(s, &zero));
                      ASSERT_EQ(zero, 0u);
                      body(s);
                      stream_fini_qevfs_block_device(s);
                  }));
    }

    // Opens the existing image with init rather than create; this is used after the medium is
    // reopened, to read back what earlier runs stored.
    void with_stream(const std::function<void(stream *)> &body) {
        ASSERT_EQ(0, qevfs_test::run_task(loop_.get(), [&](qevfs_mount_loop *) {
                      stream *s = nullptr;
                      ASSERT_EQ(0, stream_init_qevfs_block_device_region(
                                       &s, medium_.device(), "qevfs://image", 0, image_));
                      body(s);
                      stream_fini_qevfs_block_device(s);
                  }));
    }

    // Picks an id with dynamic_obj_new, then writes a head there. Failures are only EXPECTed, so
    // the result may be null; tests that depend on it ASSERT it.
    dynamic_obj *make(stream *s, const char *name, uint32_t tag = 1) {
        uint32_t id = 0;
        EXPECT_EQ(0, dynamic_obj_new(s, &id));
        dynamic_obj *obj = nullptr;
        EXPECT_EQ(0, dynamic_obj_create(&obj, s, id, tag, name));
        return obj;
    }

    // Declared before medium_, but medium_ is built from the constructor argument and does not
    // read this field.
    uint64_t image_;
    qevfs_test::LoopHolder loop_;
    Medium medium_;
};

TEST_P(DynamicObjTest, NewObjectHeadAndFirstGrowth) {
    with_new_stream([&](stream *s) {
        dynamic_obj *obj = make(s, "000005.sst", 1);
        ASSERT_NE(obj, nullptr);
        // Chunk 0 is held by the fixture, so the first free chunk, 1, becomes the head.
        EXPECT_EQ(obj->id, 1u);  // the first chunk after chunk 0
        stored_head h = read_head(s, obj->id);
        EXPECT_EQ(h.name, "000005.sst");
        EXPECT_TRUE(h.name_terminated);
        EXPECT_EQ(h.id, 1u);
        EXPECT_EQ(h.tag, 1u);
        // A head's base field names its own chunk; opening rejects a head whose base is different.
        EXPECT_EQ(h.base, 1u);
        EXPECT_EQ(h.flags, 0u);
        EXPECT_EQ(h.data_size, 0u);
        EXPECT_EQ(h.count, 0u);
        EXPECT_EQ(h.capacity, 0u);
        EXPECT_TRUE(h.reserved_zero);
        EXPECT_EQ(dynamic_obj_get_allocated_size(obj), 0u);
        EXPECT_EQ(dynamic_obj_get_data_size(obj), 0u);

        const uint8_t byte = 0xA5;
        // Writing one byte grows the object by one data chunk, which is chunk 2, the next free
        // chunk after the head.
        EXPECT_EQ(0, dynamic_obj_write(obj, 0, 1, &byte));
        h = read_head(s, obj->id);
        ASSERT_EQ(h.count, 1u);
        EXPECT_EQ(h.list[0], 2u);
        EXPECT_EQ(h.capacity, 1024u);
        EXPECT_TRUE(h.reserved_zero);
        EXPECT_EQ(dynamic_obj_get_allocated_size(obj), kMiB);
        EXPECT_EQ(dynamic_obj_get_data_size(obj), kMiB);  // unset: the allocated size
        // The stored size stays 0 because no size was set. The reported data size falls back to
        // the allocated size.
        EXPECT_EQ(dynamic_obj_get_stored_data_size(obj), 0u);
        // The data chunk holds the byte and zeros after it.
        std::vector<uint8_t> chunk(kMiB, 0xFF);
        EXPECT_EQ(0, stream_read_chunk(s, 2, 0, kMiB, chunk.data(), 1));
        EXPECT_EQ(chunk[0], 0xA5);
        EXPECT_EQ(std::memcmp(chunk.data() + 1, get_zero_chunk_data(), kMiB - 1), 0);
        dynamic_obj_close(obj);
    });
}

TEST_P(DynamicObjTest, WritesStraddleChunksAndSurviveReopen) {
    uint32_t id = 0;
    // Covers chunk indexes 0 to 3, so the whole pattern needs four data chunks.
    const auto data = pattern(3 * kMiB + 777, 5);
    with_new_stream([&](stream *s) {
        dynamic_obj *obj = make(s, "MANIFEST-000002", 0);
        id = obj->id;
        // 10 bytes at 1 MiB - 6: pieces of 6 and 4 bytes in chunk indexes 0 and 1.
        EXPECT_EQ(0, dynamic_obj_write(obj, kMiB - 6, 10, data.data()));
        ASSERT_EQ(obj->count, 2u);
        std::vector<uint8_t> tail(6), head(4);
        EXPECT_EQ(0, stream_read_chunk(s, obj->list[0], kMiB - 6, 6, tail.data(), 1));
        EXPECT_EQ(0, stream_read_chunk(s, obj->list[1], 0, 4, head.data(), 1));
        EXPECT_EQ(std::memcmp(tail.data(), data.data(), 6), 0);
        EXPECT_EQ(std::memcmp(head.data(), data.data() + 6, 4), 0);
        // A larger write from an odd offset, then the data size.
        EXPECT_EQ(0, dynamic_obj_write(obj, 100, data.size() - 100, data.data() + 100));
        EXPECT_EQ(0, dynamic_obj_write(obj, 0, 100, data.data()));
        EXPECT_EQ(obj->count, 4u);
        EXPECT_EQ(0, dynamic_obj_set_data_size(obj, data.size()));
        // Only 4 MiB is allocated, so any size past it is refused.
        EXPECT_EQ(EINVAL, dynamic_obj_set_data_size(obj, 4 * kMiB + 1));
        dynamic_obj_close(obj);
    });
    // Only stored state survives this step, so every check below reads the head and data back from
    // the device.
    medium_.reopen();
    with_stream([&](stream *s) {
        dynamic_obj *obj = nullptr;
        ASSERT_EQ(0, dynamic_obj_open(&obj, s, id, "MANIFEST-000002"));
        EXPECT_EQ(obj->tag, 0u);
        EXPECT_EQ(obj->count, 4u);
        EXPECT_EQ(dynamic_obj_get_data_size(obj), data.size());
        EXPECT_EQ(dynamic_obj_get_stored_data_size(obj), data.size());
        std::vector<uint8_t> back(data.size());
        EXPECT_EQ(0, dynamic_obj_read(obj, 0, back.size(), back.data()));
        EXPECT_EQ(back, data);
        // Reading across the end of the allocation gives zeros past it.
        std::vector<uint8_t> edge(2 * kMiB, 0xEE);
        // A read that starts inside the allocation may run past it. Bytes 3 MiB + 777 up to 4 MiB
        // are an unwritten part of a zero-filled chunk; 4 MiB to 5 MiB lies past the allocation.
        // The 0xEE prefill proves both ranges were written as zeros.
        EXPECT_EQ(0, dynamic_obj_read(obj, 3 * kMiB, edge.size(), edge.data()));
        EXPECT_EQ(std::memcmp(edge.data(), data.data() + 3 * kMiB, 777), 0);
        EXPECT_EQ(std::memcmp(edge.data() + kMiB, get_zero_chunk_data(), kMiB), 0);
        dynamic_obj_close(obj);
    });
}

TEST_P(DynamicObjTest, ArgumentAndRangeChecks) {
    with_new_stream([&](stream *s) {
        dynamic_obj *obj = make(s, "log");
        uint8_t b[16] = {};
        // Even a zero-length read is refused while no chunk exists; it succeeds once one is
        // allocated.
        EXPECT_EQ(EINVAL, dynamic_obj_read(obj, 0, 0, b));  // nothing allocated yet
        ASSERT_EQ(0, dynamic_obj_write(obj, 0, 1, b));
        EXPECT_EQ(0, dynamic_obj_read(obj, 0, 0, b));
        // A read starting exactly at the allocated end is refused, unlike one that starts inside
        // and runs past it.
        EXPECT_EQ(EINVAL, dynamic_obj_read(obj, kMiB, 1, b));
        EXPECT_EQ(EINVAL, dynamic_obj_read(obj, 0, 1, nullptr));
        EXPECT_EQ(EINVAL, dynamic_obj_write(obj, 0, 1, nullptr));
        // Offset plus length wraps past 2^64, which is reported as EOVERFLOW rather than as an
        // out-of-range read.
        EXPECT_EQ(EOVERFLOW, dynamic_obj_read(obj, ~0ull - 3, 16, b));
        EXPECT_EQ(EOVERFLOW, dynamic_obj_write(obj, ~0ull - 3, 16, b));
        EXPECT_EQ(EINVAL, dynamic_obj_read(nullptr, 0, 1, b));
        EXPECT_EQ(EINVAL, dynamic_obj_expand(nullptr, 1));
        // Past the 4095-chunk limit nothing is allocated.
        const uint64_t used = used_chunks(s);
        // Offset 4095 MiB needs chunk index 4095, one past the 4095 chunks (indexes 0 to 4094) an
        // object may hold.
        EXPECT_EQ(EFBIG, dynamic_obj_write(obj, 4095 * kMiB, 1, b));
        EXPECT_EQ(EFBIG, dynamic_obj_expand(obj, 4095 * kMiB + 1));
        EXPECT_EQ(used_chunks(s), used);
        EXPECT_EQ(obj->count, 1u);
        dynamic_obj *other = nullptr;
        // 64 characters leave no room for the terminator in the 64-byte name field.
        EXPECT_EQ(ENAMETOOLONG, dynamic_obj_create(&other, s, 5, 1, std::string(64, 'n').c_str()));
        dynamic_obj_close(obj);
    });
}

TEST_P(DynamicObjTest, NamesDeleteRemoveAndRename) {
    with_new_stream([&](stream *s) {
        const uint64_t used0 = used_chunks(s);
        dynamic_obj *obj = make(s, "000007.log", 2);
        const uint32_t id = obj->id;
        uint8_t b[4096] = {1};
        // Offset 2 MiB needs indexes 0 to 2, three data chunks, which together with the head makes
        // four.
        ASSERT_EQ(0, dynamic_obj_write(obj, 2 * kMiB, sizeof b, b));  // three chunks
        EXPECT_EQ(used_chunks(s), used0 + 4);
        dynamic_obj_close(obj);

        dynamic_obj *wrong = nullptr;
        // Names must match exactly; a prefix and an extension are both refused.
        EXPECT_EQ(-ENOENT, dynamic_obj_open(&wrong, s, id, "000007.lo"));
        EXPECT_EQ(-ENOENT, dynamic_obj_open(&wrong, s, id, "000007.log2"));
        // obj is non-null here, so this opens chunk 2, which holds no head of this name.
        EXPECT_EQ(-ENOENT, dynamic_obj_open(&wrong, s, obj == nullptr ? 0 : 2, "000007.log"));
        EXPECT_EQ(-ENOENT, dynamic_obj_rename(s, id, "nope", "x"));

        EXPECT_EQ(0, dynamic_obj_rename(s, id, "000007.log", "000008.log"));
        EXPECT_EQ(-ENOENT, dynamic_obj_open(&wrong, s, id, "000007.log"));
        ASSERT_EQ(0, dynamic_obj_open(&obj, s, id, "000008.log"));
        EXPECT_EQ(obj->tag, 2u);
        EXPECT_EQ(0, dynamic_obj_delete(obj));
        // A second delete reports 1 rather than freeing the chunks again; the used count below
        // proves nothing was freed twice.
        EXPECT_EQ(1, dynamic_obj_delete(obj));
        dynamic_obj_close(obj);
        EXPECT_EQ(used_chunks(s), used0);
        stored_head h = read_head(s, id);
        // Delete marks the head with the top flag bit and returns the head chunk along with the
        // data chunks.
        EXPECT_EQ(h.flags, 0x80000000u);
        // A deleted head names no object: opening it could write into chunks
        // the stream hands out again.
        EXPECT_EQ(-ENOENT, dynamic_obj_open(&wrong, s, id, "000008.log"));
        // remove and rename refuse a deleted head just as open does, and release nothing more.
        EXPECT_EQ(-ENOENT, dynamic_obj_remove(s, id, "000008.log"));
        EXPECT_EQ(-ENOENT, dynamic_obj_rename(s, id, "000008.log", "000009.log"));
        EXPECT_EQ(used_chunks(s), used0);

        dynamic_obj *other = make(s, "gone");
        const uint32_t other_id = other->id;
        dynamic_obj_close(other);
        // Names compare case-sensitively. A remove that succeeds frees the head chunk of an object
        // that never grew.
        EXPECT_EQ(-ENOENT, dynamic_obj_remove(s, other_id, "GONE"));
        EXPECT_EQ(0, dynamic_obj_remove(s, other_id, "gone"));
        EXPECT_EQ(used_chunks(s), used0);
    });
}

TEST_P(DynamicObjTest, FullStreamRollsGrowthBack) {
    with_new_stream([&](stream *s) {
        dynamic_obj *obj = make(s, "big");
        uint8_t b[1] = {7};
        ASSERT_EQ(0, dynamic_obj_write(obj, 0, 1, b));
        const stored_head before = read_head(s, obj->id);
        const uint64_t used = used_chunks(s);
        uint64_t total = 0;
        ASSERT_EQ(0, stream_get_stats(s, &total, nullptr, nullptr));
        // Needs more chunks than the stream has left.
        EXPECT_EQ(-ENOSPC, dynamic_obj_write(obj, (total + 1) * kMiB, 1, b));
        EXPECT_EQ(obj->count, 1u);
        EXPECT_EQ(used_chunks(s), used);
        // The stored list is unchanged, so the chunks taken before the failure were given back
        // without ever being published.
        EXPECT_EQ(read_head(s, obj->id).list, before.list);
        // The chunks given back are handed out again.
        EXPECT_EQ(0, dynamic_obj_write(obj, kMiB, 1, b));
        EXPECT_EQ(obj->count, 2u);
        dynamic_obj_close(obj);
    });
}

TEST_P(DynamicObjTest, DeviceFailureDuringGrowthLeavesTheStoredObjectWhole) {
    with_new_stream([&](stream *s) {
        uint8_t b[3] = {1, 2, 3};
        // A write that grows an object by three chunks, once without faults
        // to count its device writes.
        dynamic_obj *probe = make(s, "f");
        ASSERT_EQ(0, dynamic_obj_write(probe, 0, 3, b));
        // The second write needs indexes 1 to 3, a growth of three chunks. The device writes it
        // causes are counted once so the loop can fail each of them.
        const uint64_t before = medium_.counter()->writes;
        ASSERT_EQ(0, dynamic_obj_write(probe, 3 * kMiB + 5, 3, b));
        const uint64_t total = medium_.counter()->writes - before;
        // Deleting the probe returns its chunks, so each round of the loop starts from the same
        // free count.
        ASSERT_EQ(0, dynamic_obj_delete(probe));
        dynamic_obj_close(probe);
        // Then fail each of those writes in turn. Every failure but the last
        // (the head save) rolls the growth back whole: the object keeps one
        // chunk and the stream has exactly the chunks it had. A failed head
        // save keeps the chunks in memory while the stored head lists the old.
        for (uint64_t n = 0; n < total; ++n) {
            SCOPED_TRACE(n);
            dynamic_obj *obj = make(s, "f");
            ASSERT_NE(obj, nullptr);
            ASSERT_EQ(0, dynamic_obj_write(obj, 0, 3, b));
            const uint64_t used = used_chunks(s);
            // Makes the n-th device write from here on fail. Once the fault fires, the counter
            // reads -1.
            medium_.counter()->fail_write_in = static_cast<int64_t>(n);
            const int ret = dynamic_obj_write(obj, 3 * kMiB + 5, 3, b);
            ASSERT_EQ(medium_.counter()->fail_write_in, -1) << "the fault never fired";
            EXPECT_NE(ret, 0);
            // Whichever write fails, the stored head still lists a single chunk.
            EXPECT_EQ(read_head(s, obj->id).count, 1u);
            // Only the last write, the head save, leaves the three new chunks held in memory and
            // counted as used.
            if (n + 1 < total) {
                EXPECT_EQ(obj->count, 1u);
                EXPECT_EQ(used_chunks(s), used);
            } else {
                EXPECT_EQ(obj->count, 4u);
                EXPECT_EQ(used_chunks(s), used + 3);
            }
            // Deleting each object returns all its chunks, so the next round sees the same stream.
            EXPECT_EQ(0, dynamic_obj_delete(obj));
            dynamic_obj_close(obj);
        }
        // Without a fault the growth goes through.
        dynamic_obj *obj = make(s, "f");
        ASSERT_EQ(0, dynamic_obj_write(obj, 0, 3, b));
        ASSERT_EQ(0, dynamic_obj_write(obj, 3 * kMiB + 5, 3, b));
        EXPECT_EQ(obj->count, 4u);
        EXPECT_EQ(read_head(s, obj->id).count, 4u);
        uint8_t back[3] = {};
        EXPECT_EQ(0, dynamic_obj_read(obj, 3 * kMiB + 5, 3, back));
        EXPECT_EQ(std::memcmp(back, b, 3), 0);
        dynamic_obj_close(obj);
    });
}

TEST_P(DynamicObjTest, DamagedHeadsGiveErrorsNotCrashes) {
    with_new_stream([&](stream *s) {
        dynamic_obj *obj = make(s, "victim");
        uint8_t b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        ASSERT_EQ(0, dynamic_obj_write(obj, 0, 8, b));
        ASSERT_EQ(0, dynamic_obj_write(obj, kMiB, 8, b));
        const uint32_t id = obj->id;
        dynamic_obj_close(obj);
        // The head lists two chunks and fits in its first page, so 4096 bytes hold all of it.
        // chunk0 keeps a copy of the first page of the fixture's chunk 0.
        std::vector<uint8_t> good(4096), chunk0(4096), chunk0_after(4096);
        ASSERT_EQ(0, stream_read_chunk(s, id, 0, 4096, good.data(), 1));
        ASSERT_EQ(0, stream_read_chunk(s, 0, 0, 4096, chunk0.data(), 1));

        struct damage_case {
            const char *what;
            std::function<void(uint8_t *)> damage;
            int open_result;  // 0: opens, then the I/O below is checked
        };
        // Damage to count or to data size is caught when the head loads, with EBADMSG. A bad name
        // or base makes the head not match, giving -ENOENT. Damaged list entries still open, so
        // the I/O that follows must refuse them.
        const damage_case cases[] = {
            {"count past the limit", [](uint8_t *h) { put_le32(h + 88, 4096); }, EBADMSG},
            {"count huge", [](uint8_t *h) { put_le32(h + 88, 0xFFFFFFFFu); }, EBADMSG},
            {"data size past the allocation", [](uint8_t *h) { put_le64(h + 80, 2 * kMiB + 1); },
             EBADMSG},
            {"name without terminator", [](uint8_t *h) { std::memset(h, 'v', 64); }, -ENOENT},
            {"other base chunk", [](uint8_t *h) { put_le32(h + 72, 9); }, -ENOENT},
            {"zero list entry", [](uint8_t *h) { put_le32(h + 512 + 4, 0); }, 0},
            {"list entry outside the stream", [](uint8_t *h) { put_le32(h + 512, 0x7FFFFFFF); }, 0},
            {"count beyond the stored list", [](uint8_t *h) { put_le32(h + 88, 1500); }, 0},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            std::vector<uint8_t> bad = good;
            c.damage(bad.data());
            // Each case starts from the good head and writes it straight into the head chunk, so
            // damage never piles up across cases.
            ASSERT_EQ(0, stream_write_chunk(s, id, 0, 4096, bad.data(), 1));
            dynamic_obj *o = nullptr;
            const int ret = dynamic_obj_open(&o, s, id, "victim");
            EXPECT_EQ(ret, c.open_result);
            if (ret == 0) {
                uint8_t back[16];
                // Reading chunk index 0 and 1: damaged entries fail, never reach
                // chunk 0 or past the stream.
                const int r0 = dynamic_obj_read(o, 0, 8, back);
                const int r1 = dynamic_obj_read(o, kMiB, 8, back);
                // With count 1500, entries 0 and 1 are intact, so both reads may succeed; every
                // other case must fail at least one of them.
                EXPECT_TRUE(r0 != 0 || r1 != 0 || o->count == 1500);
                const int w0 = dynamic_obj_write(o, 0, 8, b);
                const int w1 = dynamic_obj_write(o, kMiB, 8, b);
                const int w2 = dynamic_obj_write(o, 2 * kMiB, 8, b);
                // Index 2 lies past the two stored entries, so this third write either grows the
                // list or meets a damaged entry.
                EXPECT_TRUE(w0 != 0 || w1 != 0 || w2 != 0);
                dynamic_obj_close(o);
            }
        }
        // Chunk 0 was never written through a damaged list.
        ASSERT_EQ(0, stream_read_chunk(s, 0, 0, 4096, chunk0_after.data(), 1));
        // Any write through an entry of 0 would have changed chunk 0's first page.
        EXPECT_EQ(chunk0_after, chunk0);
    });
}

INSTANTIATE_TEST_SUITE_P(Media, DynamicObjTest,
                         ::testing::Values(medium_kind::file, medium_kind::xts),
                         [](const auto &info) { return std::string(medium_name(info.param)); });

// Growth in steps of 100 chunks needs a region with room for more than 100.
class DynamicObjExpandTest : public DynamicObjTest {
  protected:
    // 140 MiB leaves between 103 and 200 free chunks, as the test asserts.
    DynamicObjExpandTest() : DynamicObjTest(140 * kMiB) {}
};

TEST_P(DynamicObjExpandTest, ExpandSavesEveryHundredChunksAndRollsBackToTheLastSave) {
    uint32_t id = 0;
    with_new_stream([&](stream *s) {
        uint64_t total = 0, used = 0, free = 0;
        ASSERT_EQ(0, stream_get_stats(s, &total, &used, &free));
        ASSERT_GT(free, 102u);
        ASSERT_LT(free, 201u);
        dynamic_obj *obj = make(s, "expand");
        id = obj->id;
        // More than the stream can give: the first 100 are saved for good, the
        // rest is given back.
        EXPECT_EQ(-ENOSPC, dynamic_obj_expand(obj, 200 * kMiB));
        EXPECT_EQ(obj->count, 100u);
        EXPECT_EQ(read_head(s, id).count, 100u);
        EXPECT_EQ(used_chunks(s), used + 1 + 100);
        // A smaller expansion succeeds and saves at the end.
        EXPECT_EQ(0, dynamic_obj_expand(obj, 100 * kMiB));  // already there
        // One byte past 102 MiB needs 103 chunks.
        EXPECT_EQ(0, dynamic_obj_expand(obj, 102 * kMiB + 1));
        EXPECT_EQ(obj->count, 103u);
        EXPECT_EQ(read_head(s, id).count, 103u);
        dynamic_obj_close(obj);
    });
    with_stream([&](stream *s) {
        dynamic_obj *obj = nullptr;
        ASSERT_EQ(0, dynamic_obj_open(&obj, s, id, "expand"));
        EXPECT_EQ(obj->count, 103u);
        EXPECT_EQ(dynamic_obj_get_allocated_size(obj), 103 * kMiB);
        dynamic_obj_close(obj);
    });
}

INSTANTIATE_TEST_SUITE_P(Media, DynamicObjExpandTest,
                         ::testing::Values(medium_kind::file, medium_kind::xts),
                         [](const auto &info) { return std::string(medium_name(info.param)); });

// ---- Heads longer than one page -------------------------------------------
//
// An object of 897 or more chunks has a head of more than 4096 bytes; the order
// in which its two pages are stored is what makes a longer list visible only
// once complete. A stream in memory that stores no zero fills shows that order
// without writing a gigabyte of zeros.

struct recording_stream {
    // Kept as the first member because rec casts a stream pointer back to this struct.
    stream s;
    // Chunks are handed out from 1 upward; releasing one does nothing, so numbers are never
    // reused.
    uint32_t next = 1;
    std::vector<std::pair<uint32_t, uint64_t>> writes;  // chunk, offset (no fills)
    // The bytes stored for each chunk, grown to the furthest offset written.
    std::map<uint32_t, std::vector<uint8_t>> heads;
};

recording_stream *rec(stream *s) {
    return reinterpret_cast<recording_stream *>(s);
}

// Entries are positional. By their signatures, the lambdas are allocation, release, write and
// read; the null entries are unused here.
const stream_ops recording_ops = {
    nullptr,
    nullptr,
    [](stream *s, uint32_t *chunk) {
        *chunk = rec(s)->next++;
        return 0;
    },
    [](stream *, uint32_t) { return 0; },
    [](stream *s, uint32_t chunk, uint64_t offset, uint32_t length, const void *buffer, uint32_t) {
        // Writes of the shared zero chunk are dropped. Reads return zeros for unstored bytes, so
        // content is unchanged, and 897 chunks of fill need not be kept.
        if (buffer == get_zero_chunk_data()) {
            return 0;
        }
        rec(s)->writes.emplace_back(chunk, offset);
        auto &h = rec(s)->heads[chunk];
        if (h.size() < offset + length) {
            h.resize(offset + length);
        }
        std::memcpy(h.data() + offset, buffer, length);
        return 0;
    },
    [](stream *s, uint32_t chunk, uint64_t offset, uint32_t length, void *buffer, uint32_t) {
        auto &h = rec(s)->heads[chunk];
        // Zero first, then copy what is stored. For 4100 stored bytes, a read of 4096 at offset
        // 4096 copies 4 bytes and leaves the rest zero.
        std::memset(buffer, 0, length);
        if (offset < h.size()) {
            std::memcpy(buffer, h.data() + offset, std::min<uint64_t>(length, h.size() - offset));
        }
        return 0;
    },
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

TEST(DynamicObjHead, SecondPageIsStoredBeforeTheFirst) {
    recording_stream r;
    r.s.priv = nullptr;
    r.s.ops = &recording_ops;
    dynamic_obj *obj = nullptr;
    // The head sits at chunk 1000, away from the allocator's numbers, so the data chunks are 1 to
    // 897 in order.
    ASSERT_EQ(0, dynamic_obj_create(&obj, &r.s, 1000, 1, "long"));
    EXPECT_EQ(dynamic_obj_head_size(896), 4096u);
    // 512 + 4 × 896 = 4096 fits one page; one more entry gives 4100, which rounds to 8192.
    EXPECT_EQ(dynamic_obj_head_size(897), 8192u);
    ASSERT_EQ(0, dynamic_obj_expand(obj, 897 * kMiB));
    ASSERT_EQ(obj->count, 897u);
    ASSERT_GE(r.writes.size(), 2u);
    const auto last = r.writes[r.writes.size() - 1];
    const auto before = r.writes[r.writes.size() - 2];
    // The second page, holding the list's tail, is written before page 0. Page 0 carries the
    // count, so the longer list is not visible until its tail is stored.
    EXPECT_EQ(before, std::make_pair(1000u, uint64_t{4096}));
    EXPECT_EQ(last, std::make_pair(1000u, uint64_t{0}));
    dynamic_obj_close(obj);
    ASSERT_EQ(0, dynamic_obj_open(&obj, &r.s, 1000, "long"));
    EXPECT_EQ(obj->count, 897u);
    // The allocator handed out 1 to 897 in turn, so the last entry, read back from the second
    // page, is 897.
    EXPECT_EQ(obj->list[896], 897u);
    dynamic_obj_close(obj);
}

}  // namespace
