#include "daemon.h"
#include "heap/qevfs_heap.h"

#include <sys/prctl.h>

int main() {
    // CHAP secrets and repository keys pass through this process: no core
    // dump or debugger of the same user gets to read its memory.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // File transfers reuse their big buffers instead of mapping fresh pages
    // for every request.
    qevfs_heap_keep_transfer_buffers();
    return backend_main();
}
