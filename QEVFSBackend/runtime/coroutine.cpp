/*
 * Runs cooperative coroutines on one thread. Spawning allocates a stack and a prepared context and
 * queues the coroutine; a run switches into each queued coroutine in FIFO order until it yields,
 * parks or finishes, and frees those that finished. The thread-local current_scheduler ties yield,
 * park and the current-coroutine queries to the scheduler running on this thread, so yield and
 * park may only be called inside a coroutine. In a bounded pass, yields go to a deferred queue
 * that is moved to the run queue when the pass ends, while resume requeues a parked coroutine.
 * Under AddressSanitizer every switch is announced with the fiber hooks.
 */
#include "runtime/coroutine.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define QEVFS_ASAN_FIBERS 1
#endif

// Guard pages cost a system call per spawn; they pay off only where someone
// looks for stack overruns.
#if !defined(NDEBUG) || defined(QEVFS_SANITIZE)
#define QEVFS_STACK_GUARD 1
#endif

namespace {

// Set only while run_impl runs; a non-null value makes a nested run on this thread fail with
// EBUSY.
thread_local qevfs_coroutine_scheduler *current_scheduler = nullptr;

#ifdef QEVFS_STACK_GUARD
size_t page_size() {
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}
#endif

// With the guard enabled, the lowest page of the mapping is made PROT_NONE, so a stack growing
// past its end faults. The caller receives the address just above that page.
void *stack_alloc() {
#ifdef QEVFS_STACK_GUARD
    size_t guard = page_size();
    void *map = mmap(nullptr, QEVFS_COROUTINE_STACK_SIZE + guard, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) {
        return nullptr;
    }
    if (mprotect(map, guard, PROT_NONE) != 0) {
        munmap(map, QEVFS_COROUTINE_STACK_SIZE + guard);
        return nullptr;
    }
    return static_cast<char *>(map) + guard;
#else
    // 16-byte alignment matches the alignment applied to the stack top in context_prepare.
    return aligned_alloc(16, QEVFS_COROUTINE_STACK_SIZE);
#endif
}

void stack_free(void *stack) {
    if (stack == nullptr) {
        return;
    }
#ifdef QEVFS_ASAN_FIBERS
    // Frames of a coroutine that never returned leave poisoned shadow behind.
    __asan_unpoison_memory_region(stack, QEVFS_COROUTINE_STACK_SIZE);
#endif
#ifdef QEVFS_STACK_GUARD
    size_t guard = page_size();
    // Steps back over the guard page so that the whole mapping from stack_alloc is unmapped.
    munmap(static_cast<char *>(stack) - guard, QEVFS_COROUTINE_STACK_SIZE + guard);
#else
    free(stack);
#endif
}

void switch_to_coroutine(qevfs_coroutine_scheduler *sched, qevfs_coroutine *co) {
#ifdef QEVFS_ASAN_FIBERS
    // Tells AddressSanitizer about the coroutine's stack bounds and saves the scheduler's fake
    // stack for the switch back.
    __sanitizer_start_switch_fiber(&sched->asan_fake_stack, co->stack, QEVFS_COROUTINE_STACK_SIZE);
#endif
    qevfs_coroutine_context_switch(&sched->context, &co->context);
#ifdef QEVFS_ASAN_FIBERS
    __sanitizer_finish_switch_fiber(sched->asan_fake_stack, nullptr, nullptr);
#endif
}

void switch_to_scheduler(qevfs_coroutine_scheduler *sched, qevfs_coroutine *co) {
#ifdef QEVFS_ASAN_FIBERS
    // A finished coroutine passes NULL so its fake stack is released; otherwise the fake stack is
    // saved for its next resumption.
    __sanitizer_start_switch_fiber(co->finished ? nullptr : &co->asan_fake_stack,
                                   sched->thread_stack_bottom, sched->thread_stack_size);
#endif
    qevfs_coroutine_context_switch(&co->context, &sched->context);
#ifdef QEVFS_ASAN_FIBERS
    // Runs when this coroutine is switched into again and records the thread stack bounds for its
    // next switch out.
    __sanitizer_finish_switch_fiber(co->asan_fake_stack, &sched->thread_stack_bottom,
                                    &sched->thread_stack_size);
#endif
}

// Coroutines are linked through run_link. The queued flag lets yield and resume avoid appending a
// coroutine that is already waiting.
void run_queue_append(qevfs_coroutine_scheduler *sched, qevfs_coroutine *co) {
    co->run_link = nullptr;
    co->queued = 1;
    if (sched->run_tail != nullptr) {
        sched->run_tail->run_link = co;
    } else {
        sched->run_head = co;
    }
    sched->run_tail = co;
}

// Unlinks the coroutine from the doubly linked list of all coroutines, then frees its stack and
// record.
void coroutine_free(qevfs_coroutine_scheduler *sched, qevfs_coroutine *co) {
    if (co->all_prev != nullptr) {
        co->all_prev->all_link = co->all_link;
    } else {
        sched->all = co->all_link;
    }
    if (co->all_link != nullptr) {
        co->all_link->all_prev = co->all_prev;
    }
    stack_free(co->stack);
    free(co);
}

// The first switch into a new coroutine lands here; the coroutine is found through the thread's
// scheduler, not through arguments.
[[noreturn]] void coroutine_entry() {
    qevfs_coroutine_scheduler *sched = current_scheduler;
    if (sched == nullptr || sched->current == nullptr) {
        abort();
    }
#ifdef QEVFS_ASAN_FIBERS
    __sanitizer_finish_switch_fiber(nullptr, &sched->thread_stack_bottom,
                                    &sched->thread_stack_size);
#endif
    qevfs_coroutine *co = sched->current;
    co->fn(co->arg);
    // The body may have moved nothing, but re-read the thread's scheduler: it is
    // the same object, the body cannot migrate threads.
    sched = current_scheduler;
    if (sched == nullptr) {
        abort();
    }
    // finished is set before the last switch so that run_impl frees the coroutine once control is
    // back on the scheduler's stack. That switch never returns, which the abort asserts.
    co->finished = 1;
    sched->live_count--;
    sched->current = nullptr;
    switch_to_scheduler(sched, co);
    abort();
}

void context_prepare(qevfs_coroutine *co, qevfs_coroutine_scheduler *sched) {
    memset(&co->context, 0, sizeof(co->context));
    // The stack grows down from 16 bytes below the end of the allocation.
    uintptr_t top = reinterpret_cast<uintptr_t>(co->stack) + QEVFS_COROUTINE_STACK_SIZE - 16;
#if defined(__x86_64__)
    // Enter as if called: rsp = 8 (mod 16) with a null return address on top.
    top -= 8;
    *reinterpret_cast<uint64_t *>(top) = 0;
    // Stack top, scheduler and coroutine_entry are stored in the context words that the first
    // qevfs_coroutine_context_switch loads.
    co->context.words[0] = top;
    co->context.words[1] = reinterpret_cast<uint64_t>(sched);
    co->context.words[7] = reinterpret_cast<uint64_t>(&coroutine_entry);
    uint32_t mxcsr = 0;
    uint16_t fcw = 0;
    __asm__ volatile("stmxcsr %0" : "=m"(mxcsr));
    __asm__ volatile("fnstcw %0" : "=m"(fcw));
    // The thread's current MXCSR (low 32 bits) and x87 control word (next 16 bits) are copied, so
    // the coroutine starts with the same floating-point modes.
    co->context.words[8] = mxcsr | (static_cast<uint64_t>(fcw) << 32);
#elif defined(__aarch64__)
    co->context.words[0] = top;
    co->context.words[1] = reinterpret_cast<uint64_t>(sched);
    co->context.words[11] = 0;
    co->context.words[12] = reinterpret_cast<uint64_t>(&coroutine_entry);
#else
#error "no coroutine context for this processor"
#endif
}

int run_impl(qevfs_coroutine_scheduler *sched, bool bounded) {
    // Returns EBUSY for a NULL scheduler and for a run already active on this thread, including a
    // run called from inside a coroutine.
    if (sched == nullptr || current_scheduler != nullptr) {
        return EBUSY;
    }
    current_scheduler = sched;
    sched->bounded_pass = bounded ? 1 : 0;
    // Coroutines queued while the loop runs, by spawn, resume or an unbounded yield, are run in
    // the same call. The loop ends only when the run queue is empty; parked coroutines stay out of
    // it.
    while (sched->run_head != nullptr) {
        qevfs_coroutine *co = sched->run_head;
        sched->run_head = co->run_link;
        if (sched->run_head == nullptr) {
            sched->run_tail = nullptr;
        }
        co->run_link = nullptr;
        co->queued = 0;
        sched->current = co;
        switch_to_coroutine(sched, co);
        // Freeing waits until the switch back, because the coroutine's stack was in use until
        // then.
        if (co->finished) {
            coroutine_free(sched, co);
        }
    }
    // Yields deferred during a bounded pass are handed to the next run, so a coroutine that always
    // yields cannot keep a pass going.
    while (sched->deferred_head != nullptr) {
        qevfs_coroutine *co = sched->deferred_head;
        sched->deferred_head = co->run_link;
        run_queue_append(sched, co);
    }
    sched->deferred_tail = nullptr;
    sched->bounded_pass = 0;
    sched->current = nullptr;
    current_scheduler = nullptr;
    return 0;
}

}  // namespace

int qevfs_coroutine_scheduler_init(qevfs_coroutine_scheduler **out) {
    if (out == nullptr) {
        return EINVAL;
    }
    // calloc leaves every queue, list and counter empty and no coroutine current.
    auto *sched =
        static_cast<qevfs_coroutine_scheduler *>(calloc(1, sizeof(qevfs_coroutine_scheduler)));
    *out = sched;
    return sched != nullptr ? 0 : ENOMEM;
}

void qevfs_coroutine_scheduler_destroy(qevfs_coroutine_scheduler *scheduler) {
    if (scheduler == nullptr) {
        return;
    }
    // Every coroutine is freed, parked or unfinished ones included, without being run again.
    while (scheduler->all != nullptr) {
        coroutine_free(scheduler, scheduler->all);
    }
    free(scheduler);
}

int qevfs_coroutine_spawn(qevfs_coroutine_scheduler *scheduler, qevfs_coroutine_fn fn, void *arg,
                          qevfs_coroutine **out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    if (scheduler == nullptr || fn == nullptr) {
        return EINVAL;
    }
    // calloc leaves the queued, parked and finished flags cleared.
    auto *co = static_cast<qevfs_coroutine *>(calloc(1, sizeof(qevfs_coroutine)));
    if (co == nullptr) {
        return ENOMEM;
    }
    co->stack = stack_alloc();
    if (co->stack == nullptr) {
        free(co);
        return ENOMEM;
    }
    co->scheduler = scheduler;
    co->fn = fn;
    co->arg = arg;
    context_prepare(co, scheduler);
    // live_count counts spawned coroutines that have not finished; coroutine_entry decrements it.
    scheduler->live_count++;
    // The new coroutine is pushed at the front of the list of all coroutines.
    co->all_link = scheduler->all;
    if (scheduler->all != nullptr) {
        scheduler->all->all_prev = co;
    }
    scheduler->all = co;
    run_queue_append(scheduler, co);
    if (out != nullptr) {
        *out = co;
    }
    return 0;
}

int qevfs_coroutine_resume(qevfs_coroutine *coroutine) {
    if (coroutine == nullptr || coroutine->finished) {
        return EINVAL;
    }
    // EALREADY when the coroutine is not parked; it is appended only when it is not already
    // queued.
    if (!coroutine->parked) {
        return EALREADY;
    }
    coroutine->parked = 0;
    if (!coroutine->queued) {
        run_queue_append(coroutine->scheduler, coroutine);
    }
    return 0;
}

int qevfs_coroutine_run(qevfs_coroutine_scheduler *scheduler) {
    return run_impl(scheduler, false);
}

int qevfs_coroutine_run_pass(qevfs_coroutine_scheduler *scheduler) {
    return run_impl(scheduler, true);
}

bool qevfs_coroutine_has_runnable(const qevfs_coroutine_scheduler *scheduler) {
    return scheduler != nullptr &&
           (scheduler->run_head != nullptr || scheduler->deferred_head != nullptr);
}

void qevfs_coroutine_yield() {
    qevfs_coroutine_scheduler *sched = current_scheduler;
    if (sched == nullptr || sched->current == nullptr) {
        abort();
    }
    qevfs_coroutine *co = sched->current;
    // A coroutine already queued is not appended a second time.
    if (!co->queued && !co->finished) {
        if (sched->bounded_pass) {
            co->queued = 1;
            co->run_link = nullptr;
            if (sched->deferred_tail != nullptr) {
                sched->deferred_tail->run_link = co;
            } else {
                sched->deferred_head = co;
            }
            sched->deferred_tail = co;
        } else {
            run_queue_append(sched, co);
        }
    }
    sched->current = nullptr;
    switch_to_scheduler(sched, co);
}

void qevfs_coroutine_park() {
    qevfs_coroutine_scheduler *sched = current_scheduler;
    if (sched == nullptr || sched->current == nullptr) {
        abort();
    }
    qevfs_coroutine *co = sched->current;
    // A parked coroutine is put on no queue and runs again only after qevfs_coroutine_resume.
    co->parked = 1;
    sched->current = nullptr;
    switch_to_scheduler(sched, co);
}

qevfs_coroutine *qevfs_coroutine_current() {
    qevfs_coroutine_scheduler *sched = current_scheduler;
    return sched != nullptr ? sched->current : nullptr;
}

void *qevfs_coroutine_current_context() {
    qevfs_coroutine *co = qevfs_coroutine_current();
    // The argument given at spawn doubles as the coroutine's context.
    return co != nullptr ? co->arg : nullptr;
}

uint64_t qevfs_coroutine_pending_count(const qevfs_coroutine_scheduler *scheduler) {
    // Parked coroutines are included, since only finishing lowers the count.
    return scheduler != nullptr ? scheduler->live_count : 0;
}
