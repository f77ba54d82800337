// The AES-256-XTS region device with a plain head, and its 64-byte descriptor.
//
// A wrapper over a region [offset, offset + length) of a base device. The first
// P bytes of the region (the plain head: the data-io header and its reserved
// zone) pass through unchanged; every later 4096-byte unit u, at region offset
// P + 4096 * u, is encrypted in place with AES-256-XTS, no space overhead and no
// authentication (a damaged unit decrypts to other bytes without an error).
//
// Keys: the opener's 32-byte master key is the first XTS half; the second is
// SHA-256(master || salt || a fixed 16-byte label). The tweak of unit u is the
// first 16 bytes of SHA-256(salt || u as u64 little-endian). The salt travels in
// the descriptor, which lives in the plain head (offset 56 of the data-io header).
//
// The device owns its base: close closes it, detach hands it back. The master
// key is never kept; the XTS key is wiped when the device goes. No locks: one
// thread at a time, like the base.
#pragma once

#include <cstdint>

#include "block_device.h"

// Descriptor layout (little-endian):
//   0  8  magic "FRXTS001"
//   8  2  u16 1      10 2 u16 1      12 2 u16 1      14 2 u16 64 (its size)
//   16 32 SHA-256 of the master key
//   48 16 salt, random at creation
inline constexpr uint32_t QEVFS_HEADER_ENCRYPTION_DESCRIPTOR_SIZE = 64;
inline constexpr char QEVFS_HEADER_ENCRYPTION_MAGIC[8] = {'F', 'R', 'X', 'T', 'S', '0', '0', '1'};
inline constexpr uint32_t QEVFS_HEADER_ENCRYPTION_UNIT_SIZE = 4096;
// Bytes of a region's head that `qevfs_header_encryption_read_disk_header*` return.
inline constexpr uint32_t QEVFS_HEADER_ENCRYPTION_DISK_HEADER_SIZE = 512;

// Fills `descriptor` (64 bytes) for `master_key` (32 bytes) with a fresh random
// salt. EINVAL for NULL arguments, EIO when the random source fails.
int qevfs_header_encryption_descriptor_create(const uint8_t *master_key, uint8_t *descriptor);

// Opens the device over the region of `base`. The device reports block size
// 4096, block count length / 4096 (plain head included) and the base's flags.
// EINVAL for NULL arguments; ENOTSUP for a base block size that is 0, above 4096
// or not dividing 4096, a region or plain head not aligned to it, a plain head of
// 0 or not below the length, or a region past the base's end; EBADMSG when the
// descriptor is not of this format or not made for `master_key`; ENOMEM; the
// base's geometry error. *out is NULL after a failure; the base stays the
// caller's then. On success the device owns `base`.
int qevfs_header_encrypted_block_device_open_region(qevfs_block_device *base,
                                                    const uint8_t *master_key,
                                                    const uint8_t *descriptor, uint64_t offset,
                                                    uint64_t length, uint64_t plain_head,
                                                    qevfs_block_device **out);
// The same over the whole base (EOVERFLOW when its size does not fit 64 bits).
int qevfs_header_encrypted_block_device_open(qevfs_block_device *base, const uint8_t *master_key,
                                             const uint8_t *descriptor, uint64_t plain_head,
                                             qevfs_block_device **out);

// When `device` is one of these: wipes its key, frees the wrapper and returns
// the base (now the caller's). NULL for any other device.
qevfs_block_device *qevfs_header_encrypted_block_device_detach(qevfs_block_device *device);

// Reads the first 512 bytes of a region in plain into `out` (no key needed).
// EINVAL for NULL arguments; ENOTSUP for an unsuitable base block size or a
// region shorter than 4096 bytes or not aligned; ENOMEM; the base's errors.
int qevfs_header_encryption_read_disk_header_region(qevfs_block_device *base, uint64_t offset,
                                                    uint64_t length, uint8_t *out);
int qevfs_header_encryption_read_disk_header(qevfs_block_device *base, uint8_t *out);
