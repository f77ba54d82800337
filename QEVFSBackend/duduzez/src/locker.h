// Span locks: reader/writer locks on the 1 MiB granules of a byte range of an
// open file. Every read and write of a descriptor takes them, so overlapping
// transfers through one descriptor run one after the other. Granules are always
// locked and unlocked in ascending order; a length of 0 touches nothing.
#pragma once

#include <cstdint>

struct ltable;

inline constexpr uint32_t DUDUZEZ_SPAN_SHIFT = 20;

int duduzez_span_rdlock(ltable *table, uint64_t offset, uint64_t length);
int duduzez_span_wrlock(ltable *table, uint64_t offset, uint64_t length);
int duduzez_span_unlock(ltable *table, uint64_t offset, uint64_t length);
