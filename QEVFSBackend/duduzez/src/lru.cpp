/*
 * Implements a reference-counted LRU cache. Each entry is both in a hash table, found through the
 * user's compare and hash callbacks, and in a circular doubly linked queue with the most recently
 * used entry at the front. Lookups move entries to the front, and eviction walks from the back for
 * the first entry with no references. An entry that leaves is released at once through the release
 * callback, or, while merging is on, parked on the merge list until lru_merge_end releases the
 * parked entries in batches.
 */
#include "duduzez/src/lru.h"

#include <cerrno>
#include <cstdlib>

#include "duduzez/compat/dbg_log.h"
#include "duduzez/compat/scheduler.h"
#include "lib/hash_table.h"
#include "lib/qevfs_assert.h"

namespace {

// Most values handed to one release call in lru_merge_end, and how many entries lru_commit moves
// between flushes.
constexpr uint32_t kReleaseBatch = 64;

// Recovers the entry from its embedded hook with offsetof; only valid for hooks inside an
// lru_entry_t, never for the queue or merge heads.
lru_entry_t *_entry_of(lru_list *hook) {
    return reinterpret_cast<lru_entry_t *>(reinterpret_cast<char *>(hook) -
                                           offsetof(lru_entry_t, hook));
}

void _list_init(lru_list *head) {
    head->next = head;
    head->prev = head;
}

// Leaves the node linked to itself, so unlinking it again changes nothing.
void _unlink(lru_list *node) {
    node->prev->next = node->next;
    node->next->prev = node->prev;
    node->next = node;
    node->prev = node;
}

void _link_front(lru_list *head, lru_list *node) {
    node->next = head->next;
    node->prev = head;
    head->next->prev = node;
    head->next = node;
}

// The table stores entries, not values, so this unwraps entry->value before calling the user's
// compare; ctx is the lru_t given at table creation.
int32_t _table_compare(void *ctx, const void *value, const void *key) {
    const auto *lru = static_cast<const lru_t *>(ctx);
    return lru->compare(static_cast<const lru_entry_t *>(value)->value, key);
}

// The assert catches use of an entry already taken out, whose pos _take_out cleared.
void _to_front(lru_t *lru, lru_entry_t *entry) {
    QEVFS_ASSERT(&entry->hook == entry->pos);
    if (lru->queue.next != &entry->hook) {
        _unlink(&entry->hook);
        _link_front(&lru->queue, &entry->hook);
    }
}

// A failing release trips the assert; the entry memory is freed either way.
void _release_one(lru_t *lru, lru_entry_t *entry) {
    if (lru->release != nullptr) {
        void *values[1] = {entry->value};
        QEVFS_ASSERT(lru->release(values, 1, lru->ctx) == 0);
    }
    std::free(entry);
}

// Takes an entry out of the queue and the table; it is the caller's then.
void _take_out(lru_t *lru, lru_entry_t *entry) {
    void *removed = nullptr;
    QEVFS_ASSERT(hash_table_remove(lru->table, lru->key_of(entry->value), &removed) == 0);
    QEVFS_ASSERT(removed == entry);
    _unlink(&entry->hook);
    entry->pos = nullptr;
    lru->count--;
}

// While merging, the entry waits on the merge list for a batched release instead of being released
// singly.
void _discard(lru_t *lru, lru_entry_t *entry) {
    if (lru->merging) {
        _link_front(&lru->merge, &entry->hook);
    } else {
        _release_one(lru, entry);
    }
}

// Evicts the least recently used entry without references. ENFILE when every
// entry is referenced.
int _evict(lru_t *lru) {
    // Walks from the back, least recent first. With queue A(ref 1), B(ref 0), C(ref 1) from the
    // front, C is skipped and B is evicted.
    for (lru_list *h = lru->queue.prev; h != &lru->queue; h = h->prev) {
        lru_entry_t *entry = _entry_of(h);
        if (entry->ref == 0) {
            _take_out(lru, entry);
            _discard(lru, entry);
            return 0;
        }
    }
    DBG_LOG(DBG_LOG_WARNING, "entry cache full: %u entries, all in use\n", lru->count);
    return ENFILE;
}

lru_entry_t *_lookup(lru_t *lru, const void *key) {
    return static_cast<lru_entry_t *>(hash_table_find(lru->table, key));
}

}  // namespace

int lru_init(lru_t **out, uint32_t capacity, lru_compare_fn compare, lru_key_hash_fn key_hash,
             lru_key_of_fn key_of, lru_load_fn load, lru_release_fn release, void *ctx) {
    *out = nullptr;
    if (capacity == 0 || compare == nullptr || key_hash == nullptr || key_of == nullptr) {
        return EINVAL;
    }
    auto *lru = static_cast<lru_t *>(std::calloc(1, sizeof(lru_t)));
    if (lru == nullptr) {
        return ENOMEM;
    }
    // The lru itself is the table context so _table_compare can reach lru->compare.
    lru->table = hash_create_table(1, _table_compare, key_hash, "lru_cache", lru);
    if (lru->table == nullptr) {
        std::free(lru);
        return ENOMEM;
    }
    _list_init(&lru->queue);
    _list_init(&lru->merge);
    lru->capacity = capacity;
    lru->compare = compare;
    lru->key_of = key_of;
    lru->load = load;
    lru->release = release;
    lru->ctx = ctx;
    *out = lru;
    return 0;
}

int lru_destroy(lru_t *lru) {
    if (lru == nullptr) {
        return 0;
    }
    // Parked entries are released before the queue is emptied; the loop below ignores references.
    lru_merge_end(lru);
    while (lru->queue.next != &lru->queue) {
        lru_entry_t *entry = _entry_of(lru->queue.prev);
        _take_out(lru, entry);
        _release_one(lru, entry);
    }
    hash_destroy_table(lru->table, nullptr);
    std::free(lru);
    return 0;
}

int lru_get(lru_t *lru, const void *key, void **value, lru_entry_t **handle) {
    lru_entry_t *entry = _lookup(lru, key);
    if (entry == nullptr) {
        *value = nullptr;
        if (handle != nullptr) {
            *handle = nullptr;
        }
        return ENOENT;
    }
    _to_front(lru, entry);
    entry->ref++;
    *value = entry->value;
    if (handle != nullptr) {
        *handle = entry;
    }
    return 0;
}

int lru_put(lru_t *lru, const void *key) {
    lru_entry_t *entry = _lookup(lru, key);
    if (entry == nullptr) {
        return ENOENT;
    }
    _to_front(lru, entry);
    QEVFS_ASSERT(entry->ref > 0);
    entry->ref--;
    return 0;
}

void lru_put2(lru_entry_t *handle) {
    QEVFS_ASSERT(handle->ref > 0);
    handle->ref--;
}

uint32_t lru_ref(const lru_entry_t *handle) {
    return handle->ref;
}

int lru_set(lru_t *lru, const void *key, void *value) {
    if (_lookup(lru, key) != nullptr) {
        return EEXIST;
    }
    // Eviction happens before allocation, so an ENOMEM or insert failure below still leaves one
    // entry evicted.
    if (lru->count >= lru->capacity) {
        const int rc = _evict(lru);
        if (rc != 0) {
            return rc;
        }
    }
    auto *entry = static_cast<lru_entry_t *>(std::calloc(1, sizeof(lru_entry_t)));
    if (entry == nullptr) {
        return ENOMEM;
    }
    entry->value = value;
    // On insert failure only the entry record is freed; the value stays the caller's.
    const int rc = hash_table_insert(lru->table, entry, key, 0);
    if (rc != 0) {
        std::free(entry);
        return rc;
    }
    // pos marks the entry as queued for the assert in _to_front.
    entry->pos = &entry->hook;
    _link_front(&lru->queue, &entry->hook);
    lru->count++;
    return 0;
}

int lru_del(lru_t *lru, const void *key, int nowait, void **value, lru_entry_t **handle) {
    lru_entry_t *entry = _lookup(lru, key);
    // Looks the key up again after each sleep: another task may have deleted it meanwhile, and
    // then nothing is left to do and 0 is returned.
    while (entry != nullptr && entry->ref != 0) {
        if (nowait) {
            if (value != nullptr) {
                *value = entry->value;
            }
            if (handle != nullptr) {
                *handle = entry;
            }
            return EBUSY;
        }
        DBG_LOG(DBG_LOG_DEBUG, "waiting for ref to 0, now: %d\n", entry->ref);
        scheduler_self_sleep(1);
        entry = _lookup(lru, key);
    }
    if (entry != nullptr) {
        _take_out(lru, entry);
        _release_one(lru, entry);
    }
    return 0;
}

int lru_find(lru_t *lru, const void *key, void **value) {
    lru_entry_t *entry = _lookup(lru, key);
    *value = entry == nullptr ? nullptr : entry->value;
    return entry == nullptr ? ENOENT : 0;
}

int lru_load(lru_t *lru, const void *key, void **value) {
    *value = nullptr;
    lru_entry_t *entry = _lookup(lru, key);
    if (entry != nullptr) {
        _to_front(lru, entry);
        *value = entry->value;
        return 0;
    }
    if (lru->load == nullptr) {
        return ENOENT;
    }
    void *made = nullptr;
    // Called only after a cache miss; the new value gets no reference.
    int rc = lru->load(key, &made, lru->ctx);
    if (rc != 0) {
        return rc;
    }
    // If adding fails (ENFILE, ENOMEM), the made value is released here so it is not lost, and the
    // error is returned.
    rc = lru_set(lru, key, made);
    if (rc != 0) {
        if (lru->release != nullptr) {
            void *values[1] = {made};
            lru->release(values, 1, lru->ctx);
        }
        return rc;
    }
    *value = made;
    return 0;
}

void lru_merge_start(lru_t *lru) {
    lru->merging = 1;
}

void lru_merge_end(lru_t *lru) {
    void *values[kReleaseBatch];
    lru_entry_t *entries[kReleaseBatch];
    // Takes entries from the back of the merge list, the oldest parked first, up to kReleaseBatch
    // at a time, and frees the records only after their values are released.
    while (lru->merge.next != &lru->merge) {
        uint32_t n = 0;
        while (n < kReleaseBatch && lru->merge.next != &lru->merge) {
            lru_entry_t *entry = _entry_of(lru->merge.prev);
            _unlink(&entry->hook);
            entries[n] = entry;
            values[n] = entry->value;
            n++;
        }
        if (lru->release != nullptr) {
            QEVFS_ASSERT(lru->release(values, n, lru->ctx) == 0);
        }
        for (uint32_t i = 0; i < n; ++i) {
            std::free(entries[i]);
        }
    }
    lru->merging = 0;
}

// Moves every queued entry, referenced or not, to the merge list and flushes every kReleaseBatch
// entries. With 130 entries, flushes come after 64 and 128, then the last 2 at the end.
void lru_commit(lru_t *lru) {
    uint32_t n = 0;
    lru_merge_start(lru);
    while (lru->queue.next != &lru->queue) {
        lru_entry_t *entry = _entry_of(lru->queue.prev);
        _take_out(lru, entry);
        _link_front(&lru->merge, &entry->hook);
        if (++n % kReleaseBatch == 0) {
            lru_merge_end(lru);
            lru_merge_start(lru);
        }
    }
    lru_merge_end(lru);
}

// Prints values in queue order, then in table order; the print function pointer travels through
// the table's void* context and is cast back in the lambda.
void lru_dump(lru_t *lru, lru_print_fn print) {
    DBG_LOG(DBG_LOG_INFO, "== size %d\n", lru->count);
    DBG_LOG(DBG_LOG_INFO, "== queue\n");
    for (lru_list *h = lru->queue.next; h != &lru->queue; h = h->next) {
        print(_entry_of(h)->value);
    }
    DBG_LOG(DBG_LOG_INFO, "== hash\n");
    hash_iterate_table_entries(
        lru->table,
        [](void *ctx, void *value) {
            reinterpret_cast<lru_print_fn>(ctx)(static_cast<lru_entry_t *>(value)->value);
            return 0;
        },
        reinterpret_cast<void *>(print));
}
