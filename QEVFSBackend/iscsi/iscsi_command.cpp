/*
 * Runs SCSI commands (READ CAPACITY(16), READ(16), WRITE(16)) and a ping over a logged-in iSCSI
 * session, each in an "_await" form for a mount-loop coroutine and a blocking form that runs the
 * same code on a private loop. A command flows from an entry point through run_command, which
 * builds a fresh scsi_task per attempt, to send_command (window wait, ITT, CmdSN, optional
 * immediate data) and then collect_read or collect_write. Those pull PDUs through next_task_pdu,
 * which consumes the target's own PDUs and applies each returned PDU to the session's counters.
 * The caller must hold the session for the whole exchange, since these functions read and write
 * its socket and sequence numbers directly; the blocking forms acquire and release it themselves.
 */
#include "iscsi/iscsi_command.h"

#include <cerrno>
#include <cstring>

#include "iscsi/iscsi_pal.h"
#include "iscsi/iscsi_pdu.h"
#include "iscsi/iscsi_session.h"
#include "iscsi/iscsi_sync.h"
#include "iscsi/scsi_lowlevel.h"
#include "runtime/mount_loop.h"

namespace {

// Largest byte count one command can describe (Expected Data Transfer Length).
constexpr uint64_t kMaxCommandBytes = 0xFFFFFFFFull;
// The spacing of the command window's re-checks that the wait's length is
// counted in.
constexpr uint64_t kWindowCheckMs = 100;

// RAII holder of a PDU record, released on every path.
struct pdu_holder {
    qevfs_iscsi_pdu pdu;
    // Initialised before any use so that the destructor's release acts on an initialised record on
    // every exit path, including an early failure of a build or a receive.
    pdu_holder() { qevfs_iscsi_pdu_init(&pdu); }
    ~pdu_holder() { qevfs_iscsi_pdu_release(&pdu); }
    // Copying is deleted so that one record is never released by two holders.
    pdu_holder(const pdu_holder &) = delete;
    pdu_holder &operator=(const pdu_holder &) = delete;
};

// The errno of a SCSI Response with bad status, from its data segment: what
// the sense means can depend on the command.
using sense_errno_fn = int (*)(const uint8_t *data, uint32_t length);

// One command in flight: what its PDUs are checked against.
struct scsi_task {
    qevfs_mount_loop *loop;
    qevfs_iscsi_session *session;
    uint16_t lun;
    // Initiator Task Tag, taken from the session in send_command (0 until then); every PDU
    // accepted for this task must carry it.
    uint32_t itt;
    // Bounds every Data-In offset and R2T range, and is the byte total a read must reach before
    // its status counts as success.
    uint32_t length;  // Expected Data Transfer Length
    // Chosen per command: READ CAPACITY(16) passes its own mapping, the reads and writes use the
    // default given in run_command.
    sense_errno_fn sense_errno;
    // Outcome details the retry logic needs beyond the errno.
    bool unit_attention;
};

// Usable means state 1 with an open descriptor; check_transfer and the ping report a failure as
// ENOTCONN, the READ CAPACITY entry as EINVAL.
bool session_usable(const qevfs_iscsi_session *s) {
    return s != nullptr && s->state == 1 && s->fd >= 0;
}

void log_response_error(const char *context, int error, const qevfs_iscsi_pdu *pdu,
                        uint32_t expected_itt) {
    qevfs_iscsi_log(QEVFS_LOG_ERROR,
                    "iSCSI %s error=%d opcode=%02x flags=%02x expected_itt=%u got_itt=%u "
                    "response=%u status=%u statsn=%u expcmdsn=%u maxcmdsn=%u data=%u",
                    context, error, pdu->header[QEVFS_ISCSI_OFF_OPCODE],
                    pdu->header[QEVFS_ISCSI_OFF_FLAGS], expected_itt, qevfs_iscsi_pdu_itt(pdu),
                    pdu->header[QEVFS_ISCSI_OFF_RESPONSE], pdu->header[QEVFS_ISCSI_OFF_STATUS],
                    qevfs_iscsi_pdu_u32(pdu, QEVFS_ISCSI_OFF_STATSN),
                    qevfs_iscsi_pdu_u32(pdu, QEVFS_ISCSI_OFF_EXPCMDSN),
                    qevfs_iscsi_pdu_u32(pdu, QEVFS_ISCSI_OFF_MAXCMDSN),
                    qevfs_iscsi_get_u24(pdu->header + QEVFS_ISCSI_OFF_DATA_LENGTH));
}

void log_step_failure(const char *step, uint32_t itt, int error) {
    qevfs_iscsi_log(QEVFS_LOG_ERROR, "iSCSI SCSI %s failed: itt=%u error=%d (%s)", step, itt, error,
                    strerror(error));
}

// Waits until the target's window admits a new command. The window opens only
// through what the target sends (a NOP-In, an Asynchronous Message), and the
// caller holds the session, so nobody else reads the socket meanwhile: take
// in and deal with every PDU the target sends while the window is closed, so
// that it opens as soon as the target says so and a peer that closed the
// connection is seen at once. Gives up with EAGAIN after the time of
// QEVFS_ISCSI_WINDOW_CHECKS re-checks 100 ms apart.
int wait_for_window(qevfs_mount_loop *loop, qevfs_iscsi_session *s) {
    // Fast path: when the window is already open, no time is counted and the socket is not
    // touched.
    if (qevfs_iscsi_session_command_available(s)) {
        return 0;
    }
    // The deadline is fixed once at entry, so PDUs arriving meanwhile never extend the budget of
    // the check count times 100 ms.
    const uint64_t deadline =
        qevfs_mount_loop_now_ms() + uint64_t{QEVFS_ISCSI_WINDOW_CHECKS} * kWindowCheckMs;
    while (!qevfs_iscsi_session_command_available(s)) {
        uint64_t now = qevfs_mount_loop_now_ms();
        if (now >= deadline) {
            qevfs_iscsi_log(QEVFS_LOG_ERROR,
                            "iSCSI command window remained unavailable: cmdsn=%u expcmdsn=%u "
                            "maxcmdsn=%u",
                            s->cmdsn, s->expcmdsn, s->maxcmdsn);
            return EAGAIN;
        }
        // A timeout just loops back: the window is tested again and the deadline test then returns
        // EAGAIN.
        int e = qevfs_mount_loop_wait_read_timeout(loop, s->fd, deadline - now);
        if (e == ETIMEDOUT) {
            continue;
        }
        if (e != 0) {
            return e;
        }
        // Declared inside the loop so each PDU is released before the next is received.
        pdu_holder in;
        if (e = qevfs_iscsi_session_receive(loop, s->fd, &in.pdu, s->timeout_ms); e != 0) {
            log_step_failure("receive while the window is closed", QEVFS_ISCSI_RESERVED_TAG, e);
            return e;
        }
        int handled = 0;
        // The reserved tag is passed as the expected ITT because no task of this caller is in
        // flight yet; a PDU the handler does not treat as the target's own is a protocol error.
        e = qevfs_iscsi_session_handle_unsolicited_await(loop, s, &in.pdu, QEVFS_ISCSI_RESERVED_TAG,
                                                         &handled);
        if (e != 0) {
            return e;
        }
        if (!handled) {
            log_response_error("PDU outside any exchange", EPROTO, &in.pdu,
                               QEVFS_ISCSI_RESERVED_TAG);
            return EPROTO;
        }
    }
    return 0;
}

// Sends the SCSI Command PDU; `immediate` bytes of `data` travel with it.
int send_command(scsi_task *t, uint8_t flags, const uint8_t cdb[QEVFS_SCSI_CDB_LENGTH],
                 const void *data, uint32_t immediate, uint64_t lba, uint32_t blocks) {
    qevfs_iscsi_session *s = t->session;
    if (int e = wait_for_window(t->loop, s); e != 0) {
        return e;
    }
    pdu_holder cmd;
    t->itt = qevfs_iscsi_session_take_itt(s);
    // Captured before the increment below so that the PDU and the trace carry the number the
    // command was sent with.
    uint32_t cmdsn = s->cmdsn;
    if (int e = qevfs_iscsi_build_scsi_command(&cmd.pdu, flags, t->lun, t->itt, t->length, cmdsn,
                                               s->expstatsn, cdb, nullptr, 0);
        e != 0) {
        return e;
    }
    // CmdSN advances only after the PDU was built, and before the send.
    s->cmdsn++;
    if (qevfs_iscsi_trace_enabled()) {
        qevfs_iscsi_trace(
            "iSCSI command op=%02x itt=%u cmdsn=%u expcmdsn=%u maxcmdsn=%u expstatsn=%u "
            "length=%u immediate=%u\n",
            cdb[0], t->itt, cmdsn, s->expcmdsn, s->maxcmdsn, s->expstatsn, t->length, immediate);
    }
    // One line per command would flood the log at I/O rates: debug level.
    if (cdb[0] == QEVFS_SCSI_OP_READ16 || cdb[0] == QEVFS_SCSI_OP_WRITE16) {
        qevfs_iscsi_log(QEVFS_LOG_DEBUG,
                        "iSCSI SCSI command opcode=%02x itt=%u lba=%llu blocks=%u bytes=%u", cdb[0],
                        t->itt, static_cast<unsigned long long>(lba), blocks, t->length);
    } else {
        qevfs_iscsi_log(QEVFS_LOG_DEBUG, "iSCSI SCSI command opcode=%02x itt=%u bytes=%u", cdb[0],
                        t->itt, t->length);
    }
    int e;
    // Without immediate data the built PDU goes out as it is.
    if (immediate == 0) {
        e = qevfs_iscsi_session_send(t->loop, s->fd, &cmd.pdu, s->timeout_ms);
    } else {
        // The data length is set here because the PDU was built with no data; the immediate bytes
        // are sent from the caller's buffer rather than through the PDU record.
        qevfs_iscsi_set_u24(cmd.pdu.header + QEVFS_ISCSI_OFF_DATA_LENGTH, immediate);
        e = qevfs_iscsi_send_header_and_data(t->loop, s->fd, cmd.pdu.header, data, immediate,
                                             s->timeout_ms);
    }
    if (e != 0) {
        log_step_failure("send command", t->itt, e);
    }
    return e;
}

// Receives the next PDU that belongs to the task into `pdu`, dealing with the
// target's own PDUs on the way. A Data-In of the task is received straight
// into `read_buffer` at its Buffer Offset when one is given: *placed is then
// true and pdu holds only the header. Every returned PDU is already applied
// to the session.
int next_task_pdu(scsi_task *t, qevfs_iscsi_pdu *pdu, uint8_t *read_buffer, bool *placed) {
    qevfs_iscsi_session *s = t->session;
    *placed = false;
    for (;;) {
        // Only the header is read first, so that a Data-In of this task can be routed into the
        // read buffer before its data is read.
        int e = qevfs_iscsi_recv_header(t->loop, s->fd, pdu, s->timeout_ms);
        uint8_t opcode = qevfs_iscsi_pdu_opcode(pdu);
        uint32_t data_length = qevfs_iscsi_get_u24(pdu->header + QEVFS_ISCSI_OFF_DATA_LENGTH);
        // Only a Data-In carrying this task's ITT, and only when a read buffer was given, is
        // placed; every other PDU reads its data into the record.
        if (e == 0 && opcode == QEVFS_ISCSI_OP_DATA_IN && read_buffer != nullptr &&
            qevfs_iscsi_pdu_itt(pdu) == t->itt) {
            uint32_t offset = qevfs_iscsi_pdu_u32(pdu, QEVFS_ISCSI_OFF_BUFFER_OFFSET);
            // Checked in an order that cannot wrap: offset against length first, then data against
            // the remainder. Example: length 4096, offset 4000, data 200: 200 > 96 gives EPROTO
            // before any byte is written.
            if (offset > t->length || data_length > t->length - offset) {
                log_response_error("read data range", EPROTO, pdu, t->itt);
                return EPROTO;
            }
            e = qevfs_iscsi_recv_data_into(t->loop, s->fd, read_buffer + offset, data_length,
                                           s->timeout_ms);
            *placed = (e == 0);
        } else if (e == 0) {
            e = qevfs_iscsi_recv_data(t->loop, s->fd, pdu, s->timeout_ms);
        }
        if (e != 0) {
            log_step_failure("receive control/response", t->itt, e);
            return e;
        }
        if (qevfs_iscsi_trace_enabled()) {
            qevfs_iscsi_trace(
                "receive_scsi_pdu: opcode=%02x itt=%u header16=%u header20=%u expstatsn=%u\n",
                pdu->header[QEVFS_ISCSI_OFF_OPCODE], qevfs_iscsi_pdu_itt(pdu),
                qevfs_iscsi_pdu_itt(pdu), qevfs_iscsi_pdu_u32(pdu, QEVFS_ISCSI_OFF_TTT),
                s->expstatsn);
            if (opcode == QEVFS_ISCSI_OP_NOP_IN) {
                qevfs_iscsi_trace("receive_scsi_pdu: saw NOP_IN for itt=%u expected=%u\n",
                                  qevfs_iscsi_pdu_itt(pdu), t->itt);
            } else if (opcode == QEVFS_ISCSI_OP_NOP_OUT) {
                qevfs_iscsi_trace("receive_scsi_pdu: saw NOP_OUT\n");
            }
        }
        // A placed Data-In is already known to be this task's, so it skips the unsolicited
        // handler; any other PDU the handler consumes (handled set) makes the loop fetch the next
        // one.
        if (!*placed) {
            int handled = 0;
            e = qevfs_iscsi_session_handle_unsolicited_await(t->loop, s, pdu, t->itt, &handled);
            if (e != 0) {
                return e;
            }
            if (handled) {
                continue;
            }
        }
        // Anything left that is neither handled nor tagged with this task's ITT breaks the
        // exchange.
        if (qevfs_iscsi_pdu_itt(pdu) != t->itt) {
            log_response_error("ITT mismatch", EPROTO, pdu, t->itt);
            qevfs_iscsi_log(
                QEVFS_LOG_ERROR,
                "iSCSI SCSI %s failed: expected_itt=%u opcode=%02x flags=%02x "
                "got_itt=%u status=%u response=%u data=%u expcmdsn=%u maxcmdsn=%u "
                "error=%d (%s)",
                "ITT mismatch", t->itt, pdu->header[QEVFS_ISCSI_OFF_OPCODE],
                pdu->header[QEVFS_ISCSI_OFF_FLAGS], qevfs_iscsi_pdu_itt(pdu),
                pdu->header[QEVFS_ISCSI_OFF_STATUS], pdu->header[QEVFS_ISCSI_OFF_RESPONSE],
                data_length, qevfs_iscsi_pdu_u32(pdu, QEVFS_ISCSI_OFF_EXPCMDSN),
                qevfs_iscsi_pdu_u32(pdu, QEVFS_ISCSI_OFF_MAXCMDSN), EPROTO, strerror(EPROTO));
            return EPROTO;
        }
        // Every PDU returned to the collectors, placed Data-In included, is applied to the session
        // here; a failure is logged with the window fields.
        if (e = qevfs_iscsi_session_apply_target_pdu(s, pdu); e != 0) {
            log_response_error("command window", e, pdu, t->itt);
            return e;
        }
        return 0;
    }
}

// errno of a SCSI Response whose Response or Status is not 0; notes a UNIT
// ATTENTION for the retry logic.
int response_error(scsi_task *t, const qevfs_iscsi_pdu *pdu) {
    // A unit attention is noted only for Response 0 with CHECK CONDITION and sense that says so;
    // the errno still comes from the task's sense mapping, and run_command decides whether to send
    // again.
    if (pdu->header[QEVFS_ISCSI_OFF_RESPONSE] == 0 &&
        pdu->header[QEVFS_ISCSI_OFF_STATUS] == QEVFS_SCSI_STATUS_CHECK_CONDITION &&
        qevfs_scsi_response_is_unit_attention(pdu->data, pdu->data_length)) {
        t->unit_attention = true;
    }
    return t->sense_errno(pdu->data, pdu->data_length);
}

// Collects the PDUs of a command that reads `t->length` bytes into buffer.
int collect_read(scsi_task *t, uint8_t *buffer) {
    // Sum of the Data-In payload lengths, compared with t->length when status arrives.
    uint32_t received = 0;
    for (;;) {
        pdu_holder in;
        bool placed = false;
        if (int e = next_task_pdu(t, &in.pdu, buffer, &placed); e != 0) {
            return e;
        }
        qevfs_iscsi_pdu *pdu = &in.pdu;
        uint8_t opcode = qevfs_iscsi_pdu_opcode(pdu);
        if (qevfs_iscsi_trace_enabled()) {
            qevfs_iscsi_trace("iSCSI read receive op=%02x itt=%u length=%u\n",
                              pdu->header[QEVFS_ISCSI_OFF_OPCODE], qevfs_iscsi_pdu_itt(pdu),
                              qevfs_iscsi_get_u24(pdu->header + QEVFS_ISCSI_OFF_DATA_LENGTH));
        }
        if (opcode == QEVFS_ISCSI_OP_DATA_IN) {
            // placed is always true here: the range was checked on arrival.
            received += qevfs_iscsi_get_u24(pdu->header + QEVFS_ISCSI_OFF_DATA_LENGTH);
            if (qevfs_iscsi_pdu_flags(pdu) & QEVFS_ISCSI_FLAG_STATUS) {
                uint8_t status = pdu->header[QEVFS_ISCSI_OFF_STATUS];
                // Example: length 8192 sent as two 4096-byte Data-In, the second with the status
                // flag and GOOD, returns 0; if only 4096 arrived it is EPROTO; any status other
                // than GOOD is EIO.
                if (status == QEVFS_SCSI_STATUS_GOOD && received == t->length) {
                    return 0;
                }
                int e = status != QEVFS_SCSI_STATUS_GOOD ? EIO : EPROTO;
                log_response_error("read data status", e, pdu, t->itt);
                return e;
            }
            continue;
        }
        // Status in a separate SCSI Response; a unit attention is not logged here because
        // run_command logs when it sends again or gives up.
        if (opcode == QEVFS_ISCSI_OP_SCSI_RESPONSE) {
            if (pdu->header[QEVFS_ISCSI_OFF_RESPONSE] != 0 ||
                pdu->header[QEVFS_ISCSI_OFF_STATUS] != 0) {
                int e = response_error(t, pdu);
                if (!t->unit_attention) {
                    log_response_error("read SCSI response", e, pdu, t->itt);
                }
                return e;
            }
            // GOOD but short, e.g. a 32-byte READ CAPACITY answered with no Data-In at all, is
            // EPROTO.
            if (received != t->length) {
                log_response_error("read SCSI response", EPROTO, pdu, t->itt);
                return EPROTO;
            }
            return 0;
        }
        // Any other PDU for this task during a read, such as an R2T, is a protocol error.
        log_response_error("unexpected read response", EPROTO, pdu, t->itt);
        return EPROTO;
    }
}

// Answers one accepted R2T: `length` bytes from buffer + offset as Data-Out
// PDUs of at most the target's MaxRecvDataSegmentLength.
int send_burst(scsi_task *t, const uint8_t *buffer, uint32_t ttt, uint32_t offset,
               uint32_t length) {
    qevfs_iscsi_session *s = t->session;
    // A target that declared no limit (0) gets the default, so the chunk is never 0 and the loop
    // below always ends.
    uint32_t segment = s->target_max_recv_data_segment_length;
    if (segment == 0) {
        segment = QEVFS_ISCSI_UNDECLARED_MAX_RECV_DATA_SEGMENT;
    }
    pdu_holder out;
    uint32_t done = 0;
    // DataSN restarts at 0 for every burst. Example: length 20000, segment 8192: chunks of 8192,
    // 8192 and 3616 at offset+0, +8192 and +16384, with the final flag on the third.
    for (uint32_t datasn = 0; done < length; ++datasn) {
        uint32_t chunk = length - done < segment ? length - done : segment;
        bool final = done + chunk == length;
        // One holder is reused for all chunks; each build rewrites the header, and the data length
        // is set afterwards because the data is passed separately.
        if (int e = qevfs_iscsi_build_data_out(&out.pdu, final, t->lun, t->itt, ttt, s->expstatsn,
                                               datasn, offset + done, nullptr, 0);
            e != 0) {
            return e;
        }
        if (qevfs_iscsi_trace_enabled()) {
            qevfs_iscsi_trace("iSCSI Data-Out itt=%u datasn=%u offset=%u length=%u final=%d\n",
                              t->itt, datasn, offset + done, chunk, final ? 1 : 0);
        }
        qevfs_iscsi_set_u24(out.pdu.header + QEVFS_ISCSI_OFF_DATA_LENGTH, chunk);
        if (int e = qevfs_iscsi_send_header_and_data(t->loop, s->fd, out.pdu.header,
                                                     buffer + offset + done, chunk, s->timeout_ms);
            e != 0) {
            log_step_failure("send data-out", t->itt, e);
            return e;
        }
        done += chunk;
    }
    return 0;
}

// Collects the PDUs of a write of `t->length` bytes from buffer, of which
// `immediate` went with the command.
int collect_write(scsi_task *t, const uint8_t *buffer) {
    qevfs_iscsi_session *s = t->session;
    // R2Ts must arrive in order, numbered from 0 for each command.
    uint32_t expected_r2tsn = 0;
    for (;;) {
        pdu_holder in;
        bool placed = false;
        if (int e = next_task_pdu(t, &in.pdu, nullptr, &placed); e != 0) {
            return e;
        }
        qevfs_iscsi_pdu *pdu = &in.pdu;
        uint8_t opcode = qevfs_iscsi_pdu_opcode(pdu);
        if (opcode == QEVFS_ISCSI_OP_R2T) {
            uint32_t ttt = qevfs_iscsi_pdu_u32(pdu, QEVFS_ISCSI_OFF_TTT);
            uint32_t r2tsn = qevfs_iscsi_pdu_u32(pdu, QEVFS_ISCSI_OFF_R2TSN);
            uint32_t offset = qevfs_iscsi_pdu_u32(pdu, QEVFS_ISCSI_OFF_BUFFER_OFFSET);
            uint32_t desired = qevfs_iscsi_pdu_u32(pdu, QEVFS_ISCSI_OFF_DESIRED_LENGTH);
            if (qevfs_iscsi_trace_enabled()) {
                qevfs_iscsi_trace("iSCSI R2T itt=%u ttt=%u offset=%u length=%u\n", t->itt, ttt,
                                  offset, desired);
            }
            // An R2T is accepted only with the final flag, no data, a real TTT, the expected
            // R2TSN, and a nonzero length of at most MaxBurstLength inside the transfer. Example:
            // total 65536, offset 61440, length 8192 is rejected because 8192 > 4096.
            bool ok = (qevfs_iscsi_pdu_flags(pdu) & QEVFS_ISCSI_FLAG_FINAL) != 0 &&
                      pdu->data_length == 0 && ttt != QEVFS_ISCSI_RESERVED_TAG &&
                      r2tsn == expected_r2tsn && desired != 0 && desired <= s->max_burst_length &&
                      offset <= t->length && desired <= t->length - offset;
            if (!ok) {
                log_response_error("write R2T validation", EPROTO, pdu, t->itt);
                qevfs_iscsi_log(QEVFS_LOG_ERROR,
                                "iSCSI write R2T rejected: itt=%u ttt=%u r2tsn=%u "
                                "expected_r2tsn=%u offset=%u length=%u total=%u max_burst=%u",
                                t->itt, ttt, r2tsn, expected_r2tsn, offset, desired, t->length,
                                s->max_burst_length);
                return EPROTO;
            }
            // The whole burst is sent before the next PDU is read; the loop then takes further
            // R2Ts or the response.
            if (int e = send_burst(t, buffer, ttt, offset, desired); e != 0) {
                return e;
            }
            ++expected_r2tsn;
            continue;
        }
        if (opcode == QEVFS_ISCSI_OP_SCSI_RESPONSE) {
            // Success needs both Response and Status to be 0.
            if (pdu->header[QEVFS_ISCSI_OFF_RESPONSE] == 0 &&
                pdu->header[QEVFS_ISCSI_OFF_STATUS] == 0) {
                return 0;
            }
            int e = response_error(t, pdu);
            if (t->unit_attention) {
                return e;  // logged by the retry
            }
            // Bytes past the sense data are logged as 0, so the log never reads beyond
            // data_length.
            auto sense = [pdu](uint32_t i) -> unsigned {
                return i < pdu->data_length ? pdu->data[i] : 0;
            };
            qevfs_iscsi_log(QEVFS_LOG_ERROR,
                            "iSCSI %s: itt=%u opcode=%02x flags=%02x status=%u response=%u "
                            "data=%u sense0=%02x sense1=%02x sense2=%02x error=%d (%s)",
                            "write SCSI response error", t->itt,
                            pdu->header[QEVFS_ISCSI_OFF_OPCODE], pdu->header[QEVFS_ISCSI_OFF_FLAGS],
                            pdu->header[QEVFS_ISCSI_OFF_STATUS],
                            pdu->header[QEVFS_ISCSI_OFF_RESPONSE], pdu->data_length, sense(0),
                            sense(1), sense(2), e, strerror(e));
            return e;
        }
        log_response_error("unexpected write response", EPROTO, pdu, t->itt);
        return EPROTO;
    }
}

enum class direction { none, read, write };

// One command from window to status, sent again after a UNIT ATTENTION.
int run_command(qevfs_mount_loop *loop, qevfs_iscsi_session *s, uint16_t lun, direction dir,
                const uint8_t cdb[QEVFS_SCSI_CDB_LENGTH], uint32_t length, void *buffer,
                uint64_t lba, uint32_t blocks,
                sense_errno_fn sense_errno = qevfs_scsi_response_errno) {
    // A LUN the encoder rejects ends with EINVAL before anything is sent.
    uint8_t lun_bytes[8];
    if (qevfs_iscsi_encode_lun(lun_bytes, lun) != 0) {
        return EINVAL;
    }
    // Each attempt builds a fresh task, so a new ITT and a cleared unit_attention; attempts run
    // from 0 to QEVFS_ISCSI_UNIT_ATTENTION_RETRIES, one first send plus that many resends.
    for (uint32_t attempt = 0;; ++attempt) {
        scsi_task t{loop, s, lun, 0, length, sense_errno, false};
        int e;
        if (dir == direction::write) {
            uint32_t immediate = 0;
            // Immediate bytes are the least of the length, the target's segment limit and
            // FirstBurstLength. Example: 1 MiB with a 262144 segment and a 65536 first burst sends
            // 65536 immediately and the rest through R2Ts.
            if (s->immediate_data) {
                uint32_t segment = s->target_max_recv_data_segment_length;
                if (segment == 0) {
                    segment = QEVFS_ISCSI_UNDECLARED_MAX_RECV_DATA_SEGMENT;
                }
                immediate = length;
                immediate = immediate < segment ? immediate : segment;
                immediate = immediate < s->first_burst_length ? immediate : s->first_burst_length;
            }
            e = send_command(&t, QEVFS_ISCSI_FLAG_WRITE, cdb, buffer, immediate, lba, blocks);
            if (e == 0) {
                e = collect_write(&t, static_cast<const uint8_t *>(buffer));
            }
        } else {
            // Every direction other than write is sent as a read.
            e = send_command(&t, QEVFS_ISCSI_FLAG_READ, cdb, nullptr, 0, lba, blocks);
            if (e == 0) {
                e = collect_read(&t, static_cast<uint8_t *>(buffer));
            }
        }
        // Any outcome without a unit attention, success or error alike, is returned at once; only
        // a unit attention sends the command again.
        if (!t.unit_attention) {
            return e;
        }
        if (attempt == QEVFS_ISCSI_UNIT_ATTENTION_RETRIES) {
            qevfs_iscsi_log(QEVFS_LOG_ERROR,
                            "iSCSI unit attention on opcode=%02x itt=%u persists after %u "
                            "retries: error=%d (%s)",
                            cdb[0], t.itt, QEVFS_ISCSI_UNIT_ATTENTION_RETRIES, e, strerror(e));
            return e;
        }
        qevfs_iscsi_log(QEVFS_LOG_DEFAULT,
                        "iSCSI unit attention on opcode=%02x itt=%u: sending it again (%u of %u)",
                        cdb[0], t.itt, attempt + 1, QEVFS_ISCSI_UNIT_ATTENTION_RETRIES);
    }
}

// The session is checked first, so an unusable session is ENOTCONN even with bad arguments. The
// product is formed in 64 bits: 65536 blocks of 65536 bytes is 2^32, over the limit, and gives
// EINVAL instead of wrapping; later 32-bit products of blocks and block_size therefore cannot
// overflow.
int check_transfer(qevfs_iscsi_session *s, uint32_t blocks, uint32_t block_size,
                   const void *buffer) {
    if (!session_usable(s)) {
        return ENOTCONN;
    }
    if (buffer == nullptr || blocks == 0 || block_size == 0 ||
        uint64_t{blocks} * block_size > kMaxCommandBytes) {
        return EINVAL;
    }
    return 0;
}

// Runs an "_await" form on a private loop, holding the session meanwhile.
template <class F>
int run_blocking(qevfs_iscsi_session *session, F &&body) {
    // A null session is rejected without starting a private loop.
    if (session == nullptr) {
        return EINVAL;
    }
    // The body runs only once the session was acquired on the private loop, and the session is
    // released after the body whatever it returned.
    return qevfs_iscsi_sync_call([&](qevfs_mount_loop *loop) -> int {
        if (int e = qevfs_iscsi_session_acquire_await(loop, session); e != 0) {
            return e;
        }
        int e = body(loop);
        qevfs_iscsi_session_release(session);
        return e;
    });
}

}  // namespace

// Unlike the reads and writes, an unusable session gives EINVAL here; the buffer is zeroed, lba
// and blocks are 0 for logging only, and the parser has the last word on the returned values.
int qevfs_iscsi_scsi_read_capacity16_await(qevfs_mount_loop *loop, qevfs_iscsi_session *session,
                                           uint16_t lun, uint64_t *last_lba,
                                           uint32_t *block_length) {
    if (loop == nullptr || !session_usable(session) || last_lba == nullptr ||
        block_length == nullptr) {
        return EINVAL;
    }
    uint8_t cdb[QEVFS_SCSI_CDB_LENGTH];
    qevfs_scsi_cdb_read_capacity16(cdb);
    uint8_t data[QEVFS_SCSI_READ_CAPACITY16_LENGTH] = {};
    if (int e = run_command(loop, session, lun, direction::read, cdb, sizeof data, data, 0, 0,
                            qevfs_scsi_read_capacity_response_errno);
        e != 0) {
        return e;
    }
    return qevfs_scsi_parse_read_capacity16(data, sizeof data, last_lba, block_length);
}

int qevfs_iscsi_scsi_read16_await(qevfs_mount_loop *loop, qevfs_iscsi_session *session,
                                  uint16_t lun, uint64_t lba, uint32_t blocks, uint32_t block_size,
                                  void *buffer) {
    if (loop == nullptr) {
        return EINVAL;
    }
    if (int e = check_transfer(session, blocks, block_size, buffer); e != 0) {
        return e;
    }
    uint8_t cdb[QEVFS_SCSI_CDB_LENGTH];
    qevfs_scsi_cdb_read16(cdb, lba, blocks);
    // The product fits in 32 bits because check_transfer bounded it.
    return run_command(loop, session, lun, direction::read, cdb, blocks * block_size, buffer, lba,
                       blocks);
}

int qevfs_iscsi_scsi_write16_await(qevfs_mount_loop *loop, qevfs_iscsi_session *session,
                                   uint16_t lun, uint64_t lba, uint32_t blocks, uint32_t block_size,
                                   const void *buffer) {
    if (loop == nullptr) {
        return EINVAL;
    }
    if (int e = check_transfer(session, blocks, block_size, buffer); e != 0) {
        return e;
    }
    uint8_t cdb[QEVFS_SCSI_CDB_LENGTH];
    qevfs_scsi_cdb_write16(cdb, lba, blocks);
    // run_command takes a non-const buffer, but the write path hands it only to send_command and
    // collect_write as const, so the caller's bytes are only read.
    return run_command(loop, session, lun, direction::write, cdb, blocks * block_size,
                       const_cast<void *>(buffer), lba, blocks);
}

// Hands over to the session's ping once a loop is given and the session is usable.
int qevfs_iscsi_scsi_ping_await(qevfs_mount_loop *loop, qevfs_iscsi_session *session) {
    if (loop == nullptr) {
        return EINVAL;
    }
    if (!session_usable(session)) {
        return ENOTCONN;
    }
    return qevfs_iscsi_session_ping_await(loop, session);
}

// Each blocking form acquires the session on a private loop and runs the matching "_await" form on
// it, so the await form's own checks still apply.
int qevfs_iscsi_scsi_read_capacity16(qevfs_iscsi_session *session, uint16_t lun, uint64_t *last_lba,
                                     uint32_t *block_length) {
    return run_blocking(session, [&](qevfs_mount_loop *loop) {
        return qevfs_iscsi_scsi_read_capacity16_await(loop, session, lun, last_lba, block_length);
    });
}

int qevfs_iscsi_scsi_read16(qevfs_iscsi_session *session, uint16_t lun, uint64_t lba,
                            uint32_t blocks, uint32_t block_size, void *buffer) {
    return run_blocking(session, [&](qevfs_mount_loop *loop) {
        return qevfs_iscsi_scsi_read16_await(loop, session, lun, lba, blocks, block_size, buffer);
    });
}

int qevfs_iscsi_scsi_write16(qevfs_iscsi_session *session, uint16_t lun, uint64_t lba,
                             uint32_t blocks, uint32_t block_size, const void *buffer) {
    return run_blocking(session, [&](qevfs_mount_loop *loop) {
        return qevfs_iscsi_scsi_write16_await(loop, session, lun, lba, blocks, block_size, buffer);
    });
}
