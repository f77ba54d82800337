/*
 * An in-memory table format plugged into the table set's ops table. Builders append entries to a
 * buffer behind a 4-byte count placeholder, and finish writes that whole buffer at offset 0 of a
 * dbio file. _open maps such a file and parses it into a vector owned by the table as its loader.
 * _get searches that vector linearly, and _seek walks it with a fake_iter, finding the first key
 * at or after the probe only if the builder got keys in order. File-scope counters shared by all
 * builders let tests fail adds from a given call on, or fail the next finishes.
 */
#include "engine/fake_tables.h"

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "duduzez/compat/xmalloc.h"
#include "duduzez/engine/buffer.h"
#include "duduzez/engine/dbio.h"
#include "duduzez/engine/engine_iter.h"
#include "duduzez/engine/key_order.h"
#include "duduzez/engine/varint.h"

namespace engine_test {
namespace {

struct entry {
    std::string key;
    std::string value;
    int deleted;
};

struct fake_table {
    std::vector<entry> entries;
};

struct fake_builder {
    dbio *file;
    buffer *out;
    uint32_t count;
};

// g_adds counts every add call, failed ones included, and nothing here resets it.
uint64_t g_adds = 0;
uint64_t g_finishes = 0;
uint64_t g_finish_failures = 0;
int g_finish_error = 0;
uint64_t g_fail_from = 0;

// base must stay the first member, because _it casts the engine_iter pointer back to fake_iter.
struct fake_iter {
    engine_iter base;
    const fake_table *t;
    size_t pos;
    buffer *key;
    buffer *value;
};

void _load(fake_iter *it) {
    // Past the end, the buffers keep the last entry loaded.
    if (it->pos < it->t->entries.size()) {
        const entry &e = it->t->entries[it->pos];
        buffer_clear(it->key);
        buffer_putnstr(it->key, e.key.data(), e.key.size());
        buffer_clear(it->value);
        buffer_putnstr(it->value, e.value.data(), e.value.size());
    }
}

fake_iter *_it(engine_iter *i) {
    return reinterpret_cast<fake_iter *>(i);
}
int _valid(engine_iter *i) {
    return _it(i)->pos < _it(i)->t->entries.size();
}
void _next(engine_iter *i) {
    _it(i)->pos++;
    _load(_it(i));
}
const buffer *_key(engine_iter *i) {
    return _it(i)->key;
}
const buffer *_value(engine_iter *i) {
    return _it(i)->value;
}
int _is_deletion(engine_iter *i) {
    // No bounds check: call only while _valid returns 1.
    return _it(i)->t->entries[_it(i)->pos].deleted;
}
void _free(engine_iter *i) {
    buffer_free(_it(i)->key);
    buffer_free(_it(i)->value);
    delete _it(i);
}
const engine_iter_ops g_iter_ops = {_valid, _next, _key, _value, _is_deletion, _free};

int _open(sst *set, sst_metadata *meta, const char *name) {
    dbio *f = nullptr;
    int rc = dbio_probe(&f, set->driver, set->back_stream);
    if (rc != 0) {
        return rc;
    }
    rc = dbio_open(f, name, meta->number, DBIO_TAG_TABLE);
    if (rc == 0) {
        rc = dbio_map(f);
    }
    auto *t = new fake_table;
    if (rc == 0) {
        const char *p = f->map_buffer;
        const char *limit = f->map_end;
        // A file shorter than four bytes reads as zero entries.
        uint32_t count = limit - p >= 4 ? get_int32(p) : 0;
        p += 4;
        for (uint32_t i = 0; i < count && p != nullptr; ++i) {
            uint32_t kl = 0;
            uint32_t vf = 0;
            p = get_varint32(p, limit, &kl);
            // A null return from get_varint32, or a key running past the mapped end, marks the
            // file damaged and ends parsing with EBADMSG.
            if (p == nullptr || limit - p < kl) {
                p = nullptr;
                break;
            }
            entry e{std::string(p, kl), {}, 0};
            p = get_varint32(p + kl, limit, &vf);
            if (p == nullptr || (vf > 0 && static_cast<uint32_t>(limit - p) < vf - 1)) {
                p = nullptr;
                break;
            }
            // Value field 0 is a deletion and 1 is an empty value; only larger fields carry bytes.
            e.deleted = vf == 0;
            if (vf > 1) {
                e.value.assign(p, vf - 1);
                p += vf - 1;
            }
            t->entries.push_back(std::move(e));
        }
        if (p == nullptr) {
            rc = EBADMSG;
        }
        // A size already present in the metadata is kept.
        if (meta->size == 0) {
            meta->size = dbio_get_data_size(f);
        }
    }
    // Close and free run on every path after a successful probe. The parsed table is kept only
    // when rc is 0, and meta->table then owns it until _close.
    if (f->handle != nullptr) {
        dbio_close(f);
    }
    dbio_free(f);
    if (rc != 0) {
        delete t;
        return rc;
    }
    meta->table->loader = t;
    return 0;
}

void _close(void *loader) {
    delete static_cast<fake_table *>(loader);
}

int _get(void *loader, const buffer *key, buffer *value, int *deleted) {
    const auto *t = static_cast<const fake_table *>(loader);
    for (const entry &e : t->entries) {
        // Exact-match scan over all entries; value and deleted are written only on a hit.
        if (string_cmp(e.key.data(), key->mem, e.key.size(), key->length) == 0) {
            buffer_clear(value);
            buffer_putnstr(value, e.value.data(), e.value.size());
            *deleted = e.deleted;
            return 1;
        }
    }
    return 0;
}

engine_iter *_seek(void *loader, const buffer *key) {
    auto *it = new fake_iter{
        {&g_iter_ops}, static_cast<const fake_table *>(loader), 0, buffer_new(0), buffer_new(0)};
    // A null key starts at the first entry; otherwise the cursor stops at the first key not below
    // the probe.
    if (key != nullptr) {
        while (it->pos < it->t->entries.size()) {
            const entry &e = it->t->entries[it->pos];
            if (string_cmp(e.key.data(), key->mem, e.key.size(), key->length) >= 0) {
                break;
            }
            it->pos++;
        }
    }
    _load(it);
    return &it->base;
}

void *_builder_new(dbio *file) {
    auto *b = new fake_builder{file, buffer_new(0), 0};
    // Placeholder for the entry count, which finish patches in.
    buffer_putint32(b->out, 0);
    return b;
}

int _builder_add(void *builder, const buffer *key, const buffer *value, int deleted) {
    ++g_adds;
    // With n = 3, the first two adds succeed and the third and every later one returns EIO without
    // writing.
    if (g_fail_from != 0 && g_adds >= g_fail_from) {
        return EIO;
    }
    auto *b = static_cast<fake_builder *>(builder);
    buffer_putvarint32(b->out, static_cast<uint32_t>(key->length));
    buffer_putnstr(b->out, key->mem, key->length);
    buffer_putvarint32(b->out, deleted ? 0 : static_cast<uint32_t>(value->length + 1));
    if (!deleted) {
        buffer_putnstr(b->out, value->mem, value->length);
    }
    b->count++;
    return 0;
}

// A failed finish leaves the file open: the table is written whole again by
// the next try.
int _builder_finish(void *builder, uint64_t *data_size) {
    auto *b = static_cast<fake_builder *>(builder);
    // data_size is set before the injected failure, so a failed finish still reports the full
    // size.
    put_int32(b->out->mem, b->count);
    *data_size = b->out->length;
    ++g_finishes;
    if (g_finish_failures > 0) {
        --g_finish_failures;
        return g_finish_error;
    }
    // The whole buffer goes to offset 0, so a retry after a failure writes the same bytes again.
    int rc = dbio_write(b->file, b->out->mem, 0, static_cast<uint32_t>(b->out->length));
    if (rc == 0) {
        rc = dbio_set_data_size(b->file, b->out->length);
    }
    return rc != 0 ? rc : dbio_close(b->file);
}

void _builder_free(void *builder) {
    auto *b = static_cast<fake_builder *>(builder);
    buffer_free(b->out);
    delete b;
}

}  // namespace

// Positional initialisation: the order must match the fields of sst_table_ops.
const sst_table_ops g_fake_tables = {
    _open, _close, _get, _seek, _builder_new, _builder_add, _builder_finish, _builder_free};

void fake_tables_fail_add_from(uint64_t n) {
    g_fail_from = n;
}
uint64_t fake_tables_adds() {
    return g_adds;
}

void fake_tables_fail_finishes(uint64_t count, int error) {
    // The error value is returned unchanged by each of the next count finishes.
    g_finish_failures = count;
    g_finish_error = error;
}
uint64_t fake_tables_finishes() {
    return g_finishes;
}

}  // namespace engine_test
