// The AES-XTS region device: plain head, unit encryption checked against an
// independent implementation, descriptor checks and unaligned callers.
#include "header_encrypted_block_device.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "devices_test_util.h"
#include "support/temp_dir.h"

namespace {

using devices_test::Buffer;
using devices_test::DevicePtr;
using devices_test::hex;
using devices_test::pattern;
using devices_test::read_file;

// Size of one encryption unit, which is also the block size that the device reports.
constexpr uint64_t kUnit = 4096;
// Bytes at the start of the region that are stored unencrypted: two units.
constexpr uint64_t kPlain = 8192;
// The fixed label of the second key half, part of the stored format.
constexpr char kLabel[] = "QEVFS-XTS-KEY-v1";

// Deterministic 32-byte master key; different seeds give different keys, which the wrong-key test
// relies on.
std::vector<uint8_t> master_key(uint32_t seed) {
    return pattern(32, 1000 + seed);
}

class HeaderEncryptedTest : public testing::Test {
  protected:
    void SetUp() override {
        path_ = dir_.file("xts.img");
        // The fixture owns this raw base until a successful open takes it over.
        base_ = devices_test::make_image(path_, kImageSize).release();
        master_ = master_key(1);
        ASSERT_EQ(qevfs_header_encryption_descriptor_create(master_.data(), descriptor_), 0);
    }
    void TearDown() override { qevfs_block_device_close(base_); }

    // Opens the device over [offset, offset + length) with plain head P; the
    // device then owns the base.
    int open(uint64_t offset, uint64_t length, uint64_t plain_head, qevfs_block_device **out,
             const std::vector<uint8_t> *key = nullptr) {
        const int error = qevfs_header_encrypted_block_device_open_region(
            base_, (key ? *key : master_).data(), descriptor_, offset, length, plain_head, out);
        // Once opened, the device owns the base, so base_ is cleared and TearDown does not close
        // it a second time; on failure the fixture keeps it.
        if (error == 0) {
            base_ = nullptr;
        }
        return error;
    }

    // Decrypts the unit stored at image byte `at` with python3-cryptography.
    std::vector<uint8_t> reference_decrypt(uint64_t at, uint64_t unit) {
        const std::string out = dir_.file("plain.bin");
        const std::string command = devices_test::python() + " '" + devices_test::source_dir() +
                                    "/crypto_reference.py' xts '" + path_ + "' " +
                                    std::to_string(at) + " " + hex(master_.data(), 32) + " " +
                                    hex(descriptor_ + 48, 16) + " " +
                                    hex(reinterpret_cast<const uint8_t *>(kLabel), 16) + " " +
                                    std::to_string(unit) + " '" + out + "'";
        EXPECT_EQ(devices_test::run(command), 0) << command;
        return read_file(out, 0, kUnit);
    }

    static constexpr uint64_t kImageSize = 4 << 20;
    qevfs_test::TempDir dir_;
    std::string path_;
    qevfs_block_device *base_ = nullptr;
    std::vector<uint8_t> master_;
    uint8_t descriptor_[QEVFS_HEADER_ENCRYPTION_DESCRIPTOR_SIZE] = {};
};

// Descriptor: 8-byte magic, 8 format bytes, the SHA-256 of the master key at 16–47, and a 16-byte
// salt at 48–63.
TEST_F(HeaderEncryptedTest, DescriptorLayout) {
    EXPECT_EQ(std::memcmp(descriptor_, "FRXTS001", 8), 0);
    const uint8_t fields[] = {1, 0, 1, 0, 1, 0, 64, 0};
    EXPECT_EQ(std::memcmp(descriptor_ + 8, fields, 8), 0);
    uint8_t digest[32];
    EVP_Digest(master_.data(), 32, digest, nullptr, EVP_sha256(), nullptr);
    EXPECT_EQ(std::memcmp(descriptor_ + 16, digest, 32), 0);
    uint8_t second[64];
    ASSERT_EQ(qevfs_header_encryption_descriptor_create(master_.data(), second), 0);
    // Two descriptors made from the same key must differ in their salt.
    EXPECT_NE(std::memcmp(descriptor_ + 48, second + 48, 16), 0) << "salt must be fresh";
    EXPECT_EQ(qevfs_header_encryption_descriptor_create(nullptr, second), EINVAL);
    EXPECT_EQ(qevfs_header_encryption_descriptor_create(master_.data(), nullptr), EINVAL);
}

// Blocks below P land on the medium as they are; later units are AES-XTS with
// the key and tweak derived as the format says, checked by another implementation.
TEST_F(HeaderEncryptedTest, StoredBytesMatchTheFormat) {
    const uint64_t offset = 1 << 20;
    qevfs_block_device *device = nullptr;
    // 2 MiB region at 1 MiB, giving 512 blocks of 4096 bytes.
    ASSERT_EQ(open(offset, 2 << 20, kPlain, &device), 0);
    DevicePtr holder(device);
    qevfs_block_device_geometry geometry{};
    ASSERT_EQ(qevfs_block_device_get_geometry(device, &geometry), 0);
    EXPECT_EQ(geometry.block_size, kUnit);
    EXPECT_EQ(geometry.block_count, (2u << 20) / kUnit);

    // One transfer across the boundary: block 1 plain, blocks 2 and 3 units 0 and 1.
    const auto data = pattern(3 * kUnit, 2);
    Buffer buffer(data.size());
    std::memcpy(buffer.data(), data.data(), data.size());
    // Blocks 1 to 3: block 1 lies in the plain head at offset + 4096, and blocks 2 and 3 are units
    // 0 and 1 at offset + 8192 and offset + 12288.
    ASSERT_EQ(qevfs_block_device_write(device, 1, 3, buffer.data()), 0);
    EXPECT_EQ(read_file(path_, offset + kUnit, kUnit),
              std::vector<uint8_t>(data.begin(), data.begin() + kUnit));
    for (uint64_t unit = 0; unit < 2; ++unit) {
        SCOPED_TRACE(unit);
        const uint64_t at = offset + kPlain + unit * kUnit;
        const std::vector<uint8_t> plain(data.begin() + (1 + unit) * kUnit,
                                         data.begin() + (2 + unit) * kUnit);
        // The stored bytes must differ from the plaintext and decrypt back to it with the
        // reference.
        EXPECT_NE(read_file(path_, at, kUnit), plain);
        EXPECT_EQ(reference_decrypt(at, unit), plain);
    }
    Buffer back(3 * kUnit);
    ASSERT_EQ(qevfs_block_device_read(device, 1, 3, back.data()), 0);
    EXPECT_EQ(back.bytes(), data);
}

TEST_F(HeaderEncryptedTest, LargeTransfersRoundTripAndSameDataDiffersPerUnit) {
    qevfs_block_device *device = nullptr;
    ASSERT_EQ(open(0, kImageSize, kPlain, &device), 0);
    DevicePtr holder(device);
    // More units than one base call carries.
    const uint32_t count = 600;
    const auto data = pattern(count * kUnit, 3);
    Buffer buffer(data.size());
    std::memcpy(buffer.data(), data.data(), data.size());
    ASSERT_EQ(qevfs_block_device_write(device, 0, count, buffer.data()), 0);
    Buffer back(data.size());
    ASSERT_EQ(qevfs_block_device_read(device, 0, count, back.data()), 0);
    EXPECT_EQ(back.bytes(), data);
    // 600 − 1 − 2 = 597: block 599 is unit 597, stored at byte 8192 + 597 × 4096.
    const uint64_t last_unit = count - 1 - kPlain / kUnit;
    EXPECT_EQ(reference_decrypt(kPlain + last_unit * kUnit, last_unit),
              std::vector<uint8_t>(data.end() - kUnit, data.end()));

    // Blocks 10 and 11 are units 8 and 9; the same plaintext must store different bytes in each.
    Buffer same(kUnit);
    std::memset(same.data(), 0x42, kUnit);
    ASSERT_EQ(qevfs_block_device_write(device, 10, 1, same.data()), 0);
    ASSERT_EQ(qevfs_block_device_write(device, 11, 1, same.data()), 0);
    EXPECT_NE(read_file(path_, 10 * kUnit, kUnit), read_file(path_, 11 * kUnit, kUnit));
}

// The base refuses unaligned buffers; the device must not pass that on, in the
// plain head or in the encrypted part.
TEST_F(HeaderEncryptedTest, UnalignedCallerBuffersWork) {
    qevfs_block_device *device = nullptr;
    ASSERT_EQ(open(0, kImageSize, kPlain, &device), 0);
    DevicePtr holder(device);
    for (size_t shift : {1u, 512u, 4000u}) {
        SCOPED_TRACE(shift);
        // Four blocks take in both the two plain blocks and two encrypted units.
        const auto data = pattern(4 * kUnit, static_cast<uint32_t>(shift));
        Buffer buffer(data.size(), shift);
        std::memcpy(buffer.data(), data.data(), data.size());
        ASSERT_EQ(qevfs_block_device_write(device, 0, 4, buffer.data()), 0);
        EXPECT_EQ(read_file(path_, 0, 2 * kUnit),
                  std::vector<uint8_t>(data.begin(), data.begin() + 2 * kUnit));
        // The read buffer's shift differs from the write buffer's.
        Buffer back(data.size(), shift + 3);
        ASSERT_EQ(qevfs_block_device_read(device, 0, 4, back.data()), 0);
        EXPECT_EQ(back.bytes(), data);
    }
}

TEST_F(HeaderEncryptedTest, RefusesAnotherKeyAndForeignDescriptors) {
    // Non-null preset, to check that a refusal stores nullptr.
    qevfs_block_device *device = reinterpret_cast<qevfs_block_device *>(0x1);
    const auto other = master_key(2);
    EXPECT_EQ(open(0, kImageSize, kPlain, &device, &other), EBADMSG);
    EXPECT_EQ(device, nullptr);
    struct Case {
        size_t at;
        uint8_t value;
    } damage[] = {{0, 'X'}, {8, 2}, {10, 3}, {12, 2}, {14, 63}, {15, 1}, {20, 0xFF}};
    for (const Case &c : damage) {
        SCOPED_TRACE(c.at);
        uint8_t saved[64];
        std::memcpy(saved, descriptor_, 64);
        descriptor_[c.at] ^= c.value;
        EXPECT_EQ(open(0, kImageSize, kPlain, &device), EBADMSG);
        std::memcpy(descriptor_, saved, 64);
    }
    // The base still belongs to the test after every refusal.
    ASSERT_NE(base_, nullptr);
    // The untouched descriptor and key still open, which shows that the refusals came from the
    // damage.
    ASSERT_EQ(open(0, kImageSize, kPlain, &device), 0);
    qevfs_block_device_close(device);
}

TEST_F(HeaderEncryptedTest, RefusesUnsuitableRegionsAndPlainHeads) {
    struct Case {
        uint64_t offset, length, plain;
        int expected;
    } cases[] = {
        {0, kImageSize, 0, ENOTSUP},
        {0, kImageSize, kImageSize, ENOTSUP},
        {0, kImageSize, 6000, ENOTSUP},
        {0, kImageSize, 12288, 0},
        {512, 1 << 20, kPlain, ENOTSUP},
        {0, kImageSize + kUnit, kPlain, ENOTSUP},
        {kImageSize + kUnit, kUnit, kPlain, ENOTSUP},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << " " << c.length << " " << c.plain);
        qevfs_block_device *device = nullptr;
        EXPECT_EQ(open(c.offset, c.length, c.plain, &device), c.expected);
        // For the accepted case, detach gives the base back to base_ for the next cases and for
        // TearDown.
        if (device != nullptr) {
            base_ = qevfs_header_encrypted_block_device_detach(device);
            ASSERT_NE(base_, nullptr);
        }
    }
    qevfs_block_device *device = nullptr;
    EXPECT_EQ(qevfs_header_encrypted_block_device_open_region(nullptr, master_.data(), descriptor_,
                                                              0, kUnit, kUnit, &device),
              EINVAL);

    // A base with 8192-byte blocks cannot carry 4096-byte units.
    DevicePtr wide = devices_test::make_image(dir_.file("wide.img"), 1 << 20, 8192);
    EXPECT_EQ(qevfs_header_encrypted_block_device_open(wide.get(), master_.data(), descriptor_,
                                                       kPlain, &device),
              ENOTSUP);
    uint8_t header[512];
    // Reading the disk header needs 4096-byte units too.
    EXPECT_EQ(qevfs_header_encryption_read_disk_header(wide.get(), header), ENOTSUP);
}

TEST_F(HeaderEncryptedTest, ReadsThePlainHeaderWithoutAKey) {
    const auto head = pattern(kUnit, 9);
    devices_test::write_file(path_, 1 << 20, head);
    uint8_t header[512];
    // The plain head length must be a whole multiple of 4096: 4095 and 2048 are refused.
    EXPECT_EQ(qevfs_header_encryption_read_disk_header_region(base_, 1 << 20, 4095, header),
              ENOTSUP);
    EXPECT_EQ(qevfs_header_encryption_read_disk_header_region(base_, 1 << 20, 2048, header),
              ENOTSUP);
    // The header is the region's first 512 bytes, read without any key.
    ASSERT_EQ(qevfs_header_encryption_read_disk_header_region(base_, 1 << 20, kUnit, header), 0);
    EXPECT_EQ(std::vector<uint8_t>(header, header + 512),
              std::vector<uint8_t>(head.begin(), head.begin() + 512));
    EXPECT_EQ(qevfs_header_encryption_read_disk_header(nullptr, header), EINVAL);
}

TEST_F(HeaderEncryptedTest, ReadOnlyBaseAndDetach) {
    qevfs_block_device_close(base_);
    base_ = nullptr;
    // A read-only 512-byte-sector base; the device still reports 4096-byte blocks over it.
    DevicePtr sectors = devices_test::open_sector_file(path_, 512, true);
    qevfs_block_device *device = nullptr;
    ASSERT_EQ(qevfs_header_encrypted_block_device_open(sectors.get(), master_.data(), descriptor_,
                                                       kPlain, &device),
              0);
    qevfs_block_device_geometry geometry{};
    ASSERT_EQ(qevfs_block_device_get_geometry(device, &geometry), 0);
    EXPECT_EQ(geometry.flags, QEVFS_BLOCK_DEVICE_FLAG_READ_ONLY);
    Buffer buffer(kUnit);
    // Writes are refused in both the plain head (block 0) and the encrypted part (block 5), while
    // reads still work.
    EXPECT_EQ(qevfs_block_device_write(device, 0, 1, buffer.data()), EROFS);
    EXPECT_EQ(qevfs_block_device_write(device, 5, 1, buffer.data()), EROFS);
    EXPECT_EQ(qevfs_block_device_read(device, 5, 1, buffer.data()), 0);
    // Reading at block_count is out of range, and a zero count is rejected.
    EXPECT_EQ(qevfs_block_device_read(device, geometry.block_count, 1, buffer.data()), EINVAL);
    EXPECT_EQ(qevfs_block_device_read(device, 0, 0, buffer.data()), EINVAL);

    // detach returns nullptr for a device of another type and for null; for the encrypted device
    // it returns the base, which sectors still owns.
    EXPECT_EQ(qevfs_header_encrypted_block_device_detach(sectors.get()), nullptr);
    EXPECT_EQ(qevfs_header_encrypted_block_device_detach(nullptr), nullptr);
    EXPECT_EQ(qevfs_header_encrypted_block_device_detach(device), sectors.get());
}

}  // namespace
