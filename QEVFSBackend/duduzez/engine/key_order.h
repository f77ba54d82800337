// The one key order of the engine (skip lists, tables, levels, merges): the
// common prefix compared as unsigned bytes decides; on a tie the shorter key
// comes first; equal lengths are equal.
#pragma once

#include <cstdint>

struct buffer;

int string_cmp(const char *a, const char *b, uint64_t a_length, uint64_t b_length);
int variant_cmp(const buffer *a, const buffer *b);
// 1 when [a_begin, a_end] and [b_begin, b_end] share a key (ends included).
int range_intersects(const buffer *a_begin, const buffer *b_begin, const buffer *a_end,
                     const buffer *b_end);
