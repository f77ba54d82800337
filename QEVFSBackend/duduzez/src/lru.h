// A least-recently-used table of values with reference counts, over the hash
// table of lib/hash_table.h. DuduzEZ keeps its entry records in one per file
// system, keyed by object id: open descriptors hold references, so all
// descriptors of one object share one record, and the counts tell the last
// close and whether a removed object is still in use.
//
// Entries with references are never evicted. When the cache is full and every
// entry is referenced, adding fails with ENFILE (the table of open objects is
// full) and nothing changes.
//
// No lock: all users run in tasks of one mount loop. Results are errno values.
#pragma once

#include <cstdint>

struct hash_table;

struct lru_list {
    lru_list *next;
    lru_list *prev;
};

// Equality of a value with a key for the table: 0 when equal, else -1 or 1.
using lru_compare_fn = int (*)(const void *value, const void *key);
using lru_key_hash_fn = uint32_t (*)(const void *key);
// The key of a value (used when a value leaves the cache).
using lru_key_of_fn = const void *(*)(const void *value);
// Makes the value of a missing key for lru_load: 0 and *value, or an errno.
using lru_load_fn = int (*)(const void *key, void **value, void *ctx);
// Gives up the values of entries that left the cache: 0, or an errno.
using lru_release_fn = int (*)(void **values, uint32_t count, void *ctx);

struct lru_entry_t {
    lru_list hook;  // queue links
    lru_list *pos;  // &hook while queued
    uint32_t ref;   // references held by users
    void *value;
};

struct lru_t {
    hash_table *table;  // lru_entry_t by key, named "lru_cache"
    lru_list queue;     // most recently used first
    lru_list merge;     // entries taken out while merging, awaiting release
    uint32_t count;
    uint32_t capacity;
    uint32_t merging;
    lru_compare_fn compare;
    lru_key_of_fn key_of;
    lru_load_fn load;
    lru_release_fn release;  // may be NULL
    void *ctx;
};

// An empty cache: 0, EINVAL (capacity 0 or no compare, key_hash or key_of),
// ENOMEM.
int lru_init(lru_t **lru, uint32_t capacity, lru_compare_fn compare, lru_key_hash_fn key_hash,
             lru_key_of_fn key_of, lru_load_fn load, lru_release_fn release, void *ctx);
// Releases every value (one at a time) and frees the cache; NULL accepted. 0.
int lru_destroy(lru_t *lru);
// ENOENT (value NULL) when not cached; else moves the entry to the front, adds
// a reference and returns the value and the entry as handle. 0.
int lru_get(lru_t *lru, const void *key, void **value, lru_entry_t **handle);
// ENOENT when not cached; else moves the entry to the front and drops one
// reference. 0.
int lru_put(lru_t *lru, const void *key);
// Drops one reference of the entry.
void lru_put2(lru_entry_t *handle);
uint32_t lru_ref(const lru_entry_t *handle);
// Adds value under key with no reference, at the front. Evicts the least
// recently used unreferenced entry first when full. 0; ENFILE when full of
// referenced entries; EEXIST when the key is cached already; ENOMEM. On
// failure the value stays the caller's.
int lru_set(lru_t *lru, const void *key, void *value);
// Takes the key out of the cache and releases its value. 0 (also when not
// cached); EBUSY with the value and handle when it is referenced and nowait is
// set; without nowait it waits (1 ms task sleeps) until the references go.
int lru_del(lru_t *lru, const void *key, int nowait, void **value, lru_entry_t **handle);
// The value without touching recency or references: 0, or ENOENT.
int lru_find(lru_t *lru, const void *key, void **value);
// The cached value (moved to the front, references unchanged) or one made by
// the load callback and added as lru_set does: 0, ENOENT without a load
// callback, ENFILE, or the callback's error.
int lru_load(lru_t *lru, const void *key, void **value);
void lru_merge_start(lru_t *lru);
void lru_merge_end(lru_t *lru);
// Empties the cache whatever the references (only for tear-down).
void lru_commit(lru_t *lru);
using lru_print_fn = void (*)(const void *value);
void lru_dump(lru_t *lru, lru_print_fn print);
