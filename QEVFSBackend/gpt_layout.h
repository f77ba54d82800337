// The GUID partition table of a volume device: a protective MBR, primary and
// backup GPT headers and entry arrays, and one partition of the volume type
// that holds the repository.
//
// With B the device block size (512, 1024, 2048 or 4096), C its block count,
// last = C - 1, E = ceil(16384 / B) and A = ceil(1 MiB / B):
//   block 0        protective MBR (one 0xEE partition from block 1)
//   block 1        primary header (92 bytes, CRC-32 over them)
//   blocks 2..     primary entry array, 128 entries of 128 bytes
//   block A        the partition (type 46455252-4F57-4645-5252-4F5746530001,
//                  name "Ferrow Reserved"): starts at 1 MiB, a whole number of
//                  MiB long, at least 64 MiB
//   last - E ..    backup entry array
//   block last     backup header
// The primary header is written last, so an interrupted format never looks valid.
#pragma once

#include <cstddef>
#include <cstdint>

#include "block_device.h"

// The partition that carries the volume, in bytes on the device.
struct qevfs_gpt_region {
    uint64_t offset;
    uint64_t length;
};

// With `format` set writes a fresh layout over the whole device, otherwise
// validates the one there; either way *out receives the partition (zeroed first,
// meaningful only on 0).
// EINVAL for NULL arguments; ENOTSUP for an unsuitable block size; ENOSPC for a
// device too small (the partition needs 64 MiB); EROFS to format a read-only
// device; EOVERFLOW; ENOMEM; ENOENT when there is no layout (blank or foreign
// MBR, no GPT signature, no partition of the volume type); EBADMSG for a damaged
// or inconsistent layout; the device's errors.
int qevfs_gpt_layout_prepare(qevfs_block_device *device, uint32_t format, qevfs_gpt_region *out);
