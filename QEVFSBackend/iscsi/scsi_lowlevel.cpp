/*
 * Fills 16-byte SCSI CDBs and decodes the bytes a target answers with. Every CDB builder zeroes
 * the whole block first, so reserved and control bytes end up 0. The response helpers all decode
 * sense through qevfs_scsi_sense_decode and then map the sense key to an errno. The READ CAPACITY
 * variant first turns a "no disk here" answer into ENXIO.
 */
#include "iscsi/scsi_lowlevel.h"

#include <cerrno>
#include <cstring>

#include "lib/byte_order.h"

namespace {

// Layout shared by READ(16) and WRITE(16). For example, lba 0x1000 and 8 blocks give bytes 2-9 =
// 00 00 00 00 00 00 10 00 and bytes 10-13 = 00 00 00 08, while control byte 15 stays 0.
void rw16(uint8_t *cdb, uint8_t opcode, uint8_t flags, uint64_t lba, uint32_t blocks) {
    std::memset(cdb, 0, QEVFS_SCSI_CDB_LENGTH);
    cdb[0] = opcode;
    cdb[1] = flags;
    put_be64(cdb + 2, lba);
    put_be32(cdb + 10, blocks);
}

}  // namespace

void qevfs_scsi_cdb_read_capacity16(uint8_t cdb[QEVFS_SCSI_CDB_LENGTH]) {
    std::memset(cdb, 0, QEVFS_SCSI_CDB_LENGTH);
    cdb[0] = QEVFS_SCSI_OP_SERVICE_ACTION_IN16;
    cdb[1] = QEVFS_SCSI_SA_READ_CAPACITY16;
    // Only the allocation length is set, to 32 in bytes 10-13; bytes 2-9 stay 0.
    put_be32(cdb + 10, QEVFS_SCSI_READ_CAPACITY16_LENGTH);
}

void qevfs_scsi_cdb_read16(uint8_t cdb[QEVFS_SCSI_CDB_LENGTH], uint64_t lba, uint32_t blocks) {
    rw16(cdb, QEVFS_SCSI_OP_READ16, 0, lba, blocks);
}

void qevfs_scsi_cdb_write16(uint8_t cdb[QEVFS_SCSI_CDB_LENGTH], uint64_t lba, uint32_t blocks) {
    // The only difference from READ(16) is the FUA bit in byte 1.
    rw16(cdb, QEVFS_SCSI_OP_WRITE16, QEVFS_SCSI_FLAG_FUA, lba, blocks);
}

int qevfs_scsi_parse_read_capacity16(const uint8_t *data, uint32_t length, uint64_t *last_lba,
                                     uint32_t *block_length) {
    if (data == nullptr || last_lba == nullptr || block_length == nullptr) {
        return EINVAL;
    }
    // Only the first 12 bytes are read, so a target that returns fewer than the 32 requested still
    // parses.
    if (length < 12) {
        return EPROTO;
    }
    uint32_t block = get_be32(data + 8);
    // Validated before anything is written, so on any error *last_lba and *block_length are left
    // unchanged.
    if (block == 0) {
        return ENXIO;
    }
    *last_lba = get_be64(data);
    *block_length = block;
    return 0;
}

int qevfs_scsi_sense_decode(const uint8_t *data, uint32_t length, qevfs_scsi_sense *out) {
    if (out == nullptr) {
        return EINVAL;
    }
    *out = {};
    if (data == nullptr || length < 4) {
        return EBADMSG;
    }
    // SenseLength counts only the sense bytes after the 2-byte length field, so it must fit in
    // length - 2: length 20 allows up to 18. The length >= 4 check above keeps that subtraction
    // from wrapping.
    uint32_t sense_length = (uint32_t{data[0]} << 8) | data[1];
    if (sense_length < 2 || sense_length > length - 2) {
        return EBADMSG;
    }
    const uint8_t *sense = data + 2;
    uint8_t code = sense[0] & 0x7F;
    if (code == 0x70 || code == 0x71) {
        // sense_length is at least 2 here, but fixed format keeps its key in byte 2, so exactly 2
        // is rejected.
        if (sense_length <= 2) {
            return EBADMSG;
        }
        out->key = sense[2] & 0x0F;
        // ASC and ASCQ sit at bytes 12-13, which needs 14 bytes; shorter fixed sense leaves them
        // 0.
        if (sense_length >= 14) {
            out->asc = sense[12];
            out->ascq = sense[13];
        }
        return 0;
    }
    if (code == 0x72 || code == 0x73) {
        // Byte 1 always exists because sense_length is at least 2; ASC and ASCQ need 4 bytes.
        out->key = sense[1] & 0x0F;
        if (sense_length >= 4) {
            out->asc = sense[2];
            out->ascq = sense[3];
        }
        return 0;
    }
    return EBADMSG;
}

int qevfs_scsi_sense_key_errno(uint8_t key) {
    // Only the low nibble is the key, so a caller may pass the raw sense byte.
    switch (key & 0x0F) {
        case QEVFS_SCSI_SENSE_NOT_READY:
            return EAGAIN;
        case QEVFS_SCSI_SENSE_MEDIUM_ERROR:
        case QEVFS_SCSI_SENSE_HARDWARE_ERROR:
            return EIO;
        case QEVFS_SCSI_SENSE_ILLEGAL_REQUEST:
            return ENOTSUP;
        case QEVFS_SCSI_SENSE_UNIT_ATTENTION:
            return EBUSY;
        case QEVFS_SCSI_SENSE_DATA_PROTECT:
            return EROFS;
        default:
            return EIO;
    }
}

int qevfs_scsi_response_errno(const uint8_t *data, uint32_t length) {
    qevfs_scsi_sense sense;
    // Undecodable sense, including an empty segment, maps to EIO rather than to any sense key.
    if (qevfs_scsi_sense_decode(data, length, &sense) != 0) {
        return EIO;
    }
    return qevfs_scsi_sense_key_errno(sense.key);
}

int qevfs_scsi_read_capacity_response_errno(const uint8_t *data, uint32_t length) {
    qevfs_scsi_sense sense;
    if (qevfs_scsi_sense_decode(data, length, &sense) != 0) {
        return EIO;
    }
    // Tested before the generic mapping, which would give ENOTSUP or EAGAIN for these answers.
    if (sense.key == QEVFS_SCSI_SENSE_ILLEGAL_REQUEST ||
        (sense.key == QEVFS_SCSI_SENSE_NOT_READY &&
         sense.asc == QEVFS_SCSI_ASC_MEDIUM_NOT_PRESENT)) {
        return ENXIO;
    }
    return qevfs_scsi_sense_key_errno(sense.key);
}

bool qevfs_scsi_response_is_unit_attention(const uint8_t *data, uint32_t length) {
    qevfs_scsi_sense sense;
    // False whenever the sense cannot be decoded.
    return qevfs_scsi_sense_decode(data, length, &sense) == 0 &&
           sense.key == QEVFS_SCSI_SENSE_UNIT_ATTENTION;
}
