#include "heap/qevfs_heap.h"

#include <malloc.h>

#include <cerrno>

int qevfs_heap_keep_transfer_buffers() {
    // mallopt answers 1 on success; setting either value also ends the
    // library's own moving of the threshold.
    int ok = mallopt(M_MMAP_THRESHOLD, QEVFS_HEAP_MMAP_THRESHOLD);
    ok &= mallopt(M_TRIM_THRESHOLD, QEVFS_HEAP_TRIM_THRESHOLD);
    return ok == 1 ? 0 : EINVAL;
}
