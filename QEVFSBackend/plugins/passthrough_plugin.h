// The "passthrough" plugin: a folder of the host served as a volume.
//
// Configuration (a JSON object): "root_path" (string, required) and
// "read_only" (boolean, default false). The root is resolved with realpath(3)
// when the volume opens and held open; every later host call is made relative
// to it and never leaves it:
//  - names are single components (not empty, no "/", not "." or ".."; EINVAL
//    otherwise) of at most 255 bytes, and paths fit the limits of
//    backend_plugin.h (ENAMETOOLONG otherwise);
//  - paths are resolved beneath the root without following any symbolic link
//    (openat2 with RESOLVE_BENEATH|RESOLVE_NO_SYMLINKS, or a walk of O_NOFOLLOW
//    opens where the kernel lacks it), and items are then used through their
//    descriptors; a symbolic link is an item of its own, never followed;
//  - item ids carry the device: an item on the root's device has its inode
//    number as id, an item on a file system mounted below the root a mix of
//    device and inode with the high bit set; id 0 is the root;
//  - every id resolves through a cache to (path, device, inode); when the
//    object found at the path is another one (renamed away and replaced), the
//    operation fails with ESTALE instead of touching it;
//  - file opens keep only the access mode of the flags (no create, truncate or
//    other side effects through open); writable opens are O_SYNC; only regular
//    files open (EISDIR for a directory, EOPNOTSUPP for anything else);
//  - a read-only volume refuses every change with EROFS before any host call;
//  - a listing that starts (cookie 0) reads the folder's names once; its later
//    pages come from those names, each checked to be there still, so entries
//    created after it began are not listed. A cookie names its own listing
//    (kept_listings.h): another listing of the folder, or of other folders,
//    changes nothing for it. A listing put aside under the bounds of what is
//    kept reads the folder again for the names it held; one whose folder was
//    removed and made again (another birth time at the same inode) ends.
// A size change (by id, or through an open file) goes through a descriptor of
// the object that is open for writing when there is one, as ftruncate on it
// would, whatever the mode says now; otherwise the object is reopened for
// writing, which its mode decides.
// Set-attribute times (BACKEND_SET_ACCESS_TIME, BACKEND_SET_MODIFY_TIME) are
// applied with utimensat without following a link. Host file flags do not
// exist on Linux: flags read as 0, setting non-zero flags is EOPNOTSUPP.
//
// Thread safety: operations run from any thread, several at once for one
// volume; the id cache, the list of files open for writing and the listings
// kept for their next pages have a mutex each.
#pragma once

#include <cstddef>

#include "backend_plugin.h"

inline constexpr uint32_t PASSTHROUGH_CAPS = 0x7f;
// Entries the id cache has room for at first; when all are taken it grows, so
// no id the kernel may still use is ever forgotten while its item is there.
inline constexpr size_t PASSTHROUGH_CACHE_ENTRIES = 4096;

// The plugin's static record.
const backend_plugin *passthrough_plugin_create();
