// Running test code as a task on a real mount loop and waiting for it.
#pragma once

#include <functional>
#include <memory>

#include "runtime/mount_loop.h"

namespace qevfs_test {

// Owns a running mount loop; destroys it when it goes.
class LoopHolder {
  public:
    LoopHolder();
    ~LoopHolder();
    LoopHolder(const LoopHolder &) = delete;
    LoopHolder &operator=(const LoopHolder &) = delete;
    qevfs_mount_loop *get() const { return loop_; }
    // Destroys the loop now (idempotent).
    void reset();

  private:
    qevfs_mount_loop *loop_ = nullptr;
};

// Runs body(loop) as a task on `loop` and blocks until it returns. Returns the
// spawn error (0 when the body ran to its end); never hangs when the loop
// refuses or drops the task.
int run_task(qevfs_mount_loop *loop, const std::function<void(qevfs_mount_loop *)> &body);

// A task started on a loop without waiting for it.
class TaskHandle {
  public:
    // Blocks until the task has run to its end or was dropped; the spawn or
    // drop error (0 when the body ran).
    int wait();
    // Like wait, but gives up after `ms` milliseconds and returns -1.
    int wait_for(unsigned ms);
    bool done();

    struct state;
    explicit TaskHandle(std::shared_ptr<state> s) : state_(std::move(s)) {}

  private:
    std::shared_ptr<state> state_;
};

TaskHandle start_task(qevfs_mount_loop *loop, std::function<void(qevfs_mount_loop *)> body);

}  // namespace qevfs_test
