// Handles of open volumes and files: what clients hold instead of plugin
// contexts.
//
// A handle is 64 bits: the high 32 bits are the slot's generation (raised each
// time the slot is taken, never 0), the low 32 bits the slot index. 0 is never
// a valid handle. A freed and retaken slot issues a new handle, so old handles
// of that slot stop working.
//
// Contexts are counted while in use. A lookup hands out a reference that keeps
// the plugin's context alive until it is released; removing a volume or a file
// first frees its slot (no new lookup finds it), then waits until the last
// reference is gone, then closes the context through the plugin. So a close by
// one peer never frees a context another thread is working on. Every open file
// also holds its volume: a volume is closed only after its files.
//
// One mutex guards the table; no plugin operation runs while it is held. The
// waits of the close functions must not run on a thread that holds a
// reference itself.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "backend_plugin.h"

inline constexpr uint32_t HANDLE_TABLE_VOLUMES = 64;
inline constexpr uint32_t HANDLE_TABLE_FILES = 1024;
inline constexpr size_t HANDLE_TABLE_TARGET_ID_SIZE = 64;  // 63 bytes and the NUL

// The identity of a peer connection; 0 means none (the opener has gone).
using backend_peer_id = uint64_t;

struct handle_volume_record;
struct handle_file_record;

struct volume_handle_entry {
    uint64_t handle;
    uint32_t generation;
    uint32_t in_use;
    backend_peer_id owner;
    char management_target_id[HANDLE_TABLE_TARGET_ID_SIZE];
    handle_volume_record *record;
};

struct file_handle_entry {
    uint64_t handle;
    uint32_t generation;
    uint32_t in_use;
    uint64_t volume_handle;
    backend_peer_id opener;  // the peer that opened the file
    uint64_t item_id;        // the item it was opened as
    handle_file_record *record;
};

struct handle_table {
    volume_handle_entry volumes[HANDLE_TABLE_VOLUMES];
    file_handle_entry files[HANDLE_TABLE_FILES];
    std::mutex mutex;
    // Signalled when the last reference to a removed context goes.
    std::condition_variable released;
};

// A counted reference to an open volume. Move-only; released when it goes.
class handle_volume_ref {
  public:
    handle_volume_ref() = default;
    handle_volume_ref(handle_volume_ref &&other) noexcept {
        *this = static_cast<handle_volume_ref &&>(other);
    }
    handle_volume_ref &operator=(handle_volume_ref &&other) noexcept;
    handle_volume_ref(const handle_volume_ref &) = delete;
    handle_volume_ref &operator=(const handle_volume_ref &) = delete;
    ~handle_volume_ref() { release(); }

    explicit operator bool() const { return record_ != nullptr; }
    const backend_plugin *plugin() const { return plugin_; }
    void *volume() const { return volume_; }
    uint64_t handle() const { return handle_; }
    void release();

  private:
    friend bool handle_table_use_volume(handle_table *, uint64_t, backend_peer_id,
                                        handle_volume_ref *, bool *);
    friend uint64_t handle_table_add_file(handle_table *, const handle_volume_ref &,
                                          backend_peer_id, void *, uint64_t);
    handle_table *table_ = nullptr;
    handle_volume_record *record_ = nullptr;
    const backend_plugin *plugin_ = nullptr;
    void *volume_ = nullptr;
    uint64_t handle_ = 0;
};

// A counted reference to an open file, with its volume's plugin.
class handle_file_ref {
  public:
    handle_file_ref() = default;
    handle_file_ref(handle_file_ref &&other) noexcept {
        *this = static_cast<handle_file_ref &&>(other);
    }
    handle_file_ref &operator=(handle_file_ref &&other) noexcept;
    handle_file_ref(const handle_file_ref &) = delete;
    handle_file_ref &operator=(const handle_file_ref &) = delete;
    ~handle_file_ref() { release(); }

    explicit operator bool() const { return record_ != nullptr; }
    const backend_plugin *plugin() const { return plugin_; }
    void *file() const { return file_; }
    uint64_t volume_handle() const { return volume_handle_; }
    void release();

  private:
    friend bool handle_table_get_file(handle_table *, uint64_t, handle_file_ref *);
    friend bool handle_table_get_file_of_item(handle_table *, uint64_t, uint64_t,
                                              handle_file_ref *);
    // Counts one more user of `record` and refers to it. REQUIRES: the
    // table's mutex held and this reference released.
    void take(handle_table *table, handle_file_record *record);
    handle_table *table_ = nullptr;
    handle_file_record *record_ = nullptr;
    const backend_plugin *plugin_ = nullptr;
    void *file_ = nullptr;
    uint64_t volume_handle_ = 0;
};

// A new zeroed table, or NULL when memory is exhausted.
handle_table *handle_table_create();
// Frees the table; every slot must be free (no caller in the service).
void handle_table_destroy(handle_table *table);

// True when `handle` names an in-use slot of its kind with the current
// generation.
bool handle_table_volume_valid(handle_table *table, uint64_t handle);
bool handle_table_file_valid(handle_table *table, uint64_t handle);

// The new volume handle (lowest free slot), or 0 when the owner or plugin is
// missing or all 64 slots are in use. Up to 63 bytes of the id are kept.
uint64_t handle_table_add_volume(handle_table *table, backend_peer_id owner,
                                 const backend_plugin *plugin, void *volume,
                                 const char *management_target_id);
// A reference to the volume of a valid handle into *out; false otherwise.
bool handle_table_get_volume(handle_table *table, uint64_t handle, handle_volume_ref *out);
// As handle_table_get_volume, for a request of the live peer `peer`: a volume
// without an owner becomes that peer's (*adopted, when given, says whether it
// did). A client that lost its connection and goes on with its handle over a
// new one owns its volume again, so the volume no longer counts as left by
// its client. Peer 0 adopts nothing.
bool handle_table_use_volume(handle_table *table, uint64_t handle, backend_peer_id peer,
                             handle_volume_ref *out, bool *adopted = nullptr);

// Closes a volume for `peer`: EBADF for an invalid handle; EPERM when the
// volume belongs to another peer that is still there (nothing changes).
// Otherwise frees the volume's slot and its files' slots, closes each file
// through the plugin once its users are gone, then the volume; 0 with the
// plugin's volume_close result in *close_result.
int handle_table_close_volume(handle_table *table, uint64_t handle, backend_peer_id peer,
                              int *close_result);

// Closes a volume whose owner is gone and on which no file is open, as
// handle_table_close_volume does; EBUSY (nothing changes) when it has an owner
// or an open file, EBADF for an invalid handle.
int handle_table_close_abandoned_volume(handle_table *table, uint64_t handle, int *close_result);
// The handles of volumes of `plugin` without an owner and without open files,
// at most `max`; the number written.
int handle_table_list_abandoned_volumes(handle_table *table, const backend_plugin *plugin,
                                        uint64_t *handles, int max);

// The new file handle of a file context that `opener` opened on the
// referenced volume as item `item_id`, or 0 when the volume has been closed
// meanwhile or all 1024 file slots are in use (the caller then closes the
// context itself).
uint64_t handle_table_add_file(handle_table *table, const handle_volume_ref &volume,
                               backend_peer_id opener, void *file, uint64_t item_id = 0);
// A reference to the file of a valid handle into *out; false otherwise.
bool handle_table_get_file(handle_table *table, uint64_t handle, handle_file_ref *out);
// A reference to an open file of item `item_id` on the volume into *out;
// false when none is open.
bool handle_table_get_file_of_item(handle_table *table, uint64_t volume_handle, uint64_t item_id,
                                   handle_file_ref *out);
// Frees the file's slot first, then closes the context through the plugin once
// its users are gone: 0 with the plugin's result in *close_result, or EBADF.
int handle_table_close_file(handle_table *table, uint64_t handle, int *close_result);

// Frees the slots of the volume's files and closes them through the plugin;
// the number closed.
int handle_table_close_files_for_volume(handle_table *table, uint64_t volume_handle);

// A dead peer: its volumes lose their owner and stay open, usable and closable
// by any peer; the files that peer opened (on any volume) are closed, other
// peers' files stay open. The number of volumes detached, -1 for a missing
// table or owner.
int handle_table_detach_volumes_for_owner(handle_table *table, backend_peer_id owner);
// Closes every volume the peer owns (and their files); 0, -1 for missing
// arguments.
int handle_table_close_volumes_for_owner(handle_table *table, backend_peer_id owner);

// The distinct non-empty management target ids of open volumes, in slot order,
// at most `max`; the number written.
int handle_table_copy_active_management_target_ids(handle_table *table,
                                                   char (*ids)[HANDLE_TABLE_TARGET_ID_SIZE],
                                                   int max);
// An open volume whose opener has gone, with the management target id it was
// opened for.
struct handle_table_detached_volume {
    uint64_t handle;
    char management_target_id[HANDLE_TABLE_TARGET_ID_SIZE];
};
// The open volumes without an owner that carry a management target id, in
// slot order, at most `max`; the number written.
int handle_table_copy_detached_volumes(handle_table *table, handle_table_detached_volume *out,
                                       int max);
// The only open volume without a management target id takes `id`: 0; EINVAL
// for a missing or empty id; EBUSY when two or more lack one; ENOENT when none
// does.
int handle_table_adopt_single_unmanaged_target_id(handle_table *table, const char *id);
