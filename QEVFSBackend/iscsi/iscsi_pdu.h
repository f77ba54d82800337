// iSCSI PDUs: the in-memory record, the byte layout of the header fields the
// initiator writes and reads, builders for every PDU the initiator sends, and
// the transfer of whole PDUs over the session's TCP socket.
//
// One connection per session, no additional header segments, no digests.
// Multi-byte header fields are big-endian. On the wire a PDU is the 48-byte
// header, the data segment, then zero padding to a multiple of 4 bytes.
//
// Transfer comes in two forms sharing one implementation:
//  - blocking (`qevfs_iscsi_send_pdu`, `qevfs_iscsi_recv_pdu`): for a blocking
//    socket; an expired SO_RCVTIMEO/SO_SNDTIMEO gives EAGAIN;
//  - awaiting (`..._await_timeout`): for a non-blocking socket, from a coroutine
//    of the mount loop; whenever the socket cannot move bytes the coroutine
//    parks on the loop (qevfs_mount_loop_wait_{read,write}_timeout). The
//    deadline covers the whole PDU, so a peer trickling bytes cannot hold a
//    transfer open forever. Results: ETIMEDOUT at the deadline, the loop's
//    cancel code (ECANCELED when a device closes) on cancellation.
// Every send is one sendmsg (header, data and padding together) with
// MSG_NOSIGNAL: a reset peer yields EPIPE, never SIGPIPE.
//
// Errors: EINVAL bad arguments, ENOMEM, EPIPE (peer closed while sending),
// ECONNRESET (peer closed while receiving), ETIMEDOUT, ECANCELED, EPROTO
// (protocol violation), EIO (transport failure without an errno), or the
// socket's errno.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/byte_order.h"

struct qevfs_mount_loop;

inline constexpr uint32_t QEVFS_ISCSI_HEADER_LENGTH = 48;
// Largest data segment a 24-bit DataSegmentLength can describe plus one; the
// record refuses anything longer.
inline constexpr uint32_t QEVFS_ISCSI_MAX_DATA_SEGMENT = 16777216;
inline constexpr uint32_t QEVFS_ISCSI_RESERVED_TAG = 0xFFFFFFFFu;
// Transfer deadline used when a caller passes 0 ms.
inline constexpr uint32_t QEVFS_ISCSI_DEFAULT_TIMEOUT_MS = 120000;

// Opcodes (low 6 bits of byte 0).
inline constexpr uint8_t QEVFS_ISCSI_OP_NOP_OUT = 0x00;
inline constexpr uint8_t QEVFS_ISCSI_OP_SCSI_COMMAND = 0x01;
inline constexpr uint8_t QEVFS_ISCSI_OP_LOGIN_REQUEST = 0x03;
inline constexpr uint8_t QEVFS_ISCSI_OP_TEXT_REQUEST = 0x04;
inline constexpr uint8_t QEVFS_ISCSI_OP_DATA_OUT = 0x05;
inline constexpr uint8_t QEVFS_ISCSI_OP_LOGOUT_REQUEST = 0x06;
inline constexpr uint8_t QEVFS_ISCSI_OP_NOP_IN = 0x20;
inline constexpr uint8_t QEVFS_ISCSI_OP_SCSI_RESPONSE = 0x21;
inline constexpr uint8_t QEVFS_ISCSI_OP_LOGIN_RESPONSE = 0x23;
inline constexpr uint8_t QEVFS_ISCSI_OP_TEXT_RESPONSE = 0x24;
inline constexpr uint8_t QEVFS_ISCSI_OP_DATA_IN = 0x25;
inline constexpr uint8_t QEVFS_ISCSI_OP_LOGOUT_RESPONSE = 0x26;
inline constexpr uint8_t QEVFS_ISCSI_OP_R2T = 0x31;
inline constexpr uint8_t QEVFS_ISCSI_OP_ASYNC_MESSAGE = 0x32;
inline constexpr uint8_t QEVFS_ISCSI_OP_REJECT = 0x3F;

inline constexpr uint8_t QEVFS_ISCSI_OPCODE_MASK = 0x3F;
inline constexpr uint8_t QEVFS_ISCSI_IMMEDIATE = 0x40;   // byte 0
inline constexpr uint8_t QEVFS_ISCSI_FLAG_FINAL = 0x80;  // byte 1
// SCSI Command flags (byte 1).
inline constexpr uint8_t QEVFS_ISCSI_FLAG_READ = 0x40;
inline constexpr uint8_t QEVFS_ISCSI_FLAG_WRITE = 0x20;
inline constexpr uint8_t QEVFS_ISCSI_ATTR_SIMPLE = 0x01;
// Data-In status present (byte 1).
inline constexpr uint8_t QEVFS_ISCSI_FLAG_STATUS = 0x01;
// Login (byte 1): Transit, CSG in bits 3-2, NSG in bits 1-0.
inline constexpr uint8_t QEVFS_ISCSI_FLAG_TRANSIT = 0x80;

// Byte offsets of header fields.
inline constexpr uint32_t QEVFS_ISCSI_OFF_OPCODE = 0;
inline constexpr uint32_t QEVFS_ISCSI_OFF_FLAGS = 1;
inline constexpr uint32_t QEVFS_ISCSI_OFF_RESPONSE = 2;  // SCSI Response, Logout Response
inline constexpr uint32_t QEVFS_ISCSI_OFF_STATUS = 3;    // SCSI Response, Data-In
inline constexpr uint32_t QEVFS_ISCSI_OFF_AHS_LENGTH = 4;
inline constexpr uint32_t QEVFS_ISCSI_OFF_DATA_LENGTH = 5;  // 24-bit
// LUN, 8 bytes; in Login PDUs ISID (8-13) and TSIH (14-15).
inline constexpr uint32_t QEVFS_ISCSI_OFF_LUN = 8;
inline constexpr uint32_t QEVFS_ISCSI_OFF_ISID = 8;
inline constexpr uint32_t QEVFS_ISCSI_OFF_TSIH = 14;
inline constexpr uint32_t QEVFS_ISCSI_OFF_ITT = 16;
// Target Transfer Tag; also Expected Data Transfer Length, Login CID (16-bit).
inline constexpr uint32_t QEVFS_ISCSI_OFF_TTT = 20;
inline constexpr uint32_t QEVFS_ISCSI_OFF_EXPECTED_LENGTH = 20;
inline constexpr uint32_t QEVFS_ISCSI_OFF_CMDSN = 24;  // requests; StatSN in responses
inline constexpr uint32_t QEVFS_ISCSI_OFF_STATSN = 24;
inline constexpr uint32_t QEVFS_ISCSI_OFF_EXPSTATSN = 28;  // requests; ExpCmdSN in responses
inline constexpr uint32_t QEVFS_ISCSI_OFF_EXPCMDSN = 28;
inline constexpr uint32_t QEVFS_ISCSI_OFF_MAXCMDSN = 32;
inline constexpr uint32_t QEVFS_ISCSI_OFF_CDB = 32;           // SCSI Command: 16 bytes
inline constexpr uint32_t QEVFS_ISCSI_OFF_STATUS_CLASS = 36;  // Login Response; 37 = Status-Detail
inline constexpr uint32_t QEVFS_ISCSI_OFF_DATASN = 36;        // Data-Out, Data-In; R2TSN in R2T
inline constexpr uint32_t QEVFS_ISCSI_OFF_R2TSN = 36;
inline constexpr uint32_t QEVFS_ISCSI_OFF_BUFFER_OFFSET = 40;
inline constexpr uint32_t QEVFS_ISCSI_OFF_DESIRED_LENGTH = 44;  // R2T

struct qevfs_iscsi_pdu {
    uint8_t header[QEVFS_ISCSI_HEADER_LENGTH];
    uint8_t *data;         // owned (malloc); NULL when empty
    uint32_t data_length;  // always equals the header's DataSegmentLength
};

// Zeroes the record (NULL ignored). A zeroed record needs no release.
void qevfs_iscsi_pdu_init(qevfs_iscsi_pdu *pdu);
// Frees the data segment and zeroes the record (NULL ignored).
void qevfs_iscsi_pdu_release(qevfs_iscsi_pdu *pdu);
// Copies `length` bytes into a new data segment, replacing the old one, and
// sets DataSegmentLength. Length 0 clears the data. EINVAL for a NULL pdu, a
// length above QEVFS_ISCSI_MAX_DATA_SEGMENT or NULL bytes with a length; ENOMEM.
int qevfs_iscsi_pdu_set_data(qevfs_iscsi_pdu *pdu, const void *bytes, uint32_t length);

// The 24-bit big-endian numbers of the header (DataSegmentLength). Other
// header fields use the big-endian helpers of lib/byte_order.h.
inline uint32_t qevfs_iscsi_get_u24(const uint8_t *bytes) {
    return get_be24(bytes);
}
inline void qevfs_iscsi_set_u24(uint8_t *bytes, uint32_t value) {
    put_be24(bytes, value);
}

// Header accessors of a PDU.
inline uint8_t qevfs_iscsi_pdu_opcode(const qevfs_iscsi_pdu *pdu) {
    return pdu->header[QEVFS_ISCSI_OFF_OPCODE] & QEVFS_ISCSI_OPCODE_MASK;
}
inline uint8_t qevfs_iscsi_pdu_flags(const qevfs_iscsi_pdu *pdu) {
    return pdu->header[QEVFS_ISCSI_OFF_FLAGS];
}
inline uint32_t qevfs_iscsi_pdu_u32(const qevfs_iscsi_pdu *pdu, uint32_t offset) {
    return get_be32(pdu->header + offset);
}
inline void qevfs_iscsi_pdu_set_u32(qevfs_iscsi_pdu *pdu, uint32_t offset, uint32_t value) {
    put_be32(pdu->header + offset, value);
}
inline uint32_t qevfs_iscsi_pdu_itt(const qevfs_iscsi_pdu *pdu) {
    return qevfs_iscsi_pdu_u32(pdu, QEVFS_ISCSI_OFF_ITT);
}

// Writes a 16-bit logical unit number into bytes 8-15: LUNs below 256 in the
// peripheral form (byte 8 = 0, byte 9 = LUN), larger ones in flat-space form
// (0x40 | LUN >> 8 in byte 8) so that the target sees the unit that was asked
// for. EINVAL for a LUN above 16383, which no single-level form can carry.
int qevfs_iscsi_encode_lun(uint8_t out[8], uint16_t lun);

// Builders. Each zeroes the header and any old data of `pdu`, then fills the
// PDU exactly as the initiator sends it; data is copied. 0, EINVAL or ENOMEM.
//
// NOP-Out ping: immediate, Final, ITT, TTT 0xFFFFFFFF, LUN 0.
int qevfs_iscsi_build_nop_out_ping(qevfs_iscsi_pdu *pdu, uint32_t itt, uint32_t cmdsn,
                                   uint32_t expstatsn);
// NOP-Out answering a target's NOP-In ping: LUN, TTT and data echoed from
// `nop_in`, ITT 0xFFFFFFFF, immediate.
int qevfs_iscsi_build_nop_out_answer(qevfs_iscsi_pdu *pdu, const qevfs_iscsi_pdu *nop_in,
                                     uint32_t cmdsn, uint32_t expstatsn);
// NOP-In form answering a received opcode 0x00: bytes 8-19 and data echoed,
// TTT 0xFFFFFFFF, StatSN 0, the session's ExpCmdSN and MaxCmdSN.
int qevfs_iscsi_build_nop_in_answer(qevfs_iscsi_pdu *pdu, const qevfs_iscsi_pdu *nop_out,
                                    uint32_t expcmdsn, uint32_t maxcmdsn);
// SCSI Command: Final | (READ or WRITE by `flags`) | simple attribute; `flags`
// is QEVFS_ISCSI_FLAG_READ, QEVFS_ISCSI_FLAG_WRITE or 0. cdb is 16 bytes;
// immediate data may be NULL with length 0. EINVAL for an unencodable LUN.
int qevfs_iscsi_build_scsi_command(qevfs_iscsi_pdu *pdu, uint8_t flags, uint16_t lun, uint32_t itt,
                                   uint32_t expected_length, uint32_t cmdsn, uint32_t expstatsn,
                                   const uint8_t cdb[16], const void *immediate,
                                   uint32_t immediate_length);
// SCSI Data-Out: Final when `final`; LUN, ITT of the command, TTT copied from
// the R2T, DataSN, Buffer Offset; data copied. To send straight from the
// caller's buffer, build with data NULL and length 0, set DataSegmentLength
// with qevfs_iscsi_set_u24 and use qevfs_iscsi_send_header_and_data.
int qevfs_iscsi_build_data_out(qevfs_iscsi_pdu *pdu, bool final, uint16_t lun, uint32_t itt,
                               uint32_t ttt, uint32_t expstatsn, uint32_t datasn,
                               uint32_t buffer_offset, const void *data, uint32_t length);
// Login Request: immediate; flags = Transit | CSG << 2 | NSG; ISID, TSIH, ITT,
// CID 0, CmdSN, ExpStatSN; data = text (may be NULL with length 0).
int qevfs_iscsi_build_login_request(qevfs_iscsi_pdu *pdu, uint8_t flags, const uint8_t isid[6],
                                    uint16_t tsih, uint32_t itt, uint32_t cmdsn, uint32_t expstatsn,
                                    const void *text, uint32_t text_length);
// Text Request: Final, ITT, TTT 0xFFFFFFFF, CmdSN, ExpStatSN, data = text.
int qevfs_iscsi_build_text_request(qevfs_iscsi_pdu *pdu, uint32_t itt, uint32_t cmdsn,
                                   uint32_t expstatsn, const void *text, uint32_t text_length);
// Logout Request: immediate, Final, reason 0 (close the session).
int qevfs_iscsi_build_logout_request(qevfs_iscsi_pdu *pdu, uint32_t itt, uint32_t cmdsn,
                                     uint32_t expstatsn);

// Blocking transfer on a blocking socket (see the file comment). The receive
// frees the PDU's old data and zeroes it first; a non-zero TotalAHSLength gives
// EPROTO. On any receive failure the PDU holds no data segment (blocking: the
// header is zeroed too). EINVAL for a send whose data_length differs from the
// header's DataSegmentLength.
int qevfs_iscsi_send_pdu(int fd, const qevfs_iscsi_pdu *pdu);
int qevfs_iscsi_recv_pdu(int fd, qevfs_iscsi_pdu *pdu);

// Awaiting transfer: only in a coroutine of `loop`, on a non-blocking socket.
// ms is the deadline of the whole PDU; 0 means QEVFS_ISCSI_DEFAULT_TIMEOUT_MS.
// EINVAL for a NULL loop or pdu. A peer that closes logs the transport event
// "write closed" (EPIPE) or "read closed" (ECONNRESET).
int qevfs_iscsi_send_pdu_await_timeout(qevfs_mount_loop *loop, int fd, const qevfs_iscsi_pdu *pdu,
                                       uint32_t ms);
int qevfs_iscsi_recv_pdu_await_timeout(qevfs_mount_loop *loop, int fd, qevfs_iscsi_pdu *pdu,
                                       uint32_t ms);
int qevfs_iscsi_send_pdu_await(qevfs_mount_loop *loop, int fd, const qevfs_iscsi_pdu *pdu);
int qevfs_iscsi_recv_pdu_await(qevfs_mount_loop *loop, int fd, qevfs_iscsi_pdu *pdu);

// Sends `header` (48 bytes, its DataSegmentLength = length) followed by `length`
// bytes borrowed from `data` and the padding, in one sendmsg per attempt, with
// no copy of the data. For Data-Out bursts straight from the caller's buffer.
// loop NULL: blocking socket. Same results as the sends above.
int qevfs_iscsi_send_header_and_data(qevfs_mount_loop *loop, int fd, const uint8_t *header,
                                     const void *data, uint32_t length, uint32_t ms);

// Split receive, for callers that place a data segment themselves (Data-In
// straight into the caller's buffer). qevfs_iscsi_recv_header frees the PDU's
// old data, zeroes it and reads only the 48-byte header (EPROTO for a non-zero
// TotalAHSLength); the caller must then consume exactly DataSegmentLength
// bytes plus padding with qevfs_iscsi_recv_data (into pdu->data) or
// qevfs_iscsi_recv_data_into (into `dest`, which holds at least `length`
// bytes; NULL dest discards). loop NULL: blocking socket. ms as above, per call.
int qevfs_iscsi_recv_header(qevfs_mount_loop *loop, int fd, qevfs_iscsi_pdu *pdu, uint32_t ms);
int qevfs_iscsi_recv_data(qevfs_mount_loop *loop, int fd, qevfs_iscsi_pdu *pdu, uint32_t ms);
int qevfs_iscsi_recv_data_into(qevfs_mount_loop *loop, int fd, void *dest, uint32_t length,
                               uint32_t ms);
