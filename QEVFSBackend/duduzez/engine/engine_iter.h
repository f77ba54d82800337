// One ordered cursor over key/value entries, whatever stands behind it: a
// table file, a memtable's skip list, or a chain of table files. The merge of
// many such cursors (merge_iterator.h) sees only this function table.
//
// Contract: keys come in strictly ascending engine order (key_order.h); an
// entry is a stored value or a deletion marker (value empty). The key and
// value buffers belong to the cursor and stay valid until the next step.
#pragma once

#include <cstdint>

struct buffer;
struct engine_iter;

struct engine_iter_ops {
    int (*valid)(engine_iter *it);
    void (*next)(engine_iter *it);
    const buffer *(*key)(engine_iter *it);
    const buffer *(*value)(engine_iter *it);
    // 1 for a deletion marker.
    int (*is_deletion)(engine_iter *it);
    void (*free)(engine_iter *it);
};

struct engine_iter {
    const engine_iter_ops *ops;
};

inline int engine_iter_valid(engine_iter *it) {
    return it->ops->valid(it);
}
inline void engine_iter_next(engine_iter *it) {
    it->ops->next(it);
}
inline const buffer *engine_iter_key(engine_iter *it) {
    return it->ops->key(it);
}
inline const buffer *engine_iter_value(engine_iter *it) {
    return it->ops->value(it);
}
inline int engine_iter_is_deletion(engine_iter *it) {
    return it->ops->is_deletion(it);
}
inline void engine_iter_free(engine_iter *it) {
    if (it != nullptr) {
        it->ops->free(it);
    }
}
