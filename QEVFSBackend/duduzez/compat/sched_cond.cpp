/*
 * Keeps waiting tasks in a circular doubly linked list whose head lives in the condition. Each
 * waiter record sits on the waiting task's own stack and stays linked while that task is parked. A
 * signal wakes the oldest waiter first.
 */
#include "duduzez/compat/sched_cond.h"

#include "duduzez/compat/dbg_log.h"
#include "duduzez/compat/scheduler.h"
#include "lib/qevfs_assert.h"

namespace {

// Pointing the node at itself leaves it as a one-element ring, detached from the list.
void waiter_unlink(sched_cond_waiter *w) {
    w->prev->next = w->next;
    w->next->prev = w->prev;
    w->next = w;
    w->prev = w;
}

}  // namespace

int sched_cond_init(sched_cond *cond) {
    cond->nr_waiters = 0;
    cond->head.next = &cond->head;
    cond->head.prev = &cond->head;
    cond->head.task = nullptr;
    return 0;
}

void sched_cond_wait(sched_cond *cond) {
    sched_cond_waiter waiter;
    waiter.task = scheduler_self_current_task();
    waiter.next = &cond->head;
    waiter.prev = cond->head.prev;
    cond->head.prev->next = &waiter;
    cond->head.prev = &waiter;
    // Linked at the tail, just before the head, so waiters are signalled in arrival order.
    cond->nr_waiters++;
    DBG_LOG(DBG_LOG_DEBUG, "wait task %p\n", static_cast<void *>(waiter.task));
    scheduler_self_yield();
    DBG_LOG(DBG_LOG_DEBUG, "wait task %p done\n", static_cast<void *>(waiter.task));
}

void sched_cond_signal(sched_cond *cond) {
    if (cond->nr_waiters < 1) {
        return;
    }
    sched_cond_waiter *first = cond->head.next;
    DBG_LOG(DBG_LOG_DEBUG, "signal task %p\n", static_cast<void *>(first->task));
    scheduler_self_resume(first->task);
    waiter_unlink(first);
    cond->nr_waiters--;
}

void sched_cond_signal_all(sched_cond *cond) {
    if (cond->nr_waiters < 1) {
        return;
    }
    // The loop tests the list, not the counter; each signal takes one waiter off.
    bool any = cond->head.next != &cond->head;
    while (cond->head.next != &cond->head) {
        sched_cond_signal(cond);
    }
    QEVFS_ASSERT(any && cond->nr_waiters == 0);
}
