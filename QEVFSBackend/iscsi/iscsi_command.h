// SCSI commands over an iSCSI session in the full-feature phase: READ
// CAPACITY(16), READ(16) and WRITE(16) with Force Unit Access.
//
// A command waits for the target's command window, goes out as one SCSI
// Command PDU (with immediate data for writes when the session allows it), and
// then collects its Data-In, R2T and SCSI Response PDUs, answering or dropping
// whatever the target sends on its own meanwhile (NOP-In pings, Asynchronous
// Messages). Write data leaves in Data-Out PDUs of at most the target's
// MaxRecvDataSegmentLength, straight from the caller's buffer; read data is
// received straight into it.
//
// A command that the target answers with UNIT ATTENTION (it reports an event,
// such as the start of a new session or a reset, and did not run the command)
// is sent again, at most QEVFS_ISCSI_UNIT_ATTENTION_RETRIES times, before the
// sense key's error is returned. Every new session of some targets starts with
// one.
//
// Forms: the "_await" forms run in a coroutine of `loop`; the caller holds the
// session (qevfs_iscsi_session_acquire_await) for the whole call, so one
// command is outstanding per session. The plain forms drive the same code on a
// private mount loop (iscsi_sync.h) and take the session themselves; they must
// not be called from a coroutine.
//
// Results are errno values:
//  - EINVAL bad arguments (a NULL loop, buffer or output, zero blocks or block
//    size, a byte count above 4294967295, a LUN no addressing form can carry);
//  - ENOTCONN the session is not in the full-feature phase or its socket is
//    closed (EINVAL for READ CAPACITY(16), whose caller just logged in);
//  - EAGAIN the command window stayed closed, or the target is NOT READY;
//  - EPROTO a PDU of another task, a refused R2T, Data-In outside the buffer,
//    missing data, an unexpected PDU, an invalid window;
//  - EIO and the sense-key errors (EBUSY, ENOTSUP, EROFS) for bad SCSI status;
//  - ENXIO from READ CAPACITY(16) only: the unit holds no disk (it refuses the
//    command, has no medium, or reports a block length of 0), as a target's
//    controller LUN 0 does;
//  - transfer errors (EPIPE, ECONNRESET, ETIMEDOUT, the loop's cancel code,
//    socket errno values).
// After a transfer or protocol error the session may be out of step with the
// target: the caller treats it as a lost connection.
#pragma once

#include <cstdint>

struct qevfs_iscsi_session;
struct qevfs_mount_loop;

inline constexpr uint32_t QEVFS_ISCSI_UNIT_ATTENTION_RETRIES = 4;
// A closed command window is waited for (reading what the target sends
// meanwhile) for this many times 100 ms before EAGAIN.
inline constexpr uint32_t QEVFS_ISCSI_WINDOW_CHECKS = 300;

// Stores the unit's last LBA (not its block count) and its logical block length.
int qevfs_iscsi_scsi_read_capacity16(qevfs_iscsi_session *session, uint16_t lun, uint64_t *last_lba,
                                     uint32_t *block_length);
int qevfs_iscsi_scsi_read_capacity16_await(qevfs_mount_loop *loop, qevfs_iscsi_session *session,
                                           uint16_t lun, uint64_t *last_lba,
                                           uint32_t *block_length);

// Reads blocks * block_size bytes from `lba` into buffer.
int qevfs_iscsi_scsi_read16(qevfs_iscsi_session *session, uint16_t lun, uint64_t lba,
                            uint32_t blocks, uint32_t block_size, void *buffer);
int qevfs_iscsi_scsi_read16_await(qevfs_mount_loop *loop, qevfs_iscsi_session *session,
                                  uint16_t lun, uint64_t lba, uint32_t blocks, uint32_t block_size,
                                  void *buffer);

// Writes blocks * block_size bytes from buffer to `lba`, with Force Unit
// Access: 0 means the data is on the target's medium.
int qevfs_iscsi_scsi_write16(qevfs_iscsi_session *session, uint16_t lun, uint64_t lba,
                             uint32_t blocks, uint32_t block_size, const void *buffer);
int qevfs_iscsi_scsi_write16_await(qevfs_mount_loop *loop, qevfs_iscsi_session *session,
                                   uint16_t lun, uint64_t lba, uint32_t blocks, uint32_t block_size,
                                   const void *buffer);

// Sends a NOP-Out and waits for the matching NOP-In (no caller in the service;
// the session's own ping). ENOTCONN unless in the full-feature phase; EPROTO
// for another answer. The caller holds the session.
int qevfs_iscsi_scsi_ping_await(qevfs_mount_loop *loop, qevfs_iscsi_session *session);
