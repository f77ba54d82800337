/*
 * Defines the engine's single key order and a range overlap test built on it; variant_cmp and
 * range_intersects both come down to string_cmp over a buffer's mem and length.
 */
#include "duduzez/engine/key_order.h"

#include <algorithm>
#include <cstring>

#include "duduzez/compat/dbg_log.h"
#include "duduzez/engine/buffer.h"

// Example: "ab" against "abc" has 2 equal common bytes, so the lengths decide and the result is
// -1.
int string_cmp(const char *a, const char *b, uint64_t a_length, uint64_t b_length) {
    const uint64_t common = std::min(a_length, b_length);
    if (common > 0) {
        const int r = std::memcmp(a, b, common);
        if (r != 0) {
            return r;
        }
    }
    if (a_length == b_length) {
        return 0;
    }
    return a_length < b_length ? -1 : 1;
}

int variant_cmp(const buffer *a, const buffer *b) {
    return string_cmp(a->mem, b->mem, a->length, b->length);
}

int range_intersects(const buffer *a_begin, const buffer *b_begin, const buffer *a_end,
                     const buffer *b_end) {
    // The closed ranges overlap unless b ends before a begins or b begins after a ends; note that
    // the arguments give both begins first, then both ends.
    const int end_before = variant_cmp(b_end, a_begin) < 0;
    const int begin_inside = variant_cmp(b_begin, a_end) <= 0;
    const int result = !end_before && begin_inside;
    DBG_LOG(DBG_LOG_DEBUG, "RANGE CHECK [%.*s, %.*s] vs [%.*s, %.*s] = %d %d = %d\n",
            static_cast<int>(a_begin->length), a_begin->mem, static_cast<int>(a_end->length),
            a_end->mem, static_cast<int>(b_begin->length), b_begin->mem,
            static_cast<int>(b_end->length), b_end->mem, end_before, begin_inside, result);
    return result;
}
