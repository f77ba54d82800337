// The data-io disk and its "sched" driver on a mount loop over sparse image
// files, plain and under the XTS device.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include "duduzez/compat/xmalloc.h"
#include "duduzez/stream/data_io.h"
#include "duduzez/stream/qevfs_duduzez_block.h"
#include "duduzez/stream/qevfs_duduzez_data_log.h"
#include "storage/stream_fixture.h"
#include "support/loop_runner.h"

using namespace storage_test;

namespace {

// One mebibyte; the plain image keeps this much outside the region at each end.
constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kImage = 64 * kMiB;

// Owns an xmalloc buffer with 4096 spare bytes, so tests can shift the pointer by a few bytes
// (misalign) and still have the full length. Copying is deleted so the buffer is freed exactly
// once.
struct aligned {
    explicit aligned(size_t n) : p(static_cast<uint8_t *>(xmalloc(n + 4096))) {}
    ~aligned() { xfree(p); }
    aligned(const aligned &) = delete;
    aligned &operator=(const aligned &) = delete;
    uint8_t *p;
};

// Deletes a disk the way its creators do: close when opened, unbind, free.
void discard(data_io_disk *disk) {
    // Null is accepted so a test can discard whatever load_disk or bound_disk left behind,
    // including after a failed probe.
    if (disk == nullptr) {
        return;
    }
    data_io_close(disk);
    qevfs_duduzez_block_unbind(disk);
    data_io_free(disk);
}

// Each test runs once per medium_kind given at the instantiation below. The fixture builds a fresh
// 64 MiB medium for every test.
class DataIoTest : public ::testing::TestWithParam<medium_kind> {
  protected:
    DataIoTest() : medium_(GetParam(), kImage) {}

    // The region the disk sits on: inside the file for the plain image (as a
    // partition would), the whole device under XTS (its plain head holds the
    // header).
    uint64_t region_offset() const { return GetParam() == medium_kind::file ? kMiB : 0; }
    // Plain image: offset 1 MiB, length 64 - 2 = 62 MiB, leaving 1 MiB on each side. XTS: offset 0
    // and the full 64 MiB.
    uint64_t region_length() const { return kImage - 2 * region_offset(); }

    void on_loop(const std::function<void(qevfs_mount_loop *)> &body) {
        // The body runs on the fixture's loop and run_task must report 0. An ASSERT inside the
        // body ends only that body.
        ASSERT_EQ(0, qevfs_test::run_task(loop_.get(), body));
    }

    // Probes and binds a disk on the calling loop.
    data_io_disk *bound_disk(qevfs_block_device *device = nullptr) {
        // Probes the "sched" driver with no open flags. If the probe fails, the EXPECT records it
        // and null is returned without binding.
        data_io_disk *disk = nullptr;
        EXPECT_EQ(0, data_io_probe(&disk, "sched", 0));
        if (disk == nullptr) {
            return nullptr;
        }
        EXPECT_EQ(
            0, qevfs_duduzez_block_bind_region(disk, device != nullptr ? device : medium_.device(),
                                               region_offset(), region_length()));
        return disk;
    }

    // The defaults of kind 0, id 0 and reserved 4096 give the logical offset of 8192 checked
    // below.
    data_io_disk *formatted_disk(uint32_t kind = 0, uint32_t id = 0, uint32_t reserved = 4096) {
        data_io_disk *disk = bound_disk();
        EXPECT_EQ(0, data_io_create(disk, "qevfs://image", kind, id, reserved));
        return disk;
    }

    // Opens and loads; returns the load result and keeps the disk in *out.
    int load_disk(data_io_disk **out) {
        data_io_disk *disk = bound_disk();
        *out = disk;
        // The disk is stored in *out before open, so the caller can discard it even when open or
        // load fails. Load runs only after a successful open.
        int err = data_io_open(disk, "qevfs://image");
        return err != 0 ? err : data_io_load(disk);
    }

    // Reads the first 512 bytes of the region straight from the image file, bypassing the disk.
    std::vector<uint8_t> file_header() const { return medium_.read_file(region_offset(), 512); }

    qevfs_test::LoopHolder loop_;
    Medium medium_;
};

TEST_P(DataIoTest, FormatWritesTheExactHeaderAndReloads) {
    on_loop([&](qevfs_mount_loop *) {
        data_io_disk *disk = formatted_disk();
        ASSERT_NE(disk, nullptr);
        // The logical offset is the 512-byte header plus the reserved size, rounded up to 4096:
        // 512 + 4096 = 4608 rounds to 8192.
        EXPECT_EQ(disk->logical_offset, 8192u);
        EXPECT_EQ(disk->size, region_length());
        EXPECT_EQ(disk->logical_size, region_length() - 8192);
        EXPECT_EQ(disk->opened, 1);
        EXPECT_EQ(disk->online, 1);
        std::vector<uint8_t> raw = file_header();
        // The disk's in-memory header copy is byte for byte what reached the medium.
        EXPECT_EQ(0, memcmp(raw.data(), disk->disk_header, 512));
        discard(disk);

        parsed_header h = parse_header(raw.data());
        EXPECT_EQ(h.signature, "meta disk");
        const uint8_t version[4] = {0, 1, 0, 0};
        EXPECT_EQ(0, memcmp(h.version, version, 4));
        EXPECT_EQ(h.type, 0);
        EXPECT_EQ(h.kind, 0);
        EXPECT_EQ(h.id, 0u);
        EXPECT_EQ(h.reserved, 4096u);
        EXPECT_EQ(h.data_size, 0u);
        EXPECT_EQ(h.mark, 0x64736bu);
        EXPECT_EQ(h.da, 0xDA);
        EXPECT_EQ(h.v2048, 2048u);
        EXPECT_EQ(h.sectors, 0u);
        EXPECT_TRUE(h.crc_ok);
        EXPECT_EQ(h.flags, 0);
        EXPECT_EQ(h.tail, 0x5555);
        EXPECT_TRUE(h.zero_gaps);
        // The 4096 reserved bytes after the header are written as zeros by the format.
        std::vector<uint8_t> zone = medium_.read_file(region_offset() + 512, 4096);
        EXPECT_EQ(zone, std::vector<uint8_t>(4096, 0));

        data_io_disk *again = nullptr;
        // A second disk object, opened and loaded from the same image, reads the same fields back.
        EXPECT_EQ(0, load_disk(&again));
        EXPECT_EQ(data_io_header_id(again), 0u);
        EXPECT_EQ(data_io_header_kind(again), 0);
        EXPECT_EQ(data_io_header_type(again), 0);
        EXPECT_EQ(again->logical_offset, 8192u);
        EXPECT_EQ(again->logical_size, region_length() - 8192);
        EXPECT_EQ(again->header_flags, 0);
        discard(again);
    });
}

TEST_P(DataIoTest, KindIdAndReservedSizeShapeTheHeaderAndLayout) {
    struct layout_case {
        uint32_t kind, id, reserved, logical_offset;
    };
    const layout_case cases[] = {
        {1, 7, 0, 4096}, {3, 0xAB, 3584, 4096}, {0, 1, 3585, 8192}, {0, 2, 100000, 102400}};
    for (const layout_case &c : cases) {
        SCOPED_TRACE(c.reserved);
        on_loop([&](qevfs_mount_loop *) {
            data_io_disk *disk = formatted_disk(c.kind, c.id, c.reserved);
            EXPECT_EQ(disk->logical_offset, c.logical_offset);
            discard(disk);
            parsed_header h = parse_header(file_header().data());
            EXPECT_EQ(h.kind, c.kind);
            EXPECT_EQ(h.id, c.id);
            EXPECT_EQ(h.reserved, c.reserved);
            // The id fills the top byte of mark, so id 0xAB gives 0xAB64736B and id 7 gives
            // 0x0764736B.
            EXPECT_EQ(h.mark, (c.id << 24) | 0x64736bu);
            EXPECT_TRUE(h.crc_ok);
            data_io_disk *again = nullptr;
            EXPECT_EQ(0, load_disk(&again));
            EXPECT_EQ(again->logical_offset, c.logical_offset);
            EXPECT_EQ(again->logical_size, region_length() - c.logical_offset);
            discard(again);
        });
    }
}

TEST_P(DataIoTest, FormatEncryptionPutsTheDescriptorAtOffset56) {
    on_loop([&](qevfs_mount_loop *) {
        data_io_disk *disk = bound_disk();
        // A null descriptor is refused before anything is formatted.
        EXPECT_EQ(EINVAL, data_io_set_format_encryption(disk, nullptr));
        EXPECT_EQ(0, data_io_set_format_encryption(disk, medium_.descriptor()));
        EXPECT_EQ(0, data_io_create(disk, "qevfs://image", 0, 0, 4096));
        discard(disk);
        parsed_header h = parse_header(file_header().data());
        // Flag 1 records that a descriptor was formatted in. The 64 descriptor bytes are compared
        // as parsed, and the flag comes back through load as header_flags.
        EXPECT_EQ(h.flags, 1);
        EXPECT_EQ(0, memcmp(h.descriptor, medium_.descriptor(), 64));
        EXPECT_TRUE(h.crc_ok);
        EXPECT_TRUE(h.zero_gaps);
        data_io_disk *again = nullptr;
        EXPECT_EQ(0, load_disk(&again));
        EXPECT_EQ(again->header_flags, 1);
        discard(again);
    });
}

// One changed byte: in the signature the header is not ours (-EBADMSG);
// anywhere else the CRC catches it (EBADMSG). Either way the disk stays
// offline and refuses I/O.
TEST_P(DataIoTest, DamagedHeaderIsRefusedWithoutAbort) {
    // Formats once. Each case then damages its own copy of the good header.
    on_loop([&](qevfs_mount_loop *) { discard(formatted_disk()); });
    const std::vector<uint8_t> good = file_header();
    struct damage_case {
        uint32_t offset;
        int expected;
    };
    // The sign separates the two failures: offsets 0 to 9 lie in the signature and give negative
    // EBADMSG, while later offsets give positive EBADMSG from the CRC check.
    const damage_case cases[] = {{0, -EBADMSG},  {4, -EBADMSG},  {8, -EBADMSG},  {9, -EBADMSG},
                                 {12, EBADMSG},  {16, EBADMSG},  {22, EBADMSG},  {28, EBADMSG},
                                 {40, EBADMSG},  {60, EBADMSG},  {300, EBADMSG}, {450, EBADMSG},
                                 {458, EBADMSG}, {504, EBADMSG}, {507, EBADMSG}, {508, EBADMSG},
                                 {511, EBADMSG}};
    for (const damage_case &c : cases) {
        SCOPED_TRACE(c.offset);
        std::vector<uint8_t> bad = good;
        // XOR with 0x40 flips one bit, so the byte always differs from the good one.
        bad[c.offset] ^= 0x40;
        medium_.write_file(region_offset(), bad.data(), bad.size());
        on_loop([&](qevfs_mount_loop *) {
            data_io_disk *disk = nullptr;
            EXPECT_EQ(c.expected, load_disk(&disk));
            // A failed load still leaves a disk object, holding the damaged bytes it read.
            EXPECT_EQ(disk->online, 0);
            EXPECT_EQ(0, memcmp(disk->disk_header, bad.data(), 512));
            uint8_t byte = 0;
            // An offline disk refuses both reads and writes with ENODEV.
            EXPECT_EQ(ENODEV, data_io_read(disk, &byte, 0, 1));
            EXPECT_EQ(ENODEV, data_io_write(disk, &byte, 0, 1));
            discard(disk);
        });
    }
}

TEST_P(DataIoTest, UnformattedOrImplausibleHeadersAreRefused) {
    // Never formatted: all zeros.
    on_loop([&](qevfs_mount_loop *) {
        data_io_disk *disk = nullptr;
        // An all-zero header is treated like a damaged signature: negative EBADMSG.
        EXPECT_EQ(-EBADMSG, load_disk(&disk));
        discard(disk);
    });
    // A correct CRC over a reserved size whose logical area lies beyond 4 GiB.
    on_loop([&](qevfs_mount_loop *) { discard(formatted_disk()); });
    std::vector<uint8_t> h = file_header();
    // Offset 28 holds the reserved size. The CRC field at 504 is zeroed before the CRC over all
    // 512 bytes is computed and stored. This way the header passes its CRC check, and only the
    // implausible size can cause the refusal.
    put_le32(h.data() + 28, 0xFFFFFF00u);
    put_le32(h.data() + 504, 0);
    put_le32(h.data() + 504, reference_crc32(h.data(), 512));
    medium_.write_file(region_offset(), h.data(), h.size());
    on_loop([&](qevfs_mount_loop *) {
        data_io_disk *disk = nullptr;
        // The implausible layout is reported as positive EBADMSG, the same code as a CRC failure.
        EXPECT_EQ(EBADMSG, load_disk(&disk));
        discard(disk);
    });
}

TEST_P(DataIoTest, ShrunkImageGivesAnIoErrorOnLoad) {
    on_loop([&](qevfs_mount_loop *) { discard(formatted_disk()); });
    // With the image cut to zero bytes the header cannot be read, and load reports negative EIO.
    medium_.truncate_file(0);
    on_loop([&](qevfs_mount_loop *) {
        data_io_disk *disk = nullptr;
        EXPECT_EQ(-EIO, load_disk(&disk));
        discard(disk);
    });
}

// Every device call of a format or a load fails once in turn: the call reports
// an error, a failed header write leaves the disk offline with EIO, and nothing
// leaks or aborts.
TEST_P(DataIoTest, DeviceFailuresDuringFormatAndLoadAreReported) {
    bool saw_header_write_failure = false;
    // fail_write_in arms a failure of a later device write; the check below takes -1 as the sign
    // that it fired. When n is beyond the writes a format makes, nothing fails and the result is
    // not checked.
    for (int n = 0; n < 8; n++) {
        SCOPED_TRACE(n);
        medium_.counter()->fail_write_in = n;
        on_loop([&](qevfs_mount_loop *) {
            data_io_disk *disk = bound_disk();
            int err = data_io_create(disk, "qevfs://image", 0, 0, 4096);
            // Only formats whose armed failure actually fired must report an error.
            if (medium_.counter()->fail_write_in == -1) {
                EXPECT_NE(err, 0);
                if (err == EIO) {
                    saw_header_write_failure = true;
                    EXPECT_EQ(disk->online, 0);
                }
            }
            discard(disk);
        });
        // Disarms the failure so the next round and the final format start clean.
        medium_.counter()->fail_write_in = -1;
    }
    // At least one n must land on the header write, which is the case reported as EIO with the
    // disk offline.
    EXPECT_TRUE(saw_header_write_failure);
    on_loop([&](qevfs_mount_loop *) { discard(formatted_disk()); });
    // Arms a failure on the first device read, which is the header read of the load.
    medium_.counter()->fail_read_in = 0;
    on_loop([&](qevfs_mount_loop *) {
        data_io_disk *disk = nullptr;
        EXPECT_EQ(-EIO, load_disk(&disk));
        discard(disk);
    });
}

TEST_P(DataIoTest, DataSizeIsStoredAndKeptOnFailure) {
    on_loop([&](qevfs_mount_loop *) {
        data_io_disk *disk = formatted_disk();
        EXPECT_EQ(0, data_io_set_data_size(disk, 12345678));
        // The next write fails, so setting 5 must fail. The earlier 12345678 stays both in memory
        // and on the medium.
        medium_.counter()->fail_write_in = 0;
        EXPECT_NE(0, data_io_set_data_size(disk, 5));
        EXPECT_EQ(data_io_get_data_size(disk), 12345678u);
        discard(disk);
        parsed_header h = parse_header(file_header().data());
        EXPECT_EQ(h.data_size, 12345678u);
        EXPECT_TRUE(h.crc_ok);
        data_io_disk *again = nullptr;
        EXPECT_EQ(0, load_disk(&again));
        EXPECT_EQ(data_io_get_data_size(again), 12345678u);
        discard(again);
    });
}

// Writes through the disk land where an independent reader of the image file
// finds them (plain image) and read back exactly, whatever the alignment of
// offset, length and buffer; bytes around them stay untouched.
TEST_P(DataIoTest, AlignedUnalignedAndStraddlingTransfers) {
    struct transfer_case {
        uint64_t offset;
        uint32_t length;
        uint32_t misalign;
    };
    on_loop([&](qevfs_mount_loop *) {
        data_io_disk *disk = formatted_disk();
        const uint64_t end = disk->logical_size;
        // The cases cover whole blocks, short pieces inside one block, spans straddling 4096
        // boundaries, a span over 1 MiB, and spans ending exactly at the logical end.
        const transfer_case cases[] = {
            {0, 4096, 0},      {4096, 8192, 0},       {4000, 100, 0},         {4095, 2, 0},
            {1, 20000, 3},     {8192, 4096, 1},       {12288, 65536, 9},      {100, 1048581, 7},
            {end - 10, 10, 0}, {end - 4096, 4096, 5}, {end - 20000, 20000, 2}};
        std::mt19937 rng(7);
        for (const transfer_case &c : cases) {
            SCOPED_TRACE(c.offset);
            // 64-byte guards on each side, clipped at 0 and at the logical end, hold the
            // neighbouring bytes that must not change.
            const uint64_t guard = 64;
            const uint64_t lo = c.offset >= guard ? c.offset - guard : 0;
            const uint64_t hi = std::min<uint64_t>(end, c.offset + c.length + guard);
            std::vector<uint8_t> before(hi - lo);
            ASSERT_EQ(0, data_io_read(disk, before.data(), lo, static_cast<uint32_t>(hi - lo)));
            aligned buf(c.length);
            // The write buffer is shifted by misalign and the read buffer by (misalign + 1) % 8,
            // so source and destination never share the same misalignment.
            uint8_t *data = buf.p + c.misalign;
            for (uint32_t i = 0; i < c.length; i++) {
                data[i] = static_cast<uint8_t>(rng());
            }
            ASSERT_EQ(0, data_io_write(disk, data, c.offset, c.length));
            aligned back(c.length);
            uint8_t *out = back.p + (c.misalign + 1) % 8;
            ASSERT_EQ(0, data_io_read(disk, out, c.offset, c.length));
            EXPECT_EQ(0, memcmp(out, data, c.length));
            std::vector<uint8_t> after(hi - lo);
            ASSERT_EQ(0, data_io_read(disk, after.data(), lo, static_cast<uint32_t>(hi - lo)));
            // Compares the guard below the offset, then the guard above offset + length; each may
            // be empty where it was clipped.
            EXPECT_EQ(0, memcmp(after.data(), before.data(), c.offset - lo));
            EXPECT_EQ(
                0, memcmp(after.data() + (c.offset + c.length - lo),
                          before.data() + (c.offset + c.length - lo), hi - (c.offset + c.length)));
            if (GetParam() == medium_kind::file) {
                std::vector<uint8_t> in_file =
                    medium_.read_file(region_offset() + 8192 + c.offset, c.length);
                EXPECT_EQ(0, memcmp(in_file.data(), data, c.length));
            }
        }
        discard(disk);
    });
}

// The driver's own transfers: partial blocks bounce with read-modify-write, a
// whole aligned span goes to the device in one call, and an unaligned buffer
// at an aligned position bounces instead of failing.
TEST_P(DataIoTest, RawTransfersBounceOnlyWhatTheDeviceCannotTake) {
    on_loop([&](qevfs_mount_loop *) {
        data_io_disk *disk = formatted_disk();
        counting_device *c = medium_.counter();
        aligned buf(65536);
        memset(buf.p, 0x3C, 65536);

        c->reads = c->writes = 0;
        // 100 bytes at 4000 touch two 4096-byte blocks, 0 to 4095 and 4096 to 8191. Each block is
        // read, patched and written back: two reads and two writes.
        EXPECT_EQ(0, qevfs_duduzez_block_write_raw(disk, buf.p, 4000, 100));
        EXPECT_EQ(c->reads, 2u);
        EXPECT_EQ(c->writes, 2u);

        c->reads = c->writes = 0;
        // Aligned position, length and buffer: one direct write and no reads.
        EXPECT_EQ(0, qevfs_duduzez_block_write_raw(disk, buf.p, 4096, 8192));
        EXPECT_EQ(c->reads, 0u);
        EXPECT_EQ(c->writes, 1u);

        c->reads = c->writes = 0;
        // The misaligned destination forces one device read into a bounce buffer, which is then
        // copied out. The bytes are 0x3C from the write just before.
        EXPECT_EQ(0, qevfs_duduzez_block_read_raw(disk, buf.p + 1, 4096, 8192));
        EXPECT_EQ(c->reads, 1u);
        for (int i = 0; i < 8192; i++) {
            ASSERT_EQ(buf.p[1 + i], 0x3C);
        }
        // The data-log entry points also accept a misaligned buffer at aligned positions.
        EXPECT_EQ(0, qevfs_duduzez_data_log_read(disk, buf.p + 3, 4096, 4096));
        EXPECT_EQ(0, qevfs_duduzez_data_log_write(disk, buf.p + 3, 0, 4096));
        discard(disk);
    });
}

TEST_P(DataIoTest, LogicalRangeEndsAtTheLogicalSize) {
    on_loop([&](qevfs_mount_loop *) {
        data_io_disk *disk = formatted_disk();
        const uint64_t end = disk->logical_size;
        aligned buf(8192);
        // A read ending exactly at the logical size succeeds. One byte past the end fails with -1,
        // not an errno value.
        EXPECT_EQ(0, data_io_read(disk, buf.p, end - 4096, 4096));
        EXPECT_EQ(-1, data_io_read(disk, buf.p, end - 4096, 4097));
        EXPECT_EQ(-1, data_io_write(disk, buf.p, end - 4095, 4096));
        // An offset whose sum with the length would wrap past UINT64_MAX is refused.
        EXPECT_EQ(-1, data_io_read(disk, buf.p, UINT64_MAX - 10, 100));
        EXPECT_EQ(0, qevfs_duduzez_data_log_read(disk, buf.p, end - 4096, 4096));
        EXPECT_EQ(-1, qevfs_duduzez_data_log_read(disk, buf.p, end - 4096, 4097));
        EXPECT_EQ(-1, qevfs_duduzez_data_log_write(disk, buf.p, end, 1));
        // Raw transfers are bounded by the whole region size instead and report -EINVAL.
        EXPECT_EQ(-EINVAL, qevfs_duduzez_block_read_raw(disk, buf.p, disk->size - 1, 2));
        discard(disk);
    });
}

// A random mix of writes and reads through the disk and through the driver,
// checked against a copy kept in memory.
TEST_P(DataIoTest, RandomTransfersMatchAShadowCopy) {
    on_loop([&](qevfs_mount_loop *) {
        data_io_disk *disk = formatted_disk();
        // The first 4 MiB of the logical area serve as the test span.
        const uint64_t span = 4 * kMiB;
        std::vector<uint8_t> shadow(span, 0);
        // Never-written units of the XTS device decrypt to noise: start known.
        ASSERT_EQ(0, data_io_write(disk, shadow.data(), 0, static_cast<uint32_t>(span)));
        std::mt19937_64 rng(42);
        aligned buf(70000);
        for (int op = 0; op < 300; op++) {
            // Lengths are 1 to 65536 and offset + length stays below the span. The 70000-byte
            // buffer covers the largest length plus a shift of up to 7.
            const uint32_t length = 1 + static_cast<uint32_t>(rng() % 65536);
            const uint64_t offset = rng() % (span - length);
            uint8_t *data = buf.p + rng() % 8;
            // About one operation in three goes through the data-log driver; the others go through
            // data_io.
            const bool through_driver = rng() % 3 == 0;
            if (rng() % 2 == 0) {
                for (uint32_t i = 0; i < length; i++) {
                    data[i] = static_cast<uint8_t>(rng());
                }
                int err = through_driver ? qevfs_duduzez_data_log_write(disk, data, offset, length)
                                         : data_io_write(disk, data, offset, length);
                ASSERT_EQ(0, err);
                memcpy(shadow.data() + offset, data, length);
            } else {
                int err = through_driver ? qevfs_duduzez_data_log_read(disk, data, offset, length)
                                         : data_io_read(disk, data, offset, length);
                ASSERT_EQ(0, err);
                ASSERT_EQ(0, memcmp(data, shadow.data() + offset, length)) << "op " << op;
            }
        }
        std::vector<uint8_t> all(span);
        ASSERT_EQ(0, data_io_read(disk, all.data(), 0, static_cast<uint32_t>(span)));
        EXPECT_EQ(all, shadow);
        discard(disk);
    });
}

// The driver refuses work outside a coroutine of the binding's loop: EINVAL off
// any loop, EXDEV from another loop, ENODEV when nothing is bound.
TEST_P(DataIoTest, TransfersOnlyFromTheBoundLoop) {
    // The disk is formatted on the fixture's loop and then used from three places: no loop,
    // another loop, and the bound loop again.
    data_io_disk *disk = nullptr;
    on_loop([&](qevfs_mount_loop *) { disk = formatted_disk(); });
    ASSERT_NE(disk, nullptr);
    aligned buf(4096);
    qevfs_block_device_geometry g{};

    // The test's own thread has no mount loop.
    EXPECT_EQ(-EINVAL, qevfs_duduzez_block_read_raw(disk, buf.p, 0, 4096));
    EXPECT_EQ(-EINVAL, qevfs_duduzez_block_write_raw(disk, buf.p, 0, 4096));
    EXPECT_EQ(EINVAL, qevfs_duduzez_block_get_geometry(disk, &g));
    EXPECT_EQ(EINVAL, qevfs_duduzez_block_bind_region(disk, medium_.device(), 0, 4096));

    // A second loop, distinct from the one the disk was bound on.
    qevfs_test::LoopHolder other;
    ASSERT_EQ(0, qevfs_test::run_task(other.get(), [&](qevfs_mount_loop *) {
                  EXPECT_EQ(-EXDEV, qevfs_duduzez_block_read_raw(disk, buf.p, 0, 4096));
                  EXPECT_EQ(-EXDEV, qevfs_duduzez_block_write_raw(disk, buf.p, 0, 4096));
                  EXPECT_EQ(-EXDEV, data_io_read(disk, buf.p, 0, 4096));
                  EXPECT_EQ(-EXDEV, data_io_write(disk, buf.p, 10, 10));
                  EXPECT_EQ(EXDEV, qevfs_duduzez_block_find(disk, nullptr));
                  EXPECT_EQ(EXDEV, qevfs_duduzez_block_get_geometry(disk, &g));
              }));

    on_loop([&](qevfs_mount_loop *) {
        EXPECT_EQ(0, qevfs_duduzez_block_get_geometry(disk, &g));
        // The geometry describes the bound region: block size times count equals its length.
        EXPECT_EQ(g.block_size * g.block_count, region_length());
        EXPECT_EQ(0, data_io_read(disk, buf.p, 0, 4096));
        // Closing unbinds, so raw transfers afterwards report -ENODEV.
        EXPECT_EQ(0, data_io_close(disk));  // unbinds
        EXPECT_EQ(-ENODEV, qevfs_duduzez_block_read_raw(disk, buf.p, 0, 4096));
        EXPECT_EQ(ENODEV, qevfs_duduzez_block_find(disk, nullptr));
        data_io_disk *fresh = nullptr;
        ASSERT_EQ(0, data_io_probe(&fresh, "sched", 0));
        // A freshly probed disk that was never bound cannot be formatted or written.
        EXPECT_EQ(-ENODEV, data_io_create(fresh, "x", 0, 0, 4096));
        EXPECT_EQ(-ENODEV, qevfs_duduzez_block_write_raw(fresh, buf.p, 0, 4096));
        data_io_free(fresh);
    });
    // Freed without discard, because close already ran and unbound it.
    data_io_free(disk);
}

TEST_P(DataIoTest, BindingChecksTheRegion) {
    on_loop([&](qevfs_mount_loop *) {
        data_io_disk *disk = nullptr;
        ASSERT_EQ(0, data_io_probe(&disk, "sched", 0));
        qevfs_block_device *dev = medium_.device();
        // Each call is refused: null disk, null device, zero length, offset 100 and length 4095
        // off the block size, a region past the 64 MiB image, a region starting at its end, and
        // offset plus length wrapping.
        EXPECT_EQ(EINVAL, qevfs_duduzez_block_bind_region(nullptr, dev, 0, 4096));
        EXPECT_EQ(EINVAL, qevfs_duduzez_block_bind_region(disk, nullptr, 0, 4096));
        EXPECT_EQ(EINVAL, qevfs_duduzez_block_bind_region(disk, dev, 0, 0));
        EXPECT_EQ(EINVAL, qevfs_duduzez_block_bind_region(disk, dev, 100, 4096));
        EXPECT_EQ(EINVAL, qevfs_duduzez_block_bind_region(disk, dev, 0, 4095));
        EXPECT_EQ(EINVAL, qevfs_duduzez_block_bind_region(disk, dev, 0, kImage + 4096));
        EXPECT_EQ(EINVAL, qevfs_duduzez_block_bind_region(disk, dev, kImage, 4096));
        EXPECT_EQ(EINVAL, qevfs_duduzez_block_bind_region(disk, dev, UINT64_MAX - 4095, 8192));
        // Rebinding updates the one binding in place.
        EXPECT_EQ(0, qevfs_duduzez_block_bind_region(disk, dev, 0, kMiB));
        EXPECT_EQ(0, qevfs_duduzez_block_bind_region(disk, dev, kMiB, 2 * kMiB));
        qevfs_duduzez_block_binding b{};
        EXPECT_EQ(0, qevfs_duduzez_block_find(disk, &b));
        EXPECT_EQ(b.offset, kMiB);
        EXPECT_EQ(b.length, 2 * kMiB);
        qevfs_duduzez_block_unbind(disk);
        EXPECT_EQ(ENODEV, qevfs_duduzez_block_find(disk, &b));
        // bind without a region covers the whole device, so the length is the full image.
        EXPECT_EQ(0, qevfs_duduzez_block_bind(disk, dev));
        EXPECT_EQ(0, qevfs_duduzez_block_find(disk, &b));
        EXPECT_EQ(b.length, kImage);
        discard(disk);
    });
}

// Disks that ask for the optional guards (a lock table and a task lock) get
// them once, take the task lock around every transfer and release it again.
TEST_P(DataIoTest, OptionalGuardsAreSetUpOnceAndReleased) {
    on_loop([&](qevfs_mount_loop *) {
        data_io_disk *disk = nullptr;
        // Both optional guards are requested at probe time.
        ASSERT_EQ(0,
                  data_io_probe(&disk, "sched", DATA_IO_OPEN_LOCK_TABLE | DATA_IO_OPEN_TASK_LOCK));
        ASSERT_EQ(0, qevfs_duduzez_block_bind_region(disk, medium_.device(), region_offset(),
                                                     region_length()));
        ASSERT_EQ(0, data_io_create(disk, "guarded", 0, 0, 4096));
        EXPECT_NE(disk->lock_table, nullptr);
        EXPECT_EQ(disk->task_lock_ready, 1);
        // A later load keeps the same lock table pointer, so the table is set up once.
        ltable *first = disk->lock_table;
        ASSERT_EQ(0, data_io_load(disk));
        EXPECT_EQ(disk->lock_table, first);
        aligned buf(16384);
        memset(buf.p, 0x77, 16384);
        EXPECT_EQ(0, data_io_write(disk, buf.p, 0, 8192));         // direct
        EXPECT_EQ(0, data_io_write(disk, buf.p + 1, 8192, 4096));  // bounced whole
        EXPECT_EQ(0, data_io_write(disk, buf.p, 100, 5000));       // read-modify-write
        EXPECT_EQ(0, data_io_read(disk, buf.p + 3, 50, 9000));
        EXPECT_EQ(0, data_io_read(disk, buf.p, 0, 12288));
        // After every transfer no reader or writer holds the task lock; -1 stands for no writer.
        EXPECT_EQ(disk->task_lock.readers, 0);
        EXPECT_EQ(disk->task_lock.writer, -1);
        discard(disk);
    });
}

// Test names take the medium's name instead of a parameter index.
INSTANTIATE_TEST_SUITE_P(Media, DataIoTest, ::testing::Values(medium_kind::file, medium_kind::xts),
                         [](const auto &info) { return std::string(medium_name(info.param)); });

// Kind 2 measures the medium: a one-second random-read test by ten tasks on
// the loop, unless the name says it is a fast device.
TEST(DataIoType, KindTwoMeasuresTheMedium) {
    qevfs_test::LoopHolder loop;
    // Bound to the whole 16 MiB file without a region, so the header sits at file offset 0.
    Medium medium(medium_kind::file, 16 * kMiB);
    ASSERT_EQ(0, qevfs_test::run_task(loop.get(), [&](qevfs_mount_loop *) {
                  data_io_disk *disk = nullptr;
                  ASSERT_EQ(0, data_io_probe(&disk, "sched", 0));
                  ASSERT_EQ(0, qevfs_duduzez_block_bind(disk, medium.device()));
                  // Kind 2 with id 5 makes the format measure the medium, which costs more than
                  // ten reads.
                  ASSERT_EQ(0, data_io_create(disk, "nvme://disk0", 2, 5, 4096));
                  const uint16_t measured = data_io_header_type(disk);
                  EXPECT_TRUE(measured == 1 || measured == 2) << measured;
                  EXPECT_GT(medium.counter()->reads, 10u);
                  // The name recorded by the first format now marks a fast device.
                  const uint64_t reads = medium.counter()->reads;
                  // A second format under the name recorded by the first gets type 3 and fewer
                  // than five reads, so no measurement runs.
                  ASSERT_EQ(0, data_io_create(disk, "nvme://disk0", 2, 5, 4096));
                  EXPECT_EQ(data_io_header_type(disk), 3);
                  EXPECT_LT(medium.counter()->reads - reads, 5u);
                  discard(disk);
              }));
    parsed_header h = parse_header(medium.read_file(0, 512).data());
    EXPECT_EQ(h.type, 3);
    EXPECT_EQ(h.kind, 2);
    EXPECT_TRUE(h.crc_ok);
}

TEST(DataIoProbe, UnknownDriverLeavesNoDisk) {
    // The pointer is preset to a non-null value so the test shows that a failed probe writes null.
    data_io_disk *disk = reinterpret_cast<data_io_disk *>(0x1);
    EXPECT_EQ(ENOENT, data_io_probe(&disk, "file", 0));
    EXPECT_EQ(disk, nullptr);
    ASSERT_EQ(0, data_io_probe(&disk, "sched", 0));
    // "sched" selects the data-log driver with a 4096-byte alignment.
    EXPECT_EQ(disk->driver, &qevfs_duduzez_data_log_driver);
    EXPECT_EQ(disk->alignment, 4096u);
    data_io_free(disk);
    // Freeing null succeeds with 0.
    EXPECT_EQ(0, data_io_free(nullptr));
}

// Devices of 512-byte blocks: fine when the region is whole 4096-byte units,
// refused otherwise; partial 512-byte pieces still bounce correctly.
TEST(DataIoSmallBlocks, FiveHundredTwelveByteDevice) {
    qevfs_test::LoopHolder loop;
    // 2 × 8192 + 1 blocks of 512 bytes make 8 MiB + 512 bytes.
    qevfs_block_device *dev = memory_device_create(512, 2 * 8192 + 1);
    ASSERT_EQ(0, qevfs_test::run_task(loop.get(), [&](qevfs_mount_loop *) {
                  data_io_disk *disk = nullptr;
                  ASSERT_EQ(0, data_io_probe(&disk, "sched", 0));
                  // Binding a region of 8 MiB + 512 succeeds, but it is not whole 4096-byte units,
                  // so the format reports -ENOTSUP.
                  ASSERT_EQ(0, qevfs_duduzez_block_bind_region(disk, dev, 0, 8 * kMiB + 512));
                  EXPECT_EQ(-ENOTSUP, data_io_create(disk, "odd", 0, 0, 4096));
                  // Starting at 512, a region of exactly 8 MiB is accepted even though the offset
                  // is not a multiple of 4096. The logical size is 8 MiB - 8192.
                  ASSERT_EQ(0, qevfs_duduzez_block_bind_region(disk, dev, 512, 8 * kMiB));
                  ASSERT_EQ(0, data_io_create(disk, "even", 0, 0, 4096));
                  EXPECT_EQ(disk->logical_size, 8 * kMiB - 8192);
                  std::vector<uint8_t> data(3000);
                  for (size_t i = 0; i < data.size(); i++) {
                      data[i] = static_cast<uint8_t>(i * 13);
                  }
                  // Bytes 700 to 3699 start and end inside 512-byte blocks, so both edges bounce.
                  ASSERT_EQ(0, data_io_write(disk, data.data(), 700, 3000));
                  std::vector<uint8_t> back(3000);
                  ASSERT_EQ(0, qevfs_duduzez_data_log_read(disk, back.data(), 700, 3000));
                  EXPECT_EQ(back, data);
                  discard(disk);
                  // A new disk on the same region opens and loads the format and must read back
                  // the same bytes.
                  ASSERT_EQ(0, data_io_probe(&disk, "sched", 0));
                  ASSERT_EQ(0, qevfs_duduzez_block_bind_region(disk, dev, 512, 8 * kMiB));
                  ASSERT_EQ(0, data_io_open(disk, "even"));
                  ASSERT_EQ(0, data_io_load(disk));
                  ASSERT_EQ(0, data_io_read(disk, back.data(), 700, 3000));
                  EXPECT_EQ(back, data);
                  discard(disk);
              }));
    // The memory device is closed only after the loop task has finished with it.
    qevfs_block_device_close(dev);
}

}  // namespace
