/*
 * Writes or checks the GPT layout described in gpt_layout.h on a block device.
 * qevfs_gpt_layout_prepare reads the geometry, derives a layout (E entry blocks, first partition
 * block A, last block) and passes it to format_disk or validate_disk. Both use one buffer each for
 * the MBR, the two headers and an entry array, along with build_header, valid_header_crc and the
 * block read/write wrappers. Formatting creates a single partition of the volume type that fills
 * the space between the arrays, rounded down to whole MiB. Validation accepts any layout whose
 * headers agree and pass their checksums and that holds exactly one such partition. Either path
 * reports the partition's byte range.
 */
#include "gpt_layout.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "device_buffer.h"
#include "lib/byte_order.h"
#include "lib/crc32.h"

namespace {

constexpr uint64_t kMiB = 1ULL << 20;
// 128 entries of 128 bytes each; E blocks hold exactly this much because B divides 4096.
constexpr uint64_t kEntryArrayBytes = 16384;
constexpr uint32_t kEntryCount = 128;
constexpr uint32_t kEntrySize = 128;
constexpr uint32_t kHeaderSize = 92;
constexpr uint32_t kRevision = 0x00010000;
constexpr uint64_t kMinimumPartition = 64 * kMiB;
constexpr char kSignature[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
// 46455252-4F57-4645-5252-4F5746530001 with its first three fields little-endian.
constexpr uint8_t ferrow_partition_type_guid[16] = {0x52, 0x52, 0x45, 0x46, 0x57, 0x4F, 0x45, 0x46,
                                                    0x52, 0x52, 0x4F, 0x57, 0x46, 0x53, 0x00, 0x01};
constexpr char kPartitionName[] = "Ferrow Reserved";

// What both operations derive from the geometry.
struct layout {
    uint64_t block_size;   // B
    uint64_t block_count;  // C
    // block_count - 1, where the backup header sits.
    uint64_t last;
    uint64_t entry_blocks;           // E
    uint64_t first_partition_block;  // A
    bool read_only;
};

// Values that differ per header. The primary and backup headers differ only in my_lba,
// alternate_lba and entry_lba.
struct header_fields {
    uint64_t my_lba;
    uint64_t alternate_lba;
    uint64_t first_usable;
    uint64_t last_usable;
    const uint8_t *disk_guid;
    uint64_t entry_lba;
    uint32_t entry_crc;
};

// The whole block is zeroed first, so reserved fields and the bytes past the 92-byte header are 0.
// The CRC is computed last, over the 92 bytes while its own field at offset 16 is still zero.
void build_header(uint8_t *block, uint64_t block_size, const header_fields &f) {
    std::memset(block, 0, block_size);
    std::memcpy(block, kSignature, 8);
    put_le32(block + 8, kRevision);
    put_le32(block + 12, kHeaderSize);
    put_le64(block + 24, f.my_lba);
    put_le64(block + 32, f.alternate_lba);
    put_le64(block + 40, f.first_usable);
    put_le64(block + 48, f.last_usable);
    std::memcpy(block + 56, f.disk_guid, 16);
    put_le64(block + 72, f.entry_lba);
    put_le32(block + 80, kEntryCount);
    put_le32(block + 84, kEntrySize);
    put_le32(block + 88, f.entry_crc);
    put_le32(block + 16, crc32(0, block, kHeaderSize));
}

// Recomputes the CRC on a copy with the stored field zeroed, the same way build_header produced
// it.
bool valid_header_crc(const uint8_t *block) {
    uint8_t copy[kHeaderSize];
    std::memcpy(copy, block, kHeaderSize);
    put_le32(copy + 16, 0);
    return crc32(0, copy, kHeaderSize) == get_le32(block + 16);
}

// The cast narrows to the device's 32-bit count; callers pass 1 or E, and E is at most 32.
int write_blocks(qevfs_block_device *device, uint64_t lba, uint64_t blocks, const uint8_t *data) {
    return qevfs_block_device_write(device, lba, static_cast<uint32_t>(blocks), data);
}

int read_blocks(qevfs_block_device *device, uint64_t lba, uint64_t blocks, uint8_t *data) {
    return qevfs_block_device_read(device, lba, static_cast<uint32_t>(blocks), data);
}

int format_disk(qevfs_block_device *device, const layout &l, qevfs_gpt_region *out) {
    const uint64_t b = l.block_size;
    const uint64_t e = l.entry_blocks;
    const uint64_t a = l.first_partition_block;
    if (l.read_only) {
        return EROFS;
    }
    // Repeats limits that prepare already applies, so format_disk on its own refuses a device with
    // no room between block 1 and the backup array.
    if (b < 512 || l.block_count <= e + 2) {
        return ENOSPC;
    }
    // Blocks last - E through last - 1 hold the backup array, so the last usable block is the one
    // just before it.
    const uint64_t last_usable = l.last - e - 1;
    uint64_t product = 0;
    if (last_usable < a || __builtin_mul_overflow(l.block_count, b, &product)) {
        return ENOSPC;
    }
    // A*B is exactly 1 MiB for every B that prepare accepts; any other layout is refused rather
    // than starting the partition elsewhere.
    if ((a * b) % kMiB != 0) {
        return ENOTSUP;
    }
    if (__builtin_mul_overflow(last_usable, b, &product)) {
        return EOVERFLOW;
    }
    // Usable blocks from A through last_usable inclusive (last - E - 1 - A + 1), in bytes.
    // Example: B 512 and C 262144 give E 32, A 2048 and last 262143; that is 260063 blocks or
    // 133152256 bytes, rounded down to 126 MiB = 132120576, so the partition ends at block 260095.
    const uint64_t available = (l.last - e - a) * b;
    if (available < kMinimumPartition) {
        return ENOSPC;
    }
    const uint64_t length = available / kMiB * kMiB;
    const uint64_t offset = a * b;

    qevfs_device_buffer mbr, primary, backup, entries;
    if (!mbr.reserve(b) || !primary.reserve(b) || !backup.reserve(b) || !entries.reserve(e * b)) {
        return ENOMEM;
    }
    std::memset(mbr.data(), 0, b);
    uint8_t *m = mbr.data();
    // The first MBR partition record starts at byte 446. Its type byte at 450 is 0xEE, its start
    // LBA at 454 is 1, and its size at 458 is capped to 32 bits; bytes 510 and 511 carry the boot
    // signature.
    m[446] = 0x00;
    m[447] = 0x00;
    m[448] = 0x02;
    m[449] = 0x00;
    m[450] = 0xEE;
    m[451] = m[452] = m[453] = 0xFF;
    put_le32(m + 454, 1);
    put_le32(m + 458, static_cast<uint32_t>(l.last > 0xFFFFFFFFULL ? 0xFFFFFFFFULL : l.last));
    m[510] = 0x55;
    m[511] = 0xAA;

    uint8_t *entry = entries.data();
    std::memset(entry, 0, e * b);
    std::memcpy(entry, ferrow_partition_type_guid, 16);
    // A random unique GUID for the partition; a draw of all zeros has its first byte set to 1, so
    // the field is never zero.
    arc4random_buf(entry + 16, 16);
    bool all_zero = true;
    for (int i = 0; i < 16; ++i) {
        all_zero = all_zero && entry[16 + i] == 0;
    }
    if (all_zero) {
        entry[16] = 1;
    }
    // The partition runs from block A to A + length/B - 1, with attributes 0.
    put_le64(entry + 32, a);
    put_le64(entry + 40, a + length / b - 1);
    put_le64(entry + 48, 0);
    // The name field at offset 56 is UTF-16LE: each ASCII character is followed by a zero byte.
    // The terminating NUL is not copied; the rest of the field stays zero from the memset.
    for (size_t i = 0; i + 1 < sizeof kPartitionName; ++i) {
        entry[56 + 2 * i] = static_cast<uint8_t>(kPartitionName[i]);
        entry[56 + 2 * i + 1] = 0;
    }
    // The CRC covers all 128 entries, including the 127 empty ones, which is what validate_disk
    // recomputes.
    const uint32_t entry_crc = crc32(0, entry, kEntryArrayBytes);

    uint8_t disk_guid[16];
    arc4random_buf(disk_guid, sizeof disk_guid);
    // The primary header sits at block 1 with its array at 2, and the backup at last with its
    // array at last - E; both carry the same usable range, disk GUID and array CRC.
    build_header(primary.data(), b, {1, l.last, e + 2, last_usable, disk_guid, 2, entry_crc});
    build_header(backup.data(), b,
                 {l.last, 1, e + 2, last_usable, disk_guid, l.last - e, entry_crc});

    // The first failed write stops the sequence, and *out is set only after every write has
    // succeeded.
    int error = write_blocks(device, 0, 1, mbr.data());
    if (error == 0) {
        error = write_blocks(device, 2, e, entries.data());
    }
    if (error == 0) {
        error = write_blocks(device, l.last - e, e, entries.data());
    }
    if (error == 0) {
        error = write_blocks(device, l.last, 1, backup.data());
    }
    if (error == 0) {
        error = write_blocks(device, 1, 1, primary.data());
    }
    if (error == 0) {
        *out = {offset, length};
    }
    return error;
}

int validate_disk(qevfs_block_device *device, const layout &l, qevfs_gpt_region *out) {
    const uint64_t b = l.block_size;
    const uint64_t e = l.entry_blocks;
    qevfs_device_buffer mbr, primary, backup, entries;
    if (!mbr.reserve(b) || !primary.reserve(b) || !backup.reserve(b) || !entries.reserve(e * b)) {
        return ENOMEM;
    }
    if (const int error = read_blocks(device, 0, 1, mbr.data()); error != 0) {
        return error;
    }
    const uint8_t *m = mbr.data();
    // A blank or foreign first block means there is no layout at all, hence ENOENT rather than
    // EBADMSG.
    if (m[510] != 0x55 || m[511] != 0xAA || m[450] != 0xEE || get_le32(m + 454) != 1) {
        return ENOENT;
    }
    if (const int error = read_blocks(device, l.last, 1, backup.data()); error != 0) {
        return error;
    }
    if (const int error = read_blocks(device, 1, 1, primary.data()); error != 0) {
        return error;
    }
    const uint8_t *p = primary.data();
    const uint8_t *s = backup.data();
    // Without the signature there is no GPT (ENOENT). With the signature present, any mismatch in
    // the fixed fields or the CRC counts as damage (EBADMSG).
    if (std::memcmp(p, kSignature, 8) != 0) {
        return ENOENT;
    }
    if (get_le32(p + 8) != kRevision || get_le32(p + 12) != kHeaderSize || get_le64(p + 24) != 1 ||
        get_le64(p + 32) != l.last || get_le32(p + 80) != kEntryCount ||
        get_le32(p + 84) != kEntrySize || get_le64(p + 72) != 2 || !valid_header_crc(p)) {
        return EBADMSG;
    }
    if (std::memcmp(s, kSignature, 8) != 0 || get_le32(s + 8) != kRevision ||
        get_le32(s + 12) != kHeaderSize || get_le64(s + 24) != l.last || get_le64(s + 32) != 1 ||
        get_le64(s + 72) != l.last - e || get_le32(s + 80) != kEntryCount ||
        get_le32(s + 84) != kEntrySize || !valid_header_crc(s)) {
        return EBADMSG;
    }
    const uint64_t first_usable = get_le64(p + 40);
    const uint64_t last_usable = get_le64(p + 48);
    // Both headers must describe the same usable range and the same array CRC.
    if (get_le64(s + 40) != first_usable || get_le64(s + 48) != last_usable ||
        std::memcmp(p + 56, s + 56, 8) != 0 || get_le32(p + 88) != get_le32(s + 88)) {
        return EBADMSG;
    }
    uint64_t product = 0;
    // The primary array (blocks 2 to 2+E-1) must end before first_usable, the backup array must
    // start right after last_usable, and the byte offset of last_usable must fit in 64 bits.
    if (get_le64(p + 72) + e > first_usable || last_usable != get_le64(s + 72) - 1 ||
        last_usable >= l.last || __builtin_mul_overflow(last_usable, b, &product)) {
        return EBADMSG;
    }
    // The backup array first, so the primary one is what stays in the buffer.
    if (const int error = read_blocks(device, get_le64(s + 72), e, entries.data()); error != 0) {
        return error;
    }
    // Each array must match the CRC in its own header; the two CRCs were already checked to be
    // equal.
    if (crc32(0, entries.data(), kEntryArrayBytes) != get_le32(s + 88)) {
        return EBADMSG;
    }
    if (const int error = read_blocks(device, 2, e, entries.data()); error != 0) {
        return error;
    }
    if (crc32(0, entries.data(), kEntryArrayBytes) != get_le32(p + 88)) {
        return EBADMSG;
    }
    bool found = false;
    qevfs_gpt_region region{};
    // Scans all 128 entries; a second entry of the volume type makes the layout ambiguous and is
    // refused.
    for (uint32_t i = 0; i < kEntryCount; ++i) {
        const uint8_t *entry = entries.data() + i * kEntrySize;
        if (std::memcmp(entry, ferrow_partition_type_guid, 16) != 0) {
            continue;
        }
        if (found) {
            return EBADMSG;
        }
        found = true;
        const uint64_t first = get_le64(entry + 32);
        const uint64_t last = get_le64(entry + 40);
        uint64_t offset = 0;
        uint64_t end = 0;
        if (first < first_usable || last > last_usable || last < first ||
            __builtin_mul_overflow(first, b, &offset) ||
            __builtin_mul_overflow(last - first + 1, b, &end)) {
            return EBADMSG;
        }
        region = {offset, end};
        // The partition must start at or after 1 MiB, on a MiB boundary, and be a whole number of
        // 4096-byte units long.
        if (region.offset < kMiB || region.offset % kMiB != 0 || region.length % 4096 != 0) {
            return EBADMSG;
        }
    }
    if (!found) {
        return ENOENT;
    }
    *out = region;
    return 0;
}

}  // namespace

int qevfs_gpt_layout_prepare(qevfs_block_device *device, uint32_t format, qevfs_gpt_region *out) {
    if (device == nullptr || out == nullptr) {
        return EINVAL;
    }
    *out = {};
    qevfs_block_device_geometry geometry{};
    if (const int error = qevfs_block_device_get_geometry(device, &geometry); error != 0) {
        return error;
    }
    const uint64_t b = geometry.block_size;
    uint64_t bytes = 0;
    // Only 512, 1024, 2048 and 4096 pass, and the device's size in bytes must fit in 64 bits.
    if (b < 512 || b > 4096 || 4096 % b != 0 ||
        __builtin_mul_overflow(b, geometry.block_count, &bytes)) {
        return ENOTSUP;
    }
    layout l{};
    l.block_size = b;
    l.block_count = geometry.block_count;
    // E = ceil(16384 / B) and A = ceil(1 MiB / B); B 4096 gives E 4 and A 256.
    l.entry_blocks = (kEntryArrayBytes + b - 1) / b;
    l.first_partition_block = (kMiB + b - 1) / b;
    l.read_only = (geometry.flags & QEVFS_BLOCK_DEVICE_FLAG_READ_ONLY) != 0;
    // Devices with fewer than E + 4 blocks are refused before either path runs; format_disk and
    // validate_disk apply the finer limits.
    if (l.block_count < l.entry_blocks + 4) {
        return ENOSPC;
    }
    l.last = l.block_count - 1;
    // A non-zero format selects formatting; on any error *out stays as zeroed above.
    return format != 0 ? format_disk(device, l, out) : validate_disk(device, l, out);
}
