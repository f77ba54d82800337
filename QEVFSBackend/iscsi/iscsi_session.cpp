/*
 * Manages one iSCSI session on a TCP socket: connecting, a login state machine that moves through
 * security, an optional CHAP_A round, the CHAP answer and the operational stage, and logout.
 * Between these steps it tracks the sequence state that every PDU carries: the CmdSN window
 * (expcmdsn, maxcmdsn), expstatsn and the next ITT. Whoever waits for an answer goes through
 * receive_answer_await, which passes the target's own pings, async messages and rejects to
 * handle_unsolicited_await and returns the first other PDU. Users of the socket take the in_use
 * flag with acquire_await and give it back with release, and idle serving answers target traffic
 * only while no one holds it. Each blocking entry point hands a lambda to qevfs_iscsi_sync_call,
 * which supplies the loop for the await form.
 */
#include "iscsi/iscsi_session.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "iscsi/iscsi_pal.h"
#include "iscsi/iscsi_sync.h"
#include "iscsi/iscsi_text.h"
#include "runtime/mount_loop.h"

namespace {

// Security (AuthMethod), the CHAP_A round some targets insist on, the CHAP
// answer, and the operational stage.
constexpr int LOGIN_MAX_ROUNDS = 4;
// 2048 hex digits make at most 1024 challenge bytes, which bounds the stack array in
// qevfs_iscsi_chap_md5_response.
constexpr size_t CHAP_MAX_CHALLENGE_DIGITS = 2048;
// "0x", the digits and the NUL.
constexpr size_t CHAP_CHALLENGE_TEXT_SIZE = CHAP_MAX_CHALLENGE_DIGITS + 3;
// Polling period of an acquire that waits on a holder it cannot be notified by.
constexpr uint64_t ACQUIRE_STEP_MS = 1;
// Sleep slice of idle serving while a command holds the socket.
constexpr uint64_t IDLE_BUSY_STEP_MS = 20;
// PDUs of the target's own (pings, messages) accepted while one answer is
// awaited: each arrives within the time-out, so without a bound a chatty
// target could hold an exchange open for ever.
constexpr int MAX_PDUS_PER_EXCHANGE = 1024;

// 0 selects the 120000 ms default.
uint32_t effective_timeout(uint32_t ms) {
    return ms == 0 ? QEVFS_ISCSI_DEFAULT_TIMEOUT_MS : ms;
}

bool nonempty(const char *s) {
    return s != nullptr && s[0] != '\0';
}

// Exactly one of user and secret, or an empty one, is an inconsistent CHAP
// configuration.
bool chap_consistent(const qevfs_iscsi_session_config *config) {
    // For example, a user with a NULL secret is refused, two empty strings are refused, and both
    // NULL means no CHAP.
    bool user = config->chap_username != nullptr;
    bool secret = config->chap_secret != nullptr;
    if (user != secret) {
        return false;
    }
    return !user || (config->chap_username[0] != '\0' && config->chap_secret[0] != '\0');
}

// Wipes and frees a text buffer that may have carried a CHAP answer.
void free_text(char *text, uint32_t length) {
    if (text != nullptr) {
        // Wipes the text before freeing it, since a CHAP_R value would otherwise stay in freed
        // heap memory.
        OPENSSL_cleanse(text, length);
        qevfs_iscsi_pal_free(text);
    }
}

// Returns the value of one hex digit in either case, or -1 for any other character.
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// A decimal number of at most 15 digits with nothing else; false otherwise.
bool parse_decimal(const char *text, uint64_t *out) {
    // The empty string is refused, and any non-digit refuses the whole text; "123" accumulates 1,
    // 12, 123.
    if (text[0] == '\0') {
        return false;
    }
    uint64_t value = 0;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        value = value * 10 + static_cast<uint64_t>(*p - '0');
    }
    *out = value;
    return true;
}

// Reads a numeric key; out-of-range, malformed or absent values leave *target.
int take_number(const qevfs_iscsi_pdu *pdu, const char *key, uint64_t low, uint64_t high,
                uint32_t *target) {
    char value[16];
    // Only EPROTO from the text parser is fatal; an absent or overlong key is skipped. For
    // example, MaxBurstLength=300000 lies outside 512..262144, so the session keeps its 262144
    // default.
    int err = qevfs_iscsi_text_get(pdu->data, pdu->data_length, key, value, sizeof(value));
    if (err == EPROTO) {
        return EPROTO;
    }
    uint64_t number = 0;
    if (err == 0 && parse_decimal(value, &number) && number >= low && number <= high) {
        *target = static_cast<uint32_t>(number);
    }
    return 0;
}

// Class 1 is redirection, class 2 is the initiator's error with detail codes 1-5 named here, and
// class 3 is the target's error.
const char *login_status_text(uint8_t status_class, uint8_t detail) {
    if (status_class == 1) {
        return "target moved";
    }
    if (status_class == 2) {
        switch (detail) {
            case 1:
                return "authentication failed";
            case 2:
                return "authorization failed";
            case 3:
                return "target not found";
            case 4:
                return "target removed";
            case 5:
                return "unsupported version";
            default:
                return "initiator error";
        }
    }
    if (status_class == 3) {
        return "target error";
    }
    return "unknown status";
}

// Order of login requests: security, then chap_algorithm only when the target first asks for it,
// chap_answer with CHAP, then operational.
enum class login_phase { security, chap_algorithm, chap_answer, operational };

// ms is the per-PDU deadline of every login transfer. chap_response keeps the answer from the
// challenge round until the next request is built, and is wiped when the login ends.
struct login_state {
    qevfs_mount_loop *loop;
    qevfs_iscsi_session *session;
    const qevfs_iscsi_session_config *config;
    uint32_t ms;
    login_phase phase;
    char chap_response[QEVFS_ISCSI_CHAP_RESPONSE_SIZE];
};

// Builds the text of the next login request and its flags.
int login_request_text(login_state *st, char **text, uint32_t *length, uint8_t *flags) {
    // Appends key=value pairs to *text through qevfs_iscsi_text_append and stops at the first
    // failure. With CHAP, the first request stays in the security stage without Transit so the
    // target can challenge; without CHAP it asks to move straight to the operational stage.
    const qevfs_iscsi_session_config *config = st->config;
    bool chap = config->chap_username != nullptr;
    int err = 0;
    switch (st->phase) {
        case login_phase::security:
            err = qevfs_iscsi_text_append(text, length, "InitiatorName", config->initiator_name);
            if (err == 0) {
                err = qevfs_iscsi_text_append(text, length, "SessionType",
                                              config->session_type ? "Normal" : "Discovery");
            }
            // Only a normal session (type 1) names a target; a discovery session does not.
            if (err == 0 && config->session_type == 1) {
                err = qevfs_iscsi_text_append(text, length, "TargetName", config->target_name);
            }
            if (err == 0) {
                err = qevfs_iscsi_text_append(text, length, "AuthMethod", chap ? "CHAP" : "None");
            }
            *flags = chap ? static_cast<uint8_t>(QEVFS_ISCSI_STAGE_SECURITY << 2 |
                                                 QEVFS_ISCSI_STAGE_SECURITY)
                          : static_cast<uint8_t>(QEVFS_ISCSI_FLAG_TRANSIT |
                                                 QEVFS_ISCSI_STAGE_SECURITY << 2 |
                                                 QEVFS_ISCSI_STAGE_OPERATIONAL);
            break;
        case login_phase::chap_algorithm:
            err = qevfs_iscsi_text_append(text, length, "CHAP_A", "5");
            *flags = QEVFS_ISCSI_STAGE_SECURITY << 2 | QEVFS_ISCSI_STAGE_SECURITY;
            break;
        case login_phase::chap_answer:
            err = qevfs_iscsi_text_append(text, length, "CHAP_N", config->chap_username);
            if (err == 0) {
                err = qevfs_iscsi_text_append(text, length, "CHAP_R", st->chap_response);
            }
            *flags = QEVFS_ISCSI_FLAG_TRANSIT | QEVFS_ISCSI_STAGE_SECURITY << 2 |
                     QEVFS_ISCSI_STAGE_OPERATIONAL;
            break;
        case login_phase::operational: {
            // A configured length of 0 offers QEVFS_ISCSI_DEFAULT_MAX_RECV_DATA_SEGMENT instead.
            char mrdsl[16];
            snprintf(mrdsl, sizeof(mrdsl), "%u",
                     config->max_receive_data_segment_length
                         ? config->max_receive_data_segment_length
                         : QEVFS_ISCSI_DEFAULT_MAX_RECV_DATA_SEGMENT);
            // These keys are offered in one request whose flags ask to move on to full feature.
            const char *keys[][2] = {
                {"HeaderDigest", "None"},
                {"DataDigest", "None"},
                {"MaxRecvDataSegmentLength", mrdsl},
                {"InitialR2T", "Yes"},
                {"ImmediateData", "Yes"},
                {"FirstBurstLength", "262144"},
                {"MaxBurstLength", "262144"},
            };
            for (const auto &kv : keys) {
                if (err == 0) {
                    err = qevfs_iscsi_text_append(text, length, kv[0], kv[1]);
                }
            }
            *flags = QEVFS_ISCSI_FLAG_TRANSIT | QEVFS_ISCSI_STAGE_OPERATIONAL << 2 |
                     QEVFS_ISCSI_STAGE_FULL_FEATURE;
            break;
        }
    }
    return err;
}

// Takes in the negotiated keys of a login response.
int login_take_keys(login_state *st, const qevfs_iscsi_pdu *response) {
    qevfs_iscsi_session *s = st->session;
    // Accepted ranges are 1..16777216 for the target's receive segment length and 512..262144 for
    // both bursts; anything else keeps the earlier value.
    int err = take_number(response, "MaxRecvDataSegmentLength", 1, 16777216,
                          &s->target_max_recv_data_segment_length);
    if (err == 0) {
        err = take_number(response, "FirstBurstLength", 512, 262144, &s->first_burst_length);
    }
    if (err == 0) {
        err = take_number(response, "MaxBurstLength", 512, 262144, &s->max_burst_length);
    }
    if (err != 0) {
        return err;
    }
    // A discovery session (session_type 0) passes 1 to parse_boolean.
    int irrelevant_allowed = st->config->session_type == 0;
    uint8_t value = 0;
    uint8_t present = 0;
    err = parse_boolean(response, "InitialR2T", irrelevant_allowed, &value, &present);
    if (err != 0) {
        return err;
    }
    if (present) {
        // InitialR2T combines with OR and ImmediateData with AND, starting from 1 and 1: a
        // target's InitialR2T=No leaves 1, while its ImmediateData=No makes 0.
        s->initial_r2t = static_cast<uint8_t>(s->initial_r2t | value);
    }
    err = parse_boolean(response, "ImmediateData", irrelevant_allowed, &value, &present);
    if (err != 0) {
        return err;
    }
    if (present) {
        s->immediate_data = static_cast<uint8_t>(s->immediate_data & value);
    }
    return 0;
}

// The target's CHAP challenge: CHAP_A 5, CHAP_I 0..255, CHAP_C; computes the
// answer. EACCES when the challenge is missing or not what was agreed.
int login_take_challenge(login_state *st, const qevfs_iscsi_pdu *response) {
    char value[16];
    char identifier[8];
    // The challenge text takes up to 2051 bytes, so it lives on the heap rather than the stack.
    char *challenge = static_cast<char *>(qevfs_iscsi_pal_alloc(CHAP_CHALLENGE_TEXT_SIZE));
    if (challenge == nullptr) {
        return ENOMEM;
    }
    int err = EACCES;
    uint64_t id = 0;
    uint8_t flags = qevfs_iscsi_pdu_flags(response);
    // The response must stay in the security stage (no Transit, next stage security), confirm
    // CHAP_A 5, give CHAP_I as 1-3 decimal digits up to 255 (for example "7"), and carry CHAP_C;
    // any miss gives EACCES.
    if ((flags & QEVFS_ISCSI_FLAG_TRANSIT) == 0 && (flags & 0x03) == QEVFS_ISCSI_STAGE_SECURITY &&
        qevfs_iscsi_text_get(response->data, response->data_length, "CHAP_A", value,
                             sizeof(value)) == 0 &&
        strcmp(value, "5") == 0 &&
        qevfs_iscsi_text_get(response->data, response->data_length, "CHAP_I", identifier,
                             sizeof(identifier)) == 0 &&
        strlen(identifier) <= 3 && parse_decimal(identifier, &id) && id <= 255 &&
        qevfs_iscsi_text_get(response->data, response->data_length, "CHAP_C", challenge,
                             CHAP_CHALLENGE_TEXT_SIZE) == 0) {
        err = qevfs_iscsi_chap_md5_response(static_cast<uint8_t>(id), st->config->chap_secret,
                                            challenge, st->chap_response);
        if (err != 0) {
            qevfs_iscsi_log(QEVFS_LOG_ERROR, "iSCSI login: unusable CHAP challenge");
        }
    } else {
        qevfs_iscsi_log(QEVFS_LOG_ERROR, "iSCSI login: target sent no usable CHAP challenge");
    }
    qevfs_iscsi_pal_free(challenge);
    return err;
}

// Decides what follows a good login response. Sets *done at the full-feature
// phase.
int login_next_phase(login_state *st, const qevfs_iscsi_pdu *response, bool *done) {
    // In the security and chap_algorithm phases of a CHAP login, the target must name CHAP as
    // AuthMethod in the first round; in the CHAP_A round it may leave AuthMethod out, but any
    // other value is refused.
    bool chap = st->config->chap_username != nullptr;
    char value[16];
    if (chap && (st->phase == login_phase::security || st->phase == login_phase::chap_algorithm)) {
        int got = qevfs_iscsi_text_get(response->data, response->data_length, "AuthMethod", value,
                                       sizeof(value));
        if (st->phase == login_phase::security && (got != 0 || strcmp(value, "CHAP") != 0)) {
            qevfs_iscsi_log(QEVFS_LOG_ERROR, "iSCSI login: target did not agree to CHAP");
            return EACCES;
        }
        if (got == 0 && strcmp(value, "CHAP") != 0) {
            return EACCES;
        }
        char probe[4];
        int has_challenge = qevfs_iscsi_text_get(response->data, response->data_length, "CHAP_C",
                                                 probe, sizeof(probe));
        // Only a first-round response that has no CHAP_C and no Transit leads to the CHAP_A round;
        // any other response must hold a usable challenge.
        if (has_challenge == ENOENT && st->phase == login_phase::security &&
            (qevfs_iscsi_pdu_flags(response) & QEVFS_ISCSI_FLAG_TRANSIT) == 0) {
            // The target waits for the algorithm proposal before it challenges.
            st->phase = login_phase::chap_algorithm;
            return 0;
        }
        int err = login_take_challenge(st, response);
        if (err == 0) {
            st->phase = login_phase::chap_answer;
        }
        return err;
    }
    // After the CHAP phases, the response's next stage decides: full feature ends the login, and
    // operational is accepted once, so a second operational stage gives EPROTO.
    uint8_t nsg = qevfs_iscsi_pdu_flags(response) & 0x03;
    if (nsg == QEVFS_ISCSI_STAGE_FULL_FEATURE) {
        *done = true;
        return 0;
    }
    if (nsg == QEVFS_ISCSI_STAGE_OPERATIONAL && st->phase != login_phase::operational) {
        st->phase = login_phase::operational;
        return 0;
    }
    qevfs_iscsi_log(QEVFS_LOG_ERROR, "iSCSI login: unexpected next stage %u", nsg);
    return EPROTO;
}

// Runs one request and response. The text is wiped and freed as soon as it has been copied into
// the PDU, and the PDU's own copy is wiped after sending, because either may hold CHAP_R. The
// response is read into the same record.
int login_round(login_state *st, bool *done) {
    qevfs_iscsi_session *s = st->session;
    char *text = nullptr;
    uint32_t length = 0;
    uint8_t flags = 0;
    int err = login_request_text(st, &text, &length, &flags);
    // The current stage asked for sits in bits 3-2 of the flags, which the response's CSG must
    // match.
    uint8_t stage = static_cast<uint8_t>((flags >> 2) & 0x03);
    qevfs_iscsi_pdu pdu;
    qevfs_iscsi_pdu_init(&pdu);
    if (err == 0) {
        err = qevfs_iscsi_build_login_request(&pdu, flags, s->isid, 0,
                                              qevfs_iscsi_session_take_itt(s), s->cmdsn,
                                              s->expstatsn, text, length);
    }
    free_text(text, length);
    if (err == 0) {
        err = qevfs_iscsi_session_send(st->loop, s->fd, &pdu, st->ms);
    }
    if (pdu.data != nullptr) {
        OPENSSL_cleanse(pdu.data, pdu.data_length);
    }
    if (err == 0) {
        err = qevfs_iscsi_session_receive(st->loop, s->fd, &pdu, st->ms);
    }
    if (err != 0) {
        qevfs_iscsi_pdu_release(&pdu);
        return err;
    }
    if (qevfs_iscsi_pdu_opcode(&pdu) != QEVFS_ISCSI_OP_LOGIN_RESPONSE) {
        qevfs_iscsi_log(QEVFS_LOG_ERROR, "iSCSI login: unexpected PDU opcode=%02x", pdu.header[0]);
        qevfs_iscsi_pdu_release(&pdu);
        return EACCES;
    }
    uint8_t status_class = pdu.header[QEVFS_ISCSI_OFF_STATUS_CLASS];
    uint8_t status_detail = pdu.header[QEVFS_ISCSI_OFF_STATUS_CLASS + 1];
    if (status_class != 0) {
        qevfs_iscsi_log(
            QEVFS_LOG_ERROR, "iSCSI login rejected by target: status-class=%u detail=%u (%s)",
            status_class, status_detail, login_status_text(status_class, status_detail));
        qevfs_iscsi_pdu_release(&pdu);
        // A missing target is a different trouble from refused credentials.
        return status_class == 2 && (status_detail == 3 || status_detail == 4) ? ENOENT : EACCES;
    }
    uint8_t response_csg = static_cast<uint8_t>((qevfs_iscsi_pdu_flags(&pdu) >> 2) & 0x03);
    if (response_csg != stage) {
        qevfs_iscsi_log(QEVFS_LOG_ERROR, "iSCSI login: response for stage %u, expected %u",
                        response_csg, stage);
        qevfs_iscsi_pdu_release(&pdu);
        return EACCES;
    }
    // Each response moves the command window, the TSIH and expstatsn (StatSN + 1) before its keys
    // and next stage are read.
    err = qevfs_iscsi_session_update_command_window(
        s, qevfs_iscsi_pdu_u32(&pdu, QEVFS_ISCSI_OFF_EXPCMDSN),
        qevfs_iscsi_pdu_u32(&pdu, QEVFS_ISCSI_OFF_MAXCMDSN));
    if (err == 0) {
        s->tsih = get_be16(pdu.header + QEVFS_ISCSI_OFF_TSIH);
        s->expstatsn = qevfs_iscsi_pdu_u32(&pdu, QEVFS_ISCSI_OFF_STATSN) + 1;
        err = login_take_keys(st, &pdu);
    }
    if (err == 0) {
        err = login_next_phase(st, &pdu, done);
    }
    qevfs_iscsi_pdu_release(&pdu);
    return err;
}

// Validates the config, then runs at most 4 rounds: security, CHAP_A, CHAP answer and operational
// fit exactly, and the full-feature stage must be reached by then. state is 0 while the login runs
// and 1 once it succeeds, which logout, ping and idle serving require.
int login_core(qevfs_mount_loop *loop, qevfs_iscsi_session *session,
               const qevfs_iscsi_session_config *config) {
    if (session == nullptr || config == nullptr || session->fd == -1 || !chap_consistent(config) ||
        !nonempty(config->initiator_name) ||
        (config->session_type == 1 && !nonempty(config->target_name))) {
        return EINVAL;
    }
    login_state st{};
    st.loop = loop;
    st.session = session;
    st.config = config;
    st.ms = effective_timeout(config->timeout_ms);
    st.phase = login_phase::security;
    session->state = 0;
    bool done = false;
    int err = 0;
    for (int round = 0; round < LOGIN_MAX_ROUNDS && !done && err == 0; round++) {
        err = login_round(&st, &done);
    }
    // The CHAP answer is wiped whether the login worked or not.
    OPENSSL_cleanse(st.chap_response, sizeof(st.chap_response));
    if (err != 0) {
        return err;
    }
    if (!done) {
        qevfs_iscsi_log(QEVFS_LOG_ERROR, "iSCSI login did not finish in %d rounds",
                        LOGIN_MAX_ROUNDS);
        return EPROTO;
    }
    // A target that never declared MaxRecvDataSegmentLength gets
    // QEVFS_ISCSI_UNDECLARED_MAX_RECV_DATA_SEGMENT.
    if (session->target_max_recv_data_segment_length == 0) {
        session->target_max_recv_data_segment_length = QEVFS_ISCSI_UNDECLARED_MAX_RECV_DATA_SEGMENT;
    }
    if (qevfs_iscsi_trace_enabled()) {
        qevfs_iscsi_trace(
            "iSCSI login cmdsn=%u expcmdsn=%u maxcmdsn=%u expstatsn=%u maxrecv=%u "
            "firstburst=%u maxburst=%u immediate=%d initialr2t=%d\n",
            session->cmdsn, session->expcmdsn, session->maxcmdsn, session->expstatsn,
            session->target_max_recv_data_segment_length, session->first_burst_length,
            session->max_burst_length, session->immediate_data, session->initial_r2t);
    }
    session->state = 1;
    return 0;
}

// Sends with the session's own deadline, set at connect.
int send_on_session(qevfs_mount_loop *loop, qevfs_iscsi_session *session,
                    const qevfs_iscsi_pdu *pdu) {
    return qevfs_iscsi_session_send(loop, session->fd, pdu, session->timeout_ms);
}

}  // namespace

// The ISID starts with 0x40 followed by 5 random bytes. The burst values and the InitialR2T and
// ImmediateData flags here are starting points that login_take_keys narrows.
void qevfs_iscsi_session_init(qevfs_iscsi_session *session) {
    if (session == nullptr) {
        return;
    }
    memset(session, 0, sizeof(*session));
    session->fd = -1;
    session->isid[0] = 0x40;
    qevfs_iscsi_pal_random_bytes(session->isid + 1, 5);
    // A random first ITT that is never the reserved tag.
    do {
        session->next_itt = qevfs_iscsi_pal_random();
    } while (session->next_itt == QEVFS_ISCSI_RESERVED_TAG);
    session->cmdsn = 1;
    session->expcmdsn = 1;
    session->maxcmdsn = 0;
    session->expstatsn = 0;
    session->timeout_ms = QEVFS_ISCSI_DEFAULT_TIMEOUT_MS;
    session->first_burst_length = 65536;
    session->max_burst_length = 262144;
    session->initial_r2t = 1;
    session->immediate_data = 1;
}

// Any earlier socket is closed first. The socket is made non-blocking before connecting, so
// EINPROGRESS parks the coroutine until the socket is writable, and the socket's pending error
// then gives the connect result.
int qevfs_iscsi_session_connect_await(qevfs_mount_loop *loop, qevfs_iscsi_session *session,
                                      const qevfs_iscsi_session_config *config) {
    if (loop == nullptr || session == nullptr || config == nullptr ||
        !nonempty(config->initiator_name) ||
        (config->session_type != 0 && !nonempty(config->target_name)) || !chap_consistent(config)) {
        return EINVAL;
    }
    qevfs_iscsi_session_close(session);
    session->timeout_ms = effective_timeout(config->timeout_ms);
    int fd = -1;
    int err = qevfs_iscsi_pal_create_socket(config->timeout_ms, &fd);
    if (err == 0) {
        err = qevfs_iscsi_pal_set_nonblocking(fd);
    }
    if (err == 0) {
        err = qevfs_iscsi_pal_connect_ipv4(fd, config->target_address, config->target_port);
        if (err == EINPROGRESS) {
            // Here a timeout_ms of 0 waits without a limit, while PDU transfers fall back to the
            // 120000 ms default.
            err = config->timeout_ms
                      ? qevfs_mount_loop_wait_write_timeout(loop, fd, config->timeout_ms)
                      : qevfs_mount_loop_wait_write(loop, fd);
            if (err == 0) {
                err = qevfs_iscsi_pal_socket_error(fd);
            }
        }
    }
    // On failure the new socket is closed, and the session keeps fd -1 from the close above.
    if (err != 0) {
        qevfs_iscsi_pal_close(fd);
        return err;
    }
    session->fd = fd;
    session->state = 0;
    return 0;
}

int qevfs_iscsi_session_connect(qevfs_iscsi_session *session,
                                const qevfs_iscsi_session_config *config) {
    // Runs the await form on a loop supplied by qevfs_iscsi_sync_call; login and logout do the
    // same.
    return qevfs_iscsi_sync_call([&](qevfs_mount_loop *loop) {
        return qevfs_iscsi_session_connect_await(loop, session, config);
    });
}

int qevfs_iscsi_session_login_await(qevfs_mount_loop *loop, qevfs_iscsi_session *session,
                                    const qevfs_iscsi_session_config *config) {
    if (loop == nullptr) {
        return EINVAL;
    }
    return login_core(loop, session, config);
}

int qevfs_iscsi_session_login(qevfs_iscsi_session *session,
                              const qevfs_iscsi_session_config *config) {
    return qevfs_iscsi_sync_call([&](qevfs_mount_loop *loop) {
        return qevfs_iscsi_session_login_await(loop, session, config);
    });
}

// Needs a logged-in session. The answer must be a Logout Response with the same ITT and response
// 0; only then do expstatsn move and state drop to 0, and the socket stays open until
// qevfs_iscsi_session_close.
int qevfs_iscsi_session_logout_await(qevfs_mount_loop *loop, qevfs_iscsi_session *session) {
    if (loop == nullptr || session == nullptr || session->fd == -1 || session->state != 1) {
        return EINVAL;
    }
    uint32_t itt = qevfs_iscsi_session_take_itt(session);
    qevfs_iscsi_pdu pdu;
    qevfs_iscsi_pdu_init(&pdu);
    int err = qevfs_iscsi_build_logout_request(&pdu, itt, session->cmdsn, session->expstatsn);
    if (err == 0) {
        err = send_on_session(loop, session, &pdu);
    }
    int received = 0;
    if (err == 0) {
        // Target pings and messages that arrive first are handled and skipped, up to
        // MAX_PDUS_PER_EXCHANGE PDUs.
        err = qevfs_iscsi_session_receive_answer_await(loop, session, &pdu, itt, &received,
                                                       MAX_PDUS_PER_EXCHANGE);
    }
    if (err == 0) {
        if (qevfs_iscsi_pdu_opcode(&pdu) != QEVFS_ISCSI_OP_LOGOUT_RESPONSE ||
            qevfs_iscsi_pdu_itt(&pdu) != itt || pdu.header[QEVFS_ISCSI_OFF_RESPONSE] != 0) {
            qevfs_iscsi_log(
                QEVFS_LOG_ERROR, "iSCSI logout: unexpected answer opcode=%02x itt=%u response=%u",
                pdu.header[0], qevfs_iscsi_pdu_itt(&pdu), pdu.header[QEVFS_ISCSI_OFF_RESPONSE]);
            err = EPROTO;
        } else {
            session->expstatsn = qevfs_iscsi_pdu_u32(&pdu, QEVFS_ISCSI_OFF_STATSN) + 1;
            session->state = 0;
        }
    }
    qevfs_iscsi_pdu_release(&pdu);
    return err;
}

int qevfs_iscsi_session_logout(qevfs_iscsi_session *session) {
    return qevfs_iscsi_sync_call(
        [&](qevfs_mount_loop *loop) { return qevfs_iscsi_session_logout_await(loop, session); });
}

// Also resets state, so a closed session fails every check for state 1.
void qevfs_iscsi_session_close(qevfs_iscsi_session *session) {
    if (session == nullptr) {
        return;
    }
    qevfs_iscsi_pal_close(session->fd);
    session->fd = -1;
    session->state = 0;
}

int qevfs_iscsi_session_update_command_window(qevfs_iscsi_session *session, uint32_t expcmdsn,
                                              uint32_t maxcmdsn) {
    if (session == nullptr) {
        return EINVAL;
    }
    // The window must not be negative: a MaxCmdSN one below ExpCmdSN (9 with 10) is accepted as a
    // closed window, and anything behind that gives EPROTO.
    if (maxcmdsn != expcmdsn - 1 && !qevfs_iscsi_sn_ahead(maxcmdsn, expcmdsn - 1)) {
        return EPROTO;
    }
    // Both values only move forward in sequence order, so a stale response never shrinks the
    // window.
    if (qevfs_iscsi_sn_ahead(expcmdsn, session->expcmdsn)) {
        session->expcmdsn = expcmdsn;
    }
    if (qevfs_iscsi_sn_ahead(maxcmdsn, session->maxcmdsn)) {
        session->maxcmdsn = maxcmdsn;
    }
    return 0;
}

int qevfs_iscsi_session_command_available(const qevfs_iscsi_session *session) {
    if (session == nullptr) {
        return 0;
    }
    // A command may go when CmdSN lies between ExpCmdSN and MaxCmdSN, inclusive, in sequence
    // order.
    return !qevfs_iscsi_sn_ahead(session->expcmdsn, session->cmdsn) &&
           !qevfs_iscsi_sn_ahead(session->cmdsn, session->maxcmdsn);
}

uint32_t qevfs_iscsi_session_take_itt(qevfs_iscsi_session *session) {
    // Skips the reserved tag: next_itt 0xFFFFFFFE is handed out, and the following call wraps to 0
    // instead of giving 0xFFFFFFFF.
    if (session->next_itt == QEVFS_ISCSI_RESERVED_TAG) {
        session->next_itt = 0;
    }
    uint32_t itt = session->next_itt++;
    return itt;
}

int qevfs_iscsi_session_apply_target_pdu(qevfs_iscsi_session *session, const qevfs_iscsi_pdu *pdu) {
    if (session == nullptr || pdu == nullptr) {
        return EINVAL;
    }
    // The window is checked before expstatsn moves, so a PDU with a bad window changes nothing.
    uint32_t statsn = qevfs_iscsi_pdu_u32(pdu, QEVFS_ISCSI_OFF_STATSN);
    uint32_t expcmdsn = qevfs_iscsi_pdu_u32(pdu, QEVFS_ISCSI_OFF_EXPCMDSN);
    uint32_t maxcmdsn = qevfs_iscsi_pdu_u32(pdu, QEVFS_ISCSI_OFF_MAXCMDSN);
    if (qevfs_iscsi_session_update_command_window(session, expcmdsn, maxcmdsn) != 0) {
        qevfs_iscsi_log(QEVFS_LOG_ERROR,
                        "iSCSI command window validation error=%d opcode=%02x expcmdsn=%u "
                        "maxcmdsn=%u",
                        EPROTO, pdu->header[0], expcmdsn, maxcmdsn);
        return EPROTO;
    }
    uint8_t opcode = qevfs_iscsi_pdu_opcode(pdu);
    bool carries_status = false;
    switch (opcode) {
        case QEVFS_ISCSI_OP_NOP_IN:
            // A ping of the target's own (ITT 0xFFFFFFFF) shows the next
            // StatSN without using it up.
            carries_status = qevfs_iscsi_pdu_itt(pdu) != QEVFS_ISCSI_RESERVED_TAG;
            break;
        case QEVFS_ISCSI_OP_SCSI_RESPONSE:
        case QEVFS_ISCSI_OP_ASYNC_MESSAGE:
        case QEVFS_ISCSI_OP_REJECT:
            carries_status = true;
            break;
        case QEVFS_ISCSI_OP_DATA_IN:
            // A Data-In moves expstatsn only when its status flag says it ends the command.
            carries_status = (qevfs_iscsi_pdu_flags(pdu) & QEVFS_ISCSI_FLAG_STATUS) != 0;
            break;
        default:
            break;
    }
    if (carries_status) {
        session->expstatsn = statsn + 1;
    }
    if (qevfs_iscsi_trace_enabled()) {
        qevfs_iscsi_trace(
            "iSCSI target op=%02x statsn=%u expcmdsn=%u maxcmdsn=%u local-expcmdsn=%u "
            "local-maxcmdsn=%u expstatsn=%u\n",
            pdu->header[0], statsn, expcmdsn, maxcmdsn, session->expcmdsn, session->maxcmdsn,
            session->expstatsn);
    }
    return 0;
}

// *received counts across calls, so a caller that receives several PDUs in one exchange shares one
// budget of max. The loop returns the first PDU that handle_unsolicited_await leaves unhandled, or
// the first error.
int qevfs_iscsi_session_receive_answer_await(qevfs_mount_loop *loop, qevfs_iscsi_session *session,
                                             qevfs_iscsi_pdu *pdu, uint32_t expected_itt,
                                             int *received, int max) {
    for (;;) {
        if (*received >= max) {
            return EPROTO;
        }
        (*received)++;
        int err = qevfs_iscsi_session_receive(loop, session->fd, pdu, session->timeout_ms);
        if (err != 0) {
            return err;
        }
        int handled = 0;
        err = qevfs_iscsi_session_handle_unsolicited_await(loop, session, pdu, expected_itt,
                                                           &handled);
        if (err != 0 || !handled) {
            return err;
        }
    }
}

int qevfs_iscsi_session_handle_unsolicited_await(qevfs_mount_loop *loop,
                                                 qevfs_iscsi_session *session,
                                                 const qevfs_iscsi_pdu *pdu, uint32_t expected_itt,
                                                 int *handled) {
    if (session == nullptr || pdu == nullptr || handled == nullptr) {
        return EINVAL;
    }
    *handled = 0;
    uint8_t opcode = qevfs_iscsi_pdu_opcode(pdu);
    uint32_t itt = qevfs_iscsi_pdu_itt(pdu);
    qevfs_iscsi_pdu answer;
    qevfs_iscsi_pdu_init(&answer);
    int err = 0;
    switch (opcode) {
        case QEVFS_ISCSI_OP_NOP_IN: {
            // A NOP-In carrying the awaited ITT is the answer itself and goes back to the caller
            // unhandled.
            if (itt == expected_itt && expected_itt != QEVFS_ISCSI_RESERVED_TAG) {
                return 0;
            }
            *handled = 1;
            err = qevfs_iscsi_session_apply_target_pdu(session, pdu);
            uint32_t ttt = qevfs_iscsi_pdu_u32(pdu, QEVFS_ISCSI_OFF_TTT);
            // Only a target ping that asks for a reply (ITT reserved, TTT not) gets a NOP-Out
            // echoing its LUN, TTT and data.
            if (err == 0 && itt == QEVFS_ISCSI_RESERVED_TAG && ttt != QEVFS_ISCSI_RESERVED_TAG) {
                err = qevfs_iscsi_build_nop_out_answer(&answer, pdu, session->cmdsn,
                                                       session->expstatsn);
                if (err == 0) {
                    err = send_on_session(loop, session, &answer);
                }
            }
            break;
        }
        case QEVFS_ISCSI_OP_ASYNC_MESSAGE:
            *handled = 1;
            err = qevfs_iscsi_session_apply_target_pdu(session, pdu);
            qevfs_iscsi_log(QEVFS_LOG_DEFAULT, "iSCSI asynchronous message event=%u",
                            pdu->header[36]);
            break;
        // A PDU from the target with opcode 0x00 is answered with a NOP-In echoing its bytes 8-19
        // and data.
        case QEVFS_ISCSI_OP_NOP_OUT:
            *handled = 1;
            err =
                qevfs_iscsi_build_nop_in_answer(&answer, pdu, session->expcmdsn, session->maxcmdsn);
            if (err == 0) {
                err = send_on_session(loop, session, &answer);
            }
            break;
        case QEVFS_ISCSI_OP_REJECT: {
            // A Reject's data segment carries the rejected header, whose ITT sits at the usual
            // offset 16; a shorter segment counts as naming no ITT.
            uint32_t rejected_itt = pdu->data_length >= QEVFS_ISCSI_HEADER_LENGTH
                                        ? get_be32(pdu->data + QEVFS_ISCSI_OFF_ITT)
                                        : QEVFS_ISCSI_RESERVED_TAG;
            qevfs_iscsi_log(QEVFS_LOG_ERROR, "iSCSI target rejected a PDU: reason=%02x itt=%u",
                            pdu->header[2], rejected_itt);
            // A reject of the awaited command goes back to the caller as its answer.
            if (rejected_itt == expected_itt && expected_itt != QEVFS_ISCSI_RESERVED_TAG) {
                return 0;
            }
            *handled = 1;
            err = qevfs_iscsi_session_apply_target_pdu(session, pdu);
            break;
        }
        default:
            // Early returns leave answer as freshly initialized, with nothing to free.
            return 0;
    }
    qevfs_iscsi_pdu_release(&answer);
    return err;
}

int qevfs_iscsi_session_acquire_await(qevfs_mount_loop *loop, qevfs_iscsi_session *session) {
    if (loop == nullptr || session == nullptr) {
        return EINVAL;
    }
    // A release on this loop wakes the wait at once; the step bounds the wait
    // of a holder on another loop, whose release cannot reach it.
    while (session->in_use) {
        // A release on this loop wakes the wait at once; otherwise the flag is polled every
        // millisecond, and only errors other than the step's time-out end the wait.
        int err = qevfs_mount_loop_wait_notify(loop, session, ACQUIRE_STEP_MS);
        if (err != 0 && err != ETIMEDOUT) {
            return err;
        }
    }
    session->in_use = 1;
    return 0;
}

void qevfs_iscsi_session_release(qevfs_iscsi_session *session) {
    if (session != nullptr) {
        session->in_use = 0;
        // Only waiters on the calling thread's current loop can be woken; the rest see the cleared
        // flag at their next step.
        if (qevfs_mount_loop *loop = qevfs_mount_loop_current(); loop != nullptr) {
            qevfs_mount_loop_notify(loop, session);
        }
    }
}

int qevfs_iscsi_session_serve_idle_await(qevfs_mount_loop *loop, qevfs_iscsi_session *session,
                                         uint32_t ms) {
    if (loop == nullptr || session == nullptr) {
        return EINVAL;
    }
    // The deadline is fixed once here, so ms 0 returns 0 on the first pass.
    uint64_t deadline = qevfs_mount_loop_now_ms() + ms;
    for (;;) {
        if (session->state != 1 || session->fd == -1) {
            return ENOTCONN;
        }
        uint64_t now = qevfs_mount_loop_now_ms();
        if (now >= deadline) {
            return 0;
        }
        uint64_t left = deadline - now;
        if (session->in_use) {
            // A command owns the socket and answers whatever arrives itself.
            int err =
                qevfs_mount_loop_sleep(loop, left < IDLE_BUSY_STEP_MS ? left : IDLE_BUSY_STEP_MS);
            if (err != 0) {
                return err;
            }
            continue;
        }
        // Waits for readability without holding the socket, so a command may take it meanwhile;
        // the checks after the wait catch that.
        int err = qevfs_mount_loop_wait_read_timeout(loop, session->fd, left);
        if (err == ETIMEDOUT) {
            return 0;
        }
        if (err != 0) {
            return err;
        }
        if (session->in_use || session->fd == -1) {
            continue;
        }
        uint8_t probe;
        // Peeks one byte without consuming it, to tell a closed peer from arriving data while
        // leaving the whole PDU for the receive.
        ssize_t n = recv(session->fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) {
            qevfs_iscsi_log_transport("read closed", session->fd, "read", ECONNRESET);
            return ECONNRESET;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                continue;  // the readiness was a command's answer, already taken
            }
            return errno;
        }
        // The socket is held while one PDU is read and answered, so acquire_await waits for it;
        // one handled PDU ends the call.
        session->in_use = 1;
        qevfs_iscsi_pdu pdu;
        qevfs_iscsi_pdu_init(&pdu);
        err = qevfs_iscsi_session_receive(loop, session->fd, &pdu, session->timeout_ms);
        if (err == 0) {
            int handled = 0;
            // The reserved tag as the expected ITT makes every NOP-In and reject count as the
            // target's own; anything else outside an exchange gives EPROTO.
            err = qevfs_iscsi_session_handle_unsolicited_await(loop, session, &pdu,
                                                               QEVFS_ISCSI_RESERVED_TAG, &handled);
            if (err == 0 && !handled) {
                qevfs_iscsi_log(QEVFS_LOG_ERROR,
                                "iSCSI idle session received opcode=%02x itt=%u outside any "
                                "exchange",
                                pdu.header[0], qevfs_iscsi_pdu_itt(&pdu));
                err = EPROTO;
            }
        }
        qevfs_iscsi_pdu_release(&pdu);
        qevfs_iscsi_session_release(session);
        return err;
    }
}

int qevfs_iscsi_session_ping_await(qevfs_mount_loop *loop, qevfs_iscsi_session *session) {
    if (loop == nullptr || session == nullptr) {
        return EINVAL;
    }
    if (session->state != 1 || session->fd == -1) {
        return ENOTCONN;
    }
    // Sends a NOP-Out with a fresh ITT and waits for the NOP-In with the same ITT; the command
    // window and expstatsn are updated from that answer here, since receive_answer_await returns
    // it unapplied.
    uint32_t itt = qevfs_iscsi_session_take_itt(session);
    qevfs_iscsi_pdu pdu;
    qevfs_iscsi_pdu_init(&pdu);
    int err = qevfs_iscsi_build_nop_out_ping(&pdu, itt, session->cmdsn, session->expstatsn);
    if (err == 0) {
        err = send_on_session(loop, session, &pdu);
    }
    int received = 0;
    if (err == 0) {
        err = qevfs_iscsi_session_receive_answer_await(loop, session, &pdu, itt, &received,
                                                       MAX_PDUS_PER_EXCHANGE);
    }
    if (err == 0) {
        if (qevfs_iscsi_pdu_opcode(&pdu) != QEVFS_ISCSI_OP_NOP_IN ||
            qevfs_iscsi_pdu_itt(&pdu) != itt) {
            err = EPROTO;
        } else {
            err = qevfs_iscsi_session_apply_target_pdu(session, &pdu);
        }
    }
    qevfs_iscsi_pdu_release(&pdu);
    return err;
}

// A NULL loop selects the blocking transfer and ignores ms; otherwise ms 0 means the pdu layer's
// default.
int qevfs_iscsi_session_send(qevfs_mount_loop *loop, int fd, const qevfs_iscsi_pdu *pdu,
                             uint32_t ms) {
    if (loop == nullptr) {
        return qevfs_iscsi_send_pdu(fd, pdu);
    }
    return qevfs_iscsi_send_pdu_await_timeout(loop, fd, pdu, ms);
}

int qevfs_iscsi_session_receive(qevfs_mount_loop *loop, int fd, qevfs_iscsi_pdu *pdu, uint32_t ms) {
    if (loop == nullptr) {
        return qevfs_iscsi_recv_pdu(fd, pdu);
    }
    return qevfs_iscsi_recv_pdu_await_timeout(loop, fd, pdu, ms);
}

// The answer is the MD5 of the identifier byte, the secret and the challenge bytes, written as
// "0x" plus 32 lowercase hex digits and a NUL, 35 bytes in all.
int qevfs_iscsi_chap_md5_response(uint8_t identifier, const char *secret, const char *challenge,
                                  char *response) {
    if (secret == nullptr || challenge == nullptr || response == nullptr) {
        return EINVAL;
    }
    if (challenge[0] != '0' || (challenge[1] != 'x' && challenge[1] != 'X')) {
        return EINVAL;
    }
    const char *digits = challenge + 2;
    // strnlen stops at 2049, so an overlong challenge is caught without scanning past that point;
    // the digit count must be even and between 2 and 2048.
    size_t count = strnlen(digits, CHAP_MAX_CHALLENGE_DIGITS + 1);
    if (count == 0 || count % 2 != 0 || count > CHAP_MAX_CHALLENGE_DIGITS) {
        return EINVAL;
    }
    uint8_t bytes[CHAP_MAX_CHALLENGE_DIGITS / 2];
    for (size_t i = 0; i < count; i += 2) {
        int high = hex_value(digits[i]);
        int low = hex_value(digits[i + 1]);
        if (high < 0 || low < 0) {
            return EINVAL;
        }
        // Two hex digits make one byte: "0aFF" gives 0x0a and 0xff.
        bytes[i / 2] = static_cast<uint8_t>(high << 4 | low);
    }
    unsigned char digest[16];
    unsigned int digest_length = 0;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    // Any failure of the digest steps, or a digest that is not 16 bytes, gives EIO.
    int ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 &&
             EVP_DigestUpdate(ctx, &identifier, 1) == 1 &&
             EVP_DigestUpdate(ctx, secret, strlen(secret)) == 1 &&
             EVP_DigestUpdate(ctx, bytes, count / 2) == 1 &&
             EVP_DigestFinal_ex(ctx, digest, &digest_length) == 1 && digest_length == 16;
    EVP_MD_CTX_free(ctx);
    if (!ok) {
        return EIO;
    }
    static constexpr char HEX[] = "0123456789abcdef";
    response[0] = '0';
    response[1] = 'x';
    for (size_t i = 0; i < 16; i++) {
        response[2 + 2 * i] = HEX[digest[i] >> 4];
        response[3 + 2 * i] = HEX[digest[i] & 0x0F];
    }
    response[34] = '\0';
    // The digest is wiped from the stack once it is encoded.
    OPENSSL_cleanse(digest, sizeof(digest));
    return 0;
}

bool qevfs_iscsi_trace_enabled() {
    // Tracing is on when the variable is set, non-empty and not "0"; it is read again on every
    // call.
    const char *value = getenv("QEVFS_ISCSI_TRACE");
    return value != nullptr && value[0] != '\0' && strcmp(value, "0") != 0;
}

// Trace lines go to stderr unbuffered by this code, separate from qevfs_iscsi_log.
void qevfs_iscsi_trace(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
}
