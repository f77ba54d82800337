// The table set's access to the engine's own sorted tables (sst_loader.h,
// sst_builder.h).
#include <cerrno>

#include "duduzez/engine/buffer.h"
#include "duduzez/engine/dbio.h"
#include "duduzez/engine/engine_iter.h"
#include "duduzez/engine/sst.h"
#include "duduzez/engine/sst_builder.h"
#include "duduzez/engine/sst_loader.h"

namespace {

// The engine_iter sits first, so the pointer handed to the ops is also the cursor's address, and
// the ops cast it back to reach the loader's iterator.
struct table_cursor {
    engine_iter base;
    sst_iterator *it;
};

sst_iterator *_it(engine_iter *i) {
    return reinterpret_cast<table_cursor *>(i)->it;
}

// The entries are positional, in the order engine_iter_ops declares them; the deletion test maps
// type 1 to 1 and every other type to 0.
const engine_iter_ops g_table_cursor_ops = {
    [](engine_iter *i) { return sst_loader_iterator_valid(_it(i)); },
    [](engine_iter *i) { sst_loader_iterator_next(_it(i)); },
    [](engine_iter *i) -> const buffer * { return _it(i)->key; },
    [](engine_iter *i) -> const buffer * { return _it(i)->value; },
    [](engine_iter *i) { return _it(i)->type == 1 ? 1 : 0; },
    [](engine_iter *i) {
        // The loader's iterator is freed before the cursor that holds it; the table's bytes stay
        // with the loader.
        sst_loader_iterator_free(_it(i));
        delete reinterpret_cast<table_cursor *>(i);
    },
};

int _open(sst *set, sst_metadata *meta, const char *name) {
    // errno is cleared first so that a NULL loader with errno left at 0 still reports a failure,
    // as EBADMSG.
    errno = 0;
    sst_loader *loader = sst_loader_new(set->cache, set->driver, set->back_stream, name,
                                        meta->level, meta->number, meta->seq);
    if (loader == nullptr) {
        return errno != 0 ? errno : EBADMSG;
    }
    meta->table->loader = loader;
    // Only a metadata size of 0 is filled in, with the mapped table's size; a nonzero size is kept
    // as given.
    if (meta->size == 0) {
        meta->size = loader->map_size;
    }
    return 0;
}

void _close(void *loader) {
    sst_loader_free(static_cast<sst_loader *>(loader));
}

int _get(void *loader, const buffer *key, buffer *value, int *deleted) {
    uint32_t type = 0;
    const int found = sst_loader_get(static_cast<sst_loader *>(loader), key, value, &type);
    *deleted = found && type == 1;
    return found;
}

engine_iter *_seek(void *loader, const buffer *key) {
    // A cursor is made even when the seek finds nothing; it is then an invalid cursor, not NULL.
    return &(new table_cursor{{&g_table_cursor_ops},
                              sst_loader_iterator_seek(static_cast<sst_loader *>(loader), key)})
                ->base;
}

void *_builder_new(dbio *file) {
    return sst_builder_new(file);
}

int _builder_add(void *builder, const buffer *key, const buffer *value, int deleted) {
    return sst_builder_add(static_cast<sst_builder *>(builder), key, value, deleted);
}

int _builder_finish(void *builder, uint64_t *data_size) {
    auto *b = static_cast<sst_builder *>(builder);
    *data_size = b->tail != nullptr ? b->tail_start : b->offset;
    return sst_builder_flush(b);
}

void _builder_free(void *builder) {
    sst_builder_free(static_cast<sst_builder *>(builder));
}

}  // namespace

const sst_table_ops g_sst_default_tables = {
    _open, _close, _get, _seek, _builder_new, _builder_add, _builder_finish, _builder_free};
