#include "heap/qevfs_heap.h"

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace {

std::mutex _release_mutex;
std::mutex _threshold_mutex;
// At least the size from which free() consolidates and trims.
constexpr size_t _arena_trim_block = 64 * 1024;
std::atomic<bool> _release_wanted{false};

}  // namespace

int qevfs_heap_keep_transfer_buffers() {
    // mallopt answers 1 on success; setting either value also ends the
    // library's own moving of the threshold.
    int ok = mallopt(M_MMAP_THRESHOLD, QEVFS_HEAP_MMAP_THRESHOLD);
    ok &= mallopt(M_TRIM_THRESHOLD, QEVFS_HEAP_TRIM_THRESHOLD);
    return ok == 1 ? 0 : EINVAL;
}

void qevfs_heap_release_thread_arena() {
    // The free top of a thread's arena shrinks only from free(), and only past
    // the trim threshold (malloc_trim leaves it alone): lower the threshold
    // for one free of a block from this thread's arena.
    std::lock_guard lock(_threshold_mutex);
    mallopt(M_TRIM_THRESHOLD, 0);
    void *probe = malloc(_arena_trim_block);
    // Touched, so that the compiler keeps the pair.
    if (probe)
        *static_cast<volatile char *>(probe) = 0;
    free(probe);
    mallopt(M_TRIM_THRESHOLD, QEVFS_HEAP_TRIM_THRESHOLD);
}

void qevfs_heap_release_all() {
    _release_wanted = true;
    // Whoever holds the lock sees the request after its pass and goes again,
    // so memory freed just before this call is never left behind.
    while (_release_wanted) {
        std::unique_lock lock(_release_mutex, std::try_to_lock);
        if (!lock)
            return;
        if (!_release_wanted.exchange(false))
            return;
        malloc_trim(0);
    }
}
