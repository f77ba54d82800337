// The two CRC-32 checksums of the service's stored formats, one table each for
// every layer (GPT headers, the data-io disk header, log batches and table
// blocks). Both use the complement
// convention: the running value starts as ~crc and the result is complemented,
// so a call with crc = 0 gives the standard check value and a call continuing
// from an earlier result extends it over more data.
#pragma once

#include <cstdint>

// CRC-32 with the reflected IEEE polynomial 0xEDB88320 (GPT headers and entry
// arrays, data-io disk header).
// crc32(0, "123456789", 9) == 0xCBF43926. A length of 0 returns crc unchanged.
uint32_t crc32(uint32_t crc, const void *data, uint32_t length);

// CRC-32C with the reflected Castagnoli polynomial 0x82F63B78 (log batches and
// table blocks). crc32_extend(0, "123456789", 9) == 0xE3069283; splitting the
// data at any point and chaining the calls gives the same value.
uint32_t crc32_extend(uint32_t crc, const void *data, uint64_t length);
