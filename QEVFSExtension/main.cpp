// dodararu SOURCE MOUNTPOINT [-o options] [-f] [-d]: mounts a folder, an
// image file, a volume request or a "qevfs-iscsi:" URL through the service.
#include <sys/prctl.h>

#include <memory>

#include "fskit/fskit_fuse.h"
#include "heap/qevfs_heap.h"
#include "qevfs_file_system.h"

int main(int argc, char **argv) {
    // Volume configurations with secrets (a repository password, a CHAP
    // secret) pass through this process: keep its memory out of core dumps.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // Every read and write moves its data through big buffers: keep them
    // mapped between requests.
    qevfs_heap_keep_transfer_buffers();
    auto fs = std::make_shared<QEVFileSystem>();
    return fskit_fuse_main(argc, argv, fs, "dodararu");
}
