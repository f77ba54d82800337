// A condition on which tasks of one mount loop wait until another task
// signals them. Waiting parks the task and releases no lock: a waiter re-checks
// its state after waking. Tasks only; not safe between threads.
#pragma once

#include <cstdint>

struct qevfs_duduzez_task;

struct sched_cond_waiter {
    sched_cond_waiter *next;
    sched_cond_waiter *prev;
    qevfs_duduzez_task *task;
};

struct sched_cond {
    int32_t nr_waiters;
    sched_cond_waiter head;  // circular list head
};

int sched_cond_init(sched_cond *cond);
void sched_cond_wait(sched_cond *cond);
void sched_cond_signal(sched_cond *cond);
void sched_cond_signal_all(sched_cond *cond);
