/*
 * Runs one thread per loop that owns an epoll set, a coroutine scheduler and a linked list of wait
 * records. A coroutine waits through wait_common: it allocates a record, registers epoll interest
 * when a descriptor is involved, links the record, and parks. Only complete_wait sets a record's
 * result and resumes its coroutine, after an event, a deadline, a notify or a cancel. Each round
 * of loop_run spawns work posted by other threads, runs one bounded scheduler pass, acts on the
 * cancel, sweep and stop flags, expires deadlines, then sleeps in epoll_wait. Other threads touch
 * only the spawn queue and the flags under the mutex, and then write the eventfd to interrupt the
 * sleep.
 */
#include "runtime/mount_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <new>
#include <unordered_map>

// Counts of live waits per descriptor; when both reach zero, registration_release removes the
// descriptor from epoll and from the map.
struct qevfs_mount_loop_registration {
    uint32_t readers = 0;  // live read waits on the descriptor
    uint32_t writers = 0;  // live write waits on the descriptor
};

// One epoll registration per descriptor carries the union of the interest of
// its live waits.
struct qevfs_mount_loop_registrations {
    // Keyed by descriptor number, so a closed descriptor whose number is reused lands on the same
    // entry.
    std::unordered_map<int, qevfs_mount_loop_registration> by_fd;
};

namespace {

// Set only on the loop's own thread, so current_loop == loop is how calls check that they run
// there.
thread_local qevfs_mount_loop *current_loop = nullptr;

constexpr int MAX_EVENTS = 64;
// Descriptor events carry the fd zero-extended from 32 bits, so no descriptor event can equal this
// tag; only the eventfd uses it.
constexpr uint64_t WAKE_TAG = UINT64_MAX;

// Always edge-triggered. For example, readers 1 and writers 0 give EPOLLET|EPOLLIN|EPOLLRDHUP;
// both counts 0 give EPOLLET alone.
uint32_t events_for(const qevfs_mount_loop_registration &reg) {
    uint32_t events = EPOLLET;
    if (reg.readers > 0) {
        events |= EPOLLIN | EPOLLRDHUP;
    }
    if (reg.writers > 0) {
        events |= EPOLLOUT;
    }
    return events;
}

epoll_event make_event(int fd, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    // Casting through uint32_t keeps the stored value below WAKE_TAG.
    ev.data.u64 = static_cast<uint32_t>(fd);
    return ev;
}

// Adds interest for one wait. A wait that joins an existing registration
// re-arms it, so a descriptor that is ready already reports at once instead
// of waiting for the next edge.
int registration_acquire(qevfs_mount_loop *loop, int fd, int16_t filter) {
    auto &map = loop->registrations->by_fd;
    // fresh is true for the first live wait on fd, which picks EPOLL_CTL_ADD over EPOLL_CTL_MOD.
    auto [it, fresh] = map.try_emplace(fd);
    qevfs_mount_loop_registration &reg = it->second;
    if (filter == QEVFS_MOUNT_LOOP_READ) {
        reg.readers++;
    } else {
        reg.writers++;
    }
    epoll_event ev = make_event(fd, events_for(reg));
    int rc = epoll_ctl(loop->epoll_fd, fresh ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev);
    if (rc != 0 && !fresh && errno == ENOENT) {
        // The descriptor was closed under a live registration (the kernel
        // dropped it) and its number now names a new file: register afresh.
        rc = epoll_ctl(loop->epoll_fd, EPOLL_CTL_ADD, fd, &ev);
    }
    // The count is rolled back so the map keeps matching what epoll holds. Only a fresh entry is
    // erased, because an older entry still backs other live waits.
    if (rc != 0) {
        int err = errno;
        if (filter == QEVFS_MOUNT_LOOP_READ) {
            reg.readers--;
        } else {
            reg.writers--;
        }
        if (fresh) {
            map.erase(it);
        }
        return err;
    }
    return 0;
}

// Counts stop at zero, and an fd with no entry is ignored, so a release without a matching acquire
// changes nothing.
void registration_release(qevfs_mount_loop *loop, int fd, int16_t filter) {
    auto &map = loop->registrations->by_fd;
    auto it = map.find(fd);
    if (it == map.end()) {
        return;
    }
    qevfs_mount_loop_registration &reg = it->second;
    // The mask is taken before the change so EPOLL_CTL_MOD runs only when it shrinks. For example,
    // readers going from 2 to 1 leaves the mask as it was and makes no call.
    uint32_t before = events_for(reg);
    if (filter == QEVFS_MOUNT_LOOP_READ) {
        if (reg.readers > 0) {
            reg.readers--;
        }
    } else if (reg.writers > 0) {
        reg.writers--;
    }
    if (reg.readers == 0 && reg.writers == 0) {
        // The descriptor may already be closed by its owner; that is fine.
        epoll_ctl(loop->epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
        map.erase(it);
        return;
    }
    uint32_t events = events_for(reg);
    if (events != before) {
        epoll_event ev = make_event(fd, events);
        epoll_ctl(loop->epoll_fd, EPOLL_CTL_MOD, fd, &ev);
    }
}

// The done flag makes completion happen only once. A wait hit by both an event and its deadline,
// or by a cancel, keeps its first result.
void complete_wait(qevfs_mount_loop *loop, qevfs_mount_loop_wait *wait, uint32_t result) {
    (void)loop;
    if (wait->done) {
        return;
    }
    wait->result = result;
    wait->done = 1;
    qevfs_coroutine_resume(wait->coroutine);
}

void complete_all_waits(qevfs_mount_loop *loop, uint32_t result) {
    for (qevfs_mount_loop_wait *w = loop->waits; w != nullptr; w = w->next) {
        complete_wait(loop, w, result);
    }
}

// Walks the list with a pointer to each link, so removing the head needs no special case. A record
// not in the list is left alone.
void unlink_wait(qevfs_mount_loop *loop, qevfs_mount_loop_wait *wait) {
    for (qevfs_mount_loop_wait **p = &loop->waits; *p != nullptr; p = &(*p)->next) {
        if (*p == wait) {
            *p = wait->next;
            return;
        }
    }
}

// 0 means no deadline. Otherwise the sum saturates at UINT64_MAX: with now 1000 and ms 250 the
// deadline is 1250.
uint64_t deadline_after(uint64_t ms) {
    if (ms == 0) {
        return 0;
    }
    uint64_t now = qevfs_mount_loop_now_ms();
    return ms > UINT64_MAX - now ? UINT64_MAX : now + ms;
}

// Ends the live waits of every cancelled scope with its code.
void sweep_scopes(qevfs_mount_loop *loop) {
    for (qevfs_mount_loop_wait *w = loop->waits; w != nullptr; w = w->next) {
        if (w->done || w->scope == nullptr) {
            continue;
        }
        // The acquire load pairs with the acq_rel compare-exchange in
        // qevfs_mount_loop_cancel_scope, which may run on another thread.
        uint32_t code = w->scope->code.load(std::memory_order_acquire);
        if (code != 0) {
            complete_wait(loop, w, code);
        }
    }
}

// `key` is set for a notification wait (has_fd false, ms 0 allowed).
int wait_common(qevfs_mount_loop *loop, int fd, int16_t filter, bool has_fd, uint64_t ms,
                const void *key = nullptr) {
    // A descriptor wait needs fd >= 0. Any other wait needs a deadline or a key, so a sleep of 0
    // ms is EINVAL.
    if (loop == nullptr || (has_fd ? fd < 0 : ms == 0 && key == nullptr)) {
        return EINVAL;
    }
    if (current_loop != loop) {
        return EINVAL;
    }
    qevfs_coroutine *co = qevfs_coroutine_current();
    if (co == nullptr) {
        return EBUSY;
    }
    // The scope is copied into the record when the wait starts, so a later enter_scope does not
    // move a wait that is already live.
    auto *scope = static_cast<qevfs_mount_loop_scope *>(co->wait_scope);
    if (scope != nullptr) {
        // A cancelled scope refuses to park again: code that loops over waits
        // unwinds instead of waiting out a deadline.
        if (uint32_t code = scope->code.load(std::memory_order_acquire); code != 0) {
            return static_cast<int>(code);
        }
    }
    auto *wait = new (std::nothrow) qevfs_mount_loop_wait{};
    if (wait == nullptr) {
        return ENOMEM;
    }
    wait->coroutine = co;
    wait->fd = has_fd ? fd : -1;
    wait->filter = filter;
    wait->has_fd = has_fd ? 1 : 0;
    wait->deadline = deadline_after(ms);
    wait->scope = scope;
    wait->key = key;
    // Registration comes before linking, so when it fails there is nothing to unlink and the
    // coroutine never parks.
    if (has_fd) {
        int err = registration_acquire(loop, fd, filter);
        if (err != 0) {
            delete wait;
            return err;
        }
    }
    wait->next = loop->waits;
    loop->waits = wait;
    // Control returns here only after complete_wait has set result and done.
    qevfs_coroutine_park();
    // The waiter removes and frees its own record after it runs again, so the loop's walks over
    // waits only flag records. Release comes after resuming so that other live waits on fd keep
    // their interest.
    unlink_wait(loop, wait);
    if (has_fd) {
        registration_release(loop, fd, filter);
    }
    int result = static_cast<int>(wait->result);
    delete wait;
    return result;
}

// Reads and clears the pending socket error that the kernel reported through EPOLLERR.
int socket_error(int fd) {
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        return 0;  // not a socket: let the next I/O call report what happened
    }
    return err;
}

// Completes every live wait on the descriptor whose direction is ready. With EPOLLHUP alone, read
// and write waits both end with 0, and the caller's next I/O call reports the hang-up.
void dispatch_event(qevfs_mount_loop *loop, const epoll_event &ev) {
    int fd = static_cast<int>(ev.data.u64);
    uint32_t error = 0;
    if (ev.events & EPOLLERR) {
        error = static_cast<uint32_t>(socket_error(fd));
    }
    // A hang-up or error makes both directions ready: the next call reports it.
    bool readable = (ev.events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
    bool writable = (ev.events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0;
    for (qevfs_mount_loop_wait *w = loop->waits; w != nullptr; w = w->next) {
        if (w->done || !w->has_fd || w->fd != fd) {
            continue;
        }
        if ((w->filter == QEVFS_MOUNT_LOOP_READ && readable) ||
            (w->filter == QEVFS_MOUNT_LOOP_WRITE && writable)) {
            complete_wait(loop, w, error);
        }
    }
}

// Completes waits whose deadline has passed; true when any was completed.
bool expire_deadlines(qevfs_mount_loop *loop) {
    uint64_t now = qevfs_mount_loop_now_ms();
    bool any = false;
    for (qevfs_mount_loop_wait *w = loop->waits; w != nullptr; w = w->next) {
        if (!w->done && w->deadline != 0 && w->deadline <= now) {
            // A plain sleep reaching its deadline ends with 0. A descriptor or notification wait
            // ends with ETIMEDOUT.
            complete_wait(loop, w, w->has_fd || w->key != nullptr ? ETIMEDOUT : 0);
            any = true;
        }
    }
    return any;
}

// Returns 0 when coroutines are runnable and -1, meaning no limit, when no wait has a deadline.
// Otherwise it returns the ms until the earliest deadline: earliest 5000 and now 4200 give 800,
// and the result is capped at INT_MAX.
int wait_timeout_ms(qevfs_mount_loop *loop) {
    if (qevfs_coroutine_has_runnable(loop->scheduler)) {
        return 0;  // coroutines are yielding: only poll
    }
    uint64_t earliest = 0;
    for (qevfs_mount_loop_wait *w = loop->waits; w != nullptr; w = w->next) {
        if (!w->done && w->deadline != 0 && (earliest == 0 || w->deadline < earliest)) {
            earliest = w->deadline;
        }
    }
    if (earliest == 0) {
        return -1;
    }
    uint64_t now = qevfs_mount_loop_now_ms();
    if (earliest <= now) {
        return 0;
    }
    uint64_t delta = earliest - now;
    return delta > INT_MAX ? INT_MAX : static_cast<int>(delta);
}

// Calls each node's fail callback, if any, and then frees the node, which was allocated with
// calloc.
void fail_nodes(qevfs_mount_loop_spawn_node *node, int error) {
    while (node != nullptr) {
        qevfs_mount_loop_spawn_node *next = node->next;
        if (node->fail != nullptr) {
            node->fail(node->arg, error);
        }
        free(node);
        node = next;
    }
}

// Turns queued spawn nodes into coroutines, in order. A node that cannot be
// spawned goes back, with the rest of the batch, behind anything queued since.
void drain_spawn_queue(qevfs_mount_loop *loop) {
    // The whole queue is taken under the lock and spawned outside it, so posting threads never
    // wait on scheduler work.
    pthread_mutex_lock(&loop->mutex);
    qevfs_mount_loop_spawn_node *node = loop->spawn_head;
    loop->spawn_head = nullptr;
    loop->spawn_tail = nullptr;
    pthread_mutex_unlock(&loop->mutex);
    while (node != nullptr) {
        qevfs_mount_loop_spawn_node *next = node->next;
        // When a spawn fails, earlier nodes are already spawned and freed. This node and the rest
        // are requeued behind newer posts: a batch A, B, C whose B fails while D was posted leaves
        // D, B, C.
        if (qevfs_coroutine_spawn(loop->scheduler, node->fn, node->arg) != 0) {
            qevfs_mount_loop_spawn_node *last = node;
            while (last->next != nullptr) {
                last = last->next;
            }
            pthread_mutex_lock(&loop->mutex);
            if (loop->spawn_tail != nullptr) {
                loop->spawn_tail->next = node;
            } else {
                loop->spawn_head = node;
            }
            loop->spawn_tail = last;
            pthread_mutex_unlock(&loop->mutex);
            return;
        }
        free(node);
        node = next;
    }
}

// The eventfd is nonblocking: the first read resets its counter, and the next read fails, which
// ends the loop.
void drain_wake_fd(qevfs_mount_loop *loop) {
    uint64_t value;
    while (read(loop->wake_fd, &value, sizeof(value)) == sizeof(value)) {
    }
}

// The event wait failed for good: refuse later spawns, fail queued work, and
// let live waits end with the error so their coroutines can unwind.
void loop_die(qevfs_mount_loop *loop, int error) {
    pthread_mutex_lock(&loop->mutex);
    // Set under the mutex, so spawn_or_fail refuses from now on and qevfs_mount_loop_stopping
    // reports 1.
    loop->dead_error = error;
    qevfs_mount_loop_spawn_node *queued = loop->spawn_head;
    loop->spawn_head = nullptr;
    loop->spawn_tail = nullptr;
    pthread_mutex_unlock(&loop->mutex);
    fail_nodes(queued, error);
    complete_all_waits(loop, static_cast<uint32_t>(error));
    // One pass lets the woken coroutines see the error and unwind before the thread returns.
    qevfs_coroutine_run_pass(loop->scheduler);
}

void loop_run(qevfs_mount_loop *loop) {
    epoll_event events[MAX_EVENTS];
    for (;;) {
        drain_spawn_queue(loop);
        // New work and coroutines resumed in the last round run before any flag is examined.
        qevfs_coroutine_run_pass(loop->scheduler);

        // The flags are read as one snapshot. Cancel and sweep are cleared so each request is
        // served once, while stop stays set so later spawns keep being refused.
        pthread_mutex_lock(&loop->mutex);
        uint32_t stop = loop->stop;
        uint32_t cancel = loop->cancel_requested;
        uint32_t code = loop->cancel_code;
        uint32_t sweep = loop->scope_sweep_requested;
        loop->cancel_requested = 0;
        loop->scope_sweep_requested = 0;
        pthread_mutex_unlock(&loop->mutex);

        // Each batch of completions is followed by a pass, so the woken coroutines run before the
        // next step.
        if (cancel) {
            complete_all_waits(loop, code);
            qevfs_coroutine_run_pass(loop->scheduler);
        }
        if (sweep) {
            sweep_scopes(loop);
            qevfs_coroutine_run_pass(loop->scheduler);
        }
        // Coroutines that park again after this last pass are never resumed; loop_free frees them.
        if (stop) {
            complete_all_waits(loop, ECANCELED);
            qevfs_coroutine_run_pass(loop->scheduler);
            return;
        }
        if (expire_deadlines(loop)) {
            // Coroutines whose deadlines expired run at the top of the loop before the thread may
            // sleep.
            continue;
        }
        int n = epoll_wait(loop->epoll_fd, events, MAX_EVENTS, wait_timeout_ms(loop));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Any error other than EINTR ends the loop for good.
            loop_die(loop, errno);
            return;
        }
        for (int i = 0; i < n; i++) {
            if (events[i].data.u64 == WAKE_TAG) {
                drain_wake_fd(loop);
            } else {
                dispatch_event(loop, events[i]);
            }
        }
    }
}

// start_status is 0 until reported, then 1 for success or a negated errno.
void set_start_status(qevfs_mount_loop *loop, int32_t status) {
    pthread_mutex_lock(&loop->mutex);
    loop->start_status = status;
    pthread_cond_signal(&loop->start_condition);
    pthread_mutex_unlock(&loop->mutex);
}

// Setup order is epoll set, scheduler, eventfd, then the eventfd's registration. On failure the
// thread only reports and returns; the creating thread joins it and frees everything.
void *loop_thread(void *arg) {
    auto *loop = static_cast<qevfs_mount_loop *>(arg);
    current_loop = loop;
    int err = 0;
    loop->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (loop->epoll_fd < 0) {
        err = errno;
    }
    // Any scheduler init failure is reported as ENOMEM.
    if (err == 0 && qevfs_coroutine_scheduler_init(&loop->scheduler) != 0) {
        err = ENOMEM;
    }
    if (err == 0) {
        loop->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (loop->wake_fd < 0) {
            err = errno;
        }
    }
    if (err == 0) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLET;
        ev.data.u64 = WAKE_TAG;
        if (epoll_ctl(loop->epoll_fd, EPOLL_CTL_ADD, loop->wake_fd, &ev) != 0) {
            err = errno;
        }
    }
    if (err != 0) {
        set_start_status(loop, -err);
        current_loop = nullptr;
        return nullptr;
    }
    set_start_status(loop, 1);
    loop_run(loop);
    current_loop = nullptr;
    return nullptr;
}

// The scheduler is destroyed first, which frees parked coroutines. Their wait records stay linked
// and are freed next. Descriptors are closed only when they are >= 0, since create starts them at
// -1.
void loop_free(qevfs_mount_loop *loop) {
    qevfs_coroutine_scheduler_destroy(loop->scheduler);
    // Coroutines freed while parked never unlinked their wait records.
    while (loop->waits != nullptr) {
        qevfs_mount_loop_wait *next = loop->waits->next;
        delete loop->waits;
        loop->waits = next;
    }
    if (loop->wake_fd >= 0) {
        close(loop->wake_fd);
    }
    if (loop->epoll_fd >= 0) {
        close(loop->epoll_fd);
    }
    delete loop->registrations;
    pthread_cond_destroy(&loop->start_condition);
    pthread_mutex_destroy(&loop->mutex);
    free(loop);
}

}  // namespace

int qevfs_mount_loop_create(qevfs_mount_loop **out) {
    if (out == nullptr) {
        return EINVAL;
    }
    *out = nullptr;
    // calloc zeroes the flags, the queue, the wait list and start_status, which marks the start as
    // not yet reported.
    auto *loop = static_cast<qevfs_mount_loop *>(calloc(1, sizeof(qevfs_mount_loop)));
    if (loop == nullptr) {
        return ENOMEM;
    }
    loop->epoll_fd = -1;
    loop->wake_fd = -1;
    loop->registrations = new (std::nothrow) qevfs_mount_loop_registrations();
    if (loop->registrations == nullptr) {
        free(loop);
        return ENOMEM;
    }
    if (pthread_mutex_init(&loop->mutex, nullptr) != 0) {
        delete loop->registrations;
        free(loop);
        return ENOMEM;
    }
    if (pthread_cond_init(&loop->start_condition, nullptr) != 0) {
        pthread_mutex_destroy(&loop->mutex);
        delete loop->registrations;
        free(loop);
        return ENOMEM;
    }
    int err = pthread_create(&loop->thread, nullptr, loop_thread, loop);
    if (err != 0) {
        loop_free(loop);
        return err;
    }
    pthread_mutex_lock(&loop->mutex);
    // Blocks until loop_thread reports setup success or failure.
    while (loop->start_status == 0) {
        pthread_cond_wait(&loop->start_condition, &loop->mutex);
    }
    int32_t status = loop->start_status;
    pthread_mutex_unlock(&loop->mutex);
    if (status < 0) {
        // The thread has already returned after failing, so joining it does not block for long.
        pthread_join(loop->thread, nullptr);
        loop_free(loop);
        return -status;
    }
    *out = loop;
    return 0;
}

// Sets stop, wakes the thread and joins it. After the join only this thread touches the spawn
// queue, so the nodes still queued are failed without the lock.
void qevfs_mount_loop_destroy(qevfs_mount_loop *loop) {
    if (loop == nullptr) {
        return;
    }
    pthread_mutex_lock(&loop->mutex);
    loop->stop = 1;
    pthread_mutex_unlock(&loop->mutex);
    qevfs_mount_loop_wake(loop);
    pthread_join(loop->thread, nullptr);
    fail_nodes(loop->spawn_head, ECANCELED);
    loop->spawn_head = nullptr;
    loop->spawn_tail = nullptr;
    loop_free(loop);
}

int qevfs_mount_loop_spawn_or_fail(qevfs_mount_loop *loop, qevfs_mount_loop_fn fn,
                                   qevfs_mount_loop_fail_fn fail, void *arg) {
    if (loop == nullptr || fn == nullptr) {
        return EINVAL;
    }
    auto *node =
        static_cast<qevfs_mount_loop_spawn_node *>(calloc(1, sizeof(qevfs_mount_loop_spawn_node)));
    if (node == nullptr) {
        return ENOMEM;
    }
    node->fn = fn;
    node->fail = fail;
    node->arg = arg;
    pthread_mutex_lock(&loop->mutex);
    // stop takes precedence, giving ECANCELED; otherwise dead_error refuses, and it is 0 while the
    // loop lives.
    int refused = loop->stop ? ECANCELED : loop->dead_error;
    if (refused != 0) {
        pthread_mutex_unlock(&loop->mutex);
        free(node);
        return refused;
    }
    // The stop and dead checks share one locked section with the enqueue, so every accepted node
    // is later either spawned or passed to fail_nodes.
    if (loop->spawn_tail != nullptr) {
        loop->spawn_tail->next = node;
    } else {
        loop->spawn_head = node;
    }
    loop->spawn_tail = node;
    pthread_mutex_unlock(&loop->mutex);
    return qevfs_mount_loop_wake(loop);
}

int qevfs_mount_loop_spawn(qevfs_mount_loop *loop, qevfs_mount_loop_fn fn, void *arg) {
    return qevfs_mount_loop_spawn_or_fail(loop, fn, nullptr, arg);
}

// Has no effect once stop is set. Code 0 becomes ECANCELED, and a newer request replaces the code
// of one not yet served.
int qevfs_mount_loop_request_cancel(qevfs_mount_loop *loop, uint32_t code) {
    if (loop == nullptr) {
        return EINVAL;
    }
    pthread_mutex_lock(&loop->mutex);
    if (!loop->stop) {
        loop->cancel_requested = 1;
        loop->cancel_code = code != 0 ? code : ECANCELED;
    }
    pthread_mutex_unlock(&loop->mutex);
    return qevfs_mount_loop_wake(loop);
}

// Completes waits at once on the loop thread; the woken coroutines run at the scheduler's next
// pass.
int qevfs_mount_loop_cancel_waits(qevfs_mount_loop *loop, uint32_t code) {
    if (loop == nullptr || current_loop != loop) {
        return EINVAL;
    }
    complete_all_waits(loop, code != 0 ? code : ECANCELED);
    return 0;
}

qevfs_mount_loop_scope *qevfs_mount_loop_enter_scope(qevfs_mount_loop_scope *scope) {
    qevfs_coroutine *co = qevfs_coroutine_current();
    if (co == nullptr) {
        return nullptr;
    }
    // Returns the previous scope so that nested scopes can be restored in order.
    auto *previous = static_cast<qevfs_mount_loop_scope *>(co->wait_scope);
    co->wait_scope = scope;
    return previous;
}

int qevfs_mount_loop_cancel_scope(qevfs_mount_loop *loop, qevfs_mount_loop_scope *scope,
                                  uint32_t code) {
    if (loop == nullptr || scope == nullptr) {
        return EINVAL;
    }
    // The exchange succeeds only from 0, so the first code stays: cancelling with EIO and then
    // ETIMEDOUT leaves EIO.
    uint32_t expected = 0;
    scope->code.compare_exchange_strong(expected, code != 0 ? code : ECANCELED,
                                        std::memory_order_acq_rel);
    if (current_loop == loop) {
        sweep_scopes(loop);
        return 0;
    }
    pthread_mutex_lock(&loop->mutex);
    if (!loop->stop) {
        // Once stop is set the flag is not needed, because stopping ends every wait with
        // ECANCELED.
        loop->scope_sweep_requested = 1;
    }
    pthread_mutex_unlock(&loop->mutex);
    return qevfs_mount_loop_wake(loop);
}

int qevfs_mount_loop_stopping(qevfs_mount_loop *loop) {
    if (loop == nullptr) {
        return 0;
    }
    pthread_mutex_lock(&loop->mutex);
    int stopping = loop->stop != 0 || loop->dead_error != 0 ? 1 : 0;
    pthread_mutex_unlock(&loop->mutex);
    return stopping;
}

int qevfs_mount_loop_wait_notify(qevfs_mount_loop *loop, const void *key, uint64_t ms) {
    if (key == nullptr) {
        return EINVAL;
    }
    // Because the key is non-NULL, wait_common accepts ms 0 here as a wait with no deadline.
    return wait_common(loop, -1, 0, false, ms, key);
}

int qevfs_mount_loop_notify(qevfs_mount_loop *loop, const void *key) {
    if (loop == nullptr || key == nullptr || current_loop != loop) {
        return EINVAL;
    }
    for (qevfs_mount_loop_wait *w = loop->waits; w != nullptr; w = w->next) {
        // Keys are matched by address, and every live waiter on the key is released.
        if (!w->done && w->key == key) {
            complete_wait(loop, w, 0);
        }
    }
    return 0;
}

int qevfs_mount_loop_wait_read(qevfs_mount_loop *loop, int fd) {
    // These descriptor waits use ms 0, so they have no deadline.
    return wait_common(loop, fd, QEVFS_MOUNT_LOOP_READ, true, 0);
}

int qevfs_mount_loop_wait_write(qevfs_mount_loop *loop, int fd) {
    return wait_common(loop, fd, QEVFS_MOUNT_LOOP_WRITE, true, 0);
}

int qevfs_mount_loop_wait_read_timeout(qevfs_mount_loop *loop, int fd, uint64_t ms) {
    return wait_common(loop, fd, QEVFS_MOUNT_LOOP_READ, true, ms);
}

int qevfs_mount_loop_wait_write_timeout(qevfs_mount_loop *loop, int fd, uint64_t ms) {
    return wait_common(loop, fd, QEVFS_MOUNT_LOOP_WRITE, true, ms);
}

int qevfs_mount_loop_sleep(qevfs_mount_loop *loop, uint64_t ms) {
    // Ends with 0 when the deadline passes; ms 0 is refused with EINVAL.
    return wait_common(loop, -1, 0, false, ms);
}

int qevfs_mount_loop_wake(qevfs_mount_loop *loop) {
    if (loop == nullptr) {
        return EINVAL;
    }
    uint64_t one = 1;
    // Adds 1 to the eventfd counter. EAGAIN means the counter is full, so a wake-up is already
    // pending and this counts as success.
    if (write(loop->wake_fd, &one, sizeof(one)) != sizeof(one) && errno != EAGAIN) {
        return errno;
    }
    return 0;
}

int qevfs_mount_loop_is_current_thread(const qevfs_mount_loop *loop) {
    // 1 only on the thread that runs loop_run for this loop.
    return loop != nullptr && current_loop == loop ? 1 : 0;
}

qevfs_mount_loop *qevfs_mount_loop_current() {
    return current_loop;
}

// Monotonic milliseconds: tv_sec 12 and tv_nsec 345678901 give 12345. It returns 0 on clock
// failure, the same value that means no deadline.
uint64_t qevfs_mount_loop_now_ms() {
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        return 0;
    }
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}
