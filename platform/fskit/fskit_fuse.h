// Runs a unary file system on the kernel's FUSE interface (libfuse3's
// low-level API).
//
// Command line: PROGRAM SRC MOUNTPOINT [-o opts] [-f] [-d]. SRC is a path
// (made absolute) or a URL ("scheme://..."). The resource is probed and
// loaded, and the volume activated, before anything is mounted: a source the
// file system cannot serve makes the program exit 1 with the reason on
// standard error, and nothing is mounted. Without -f the program returns to
// its caller once the mount stands (or has failed, with that failure as the
// exit status) and serves the mount in the background. The background
// process never holds the caller's standard output or error (its failure line
// reaches the caller through the program's own standard error), and it gives
// up its start-up when the program that started it is ended.
//
// Mount options: "ro" mounts read-only and gives the file system the task
// option "--rdonly"; the file-system type is "fuse.<type_name>" and the
// mount's source is SRC. Kernel permission checks apply (default_permissions),
// and as root every user may use the mount.
//
// FUSE inode numbers are the file system's item ids minus 1, so the root
// directory (item 2) is inode 1.
#pragma once

#include <memory>

#include "fskit/fskit.h"

int fskit_fuse_main(int argc, char **argv, const std::shared_ptr<FSUnaryFileSystem> &fs,
                    const char *type_name);
