// Costs of the runtime's hot paths: a coroutine switch round trip, spawning
// and finishing a coroutine, and waking a mount loop from another thread.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "runtime/coroutine.h"
#include "runtime/mount_loop.h"

namespace {

struct yield_state {
    benchmark::State *state;
};

void yielder(void *arg) {
    auto *s = static_cast<yield_state *>(arg);
    for (auto _ : *s->state) {
        qevfs_coroutine_yield();  // one round trip: coroutine -> scheduler -> coroutine
    }
}

void BM_SwitchRoundTrip(benchmark::State &state) {
    qevfs_coroutine_scheduler *sched = nullptr;
    qevfs_coroutine_scheduler_init(&sched);
    yield_state s{&state};
    qevfs_coroutine_spawn(sched, yielder, &s);
    qevfs_coroutine_run(sched);
    qevfs_coroutine_scheduler_destroy(sched);
}
BENCHMARK(BM_SwitchRoundTrip);

void nothing(void *) {}

void BM_SpawnFinish(benchmark::State &state) {
    qevfs_coroutine_scheduler *sched = nullptr;
    qevfs_coroutine_scheduler_init(&sched);
    for (auto _ : state) {
        qevfs_coroutine_spawn(sched, nothing, nullptr);
        qevfs_coroutine_run(sched);
    }
    qevfs_coroutine_scheduler_destroy(sched);
}
BENCHMARK(BM_SpawnFinish);

struct wake_state {
    std::mutex mutex;
    std::condition_variable cv;
    bool ran = false;
};

void mark_ran(void *arg) {
    auto *w = static_cast<wake_state *>(arg);
    std::lock_guard<std::mutex> g(w->mutex);
    w->ran = true;
    w->cv.notify_one();
}

// From another thread: post work to an idle loop and wait until it has run.
void BM_CrossThreadSpawnWake(benchmark::State &state) {
    qevfs_mount_loop *loop = nullptr;
    if (qevfs_mount_loop_create(&loop) != 0) {
        state.SkipWithError("mount loop");
        return;
    }
    wake_state w;
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> g(w.mutex);
            w.ran = false;
        }
        qevfs_mount_loop_spawn(loop, mark_ran, &w);
        std::unique_lock<std::mutex> lk(w.mutex);
        w.cv.wait(lk, [&] { return w.ran; });
    }
    qevfs_mount_loop_destroy(loop);
}
BENCHMARK(BM_CrossThreadSpawnWake)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
