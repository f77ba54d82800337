// Sorted tables: restart placement, separators, filter sizes and bits, a
// golden layout read back by the test's own parser, lookups and seeks through
// the loader (at and between restarts, into a shortened-separator gap),
// damaged tables refused, finishing errors returned, and the block cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "duduzez/compat/scheduler.h"
#include "duduzez/engine/buffer.h"
#include "duduzez/engine/dbio.h"
#include "duduzez/engine/sst_builder.h"
#include "duduzez/engine/sst_loader.h"
#include "engine/engine_fixture.h"
#include "storage/stream_fixture.h"
#include "support/loop_runner.h"

using namespace engine_test;

namespace {

// Bytes in a mebibyte. The fixture's device, kDevice, is eight of these.
constexpr uint64_t kMiB = 1048576;

// One entry as the builder takes it and as parse_entries gives it back. deleted marks a deletion
// marker: build adds it with type 1, and the parser sets it when the entry's value field is 0.
struct kv {
    std::string key;
    std::string value;
    bool deleted;
};

// Points a buffer at the string's own bytes without copying, so the string must outlive every use
// of the buffer. length and allocated both equal the size.
buffer view(const std::string &s) {
    buffer b{};
    b.mem = const_cast<char *>(s.data());
    b.length = s.size();
    b.allocated = s.size();
    return b;
}

// A literal's own bytes (a temporary std::string would not outlive the call).
buffer view(const char *s) {
    buffer b{};
    b.mem = const_cast<char *>(s);
    b.length = std::strlen(s);
    b.allocated = b.length;
    return b;
}
// Deleted so that a temporary string cannot be viewed, because its bytes would be gone before the
// buffer is used.
buffer view(std::string &&) = delete;

// Copies a buffer's bytes into a string. A zero length yields an empty string without reading mem.
std::string str(const buffer *b) {
    return b->length == 0 ? std::string() : std::string(b->mem, b->length);
}

// ---- The test's own reading of the format -------------------------------------

uint32_t le32(const uint8_t *p) {
    // Assembles four bytes low byte first, so bytes 01 02 03 04 give 0x04030201.
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint64_t le64(const uint8_t *p) {
    // Two le32 halves, with the lower-addressed word as the low half.
    return uint64_t{le32(p)} | uint64_t{le32(p + 4)} << 32;
}
// Reads 7 bits per byte, lowest group first, and continues while the top bit is set. It advances p
// past the bytes it read. For example, bytes 0xAC 0x02 give 44 | 2<<7 = 300. The loop only stops
// on a byte below 128.
uint64_t varint(const uint8_t *&p) {
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
        const uint8_t b = *p++;
        v |= uint64_t{b & 127u} << shift;
        if ((b & 128) == 0) {
            return v;
        }
    }
}

// The test's own hash for filter probes. It starts from seed xor length*m, folds in each whole
// 4-byte little-endian word with a multiply and shift, then adds the 1 to 3 trailing bytes. An
// empty string skips every step and returns the seed itself.
uint32_t reference_hash(const std::string &d, uint32_t seed) {
    const uint32_t m = 0xC6A4A793u;
    uint32_t h = seed ^ (static_cast<uint32_t>(d.size()) * m);
    size_t i = 0;
    for (; i + 4 <= d.size(); i += 4) {
        h += le32(reinterpret_cast<const uint8_t *>(d.data()) + i);
        h *= m;
        h ^= h >> 16;
    }
    // The count of leftover bytes after the whole words, from 0 to 3.
    const size_t r = d.size() - i;
    // Each trailing byte is sign-extended through int8_t, so a trailing 0x80 adds 0xFFFFFF80
    // rather than 0x80. The high-byte keys in FilterSizesAndBits exercise this.
    auto sb = [&](size_t k) {
        return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(d[i + k])));
    };
    // The checks fall through: 3 leftover bytes add all three, 2 add two, and 1 adds one. The
    // final multiply and shift run only when at least one byte is left over.
    if (r == 3)
        h += sb(2) << 16;
    if (r >= 2)
        h += sb(1) << 8;
    if (r >= 1) {
        h += sb(0);
        h *= m;
        h ^= h >> 24;
    }
    return h;
}

// A data block as decoded. offset and size include the 8-byte trailer. restarts are byte offsets
// from the block start, and entry_offsets[i] is where entry i begins, so restart r can be compared
// with entry_offsets[16*r]. shared holds each entry's shared-prefix length.
struct parsed_block {
    uint64_t offset, size;
    std::vector<kv> entries;
    std::vector<uint32_t> restarts;
    std::vector<size_t> entry_offsets;
    std::vector<uint32_t> shared;
};

// A table as decoded. It holds the footer's four fields and the nine 64-bit meta words (the golden
// test pins which word holds what). It also holds the index pairs of key to (offset, size), the
// data blocks in index order, and each block's filter bytes with the stored filter count.
struct parsed_table {
    uint64_t index_offset, index_size, meta_offset, meta_size;
    uint64_t meta[9];
    std::vector<std::pair<std::string, std::pair<uint64_t, uint64_t>>> index;
    std::vector<parsed_block> blocks;
    std::vector<std::vector<uint8_t>> filters;
    uint64_t filter_count;
};

// Each entry is three varints (shared, non-shared, value field), then the non-shared key bytes,
// then field-1 value bytes. A field of 0 marks a deletion with no value, so an empty live value is
// stored as field 1. The key keeps the first shared bytes of the previous key. For example, after
// "key00015", shared 7 plus non-shared "6" gives "key00016".
void parse_entries(const uint8_t *p, const uint8_t *end, parsed_block &b) {
    std::string key;
    const uint8_t *start = p;
    while (p < end) {
        b.entry_offsets.push_back(p - start);
        const uint64_t shared = varint(p);
        const uint64_t non_shared = varint(p);
        const uint64_t field = varint(p);
        key = key.substr(0, shared) + std::string(reinterpret_cast<const char *>(p), non_shared);
        p += non_shared;
        const std::string value =
            field == 0 ? "" : std::string(reinterpret_cast<const char *>(p), field - 1);
        p += field == 0 ? 0 : field - 1;
        b.entries.push_back({key, value, field == 0});
        b.shared.push_back(static_cast<uint32_t>(shared));
    }
}

// Reads the image from its end. The last 8 bytes are the magic, and the 32-byte footer comes
// before them. The same 32 bytes are stored again directly before the footer. The full layout is
// data blocks, filter region, 72-byte meta block, index block, footer copy, footer, magic.
parsed_table parse_table_image(const std::vector<uint8_t> &img) {
    parsed_table t{};
    const size_t n = img.size();
    EXPECT_GE(n, 40u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(img.data()) + n - 8, 8), "pedobear");
    EXPECT_EQ(0, std::memcmp(img.data() + n - 40, img.data() + n - 72, 32));
    const uint8_t *f = img.data() + n - 40;
    t.index_offset = le64(f);
    t.index_size = le64(f + 8);
    t.meta_offset = le64(f + 16);
    t.meta_size = le64(f + 24);
    // The meta block is nine 64-bit words with the index directly after it. The index ends exactly
    // 72 bytes before the end: 32 for the copy, 32 for the footer and 8 for the magic.
    EXPECT_EQ(t.meta_size, 72u);
    EXPECT_EQ(t.index_offset, t.meta_offset + 72);
    EXPECT_EQ(t.index_offset + t.index_size + 72, n);
    for (int i = 0; i < 9; ++i) {
        t.meta[i] = le64(img.data() + t.meta_offset + 8 * i);
    }
    // Index block: entries, then type 0 and the checksum.
    const uint8_t *ib = img.data() + t.index_offset;
    // The last 8 bytes of the index hold a 4-byte type and a checksum over everything before them.
    const uint8_t *ie = ib + t.index_size - 8;
    EXPECT_EQ(le32(ie), 0u);
    EXPECT_EQ(le32(ie + 4), reference_crc32c(ib, ie - ib));
    for (const uint8_t *p = ib; p < ie;) {
        // Index keys never share a prefix. Each value is two varints, block offset then size, and
        // field-1 must equal exactly their encoded length.
        EXPECT_EQ(varint(p), 0u);  // shared
        const uint64_t non_shared = varint(p);
        const uint64_t field = varint(p);
        std::string key(reinterpret_cast<const char *>(p), non_shared);
        p += non_shared;
        const uint8_t *v = p;
        const uint64_t off = varint(v);
        const uint64_t size = varint(v);
        EXPECT_EQ(static_cast<uint64_t>(v - p), field - 1);
        p += field - 1;
        t.index.push_back({key, {off, size}});
    }
    // Data blocks back to back from 0.
    uint64_t expect_offset = 0;
    // Each block must start where the previous one ended, beginning at 0. Before its 8-byte
    // trailer sit the restart array and then a 4-byte restart count.
    for (const auto &ix : t.index) {
        parsed_block b{};
        b.offset = ix.second.first;
        b.size = ix.second.second;
        EXPECT_EQ(b.offset, expect_offset);
        expect_offset += b.size;
        const uint8_t *bs = img.data() + b.offset;
        const uint8_t *be = bs + b.size - 8;
        EXPECT_EQ(le32(be), 0u);
        EXPECT_EQ(le32(be + 4), reference_crc32c(bs, be - bs));
        const uint32_t nr = le32(be - 4);
        for (uint32_t i = 0; i < nr; ++i) {
            // With nr restarts the array starts at be-4-4*nr. For nr = 2, restart 0 is at be-12,
            // restart 1 at be-8 and the count at be-4.
            b.restarts.push_back(le32(be - 4 - 4 * nr + 4 * i));
        }
        // The entries end where the restart array begins.
        parse_entries(bs, be - 4 - 4 * nr, b);
        t.blocks.push_back(b);
    }
    // meta[0] must be the byte where the data blocks end.
    EXPECT_EQ(expect_offset, t.meta[0]);
    // Filter region: filters, offsets, count.
    const uint64_t fo = t.meta[7];
    const uint64_t fs = t.meta[8];
    EXPECT_EQ(fo, t.meta[0]);
    EXPECT_EQ(fo + fs, t.meta_offset);
    const uint8_t *region = img.data() + fo;
    t.filter_count = le32(region + fs - 4);
    const uint8_t *offs = region + fs - 4 - 4 * t.filter_count;
    for (uint64_t i = 0; i < t.filter_count; ++i) {
        const uint32_t from = le32(offs + 4 * i);
        const uint32_t to = i + 1 < t.filter_count ? le32(offs + 4 * (i + 1)) : offs - region;
        t.filters.emplace_back(region + from, region + to);
    }
    return t;
}

// ---- Building and loading on a stream ------------------------------------------

class SstTest : public ::testing::Test {
  protected:
    // An in-memory device of 4096-byte blocks covering kDevice, which is 2048 blocks. It is closed
    // when the test ends.
    SstTest() : device_(storage_test::memory_device_create(4096, kDevice / 4096)) {}
    ~SstTest() override { qevfs_block_device_close(device_); }

    // Runs body on a stream over the fixture's device through the test loop, passing format
    // through to with_stream.
    void on_stream(const std::function<void(stream *)> &body, bool format = true) {
        with_stream(loop_.get(), device_, kDevice, format, body);
    }

    // Writes a table of the entries; its id.
    static uint32_t build(stream *s, const std::vector<kv> &entries,
                          const char *name = "/si/0/t.sst") {
        // Probes the driver, takes a fresh id and creates name with the table tag. It adds the
        // entries in the order given, then flushes to finish the table. Failures are recorded with
        // EXPECT, so the function returns and the id is still handed back.
        dbio *f = nullptr;
        EXPECT_EQ(0, dbio_probe(&f, &g_dobj_drv, s));
        uint32_t id = 0;
        EXPECT_EQ(0, dbio_newid(f, &id));
        EXPECT_EQ(0, dbio_create(f, name, id, DBIO_TAG_TABLE));
        sst_builder *b = sst_builder_new(f);
        for (const kv &e : entries) {
            buffer k = view(e.key);
            buffer v = view(e.value);
            EXPECT_EQ(0, sst_builder_add(b, &k, &v, e.deleted ? 1 : 0));
        }
        EXPECT_EQ(0, sst_builder_flush(b));
        sst_builder_free(b);
        dbio_free(f);
        return id;
    }

    static std::vector<uint8_t> image(stream *s, uint32_t id, const char *name = "/si/0/t.sst") {
        // Reopens the same name and id and maps it. The bytes from map_buffer to map_end are
        // copied into the vector before the close, so the result outlives the mapping.
        dbio *f = nullptr;
        EXPECT_EQ(0, dbio_probe(&f, &g_dobj_drv, s));
        EXPECT_EQ(0, dbio_open(f, name, id, DBIO_TAG_TABLE));
        EXPECT_EQ(0, dbio_map(f));
        std::vector<uint8_t> out(f->map_buffer, f->map_end);
        dbio_close(f);
        dbio_free(f);
        return out;
    }

    static constexpr uint64_t kDevice = 8 * kMiB;
    qevfs_test::LoopHolder loop_;
    qevfs_block_device *device_;
};

// Entries whose values make blocks fill after about `per_block` entries.
std::vector<kv> numbered(int n, size_t value_size, const char *prefix = "key") {
    // Keys are the prefix plus a zero-padded five-digit number, such as "key00007", so byte order
    // matches numeric order. Each value repeats one letter value_size times, cycling from a to z.
    std::vector<kv> out;
    for (int i = 0; i < n; ++i) {
        char k[32];
        std::snprintf(k, sizeof k, "%s%05d", prefix, i);
        out.push_back({k, std::string(value_size, static_cast<char>('a' + i % 26)), false});
    }
    return out;
}

// Each case lists the entry indices that must start a restart. All seventeen "prefix1.." keys
// share a prefix, so only the count forces a restart, at 16. In with_break, "q" shares nothing
// with "prefix104", "q1" shares "q", and "prefix107" shares nothing with "q1", giving 5 and 7.
// Entry 16 still restarts although a restart fell at 7. "a", "b" and "c" share nothing, so every
// entry restarts.
TEST(SstBlockTest, RestartsFallEvery16EntriesAndWhereNothingIsShared) {
    struct case_t {
        std::vector<std::string> keys;
        std::vector<size_t> restart_entries;
    };
    std::vector<std::string> seventeen;
    for (int i = 0; i < 17; ++i) {
        seventeen.push_back("prefix" + std::to_string(100 + i));
    }
    std::vector<std::string> with_break = seventeen;
    with_break[5] = "q";  // shares nothing with prefix104
    with_break[6] = "q1";
    const std::vector<case_t> cases = {
        {seventeen, {0, 16}},
        {with_break, {0, 5, 7, 16}},  // "q" and then "prefix107" share nothing
        {{"a", "b", "c"}, {0, 1, 2}},
        {{"same"}, {0}},
    };
    for (const case_t &c : cases) {
        sst_block_builder *b = sst_block_builder_new(1, 16);
        std::vector<size_t> offsets;
        for (const std::string &k : c.keys) {
            // Records where each entry starts in data, so restart offsets can be checked against
            // entry indices.
            offsets.push_back(b->data->length);
            buffer kb = view(k);
            buffer vb = view("v");
            sst_block_builder_add(b, &kb, &vb, 0);
        }
        // Before the flush, the reported size already counts 4 bytes per restart plus the 4-byte
        // count that the flush appends.
        EXPECT_EQ(sst_block_builder_current_size(b), b->data->length + 4 * b->restart_count + 4);
        sst_block_builder_flush(b);
        const auto *end = reinterpret_cast<const uint8_t *>(b->data->mem) + b->data->length;
        // After the flush, data ends with the restart array followed by its count.
        const uint32_t nr = le32(end - 4);
        ASSERT_EQ(nr, c.restart_entries.size());
        for (uint32_t i = 0; i < nr; ++i) {
            EXPECT_EQ(le32(end - 4 - 4 * nr + 4 * i), offsets[c.restart_entries[i]]);
        }
        sst_block_builder_free(b);
    }
}

TEST(SstBlockTest, SeparatorsStayBetweenTheBlocks) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"I_01", "I_02", "I_01"},          // ASCII: never shortened
        {"ab\x90zz", "ab\xa0", "ab\x91"},  // raised and cut after the raised byte
        {"abc", "abcd", "abc"},            // a prefix stays whole
        {"a\xfe", "a\xff", "a\xfe"},       // 0xFE + 1 is not below 0xFF
        {"\x80\x05", "\x90", "\x81"},      // the first differing byte
        {"\x7f", "\x90", "\x7f"},          // below 0x80: whole
        {"ab\x85x", "ac\x01", "ab\x86"},   // a later byte of the last key
        {"a\xff\x01", "b", "a\xff\x01"},   // 0xFF cannot be raised; no later position
    };
    // The table shows the shortening rules: a byte at or above 0x80 in the last key is raised by
    // one and the rest is cut; ASCII bytes, prefixes and bytes that cannot be raised leave the key
    // whole.
    for (const auto &[last, next, expect] : cases) {
        buffer l = view(last), n = view(next);
        buffer *out = buffer_new(0);
        sst_separator(&l, &n, out);
        EXPECT_EQ(str(out), expect) << last;
        buffer_free(out);
    }
    // Any pair: last <= separator < next in the engine's order.
    std::mt19937 rng(5);
    // Random pairs of 1 to 5 bytes drawn from 0x7e, 0xae, 0xde and 0x0e (0x10e truncated), so
    // bytes both below and above 0x80 are mixed. Comparing as uint8_t vectors orders bytes as
    // unsigned values.
    for (int i = 0; i < 3000; ++i) {
        std::string a(1 + rng() % 5, 0), b(1 + rng() % 5, 0);
        for (char &c : a)
            c = static_cast<char>(0x7e + rng() % 4 * 0x30);
        for (char &c : b)
            c = static_cast<char>(0x7e + rng() % 4 * 0x30);
        if (a == b)
            continue;
        const auto ua = std::vector<uint8_t>(a.begin(), a.end());
        const auto ub = std::vector<uint8_t>(b.begin(), b.end());
        // Swaps so that a is the smaller key, as the builder's last key always is.
        if (ub < ua)
            std::swap(a, b);
        buffer l = view(a), n = view(b);
        buffer *out = buffer_new(0);
        sst_separator(&l, &n, out);
        const std::string s = str(out);
        const auto us = std::vector<uint8_t>(s.begin(), s.end());
        EXPECT_LE(std::vector<uint8_t>(a.begin(), a.end()), us);
        EXPECT_LT(us, std::vector<uint8_t>(b.begin(), b.end()));
        buffer_free(out);
    }
}

TEST(SstBlockTest, FilterSizesAndBits) {
    // The bit count is 10 per entry, raised to at least 64 and rounded up to a multiple of 8. For
    // example, 7 entries give 70 bits, rounded to 72, and 6 entries give 60, raised to 64.
    const std::vector<std::pair<uint32_t, uint32_t>> sizes = {{1, 64}, {3, 64},   {6, 64},
                                                              {7, 72}, {10, 104}, {100, 1000}};
    for (const auto &[entries, bits] : sizes) {
        EXPECT_EQ(sst_filter_bits(entries, 10), bits) << entries;
    }
    // The bits a key sets are the test's own computation of the probes.
    for (const std::string &key :
         {std::string(""), std::string("a"), std::string("\x80"), std::string("ab\xff"),
          std::string("abcd"), std::string("abcde\xfe\x80")}) {
        // 104 bits is 13 bytes.
        std::vector<char> filter(13, 0);
        sst_filter_add(filter.data(), 104, key.data(), key.size());
        std::vector<char> expect(13, 0);
        uint32_t h = reference_hash(key, 0xBC9F1D34u);
        // The probe step is h rotated right by 17 bits. Each of the 7 probes sets bit h%104,
        // counted from the low bit of byte (h%104)/8; h%104 = 50 sets bit 2 of byte 6. Then h
        // advances by delta.
        const uint32_t delta = (h >> 17) | (h << 15);
        for (int j = 0; j < 7; ++j) {
            expect[(h % 104) / 8] |= static_cast<char>(1 << ((h % 104) % 8));
            h += delta;
        }
        EXPECT_EQ(filter, expect);
        // A key just added must always be reported as a possible match.
        EXPECT_EQ(1, sst_filter_may_match(filter.data(), 104, key.data(), key.size()));
    }
}

TEST_F(SstTest, GoldenLayoutReadsBackWithAnIndependentParser) {
    // Three data blocks (2 KiB values fill 256 KiB after about 127 entries), a
    // deletion marker and an empty value.
    std::vector<kv> entries = numbered(300, 2048);
    // Entry 10 is a live empty value, stored with field 1. Entry 11 is a deletion, stored with
    // field 0. Two of the 300 values are therefore empty, so meta[5] counts 298 values of 2048
    // bytes.
    entries[10].value.clear();
    entries[11].deleted = true;
    entries[11].value.clear();
    on_stream([&](stream *s) {
        const uint32_t id = build(s, entries);
        const parsed_table t = parse_table_image(image(s, id));
        ASSERT_EQ(t.blocks.size(), 3u);
        EXPECT_EQ(t.meta[1], 0u);
        EXPECT_EQ(t.meta[3], 3u);
        EXPECT_EQ(t.meta[4], 300u);
        EXPECT_EQ(t.meta[2], 300u * 8);
        EXPECT_EQ(t.meta[5], 298u * 2048);
        EXPECT_EQ(t.meta[6], t.meta[8]);
        EXPECT_EQ(t.filter_count, 3u);
        std::vector<kv> back;
        for (size_t bi = 0; bi < t.blocks.size(); ++bi) {
            const parsed_block &b = t.blocks[bi];
            // Restarts: every 16 entries of the block (keys all share "key").
            ASSERT_EQ(b.restarts.size(), (b.entries.size() + 15) / 16);
            for (size_t r = 0; r < b.restarts.size(); ++r) {
                EXPECT_EQ(b.restarts[r], b.entry_offsets[16 * r]);
                EXPECT_EQ(b.shared[16 * r], 0u);
            }
            // The block was written once it reached 256 KiB (all but the last).
            if (bi + 1 < t.blocks.size()) {
                // size-8 leaves out the trailer. A block that is not last holds at least 256 KiB
                // of entries and restarts. Without one 2048-byte value and 16 bytes of overhead it
                // is under that, so it was written by the add that crossed the limit.
                EXPECT_GE(b.size - 8, 262144u);
                EXPECT_LT(b.size - 8 - (2048 + 16), 262144u);
            }
            // Index key: the last key (digits never shorten), the last block's own last key.
            EXPECT_EQ(t.index[bi].first, b.entries.back().key);
            // Filter: max(64, 10 n) bits, every key's probes set.
            ASSERT_EQ(t.filters[bi].size(), sst_filter_bits(b.entries.size(), 10) / 8);
            for (const kv &e : b.entries) {
                uint32_t h = reference_hash(e.key, 0xBC9F1D34u);
                const uint32_t delta = (h >> 17) | (h << 15);
                const uint32_t bits = t.filters[bi].size() * 8;
                for (int j = 0; j < 7; ++j) {
                    EXPECT_TRUE(t.filters[bi][(h % bits) / 8] & (1 << ((h % bits) % 8))) << e.key;
                    h += delta;
                }
            }
            back.insert(back.end(), b.entries.begin(), b.entries.end());
        }
        // The blocks joined in index order give back every entry, with its value and deletion
        // flag, in insertion order.
        ASSERT_EQ(back.size(), entries.size());
        for (size_t i = 0; i < back.size(); ++i) {
            EXPECT_EQ(back[i].key, entries[i].key);
            EXPECT_EQ(back[i].value, entries[i].value);
            EXPECT_EQ(back[i].deleted, entries[i].deleted);
        }
    });
}

TEST_F(SstTest, AOneEntryTable) {
    on_stream([&](stream *s) {
        const uint32_t id = build(s, {{"only", "value", false}});
        const std::vector<uint8_t> img = image(s, id);
        const parsed_table t = parse_table_image(img);
        ASSERT_EQ(t.blocks.size(), 1u);
        ASSERT_EQ(t.index.size(), 1u);
        EXPECT_EQ(t.index[0].first, "only");
        EXPECT_EQ(t.meta[8], 8u + 4 + 4);  // one 64-bit filter, its offset, the count
        EXPECT_EQ(t.meta_size, 72u);
        // Block: entry (3 varints + 4 + 5), one restart, the count, the trailer.
        EXPECT_EQ(t.blocks[0].size, 3u + 4 + 5 + 4 + 4 + 8);
        // Block, 16-byte filter region, 72-byte meta, index, then the 32-byte footer copy and the
        // final 40 bytes (footer plus magic).
        EXPECT_EQ(img.size(), t.blocks[0].size + 16 + 72 + t.index_size + 32 + 40);
        sst_loader *l = sst_loader_new(nullptr, &g_dobj_drv, s, "/si/0/t.sst", 0, id, 1);
        ASSERT_NE(l, nullptr);
        buffer k = view("only");
        buffer *v = buffer_new(0);
        // Starting type at 9 makes a get that left it untouched fail the check for 0.
        uint32_t type = 9;
        EXPECT_EQ(1, sst_loader_get(l, &k, v, &type));
        EXPECT_EQ(str(v), "value");
        EXPECT_EQ(type, 0u);
        buffer_free(v);
        sst_loader_free(l);
    });
}

TEST_F(SstTest, LookupsAtAndBetweenRestartsAndAroundTheEnds) {
    std::vector<kv> entries;
    // Even keys key000 to key198, 100 entries in all. entries[20] is key040, the deletion marker.
    for (int i = 0; i < 200; i += 2) {
        char k[16];
        std::snprintf(k, sizeof k, "key%03d", i);
        entries.push_back({k, "v" + std::to_string(i), i == 40});
    }
    entries[20].value.clear();  // key040 is a deletion marker
    on_stream([&](stream *s) {
        const uint32_t id = build(s, entries);
        sst_loader *l = sst_loader_new(nullptr, &g_dobj_drv, s, "/si/0/t.sst", 0, id, 1);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(l->entries, 100u);
        buffer *v = buffer_new(0);
        // i = -1 looks up "a" below every key, and i = 200 looks up "zzz" above them all. Odd i
        // are absent keys between present ones. v is reused, so a miss must leave it empty even
        // after an earlier hit filled it.
        for (int i = -1; i <= 200; ++i) {
            char k[16];
            std::snprintf(k, sizeof k, "key%03d", i < 0 ? 0 : i);
            std::string key = i < 0 ? "a" : (i == 200 ? "zzz" : k);
            buffer kb = view(key);
            uint32_t type = 9;
            const int found = sst_loader_get(l, &kb, v, &type);
            const bool present = i >= 0 && i < 200 && i % 2 == 0;
            EXPECT_EQ(found, present ? 1 : 0) << key;
            if (present) {
                EXPECT_EQ(type, i == 40 ? 1u : 0u) << key;
                EXPECT_EQ(str(v), i == 40 ? "" : "v" + std::to_string(i)) << key;
            } else {
                EXPECT_EQ(v->length, 0u);
            }
        }
        // Seeks land on the first key >= the target, at and between restarts.
        for (int i = 0; i < 199; ++i) {
            char k[16];
            std::snprintf(k, sizeof k, "key%03d", i);
            buffer kb = view(k);
            sst_iterator *it = sst_loader_iterator_seek(l, &kb);
            ASSERT_TRUE(sst_loader_iterator_valid(it));
            char e[16];
            std::snprintf(e, sizeof e, "key%03d", i + i % 2);
            EXPECT_EQ(str(it->key), e);
            EXPECT_EQ(it->type, i + i % 2 == 40 ? 1u : 0u);
            sst_loader_iterator_free(it);
        }
        // key199 is above the last key, key198, so the seek finds nothing.
        buffer past = view("key199");
        sst_iterator *it = sst_loader_iterator_seek(l, &past);
        EXPECT_FALSE(sst_loader_iterator_valid(it));
        sst_loader_iterator_free(it);
        buffer_free(v);
        sst_loader_free(l);
    });
}

TEST_F(SstTest, IteratorsVisitEveryEntryAcrossBlocksAndSeekPastShortenedSeparators) {
    // Block 0 holds keys "\x90" + digits until it is written; block 1 starts
    // with "\xa0": block 0 is indexed by the shortened separator "\x91".
    std::vector<kv> entries;
    int first_block = 0;
    on_stream([&](stream *s) {
        dbio *f = nullptr;
        ASSERT_EQ(0, dbio_probe(&f, &g_dobj_drv, s));
        uint32_t id = 0;
        ASSERT_EQ(0, dbio_newid(f, &id));
        ASSERT_EQ(0, dbio_create(f, "/si/0/t.sst", id, DBIO_TAG_TABLE));
        sst_builder *b = sst_builder_new(f);
        const std::string value(4000, 'v');
        // b->blocks counts written blocks. The loop stops after the add that caused the first
        // write, and that add's key belongs to block 0, so first_block is the index of block 1's
        // first entry.
        for (int i = 0; b->blocks == 0; ++i) {
            char k[16];
            std::snprintf(k, sizeof k, "\x90%05d", i);
            entries.push_back({k, value, false});
            buffer kb = view(entries.back().key), vb = view(value);
            ASSERT_EQ(0, sst_builder_add(b, &kb, &vb, 0));
            // For 4000-byte values this is roughly 66 entries, but the test relies only on when
            // the write happened.
            first_block = i + 1;
        }
        for (int i = 0; i < 10; ++i) {
            char k[16];
            std::snprintf(k, sizeof k, "\xa0%05d", i);
            entries.push_back({k, "w", false});
            buffer kb = view(entries.back().key), vb = view(entries.back().value);
            ASSERT_EQ(0, sst_builder_add(b, &kb, &vb, 0));
        }
        ASSERT_EQ(0, sst_builder_flush(b));
        sst_builder_free(b);
        dbio_free(f);

        sst_loader *l = sst_loader_new(nullptr, &g_dobj_drv, s, "/si/0/t.sst", 0, id, 1);
        ASSERT_NE(l, nullptr);
        ASSERT_EQ(l->index_count, 2u);
        // Block 0's last key starts with 0x90 and block 1 starts with 0xa0, so the separator
        // raises 0x90 to 0x91 and cuts the rest.
        EXPECT_EQ(std::string(l->index[0].key, l->index[0].key_length), "\x91");
        // A full scan.
        sst_iterator *it = sst_loader_iterator(l);
        size_t i = 0;
        for (; sst_loader_iterator_valid(it); sst_loader_iterator_next(it), ++i) {
            ASSERT_LT(i, entries.size());
            EXPECT_EQ(str(it->key), entries[i].key);
            EXPECT_EQ(str(it->value), entries[i].value);
        }
        EXPECT_EQ(i, entries.size());
        // After the last entry the iterator reports no block.
        EXPECT_EQ(it->block_index, -1);
        sst_loader_iterator_free(it);
        // Targets above block 0's last key and at most its separator.
        for (const std::string &target :
             {std::string("\x90\x39"), std::string("\x90\xff"), std::string("\x91")}) {
            buffer tb = view(target);
            it = sst_loader_iterator_seek(l, &tb);
            ASSERT_TRUE(sst_loader_iterator_valid(it));
            EXPECT_EQ(str(it->key), entries[first_block].key);
            sst_loader_iterator_free(it);
            buffer *v = buffer_new(0);
            uint32_t type = 0;
            EXPECT_EQ(0, sst_loader_get(l, &tb, v, &type));
            buffer_free(v);
        }
        sst_loader_free(l);
    });
}

TEST_F(SstTest, DamagedTablesAreRefused) {
    std::vector<uint8_t> good;
    on_stream([&](stream *s) {
        const uint32_t id = build(s, numbered(300, 2048));
        good = image(s, id);
        // Through the file: a bad index checksum.
        const parsed_table t = parse_table_image(good);
        dbio *f = nullptr;
        ASSERT_EQ(0, dbio_probe(&f, &g_dobj_drv, s));
        ASSERT_EQ(0, dbio_open(f, "/si/0/t.sst", id, DBIO_TAG_TABLE));
        // Flips one bit inside the index entries on the file itself. The checksum no longer
        // matches, so the loader must refuse the table with EBADMSG.
        const uint8_t flip = good[t.index_offset + 3] ^ 0x40;
        ASSERT_EQ(0, dbio_write(f, &flip, t.index_offset + 3, 1));
        ASSERT_EQ(0, dbio_close(f));
        dbio_free(f);
        errno = 0;
        EXPECT_EQ(nullptr, sst_loader_new(nullptr, &g_dobj_drv, s, "/si/0/t.sst", 0, id, 1));
        EXPECT_EQ(errno, EBADMSG);
        // A name that was never created also yields no loader.
        EXPECT_EQ(nullptr, sst_loader_new(nullptr, &g_dobj_drv, s, "/si/0/none.sst", 0, id, 1));
    });
    const parsed_table t = parse_table_image(good);
    const size_t n = good.size();
    auto put64 = [](std::vector<uint8_t> &img, size_t at, uint64_t v) {
        for (int i = 0; i < 8; ++i)
            img[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    auto put32 = [](std::vector<uint8_t> &img, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            img[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    // Re-seals a data block's checksum after a change inside it.
    auto reseal = [&](std::vector<uint8_t> &img, const parsed_block &b) {
        const size_t end = b.offset + b.size - 8;
        put32(img, end + 4, reference_crc32c(img.data() + b.offset, end - b.offset));
    };
    const parsed_block &b1 = t.blocks[1];
    struct case_t {
        const char *what;
        std::function<void(std::vector<uint8_t> &)> damage;
    };
    // The footer fields sit at n-40 (index offset), n-32 (index size), n-24 (meta offset) and n-16
    // (meta size). Meta words are 8 bytes from meta_offset, so +24 is meta[3] (3 here) and +64 is
    // meta[8], the filter-region size.
    const std::vector<case_t> cases = {
        {"no magic", [&](auto &img) { img[n - 1] = 'X'; }},
        {"cut short", [&](auto &img) { img.resize(30); }},
        {"index offset past the end", [&](auto &img) { put64(img, n - 40, n); }},
        {"index size past the end", [&](auto &img) { put64(img, n - 32, 1ull << 40); }},
        {"index size below a trailer", [&](auto &img) { put64(img, n - 32, 8); }},
        {"meta offset past the end", [&](auto &img) { put64(img, n - 24, n - 10); }},
        {"meta size", [&](auto &img) { put64(img, n - 16, 64); }},
        {"filter region past the meta block",
         [&](auto &img) { put64(img, t.meta_offset + 64, 1ull << 33); }},
        {"block count above the filters", [&](auto &img) { put64(img, t.meta_offset + 24, 1000); }},
        {"index checksum", [&](auto &img) { img[t.index_offset] ^= 1; }},
        {"data block byte", [&](auto &img) { img[b1.offset + 5000] ^= 0x10; }},
        {"data block checksum", [&](auto &img) { img[b1.offset + b1.size - 1] ^= 0x10; }},
        {"data block type", [&](auto &img) { img[b1.offset + b1.size - 8] = 1; }},
        {"restart count 0",
         [&](auto &img) {
             // The restart count sits 4 bytes before the 8-byte trailer.
             put32(img, b1.offset + b1.size - 12, 0);
             reseal(img, b1);
         }},
        {"restart count too large",
         [&](auto &img) {
             put32(img, b1.offset + b1.size - 12, 0x10000000);
             reseal(img, b1);
         }},
        {"restart outside the entries",
         [&](auto &img) {
             // Moves the block's first restart far past its entries.
             put32(img, b1.offset + b1.size - 12 - 4 * b1.restarts.size(), 0xFFFFFF);
             reseal(img, b1);
         }},
        {"shared beyond the previous key",
         [&](auto &img) {
             // Entry 1's first byte is its shared length. 100 is longer than the 8-byte key before
             // it.
             img[b1.offset + b1.entry_offsets[1]] = 100;
             reseal(img, b1);
         }},
        {"entry longer than its block",
         [&](auto &img) {
             // The first entry starts at the block's start with one-byte shared and non-shared
             // varints, so byte 1 is its non-shared length.
             img[b1.offset + 1] = 0x7F;  // non-shared of the first entry
             reseal(img, b1);
         }},
    };
    for (const case_t &c : cases) {
        std::vector<uint8_t> img = good;
        c.damage(img);
        errno = 0;
        // Every case must fail with EBADMSG, checked on a fresh copy of the good image.
        sst_loader *l = sst_loader_new_from_image(
            nullptr, reinterpret_cast<const char *>(img.data()), img.size(), 0, 1, 1);
        EXPECT_EQ(l, nullptr) << c.what;
        EXPECT_EQ(errno, EBADMSG) << c.what;
        sst_loader_free(l);
    }
    // The undamaged image loads.
    sst_loader *l = sst_loader_new_from_image(nullptr, reinterpret_cast<const char *>(good.data()),
                                              good.size(), 0, 1, 1);
    EXPECT_NE(l, nullptr);
    sst_loader_free(l);
}

TEST_F(SstTest, ErrorsWhileFinishingAreReturnedAndTheFinishCanBeRepeated) {
    // Fail each device write of the finish in turn: the finish reports it,
    // leaves the file open, and a second finish writes the same table whole.
    qevfs_block_device *mem = storage_test::memory_device_create(4096, kDevice / 4096);
    storage_test::counting_device *dev = storage_test::counting_device_wrap(mem);
    const std::vector<kv> entries = numbered(20, 100);
    uint64_t finish_writes = 0;
    // The first pass, fail = -1, finishes cleanly and counts the device writes of the finish.
    // Later passes fail the 0th, 1st and so on up to the last write. The bound is read on each
    // pass, so it grows once the first pass has set it.
    for (int64_t fail = -1; fail < static_cast<int64_t>(finish_writes) || fail == -1; ++fail) {
        SCOPED_TRACE(fail);
        with_stream(loop_.get(), &dev->head, kDevice, true, [&](stream *s) {
            dbio *f = nullptr;
            ASSERT_EQ(0, dbio_probe(&f, &g_dobj_drv, s));
            uint32_t id = 0;
            ASSERT_EQ(0, dbio_newid(f, &id));
            ASSERT_EQ(0, dbio_create(f, "/si/0/t.sst", id, DBIO_TAG_TABLE));
            sst_builder *b = sst_builder_new(f);
            for (const kv &e : entries) {
                buffer kb = view(e.key), vb = view(e.value);
                ASSERT_EQ(0, sst_builder_add(b, &kb, &vb, 0));
            }
            const uint64_t before = dev->writes;
            // The failure is armed only around the flush, so the adds and the second flush write
            // normally.
            dev->fail_write_in = fail;
            const int err = sst_builder_flush(b);
            dev->fail_write_in = -1;
            if (fail == -1) {
                EXPECT_EQ(err, 0);
                finish_writes = dev->writes - before;
            } else {
                EXPECT_NE(err, 0);
                // A failed finish leaves the file open, and a second finish must succeed and write
                // a whole table.
                EXPECT_NE(f->handle, nullptr);  // open for another try
                EXPECT_EQ(0, sst_builder_flush(b));
            }
            // After a successful finish, on either path, the file handle is closed.
            EXPECT_EQ(f->handle, nullptr);
            sst_builder_free(b);
            dbio_free(f);
            // Reads the table back in full to check that a retry after any failed write gives the
            // same entries.
            sst_loader *l = sst_loader_new(nullptr, &g_dobj_drv, s, "/si/0/t.sst", 0, id, 1);
            ASSERT_NE(l, nullptr);
            sst_iterator *it = sst_loader_iterator(l);
            size_t i = 0;
            for (; sst_loader_iterator_valid(it); sst_loader_iterator_next(it), ++i) {
                ASSERT_LT(i, entries.size());
                EXPECT_EQ(str(it->key), entries[i].key);
                EXPECT_EQ(str(it->value), entries[i].value);
            }
            EXPECT_EQ(i, entries.size());
            sst_loader_iterator_free(it);
            sst_loader_free(l);
        });
    }
    // A clean finish takes at least 5 device writes.
    EXPECT_GE(finish_writes, 5u);
    qevfs_block_device_close(&dev->head);
}

TEST(SstCacheTest, EvictsTheOldestByCountOrBytesAndHitsBecomeNewest) {
    // Each entry is heap-allocated and handed to the cache with a block of the given size. The
    // test never frees one itself.
    auto entry = [](uint64_t file, uint64_t off, size_t bytes) {
        auto *e = static_cast<sst_lru_entry *>(std::calloc(1, sizeof(sst_lru_entry)));
        e->key = {file, off};
        e->start = static_cast<char *>(std::malloc(bytes));
        e->end = e->start + bytes;
        return e;
    };
    // The limit is in bytes, as used shows.
    lru *cache = lru_new(1000);
    sst_lru_set(cache, entry(1, 0, 300));
    sst_lru_set(cache, entry(1, 300, 300));
    sst_lru_set(cache, entry(2, 0, 300));
    EXPECT_EQ(cache->count, 3u);
    EXPECT_EQ(cache->used, 900u);
    const sst_lru_key oldest{1, 0};
    // The hit moves {1,0} to the newest position, so {1,300} becomes the oldest.
    ASSERT_NE(nullptr, sst_lru_get(cache, &oldest));  // now the newest
    // 900 + 300 = 1200 is over 1000, so the oldest, {1,300}, is evicted, bringing used back to
    // 900.
    sst_lru_set(cache, entry(3, 0, 300));             // 1200 bytes: the oldest goes
    const sst_lru_key k1{1, 300};
    EXPECT_EQ(nullptr, sst_lru_get(cache, &k1));
    EXPECT_NE(nullptr, sst_lru_get(cache, &oldest));
    EXPECT_EQ(cache->count, 3u);
    EXPECT_EQ(cache->used, 900u);
    // Setting a key again replaces its entry.
    sst_lru_set(cache, entry(3, 0, 100));
    EXPECT_EQ(cache->count, 3u);
    EXPECT_EQ(cache->used, 700u);
    // Release removes {1,0}, leaving two entries.
    lru_release(cache, &oldest);
    EXPECT_EQ(nullptr, sst_lru_get(cache, &oldest));
    EXPECT_EQ(cache->count, 2u);
    // The entry limit.
    cache->max_entries = 3;
    sst_lru_set(cache, entry(4, 0, 1));
    EXPECT_EQ(cache->count, 2u);
    lru_free(cache);
}

TEST_F(SstTest, APointLookupUsesACachedBlock) {
    on_stream([&](stream *s) {
        const uint32_t id = build(s, {{"k1", "from the file", false}, {"k2", "x", false}});
        const std::vector<uint8_t> img = image(s, id);
        const parsed_table t = parse_table_image(img);
        // The cache allows 1 MiB.
        lru *cache = lru_new(1 << 20);
        sst_loader *l = sst_loader_new(cache, &g_dobj_drv, s, "/si/0/t.sst", 0, id, 1);
        ASSERT_NE(l, nullptr);
        // A cached copy of block 0 whose value differs from the file's.
        std::vector<uint8_t> block(img.begin(), img.begin() + t.blocks[0].size - 8);
        const std::string from = "from the file";
        auto pos = std::search(block.begin(), block.end(), from.begin(), from.end());
        ASSERT_NE(pos, block.end());
        // The replacement has the same 13 bytes as the original text, so no length or offset in
        // the block changes.
        std::memcpy(&*pos, "from a cached", 13);
        auto *e = static_cast<sst_lru_entry *>(std::calloc(1, sizeof(sst_lru_entry)));
        // The cache key is the file id and the block's offset.
        e->key = {id, 0};
        e->start = static_cast<char *>(std::malloc(block.size()));
        std::memcpy(e->start, block.data(), block.size());
        e->end = e->start + block.size();
        sst_lru_set(cache, e);
        buffer k = view("k1");
        buffer *v = buffer_new(0);
        uint32_t type = 0;
        EXPECT_EQ(1, sst_loader_get(l, &k, v, &type));
        // The cached text comes back, so the lookup read block 0 from the cache and not from the
        // file.
        EXPECT_EQ(str(v), "from a cached");
        buffer_free(v);
        sst_loader_free(l);
        lru_free(cache);
    });
}

}  // namespace
