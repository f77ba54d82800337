// Stored form of the manifest, the record of the table set.
//
// Body (all numbers varint32): immutable log id, active log id, file counter,
// then for each level 0 to 6: file count, the file counter again, and for each
// file: number, seq, smallest key length and bytes, largest key length and
// bytes, allowed seeks.
//
// Envelope. Every change is one atomic update: the new body is written whole
// to a place that does not hold the body in force, then one header page
// switches to it. The two header pages (offsets 0 and 4096) alternate by
// sequence number, so a torn or lost header write leaves the other page, and
// the body it names, in force. A reader takes the valid header with the
// highest sequence number whose body checksum matches.
//
// Header page (4096 bytes, little-endian, zeros after the fields):
//   0  u32 magic "QMF1"
//   4  u32 version (1)
//   8  u64 sequence number (>= 1)
//  16  u64 body offset (a multiple of 4096, >= 8192)
//  24  u64 body length
//  32  u32 CRC-32C of the body
//  36  u32 CRC-32C of bytes 0..35
//
// Older repositories hold the bare body at offset 0, its length being the
// object's data size, and no header. Such a manifest is read as it stands and
// replaced by the enveloped form at its first change; the first header goes to
// page 1 and its body past the old bytes.
#pragma once

#include <cstdint>

inline constexpr uint32_t MANIFEST_MAGIC = 0x31464D51u;  // "QMF1"
inline constexpr uint32_t MANIFEST_VERSION = 1;
inline constexpr uint32_t MANIFEST_PAGE = 4096;
inline constexpr uint32_t MANIFEST_HEADER_FIELDS = 40;
inline constexpr uint64_t MANIFEST_BODY_BASE = 8192;
