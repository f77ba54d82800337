// The file stream on a mount loop over sparse image files, plain and under the
// XTS device: layout, chunk allocation, chunk data, appends, damaged rings.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include "duduzez/compat/xmalloc.h"
#include "duduzez/file_stream/file_stream.h"
#include "duduzez/lib/dring.h"
#include "duduzez/stream/data_io.h"
#include "storage/stream_fixture.h"
#include "support/loop_runner.h"

using namespace storage_test;

namespace {

// One mebibyte, the chunk size used by every stream in these tests; chunk c of a stream starts at
// chunk_offset + c * kMiB in the logical area.
constexpr uint64_t kMiB = 1048576;
// Every FileStreamTest medium is this size, so create() formats a 64 MiB region starting at offset
// 0.
constexpr uint64_t kImage = 64 * kMiB;
// A 64 MiB region: logical area 64 MiB - 8192, ring area 1 MiB, so 62 whole
// chunks fit behind the ring.
constexpr uint64_t kChunks = 62;

// Allocates n + 4096 bytes, so a pointer moved a few bytes past p still has n usable bytes. The
// tests use this for the unaligned-buffer cases (p + 1, p + 2). Copying is deleted so the block is
// freed exactly once.
struct aligned {
    explicit aligned(size_t n) : p(static_cast<uint8_t *>(xmalloc(n + 4096))) {}
    ~aligned() { xfree(p); }
    aligned(const aligned &) = delete;
    aligned &operator=(const aligned &) = delete;
    uint8_t *p;
};

// Three chunk counters, in the order stream_get_stats fills them. Every test here expects total ==
// used + free.
struct stats {
    uint64_t total = 0, used = 0, free = 0;
};

// A failing stream_get_stats is recorded as a non-fatal failure, so the test keeps running with
// whatever the struct then holds.
stats stats_of(stream *s) {
    stats st;
    EXPECT_EQ(0, stream_get_stats(s, &st.total, &st.used, &st.free));
    return st;
}

TEST(FileStreamLayout, CountsOnlyChunksThatFitBehindTheRing) {
    struct layout_case {
        uint64_t logical;
        uint64_t chunk_offset;
        uint32_t chunks;
    };
    // Each row gives a logical size, the expected start of the first chunk and the largest chunk
    // count that fits. Trace for the first row: 1 MiB + 62 MiB = 63 MiB fits in 64 MiB - 8192, but
    // 63 chunks would end at 64 MiB. For {2 MiB - 4096}, one chunk would end at 2 MiB, past the
    // area, so the count is 0.
    const layout_case cases[] = {
        {64 * kMiB - 8192, kMiB, 62},
        {kMiB, kMiB, 0},
        {2 * kMiB - 4096, kMiB, 0},
        {2 * kMiB, kMiB, 1},
        // 1 TiB: the ring needs 25 MiB; counting the whole area would leave the
        // last 25 chunks hanging past its end.
        {(1ull << 40) - 8192, 25 * kMiB, 1048550},
    };
    for (const layout_case &c : cases) {
        uint64_t offset = 0;
        uint32_t n = 0;
        file_stream_layout(c.logical, &offset, &n);
        EXPECT_EQ(offset, c.chunk_offset) << c.logical;
        EXPECT_EQ(n, c.chunks) << c.logical;
    }
    // A fixed seed keeps the 2000 random sizes reproducible between runs.
    std::mt19937_64 rng(3);
    for (int i = 0; i < 2000; i++) {
        // Logical sizes below 16 TiB, rounded down to a multiple of 4096.
        const uint64_t logical = (rng() % (1ull << 44)) & ~uint64_t{4095};
        uint64_t offset = 0;
        uint32_t n = 0;
        file_stream_layout(logical, &offset, &n);
        ASSERT_EQ(offset % kMiB, 0u);
        if (n > 0) {
            // A ring of n 8-byte items must end before the first chunk begins, and the last chunk
            // must end inside the logical area.
            ASSERT_LE(dring_size(8, n), offset) << logical;
            ASSERT_LE(offset + n * kMiB, logical) << logical;
        }
        // The count is maximal: one more chunk would pass the logical end. This also holds when n
        // is 0, so a region too small for any chunk is checked too.
        ASSERT_GT(offset + (uint64_t{n} + 1) * kMiB, logical) << logical;
    }
}

// Runs each test once on the plain image file and once under the XTS device, each time on a fresh
// kImage-sized medium. loop_ is declared before medium_, so it is built first and destroyed last.
class FileStreamTest : public ::testing::TestWithParam<medium_kind> {
  protected:
    FileStreamTest() : medium_(GetParam(), kImage) {}

    // The body runs as a task on loop_. The ASSERT ends only this helper, so the calling test
    // carries on after a failed run.
    void on_loop(const std::function<void(qevfs_mount_loop *)> &body) {
        ASSERT_EQ(0, qevfs_test::run_task(loop_.get(), body));
    }

    // Formats the whole medium as a new region. Callers that need the stream ASSERT it is
    // non-null, because a failed format is only an EXPECT here.
    stream *create() {
        stream *s = nullptr;
        EXPECT_EQ(0, stream_create_qevfs_block_device_region(&s, medium_.device(), "qevfs://image",
                                                             0, kImage));
        return s;
    }

    // Opens an already formatted region and returns the raw result, so tests can check error codes
    // such as -EBADMSG.
    int open(stream **out) {
        return stream_init_qevfs_block_device_region(out, medium_.device(), "qevfs://image", 0,
                                                     kImage);
    }

    // Finalises s before opening again, so the returned stream sees only what was written back to
    // the device. The old pointer must not be used after this call.
    stream *reopen(stream *s) {
        stream_fini_qevfs_block_device(s);
        stream *again = nullptr;
        EXPECT_EQ(0, open(&again));
        return again;
    }

    // Logical byte 0 of the disk in the image file (the plain image only).
    static constexpr uint64_t kLogical = 8192;

    qevfs_test::LoopHolder loop_;
    Medium medium_;
};

// A fresh format of the 64 MiB region gives 62 free chunks, epoch 0 and a ready stream. The first
// allocation then returns chunk 0.
TEST_P(FileStreamTest, FormatOfA64MiBRegion) {
    on_loop([&](qevfs_mount_loop *) {
        stream *s = create();
        ASSERT_NE(s, nullptr);
        // priv of a region stream is its data_io_disk.
        auto *disk = static_cast<data_io_disk *>(s->priv);
        EXPECT_EQ(disk->logical_size, kImage - 8192);
        EXPECT_EQ(disk->stream_state.chunk_offset, kMiB);
        stats st = stats_of(s);
        EXPECT_EQ(st.total, kChunks);
        EXPECT_EQ(st.used, 0u);
        EXPECT_EQ(st.free, kChunks);
        EXPECT_EQ(stream_is_ready(s), 1);
        EXPECT_EQ(stream_get_epoch(s), 0);
        // The capacity is the whole logical size, not 62 * kMiB.
        EXPECT_EQ(file_stream_capacity(s), kImage - 8192);
        // Starts at 99 so the check below proves the call wrote chunk 0.
        uint32_t chunk = 99;
        EXPECT_EQ(0, stream_alloc_chunk(s, &chunk));
        EXPECT_EQ(chunk, 0u);
        stream_fini_qevfs_block_device(s);
    });
    // Read after the loop task has finished, so the header is checked as stored in the image file.
    parsed_header h = parse_header(medium_.read_file(0, 512).data());
    EXPECT_EQ(h.signature, "meta disk");
    EXPECT_EQ(h.reserved, 4096u);
    EXPECT_TRUE(h.crc_ok);
    // kLogical only holds for the plain image, so the raw ring bytes are checked only there. The
    // field offsets below are those the test reads: magic at 0, item size at 4, capacity at 8,
    // then the counters, then the L slots from byte 48 and the R slots after capacity L slots.
    if (GetParam() == medium_kind::file) {
        // The stored ring, read without the ring code: chunk 0 taken.
        std::vector<uint8_t> ring = medium_.read_file(kLogical, 4096);
        EXPECT_EQ(le32(ring.data()), 0x11223344u);
        EXPECT_EQ(le32(ring.data() + 4), 8u);
        EXPECT_EQ(le64(ring.data() + 8), kChunks);
        EXPECT_EQ(le64(ring.data() + 16), 1u);                // lpos
        EXPECT_EQ(le64(ring.data() + 24), kChunks - 1);       // lcount
        EXPECT_EQ(le64(ring.data() + 40), 1u);                // rcount
        // Slot 1 of L holds chunk 1, the next chunk to hand out. R[0] sits right after the 62 L
        // slots.
        EXPECT_EQ(le64(ring.data() + 48 + 8), 1u);            // L[1]
        EXPECT_EQ(le64(ring.data() + 48 + 8 * kChunks), 0u);  // R[0]
    }
}

TEST_P(FileStreamTest, AllocationOrderAndFifoReuseAcrossReopen) {
    on_loop([&](qevfs_mount_loop *) {
        stream *s = create();
        // A fresh stream hands out chunks 0, 1, 2, ... in order.
        for (uint32_t want = 0; want < 8; want++) {
            uint32_t chunk = 0;
            ASSERT_EQ(0, stream_alloc_chunk(s, &chunk));
            EXPECT_EQ(chunk, want);
        }
        // The order of these two frees is what the FIFO check at the end relies on.
        EXPECT_EQ(0, stream_free_chunk(s, 5));
        EXPECT_EQ(0, stream_free_chunk(s, 3));
        s = reopen(s);
        ASSERT_NE(s, nullptr);
        // Six chunks are in use after the reopen (eight allocated, two freed), so the frees were
        // stored. The loop below then takes the 54 chunks never used, 8 to 61, before any freed
        // one comes back.
        stats st = stats_of(s);
        EXPECT_EQ(st.total, kChunks);
        EXPECT_EQ(st.used, 6u);
        EXPECT_EQ(st.free, kChunks - 6);
        // Never-used chunks first, in order, then the freed ones in the order
        // they were freed.
        for (uint32_t want = 8; want < kChunks; want++) {
            uint32_t chunk = 0;
            ASSERT_EQ(0, stream_alloc_chunk(s, &chunk));
            ASSERT_EQ(chunk, want);
        }
        // After another reopen, only the freed chunks are left: 5 comes out before 3, the order in
        // which they were freed.
        s = reopen(s);
        uint32_t chunk = 0;
        EXPECT_EQ(0, stream_alloc_chunk(s, &chunk));
        EXPECT_EQ(chunk, 5u);
        EXPECT_EQ(0, stream_alloc_chunk(s, &chunk));
        EXPECT_EQ(chunk, 3u);
        stream_fini_qevfs_block_device(s);
    });
}

TEST_P(FileStreamTest, FullStreamGivesEnospcCleanly) {
    on_loop([&](qevfs_mount_loop *) {
        stream *s = create();
        uint32_t chunk = 0;
        // Takes all 62 chunks, leaving free at 0.
        for (uint64_t i = 0; i < kChunks; i++) {
            ASSERT_EQ(0, stream_alloc_chunk(s, &chunk));
        }
        // stream_alloc_chunk reports a full stream as a negative errno.
        EXPECT_EQ(-ENOSPC, stream_alloc_chunk(s, &chunk));
        uint64_t position = STREAM_APPEND;
        uint8_t byte = 1;
        // stream_write returns ENOSPC as a positive value and leaves the append marker in position
        // unchanged.
        EXPECT_EQ(ENOSPC, stream_write(s, &byte, &position, 1));
        EXPECT_EQ(position, STREAM_APPEND);
        stats st = stats_of(s);
        EXPECT_EQ(st.used, kChunks);
        EXPECT_EQ(st.free, 0u);
        // Fullness is read back from the stored ring. Freeing one chunk makes that exact chunk the
        // next allocation.
        s = reopen(s);
        EXPECT_EQ(-ENOSPC, stream_alloc_chunk(s, &chunk));
        EXPECT_EQ(0, stream_free_chunk(s, 17));
        EXPECT_EQ(0, stream_alloc_chunk(s, &chunk));
        EXPECT_EQ(chunk, 17u);
        stream_fini_qevfs_block_device(s);
    });
}

// Chunk c sits at logical chunk_offset + c MiB, wholly inside the logical area
// (the last chunk's last byte included), and its data survive a reopen.
TEST_P(FileStreamTest, ChunkDataLandsInPlaceAndSurvivesReopen) {
    // The value depends on the chunk, the byte offset and the 4096-byte page (i >> 12). A byte
    // placed in the wrong chunk, at the wrong offset or in a swapped page shows up as a mismatch.
    auto pattern = [](uint32_t chunk, uint64_t i) {
        return static_cast<uint8_t>((chunk * 31 + i * 7 + (i >> 12)) & 0xFF);
    };
    // Each piece is {offset, length} within a chunk: the first page, the 64 KiB after it, the last
    // page (ending at the chunk's last byte), and an unaligned 5000-byte run at 777.
    const uint32_t pieces[][2] = {{0, 4096}, {4096, 65536}, {1048576 - 4096, 4096}, {777, 5000}};
    on_loop([&](qevfs_mount_loop *) {
        stream *s = create();
        aligned buf(kMiB);
        for (uint32_t c = 0; c < kChunks; c++) {
            uint32_t chunk = 0;
            ASSERT_EQ(0, stream_alloc_chunk(s, &chunk));
            for (const auto &piece : pieces) {
                // c % 3 moves the source by 0, 1 or 2 bytes. The extra 4096 bytes in aligned keep
                // the largest piece inside the buffer.
                uint8_t *data = buf.p + (c % 3);  // aligned and unaligned buffers
                for (uint32_t i = 0; i < piece[1]; i++) {
                    data[i] = pattern(chunk, piece[0] + i);
                }
                ASSERT_EQ(0, stream_write_chunk(s, chunk, piece[0], piece[1], data, 0));
            }
        }
        s = reopen(s);
        for (uint32_t c = 0; c < kChunks; c++) {
            for (const auto &piece : pieces) {
                uint8_t *data = buf.p + 1;
                // Reads into buf.p + 1, so every read uses an unaligned destination.
                ASSERT_EQ(0, stream_read_chunk(s, c, piece[0], piece[1], data, 1));
                for (uint32_t i = 0; i < piece[1]; i++) {
                    ASSERT_EQ(data[i], pattern(c, piece[0] + i)) << c << " " << piece[0] + i;
                }
            }
        }
        stream_fini_qevfs_block_device(s);
    });
    if (GetParam() == medium_kind::file) {
        const uint32_t c = kChunks - 1;
        // The last chunk's final page, found in the file at kLogical + chunk_offset + c MiB +
        // (kMiB - 4096). This proves chunk placement without using the stream code.
        std::vector<uint8_t> tail =
            medium_.read_file(kLogical + kMiB + c * kMiB + kMiB - 4096, 4096);
        for (uint32_t i = 0; i < 4096; i++) {
            ASSERT_EQ(tail[i], pattern(c, kMiB - 4096 + i));
        }
        // 8192 + 1 MiB + 62 MiB = 63 MiB + 8192, so the last chunk ends inside the 64 MiB image
        // file.
        EXPECT_EQ(kLogical + kMiB + kChunks * kMiB, kImage - kMiB + 8192);
    }
}

TEST_P(FileStreamTest, AppendWritesFillChunksInOrder) {
    on_loop([&](qevfs_mount_loop *) {
        stream *s = create();
        uint32_t first = 0;
        // Chunk 0 is taken first, so the appends below start in chunk 1.
        ASSERT_EQ(0, stream_alloc_chunk(s, &first));  // chunk 0, as the plugin does
        std::vector<uint8_t> a(600 * 1024, 0xA1), b(600 * 1024, 0xB2), c(400 * 1024, 0xC3);
        uint64_t pa = STREAM_APPEND, pb = STREAM_APPEND, pc = STREAM_APPEND;
        // Each append returns its stream position, chunk * kMiB + offset. a (600 KiB) starts chunk
        // 1 at 1 MiB. b does not fit in chunk 1's remaining 424 KiB, so it starts chunk 2 at 2
        // MiB. c (400 KiB) fits after b, at 2 MiB + 600 KiB, since 600 + 400 KiB is at most 1024
        // KiB.
        ASSERT_EQ(0, stream_write(s, a.data(), &pa, static_cast<uint32_t>(a.size())));
        ASSERT_EQ(0, stream_write(s, b.data(), &pb, static_cast<uint32_t>(b.size())));
        ASSERT_EQ(0, stream_write(s, c.data(), &pc, static_cast<uint32_t>(c.size())));
        EXPECT_EQ(pa, 1 * kMiB);
        EXPECT_EQ(pb, 2 * kMiB);
        EXPECT_EQ(pc, 2 * kMiB + 600 * 1024);
        std::vector<uint8_t> back(600 * 1024);
        ASSERT_EQ(0, stream_read(s, back.data(), pa, static_cast<uint32_t>(a.size())));
        EXPECT_EQ(back, a);
        ASSERT_EQ(0, stream_read(s, back.data(), pc, static_cast<uint32_t>(c.size())));
        EXPECT_TRUE(std::equal(c.begin(), c.end(), back.begin()));
        // Chunk 2 offset 0 is b's first byte, so appends land at chunk-relative offsets.
        ASSERT_EQ(0, stream_read_chunk(s, 2, 0, 4096, back.data(), 0));
        EXPECT_EQ(back[0], 0xB2);
        // A positional write goes where it says.
        uint64_t pos = 3 * kMiB + 5;
        // 3 * kMiB + 5 is chunk 3, offset 5. The write succeeds although chunk 3 was never
        // allocated, and used stays 3 below.
        uint8_t byte = 0x5A;
        ASSERT_EQ(0, stream_write(s, &byte, &pos, 1));
        EXPECT_EQ(pos, 3 * kMiB + 5);
        ASSERT_EQ(0, stream_read_chunk(s, 3, 5, 1, back.data(), 0));
        EXPECT_EQ(back[0], 0x5A);
        // An append larger than a chunk would run into the next one.
        std::vector<uint8_t> big(kMiB + 1);
        uint64_t pbig = STREAM_APPEND;
        // An append of kMiB + 1 bytes is refused with positive EINVAL. No chunk is taken for it:
        // used stays at 3 (chunks 0, 1 and 2).
        EXPECT_EQ(EINVAL, stream_write(s, big.data(), &pbig, static_cast<uint32_t>(big.size())));
        stats st = stats_of(s);
        EXPECT_EQ(st.used, 3u);
        stream_fini_qevfs_block_device(s);
    });
}

// Requests only damaged data above could make leave the ring as it was.
TEST_P(FileStreamTest, InvalidChunkRequestsLeaveTheRingAlone) {
    on_loop([&](qevfs_mount_loop *) {
        stream *s = create();
        // Freeing with nothing in use returns -1, not an errno.
        EXPECT_EQ(-1, stream_free_chunk(s, 5));  // nothing is in use yet
        uint32_t chunk = 0;
        ASSERT_EQ(0, stream_alloc_chunk(s, &chunk));
        ASSERT_EQ(0, stream_alloc_chunk(s, &chunk));
        stats before = stats_of(s);
        // Chunk 0 is allocated, but freeing it gets positive EINVAL, the same result as the
        // out-of-range numbers kChunks and UINT32_MAX. Only chunk 1's free succeeds, and the used
        // count drops by exactly one.
        EXPECT_EQ(EINVAL, stream_free_chunk(s, 0));
        EXPECT_EQ(EINVAL, stream_free_chunk(s, kChunks));
        EXPECT_EQ(EINVAL, stream_free_chunk(s, UINT32_MAX));
        // In-range chunks that are not in use give -EINVAL, whether never allocated or already
        // freed.
        EXPECT_EQ(-EINVAL, stream_free_chunk(s, 9));  // never allocated
        EXPECT_EQ(0, stream_free_chunk(s, 1));
        EXPECT_EQ(-EINVAL, stream_free_chunk(s, 1));  // already free
        stats after = stats_of(s);
        EXPECT_EQ(after.used, before.used - 1);
        uint8_t buf[16] = {};
        EXPECT_EQ(-1, stream_write_chunk(s, kChunks, 0, 1, buf, 0));
        EXPECT_EQ(-1, stream_read_chunk(s, kChunks, 0, 1, buf, 0));
        // kMiB - 8 + 16 runs 8 bytes past the chunk end.
        EXPECT_EQ(-1, stream_write_chunk(s, 1, kMiB - 8, 16, buf, 0));
        // UINT64_MAX - 4 + 16 wraps around 64 bits. The range must be refused, not wrapped to a
        // small offset.
        EXPECT_EQ(-1, stream_read_chunk(s, 1, UINT64_MAX - 4, 16, buf, 0));
        // A position far past the logical area is refused with -1.
        uint64_t pos = UINT64_MAX - 1;
        EXPECT_EQ(-1, stream_write(s, buf, &pos, 1));
        stream_fini_qevfs_block_device(s);
    });
}

// A chunk transfer ends at the chunk's last byte: one byte more would land in
// the next chunk, which belongs to someone else.
TEST_P(FileStreamTest, ChunkRangesStopAtTheChunkEnd) {
    on_loop([&](qevfs_mount_loop *) {
        stream *s = create();
        uint32_t chunk = 0;
        // Takes chunks 0, 1 and 2. Chunk 1 is the target and chunk 2 its neighbour.
        for (int i = 0; i < 3; i++) {
            ASSERT_EQ(0, stream_alloc_chunk(s, &chunk));
        }
        aligned next(4096);
        // 0x77 marks chunk 2's first page. If a write to chunk 1 overran, the 0x11 fill would
        // replace it.
        memset(next.p, 0x77, 4096);
        ASSERT_EQ(0, stream_write_chunk(s, 2, 0, 4096, next.p, 0));
        struct range_case {
            uint64_t offset;
            uint32_t length;
            int expected;
        };
        // Each row is {offset, length, result} in chunk 1. A range passes only if offset + length
        // is at most kMiB. Zero length at kMiB + 1 fails because the offset itself is past the
        // end, and {1, kMiB} fails by one byte.
        const range_case cases[] = {
            {kMiB - 1, 1, 0},        {0, kMiB, 0},      {kMiB - 4096, 4096, 0},
            {kMiB - 1, 2, -1},       {kMiB, 1, -1},     {0, kMiB + 1, -1},
            {kMiB - 4096, 4097, -1}, {kMiB + 1, 0, -1}, {1, kMiB, -1},
        };
        // Large enough for the longest length tried, kMiB + 4096.
        std::vector<uint8_t> data(kMiB + 4096, 0x11);
        for (const range_case &c : cases) {
            SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length);
            EXPECT_EQ(c.expected, stream_write_chunk(s, 1, c.offset, c.length, data.data(), 0));
            EXPECT_EQ(c.expected, stream_read_chunk(s, 1, c.offset, c.length, data.data(), 0));
        }
        ASSERT_EQ(0, stream_read_chunk(s, 2, 0, 4096, next.p, 0));
        EXPECT_EQ(next.p[0], 0x77) << "a write into chunk 1 reached chunk 2";
        stream_fini_qevfs_block_device(s);
    });
}

TEST_P(FileStreamTest, UnformattedRegionFailsToOpen) {
    on_loop([&](qevfs_mount_loop *) {
        // The pointer starts non-null, so the check shows that a failed open sets it to nullptr.
        stream *s = reinterpret_cast<stream *>(0x1);
        EXPECT_EQ(-EBADMSG, open(&s));
        EXPECT_EQ(s, nullptr);
        EXPECT_EQ(EINVAL,
                  stream_init_qevfs_block_device_region(nullptr, medium_.device(), "x", 0, kImage));
        // A null out pointer and a null device each give positive EINVAL, unlike the negative
        // -EBADMSG above.
        EXPECT_EQ(EINVAL, stream_init_qevfs_block_device_region(&s, nullptr, "x", 0, kImage));
        // An unaligned region never gets a disk.
        EXPECT_EQ(EINVAL,
                  stream_create_qevfs_block_device_region(&s, medium_.device(), "x", 0, 100));
    });
}

// A stream found by disk name alone needs a driver that keeps named disks;
// "sched" reaches a disk only through a bound region, so both forms fail with
// its -ENODEV and hand out nothing.
TEST_P(FileStreamTest, NamedDiskWithoutARegionIsRefused) {
    // Both pointers start non-null, so the checks below show that each failing call sets them to
    // nullptr.
    on_loop([&](qevfs_mount_loop *) {
        data_io_disk *disk = reinterpret_cast<data_io_disk *>(0x1);
        EXPECT_EQ(-ENODEV, file_stream_init(&disk, "qevfs://named"));
        EXPECT_EQ(nullptr, disk);
        stream *s = reinterpret_cast<stream *>(0x1);
        EXPECT_EQ(-ENODEV, stream_init_file_stream(&s, "qevfs://named"));
        EXPECT_EQ(nullptr, s);
        // Null arguments give positive EINVAL, not -ENODEV.
        EXPECT_EQ(EINVAL, file_stream_init(nullptr, "x"));
        EXPECT_EQ(EINVAL, file_stream_init(&disk, nullptr));
        EXPECT_EQ(EINVAL, stream_init_file_stream(nullptr, "x"));
        // The fixture's region was not touched: still unformatted.
        EXPECT_EQ(-EBADMSG, open(&s));
    });
}

TEST_P(FileStreamTest, RegionTooSmallForOneChunkIsRefused) {
    on_loop([&](qevfs_mount_loop *) {
        stream *s = nullptr;
        // 2 MiB leaves a 2 MiB - 8192 logical area: after the 1 MiB chunk offset, less than one
        // chunk, so ENOSPC and no stream. With 8192 more, the logical area is exactly 2 MiB, one
        // chunk, matching the {2 MiB, 1 MiB, 1} layout row. The name may be nullptr.
        EXPECT_EQ(ENOSPC, stream_create_qevfs_block_device_region(&s, medium_.device(), nullptr, 0,
                                                                  2 * kMiB));
        EXPECT_EQ(s, nullptr);
        EXPECT_EQ(0, stream_create_qevfs_block_device_region(&s, medium_.device(), nullptr, 0,
                                                             2 * kMiB + 8192));
        EXPECT_EQ(stats_of(s).total, 1u);
        stream_fini_qevfs_block_device(s);
    });
}

TEST_P(FileStreamTest, EncryptedFormatStoresTheDescriptor) {
    on_loop([&](qevfs_mount_loop *) {
        stream *s = nullptr;
        // This call takes the descriptor where the plain form takes an offset. The plain open then
        // reads the stored header with flags set to 1.
        ASSERT_EQ(0, stream_create_encrypted_qevfs_block_device_region(
                         &s, medium_.device(), "qevfs://image", medium_.descriptor(), kImage));
        stream_fini_qevfs_block_device(s);
        ASSERT_EQ(0, open(&s));
        EXPECT_EQ(static_cast<data_io_disk *>(s->priv)->header_flags, 1);
        stream_fini_qevfs_block_device(s);
    });
    parsed_header h = parse_header(medium_.read_file(0, 512).data());
    EXPECT_EQ(h.flags, 1);
    // The header stores the 64-byte descriptor verbatim, with a CRC that still checks.
    EXPECT_EQ(0, memcmp(h.descriptor, medium_.descriptor(), 64));
    EXPECT_TRUE(h.crc_ok);
}

// A failed ring write-back is reported by the call that caused it; the stored
// ring keeps its previous state.
TEST_P(FileStreamTest, RingWriteBackFailureKeepsTheStoredRing) {
    on_loop([&](qevfs_mount_loop *) {
        stream *s = create();
        uint32_t chunk = 0;
        ASSERT_EQ(0, stream_alloc_chunk(s, &chunk));
        // With the counter set this way, the next allocation's ring write-back fails and the call
        // returns -EIO.
        medium_.counter()->fail_write_in = 0;
        EXPECT_EQ(-EIO, stream_alloc_chunk(s, &chunk));
        // After reopen only the first allocation is stored, and chunk 1, which the failed call
        // could have taken, is handed out next.
        s = reopen(s);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(stats_of(s).used, 1u);
        ASSERT_EQ(0, stream_alloc_chunk(s, &chunk));
        EXPECT_EQ(chunk, 1u);
        stream_fini_qevfs_block_device(s);
    });
}

TEST_P(FileStreamTest, ChunksOnlyFromTheBoundLoop) {
    stream *s = nullptr;
    // The stream is created and bound while running on loop_.
    on_loop([&](qevfs_mount_loop *) { s = create(); });
    ASSERT_NE(s, nullptr);
    uint8_t buf[64] = {};
    // Called from the test thread, outside any loop task, a chunk read gives -EINVAL.
    EXPECT_EQ(-EINVAL, stream_read_chunk(s, 0, 0, 64, buf, 0));
    qevfs_test::LoopHolder other;
    ASSERT_EQ(0, qevfs_test::run_task(other.get(), [&](qevfs_mount_loop *) {
                  // From a different loop, reads and writes give -EXDEV.
                  EXPECT_EQ(-EXDEV, stream_read_chunk(s, 0, 0, 64, buf, 0));
                  EXPECT_EQ(-EXDEV, stream_write_chunk(s, 0, 0, 64, buf, 0));
              }));
    on_loop([&](qevfs_mount_loop *) {
        EXPECT_EQ(0, stream_read_chunk(s, 0, 0, 64, buf, 0));
        // Back on its own loop the stream works again, and it is finalised there.
        stream_fini_qevfs_block_device(s);
    });
}

// Every ring change is written back as whole 4096-byte pages at their own
// place: a ring whose used slots share the header's page costs one device
// write per allocation, a larger one two (the slot's page, then the header).
TEST_P(FileStreamTest, RingChangesWriteOnlyTheTouchedPages) {
    // The 62-chunk ring needs 48 + 16 * 62 = 1040 bytes, inside one page with its header, so one
    // allocation is one write.
    on_loop([&](qevfs_mount_loop *) {
        stream *s = create();
        counting_device *c = medium_.counter();
        uint32_t chunk = 0;
        c->writes = 0;
        ASSERT_EQ(0, stream_alloc_chunk(s, &chunk));
        EXPECT_EQ(c->writes, 1u);
        stream_fini_qevfs_block_device(s);
    });
    // A 1 GiB medium, created outside any loop task.
    Medium large(GetParam(), 1024 * kMiB);
    on_loop([&](qevfs_mount_loop *) {
        stream *s = nullptr;
        ASSERT_EQ(0, stream_create_qevfs_block_device_region(&s, large.device(), nullptr, 0,
                                                             1024 * kMiB));
        // 1 MiB + 1022 MiB fits in 1024 MiB - 8192, but 1023 chunks would not. The ring is then 48
        // + 16 * 1022 = 16400 bytes over several pages.
        EXPECT_EQ(stats_of(s).total, 1022u);
        counting_device *c = large.counter();
        uint32_t chunk = 0;
        for (uint32_t want = 0; want < 3; want++) {
            c->writes = 0;
            // The R slots begin at byte 48 + 8 * 1022 = 8224, past the header's page, so each
            // allocation writes that page and then the header page.
            ASSERT_EQ(0, stream_alloc_chunk(s, &chunk));
            EXPECT_EQ(chunk, want);
            EXPECT_EQ(c->writes, 2u);
        }
        c->writes = 0;
        ASSERT_EQ(0, stream_free_chunk(s, 1));
        EXPECT_EQ(c->writes, 1u);  // L slot 0 shares the header's page
        stream_fini_qevfs_block_device(s);
    });
    if (GetParam() == medium_kind::file) {
        const uint64_t n = 1022;
        // Reads the whole ring, 48 bytes plus 1022 L slots and 1022 R slots.
        std::vector<uint8_t> ring = large.read_file(kLogical, 48 + 16 * n);
        EXPECT_EQ(le64(ring.data() + 8), n);
        EXPECT_EQ(le64(ring.data() + 16), 3u);               // lpos
        EXPECT_EQ(le64(ring.data() + 24), n - 2);            // lcount
        EXPECT_EQ(le64(ring.data() + 40), 2u);               // rcount
        // Three chunks taken and one freed gives lpos 3 and 1022 - 3 + 1 = 1020 (n - 2) free. The
        // freed chunk is queued at L slot (3 + 1019) mod 1022 = 0.
        EXPECT_EQ(le64(ring.data() + 48), 1u);               // the freed chunk, at L slot 0
        EXPECT_EQ(le64(ring.data() + 48 + 8 * n + 8), 1u);   // R[1]
        EXPECT_EQ(le64(ring.data() + 48 + 8 * n + 16), 2u);  // R[2], beyond the count
    }
}

// Test names carry medium_name of the parameter, so a failure shows which medium it came from.
INSTANTIATE_TEST_SUITE_P(Media, FileStreamTest,
                         ::testing::Values(medium_kind::file, medium_kind::xts),
                         [](const auto &info) { return std::string(medium_name(info.param)); });

// Damage written straight into the plain image file: every case fails to open
// with its own result, never aborts, and leaves nothing behind.
class FileStreamDamageTest : public ::testing::Test {
  protected:
    // Always the plain image, because the damage cases write raw bytes at known file offsets.
    FileStreamDamageTest() : medium_(medium_kind::file, kImage) {}

    // Formats the region and takes chunks 0 to 3, so the stored ring has used chunks and a partly
    // consumed L queue to damage.
    void format_with_allocations() {
        ASSERT_EQ(0, qevfs_test::run_task(loop_.get(), [&](qevfs_mount_loop *) {
                      stream *s = nullptr;
                      ASSERT_EQ(0, stream_create_qevfs_block_device_region(
                                       &s, medium_.device(), "qevfs://image", 0, kImage));
                      uint32_t chunk = 0;
                      for (int i = 0; i < 4; i++) {
                          ASSERT_EQ(0, stream_alloc_chunk(s, &chunk));
                      }
                      stream_fini_qevfs_block_device(s);
                  }));
    }

    // The stream is finalised whether or not the open succeeded, so a failed open must leave s in
    // a state fini accepts. A failure of the task itself is only an EXPECT.
    int open_result() {
        int err = 0;
        EXPECT_EQ(0, qevfs_test::run_task(loop_.get(), [&](qevfs_mount_loop *) {
                      stream *s = nullptr;
                      err = stream_init_qevfs_block_device_region(&s, medium_.device(),
                                                                  "qevfs://image", 0, kImage);
                      stream_fini_qevfs_block_device(s);
                  }));
        return err;
    }

    qevfs_test::LoopHolder loop_;
    Medium medium_;
};

TEST_F(FileStreamDamageTest, DamagedHeaderOrRingIsRefused) {
    format_with_allocations();
    // Snapshots of the good header and ring page, restored after each case.
    const std::vector<uint8_t> header = medium_.read_file(0, 512);
    const std::vector<uint8_t> ring = medium_.read_file(8192, 4096);
    ASSERT_EQ(0, open_result());

    struct damage_case {
        const char *what;
        uint64_t offset;  // in the image file
        std::vector<uint8_t> bytes;
        int expected;
    };
    auto u64 = [](uint64_t v) {
        std::vector<uint8_t> b(8);
        put_le64(b.data(), v);
        return b;
    };
    // Each row overwrites bytes at a file offset. The ring fields sit at 8192 + their offset.
    // Capacity 63 is more than the 62 chunks that fit. L slot 5 set to 6 duplicates slot 6's entry
    // after chunks 0 to 3 were taken. The expected sign differs by case, as listed.
    const damage_case cases[] = {
        {"signature", 0, {'M'}, -EBADMSG},
        {"header byte", 100, {0x01}, EBADMSG},
        {"ring magic", 8192, {0, 0, 0, 0}, ENOENT},
        {"ring item size", 8192 + 4, {16, 0, 0, 0}, EBADMSG},
        {"whole-area capacity over our counts", 8192 + 8, u64(63), EBADMSG},
        {"ring lpos", 8192 + 16, u64(kChunks), EBADMSG},
        {"ring lcount", 8192 + 24, u64(kChunks), EBADMSG},
        {"ring rcount", 8192 + 40, u64(kChunks + 5), EBADMSG},
        {"duplicate free chunk", 8192 + 48 + 8 * 5, u64(6), EBADMSG},
        {"free chunk out of range", 8192 + 48 + 8 * 10, u64(1000), EBADMSG},
    };
    for (const damage_case &c : cases) {
        SCOPED_TRACE(c.what);
        // Damage, check the result, restore both snapshots, then confirm a clean open. This way
        // each case starts from the formatted state and a restore failure stops the loop.
        medium_.write_file(c.offset, c.bytes.data(), c.bytes.size());
        EXPECT_EQ(c.expected, open_result());
        medium_.write_file(0, header.data(), header.size());
        medium_.write_file(8192, ring.data(), ring.size());
        ASSERT_EQ(0, open_result());
    }
}

TEST_F(FileStreamDamageTest, ShrunkImageFailsToOpen) {
    format_with_allocations();
    // Open reads past the shortened file and gets -EIO, even when the file is emptied entirely.
    medium_.truncate_file(8192);  // header survives, ring is gone
    EXPECT_EQ(-EIO, open_result());
    medium_.truncate_file(0);
    EXPECT_EQ(-EIO, open_result());
}

}  // namespace
