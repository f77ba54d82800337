#include "iscsi/iscsi_block_device.h"

#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "iscsi/iscsi_command.h"
#include "iscsi/iscsi_pal.h"
#include "runtime/coroutine.h"
#include "runtime/mount_loop.h"

namespace {

constexpr uint32_t kMaxAttemptTimeoutMs = 2000;
constexpr uint32_t kCloseLogoutTimeoutMs = 2000;
constexpr uint64_t kBackgroundPeriodMs = 1000;
// How often the background coroutine looks again while a command runs.
constexpr uint64_t kBusyPollMs = 50;
constexpr uint64_t kBlockingReconnectPauseMs = 250;
constexpr uint64_t kNotReadyPollMs = 100;
constexpr uint64_t kNoDeadline = 0;

qevfs_iscsi_block_device *as_iscsi(qevfs_block_device *device) {
    if (device == nullptr || device->ops != &iscsi_block_device_ops) {
        return nullptr;
    }
    return reinterpret_cast<qevfs_iscsi_block_device *>(device);
}

uint64_t now_ms() {
    return qevfs_mount_loop_now_ms();
}

void thread_sleep_ms(uint64_t ms) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void log_step(const char *step, int error) {
    qevfs_iscsi_log(QEVFS_LOG_ERROR, "iSCSI %s failed: %d (%s)", step, error, strerror(error));
}

// Connect, login and READ CAPACITY(16) on the device's session, by the await
// forms on a loop or the blocking forms without one. `step` names the failing
// step for the caller's log.
int bring_up(qevfs_iscsi_block_device *d, const qevfs_iscsi_session_config *config,
             uint64_t *last_lba, uint32_t *block_length, const char **step) {
    qevfs_mount_loop *loop = d->loop;
    *step = "connect";
    int e = loop ? qevfs_iscsi_session_connect_await(loop, &d->session, config)
                 : qevfs_iscsi_session_connect(&d->session, config);
    if (e != 0) {
        return e;
    }
    *step = "login";
    e = loop ? qevfs_iscsi_session_login_await(loop, &d->session, config)
             : qevfs_iscsi_session_login(&d->session, config);
    if (e != 0) {
        return e;
    }
    *step = "read capacity";
    return loop ? qevfs_iscsi_scsi_read_capacity16_await(loop, &d->session, d->lun, last_lba,
                                                         block_length)
                : qevfs_iscsi_scsi_read_capacity16(&d->session, d->lun, last_lba, block_length);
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
}

// One reconnect attempt: a new session (new ISID and task tag) that must find
// the unit unchanged.
int reconnect_once(qevfs_iscsi_block_device *d) {
    qevfs_iscsi_session_close(&d->session);
    qevfs_iscsi_session_init(&d->session);
    qevfs_iscsi_session_config config = d->session_config;
    config.timeout_ms = d->attempt_timeout_ms;
    uint64_t last_lba = 0;
    uint32_t block_length = 0;
    const char *step = nullptr;
    int e = bring_up(d, &config, &last_lba, &block_length, &step);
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
    return 0;
}

int acquire_io(qevfs_iscsi_block_device *d) {
    if (d->closing.load()) {
        return ECANCELED;
    }
    if (d->loop == nullptr) {
        return pthread_mutex_lock(&d->io_mutex) == 0 ? 0 : EBUSY;
    }
    while (d->io_busy) {
        if (int e = qevfs_mount_loop_sleep(d->loop, 1); e != 0) {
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
    }
}

// Waits (or, for a blocking device, works) until the device is ready again.
// `deadline` is the call's reconnect deadline, set here when unset; `error` is
// what the caller fails with once it passes.
int wait_until_ready(qevfs_iscsi_block_device *d, uint64_t *deadline, int error) {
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
        if (d->loop != nullptr) {
            uint64_t left = *deadline - now;
            int e =
                qevfs_mount_loop_sleep(d->loop, left < kNotReadyPollMs ? left : kNotReadyPollMs);
            if (e == ETIMEDOUT) {
                return error;
            }
            if (e != 0) {
                return e;
            }
            continue;
        }
        if (int e = acquire_io(d); e != 0) {
            return e;
        }
        int e = d->ready ? 0 : reconnect_once(d);
        release_io(d);
        if (e != 0) {
            log_step("reconnect", e);
            thread_sleep_ms(kBlockingReconnectPauseMs);
        }
    }
    return 0;
}

// One READ(16) or WRITE(16) of at most 1 MiB, carried across connection losses
// within the reconnect window.
int transfer(qevfs_iscsi_block_device *d, bool write, uint64_t lba, uint32_t count, void *buffer,
             uint64_t *deadline) {
    int last_connection_error = ENOTCONN;
    uint32_t busy_retries = 0;
    for (;;) {
        if (!d->ready) {
            if (int e = wait_until_ready(d, deadline, last_connection_error); e != 0) {
                return e;
            }
            busy_retries = 0;
        }
        if (int e = acquire_io(d); e != 0) {
            return e;
        }
        if (!d->ready) {
            release_io(d);
            continue;
        }
        int e;
        if (d->loop != nullptr) {
            e = qevfs_iscsi_session_acquire_await(d->loop, &d->session);
            if (e == 0) {
                e = write ? qevfs_iscsi_scsi_write16_await(d->loop, &d->session, d->lun, lba, count,
                                                           d->block_size, buffer)
                          : qevfs_iscsi_scsi_read16_await(d->loop, &d->session, d->lun, lba, count,
                                                          d->block_size, buffer);
                qevfs_iscsi_session_release(&d->session);
            }
        } else {
            e = write ? qevfs_iscsi_scsi_write16(&d->session, d->lun, lba, count, d->block_size,
                                                 buffer)
                      : qevfs_iscsi_scsi_read16(&d->session, d->lun, lba, count, d->block_size,
                                                buffer);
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
            uint64_t pause = shift < 3 ? 250u << shift : 2000u;
            int w = 0;
            if (d->loop != nullptr) {
                w = qevfs_mount_loop_sleep(d->loop, pause);
            } else {
                thread_sleep_ms(pause);
            }
            if (w != 0) {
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
    uint32_t per_command = QEVFS_ISCSI_MAX_TRANSFER_BYTES / d->block_size;
    uint64_t deadline = kNoDeadline;
    uint8_t *bytes = static_cast<uint8_t *>(buffer);
    for (uint32_t done = 0; done < count;) {
        uint32_t blocks = count - done < per_command ? count - done : per_command;
        uint64_t first = lba + done;
        int e =
            transfer(d, write, first, blocks, bytes + uint64_t{done} * d->block_size, &deadline);
        if (e != 0) {
            qevfs_iscsi_log(QEVFS_LOG_ERROR, "iSCSI %s failed: lba=%llu blocks=%u error=%d (%s)",
                            write ? "write" : "read", static_cast<unsigned long long>(first),
                            blocks, e, strerror(e));
            return e;
        }
        done += blocks;
    }
    return 0;
}

// The background coroutine of a loop device: brings a lost session back once
// a second, and, while the session is idle, waits on its socket so that what
// the target sends (NOP-In pings above all) is answered at once. A target that
// pings idle sessions and counts unanswered pings drops a session that answers
// late.
void background(void *arg) {
    auto *d = static_cast<qevfs_iscsi_block_device *>(arg);
    while (!d->closing.load()) {
        if (!d->ready) {
            if (acquire_io(d) == 0) {
                int e = 0;
                if (!d->closing.load() && !d->ready) {
                    e = reconnect_once(d);
                }
                release_io(d);
                if (e != 0 && !d->closing.load()) {
                    log_step("background reconnect", e);
                }
            }
            if (d->closing.load()) {
                break;
            }
            if (!d->ready) {
                qevfs_mount_loop_sleep(d->loop, kBackgroundPeriodMs);
            }
            continue;
        }
        if (d->io_busy) {
            // A command owns the socket and answers what arrives itself.
            qevfs_mount_loop_sleep(d->loop, kBusyPollMs);
            continue;
        }
        int w = qevfs_mount_loop_wait_read_timeout(d->loop, d->session.fd, kBackgroundPeriodMs);
        if (d->closing.load()) {
            break;
        }
        if (w == ETIMEDOUT || !d->ready || d->io_busy) {
            continue;
        }
        if (acquire_io(d) != 0) {
            continue;
        }
        if (d->ready) {
            // A failed wait is the socket's own error: the connection is gone.
            int e = w != 0 ? w : qevfs_iscsi_session_serve_idle_await(d->loop, &d->session, 1);
            if (e != 0 && !d->closing.load()) {
                qevfs_iscsi_log(QEVFS_LOG_ERROR, "iSCSI connection lost: error=%d (%s)", e,
                                strerror(e));
                drop_connection(d);
            }
        }
        release_io(d);
    }
    d->reconnect_task_running = 0;
}

void free_device(qevfs_iscsi_block_device *d) {
    qevfs_iscsi_session_close(&d->session);
    if (d->io_mutex_initialised) {
        pthread_mutex_destroy(&d->io_mutex);
    }
    // The session record holds no key material; the CHAP secret stays with
    // the caller's configuration.
    delete d;
}

int open_common(qevfs_mount_loop *loop, const qevfs_iscsi_block_device_config *config,
                qevfs_block_device **out) {
    if (config == nullptr || out == nullptr || config->initiator_name == nullptr ||
        config->initiator_name[0] == '\0' || config->target_name == nullptr ||
        config->target_name[0] == '\0') {
        return EINVAL;
    }
    if (loop != nullptr && !qevfs_mount_loop_is_current_thread(loop)) {
        return EBUSY;
    }
    *out = nullptr;
    auto *d = new (std::nothrow) qevfs_iscsi_block_device{};
    if (d == nullptr) {
        return ENOMEM;
    }
    d->base.ops = &iscsi_block_device_ops;
    d->loop = loop;
    d->lun = config->lun;
    d->read_only = config->read_only ? 1 : 0;
    if (pthread_mutex_init(&d->io_mutex, nullptr) != 0) {
        delete d;
        return ENOMEM;
    }
    d->io_mutex_initialised = 1;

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

    uint64_t last_lba = 0;
    uint32_t block_length = 0;
    const char *step = nullptr;
    int e = bring_up(d, &sc, &last_lba, &block_length, &step);
    if (e != 0) {
        log_step(step, e);
    } else if (last_lba == UINT64_MAX) {
        e = EOVERFLOW;
    }
    if (e != 0) {
        if (loop != nullptr && d->session.state == 1) {
            qevfs_iscsi_session_logout_await(loop, &d->session);
        }
        free_device(d);
        return e;
    }
    d->block_size = block_length;
    d->block_count = last_lba + 1;
    d->ready = 1;
    if (loop != nullptr) {
        d->reconnect_task_running = 1;
        if (int s = qevfs_mount_loop_spawn(loop, background, d); s != 0) {
            d->reconnect_task_running = 0;
            free_device(d);
            return s;
        }
    }
    *out = &d->base;
    return 0;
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

struct close_request {
    qevfs_block_device *device;
    pthread_mutex_t mutex;
    pthread_cond_t done_cond;
    bool done;
};

void close_on_loop(void *arg) {
    auto *r = static_cast<close_request *>(arg);
    qevfs_iscsi_block_device *d = as_iscsi(r->device);
    qevfs_iscsi_block_device_close_await(d->loop, r->device);
    pthread_mutex_lock(&r->mutex);
    r->done = true;
    pthread_cond_signal(&r->done_cond);
    pthread_mutex_unlock(&r->mutex);
}

void close_on_loop_detached(void *arg) {
    auto *device = static_cast<qevfs_block_device *>(arg);
    qevfs_iscsi_block_device_close_await(as_iscsi(device)->loop, device);
}

void iscsi_block_device_close(qevfs_block_device *device) {
    qevfs_iscsi_block_device *d = as_iscsi(device);
    if (d == nullptr) {
        return;
    }
    if (d->loop == nullptr) {
        d->closing.store(1);
        if (d->session.state == 1 && d->session.fd >= 0) {
            qevfs_iscsi_session_logout(&d->session);
        }
        free_device(d);
        return;
    }
    // A loop device closes on its loop: from one of its coroutines directly,
    // otherwise through a coroutine spawned there.
    if (qevfs_mount_loop_is_current_thread(d->loop)) {
        if (qevfs_coroutine_current() != nullptr) {
            qevfs_iscsi_block_device_close_await(d->loop, device);
        } else if (qevfs_mount_loop_spawn(d->loop, close_on_loop_detached, device) != 0) {
            d->closing.store(1);
            free_device(d);
        }
        return;
    }
    qevfs_iscsi_block_device_request_close(device);
    close_request r{device, PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, false};
    if (qevfs_mount_loop_spawn(d->loop, close_on_loop, &r) != 0) {
        // The loop no longer runs coroutines: nothing of the device is in use.
        free_device(d);
        return;
    }
    pthread_mutex_lock(&r.mutex);
    while (!r.done) {
        pthread_cond_wait(&r.done_cond, &r.mutex);
    }
    pthread_mutex_unlock(&r.mutex);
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
    if (loop == nullptr) {
        return EINVAL;
    }
    return open_common(loop, config, out);
}

int qevfs_iscsi_block_device_open(const qevfs_iscsi_block_device_config *config,
                                  qevfs_block_device **out) {
    return open_common(nullptr, config, out);
}

int qevfs_iscsi_block_device_request_close(qevfs_block_device *device) {
    qevfs_iscsi_block_device *d = as_iscsi(device);
    if (d == nullptr) {
        return EINVAL;
    }
    d->closing.store(1);
    if (d->loop == nullptr) {
        return 0;
    }
    return qevfs_mount_loop_request_cancel(d->loop, ECANCELED);
}

int qevfs_iscsi_block_device_close_await(qevfs_mount_loop *loop, qevfs_block_device *device) {
    if (loop == nullptr || device == nullptr) {
        return EINVAL;
    }
    qevfs_iscsi_block_device *d = as_iscsi(device);
    if (d == nullptr || d->loop != loop || !qevfs_mount_loop_is_current_thread(loop)) {
        return EBUSY;
    }
    d->closing.store(1);
    qevfs_mount_loop_cancel_waits(loop, ECANCELED);
    // The background coroutine and a command cancelled mid-exchange unwind on
    // the next pass of the loop; the record must outlive both.
    while (d->reconnect_task_running || d->io_busy) {
        if (qevfs_mount_loop_sleep(loop, 1) != 0 && !d->reconnect_task_running && !d->io_busy) {
            break;
        }
    }
    int result = 0;
    if (d->session.state == 1 && d->session.fd >= 0) {
        uint32_t saved = d->session.timeout_ms;
        if (saved == 0 || saved > kCloseLogoutTimeoutMs) {
            d->session.timeout_ms = kCloseLogoutTimeoutMs;
        }
        result = qevfs_iscsi_session_logout_await(loop, &d->session);
        d->session.timeout_ms = saved;
    }
    free_device(d);
    return result;
}
