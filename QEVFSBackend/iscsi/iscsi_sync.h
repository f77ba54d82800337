// Blocking forms of the initiator's operations: each runs its "_await" form in
// a coroutine of a private mount loop and waits for it, so every operation is
// written once and every socket wait goes through a mount loop.
#pragma once

#include <type_traits>

struct qevfs_mount_loop;

using qevfs_iscsi_sync_fn = int (*)(qevfs_mount_loop *loop, void *arg);

// Creates a private mount loop, runs fn(loop, arg) in one of its coroutines,
// waits for it to return and destroys the loop. Returns fn's result, or the
// loop's error when it could not run fn (ENOMEM, ECANCELED...). Must not be
// called from a coroutine (it would block its loop's thread): EDEADLK.
int qevfs_iscsi_sync_run(qevfs_iscsi_sync_fn fn, void *arg);

// The same for a callable taking the loop and returning an int.
template <class F>
int qevfs_iscsi_sync_call(F &&f) {
    return qevfs_iscsi_sync_run(
        [](qevfs_mount_loop *loop, void *arg) -> int {
            return (*static_cast<std::remove_reference_t<F> *>(arg))(loop);
        },
        const_cast<void *>(static_cast<const void *>(&f)));
}
