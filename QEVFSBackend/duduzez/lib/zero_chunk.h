// The shared 1 MiB zero chunk used to fill chunks as they join an object.
#pragma once

#include <cstdint>

inline constexpr uint32_t ZERO_CHUNK_SIZE = 1u << 20;

// One 4096-byte aligned buffer of ZERO_CHUNK_SIZE zeros, made on first use by
// any thread (exactly once) and kept for the life of the process. Read only.
// Allocation failure is fatal ("NULL allocation").
const void *get_zero_chunk_data();
