/*
 * Computes a seeded 32-bit hash: four-byte words are mixed in one at a time, then up to three
 * trailing bytes.
 */
#include "duduzez/engine/bloom_hash.h"

#include "duduzez/engine/varint.h"

namespace {

inline uint32_t signed_byte(char c) {
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(c)));
}

}  // namespace

uint32_t hash(const char *bytes, uint64_t n, uint32_t seed) {
    constexpr uint32_t m = 0xC6A4A793u;
    // Only the low 32 bits of the length enter the seed mix.
    uint32_t h = seed ^ (static_cast<uint32_t>(n) * m);
    uint64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        h += get_int32(bytes + i);
        h *= m;
        h ^= h >> 16;
    }
    switch (n - i) {
        case 3:
            // Tail bytes are sign-extended: a byte 0xFF contributes 0xFFFFFFFF before the shift,
            // not 0x000000FF.
            h += signed_byte(bytes[i + 2]) << 16;
            [[fallthrough]];
        case 2:
            h += signed_byte(bytes[i + 1]) << 8;
            [[fallthrough]];
        case 1:
            h += signed_byte(bytes[i]);
            h *= m;
            h ^= h >> 24;
            break;
        default:
            break;
    }
    return h;
}
