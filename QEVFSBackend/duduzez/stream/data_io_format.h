// On-disk format of the data-io disk header: 512 bytes at byte 0 of the disk,
// integers little-endian.
//
//   0  16  signature "meta disk", zero-filled
//  16   4  bytes 00 01 00 00
//  20   2  u16 type (0; 1..3 measured for kind 2)
//  22   2  u16 kind
//  24   4  u32 disk id
//  28   4  u32 reserved size R (bytes reserved after the header)
//  32   8  u64 data size
//  40  16  random bytes chosen at format
//  56  64  header-encryption descriptor when flags bit 0, else zero
// 120 320  zero
// 440   4  u32 (disk id << 24) | 0x64736b
// 444   6  zero
// 450   1  0xDA
// 451   3  zero
// 454   4  u32 2048
// 458   4  u32 logical size / 512 when the header was built (0 at format)
// 462  42  zero
// 504   4  u32 CRC-32 (IEEE) of all 512 bytes with this field zero
// 508   2  u16 flags (bit 0: descriptor present)
// 510   2  u16 0x5555
//
// The disk: [0, 512) header, [512, 512 + R) reserved zone (zeroed at format),
// [L, L + logical size) logical area with L = R + 512 rounded up to 4096 and
// logical size = (disk size - L) rounded down to 4096.
#pragma once

#include <cstdint>

inline constexpr uint32_t DATA_IO_HEADER_SIZE = 512;
inline constexpr char DATA_IO_SIGNATURE[] = "meta disk";
inline constexpr uint32_t DATA_IO_SIGNATURE_SIZE = 16;

inline constexpr uint32_t DATA_IO_OFF_SIGNATURE = 0;
inline constexpr uint32_t DATA_IO_OFF_VERSION = 16;
inline constexpr uint32_t DATA_IO_OFF_TYPE = 20;
inline constexpr uint32_t DATA_IO_OFF_KIND = 22;
inline constexpr uint32_t DATA_IO_OFF_ID = 24;
inline constexpr uint32_t DATA_IO_OFF_RESERVED = 28;
inline constexpr uint32_t DATA_IO_OFF_DATA_SIZE = 32;
inline constexpr uint32_t DATA_IO_OFF_RANDOM = 40;
inline constexpr uint32_t DATA_IO_RANDOM_SIZE = 16;
inline constexpr uint32_t DATA_IO_OFF_DESCRIPTOR = 56;
inline constexpr uint32_t DATA_IO_DESCRIPTOR_SIZE = 64;
inline constexpr uint32_t DATA_IO_OFF_MARK = 440;
inline constexpr uint32_t DATA_IO_OFF_DA = 450;
inline constexpr uint32_t DATA_IO_OFF_2048 = 454;
inline constexpr uint32_t DATA_IO_OFF_SECTORS = 458;
inline constexpr uint32_t DATA_IO_OFF_CRC = 504;
inline constexpr uint32_t DATA_IO_OFF_FLAGS = 508;
inline constexpr uint32_t DATA_IO_OFF_TAIL = 510;

inline constexpr uint8_t DATA_IO_VERSION_BYTES[4] = {0x00, 0x01, 0x00, 0x00};
inline constexpr uint32_t DATA_IO_MARK_LOW = 0x64736b;
inline constexpr uint8_t DATA_IO_DA = 0xDA;
inline constexpr uint32_t DATA_IO_2048 = 2048;
inline constexpr uint16_t DATA_IO_TAIL = 0x5555;
inline constexpr uint16_t DATA_IO_FLAG_DESCRIPTOR = 0x1;

// Offset of the logical area for reserved size R: R + 512 rounded up to 4096.
// Wider than 32 bits for a reserved size near the u32 limit, which a loader
// must refuse.
constexpr uint64_t data_io_logical_offset(uint32_t reserved) {
    return (uint64_t{reserved} + 4607) & ~uint64_t{4095};
}
