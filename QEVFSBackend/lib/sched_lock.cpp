/*
 * Reader/writer locks for scheduler tasks. A sched_lock holds a writer task id or a reader count,
 * plus a wait list of lock_wait records on the waiters' stacks. lock_call either grants at once or
 * queues the caller, and unlock hands the lock to waiters in queue order until one cannot be
 * granted. Unbounded waiters park and are resumed; timed waiters yield in a loop until their magic
 * shows a grant or time runs out. sched_mlock runs every operation on the lock's own core through
 * schedule_remote_call_task, and sched_mltable maps keys onto a fixed array of mlocks by key
 * modulo n.
 */
#include "lib/sched_lock.h"

#include <cerrno>
#include <cstdlib>

#include "duduzez/compat/dbg_log.h"
#include "duduzez/compat/scheduler.h"
#include "duduzez/compat/xmalloc.h"
#include "lib/qevfs_assert.h"
#include "lib/variable.h"

// The wait list is kept with null ends: `next` is the head, `prev` the tail.

namespace {

constexpr int32_t NO_WRITER = -1;
constexpr uint32_t WAIT_FOREVER = UINT32_MAX;

enum lcall_op : int {
    OP_RDLOCK,
    OP_TRYRDLOCK,
    OP_WRLOCK,
    OP_TRYWRLOCK,
    OP_TIMEDWRLOCK,
    OP_UNLOCK,
    OP_DESTROY
};

// Records the thread of first use only; later calls leave it unchanged.
void touch_thread(sched_lock *lock) {
    if (lock->thread == -1) {
        lock->thread = variable_thread();
    }
}

// A writer needs no readers and no writer. A new reader is refused while anyone is queued, unless
// this is a handoff, so new readers cannot overtake a waiting writer.
int grant(sched_lock *lock, uint8_t mode, const qevfs_duduzez_task *task, bool handoff) {
    if (mode == 'w') {
        if (lock->readers > 0 || lock->writer != NO_WRITER) {
            return EBUSY;
        }
        lock->writer = static_cast<int32_t>(schedule_core_get_task_id(task));
        QEVFS_ASSERT(lock->writer != -1);
        lock->holder = task;
        return 0;
    }
    if (lock->writer != NO_WRITER || (!handoff && lock->next != nullptr)) {
        return EBUSY;
    }
    lock->readers++;
    return 0;
}

// Priority waiters go before the first non-priority waiter, behind earlier priority ones; others
// go to the tail. For example, [P1, N1] plus a priority P2 becomes [P1, P2, N1].
void enqueue(sched_lock *lock, lock_wait *w) {
    lock_wait *before = nullptr;  // insert before this waiter; null = at the tail
    if (w->prio) {
        for (lock_wait *p = lock->next; p != nullptr; p = p->next) {
            if (!p->prio) {
                before = p;
                break;
            }
        }
    }
    w->next = before;
    w->prev = before != nullptr ? before->prev : lock->prev;
    if (w->prev != nullptr) {
        w->prev->next = w;
    } else {
        lock->next = w;
    }
    if (before != nullptr) {
        before->prev = w;
    } else {
        lock->prev = w;
    }
}

void dequeue(sched_lock *lock, lock_wait *w) {
    if (w->prev != nullptr) {
        w->prev->next = w->next;
    } else {
        lock->next = w->next;
    }
    if (w->next != nullptr) {
        w->next->prev = w->prev;
    } else {
        lock->prev = w->prev;
    }
    w->next = nullptr;
    w->prev = nullptr;
}

// magic and error are set before any resume; a polling waiter is not resumed and instead sees
// magic on its next check.
void release_waiter(sched_lock *lock, lock_wait *w, uint32_t error) {
    dequeue(lock, w);
    w->magic = SCHED_LOCK_MAGIC;
    w->error = error;
    if (!w->polling) {
        scheduler_self_resume(w->task);
    }
}

// Stops at the first waiter that cannot be granted. For example, after a writer unlocks [r, r, w,
// r], both leading readers are granted and the rest keep waiting.
void hand_off(sched_lock *lock) {
    while (lock->next != nullptr) {
        lock_wait *w = lock->next;
        if (grant(lock, w->mode, w->task, true) != 0) {
            break;
        }
        release_waiter(lock, w, 0);
    }
}

// A limit of 0 is a try, WAIT_FOREVER parks the task until released, and any other value polls for
// that many seconds.
int lock_call(sched_lock *lock, uint8_t mode, uint32_t limit_seconds, uint32_t prio) {
    touch_thread(lock);
    qevfs_duduzez_task *self = scheduler_self_current_task();
    if (grant(lock, mode, self, false) == 0) {
        return 0;
    }
    if (limit_seconds == 0) {
        return EBUSY;
    }
    // The wait record lives on this stack frame, so it must be off the list before returning;
    // release_waiter or the timeout path does that.
    lock_wait w{};
    w.mode = mode;
    w.task = self;
    w.prio = prio;
    w.polling = limit_seconds != WAIT_FOREVER ? 1 : 0;
    w.enqueued = time(nullptr);
    enqueue(lock, &w);
    if (w.polling) {
        uint64_t start = scheduler_self_get_tick();
        uint32_t limit_ms = limit_seconds * 1000u;
        while (scheduler_self_get_tick() - start < limit_ms) {
            scheduler_self_yield0();
            if (w.magic == SCHED_LOCK_MAGIC) {
                return w.error == 0 ? 0 : EBUSY;
            }
        }
        dequeue(lock, &w);
        return ETIMEDOUT;
    }
    scheduler_self_yield();
    QEVFS_ASSERT(w.magic == SCHED_LOCK_MAGIC);
    // A destroyed lock hands its waiters EBUSY: they never got it.
    return w.error == 0 ? 0 : (w.error == ETIMEDOUT ? ETIMEDOUT : EBUSY);
}

}  // namespace

int sched_lock_init(sched_lock *lock, const char *name) {
    (void)name;
    lock->next = nullptr;
    lock->prev = nullptr;
    lock->writer = NO_WRITER;
    lock->readers = 0;
    lock->thread = -1;
    lock->holder = nullptr;
    return 0;
}

int sched_lock_rdlock(sched_lock *lock) {
    return lock_call(lock, 'r', WAIT_FOREVER, 0);
}
int sched_lock_wrlock(sched_lock *lock) {
    return lock_call(lock, 'w', WAIT_FOREVER, 0);
}
int sched_lock_wrlock_prio(sched_lock *lock, uint32_t prio) {
    return lock_call(lock, 'w', WAIT_FOREVER, prio);
}
int sched_lock_timedwrlock(sched_lock *lock, uint32_t seconds) {
    // A timed lock never means forever: WAIT_FOREVER is lowered by one so the call always takes
    // the polling path.
    return lock_call(lock, 'w', seconds == WAIT_FOREVER ? WAIT_FOREVER - 1 : seconds, 0);
}
int sched_lock_tryrdlock(sched_lock *lock) {
    return lock_call(lock, 'r', 0, 0);
}
int sched_lock_trywrlock(sched_lock *lock) {
    return lock_call(lock, 'w', 0, 0);
}

int sched_lock_unlock(sched_lock *lock) {
    // The mode being released is inferred from whether a writer is recorded.
    if (lock->writer != NO_WRITER) {
        QEVFS_ASSERT(lock->readers == 0);
        lock->writer = NO_WRITER;
        lock->holder = nullptr;
    } else {
        QEVFS_ASSERT(lock->readers > 0);
        lock->readers--;
    }
    hand_off(lock);
    return 0;
}

int sched_lock_destroy(sched_lock *lock) {
    // Only an unheld lock may be destroyed; each queued waiter is released with EBUSY.
    QEVFS_ASSERT(lock->readers == 0 && lock->writer == -1);
    while (lock->next != nullptr) {
        release_waiter(lock, lock->next, EBUSY);
    }
    return 0;
}

bool sched_lock_held_by_current(const sched_lock *lock) {
    const qevfs_duduzez_task *self = scheduler_self_current_task();
    // Only writers are tracked by task, so a lock held only by readers gives false.
    return self != nullptr && lock->writer != NO_WRITER && lock->holder == self;
}

// With one core every mlock lives on the caller's core, so each operation is
// the plain lock's; the forwarding call still routes through the remote-call
// entry so a caller sees the same results on any core count.

int sched_mlock_init(sched_mlock *lock, const char *name) {
    lock->core = scheduler_self_core();
    return sched_lock_init(&lock->lock, name);
}

namespace {

struct lcall_request {
    uint32_t requester;
    uint32_t preempt;
    int result;
    int op;
    uint32_t arg;
    sched_mlock *lock;
};

// Runs on the target core. When the lock is not on this core, EAGAIN tells the sender to send
// again.
void lcall_run(qevfs_mount_loop *loop, void *arg) {
    (void)loop;
    auto *req = static_cast<lcall_request *>(arg);
    if (req->lock->core != scheduler_self_core()) {
        req->result = EAGAIN;
        return;
    }
    sched_lock *l = &req->lock->lock;
    switch (req->op) {
        case OP_RDLOCK:
            req->result = sched_lock_rdlock(l);
            break;
        case OP_TRYRDLOCK:
            req->result = sched_lock_tryrdlock(l);
            break;
        case OP_WRLOCK:
            req->result = sched_lock_wrlock(l);
            break;
        case OP_TRYWRLOCK:
            req->result = sched_lock_trywrlock(l);
            break;
        case OP_TIMEDWRLOCK:
            req->result = sched_lock_timedwrlock(l, req->arg);
            break;
        case OP_UNLOCK:
            req->result = sched_lock_unlock(l);
            break;
        case OP_DESTROY:
            req->result = sched_lock_destroy(l);
            break;
        default:
            QEVFS_ASSERT(0);
    }
    // Only successful acquisitions record the requesting core in preempt.
    if (req->result == 0 && req->op != OP_UNLOCK && req->op != OP_DESTROY) {
        req->preempt = req->requester;
    }
}

}  // namespace

// The sched_lock operations never return EAGAIN themselves, so the loop repeats only for a core
// mismatch; an error from the remote call is returned at once.
int sched_mlock_lcall(sched_mlock *lock, int op, uint32_t arg) {
    lcall_request req{scheduler_self_core(), 0, EAGAIN, op, arg, lock};
    while (req.result == EAGAIN) {
        int err = schedule_remote_call_task(lock->core, lcall_run, &req);
        if (err != 0) {
            DBG_LOG(DBG_LOG_ERROR, "failed to rpc request on sched_mlock, %d\n", req.requester);
            return err;
        }
    }
    if (req.op == OP_UNLOCK) {
        QEVFS_ASSERT(0 == req.result);
    }
    return req.result;
}

int sched_mlock_rdlock(sched_mlock *lock) {
    return sched_mlock_lcall(lock, OP_RDLOCK, 0);
}
int sched_mlock_try_rdlock(sched_mlock *lock) {
    return sched_mlock_lcall(lock, OP_TRYRDLOCK, 0);
}
int sched_mlock_wrlock(sched_mlock *lock) {
    return sched_mlock_lcall(lock, OP_WRLOCK, 0);
}
int sched_mlock_timedwrlock(sched_mlock *lock, uint32_t seconds) {
    return sched_mlock_lcall(lock, OP_TIMEDWRLOCK, seconds);
}
int sched_mlock_try_wrlock(sched_mlock *lock) {
    return sched_mlock_lcall(lock, OP_TRYWRLOCK, 0);
}
int sched_mlock_unlock(sched_mlock *lock) {
    return sched_mlock_lcall(lock, OP_UNLOCK, 0);
}
int sched_mlock_destroy(sched_mlock *lock) {
    return sched_mlock_lcall(lock, OP_DESTROY, 0);
}

int sched_mltable_init(sched_mltable *table, uint32_t n) {
    // n stays 0 until the array exists, and it must be nonzero before any keyed call, because each
    // one computes key % n.
    table->n = 0;
    table->locks = static_cast<sched_mlock *>(xmalloc(sizeof(sched_mlock) * n));
    if (table->locks == nullptr) {
        return ENOMEM;
    }
    table->n = n;
    for (uint32_t i = 0; i < n; i++) {
        sched_mlock_init(&table->locks[i], "mltable");
    }
    return 0;
}

void sched_mlltable_destroy(sched_mltable *table) {
    xfree(table->locks);
    table->locks = nullptr;
    table->n = 0;
}

int sched_mlltable_wrlock(sched_mltable *t, uint64_t key) {
    return sched_mlock_wrlock(&t->locks[key % t->n]);
}
int sched_mlltable_rdlock(sched_mltable *t, uint64_t key) {
    return sched_mlock_rdlock(&t->locks[key % t->n]);
}
int sched_mlltable_unlock(sched_mltable *t, uint64_t key) {
    return sched_mlock_unlock(&t->locks[key % t->n]);
}
int sched_mlltable_trywrlock(sched_mltable *t, uint64_t key) {
    return sched_mlock_try_wrlock(&t->locks[key % t->n]);
}
int sched_mlltable_tryrdlock(sched_mltable *t, uint64_t key) {
    return sched_mlock_try_rdlock(&t->locks[key % t->n]);
}
