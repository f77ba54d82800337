// The engine's decoders are fuzzed on images in memory; the file layer and the
// task runtime below them are not part of these targets. These stand-ins
// satisfy the linker and end the run if anything reaches them.
#include <cstdio>
#include <cstdlib>

#include "duduzez/compat/scheduler.h"
#include "duduzez/engine/dbio.h"

namespace {

// Prints the name of the entry point that was reached and then aborts. A run that strays into the
// file layer or the task runtime therefore ends as a crash that names the call. Because the
// function is [[noreturn]], the stubs below can return int or a pointer without a return
// statement.
[[noreturn]] void unreachable(const char *what) {
    std::fprintf(stderr, "fuzz target reached %s\n", what);
    std::abort();
}

}  // namespace

// skiplist_new only checks that it runs on a loop.
qevfs_mount_loop *scheduler_self() {
    // The static byte gives a non-null address that is the same on every call and stays valid for
    // the whole process. No loop object lives behind it, so the pointer is only good for checks
    // that a loop is present.
    static char loop_stand_in;
    return reinterpret_cast<qevfs_mount_loop *>(&loop_stand_in);
}
// Creating, switching, yielding or sleeping tasks all abort. So do reading the clock and using
// scheduler locks, because decoding an image held in memory must reach none of them.
qevfs_duduzez_task *scheduler_self_current_task() {
    unreachable("scheduler_self_current_task");
}
qevfs_duduzez_task *scheduler_self_create_task(qevfs_duduzez_task_fn, void *) {
    unreachable("scheduler_self_create_task");
}
int scheduler_self_resume(qevfs_duduzez_task *) {
    unreachable("scheduler_self_resume");
}
void scheduler_self_yield() {
    unreachable("scheduler_self_yield");
}
void scheduler_self_yield0() {
    unreachable("scheduler_self_yield0");
}
void scheduler_self_sleep(uint64_t) {
    unreachable("scheduler_self_sleep");
}
uint64_t monotonic_now_ms() {
    unreachable("monotonic_now_ms");
}
int sched_lock_init(sched_lock *, const char *) {
    unreachable("sched_lock_init");
}
int sched_lock_wrlock(sched_lock *) {
    unreachable("sched_lock_wrlock");
}
int sched_lock_unlock(sched_lock *) {
    unreachable("sched_lock_unlock");
}
int sched_lock_destroy(sched_lock *) {
    unreachable("sched_lock_destroy");
}

// Every dbio entry point aborts, covering probing, ids, the file lifecycle, sizes, writes, mapping
// and loading. The targets pass images as bytes, to sst_loader_new_from_image and wal_log_replay,
// so no file is ever opened.
int dbio_probe(dbio **, const dbio_driver *, void *) {
    unreachable("dbio_probe");
}
void dbio_free(dbio *) {
    unreachable("dbio_free");
}
int dbio_newid(dbio *, uint32_t *) {
    unreachable("dbio_newid");
}
int dbio_freeid(dbio *, uint32_t) {
    unreachable("dbio_freeid");
}
int dbio_create(dbio *, const char *, uint64_t, uint32_t) {
    unreachable("dbio_create");
}
int dbio_open(dbio *, const char *, uint64_t, uint32_t) {
    unreachable("dbio_open");
}
int dbio_close(dbio *) {
    unreachable("dbio_close");
}
int dbio_remove(dbio *, const char *, uint64_t) {
    unreachable("dbio_remove");
}
int dbio_set_data_size(dbio *, uint64_t) {
    unreachable("dbio_set_data_size");
}
uint64_t dbio_get_stored_data_size(dbio *) {
    unreachable("dbio_get_stored_data_size");
}
uint64_t dbio_get_allocated_size(dbio *) {
    unreachable("dbio_get_allocated_size");
}
int dbio_write(dbio *, const void *, uint64_t, uint32_t) {
    unreachable("dbio_write");
}
int dbio_append(dbio *, dbio_piece) {
    unreachable("dbio_append");
}
int dbio_map(dbio *) {
    unreachable("dbio_map");
}
int dbio_load_to_mem(dbio *, void *, uint64_t) {
    unreachable("dbio_load_to_mem");
}
