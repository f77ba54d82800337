// LEB128 varints and little-endian integers of the engine's formats.
//
// Decoding treats its input as outside data: every byte read lies in
// [p, limit), and a varint that runs past limit or is too long gives NULL.
#pragma once

#include <cstdint>

// Bytes of v as a LEB128 varint (1 to 10).
int varint_length(uint64_t v);
// Write a varint (at most 5 / 10 bytes) at dst; the position after it.
char *encode_varint32(char *dst, uint32_t v);
char *encode_varint64(char *dst, uint64_t v);
// Read a varint from [p, limit); the position after it, or NULL when it runs
// past limit (including an empty input) or has too many bytes: a fifth byte
// of a varint32 with its high bit set, or a continuation after the byte at
// shift 63 of a varint64. A fifth byte of a varint32 contributes its low bits
// at shift 28; bits beyond 32 are dropped.
const char *get_varint32(const char *p, const char *limit, uint32_t *out);
const char *get_varint64(const char *p, const char *limit, uint64_t *out);
// As get_varint32, with the one-byte case (values below 128) inline for hot
// decoding loops.
inline const char *get_varint32_quick(const char *p, const char *limit, uint32_t *out) {
    if (p < limit && (static_cast<unsigned char>(*p) & 128u) == 0) {
        *out = static_cast<unsigned char>(*p);
        return p + 1;
    }
    return get_varint32(p, limit, out);
}
// Little-endian integers at p (the caller has checked that they are there).
uint32_t get_int32(const char *p);
uint64_t get_int64(const char *p);
void put_int32(char *dst, uint32_t v);
void put_int64(char *dst, uint64_t v);
