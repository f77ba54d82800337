// Chained hash table of caller-owned values, looked up through the caller's
// key and compare callbacks; also keeps its entries in insertion order. No lock
// of its own: callers serialise access.
#pragma once

#include <cstdint>

using hash_compare_fn = int32_t (*)(void *ctx, const void *value, const void *key);
using hash_key_fn = uint32_t (*)(const void *key);
using hash_iterate_fn = int (*)(void *ctx, void *value);
using hash_keep_fn = int (*)(void *ctx, void *value);
using hash_release_fn = void (*)(void *value);
using hash_destroy_release_fn = void (*)(void *ctx, void *value);

struct hash_entry;

struct hash_list {
    hash_list *next;
    hash_list *prev;
};

struct hash_table {
    char name[256];
    uint32_t kind;
    uint32_t bucket_count;
    uint32_t entry_count;
    hash_entry **buckets;
    hash_list insertion;
    hash_compare_fn compare;
    hash_key_fn key_hash;
    void *ctx;
};

inline constexpr uint32_t HASH_INITIAL_BUCKETS = 65535;

hash_table *hash_create_table(uint32_t kind, hash_compare_fn compare, hash_key_fn key_hash,
                              const char *name, void *ctx);
void *hash_table_find(hash_table *table, const void *key);
// EEXIST when the key is present and replace is 0; with replace the old value
// is freed. The table doubles when entries reach the bucket count.
int hash_table_insert(hash_table *table, void *value, const void *key, int replace);
// 126 when the key is absent.
int hash_table_remove(hash_table *table, const void *key, void **out_value);
int hash_iterate_table_entries(hash_table *table, hash_iterate_fn fn, void *ctx);
int hash_iterate_table_entries2(hash_table *table, hash_iterate_fn fn, void *ctx);
int hash_filter_table_entries(hash_table *table, hash_keep_fn keep, void *ctx,
                              hash_release_fn release);
void hash_destroy_table(hash_table *table, hash_destroy_release_fn release);
int hashtable_resize(hash_table *table, uint32_t bucket_count);

uint32_t hash_mem(const void *data, int64_t len);
uint32_t key_from_str(const char *string);
