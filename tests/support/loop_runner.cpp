/*
 * Runs a callable as a task on a mount loop through the scheduler's spawn-or-fail call and lets a
 * thread block until the task has run or the loop reports it failed. run_task keeps its record on
 * the caller's stack and waits before returning, while start_task keeps a shared state that holds
 * a reference to itself until the task finishes. In both forms either the body callback or the
 * failure callback marks the record done under its mutex and wakes every waiter.
 */
#include "support/loop_runner.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "duduzez/compat/scheduler.h"

namespace qevfs_test {

LoopHolder::LoopHolder() {
    if (qevfs_mount_loop_create(&loop_) != 0) {
        throw std::runtime_error("cannot create a mount loop");
    }
}

LoopHolder::~LoopHolder() {
    reset();
}

void LoopHolder::reset() {
    qevfs_mount_loop_destroy(loop_);
    loop_ = nullptr;
}

namespace {

struct task_call {
    const std::function<void(qevfs_mount_loop *)> *body;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    int error = 0;
};

// Setting done under the mutex means a waiter checking its predicate cannot miss the notification.
void finish(task_call *call, int error) {
    std::lock_guard<std::mutex> g(call->mutex);
    call->error = error;
    call->done = true;
    call->cv.notify_all();
}

void task_body(qevfs_mount_loop *loop, void *arg) {
    auto *call = static_cast<task_call *>(arg);
    (*call->body)(loop);
    finish(call, 0);
}

void task_failed(void *arg, int error) {
    finish(static_cast<task_call *>(arg), error);
}

}  // namespace

int run_task(qevfs_mount_loop *loop, const std::function<void(qevfs_mount_loop *)> &body) {
    task_call call;
    call.body = &body;
    // call lives in this frame; waiting below until done is set keeps it alive for whichever
    // callback runs. A nonzero spawn result returns at once without waiting.
    int err = qevfs_duduzez_schedule_spawn_or_fail(loop, task_body, task_failed, &call);
    if (err != 0) {
        return err;
    }
    std::unique_lock<std::mutex> lk(call.mutex);
    call.cv.wait(lk, [&] { return call.done; });
    return call.error;
}

struct TaskHandle::state {
    std::function<void(qevfs_mount_loop *)> body;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    int error = 0;
    std::shared_ptr<state> self;  // keeps the state alive while the task holds it
};

namespace {

void handle_finish(TaskHandle::state *st, int error) {
    // keep is declared before the guard, so it is destroyed after the guard unlocks; dropping the
    // last reference here then never destroys a mutex that is still locked.
    std::shared_ptr<TaskHandle::state> keep;
    std::lock_guard<std::mutex> g(st->mutex);
    st->error = error;
    st->done = true;
    keep.swap(st->self);
    st->cv.notify_all();
}

void handle_body(qevfs_mount_loop *loop, void *arg) {
    auto *st = static_cast<TaskHandle::state *>(arg);
    st->body(loop);
    handle_finish(st, 0);
}

void handle_failed(void *arg, int error) {
    handle_finish(static_cast<TaskHandle::state *>(arg), error);
}

}  // namespace

TaskHandle start_task(qevfs_mount_loop *loop, std::function<void(qevfs_mount_loop *)> body) {
    auto st = std::make_shared<TaskHandle::state>();
    st->body = std::move(body);
    // The self-reference keeps the state alive for the callbacks even if the returned handle is
    // dropped before the task runs.
    st->self = st;
    int err = qevfs_duduzez_schedule_spawn_or_fail(loop, handle_body, handle_failed, st.get());
    if (err != 0) {
        // When the spawn is refused, no callback holds the state, so it is marked done with the
        // error and wait returns it at once.
        st->self.reset();
        st->done = true;
        st->error = err;
    }
    return TaskHandle(st);
}

int TaskHandle::wait() {
    std::unique_lock<std::mutex> lk(state_->mutex);
    state_->cv.wait(lk, [&] { return state_->done; });
    return state_->error;
}

int TaskHandle::wait_for(unsigned ms) {
    std::unique_lock<std::mutex> lk(state_->mutex);
    // Returns -1 on timeout, so a task error of -1 cannot be told apart from one.
    if (!state_->cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return state_->done; })) {
        return -1;
    }
    return state_->error;
}

bool TaskHandle::done() {
    std::lock_guard<std::mutex> g(state_->mutex);
    return state_->done;
}

}  // namespace qevfs_test
