// The task interface the storage engine is written against, mapped onto the
// mount loop: the scheduler of a task is the mount loop of the calling thread,
// a task is a coroutine whose argument is its task record, and there is one core.
#pragma once

#include <cstdint>

#include "runtime/mount_loop.h"

inline constexpr uint32_t QEVFS_TASK_ID_NONE = 0xFFFFFFFFu;
inline constexpr size_t QEVFS_TASK_UEXT_SIZE = 4100;

struct qevfs_duduzez_task;
using qevfs_duduzez_task_fn = void (*)(qevfs_mount_loop *loop, void *arg);

struct qevfs_duduzez_task {
    qevfs_duduzez_task_fn fn;
    void *arg;
    qevfs_mount_loop *loop;
    qevfs_coroutine *coroutine;  // set when the task starts running
    uint32_t id;
    qevfs_mount_loop_fail_fn fail;  // told when the task was posted but never ran
    alignas(8) unsigned char uext[QEVFS_TASK_UEXT_SIZE];
};

qevfs_mount_loop *scheduler_self();
qevfs_duduzez_task *scheduler_self_current_task();
// Creates a task on the calling thread's loop; it starts at the loop's next
// pass. NULL off any loop, when memory runs out or when the spawn fails.
qevfs_duduzez_task *scheduler_self_create_task(qevfs_duduzez_task_fn fn, void *arg);
// Record {fn, arg, loop, id}; the id comes from the calling thread's counter.
qevfs_duduzez_task *qevfs_duduzez_task_create(qevfs_mount_loop *loop, qevfs_duduzez_task_fn fn,
                                              void *arg);
void qevfs_duduzez_task_entry(void *task);
// From any thread: post fn(loop, arg) as a new task. 0; EINVAL; ENOMEM; or the
// spawn's error (ECANCELED while the loop stops) with fn never called.
int qevfs_duduzez_schedule_spawn(qevfs_mount_loop *loop, qevfs_duduzez_task_fn fn, void *arg);
// As qevfs_duduzez_schedule_spawn; when the task was accepted but will never
// run, fail(arg, error) is called once instead, so a waiting caller is released.
int qevfs_duduzez_schedule_spawn_or_fail(qevfs_mount_loop *loop, qevfs_duduzez_task_fn fn,
                                         qevfs_mount_loop_fail_fn fail, void *arg);
// 0 for NULL or a task not yet started; otherwise qevfs_coroutine_resume's result.
int scheduler_self_resume(qevfs_duduzez_task *task);
// Parks the running task until scheduler_self_resume.
void scheduler_self_yield();
// Gives up the thread but stays runnable.
void scheduler_self_yield0();
void scheduler_self_sleep(uint64_t ms);
uint32_t scheduler_self_current_task_id();
uint32_t schedule_core_get_task_id(const qevfs_duduzez_task *task);
void *scheduler_self_get_task_uext(qevfs_duduzez_task *task);
void *scheduler_self_get_pts();
uint64_t scheduler_self_get_tick();
uint32_t scheduler_self_core();
qevfs_duduzez_task *scheduler_self_set_task_long(qevfs_duduzez_task *task);
int schedule_remote_call_task(uint32_t core, qevfs_duduzez_task_fn fn, void *arg);
qevfs_duduzez_task *scheduler_self_attach(qevfs_duduzez_task_fn fn, void *arg);
int schedule_create_task(uint32_t core, qevfs_duduzez_task_fn fn, void *arg);
uint64_t monotonic_now_ms();
// Sets the calling thread's last task number, so the next task gets last + 1
// (tests use it to reach the wrap-around).
void qevfs_duduzez_task_id_reset(uint32_t last);
