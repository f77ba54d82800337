// Cooperative stackful coroutines of one thread.
//
// A scheduler belongs to the thread that runs it; nothing in it is locked, and
// other threads never call into it (the mount loop hands work over through its
// own queue). Results are errno values, 0 for success.
#pragma once

#include <cstddef>
#include <cstdint>

// Callee-saved state of a suspended thread of execution. x86_64 keeps rsp, rbx,
// rbp, r12-r15, the return address, MXCSR and the x87 control word; aarch64
// keeps sp, x19-x28, fp, lr and d8-d15. Layout is private to the switch routine.
struct qevfs_coroutine_context {
    uint64_t words[24];
};

inline constexpr size_t QEVFS_COROUTINE_STACK_SIZE = 131072;

struct qevfs_coroutine_scheduler;

using qevfs_coroutine_fn = void (*)(void *arg);

struct qevfs_coroutine {
    qevfs_coroutine_context context;
    qevfs_coroutine_scheduler *scheduler;
    qevfs_coroutine_fn fn;
    void *arg;
    void *stack;  // QEVFS_COROUTINE_STACK_SIZE bytes, 16-byte aligned
    qevfs_coroutine *run_link;
    qevfs_coroutine *all_link;
    qevfs_coroutine *all_prev;
    uint32_t finished;
    uint32_t queued;
    uint32_t parked;
    uint32_t yielded;  // yielded during a bounded pass; requeued when the pass ends
    void *asan_fake_stack;
    // The mount loop's cancel scope that this coroutine's waits join (see
    // qevfs_mount_loop_enter_scope); NULL for none.
    void *wait_scope;
};

struct qevfs_coroutine_scheduler {
    qevfs_coroutine_context context;
    qevfs_coroutine *current;
    qevfs_coroutine *run_head;
    qevfs_coroutine *run_tail;
    qevfs_coroutine *all;
    uint64_t live_count;
    // A bounded pass (qevfs_coroutine_run_pass) parks yielders here instead of
    // requeueing them, so the pass ends even while some coroutine keeps yielding.
    uint32_t bounded_pass;
    qevfs_coroutine *deferred_head;
    qevfs_coroutine *deferred_tail;
    // Stack of the thread that runs the scheduler, as reported to the sanitizer.
    const void *thread_stack_bottom;
    size_t thread_stack_size;
    void *asan_fake_stack;
};

int qevfs_coroutine_scheduler_init(qevfs_coroutine_scheduler **out);
// Frees every coroutine not yet finished without running it again.
void qevfs_coroutine_scheduler_destroy(qevfs_coroutine_scheduler *scheduler);

// Queues a new coroutine running fn(arg); it starts when the run loop reaches it.
int qevfs_coroutine_spawn(qevfs_coroutine_scheduler *scheduler, qevfs_coroutine_fn fn, void *arg,
                          qevfs_coroutine **out = nullptr);
// 0; EINVAL for NULL or a finished coroutine; EALREADY when it is not parked.
int qevfs_coroutine_resume(qevfs_coroutine *coroutine);
// Runs until no coroutine is runnable. EBUSY for NULL or when a run loop is
// already active on this thread.
int qevfs_coroutine_run(qevfs_coroutine_scheduler *scheduler);
// Like qevfs_coroutine_run, but a coroutine that yields waits for the next pass:
// the call returns once every coroutine has yielded, parked or finished. The
// mount loop uses it so that yielding tasks cannot keep it from polling.
int qevfs_coroutine_run_pass(qevfs_coroutine_scheduler *scheduler);
// True when a coroutine is runnable (queued or deferred by a bounded pass).
bool qevfs_coroutine_has_runnable(const qevfs_coroutine_scheduler *scheduler);

// Both abort outside a coroutine.
void qevfs_coroutine_yield();
void qevfs_coroutine_park();

qevfs_coroutine *qevfs_coroutine_current();
void *qevfs_coroutine_current_context();
uint64_t qevfs_coroutine_pending_count(const qevfs_coroutine_scheduler *scheduler);

// Saves the caller's context into `save` and continues at `load`.
extern "C" void qevfs_coroutine_context_switch(qevfs_coroutine_context *save,
                                               const qevfs_coroutine_context *load);
