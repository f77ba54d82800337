/*
 * Turns PDU records into bytes on a socket and back, and fills the records for each request the
 * initiator sends. Each builder first resets the record through start_header, then writes
 * big-endian header fields and copies any data segment through qevfs_iscsi_pdu_set_data. A send
 * puts the header, the data and the zero padding into three iovecs and hands them to send_all. A
 * receive reads the 48-byte header, then the data segment and its padding; the split receive
 * functions expose these two halves, which callers must use in that order. The blocking and the
 * awaiting forms share these helpers: a NULL loop means a blocking socket whose deadline is never
 * read, while a loop lets EAGAIN park the coroutine until one deadline fixed for the whole PDU.
 */
#include "iscsi/iscsi_pdu.h"

#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include "iscsi/iscsi_pal.h"
#include "runtime/mount_loop.h"

namespace {

// Read-only source of the up to 3 padding bytes sent as the third iovec of every PDU.
constexpr uint8_t ZERO_PAD[4] = {0, 0, 0, 0};

// Gives the bytes needed to round length up to a multiple of 4: length 5 gives (4 - 1) & 3 = 3,
// and length 8 gives (4 - 0) & 3 = 0, so the final mask turns a would-be 4 into 0.
uint32_t pad_length(uint32_t length) {
    return (4 - (length & 3)) & 3;
}

// Gives an absolute deadline on the mount loop's millisecond clock; ms 0 means the 120000 ms
// default, so a caller can never ask for a zero wait.
uint64_t deadline_after(uint32_t ms) {
    return qevfs_mount_loop_now_ms() + (ms == 0 ? QEVFS_ISCSI_DEFAULT_TIMEOUT_MS : ms);
}

// Callers pass 0 as the fallback and treat a 0 result as a failure that left no errno behind.
int last_error_or(int fallback) {
    int err = static_cast<int>(qevfs_iscsi_pal_last_error());
    return err != 0 ? err : fallback;
}

// Parks the coroutine until fd is ready in `filter` direction or the deadline
// passes.
int wait_ready(qevfs_mount_loop *loop, int fd, int16_t filter, uint64_t deadline) {
    // The direction string is used only in the log line.
    const char *direction = filter == QEVFS_MOUNT_LOOP_READ ? "read" : "write";
    uint64_t now = qevfs_mount_loop_now_ms();
    int err;
    // A deadline that has already passed fails at once without parking, and only the time left is
    // passed to the wait, so retries within one PDU never extend its overall deadline. Every
    // failure, cancellation included, is logged.
    if (now >= deadline) {
        err = ETIMEDOUT;
    } else if (filter == QEVFS_MOUNT_LOOP_READ) {
        err = qevfs_mount_loop_wait_read_timeout(loop, fd, deadline - now);
    } else {
        err = qevfs_mount_loop_wait_write_timeout(loop, fd, deadline - now);
    }
    if (err != 0) {
        qevfs_iscsi_log_transport("wait failed", fd, direction, err);
    }
    return err;
}

// Sends every byte of the iovec array, one sendmsg per attempt. loop NULL: the
// socket blocks (an expired send time-out gives EAGAIN).
int send_all(qevfs_mount_loop *loop, int fd, iovec *iov, int count, uint64_t deadline) {
    while (count > 0) {
        // Empty entries are skipped before any call: a PDU with no data has both the data and the
        // padding entry at length 0, so count reaches 0 right after the header is sent.
        if (iov->iov_len == 0) {
            iov++;
            count--;
            continue;
        }
        ptrdiff_t n = qevfs_iscsi_pal_sendv(fd, iov, count);
        if (n > 0) {
            size_t left = static_cast<size_t>(n);
            // Skips every entry the kernel took in full, then trims the partly sent one: with
            // lengths 48, 10 and 2 and n = 52, the header goes, left is 4, and the data entry
            // becomes base + 4, length 6.
            while (count > 0 && left >= iov->iov_len) {
                left -= iov->iov_len;
                iov++;
                count--;
            }
            // The iovec array is edited in place, so callers pass a scratch array built for this
            // one send.
            if (count > 0) {
                iov->iov_base = static_cast<uint8_t *>(iov->iov_base) + left;
                iov->iov_len -= left;
            }
            continue;
        }
        // A send that moved no bytes is taken as the peer having closed.
        if (n == 0) {
            qevfs_iscsi_log_transport("write closed", fd, "write", EPIPE);
            return EPIPE;
        }
        int err = last_error_or(0);
        // An interrupted call is retried without touching the deadline.
        if (err == EINTR) {
            continue;
        }
        // Only with a loop does EAGAIN park for writability; without one it falls through to
        // return err, so an expired send time-out on a blocking socket surfaces as EAGAIN.
        if ((err == EAGAIN || err == EWOULDBLOCK) && loop != nullptr) {
            int w = wait_ready(loop, fd, QEVFS_MOUNT_LOOP_WRITE, deadline);
            if (w != 0) {
                return w;
            }
            continue;
        }
        // A negative result with no errno gives EIO when awaiting and EPIPE when blocking.
        if (err == 0) {
            return loop != nullptr ? EIO : EPIPE;
        }
        return err;
    }
    return 0;
}

// Receives exactly `length` bytes; dest NULL discards them.
int recv_exact(qevfs_mount_loop *loop, int fd, void *dest, size_t length, uint64_t deadline) {
    // Discarded bytes land here.
    uint8_t scratch[4096];
    size_t done = 0;
    while (done < length) {
        // With a destination, bytes go straight to the caller's buffer at offset done. Discards
        // reuse the scratch buffer from its start and read at most 4096 bytes per call, so 3
        // padding bytes take one read.
        uint8_t *at = dest != nullptr ? static_cast<uint8_t *>(dest) + done : scratch;
        size_t want = length - done;
        if (dest == nullptr && want > sizeof(scratch)) {
            want = sizeof(scratch);
        }
        ptrdiff_t n = qevfs_iscsi_pal_recv(fd, at, want);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        // An orderly close in the middle of a PDU is reported as ECONNRESET.
        if (n == 0) {
            qevfs_iscsi_log_transport("read closed", fd, "read", ECONNRESET);
            return ECONNRESET;
        }
        int err = last_error_or(0);
        if (err == EINTR) {
            continue;
        }
        // Same retry and park rules as send_all: without a loop, EAGAIN from an expired receive
        // time-out is returned as is.
        if ((err == EAGAIN || err == EWOULDBLOCK) && loop != nullptr) {
            int w = wait_ready(loop, fd, QEVFS_MOUNT_LOOP_READ, deadline);
            if (w != 0) {
                return w;
            }
            continue;
        }
        if (err == 0) {
            return EIO;
        }
        return err;
    }
    return 0;
}

int send_pdu_common(qevfs_mount_loop *loop, int fd, const uint8_t *header, const void *data,
                    uint32_t length, uint64_t deadline) {
    // Refuses a record whose data_length disagrees with the 24-bit header field, and a NULL data
    // pointer with a non-zero length, before anything is written to the socket.
    if (qevfs_iscsi_get_u24(header + QEVFS_ISCSI_OFF_DATA_LENGTH) != length ||
        (data == nullptr && length != 0)) {
        return EINVAL;
    }
    // One iovec for each wire part. The const_casts are needed only because iovec's base is
    // non-const; a send reads these bytes and never writes them.
    iovec iov[3];
    iov[0].iov_base = const_cast<uint8_t *>(header);
    iov[0].iov_len = QEVFS_ISCSI_HEADER_LENGTH;
    iov[1].iov_base = const_cast<void *>(data);
    iov[1].iov_len = length;
    iov[2].iov_base = const_cast<uint8_t *>(ZERO_PAD);
    iov[2].iov_len = pad_length(length);
    return send_all(loop, fd, iov, 3, deadline);
}

int recv_header_common(qevfs_mount_loop *loop, int fd, qevfs_iscsi_pdu *pdu, uint64_t deadline) {
    // Releasing first frees any data the record held, so a record can be reused for receive after
    // receive without leaking.
    qevfs_iscsi_pdu_release(pdu);
    int err = recv_exact(loop, fd, pdu->header, QEVFS_ISCSI_HEADER_LENGTH, deadline);
    // TotalAHSLength must be 0: the AHS bytes that would follow the header are never read, so
    // accepting one would misframe every later read.
    if (err == 0 && pdu->header[QEVFS_ISCSI_OFF_AHS_LENGTH] != 0) {
        err = EPROTO;
    }
    // After a failure the whole record, header included, is zeroed again.
    if (err != 0) {
        qevfs_iscsi_pdu_init(pdu);
    }
    return err;
}

int recv_data_common(qevfs_mount_loop *loop, int fd, qevfs_iscsi_pdu *pdu, uint64_t deadline) {
    // The length comes from the header read just before. With 5 bytes, 5 are allocated and read,
    // then 3 padding bytes are discarded.
    uint32_t length = qevfs_iscsi_get_u24(pdu->header + QEVFS_ISCSI_OFF_DATA_LENGTH);
    int err = 0;
    // A zero length allocates nothing and leaves data NULL; pad_length(0) is 0, so the discard
    // reads nothing either.
    if (length != 0) {
        pdu->data = static_cast<uint8_t *>(qevfs_iscsi_pal_alloc(length));
        if (pdu->data == nullptr) {
            err = ENOMEM;
        } else {
            // data_length is set before the read, so the release on failure frees the buffer while
            // the record is still consistent.
            pdu->data_length = length;
            err = recv_exact(loop, fd, pdu->data, length, deadline);
        }
    }
    if (err == 0) {
        err = recv_exact(loop, fd, nullptr, pad_length(length), deadline);
    }
    // On failure the data buffer is freed and the header is zeroed too, by the release.
    if (err != 0) {
        qevfs_iscsi_pdu_release(pdu);
    }
    return err;
}

int recv_pdu_common(qevfs_mount_loop *loop, int fd, qevfs_iscsi_pdu *pdu, uint64_t deadline) {
    // The data phase runs only after a good header.
    int err = recv_header_common(loop, fd, pdu, deadline);
    if (err == 0) {
        err = recv_data_common(loop, fd, pdu, deadline);
    }
    return err;
}

void start_header(qevfs_iscsi_pdu *pdu, uint8_t opcode, uint8_t flags) {
    // The release frees the old data and zeroes all 48 header bytes, so any field a builder leaves
    // unwritten is sent as 0, such as the LUN of a ping or the StatSN of a NOP-In answer.
    qevfs_iscsi_pdu_release(pdu);
    pdu->header[QEVFS_ISCSI_OFF_OPCODE] = opcode;
    pdu->header[QEVFS_ISCSI_OFF_FLAGS] = flags;
}

}  // namespace

void qevfs_iscsi_pdu_init(qevfs_iscsi_pdu *pdu) {
    if (pdu != nullptr) {
        // Zeroing drops any data pointer without freeing it, so this is for fresh records; records
        // that may hold data go through qevfs_iscsi_pdu_release.
        memset(pdu, 0, sizeof(*pdu));
    }
}

void qevfs_iscsi_pdu_release(qevfs_iscsi_pdu *pdu) {
    if (pdu != nullptr) {
        qevfs_iscsi_pal_free(pdu->data);
        memset(pdu, 0, sizeof(*pdu));
    }
}

// The new copy is made before the old buffer is freed, so ENOMEM and EINVAL leave the record
// unchanged.
int qevfs_iscsi_pdu_set_data(qevfs_iscsi_pdu *pdu, const void *bytes, uint32_t length) {
    if (pdu == nullptr || length > QEVFS_ISCSI_MAX_DATA_SEGMENT ||
        (bytes == nullptr && length != 0)) {
        return EINVAL;
    }
    uint8_t *copy = nullptr;
    if (length != 0) {
        copy = static_cast<uint8_t *>(qevfs_iscsi_pal_alloc(length));
        if (copy == nullptr) {
            return ENOMEM;
        }
        memcpy(copy, bytes, length);
    }
    qevfs_iscsi_pal_free(pdu->data);
    pdu->data = copy;
    pdu->data_length = length;
    // The 24-bit field cannot hold 16777216 itself: such a record can never be
    // sent (the send refuses the length mismatch).
    qevfs_iscsi_set_u24(pdu->header + QEVFS_ISCSI_OFF_DATA_LENGTH, length);
    return 0;
}

int qevfs_iscsi_encode_lun(uint8_t out[8], uint16_t lun) {
    // 0x3FFF is the largest value whose high byte still fits in the 6 bits beside the 0x40 form
    // marker.
    if (lun > 0x3FFF) {
        return EINVAL;
    }
    memset(out, 0, 8);
    // For example, LUN 5 gives bytes 00 05, and LUN 300 (0x12C) gives 0x41 0x2C.
    if (lun < 256) {
        out[1] = static_cast<uint8_t>(lun);
    } else {
        out[0] = static_cast<uint8_t>(0x40 | (lun >> 8));
        out[1] = static_cast<uint8_t>(lun & 0xFF);
    }
    return 0;
}

int qevfs_iscsi_build_nop_out_ping(qevfs_iscsi_pdu *pdu, uint32_t itt, uint32_t cmdsn,
                                   uint32_t expstatsn) {
    if (pdu == nullptr) {
        return EINVAL;
    }
    // The immediate bit shares byte 0 with the opcode.
    start_header(pdu, QEVFS_ISCSI_IMMEDIATE | QEVFS_ISCSI_OP_NOP_OUT, QEVFS_ISCSI_FLAG_FINAL);
    qevfs_iscsi_pdu_set_u32(pdu, QEVFS_ISCSI_OFF_ITT, itt);
    qevfs_iscsi_pdu_set_u32(pdu, QEVFS_ISCSI_OFF_TTT, QEVFS_ISCSI_RESERVED_TAG);
    qevfs_iscsi_pdu_set_u32(pdu, QEVFS_ISCSI_OFF_CMDSN, cmdsn);
    qevfs_iscsi_pdu_set_u32(pdu, QEVFS_ISCSI_OFF_EXPSTATSN, expstatsn);
    return 0;
}

int qevfs_iscsi_build_nop_out_answer(qevfs_iscsi_pdu *pdu, const qevfs_iscsi_pdu *nop_in,
                                     uint32_t cmdsn, uint32_t expstatsn) {
    // The same record for both is refused because start_header would free and zero the source
    // before its LUN, TTT and data are copied.
    if (pdu == nullptr || nop_in == nullptr || pdu == nop_in) {
        return EINVAL;
    }
    start_header(pdu, QEVFS_ISCSI_IMMEDIATE | QEVFS_ISCSI_OP_NOP_OUT, QEVFS_ISCSI_FLAG_FINAL);
    // The 8 LUN bytes are echoed unchanged, whatever form the target used.
    memcpy(pdu->header + QEVFS_ISCSI_OFF_LUN, nop_in->header + QEVFS_ISCSI_OFF_LUN, 8);
    qevfs_iscsi_pdu_set_u32(pdu, QEVFS_ISCSI_OFF_ITT, QEVFS_ISCSI_RESERVED_TAG);
    qevfs_iscsi_pdu_set_u32(pdu, QEVFS_ISCSI_OFF_TTT,
                            qevfs_iscsi_pdu_u32(nop_in, QEVFS_ISCSI_OFF_TTT));
    qevfs_iscsi_pdu_set_u32(pdu, QEVFS_ISCSI_OFF_CMDSN, cmdsn);
    qevfs_iscsi_pdu_set_u32(pdu, QEVFS_ISCSI_OFF_EXPSTATSN, expstatsn);
    // The ping's data is copied, not borrowed, so nop_in can be released afterwards.
    return qevfs_iscsi_pdu_set_data(pdu, nop_in->data, nop_in->data_length);
}

int qevfs_iscsi_build_nop_in_answer(qevfs_iscsi_pdu *pdu, const qevfs_iscsi_pdu *nop_out,
                                    uint32_t expcmdsn, uint32_t maxcmdsn) {
    // The same record for both is refused for the same reason as in the NOP-Out answer.
    if (pdu == nullptr || nop_out == nullptr || pdu == nop_out) {
        return EINVAL;
    }
    start_header(pdu, QEVFS_ISCSI_OP_NOP_IN, QEVFS_ISCSI_FLAG_FINAL);
    // 12 bytes cover the LUN and the ITT (bytes 8-19); StatSN stays 0 from start_header.
    memcpy(pdu->header + QEVFS_ISCSI_OFF_LUN, nop_out->header + QEVFS_ISCSI_OFF_LUN, 12);
    qevfs_iscsi_pdu_set_u32(pdu, QEVFS_ISCSI_OFF_TTT, QEVFS_ISCSI_RESERVED_TAG);
    qevfs_iscsi_pdu_set_u32(pdu, QEVFS_ISCSI_OFF_EXPCMDSN, expcmdsn);
    qevfs_iscsi_pdu_set_u32(pdu, QEVFS_ISCSI_OFF_MAXCMDSN, maxcmdsn);
    return qevfs_iscsi_pdu_set_data(pdu, nop_out->data, nop_out->data_length);
}

int qevfs_iscsi_build_scsi_command(qevfs_iscsi_pdu *pdu, uint8_t flags, uint16_t lun, uint32_t itt,
                                   uint32_t expected_length, uint32_t cmdsn, uint32_t expstatsn,
                                   const uint8_t cdb[16], const void *immediate,
                                   uint32_t immediate_length) {
    // Only the READ and WRITE bits may be passed: FINAL passed in here gives EINVAL, because the
    // builder adds FINAL and the simple attribute itself.
    if (pdu == nullptr || cdb == nullptr ||
        (flags & ~(QEVFS_ISCSI_FLAG_READ | QEVFS_ISCSI_FLAG_WRITE)) != 0) {
        return EINVAL;
    }
    start_header(pdu, QEVFS_ISCSI_OP_SCSI_COMMAND,
                 static_cast<uint8_t>(QEVFS_ISCSI_FLAG_FINAL | flags | QEVFS_ISCSI_ATTR_SIMPLE));
    // The LUN is encoded after start_header, so on EINVAL the record has already been reset and
    // holds no old data.
    int err = qevfs_iscsi_encode_lun(pdu->header + QEVFS_ISCSI_OFF_LUN, lun);
    if (err != 0) {
        return err;
    }
    qevfs_iscsi_pdu_set_u32(pdu, QEVFS_ISCSI_OFF_ITT, itt);
    qevfs_iscsi_pdu_set_u32(pdu, QEVFS_ISCSI_OFF_EXPECTED_LENGTH, expected_length);
    qevfs_iscsi_pdu_set_u32(pdu, QEVFS_ISCSI_OFF_CMDSN, cmdsn);
    qevfs_iscsi_pdu_set_u32(pdu, QEVFS_ISCSI_OFF_EXPSTATSN, expstatsn);
    // The CDB fills header bytes 32-47.
    memcpy(pdu->header + QEVFS_ISCSI_OFF_CDB, cdb, 16);
    return qevfs_iscsi_pdu_set_data(pdu, immediate, immediate_length);
}

int qevfs_iscsi_build_data_out(qevfs_iscsi_pdu *pdu, bool final, uint16_t lun, uint32_t itt,
                               uint32_t ttt, uint32_t expstatsn, uint32_t datasn,
                               uint32_t buffer_offset, const void *data, uint32_t length) {
    if (pdu == nullptr) {
        return EINVAL;
    }
    // No task attribute here: the flags byte is FINAL or 0.
    start_header(pdu, QEVFS_ISCSI_OP_DATA_OUT, final ? QEVFS_ISCSI_FLAG_FINAL : 0);
    int err = qevfs_iscsi_encode_lun(pdu->header + QEVFS_ISCSI_OFF_LUN, lun);
    if (err != 0) {
        return err;
    }
    qevfs_iscsi_pdu_set_u32(pdu, QEVFS_ISCSI_OFF_ITT, itt);
    qevfs_iscsi_pdu_set_u32(pdu, QEVFS_ISCSI_OFF_TTT, ttt);
    qevfs_iscsi_pdu_set_u32(pdu, QEVFS_ISCSI_OFF_EXPSTATSN, expstatsn);
    qevfs_iscsi_pdu_set_u32(pdu, QEVFS_ISCSI_OFF_DATASN, datasn);
    qevfs_iscsi_pdu_set_u32(pdu, QEVFS_ISCSI_OFF_BUFFER_OFFSET, buffer_offset);
    return qevfs_iscsi_pdu_set_data(pdu, data, length);
}

int qevfs_iscsi_build_login_request(qevfs_iscsi_pdu *pdu, uint8_t flags, const uint8_t isid[6],
                                    uint16_t tsih, uint32_t itt, uint32_t cmdsn, uint32_t expstatsn,
                                    const void *text, uint32_t text_length) {
    if (pdu == nullptr || isid == nullptr) {
        return EINVAL;
    }
    // The flags are taken as given by the caller; the CID at bytes 20-21 stays 0 from
    // start_header.
    start_header(pdu, QEVFS_ISCSI_IMMEDIATE | QEVFS_ISCSI_OP_LOGIN_REQUEST, flags);
    memcpy(pdu->header + QEVFS_ISCSI_OFF_ISID, isid, 6);
    // The TSIH is written big-endian at bytes 14-15, right after the ISID.
    put_be16(pdu->header + QEVFS_ISCSI_OFF_TSIH, tsih);
    qevfs_iscsi_pdu_set_u32(pdu, QEVFS_ISCSI_OFF_ITT, itt);
    qevfs_iscsi_pdu_set_u32(pdu, QEVFS_ISCSI_OFF_CMDSN, cmdsn);
    qevfs_iscsi_pdu_set_u32(pdu, QEVFS_ISCSI_OFF_EXPSTATSN, expstatsn);
    return qevfs_iscsi_pdu_set_data(pdu, text, text_length);
}

int qevfs_iscsi_build_text_request(qevfs_iscsi_pdu *pdu, uint32_t itt, uint32_t cmdsn,
                                   uint32_t expstatsn, const void *text, uint32_t text_length) {
    if (pdu == nullptr) {
        return EINVAL;
    }
    // Final is always set, so a request is never split across several Text PDUs.
    start_header(pdu, QEVFS_ISCSI_OP_TEXT_REQUEST, QEVFS_ISCSI_FLAG_FINAL);
    qevfs_iscsi_pdu_set_u32(pdu, QEVFS_ISCSI_OFF_ITT, itt);
    qevfs_iscsi_pdu_set_u32(pdu, QEVFS_ISCSI_OFF_TTT, QEVFS_ISCSI_RESERVED_TAG);
    qevfs_iscsi_pdu_set_u32(pdu, QEVFS_ISCSI_OFF_CMDSN, cmdsn);
    qevfs_iscsi_pdu_set_u32(pdu, QEVFS_ISCSI_OFF_EXPSTATSN, expstatsn);
    return qevfs_iscsi_pdu_set_data(pdu, text, text_length);
}

int qevfs_iscsi_build_logout_request(qevfs_iscsi_pdu *pdu, uint32_t itt, uint32_t cmdsn,
                                     uint32_t expstatsn) {
    if (pdu == nullptr) {
        return EINVAL;
    }
    // Byte 1 holds only FINAL, so the reason code in its low bits stays 0.
    start_header(pdu, QEVFS_ISCSI_IMMEDIATE | QEVFS_ISCSI_OP_LOGOUT_REQUEST,
                 QEVFS_ISCSI_FLAG_FINAL);
    qevfs_iscsi_pdu_set_u32(pdu, QEVFS_ISCSI_OFF_ITT, itt);
    qevfs_iscsi_pdu_set_u32(pdu, QEVFS_ISCSI_OFF_CMDSN, cmdsn);
    qevfs_iscsi_pdu_set_u32(pdu, QEVFS_ISCSI_OFF_EXPSTATSN, expstatsn);
    return 0;
}

int qevfs_iscsi_send_pdu(int fd, const qevfs_iscsi_pdu *pdu) {
    if (pdu == nullptr) {
        return EINVAL;
    }
    // Blocking form: with no loop the deadline 0 is never read, since wait_ready is reached only
    // with a loop.
    return send_pdu_common(nullptr, fd, pdu->header, pdu->data, pdu->data_length, 0);
}

int qevfs_iscsi_recv_pdu(int fd, qevfs_iscsi_pdu *pdu) {
    if (pdu == nullptr) {
        return EINVAL;
    }
    return recv_pdu_common(nullptr, fd, pdu, 0);
}

int qevfs_iscsi_send_pdu_await_timeout(qevfs_mount_loop *loop, int fd, const qevfs_iscsi_pdu *pdu,
                                       uint32_t ms) {
    if (loop == nullptr || pdu == nullptr) {
        return EINVAL;
    }
    // The deadline is fixed once here, so it covers the header, data and padding together.
    return send_pdu_common(loop, fd, pdu->header, pdu->data, pdu->data_length, deadline_after(ms));
}

int qevfs_iscsi_recv_pdu_await_timeout(qevfs_mount_loop *loop, int fd, qevfs_iscsi_pdu *pdu,
                                       uint32_t ms) {
    if (loop == nullptr || pdu == nullptr) {
        return EINVAL;
    }
    return recv_pdu_common(loop, fd, pdu, deadline_after(ms));
}

int qevfs_iscsi_send_pdu_await(qevfs_mount_loop *loop, int fd, const qevfs_iscsi_pdu *pdu) {
    // The default is passed explicitly; passing 0 would resolve to the same value in
    // deadline_after.
    return qevfs_iscsi_send_pdu_await_timeout(loop, fd, pdu, QEVFS_ISCSI_DEFAULT_TIMEOUT_MS);
}

int qevfs_iscsi_recv_pdu_await(qevfs_mount_loop *loop, int fd, qevfs_iscsi_pdu *pdu) {
    return qevfs_iscsi_recv_pdu_await_timeout(loop, fd, pdu, QEVFS_ISCSI_DEFAULT_TIMEOUT_MS);
}

int qevfs_iscsi_send_header_and_data(qevfs_mount_loop *loop, int fd, const uint8_t *header,
                                     const void *data, uint32_t length, uint32_t ms) {
    if (header == nullptr) {
        return EINVAL;
    }
    // Without a loop the deadline is 0 and unused.
    return send_pdu_common(loop, fd, header, data, length, loop ? deadline_after(ms) : 0);
}

int qevfs_iscsi_recv_header(qevfs_mount_loop *loop, int fd, qevfs_iscsi_pdu *pdu, uint32_t ms) {
    if (pdu == nullptr) {
        return EINVAL;
    }
    return recv_header_common(loop, fd, pdu, loop ? deadline_after(ms) : 0);
}

int qevfs_iscsi_recv_data(qevfs_mount_loop *loop, int fd, qevfs_iscsi_pdu *pdu, uint32_t ms) {
    // A record that still holds data is refused rather than overwritten; a record fresh from
    // qevfs_iscsi_recv_header always has data NULL.
    if (pdu == nullptr || pdu->data != nullptr) {
        return EINVAL;
    }
    return recv_data_common(loop, fd, pdu, loop ? deadline_after(ms) : 0);
}

int qevfs_iscsi_recv_data_into(qevfs_mount_loop *loop, int fd, void *dest, uint32_t length,
                               uint32_t ms) {
    // One deadline covers both the data read and the padding discard of this call.
    uint64_t deadline = loop ? deadline_after(ms) : 0;
    int err = recv_exact(loop, fd, dest, length, deadline);
    if (err == 0) {
        err = recv_exact(loop, fd, nullptr, pad_length(length), deadline);
    }
    return err;
}
