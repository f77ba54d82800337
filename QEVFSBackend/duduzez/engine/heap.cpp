/*
 * Keeps pointers in an array laid out as an implicit binary tree, with the children of slot i at
 * 2i+1 and 2i+2 and the smallest item under compare at slot 0. heap_new sizes the array once;
 * inserts sift up, pops sift down, and neither one grows it.
 */
#include "duduzez/engine/heap.h"

#include <cstdlib>
#include <utility>

#include "duduzez/engine/log_msg.h"

heap *heap_new(uint32_t capacity, heap_compare_fn compare, void *context) {
    auto *h = static_cast<heap *>(std::calloc(1, sizeof(heap)));
    // A capacity of 0 still gets one slot, so calloc is never asked for zero elements; an
    // allocation failure is reported through engine_null_allocation.
    void **items = static_cast<void **>(std::calloc(capacity == 0 ? 1 : capacity, sizeof(void *)));
    if (h == nullptr || items == nullptr) {
        engine_null_allocation(__FILE__, __LINE__);
    }
    h->items = items;
    h->capacity = capacity;
    h->compare = compare;
    h->context = context;
    return h;
}

int heap_insert(heap *h, void *item) {
    if (h->count == h->capacity) {
        return 0;
    }
    uint32_t i = h->count++;
    h->items[i] = item;
    while (i > 0) {
        const uint32_t parent = (i - 1) / 2;
        if (h->compare(h->context, h->items[parent], h->items[i]) <= 0) {
            break;
        }
        std::swap(h->items[parent], h->items[i]);
        i = parent;
    }
    return 1;
}

int heap_pop(heap *h, void **out) {
    if (h->count == 0) {
        return 0;
    }
    *out = h->items[0];
    // The last item fills the root and sinks; child indices are computed in 64 bits so 2i+1 cannot
    // wrap.
    h->items[0] = h->items[--h->count];
    uint32_t i = 0;
    for (;;) {
        const uint64_t left = 2 * static_cast<uint64_t>(i) + 1;
        const uint64_t right = left + 1;
        uint32_t chosen = i;
        if (left < h->count && h->compare(h->context, h->items[left], h->items[i]) < 0) {
            chosen = static_cast<uint32_t>(left);
        }
        if (right < h->count && h->compare(h->context, h->items[right], h->items[chosen]) < 0) {
            chosen = static_cast<uint32_t>(right);
        }
        if (chosen == i) {
            break;
        }
        std::swap(h->items[i], h->items[chosen]);
        i = chosen;
    }
    return 1;
}

void heap_free(heap *h) {
    if (h == nullptr) {
        return;
    }
    std::free(h->items);
    std::free(h);
}
