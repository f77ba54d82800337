#include "daemon.h"
#include "heap/qevfs_heap.h"

#include <sys/prctl.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr const char *kUsage = "usage: qevfs-backend [--help]\n";

}  // namespace

int main(int argc, char **argv) {
    // The service takes no options: anything on the command line is a
    // question or a mistake, answered here rather than by claiming the
    // user's socket.
    if (argc > 1) {
        if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
            std::fputs(kUsage, stdout);
            std::fputs(
                "Serves this user's volumes over a local socket "
                "(XPC_SERVICE_NAME names it).\n",
                stdout);
            return 0;
        }
        std::fputs(kUsage, stderr);
        return 2;
    }
    // CHAP secrets and repository keys pass through this process: no core
    // dump or debugger of the same user gets to read its memory.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // File transfers reuse their big buffers instead of mapping fresh pages
    // for every request.
    qevfs_heap_keep_transfer_buffers();
    return backend_main();
}
