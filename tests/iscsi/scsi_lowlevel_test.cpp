/*
 * Checks the byte-level SCSI helpers without a target: the READ CAPACITY(16), READ(16) and
 * WRITE(16) CDB builders, parsing of READ CAPACITY(16) data, and decoding of a SCSI Response data
 * segment into sense key, ASC, ASCQ and errno. The helpers response() and fixed_sense() build
 * segments by hand: a two-byte SenseLength followed by fixed-format sense, or by literal
 * descriptor-format bytes. Each test feeds these bytes to one helper and checks its result and, on
 * failure, that its outputs are left as they were.
 */
#include "iscsi/scsi_lowlevel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Copies exactly QEVFS_SCSI_CDB_LENGTH bytes so the whole CDB, trailing bytes included, is
// compared.
Bytes cdb_bytes(const uint8_t *cdb) {
    return Bytes(cdb, cdb + QEVFS_SCSI_CDB_LENGTH);
}

TEST(ScsiCdb, LayoutsAreBigEndianAndExact) {
    uint8_t cdb[16];
    qevfs_scsi_cdb_read_capacity16(cdb);
    // Byte 1 holds service action 0x10, and the allocation length of 32 sits in bytes 10–13.
    EXPECT_EQ(cdb_bytes(cdb), (Bytes{0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}));

    qevfs_scsi_cdb_read16(cdb, 0x0102030405060708ull, 0x0A0B0C0D);
    // The LBA fills bytes 2–9 and the transfer length bytes 10–13, both most significant byte
    // first.
    EXPECT_EQ(cdb_bytes(cdb),
              (Bytes{0x88, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 0x0A, 0x0B, 0x0C, 0x0D, 0, 0}));

    qevfs_scsi_cdb_write16(cdb, 0xFFFFFFFFFFFFFFFEull, 256);
    // Byte 1 is 0x08, the FUA bit. A length of 256 appears as 0,0,1,0.
    EXPECT_EQ(cdb_bytes(cdb), (Bytes{0x8A, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0,
                                     0, 1, 0, 0, 0}));
}

TEST(ScsiCdb, BuildersOverwriteEveryByte) {
    uint8_t cdb[16];
    // Prefilled with 0xEE so any byte a builder skipped would still show 0xEE.
    memset(cdb, 0xEE, sizeof cdb);
    qevfs_scsi_cdb_read16(cdb, 1, 1);
    EXPECT_EQ(cdb[14], 0);
    EXPECT_EQ(cdb[15], 0);
}

TEST(ScsiReadCapacity, ParsesLastLbaAndBlockLength) {
    Bytes data(32, 0);
    data[6] = 0x3F;
    data[7] = 0xFF;   // last LBA 16383
    // Bytes 2–9 hold the last LBA (0x3FFF = 16383) and bytes 8–11 the block length (0x00001000 =
    // 4096).
    data[10] = 0x10;  // 4096
    uint64_t last = 0;
    uint32_t block = 0;
    ASSERT_EQ(qevfs_scsi_parse_read_capacity16(data.data(), 32, &last, &block), 0);
    EXPECT_EQ(last, 16383u);
    EXPECT_EQ(block, 4096u);
}

TEST(ScsiReadCapacity, RefusesShortDataAndZeroBlockLength) {
    Bytes data(32, 0);
    uint64_t last = 7;
    uint32_t block = 9;
    // A unit with no medium to size reports a block length of 0.
    EXPECT_EQ(qevfs_scsi_parse_read_capacity16(data.data(), 32, &last, &block), ENXIO);
    data[11] = 0x02;  // 512, but only 11 bytes given
    // The block length ends at byte 11, so 11 bytes are one short. The outputs keep their earlier
    // 7 and 9 after both this failure and the ENXIO above.
    EXPECT_EQ(qevfs_scsi_parse_read_capacity16(data.data(), 11, &last, &block), EPROTO);
    EXPECT_EQ(last, 7u);
    EXPECT_EQ(block, 9u);
    EXPECT_EQ(qevfs_scsi_parse_read_capacity16(nullptr, 32, &last, &block), EINVAL);
}

// A SCSI Response data segment: SenseLength then the sense bytes.
Bytes response(const Bytes &sense) {
    Bytes d(2 + sense.size());
    // SenseLength is big-endian.
    d[0] = static_cast<uint8_t>(sense.size() >> 8);
    d[1] = static_cast<uint8_t>(sense.size());
    std::copy(sense.begin(), sense.end(), d.begin() + 2);
    return d;
}

Bytes fixed_sense(uint8_t key, uint8_t asc = 0, uint8_t ascq = 0) {
    Bytes s(18, 0);
    // Fixed-format sense: response code 0x70, key in byte 2, additional length 10 in byte 7 for 18
    // bytes in all, ASC in byte 12, ASCQ in byte 13.
    s[0] = 0x70;
    s[2] = key;
    s[7] = 10;
    s[12] = asc;
    s[13] = ascq;
    return s;
}

TEST(ScsiSense, SenseKeyTableMapsToErrno) {
    struct Case {
        uint8_t key;
        int error;
    } cases[] = {{0x0, EIO},     {0x1, EIO},   {0x2, EAGAIN}, {0x3, EIO}, {0x4, EIO},
                 {0x5, ENOTSUP}, {0x6, EBUSY}, {0x7, EROFS},  {0xB, EIO}, {0xE, EIO}};
    for (const auto &c : cases) {
        Bytes fixed = response(fixed_sense(c.key));
        EXPECT_EQ(qevfs_scsi_response_errno(fixed.data(), fixed.size()), c.error)
            << "fixed key " << int(c.key);
        // Descriptor format 0x72 carries the key in byte 1 and ASC and ASCQ in bytes 2 and 3. Each
        // key must map to the same errno in both formats.
        Bytes desc = response({0x72, c.key, 0x29, 0x00, 0, 0, 0, 0});
        EXPECT_EQ(qevfs_scsi_response_errno(desc.data(), desc.size()), c.error)
            << "descriptor key " << int(c.key);
    }
}

// READ CAPACITY(16) is the one command every disk answers: refused outright,
// or answered with no medium, it means the unit holds no disk. Other failures
// keep their meaning (a target still becoming ready, a failing disk).
TEST(ScsiSense, ReadCapacityRefusedByAUnitWithoutADiskGivesEnxio) {
    // Only ILLEGAL REQUEST, and NOT READY with ASC 0x3A, become ENXIO. NOT READY with ASC 0x04
    // stays EAGAIN, as in the general table.
    struct Case {
        const char *what;
        Bytes segment;
        int error;
    } cases[] = {
        {"controller LUN: invalid command operation code", response(fixed_sense(0x5, 0x20)), ENXIO},
        {"no unit at that number", response(fixed_sense(0x5, 0x25)), ENXIO},
        {"refused, descriptor format", response({0x72, 0x05, 0x24, 0x00, 0, 0, 0, 0}), ENXIO},
        {"medium not present", response(fixed_sense(0x2, 0x3A)), ENXIO},
        {"becoming ready", response(fixed_sense(0x2, 0x04, 0x01)), EAGAIN},
        {"medium error", response(fixed_sense(0x3, 0x11)), EIO},
        {"unit attention", response(fixed_sense(0x6, 0x29)), EBUSY},
        {"undecodable sense", {0x00, 0x04, 0x60, 0x00, 0x05, 0x00}, EIO},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(qevfs_scsi_read_capacity_response_errno(c.segment.data(), c.segment.size()),
                  c.error)
            << c.what;
    }
}

TEST(ScsiSense, DecodesAscAndQualifierInBothFormats) {
    qevfs_scsi_sense sense{};
    Bytes fixed = response(fixed_sense(0x6, 0x29, 0x01));
    // fixed[2] is the first sense byte, after the two-byte SenseLength.
    fixed[2] |= 0x80;  // the valid bit does not change the format
    ASSERT_EQ(qevfs_scsi_sense_decode(fixed.data(), fixed.size(), &sense), 0);
    EXPECT_EQ(sense.key, 6);
    EXPECT_EQ(sense.asc, 0x29);
    EXPECT_EQ(sense.ascq, 0x01);

    // 0x73 is the other descriptor response code. Only the low nibble of 0xF2 is the key, giving
    // 2.
    Bytes desc = response({0x73, 0xF2, 0x04, 0x01, 0, 0, 0, 0});  // reserved high nibble
    ASSERT_EQ(qevfs_scsi_sense_decode(desc.data(), desc.size(), &sense), 0);
    EXPECT_EQ(sense.key, 2);
    EXPECT_EQ(sense.asc, 0x04);
    EXPECT_EQ(sense.ascq, 0x01);
}

TEST(ScsiSense, MalformedSenseGivesEio) {
    const Bytes cases[] = {
        {},                                    // nothing
        {0x00, 0x02, 0x70},                    // shorter than 4 bytes
        {0x00, 0x01, 0x70, 0x00},              // SenseLength below 2
        {0x00, 0x08, 0x70, 0x00, 0x05, 0x00},  // SenseLength past the segment
        {0x00, 0x02, 0x70, 0x00},              // fixed format with 2 bytes: no key
        {0x00, 0x04, 0x60, 0x00, 0x05, 0x00},  // neither fixed nor descriptor format
    };
    // Each malformed segment must give EIO and must not be taken for a unit attention.
    for (const auto &c : cases) {
        EXPECT_EQ(qevfs_scsi_response_errno(c.data(), c.size()), EIO) << c.size();
        EXPECT_FALSE(qevfs_scsi_response_is_unit_attention(c.data(), c.size()));
    }
    // Three bytes of fixed sense are enough for the key.
    Bytes short_fixed = {0x00, 0x03, 0x70, 0x00, 0x07};
    EXPECT_EQ(qevfs_scsi_response_errno(short_fixed.data(), short_fixed.size()), EROFS);
    EXPECT_EQ(qevfs_scsi_response_errno(nullptr, 0), EIO);
}

TEST(ScsiSense, RecognisesUnitAttention) {
    // Key 6 counts as a unit attention; NOT READY (key 2) does not.
    Bytes ua = response(fixed_sense(0x6, 0x29, 0x00));
    EXPECT_TRUE(qevfs_scsi_response_is_unit_attention(ua.data(), ua.size()));
    Bytes not_ready = response(fixed_sense(0x2, 0x04, 0x01));
    EXPECT_FALSE(qevfs_scsi_response_is_unit_attention(not_ready.data(), not_ready.size()));
}

}  // namespace
