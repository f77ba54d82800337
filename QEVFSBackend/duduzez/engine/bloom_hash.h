// The 32-bit hash of the engine's Bloom filters. Writer and reader of a table
// must agree on it bit for bit: the trailing 1 to 3 bytes are read as signed
// values, which fixes the filter bits of keys ending in bytes 0x80 to 0xFF.
#pragma once

#include <cstdint>

uint32_t hash(const char *bytes, uint64_t n, uint32_t seed);
