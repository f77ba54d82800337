// Engine utilities: the byte buffer, varints, key order, Bloom hash, vector,
// heap, and the shared zero chunk.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "duduzez/compat/xmalloc.h"
#include "duduzez/engine/bloom_hash.h"
#include "duduzez/engine/buffer.h"
#include "duduzez/engine/heap.h"
#include "duduzez/engine/key_order.h"
#include "duduzez/engine/varint.h"
#include "duduzez/engine/vector.h"
#include "duduzez/lib/zero_chunk.h"

namespace {

// Owns one buffer for a test scope: buffer_new with the given initial size, and buffer_free when
// the holder goes out of scope, so early ASSERT returns leave nothing behind.
struct BufferHolder {
    buffer *b;
    explicit BufferHolder(uint64_t initial = 0) : b(buffer_new(initial)) {}
    ~BufferHolder() { buffer_free(b); }
};

TEST(Buffer, GrowthRule) {
    BufferHolder empty;
    EXPECT_EQ(empty.b->mem, nullptr);
    EXPECT_EQ(empty.b->allocated, 0u);
    // An append of zero bytes still makes the first allocation, because the buffer must hold the
    // terminating zero byte at mem[length].
    buffer_putnstr(empty.b, "", 0);
    EXPECT_EQ(empty.b->allocated, 4096u);
    EXPECT_EQ(empty.b->length, 0u);
    EXPECT_EQ(empty.b->mem[0], 0);
    // The first block is expected to start on a 4096-byte boundary as well as being 4096 bytes
    // long.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(empty.b->mem) % 4096, 0u);

    BufferHolder big(5000);
    // An initial size is rounded up to a power of two, so 5000 becomes 8192.
    EXPECT_EQ(big.b->allocated, 8192u);
    BufferHolder odd(70000);  // next power 131072
    EXPECT_EQ(odd.b->allocated, 131072u);
}

TEST(Buffer, AppendsKeepContentAcrossGrowth) {
    BufferHolder h;
    std::string expect;
    // 3000 pieces of two to five bytes come to well over 4096 bytes, so the buffer is expected to
    // grow several times while earlier bytes are carried over.
    for (int i = 0; i < 3000; ++i) {
        const std::string piece = "k" + std::to_string(i);
        buffer_putnstr(h.b, piece.data(), piece.size());
        expect += piece;
    }
    ASSERT_EQ(h.b->length, expect.size());
    EXPECT_EQ(std::memcmp(h.b->mem, expect.data(), expect.size()), 0);
    // The byte after the last appended one is expected to stay zero across every growth.
    EXPECT_EQ(h.b->mem[h.b->length], 0);
    h.b->deleted = 1;
    buffer_extend_by(h.b, 1 << 20);
    EXPECT_EQ(h.b->deleted, 1u);  // growth keeps the flag
    EXPECT_EQ(std::memcmp(h.b->mem, expect.data(), expect.size()), 0);
    // buffer_clear resets only the length and the terminator; the test does not check what happens
    // to the allocation.
    buffer_clear(h.b);
    EXPECT_EQ(h.b->length, 0u);
    EXPECT_EQ(h.b->mem[0], 0);
}

TEST(Buffer, BinaryAndTextAppenders) {
    BufferHolder h;
    buffer_putshort(h.b, 0x0102);
    buffer_putint32(h.b, 0x03040506);
    buffer_putlong(h.b, 0x0708090A0B0C0D0Eull);
    buffer_putvarint32(h.b, 300);
    buffer_putvarint64(h.b, ~0ull);
    buffer_putc(h.b, 'z');
    buffer_scatf(h.b, "%s-%d", "n", 42);
    // The short, int32 and long appear lowest byte first. Varint 300 becomes AC 02, and ~0 becomes
    // nine FF bytes then 01. The 'z' follows, then the formatted text with no terminator counted
    // in the length.
    const uint8_t expect[] = {0x02, 0x01, 0x06, 0x05, 0x04, 0x03, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A,
                              0x09, 0x08, 0x07, 0xAC, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                              0xFF, 0xFF, 0xFF, 0x01, 'z',  'n',  '-',  '4',  '2'};
    ASSERT_EQ(h.b->length, sizeof expect);
    EXPECT_EQ(std::memcmp(h.b->mem, expect, sizeof expect), 0);
    EXPECT_EQ(h.b->mem[h.b->length], 0);

    // Formatted text far longer than the current allocation must grow the buffer instead of being
    // cut short, so the length rises by the full 10000.
    std::string long_text(10000, 'x');
    buffer_scatf(h.b, "%s", long_text.c_str());
    EXPECT_EQ(h.b->length, sizeof expect + long_text.size());
}

TEST(Buffer, DetachHandsOverStorage) {
    BufferHolder h;
    buffer_putstr(h.b, "abc");
    // After buffer_detach the returned block belongs to the caller, who frees it with xfree, and
    // the buffer is left with no memory and a length of zero.
    char *mem = buffer_detach(h.b);
    ASSERT_NE(mem, nullptr);
    EXPECT_STREQ(mem, "abc");
    EXPECT_EQ(h.b->length, 0u);
    EXPECT_EQ(h.b->mem, nullptr);
    buffer_putstr(h.b, "d");  // the buffer is usable again and owns a new block
    EXPECT_NE(h.b->mem, mem);
    xfree(mem);
}

TEST(Buffer, NextPower) {
    // Zero maps to zero, and an exact power of two maps to itself, so 4096 stays 4096 while 4097
    // goes to 8192.
    EXPECT_EQ(_next_power(0), 0u);
    EXPECT_EQ(_next_power(1), 1u);
    EXPECT_EQ(_next_power(5), 8u);
    EXPECT_EQ(_next_power(4096), 4096u);
    EXPECT_EQ(_next_power(4097), 8192u);
}

TEST(Varint, EncodingsAndLengths) {
    struct Case {
        uint64_t value;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {300, {0xAC, 0x02}},
        {0xFFFFFFFFull, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
        {~0ull, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
    };
    // Each byte carries 7 value bits, low group first, and a set top bit means another byte
    // follows. For 300 (binary 1 0010 1100), the low seven bits 0x2C plus the flag give 0xAC, and
    // the remaining 2 gives 0x02.
    for (const auto &c : cases) {
        char out[10];
        char *end = encode_varint64(out, c.value);
        ASSERT_EQ(static_cast<size_t>(end - out), c.bytes.size()) << c.value;
        EXPECT_EQ(std::memcmp(out, c.bytes.data(), c.bytes.size()), 0) << c.value;
        // varint_length must agree with the encoder, for example 5 bytes for 0xFFFFFFFF (4 × 7 =
        // 28 bits, then 4 more in 0x0F) and 10 for ~0 (63 bits, then 1 more in 0x01).
        EXPECT_EQ(varint_length(c.value), static_cast<int>(c.bytes.size()));
        uint64_t back = 0;
        EXPECT_EQ(get_varint64(out, end, &back), end);
        EXPECT_EQ(back, c.value);
        // The 32-bit encoder and reader are checked only on values that fit, and they must produce
        // the same bytes as the 64-bit versions.
        if (c.value <= 0xFFFFFFFFull) {
            char out32[5];
            EXPECT_EQ(encode_varint32(out32, static_cast<uint32_t>(c.value)) - out32, end - out);
            uint32_t back32 = 0;
            EXPECT_EQ(get_varint32(out, end, &back32), end);
            EXPECT_EQ(back32, c.value);
        }
    }
}

TEST(Varint, DamagedInputIsRejectedWithoutOverread) {
    // Inputs are copied into exact-size heap blocks so that ASan sees any read
    // past the limit.
    struct Case {
        std::vector<uint8_t> bytes;
        bool ok32;
        uint32_t value32;
        bool ok64;
    };
    // Each row gives the outcome for both readers: an empty input and a lone continuation byte
    // fail both, and an input that ends on a continuation byte fails both. More than five bytes
    // fail only the 32-bit reader, and ten continuation bytes fail the 64-bit reader too.
    const Case cases[] = {
        {{}, false, 0, false},
        {{0x80}, false, 0, false},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, true, 0xFFFFFFFFu, true},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false, 0, false},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, false, 0, true},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false, 0, false},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, false, 0, true},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto &c = cases[i];
        // An empty case still gets one byte so the pointer is a real allocation, but the limit
        // equals the start, so a reader must not touch that byte.
        std::unique_ptr<char[]> copy(new char[c.bytes.size() + (c.bytes.empty() ? 1 : 0)]);
        if (!c.bytes.empty()) {
            std::memcpy(copy.get(), c.bytes.data(), c.bytes.size());
        }
        const char *limit = copy.get() + c.bytes.size();
        uint32_t v32 = 0;
        // A null return marks a rejected input, and the value is compared only when the row
        // expects success.
        const char *r32 = get_varint32(copy.get(), limit, &v32);
        EXPECT_EQ(r32 != nullptr, c.ok32) << i;
        if (c.ok32) {
            EXPECT_EQ(v32, c.value32) << i;
        }
        uint64_t v64 = 0;
        EXPECT_EQ(get_varint64(copy.get(), limit, &v64) != nullptr, c.ok64) << i;
    }
}

TEST(Varint, LittleEndianIntegers) {
    char b[8];
    put_int32(b, 0x11223344u);
    // Fixed-width integers are stored lowest byte first, so b[0] holds 0x44.
    EXPECT_EQ(static_cast<uint8_t>(b[0]), 0x44);
    EXPECT_EQ(get_int32(b), 0x11223344u);
    put_int64(b, 0x8877665544332211ull);
    EXPECT_EQ(static_cast<uint8_t>(b[7]), 0x88);
    EXPECT_EQ(get_int64(b), 0x8877665544332211ull);
}

TEST(KeyOrder, UnsignedBytesThenLength) {
    struct Case {
        std::string a, b;
        int sign;
    };
    // The rows pin the order: a proper prefix sorts first ("ab" before "abc"), and bytes compare
    // as unsigned, so "\xff" > "a" and "a\x80" > "a\x7f".
    const Case cases[] = {
        {"ab", "abc", -1}, {"b", "abc", 1},  {"abc", "abc", 0},     {"", "", 0},
        {"", "a", -1},     {"\xff", "a", 1}, {"a\x80", "a\x7f", 1}, {"abd", "abc", 1},
    };
    for (const auto &c : cases) {
        const int r = string_cmp(c.a.data(), c.b.data(), c.a.size(), c.b.size());
        // Only the sign of the result matters, so it is reduced to -1, 0 or 1 before comparison.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
        BufferHolder a, b;
        buffer_putnstr(a.b, c.a.data(), c.a.size());
        buffer_putnstr(b.b, c.b.data(), c.b.size());
        // variant_cmp on two buffers holding the same bytes must give the same sign as string_cmp.
        const int v = variant_cmp(a.b, b.b);
        EXPECT_EQ((v > 0) - (v < 0), c.sign);
    }
}

TEST(KeyOrder, RangeIntersectsIncludesEnds) {
    auto make = [](const char *s) {
        buffer *b = buffer_new(0);
        buffer_putstr(b, s);
        return b;
    };
    struct Case {
        const char *a0, *a1, *b0, *b1;
        int expect;
    };
    // The ranges are closed at both ends, so ranges that only touch ("c".."f" against "a".."c" or
    // "f".."z") count as intersecting.
    const Case cases[] = {
        {"c", "f", "a", "b", 0}, {"c", "f", "a", "c", 1}, {"c", "f", "d", "e", 1},
        {"c", "f", "f", "z", 1}, {"c", "f", "g", "z", 0}, {"c", "f", "a", "z", 1},
    };
    for (const auto &c : cases) {
        buffer *a0 = make(c.a0), *a1 = make(c.a1), *b0 = make(c.b0), *b1 = make(c.b1);
        // The argument order is both starts, then both ends: a0, b0, a1, b1.
        EXPECT_EQ(range_intersects(a0, b0, a1, b1), c.expect)
            << c.a0 << c.a1 << " " << c.b0 << c.b1;
        buffer_free(a0);
        buffer_free(a1);
        buffer_free(b0);
        buffer_free(b1);
    }
}

// The Bloom hash computed independently from its definition.
uint32_t reference_hash(const std::vector<uint8_t> &d, uint32_t seed) {
    const uint32_t m = 0xC6A4A793u;
    // The length times m is cut to 32 bits before it is mixed into the seed.
    uint32_t h = seed ^ static_cast<uint32_t>(d.size() * m);
    size_t i = 0;
    for (; i + 4 <= d.size(); i += 4) {
        // Whole four-byte blocks are read lowest byte first as unsigned values.
        h += d[i] | d[i + 1] << 8 | d[i + 2] << 16 | static_cast<uint32_t>(d[i + 3]) << 24;
        h *= m;
        h ^= h >> 16;
    }
    const size_t r = d.size() - i;
    // Tail bytes are sign-extended through int8_t, so a tail byte 0x80 adds 0xFFFFFF80 rather than
    // 0x80.
    auto s = [&](size_t k) { return static_cast<uint32_t>(static_cast<int8_t>(d[i + k])); };
    // The tail steps stack: with three tail bytes all three additions run, and the multiply and
    // shift-by-24 mix run once at the end.
    if (r == 3) {
        h += s(2) * 65536u;
    }
    if (r >= 2) {
        h += s(1) * 256u;
    }
    if (r >= 1) {
        h += s(0);
        h *= m;
        h ^= h >> 24;
    }
    return h;
}

TEST(BloomHash, MatchesDefinitionIncludingSignedTail) {
    // With no bytes, no block or tail step runs and seed ^ (0 × m) is the seed itself.
    EXPECT_EQ(hash("", 0, 0xBC9F1D34u), 0xBC9F1D34u);
    const char high[] = {static_cast<char>(0x80)};
    const uint32_t m = 0xC6A4A793u;
    // For a length of 1, the length term is 1 × m = m.
    uint32_t h = 0xBC9F1D34u ^ m;
    h += 0xFFFFFF80u;  // -128
    h *= m;
    h ^= h >> 24;
    EXPECT_EQ(hash(high, 1, 0xBC9F1D34u), h);
    for (size_t n = 0; n < 12; ++n) {
        std::vector<uint8_t> d(n);
        for (size_t k = 0; k < n; ++k) {
            // The bytes 0xF0, 0xF7 and 0xFE set the top bit, and from k = 3 the value wraps to low
            // bytes (0x105 becomes 0x05). Lengths 0 to 11 therefore cover every tail length with
            // both signs.
            d[k] = static_cast<uint8_t>(0xF0 + 7 * k);
        }
        EXPECT_EQ(hash(reinterpret_cast<const char *>(d.data()), n, 0xBC9F1D34u),
                  reference_hash(d, 0xBC9F1D34u))
            << n;
    }
}

TEST(Vector, GrowthEraseRelease) {
    vector *v = vector_new();
    EXPECT_EQ(v->capacity, 0u);
    int items[25];
    for (int i = 0; i < 11; ++i) {
        vector_add(v, &items[i]);
        // Capacity starts at 0, jumps to 10 on the first add, and doubles to 20 on the eleventh.
        EXPECT_EQ(v->capacity, i < 10 ? 10u : 20u);
    }
    EXPECT_EQ(vector_get(v, 11), nullptr);
    // Erasing returns the removed pointer and shifts later items down one slot.
    EXPECT_EQ(vector_erase(v, 2), &items[2]);
    EXPECT_EQ(vector_count(v), 10u);
    EXPECT_EQ(vector_get(v, 2), &items[3]);
    EXPECT_EQ(vector_erase(v, 10), nullptr);
    vector_set(v, 10, &items[0]);  // outside the count: ignored
    EXPECT_EQ(vector_count(v), 10u);
    // vector_release hands the item array to the caller, who frees it with std::free, and leaves
    // the vector empty; the test expects a capacity of 10 afterwards.
    void **released = vector_release(v);
    EXPECT_EQ(released[0], &items[0]);
    EXPECT_EQ(vector_count(v), 0u);
    EXPECT_EQ(v->capacity, 10u);
    std::free(released);
    vector_add(v, &items[5]);
    vector_clear(v);
    EXPECT_EQ(vector_count(v), 0u);
    vector_free(v);
}

struct Tagged {
    int key;
    // order records the insertion position, but the test checks only the keys that are popped.
    int order;
};

// Each call bumps the int behind context so the test can see the comparator was used, and the key
// difference puts smaller keys first.
int compare_tagged(void *context, const void *a, const void *b) {
    ++*static_cast<int *>(context);
    return static_cast<const Tagged *>(a)->key - static_cast<const Tagged *>(b)->key;
}

TEST(Heap, PopsInOrderAndRespectsCapacity) {
    int comparisons = 0;
    heap *h = heap_new(8, compare_tagged, &comparisons);
    Tagged t[9] = {{5, 0}, {3, 1}, {8, 2}, {1, 3}, {3, 4}, {9, 5}, {0, 6}, {7, 7}, {2, 8}};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(heap_insert(h, &t[i]), 1);
    }
    // The heap holds at most 8 items, so the ninth (key 2) is refused and is missing from the
    // popped keys.
    EXPECT_EQ(heap_insert(h, &t[8]), 0);
    EXPECT_EQ(h->count, 8u);
    std::vector<int> keys;
    void *item = nullptr;
    while (heap_pop(h, &item) == 1) {
        keys.push_back(static_cast<Tagged *>(item)->key);
    }
    EXPECT_EQ(keys, (std::vector<int>{0, 1, 3, 3, 5, 7, 8, 9}));
    EXPECT_EQ(heap_pop(h, &item), 0);
    EXPECT_GT(comparisons, 0);
    heap_free(h);
}

TEST(ZeroChunk, OneAlignedZeroBufferForAllThreads) {
    std::vector<const void *> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        // Eight threads race on the first call to get_zero_chunk_data, and every one must get the
        // same block.
        threads.emplace_back([&seen, i] { seen[i] = get_zero_chunk_data(); });
    }
    for (auto &t : threads) {
        t.join();
    }
    for (const void *p : seen) {
        EXPECT_EQ(p, seen[0]);
    }
    ASSERT_NE(seen[0], nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(seen[0]) % 4096, 0u);
    const auto *bytes = static_cast<const uint8_t *>(seen[0]);
    // Bytes are sampled across the chunk and the last byte is checked separately, instead of
    // scanning the whole chunk.
    for (uint32_t i = 0; i < ZERO_CHUNK_SIZE; i += 4093) {
        ASSERT_EQ(bytes[i], 0) << i;
    }
    EXPECT_EQ(bytes[ZERO_CHUNK_SIZE - 1], 0);
}

}  // namespace
