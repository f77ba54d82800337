// A plain table format for tests of the table set that must reach states the
// engine's own tables cannot show on demand (a builder that fails on the Nth
// entry). Files are real engine files on the stream: a u32 entry count, then
// per entry varint key length, key, varint value field (value length + 1, or
// 0 for a deletion marker), value.
#pragma once

#include <cstdint>

#include "duduzez/engine/sst.h"

namespace engine_test {

extern const sst_table_ops g_fake_tables;
// Builder adds fail with EIO from the Nth add on (0: never), counted over all
// builders.
void fake_tables_fail_add_from(uint64_t n);
uint64_t fake_tables_adds();
// The next `count` builder finishes fail with `error` before writing anything
// (the file stays open for another try); finishes are counted over all
// builders.
void fake_tables_fail_finishes(uint64_t count, int error);
uint64_t fake_tables_finishes();

}  // namespace engine_test
