// A growable array of pointers. The vector never owns its items.
#pragma once

#include <cstdint>

struct vector {
    void **items;
    uint64_t capacity;
    uint64_t count;
};

// Empty, without storage.
vector *vector_new();
// The first add makes room for 10 items; a full vector doubles.
void vector_add(vector *v, void *item);
// NULL past the count.
void *vector_get(const vector *v, uint64_t index);
// Writes only inside the count.
void vector_set(vector *v, uint64_t index, void *item);
// Removes item index, moving the later ones down, and returns it; NULL past
// the count.
void *vector_erase(vector *v, uint64_t index);
uint64_t vector_count(const vector *v);
// Count 0; the storage is kept.
void vector_clear(vector *v);
// Hands the item array (count items) to the caller, who frees it with free;
// the vector gets a fresh empty array of 10.
void **vector_release(vector *v);
// Frees the array and the record, not the items.
void vector_free(vector *v);
