// The GPT layout written on 512- and 4096-byte-sector devices, checked with
// sgdisk, and the validation of damaged layouts.
#include "gpt_layout.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "devices_test_util.h"
#include "lib/crc32.h"
#include "support/temp_dir.h"

namespace {

using devices_test::DevicePtr;
using devices_test::read_file;
using devices_test::write_file;

// Alignment unit for the partition region: its start and its length are both checked against it
// below.
constexpr uint64_t kMiB = 1 << 20;

// Copies 4 bytes at `at` in host byte order through memcpy, so `at` needs no alignment; there is
// no bounds check, so `at + 4` must lie within `bytes`.
uint32_t u32_at(const std::vector<uint8_t> &bytes, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

// Same as u32_at for an 8-byte field; `at + 8` must lie within `bytes`.
uint64_t u64_at(const std::vector<uint8_t> &bytes, size_t at) {
    uint64_t v = 0;
    std::memcpy(&v, bytes.data() + at, 8);
    return v;
}

// Overwrites 4 bytes at `at` in host byte order; the vector must already hold `at + 4` bytes.
void set_u32(std::vector<uint8_t> &bytes, size_t at, uint32_t v) {
    std::memcpy(bytes.data() + at, &v, 4);
}

// Every test runs once for each block size in bytes given in INSTANTIATE_TEST_SUITE_P below.
class GptLayoutTest : public testing::TestWithParam<uint64_t> {
  protected:
    uint64_t block() const { return GetParam(); }
    // Blocks taken by the 16384-byte partition entry array: 32 with 512-byte blocks, 4 with
    // 4096-byte blocks.
    uint64_t entry_blocks() const { return 16384 / block(); }

    // A sparse image of `blocks` blocks as a device with the test's block size.
    DevicePtr device(uint64_t blocks, bool read_only = false) {
        // path_ is the image that read_file, write_file and fix_crcs act on, so it must be set
        // before any of them run.
        path_ = dir_.file("disk.img");
        qevfs_test::make_sparse_file(path_, blocks * block());
        return devices_test::open_sector_file(path_, block(), read_only);
    }

    // Re-stamps the CRCs of both headers after an edit of the entry arrays.
    void fix_crcs(uint64_t blocks) {
        // The last block holds the backup header.
        const uint64_t last = blocks - 1;
        // Only the primary array at LBA 2 is checksummed, so callers must first copy it over the
        // backup array, as the damage loop and the second-partition test do.
        const auto array = read_file(path_, 2 * block(), 16384);
        const uint32_t array_crc = crc32(0, array.data(), static_cast<uint32_t>(array.size()));
        // Primary header at LBA 1 and backup header at the last LBA are re-stamped in the same
        // way.
        for (uint64_t lba : {uint64_t{1}, last}) {
            auto header = read_file(path_, lba * block(), 92);
            // Offset 88 holds the entry array CRC32; offset 16 holds the header CRC32, taken over
            // the 92-byte header.
            set_u32(header, 88, array_crc);
            // The header CRC is computed with its own field zeroed, so the old value must be
            // cleared first.
            set_u32(header, 16, 0);
            set_u32(header, 16, crc32(0, header.data(), 92));
            write_file(path_, lba * block(), header);
        }
    }

    qevfs_test::TempDir dir_;
    std::string path_;
};

TEST_P(GptLayoutTest, FormatWritesAStandardLayoutThatValidates) {
    // The extra 7 blocks force the region end to be rounded down. With 512-byte blocks: 409607
    // blocks, last = 409606, backup array at 409574 × 512 = 209701888 bytes, so the region ends at
    // 199 MiB and is 198 MiB long.
    const uint64_t blocks = 200 * kMiB / block() + 7;  // not a whole MiB
    DevicePtr disk = device(blocks);
    qevfs_gpt_region region{};
    // Mode 1 writes a new layout; mode 0 only looks for an existing one, as checked at the end of
    // this test.
    ASSERT_EQ(qevfs_gpt_layout_prepare(disk.get(), 1, &region), 0);
    const uint64_t e = entry_blocks();
    const uint64_t last = blocks - 1;
    EXPECT_EQ(region.offset, kMiB);
    EXPECT_EQ(region.length % kMiB, 0u);
    // The region ends on a MiB boundary at or before the backup entry array, and within 1 MiB of
    // it.
    EXPECT_LE(region.offset + region.length, (last - e) * block());
    EXPECT_GT(region.offset + region.length + kMiB, (last - e) * block());

    // 92 bytes is the header size that the CRC covers.
    const auto primary = read_file(path_, block(), 92);
    EXPECT_EQ(std::string(primary.begin(), primary.begin() + 8), "EFI PART");
    // Offset 40 is the first usable LBA (MBR, header, then e array blocks), 48 is the last usable
    // LBA just before the backup array, and 32 is the backup header's LBA.
    EXPECT_EQ(u64_at(primary, 40), e + 2);  // 34 with 512-byte blocks
    EXPECT_EQ(u64_at(primary, 48), last - e - 1);
    EXPECT_EQ(u64_at(primary, 32), last);
    // The first partition entry starts the array at LBA 2; offset 32 is its starting LBA.
    const auto entry = read_file(path_, 2 * block(), 128);
    EXPECT_EQ(u64_at(entry, 32), kMiB / block());  // 2048 with 512-byte blocks
    // Protective MBR: byte 450 is the type of the first partition record, and 458 is its size in
    // sectors, which covers every block after LBA 0.
    const auto mbr = read_file(path_, 0, 512);
    EXPECT_EQ(mbr[450], 0xEE);
    EXPECT_EQ(u32_at(mbr, 458), static_cast<uint32_t>(last));

    qevfs_gpt_region found{};
    // Looking the layout up again must report the same region that the format returned.
    ASSERT_EQ(qevfs_gpt_layout_prepare(disk.get(), 0, &found), 0);
    EXPECT_EQ(found.offset, region.offset);
    EXPECT_EQ(found.length, region.length);

    // Another implementation agrees: no problems, our type and name.
    std::string target = path_;
    std::string loop;
    // Only 512-byte images can go to sgdisk directly; larger sizes need root and a loop device,
    // and GTEST_SKIP returns from the test before sgdisk runs.
    if (block() != 512) {
        // sgdisk reads files as 512-byte sectors; a loop device shows it the real size.
        if (geteuid() != 0 ||
            devices_test::run("losetup --sector-size " + std::to_string(block()) + " -f --show '" +
                                  path_ + "' 2>/dev/null",
                              &loop) != 0 ||
            loop.empty()) {
            GTEST_SKIP() << "no loop device to show sgdisk " << block() << "-byte sectors";
        }
        // losetup --show prints the device name followed by a newline.
        loop.erase(loop.find_last_not_of("\n") + 1);
        target = loop;
    }
    std::string verify;
    std::string info;
    const int verify_status = devices_test::run("sgdisk -v '" + target + "' 2>&1", &verify);
    devices_test::run("sgdisk -i 1 '" + target + "' 2>&1", &info);
    // The loop device is released before the checks, after both sgdisk runs have read it.
    if (!loop.empty()) {
        devices_test::run("losetup -d " + loop);
    }
    EXPECT_EQ(verify_status, 0) << verify;
    EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
    // Partition 1 must carry this type GUID and the name below.
    EXPECT_NE(info.find("46455252-4F57-4645-5252-4F5746530001"), std::string::npos) << info;
    EXPECT_NE(info.find("'Ferrow Reserved'"), std::string::npos) << info;
    // sgdisk reports the first sector in the device's own block units.
    EXPECT_NE(info.find("First sector: " + std::to_string(kMiB / block())), std::string::npos)
        << info;
}

// Primary header and array fit inside the first MiB. With 512-byte blocks: 133120 + 32 + 1 =
// 133153 blocks.
TEST_P(GptLayoutTest, SmallestDeviceHoldsExactly64MiB) {
    // 1 MiB before the partition, the backup array and header after it.
    const uint64_t smallest = (65 * kMiB) / block() + entry_blocks() + 1;
    {
        DevicePtr disk = device(smallest);
        qevfs_gpt_region region{};
        ASSERT_EQ(qevfs_gpt_layout_prepare(disk.get(), 1, &region), 0);
        EXPECT_EQ(region.offset, kMiB);
        EXPECT_EQ(region.length, 64 * kMiB);
    }
    // One block fewer must fail, and the failure resets a region that was preset to {1, 1} to
    // zero.
    DevicePtr disk = device(smallest - 1);
    qevfs_gpt_region region{1, 1};
    EXPECT_EQ(qevfs_gpt_layout_prepare(disk.get(), 1, &region), ENOSPC);
    EXPECT_EQ(region.offset, 0u);
    EXPECT_EQ(region.length, 0u);
}

TEST_P(GptLayoutTest, NoLayoutAndDamagedLayouts) {
    const uint64_t blocks = 80 * kMiB / block();
    const uint64_t last = blocks - 1;
    const uint64_t e = entry_blocks();
    DevicePtr disk = device(blocks);
    qevfs_gpt_region region{};
    // A blank image has no layout: ENOENT, not EBADMSG.
    EXPECT_EQ(qevfs_gpt_layout_prepare(disk.get(), 0, &region), ENOENT);
    ASSERT_EQ(qevfs_gpt_layout_prepare(disk.get(), 1, &region), 0);
    // Snapshot of the whole formatted image, restored before each damage case.
    const auto pristine = read_file(path_, 0, blocks * block());

    // ENOENT means the disk is not recognised as carrying this layout at all; EBADMSG means a
    // layout was found but is inconsistent. Damage to the backup signature gives EBADMSG, so only
    // the MBR and the primary signature decide presence.
    struct Case {
        const char *what;
        uint64_t byte;
        int expected;
    } cases[] = {
        {"MBR signature", 510, ENOENT},
        {"MBR partition type", 450, ENOENT},
        {"primary signature", block() + 3, ENOENT},
        {"primary header CRC", block() + 16, EBADMSG},
        {"primary header field", block() + 40, EBADMSG},
        {"primary entry array", 2 * block() + 100, EBADMSG},
        {"backup entry array", (last - e) * block() + 5000, EBADMSG},
        {"backup header", last * block() + 48, EBADMSG},
        {"backup signature", last * block(), EBADMSG},
        {"partition type (array CRCs refreshed)", 2 * block(), ENOENT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(path_, 0, pristine);
        auto byte = read_file(path_, c.byte, 1);
        // XOR with 0x20 changes the byte whatever it held.
        byte[0] ^= 0x20;
        write_file(path_, c.byte, byte);
        if (std::string(c.what).find("refreshed") != std::string::npos) {
            // The edited primary array is copied over the backup and both CRCs are refreshed, so
            // the layout stays consistent but its first entry's type no longer matches.
            write_file(path_, (last - e) * block(), read_file(path_, 2 * block(), 16384));
            fix_crcs(blocks);
        }
        // Nonzero preset, to check that a refusal clears the region.
        region = {7, 7};
        EXPECT_EQ(qevfs_gpt_layout_prepare(disk.get(), 0, &region), c.expected);
        EXPECT_EQ(region.offset, 0u);
    }
}

TEST_P(GptLayoutTest, SecondVolumePartitionIsRefused) {
    const uint64_t blocks = 80 * kMiB / block();
    DevicePtr disk = device(blocks);
    qevfs_gpt_region region{};
    ASSERT_EQ(qevfs_gpt_layout_prepare(disk.get(), 1, &region), 0);
    auto array = read_file(path_, 2 * block(), 16384);
    // Entry 0 is copied to slot 5, giving two entries of the volume's type with valid CRCs in both
    // halves; that is refused as damage, not as absence.
    std::memcpy(array.data() + 5 * 128, array.data(), 128);
    write_file(path_, 2 * block(), array);
    write_file(path_, (blocks - 1 - entry_blocks()) * block(), array);
    fix_crcs(blocks);
    EXPECT_EQ(qevfs_gpt_layout_prepare(disk.get(), 0, &region), EBADMSG);
}

TEST_P(GptLayoutTest, RefusesReadOnlyAndTooSmallDevices) {
    qevfs_gpt_region region{};
    {
        DevicePtr disk = device(80 * kMiB / block(), true);
        EXPECT_EQ(qevfs_gpt_layout_prepare(disk.get(), 1, &region), EROFS);
    }
    {
        // Too small to hold even the arrays and headers, so both modes refuse with ENOSPC.
        DevicePtr disk = device(entry_blocks() + 3);
        EXPECT_EQ(qevfs_gpt_layout_prepare(disk.get(), 1, &region), ENOSPC);
        EXPECT_EQ(qevfs_gpt_layout_prepare(disk.get(), 0, &region), ENOSPC);
    }
    // A null device or a null region pointer is rejected before any I/O.
    EXPECT_EQ(qevfs_gpt_layout_prepare(nullptr, 1, &region), EINVAL);
    DevicePtr disk = device(80 * kMiB / block());
    EXPECT_EQ(qevfs_gpt_layout_prepare(disk.get(), 1, nullptr), EINVAL);
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, GptLayoutTest, testing::Values(512, 1024, 2048, 4096),
                         [](const testing::TestParamInfo<uint64_t> &info) {
                             // Test names end in B512, B1024 and so on.
                             return "B" + std::to_string(info.param);
                         });

// A device that fails every write to one block, to interrupt a format.
struct failing_device {
    // head must stay the first member: the callbacks cast the qevfs_block_device pointer back to
    // failing_device.
    qevfs_block_device head;
    // Wrapped device; every call is forwarded to it, and it is not owned here.
    qevfs_block_device *base;
    uint64_t failing_lba;
};

// Callbacks are positional, so their order must match qevfs_block_device_ops: geometry, read,
// write, close.
const qevfs_block_device_ops failing_ops = {
    [](qevfs_block_device *d, qevfs_block_device_geometry *g) {
        return qevfs_block_device_get_geometry(reinterpret_cast<failing_device *>(d)->base, g);
    },
    [](qevfs_block_device *d, uint64_t lba, uint32_t count, void *buffer) {
        return qevfs_block_device_read(reinterpret_cast<failing_device *>(d)->base, lba, count,
                                       buffer);
    },
    [](qevfs_block_device *d, uint64_t lba, uint32_t count, const void *buffer) {
        auto *f = reinterpret_cast<failing_device *>(d);
        // A write fails when [lba, lba + count) covers failing_lba, even when it also spans other
        // blocks.
        if (lba <= f->failing_lba && f->failing_lba < lba + count) {
            return EIO;
        }
        return qevfs_block_device_write(f->base, lba, count, buffer);
    },
    [](qevfs_block_device *) {},
};

TEST(GptLayoutInterrupted, FormatStoppedBeforeThePrimaryHeaderIsNotValid) {
    qevfs_test::TempDir dir;
    DevicePtr image = devices_test::make_image(dir.file("disk.img"), 80 * kMiB);
    // A valid old layout first, then a format that dies at its last write.
    qevfs_gpt_region old{};
    ASSERT_EQ(qevfs_gpt_layout_prepare(image.get(), 1, &old), 0);
    // LBA 1 is the primary header, the format's last write.
    failing_device failing{{&failing_ops}, image.get(), 1};
    qevfs_gpt_region region{};
    EXPECT_EQ(qevfs_gpt_layout_prepare(&failing.head, 1, &region), EIO);
    // The old primary header no longer matches the new backup half.
    EXPECT_EQ(qevfs_gpt_layout_prepare(image.get(), 0, &region), EBADMSG);

    // On a blank image the same interruption leaves no primary header, so the disk reads as having
    // no layout.
    DevicePtr blank = devices_test::make_image(dir.file("blank.img"), 80 * kMiB);
    failing = {{&failing_ops}, blank.get(), 1};
    EXPECT_EQ(qevfs_gpt_layout_prepare(&failing.head, 1, &region), EIO);
    EXPECT_EQ(qevfs_gpt_layout_prepare(blank.get(), 0, &region), ENOENT);
}

TEST(GptLayoutBlockSize, EightKiBBlocksAreRefused) {
    qevfs_test::TempDir dir;
    // Third argument is the image's block size.
    DevicePtr disk = devices_test::make_image(dir.file("disk.img"), 80 * kMiB, 8192);
    qevfs_gpt_region region{};
    EXPECT_EQ(qevfs_gpt_layout_prepare(disk.get(), 1, &region), ENOTSUP);
    EXPECT_EQ(qevfs_gpt_layout_prepare(disk.get(), 0, &region), ENOTSUP);
}

}  // namespace
