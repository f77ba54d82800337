// One thread per volume that runs the volume's coroutines over one epoll set.
//
// Coroutines on the loop wait for a descriptor or for time by parking; the loop
// thread sleeps in epoll_wait until an event, a deadline or a wake-up arrives.
// Other threads reach a loop only by spawning work, requesting cancellation of
// the current waits, or destroying it.
//
// Wait results: 0 when ready (a sleep: when the time passed); the descriptor's
// error when the kernel reports one; ETIMEDOUT at a deadline; the cancel code
// (ECANCELED when the loop stops); the epoll_ctl errno when registering fails.
// Calls that must run on the loop give EINVAL from another thread and EBUSY
// outside a coroutine.
//
// Cancellation comes in two reaches. qevfs_mount_loop_request_cancel and the
// loop's own stop end every live wait of the loop. A cancel scope ends only the
// waits that joined it: a device puts the waits of its own calls and of its
// background coroutine in its scope, so closing it leaves every other user of
// the loop alone.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "runtime/coroutine.h"

using qevfs_mount_loop_fn = void (*)(void *arg);
// Told that posted work will never run (the loop stopped or died first), with
// the reason as an errno value.
using qevfs_mount_loop_fail_fn = void (*)(void *arg, int error);

struct qevfs_mount_loop_spawn_node {
    qevfs_mount_loop_fn fn;
    qevfs_mount_loop_fail_fn fail;
    void *arg;
    qevfs_mount_loop_spawn_node *next;
};

enum qevfs_mount_loop_filter : int16_t {
    QEVFS_MOUNT_LOOP_READ = 1,
    QEVFS_MOUNT_LOOP_WRITE = 2,
};

// A set of waits that is cancelled as one, from any thread, without touching
// the other waits of the loop. Cancellation is final: once cancelled, every
// wait of the scope, live or begun later, ends at once with the code. Zeroed
// (or value-initialised) it is ready for use; it must outlive the waits that
// joined it.
struct qevfs_mount_loop_scope {
    std::atomic<uint32_t> code;  // 0 until cancelled
};

struct qevfs_mount_loop_wait {
    qevfs_coroutine *coroutine;
    int32_t fd;
    int16_t filter;
    uint32_t has_fd;
    uint64_t deadline;  // monotonic ms; 0 for none
    uint32_t result;
    uint32_t done;
    qevfs_mount_loop_scope *scope;  // the scope the waiter was in; NULL for none
    const void *key;                // what a notification wait waits for; NULL otherwise
    qevfs_mount_loop_wait *next;
};

struct qevfs_mount_loop_registrations;

struct qevfs_mount_loop {
    pthread_t thread;
    pthread_mutex_t mutex;
    pthread_cond_t start_condition;
    qevfs_coroutine_scheduler *scheduler;
    qevfs_mount_loop_spawn_node *spawn_head;
    qevfs_mount_loop_spawn_node *spawn_tail;
    int32_t epoll_fd;  // -1 until the thread has made it
    int32_t wake_fd;   // eventfd that interrupts epoll_wait
    int32_t start_status;
    uint32_t stop;
    uint32_t cancel_requested;
    uint32_t cancel_code;
    // Set when a scope was cancelled from another thread: the next pass ends
    // the live waits of cancelled scopes.
    uint32_t scope_sweep_requested;
    // Set when epoll_wait failed for good: the thread has ended and every later
    // spawn is refused with this errno.
    int32_t dead_error;
    qevfs_mount_loop_wait *waits;
    qevfs_mount_loop_registrations *registrations;  // loop thread only
};

int qevfs_mount_loop_create(qevfs_mount_loop **out);
// Must not be called on the loop's own thread. Work never run is failed with
// ECANCELED; coroutines still alive are woken with ECANCELED, run once more,
// then freed.
void qevfs_mount_loop_destroy(qevfs_mount_loop *loop);

int qevfs_mount_loop_spawn(qevfs_mount_loop *loop, qevfs_mount_loop_fn fn, void *arg);
// As qevfs_mount_loop_spawn; if the work is accepted but then never runs,
// fail(arg, error) is called exactly once instead (on the loop thread or on the
// destroying thread). When this returns non-zero, neither fn nor fail runs.
int qevfs_mount_loop_spawn_or_fail(qevfs_mount_loop *loop, qevfs_mount_loop_fn fn,
                                   qevfs_mount_loop_fail_fn fail, void *arg);
int qevfs_mount_loop_request_cancel(qevfs_mount_loop *loop, uint32_t code);
int qevfs_mount_loop_cancel_waits(qevfs_mount_loop *loop, uint32_t code);

// In a coroutine: its later waits join `scope` (NULL: no scope). Returns the
// scope it was in, for the caller to restore with a second call when it leaves
// the code the scope covers. Outside a coroutine nothing changes and NULL is
// returned.
qevfs_mount_loop_scope *qevfs_mount_loop_enter_scope(qevfs_mount_loop_scope *scope);
// From any thread: cancels `scope` with code (0 means ECANCELED; the first code
// given stays) and ends its live waits on `loop` (at once on the loop's own
// thread, else on the loop's next pass). Waits of the scope on other loops
// end when this is called for those loops too; later waits end at once
// wherever they start. Returns the wake result; EINVAL for NULL.
int qevfs_mount_loop_cancel_scope(qevfs_mount_loop *loop, qevfs_mount_loop_scope *scope,
                                  uint32_t code);
// 1 once destruction began or the loop died: its coroutines run at most once
// more, so nothing may wait on it for long any more. 0 otherwise and for NULL.
int qevfs_mount_loop_stopping(qevfs_mount_loop *loop);

// In a coroutine: parks until qevfs_mount_loop_notify(loop, key) (0) or until
// ms passed (ETIMEDOUT; 0 ms means no deadline). Other results as for the
// other waits. EINVAL for a NULL key.
int qevfs_mount_loop_wait_notify(qevfs_mount_loop *loop, const void *key, uint64_t ms);
// On the loop's thread: ends every live notification wait on key with 0 and
// returns 0; EINVAL from another thread or for NULL arguments.
int qevfs_mount_loop_notify(qevfs_mount_loop *loop, const void *key);

int qevfs_mount_loop_wait_read(qevfs_mount_loop *loop, int fd);
int qevfs_mount_loop_wait_write(qevfs_mount_loop *loop, int fd);
int qevfs_mount_loop_wait_read_timeout(qevfs_mount_loop *loop, int fd, uint64_t ms);
int qevfs_mount_loop_wait_write_timeout(qevfs_mount_loop *loop, int fd, uint64_t ms);
int qevfs_mount_loop_sleep(qevfs_mount_loop *loop, uint64_t ms);

int qevfs_mount_loop_wake(qevfs_mount_loop *loop);
int qevfs_mount_loop_is_current_thread(const qevfs_mount_loop *loop);
qevfs_mount_loop *qevfs_mount_loop_current();
uint64_t qevfs_mount_loop_now_ms();
