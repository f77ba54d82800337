/*
 * Maps the engine's task calls onto the mount loop's coroutines. A task record is calloc'ed with
 * its function, argument, loop and a per-thread id. It is spawned with qevfs_duduzez_task_entry as
 * the coroutine body and the record as its argument, so the coroutine's current context is the
 * record. The entry notes the running coroutine, runs the function and frees the record; if the
 * loop drops the task unrun, task_fail frees it and calls the user's fail callback. Calls about
 * cores, long tasks and remote calls collapse onto the calling thread.
 */
#include "duduzez/compat/scheduler.h"

#include <cerrno>
#include <cstdlib>

namespace {

thread_local uint32_t next_task_id = 0;

// Example: after 0xFFFFFFFE the increment gives 0xFFFFFFFF, which is QEVFS_TASK_ID_NONE, so the id
// becomes 1.
uint32_t take_task_id() {
    // 0xFFFFFFFF means "no task" to the locks; a wrapped counter starts over at 1.
    next_task_id++;
    if (next_task_id == QEVFS_TASK_ID_NONE || next_task_id == 0) {
        next_task_id = 1;
    }
    return next_task_id;
}

void task_fail(void *arg, int error) {
    auto *task = static_cast<qevfs_duduzez_task *>(arg);
    // The callback and argument are read before the free, because the record is gone once the
    // callback runs.
    qevfs_mount_loop_fail_fn user_fail = task->fail;
    void *user_arg = task->arg;
    free(task);
    if (user_fail != nullptr) {
        user_fail(user_arg, error);
    }
}

}  // namespace

void qevfs_duduzez_task_id_reset(uint32_t last) {
    next_task_id = last;
}

qevfs_mount_loop *scheduler_self() {
    return qevfs_mount_loop_current();
}

qevfs_duduzez_task *scheduler_self_current_task() {
    return static_cast<qevfs_duduzez_task *>(qevfs_coroutine_current_context());
}

qevfs_duduzez_task *qevfs_duduzez_task_create(qevfs_mount_loop *loop, qevfs_duduzez_task_fn fn,
                                              void *arg) {
    if (loop == nullptr || fn == nullptr) {
        return nullptr;
    }
    auto *task = static_cast<qevfs_duduzez_task *>(calloc(1, sizeof(qevfs_duduzez_task)));
    if (task == nullptr) {
        return nullptr;
    }
    task->fn = fn;
    task->arg = arg;
    task->loop = loop;
    task->id = take_task_id();
    return task;
}

void qevfs_duduzez_task_entry(void *arg) {
    auto *task = static_cast<qevfs_duduzez_task *>(arg);
    // Set before fn runs so that scheduler_self_resume can reach a task that parks inside fn;
    // until then a resume does nothing.
    task->coroutine = qevfs_coroutine_current();
    task->fn(task->loop, task->arg);
    // The record, uext included, is freed as soon as fn returns, so any pointer to the task is
    // dead after that.
    free(task);
}

int qevfs_duduzez_schedule_spawn_or_fail(qevfs_mount_loop *loop, qevfs_duduzez_task_fn fn,
                                         qevfs_mount_loop_fail_fn fail, void *arg) {
    if (loop == nullptr || fn == nullptr) {
        return EINVAL;
    }
    qevfs_duduzez_task *task = qevfs_duduzez_task_create(loop, fn, arg);
    if (task == nullptr) {
        return ENOMEM;
    }
    task->fail = fail;
    int err = qevfs_mount_loop_spawn_or_fail(loop, qevfs_duduzez_task_entry, task_fail, task);
    // The loop refused the task, so neither the entry nor task_fail will see the record, and it is
    // freed here.
    if (err != 0) {
        free(task);
    }
    return err;
}

int qevfs_duduzez_schedule_spawn(qevfs_mount_loop *loop, qevfs_duduzez_task_fn fn, void *arg) {
    return qevfs_duduzez_schedule_spawn_or_fail(loop, fn, nullptr, arg);
}

qevfs_duduzez_task *scheduler_self_create_task(qevfs_duduzez_task_fn fn, void *arg) {
    qevfs_mount_loop *loop = qevfs_mount_loop_current();
    if (loop == nullptr || fn == nullptr) {
        return nullptr;
    }
    qevfs_duduzez_task *task = qevfs_duduzez_task_create(loop, fn, arg);
    if (task == nullptr) {
        return nullptr;
    }
    if (qevfs_mount_loop_spawn_or_fail(loop, qevfs_duduzez_task_entry, task_fail, task) != 0) {
        free(task);
        return nullptr;
    }
    // The returned record stays valid only until the task's function returns.
    return task;
}

int scheduler_self_resume(qevfs_duduzez_task *task) {
    if (task == nullptr || task->coroutine == nullptr) {
        return 0;
    }
    return qevfs_coroutine_resume(task->coroutine);
}

void scheduler_self_yield() {
    qevfs_coroutine_park();
}

void scheduler_self_yield0() {
    qevfs_coroutine_yield();
}

void scheduler_self_sleep(uint64_t ms) {
    qevfs_mount_loop *loop = qevfs_mount_loop_current();
    // A zero delay, or a call off any loop, returns at once without giving up the thread.
    if (ms == 0 || loop == nullptr) {
        return;
    }
    qevfs_mount_loop_sleep(loop, ms);
}

uint32_t scheduler_self_current_task_id() {
    qevfs_duduzez_task *task = scheduler_self_current_task();
    return task != nullptr ? task->id : QEVFS_TASK_ID_NONE;
}

uint32_t schedule_core_get_task_id(const qevfs_duduzez_task *task) {
    return task != nullptr ? task->id : QEVFS_TASK_ID_NONE;
}

void *scheduler_self_get_task_uext(qevfs_duduzez_task *task) {
    return task != nullptr ? task->uext : nullptr;
}

void *scheduler_self_get_pts() {
    return nullptr;
}

uint64_t scheduler_self_get_tick() {
    return qevfs_mount_loop_now_ms();
}

uint64_t monotonic_now_ms() {
    return qevfs_mount_loop_now_ms();
}

// Always core 0, since there is one core.
uint32_t scheduler_self_core() {
    return 0;
}

qevfs_duduzez_task *scheduler_self_set_task_long(qevfs_duduzez_task *task) {
    return task;
}

int schedule_remote_call_task(uint32_t core, qevfs_duduzez_task_fn fn, void *arg) {
    (void)core;
    if (fn == nullptr) {
        return EINVAL;
    }
    // Runs fn at once on the calling thread; the loop it receives is the caller's current one,
    // which may be NULL.
    fn(qevfs_mount_loop_current(), arg);
    return 0;
}

qevfs_duduzez_task *scheduler_self_attach(qevfs_duduzez_task_fn fn, void *arg) {
    return scheduler_self_create_task(fn, arg);
}

int schedule_create_task(uint32_t core, qevfs_duduzez_task_fn fn, void *arg) {
    (void)core;
    return scheduler_self_create_task(fn, arg) != nullptr ? 0 : ENOMEM;
}
