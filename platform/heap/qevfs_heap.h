// Heap settings for the programs that move file data in big buffers (the
// service, the FUSE module).
//
// Every request of a file transfer allocates buffers of up to a few MiB
// (frames, plugin copies, aligned cluster runs). The C library hands blocks
// that large out as fresh mappings and returns them on free, so every
// request paid one page fault per 4 KiB touched (several ms per MiB on a
// virtual machine). Keeping such blocks in the heap lets the next request
// reuse pages that are already mapped.
//
// Kept blocks are given back to the system when a client leaves (see the
// release functions below): a connection's requests reuse warm pages, while
// the memory of clients that are gone does not stay with the process.
#pragma once

// Blocks up to this size come from the heap (above the largest IPC frame).
inline constexpr int QEVFS_HEAP_MMAP_THRESHOLD = 16 << 20;
// Free memory at the top of a heap is kept up to this size.
inline constexpr int QEVFS_HEAP_TRIM_THRESHOLD = 128 << 20;

// Applies the settings above to this process; call once at start, before
// threads begin. 0, or EINVAL when the C library refused one of them.
int qevfs_heap_keep_transfer_buffers();

// Gives the free top of the calling thread's arena back to the system, where
// the big blocks of that thread's work end up once freed. Cheap: call it on a
// thread whose work is done (a client's thread as the client leaves). Any
// thread.
void qevfs_heap_release_thread_arena();

// Gives the whole free pages of every arena back to the system. It walks every
// arena and makes their next big blocks fault their pages afresh, so it suits
// a quiet moment (the last client left), not every departure. Calls that
// overlap are folded into one. Any thread.
void qevfs_heap_release_all();
