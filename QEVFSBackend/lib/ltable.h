// Lock table: every 64-bit key gets its own task reader/writer lock, made when
// the key is first locked and freed when its last holder or waiter leaves.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "lib/hash_table.h"
#include "lib/sched_lock.h"

struct ltable {
    hash_table *table;
    pthread_rwlock_t table_lock;  // multi-thread mode only
    int32_t count;
    char name[256];
    uint32_t initialised;
    uint32_t multi_thread;
};

struct ltable_entry {
    ltable_entry *next;
    ltable_entry *prev;
    ltable *lt;
    uint64_t idx;
    union {
        sched_lock lock;
        sched_mlock mlock;
    };
    std::atomic<uint32_t> write_count;
    std::atomic<uint32_t> read_count;
};

int ltable_init(ltable *lt, const char *name, uint32_t size_hint, uint32_t mode);
int ltable_destroy(ltable *lt);
int ltable_wrlock(ltable *lt, uint64_t key);
int ltable_rdlock(ltable *lt, uint64_t key);
int ltable_trywrlock(ltable *lt, uint64_t key);
int ltable_tryrdlock(ltable *lt, uint64_t key);
int ltable_unlock(ltable *lt, uint64_t key);
// True when the running task holds `key` for writing (the engine's "held for
// writing" checks mean the caller, not any task).
bool ltable_held_for_write_by_current(ltable *lt, uint64_t key);
