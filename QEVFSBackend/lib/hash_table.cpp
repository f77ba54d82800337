/*
 * Keeps each value in a heap hash_entry that sits on two lists: a bucket chain, linked through
 * chain with the newest entry first, and the circular insertion list headed by t->insertion.
 * find_slot returns the address of the pointer that either points at the match or ends the chain,
 * so insert, remove and filter can link or unlink without a separate previous pointer. Insert
 * doubles the bucket count when entries reach it, and filter halves it when entries drop below
 * half. The table frees values itself unless a release callback or out_value takes them.
 */
#include "lib/hash_table.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "duduzez/compat/dbg_log.h"
#include "lib/qevfs_assert.h"

struct hash_entry {
    hash_list order;  // first: the insertion list links back to the entry
    uint32_t hash;
    void *value;
    hash_entry *chain;
};

namespace {

constexpr int HASH_ABSENT = 126;

hash_entry *entry_of(hash_list *link) {
    return reinterpret_cast<hash_entry *>(link);
}

void list_unlink(hash_list *link) {
    link->prev->next = link->next;
    link->next->prev = link->prev;
}

// Stored hashes are compared first, so compare runs only on a hash match. When nothing matches,
// the returned slot is the chain's null end, where a new entry can be written.
hash_entry **find_slot(hash_table *t, const void *key, uint32_t hash) {
    hash_entry **slot = &t->buckets[hash % t->bucket_count];
    while (*slot != nullptr) {
        if ((*slot)->hash == hash && t->compare(t->ctx, (*slot)->value, key) == 0) {
            return slot;
        }
        slot = &(*slot)->chain;
    }
    return slot;
}

// Unlinks the entry from both its bucket chain and the insertion list and frees the entry, but not
// its value.
void remove_entry(hash_table *t, hash_entry **slot) {
    hash_entry *e = *slot;
    *slot = e->chain;
    list_unlink(&e->order);
    t->entry_count--;
    free(e);
}

}  // namespace

// The new array is allocated before anything moves, so on ENOMEM the table is left as it was.
// Entries are relinked by their stored hash without calling key_hash and without being
// reallocated, so the insertion list stays valid.
int hashtable_resize(hash_table *t, uint32_t bucket_count) {
    auto **buckets = static_cast<hash_entry **>(calloc(bucket_count, sizeof(hash_entry *)));
    if (buckets == nullptr) {
        return ENOMEM;
    }
    for (uint32_t i = 0; i < t->bucket_count; i++) {
        hash_entry *e = t->buckets[i];
        while (e != nullptr) {
            hash_entry *next = e->chain;
            hash_entry **head = &buckets[e->hash % bucket_count];
            e->chain = *head;
            *head = e;
            e = next;
        }
    }
    free(t->buckets);
    t->buckets = buckets;
    t->bucket_count = bucket_count;
    DBG_LOG(DBG_LOG_INFO, "hash table expanded to %d\n", static_cast<int>(bucket_count));
    return 0;
}

hash_table *hash_create_table(uint32_t kind, hash_compare_fn compare, hash_key_fn key_hash,
                              const char *name, void *ctx) {
    auto *t = static_cast<hash_table *>(calloc(1, sizeof(hash_table)));
    if (t == nullptr) {
        return nullptr;
    }
    t->buckets = static_cast<hash_entry **>(calloc(HASH_INITIAL_BUCKETS, sizeof(hash_entry *)));
    if (t->buckets == nullptr) {
        free(t);
        return nullptr;
    }
    if (name != nullptr) {
        // Names of 256 bytes or more are cut and left unterminated, as callers expect.
        memcpy(t->name, name, strnlen(name, sizeof(t->name)));
    }
    t->kind = kind;
    t->bucket_count = HASH_INITIAL_BUCKETS;
    // An empty insertion list is the sentinel pointing at itself.
    t->insertion.next = &t->insertion;
    t->insertion.prev = &t->insertion;
    t->compare = compare;
    t->key_hash = key_hash;
    t->ctx = ctx;
    return t;
}

void *hash_table_find(hash_table *t, const void *key) {
    hash_entry **slot = find_slot(t, key, t->key_hash(key));
    return *slot != nullptr ? (*slot)->value : nullptr;
}

int hash_table_insert(hash_table *t, void *value, const void *key, int replace) {
    QEVFS_ASSERT(value);
    uint32_t hash = t->key_hash(key);
    hash_entry **slot = find_slot(t, key, hash);
    if (*slot != nullptr) {
        if (!replace) {
            return EEXIST;
        }
        // Replacing releases the old value with free, so values stored with replace set must come
        // from malloc.
        free((*slot)->value);
        (*slot)->value = value;
        return 0;
    }
    auto *e = static_cast<hash_entry *>(calloc(1, sizeof(hash_entry)));
    QEVFS_ASSERT(e != nullptr);
    e->hash = hash;
    e->value = value;
    hash_entry **head = &t->buckets[hash % t->bucket_count];
    e->chain = *head;
    *head = e;
    // The new entry is appended before the sentinel, which is the tail of the insertion order.
    e->order.prev = t->insertion.prev;
    e->order.next = &t->insertion;
    t->insertion.prev->next = &e->order;
    t->insertion.prev = &e->order;
    t->entry_count++;
    // For example, the 65535th entry in 65535 buckets triggers a resize to 131070. The bound stops
    // the doubling from overflowing. The resize result is not checked, so on ENOMEM the current
    // buckets stay.
    if (t->entry_count >= t->bucket_count && t->bucket_count <= UINT32_MAX / 2) {
        hashtable_resize(t, t->bucket_count * 2);
    }
    return 0;
}

int hash_table_remove(hash_table *t, const void *key, void **out_value) {
    hash_entry **slot = find_slot(t, key, t->key_hash(key));
    if (*slot == nullptr) {
        return HASH_ABSENT;
    }
    void *value = (*slot)->value;
    remove_entry(t, slot);
    // With out_value set, ownership of the value passes to the caller; otherwise the table frees
    // it.
    if (out_value != nullptr) {
        *out_value = value;
    } else {
        free(value);
    }
    return 0;
}

// Visits values in bucket order, reading next before each callback. The first nonzero callback
// result stops the walk and is returned.
int hash_iterate_table_entries(hash_table *t, hash_iterate_fn fn, void *ctx) {
    for (uint32_t i = 0; i < t->bucket_count; i++) {
        for (hash_entry *e = t->buckets[i]; e != nullptr;) {
            hash_entry *next = e->chain;
            int r = fn(ctx, e->value);
            if (r != 0) {
                return r;
            }
            e = next;
        }
    }
    return 0;
}

// Same as the bucket walk, but in insertion order.
int hash_iterate_table_entries2(hash_table *t, hash_iterate_fn fn, void *ctx) {
    for (hash_list *l = t->insertion.next; l != &t->insertion;) {
        hash_list *next = l->next;
        int r = fn(ctx, entry_of(l)->value);
        if (r != 0) {
            return r;
        }
        l = next;
    }
    return 0;
}

int hash_filter_table_entries(hash_table *t, hash_keep_fn keep, void *ctx,
                              hash_release_fn release) {
    for (uint32_t i = 0; i < t->bucket_count; i++) {
        hash_entry **slot = &t->buckets[i];
        while (*slot != nullptr) {
            if (keep(ctx, (*slot)->value) != 0) {
                slot = &(*slot)->chain;
                continue;
            }
            if (release != nullptr) {
                release((*slot)->value);
            }
            remove_entry(t, slot);
            // For example, with 65535 buckets, dropping to 32766 entries shrinks the table to
            // 32767. After a shrink the scan restarts at bucket 0, so entries already kept are
            // passed to keep again.
            if (t->entry_count < t->bucket_count / 2 && t->bucket_count > 1) {
                // Rehashing moves entries between buckets: restart the scan.
                if (hashtable_resize(t, t->bucket_count / 2) == 0) {
                    i = 0;
                    slot = &t->buckets[0];
                    continue;
                }
            }
        }
    }
    return 0;
}

void hash_destroy_table(hash_table *t, hash_destroy_release_fn release) {
    QEVFS_ASSERT(t);
    for (uint32_t i = 0; i < t->bucket_count; i++) {
        hash_entry *e = t->buckets[i];
        while (e != nullptr) {
            hash_entry *next = e->chain;
            if (release != nullptr) {
                release(t->ctx, e->value);
            } else {
                free(e->value);
            }
            free(e);
            e = next;
        }
    }
    free(t->buckets);
    free(t);
}

// Starts at 5381 and computes h*33 plus each byte, read as signed, so bytes of 0x80 and above add
// a wrapped negative value. For example, the single byte 97 gives 5381*33+97 = 177670. The result
// is masked to 31 bits.
uint32_t hash_mem(const void *data, int64_t len) {
    uint32_t h = 5381;
    const auto *p = static_cast<const signed char *>(data);
    for (int64_t i = 0; i < len; i++) {
        h = h * 33u + static_cast<uint32_t>(static_cast<int32_t>(p[i]));
    }
    return h & 0x7FFFFFFFu;
}

// Gives the same value as hash_mem over the string's bytes up to its terminator.
uint32_t key_from_str(const char *string) {
    uint32_t h = 5381;
    for (const auto *p = reinterpret_cast<const signed char *>(string); *p != 0; p++) {
        h = h * 33u + static_cast<uint32_t>(static_cast<int32_t>(*p));
    }
    return h & 0x7FFFFFFFu;
}
