/*
 * Gives each 64-bit key its own reader/writer lock, stored in a hash_table of ltable_entry records
 * keyed by idx. lt->multi_thread, fixed at init, decides which member of each entry's union is in
 * use, sched_lock or sched_mlock, and whether table_lock guards the hash table. Locking finds or
 * creates the entry, counts the caller in, then takes the entry's lock. Unlock counts the caller
 * out, releases the lock, and removes and frees the entry once both counts are zero.
 */
#include "lib/ltable.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "lib/qevfs_assert.h"

namespace {

int32_t entry_compare(void *ctx, const void *value, const void *key) {
    (void)ctx;
    return static_cast<const ltable_entry *>(value)->idx == *static_cast<const uint64_t *>(key) ? 0
                                                                                                : 1;
}

// Only the low 32 bits feed the hash; keys that differ above bit 31 share a bucket and are told
// apart by entry_compare.
uint32_t entry_hash(const void *key) {
    return static_cast<uint32_t>(*static_cast<const uint64_t *>(key));
}

void entry_lock_init(ltable *lt, ltable_entry *e) {
    if (lt->multi_thread) {
        sched_mlock_init(&e->mlock, "ltable");
    } else {
        sched_lock_init(&e->lock, nullptr);
    }
}

void entry_lock_destroy(ltable *lt, ltable_entry *e) {
    if (lt->multi_thread) {
        sched_mlock_destroy(&e->mlock);
    } else {
        sched_lock_destroy(&e->lock);
    }
}

// Pairs with new (std::nothrow) in find_or_create: runs the destructor, then deallocates the raw
// storage.
void entry_free(ltable_entry *e) {
    e->~ltable_entry();
    ::operator delete(e);
}

// In multi-thread mode the table lock is taken for write even for a plain lookup, because the call
// may insert.
ltable_entry *find_or_create(ltable *lt, uint64_t key) {
    if (lt->multi_thread) {
        pthread_rwlock_wrlock(&lt->table_lock);
    }
    auto *e = static_cast<ltable_entry *>(hash_table_find(lt->table, &key));
    if (e == nullptr) {
        e = new (std::nothrow) ltable_entry();
        QEVFS_ASSERT(e != nullptr);
        e->next = e;
        e->prev = e;
        e->lt = lt;
        e->idx = key;
        entry_lock_init(lt, e);
        lt->count++;
        // The table frees a replaced value with free(); entries are never
        // replaced (insert without replace), so that path is never taken.
        int err = hash_table_insert(lt->table, e, &e->idx, 0);
        QEVFS_ASSERT(err == 0);
    }
    if (lt->multi_thread) {
        pthread_rwlock_unlock(&lt->table_lock);
    }
    return e;
}

// The count is raised before the possibly waiting lock call and after table_lock is dropped. A
// task still waiting therefore keeps the count nonzero, and another task's unlock will not free
// the entry under it.
int lock_key(ltable *lt, uint64_t key, bool write) {
    ltable_entry *e = find_or_create(lt, key);
    if (write) {
        e->write_count.fetch_add(1);
    } else {
        e->read_count.fetch_add(1);
    }
    if (lt->multi_thread) {
        return write ? sched_mlock_wrlock(&e->mlock) : sched_mlock_rdlock(&e->mlock);
    }
    return write ? sched_lock_wrlock(&e->lock) : sched_lock_rdlock(&e->lock);
}

// Counts are raised only when the try succeeds.
int try_key(ltable *lt, uint64_t key, bool write) {
    ltable_entry *e = find_or_create(lt, key);
    int err;
    if (lt->multi_thread) {
        err = write ? sched_mlock_try_wrlock(&e->mlock) : sched_mlock_try_rdlock(&e->mlock);
    } else {
        err = write ? sched_lock_trywrlock(&e->lock) : sched_lock_tryrdlock(&e->lock);
    }
    if (err == 0) {
        if (write) {
            e->write_count.fetch_add(1);
        } else {
            e->read_count.fetch_add(1);
        }
    }
    return err;
}

void destroy_entry(void *ctx, void *value) {
    auto *lt = static_cast<ltable *>(ctx);
    auto *e = static_cast<ltable_entry *>(value);
    entry_lock_destroy(lt, e);
    entry_free(e);
}

}  // namespace

int ltable_init(ltable *lt, const char *name, uint32_t size_hint, uint32_t mode) {
    (void)size_hint;
    // Passing lt as ctx lets destroy_entry know which lock member to destroy; size_hint is not
    // used.
    lt->table = hash_create_table(1, entry_compare, entry_hash, name, lt);
    if (lt->table == nullptr) {
        return ENOMEM;
    }
    memset(lt->name, 0, sizeof(lt->name));
    if (name != nullptr) {
        strncpy(lt->name, name, sizeof(lt->name) - 1);
    }
    lt->count = 0;
    lt->initialised = 1;
    lt->multi_thread = mode;
    pthread_rwlock_init(&lt->table_lock, nullptr);
    return 0;
}

int ltable_destroy(ltable *lt) {
    if (lt->initialised && lt->table != nullptr) {
        hash_destroy_table(lt->table, destroy_entry);
        lt->table = nullptr;
        pthread_rwlock_destroy(&lt->table_lock);
        lt->initialised = 0;
    }
    return 0;
}

int ltable_wrlock(ltable *lt, uint64_t key) {
    return lock_key(lt, key, true);
}
int ltable_rdlock(ltable *lt, uint64_t key) {
    return lock_key(lt, key, false);
}
int ltable_trywrlock(ltable *lt, uint64_t key) {
    return try_key(lt, key, true);
}
int ltable_tryrdlock(ltable *lt, uint64_t key) {
    return try_key(lt, key, false);
}

int ltable_unlock(ltable *lt, uint64_t key) {
    if (lt->multi_thread) {
        pthread_rwlock_wrlock(&lt->table_lock);
    }
    auto *e = static_cast<ltable_entry *>(hash_table_find(lt->table, &key));
    QEVFS_ASSERT(e != ((void *)0));
    // The caller's mode is not passed in: any nonzero write count is decremented first; otherwise
    // the read count, which must then be nonzero.
    if (e->write_count.load() > 0) {
        e->write_count.fetch_sub(1);
    } else {
        QEVFS_ASSERT(e->read_count.load() > 0);
        e->read_count.fetch_sub(1);
    }
    if (lt->multi_thread) {
        sched_mlock_unlock(&e->mlock);
    } else {
        sched_lock_unlock(&e->lock);
    }
    // With no holders or waiters left, the entry is taken out of the table and freed, all still
    // under table_lock in multi-thread mode.
    if (e->write_count.load() == 0 && e->read_count.load() == 0) {
        void *removed = nullptr;
        hash_table_remove(lt->table, &key, &removed);
        auto *e2 = static_cast<ltable_entry *>(removed);
        QEVFS_ASSERT(e2 == e);
        QEVFS_ASSERT(e2->lt == lt);
        QEVFS_ASSERT(e2->idx == key);
        entry_lock_destroy(lt, e);
        lt->count--;
        entry_free(e);
    }
    if (lt->multi_thread) {
        pthread_rwlock_unlock(&lt->table_lock);
    }
    return 0;
}

bool ltable_held_for_write_by_current(ltable *lt, uint64_t key) {
    // Looks up without taking table_lock, and returns false when the key has no entry.
    auto *e = static_cast<ltable_entry *>(hash_table_find(lt->table, &key));
    if (e == nullptr) {
        return false;
    }
    return sched_lock_held_by_current(lt->multi_thread ? &e->mlock.lock : &e->lock);
}
