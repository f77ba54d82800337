/*
 * Runs SendTargets discovery on a logged-in discovery session and parses the answer into
 * fixed-size records. qevfs_iscsi_discover_targets checks its arguments, then runs
 * discover_on_loop on a private loop through qevfs_iscsi_sync_call. That sends one Text Request
 * and receives Text Responses carrying its ITT, appending each data segment to a collected_text
 * buffer and updating ExpStatSN and the command window. When the Final bit arrives, the whole text
 * goes to qevfs_iscsi_parse_send_targets, and the parsed count reaches the caller only on success.
 */
#include "iscsi/iscsi_discovery.h"

#include <cerrno>
#include <cstring>

#include "iscsi/iscsi_pal.h"
#include "iscsi/iscsi_pdu.h"
#include "iscsi/iscsi_session.h"
#include "iscsi/iscsi_sync.h"

namespace {

constexpr char SEND_TARGETS[] = "SendTargets=All";  // sent with its NUL: 16 bytes
// A value of 255 bytes still leaves room for the NUL in the 256-byte record fields, which the
// memset before each copy supplies.
constexpr size_t FIELD_MAX = 255;
// Bounds on what one portal may send: far above any real answer (64 targets
// with many portals each), far below what would exhaust memory or time.
constexpr uint64_t MAX_ANSWER_BYTES = 16u << 20;
// This is the PDU limit handed to the receive loop; hitting it surfaces as EPROTO.
constexpr int MAX_ANSWER_PDUS = 65536;

// Owns the concatenated answer; the destructor frees it on every exit from discover_on_loop,
// including errors.
struct collected_text {
    uint8_t *bytes = nullptr;
    uint64_t length = 0;
    ~collected_text() { qevfs_iscsi_pal_free(bytes); }
};

// Grows by allocating the new total, copying the old bytes and then the new segment, and freeing
// the old buffer. On EOVERFLOW or ENOMEM the text is left unchanged. Empty segments allocate
// nothing, so bytes stays null while every segment is empty.
int append_collected(collected_text *text, const qevfs_iscsi_pdu *pdu) {
    if (pdu->data_length == 0) {
        return 0;
    }
    uint64_t total = text->length + pdu->data_length;
    if (total > MAX_ANSWER_BYTES) {
        return EOVERFLOW;
    }
    auto *grown = static_cast<uint8_t *>(qevfs_iscsi_pal_alloc(static_cast<size_t>(total)));
    if (grown == nullptr) {
        return ENOMEM;
    }
    // This skips memcpy from a null pointer on the first segment.
    if (text->length != 0) {
        memcpy(grown, text->bytes, static_cast<size_t>(text->length));
    }
    memcpy(grown + text->length, pdu->data, pdu->data_length);
    qevfs_iscsi_pal_free(text->bytes);
    text->bytes = grown;
    text->length = total;
    return 0;
}

// The PDU is built with the session's current CmdSN and ExpStatSN, and the TTT is then patched in.
// CmdSN advances once the build succeeds, whether or not the send does.
int send_text_request(qevfs_mount_loop *loop, qevfs_iscsi_session *session, uint32_t itt,
                      uint32_t ttt, const void *text, uint32_t length) {
    qevfs_iscsi_pdu pdu;
    qevfs_iscsi_pdu_init(&pdu);
    int err =
        qevfs_iscsi_build_text_request(&pdu, itt, session->cmdsn, session->expstatsn, text, length);
    if (err == 0) {
        qevfs_iscsi_pdu_set_u32(&pdu, QEVFS_ISCSI_OFF_TTT, ttt);
        session->cmdsn++;
        err = qevfs_iscsi_session_send(loop, session->fd, &pdu, session->timeout_ms);
    }
    qevfs_iscsi_pdu_release(&pdu);
    return err;
}

struct discovery_call {
    qevfs_iscsi_session *session;
    qevfs_iscsi_discovered_target *records;
    size_t max;
    size_t count;
};

int discover_on_loop(qevfs_mount_loop *loop, discovery_call *call) {
    qevfs_iscsi_session *session = call->session;
    // The same ITT serves the first request and every continuation, and each response must echo
    // it.
    uint32_t itt = qevfs_iscsi_session_take_itt(session);
    // The reserved TTT marks a new request rather than a continuation.
    int err = send_text_request(loop, session, itt, QEVFS_ISCSI_RESERVED_TAG, SEND_TARGETS,
                                sizeof(SEND_TARGETS));
    collected_text text;
    qevfs_iscsi_pdu pdu;
    qevfs_iscsi_pdu_init(&pdu);
    int received = 0;
    // The loop ends only through a break or a failed continuation send; a failed first send skips
    // it entirely.
    while (err == 0) {
        err = qevfs_iscsi_session_receive_answer_await(loop, session, &pdu, itt, &received,
                                                       MAX_ANSWER_PDUS);
        if (err != 0) {
            if (err == EPROTO && received == MAX_ANSWER_PDUS) {
                qevfs_iscsi_log(QEVFS_LOG_ERROR, "iSCSI discovery: answer does not end");
            }
            break;
        }
        if (qevfs_iscsi_pdu_opcode(&pdu) != QEVFS_ISCSI_OP_TEXT_RESPONSE ||
            qevfs_iscsi_pdu_itt(&pdu) != itt) {
            qevfs_iscsi_log(QEVFS_LOG_ERROR,
                            "iSCSI discovery: unexpected answer opcode=%02x itt=%u expected=%u",
                            pdu.header[0], qevfs_iscsi_pdu_itt(&pdu), itt);
            err = EPROTO;
            break;
        }
        err = append_collected(&text, &pdu);
        // ExpStatSN moves before the append result is checked, so it is updated even when
        // EOVERFLOW or ENOMEM ends the call.
        session->expstatsn = qevfs_iscsi_pdu_u32(&pdu, QEVFS_ISCSI_OFF_STATSN) + 1;
        if (err != 0) {
            break;
        }
        err = qevfs_iscsi_session_update_command_window(
            session, qevfs_iscsi_pdu_u32(&pdu, QEVFS_ISCSI_OFF_EXPCMDSN),
            qevfs_iscsi_pdu_u32(&pdu, QEVFS_ISCSI_OFF_MAXCMDSN));
        if (err != 0) {
            break;
        }
        // Parsing waits for the whole text. For example, segments of 100 and 50 bytes are parsed
        // as one 150-byte text, so an entry split across PDUs is joined.
        if (qevfs_iscsi_pdu_flags(&pdu) & QEVFS_ISCSI_FLAG_FINAL) {
            err = qevfs_iscsi_parse_send_targets(text.bytes, static_cast<size_t>(text.length),
                                                 call->records, call->max, &call->count);
            break;
        }
        // A target that holds the rest back until asked names the part it
        // wants to continue with its transfer tag.
        uint32_t ttt = qevfs_iscsi_pdu_u32(&pdu, QEVFS_ISCSI_OFF_TTT);
        // With the reserved tag nothing is sent, and the loop just receives the next response.
        if (ttt != QEVFS_ISCSI_RESERVED_TAG) {
            err = send_text_request(loop, session, itt, ttt, nullptr, 0);
        }
    }
    qevfs_iscsi_pdu_release(&pdu);
    return err;
}

}  // namespace

// Walks NUL-terminated entries, each of which must contain '='. For example,
// "TargetName=t1\0TargetAddress=a:3260,1\0" yields one record with both fields. *count stays 0 on
// any failure, even though earlier records were written.
int qevfs_iscsi_parse_send_targets(const void *text, size_t length,
                                   qevfs_iscsi_discovered_target *records, size_t max,
                                   size_t *count) {
    if ((text == nullptr && length != 0) || records == nullptr || count == nullptr) {
        return EINVAL;
    }
    *count = 0;
    const char *bytes = static_cast<const char *>(text);
    size_t filled = 0;
    size_t at = 0;
    while (at < length) {
        const char *entry = bytes + at;
        // A final entry without its NUL gives EPROTO.
        const char *end = static_cast<const char *>(memchr(entry, '\0', length - at));
        if (end == nullptr) {
            return EPROTO;
        }
        // The first '=' splits the entry, so a value may itself contain '='. An empty entry has no
        // '=' and gives EPROTO.
        const char *equals = static_cast<const char *>(memchr(entry, '=', end - entry));
        if (equals == nullptr) {
            return EPROTO;
        }
        size_t key_length = static_cast<size_t>(equals - entry);
        const char *value = equals + 1;
        size_t value_length = static_cast<size_t>(end - value);
        if (key_length == 10 && memcmp(entry, "TargetName", 10) == 0) {
            // A name beyond max gives ENOSPC rather than being dropped.
            if (filled == max || value_length > FIELD_MAX) {
                return ENOSPC;
            }
            qevfs_iscsi_discovered_target *record = &records[filled++];
            // Zeroing the whole record leaves the address empty until a TargetAddress follows.
            memset(record, 0, sizeof(*record));
            memcpy(record->target_name, value, value_length);
        } else if (key_length == 13 && memcmp(entry, "TargetAddress", 13) == 0 && filled > 0) {
            if (value_length > FIELD_MAX) {
                return ENOSPC;
            }
            qevfs_iscsi_discovered_target *record = &records[filled - 1];
            // Clearing first keeps a shorter later address from ending in the tail of an earlier
            // one.
            memset(record->target_address, 0, sizeof(record->target_address));
            memcpy(record->target_address, value, value_length);
        }
        at += static_cast<size_t>(end - entry) + 1;
    }
    *count = filled;
    return 0;
}

// *count is zeroed first so every failure reports 0. Every check happens before anything is sent.
int qevfs_iscsi_discover_targets(qevfs_iscsi_session *session,
                                 const qevfs_iscsi_session_config *config,
                                 qevfs_iscsi_discovered_target *records, size_t max,
                                 size_t *count) {
    if (count != nullptr) {
        *count = 0;
    }
    if (session == nullptr || config == nullptr || records == nullptr || count == nullptr ||
        max == 0 || config->session_type != 0 || session->state != 1 || session->fd == -1) {
        return EINVAL;
    }
    discovery_call call{session, records, max, 0};
    int err = qevfs_iscsi_sync_call(
        [&](qevfs_mount_loop *loop) { return discover_on_loop(loop, &call); });
    if (err == 0) {
        *count = call.count;
    }
    return err;
}
