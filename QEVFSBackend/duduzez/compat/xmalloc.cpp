/*
 * Thin allocation wrappers. Every block comes from the C heap, so xfree's plain free suits both
 * the aligned and the zeroed blocks.
 */
#include "duduzez/compat/xmalloc.h"

#include <cstdlib>

void *xmalloc(size_t size) {
    if (size == 0) {
        return nullptr;
    }
    void *block = nullptr;
    if (posix_memalign(&block, QEVFS_IO_ALIGN, size) != 0) {
        return nullptr;
    }
    return block;
}

void *xcalloc(size_t count, size_t size) {
    return calloc(count, size);
}

void xfree(void *block) {
    free(block);
}

void *tiny_malloc(size_t size) {
    return malloc(size);
}
