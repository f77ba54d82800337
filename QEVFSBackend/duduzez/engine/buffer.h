// The engine's growable byte string. It also carries keys and values across
// the key-value engine's interface. Single-threaded: one task at a time.
//
// Storage comes from xmalloc (4096-byte aligned) and capacity grows to the next
// power of two rounded up to 4096, so any small buffer holds 4096 bytes. The
// text appenders (putnstr, putstr, putc) keep a 0 byte after the content.
// Allocation failure is fatal ("NULL allocation"), as everywhere in the engine.
#pragma once

#include <cstdint>

struct buffer {
    char *mem;
    uint64_t length;
    uint64_t allocated : 63;
    uint64_t deleted : 1;
};

// A record; with initial > 0 it already holds initial bytes of capacity.
buffer *buffer_new(uint64_t initial);
// A record whose first `initial` bytes of capacity (at least 1) come from
// plain malloc, without the 4096-byte alignment: cheap to make for the short
// keys and values of cursors. Not for device I/O. Growing past them takes an
// aligned block as usual; buffer_free frees either kind.
buffer *buffer_new_small(uint64_t initial);
// Ensures capacity for length + n bytes.
void buffer_extend_by(buffer *b, uint64_t n);
void buffer_free(buffer *b);
// Length 0; the first byte becomes 0 when there is storage.
void buffer_clear(buffer *b);
void buffer_putnstr(buffer *b, const void *bytes, uint64_t n);
void buffer_putstr(buffer *b, const char *text);
void buffer_putc(buffer *b, char byte);
// Little-endian integers.
void buffer_putshort(buffer *b, uint16_t value);
void buffer_putint32(buffer *b, uint32_t value);
void buffer_putlong(buffer *b, uint64_t value);
// LEB128 varints.
void buffer_putvarint32(buffer *b, uint32_t value);
void buffer_putvarint64(buffer *b, uint64_t value);
// Appends printf-style text (kept 0-terminated).
void buffer_scatf(buffer *b, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Hands the storage to the caller (who frees it with xfree); the buffer is left
// empty and without storage, so it can no longer free or reuse the block.
char *buffer_detach(buffer *b);
void buffer_dump(const buffer *b);
// Next power of two of x (x itself when it is one); 0 for 0.
uint32_t _next_power(uint32_t x);
