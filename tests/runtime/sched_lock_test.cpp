/*
 * Exercises the cooperative read-write lock and condition variable on one scheduler loop. Each
 * test runs inside a task, starts Actor tasks that take the lock and write their name to a shared
 * log, then yields so the loop can move them forward. All tasks share the loop's thread, so plain
 * flags in Actor act as the handshake: the test sets release, yields through let_others_run, and
 * reads holding and finished to see who holds the lock. The log keeps the order of the grants.
 * finish_all must return before sched_lock_destroy, so that no actor is still queued on the lock
 * or holding it.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "duduzez/compat/sched_cond.h"
#include "duduzez/compat/scheduler.h"
#include "lib/sched_lock.h"
#include "support/loop_runner.h"

using qevfs_test::LoopHolder;
using qevfs_test::run_task;

namespace {

// Lets the other tasks of the loop run a few passes.
void let_others_run(int passes = 5) {
    // Each check in the tests expects five passes to be enough for a woken or newly created task
    // to reach its next blocking point or flag change; a scenario with more steps between checks
    // would need a larger count.
    for (int i = 0; i < passes; i++) {
        scheduler_self_yield0();
    }
}

// One task's part in a lock scenario. The test body and actor_body share it by address, so it must
// outlive the task; finish_all waits for finished before the Actor goes out of scope.
struct Actor {
    // The lock under test, owned by the test body's frame.
    sched_lock *lock;
    std::vector<std::string> *log;
    std::string name;
    // 'w' asks for the write lock; any other character takes the read lock.
    char mode;
    bool release = false;  // set by the test to make a holder unlock
    // True from the grant until just before the unlock, so the test can see who holds the lock
    // right now.
    bool holding = false;
    // Set last, after unlock returns, so that finish_all knows the task no longer touches the lock
    // or this struct.
    bool finished = false;
};

void actor_body(qevfs_mount_loop *, void *arg) {
    auto *a = static_cast<Actor *>(arg);
    // Blocks inside the lock call until the lock is granted, yielding the loop to the other tasks
    // meanwhile.
    int err = a->mode == 'w' ? sched_lock_wrlock(a->lock) : sched_lock_rdlock(a->lock);
    EXPECT_EQ(err, 0);
    a->holding = true;
    // Only a granted task reaches this push, so the log order is the order of the grants.
    a->log->push_back(a->name);
    // Yielding instead of blocking keeps the loop running the test body, which is the only place
    // that sets release.
    while (!a->release) {
        scheduler_self_yield0();
    }
    // Cleared before unlock, so after the hand-off the old holder no longer reads as holding when
    // the new owner does.
    a->holding = false;
    sched_lock_unlock(a->lock);
    a->finished = true;
}

// The task is created on the current loop and only runs at the caller's next yield; a failed
// ASSERT here returns from start only, not from the test.
void start(Actor &a) {
    ASSERT_NE(scheduler_self_create_task(actor_body, &a), nullptr);
}

// Sets release on every actor at once, then yields until each one has unlocked and returned.
// Actors still queued get the lock in turn, pass straight through their release check and unlock
// at once.
void finish_all(std::vector<Actor *> actors) {
    for (Actor *a : actors) {
        a->release = true;
    }
    bool all = false;
    // The flags are checked after a yield, so at least one pass runs even when all actors are
    // already finished.
    while (!all) {
        scheduler_self_yield0();
        all = true;
        for (Actor *a : actors) {
            all &= a->finished;
        }
    }
}

// R1 reads, W queues behind it, then R2 arrives. A queued writer holds back later readers even
// though the lock is only shared at that point, so the grants must go R1, W, R2.
TEST(SchedLock, ReadersDoNotOvertakeAWaitingWriter) {
    LoopHolder loop;
    std::vector<std::string> log;
    ASSERT_EQ(run_task(loop.get(),
                       [&](qevfs_mount_loop *) {
                           sched_lock lock;
                           sched_lock_init(&lock, "test");
                           Actor r1{&lock, &log, "R1", 'r'}, w{&lock, &log, "W", 'w'},
                               r2{&lock, &log, "R2", 'r'};
                           start(r1);
                           let_others_run();
                           // ASSERT, because every later step assumes R1 got the lock without
                           // waiting.
                           ASSERT_TRUE(r1.holding);
                           start(w);
                           let_others_run();
                           EXPECT_FALSE(w.holding);
                           // A try-read from the test task is refused with EBUSY while W waits,
                           // although only a reader holds the lock.
                           EXPECT_EQ(sched_lock_tryrdlock(&lock), EBUSY);
                           start(r2);
                           let_others_run();
                           EXPECT_FALSE(r2.holding);
                           // R1's unlock must hand the lock to W at the head of the queue and not
                           // to the reader R2.
                           r1.release = true;
                           let_others_run();
                           EXPECT_TRUE(w.holding);
                           EXPECT_FALSE(r2.holding);
                           // Only W's own unlock lets R2 in.
                           w.release = true;
                           let_others_run();
                           EXPECT_TRUE(r2.holding);
                           finish_all({&r1, &w, &r2});
                           // After every unlock the lock is back in its free state: no readers,
                           // and writer at -1.
                           EXPECT_EQ(lock.readers, 0);
                           EXPECT_EQ(lock.writer, -1);
                           sched_lock_destroy(&lock);
                       }),
              0);
    EXPECT_EQ(log, (std::vector<std::string>{"R1", "W", "R2"}));
}

// The queue behind W0 is R1, R2, W3, R4. W0's release grants the leading run of readers, R1 and
// R2, together, so readers becomes 2. The grant stops at W3, and R4 stays behind W3 even though it
// is a reader.
TEST(SchedLock, HandOffGivesTheLeadingReadersTogether) {
    LoopHolder loop;
    std::vector<std::string> log;
    ASSERT_EQ(run_task(loop.get(),
                       [&](qevfs_mount_loop *) {
                           sched_lock lock;
                           sched_lock_init(&lock, "test");
                           Actor w0{&lock, &log, "W0", 'w'}, r1{&lock, &log, "R1", 'r'},
                               r2{&lock, &log, "R2", 'r'}, w3{&lock, &log, "W3", 'w'},
                               r4{&lock, &log, "R4", 'r'};
                           start(w0);
                           let_others_run();
                           // Each actor gets its own passes before the next one starts, so the
                           // queue order is fixed as listed.
                           for (Actor *a : {&r1, &r2, &w3, &r4}) {
                               start(*a);
                               let_others_run();
                           }
                           w0.release = true;
                           let_others_run();
                           EXPECT_TRUE(r1.holding);
                           EXPECT_TRUE(r2.holding);
                           EXPECT_FALSE(w3.holding);
                           EXPECT_FALSE(r4.holding);
                           EXPECT_EQ(lock.readers, 2);
                           // finish_all lets W3 and then R4 through in turn, which completes the
                           // log in queue order.
                           finish_all({&w0, &r1, &r2, &w3, &r4});
                           sched_lock_destroy(&lock);
                       }),
              0);
    EXPECT_EQ(log, (std::vector<std::string>{"W0", "R1", "R2", "W3", "R4"}));
}

// Covers try and timed write locks against a lock held by another task, and a timed writer that
// wins once the holder lets go while it waits.
TEST(SchedLock, TryAndTimedWriteLocks) {
    LoopHolder loop;
    ASSERT_EQ(run_task(loop.get(),
                       [&](qevfs_mount_loop *) {
                           std::vector<std::string> log;
                           sched_lock lock;
                           sched_lock_init(&lock, "test");
                           Actor holder{&lock, &log, "H", 'w'}, queued{&lock, &log, "Q", 'w'};
                           start(holder);
                           let_others_run();
                           // The test task is not the holder, so this is false even while H holds
                           // the write lock.
                           EXPECT_FALSE(sched_lock_held_by_current(&lock));
                           EXPECT_EQ(sched_lock_trywrlock(&lock), EBUSY);
                           // A timeout of 0 fails at once with EBUSY, not ETIMEDOUT, just like the
                           // try lock.
                           EXPECT_EQ(sched_lock_timedwrlock(&lock, 0), EBUSY);
                           start(queued);
                           let_others_run();
                           // With Q already queued, a timed attempt of 1 waits and gives up with
                           // ETIMEDOUT; the test expects at least 1000 ticks to pass for that
                           // argument.
                           uint64_t t0 = scheduler_self_get_tick();
                           EXPECT_EQ(sched_lock_timedwrlock(&lock, 1), ETIMEDOUT);
                           EXPECT_GE(scheduler_self_get_tick() - t0, 1000u);
                           // The queue is as it was: the earlier waiter is next.
                           EXPECT_EQ(lock.next, lock.prev);
                           holder.release = true;
                           let_others_run();
                           // H's unlock hands the lock to Q, the waiter left in the queue.
                           EXPECT_TRUE(queued.holding);
                           queued.release = true;
                           let_others_run();
                           // Released while a timed writer polls: it gets the lock.
                           Actor h2{&lock, &log, "H2", 'w'};
                           // H2 takes the lock while the test task is not yet waiting.
                           start(h2);
                           let_others_run();
                           // The releaser lambda captures nothing so that it converts to the task
                           // function pointer; it reaches H2 through arg instead.
                           Actor *h2p = &h2;
                           qevfs_duduzez_task *releaser = scheduler_self_create_task(
                               [](qevfs_mount_loop *l, void *arg) {
                                   // Sleeps on the loop, so the test task is already inside the
                                   // timed lock when H2 is told to release.
                                   qevfs_mount_loop_sleep(l, 100);
                                   static_cast<Actor *>(arg)->release = true;
                               },
                               h2p);
                           ASSERT_NE(releaser, nullptr);
                           // The timed writer must notice H2's unlock before its limit runs out
                           // and take the lock, returning 0.
                           EXPECT_EQ(sched_lock_timedwrlock(&lock, 10), 0);
                           EXPECT_TRUE(sched_lock_held_by_current(&lock));
                           EXPECT_EQ(sched_lock_unlock(&lock), 0);
                           // h2 is listed so finish_all waits for its finished flag, which it set
                           // after unlocking.
                           finish_all({&holder, &queued, &h2});
                           sched_lock_destroy(&lock);
                       }),
              0);
}

// Destroying a lock must wake the tasks still queued on it, and their lock calls return EBUSY
// instead of a grant.
TEST(SchedLock, DestroyReleasesQueuedWaitersWithBusy) {
    LoopHolder loop;
    ASSERT_EQ(run_task(loop.get(),
                       [&](qevfs_mount_loop *) {
                           sched_lock lock;
                           sched_lock_init(&lock, "test");
                           // The test task holds the write lock, so the helper task's read lock
                           // has to queue.
                           ASSERT_EQ(sched_lock_wrlock(&lock), 0);
                           struct W {
                               sched_lock *lock;
                               // -1 marks a read lock that has not returned yet.
                               int result = -1;
                           } w{&lock};
                           scheduler_self_create_task(
                               [](qevfs_mount_loop *, void *arg) {
                                   auto *p = static_cast<W *>(arg);
                                   p->result = sched_lock_rdlock(p->lock);
                               },
                               &w);
                           // Gives the helper time to start and block in sched_lock_rdlock.
                           let_others_run();
                           // Only a free lock may be destroyed; drop the hold without
                           // handing it on, as a closing owner would.
                           lock.writer = -1;
                           lock.holder = nullptr;
                           // The destroy wakes the queued reader, which returns EBUSY without ever
                           // holding the lock.
                           sched_lock_destroy(&lock);
                           // The woken task needs passes of its own to store its result.
                           let_others_run();
                           EXPECT_EQ(w.result, EBUSY);
                       }),
              0);
}

// Signals wake the condition's waiters first-in, first-out, one per signal, and signal_all wakes
// the rest.
TEST(SchedCond, SignalsWakeWaitersInOrderOnePerSignal) {
    LoopHolder loop;
    std::vector<int> woken;
    ASSERT_EQ(run_task(loop.get(),
                       [&](qevfs_mount_loop *) {
                           sched_cond cond;
                           sched_cond_init(&cond);
                           sched_cond_signal(&cond);  // nobody waits: nothing happens
                           struct Waiter {
                               sched_cond *cond;
                               std::vector<int> *woken;
                               int n;
                           } a{&cond, &woken, 1}, b{&cond, &woken, 2}, c{&cond, &woken, 3};
                           // Each waiter is created and given time to block before the next
                           // starts, so they join the wait queue in the order 1, 2, 3.
                           for (Waiter *w : {&a, &b, &c}) {
                               scheduler_self_create_task(
                                   [](qevfs_mount_loop *, void *arg) {
                                       auto *p = static_cast<Waiter *>(arg);
                                       sched_cond_wait(p->cond);
                                       p->woken->push_back(p->n);
                                   },
                                   w);
                               let_others_run();
                           }
                           // All three wait at once; the earlier signal with no waiters left no
                           // credit behind, or this count would be lower.
                           EXPECT_EQ(cond.nr_waiters, 3);
                           // One signal wakes only the longest waiter, task 1.
                           sched_cond_signal(&cond);
                           let_others_run();
                           EXPECT_EQ(woken, std::vector<int>{1});
                           // signal_all wakes the other two in queue order, giving 1, 2, 3
                           // overall.
                           sched_cond_signal_all(&cond);
                           let_others_run();
                           EXPECT_EQ(cond.nr_waiters, 0);
                       }),
              0);
    EXPECT_EQ(woken, (std::vector<int>{1, 2, 3}));
}

}  // namespace
