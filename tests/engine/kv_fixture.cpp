/*
 * Engine-test fixture pieces. A cursor copies a model map into a vector and refills its key and
 * value buffers as it moves. StreamImage reopens an image file as a block device on each run and
 * drives it inside one mount-loop task. Because StreamImage keeps the sparse file and the loop
 * across runs, a later run(false, ...) opens what an earlier run wrote. The scan and level checks
 * read the table set back through the engine's chained and merge iterators.
 */
#include "engine/kv_fixture.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "block_device.h"
#include "duduzez/engine/buffer.h"
#include "duduzez/engine/key_order.h"
#include "duduzez/engine/merge_iterator.h"
#include "duduzez/file_stream/file_stream.h"
#include "duduzez/stream/stream.h"

namespace engine_test {
namespace {

// base must stay first, since _mi casts engine_iter pointers back to map_iter.
struct map_iter {
    engine_iter base;
    std::vector<std::pair<std::string, std::optional<std::string>>> entries;
    size_t pos;
    buffer *key;
    buffer *value;
};

map_iter *_mi(engine_iter *i) {
    return reinterpret_cast<map_iter *>(i);
}
void _mi_load(map_iter *m) {
    if (m->pos < m->entries.size()) {
        buffer_clear(m->key);
        buffer_putnstr(m->key, m->entries[m->pos].first.data(), m->entries[m->pos].first.size());
        buffer_clear(m->value);
        // A deletion marker leaves the value buffer empty.
        if (m->entries[m->pos].second) {
            buffer_putnstr(m->value, m->entries[m->pos].second->data(),
                           m->entries[m->pos].second->size());
        }
    }
}
// The order follows engine_iter_ops: valid, next, key, value, is-deletion, free; is-deletion
// returns 1 for a nullopt value.
const engine_iter_ops g_map_iter_ops = {
    [](engine_iter *i) { return _mi(i)->pos < _mi(i)->entries.size() ? 1 : 0; },
    [](engine_iter *i) {
        _mi(i)->pos++;
        _mi_load(_mi(i));
    },
    [](engine_iter *i) -> const buffer * { return _mi(i)->key; },
    [](engine_iter *i) -> const buffer * { return _mi(i)->value; },
    [](engine_iter *i) { return _mi(i)->entries[_mi(i)->pos].second ? 0 : 1; },
    [](engine_iter *i) {
        buffer_free(_mi(i)->key);
        buffer_free(_mi(i)->value);
        delete _mi(i);
    },
};

}  // namespace

engine_iter *map_iter_new(const model &entries) {
    auto *m = new map_iter{
        {&g_map_iter_ops}, {entries.begin(), entries.end()}, 0, buffer_new(0), buffer_new(0)};
    _mi_load(m);
    return &m->base;
}

std::string str(const buffer *b) {
    // A buffer that never held data has null mem and reads as "".
    return std::string(b->mem == nullptr ? "" : b->mem, b->length);
}

StreamImage::StreamImage(uint64_t size) : size_(size) {
    path_ = qevfs_test::make_sparse_file(dir_.file("image"), size);
}

StreamImage::~StreamImage() {
    // The loop is released in the destructor body, before any member (wrap_ and the temp dir
    // included) is destroyed.
    loop_.reset();
}

void StreamImage::run(bool format, const std::function<void(stream *)> &body) {
    qevfs_block_device *dev = nullptr;
    // A new device is opened on each run; the wrapper may replace it, and the returned device is
    // the one that gets closed.
    ASSERT_EQ(0, qevfs_block_device_open_file(path_.c_str(), 0, 4096, &dev));
    if (wrap_) {
        dev = wrap_(dev);
    }
    ASSERT_EQ(0, qevfs_test::run_task(loop_.get(), [&](qevfs_mount_loop *) {
                  stream *s = nullptr;
                  if (format) {
                      ASSERT_EQ(0, stream_create_qevfs_block_device_region(&s, dev, "qevfs://image",
                                                                           0, size_));
                      uint32_t zero = 1;
                      ASSERT_EQ(0, stream_alloc_chunk(s, &zero));
                  } else {
                      ASSERT_EQ(0, stream_init_qevfs_block_device_region(&s, dev, "qevfs://image",
                                                                         0, size_));
                  }
                  body(s);
                  stream_fini_qevfs_block_device(s);
              }));
    qevfs_block_device_close(dev);
}

uint64_t used_chunks(stream *s) {
    uint64_t used = 0;
    stream_get_stats(s, nullptr, &used, nullptr);
    return used;
}

model scan_tables(sst *set) {
    sst_version *v = sst_version_get(set);
    std::vector<merge_input> inputs;
    // Each level-0 file is its own input with its own sequence number; deeper levels get one
    // chained input per non-empty level, with sequence 0.
    for (sst_metadata *f : v->files[0]) {
        inputs.push_back({chained_iterator_new_seek(set, {f}, nullptr), 0, f->seq});
    }
    for (uint32_t level = 1; level < SST_LEVELS; ++level) {
        if (!v->files[level].empty()) {
            inputs.push_back({chained_iterator_new_seek(set, v->files[level], nullptr),
                              static_cast<int32_t>(level), 0});
        }
    }
    merge_iterator *m = merge_iterator_new(std::move(inputs), 1, nullptr, nullptr);
    model out;
    for (; merge_iterator_valid(m); merge_iterator_next(m)) {
        // Values always land as strings, so the returned model never holds nullopt.
        out[str(merge_iterator_key(m))] = str(merge_iterator_value(m));
    }
    merge_iterator_free(m);
    // The version taken at the start is released only after the merge iterator is freed.
    sst_version_unref(v);
    return out;
}

bool levels_disjoint(sst *set) {
    return sst_version_check(set->current) == 0;
}

}  // namespace engine_test
