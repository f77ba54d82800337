// Task reader/writer locks with hand-off. Waiting parks the calling task, never
// the thread. Waiters are served in arrival order; a reader never overtakes a
// queued writer. Tasks of one mount loop only; not safe between threads.
// Results: 0, EBUSY (busy try), ETIMEDOUT (timed wait ran out).
#pragma once

#include <cstdint>
#include <ctime>

struct qevfs_duduzez_task;

inline constexpr uint32_t SCHED_LOCK_MAGIC = 0x866aa9f0u;

struct lock_wait {
    lock_wait *next;
    lock_wait *prev;
    uint8_t mode;  // 'r' or 'w'
    qevfs_duduzez_task *task;
    uint32_t magic;
    uint32_t error;
    uint32_t prio;
    uint32_t polling;
    time_t enqueued;
};

struct sched_lock {
    lock_wait *next;  // wait list; the lock itself is the list head
    lock_wait *prev;
    int32_t writer;  // task id of the write holder; -1 when not write-held
    int32_t readers;
    int32_t thread;
    // The write holder itself: task ids repeat across creating threads, so
    // "held by the caller" is decided by identity, not by id.
    const qevfs_duduzez_task *holder;
};

struct sched_mlock {
    sched_lock lock;
    uint32_t core;
};

int sched_lock_init(sched_lock *lock, const char *name);
int sched_lock_rdlock(sched_lock *lock);
int sched_lock_wrlock(sched_lock *lock);
int sched_lock_wrlock_prio(sched_lock *lock, uint32_t prio);
// Waits at most `seconds` (polling, the task stays runnable); 0 tries once.
int sched_lock_timedwrlock(sched_lock *lock, uint32_t seconds);
int sched_lock_tryrdlock(sched_lock *lock);
int sched_lock_trywrlock(sched_lock *lock);
int sched_lock_unlock(sched_lock *lock);
int sched_lock_destroy(sched_lock *lock);
// True when the running task holds `lock` for writing.
bool sched_lock_held_by_current(const sched_lock *lock);

int sched_mlock_init(sched_mlock *lock, const char *name);
int sched_mlock_rdlock(sched_mlock *lock);
int sched_mlock_try_rdlock(sched_mlock *lock);
int sched_mlock_wrlock(sched_mlock *lock);
int sched_mlock_timedwrlock(sched_mlock *lock, uint32_t seconds);
int sched_mlock_try_wrlock(sched_mlock *lock);
int sched_mlock_unlock(sched_mlock *lock);
int sched_mlock_destroy(sched_mlock *lock);
int sched_mlock_lcall(sched_mlock *lock, int op, uint32_t arg);

struct sched_mltable {
    sched_mlock *locks;
    uint32_t n;
};
int sched_mltable_init(sched_mltable *table, uint32_t n);
void sched_mlltable_destroy(sched_mltable *table);
int sched_mlltable_wrlock(sched_mltable *table, uint64_t key);
int sched_mlltable_rdlock(sched_mltable *table, uint64_t key);
int sched_mlltable_unlock(sched_mltable *table, uint64_t key);
int sched_mlltable_trywrlock(sched_mltable *table, uint64_t key);
int sched_mlltable_tryrdlock(sched_mltable *table, uint64_t key);
