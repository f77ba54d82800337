/*
 * Keeps fixed-size tables of volume and file handles shared by the backend's peers, guarded by one
 * mutex and one condition variable. A handle packs a slot index in its low 32 bits and the slot's
 * generation in its high 32, so a handle to a freed and reused slot no longer matches. Each slot
 * points at a heap record that outlives the slot: handle_volume_ref and handle_file_ref count as
 * users of a record, and every open file also counts as a user of its volume. A close frees the
 * slot under the mutex, then waits without it for the record's users to reach zero, and only then
 * calls the plugin and deletes the record, so a volume's files close before the volume. A volume
 * whose owner is 0 is detached, and any peer may adopt or close it.
 */
#include "handle_table.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

// Lives on the heap apart from the volume slot, so references taken before a close stay valid
// until they are released.
struct handle_volume_record {
    // The plugin whose volume_close runs on `volume` once the last user is gone.
    const backend_plugin *plugin;
    void *volume;
    uint32_t users;  // references handed out plus open files
    bool removed;    // its slot is gone; the closer waits for users to reach 0
};

struct handle_file_record {
    void *file;
    // Copied from the reference at open, so file references can report the volume handle after the
    // volume's slot is freed.
    uint64_t volume_handle;
    handle_volume_record *volume;  // held (one user) for the file's whole life
    // File references currently handed out; the file is closed only once this reaches 0.
    uint32_t users;
    // Set when the file's slot is freed; release sends a notification only for removed records.
    bool removed;
};

namespace {

constexpr uint32_t index_of(uint64_t handle) {
    return static_cast<uint32_t>(handle & 0xffffffffu);
}
constexpr uint32_t generation_of(uint64_t handle) {
    return static_cast<uint32_t>(handle >> 32);
}

// Takes a free slot: raises its generation (skipping 0, so no handle is ever
// 0 even after the generation wraps) and returns the new handle.
template <typename Slot>
uint64_t take_slot(Slot &slot, uint32_t index) {
    if (++slot.generation == 0) {
        slot.generation = 1;
    }
    slot.in_use = 1;
    // Slot 5 taking generation 1 yields (1 << 32) | 5 = 4294967301. Once freed and taken again,
    // the slot yields generation 2, and the old handle stops resolving.
    slot.handle = (static_cast<uint64_t>(slot.generation) << 32) | index;
    return slot.handle;
}

// REQUIRES: table->mutex held.
volume_handle_entry *find_volume_locked(handle_table *table, uint64_t handle) {
    const uint32_t index = index_of(handle);
    // Handle 0 and out-of-range indexes fail, and so does a free slot or a different generation,
    // so stale handles read as invalid.
    if (handle == 0 || index >= HANDLE_TABLE_VOLUMES) {
        return nullptr;
    }
    volume_handle_entry &slot = table->volumes[index];
    if (slot.in_use == 0 || slot.generation != generation_of(handle)) {
        return nullptr;
    }
    return &slot;
}

// REQUIRES: table->mutex held.
file_handle_entry *find_file_locked(handle_table *table, uint64_t handle) {
    const uint32_t index = index_of(handle);
    if (handle == 0 || index >= HANDLE_TABLE_FILES) {
        return nullptr;
    }
    file_handle_entry &slot = table->files[index];
    if (slot.in_use == 0 || slot.generation != generation_of(handle)) {
        return nullptr;
    }
    return &slot;
}

// Frees a file slot and marks its record removed. REQUIRES: mutex held.
handle_file_record *free_file_slot_locked(file_handle_entry &slot) {
    // The record is not deleted here, because current references may still use it until
    // finish_file sees its users at 0.
    handle_file_record *record = slot.record;
    record->removed = true;
    slot.in_use = 0;
    // Zeroed so that lookups by volume handle, opener or item_id no longer match this slot.
    slot.volume_handle = 0;
    slot.opener = 0;
    slot.item_id = 0;
    slot.record = nullptr;
    return record;
}

// Waits until nobody uses the removed file, closes it through the plugin and
// drops its hold on the volume. Called without the mutex.
int finish_file(handle_table *table, handle_file_record *record) {
    handle_volume_record *volume = record->volume;
    {
        std::unique_lock lock(table->mutex);
        // The wait releases the mutex, and the lock ends before the plugin call, so a plugin's
        // file_close never runs under the table lock.
        table->released.wait(lock, [record] { return record->users == 0; });
    }
    int result = 0;
    if (volume->plugin->file_close != nullptr) {
        result = volume->plugin->file_close(record->file);
    }
    // The file record is deleted first; its volume record stays alive because this file still
    // counts as one of its users.
    delete record;
    std::lock_guard lock(table->mutex);
    // Drops the hold taken in handle_table_add_file. It uses notify_all because closers of
    // different records share one condition variable, and each rechecks its own predicate.
    if (--volume->users == 0 && volume->removed) {
        table->released.notify_all();
    }
    return result;
}

// Frees the slots of the files matching `pick` and closes them.
template <typename Pick>
int close_files_where(handle_table *table, Pick pick) {
    // Slots are freed in one pass under the mutex, then each file is finished outside it, since
    // finish_file waits and calls the plugin.
    std::vector<handle_file_record *> taken;
    {
        std::lock_guard lock(table->mutex);
        for (file_handle_entry &slot : table->files) {
            if (slot.in_use != 0 && pick(slot)) {
                taken.push_back(free_file_slot_locked(slot));
            }
        }
    }
    for (handle_file_record *record : taken) {
        finish_file(table, record);
    }
    // Returns the number of files closed; the plugin's close results are dropped.
    return static_cast<int>(taken.size());
}

}  // namespace

handle_volume_ref &handle_volume_ref::operator=(handle_volume_ref &&other) noexcept {
    // A self-move does nothing. Otherwise the reference already held is released first, so its
    // user count drops, then the other's fields are taken over and the other is left empty.
    if (this != &other) {
        release();
        table_ = other.table_;
        record_ = other.record_;
        plugin_ = other.plugin_;
        volume_ = other.volume_;
        handle_ = other.handle_;
        other.table_ = nullptr;
        other.record_ = nullptr;
        other.plugin_ = nullptr;
        other.volume_ = nullptr;
        other.handle_ = 0;
    }
    return *this;
}

void handle_volume_ref::release() {
    // An empty reference (never taken, moved from or already released) returns at once, so a
    // second release does nothing.
    if (record_ == nullptr) {
        return;
    }
    {
        std::lock_guard lock(table_->mutex);
        // The last user of a removed record wakes the closer waiting in finish_file or
        // close_volume_unless.
        if (--record_->users == 0 && record_->removed) {
            table_->released.notify_all();
        }
    }
    table_ = nullptr;
    record_ = nullptr;
    plugin_ = nullptr;
    volume_ = nullptr;
    handle_ = 0;
}

handle_file_ref &handle_file_ref::operator=(handle_file_ref &&other) noexcept {
    if (this != &other) {
        release();
        table_ = other.table_;
        record_ = other.record_;
        plugin_ = other.plugin_;
        file_ = other.file_;
        volume_handle_ = other.volume_handle_;
        other.table_ = nullptr;
        other.record_ = nullptr;
        other.plugin_ = nullptr;
        other.file_ = nullptr;
        other.volume_handle_ = 0;
    }
    return *this;
}

void handle_file_ref::release() {
    // Same counting as handle_volume_ref::release, applied to file records.
    if (record_ == nullptr) {
        return;
    }
    {
        std::lock_guard lock(table_->mutex);
        if (--record_->users == 0 && record_->removed) {
            table_->released.notify_all();
        }
    }
    table_ = nullptr;
    record_ = nullptr;
    plugin_ = nullptr;
    file_ = nullptr;
    volume_handle_ = 0;
}

handle_table *handle_table_create() {
    // With nothrow, returns nullptr instead of throwing when memory runs out.
    return new (std::nothrow) handle_table{};
}

void handle_table_destroy(handle_table *table) {
    delete table;
}

bool handle_table_volume_valid(handle_table *table, uint64_t handle) {
    if (table == nullptr) {
        return false;
    }
    std::lock_guard lock(table->mutex);
    return find_volume_locked(table, handle) != nullptr;
}

bool handle_table_file_valid(handle_table *table, uint64_t handle) {
    if (table == nullptr) {
        return false;
    }
    std::lock_guard lock(table->mutex);
    return find_file_locked(table, handle) != nullptr;
}

uint64_t handle_table_add_volume(handle_table *table, backend_peer_id owner,
                                 const backend_plugin *plugin, void *volume,
                                 const char *management_target_id) {
    // owner must be non-zero, so a new volume always starts attached; every failure returns 0,
    // which is never a valid handle.
    if (table == nullptr || owner == 0 || plugin == nullptr) {
        return 0;
    }
    // Allocated before the mutex is taken and deleted again if every slot is in use.
    auto *record = new (std::nothrow) handle_volume_record{plugin, volume, 0, false};
    if (record == nullptr) {
        return 0;
    }
    std::lock_guard lock(table->mutex);
    for (uint32_t i = 0; i < HANDLE_TABLE_VOLUMES; ++i) {
        volume_handle_entry &slot = table->volumes[i];
        if (slot.in_use != 0) {
            continue;
        }
        slot.owner = owner;
        slot.record = record;
        // The id is truncated to fit and stays NUL-terminated. A nullptr leaves it empty, which
        // handle_table_adopt_single_unmanaged_target_id treats as unmanaged.
        std::memset(slot.management_target_id, 0, sizeof(slot.management_target_id));
        if (management_target_id != nullptr) {
            std::strncpy(slot.management_target_id, management_target_id,
                         sizeof(slot.management_target_id) - 1);
        }
        return take_slot(slot, i);
    }
    delete record;
    return 0;
}

bool handle_table_get_volume(handle_table *table, uint64_t handle, handle_volume_ref *out) {
    // Peer 0 never adopts, so this only takes a reference.
    return handle_table_use_volume(table, handle, 0, out);
}

bool handle_table_use_volume(handle_table *table, uint64_t handle, backend_peer_id peer,
                             handle_volume_ref *out, bool *adopted) {
    if (adopted != nullptr) {
        *adopted = false;
    }
    if (table == nullptr || out == nullptr) {
        return false;
    }
    // Drops whatever `out` held. release locks the table mutex itself, so it must run before the
    // lock below is taken.
    out->release();
    std::lock_guard lock(table->mutex);
    volume_handle_entry *slot = find_volume_locked(table, handle);
    if (slot == nullptr) {
        return false;
    }
    // A detached volume (owner 0) is claimed by the first non-zero peer that uses it. An owned
    // volume can still be used by any peer, and its owner does not change.
    if (slot->owner == 0 && peer != 0) {
        slot->owner = peer;
        if (adopted != nullptr) {
            *adopted = true;
        }
    }
    // The reference counts as one user until it is released, and a concurrent close waits for it.
    slot->record->users++;
    out->table_ = table;
    out->record_ = slot->record;
    out->plugin_ = slot->record->plugin;
    out->volume_ = slot->record->volume;
    out->handle_ = handle;
    return true;
}

namespace {

// Closes the volume of `handle` when refuse(slot) (under the mutex) says 0.
template <typename Refuse>
int close_volume_unless(handle_table *table, uint64_t handle, int *close_result, Refuse refuse) {
    if (table == nullptr) {
        return EINVAL;
    }
    handle_volume_record *record = nullptr;
    std::vector<handle_file_record *> files;
    {
        std::lock_guard lock(table->mutex);
        volume_handle_entry *slot = find_volume_locked(table, handle);
        if (slot == nullptr) {
            return EBADF;
        }
        // refuse runs under the same lock as the slot's removal, so its verdict and the removal
        // happen as one step.
        if (const int refused = refuse(*slot); refused != 0) {
            return refused;
        }
        record = slot->record;
        // removed makes handle_table_add_file refuse new files through references that are still
        // held.
        record->removed = true;
        slot->in_use = 0;
        slot->owner = 0;
        slot->record = nullptr;
        std::memset(slot->management_target_id, 0, sizeof(slot->management_target_id));
        // In the same step as the volume's slot, so no file can be added to it
        // after this collection.
        for (file_handle_entry &file : table->files) {
            if (file.in_use != 0 && file.volume_handle == handle) {
                files.push_back(free_file_slot_locked(file));
            }
        }
    }
    // Runs outside the mutex: each file waits for its own references, then drops its hold on this
    // volume.
    for (handle_file_record *file : files) {
        finish_file(table, file);
    }
    {
        std::unique_lock lock(table->mutex);
        // The users left at this point are volume references; the files' holds were dropped above.
        table->released.wait(lock, [record] { return record->users == 0; });
    }
    const int result =
        record->plugin->volume_close != nullptr ? record->plugin->volume_close(record->volume) : 0;
    delete record;
    if (close_result != nullptr) {
        *close_result = result;
    }
    return 0;
}

// REQUIRES: table->mutex held.
bool has_files_locked(const handle_table *table, uint64_t volume_handle) {
    for (const file_handle_entry &file : table->files) {
        if (file.in_use != 0 && file.volume_handle == volume_handle) {
            return true;
        }
    }
    return false;
}

}  // namespace

int handle_table_close_volume(handle_table *table, uint64_t handle, backend_peer_id peer,
                              int *close_result) {
    return close_volume_unless(table, handle, close_result,
                               [peer](const volume_handle_entry &slot) {
                                   // Any peer may close a detached volume (owner 0), but an owned
                                   // volume only by its owner; otherwise EPERM.
                                   return slot.owner != 0 && slot.owner != peer ? EPERM : 0;
                               });
}

int handle_table_close_abandoned_volume(handle_table *table, uint64_t handle, int *close_result) {
    return close_volume_unless(
        table, handle, close_result, [table, handle](const volume_handle_entry &slot) {
            // Only a detached volume with no open files is closed; otherwise EBUSY and nothing
            // changes.
            return slot.owner != 0 || has_files_locked(table, handle) ? EBUSY : 0;
        });
}

int handle_table_list_abandoned_volumes(handle_table *table, const backend_plugin *plugin,
                                        uint64_t *handles, int max) {
    if (table == nullptr || handles == nullptr || max <= 0) {
        return 0;
    }
    int count = 0;
    std::lock_guard lock(table->mutex);
    for (const volume_handle_entry &slot : table->volumes) {
        // Matches volumes that are detached, belong to this plugin and have no open files; filling
        // stops at max without error, and extra matches are not counted.
        if (count < max && slot.in_use != 0 && slot.owner == 0 && slot.record->plugin == plugin &&
            !has_files_locked(table, slot.handle)) {
            handles[count++] = slot.handle;
        }
    }
    return count;
}

uint64_t handle_table_add_file(handle_table *table, const handle_volume_ref &volume,
                               backend_peer_id opener, void *file, uint64_t item_id) {
    if (table == nullptr || !volume) {
        // An empty reference has no record to attach the file to.
        return 0;
    }
    auto *record =
        new (std::nothrow) handle_file_record{file, volume.handle_, volume.record_, 0, false};
    if (record == nullptr) {
        return 0;
    }
    std::lock_guard lock(table->mutex);
    // The volume may have been closed since the reference was taken: its slot
    // is gone then and the file must not be attached to it.
    if (volume.record_->removed) {
        delete record;
        return 0;
    }
    for (uint32_t i = 0; i < HANDLE_TABLE_FILES; ++i) {
        file_handle_entry &slot = table->files[i];
        if (slot.in_use != 0) {
            continue;
        }
        slot.volume_handle = volume.handle_;
        slot.opener = opener;
        slot.item_id = item_id;
        slot.record = record;
        // The file's hold on its volume, dropped in finish_file. It is taken under the same lock
        // as the removed check, so a closer cannot miss it.
        volume.record_->users++;
        return take_slot(slot, i);
    }
    // Table full: returns 0, and the plugin's file is not closed here.
    delete record;
    return 0;
}

bool handle_table_get_file(handle_table *table, uint64_t handle, handle_file_ref *out) {
    if (table == nullptr || out == nullptr) {
        return false;
    }
    out->release();
    std::lock_guard lock(table->mutex);
    file_handle_entry *slot = find_file_locked(table, handle);
    if (slot == nullptr) {
        return false;
    }
    out->take(table, slot->record);
    return true;
}

bool handle_table_get_file_of_item(handle_table *table, uint64_t volume_handle, uint64_t item_id,
                                   handle_file_ref *out) {
    if (table == nullptr || out == nullptr) {
        return false;
    }
    out->release();
    std::lock_guard lock(table->mutex);
    handle_file_record *record = nullptr;
    // The first slot with that volume and item id wins; the search is linear over all file slots.
    for (const file_handle_entry &slot : table->files) {
        if (slot.in_use != 0 && slot.volume_handle == volume_handle && slot.item_id == item_id) {
            record = slot.record;
            break;
        }
    }
    if (record == nullptr) {
        return false;
    }
    out->take(table, record);
    return true;
}

// Both callers hold the table mutex. The plugin is reached through the volume record, which the
// file keeps alive.
void handle_file_ref::take(handle_table *table, handle_file_record *record) {
    record->users++;
    table_ = table;
    record_ = record;
    plugin_ = record->volume->plugin;
    file_ = record->file;
    volume_handle_ = record->volume_handle;
}

int handle_table_close_file(handle_table *table, uint64_t handle, int *close_result) {
    if (table == nullptr) {
        return EINVAL;
    }
    handle_file_record *record = nullptr;
    {
        std::lock_guard lock(table->mutex);
        file_handle_entry *slot = find_file_locked(table, handle);
        if (slot == nullptr) {
            return EBADF;
        }
        // The slot is free from here on, so other threads see the handle as invalid while
        // finish_file still waits for its users.
        record = free_file_slot_locked(*slot);
    }
    const int result = finish_file(table, record);
    if (close_result != nullptr) {
        *close_result = result;
    }
    // A return of 0 means the handle was closed; the plugin's result is only in *close_result.
    return 0;
}

int handle_table_close_files_for_volume(handle_table *table, uint64_t volume_handle) {
    if (table == nullptr) {
        return 0;
    }
    return close_files_where(table, [volume_handle](const file_handle_entry &slot) {
        return slot.volume_handle == volume_handle;
    });
}

int handle_table_detach_volumes_for_owner(handle_table *table, backend_peer_id owner) {
    if (table == nullptr || owner == 0) {
        return -1;
    }
    // The volumes stay open and become detached for later adoption; only files opened by this peer
    // are closed, on any volume.
    int detached = 0;
    {
        std::lock_guard lock(table->mutex);
        for (volume_handle_entry &slot : table->volumes) {
            if (slot.in_use != 0 && slot.owner == owner) {
                slot.owner = 0;
                detached++;
            }
        }
    }
    // Runs after the volumes are detached and outside that lock; its count is not returned.
    close_files_where(table,
                      [owner](const file_handle_entry &slot) { return slot.opener == owner; });
    return detached;
}

int handle_table_close_volumes_for_owner(handle_table *table, backend_peer_id owner) {
    if (table == nullptr || owner == 0) {
        // Returns -1 for bad arguments and otherwise 0, whatever each close reports.
        return -1;
    }
    // Handles are collected first because handle_table_close_volume takes the mutex and waits. A
    // volume taken over by another peer in between is refused with EPERM and stays open.
    std::vector<uint64_t> handles;
    {
        std::lock_guard lock(table->mutex);
        for (const volume_handle_entry &slot : table->volumes) {
            if (slot.in_use != 0 && slot.owner == owner) {
                handles.push_back(slot.handle);
            }
        }
    }
    for (uint64_t handle : handles) {
        handle_table_close_volume(table, handle, owner, nullptr);
    }
    return 0;
}

int handle_table_copy_active_management_target_ids(handle_table *table,
                                                   char (*ids)[HANDLE_TABLE_TARGET_ID_SIZE],
                                                   int max) {
    if (table == nullptr || ids == nullptr || max <= 0) {
        return 0;
    }
    int count = 0;
    std::lock_guard lock(table->mutex);
    for (const volume_handle_entry &slot : table->volumes) {
        if (count >= max) {
            break;
        }
        // Volumes without an id are skipped, and an id shared by several volumes is copied once,
        // in first-seen slot order.
        if (slot.in_use == 0 || slot.management_target_id[0] == '\0') {
            continue;
        }
        bool seen = false;
        for (int i = 0; i < count && !seen; ++i) {
            seen = std::strcmp(ids[i], slot.management_target_id) == 0;
        }
        if (!seen) {
            // Copies the full fixed-size field, terminator included.
            std::memcpy(ids[count++], slot.management_target_id, HANDLE_TABLE_TARGET_ID_SIZE);
        }
    }
    return count;
}

int handle_table_copy_detached_volumes(handle_table *table, handle_table_detached_volume *out,
                                       int max) {
    if (table == nullptr || out == nullptr || max <= 0) {
        return 0;
    }
    int count = 0;
    std::lock_guard lock(table->mutex);
    for (const volume_handle_entry &slot : table->volumes) {
        // Lists detached volumes that carry a management id, in slot order, up to max.
        if (count < max && slot.in_use != 0 && slot.owner == 0 &&
            slot.management_target_id[0] != '\0') {
            out[count].handle = slot.handle;
            std::memcpy(out[count].management_target_id, slot.management_target_id,
                        HANDLE_TABLE_TARGET_ID_SIZE);
            ++count;
        }
    }
    return count;
}

int handle_table_adopt_single_unmanaged_target_id(handle_table *table, const char *id) {
    if (table == nullptr || id == nullptr || id[0] == '\0') {
        return EINVAL;
    }
    std::lock_guard lock(table->mutex);
    // Counts in-use volumes without an id: exactly one gets `id` (truncated and NUL-terminated),
    // two or more give EBUSY, and none gives ENOENT.
    volume_handle_entry *only = nullptr;
    for (volume_handle_entry &slot : table->volumes) {
        if (slot.in_use == 0 || slot.management_target_id[0] != '\0') {
            continue;
        }
        if (only != nullptr) {
            return EBUSY;
        }
        only = &slot;
    }
    if (only == nullptr) {
        return ENOENT;
    }
    std::memset(only->management_target_id, 0, sizeof(only->management_target_id));
    std::strncpy(only->management_target_id, id, sizeof(only->management_target_id) - 1);
    return 0;
}
