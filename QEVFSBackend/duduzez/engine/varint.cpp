/*
 * Encodes and decodes LEB128 varints and fixed-width little-endian integers. A varint holds seven
 * bits per byte, low bits first, with the high bit set on every byte but the last. Decoding reads
 * the same way but never at or past limit, and gives up after 5 bytes for 32 bits or 10 for 64.
 * The fixed-width helpers build values byte by byte, so neither byte order nor alignment of the
 * host matters.
 */
#include "duduzez/engine/varint.h"

int varint_length(uint64_t v) {
    int n = 1;
    // Each further 7 bits of value adds a byte: 300 takes 2 bytes (300 >> 7 is 2), 2^63 takes 10.
    while (v >= 128) {
        v >>= 7;
        ++n;
    }
    return n;
}

char *encode_varint32(char *dst, uint32_t v) {
    // The encoding is the same as for 64 bits; a uint32_t never needs more than 5 bytes.
    return encode_varint64(dst, v);
}

char *encode_varint64(char *dst, uint64_t v) {
    auto *p = reinterpret_cast<unsigned char *>(dst);
    while (v >= 128) {
        *p++ = static_cast<unsigned char>(v | 128);
        v >>= 7;
    }
    *p++ = static_cast<unsigned char>(v);
    return reinterpret_cast<char *>(p);
}

const char *get_varint32(const char *p, const char *limit, uint32_t *out) {
    uint32_t result = 0;
    for (uint32_t shift = 0; shift <= 28; shift += 7) {
        if (p >= limit) {
            return nullptr;
        }
        const uint32_t byte = static_cast<unsigned char>(*p++);
        result |= (byte & 127u) << shift;
        if ((byte & 128u) == 0) {
            *out = result;
            return p;
        }
    }
    return nullptr;
}

const char *get_varint64(const char *p, const char *limit, uint64_t *out) {
    uint64_t result = 0;
    // Shifts 0 to 63 allow ten bytes; at shift 63 only the lowest bit of the tenth byte fits in
    // the result.
    for (uint32_t shift = 0; shift <= 63; shift += 7) {
        if (p >= limit) {
            return nullptr;
        }
        const uint64_t byte = static_cast<unsigned char>(*p++);
        result |= (byte & 127u) << shift;
        if ((byte & 128u) == 0) {
            *out = result;
            return p;
        }
    }
    return nullptr;
}

uint32_t get_int32(const char *p) {
    const auto *b = reinterpret_cast<const unsigned char *>(p);
    // Bytes are read one by one, so p needs no alignment and the result is the same on any host.
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
           static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

uint64_t get_int64(const char *p) {
    // The low word is at p and the high word at p + 4.
    return static_cast<uint64_t>(get_int32(p)) | static_cast<uint64_t>(get_int32(p + 4)) << 32;
}

void put_int32(char *dst, uint32_t v) {
    auto *b = reinterpret_cast<unsigned char *>(dst);
    b[0] = static_cast<unsigned char>(v);
    b[1] = static_cast<unsigned char>(v >> 8);
    b[2] = static_cast<unsigned char>(v >> 16);
    b[3] = static_cast<unsigned char>(v >> 24);
}

void put_int64(char *dst, uint64_t v) {
    put_int32(dst, static_cast<uint32_t>(v));
    put_int32(dst + 4, static_cast<uint32_t>(v >> 32));
}
