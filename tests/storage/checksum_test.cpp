// Checksums of the repository formats against the standard check values and a
// plain bit-by-bit reference written here, over every split and alignment.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "lib/crc32.h"

namespace {

// Reflected CRC computed one bit at a time as an independent reference. The register starts at all
// ones, each byte is XORed into its low end, and each of the eight right shifts XORs in the
// reversed polynomial when the bit shifted out was 1. The final value is inverted. It always
// starts from a zero seed, so it is compared only with calls seeded 0.
uint32_t reference_crc(uint32_t poly, const uint8_t *p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int bit = 0; bit < 8; ++bit) {
            c = (c >> 1) ^ ((c & 1u) ? poly : 0u);
        }
    }
    return ~c;
}

// The seeded mt19937 gives the same bytes on every run. Each byte is the low 8 bits of one draw.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v) {
        b = static_cast<uint8_t>(rng());
    }
    return v;
}

TEST(Checksum, StandardCheckValues) {
    const char *check = "123456789";
    // On the same nine bytes the two functions give different checks. crc32 matches the plain
    // CRC-32 check value, and crc32_extend matches the CRC-32C one.
    EXPECT_EQ(crc32(0, check, 9), 0xCBF43926u);
    EXPECT_EQ(crc32_extend(0, check, 9), 0xE3069283u);
    // Well-known CRC-32C vectors: 32 zero bytes and 32 0xFF bytes.
    std::vector<uint8_t> zeros(32, 0), ones(32, 0xFF);
    EXPECT_EQ(crc32_extend(0, zeros.data(), zeros.size()), 0x8A9136AAu);
    EXPECT_EQ(crc32_extend(0, ones.data(), ones.size()), 0x62A8AB43u);
}

TEST(Checksum, EmptyInputReturnsSeed) {
    // A zero length returns the seed unchanged without reading the pointer's byte.
    EXPECT_EQ(crc32(0x12345678u, "x", 0), 0x12345678u);
    EXPECT_EQ(crc32_extend(0x12345678u, "x", 0), 0x12345678u);
}

TEST(Checksum, MatchesBitwiseReferenceAtEveryAlignment) {
    auto data = random_bytes(4096 + 16, 7);
    // Starts 0 to 7 move the pointer through every offset from 8-byte alignment. The lengths sit
    // just below, at and just above small powers of two. The 16 spare bytes keep start plus 4096
    // inside the buffer.
    for (size_t start = 0; start < 8; ++start) {
        for (size_t n : {1u, 3u, 4u, 5u, 15u, 16u, 17u, 63u, 512u, 4096u}) {
            const uint8_t *p = data.data() + start;
            EXPECT_EQ(crc32(0, p, static_cast<uint32_t>(n)), reference_crc(0xEDB88320u, p, n))
                << start << "/" << n;
            EXPECT_EQ(crc32_extend(0, p, n), reference_crc(0x82F63B78u, p, n)) << start << "/" << n;
        }
    }
}

TEST(Checksum, ChainedPiecesEqualWhole) {
    auto data = random_bytes(1000, 11);
    const uint32_t whole_c = crc32_extend(0, data.data(), data.size());
    const uint32_t whole_i = crc32(0, data.data(), static_cast<uint32_t>(data.size()));
    // Splits run 0, 37, 74 and so on up to 999, including an empty first piece. Feeding one call's
    // result as the next call's seed must reproduce the checksum of the whole buffer.
    for (size_t split = 0; split <= data.size(); split += 37) {
        uint32_t c = crc32_extend(0, data.data(), split);
        c = crc32_extend(c, data.data() + split, data.size() - split);
        EXPECT_EQ(c, whole_c) << split;
        uint32_t i = crc32(0, data.data(), static_cast<uint32_t>(split));
        i = crc32(i, data.data() + split, static_cast<uint32_t>(data.size() - split));
        EXPECT_EQ(i, whole_i) << split;
    }
}

}  // namespace
