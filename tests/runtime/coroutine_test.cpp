/*
 * Exercises the coroutine scheduler through its C interface. It covers FIFO spawning, running to
 * completion or one pass at a time, yielding, parking and resuming, argument errors, teardown of
 * parked coroutines, and register state across switches. Each test builds its scheduler through
 * the Sched guard, so it is destroyed even when an assertion returns early. Coroutine bodies are
 * captureless lambdas converted to plain function pointers, so shared state reaches them through
 * the void pointer argument or through statics. Trace records the order in which bodies ran.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "runtime/coroutine.h"

namespace {

// Owns one scheduler for a test's scope and destroys it on every exit path, including a failed
// ASSERT.
struct Sched {
    qevfs_coroutine_scheduler *s = nullptr;
    Sched() { EXPECT_EQ(qevfs_coroutine_scheduler_init(&s), 0); }
    ~Sched() { qevfs_coroutine_scheduler_destroy(s); }
};

// Shared record handed to bodies as their argument: events gives the run order, parked receives
// the handle a body captures, and sched lets a body spawn onto its own scheduler.
struct Trace {
    std::vector<std::string> events;
    qevfs_coroutine *parked = nullptr;
    qevfs_coroutine_scheduler *sched = nullptr;
};

TEST(Coroutine, RunsInFifoOrderAndYieldersRunAgainInTheSamePass) {
    Sched s;
    Trace t;
    auto a = [](void *arg) {
        auto *tr = static_cast<Trace *>(arg);
        tr->events.push_back("a1");
        // Yielding puts a at the back of the queue behind b, so b runs before a finishes within
        // the same run call.
        qevfs_coroutine_yield();
        tr->events.push_back("a2");
    };
    auto b = [](void *arg) { static_cast<Trace *>(arg)->events.push_back("b"); };
    ASSERT_EQ(qevfs_coroutine_spawn(s.s, a, &t), 0);
    ASSERT_EQ(qevfs_coroutine_spawn(s.s, b, &t), 0);
    EXPECT_EQ(qevfs_coroutine_pending_count(s.s), 2u);
    // run returns only when nothing is runnable, so both bodies have ended and the pending count
    // drops to zero.
    ASSERT_EQ(qevfs_coroutine_run(s.s), 0);
    EXPECT_EQ(t.events, (std::vector<std::string>{"a1", "b", "a2"}));
    EXPECT_EQ(qevfs_coroutine_pending_count(s.s), 0u);
}

TEST(Coroutine, LoneYielderRunsAgainAtOnce) {
    Sched s;
    int count = 0;
    auto body = [](void *arg) {
        auto *n = static_cast<int *>(arg);
        // With no other coroutine queued, each of the 1000 yields comes straight back to this
        // body, and run returns only after the loop ends.
        for (int i = 0; i < 1000; i++) {
            ++*n;
            qevfs_coroutine_yield();
        }
    };
    ASSERT_EQ(qevfs_coroutine_spawn(s.s, body, &count), 0);
    ASSERT_EQ(qevfs_coroutine_run(s.s), 0);
    EXPECT_EQ(count, 1000);
}

TEST(Coroutine, BoundedPassDefersYieldersToTheNextPass) {
    Sched s;
    int count = 0;
    auto body = [](void *arg) {
        auto *n = static_cast<int *>(arg);
        for (int i = 0; i < 3; i++) {
            ++*n;
            qevfs_coroutine_yield();
        }
    };
    ASSERT_EQ(qevfs_coroutine_spawn(s.s, body, &count), 0);
    // A pass runs each coroutine that was runnable at its start once, and the yield requeues the
    // body for the next pass. So count is 1 here and 2 after the second pass, and run then does
    // the third increment and the body's return.
    ASSERT_EQ(qevfs_coroutine_run_pass(s.s), 0);
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(qevfs_coroutine_has_runnable(s.s));
    ASSERT_EQ(qevfs_coroutine_run_pass(s.s), 0);
    EXPECT_EQ(count, 2);
    ASSERT_EQ(qevfs_coroutine_run(s.s), 0);
    EXPECT_EQ(count, 3);
    EXPECT_FALSE(qevfs_coroutine_has_runnable(s.s));
}

TEST(Coroutine, SpawnFromInsideRunsAfterEverythingQueuedBefore) {
    Sched s;
    Trace t;
    t.sched = s.s;
    auto parent = [](void *arg) {
        auto *tr = static_cast<Trace *>(arg);
        tr->events.push_back("parent");
        // The child is queued behind other, which was already waiting, giving parent, other,
        // child; the unary plus turns the lambda into a plain function pointer.
        qevfs_coroutine_spawn(
            tr->sched, +[](void *a) { static_cast<Trace *>(a)->events.push_back("child"); }, tr);
    };
    auto other = [](void *arg) { static_cast<Trace *>(arg)->events.push_back("other"); };
    ASSERT_EQ(qevfs_coroutine_spawn(s.s, parent, &t), 0);
    ASSERT_EQ(qevfs_coroutine_spawn(s.s, other, &t), 0);
    ASSERT_EQ(qevfs_coroutine_run(s.s), 0);
    EXPECT_EQ(t.events, (std::vector<std::string>{"parent", "other", "child"}));
}

TEST(Coroutine, ParkResumeAndTheirErrors) {
    Sched s;
    Trace t;
    auto body = [](void *arg) {
        auto *tr = static_cast<Trace *>(arg);
        tr->parked = qevfs_coroutine_current();
        // current_context returns the argument given at spawn, here the Trace.
        EXPECT_EQ(qevfs_coroutine_current_context(), arg);
        tr->events.push_back("parking");
        qevfs_coroutine_park();
        tr->events.push_back("resumed");
    };
    qevfs_coroutine *co = nullptr;
    // The fourth argument receives the coroutine's handle, so the test can resume it from outside.
    ASSERT_EQ(qevfs_coroutine_spawn(s.s, body, &t, &co), 0);
    EXPECT_EQ(qevfs_coroutine_resume(co), EALREADY);  // queued, not parked
    ASSERT_EQ(qevfs_coroutine_run(s.s), 0);
    EXPECT_EQ(t.parked, co);
    // A parked coroutine still counts as pending after run returns, because nothing runs it until
    // it is resumed.
    EXPECT_EQ(qevfs_coroutine_pending_count(s.s), 1u);
    EXPECT_EQ(qevfs_coroutine_resume(co), 0);
    EXPECT_EQ(qevfs_coroutine_resume(co), EALREADY);  // second resume before it parks again
    // The resumed body continues from park and ends, so this run records "resumed".
    ASSERT_EQ(qevfs_coroutine_run(s.s), 0);
    EXPECT_EQ(t.events, (std::vector<std::string>{"parking", "resumed"}));
    EXPECT_EQ(qevfs_coroutine_resume(nullptr), EINVAL);
}

TEST(Coroutine, ArgumentErrorsAndNesting) {
    Sched s;
    // Starting from a non-null value shows that a failed spawn writes null to the handle
    // out-parameter.
    qevfs_coroutine *co = reinterpret_cast<qevfs_coroutine *>(1);
    EXPECT_EQ(qevfs_coroutine_scheduler_init(nullptr), EINVAL);
    EXPECT_EQ(qevfs_coroutine_spawn(
                  nullptr, [](void *) {}, nullptr, &co),
              EINVAL);
    EXPECT_EQ(co, nullptr);
    EXPECT_EQ(qevfs_coroutine_spawn(s.s, nullptr, nullptr), EINVAL);
    EXPECT_EQ(qevfs_coroutine_run(nullptr), EBUSY);
    // Static because the body is a captureless lambda and cannot capture a local.
    static int nested = -1;
    auto body = [](void *arg) {
        // Calling run from inside a running coroutine is refused with EBUSY instead of starting a
        // nested run loop.
        nested = qevfs_coroutine_run(static_cast<qevfs_coroutine_scheduler *>(arg));
    };
    ASSERT_EQ(qevfs_coroutine_spawn(s.s, body, s.s), 0);
    ASSERT_EQ(qevfs_coroutine_run(s.s), 0);
    EXPECT_EQ(nested, EBUSY);
    // Outside any coroutine both current queries return null.
    EXPECT_EQ(qevfs_coroutine_current(), nullptr);
    EXPECT_EQ(qevfs_coroutine_current_context(), nullptr);
}

TEST(Coroutine, DestroyFreesParkedCoroutinesWithoutRunningThem) {
    qevfs_coroutine_scheduler *s = nullptr;
    ASSERT_EQ(qevfs_coroutine_scheduler_init(&s), 0);
    static int after_park = 0;
    auto body = [](void *) {
        qevfs_coroutine_park();
        after_park++;
    };
    // Each of the three bodies parks on its first step, so all three are still pending after run.
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(qevfs_coroutine_spawn(s, body, nullptr), 0);
    }
    ASSERT_EQ(qevfs_coroutine_run(s), 0);
    EXPECT_EQ(qevfs_coroutine_pending_count(s), 3u);
    qevfs_coroutine_scheduler_destroy(s);  // ASan reports a leak if a stack survives
    // Destroy frees the parked bodies without resuming them, so the increment after park never
    // happens.
    EXPECT_EQ(after_park, 0);
}

// Callee-saved floating-point registers must survive a switch: the compiler
// keeps values in them across the yield call.
TEST(Coroutine, FloatingPointStateSurvivesSwitches) {
    Sched s;
    static double results[2];
    auto body = [](void *arg) {
        // The index travels in the void pointer argument: 0 for the first coroutine, 1 for the
        // second.
        int idx = static_cast<int>(reinterpret_cast<intptr_t>(arg));
        // volatile forces the seed to be read at run time, so the arithmetic cannot fold into
        // constants and a through d must stay live across each yield.
        volatile double seed = 1.5 + idx;
        double a = seed, b = seed * 2, c = seed * 3, d = seed * 4;
        for (int i = 0; i < 100; i++) {
            a += 1.0;
            b *= 1.0001;
            c -= 0.5;
            d /= 1.0001;
            qevfs_coroutine_yield();
        }
        results[idx] = a + b + c + d;
    };
    ASSERT_EQ(qevfs_coroutine_spawn(s.s, body, reinterpret_cast<void *>(intptr_t{0})), 0);
    ASSERT_EQ(qevfs_coroutine_spawn(s.s, body, reinterpret_cast<void *>(intptr_t{1})), 0);
    ASSERT_EQ(qevfs_coroutine_run(s.s), 0);
    // The same arithmetic is replayed on the test's own stack with no switches, so a register
    // clobbered by the interleaved coroutines shows up as a mismatch.
    for (int idx = 0; idx < 2; idx++) {
        double seed = 1.5 + idx;
        double a = seed, b = seed * 2, c = seed * 3, d = seed * 4;
        for (int i = 0; i < 100; i++) {
            a += 1.0;
            b *= 1.0001;
            c -= 0.5;
            d /= 1.0001;
        }
        EXPECT_DOUBLE_EQ(results[idx], a + b + c + d);
    }
}

}  // namespace
