// The AES-GCM region device: header and slot format checked against an
// independent implementation, authentication, create-mode resets.
#include "encrypted_block_device.h"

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

// Size of a plaintext block on the encrypted device. Each block is stored in its own kSlot-byte
// slot after a kHeader-byte header at the region start, so block b of a region at offset o sits at
// o + 4096 + b * 8192.
constexpr uint64_t kBlock = 4096;
// The slot layout the tampering test relies on: nonce in bytes 0–11, ciphertext in bytes 12–4107,
// and the 16-byte tag from byte 4108.
constexpr uint64_t kSlot = 8192;
constexpr uint64_t kHeader = 4096;

class EncryptedTest : public testing::Test {
  protected:
    void SetUp() override {
        path_ = dir_.file("gcm.img");
        // The fixture keeps a raw pointer because ownership of the base moves into each encrypted
        // device and comes back through detach.
        base_ = devices_test::make_image(path_, kImageSize).release();
        key_ = pattern(32, 11);
        check_ = pattern(32, 12);
    }
    void TearDown() override { qevfs_block_device_close(base_); }

    // Passes the fixture's key and check value unless others are given. On success the encrypted
    // device owns the base, so base_ is cleared and TearDown does not close it a second time. On
    // failure base_ stays with the test.
    int open(uint32_t create, uint64_t offset, uint64_t length, qevfs_block_device **out,
             const std::vector<uint8_t> *key = nullptr,
             const std::vector<uint8_t> *check = nullptr) {
        const int error = qevfs_encrypted_block_device_open_region(
            base_, (key ? *key : key_).data(), (check ? *check : check_).data(), create, offset,
            length, out);
        if (error == 0) {
            base_ = nullptr;
        }
        return error;
    }

    // Closes `device` through detach, so the base is the test's again.
    void detach(qevfs_block_device *device) {
        base_ = qevfs_encrypted_block_device_detach(device);
        ASSERT_NE(base_, nullptr);
    }

    // Decrypts the slot at image byte `at` with python3-cryptography; false when
    // it does not authenticate as block `block`.
    bool reference_decrypt(uint64_t at, uint64_t block, std::vector<uint8_t> *plain) {
        const std::string out = dir_.file("plain.bin");
        // Stderr is discarded, so any nonzero exit from the script, a failed authentication
        // included, shows up only as false. On success the script has written the plaintext to
        // plain.bin, and kBlock bytes of it are read back.
        const std::string command = devices_test::python() + " '" + devices_test::source_dir() +
                                    "/crypto_reference.py' gcm '" + path_ + "' " +
                                    std::to_string(at) + " " + hex(key_.data(), 32) + " " +
                                    std::to_string(block) + " '" + out + "' 2>/dev/null";
        if (devices_test::run(command) != 0) {
            return false;
        }
        *plain = read_file(out, 0, kBlock);
        return true;
    }

    static constexpr uint64_t kImageSize = 4 << 20;
    qevfs_test::TempDir dir_;
    std::string path_;
    qevfs_block_device *base_ = nullptr;
    std::vector<uint8_t> key_;
    std::vector<uint8_t> check_;
};

TEST_F(EncryptedTest, CreateWritesTheHeaderAndSizesTheRegion) {
    struct Case {
        uint64_t length, blocks;
    } cases[] = {{12288, 1}, {1 << 20, 127}, {(1 << 20) + 8192, 128}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        qevfs_block_device *device = nullptr;
        // Create mode (1) at a 1 MiB offset writes a fresh header. Flags of 0 mean the device is
        // writable.
        ASSERT_EQ(open(1, 1 << 20, c.length, &device), 0);
        qevfs_block_device_geometry geometry{};
        ASSERT_EQ(qevfs_block_device_get_geometry(device, &geometry), 0);
        EXPECT_EQ(geometry.block_size, kBlock);
        EXPECT_EQ(geometry.block_count, c.blocks);
        EXPECT_EQ(geometry.flags, 0u);
        detach(device);

        const auto header = read_file(path_, 1 << 20, kHeader);
        std::vector<uint8_t> expected(kHeader, 0);
        // Every header starts with this same 24-byte prefix. Bytes 24–31 then hold the block count
        // in little-endian order, bytes 32–63 hold the check value, and the rest of the 4096-byte
        // header is zero.
        const uint8_t fixed[] = {'Q', 'E', 'V', 'F', 'S', 'E', 'N', 'C', 1, 0,  0, 0,
                                 0,   16,  0,   0,   0,   16,  0,   0,   0, 32, 0, 0};
        std::memcpy(expected.data(), fixed, sizeof fixed);
        for (int i = 0; i < 8; ++i) {
            expected[24 + i] = static_cast<uint8_t>(c.blocks >> (8 * i));
        }
        std::memcpy(expected.data() + 32, check_.data(), 32);
        EXPECT_EQ(header, expected);

        // Opening finds the same geometry.
        ASSERT_EQ(open(0, 1 << 20, c.length, &device), 0);
        ASSERT_EQ(qevfs_block_device_get_geometry(device, &geometry), 0);
        EXPECT_EQ(geometry.block_count, c.blocks);
        detach(device);
    }
    qevfs_block_device *device = nullptr;
    // A length of 8192 leaves 4096 bytes after the header, which is less than one 8192-byte slot,
    // so the open fails with ENOSPC.
    EXPECT_EQ(open(1, 0, 12288 - 4096, &device), ENOSPC);
}

TEST_F(EncryptedTest, SlotsMatchTheFormatAndReadBack) {
    const uint64_t offset = 1 << 20;
    qevfs_block_device *device = nullptr;
    // A 2 MiB region minus the header gives 255 slots, enough for blocks 20 to 219.
    ASSERT_EQ(open(1, offset, 2 << 20, &device), 0);
    DevicePtr holder(device);

    // More blocks than one base call carries, from an unaligned buffer.
    const uint32_t count = 200;
    const auto data = pattern(count * kBlock, 13);
    // Shifts of 3 and 5 bytes put both buffers off 4096 alignment, which the image-file device on
    // its own refuses with EINVAL.
    Buffer buffer(data.size(), 3);
    std::memcpy(buffer.data(), data.data(), data.size());
    ASSERT_EQ(qevfs_block_device_write(device, 20, count, buffer.data()), 0);
    Buffer back(data.size(), 5);
    ASSERT_EQ(qevfs_block_device_read(device, 20, count, back.data()), 0);
    EXPECT_EQ(back.bytes(), data);

    for (uint64_t i : {0u, 150u, count - 1}) {
        SCOPED_TRACE(i);
        std::vector<uint8_t> plain;
        // A worked position: i = 150 is block 170, which sits at 1048576 + 4096 + 170 * 8192 =
        // 2445312.
        ASSERT_TRUE(reference_decrypt(offset + kHeader + (20 + i) * kSlot, 20 + i, &plain));
        EXPECT_EQ(plain,
                  std::vector<uint8_t>(data.begin() + i * kBlock, data.begin() + (i + 1) * kBlock));
    }
    // The block number is authenticated: a slot does not pass for its neighbour.
    std::vector<uint8_t> plain;
    EXPECT_FALSE(reference_decrypt(offset + kHeader + 20 * kSlot, 21, &plain));

    // Never written: zeros, and the slot stays all zero.
    Buffer zeros(kBlock);
    // The buffer is filled with 0xEE first, so zeros afterwards prove that the read wrote them.
    std::memset(zeros.data(), 0xEE, kBlock);
    ASSERT_EQ(qevfs_block_device_read(device, 3, 1, zeros.data()), 0);
    EXPECT_EQ(zeros.bytes(), std::vector<uint8_t>(kBlock, 0));
    EXPECT_EQ(read_file(path_, offset + kHeader + 3 * kSlot, kSlot),
              std::vector<uint8_t>(kSlot, 0));
}

TEST_F(EncryptedTest, RewritesUseFreshNonces) {
    qevfs_block_device *device = nullptr;
    ASSERT_EQ(open(1, 0, 1 << 20, &device), 0);
    DevicePtr holder(device);
    Buffer data(kBlock);
    std::memset(data.data(), 0x77, kBlock);
    // The same plaintext goes to the same block twice. The 12-byte nonce at the start of the slot
    // must change between the two writes, and so must the slot as a whole.
    ASSERT_EQ(qevfs_block_device_write(device, 4, 1, data.data()), 0);
    const auto first = read_file(path_, kHeader + 4 * kSlot, kSlot);
    ASSERT_EQ(qevfs_block_device_write(device, 4, 1, data.data()), 0);
    const auto second = read_file(path_, kHeader + 4 * kSlot, kSlot);
    EXPECT_NE(std::vector<uint8_t>(first.begin(), first.begin() + 12),
              std::vector<uint8_t>(second.begin(), second.begin() + 12));
    EXPECT_NE(first, second);
    Buffer back(kBlock);
    ASSERT_EQ(qevfs_block_device_read(device, 4, 1, back.data()), 0);
    EXPECT_EQ(back.bytes(), data.bytes());
}

// Damage of every kind is refused with EBADMSG when opening an existing region;
// the caller never sees unauthenticated bytes.
TEST_F(EncryptedTest, TamperingIsDetected) {
    qevfs_block_device *device = nullptr;
    // Blocks 0–3 are written in create mode and the device is detached, so the damage made below
    // is met by a later open without create.
    ASSERT_EQ(open(1, 0, 1 << 20, &device), 0);
    Buffer data(4 * kBlock);
    const auto bytes = pattern(data.size(), 14);
    std::memcpy(data.data(), bytes.data(), bytes.size());
    ASSERT_EQ(qevfs_block_device_write(device, 0, 4, data.data()), 0);
    detach(device);

    struct Case {
        const char *what;
        uint64_t block;
        uint64_t at;  // byte within the slot
    } cases[] = {{"nonce", 0, 3}, {"ciphertext", 1, 12 + 2000}, {"tag", 2, 4108 + 15}};
    for (const Case &c : cases) {
        auto byte = read_file(path_, kHeader + c.block * kSlot + c.at, 1);
        // One flipped bit in a slot is enough to make it fail authentication.
        byte[0] ^= 0x01;
        devices_test::write_file(path_, kHeader + c.block * kSlot + c.at, byte);
    }

    // Opening without create still succeeds. The damage shows up only when each damaged block is
    // read.
    ASSERT_EQ(open(0, 0, 1 << 20, &device), 0);
    DevicePtr holder(device);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Buffer back(kBlock);
        // A failed read leaves the buffer zeroed rather than holding partial plaintext. Block 3
        // was not touched and still decrypts below.
        EXPECT_EQ(qevfs_block_device_read(device, c.block, 1, back.data()), EBADMSG);
        EXPECT_EQ(back.bytes(), std::vector<uint8_t>(kBlock, 0));
    }
    Buffer back(kBlock);
    ASSERT_EQ(qevfs_block_device_read(device, 3, 1, back.data()), 0);
    EXPECT_EQ(back.bytes(), std::vector<uint8_t>(bytes.begin() + 3 * kBlock, bytes.end()));
}

TEST_F(EncryptedTest, MovedSlotFailsAuthentication) {
    qevfs_block_device *device = nullptr;
    ASSERT_EQ(open(1, 0, 1 << 20, &device), 0);
    Buffer data(2 * kBlock);
    std::memcpy(data.data(), pattern(data.size(), 15).data(), data.size());
    ASSERT_EQ(qevfs_block_device_write(device, 5, 2, data.data()), 0);
    detach(device);
    // Copies slot 5 over slot 6 byte for byte. Slot 6 then holds a valid nonce, ciphertext and
    // tag, but they were sealed as block 5.
    devices_test::write_file(path_, kHeader + 6 * kSlot,
                             read_file(path_, kHeader + 5 * kSlot, kSlot));
    ASSERT_EQ(open(0, 0, 1 << 20, &device), 0);
    DevicePtr holder(device);
    Buffer back(2 * kBlock);
    // Block 6's slot now authenticates only as block 5, so reading block 6 fails.
    EXPECT_EQ(qevfs_block_device_read(device, 6, 1, back.data()), EBADMSG);
    // A read spanning it stops there, with the earlier block delivered.
    EXPECT_EQ(qevfs_block_device_read(device, 5, 2, back.data()), EBADMSG);
    EXPECT_EQ(std::vector<uint8_t>(back.data(), back.data() + kBlock),
              std::vector<uint8_t>(data.data(), data.data() + kBlock));
}

TEST_F(EncryptedTest, CreateModeResetsCorruptedSlots) {
    qevfs_block_device *device = nullptr;
    // The device stays open in create mode while its slot is damaged underneath it.
    ASSERT_EQ(open(1, 0, 1 << 20, &device), 0);
    Buffer data(kBlock);
    std::memset(data.data(), 0x31, kBlock);
    ASSERT_EQ(qevfs_block_device_write(device, 2, 1, data.data()), 0);
    // Byte 100 lies in the ciphertext, which spans bytes 12 to 4107 of the slot.
    auto byte = read_file(path_, kHeader + 2 * kSlot + 100, 1);
    byte[0] ^= 0x80;
    devices_test::write_file(path_, kHeader + 2 * kSlot + 100, byte);
    Buffer back(kBlock);
    // In create mode a slot that fails authentication reads as zeros and the call returns 0, not
    // EBADMSG. The slot is rewritten at the same time.
    ASSERT_EQ(qevfs_block_device_read(device, 2, 1, back.data()), 0);
    EXPECT_EQ(back.bytes(), std::vector<uint8_t>(kBlock, 0));
    detach(device);
    // The slot now holds a valid encryption of zeros.
    std::vector<uint8_t> plain;
    ASSERT_TRUE(reference_decrypt(kHeader + 2 * kSlot, 2, &plain));
    EXPECT_EQ(plain, std::vector<uint8_t>(kBlock, 0));
}

TEST_F(EncryptedTest, WrongCheckOrKeyIsRefused) {
    qevfs_block_device *device = nullptr;
    ASSERT_EQ(open(1, 0, 1 << 20, &device), 0);
    Buffer data(kBlock);
    std::memset(data.data(), 0x99, kBlock);
    ASSERT_EQ(qevfs_block_device_write(device, 0, 1, data.data()), 0);
    detach(device);

    const auto other_check = pattern(32, 99);
    // A non-null sentinel, so the check below proves that a refused open writes nullptr to out.
    device = reinterpret_cast<qevfs_block_device *>(0x1);
    // A different check value is caught when opening, from the header alone, before any block is
    // read.
    EXPECT_EQ(open(0, 0, 1 << 20, &device, nullptr, &other_check), EBADMSG);
    EXPECT_EQ(device, nullptr);

    // The check value ties the region to its creator, not to the key: a wrong key
    // is caught by the first block's authentication.
    const auto other_key = pattern(32, 98);
    ASSERT_EQ(open(0, 0, 1 << 20, &device, &other_key), 0);
    Buffer back(kBlock);
    EXPECT_EQ(qevfs_block_device_read(device, 0, 1, back.data()), EBADMSG);
    detach(device);

    // A foreign header.
    devices_test::write_file(path_, 0, std::vector<uint8_t>{'X'});
    // The first byte of the header is overwritten, so the fixed prefix no longer matches.
    EXPECT_EQ(open(0, 0, 1 << 20, &device), EBADMSG);
    // A block count beyond the region.
    ASSERT_EQ(open(1, 0, 2 << 20, &device), 0);
    detach(device);
    // A 1 MiB region has room for only 127 slots, fewer than the 255 its header now claims.
    EXPECT_EQ(open(0, 0, 1 << 20, &device), EBADMSG);
}

TEST_F(EncryptedTest, RefusesUnsuitableBasesAndRanges) {
    qevfs_block_device *device = nullptr;
    struct Case {
        uint64_t offset, length;
        int expected;
    } cases[] = {
        {512, 1 << 20, EINVAL},
        {0, kImageSize + kBlock, EINVAL},
        {kImageSize + kBlock, 1 << 20, EINVAL},
        {0, 8192, ENOSPC},
    };
    // Offset 512 is not on a 4096 boundary. The next two ranges reach past the 4 MiB image. 8192
    // bytes cannot hold a header and one slot. Every one of these opens fails, so base_ is still
    // the fixture's for the calls below.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(open(1, c.offset, c.length, &device), c.expected);
    }
    // A null key is refused with EINVAL.
    EXPECT_EQ(qevfs_encrypted_block_device_open_region(base_, nullptr, check_.data(), 1, 0, 1 << 20,
                                                       &device),
              EINVAL);
    DevicePtr wide = devices_test::make_image(dir_.file("wide.img"), 1 << 20, 8192);
    // A base whose blocks are 8192 bytes is refused with ENOTSUP.
    EXPECT_EQ(qevfs_encrypted_block_device_open(wide.get(), key_.data(), check_.data(), 1, &device),
              ENOTSUP);

    // Read-only base: no create, no writes, reads fine.
    ASSERT_EQ(open(1, 0, 1 << 20, &device), 0);
    detach(device);
    // The 4096-block base is closed by hand so that the same file can be reopened as a read-only
    // view of 512-byte sectors.
    qevfs_block_device_close(base_);
    base_ = nullptr;
    DevicePtr sectors = devices_test::open_sector_file(path_, 512, true);
    // Create mode has to write, so a read-only base refuses it with EROFS.
    EXPECT_EQ(
        qevfs_encrypted_block_device_open(sectors.get(), key_.data(), check_.data(), 1, &device),
        EROFS);
    // The region that was made through 4096-byte blocks opens without create through 512-byte
    // sectors of the same file.
    ASSERT_EQ(qevfs_encrypted_block_device_open_region(sectors.get(), key_.data(), check_.data(), 0,
                                                       0, 1 << 20, &device),
              0);
    Buffer buffer(kBlock);
    EXPECT_EQ(qevfs_block_device_read(device, 1, 1, buffer.data()), 0);
    EXPECT_EQ(qevfs_block_device_write(device, 1, 1, buffer.data()), EROFS);
    // The region holds 127 blocks, numbered 0–126, so block 127 is out of range.
    EXPECT_EQ(qevfs_block_device_read(device, 127, 1, buffer.data()), EINVAL);
    // Detach returns nullptr for a device that is not an encrypted one. For the encrypted device
    // it hands back the base, which the sectors holder then closes.
    EXPECT_EQ(qevfs_encrypted_block_device_detach(sectors.get()), nullptr);
    EXPECT_EQ(qevfs_encrypted_block_device_detach(device), sectors.get());
}

}  // namespace
