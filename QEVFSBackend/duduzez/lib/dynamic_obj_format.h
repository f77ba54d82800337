// On-disk head of a dynamic object, stored at offset 0 of its base chunk.
// Integers are little-endian.
//
//   0   name        64 bytes, C string zero-padded (at most 63 characters)
//   64  id          u32, equal to the base chunk
//   68  tag         u32 kind given by the creator (0 manifest, 1 sorted table,
//                   2 write-ahead log)
//   72  base chunk  u32
//   76  flags       u32; bit 31 deleted
//   80  data size   u64 valid bytes as last set; 0 = not set
//   88  count       u32 data chunks in the list
//   92  capacity    u32 in-memory list entries when saved; readers recompute it
//   96  reserved    zero up to 512
//   512 chunk list  u32 x count, in object order; zero up to the head size
//
// Head size = (512 + 4 x count) rounded up to 4096. Data byte p lies in chunk
// list[p >> 20] at offset p mod 1 MiB.
#pragma once

#include <cstdint>

inline constexpr uint32_t DOBJ_NAME_SIZE = 64;
inline constexpr uint32_t DOBJ_OFF_ID = 64;
inline constexpr uint32_t DOBJ_OFF_TAG = 68;
inline constexpr uint32_t DOBJ_OFF_BASE_CHUNK = 72;
inline constexpr uint32_t DOBJ_OFF_FLAGS = 76;
inline constexpr uint32_t DOBJ_OFF_DATA_SIZE = 80;
inline constexpr uint32_t DOBJ_OFF_COUNT = 88;
inline constexpr uint32_t DOBJ_OFF_CAPACITY = 92;
inline constexpr uint32_t DOBJ_HEAD_FIELDS = 96;
inline constexpr uint32_t DOBJ_OFF_LIST = 512;
inline constexpr uint32_t DOBJ_PAGE = 4096;
inline constexpr uint32_t DOBJ_FLAG_DELETED = 0x80000000u;
inline constexpr uint32_t DOBJ_CHUNK_SIZE = 1u << 20;
inline constexpr uint32_t DOBJ_CHUNK_SHIFT = 20;
// Sizes are 32-bit products of count x 1 MiB, so an object holds at most 4095
// data chunks (4 GiB - 1 MiB); a stored head counting more is damaged.
inline constexpr uint32_t DOBJ_MAX_CHUNKS = 4095;

inline constexpr uint32_t dynamic_obj_head_size(uint32_t count) {
    return (DOBJ_OFF_LIST + 4 * count + DOBJ_PAGE - 1) / DOBJ_PAGE * DOBJ_PAGE;
}
