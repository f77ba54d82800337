/*
 * Wraps any chunk-store implementation behind one handle that pairs an ops table with a private
 * pointer. Each dispatcher checks the handle and forwards its arguments unchanged to the matching
 * slot, so all results come from the implementation. stream_free releases only the handle.
 */
#include "duduzez/stream/stream.h"

#include <cerrno>

#include "duduzez/compat/xmalloc.h"

int stream_init(stream **out, const stream_ops *ops, void *priv) {
    if (out == nullptr || ops == nullptr) {
        return EINVAL;
    }
    // The memory is zero-filled, so a stream never holds garbage; only priv and ops are then set.
    auto *s = static_cast<stream *>(xcalloc(1, sizeof(stream)));
    if (s == nullptr) {
        return ENOMEM;
    }
    s->priv = priv;
    s->ops = ops;
    *out = s;
    return 0;
}

void stream_free(stream *s) {
    xfree(s);
}

int stream_write(stream *s, const void *buffer, uint64_t *position, uint32_t length) {
    // Only the handle and table are checked. Slots 0 to 8 are called without a null test, so every
    // ops table must fill them.
    if (s == nullptr || s->ops == nullptr) {
        return EINVAL;
    }
    return s->ops->write(s, buffer, position, length);
}

int stream_read(stream *s, void *buffer, uint64_t position, uint32_t length) {
    if (s == nullptr || s->ops == nullptr) {
        return EINVAL;
    }
    return s->ops->read(s, buffer, position, length);
}

int stream_alloc_chunk(stream *s, uint32_t *chunk) {
    if (s == nullptr || s->ops == nullptr) {
        return EINVAL;
    }
    return s->ops->alloc_chunk(s, chunk);
}

int stream_free_chunk(stream *s, uint32_t chunk) {
    if (s == nullptr || s->ops == nullptr) {
        return EINVAL;
    }
    return s->ops->free_chunk(s, chunk);
}

int stream_write_chunk(stream *s, uint32_t chunk, uint64_t offset, uint32_t length,
                       const void *buffer, uint32_t hint) {
    if (s == nullptr || s->ops == nullptr) {
        return EINVAL;
    }
    return s->ops->write_chunk(s, chunk, offset, length, buffer, hint);
}

int stream_read_chunk(stream *s, uint32_t chunk, uint64_t offset, uint32_t length, void *buffer,
                      uint32_t hint) {
    if (s == nullptr || s->ops == nullptr) {
        return EINVAL;
    }
    return s->ops->read_chunk(s, chunk, offset, length, buffer, hint);
}

int stream_get_stats(stream *s, uint64_t *total, uint64_t *used, uint64_t *free) {
    if (s == nullptr || s->ops == nullptr) {
        return EINVAL;
    }
    return s->ops->get_stats(s, total, used, free);
}

int stream_is_ready(stream *s) {
    // These two return a value, not an error code, so a missing stream reads as "not ready" and as
    // epoch 0.
    if (s == nullptr || s->ops == nullptr) {
        return 0;
    }
    return s->ops->is_ready(s);
}

int stream_get_epoch(stream *s) {
    if (s == nullptr || s->ops == nullptr) {
        return 0;
    }
    return s->ops->get_epoch(s);
}

int stream_chunk_used(stream *s, uint32_t chunk, int *used) {
    // The out pointer is checked here, so implementations of slot 9 can write through it directly.
    if (s == nullptr || s->ops == nullptr || used == nullptr) {
        return EINVAL;
    }
    // Slot 9 is the only optional slot.
    if (s->ops->chunk_used == nullptr) {
        return EOPNOTSUPP;
    }
    return s->ops->chunk_used(s, chunk, used);
}
