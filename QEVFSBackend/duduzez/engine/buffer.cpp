/*
 * Implements a growable byte buffer in which mem holds allocated bytes and the first length of
 * them are in use. All growth goes through buffer_extend_by, which replaces the block with a
 * larger 4096-aligned one and copies the old contents. Text appends keep a 0 byte just past
 * length; binary appends do not. A failed allocation or an overflowing size is reported through
 * engine_null_allocation.
 */
#include "duduzez/engine/buffer.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "duduzez/compat/dbg_log.h"
#include "duduzez/compat/xmalloc.h"
#include "duduzez/engine/log_msg.h"
#include "duduzez/engine/varint.h"

namespace {

constexpr uint64_t kGranule = 4096;

uint64_t next_power64(uint64_t x) {
    uint64_t p = 1;
    // Smallest power of two not below x; 0 and 1 both give 1.
    while (p < x) {
        p <<= 1;
    }
    return p;
}

void append(buffer *b, const void *bytes, uint64_t n) {
    buffer_extend_by(b, n);
    if (n > 0) {
        std::memcpy(b->mem + b->length, bytes, n);
    }
    b->length += n;
}

// Appends n bytes and keeps a 0 byte after them.
void append_text(buffer *b, const void *bytes, uint64_t n) {
    buffer_extend_by(b, n + 1);
    if (n > 0) {
        std::memcpy(b->mem + b->length, bytes, n);
    }
    b->length += n;
    b->mem[b->length] = 0;
}

}  // namespace

// Example: 5 gives 8, 8 stays 8, and 0 gives 0.
uint32_t _next_power(uint32_t x) {
    if (x == 0) {
        return 0;
    }
    --x;
    x |= x >> 1;
    x |= x >> 2;
    x |= x >> 4;
    x |= x >> 8;
    x |= x >> 16;
    return x + 1;
}

buffer *buffer_new(uint64_t initial) {
    auto *b = static_cast<buffer *>(std::calloc(1, sizeof(buffer)));
    if (b == nullptr) {
        engine_null_allocation(__FILE__, __LINE__);
    }
    if (initial > 0) {
        buffer_extend_by(b, initial);
    }
    return b;
}

void buffer_extend_by(buffer *b, uint64_t n) {
    const uint64_t need = b->length + n;
    // A sum that wrapped below the current length means the size cannot be represented.
    if (need < b->length) {
        engine_null_allocation(__FILE__, __LINE__);
    }
    if (need <= b->allocated) {
        return;
    }
    // The growth rule is a power of two rounded up to 4096; it is computed on
    // 64 bits so that sizes past 2 GiB cannot wrap to a too-small block.
    uint64_t capacity = next_power64(need);
    capacity = (capacity + kGranule - 1) / kGranule * kGranule;
    auto *mem = static_cast<char *>(xmalloc(capacity));
    if (mem == nullptr) {
        engine_null_allocation(__FILE__, __LINE__);
    }
    if (b->mem != nullptr) {
        DBG_LOG(DBG_LOG_DEBUG, "realloc of %d\n", static_cast<int>(capacity));
        // All allocated bytes are copied, not just length, so the 0 byte kept past the text
        // survives the move.
        std::memcpy(mem, b->mem, b->allocated);
        xfree(b->mem);
    }
    b->mem = mem;
    b->allocated = capacity;
}

buffer *buffer_new_small(uint64_t initial) {
    buffer *b = buffer_new(0);
    // Allocated with plain malloc and no alignment; buffer_extend_by and xfree later release it
    // with free, which accepts it.
    b->mem = static_cast<char *>(std::malloc(initial > 0 ? initial : 1));
    if (b->mem == nullptr) {
        engine_null_allocation(__FILE__, __LINE__);
    }
    // Starts as an empty string of length 0.
    b->mem[0] = 0;
    b->allocated = initial > 0 ? initial : 1;
    return b;
}

void buffer_free(buffer *b) {
    if (b == nullptr) {
        return;
    }
    xfree(b->mem);
    std::free(b);
}

// Keeps the memory for reuse; only the length and the first byte are reset.
void buffer_clear(buffer *b) {
    b->length = 0;
    if (b->mem != nullptr) {
        b->mem[0] = 0;
    }
}

void buffer_putnstr(buffer *b, const void *bytes, uint64_t n) {
    append_text(b, bytes, n);
}

void buffer_putstr(buffer *b, const char *text) {
    append_text(b, text, std::strlen(text));
}

void buffer_putc(buffer *b, char byte) {
    append_text(b, &byte, 1);
}

void buffer_putshort(buffer *b, uint16_t value) {
    // The low byte comes first.
    const unsigned char bytes[2] = {static_cast<unsigned char>(value),
                                    static_cast<unsigned char>(value >> 8)};
    append(b, bytes, sizeof bytes);
}

void buffer_putint32(buffer *b, uint32_t value) {
    char bytes[4];
    put_int32(bytes, value);
    append(b, bytes, sizeof bytes);
}

void buffer_putlong(buffer *b, uint64_t value) {
    char bytes[8];
    put_int64(bytes, value);
    append(b, bytes, sizeof bytes);
}

void buffer_putvarint32(buffer *b, uint32_t value) {
    char bytes[5];
    const char *end = encode_varint32(bytes, value);
    append(b, bytes, static_cast<uint64_t>(end - bytes));
}

void buffer_putvarint64(buffer *b, uint64_t value) {
    char bytes[10];
    const char *end = encode_varint64(bytes, value);
    append(b, bytes, static_cast<uint64_t>(end - bytes));
}

void buffer_scatf(buffer *b, const char *format, ...) {
    uint64_t room = 256;
    for (;;) {
        // vsnprintf may use all of the free space, which can be larger than room after the 4096
        // rounding.
        buffer_extend_by(b, room);
        const uint64_t available = b->allocated - b->length;
        va_list args;
        // va_start runs on each pass because a va_list cannot be reused after vsnprintf has
        // consumed it.
        va_start(args, format);
        const int n = std::vsnprintf(b->mem + b->length, available, format, args);
        va_end(args);
        if (n < 0) {
            // On a formatting error, a 0 at the old end hides any bytes already written, and
            // length stays as it was.
            b->mem[b->length] = 0;
            return;
        }
        // n is the full output length. When it does not fit, room becomes n + 1 and the loop
        // retries. Example: with 4096 bytes free, 5000 characters set room to 5001, and the block
        // grows to 8192.
        if (static_cast<uint64_t>(n) < available) {
            b->length += static_cast<uint64_t>(n);
            return;
        }
        room = static_cast<uint64_t>(n) + 1;
    }
}

// The caller now owns the block and releases it with xfree. The buffer is left with no memory and
// gets a new block on its next append.
char *buffer_detach(buffer *b) {
    char *mem = b->mem;
    b->mem = nullptr;
    b->length = 0;
    b->allocated = 0;
    return mem;
}

void buffer_dump(const buffer *b) {
    DBG_LOG(DBG_LOG_DEBUG, "--buffer dump:allocated<%u>,length<%u>\n",
            static_cast<unsigned>(b->allocated), static_cast<unsigned>(b->length));
    for (uint64_t i = 0; i < b->length; ++i) {
        DBG_LOG(DBG_LOG_DEBUG, "\t[%d] %c\n", static_cast<int>(i), b->mem[i]);
    }
}
