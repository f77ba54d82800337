/*
 * Implements the pointer array from vector.h. The record comes from calloc, and its items array
 * grows by realloc, starting at 10 slots and doubling when full. Each allocation goes through
 * ENGINE_CHECK_ALLOC. The items themselves are never freed here.
 */
#include "duduzez/engine/vector.h"

#include <cstdlib>
#include <cstring>

#include "duduzez/engine/log_msg.h"

namespace {

constexpr uint64_t kFirstCapacity = 10;

}  // namespace

vector *vector_new() {
    return static_cast<vector *>(ENGINE_CHECK_ALLOC(std::calloc(1, sizeof(vector))));
}

void vector_add(vector *v, void *item) {
    if (v->count == v->capacity) {
        // Capacities go 10, 20, 40 and so on; growth happens only when count reaches capacity, so
        // the slot written below is always inside the array.
        const uint64_t capacity = v->capacity == 0 ? kFirstCapacity : v->capacity * 2;
        v->items = static_cast<void **>(
            ENGINE_CHECK_ALLOC(std::realloc(v->items, capacity * sizeof(void *))));
        v->capacity = capacity;
    }
    v->items[v->count++] = item;
}

void *vector_get(const vector *v, uint64_t index) {
    return index < v->count ? v->items[index] : nullptr;
}

void vector_set(vector *v, uint64_t index, void *item) {
    if (index < v->count) {
        v->items[index] = item;
    }
}

void *vector_erase(vector *v, uint64_t index) {
    if (index >= v->count) {
        return nullptr;
    }
    void *item = v->items[index];
    // Moves count - index - 1 slots: erasing index 1 of 4 moves items 2 and 3 down one slot, and
    // erasing the last item moves none.
    std::memmove(&v->items[index], &v->items[index + 1], (v->count - index - 1) * sizeof(void *));
    --v->count;
    return item;
}

uint64_t vector_count(const vector *v) {
    return v->count;
}

void vector_clear(vector *v) {
    v->count = 0;
}

void **vector_release(vector *v) {
    void **items = v->items;
    // The vector gets a new array, so the caller's array and the vector never share storage and
    // the vector stays usable.
    v->items =
        static_cast<void **>(ENGINE_CHECK_ALLOC(std::calloc(kFirstCapacity, sizeof(void *))));
    v->capacity = kFirstCapacity;
    v->count = 0;
    return items;
}

void vector_free(vector *v) {
    if (v == nullptr) {
        return;
    }
    std::free(v->items);
    std::free(v);
}
