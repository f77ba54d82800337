/*
 * Implements the (type, id) map on the generic hash table, whose compare, hash and entry-free
 * callbacks are the functions defined here. Each entry is a malloc'd key/value record stored in
 * the table; set looks it up first and overwrites in place, so a key never gets two entries. Del
 * and free release entries with free(), never the values. For_each packs the caller's callback
 * into a context so the table's two-argument iterator can reach it. A process-wide default map is
 * made by init and dropped by fini, and default returns NULL outside that span.
 */
#include "duduzez/lib/type_key.h"

#include <cerrno>
#include <cstdlib>

#include "lib/hash_table.h"

namespace {

type_key *g_default_type_key = nullptr;

inline uint64_t make_key(uint32_t type, uint32_t id) {
    // Example: type 2, id 5 gives 0x0000000200000005; the id fills the low 32 bits unshifted and
    // the type the high 32.
    return (static_cast<uint64_t>(type) << 32) | id;
}

struct for_each_context {
    type_key_fn fn;
    void *argument;
};

// Forwards fn's result to the table's walk unchanged, so the caller's stop value reaches
// type_key_for_each's return.
int type_key_iterate(void *ctx, void *value) {
    auto *context = static_cast<for_each_context *>(ctx);
    auto *entry = static_cast<type_key_entry *>(value);
    return context->fn(context->argument, entry->key, entry->value);
}

}  // namespace

// The table needs only equality here, so 1 just means "different", not an ordering.
int32_t type_key_compare(void *, const void *entry, const void *key) {
    return static_cast<const type_key_entry *>(entry)->key == *static_cast<const uint64_t *>(key)
               ? 0
               : 1;
}

uint32_t type_key_hash(const void *key) {
    return static_cast<uint32_t>(*static_cast<const uint64_t *>(key));
}

void type_key_free_entry(void *, void *entry) {
    std::free(entry);
}

type_key *type_key_new() {
    auto *map = static_cast<type_key *>(std::calloc(1, sizeof(type_key)));
    if (map == nullptr) {
        return nullptr;
    }
    map->table = hash_create_table(0, type_key_compare, type_key_hash, "type-key", nullptr);
    // On table failure the half-made map is freed, so the caller sees only NULL.
    if (map->table == nullptr) {
        std::free(map);
        return nullptr;
    }
    return map;
}

type_key *type_key_create() {
    return type_key_new();
}

void type_key_free(type_key *map) {
    if (map == nullptr) {
        return;
    }
    if (map->table != nullptr) {
        hash_destroy_table(map->table, type_key_free_entry);
    }
    std::free(map);
}

int type_key_set(type_key *map, uint32_t type, uint32_t id, void *value) {
    const uint64_t key = make_key(type, id);
    auto *existing = static_cast<type_key_entry *>(hash_table_find(map->table, &key));
    // An existing key only has its pointer swapped; the old value is not freed because the map
    // does not own values.
    if (existing != nullptr) {
        existing->value = value;
        return 0;
    }
    // Entries are released with free() by the table's own remove and destroy.
    auto *entry = static_cast<type_key_entry *>(std::malloc(sizeof(type_key_entry)));
    if (entry == nullptr) {
        return ENOMEM;
    }
    entry->key = key;
    entry->value = value;
    // The key pointer given to the table is the entry's own field, so it lives exactly as long as
    // the entry.
    const int ret = hash_table_insert(map->table, entry, &entry->key, 0);
    if (ret != 0) {
        std::free(entry);
    }
    return ret;
}

void *type_key_get(type_key *map, uint32_t type, uint32_t id) {
    const uint64_t key = make_key(type, id);
    auto *entry = static_cast<type_key_entry *>(hash_table_find(map->table, &key));
    return entry == nullptr ? nullptr : entry->value;
}

int type_key_del(type_key *map, uint32_t type, uint32_t id) {
    const uint64_t key = make_key(type, id);
    void *entry = nullptr;
    const int ret = hash_table_remove(map->table, &key, &entry);
    // The entry pointer is filled only on a successful remove, so it is freed only then.
    if (ret == 0) {
        std::free(entry);
    }
    return ret;
}

int type_key_for_each(type_key *map, type_key_fn fn, void *argument) {
    for_each_context context{fn, argument};
    return hash_iterate_table_entries(map->table, type_key_iterate, &context);
}

int type_key_init() {
    // A repeated init keeps the current map and returns 0.
    if (g_default_type_key == nullptr) {
        g_default_type_key = type_key_new();
        if (g_default_type_key == nullptr) {
            return ENOMEM;
        }
    }
    return 0;
}

void type_key_fini() {
    type_key_free(g_default_type_key);
    // Resetting to NULL lets a later init build a fresh map.
    g_default_type_key = nullptr;
}

type_key *type_key_default() {
    return g_default_type_key;
}
