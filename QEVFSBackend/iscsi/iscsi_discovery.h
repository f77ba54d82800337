// SendTargets discovery: which targets a portal offers, asked on a session
// logged in as a discovery session. Blocking only: the exchange runs on a
// private mount loop of the calling thread (iscsi_sync.h), bounded by the
// session's time-out per PDU.
#pragma once

#include <cstddef>
#include <cstdint>

struct qevfs_iscsi_session;
struct qevfs_iscsi_session_config;

struct qevfs_iscsi_discovered_target {
    char target_name[256];     // "TargetName", NUL-terminated
    char target_address[256];  // the last "TargetAddress" after it; empty when none
};

// Sends "SendTargets=All" and collects the answer (Text Responses until the
// Final bit) into up to `max` records; *count is 0 until success. Results: 0;
// EINVAL for NULL arguments, max 0, a config whose session_type is not 0, or a
// session not in the full-feature phase (nothing is sent); EPROTO for a
// protocol violation, a malformed answer or one of more than 65536 PDUs;
// EOVERFLOW when the answer would pass 16 MiB; ENOMEM; ENOSPC when more than max targets are
// offered or a name or address is longer than 255 characters; transfer errors. Records written
// before a parse failure stay in the array.
int qevfs_iscsi_discover_targets(qevfs_iscsi_session *session,
                                 const qevfs_iscsi_session_config *config,
                                 qevfs_iscsi_discovered_target *records, size_t max, size_t *count);

// The parser of a collected SendTargets answer (text of "key=value\0"
// entries): "TargetName" starts a record, "TargetAddress" replaces the address
// of the latest record (ignored before any name), other keys are ignored.
// *count is the number of records filled. 0, EPROTO, ENOSPC, EINVAL.
int qevfs_iscsi_parse_send_targets(const void *text, size_t length,
                                   qevfs_iscsi_discovered_target *records, size_t max,
                                   size_t *count);
