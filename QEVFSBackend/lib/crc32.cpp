/*
 * Computes both CRC-32 variants from tables built at compile time. The IEEE polynomial has one
 * byte table, used one byte per step. The Castagnoli polynomial has four slicing tables, which let
 * crc32_extend fold four bytes per step. Both functions complement the running value on entry and
 * exit, so one result can be passed back in to continue over more data.
 */
#include "lib/crc32.h"

#include <array>

#include "lib/byte_order.h"

namespace {

constexpr uint32_t CRC32_IEEE_POLY = 0xEDB88320u;
constexpr uint32_t CRC32C_POLY = 0x82F63B78u;

constexpr std::array<uint32_t, 256> make_byte_table(uint32_t poly) {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) {
            // Reflected form: when the low bit is set, shift right and xor in the polynomial;
            // otherwise just shift.
            c = (c & 1u) ? (c >> 1) ^ poly : c >> 1;
        }
        table[i] = c;
    }
    return table;
}

// Slicing-by-4 tables: T[k][i] is the effect of byte i followed by k zero bytes.
constexpr std::array<std::array<uint32_t, 256>, 4> make_slice_tables(uint32_t poly) {
    std::array<std::array<uint32_t, 256>, 4> t{};
    t[0] = make_byte_table(poly);
    for (int k = 1; k < 4; ++k) {
        for (uint32_t i = 0; i < 256; ++i) {
            // This pushes T[k-1][i] through one more zero byte: its low byte indexes T[0] and the
            // remaining bits shift down eight.
            t[k][i] = t[0][t[k - 1][i] & 0xFFu] ^ (t[k - 1][i] >> 8);
        }
    }
    return t;
}

constexpr auto kIeeeTable = make_byte_table(CRC32_IEEE_POLY);
constexpr auto kCastagnoli = make_slice_tables(CRC32C_POLY);

static_assert(kIeeeTable[1] == 0x77073096u, "IEEE table");
static_assert(kCastagnoli[0][1] == 0xF26B8303u, "CRC-32C table");

inline uint32_t fold_word(uint32_t c, uint32_t w) {
    const uint32_t x = c ^ w;
    // The word is read little-endian, so x's low byte came first in the stream and still has three
    // bytes after it, which is why it uses T[3]; the high byte came last and uses T[0].
    return kCastagnoli[3][x & 0xFFu] ^ kCastagnoli[2][(x >> 8) & 0xFFu] ^
           kCastagnoli[1][(x >> 16) & 0xFFu] ^ kCastagnoli[0][x >> 24];
}

inline uint32_t fold_byte(uint32_t c, unsigned char byte) {
    return kCastagnoli[0][(c & 0xFFu) ^ byte] ^ (c >> 8);
}

}  // namespace

uint32_t crc32(uint32_t crc, const void *data, uint32_t length) {
    if (length == 0) {
        return crc;
    }
    const auto *p = static_cast<const unsigned char *>(data);
    uint32_t c = ~crc;
    for (uint32_t i = 0; i < length; ++i) {
        c = kIeeeTable[(c ^ p[i]) & 0xFFu] ^ (c >> 8);
    }
    return ~c;
}

uint32_t crc32_extend(uint32_t crc, const void *data, uint64_t length) {
    const auto *p = static_cast<const unsigned char *>(data);
    uint32_t c = ~crc;
    // Bytes are folded one at a time until p is 4-aligned; both folds give the same CRC, so
    // alignment changes only the speed, not the result.
    while (length > 0 && (reinterpret_cast<uintptr_t>(p) & 3u) != 0) {
        c = fold_byte(c, *p++);
        --length;
    }
    while (length >= 16) {
        c = fold_word(c, get_le32(p));
        c = fold_word(c, get_le32(p + 4));
        c = fold_word(c, get_le32(p + 8));
        c = fold_word(c, get_le32(p + 12));
        p += 16;
        length -= 16;
    }
    while (length >= 4) {
        c = fold_word(c, get_le32(p));
        p += 4;
        length -= 4;
    }
    while (length > 0) {
        c = fold_byte(c, *p++);
        --length;
    }
    return ~c;
}
