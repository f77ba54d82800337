/*
 * Keeps a table of per-thread variables: one process-wide calloc'd table of VARIABLE_SLOTS rows,
 * each holding an in-use flag and VARIABLE_MAX 64-bit values, plus a thread_local index naming the
 * calling thread's row. variable_init allocates the table and registers the calling thread. Other
 * threads claim a row through variable_newthread or variable_touch before they set or unset
 * anything, and give it back with variable_exit. The mutex guards only the claiming and releasing
 * of rows; a thread reads and writes its own row without it. Every value must be back to 0 before
 * variable_exit, or it asserts.
 */
#include "lib/variable.h"

#include <pthread.h>

#include <cstdlib>

#include "duduzez/compat/dbg_log.h"
#include "lib/qevfs_assert.h"

namespace {

struct variable_slot {
    uint32_t in_use;
    uint64_t array[VARIABLE_MAX];
};

variable_slot *__sched_array__ = nullptr;
// Stays -1 until the thread claims a row, and returns to -1 after variable_exit, so the same
// thread may claim a row again later.
thread_local int32_t __sched_thread_id__ = -1;
pthread_mutex_t __sched_lock__ = PTHREAD_MUTEX_INITIALIZER;

}  // namespace

int variable_init() {
    __sched_array__ = static_cast<variable_slot *>(calloc(VARIABLE_SLOTS, sizeof(variable_slot)));
    QEVFS_ASSERT(__sched_array__ != nullptr);
    if (__sched_thread_id__ == -1) {
        variable_newthread();
    }
    return 0;
}

void variable_fini() {
    free(__sched_array__);
    __sched_array__ = nullptr;
}

int variable_newthread() {
    QEVFS_ASSERT(__sched_thread_id__ == -1);
    pthread_mutex_lock(&__sched_lock__);
    // The lowest free row wins. With all 100 rows taken, i ends at VARIABLE_SLOTS; the mutex is
    // released first and then the assertion fails.
    uint32_t i = 0;
    for (; i < VARIABLE_SLOTS; i++) {
        if (__sched_array__[i].in_use == 0) {
            break;
        }
    }
    if (i == VARIABLE_SLOTS) {
        pthread_mutex_unlock(&__sched_lock__);
        QEVFS_ASSERT(i != 100);
    }
    __sched_array__[i].in_use = 1;
    __sched_thread_id__ = static_cast<int32_t>(i);
    pthread_mutex_unlock(&__sched_lock__);
    DBG_LOG(DBG_LOG_INFO, "allocate new thread, id: %u\n", i);
    return 0;
}

int variable_touch() {
    if (__sched_thread_id__ == -1) {
        return variable_newthread();
    }
    return 0;
}

// A thread without a row also gets 0, the same answer as the thread that holds row 0.
int variable_thread() {
    return __sched_thread_id__ == -1 ? 0 : __sched_thread_id__;
}

uint64_t variable_get(uint32_t type) {
    QEVFS_ASSERT(type < VARIABLE_MAX);
    // A thread that never registered reads 0 for every type instead of asserting.
    if (__sched_thread_id__ == -1) {
        return 0;
    }
    return __sched_array__[__sched_thread_id__].array[type];
}

void variable_set(uint32_t type, uint64_t value) {
    QEVFS_ASSERT(__sched_thread_id__ != -1);
    QEVFS_ASSERT(__sched_thread_id__ < 100);
    QEVFS_ASSERT(type < VARIABLE_MAX);
    __sched_array__[__sched_thread_id__].array[type] = value;
}

void variable_unset(uint32_t type) {
    QEVFS_ASSERT(__sched_thread_id__ != -1);
    QEVFS_ASSERT(__sched_thread_id__ < 100);
    QEVFS_ASSERT(type < VARIABLE_MAX);
    // Clearing a variable that is already 0 is caught here as an assertion.
    QEVFS_ASSERT(__sched_array__[__sched_thread_id__].array[type]);
    __sched_array__[__sched_thread_id__].array[type] = 0;
}

void variable_exit() {
    if (__sched_thread_id__ == -1) {
        return;
    }
    pthread_mutex_lock(&__sched_lock__);
    variable_slot &slot = __sched_array__[__sched_thread_id__];
    // The first nonzero value left behind is logged with its type, and then the assertion fails
    // with the mutex already released.
    for (uint32_t type = 0; type < VARIABLE_MAX; type++) {
        if (slot.array[type] != 0) {
            DBG_LOG(DBG_LOG_WARNING, "variable %d not clear\n", static_cast<int>(type));
            pthread_mutex_unlock(&__sched_lock__);
            QEVFS_ASSERT(0);
        }
    }
    slot.in_use = 0;
    uint32_t id = static_cast<uint32_t>(__sched_thread_id__);
    __sched_thread_id__ = -1;
    pthread_mutex_unlock(&__sched_lock__);
    DBG_LOG(DBG_LOG_INFO, "exit thread id %u\n", id);
}
