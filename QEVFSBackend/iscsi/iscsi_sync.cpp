/*
 * Runs one "_await" style function to completion from an ordinary thread. qevfs_iscsi_sync_run
 * creates a private mount loop and spawns run_call on it, pointing at a sync_call record that
 * lives on the caller's stack. It then sleeps on the record's condition variable. Both run_call
 * (fn returned) and fail_call (the loop could not run it) end in finish, which stores the result
 * and sets done under the mutex before signalling.
 */
#include "iscsi/iscsi_sync.h"

#include <pthread.h>

#include <cerrno>

#include "runtime/coroutine.h"
#include "runtime/mount_loop.h"

namespace {

struct sync_call {
    qevfs_iscsi_sync_fn fn;
    void *arg;
    qevfs_mount_loop *loop;
    pthread_mutex_t mutex;
    pthread_cond_t done_condition;
    int done;
    int result;
};

void finish(sync_call *call, int result) {
    pthread_mutex_lock(&call->mutex);
    call->result = result;
    call->done = 1;
    pthread_cond_signal(&call->done_condition);
    pthread_mutex_unlock(&call->mutex);
}

void run_call(void *arg) {
    auto *call = static_cast<sync_call *>(arg);
    finish(call, call->fn(call->loop, call->arg));
}

void fail_call(void *arg, int error) {
    finish(static_cast<sync_call *>(arg), error);
}

}  // namespace

int qevfs_iscsi_sync_run(qevfs_iscsi_sync_fn fn, void *arg) {
    if (fn == nullptr) {
        return EINVAL;
    }
    // From inside a coroutine, waiting on the condition variable would stall the very loop thread
    // the coroutine runs on.
    if (qevfs_coroutine_current() != nullptr) {
        return EDEADLK;
    }
    sync_call call{};
    call.fn = fn;
    call.arg = arg;
    int err = qevfs_mount_loop_create(&call.loop);
    if (err != 0) {
        return err;
    }
    pthread_mutex_init(&call.mutex, nullptr);
    pthread_cond_init(&call.done_condition, nullptr);
    // call lives in this stack frame, so after a successful spawn the function must not return
    // until done is set.
    err = qevfs_mount_loop_spawn_or_fail(call.loop, run_call, fail_call, &call);
    if (err == 0) {
        pthread_mutex_lock(&call.mutex);
        // done is the wait predicate. Testing it under the mutex in a loop covers spurious
        // wake-ups and a signal sent before this thread starts waiting.
        while (!call.done) {
            pthread_cond_wait(&call.done_condition, &call.mutex);
        }
        pthread_mutex_unlock(&call.mutex);
        err = call.result;
    }
    // The loop is destroyed before the mutex and condition it may still reference through call.
    qevfs_mount_loop_destroy(call.loop);
    pthread_cond_destroy(&call.done_condition);
    pthread_mutex_destroy(&call.mutex);
    return err;
}
