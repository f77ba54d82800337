#include "iscsi/iscsi_block_device.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "iscsi/iscsi_command.h"
#include "iscsi/iscsi_pal.h"
#include "iscsi/iscsi_sync.h"
#include "runtime/coroutine.h"
#include "runtime/mount_loop.h"

namespace {

constexpr uint32_t kMaxAttemptTimeoutMs = 2000;
constexpr uint32_t kCloseLogoutTimeoutMs = 2000;
// Longest wait of any step of a device's first connection (connect, login,
// READ CAPACITY), whatever time-out the request asks for.
constexpr uint32_t kFirstConnectionCapMs = 30000;
constexpr uint64_t kIdleServeMs = 1000;
// How long the background coroutine waits while a command runs; a lost
// connection wakes it at once.
constexpr uint64_t kBusyPollMs = 50;
// Pauses of the background coroutine between failed reconnect attempts.
constexpr uint64_t kFirstReconnectPauseMs = 50;
constexpr uint64_t kLongestReconnectPauseMs = 1000;
constexpr uint64_t kBlockingReconnectPauseMs = 250;
// Longest single wait of a call for the session to come back; the background
// coroutine wakes it as soon as the session is restored.
constexpr uint64_t kNotReadyPollMs = 100;
constexpr uint32_t kDefaultBusyPauseMs = 250;
constexpr uint64_t kNoDeadline = 0;
constexpr uint64_t kIoWaitBoundMs = 50;

qevfs_iscsi_block_device *as_iscsi(qevfs_block_device *device) {
    if (device == nullptr || device->ops != &iscsi_block_device_ops) {
        return nullptr;
    }
    return reinterpret_cast<qevfs_iscsi_block_device *>(device);
}

uint64_t now_ms() {
    return qevfs_mount_loop_now_ms();
}

void log_step(const char *step, int error) {
    qevfs_iscsi_log(QEVFS_LOG_ERROR, "iSCSI %s failed: %d (%s)", step, error, strerror(error));
}

// What the device's state changes are announced under on its loop: a lost
// session (the background coroutine reconnects) and a restored one (waiting
// calls go on).
const void *state_key(qevfs_iscsi_block_device *d) {
    return d;
}

void announce_state(qevfs_iscsi_block_device *d) {
    if (d->loop != nullptr) {
        qevfs_mount_loop_notify(d->loop, state_key(d));
    }
}

// The wait of each step of a device's first connection: the request's
// time-out, at most kFirstConnectionCapMs. QEVFS_ISCSI_FIRST_CONNECTION_CAP_MS
// may only lower the cap (tests stand for a silent portal with it).
uint32_t first_connection_timeout(uint32_t requested) {
    uint32_t cap = kFirstConnectionCapMs;
    if (const char *text = std::getenv("QEVFS_ISCSI_FIRST_CONNECTION_CAP_MS")) {
        char *end = nullptr;
        const unsigned long value = std::strtoul(text, &end, 10);
        if (end != text && *end == '\0' && value >= 1 && value < cap) {
            cap = static_cast<uint32_t>(value);
        }
    }
    const uint32_t wanted = requested != 0 ? requested : QEVFS_ISCSI_DEFAULT_TIMEOUT_MS;
    return wanted < cap ? wanted : cap;
}

// Connect, login and READ CAPACITY(16) on the device's session, on `loop` (the
// device's loop, or a blocking call's private one). `step` names the failing
// step for the caller's log.
int bring_up(qevfs_iscsi_block_device *d, qevfs_mount_loop *loop,
             const qevfs_iscsi_session_config *config, uint64_t *last_lba, uint32_t *block_length,
             const char **step) {
    *step = "connect";
    if (int e = qevfs_iscsi_session_connect_await(loop, &d->session, config); e != 0) {
        return e;
    }
    *step = "login";
    if (int e = qevfs_iscsi_session_login_await(loop, &d->session, config); e != 0) {
        return e;
    }
    *step = "read capacity";
    return qevfs_iscsi_scsi_read_capacity16_await(loop, &d->session, d->lun, last_lba,
                                                  block_length);
}

// Ends a lost connection. The socket is shut down rather than closed: the
// background coroutine may be waiting on it, and a descriptor must not be
// closed under a wait. Shutting it down wakes that wait; the next reconnect
// (or the device's close) closes it.
void drop_connection(qevfs_iscsi_block_device *d) {
    d->ready = 0;
    d->session.state = 0;
    if (d->session.fd >= 0) {
        shutdown(d->session.fd, SHUT_RDWR);
    }
    announce_state(d);
}

// One reconnect attempt on `loop`: a new session (new ISID and task tag) that
// must find the unit unchanged. The caller holds the device for I/O.
int reconnect_once(qevfs_iscsi_block_device *d, qevfs_mount_loop *loop) {
    qevfs_iscsi_session_close(&d->session);
    qevfs_iscsi_session_init(&d->session);
    qevfs_iscsi_session_config config = d->session_config;
    config.timeout_ms = d->attempt_timeout_ms;
    uint64_t last_lba = 0;
    uint32_t block_length = 0;
    const char *step = nullptr;
    int e = bring_up(d, loop, &config, &last_lba, &block_length, &step);
    if (e == 0 && (block_length != d->block_size || last_lba + 1 != d->block_count)) {
        qevfs_iscsi_log(QEVFS_LOG_ERROR,
                        "iSCSI unit changed while disconnected: blocks=%llu size=%u, was "
                        "blocks=%llu size=%u",
                        static_cast<unsigned long long>(last_lba + 1), block_length,
                        static_cast<unsigned long long>(d->block_count), d->block_size);
        e = EPROTO;
    }
    if (e != 0) {
        qevfs_iscsi_session_close(&d->session);
        return e;
    }
    d->session.timeout_ms = d->restored_timeout_ms;
    d->ready = 1;
    qevfs_iscsi_log(QEVFS_LOG_DEFAULT, "iSCSI connection restored");
    announce_state(d);
    return 0;
}

// What a coroutine waiting for the device's session is woken under.
const void *io_key(qevfs_iscsi_block_device *d) {
    return &d->io_busy;
}

// Exclusive use of the session: the mutex of a blocking device, the io busy
// flag among the coroutines of a loop device.
int acquire_io(qevfs_iscsi_block_device *d, qevfs_mount_loop *loop) {
    if (d->closing.load()) {
        return ECANCELED;
    }
    if (d->loop == nullptr) {
        if (pthread_mutex_lock(&d->io_mutex) != 0) {
            return EBUSY;
        }
        if (d->closing.load()) {
            pthread_mutex_unlock(&d->io_mutex);
            return ECANCELED;
        }
        return 0;
    }
    // The holder's release wakes the waiters at once; the bound only keeps a
    // wait from outliving a wake-up that could not reach it.
    while (d->io_busy) {
        int e = qevfs_mount_loop_wait_notify(loop, io_key(d), kIoWaitBoundMs);
        if (e != 0 && e != ETIMEDOUT) {
            return e;
        }
        if (d->closing.load()) {
            return ECANCELED;
        }
    }
    if (d->closing.load()) {
        return ECANCELED;
    }
    d->io_busy = 1;
    return 0;
}

void release_io(qevfs_iscsi_block_device *d) {
    if (d->loop == nullptr) {
        pthread_mutex_unlock(&d->io_mutex);
    } else {
        d->io_busy = 0;
        qevfs_mount_loop_notify(d->loop, io_key(d));
    }
}

void free_device(qevfs_iscsi_block_device *d) {
    qevfs_iscsi_session_close(&d->session);
    if (d->io_mutex_initialised) {
        pthread_mutex_destroy(&d->io_mutex);
    }
    if (d->state_initialised) {
        pthread_cond_destroy(&d->left_cond);
        pthread_mutex_destroy(&d->state_mutex);
    }
    // The session record holds no key material; the CHAP secret stays with
    // the caller's configuration.
    delete d;
}

bool all_left(const qevfs_iscsi_block_device *d) {
    return d->users == 0 && !d->reconnect_task_running;
}

// Admits a call: ECANCELED once closing began, or once the device's loop is
// stopping (a call that parked now would never be resumed). `call` is the
// private loop of a blocking call, for closing to reach its waits.
int enter_device(qevfs_iscsi_block_device *d, qevfs_iscsi_blocking_call *call) {
    if (d->loop != nullptr && qevfs_mount_loop_stopping(d->loop)) {
        return ECANCELED;
    }
    pthread_mutex_lock(&d->state_mutex);
    if (d->closing.load()) {
        pthread_mutex_unlock(&d->state_mutex);
        return ECANCELED;
    }
    d->users++;
    if (call != nullptr) {
        call->next = d->blocking_calls;
        d->blocking_calls = call;
    }
    pthread_mutex_unlock(&d->state_mutex);
    return 0;
}

// Ends the presence of a call (`call`, or the background coroutine when
// `background`). The last one to leave wakes a closer that waits, or frees an
// orphaned device; nothing of the device may be touched after this.
void leave_device(qevfs_iscsi_block_device *d, qevfs_iscsi_blocking_call *call, bool background) {
    pthread_mutex_lock(&d->state_mutex);
    if (background) {
        d->reconnect_task_running = 0;
    } else {
        d->users--;
    }
    for (qevfs_iscsi_blocking_call **p = &d->blocking_calls; *p != nullptr; p = &(*p)->next) {
        if (*p == call) {
            *p = call->next;
            break;
        }
    }
    bool last = all_left(d);
    bool free_now = last && d->orphaned;
    if (last) {
        pthread_cond_broadcast(&d->left_cond);
    }
    pthread_mutex_unlock(&d->state_mutex);
    if (free_now) {
        free_device(d);
    }
}

// Closing without waiting: frees the device now when nobody is inside it,
// otherwise leaves that to the last one out. For a loop that is stopping (its
// coroutines unwind in its last pass) or gone.
void abandon(qevfs_iscsi_block_device *d) {
    d->closing.store(1);
    pthread_mutex_lock(&d->state_mutex);
    bool gone = all_left(d);
    if (!gone) {
        d->orphaned = 1;
    }
    pthread_mutex_unlock(&d->state_mutex);
    if (gone) {
        free_device(d);
    }
}

// Sets closing and ends the device's own waits wherever they are: on its loop,
// or on the private loops of a blocking device's calls in flight.
int cancel_device(qevfs_iscsi_block_device *d) {
    d->closing.store(1);
    if (d->loop != nullptr) {
        return qevfs_mount_loop_cancel_scope(d->loop, &d->scope, ECANCELED);
    }
    pthread_mutex_lock(&d->state_mutex);
    for (qevfs_iscsi_blocking_call *c = d->blocking_calls; c != nullptr; c = c->next) {
        qevfs_mount_loop_cancel_scope(c->loop, &d->scope, ECANCELED);
    }
    pthread_mutex_unlock(&d->state_mutex);
    return 0;
}

// Waits until the device is ready again. A loop device waits for its
// background coroutine to reconnect; a blocking device reconnects itself.
// `deadline` is the call's reconnect deadline, set here when unset; `error` is
// what the call fails with once it passes.
int wait_until_ready(qevfs_iscsi_block_device *d, qevfs_mount_loop *loop, uint64_t *deadline,
                     int error) {
    if (*deadline == kNoDeadline) {
        *deadline = now_ms() + d->reconnect_window_ms;
    }
    while (!d->ready) {
        if (d->closing.load()) {
            return ECANCELED;
        }
        uint64_t now = now_ms();
        if (now >= *deadline) {
            qevfs_iscsi_log(QEVFS_LOG_ERROR,
                            "iSCSI reconnect window of %u ms passed without a connection: "
                            "error=%d (%s)",
                            d->reconnect_window_ms, error, strerror(error));
            return error;
        }
        uint64_t left = *deadline - now;
        if (d->loop != nullptr) {
            int e = qevfs_mount_loop_wait_notify(loop, state_key(d),
                                                 left < kNotReadyPollMs ? left : kNotReadyPollMs);
            if (e != 0 && e != ETIMEDOUT) {
                return e;
            }
            continue;
        }
        if (int e = acquire_io(d, loop); e != 0) {
            return e;
        }
        int e = d->ready ? 0 : reconnect_once(d, loop);
        release_io(d);
        if (e != 0) {
            log_step("reconnect", e);
            uint64_t pause = left < kBlockingReconnectPauseMs ? left : kBlockingReconnectPauseMs;
            if (int w = qevfs_mount_loop_sleep(loop, pause); w != 0) {
                return w;
            }
        }
    }
    return 0;
}

// One READ(16) or WRITE(16) of at most 1 MiB on `loop`, carried across
// connection losses within the reconnect window.
int transfer(qevfs_iscsi_block_device *d, qevfs_mount_loop *loop, bool write, uint64_t lba,
             uint32_t count, void *buffer, uint64_t *deadline) {
    int last_connection_error = ENOTCONN;
    uint32_t busy_retries = 0;
    for (;;) {
        if (!d->ready) {
            if (int e = wait_until_ready(d, loop, deadline, last_connection_error); e != 0) {
                return e;
            }
            busy_retries = 0;
        }
        if (int e = acquire_io(d, loop); e != 0) {
            return e;
        }
        if (!d->ready) {
            release_io(d);
            continue;
        }
        int e = qevfs_iscsi_session_acquire_await(loop, &d->session);
        if (e == 0) {
            e = write ? qevfs_iscsi_scsi_write16_await(loop, &d->session, d->lun, lba, count,
                                                       d->block_size, buffer)
                      : qevfs_iscsi_scsi_read16_await(loop, &d->session, d->lun, lba, count,
                                                      d->block_size, buffer);
            qevfs_iscsi_session_release(&d->session);
        }
        bool lost = qevfs_iscsi_is_connection_error(e);
        if (lost) {
            if (d->ready) {
                qevfs_iscsi_log(QEVFS_LOG_ERROR, "iSCSI connection lost: error=%d (%s)", e,
                                strerror(e));
            }
            drop_connection(d);
            last_connection_error = e;
        } else if (e == ECANCELED || (e != 0 && d->closing.load())) {
            // A cancelled exchange leaves the session out of step with the
            // target; nothing may use it again.
            drop_connection(d);
        }
        release_io(d);
        if (e == EAGAIN) {
            if (busy_retries == QEVFS_ISCSI_BUSY_RETRIES) {
                return EAGAIN;
            }
            ++busy_retries;
            uint32_t shift = busy_retries - 1;
            uint64_t pause = uint64_t{d->busy_pause_ms} << (shift < 3 ? shift : 3);
            if (int w = qevfs_mount_loop_sleep(loop, pause); w != 0) {
                return w;
            }
            continue;
        }
        if (!lost) {
            return e;
        }
        if (*deadline == kNoDeadline) {
            *deadline = now_ms() + d->reconnect_window_ms;
        }
    }
}

// The transfers of one call on `loop`, inside the device's cancel scope.
int run_transfers(qevfs_iscsi_block_device *d, qevfs_mount_loop *loop, bool write, uint64_t lba,
                  uint32_t count, uint8_t *bytes) {
    qevfs_mount_loop_scope *outer = qevfs_mount_loop_enter_scope(&d->scope);
    uint32_t per_command = QEVFS_ISCSI_MAX_TRANSFER_BYTES / d->block_size;
    uint64_t deadline = kNoDeadline;
    int result = 0;
    for (uint32_t done = 0; done < count;) {
        uint32_t blocks = count - done < per_command ? count - done : per_command;
        uint64_t first = lba + done;
        int e = transfer(d, loop, write, first, blocks, bytes + uint64_t{done} * d->block_size,
                         &deadline);
        if (e != 0) {
            qevfs_iscsi_log(QEVFS_LOG_ERROR, "iSCSI %s failed: lba=%llu blocks=%u error=%d (%s)",
                            write ? "write" : "read", static_cast<unsigned long long>(first),
                            blocks, e, strerror(e));
            result = e;
            break;
        }
        done += blocks;
    }
    qevfs_mount_loop_enter_scope(outer);
    return result;
}

int transfer_range(qevfs_block_device *device, bool write, uint64_t lba, uint32_t count,
                   void *buffer) {
    qevfs_iscsi_block_device *d = as_iscsi(device);
    if (d == nullptr || buffer == nullptr || count == 0 || lba >= d->block_count ||
        count > d->block_count - lba) {
        return EINVAL;
    }
    if (write && d->read_only) {
        return EROFS;
    }
    if (d->loop != nullptr && !qevfs_mount_loop_is_current_thread(d->loop)) {
        return EBUSY;
    }
    if (d->block_size > QEVFS_ISCSI_MAX_TRANSFER_BYTES) {
        return EINVAL;
    }
    qevfs_medium_count(write);
    auto *bytes = static_cast<uint8_t *>(buffer);
    if (d->loop != nullptr) {
        if (int e = enter_device(d, nullptr); e != 0) {
            return e;
        }
        int e = run_transfers(d, d->loop, write, lba, count, bytes);
        leave_device(d, nullptr, false);
        return e;
    }
    // A blocking call waits on a private loop of its own, which closing can
    // reach from any thread.
    return qevfs_iscsi_sync_call([&](qevfs_mount_loop *loop) -> int {
        qevfs_iscsi_blocking_call call{loop, nullptr};
        if (int e = enter_device(d, &call); e != 0) {
            return e;
        }
        int e = run_transfers(d, loop, write, lba, count, bytes);
        leave_device(d, &call, false);
        return e;
    });
}

// Next pause after a failed background reconnect attempt.
uint64_t next_reconnect_pause(uint64_t pause) {
    if (pause == 0) {
        return kFirstReconnectPauseMs;
    }
    return pause * 2 < kLongestReconnectPauseMs ? pause * 2 : kLongestReconnectPauseMs;
}

// True when a failed wait of the background coroutine means it must end: the
// device is closing or its loop stops (and will not resume it again).
bool background_must_end(qevfs_iscsi_block_device *d, int wait_result) {
    if (d->closing.load()) {
        return true;
    }
    return wait_result != 0 && wait_result != ETIMEDOUT && qevfs_mount_loop_stopping(d->loop);
}

// Whether the socket holds something nobody has read yet (a PDU the target
// sent on its own, its end of the connection, or an error). Looks without
// taking anything.
bool target_has_spoken(qevfs_iscsi_block_device *d) {
    uint8_t probe = 0;
    ssize_t n = recv(d->session.fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0) {
        return true;
    }
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

// The background coroutine of a loop device: brings a lost session back (at
// once, then after pauses growing from 50 ms to 1 s), and, while the session
// is idle, waits on its socket so that what the target sends (NOP-In pings
// above all) is answered at once. A target that pings idle sessions and
// counts unanswered pings drops a session that answers late.
void background(void *arg) {
    auto *d = static_cast<qevfs_iscsi_block_device *>(arg);
    qevfs_mount_loop_enter_scope(&d->scope);
    uint64_t pause = 0;
    while (!background_must_end(d, 0)) {
        if (!d->ready) {
            int e = acquire_io(d, d->loop);
            if (e == 0) {
                if (!d->closing.load() && !d->ready) {
                    e = reconnect_once(d, d->loop);
                }
                release_io(d);
            }
            if (background_must_end(d, e)) {
                break;
            }
            if (d->ready) {
                pause = 0;
                continue;
            }
            if (e != 0) {
                log_step("background reconnect", e);
            }
            pause = next_reconnect_pause(pause);
            if (background_must_end(d,
                                    qevfs_mount_loop_wait_notify(d->loop, state_key(d), pause))) {
                break;
            }
            continue;
        }
        if (d->io_busy) {
            // A command owns the socket and answers what arrives itself; a
            // lost connection is announced.
            if (background_must_end(
                    d, qevfs_mount_loop_wait_notify(d->loop, state_key(d), kBusyPollMs))) {
                break;
            }
            continue;
        }
        int w = qevfs_mount_loop_wait_read_timeout(d->loop, d->session.fd, kIdleServeMs);
        if (background_must_end(d, w)) {
            break;
        }
        if (w == ETIMEDOUT || !d->ready || d->io_busy) {
            continue;
        }
        if (w == 0 && !target_has_spoken(d)) {
            // The readiness was a command's own reply, which that command has
            // already read: taking the device now would only hold up the next
            // command.
            continue;
        }
        if (int a = acquire_io(d, d->loop); a != 0) {
            if (background_must_end(d, a)) {
                break;
            }
            continue;
        }
        if (d->ready) {
            d->background_serves++;
            // A failed wait is the socket's own error: the connection is gone.
            int e = w != 0 ? w : qevfs_iscsi_session_serve_idle_await(d->loop, &d->session, 1);
            if (e != 0 && !background_must_end(d, e)) {
                qevfs_iscsi_log(QEVFS_LOG_ERROR, "iSCSI connection lost: error=%d (%s)", e,
                                strerror(e));
                drop_connection(d);
            }
        }
        release_io(d);
    }
    leave_device(d, nullptr, true);
}

// The background coroutine was accepted by the loop but will never run.
void background_not_run(void *arg, int) {
    leave_device(static_cast<qevfs_iscsi_block_device *>(arg), nullptr, true);
}

int open_common(qevfs_mount_loop *device_loop, qevfs_mount_loop *loop,
                const qevfs_iscsi_block_device_config *config, qevfs_block_device **out) {
    *out = nullptr;
    auto *d = new (std::nothrow) qevfs_iscsi_block_device{};
    if (d == nullptr) {
        return ENOMEM;
    }
    d->base.ops = &iscsi_block_device_ops;
    d->loop = device_loop;
    d->lun = config->lun;
    d->read_only = config->read_only ? 1 : 0;
    d->busy_pause_ms = config->busy_pause_ms != 0 ? config->busy_pause_ms : kDefaultBusyPauseMs;
    if (pthread_mutex_init(&d->io_mutex, nullptr) != 0) {
        delete d;
        return ENOMEM;
    }
    d->io_mutex_initialised = 1;
    if (pthread_mutex_init(&d->state_mutex, nullptr) != 0) {
        free_device(d);
        return ENOMEM;
    }
    if (pthread_cond_init(&d->left_cond, nullptr) != 0) {
        pthread_mutex_destroy(&d->state_mutex);
        free_device(d);
        return ENOMEM;
    }
    d->state_initialised = 1;

    qevfs_iscsi_session_init(&d->session);
    qevfs_iscsi_session_config &sc = d->session_config;
    sc.initiator_name = config->initiator_name;
    sc.target_name = config->target_name;
    sc.chap_username = config->chap_username;
    sc.chap_secret = config->chap_secret;
    sc.target_address = config->target_address;
    sc.target_port = config->target_port;
    sc.timeout_ms = config->timeout_ms;
    sc.max_receive_data_segment_length = config->max_receive_data_segment_length;
    sc.session_type = 1;

    d->reconnect_window_ms = config->reconnect_window_ms != 0
                                 ? config->reconnect_window_ms
                                 : QEVFS_ISCSI_DEFAULT_RECONNECT_WINDOW_MS;
    uint32_t attempt = config->timeout_ms >= 1 && config->timeout_ms < kMaxAttemptTimeoutMs
                           ? config->timeout_ms
                           : kMaxAttemptTimeoutMs;
    d->attempt_timeout_ms = attempt < d->reconnect_window_ms ? attempt : d->reconnect_window_ms;
    uint32_t restored =
        config->timeout_ms != 0 ? config->timeout_ms : QEVFS_ISCSI_DEFAULT_TIMEOUT_MS;
    d->restored_timeout_ms = restored < d->reconnect_window_ms ? restored : d->reconnect_window_ms;

    // The first connection runs while the service holds its volume-lifecycle
    // lock, so every other open and close waits for it: a silent portal must
    // not hold them for as long as the request's time-out allows. Later PDUs
    // wait the time-out asked for.
    qevfs_iscsi_session_config first = sc;
    first.timeout_ms = first_connection_timeout(config->timeout_ms);
    uint64_t last_lba = 0;
    uint32_t block_length = 0;
    const char *step = nullptr;
    int e = bring_up(d, loop, &first, &last_lba, &block_length, &step);
    if (e != 0) {
        log_step(step, e);
    } else if (last_lba == UINT64_MAX) {
        e = EOVERFLOW;
    }
    d->session.timeout_ms =
        config->timeout_ms != 0 ? config->timeout_ms : QEVFS_ISCSI_DEFAULT_TIMEOUT_MS;
    if (e != 0) {
        if (d->session.state == 1) {
            qevfs_iscsi_session_logout_await(loop, &d->session);
        }
        free_device(d);
        return e;
    }
    d->block_size = block_length;
    d->block_count = last_lba + 1;
    d->ready = 1;
    if (device_loop != nullptr) {
        d->reconnect_task_running = 1;
        if (int s = qevfs_mount_loop_spawn_or_fail(device_loop, background, background_not_run, d);
            s != 0) {
            free_device(d);
            return s;
        }
    }
    *out = &d->base;
    return 0;
}

bool config_usable(const qevfs_iscsi_block_device_config *config) {
    return config != nullptr && config->initiator_name != nullptr &&
           config->initiator_name[0] != '\0' && config->target_name != nullptr &&
           config->target_name[0] != '\0';
}

int iscsi_block_device_get_geometry(qevfs_block_device *device,
                                    qevfs_block_device_geometry *geometry) {
    qevfs_iscsi_block_device *d = as_iscsi(device);
    if (d == nullptr || geometry == nullptr) {
        return EINVAL;
    }
    geometry->block_size = d->block_size;
    geometry->block_count = d->block_count;
    geometry->flags = d->read_only ? QEVFS_BLOCK_DEVICE_FLAG_READ_ONLY : 0;
    return 0;
}

int iscsi_block_device_read(qevfs_block_device *device, uint64_t lba, uint32_t count,
                            void *buffer) {
    return transfer_range(device, false, lba, count, buffer);
}

int iscsi_block_device_write(qevfs_block_device *device, uint64_t lba, uint32_t count,
                             const void *buffer) {
    return transfer_range(device, true, lba, count, const_cast<void *>(buffer));
}

// A close handed to the device's loop by another thread.
struct close_request {
    qevfs_block_device *device;
    pthread_mutex_t mutex;
    pthread_cond_t done_cond;
    bool done;
    bool ran;
};

void close_request_finish(close_request *r, bool ran) {
    pthread_mutex_lock(&r->mutex);
    r->ran = ran;
    r->done = true;
    pthread_cond_signal(&r->done_cond);
    pthread_mutex_unlock(&r->mutex);
}

void close_on_loop(void *arg) {
    auto *r = static_cast<close_request *>(arg);
    qevfs_iscsi_block_device *d = as_iscsi(r->device);
    qevfs_iscsi_block_device_close_await(d->loop, r->device);
    close_request_finish(r, true);
}

void close_not_run(void *arg, int) {
    close_request_finish(static_cast<close_request *>(arg), false);
}

void close_on_loop_detached(void *arg) {
    auto *device = static_cast<qevfs_block_device *>(arg);
    qevfs_iscsi_block_device_close_await(as_iscsi(device)->loop, device);
}

void close_detached_not_run(void *arg, int) {
    abandon(as_iscsi(static_cast<qevfs_block_device *>(arg)));
}

// Logs out (at most kCloseLogoutTimeoutMs) when the session is still logged in.
int logout_for_close(qevfs_iscsi_block_device *d, qevfs_mount_loop *loop) {
    if (d->session.state != 1 || d->session.fd < 0) {
        return 0;
    }
    uint32_t saved = d->session.timeout_ms;
    if (saved == 0 || saved > kCloseLogoutTimeoutMs) {
        d->session.timeout_ms = kCloseLogoutTimeoutMs;
    }
    int result = qevfs_iscsi_session_logout_await(loop, &d->session);
    d->session.timeout_ms = saved;
    return result;
}

void close_blocking(qevfs_iscsi_block_device *d) {
    cancel_device(d);
    pthread_mutex_lock(&d->state_mutex);
    while (!all_left(d)) {
        pthread_cond_wait(&d->left_cond, &d->state_mutex);
    }
    pthread_mutex_unlock(&d->state_mutex);
    qevfs_iscsi_sync_call([&](qevfs_mount_loop *loop) { return logout_for_close(d, loop); });
    free_device(d);
}

void iscsi_block_device_close(qevfs_block_device *device) {
    qevfs_iscsi_block_device *d = as_iscsi(device);
    if (d == nullptr) {
        return;
    }
    if (d->loop == nullptr) {
        close_blocking(d);
        return;
    }
    // A loop device closes on its loop: from one of its coroutines directly,
    // otherwise through a coroutine spawned there.
    if (qevfs_mount_loop_is_current_thread(d->loop)) {
        if (qevfs_coroutine_current() != nullptr) {
            qevfs_iscsi_block_device_close_await(d->loop, device);
        } else {
            cancel_device(d);
            if (qevfs_mount_loop_spawn_or_fail(d->loop, close_on_loop_detached,
                                               close_detached_not_run, device) != 0) {
                abandon(d);
            }
        }
        return;
    }
    cancel_device(d);
    close_request r{device, PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, false, false};
    if (qevfs_mount_loop_spawn_or_fail(d->loop, close_on_loop, close_not_run, &r) != 0) {
        // The loop stops or died: its coroutines of the device unwind in its
        // last pass, if they have not already.
        abandon(d);
        return;
    }
    pthread_mutex_lock(&r.mutex);
    while (!r.done) {
        pthread_cond_wait(&r.done_cond, &r.mutex);
    }
    bool ran = r.ran;
    pthread_mutex_unlock(&r.mutex);
    pthread_cond_destroy(&r.done_cond);
    pthread_mutex_destroy(&r.mutex);
    if (!ran) {
        abandon(d);
    }
}

}  // namespace

const qevfs_block_device_ops iscsi_block_device_ops = {
    iscsi_block_device_get_geometry,
    iscsi_block_device_read,
    iscsi_block_device_write,
    iscsi_block_device_close,
};

bool qevfs_iscsi_is_connection_error(int error) {
    switch (error) {
        case EPIPE:
        case ENETDOWN:
        case ENETUNREACH:
        case ENETRESET:
        case ECONNABORTED:
        case ECONNRESET:
        case ENOTCONN:
        case ETIMEDOUT:
        case ECONNREFUSED:
        case EHOSTDOWN:
        case EHOSTUNREACH:
        case EPROTO:
            return true;
        default:
            return false;
    }
}

int qevfs_iscsi_block_device_open_await(qevfs_mount_loop *loop,
                                        const qevfs_iscsi_block_device_config *config,
                                        qevfs_block_device **out) {
    if (loop == nullptr || !config_usable(config) || out == nullptr) {
        return EINVAL;
    }
    if (!qevfs_mount_loop_is_current_thread(loop)) {
        return EBUSY;
    }
    return open_common(loop, loop, config, out);
}

int qevfs_iscsi_block_device_open(const qevfs_iscsi_block_device_config *config,
                                  qevfs_block_device **out) {
    if (!config_usable(config) || out == nullptr) {
        return EINVAL;
    }
    return qevfs_iscsi_sync_call(
        [&](qevfs_mount_loop *loop) { return open_common(nullptr, loop, config, out); });
}

int qevfs_iscsi_block_device_request_close(qevfs_block_device *device) {
    qevfs_iscsi_block_device *d = as_iscsi(device);
    if (d == nullptr) {
        return EINVAL;
    }
    return cancel_device(d);
}

int qevfs_iscsi_block_device_close_await(qevfs_mount_loop *loop, qevfs_block_device *device) {
    if (loop == nullptr || device == nullptr) {
        return EINVAL;
    }
    qevfs_iscsi_block_device *d = as_iscsi(device);
    if (d == nullptr || d->loop != loop || !qevfs_mount_loop_is_current_thread(loop)) {
        return EBUSY;
    }
    // Ends only the device's own waits; the calls and the background coroutine
    // they belong to unwind on the loop's next passes, and the record must
    // outlive them.
    cancel_device(d);
    for (;;) {
        pthread_mutex_lock(&d->state_mutex);
        bool gone = all_left(d);
        pthread_mutex_unlock(&d->state_mutex);
        if (gone) {
            break;
        }
        if (qevfs_mount_loop_sleep(loop, 1) != 0 && qevfs_mount_loop_stopping(loop)) {
            // This coroutine may not be resumed again; the device's own
            // coroutines run once more and the last one out frees it.
            abandon(d);
            return ECANCELED;
        }
    }
    int result = logout_for_close(d, loop);
    free_device(d);
    return result;
}
