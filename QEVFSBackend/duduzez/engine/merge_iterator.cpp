/*
 * Builds two kinds of cursor for reads and compactions: a chained cursor that walks the disjoint
 * files of one level one after another, and a merge that pops the entries of many cursors from a
 * heap in key order and hands out one version per key. Both are exposed through engine_iter ops
 * tables, so a merge can take any engine_iter as input, including chained cursors, and
 * merge_iterator_as_iter wraps a merge as a cursor in turn. A merge is placed on its first entry
 * when it is made. Its key, value and deletion flag may be read only while it is valid, and next
 * moves it.
 */
#include "duduzez/engine/merge_iterator.h"

#include <cstdlib>

#include "duduzez/compat/dbg_log.h"
#include "duduzez/engine/buffer.h"
#include "duduzez/engine/heap.h"
#include "duduzez/engine/key_order.h"
#include "duduzez/engine/log_msg.h"
#include "duduzez/engine/sst.h"

namespace {

// Begins with its engine_iter so the ops functions can cast the base pointer back to the whole
// cursor; files holds a reference on each entry while the cursor lives, next_position is the index
// of the next file to open, and current is the open table's cursor, null when none is open.
struct chained_iterator {
    engine_iter base;
    sst *set;
    std::vector<sst_metadata *> files;
    size_t next_position;
    engine_iter *current;
};

chained_iterator *_chain(engine_iter *it) {
    return reinterpret_cast<chained_iterator *>(it);
}

// Opens files until one has an entry (a table of no entries is skipped).
void _chain_settle(chained_iterator *c) {
    while ((c->current == nullptr || !engine_iter_valid(c->current)) &&
           c->next_position < c->files.size()) {
        engine_iter_free(c->current);
        c->current = nullptr;
        sst_metadata *f = c->files[c->next_position++];
        // A file with no table or no loader yields no cursor, so current stays null and the loop
        // moves on; every file opened here is read from its start (null key).
        if (f->table != nullptr && f->table->loader != nullptr) {
            c->current = c->set->tables->seek(f->table->loader, nullptr);
        }
    }
}

int _chain_valid(engine_iter *it) {
    chained_iterator *c = _chain(it);
    return c->current != nullptr && engine_iter_valid(c->current);
}
void _chain_next(engine_iter *it) {
    chained_iterator *c = _chain(it);
    // Only called while valid, so current is an open cursor; when this step exhausts it, settling
    // opens the next file that has an entry.
    engine_iter_next(c->current);
    _chain_settle(c);
}
const buffer *_chain_key(engine_iter *it) {
    return engine_iter_key(_chain(it)->current);
}
const buffer *_chain_value(engine_iter *it) {
    return engine_iter_value(_chain(it)->current);
}
int _chain_is_deletion(engine_iter *it) {
    return engine_iter_is_deletion(_chain(it)->current);
}
void _chain_free(engine_iter *it) {
    chained_iterator *c = _chain(it);
    engine_iter_free(c->current);
    // Drops the references taken in chained_iterator_new_seek.
    for (sst_metadata *f : c->files) {
        sst_metadata_unref(f);
    }
    delete c;
}

const engine_iter_ops g_chain_ops = {_chain_valid, _chain_next,        _chain_key,
                                     _chain_value, _chain_is_deletion, _chain_free};

// Orders heap entries by key, then lower level first, then higher seq first. Example: key k held
// at level -1 and by level-0 files with seq 7 and 5 pops as level -1, then seq 7, then seq 5; the
// result is 0 only for the same key, level and seq.
int _input_compare(void *, const void *a, const void *b) {
    const auto *x = static_cast<const merge_input *>(a);
    const auto *y = static_cast<const merge_input *>(b);
    const int c = variant_cmp(engine_iter_key(x->it), engine_iter_key(y->it));
    if (c != 0) {
        return c;
    }
    if (x->level != y->level) {
        return x->level < y->level ? -1 : 1;
    }
    if (x->seq != y->seq) {
        return x->seq > y->seq ? -1 : 1;
    }
    return 0;
}

}  // namespace

engine_iter *chained_iterator_new_seek(sst *set, const std::vector<sst_metadata *> &files,
                                       const buffer *key) {
    if (files.empty()) {
        return nullptr;
    }
    // next_position starts at 1 because the first file is opened just below with the sought key.
    auto *c = new chained_iterator{{&g_chain_ops}, set, files, 1, nullptr};
    for (sst_metadata *f : c->files) {
        sst_metadata_ref(f);
    }
    sst_metadata *first = c->files[0];
    if (first->table != nullptr && first->table->loader != nullptr) {
        c->current = set->tables->seek(first->table->loader, key);
    }
    // If the first file has nothing at or after key, settling goes on to the later files from
    // their start.
    _chain_settle(c);
    return &c->base;
}

engine_iter *chained_iterator_new(sst *set, const std::vector<sst_metadata *> &files) {
    return chained_iterator_new_seek(set, files, nullptr);
}

merge_iterator *merge_iterator_new(std::vector<merge_input> inputs, uint32_t skip_deletions,
                                   engine_drop_fn drop_cb, void *drop_arg) {
    auto *m = new merge_iterator{};
    m->inputs = std::move(inputs);
    // The heap holds pointers into m->inputs, so that vector must not change size after this
    // point.
    m->h = heap_new(static_cast<uint32_t>(m->inputs.size()), _input_compare, nullptr);
    m->last_key = buffer_new_small(64);
    m->skip_deletions = skip_deletions;
    m->drop_cb = drop_cb;
    m->drop_arg = drop_arg;
    // Inputs that are null or already exhausted never enter the heap but stay in the vector, so
    // they are still freed with the merge.
    for (merge_input &in : m->inputs) {
        if (in.it != nullptr && engine_iter_valid(in.it)) {
            heap_insert(m->h, &in);
        }
    }
    // With current null, next only pops, which places the merge on its first entry.
    merge_iterator_next(m);
    return m;
}

int merge_iterator_valid(const merge_iterator *m) {
    return m->current != nullptr;
}

void merge_iterator_next(merge_iterator *m) {
    merge_input *in = m->current;
    m->current = nullptr;
    for (;;) {
        // The input handed out or passed over last is advanced and put back only now, so each
        // input is in the heap at most once.
        if (in != nullptr) {
            engine_iter_next(in->it);
            if (engine_iter_valid(in->it)) {
                heap_insert(m->h, in);
            }
        }
        void *top = nullptr;
        if (!heap_pop(m->h, &top)) {
            return;
        }
        in = static_cast<merge_input *>(top);
        const buffer *key = engine_iter_key(in->it);
        // last_key is the key popped last, whether handed out or hidden as a deletion, so an equal
        // key here is an older version.
        if (m->has_last && variant_cmp(key, m->last_key) == 0) {
            // The pop order hands out the newest version of a key first.
            m->dropped++;
            if (m->drop_cb != nullptr) {
                m->drop_cb(m->drop_arg, key, engine_iter_value(in->it));
            }
            continue;
        }
        buffer_clear(m->last_key);
        buffer_putnstr(m->last_key, key->mem, key->length);
        m->has_last = 1;
        // The key is recorded before this skip, so older versions of a deleted key are dropped
        // too: a level -1 marker for k and a level-1 value for k give no entry for k.
        if (m->skip_deletions && engine_iter_is_deletion(in->it)) {
            continue;
        }
        m->current = in;
        return;
    }
}

const buffer *merge_iterator_key(const merge_iterator *m) {
    return engine_iter_key(m->current->it);
}
const buffer *merge_iterator_value(const merge_iterator *m) {
    return engine_iter_value(m->current->it);
}
int merge_iterator_opt(const merge_iterator *m) {
    return engine_iter_is_deletion(m->current->it);
}

void merge_iterator_free(merge_iterator *m) {
    if (m == nullptr) {
        return;
    }
    // Frees every input's cursor, including those that never entered the heap.
    for (merge_input &in : m->inputs) {
        engine_iter_free(in.it);
    }
    heap_free(m->h);
    buffer_free(m->last_key);
    delete m;
}

namespace {

// Adapts a merge to the engine_iter interface; _merge_free frees the wrapped merge and then this
// wrapper.
struct merge_cursor {
    engine_iter base;
    merge_iterator *m;
};

merge_iterator *_merge_of(engine_iter *it) {
    return reinterpret_cast<merge_cursor *>(it)->m;
}
int _merge_valid(engine_iter *it) {
    return merge_iterator_valid(_merge_of(it));
}
void _merge_next(engine_iter *it) {
    merge_iterator_next(_merge_of(it));
}
const buffer *_merge_key(engine_iter *it) {
    return merge_iterator_key(_merge_of(it));
}
const buffer *_merge_value(engine_iter *it) {
    return merge_iterator_value(_merge_of(it));
}
int _merge_is_deletion(engine_iter *it) {
    return merge_iterator_opt(_merge_of(it));
}
void _merge_free(engine_iter *it) {
    merge_iterator_free(_merge_of(it));
    delete reinterpret_cast<merge_cursor *>(it);
}
const engine_iter_ops g_merge_cursor_ops = {_merge_valid, _merge_next,        _merge_key,
                                            _merge_value, _merge_is_deletion, _merge_free};

}  // namespace

engine_iter *merge_iterator_as_iter(merge_iterator *m) {
    return &(new merge_cursor{{&g_merge_cursor_ops}, m})->base;
}
