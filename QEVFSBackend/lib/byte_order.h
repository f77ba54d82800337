// Fixed-width integers in stored and wire formats: repository structures,
// device headers and GPT are little-endian; iSCSI and SCSI are big-endian.
// Byte-wise so any alignment works.
#pragma once

#include <cstdint>

// Little-endian: least significant byte first, so put_le16(p, 0x1234) stores 34 12.
inline void put_le16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

inline void put_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

inline void put_le64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; i++) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

inline uint16_t get_le16(const uint8_t *p) {
    // Both bytes promote to int before the shift, so no bits are lost before the cast to 16 bits.
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t get_le32(const uint8_t *p) {
    uint32_t v = 0;
    // Accumulates from the top byte down: bytes 78 56 34 12 give 0x12345678.
    for (int i = 3; i >= 0; i--) {
        v = (v << 8) | p[i];
    }
    return v;
}

inline uint64_t get_le64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) {
        v = (v << 8) | p[i];
    }
    return v;
}

inline void put_be16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

inline uint16_t get_be16(const uint8_t *p) {
    // uint32_t{} widens each byte before shifting, keeping the arithmetic unsigned.
    return static_cast<uint16_t>((uint32_t{p[0]} << 8) | p[1]);
}

// 24 bits: the length fields of iSCSI headers.
inline void put_be24(uint8_t *p, uint32_t v) {
    // Only the low 24 bits of v are stored; any higher bits are dropped.
    p[0] = static_cast<uint8_t>(v >> 16);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v);
}

inline uint32_t get_be24(const uint8_t *p) {
    return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
}

inline void put_be32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

inline void put_be64(uint8_t *p, uint64_t v) {
    // High word first, so put_be64(p, 1) writes seven zero bytes and then 01.
    put_be32(p, static_cast<uint32_t>(v >> 32));
    put_be32(p + 4, static_cast<uint32_t>(v));
}

inline uint32_t get_be32(const uint8_t *p) {
    // Big-endian: p[0] is the most significant byte, so bytes 12 34 56 78 give 0x12345678.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline uint64_t get_be64(const uint8_t *p) {
    return (uint64_t{get_be32(p)} << 32) | get_be32(p + 4);
}
