/*
 * Presents an encrypted block device over a byte region of a base device. The region starts with a
 * header, holding a magic, the format sizes, a block count and a 32-byte check value, followed by
 * one slot per logical block. Each slot holds a random nonce, the AES-256-GCM ciphertext and tag,
 * and zero padding. The block number is authenticated with each slot, so a slot copied to another
 * position fails to decrypt. Reads and writes move slots in batches of at most 128 through a
 * buffer owned by the device. Open writes or checks the header and keys both cipher contexts;
 * close frees the wrapper and closes the base, while detach frees the wrapper and hands the base
 * back open.
 */
#include "encrypted_block_device.h"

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

constexpr uint64_t kBlock = QEVFS_ENCRYPTED_BLOCK_SIZE;
constexpr uint64_t kHeader = QEVFS_ENCRYPTED_BLOCK_HEADER_SIZE;
constexpr uint64_t kSlot = QEVFS_ENCRYPTED_BLOCK_SLOT_SIZE;
constexpr size_t kNonce = QEVFS_ENCRYPTED_BLOCK_NONCE_SIZE;
constexpr size_t kTag = QEVFS_ENCRYPTED_BLOCK_TAG_SIZE;
// Slot layout: the nonce at 0, the ciphertext right after it, the tag after the ciphertext, and
// zeros up to kSlot.
constexpr size_t kCiphertextAt = kNonce;
constexpr size_t kTagAt = kNonce + kBlock;
constexpr size_t kKeySize = 32;
constexpr size_t kCheckSize = 32;
// Slots moved per base call, so large transfers reach the base in 1 MiB pieces.
constexpr uint64_t kBatchSlots = 128;

// The head comes first so that a qevfs_block_device pointer handed out by this module converts
// back with as_gcm; the static_assert below keeps that layout valid.
struct encrypted_block_device {
    qevfs_block_device head;  // must stay first
    qevfs_block_device *base;
    // This is captured at open and used by base_transfer for bounds and the read-only test.
    qevfs_block_device_geometry base_geometry;
    uint64_t region_offset;
    uint64_t region_length;
    // 1 when opened with create: reads then replace slots that fail to authenticate instead of
    // returning EBADMSG.
    uint8_t create;
    uint8_t key[kKeySize];
    // This is what callers see: kBlock-sized blocks, the header's count, and the base device's
    // flags.
    qevfs_block_device_geometry geometry;
    // Keyed once at open; each block sets its own nonce.
    EVP_CIPHER_CTX *encrypt_ctx;
    EVP_CIPHER_CTX *decrypt_ctx;
    // Slots as stored: nonce, ciphertext and tag only, never plaintext.
    qevfs_device_buffer slots;
    // A separate buffer is needed because reset_block runs while the read loop is still walking
    // the fetched slots in `slots`, and writing into `slots` would overwrite the ones not yet
    // decrypted.
    qevfs_device_buffer reset_slot;
};
static_assert(std::is_standard_layout_v<encrypted_block_device>);

encrypted_block_device *as_gcm(qevfs_block_device *device) {
    return reinterpret_cast<encrypted_block_device *>(device);
}

// Compares each byte with the next one, so all bytes equal byte 0, which is zero. It needs size of
// at least 1, and it is only called with kSlot.
bool is_all_zero(const uint8_t *bytes, size_t size) {
    return bytes[0] == 0 && std::memcmp(bytes, bytes + 1, size - 1) == 0;
}

void destroy(encrypted_block_device *gcm) {
    // The key is wiped before the memory is released. The base device is neither closed nor freed
    // here.
    OPENSSL_cleanse(gcm->key, sizeof gcm->key);
    EVP_CIPHER_CTX_free(gcm->encrypt_ctx);
    EVP_CIPHER_CTX_free(gcm->decrypt_ctx);
    delete gcm;
}

// Moves whole base blocks of the region; `buffer` is one of the device's own.
int base_transfer(encrypted_block_device *gcm, uint64_t offset, uint64_t length, uint8_t *buffer,
                  bool write) {
    // Offsets here are relative to the region. Both offset and length must be whole base blocks,
    // the span must lie inside the region, and the region must lie inside the base device.
    const uint64_t block_size = gcm->base_geometry.block_size;
    if (block_size == 0 || offset % block_size != 0 || length % block_size != 0) {
        return EINVAL;
    }
    if (offset > gcm->region_length || length > gcm->region_length - offset || buffer == nullptr) {
        return EINVAL;
    }
    const uint64_t base_bytes = gcm->base_geometry.block_count * block_size;
    if (gcm->region_offset > base_bytes || gcm->region_length > base_bytes - gcm->region_offset) {
        return EINVAL;
    }
    if (write && (gcm->base_geometry.flags & QEVFS_BLOCK_DEVICE_FLAG_READ_ONLY) != 0) {
        return EROFS;
    }
    // For example, with region_offset 1048576, a base block size of 512 and offset 8192, the lba
    // is 2064.
    const uint64_t lba = (gcm->region_offset + offset) / block_size;
    const auto blocks = static_cast<uint32_t>(length / block_size);
    return write ? qevfs_block_device_write(gcm->base, lba, blocks, buffer)
                 : qevfs_block_device_read(gcm->base, lba, blocks, buffer);
}

// Fills `slot` with block `n` encrypted under the fresh nonce already at the
// slot's start. 0 or EIO.
int encrypt_block(encrypted_block_device *gcm, uint64_t n, const uint8_t *plaintext,
                  uint8_t *slot) {
    uint8_t aad[8];
    put_le64(aad, n);
    int produced = 0;
    int finished = 0;
    // The key is already set in the context, so only the IV is loaded, read from the slot's first
    // bytes. The little-endian block number is fed as AAD, so the tag binds the ciphertext to
    // position n. The final call yields no bytes in GCM, and the tag is fetched afterwards.
    const bool ok =
        EVP_CipherInit_ex2(gcm->encrypt_ctx, nullptr, nullptr, slot, -1, nullptr) == 1 &&
        EVP_CipherUpdate(gcm->encrypt_ctx, nullptr, &produced, aad, sizeof aad) == 1 &&
        EVP_CipherUpdate(gcm->encrypt_ctx, slot + kCiphertextAt, &produced, plaintext,
                         static_cast<int>(kBlock)) == 1 &&
        produced == static_cast<int>(kBlock) &&
        EVP_CipherFinal_ex(gcm->encrypt_ctx, slot + kTagAt, &finished) == 1 && finished == 0 &&
        EVP_CIPHER_CTX_ctrl(gcm->encrypt_ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTag),
                            slot + kTagAt) == 1;
    // The slot buffers are reused, so without this the padding would carry bytes from an earlier
    // slot to the base device.
    std::memset(slot + kTagAt + kTag, 0, kSlot - kTagAt - kTag);
    return ok ? 0 : EIO;
}

// Decrypts the slot of block `n` into `plaintext`; false when it does not
// authenticate (or the cipher fails), with `plaintext` zeroed so no
// unauthenticated bytes reach the caller.
bool decrypt_block(encrypted_block_device *gcm, uint64_t n, const uint8_t *slot,
                   uint8_t *plaintext) {
    uint8_t aad[8];
    put_le64(aad, n);
    uint8_t tag[kTag];
    // The tag-setting control call takes a writable pointer, so the tag is copied out of the const
    // slot first.
    std::memcpy(tag, slot + kTagAt, kTag);
    int produced = 0;
    int finished = 0;
    // This is only a target for the final call, which must produce no bytes.
    uint8_t tail[16];
    const bool ok =
        EVP_CipherInit_ex2(gcm->decrypt_ctx, nullptr, nullptr, slot, -1, nullptr) == 1 &&
        EVP_CipherUpdate(gcm->decrypt_ctx, nullptr, &produced, aad, sizeof aad) == 1 &&
        EVP_CipherUpdate(gcm->decrypt_ctx, plaintext, &produced, slot + kCiphertextAt,
                         static_cast<int>(kBlock)) == 1 &&
        produced == static_cast<int>(kBlock) &&
        EVP_CIPHER_CTX_ctrl(gcm->decrypt_ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTag), tag) ==
            1 &&
        EVP_CipherFinal_ex(gcm->decrypt_ctx, tail, &finished) == 1 && finished == 0;
    if (!ok) {
        OPENSSL_cleanse(plaintext, kBlock);
    }
    return ok;
}

int range_check(encrypted_block_device *gcm, uint64_t lba, uint32_t count) {
    // Count 0 is rejected. Subtracting avoids overflow: with 100 blocks, lba 98 and count 3, 100 -
    // 98 = 2 < 3 gives EINVAL.
    if (count == 0 || lba >= gcm->geometry.block_count || gcm->geometry.block_count - lba < count) {
        return EINVAL;
    }
    return 0;
}

int encrypted_get_geometry(qevfs_block_device *device, qevfs_block_device_geometry *geometry) {
    if (device == nullptr || geometry == nullptr) {
        return EINVAL;
    }
    *geometry = as_gcm(device)->geometry;
    return 0;
}

// Replaces the slot of block `n` with a fresh encryption of zeros.
int reset_block(encrypted_block_device *gcm, uint64_t n) {
    // The buffer is reserved on the first reset and kept for later ones.
    if (!gcm->reset_slot.reserve(kSlot)) {
        return ENOMEM;
    }
    static constexpr uint8_t kZeros[kBlock] = {};
    // Each rewrite draws a new nonce, so no nonce is used twice under the same key.
    if (RAND_bytes(gcm->reset_slot.data(), kNonce) != 1) {
        return EIO;
    }
    if (const int error = encrypt_block(gcm, n, kZeros, gcm->reset_slot.data()); error != 0) {
        return error;
    }
    // Block n's slot lies at kHeader + n * kSlot within the region.
    return base_transfer(gcm, kHeader + n * kSlot, kSlot, gcm->reset_slot.data(), true);
}

int encrypted_read_blocks(qevfs_block_device *device, uint64_t lba, uint32_t count, void *buffer) {
    if (device == nullptr || buffer == nullptr) {
        return EINVAL;
    }
    encrypted_block_device *gcm = as_gcm(device);
    if (const int error = range_check(gcm, lba, count); error != 0) {
        return error;
    }
    auto *out = static_cast<uint8_t *>(buffer);
    // The buffer holds at most 128 slots. For example, a count of 300 runs in batches of 128, 128
    // and 44.
    const uint64_t batch_max = std::min<uint64_t>(count, kBatchSlots);
    if (!gcm->slots.reserve(static_cast<size_t>(batch_max * kSlot))) {
        return ENOMEM;
    }
    for (uint64_t done = 0; done < count;) {
        const uint64_t batch = std::min<uint64_t>(count - done, kBatchSlots);
        const uint64_t first = lba + done;
        if (const int error = base_transfer(gcm, kHeader + first * kSlot, batch * kSlot,
                                            gcm->slots.data(), false);
            error != 0) {
            return error;
        }
        for (uint64_t i = 0; i < batch; ++i) {
            const uint8_t *slot = gcm->slots.data() + i * kSlot;
            uint8_t *plaintext = out + (done + i) * kBlock;
            // A slot of all zeros has never been written, so it reads as zeros without any
            // authentication.
            if (is_all_zero(slot, kSlot)) {
                std::memset(plaintext, 0, kBlock);
                continue;
            }
            if (decrypt_block(gcm, first + i, slot, plaintext)) {
                continue;
            }
            // Blocks before the failing one are already in the caller's buffer, and the failing
            // one has been zeroed.
            if (!gcm->create) {
                return EBADMSG;
            }
            // decrypt_block has already zeroed the plaintext, so the caller gets zeros that match
            // the slot's new contents.
            if (const int error = reset_block(gcm, first + i); error != 0) {
                return error;
            }
        }
        done += batch;
    }
    return 0;
}

int encrypted_write_blocks(qevfs_block_device *device, uint64_t lba, uint32_t count,
                           const void *buffer) {
    if (device == nullptr || buffer == nullptr) {
        return EINVAL;
    }
    encrypted_block_device *gcm = as_gcm(device);
    if (const int error = range_check(gcm, lba, count); error != 0) {
        return error;
    }
    // The read-only test comes before any nonce is drawn or block encrypted.
    if ((gcm->base_geometry.flags & QEVFS_BLOCK_DEVICE_FLAG_READ_ONLY) != 0) {
        return EROFS;
    }
    const auto *in = static_cast<const uint8_t *>(buffer);
    const uint64_t batch_max = std::min<uint64_t>(count, kBatchSlots);
    if (!gcm->slots.reserve(static_cast<size_t>(batch_max * kSlot))) {
        return ENOMEM;
    }
    for (uint64_t done = 0; done < count;) {
        const uint64_t batch = std::min<uint64_t>(count - done, kBatchSlots);
        const uint64_t first = lba + done;
        // One call to the random source for the whole batch: it costs more per
        // call than the few bytes each nonce needs.
        uint8_t nonces[kBatchSlots * kNonce];
        // One call covers the batch, and batch is at most kBatchSlots, so the stack array always
        // fits.
        if (RAND_bytes(nonces, static_cast<int>(batch * kNonce)) != 1) {
            return EIO;
        }
        for (uint64_t i = 0; i < batch; ++i) {
            // encrypt_block reads its IV from the slot's start, so the nonce must be in place
            // first.
            std::memcpy(gcm->slots.data() + i * kSlot, nonces + i * kNonce, kNonce);
            if (const int error = encrypt_block(gcm, first + i, in + (done + i) * kBlock,
                                                gcm->slots.data() + i * kSlot);
                error != 0) {
                return error;
            }
        }
        // A batch reaches the base device only after all of its blocks are encrypted. A failure in
        // a later batch leaves earlier batches already written.
        if (const int error =
                base_transfer(gcm, kHeader + first * kSlot, batch * kSlot, gcm->slots.data(), true);
            error != 0) {
            return error;
        }
        done += batch;
    }
    return 0;
}

void encrypted_close(qevfs_block_device *device) {
    if (device == nullptr) {
        return;
    }
    encrypted_block_device *gcm = as_gcm(device);
    // The base pointer is saved because destroy frees gcm.
    qevfs_block_device *base = gcm->base;
    destroy(gcm);
    qevfs_block_device_close(base);
}

// Entries follow the order of qevfs_block_device_ops. detach tests a device against this table's
// address to tell whether it came from this module.
const qevfs_block_device_ops encrypted_ops = {
    encrypted_get_geometry,
    encrypted_read_blocks,
    encrypted_write_blocks,
    encrypted_close,
};

uint64_t max_block_count(uint64_t length) {
    // The bytes after the header, divided by 8192 (a shift by 13), and 0 when the region is
    // smaller than the header.
    return length < kHeader ? 0 : (length - kHeader) >> 13;
}

int write_header(encrypted_block_device *gcm, const uint8_t *check) {
    qevfs_device_buffer header;
    if (!header.reserve(kHeader)) {
        return ENOMEM;
    }
    uint8_t *h = header.data();
    std::memset(h, 0, kHeader);
    // Header layout: magic at 0, then version, block size, header size and slot size as
    // little-endian 32-bit values at 8, 12, 16 and 20, the block count as 64-bit at 24, and the
    // check value at 32; everything after that is zero.
    std::memcpy(h, QEVFS_ENCRYPTED_BLOCK_MAGIC, 8);
    put_le32(h + 8, QEVFS_ENCRYPTED_BLOCK_VERSION);
    put_le32(h + 12, QEVFS_ENCRYPTED_BLOCK_SIZE);
    put_le32(h + 16, QEVFS_ENCRYPTED_BLOCK_HEADER_SIZE);
    put_le32(h + 20, QEVFS_ENCRYPTED_BLOCK_SLOT_SIZE);
    put_le64(h + 24, max_block_count(gcm->region_length));
    std::memcpy(h + 32, check, kCheckSize);
    return base_transfer(gcm, 0, kHeader, h, true);
}

// Reads and checks the header; the block count it names on success.
int read_header(encrypted_block_device *gcm, const uint8_t *check, uint64_t *block_count) {
    qevfs_device_buffer header;
    if (!header.reserve(kHeader)) {
        return ENOMEM;
    }
    const uint8_t *h = header.data();
    if (const int error = base_transfer(gcm, 0, kHeader, header.data(), false); error != 0) {
        return error;
    }
    // Every format field must match the constants compiled in, or the open fails with EBADMSG.
    if (std::memcmp(h, QEVFS_ENCRYPTED_BLOCK_MAGIC, 8) != 0 ||
        get_le32(h + 8) != QEVFS_ENCRYPTED_BLOCK_VERSION ||
        get_le32(h + 12) != QEVFS_ENCRYPTED_BLOCK_SIZE ||
        get_le32(h + 16) != QEVFS_ENCRYPTED_BLOCK_HEADER_SIZE ||
        get_le32(h + 20) != QEVFS_ENCRYPTED_BLOCK_SLOT_SIZE) {
        return EBADMSG;
    }
    const uint64_t count = get_le64(h + 24);
    // The count must name at least one block and fit in the region as it is now sized.
    if (count < 1 || count > max_block_count(gcm->region_length)) {
        return EBADMSG;
    }
    // The caller's check value must match the stored one byte for byte; CRYPTO_memcmp takes the
    // same time wherever the first difference lies.
    if (CRYPTO_memcmp(h + 32, check, kCheckSize) != 0) {
        return EBADMSG;
    }
    *block_count = count;
    return 0;
}

int setup_ciphers(encrypted_block_device *gcm) {
    // The contexts are stored before they are tested, so destroy frees whichever ones were made
    // when setup fails.
    gcm->encrypt_ctx = EVP_CIPHER_CTX_new();
    gcm->decrypt_ctx = EVP_CIPHER_CTX_new();
    if (gcm->encrypt_ctx == nullptr || gcm->decrypt_ctx == nullptr) {
        return ENOMEM;
    }
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    // Both contexts are keyed once here with no IV, and each block supplies its nonce later. The
    // cipher object can be freed afterwards.
    const bool ok =
        cipher != nullptr &&
        EVP_CipherInit_ex2(gcm->encrypt_ctx, cipher, gcm->key, nullptr, 1, nullptr) == 1 &&
        EVP_CipherInit_ex2(gcm->decrypt_ctx, cipher, gcm->key, nullptr, 0, nullptr) == 1;
    EVP_CIPHER_free(cipher);
    return ok ? 0 : EIO;
}

}  // namespace

int qevfs_encrypted_block_device_open_region(qevfs_block_device *base, const uint8_t *key,
                                             const uint8_t *check, uint32_t create, uint64_t offset,
                                             uint64_t length, qevfs_block_device **out) {
    // On every failure the caller is left holding NULL.
    if (out != nullptr) {
        *out = nullptr;
    }
    if (base == nullptr || key == nullptr || check == nullptr || out == nullptr) {
        return EINVAL;
    }
    qevfs_block_device_geometry base_geometry{};
    if (const int error = qevfs_block_device_get_geometry(base, &base_geometry); error != 0) {
        return error;
    }
    const uint64_t block_size = base_geometry.block_size;
    // kBlock must be a whole number of base blocks.
    if (block_size == 0 || kBlock % block_size != 0) {
        return ENOTSUP;
    }
    uint64_t base_bytes = 0;
    if (__builtin_mul_overflow(block_size, base_geometry.block_count, &base_bytes)) {
        return EOVERFLOW;
    }
    if (offset % block_size != 0 || length % block_size != 0 || offset > base_bytes ||
        length > base_bytes - offset) {
        return EINVAL;
    }
    // The region must hold the header and at least one slot.
    if (length < kHeader + kSlot) {
        return ENOSPC;
    }
    auto *gcm = new (std::nothrow) encrypted_block_device{};
    if (gcm == nullptr) {
        return ENOMEM;
    }
    gcm->head.ops = &encrypted_ops;
    gcm->base = base;
    gcm->base_geometry = base_geometry;
    gcm->region_offset = offset;
    gcm->region_length = length;
    gcm->create = create != 0;
    std::memcpy(gcm->key, key, kKeySize);
    uint64_t block_count = 0;
    int error = 0;
    // Create writes a fresh header with the largest count the region allows; open takes the count
    // from the existing header.
    if (create != 0) {
        if ((base_geometry.flags & QEVFS_BLOCK_DEVICE_FLAG_READ_ONLY) != 0) {
            error = EROFS;
        } else {
            error = write_header(gcm, check);
            block_count = max_block_count(length);
        }
    } else {
        error = read_header(gcm, check, &block_count);
    }
    if (error == 0) {
        error = setup_ciphers(gcm);
    }
    // On failure the wrapper is freed but the base stays open and stays with the caller.
    if (error != 0) {
        destroy(gcm);
        return error;
    }
    gcm->geometry.block_size = kBlock;
    gcm->geometry.block_count = block_count;
    // Copying the base flags passes a read-only base on to callers.
    gcm->geometry.flags = base_geometry.flags;
    *out = &gcm->head;
    return 0;
}

int qevfs_encrypted_block_device_open(qevfs_block_device *base, const uint8_t *key,
                                      const uint8_t *check, uint32_t create,
                                      qevfs_block_device **out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    if (base == nullptr || out == nullptr) {
        return EINVAL;
    }
    qevfs_block_device_geometry geometry{};
    if (const int error = qevfs_block_device_get_geometry(base, &geometry); error != 0) {
        return error;
    }
    uint64_t length = 0;
    // A zero block size is reported as EOVERFLOW here, before the region open would return ENOTSUP
    // for it.
    if (geometry.block_size == 0 ||
        __builtin_mul_overflow(geometry.block_size, geometry.block_count, &length)) {
        return EOVERFLOW;
    }
    // The region covers the whole base device, starting at 0.
    return qevfs_encrypted_block_device_open_region(base, key, check, create, 0, length, out);
}

qevfs_block_device *qevfs_encrypted_block_device_detach(qevfs_block_device *device) {
    // Returns NULL for a device that did not come from this module. Otherwise it frees the wrapper
    // and returns the base device still open.
    if (device == nullptr || device->ops != &encrypted_ops) {
        return nullptr;
    }
    encrypted_block_device *gcm = as_gcm(device);
    qevfs_block_device *base = gcm->base;
    destroy(gcm);
    return base;
}
