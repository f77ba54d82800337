/*
 * Checks task creation and the scheduler_self calls, both off any loop and inside a task run by
 * run_task. Task ids count up from 1 per thread and skip the reserved no-task value 0xFFFFFFFF
 * when they wrap. Outside a loop, each self call returns a neutral result instead of touching a
 * scheduler. The last test shows that destroying a loop ends a task's sleep and refuses spawns
 * made by that task afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "duduzez/compat/scheduler.h"
#include "support/loop_runner.h"

using qevfs_test::LoopHolder;
using qevfs_test::run_task;

namespace {

// Task body that does nothing; the tests only look at task ids and results.
void noop(qevfs_mount_loop *, void *) {}

// Tasks here are created on a plain thread, never started, and freed with free(). The ids come
// from a counter kept per thread, so this thread's first two tasks get 1 and 2 whatever other
// tests created.
TEST(Task, IdsCountPerThreadFromOneAndSkipTheNoTaskValue) {
    LoopHolder loop;
    std::thread t([&] {
        qevfs_duduzez_task *a = qevfs_duduzez_task_create(loop.get(), noop, nullptr);
        qevfs_duduzez_task *b = qevfs_duduzez_task_create(loop.get(), noop, nullptr);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(schedule_core_get_task_id(a), 1u);
        EXPECT_EQ(schedule_core_get_task_id(b), 2u);
        free(a);
        free(b);
        // After a reset to 0xFFFFFFFD, c takes 0xFFFFFFFE. The next value, 0xFFFFFFFF, is the
        // no-task id and 0 would follow it; d gets 1 instead.
        qevfs_duduzez_task_id_reset(0xFFFFFFFDu);
        qevfs_duduzez_task *c = qevfs_duduzez_task_create(loop.get(), noop, nullptr);
        qevfs_duduzez_task *d = qevfs_duduzez_task_create(loop.get(), noop, nullptr);
        EXPECT_EQ(schedule_core_get_task_id(c), 0xFFFFFFFEu);
        EXPECT_EQ(schedule_core_get_task_id(d), 1u);  // 0xFFFFFFFF means "no task"
        free(c);
        free(d);
    });
    t.join();
    // A null loop or a null function gives no task.
    EXPECT_EQ(qevfs_duduzez_task_create(nullptr, noop, nullptr), nullptr);
    EXPECT_EQ(qevfs_duduzez_task_create(loop.get(), nullptr, nullptr), nullptr);
    // A null task reports the no-task id.
    EXPECT_EQ(schedule_core_get_task_id(nullptr), QEVFS_TASK_ID_NONE);
}

TEST(Task, OutsideATask) {
    EXPECT_EQ(scheduler_self(), nullptr);
    EXPECT_EQ(scheduler_self_current_task(), nullptr);
    EXPECT_EQ(scheduler_self_current_task_id(), QEVFS_TASK_ID_NONE);
    EXPECT_EQ(scheduler_self_create_task(noop, nullptr), nullptr);
    scheduler_self_sleep(100000);  // off any loop: returns at once
    EXPECT_EQ(scheduler_self_resume(nullptr), 0);
    EXPECT_EQ(scheduler_self_get_task_uext(nullptr), nullptr);
    EXPECT_EQ(scheduler_self_get_pts(), nullptr);
    EXPECT_EQ(scheduler_self_core(), 0u);
    // Off a loop, remote calls and spawns fail with positive EINVAL, not a negative code.
    EXPECT_EQ(schedule_remote_call_task(0, nullptr, nullptr), EINVAL);
    EXPECT_EQ(qevfs_duduzez_schedule_spawn(nullptr, noop, nullptr), EINVAL);
}

TEST(Task, InsideATask) {
    LoopHolder loop;
    struct Seen {
        qevfs_mount_loop *self = nullptr;
        qevfs_duduzez_task *task = nullptr;
        uint32_t id = 0;
        bool uext_zero = false;
        bool remote_ran_inline = false;
        int resume_unstarted = -1;
        bool child_ran = false;
        bool other_ran_during_sleep0 = false;
    } seen;
    ASSERT_EQ(
        run_task(loop.get(),
                 [&](qevfs_mount_loop *l) {
                     seen.self = scheduler_self();
                     seen.task = scheduler_self_current_task();
                     seen.id = scheduler_self_current_task_id();
                     // The task's user extension area, QEVFS_TASK_UEXT_SIZE bytes, starts all
                     // zero.
                     auto *uext =
                         static_cast<unsigned char *>(scheduler_self_get_task_uext(seen.task));
                     seen.uext_zero = true;
                     for (size_t i = 0; i < QEVFS_TASK_UEXT_SIZE; i++) {
                         seen.uext_zero &= uext[i] == 0;
                     }
                     // A remote call aimed at core 0 from a task on this loop; the test expects
                     // its function to have run by the end of the task.
                     schedule_remote_call_task(
                         0, [](qevfs_mount_loop *, void *arg) { *static_cast<bool *>(arg) = true; },
                         &seen.remote_ran_inline);
                     // A task created now has not started: resuming it does nothing.
                     qevfs_duduzez_task *child = scheduler_self_create_task(
                         [](qevfs_mount_loop *, void *arg) { *static_cast<bool *>(arg) = true; },
                         &seen.child_ran);
                     // Resuming a task that has not started returns 0 and does not run it.
                     seen.resume_unstarted = scheduler_self_resume(child);
                     // sleep(0) keeps the thread: the child cannot run meanwhile.
                     scheduler_self_sleep(0);
                     // Read right after the sleep: the child must not have run during sleep(0).
                     seen.other_ran_during_sleep0 = seen.child_ran;
                     // yield0, unlike sleep(0), lets the child run; waiting for it here makes the
                     // child finish before run_task returns.
                     while (!seen.child_ran) {
                         scheduler_self_yield0();
                     }
                     (void)l;
                 }),
        0);
    EXPECT_EQ(seen.self, loop.get());
    EXPECT_NE(seen.task, nullptr);
    EXPECT_NE(seen.id, QEVFS_TASK_ID_NONE);
    EXPECT_TRUE(seen.uext_zero);
    EXPECT_TRUE(seen.remote_ran_inline);
    EXPECT_EQ(seen.resume_unstarted, 0);
    EXPECT_FALSE(seen.other_ran_during_sleep0);
    EXPECT_TRUE(seen.child_ran);
}

// A loop that is being destroyed refuses spawns with ECANCELED, and the refused function never
// runs.
TEST(Task, SpawnOnAStoppingLoopIsRefusedAndNeverRuns) {
    qevfs_mount_loop *loop = nullptr;
    ASSERT_EQ(qevfs_mount_loop_create(&loop), 0);
    struct Probe {
        qevfs_mount_loop *loop;
        int spawn_result = -1;
        bool ran = false;
        // Atomic because this thread polls it while the loop's thread sets it.
        std::atomic<bool> parked{false};
    } probe;
    probe.loop = loop;
    ASSERT_EQ(
        qevfs_duduzez_schedule_spawn(
            loop,
            [](qevfs_mount_loop *l, void *arg) {
                auto *p = static_cast<Probe *>(arg);
                p->parked = true;
                qevfs_mount_loop_sleep(l, 600000);  // ended by the stop
                p->spawn_result = qevfs_duduzez_schedule_spawn(
                    l, [](qevfs_mount_loop *, void *a) { static_cast<Probe *>(a)->ran = true; }, p);
            },
            &probe),
        0);
    // Waits until the task is in its long sleep, so the destroy finds it sleeping rather than not
    // yet started.
    while (!probe.parked.load()) {
        std::this_thread::yield();
    }
    // Stopping the loop ends the sleep early. The task's spawn then meets a stopping loop, and the
    // destroy returns only after the task has stored its result.
    qevfs_mount_loop_destroy(loop);
    EXPECT_EQ(probe.spawn_result, ECANCELED);
    EXPECT_FALSE(probe.ran);
}

}  // namespace
