// The "duduzez" plugin: DuduzEZ repositories on image files and iSCSI logical
// units (duduzez_volume.h), served item by item.
//
// Item ids are DuduzEZ object ids; id 0 is the root "/". Every operation checks
// its arguments on the calling thread, then runs its body as a task on the
// volume's mount loop (one at a time per volume) and returns its result;
// bodies turn ids into paths and call the path-based fdfs_* calls. Names are
// single components: empty names, names with "/" and the names "." and ".."
// are refused with EINVAL, names and paths past the limits of backend_plugin.h
// with ENAMETOOLONG. The attributes of an open file are read and changed
// through its descriptor, so they stay reachable after its name is gone.
// Changes on a read-only volume are refused with
// EROFS before any task runs. File opens keep only the access mode of the
// flags (creation goes through item_create). Reads and writes pass through a
// heap buffer of the request's size, so the loop never touches the caller's
// memory.
//
// Durability: a write that returned is on the medium (the devices write
// through and the file system stores its records as it goes), so volume_sync
// has nothing left to do.
//
// A repository whose protected files were written under another key (the key
// file was lost, the image copied or the portal moved) keeps serving its
// unprotected files; its protected ones fail with EKEYREJECTED or ENOKEY (see
// ferrow_file_protection.h). The key check value lives in the repository
// under DUDUZEZ_PROTECTION_CHECK_KEY.
#pragma once

#include <string>

#include "backend_plugin.h"
#include "duduzez/src/fdfs_protection.h"

inline constexpr uint32_t DUDUZEZ_PLUGIN_VERSION = 1;
inline constexpr uint32_t DUDUZEZ_PLUGIN_CAPS = 0x56;
inline constexpr const char DUDUZEZ_PROTECTION_CHECK_KEY[] = "K_protection";

// The plugin's static record.
const backend_plugin *duduzez_plugin_create();

// The source a configuration names, as an open reserves it ("image:" with
// the file's device and inode, or "iscsi:" with portal, target and LUN): 0, or
// the configuration's error.
int duduzez_plugin_config_source(const char *config, std::string *out);
// The source an open volume of this plugin holds.
std::string duduzez_plugin_volume_source(void *volume);

// volume_open with protection callbacks of the caller's (NULL: none unless
// the configuration names a provider), for `client` as volume_open_for_client.
int duduzez_plugin_open_with_file_protection(const char *config,
                                             const qevfs_file_protection_callbacks *callbacks,
                                             void **out_volume,
                                             const backend_client_check *client = nullptr);
