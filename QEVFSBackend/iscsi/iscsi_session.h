// One iSCSI session of the initiator: one TCP connection to one target portal,
// brought to the full-feature phase by a login with optional one-way CHAP
// (MD5), and the command-sequence window every command respects.
//
// Forms: every operation has an "_await" form that runs in a coroutine of a
// mount loop, and a blocking form that drives that same "_await" code on a
// private mount loop (iscsi_sync.h) from any thread that is not a mount-loop
// thread. Session sockets are therefore always non-blocking and every socket
// wait goes through a mount loop; transfers use the session's time-out as the
// deadline of each PDU (ETIMEDOUT when it passes).
//
// Lifecycle: fresh (init; fd -1) -> connected (connect; state 0) -> full feature
// (login; state 1) -> logged out (logout; state 0, socket still open) -> closed
// (close). A failed connect closes the socket; a failed login leaves it open in
// state 0 for the caller to close. Connecting again closes the old socket
// first. After close, call qevfs_iscsi_session_init before reuse (a new ISID and
// initiator task tag).
//
// Concurrency: one thread (blocking forms) or the coroutines of one mount loop
// (await forms) use a session; there is no lock. Coroutines of one loop that
// share a session take turns with qevfs_iscsi_session_acquire_await.
//
// How a SCSI command runs on a session in the full-feature phase (await form,
// inside a coroutine of `loop`, holding the session):
//  1. wait until qevfs_iscsi_session_command_available(session);
//  2. itt = qevfs_iscsi_session_take_itt(session); build the command with
//     qevfs_iscsi_build_scsi_command(..., itt, length, session->cmdsn,
//     session->expstatsn, cdb, immediate...), then session->cmdsn++;
//  3. qevfs_iscsi_session_send(loop, session->fd, &pdu, session->timeout_ms);
//  4. repeat qevfs_iscsi_session_receive(loop, session->fd, &pdu,
//     session->timeout_ms); qevfs_iscsi_session_handle_unsolicited_await(loop,
//     session, &pdu, itt, &handled) answers/drops the target's own PDUs
//     (NOP-In pings, NOP-Out, Asynchronous Messages) and applies them; when not
//     handled and the ITT is not `itt` it is a protocol error (EPROTO);
//     otherwise qevfs_iscsi_session_apply_target_pdu(session, &pdu) updates the
//     window and ExpStatSN, and the caller processes its Data-In, R2T (answered
//     with Data-Out: qevfs_iscsi_build_data_out or qevfs_iscsi_send_header_and_data)
//     or SCSI Response.
#pragma once

#include <cstddef>
#include <cstdint>

#include "iscsi/iscsi_pdu.h"

struct qevfs_mount_loop;

// Login stages (CSG/NSG values).
inline constexpr uint8_t QEVFS_ISCSI_STAGE_SECURITY = 0;
inline constexpr uint8_t QEVFS_ISCSI_STAGE_OPERATIONAL = 1;
inline constexpr uint8_t QEVFS_ISCSI_STAGE_FULL_FEATURE = 3;

inline constexpr uint32_t QEVFS_ISCSI_DEFAULT_MAX_RECV_DATA_SEGMENT = 262144;
// What applies when a target declares no MaxRecvDataSegmentLength.
inline constexpr uint32_t QEVFS_ISCSI_UNDECLARED_MAX_RECV_DATA_SEGMENT = 8192;

struct qevfs_iscsi_session {
    int32_t fd;          // -1 when closed
    uint8_t isid[6];     // 0x40 then five random bytes
    uint32_t next_itt;   // initiator task tag of the next request; never 0xFFFFFFFF
    uint32_t cmdsn;      // next non-immediate command, initially 1
    uint32_t expcmdsn;   // initially 1
    uint32_t maxcmdsn;   // initially 0
    uint32_t expstatsn;  // last StatSN + 1, initially 0
    // Largest data segment the target accepts: 0 until declared during login,
    // 8192 at the full-feature phase when it never was.
    uint32_t target_max_recv_data_segment_length;
    uint32_t timeout_ms;          // deadline of each PDU transfer, initially 120000
    uint32_t first_burst_length;  // 65536
    uint32_t max_burst_length;    // 262144
    uint16_t tsih;
    uint8_t initial_r2t;     // 1; OR of both sides
    uint8_t immediate_data;  // 1; AND of both sides
    uint8_t state;           // 1 in the full-feature phase
    // Set while a coroutine owns the socket for an exchange (see
    // qevfs_iscsi_session_acquire_await).
    uint8_t in_use;
};

struct qevfs_iscsi_session_config {
    const char *initiator_name;  // required, non-empty
    const char *target_name;     // required for normal sessions, NULL for discovery
    const char *chap_username;   // NULL: no authentication
    const char *chap_secret;     // present exactly when chap_username is
    uint32_t target_address;     // IPv4, network byte order
    uint16_t target_port;        // network byte order
    uint16_t reserved;
    uint32_t timeout_ms;  // connect and login transfers; 0: no connect deadline, 120000 per PDU
    uint32_t max_receive_data_segment_length;  // offered; 0 means 262144
    uint32_t session_type;                     // 1 normal, 0 discovery
};

// Sequence arithmetic: a is ahead of b when (int32_t)(a - b) > 0.
inline bool qevfs_iscsi_sn_ahead(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b) > 0;
}

// Fills the initial values (NULL ignored): a fresh random ISID and ITT.
void qevfs_iscsi_session_init(qevfs_iscsi_session *session);

// Opens the TCP connection (TCP_NODELAY, non-blocking). EINVAL when session or
// config is NULL, the initiator name is missing or empty, a normal session has
// no target name, exactly one of CHAP user and secret is given, or a given one
// is empty. With timeout_ms not 0, the connect must finish within it
// (ETIMEDOUT). Any failure closes the socket. Sets the session's time-out to
// timeout_ms (0: 120000).
int qevfs_iscsi_session_connect(qevfs_iscsi_session *session,
                                const qevfs_iscsi_session_config *config);
int qevfs_iscsi_session_connect_await(qevfs_mount_loop *loop, qevfs_iscsi_session *session,
                                      const qevfs_iscsi_session_config *config);

// Logs in to the full-feature phase. Security stage: AuthMethod None, or CHAP
// (AuthMethod=CHAP, then CHAP_A=5 when the target has not sent its challenge
// yet, then CHAP_N/CHAP_R); operational stage: fixed keys, the target's
// MaxRecvDataSegmentLength, burst lengths, InitialR2T and ImmediateData taken
// in. At most four request/response rounds. Results: 0; EINVAL (bad arguments,
// socket closed, inconsistent CHAP credentials: nothing is sent); EACCES when
// the target refuses the login (wrong credentials, not allowed) or its answers
// do not fit the exchange; ENOENT when the target reports that the target name
// does not exist; EPROTO for protocol violations or a login that does not
// finish in time; transfer errors. Logs the target's status class and detail.
int qevfs_iscsi_session_login(qevfs_iscsi_session *session,
                              const qevfs_iscsi_session_config *config);
int qevfs_iscsi_session_login_await(qevfs_mount_loop *loop, qevfs_iscsi_session *session,
                                    const qevfs_iscsi_session_config *config);

// Closes the session at the protocol level (Logout Request, reason 0); the
// socket stays open. EINVAL unless the socket is open and state is 1; EPROTO
// for an answer other than a good Logout Response (PDUs the target sends on
// its own meanwhile are answered or dropped, up to 1024 of them); transfer
// errors.
int qevfs_iscsi_session_logout(qevfs_iscsi_session *session);
int qevfs_iscsi_session_logout_await(qevfs_mount_loop *loop, qevfs_iscsi_session *session);

// Closes the socket (fd -1, state 0); NULL ignored. No other coroutine may be
// waiting on the socket at that moment.
void qevfs_iscsi_session_close(qevfs_iscsi_session *session);

// Applies a target's window (ExpCmdSN, MaxCmdSN). EPROTO when MaxCmdSN is
// neither ExpCmdSN - 1 nor ahead of it; otherwise each advances when the new
// value is ahead; 0. EINVAL for NULL.
int qevfs_iscsi_session_update_command_window(qevfs_iscsi_session *session, uint32_t expcmdsn,
                                              uint32_t maxcmdsn);
// 1 when a new non-immediate command may be sent, else 0 (also for NULL).
int qevfs_iscsi_session_command_available(const qevfs_iscsi_session *session);

// Takes the current initiator task tag and advances it, skipping the reserved
// 0xFFFFFFFF.
uint32_t qevfs_iscsi_session_take_itt(qevfs_iscsi_session *session);

// Applies a PDU received from the target to the session: its ExpCmdSN and
// MaxCmdSN update the window (EPROTO for an invalid one); for NOP-In, SCSI
// Response, Asynchronous Message and Data-In with the S bit, ExpStatSN =
// StatSN + 1. Writes the trace line when tracing is on. 0, EPROTO, EINVAL.
int qevfs_iscsi_session_apply_target_pdu(qevfs_iscsi_session *session, const qevfs_iscsi_pdu *pdu);

// Deals with a PDU the target sent on its own while the caller waits for the
// PDUs of task `expected_itt` (QEVFS_ISCSI_RESERVED_TAG when none):
//  - NOP-In with ITT expected_itt: not handled (the caller's answer);
//  - NOP-In with ITT 0xFFFFFFFF: applied; answered with a NOP-Out echoing LUN,
//    TTT and data when its TTT is not 0xFFFFFFFF; handled;
//  - any other NOP-In, an Asynchronous Message: applied and dropped; handled;
//  - opcode 0x00 from the target: answered with the NOP-In form; handled;
//  - a Reject: logged with its reason and handled when it does not name
//    `expected_itt`; otherwise not handled;
//  - anything else: not handled, nothing done.
// *handled tells which. Errors of applying or answering are returned. The
// caller still owns (and releases) the PDU.
int qevfs_iscsi_session_handle_unsolicited_await(qevfs_mount_loop *loop,
                                                 qevfs_iscsi_session *session,
                                                 const qevfs_iscsi_pdu *pdu, uint32_t expected_itt,
                                                 int *handled);

// Receives the next PDU of the exchange tagged `expected_itt` into `pdu`,
// answering and absorbing what the target sends on its own meanwhile (as
// qevfs_iscsi_session_handle_unsolicited_await). *received counts every PDU
// taken and may run across calls of one exchange; at `max` the exchange is
// given up with EPROTO. 0 with the PDU to judge, or the receive or answer error.
int qevfs_iscsi_session_receive_answer_await(qevfs_mount_loop *loop, qevfs_iscsi_session *session,
                                             qevfs_iscsi_pdu *pdu, uint32_t expected_itt,
                                             int *received, int max);

// Exclusive use of the socket among coroutines of one loop. The holder runs one
// whole exchange (a SCSI command, a ping) and releases it; acquire parks in 1 ms
// steps while another coroutine holds the session. 0, or a failed sleep's
// result (the loop's cancel code). Not re-entrant. Login and logout do not
// take it: no idle server may run on a session during them.
int qevfs_iscsi_session_acquire_await(qevfs_mount_loop *loop, qevfs_iscsi_session *session);
void qevfs_iscsi_session_release(qevfs_iscsi_session *session);

// Serves an idle session in the full-feature phase for up to ms: while no
// coroutine holds the session, waits for the target to send something and then
// (holding the session) reads and deals with every PDU that arrived, as
// qevfs_iscsi_session_handle_unsolicited_await does, so that a target's NOP-In
// pings get their answer while no command runs. Returns 0 when ms passed or
// after it dealt with what arrived (call it again to keep serving); ENOTCONN
// when not in the full-feature phase or the socket is closed; EPROTO for a PDU
// that belongs to no exchange; transfer errors (the connection is lost); the
// loop's cancel code. Meant for the owner's background coroutine: the socket
// must not be closed (nor a new one opened on its number) by another coroutine
// while this one waits on it, so keep ms short or serve from the coroutine
// that reconnects.
int qevfs_iscsi_session_serve_idle_await(qevfs_mount_loop *loop, qevfs_iscsi_session *session,
                                         uint32_t ms);

// Sends a NOP-Out ping (immediate, next ITT) and waits for the matching NOP-In,
// answering the target's own PDUs meanwhile. ENOTCONN unless in the full-feature
// phase with an open socket; EPROTO for another answer. The caller holds the
// session.
int qevfs_iscsi_session_ping_await(qevfs_mount_loop *loop, qevfs_iscsi_session *session);

// Transfer of one PDU on the session's socket: awaiting on `loop` with a
// deadline of ms (0: 120000), or blocking (blocking sockets only) when loop is
// NULL.
int qevfs_iscsi_session_send(qevfs_mount_loop *loop, int fd, const qevfs_iscsi_pdu *pdu,
                             uint32_t ms);
int qevfs_iscsi_session_receive(qevfs_mount_loop *loop, int fd, qevfs_iscsi_pdu *pdu, uint32_t ms);

// CHAP response: "0x" and the 32 lower-case hex digits of MD5(identifier byte,
// secret bytes, challenge bytes) and a NUL, into `response` (at least 35
// bytes). The challenge is "0x"/"0X" and 1 to 1024 bytes of hex digits (an even
// count). 0, or EINVAL for NULL arguments or a malformed challenge.
inline constexpr size_t QEVFS_ISCSI_CHAP_RESPONSE_SIZE = 35;
int qevfs_iscsi_chap_md5_response(uint8_t identifier, const char *secret, const char *challenge,
                                  char *response);

// Trace switch: true when QEVFS_ISCSI_TRACE is set, not empty and not "0". Read
// at each use. Trace lines go to standard error.
bool qevfs_iscsi_trace_enabled();
void qevfs_iscsi_trace(const char *format, ...) __attribute__((format(printf, 1, 2)));
