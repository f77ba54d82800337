/*
 * Tests the mount loop, which runs tasks as coroutines on its own thread and lets them wait on
 * socket readiness, deadlines, sleeps and notify keys. Tests reach the loop through run_task,
 * whose result must be 0, or through start_task, whose handle is waited on with wait_for. Bodies
 * write results into the test's locals, which are checked after the task completes. The tests
 * cover several waiters on one descriptor, timeouts, caller and argument checks, cancellation of
 * the whole loop or of a scope, and destruction with coroutines still parked. They also cover a
 * loop whose event wait has failed, reused descriptor numbers and the monotonic clock.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "duduzez/compat/scheduler.h"
#include "runtime/mount_loop.h"
#include "support/loop_runner.h"

using qevfs_test::LoopHolder;
using qevfs_test::run_task;
using qevfs_test::start_task;

namespace {

// A connected non-blocking Unix socket pair. fd[0] stays unreadable but writable until a test
// writes to fd[1], and a slot set to -1 is skipped by the destructor.
struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair() {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd), 0);
    }
    ~SocketPair() {
        for (int f : fd) {
            if (f >= 0) {
                close(f);
            }
        }
    }
};

TEST(MountLoop, TwoWaitersOnOneSocketBothResume) {
    LoopHolder loop;
    SocketPair sp;
    std::atomic<int> waiting{0};
    int results[2] = {-1, -1};
    // Builds a task body for slot idx; the counter rises before the wait starts, so it only tells
    // the main thread that the task has begun.
    auto waiter = [&](int idx) {
        return [&, idx](qevfs_mount_loop *l) {
            waiting++;
            results[idx] = qevfs_mount_loop_wait_read(l, sp.fd[0]);
        };
    };
    auto a = start_task(loop.get(), waiter(0));
    auto b = start_task(loop.get(), waiter(1));
    while (waiting.load() < 2) {
        std::this_thread::yield();
    }
    // Neither waiter reads the byte, so fd[0] stays readable and both waits end with 0 even if one
    // registered after the write.
    ASSERT_EQ(write(sp.fd[1], "x", 1), 1);
    EXPECT_EQ(a.wait_for(10000), 0);
    EXPECT_EQ(b.wait_for(10000), 0);
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(results[1], 0);
}

TEST(MountLoop, DeadlinesAndSleeps) {
    LoopHolder loop;
    SocketPair sp;
    int read_result = -1, write_result = -1, sleep_result = -1;
    uint64_t read_ms = 0, sleep_ms = 0;
    ASSERT_EQ(run_task(loop.get(),
                       [&](qevfs_mount_loop *l) {
                           uint64_t t0 = qevfs_mount_loop_now_ms();
                           // Nothing was written, so this read wait can only end at its 100 ms
                           // deadline.
                           read_result = qevfs_mount_loop_wait_read_timeout(l, sp.fd[0], 100);
                           uint64_t t1 = qevfs_mount_loop_now_ms();
                           sleep_result = qevfs_mount_loop_sleep(l, 100);
                           uint64_t t2 = qevfs_mount_loop_now_ms();
                           // A writable socket is ready at once despite the deadline.
                           write_result = qevfs_mount_loop_wait_write_timeout(l, sp.fd[0], 100);
                           // Both durations come from the loop's clock and must each be at least
                           // the 100 ms asked for.
                           read_ms = t1 - t0;
                           sleep_ms = t2 - t1;
                       }),
              0);
    EXPECT_EQ(read_result, ETIMEDOUT);
    EXPECT_EQ(sleep_result, 0);
    EXPECT_EQ(write_result, 0);
    EXPECT_GE(read_ms, 100u);
    EXPECT_GE(sleep_ms, 100u);
}

TEST(MountLoop, CallerChecks) {
    LoopHolder loop;
    SocketPair sp;
    // Not on the loop thread.
    EXPECT_EQ(qevfs_mount_loop_wait_read(loop.get(), sp.fd[0]), EINVAL);
    EXPECT_EQ(qevfs_mount_loop_sleep(loop.get(), 10), EINVAL);
    EXPECT_EQ(qevfs_mount_loop_cancel_waits(loop.get(), 0), EINVAL);
    // A null loop is refused the same way.
    EXPECT_EQ(qevfs_mount_loop_wait_read(nullptr, sp.fd[0]), EINVAL);
    EXPECT_EQ(qevfs_mount_loop_spawn(loop.get(), nullptr, nullptr), EINVAL);
    EXPECT_EQ(qevfs_mount_loop_spawn(
                  nullptr, [](void *) {}, nullptr),
              EINVAL);
    EXPECT_EQ(qevfs_mount_loop_request_cancel(nullptr, 0), EINVAL);
    EXPECT_EQ(qevfs_mount_loop_create(nullptr), EINVAL);
    // The test thread is not the loop thread, and no loop is current here.
    EXPECT_EQ(qevfs_mount_loop_is_current_thread(loop.get()), 0);
    EXPECT_EQ(qevfs_mount_loop_is_current_thread(nullptr), 0);
    EXPECT_EQ(qevfs_mount_loop_current(), nullptr);
    int bad_fd = 0, zero_sleep = 0, regular_file = 0, on_loop = 0;
    // Any regular file that can be opened read-only serves here.
    int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(run_task(loop.get(),
                       [&](qevfs_mount_loop *l) {
                           bad_fd = qevfs_mount_loop_wait_read(l, -1);
                           // A zero-length sleep is refused as an argument error rather than
                           // returning at once.
                           zero_sleep = qevfs_mount_loop_sleep(l, 0);
                           // epoll refuses regular files: the registration error comes back.
                           regular_file = qevfs_mount_loop_wait_read(l, fd);
                           on_loop = qevfs_mount_loop_is_current_thread(l);
                       }),
              0);
    close(fd);
    EXPECT_EQ(bad_fd, EINVAL);
    EXPECT_EQ(zero_sleep, EINVAL);
    EXPECT_EQ(regular_file, EPERM);
    EXPECT_EQ(on_loop, 1);
}

TEST(MountLoop, CancelReachesEveryLiveWaitAndNoLaterOne) {
    LoopHolder loop;
    SocketPair sp;
    std::atomic<int> waiting{0};
    int results[3] = {-1, -1, -1};
    int later = -1;
    auto a = start_task(loop.get(), [&](qevfs_mount_loop *l) {
        waiting++;
        results[0] = qevfs_mount_loop_wait_read(l, sp.fd[0]);
        // Begun after the cancelling pass: not affected.
        later = qevfs_mount_loop_sleep(l, 50);
    });
    auto b = start_task(loop.get(), [&](qevfs_mount_loop *l) {
        waiting++;
        results[1] = qevfs_mount_loop_sleep(l, 60000);
    });
    while (waiting.load() < 2) {
        std::this_thread::yield();
    }
    // Cancelling is accepted from any thread; with code 0 the live waits end with ECANCELED.
    std::thread other([&] { EXPECT_EQ(qevfs_mount_loop_request_cancel(loop.get(), 0), 0); });
    other.join();
    EXPECT_EQ(a.wait_for(10000), 0);
    EXPECT_EQ(b.wait_for(10000), 0);
    // Both the socket wait and the one-minute sleep were cut short.
    EXPECT_EQ(results[0], ECANCELED);
    EXPECT_EQ(results[1], ECANCELED);
    // The sleep that started after the cancel ran its full 50 ms and returned 0.
    EXPECT_EQ(later, 0);

    // A chosen code is what the waits report.
    waiting = 0;
    auto c = start_task(loop.get(), [&](qevfs_mount_loop *l) {
        waiting++;
        results[2] = qevfs_mount_loop_wait_read(l, sp.fd[0]);
    });
    while (waiting.load() < 1) {
        std::this_thread::yield();
    }
    // Called straight from the test thread this time, with EIO as the code.
    EXPECT_EQ(qevfs_mount_loop_request_cancel(loop.get(), EIO), 0);
    EXPECT_EQ(c.wait_for(10000), 0);
    EXPECT_EQ(results[2], EIO);
}

// Results that the loop's only task records while the loop is destroyed around it.
struct StopProbe {
    qevfs_mount_loop *loop;
    int fd;
    int wait_result = -1;
    int spawn_after_stop = -1;
    int second_wait_started = 0;
};

TEST(MountLoop, DestroyWakesParkedWaitsRefusesSpawnsAndFreesWhatIsLeft) {
    qevfs_mount_loop *loop = nullptr;
    ASSERT_EQ(qevfs_mount_loop_create(&loop), 0);
    SocketPair sp;
    StopProbe probe{loop, sp.fd[0]};
    std::atomic<bool> parked{false};
    struct Ctx {
        StopProbe *probe;
        std::atomic<bool> *parked;
    } ctx{&probe, &parked};
    ASSERT_EQ(qevfs_mount_loop_spawn(
                  loop,
                  [](void *arg) {
                      auto *c = static_cast<Ctx *>(arg);
                      c->parked->store(true);
                      // Parks on a socket that never gets data, so only destruction can end this
                      // wait.
                      c->probe->wait_result =
                          qevfs_mount_loop_wait_read(c->probe->loop, c->probe->fd);
                      // Spawning after destruction has begun is refused with ECANCELED.
                      c->probe->spawn_after_stop = qevfs_mount_loop_spawn(
                          c->probe->loop, [](void *) {}, nullptr);
                      c->probe->second_wait_started = 1;
                      // Parks again during the final pass: freed without running on.
                      qevfs_mount_loop_wait_read(c->probe->loop, c->probe->fd);
                      c->probe->second_wait_started = 2;
                  },
                  &ctx),
              0);
    while (!parked.load()) {
        std::this_thread::yield();
    }
    // The probe fields are read only after destroy has returned.
    qevfs_mount_loop_destroy(loop);
    EXPECT_EQ(probe.wait_result, ECANCELED);
    EXPECT_EQ(probe.spawn_after_stop, ECANCELED);
    // Reaching 1 but not 2 shows the task got to its second wait and was never resumed from it.
    EXPECT_EQ(probe.second_wait_started, 1);
    // destroy accepts a null loop.
    qevfs_mount_loop_destroy(nullptr);
}

// A task that waits by yielding must not keep the loop from its descriptors:
// the reply it waits for arrives through another task's socket wait.
TEST(MountLoop, YieldingTaskDoesNotStarveSocketWaits) {
    LoopHolder loop;
    SocketPair sp;
    std::atomic<bool> reader_waiting{false};
    bool got_reply = false;
    bool reader_done = false;
    // Parks on fd[0] until the byte written below arrives, then reads it.
    auto reader = start_task(loop.get(), [&](qevfs_mount_loop *l) {
        reader_waiting = true;
        if (qevfs_mount_loop_wait_read(l, sp.fd[0]) == 0) {
            char c;
            got_reply = read(sp.fd[0], &c, 1) == 1;
        }
        reader_done = true;
    });
    auto poller = start_task(loop.get(), [&](qevfs_mount_loop *) {
        // Spins by yielding until the reader is done, with a 20 second cap so that a starved
        // reader fails the test instead of hanging it.
        uint64_t give_up = qevfs_mount_loop_now_ms() + 20000;
        while (!reader_done && qevfs_mount_loop_now_ms() < give_up) {
            scheduler_self_yield0();
        }
    });
    while (!reader_waiting.load()) {
        std::this_thread::yield();
    }
    // Work posted from another thread is also taken while the poller spins.
    std::atomic<bool> posted_ran{false};
    // This posted task must complete while the poller is still spinning, since the reader has not
    // yet been answered.
    ASSERT_EQ(qevfs_test::run_task(loop.get(), [&](qevfs_mount_loop *) { posted_ran = true; }), 0);
    EXPECT_TRUE(posted_ran.load());
    ASSERT_EQ(write(sp.fd[1], "r", 1), 1);
    EXPECT_EQ(reader.wait_for(30000), 0);
    EXPECT_EQ(poller.wait_for(30000), 0);
    EXPECT_TRUE(got_reply);
}

// Results set on the loop thread after its event wait fails; the fields written by the failure
// callback are atomic because the test thread polls them.
struct DeadProbe {
    qevfs_mount_loop *loop;
    int wait_result = -1;
    std::atomic<int> fail_error{0};
    std::atomic<int> fail_sleep{-1};
    std::atomic<bool> queued_ran{false};
};

// When the event wait fails for good, work already queued is failed (so no
// caller waits forever), live waits end with the error and later spawns are
// refused instead of being accepted and dropped.
TEST(MountLoop, DeadLoopFailsQueuedWorkAndRefusesSpawns) {
    LoopHolder loop;
    SocketPair sp;
    DeadProbe probe;
    probe.loop = loop.get();
    std::atomic<bool> waiting{false};
    // This wait is live when the loop dies and must end with the event-wait error.
    auto waiter = start_task(loop.get(), [&](qevfs_mount_loop *l) {
        waiting = true;
        probe.wait_result = qevfs_mount_loop_wait_read(l, sp.fd[0]);
    });
    while (!waiting.load()) {
        std::this_thread::yield();
    }
    auto killer = start_task(loop.get(), [&](qevfs_mount_loop *l) {
        // Replace the loop's epoll descriptor by a plain file: the next
        // epoll_wait fails with EINVAL, a failure that does not pass.
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        dup2(fd, l->epoll_fd);
        close(fd);
        // Queued after the epoll descriptor was replaced: the body never runs, and the failure
        // callback receives the loop's error instead.
        int err = qevfs_mount_loop_spawn_or_fail(
            l, [](void *arg) { static_cast<DeadProbe *>(arg)->queued_ran = true; },
            [](void *arg, int error) {
                auto *p = static_cast<DeadProbe *>(arg);
                p->fail_error = error;
                // Runs on the loop thread outside any coroutine.
                p->fail_sleep = qevfs_mount_loop_sleep(p->loop, 10);
            },
            &probe);
        EXPECT_EQ(err, 0);
    });
    EXPECT_EQ(killer.wait_for(10000), 0);
    EXPECT_EQ(waiter.wait_for(10000), 0);
    EXPECT_EQ(probe.wait_result, EINVAL);
    // The failure callback ran before the loop thread ended.
    for (int i = 0; i < 1000 && probe.fail_error.load() == 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(probe.fail_error, EINVAL);
    // A sleep outside any coroutine is refused with EBUSY.
    EXPECT_EQ(probe.fail_sleep, EBUSY);
    EXPECT_FALSE(probe.queued_ran);
    // A dead loop refuses new spawns with the loop's error instead of accepting them.
    EXPECT_EQ(qevfs_mount_loop_spawn(
                  loop.get(), [](void *) {}, nullptr),
              EINVAL);
    auto refused = start_task(loop.get(), [](qevfs_mount_loop *) {});
    EXPECT_EQ(refused.wait_for(1000), EINVAL);
}

// A descriptor closed while a wait is registered on it, whose number then
// names a new socket, can still be waited on.
TEST(MountLoop, ReusedDescriptorNumberCanBeWaitedOn) {
    LoopHolder loop;
    SocketPair first;
    std::atomic<bool> waiting{false};
    int stale_result = -1, fresh_result = -1;
    auto stale = start_task(loop.get(), [&](qevfs_mount_loop *l) {
        waiting = true;
        // Registers a 200 ms read wait on the first socket, which is then closed under it.
        stale_result = qevfs_mount_loop_wait_read_timeout(l, first.fd[0], 200);
    });
    while (!waiting.load()) {
        std::this_thread::yield();
    }
    int number = first.fd[0];
    close(first.fd[0]);
    // Cleared so that SocketPair's destructor does not close the number, which now belongs to the
    // new socket.
    first.fd[0] = -1;
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    // If the kernel did not reuse the number, dup2 puts the new socket there, so both waits refer
    // to the same number.
    if (pair[0] != number) {
        ASSERT_EQ(dup2(pair[0], number), number);
        close(pair[0]);
        pair[0] = number;
    }
    // Writing to the peer makes the number readable for the fresh wait.
    ASSERT_EQ(write(pair[1], "n", 1), 1);
    auto fresh = start_task(loop.get(), [&](qevfs_mount_loop *l) {
        fresh_result = qevfs_mount_loop_wait_read_timeout(l, number, 5000);
    });
    EXPECT_EQ(stale.wait_for(10000), 0);
    EXPECT_EQ(fresh.wait_for(10000), 0);
    // The stale wait shares the number, so it may see the new socket's data;
    // if it had not registered before the close, registering fails with EBADF.
    EXPECT_TRUE(stale_result == ETIMEDOUT || stale_result == 0 || stale_result == EBADF)
        << stale_result;
    // The fresh wait sees that byte well before its 5 s deadline.
    EXPECT_EQ(fresh_result, 0);
    close(pair[0]);
    close(pair[1]);
}

// A scope cancelled from another thread ends the live waits that joined it,
// and every later one at once, and nothing else on the loop. Leaving the scope
// puts the coroutine's waits back out of its reach.
TEST(MountLoop, CancelledScopeEndsOnlyItsOwnWaitsNowAndLater) {
    LoopHolder loop;
    SocketPair sp;
    // Zero-initialized scope shared by the scoped task and the cancelling thread.
    qevfs_mount_loop_scope scope{};
    std::atomic<int> waiting{0};
    int in_scope[3] = {-1, -1, -1};
    int after_leaving = -1;
    int outside = -1;
    auto scoped = start_task(loop.get(), [&](qevfs_mount_loop *l) {
        // Entering returns the scope that was active before, here outer, so it can be restored
        // later.
        qevfs_mount_loop_scope *outer = qevfs_mount_loop_enter_scope(&scope);
        waiting++;
        in_scope[0] = qevfs_mount_loop_wait_read(l, sp.fd[0]);
        in_scope[1] = qevfs_mount_loop_sleep(l, 60000);  // refused at once
        // A notify wait with no deadline is also ended with the scope's code.
        in_scope[2] = qevfs_mount_loop_wait_notify(l, &scope, 0);
        // Re-entering outer leaves scope, and the call returns the scope being left.
        EXPECT_EQ(qevfs_mount_loop_enter_scope(outer), &scope);
        // Outside the scope this sleep is no longer cancelled and completes with 0.
        after_leaving = qevfs_mount_loop_sleep(l, 20);
    });
    auto bystander = start_task(loop.get(), [&](qevfs_mount_loop *l) {
        waiting++;
        // Long enough that only the byte written below ends it, however slow the machine.
        outside = qevfs_mount_loop_wait_read_timeout(l, sp.fd[0], 60000);
    });
    while (waiting.load() < 2) {
        std::this_thread::yield();
    }
    // The counter rises before each wait starts, and this pause lets both tasks park before the
    // cancel.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::thread other([&] {
        EXPECT_EQ(qevfs_mount_loop_cancel_scope(loop.get(), &scope, EIO), 0);
        // The first code given stays.
        EXPECT_EQ(qevfs_mount_loop_cancel_scope(loop.get(), &scope, EPIPE), 0);
    });
    other.join();
    EXPECT_EQ(scoped.wait_for(10000), 0);
    EXPECT_EQ(in_scope[0], EIO);
    EXPECT_EQ(in_scope[1], EIO);
    EXPECT_EQ(in_scope[2], EIO);
    EXPECT_EQ(after_leaving, 0);
    // The bystander waits on the same descriptor, yet the scope's cancel leaves it untouched.
    EXPECT_FALSE(bystander.done()) << "a wait outside the scope is left alone";
    ASSERT_EQ(write(sp.fd[1], "b", 1), 1);
    EXPECT_EQ(bystander.wait_for(10000), 0);
    EXPECT_EQ(outside, 0);
    // A null loop or a null scope is an argument error.
    EXPECT_EQ(qevfs_mount_loop_cancel_scope(nullptr, &scope, 0), EINVAL);
    EXPECT_EQ(qevfs_mount_loop_cancel_scope(loop.get(), nullptr, 0), EINVAL);
    EXPECT_EQ(qevfs_mount_loop_enter_scope(&scope), nullptr) << "outside a coroutine";
}

TEST(MountLoop, NotifyWakesTheWaitsOnItsKeyOnly) {
    LoopHolder loop;
    // Only the addresses of these ints serve as notify keys.
    int key_a = 0;
    int key_b = 0;
    int woken[2] = {-1, -1};
    int other_key = -1;
    int timed_out = -1;
    uint64_t woke_after = 0;
    ASSERT_EQ(run_task(loop.get(),
                       [&](qevfs_mount_loop *l) {
                           EXPECT_EQ(qevfs_mount_loop_wait_notify(l, nullptr, 10), EINVAL);
                           // No notify arrives, so the 20 ms deadline ends the wait.
                           timed_out = qevfs_mount_loop_wait_notify(l, &key_a, 20);
                       }),
              0);
    EXPECT_EQ(timed_out, ETIMEDOUT);
    std::atomic<int> waiting{0};
    auto a0 = start_task(loop.get(), [&](qevfs_mount_loop *l) {
        waiting++;
        uint64_t t0 = qevfs_mount_loop_now_ms();
        // A timeout of 0 does not expire at once: this wait ends only through the notify.
        woken[0] = qevfs_mount_loop_wait_notify(l, &key_a, 0);
        woke_after = qevfs_mount_loop_now_ms() - t0;
    });
    auto a1 = start_task(loop.get(), [&](qevfs_mount_loop *l) {
        waiting++;
        woken[1] = qevfs_mount_loop_wait_notify(l, &key_a, 60000);
    });
    auto b = start_task(loop.get(), [&](qevfs_mount_loop *l) {
        waiting++;
        // Waits on a different key, so the notify below leaves it to time out after 300 ms.
        other_key = qevfs_mount_loop_wait_notify(l, &key_b, 300);
    });
    while (waiting.load() < 3) {
        std::this_thread::yield();
    }
    EXPECT_EQ(qevfs_mount_loop_notify(loop.get(), &key_a), EINVAL) << "off the loop's thread";
    // Pause so the three waits are parked before the notify is sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Notify is accepted only on the loop thread, so it is sent from inside a task.
    ASSERT_EQ(
        run_task(loop.get(),
                 [&](qevfs_mount_loop *l) { EXPECT_EQ(qevfs_mount_loop_notify(l, &key_a), 0); }),
        0);
    EXPECT_EQ(a0.wait_for(10000), 0);
    EXPECT_EQ(a1.wait_for(10000), 0);
    EXPECT_EQ(b.wait_for(10000), 0);
    EXPECT_EQ(woken[0], 0);
    EXPECT_EQ(woken[1], 0);
    // a0 returned long before a minute had passed, so the notify ended its wait.
    EXPECT_LT(woke_after, 60000u);
    EXPECT_EQ(other_key, ETIMEDOUT);
}

TEST(MountLoop, StoppingIsSeenOnceDestructionBegan) {
    qevfs_mount_loop *loop = nullptr;
    ASSERT_EQ(qevfs_mount_loop_create(&loop), 0);
    // A live loop and a null loop both report that they are not stopping.
    EXPECT_EQ(qevfs_mount_loop_stopping(loop), 0);
    EXPECT_EQ(qevfs_mount_loop_stopping(nullptr), 0);
    std::atomic<int> seen{-1};
    std::atomic<bool> parked{false};
    struct Ctx {
        qevfs_mount_loop *loop;
        std::atomic<int> *seen;
        std::atomic<bool> *parked;
    } ctx{loop, &seen, &parked};
    ASSERT_EQ(qevfs_mount_loop_spawn(
                  loop,
                  [](void *arg) {
                      auto *c = static_cast<Ctx *>(arg);
                      c->parked->store(true);
                      // Sleeps a minute so that only destruction can wake it, and then queries the
                      // flag.
                      qevfs_mount_loop_sleep(c->loop, 60000);
                      c->seen->store(qevfs_mount_loop_stopping(c->loop));
                  },
                  &ctx),
              0);
    while (!parked.load()) {
        std::this_thread::yield();
    }
    qevfs_mount_loop_destroy(loop);
    // The woken task saw stopping as 1 before destroy returned.
    EXPECT_EQ(seen.load(), 1);
}

TEST(MountLoop, ClockIsMonotonicMilliseconds) {
    uint64_t a = qevfs_mount_loop_now_ms();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    uint64_t b = qevfs_mount_loop_now_ms();
    // The clock is non-zero and advances at least 20 between readings taken 20 ms apart.
    EXPECT_GT(a, 0u);
    EXPECT_GE(b - a, 20u);
    // The scheduler's tick, read after b, is not behind the mount loop's clock.
    EXPECT_EQ(scheduler_self_get_tick() >= b, true);
}

}  // namespace
