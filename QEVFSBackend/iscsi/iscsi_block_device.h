// One logical unit of an iSCSI target as a block device.
//
// The device logs in once at open, learns the unit's size with READ
// CAPACITY(16), and serves block reads and writes as READ(16) and WRITE(16)
// (Force Unit Access) commands of at most 1 MiB each. It hides short connection
// losses: a command that fails with a connection error drops the socket and
// waits while the device reconnects, for up to the reconnect window; then the
// command is sent again. A write sent again after a lost connection rewrites
// the same blocks with the same bytes, so a retried transfer never loses or
// doubles data.
//
// Two kinds of device:
//  - a loop device (qevfs_iscsi_block_device_open_await) lives on one mount
//    loop; its slots run only in coroutines of that loop. A background
//    coroutine reconnects a lost session (at once, then after pauses of 50 ms
//    doubling to 1 s) and, while the session is idle, answers the target's
//    NOP-In pings so that a target that pings idle sessions keeps it. Close it
//    with qevfs_iscsi_block_device_close_await on the loop (or the close slot
//    from any thread); other threads may call
//    qevfs_iscsi_block_device_request_close.
//  - a blocking device (qevfs_iscsi_block_device_open) serves any thread; its
//    commands are serialised by a mutex and it reconnects inside the calling
//    transfer. Each call runs on a private mount loop of its own. Close it
//    with the close slot, from any thread, even while other threads have
//    transfers in flight: those end with ECANCELED and the close waits until
//    they have left the device before it frees it.
//
// Closing reaches only the device's own waits (the waits of its calls and of
// its background coroutine, through the device's cancel scope), never the
// other users of the loop. A call that starts after closing began gets
// ECANCELED.
//
// Results are errno values: EINVAL bad arguments or ranges, EROFS a write to a
// read-only device, EBUSY a loop device used off its loop thread, ECANCELED
// once closing began, EAGAIN a target that stayed busy through all retries,
// the last connection error once the reconnect window passed (ENOTCONN when
// the connection was already lost when the call began), or the command's
// error (iscsi_command.h).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "block_device.h"
#include "iscsi/iscsi_session.h"
#include "runtime/mount_loop.h"

// Bytes one command moves at most.
inline constexpr uint32_t QEVFS_ISCSI_MAX_TRANSFER_BYTES = 1048576;
inline constexpr uint32_t QEVFS_ISCSI_DEFAULT_RECONNECT_WINDOW_MS = 120000;
// Retries of a busy target (NOT READY, closed window) before EAGAIN.
inline constexpr uint32_t QEVFS_ISCSI_BUSY_RETRIES = 30;

// Filled by the caller; the four strings are kept by pointer and must stay
// valid until the device is closed.
struct qevfs_iscsi_block_device_config {
    const char *initiator_name;  // required
    const char *target_name;     // required
    const char *chap_username;   // NULL: no CHAP
    const char *chap_secret;     // present exactly when chap_username is
    uint32_t target_address;     // IPv4, network byte order
    uint16_t target_port;        // network byte order
    uint16_t lun;
    uint32_t timeout_ms;                       // PDU time-out; 0 means 120000
    uint32_t max_receive_data_segment_length;  // offered; 0 means 262144
    uint32_t reconnect_window_ms;              // 0 means 120000
    uint8_t read_only;                         // 1: writes fail with EROFS
    // First pause after a busy answer (NOT READY, a window that stayed
    // closed); the pauses double up to 8 times this. 0 means 250.
    uint32_t busy_pause_ms;
};

// A call of a blocking device in flight, with the private loop it waits on.
struct qevfs_iscsi_blocking_call {
    qevfs_mount_loop *loop;
    qevfs_iscsi_blocking_call *next;
};

struct qevfs_iscsi_block_device {
    qevfs_block_device base;  // ops = &iscsi_block_device_ops
    qevfs_iscsi_session session;
    qevfs_iscsi_session_config session_config;  // session_type 1; reused by reconnects
    qevfs_mount_loop *loop;                     // NULL for a blocking device
    uint16_t lun;
    uint32_t block_size;
    uint64_t block_count;
    uint8_t read_only;
    uint32_t reconnect_window_ms;
    // Time-out of reconnect attempts: timeout_ms when 1..1999, else 2000; at
    // most the window.
    uint32_t attempt_timeout_ms;
    // Session time-out after a reconnect: timeout_ms (0: 120000), at most the
    // window.
    uint32_t restored_timeout_ms;
    uint32_t busy_pause_ms;
    pthread_mutex_t io_mutex;  // serialises commands of a blocking device
    uint8_t io_mutex_initialised;
    uint8_t io_busy;               // a coroutine of the loop issues a command
    std::atomic<uint8_t> ready;    // connected and logged in
    std::atomic<uint8_t> closing;  // set once closing began; never cleared
    // Who is inside the device, guarded by state_mutex: the calls in flight,
    // the background coroutine, and for a blocking device the private loops
    // of its calls (for closing to reach their waits).
    pthread_mutex_t state_mutex;
    pthread_cond_t left_cond;  // signalled when the last one left
    uint8_t state_initialised;
    uint32_t users;
    uint8_t reconnect_task_running;
    // The closer could not wait for the others to leave (the loop was
    // stopping): the last one to leave frees the device.
    uint8_t orphaned;
    qevfs_iscsi_blocking_call *blocking_calls;
    // Every wait of the device's calls and of its background coroutine.
    qevfs_mount_loop_scope scope;
    // Times the background coroutine took the session to read what the target
    // sent on its own (pings, a closed connection). Loop thread only.
    uint64_t background_serves;
};

extern const qevfs_block_device_ops iscsi_block_device_ops;

// On the loop's thread, in a coroutine: connect, log in, READ CAPACITY(16) of
// the LUN, start the background coroutine. 0 or an errno; EBUSY off the loop's
// thread; EINVAL for NULL arguments or a missing name; EOVERFLOW for a unit
// whose last LBA is 2^64 - 1; ENXIO for a unit that holds no disk; the failing
// step's error (logged with its name).
int qevfs_iscsi_block_device_open_await(qevfs_mount_loop *loop,
                                        const qevfs_iscsi_block_device_config *config,
                                        qevfs_block_device **out);
// The same without a loop, blocking, from any thread that is not a mount-loop
// coroutine; no background coroutine.
int qevfs_iscsi_block_device_open(const qevfs_iscsi_block_device_config *config,
                                  qevfs_block_device **out);

// On the loop's thread, in a coroutine: ends the device's own waits, waits
// until its calls and background coroutine have left, logs out (at most 2000
// ms), closes and frees. Returns the logout's result (0 when none was needed;
// ECANCELED when the loop was stopping, in which case the last of the device's
// coroutines to unwind frees it). EINVAL for NULL
// arguments; EBUSY when the device is not an iSCSI device, belongs to another
// loop or the call is off the loop's thread.
int qevfs_iscsi_block_device_close_await(qevfs_mount_loop *loop, qevfs_block_device *device);

// From any thread: sets closing and ends every wait of the device's own calls
// and background coroutine with ECANCELED (other users of the loop are not
// touched), so pending I/O returns promptly. Returns the loop's wake result, 0
// for a blocking device; EINVAL for NULL or a device that is not an iSCSI
// device.
int qevfs_iscsi_block_device_request_close(qevfs_block_device *device);

// errno values that mean the connection is lost (the session must be rebuilt).
bool qevfs_iscsi_is_connection_error(int error);
