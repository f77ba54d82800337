// SCSI command descriptor blocks and the parsing of what a target answers:
// READ CAPACITY(16) parameter data and sense data. Pure functions over byte
// buffers, no I/O, so that every layout can be checked on its own.
//
// All multi-byte CDB and parameter fields are big-endian.
#pragma once

#include <cstdint>

inline constexpr uint32_t QEVFS_SCSI_CDB_LENGTH = 16;
// Bytes of READ CAPACITY(16) parameter data the initiator asks for.
inline constexpr uint32_t QEVFS_SCSI_READ_CAPACITY16_LENGTH = 32;

enum : uint8_t {
    QEVFS_SCSI_OP_READ16 = 0x88,
    QEVFS_SCSI_OP_WRITE16 = 0x8A,
    QEVFS_SCSI_OP_SERVICE_ACTION_IN16 = 0x9E,
    QEVFS_SCSI_SA_READ_CAPACITY16 = 0x10,
    QEVFS_SCSI_FLAG_FUA = 0x08,  // byte 1 of WRITE(16)
};

// SCSI status byte values the initiator tells apart.
enum : uint8_t {
    QEVFS_SCSI_STATUS_GOOD = 0x00,
    QEVFS_SCSI_STATUS_CHECK_CONDITION = 0x02,
};

// Additional sense codes the initiator tells apart.
enum : uint8_t {
    QEVFS_SCSI_ASC_MEDIUM_NOT_PRESENT = 0x3A,
};

enum : uint8_t {
    QEVFS_SCSI_SENSE_NO_SENSE = 0x0,
    QEVFS_SCSI_SENSE_NOT_READY = 0x2,
    QEVFS_SCSI_SENSE_MEDIUM_ERROR = 0x3,
    QEVFS_SCSI_SENSE_HARDWARE_ERROR = 0x4,
    QEVFS_SCSI_SENSE_ILLEGAL_REQUEST = 0x5,
    QEVFS_SCSI_SENSE_UNIT_ATTENTION = 0x6,
    QEVFS_SCSI_SENSE_DATA_PROTECT = 0x7,
};

// READ CAPACITY(16): 0x9E, service action 0x10, allocation length in bytes
// 10-13 (QEVFS_SCSI_READ_CAPACITY16_LENGTH).
void qevfs_scsi_cdb_read_capacity16(uint8_t cdb[QEVFS_SCSI_CDB_LENGTH]);
// READ(16): LBA in bytes 2-9, transfer length in blocks in bytes 10-13.
void qevfs_scsi_cdb_read16(uint8_t cdb[QEVFS_SCSI_CDB_LENGTH], uint64_t lba, uint32_t blocks);
// WRITE(16) with Force Unit Access: the target reports completion only once
// the data is on its medium, which is what lets a completed write count as
// durable one layer up.
void qevfs_scsi_cdb_write16(uint8_t cdb[QEVFS_SCSI_CDB_LENGTH], uint64_t lba, uint32_t blocks);

// Reads READ CAPACITY(16) parameter data: bytes 0-7 the last logical block
// address (not the count), bytes 8-11 the logical block length. EPROTO for
// fewer than 12 bytes; ENXIO for a block length of 0 (the unit has no medium
// to size); EINVAL for NULL pointers.
int qevfs_scsi_parse_read_capacity16(const uint8_t *data, uint32_t length, uint64_t *last_lba,
                                     uint32_t *block_length);

// What a SCSI Response's data segment says about a failed command.
struct qevfs_scsi_sense {
    uint8_t key;   // sense key (low nibble)
    uint8_t asc;   // additional sense code, 0 when the sense data is too short
    uint8_t ascq;  // its qualifier, likewise
};

// Decodes the data segment of a SCSI Response: a 2-byte SenseLength, then the
// sense data in fixed format (response code 0x70/0x71, key in byte 2, ASC and
// ASCQ in bytes 12-13) or descriptor format (0x72/0x73, key in byte 1, ASC and
// ASCQ in bytes 2-3). EBADMSG when the segment is shorter than 4 bytes, the
// SenseLength is below 2 or runs past the segment, the response code is
// neither format, or fixed sense is shorter than 3 bytes; EINVAL for NULL out.
int qevfs_scsi_sense_decode(const uint8_t *data, uint32_t length, qevfs_scsi_sense *out);

// errno for a sense key: NOT READY EAGAIN, MEDIUM and HARDWARE ERROR EIO,
// ILLEGAL REQUEST ENOTSUP, UNIT ATTENTION EBUSY, DATA PROTECT EROFS, any
// other EIO.
int qevfs_scsi_sense_key_errno(uint8_t key);

// errno of a SCSI Response whose Response or Status is not 0, from its data
// segment: the sense key's errno, or EIO when the sense data cannot be decoded.
int qevfs_scsi_response_errno(const uint8_t *data, uint32_t length);

// errno of a failed READ CAPACITY(16), which every disk answers: ENXIO when
// the sense says the unit holds no disk: ILLEGAL REQUEST (the well-formed
// command is refused: a controller or another kind of device, or no unit at
// that number) or NOT READY with MEDIUM NOT PRESENT. Otherwise as
// qevfs_scsi_response_errno.
int qevfs_scsi_read_capacity_response_errno(const uint8_t *data, uint32_t length);

// True when the data segment carries decodable sense with key UNIT ATTENTION:
// the target reports an event (reset, new session, capacity change) and did
// not run the command, so sending it again is safe.
bool qevfs_scsi_response_is_unit_attention(const uint8_t *data, uint32_t length);
