// Heap settings for the programs that move file data in big buffers (the
// service, the FUSE module).
//
// Every request of a file transfer allocates buffers of up to a few MiB
// (frames, plugin copies, aligned cluster runs). The C library hands blocks
// that large out as fresh mappings and returns them on free, so every
// request paid one page fault per 4 KiB touched (several ms per MiB on a
// virtual machine). Keeping such blocks in the heap lets the next request
// reuse pages that are already mapped.
#pragma once

// Blocks up to this size come from the heap (above the largest IPC frame).
inline constexpr int QEVFS_HEAP_MMAP_THRESHOLD = 16 << 20;
// Free memory at the top of a heap is kept up to this size.
inline constexpr int QEVFS_HEAP_TRIM_THRESHOLD = 128 << 20;

// Applies the settings above to this process; call once at start, before
// threads begin. 0, or EINVAL when the C library refused one of them.
int qevfs_heap_keep_transfer_buffers();
