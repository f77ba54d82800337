// Allocation helpers of the storage code. Every I/O buffer of the service is
// 4096-byte aligned; xmalloc gives that alignment.
#pragma once

#include <cstddef>

inline constexpr size_t QEVFS_IO_ALIGN = 4096;

// 4096-byte aligned block; NULL for size 0 or when memory runs out.
void *xmalloc(size_t size);
// Zeroed block (not aligned beyond malloc's guarantee); NULL when memory runs out.
void *xcalloc(size_t count, size_t size);
// Releases a block of xmalloc or xcalloc; NULL ignored.
void xfree(void *block);
// Plain malloc.
void *tiny_malloc(size_t size);
