// A binary min-heap of pointers with a fixed capacity and a comparison
// callback. The comparison may have side effects (the merge comparator marks
// shadowed entries), so the pairs compared follow one fixed scheme: an insert
// moves the item up while compare(parent, item) > 0; a pop moves the last item
// down from the root, choosing the left child when compare(left, item) < 0 and
// then the right child when compare(right, chosen) < 0; equal items stay.
#pragma once

#include <cstdint>

using heap_compare_fn = int (*)(void *context, const void *a, const void *b);

struct heap {
    void **items;
    uint32_t capacity;
    uint32_t count;
    heap_compare_fn compare;
    void *context;
};

heap *heap_new(uint32_t capacity, heap_compare_fn compare, void *context);
// 0 when full (nothing changes), else 1.
int heap_insert(heap *h, void *item);
// 0 when empty, else 1 with the smallest item in *out.
int heap_pop(heap *h, void **out);
void heap_free(heap *h);
