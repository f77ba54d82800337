// duduzez volumes on image files, through the whole device stack: GPT region,
// optional XTS or legacy GCM wrapper, stream. Format, open, close, reopen; the
// guard against opening one image twice; every refusal with its code and log
// line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "backend_plugin.h"
#include "block_device.h"
#include "duduzez/file_stream/file_stream.h"
#include "encrypted_block_device.h"
#include "encryption_key_store.h"
#include "gpt_layout.h"
#include "support/loop_runner.h"
#include "support/temp_dir.h"
#include "support/tgtd_harness.h"
#include "volume_fixture.h"

namespace {

using qevfs_test::chunk_pattern;
using qevfs_test::verify_chunks;
using qevfs_test::write_chunks;

// Opens duduzez volumes on sparse image files under a temporary XDG_DATA_HOME and checks each
// layer of the stack: the GPT region at 1 MiB, an optional XTS or legacy GCM wrapper, and the
// chunk stream. The fixture builds the JSON open text around the image path, and its open helper
// either hands back the volume or closes it at once, so a bare open(...) checks only the error
// code. Tests format, write and verify chunk patterns, reopen under other texts, and compare the
// image's raw bytes with what was written. They also check that one image cannot be open twice,
// that the active-source table fills and empties, and that every refusal gives its code and log
// line.
const char kHexKey[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

class ImageVolumeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(0, setenv("XDG_DATA_HOME", dir_.path().c_str(), 1));
        // Each test gets a fresh sparse image of kVolumeImageSize bytes.
        image_ =
            qevfs_test::make_sparse_file(dir_.file("volume.img"), qevfs_test::kVolumeImageSize);
    }
    void TearDown() override {
        for (duduzez_volume *volume : open_) {
            duduzez_volume_close(volume);
        }
        unsetenv("XDG_DATA_HOME");
    }
    // config() gives {"image_path":"<image>"}, and config(R"("format":true)") gives
    // {"image_path":"<image>","format":true}; extra is spliced in as raw JSON.
    std::string config(const std::string &extra = "") const {
        return R"({"image_path":")" + image_ + "\"" + (extra.empty() ? "" : "," + extra) + "}";
    }
    // When out is null, a successful open is closed straight away, which also releases the image
    // for the next open.
    int open(const std::string &text, duduzez_volume **out = nullptr) {
        duduzez_volume *volume = nullptr;
        const int error = duduzez_volume_open(text.c_str(), nullptr, nullptr, &volume);
        if (error == 0) {
            if (out != nullptr) {
                *out = volume;
            } else {
                duduzez_volume_close(volume);
            }
        }
        return error;
    }
    int close(duduzez_volume *volume) { return duduzez_volume_close(volume); }
    // Reads the whole image, sparse holes included, to search for clear data.
    std::vector<uint8_t> image_bytes() const {
        std::ifstream in(image_, std::ios::binary | std::ios::ate);
        std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
        in.seekg(0);
        in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return bytes;
    }

    qevfs_test::TempDir dir_;
    std::string image_;
    std::vector<duduzez_volume *> open_;
};

// Looks for the needle's first 64 bytes anywhere in the image.
bool contains(const std::vector<uint8_t> &haystack, const std::vector<uint8_t> &needle) {
    return memmem(haystack.data(), haystack.size(), needle.data(), 64) != nullptr;
}

TEST_F(ImageVolumeTest, FormatWriteCloseReopenCompare) {
    // Before any format the image holds no repository.
    EXPECT_EQ(BACKEND_ERROR_NO_REPOSITORY, open(config()));
    duduzez_volume *volume = nullptr;
    ASSERT_EQ(0, open(config(R"("format":true)"), &volume));
    // With no wrapper, the data device is the base device itself.
    EXPECT_EQ(volume->base_device, volume->data_device);
    // 1 << 20 = 1048576 bytes, where the GPT region begins.
    EXPECT_EQ(1u << 20, volume->region_offset);
    std::vector<uint32_t> chunks;
    // Five chunks written leave six in use, and the reopen must report the same count.
    ASSERT_EQ(0, write_chunks(volume, 5, 11, &chunks));
    const uint64_t used = qevfs_test::used_chunks(volume);
    EXPECT_EQ(6u, used);
    ASSERT_EQ(0, close(volume));

    ASSERT_EQ(0, open(config(), &volume));
    EXPECT_EQ(used, qevfs_test::used_chunks(volume));
    EXPECT_EQ(0, verify_chunks(volume, chunks, 11));
    ASSERT_EQ(0, close(volume));

    // The partition table is one any GPT tool reads. Images use 4096-byte
    // sectors, which the tool sees only through a loop device of that size.
    std::string device;
    // The loop device is read-only, so the listing cannot change the image.
    if (qevfs_test::run_program(
            {"losetup", "--sector-size", "4096", "--read-only", "--find", "--show", image_},
            &device) != 0) {
        GTEST_SKIP() << "no loop device here: " << device;
    }
    // Drops the trailing newline losetup prints after the device name.
    device.erase(device.find_last_not_of("\n") + 1);
    std::string listing;
    const int status = qevfs_test::run_program({"sgdisk", "-p", device}, &listing);
    // The device is detached before the status is checked, so a failed listing still leaves no
    // loop device attached.
    qevfs_test::run_program({"losetup", "-d", device});
    ASSERT_EQ(0, status) << listing;
    EXPECT_NE(std::string::npos, listing.find("Sector size (logical/physical): 4096")) << listing;
    EXPECT_NE(std::string::npos, listing.find("Ferrow Reserved")) << listing;
    // 1048576 / 4096 = 256, the first sector shown for the partition.
    EXPECT_NE(std::string::npos, listing.find("   256  ")) << listing;  // starts at 1 MiB
    EXPECT_EQ(std::string::npos, listing.find("Problem")) << listing;
}

TEST_F(ImageVolumeTest, ReadOnlyVolumeRefusesWrites) {
    // Formats, closes, then reopens the same image read-only.
    ASSERT_EQ(0, open(config(R"("format":true)")));
    duduzez_volume *volume = nullptr;
    ASSERT_EQ(0, open(config(R"("read_only":true)"), &volume));
    std::vector<uint32_t> chunks;
    EXPECT_NE(0, write_chunks(volume, 1, 0, &chunks));
    close(volume);
}

// One image is never open twice, whatever path or descriptor names it; a
// closed or failed open frees it again.
TEST_F(ImageVolumeTest, DoubleOpenIsRefusedUntilClosed) {
    ASSERT_EQ(0, open(config(R"("format":true)")));
    duduzez_volume *first = nullptr;
    ASSERT_EQ(0, open(config(), &first));
    const std::string link = dir_.file("other-name.img");
    // A hard link gives a second path to the same file.
    ASSERT_EQ(0, ::link(image_.c_str(), link.c_str()));
    // Refused by the original path and by the link alike.
    EXPECT_EQ(EBUSY, open(config()));
    EXPECT_EQ(EBUSY, open(R"({"image_path":")" + link + "\"}"));
    const int fd = ::open(image_.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The descriptor decides, not the path the text gives.
    EXPECT_EQ(EBUSY,
              open(R"({"image_path":"/nonexistent.img","image_fd":)" + std::to_string(fd) + "}"));
    ASSERT_EQ(0, close(first));

    duduzez_volume *by_fd = nullptr;
    // Once first is closed, the same descriptor opens the image.
    ASSERT_EQ(0, open(R"({"image_path":"/nonexistent.img","image_fd":)" + std::to_string(fd) + "}",
                      &by_fd));
    ::close(fd);  // the volume keeps its own descriptor
    std::vector<uint32_t> chunks;
    EXPECT_EQ(0, write_chunks(by_fd, 1, 3, &chunks));
    // While by_fd is open, the path is refused again.
    EXPECT_EQ(EBUSY, open(config()));
    ASSERT_EQ(0, close(by_fd));
    EXPECT_EQ(0, open(config()));
}

TEST_F(ImageVolumeTest, SourceTableHoldsSixtyFourVolumes) {
    std::vector<std::string> ids;
    // Fills every slot of the active-source table with a distinct id.
    for (uint32_t i = 0; i < DUDUZEZ_ACTIVE_SOURCES; ++i) {
        ids.push_back("test-source:" + std::to_string(i));
        ASSERT_EQ(0, duduzez_reserve_active_source(ids.back().c_str()));
    }
    EXPECT_EQ(ENOSPC, duduzez_reserve_active_source("test-source:extra"));
    // Opening a volume needs a slot too, so it fails the same way.
    EXPECT_EQ(ENOSPC, open(config(R"("format":true)")));
    // A second reservation of a held id is refused with EBUSY, and an empty id with EINVAL.
    EXPECT_EQ(EBUSY, duduzez_reserve_active_source(ids[3].c_str()));
    EXPECT_EQ(EINVAL, duduzez_reserve_active_source(""));
    // Releasing one id frees the slot the extra id then takes.
    duduzez_release_active_source(ids[3].c_str());
    EXPECT_EQ(0, duduzez_reserve_active_source("test-source:extra"));
    for (const std::string &id : ids) {
        duduzez_release_active_source(id.c_str());
    }
    duduzez_release_active_source("test-source:extra");
    // Once all ids are released, a volume opens again.
    EXPECT_EQ(0, open(config(R"("format":true)")));
}

// A repository formatted with a password lies in an XTS region: its bytes on
// the image are not the bytes written, and only the password opens it.
TEST_F(ImageVolumeTest, XtsRepositoryNeedsItsPassword) {
    const std::string xts =
        R"("repository_encryption":"header_xts_v1","repository_password":"s3cret")";
    duduzez_volume *volume = nullptr;
    ASSERT_EQ(0, open(config(R"("format":true,)" + xts), &volume));
    EXPECT_EQ(1, volume->xts_wrapped);
    std::vector<uint32_t> chunks;
    ASSERT_EQ(0, write_chunks(volume, 3, 5, &chunks));
    ASSERT_EQ(0, close(volume));
    // The written pattern does not appear in the raw image.
    EXPECT_FALSE(contains(image_bytes(), chunk_pattern(chunks[0] + 5)));

    // Without asking for XTS, a password alone opens it too.
    for (const std::string &extra : {xts, std::string(R"("repository_password":"s3cret")")}) {
        ASSERT_EQ(0, open(config(extra), &volume));
        EXPECT_EQ(0, verify_chunks(volume, chunks, 5));
        ASSERT_EQ(0, close(volume));
    }
    // No password gives EACCES, and a wrong one EBADMSG.
    EXPECT_EQ(EACCES, open(config()));
    EXPECT_EQ(EBADMSG, open(config(R"("repository_password":"wrong")")));
}

TEST_F(ImageVolumeTest, PlainRepositoryRefusesXts) {
    duduzez_volume *volume = nullptr;
    ASSERT_EQ(0, open(config(R"("format":true,"legacy_repository_encryption":true)"), &volume));
    EXPECT_EQ(0, volume->wrapped) << "a format ignores the legacy flag";
    std::vector<uint32_t> chunks;
    ASSERT_EQ(0, write_chunks(volume, 1, 2, &chunks));
    ASSERT_EQ(0, close(volume));
    // The chunk's clear pattern lies in the image as written.
    EXPECT_TRUE(contains(image_bytes(), chunk_pattern(chunks[0] + 2)));
    // Asking for XTS on a plain repository is refused with EBADMSG, while a stray password alone
    // is ignored.
    EXPECT_EQ(
        EBADMSG,
        open(config(R"("repository_encryption":"header_xts_v1","repository_password":"pw")")));
    EXPECT_EQ(0, open(config(R"("repository_password":"unused")")));
}

// Legacy repositories (made before this service formatted any) lie in an
// AES-GCM region of the partition; the key comes from the text or the key
// store.
TEST_F(ImageVolumeTest, LegacyGcmRepositoryOpensWithItsKey) {
    uint8_t key[32];
    ASSERT_EQ(0, duduzez_parse_hex_key(kHexKey, key));
    char source[DUDUZEZ_SOURCE_ID_SIZE];
    // The fd argument -1 derives the id from the path alone.
    ASSERT_EQ(0, duduzez_derive_image_source_identifier(image_.c_str(), -1, source));
    uint8_t store_key[32], store_check[32];
    // Creates or loads the store's key for this image's source id.
    ASSERT_EQ(0, qevfs_encryption_key_load_or_create(source, 1, store_key, store_check));

    // Two legacy layouts: one under the text's key, one under the store's.
    const auto make_legacy = [&](const uint8_t *region_key, const uint8_t *check) {
        qevfs_block_device *device = nullptr;
        ASSERT_EQ(0, qevfs_block_device_open_file(image_.c_str(), 0, 4096, &device));
        qevfs_gpt_region region{};
        ASSERT_EQ(0, qevfs_gpt_layout_prepare(device, 1, &region));
        qevfs_block_device *wrapper = nullptr;
        ASSERT_EQ(0, qevfs_encrypted_block_device_open_region(
                         device, region_key, check, 1, region.offset, region.length, &wrapper));
        qevfs_test::LoopHolder loop;
        ASSERT_EQ(0, qevfs_test::run_task(loop.get(), [&](qevfs_mount_loop *) {
                      stream *s = nullptr;
                      qevfs_block_device_geometry g{};
                      ASSERT_EQ(0, qevfs_block_device_get_geometry(wrapper, &g));
                      ASSERT_EQ(0,
                                stream_create_qevfs_block_device_region(
                                    &s, wrapper, "qevfs://image", 0, g.block_size * g.block_count));
                      uint32_t chunk = 9;
                      ASSERT_EQ(0, stream_alloc_chunk(s, &chunk));
                      // The 9 written above must be replaced by 0, the first chunk.
                      ASSERT_EQ(0u, chunk);
                      stream_fini_qevfs_block_device(s);
                  }));
        qevfs_block_device_close(wrapper);
    };
    uint8_t text_check[32];
    // The check passed with the text's key is the SHA-256 of that key.
    SHA256(key, 32, text_check);
    make_legacy(key, text_check);
    duduzez_volume *volume = nullptr;
    const std::string legacy = R"("legacy_repository_encryption":true)";
    // The legacy flag with the text's key opens a GCM-wrapped volume, not an XTS one.
    ASSERT_EQ(0, open(config(legacy + R"(,"encryption_key":")" + kHexKey + "\""), &volume));
    EXPECT_EQ(1, volume->wrapped);
    EXPECT_EQ(0, volume->xts_wrapped);
    std::vector<uint32_t> chunks;
    ASSERT_EQ(0, write_chunks(volume, 2, 8, &chunks));
    ASSERT_EQ(0, close(volume));
    ASSERT_EQ(0, open(config(legacy + R"(,"encryption_key":")" + kHexKey + "\""), &volume));
    EXPECT_EQ(0, verify_chunks(volume, chunks, 8));
    ASSERT_EQ(0, close(volume));
    EXPECT_EQ(EBADMSG, open(config(legacy)));  // the store's key is another
    EXPECT_EQ(EBADMSG, open(config()));        // not a plain repository either

    // Rewrites the layout under the store's key, which makes the text's key the wrong one.
    make_legacy(store_key, store_check);
    EXPECT_EQ(0, open(config(legacy)));
    EXPECT_EQ(EBADMSG, open(config(legacy + R"(,"encryption_key":")" + kHexKey + "\"")));
}

// The refusals of an open, each with its code, its log line, and nothing
// left behind (the same image opens afterwards).
TEST_F(ImageVolumeTest, OpenFailureTable) {
    // Formats an XTS repository first, so later cases find a password-protected image.
    ASSERT_EQ(
        0,
        open(config(
            R"("format":true,"repository_encryption":"header_xts_v1","repository_password":"pw")")));
    const std::string blank =
        qevfs_test::make_sparse_file(dir_.file("blank.img"), qevfs_test::kVolumeImageSize);
    // 8 MiB: too small for a format.
    const std::string small = qevfs_test::make_sparse_file(dir_.file("small.img"), 8ull << 20);
    struct Case {
        const char *name;
        std::string text;
        int expected;
        const char *log;  // a line the failure writes, or nullptr
    };
    // The number after each log colon is the errno: 2 for ENOENT, 13 for EACCES, 74 for EBADMSG.
    const std::vector<Case> cases = {
        {"no image path", "{}", ENOENT, nullptr},
        {"format read-only on a missing image",
         R"({"image_path":"/nonexistent.img","format":true,"read_only":true})", EROFS, nullptr},
        {"missing image file", R"({"image_path":"/nonexistent.img"})", ENOENT,
         "image open failed for /nonexistent.img: 2"},
        {"blank image", R"({"image_path":")" + blank + "\"}", BACKEND_ERROR_NO_REPOSITORY,
         "data device protection setup failed: 2"},
        {"image too small to format", R"({"image_path":")" + small + R"(","format":true})", ENOSPC,
         "data device protection setup failed"},
        {"XTS without password", config(), EACCES, "data device protection setup failed: 13"},
        {"XTS with a wrong password", config(R"("repository_password":"nope")"), EBADMSG,
         "data device protection setup failed: 74"},
        {"legacy without a stored key", config(R"("legacy_repository_encryption":true)"), ENOENT,
         "data device protection setup failed: 2"},
        {"unknown provider", config(R"("file_protection_provider":"x")"), ENOTSUP, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qevfs_test::LogCapture log;
        EXPECT_EQ(c.expected, open(c.text));
        if (c.log != nullptr) {
            EXPECT_TRUE(log.contains(c.log)) << log.all();
        }
    }
    // The repository still opens afterwards, so no refusal left the image held.
    EXPECT_EQ(0, open(config(R"("repository_password":"pw")")));
}

// A device whose partition holds a stream with no chunk in use: formatting
// was interrupted before the file system began.
TEST_F(ImageVolumeTest, StreamWithoutChunksIsUnformatted) {
    // Lays out the GPT region and an empty stream directly, with no file system after them.
    qevfs_block_device *device = nullptr;
    ASSERT_EQ(0, qevfs_block_device_open_file(image_.c_str(), 0, 4096, &device));
    qevfs_gpt_region region{};
    ASSERT_EQ(0, qevfs_gpt_layout_prepare(device, 1, &region));
    qevfs_test::LoopHolder loop;
    ASSERT_EQ(0, qevfs_test::run_task(loop.get(), [&](qevfs_mount_loop *) {
                  stream *s = nullptr;
                  ASSERT_EQ(0, stream_create_qevfs_block_device_region(
                                   &s, device, "qevfs://image", region.offset, region.length));
                  stream_fini_qevfs_block_device(s);
              }));
    qevfs_block_device_close(device);
    qevfs_test::LogCapture log;
    // The open refuses it like a blank image and logs the format flag and chunk total.
    EXPECT_EQ(BACKEND_ERROR_NO_REPOSITORY, open(config()));
    EXPECT_TRUE(log.contains("unformatted image cannot be opened")) << log.all();
    EXPECT_TRUE(log.contains("format=false total_chunks=")) << log.all();
    EXPECT_EQ(0, open(config(R"("format":true)")));
}

}  // namespace
