// dodararu SOURCE MOUNTPOINT [-o options] [-f] [-d]: mounts a folder, an
// image file, a volume request or a "qevfs-iscsi:" URL through the service.
#include <memory>

#include "fskit/fskit_fuse.h"
#include "heap/qevfs_heap.h"
#include "qevfs_file_system.h"

int main(int argc, char **argv) {
    // Every read and write moves its data through big buffers: keep them
    // mapped between requests.
    qevfs_heap_keep_transfer_buffers();
    auto fs = std::make_shared<QEVFileSystem>();
    return fskit_fuse_main(argc, argv, fs, "dodararu");
}
