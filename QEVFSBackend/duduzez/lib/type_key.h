// A map from (type, id) pairs to caller-owned pointers, kept in a hash table
// named "type-key" keyed by (type << 32) | id. Entries are owned by the map;
// the values are not. No lock: each map is used from one mount-loop thread.
#pragma once

#include <cstdint>

struct hash_table;

struct type_key {
    hash_table *table;
};

struct type_key_entry {
    uint64_t key;
    void *value;
};

using type_key_fn = int (*)(void *argument, uint64_t key, void *value);

// A new empty map; NULL when memory runs out.
type_key *type_key_new();
type_key *type_key_create();
// Frees every entry, the table and the map; NULL ignored.
void type_key_free(type_key *map);
// Replaces the value of an existing entry (0) or inserts one: 0, ENOMEM, or the
// table's insert error (the new entry is freed then).
int type_key_set(type_key *map, uint32_t type, uint32_t id, void *value);
// The value, or NULL when absent.
void *type_key_get(type_key *map, uint32_t type, uint32_t id);
// Removes and frees the entry: 0, or the table's "absent" code (126).
int type_key_del(type_key *map, uint32_t type, uint32_t id);
// Calls fn(argument, key, value) for every entry until fn returns non-zero,
// which is returned; 0 otherwise.
int type_key_for_each(type_key *map, type_key_fn fn, void *argument);

// Table callbacks: keys are equal (0) or not (1); the hash is the low 32 bits
// of the key, so entries of one id share a bucket whatever their type.
int32_t type_key_compare(void *ctx, const void *entry, const void *key);
uint32_t type_key_hash(const void *key);
void type_key_free_entry(void *ctx, void *entry);

// The process-wide map: made when absent (0 or ENOMEM), freed, looked up.
int type_key_init();
void type_key_fini();
type_key *type_key_default();
