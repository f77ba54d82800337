#include "daemon.h"
#include "heap/qevfs_heap.h"

int main() {
    // File transfers reuse their big buffers instead of mapping fresh pages
    // for every request.
    qevfs_heap_keep_transfer_buffers();
    return backend_main();
}
