// Repositories whose chunk ring counts every whole MiB of the logical area
// (the rule the first formats used): the image is laid out here byte for byte,
// header, ring, object heads and data, without the code under test. It opens,
// its objects read back, the chunks reaching past the logical area are never
// handed out, and a ring of any third capacity is still refused.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "duduzez/compat/xmalloc.h"
#include "duduzez/file_stream/file_stream.h"
#include "duduzez/lib/dynamic_obj.h"
#include "storage/stream_fixture.h"
#include "support/loop_runner.h"

using namespace storage_test;

namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kImage = 64 * kMiB;
constexpr uint64_t kLogical = 8192;                   // logical area in the image
constexpr uint64_t kLogicalSize = kImage - kLogical;  // 64 MiB - 8192
constexpr uint64_t kWhole = kLogicalSize >> 20;       // 63: the first rule's count
constexpr uint64_t kUsable = 62;                      // chunks wholly in the area
constexpr uint64_t kChunkOffset = kMiB;               // ring area of 63 items, rounded

uint64_t chunk_at(uint64_t chunk) {
    return kLogical + kChunkOffset + chunk * kMiB;
}

uint8_t pattern(uint64_t object, uint64_t offset) {
    return static_cast<uint8_t>((offset * 131 + object * 7 + (offset >> 12)) & 0xFF);
}

// The stored ring as a list of fields; slots default to L[i] = R[i] = i.
struct ring_state {
    uint64_t capacity = kWhole;
    uint64_t lpos = 0;
    uint64_t rcount = 0;
    std::vector<uint64_t> free_list;  // in L order from lpos
};

struct object_spec {
    std::string name;
    uint32_t base;
    std::vector<uint32_t> chunks;
    uint64_t data_size;
};

// Writes the whole repository into the image file.
void lay_out(const Medium &m, const ring_state &ring, const std::vector<object_spec> &objects) {
    // Data-io header: signature, version bytes, type/kind/id 0, reserved 4096,
    // data size 0, sixteen arbitrary bytes, no descriptor, the marks, the CRC.
    std::vector<uint8_t> header(512, 0);
    memcpy(header.data(), "meta disk", 9);
    header[17] = 0x01;
    put_le32(header.data() + 28, 4096);
    for (int i = 0; i < 16; i++) {
        header[40 + i] = static_cast<uint8_t>(0x3C + 11 * i);
    }
    put_le32(header.data() + 440, 0x64736b);
    header[450] = 0xDA;
    put_le32(header.data() + 454, 2048);
    header[510] = 0x55;
    header[511] = 0x55;
    put_le32(header.data() + 504, reference_crc32(header.data(), 512));
    m.write_file(0, header.data(), header.size());

    const uint64_t n = ring.capacity;
    std::vector<uint8_t> image((48 + 16 * n + 4095) / 4096 * 4096, 0);
    put_le32(image.data(), 0x11223344);
    put_le32(image.data() + 4, 8);
    put_le64(image.data() + 8, n);
    put_le64(image.data() + 16, ring.lpos);
    put_le64(image.data() + 24, ring.free_list.size());
    put_le64(image.data() + 32, 0);
    put_le64(image.data() + 40, ring.rcount);
    for (uint64_t i = 0; i < n; i++) {
        put_le64(image.data() + 48 + 8 * i, i);
        put_le64(image.data() + 48 + 8 * n + 8 * i, i);
    }
    for (size_t i = 0; i < ring.free_list.size(); i++) {
        put_le64(image.data() + 48 + 8 * ((ring.lpos + i) % n), ring.free_list[i]);
    }
    m.write_file(kLogical, image.data(), image.size());

    for (size_t k = 0; k < objects.size(); k++) {
        const object_spec &o = objects[k];
        std::vector<uint8_t> head(4096, 0);
        memcpy(head.data(), o.name.c_str(), o.name.size());
        put_le32(head.data() + 64, o.base);
        put_le32(head.data() + 68, 1);
        put_le32(head.data() + 72, o.base);
        put_le64(head.data() + 80, o.data_size);
        put_le32(head.data() + 88, static_cast<uint32_t>(o.chunks.size()));
        put_le32(head.data() + 92, 1024);
        for (size_t i = 0; i < o.chunks.size(); i++) {
            put_le32(head.data() + 512 + 4 * i, o.chunks[i]);
        }
        m.write_file(chunk_at(o.base), head.data(), head.size());
        for (size_t i = 0; i < o.chunks.size(); i++) {
            // Only what lies inside the image: the first rule's last chunk
            // hangs past it.
            const uint64_t at = chunk_at(o.chunks[i]);
            const uint64_t length = std::min(kMiB, kImage - at);
            std::vector<uint8_t> data(length);
            for (uint64_t b = 0; b < length; b++) {
                data[b] = pattern(k, i * kMiB + b);
            }
            m.write_file(at, data.data(), data.size());
        }
    }
}

struct stream_stats {
    uint64_t total = 0, used = 0, free = 0;
};

stream_stats stats_of(stream *s) {
    stream_stats st;
    EXPECT_EQ(0, stream_get_stats(s, &st.total, &st.used, &st.free));
    return st;
}

struct aligned {
    explicit aligned(size_t n) : p(static_cast<uint8_t *>(xmalloc(n))) {}
    ~aligned() { xfree(p); }
    aligned(const aligned &) = delete;
    aligned &operator=(const aligned &) = delete;
    uint8_t *p;
};

class FirstRuleRingTest : public ::testing::Test {
  protected:
    FirstRuleRingTest() : medium_(medium_kind::file, kImage) {}

    void on_loop(const std::function<void(qevfs_mount_loop *)> &body) {
        ASSERT_EQ(0, qevfs_test::run_task(loop_.get(), body));
    }
    int open(stream **out) {
        return stream_init_qevfs_block_device_region(out, medium_.device(), "qevfs://image", 0,
                                                     kImage);
    }
    stream *open_ok() {
        stream *s = nullptr;
        EXPECT_EQ(0, open(&s));
        return s;
    }
    std::vector<uint8_t> stored_ring() const {
        return medium_.read_file(kLogical, (48 + 16 * kWhole + 4095) / 4096 * 4096);
    }

    qevfs_test::LoopHolder loop_;
    Medium medium_;
};

// Every chunk was taken once, chunks 5..61 were given back; chunk 62, which
// hangs 8192 bytes past the logical area and the image, belongs to an object.
const std::vector<object_spec> kObjects = {
    {"000001.sst", 1, {2, 3}, kMiB + kMiB / 2},
    {"000004.log", 4, {62}, kMiB - 8192},
};

ring_state all_taken_then_freed() {
    ring_state r;
    r.lpos = 0;
    for (uint64_t c = 5; c <= 61; c++) {
        r.free_list.push_back(c);
    }
    r.rcount = kWhole - r.free_list.size();
    return r;
}

TEST_F(FirstRuleRingTest, OpensListsAndReadsItsObjects) {
    lay_out(medium_, all_taken_then_freed(), kObjects);
    const std::vector<uint8_t> ring_before = stored_ring();
    on_loop([&](qevfs_mount_loop *) {
        stream *s = open_ok();
        ASSERT_NE(s, nullptr);
        stream_stats st = stats_of(s);
        EXPECT_EQ(st.total, kUsable);
        EXPECT_EQ(st.free, 57u);
        EXPECT_EQ(st.used, 5u);  // chunks 0..4; chunk 62 is outside the count
        aligned buf(kMiB);
        for (size_t k = 0; k < kObjects.size(); k++) {
            const object_spec &o = kObjects[k];
            SCOPED_TRACE(o.name);
            dynamic_obj *obj = nullptr;
            ASSERT_EQ(0, dynamic_obj_open(&obj, s, o.base, o.name.c_str()));
            EXPECT_EQ(dynamic_obj_get_data_size(obj), o.data_size);
            EXPECT_EQ(obj->count, o.chunks.size());
            for (uint64_t at = 0; at < o.data_size; at += kMiB / 2) {
                const uint32_t length = static_cast<uint32_t>(std::min(kMiB / 2, o.data_size - at));
                ASSERT_EQ(0, dynamic_obj_read(obj, at, length, buf.p));
                for (uint32_t b = 0; b < length; b += 997) {
                    ASSERT_EQ(buf.p[b], pattern(k, at + b)) << at + b;
                }
            }
            dynamic_obj_close(obj);
        }
        // The part of chunk 62 past the logical area (and the device) fails
        // cleanly; the part inside takes writes that stay.
        dynamic_obj *log = nullptr;
        ASSERT_EQ(0, dynamic_obj_open(&log, s, 4, "000004.log"));
        EXPECT_EQ(EIO, dynamic_obj_read(log, kMiB - 8192, 4096, buf.p));
        EXPECT_EQ(EIO, dynamic_obj_read(log, kMiB - 8192 - 4096, 8192, buf.p));
        EXPECT_EQ(EIO, dynamic_obj_write(log, kMiB - 4096, 4096, buf.p));
        EXPECT_EQ(EIO, stream_write_chunk(s, 62, kMiB - 1, 1, buf.p, 0));
        memset(buf.p, 0xC3, 4096);
        EXPECT_EQ(0, dynamic_obj_write(log, kMiB - 8192 - 4096, 4096, buf.p));
        dynamic_obj_close(log);
        stream_fini_qevfs_block_device(s);
    });
    // Opening, reading and failing transfers wrote nothing to the ring.
    EXPECT_EQ(stored_ring(), ring_before);
    std::vector<uint8_t> tail = medium_.read_file(chunk_at(62) + kMiB - 8192 - 4096, 4096);
    EXPECT_EQ(tail, std::vector<uint8_t>(4096, 0xC3));
}

TEST_F(FirstRuleRingTest, AllocationNeverHandsOutAnOverhangingChunk) {
    // Freshly formatted by the first rule, chunk 0 taken: chunk 62 is free, at
    // the tail of the free ring.
    ring_state fresh;
    fresh.lpos = 1;
    fresh.rcount = 1;
    for (uint64_t c = 1; c < kWhole; c++) {
        fresh.free_list.push_back(c);
    }
    lay_out(medium_, fresh, {});
    on_loop([&](qevfs_mount_loop *) {
        stream *s = open_ok();
        ASSERT_NE(s, nullptr);
        stream_stats st = stats_of(s);
        EXPECT_EQ(st.total, kUsable);
        EXPECT_EQ(st.used, 1u);
        EXPECT_EQ(st.free, kUsable - 1);
        std::vector<uint32_t> got;
        uint32_t chunk = 0;
        int err = 0;
        while ((err = stream_alloc_chunk(s, &chunk)) == 0) {
            got.push_back(chunk);
            ASSERT_LT(got.size(), kWhole);
        }
        EXPECT_EQ(err, -ENOSPC);
        ASSERT_EQ(got.size(), kUsable - 1);
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i], i + 1);
        }
        uint64_t pos = STREAM_APPEND;
        uint8_t byte = 1;
        EXPECT_EQ(ENOSPC, stream_write(s, &byte, &pos, 1));
        // A freed chunk comes back; chunk 62, now at the head, is passed over.
        ASSERT_EQ(0, stream_free_chunk(s, 10));
        ASSERT_EQ(0, stream_alloc_chunk(s, &chunk));
        EXPECT_EQ(chunk, 10u);
        EXPECT_EQ(-ENOSPC, stream_alloc_chunk(s, &chunk));
        st = stats_of(s);
        EXPECT_EQ(st.used, kUsable);
        EXPECT_EQ(st.free, 0u);
        stream_fini_qevfs_block_device(s);
        // The stored ring keeps the first rule's capacity and opens again with
        // the same counts.
        s = open_ok();
        ASSERT_NE(s, nullptr);
        st = stats_of(s);
        EXPECT_EQ(st.total, kUsable);
        EXPECT_EQ(st.used, kUsable);
        EXPECT_EQ(-ENOSPC, stream_alloc_chunk(s, &chunk));
        ASSERT_EQ(0, stream_free_chunk(s, 7));
        ASSERT_EQ(0, stream_alloc_chunk(s, &chunk));
        EXPECT_EQ(chunk, 7u);
        stream_fini_qevfs_block_device(s);
    });
    std::vector<uint8_t> ring = stored_ring();
    EXPECT_EQ(le64(ring.data() + 8), kWhole);
    EXPECT_EQ(le64(ring.data() + 24) + le64(ring.data() + 40), kWhole);
}

// An object in an overhanging chunk, once deleted, gives the chunk back to a
// free list that never hands it out.
TEST_F(FirstRuleRingTest, FreedOverhangingChunkStaysOutOfUse) {
    lay_out(medium_, all_taken_then_freed(), kObjects);
    on_loop([&](qevfs_mount_loop *) {
        stream *s = open_ok();
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(0, dynamic_obj_remove(s, 4, "000004.log"));
        stream_stats st = stats_of(s);
        EXPECT_EQ(st.free, 58u);  // 5..61 and the base chunk 4
        std::set<uint32_t> got;
        uint32_t chunk = 0;
        while (stream_alloc_chunk(s, &chunk) == 0) {
            EXPECT_LT(chunk, kUsable);
            EXPECT_TRUE(got.insert(chunk).second) << chunk;
        }
        EXPECT_EQ(got.size(), 58u);
        stream_fini_qevfs_block_device(s);
    });
}

// Our own count still formats; the first rule's count opens; anything else,
// even with counts that add up, is damage.
TEST_F(FirstRuleRingTest, OtherCapacitiesAreRefused) {
    struct capacity_case {
        uint64_t capacity;
        int expected;
    };
    const capacity_case cases[] = {
        {kWhole, 0}, {kUsable, 0}, {kUsable - 1, EBADMSG}, {kWhole + 1, EBADMSG}, {1, EBADMSG},
    };
    for (const capacity_case &c : cases) {
        SCOPED_TRACE(c.capacity);
        ring_state r;
        r.capacity = c.capacity;
        r.lpos = 0;
        r.rcount = 1;
        for (uint64_t i = 1; i < c.capacity; i++) {
            r.free_list.push_back(i);
        }
        lay_out(medium_, r, {});
        on_loop([&](qevfs_mount_loop *) {
            stream *s = reinterpret_cast<stream *>(0x1);
            EXPECT_EQ(c.expected, open(&s));
            if (c.expected == 0) {
                EXPECT_EQ(stats_of(s).total, kUsable);
            } else {
                EXPECT_EQ(s, nullptr);
            }
            stream_fini_qevfs_block_device(s);
        });
    }
    // A new format keeps our count.
    on_loop([&](qevfs_mount_loop *) {
        stream *s = nullptr;
        ASSERT_EQ(0, stream_create_qevfs_block_device_region(&s, medium_.device(), "qevfs://image",
                                                             0, kImage));
        stream_fini_qevfs_block_device(s);
    });
    EXPECT_EQ(le64(stored_ring().data() + 8), kUsable);
}

}  // namespace
