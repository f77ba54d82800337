/*
 * Presents a region of a base block device as a device of fixed-size units. The first plain_head
 * bytes of the region pass through unchanged, and every later unit is encrypted with AES-256-XTS.
 * Opening checks a descriptor against the master key, derives a 64-byte XTS key from the master
 * key and the descriptor's salt, and keys two cipher contexts once. Each unit then sets only its
 * own tweak, which is a SHA-256 of the salt and the unit's index counted from the end of the plain
 * head. Every read and write goes through header_encrypted_transfer, which splits a request into
 * its plain part and batches of encrypted units, and reaches the base through base_transfer. It
 * uses the shared bounce buffer when the caller's buffer is unaligned or when a write must not
 * encrypt in place.
 */
#include "header_encrypted_block_device.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <type_traits>

#include "device_buffer.h"
#include "lib/byte_order.h"

namespace {

// One unit is both this device's block size and the span one tweak covers. The base block size
// must divide it, so a unit always maps to whole base blocks.
constexpr uint64_t kUnit = QEVFS_HEADER_ENCRYPTION_UNIT_SIZE;
// Units moved per base call: large transfers reach the base in 1 MiB pieces
// instead of one synchronous write per unit.
constexpr uint64_t kBatchUnits = 256;
constexpr size_t kMasterKeySize = 32;
// Two AES-256 keys for XTS: the first half is the master key itself, and derive_xts_key derives
// the second.
constexpr size_t kXtsKeySize = 64;
constexpr size_t kSaltSize = 16;
constexpr size_t kTweakSize = 16;
constexpr size_t kDigestSize = 32;
// Domain separation of the second XTS key half; part of the on-disk format.
constexpr unsigned char kXtsKeyLabel[16] = {'Q', 'E', 'V', 'F', 'S', '-', 'X', 'T',
                                            'S', '-', 'K', 'E', 'Y', '-', 'v', '1'};

// The wrapper handed out as a qevfs_block_device. Callers see only &head, and as_xts turns that
// pointer back into the wrapper.
struct header_encrypted_block_device {
    qevfs_block_device head;  // must stay first
    qevfs_block_device *base;
    qevfs_block_device_geometry base_geometry;
    // Byte offset and length of the region within the base, both multiples of the base block size.
    uint64_t region_offset;
    uint64_t region_length;
    // The geometry callers see: one unit per block, with block_count equal to region_length
    // divided by a unit, rounded down.
    qevfs_block_device_geometry geometry;
    // Bytes at the start of the region stored unencrypted. This is a nonzero multiple of a unit
    // and is smaller than the region.
    uint64_t plain_head;
    uint8_t xts_key[kXtsKeySize];
    uint8_t salt[kSaltSize];
    // Keyed once at open; each unit only sets its tweak.
    EVP_CIPHER_CTX *encrypt_ctx;
    EVP_CIPHER_CTX *decrypt_ctx;
    EVP_MD_CTX *digest_ctx;
    EVP_MD *sha256;
    // Holds ciphertext only (or plain-head bytes, which are plain on the medium).
    qevfs_device_buffer bounce;
};
// Standard layout puts head at offset zero, which is what lets as_xts cast between the two
// pointers.
static_assert(std::is_standard_layout_v<header_encrypted_block_device>);

header_encrypted_block_device *as_xts(qevfs_block_device *device) {
    return reinterpret_cast<header_encrypted_block_device *>(device);
}

// Returns false also when the digest is not 32 bytes, so callers may rely on a full digest being
// written.
bool sha256(const void *data, size_t size, uint8_t *digest) {
    unsigned int length = 0;
    return EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr) == 1 &&
           length == kDigestSize;
}

// Frees the wrapper and its cipher state; the base is left alone.
void destroy(header_encrypted_block_device *xts) {
    // Wipes the key material before freeing. The EVP free functions accept the null contexts a
    // failed setup_ciphers may leave.
    OPENSSL_cleanse(xts->xts_key, sizeof xts->xts_key);
    OPENSSL_cleanse(xts->salt, sizeof xts->salt);
    EVP_CIPHER_CTX_free(xts->encrypt_ctx);
    EVP_CIPHER_CTX_free(xts->decrypt_ctx);
    EVP_MD_CTX_free(xts->digest_ctx);
    EVP_MD_free(xts->sha256);
    delete xts;
}

// Checks the fixed fields (the magic, three 16-bit fields that must be 1, and the descriptor's own
// size), then compares bytes 16 to 47 with the master key's SHA-256. Returns EBADMSG on any
// mismatch and EIO when hashing fails.
int validate_descriptor(const uint8_t *master_key, const uint8_t *descriptor) {
    if (std::memcmp(descriptor, QEVFS_HEADER_ENCRYPTION_MAGIC, 8) != 0 ||
        get_le16(descriptor + 8) != 1 || get_le16(descriptor + 10) != 1 ||
        get_le16(descriptor + 12) != 1 ||
        get_le16(descriptor + 14) != QEVFS_HEADER_ENCRYPTION_DESCRIPTOR_SIZE) {
        return EBADMSG;
    }
    uint8_t digest[kDigestSize];
    if (!sha256(master_key, kMasterKeySize, digest)) {
        return EIO;
    }
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so the comparison does not
    // reveal how much of the digest matched.
    const bool match = CRYPTO_memcmp(digest, descriptor + 16, kDigestSize) == 0;
    OPENSSL_cleanse(digest, sizeof digest);
    return match ? 0 : EBADMSG;
}

bool derive_xts_key(header_encrypted_block_device *xts, const uint8_t *master_key) {
    // The material is the 32-byte key, then the 16-byte salt, then the 16-byte label. The second
    // key half is its SHA-256, so a new salt gives a new XTS key for the same master key.
    uint8_t material[kMasterKeySize + kSaltSize + sizeof kXtsKeyLabel];
    std::memcpy(material, master_key, kMasterKeySize);
    std::memcpy(material + kMasterKeySize, xts->salt, kSaltSize);
    std::memcpy(material + kMasterKeySize + kSaltSize, kXtsKeyLabel, sizeof kXtsKeyLabel);
    std::memcpy(xts->xts_key, master_key, kMasterKeySize);
    const bool ok = sha256(material, sizeof material, xts->xts_key + kMasterKeySize);
    OPENSSL_cleanse(material, sizeof material);
    return ok;
}

// 0, ENOMEM or EIO.
int setup_ciphers(header_encrypted_block_device *xts) {
    xts->encrypt_ctx = EVP_CIPHER_CTX_new();
    xts->decrypt_ctx = EVP_CIPHER_CTX_new();
    xts->digest_ctx = EVP_MD_CTX_new();
    // Whatever was created before a failure is freed by destroy in the caller.
    if (xts->encrypt_ctx == nullptr || xts->decrypt_ctx == nullptr || xts->digest_ctx == nullptr) {
        return ENOMEM;
    }
    xts->sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-256-XTS", nullptr);
    // Both contexts are keyed without an IV, and crypt_units later supplies only the IV per unit.
    // The contexts keep their own reference to the cipher, so the fetched cipher is freed right
    // after.
    const bool ok =
        xts->sha256 != nullptr && cipher != nullptr &&
        EVP_CipherInit_ex2(xts->encrypt_ctx, cipher, xts->xts_key, nullptr, 1, nullptr) == 1 &&
        EVP_CipherInit_ex2(xts->decrypt_ctx, cipher, xts->xts_key, nullptr, 0, nullptr) == 1;
    EVP_CIPHER_free(cipher);
    return ok ? 0 : EIO;
}

// Encrypts or decrypts `units` whole units starting with unit `first`; `input`
// and `output` may be the same buffer. 0 or EIO.
int crypt_units(header_encrypted_block_device *xts, uint64_t first, uint64_t units,
                const uint8_t *input, uint8_t *output, bool encrypt) {
    EVP_CIPHER_CTX *ctx = encrypt ? xts->encrypt_ctx : xts->decrypt_ctx;
    uint8_t tweak_input[kSaltSize + 8];
    uint8_t digest[kDigestSize];
    // The tweak input is the salt followed by the little-endian unit index. Unit 0 is the first
    // unit after the plain head.
    std::memcpy(tweak_input, xts->salt, kSaltSize);
    int error = 0;
    // Stops at the first failed unit; units already processed stay in output.
    for (uint64_t i = 0; i < units && error == 0; ++i) {
        put_le64(tweak_input + kSaltSize, first + i);
        unsigned int digest_length = 0;
        int produced = 0;
        int finished = -1;
        const size_t at = static_cast<size_t>(i * kUnit);
        // Per unit, hashes the tweak input and sets the digest as the IV on the keyed context. A
        // null cipher and key with direction -1 keep what setup_ciphers set, and the cipher takes
        // its 16-byte IV from the digest's start. XTS finishes in Update, so Final must add no
        // bytes.
        const bool ok = EVP_DigestInit_ex2(xts->digest_ctx, xts->sha256, nullptr) == 1 &&
                        EVP_DigestUpdate(xts->digest_ctx, tweak_input, sizeof tweak_input) == 1 &&
                        EVP_DigestFinal_ex(xts->digest_ctx, digest, &digest_length) == 1 &&
                        digest_length == kDigestSize &&
                        EVP_CipherInit_ex2(ctx, nullptr, nullptr, digest, -1, nullptr) == 1 &&
                        EVP_CipherUpdate(ctx, output + at, &produced, input + at,
                                         static_cast<int>(kUnit)) == 1 &&
                        produced == static_cast<int>(kUnit) &&
                        EVP_CipherFinal_ex(ctx, output + at + kUnit, &finished) == 1 &&
                        finished == 0;
        if (!ok) {
            error = EIO;
        }
    }
    // Wipes the tweak input and the last digest so no per-unit IV stays on the stack.
    OPENSSL_cleanse(tweak_input, sizeof tweak_input);
    OPENSSL_cleanse(digest, sizeof digest);
    return error;
}

// Moves whole base blocks of the region; `buffer` must suit the base (aligned).
int base_transfer(header_encrypted_block_device *xts, uint64_t offset, uint64_t length,
                  uint8_t *buffer, bool write) {
    // Offset and length are bytes within the region. The checks keep every call inside both the
    // region and the base's end.
    const uint64_t block_size = xts->base_geometry.block_size;
    if (buffer == nullptr || block_size == 0) {
        return EINVAL;
    }
    if (offset % block_size != 0 || length % block_size != 0) {
        return EINVAL;
    }
    if (offset > xts->region_length || length > xts->region_length - offset) {
        return EINVAL;
    }
    const uint64_t base_bytes = xts->base_geometry.block_count * block_size;
    if (xts->region_offset > base_bytes || xts->region_length > base_bytes - xts->region_offset) {
        return EINVAL;
    }
    if (write && (xts->base_geometry.flags & QEVFS_BLOCK_DEVICE_FLAG_READ_ONLY) != 0) {
        return EROFS;
    }
    const uint64_t blocks = length / block_size;
    // The base API counts blocks in 32 bits.
    if (blocks > UINT32_MAX) {
        return EOVERFLOW;
    }
    // Example: a region_offset of 8 blocks and an offset of 2 blocks give LBA 10.
    const uint64_t lba = (xts->region_offset + offset) / block_size;
    return write ? qevfs_block_device_write(xts->base, lba, static_cast<uint32_t>(blocks), buffer)
                 : qevfs_block_device_read(xts->base, lba, static_cast<uint32_t>(blocks), buffer);
}

// The plain head: caller bytes pass through unchanged, through the bounce
// buffer when the caller's buffer is not aligned for the base.
int plain_transfer(header_encrypted_block_device *xts, uint64_t offset, uint64_t length,
                   uint8_t *buffer, bool write) {
    // An aligned caller buffer goes straight to the base in a single call.
    if (qevfs_device_is_aligned(buffer)) {
        return base_transfer(xts, offset, length, buffer, write);
    }
    // The bounce buffer grows to at most one batch. Longer transfers loop through it; each piece
    // is a whole number of units because the head is.
    const uint64_t piece_max = kBatchUnits * kUnit;
    if (!xts->bounce.reserve(static_cast<size_t>(std::min(length, piece_max)))) {
        return ENOMEM;
    }
    for (uint64_t done = 0; done < length;) {
        const uint64_t piece = std::min(length - done, piece_max);
        if (write) {
            std::memcpy(xts->bounce.data(), buffer + done, piece);
        }
        if (const int error = base_transfer(xts, offset + done, piece, xts->bounce.data(), write);
            error != 0) {
            return error;
        }
        if (!write) {
            std::memcpy(buffer + done, xts->bounce.data(), piece);
        }
        done += piece;
    }
    return 0;
}

int header_encrypted_transfer(qevfs_block_device *device, uint64_t lba, uint32_t count,
                              uint8_t *buffer, bool write) {
    if (device == nullptr || count == 0 || buffer == nullptr) {
        return EINVAL;
    }
    header_encrypted_block_device *xts = as_xts(device);
    uint64_t offset = 0;
    // lba and count are in units, and the whole range must lie inside block_count. offset is the
    // range's first byte within the region.
    if (lba >= xts->geometry.block_count || xts->geometry.block_count - lba < count ||
        __builtin_mul_overflow(lba, kUnit, &offset)) {
        return EINVAL;
    }
    if (write && (xts->geometry.flags & QEVFS_BLOCK_DEVICE_FLAG_READ_ONLY) != 0) {
        return EROFS;
    }
    const uint64_t bytes = static_cast<uint64_t>(count) * kUnit;
    uint64_t done = 0;
    // Example with a plain head of 2 units: lba 1, count 3 moves unit 1 plainly, then region units
    // 2 and 3 as encrypted units 0 and 1.
    if (offset < xts->plain_head) {
        done = std::min(bytes, xts->plain_head - offset);
        const int error = plain_transfer(xts, offset, done, buffer, write);
        // Returns here when the plain part failed or the request lay wholly in the head.
        if (error != 0 || done == bytes) {
            return error;
        }
    }
    while (done < bytes) {
        const uint64_t position = offset + done;
        // At most one batch per pass; bytes - done is always a whole number of units.
        const uint64_t units = std::min((bytes - done) / kUnit, kBatchUnits);
        const uint64_t length = units * kUnit;
        const uint64_t unit = (position - xts->plain_head) / kUnit;
        uint8_t *caller = buffer + done;
        int error = 0;
        // Writes encrypt into the bounce buffer, so the caller's buffer, cast from const in
        // header_encrypted_write, is never changed.
        if (write) {
            if (!xts->bounce.reserve(static_cast<size_t>(length))) {
                return ENOMEM;
            }
            error = crypt_units(xts, unit, units, caller, xts->bounce.data(), true);
            if (error == 0) {
                error = base_transfer(xts, position, length, xts->bounce.data(), true);
            }
        } else if (qevfs_device_is_aligned(caller)) {
            error = base_transfer(xts, position, length, caller, false);
            if (error == 0) {
                error = crypt_units(xts, unit, units, caller, caller, false);
            }
        } else {
            if (!xts->bounce.reserve(static_cast<size_t>(length))) {
                return ENOMEM;
            }
            error = base_transfer(xts, position, length, xts->bounce.data(), false);
            if (error == 0) {
                error = crypt_units(xts, unit, units, xts->bounce.data(), caller, false);
            }
        }
        // After an error, earlier batches may already be on the base or in the caller's buffer.
        if (error != 0) {
            return error;
        }
        done += length;
    }
    return 0;
}

int header_encrypted_get_geometry(qevfs_block_device *device,
                                  qevfs_block_device_geometry *geometry) {
    if (device == nullptr || geometry == nullptr) {
        return EINVAL;
    }
    *geometry = as_xts(device)->geometry;
    return 0;
}

int header_encrypted_read(qevfs_block_device *device, uint64_t lba, uint32_t count, void *buffer) {
    return header_encrypted_transfer(device, lba, count, static_cast<uint8_t *>(buffer), false);
}

int header_encrypted_write(qevfs_block_device *device, uint64_t lba, uint32_t count,
                           const void *buffer) {
    // Writes only read from the caller's buffer.
    return header_encrypted_transfer(device, lba, count,
                                     static_cast<uint8_t *>(const_cast<void *>(buffer)), true);
}

void header_encrypted_close(qevfs_block_device *device) {
    if (device == nullptr) {
        return;
    }
    header_encrypted_block_device *xts = as_xts(device);
    // The base pointer is read before destroy frees the wrapper, and the base is then closed too.
    qevfs_block_device *base = xts->base;
    destroy(xts);
    qevfs_block_device_close(base);
}

// The order follows qevfs_block_device_ops. detach recognises this device type by the address of
// this table.
const qevfs_block_device_ops header_encrypted_ops = {
    header_encrypted_get_geometry,
    header_encrypted_read,
    header_encrypted_write,
    header_encrypted_close,
};

// Base size in bytes; false when a block size of 0 or an overflowing size.
bool whole_base_length(qevfs_block_device *base, uint64_t *length, int *error) {
    qevfs_block_device_geometry geometry{};
    *error = qevfs_block_device_get_geometry(base, &geometry);
    if (*error != 0) {
        return false;
    }
    // A zero block size is also reported as EOVERFLOW.
    if (geometry.block_size == 0 ||
        __builtin_mul_overflow(geometry.block_size, geometry.block_count, length)) {
        *error = EOVERFLOW;
        return false;
    }
    return true;
}

}  // namespace

int qevfs_header_encryption_descriptor_create(const uint8_t *master_key, uint8_t *descriptor) {
    if (master_key == nullptr || descriptor == nullptr) {
        return EINVAL;
    }
    // The layout is: magic at 0, three 16-bit fields of 1 at 8, the descriptor size at 14, the
    // master key's SHA-256 at 16, and a random salt at 48. All other bytes stay zero, and
    // validate_descriptor checks the same layout.
    std::memset(descriptor, 0, QEVFS_HEADER_ENCRYPTION_DESCRIPTOR_SIZE);
    std::memcpy(descriptor, QEVFS_HEADER_ENCRYPTION_MAGIC, 8);
    put_le16(descriptor + 8, 1);
    put_le16(descriptor + 10, 1);
    put_le16(descriptor + 12, 1);
    put_le16(descriptor + 14, QEVFS_HEADER_ENCRYPTION_DESCRIPTOR_SIZE);
    if (!sha256(master_key, kMasterKeySize, descriptor + 16)) {
        return EIO;
    }
    // A fresh salt gives each descriptor its own XTS key and tweaks, even for a reused master key.
    if (RAND_bytes(descriptor + 48, static_cast<int>(kSaltSize)) != 1) {
        return EIO;
    }
    return 0;
}

int qevfs_header_encrypted_block_device_open_region(qevfs_block_device *base,
                                                    const uint8_t *master_key,
                                                    const uint8_t *descriptor, uint64_t offset,
                                                    uint64_t length, uint64_t plain_head,
                                                    qevfs_block_device **out) {
    // Clearing *out first leaves the caller with null on every failure.
    if (out != nullptr) {
        *out = nullptr;
    }
    if (base == nullptr || master_key == nullptr || descriptor == nullptr || out == nullptr) {
        return EINVAL;
    }
    qevfs_block_device_geometry base_geometry{};
    if (const int error = qevfs_block_device_get_geometry(base, &base_geometry); error != 0) {
        return error;
    }
    const uint64_t block_size = base_geometry.block_size;
    // A unit must be whole base blocks, or unit transfers would not map to complete base reads and
    // writes.
    if (block_size == 0 || block_size > kUnit || kUnit % block_size != 0) {
        return ENOTSUP;
    }
    uint64_t base_bytes = 0;
    if (__builtin_mul_overflow(block_size, base_geometry.block_count, &base_bytes) ||
        offset % block_size != 0 || length % block_size != 0 || offset > base_bytes) {
        return ENOTSUP;
    }
    if (plain_head == 0 || plain_head % kUnit != 0 || length > base_bytes - offset ||
        plain_head >= length || plain_head % block_size != 0) {
        return ENOTSUP;
    }
    if (const int error = validate_descriptor(master_key, descriptor); error != 0) {
        return error;
    }
    auto *xts = new (std::nothrow) header_encrypted_block_device{};
    if (xts == nullptr) {
        return ENOMEM;
    }
    xts->head.ops = &header_encrypted_ops;
    xts->base = base;
    xts->base_geometry = base_geometry;
    xts->region_offset = offset;
    xts->region_length = length;
    xts->plain_head = plain_head;
    xts->geometry.block_size = kUnit;
    // Example: a region of 10 units with a head of 2 exposes blocks 0 to 9. Blocks 0 and 1 are
    // plain, and block 2 is encrypted unit 0.
    xts->geometry.block_count = length / kUnit;
    // Flags are copied, so a read-only base gives a read-only wrapper.
    xts->geometry.flags = base_geometry.flags;
    // The salt comes from descriptor bytes 48 to 63, as written by
    // qevfs_header_encryption_descriptor_create.
    std::memcpy(xts->salt, descriptor + 48, kSaltSize);
    int error = derive_xts_key(xts, master_key) ? 0 : EIO;
    if (error == 0) {
        error = setup_ciphers(xts);
    }
    if (error != 0) {
        // destroy leaves the base open, so on failure the caller still owns it.
        destroy(xts);
        return error;
    }
    *out = &xts->head;
    return 0;
}

int qevfs_header_encrypted_block_device_open(qevfs_block_device *base, const uint8_t *master_key,
                                             const uint8_t *descriptor, uint64_t plain_head,
                                             qevfs_block_device **out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    if (base == nullptr || out == nullptr) {
        return EINVAL;
    }
    uint64_t length = 0;
    int error = 0;
    if (!whole_base_length(base, &length, &error)) {
        return error;
    }
    // The region is the whole base, starting at byte 0.
    return qevfs_header_encrypted_block_device_open_region(base, master_key, descriptor, 0, length,
                                                           plain_head, out);
}

qevfs_block_device *qevfs_header_encrypted_block_device_detach(qevfs_block_device *device) {
    // Only devices made in this code are accepted. The base comes back open and belongs to the
    // caller again.
    if (device == nullptr || device->ops != &header_encrypted_ops) {
        return nullptr;
    }
    header_encrypted_block_device *xts = as_xts(device);
    qevfs_block_device *base = xts->base;
    destroy(xts);
    return base;
}

// Reads the region's first unit as stored, without decrypting, and copies out its first
// QEVFS_HEADER_ENCRYPTION_DISK_HEADER_SIZE bytes. The region must hold at least one unit.
int qevfs_header_encryption_read_disk_header_region(qevfs_block_device *base, uint64_t offset,
                                                    uint64_t length, uint8_t *out) {
    if (base == nullptr || out == nullptr) {
        return EINVAL;
    }
    qevfs_block_device_geometry geometry{};
    if (const int error = qevfs_block_device_get_geometry(base, &geometry); error != 0) {
        return error;
    }
    const uint64_t block_size = geometry.block_size;
    if (block_size == 0 || block_size > kUnit || kUnit % block_size != 0) {
        return ENOTSUP;
    }
    uint64_t base_bytes = 0;
    if (__builtin_mul_overflow(block_size, geometry.block_count, &base_bytes) ||
        offset % block_size != 0 || length % block_size != 0 || offset > base_bytes ||
        length < kUnit || length > base_bytes - offset) {
        return ENOTSUP;
    }
    qevfs_device_buffer buffer;
    // The buffer is marked sensitive because the unit it holds is part of the disk header.
    buffer.set_sensitive(true);
    if (!buffer.reserve(kUnit)) {
        return ENOMEM;
    }
    // kUnit / block_size blocks make one unit starting at the region's first block.
    const int error = qevfs_block_device_read(
        base, offset / block_size, static_cast<uint32_t>(kUnit / block_size), buffer.data());
    if (error == 0) {
        std::memcpy(out, buffer.data(), QEVFS_HEADER_ENCRYPTION_DISK_HEADER_SIZE);
    }
    return error;
}

int qevfs_header_encryption_read_disk_header(qevfs_block_device *base, uint8_t *out) {
    if (base == nullptr || out == nullptr) {
        return EINVAL;
    }
    uint64_t length = 0;
    int error = 0;
    if (!whole_base_length(base, &length, &error)) {
        return error;
    }
    // Reads the header from the start of the whole base.
    return qevfs_header_encryption_read_disk_header_region(base, 0, length, out);
}
