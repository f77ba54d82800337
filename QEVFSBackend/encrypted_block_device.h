// The AES-256-GCM region device: authenticated encryption of a region of a base
// device, one 8192-byte slot per 4096-byte block.
//
// Region layout (little-endian):
//   header, 4096 bytes at region offset 0:
//     0 8 "QEVFSENC" | 8 4 u32 1 (version) | 12 4 u32 4096 (block size)
//     16 4 u32 4096 (header size) | 20 4 u32 8192 (slot size)
//     24 8 u64 block count = (region length - 4096) >> 13 at creation
//     32 32 check value of the creator | 64.. zero
//   slot of block n at 4096 + 8192 * n:
//     0 12 nonce (fresh for every write) | 12 4096 ciphertext | 4108 16 tag | zero
// AAD of block n: n as u64 little-endian, so a slot is bound to its position.
// An all-zero slot is a block never written and reads as zeros.
//
// The device owns its base (closed with it; detach hands it back) and keeps the
// key only in its record, wiped when it goes. No locks: one thread at a time.
#pragma once

#include <cstdint>

#include "block_device.h"

inline constexpr char QEVFS_ENCRYPTED_BLOCK_MAGIC[8] = {'Q', 'E', 'V', 'F', 'S', 'E', 'N', 'C'};
inline constexpr uint32_t QEVFS_ENCRYPTED_BLOCK_VERSION = 1;
inline constexpr uint32_t QEVFS_ENCRYPTED_BLOCK_SIZE = 4096;
inline constexpr uint32_t QEVFS_ENCRYPTED_BLOCK_HEADER_SIZE = 4096;
inline constexpr uint32_t QEVFS_ENCRYPTED_BLOCK_SLOT_SIZE = 8192;
inline constexpr uint32_t QEVFS_ENCRYPTED_BLOCK_NONCE_SIZE = 12;
inline constexpr uint32_t QEVFS_ENCRYPTED_BLOCK_TAG_SIZE = 16;

// Opens (create 0) or creates (create 1) the device over [offset, offset +
// length) of `base` with a 32-byte `key` and 32-byte `check` value.
// Create writes a fresh header; a device in create mode also reads a slot that
// fails authentication as zeros and rewrites it (a new region may hold stale
// bytes). Open checks the header and that its check value equals `check`.
// EINVAL for NULL arguments or a region that is not aligned to the base block
// size or past its end; ENOTSUP for a base block size that is 0 or does not
// divide 4096; EOVERFLOW; ENOSPC for a region below 12288 bytes; EROFS to create
// on a read-only base; EBADMSG for a foreign header or another check value;
// ENOMEM; the base's errors. *out is NULL after a failure and the base stays the
// caller's; on success the device owns it.
int qevfs_encrypted_block_device_open_region(qevfs_block_device *base, const uint8_t *key,
                                             const uint8_t *check, uint32_t create, uint64_t offset,
                                             uint64_t length, qevfs_block_device **out);
// The same over the whole base (EOVERFLOW for a block size of 0 or a size that
// does not fit 64 bits).
int qevfs_encrypted_block_device_open(qevfs_block_device *base, const uint8_t *key,
                                      const uint8_t *check, uint32_t create,
                                      qevfs_block_device **out);

// When `device` is one of these: wipes the key, frees the wrapper and returns the
// base (now the caller's). NULL for any other device.
qevfs_block_device *qevfs_encrypted_block_device_detach(qevfs_block_device *device);
