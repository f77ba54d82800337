/*
 * Writes a sorted table to a dbio file in one pass. sst_builder_add feeds entries into a
 * prefix-compressed data block. Each time that block reaches SST_BLOCK_LIMIT, write_block appends
 * it with its trailer, builds its Bloom filter from the block's own bytes and leaves its handle
 * pending. The index entry for that block is added only on the next add, once the next key is
 * known and sst_separator can pick the boundary key; the data block is reset at that same point,
 * so its bytes and last key stay readable until then. sst_builder_flush composes everything after
 * the data blocks once, in memory, and writes it at a fixed position, so a failed write can be
 * retried.
 */
#include "duduzez/engine/sst_builder.h"

#include <cstdlib>
#include <cstring>

#include "duduzez/compat/dbg_log.h"
#include "duduzez/engine/bloom_hash.h"
#include "duduzez/engine/buffer.h"
#include "duduzez/engine/dbio.h"
#include "duduzez/engine/log_msg.h"
#include "duduzez/engine/varint.h"
#include "lib/crc32.h"
#include "lib/qevfs_assert.h"

// ---- Filters ----------------------------------------------------------------

uint32_t sst_filter_bits(uint32_t entries, uint32_t bits_per_key) {
    // The product is taken in 64 bits so a large entry count cannot wrap. The result is at least
    // 64 bits and rounded up to whole bytes: 13 entries x 10 = 130 bits becomes 136, while 3
    // entries (30 bits) get the minimum of 64.
    uint64_t bits = uint64_t{entries} * bits_per_key;
    if (bits < 64) {
        bits = 64;
    }
    return static_cast<uint32_t>((bits + 7) / 8 * 8);
}

void sst_filter_add(char *filter, uint32_t bits, const char *key, uint64_t key_length) {
    uint32_t h = hash(key, key_length, SST_BLOOM_SEED);
    // Double hashing: one hash yields all SST_BLOOM_PROBES positions, each step adding the hash
    // rotated right by 17. sst_filter_may_match must repeat exactly this sequence. bits must be
    // nonzero for the modulo, and sst_filter_bits never returns less than 64.
    const uint32_t delta = (h >> 17) | (h << 15);
    for (uint32_t j = 0; j < SST_BLOOM_PROBES; ++j) {
        const uint32_t bit = h % bits;
        // Bit i lives in byte i / 8 at position i % 8; for example, bit 21 is bit 5 of byte 2.
        filter[bit / 8] = static_cast<char>(filter[bit / 8] | (1 << (bit % 8)));
        h += delta;
    }
}

// Returns 0 as soon as one probed bit is clear, which proves the key was never added. If all
// probed bits are set, the key only may be present.
int sst_filter_may_match(const char *filter, uint64_t bits, const char *key, uint64_t key_length) {
    if (bits == 0) {
        return 1;  // no filter bits: nothing can be ruled out
    }
    uint32_t h = hash(key, key_length, SST_BLOOM_SEED);
    const uint32_t delta = (h >> 17) | (h << 15);
    for (uint32_t j = 0; j < SST_BLOOM_PROBES; ++j) {
        // bits is 64-bit here, but for any filter that sst_filter_bits sized it fits in 32 bits,
        // so h % bits picks the same bits that sst_filter_add set.
        const uint64_t bit = h % bits;
        if ((filter[bit / 8] & (1 << (bit % 8))) == 0) {
            return 0;
        }
        h += delta;
    }
    return 1;
}

bloom_builder *bloom_builder_new(uint32_t bits_per_key) {
    // calloc leaves count, capacity and offsets zero, so the first generate call allocates the
    // offsets array.
    auto *f =
        static_cast<bloom_builder *>(ENGINE_CHECK_ALLOC(std::calloc(1, sizeof(bloom_builder))));
    f->region = buffer_new(4096);
    f->bits_per_key = bits_per_key;
    return f;
}

void bloom_builder_generate(bloom_builder *f, const sst_block_builder *block) {
    // The offsets array grows by doubling from 2. Each slot records where this block's filter
    // starts in region, in the order that bloom_builder_finish writes and the loader reads.
    if (f->count == f->capacity) {
        f->capacity = f->capacity == 0 ? 2 : f->capacity * 2;
        f->offsets = static_cast<uint32_t *>(
            ENGINE_CHECK_ALLOC(std::realloc(f->offsets, f->capacity * sizeof(uint32_t))));
    }
    f->offsets[f->count++] = static_cast<uint32_t>(f->region->length);
    // The filter size depends only on the block's entry count, so each data block adds one filter.
    // For example, a 100-entry block takes 1000 bits, which is 125 bytes.
    const uint32_t bits = sst_filter_bits(block->count, f->bits_per_key);
    const uint64_t at = f->region->length;
    buffer_extend_by(f->region, bits / 8);
    // The new filter's bytes are zeroed and the length is advanced by hand, so every bit starts
    // clear. region->mem + at is taken only after the region has grown.
    std::memset(f->region->mem + at, 0, bits / 8);
    f->region->length += bits / 8;
    // Rebuild every key of the block from its shared prefix and delta; the
    // block was made by this builder, so it decodes.
    buffer *key = buffer_new(0);
    const char *p = block->data->mem;
    const char *end = p + block->data->length;
    for (uint32_t i = 0; i < block->count; ++i) {
        uint32_t shared = 0;
        uint32_t non_shared = 0;
        uint32_t field = 0;
        p = get_varint32(p, end, &shared);
        p = get_varint32(p, end, &non_shared);
        p = get_varint32(p, end, &field);
        // Truncating to shared keeps the previous key's prefix, and the non-shared bytes then
        // complete the key: after "apple", shared 4 plus "y" gives "apply".
        key->length = shared;
        buffer_putnstr(key, p, non_shared);
        // Skips the key bytes and the value (field - 1 bytes, or none for a deletion marker). Only
        // block->count entries are walked, so the restart array and trailer that flush appended
        // after them are never read as entries.
        p += non_shared + (field == 0 ? 0 : field - 1);
        sst_filter_add(f->region->mem + at, bits, key->mem, key->length);
    }
    buffer_free(key);
}

// Runs once, after the last generate call. It closes the region with one u32 offset per filter and
// then the filter count.
void bloom_builder_finish(bloom_builder *f) {
    for (uint32_t i = 0; i < f->count; ++i) {
        buffer_putint32(f->region, f->offsets[i]);
    }
    buffer_putint32(f->region, f->count);
}

void bloom_builder_free(bloom_builder *f) {
    if (f == nullptr) {
        return;
    }
    buffer_free(f->region);
    std::free(f->offsets);
    std::free(f);
}

// ---- Blocks -----------------------------------------------------------------

sst_block_builder *sst_block_builder_new(uint32_t flags, uint32_t interval) {
    auto *b = static_cast<sst_block_builder *>(
        ENGINE_CHECK_ALLOC(std::calloc(1, sizeof(sst_block_builder))));
    b->flags = flags;
    b->restart_interval = interval;
    b->last_key = buffer_new(0);
    b->data = buffer_new(4096);
    return b;
}

void sst_block_builder_add(sst_block_builder *b, const buffer *key, const buffer *value,
                           int deleted) {
    // A deletion marker carries no value bytes.
    QEVFS_ASSERT(!deleted || value == nullptr || value->length == 0);
    uint32_t shared = 0;
    bool restart = false;
    // While fewer than restart_interval entries have passed since the last forced restart, the key
    // is compressed against the previous one, and an entry that shares nothing still counts as a
    // restart. With interval 16, entries 0, 16, 32 and so on are forced restarts. With interval 1,
    // as for the index block, every entry after the first is forced, so every index entry has
    // shared 0.
    if (b->counter < b->restart_interval) {
        const uint64_t limit =
            b->last_key->length < key->length ? b->last_key->length : key->length;
        while (shared < limit && b->last_key->mem[shared] == key->mem[shared]) {
            ++shared;
        }
        restart = shared == 0;
    } else {
        // A forced restart leaves shared at 0, so the whole key is written.
        b->counter = 0;
        restart = true;
    }
    // Restart offsets are positions of entries within data; blocks flagged SST_BLOCK_NO_RESTARTS
    // keep none.
    if (restart && (b->flags & SST_BLOCK_NO_RESTARTS) == 0) {
        if (b->restart_count == b->restart_capacity) {
            b->restart_capacity = b->restart_capacity == 0 ? 2 : b->restart_capacity * 2;
            b->restarts = static_cast<uint64_t *>(ENGINE_CHECK_ALLOC(
                std::realloc(b->restarts, b->restart_capacity * sizeof(uint64_t))));
        }
        b->restarts[b->restart_count++] = b->data->length;
    }
    const uint64_t vlen = deleted || value == nullptr ? 0 : value->length;
    buffer_putvarint32(b->data, shared);
    buffer_putvarint32(b->data, static_cast<uint32_t>(key->length - shared));
    // The value field is length + 1, so an empty value (field 1) stays distinct from a deletion
    // marker (field 0). After "apple", key "apply" with value "x" is written as 4, 1, 2, "y", "x".
    buffer_putvarint32(b->data, deleted ? 0 : static_cast<uint32_t>(vlen + 1));
    buffer_putnstr(b->data, key->mem + shared, key->length - shared);
    if (vlen > 0) {
        buffer_putnstr(b->data, value->mem, vlen);
    }
    // last_key always holds the full key just added, which is the base for the next entry's shared
    // prefix.
    buffer_clear(b->last_key);
    buffer_putnstr(b->last_key, key->mem, key->length);
    b->counter++;
    b->count++;
}

uint64_t sst_block_builder_current_size(const sst_block_builder *b) {
    // Predicts the size after flush: the entries, one u32 per restart and the u32 count, without
    // the trailer.
    return b->data->length + 4 * uint64_t{b->restart_count} + 4;
}

void sst_block_builder_flush(sst_block_builder *b) {
    if ((b->flags & SST_BLOCK_NO_RESTARTS) == 0) {
        for (uint32_t i = 0; i < b->restart_count; ++i) {
            // Restart offsets are stored as u32 values after the entries, followed by their count.
            buffer_putint32(b->data, static_cast<uint32_t>(b->restarts[i]));
        }
        buffer_putint32(b->data, b->restart_count);
    }
    // flush appends to data, so it runs once per block between resets.
    b->flags |= SST_BLOCK_FINISHED;
}

void sst_block_builder_reset(sst_block_builder *b) {
    // The restarts allocation and restart_capacity are kept for reuse. Among the flags, only
    // SST_BLOCK_FINISHED is cleared.
    buffer_clear(b->data);
    buffer_clear(b->last_key);
    b->restart_count = 0;
    b->counter = 0;
    b->count = 0;
    b->flags &= ~SST_BLOCK_FINISHED;
}

void sst_block_builder_free(sst_block_builder *b) {
    if (b == nullptr) {
        return;
    }
    buffer_free(b->last_key);
    buffer_free(b->data);
    std::free(b->restarts);
    std::free(b);
}

// ---- Separator --------------------------------------------------------------

void sst_separator(const buffer *last, const buffer *next, buffer *out) {
    buffer_clear(out);
    const uint64_t shorter = last->length < next->length ? last->length : next->length;
    uint64_t d = 0;
    // d ends at the first index where the keys differ, or at the shorter length.
    while (d < shorter && last->mem[d] == next->mem[d]) {
        ++d;
    }
    for (uint64_t i = d; i < shorter; ++i) {
        const auto l = static_cast<int8_t>(last->mem[i]);
        const auto raised = static_cast<int8_t>(l + 1);
        // Bytes are compared as signed 8-bit values. l <= -2 accepts 0x80 to 0xFE, whose increment
        // stays in range. For last "ab\x90z" and next "ab\xA0", at i = 2 the raised byte 0x91 is
        // below 0xA0, so out is "ab\x91". Bytes below 0x80 never qualify, so for keys "abc" and
        // "abd" out is "abc".
        if (l <= -2 && raised < static_cast<int8_t>(next->mem[i])) {
            buffer_putnstr(out, last->mem, i);
            const char c = static_cast<char>(raised);
            buffer_putnstr(out, &c, 1);
            return;
        }
    }
    buffer_putnstr(out, last->mem, last->length);
}

// ---- Table builder ----------------------------------------------------------

namespace {

// Finishes `block`, adds its trailer and appends it; on success the pending
// handle names it and (for a data block) its filter is made.
int write_block(sst_builder *b, sst_block_builder *block, bool data_block) {
    // SST_NOTHING_UNWRITTEN means no entry arrived since the last data block was written, or none
    // at all, so nothing is written. The pending handle and the index flag stay as they were.
    if (data_block && (b->flags & SST_NOTHING_UNWRITTEN) != 0) {
        return 0;
    }
    sst_block_builder_flush(block);
    // The CRC covers the entries, the restart array and the restart count: every byte that comes
    // before the trailer.
    const uint32_t crc = crc32_extend(0, block->data->mem, block->data->length);
    buffer_putint32(block->data, 0);
    buffer_putint32(block->data, crc);
    // The size includes the 8-byte trailer, as the handle and the index expect.
    const uint64_t size = block->data->length;
    // During the finish, b->tail collects the bytes in memory; otherwise they go straight to the
    // file. If the file append fails, the offset, handle and flags stay unchanged.
    if (b->tail != nullptr) {
        buffer_putnstr(b->tail, block->data->mem, size);
    } else {
        const int err = dbio_append(b->file, dbio_piece{block->data->mem, size});
        if (err != 0) {
            return err;
        }
    }
    if (data_block) {
        buffer_clear(b->handle);
        // The handle is a varint64 offset plus a varint64 size. It becomes the index entry's value
        // on the next add or at the finish.
        buffer_putvarint64(b->handle, b->offset);
        buffer_putvarint64(b->handle, size);
        // The filter is built now, while the block's entries are intact. The block is reset only
        // at the next add (SST_RESET_DATA), which also keeps data->last_key for the final index
        // entry.
        bloom_builder_generate(b->filters, block);
        b->blocks++;
        b->flags |= SST_PENDING_INDEX | SST_RESET_DATA | SST_NOTHING_UNWRITTEN;
    }
    // The offset advances for the index block too, so it always equals the total number of bytes
    // appended to the file or the tail.
    b->offset += size;
    return 0;
}

int append_bytes(sst_builder *b, const void *bytes, uint64_t length) {
    // Appending to the tail buffer reports no error, so the offset always advances. For the file,
    // it advances only on success.
    if (b->tail != nullptr) {
        buffer_putnstr(b->tail, bytes, length);
        b->offset += length;
        return 0;
    }
    const int err = dbio_append(b->file, dbio_piece{bytes, length});
    if (err == 0) {
        b->offset += length;
    }
    return err;
}

}  // namespace

sst_builder *sst_builder_new(dbio *file) {
    auto *b = static_cast<sst_builder *>(ENGINE_CHECK_ALLOC(std::calloc(1, sizeof(sst_builder))));
    b->file = file;
    // Starting with SST_NOTHING_UNWRITTEN keeps a table that never gets an entry from writing an
    // empty data block.
    b->flags = SST_NOTHING_UNWRITTEN;
    b->filters = bloom_builder_new(SST_BITS_PER_KEY);
    b->last_key = buffer_new(0);
    b->handle = buffer_new(0);
    // The data block records restarts every SST_RESTART_INTERVAL entries. The index block uses
    // interval 1 and has no restart array.
    b->data = sst_block_builder_new(1, SST_RESTART_INTERVAL);
    b->index = sst_block_builder_new(SST_BLOCK_NO_RESTARTS, 1);
    return b;
}

int sst_builder_add(sst_builder *b, const buffer *key, const buffer *value, int deleted) {
    QEVFS_ASSERT(!deleted || value == nullptr || value->length == 0);
    // Cleared first, so a later write_block, here or at the finish, sees that the current block
    // has content.
    b->flags &= ~SST_NOTHING_UNWRITTEN;
    // Deferred reset of the block that was written last.
    if ((b->flags & SST_RESET_DATA) != 0) {
        sst_block_builder_reset(b->data);
        b->flags &= ~SST_RESET_DATA;
    }
    // The previous block's index entry is placed now. Its key is the separator between that
    // block's last key and this key, and its value is the handle that write_block left. Index
    // entries therefore follow block order, and each is added before the next write replaces
    // b->handle.
    if ((b->flags & SST_PENDING_INDEX) != 0) {
        buffer *separator = buffer_new(0);
        sst_separator(b->last_key, key, separator);
        sst_block_builder_add(b->index, separator, b->handle, 0);
        buffer_free(separator);
        b->flags &= ~SST_PENDING_INDEX;
    }
    sst_block_builder_add(b->data, key, value, deleted);
    b->entries++;
    b->key_bytes += key->length;
    b->value_bytes += deleted || value == nullptr ? 0 : value->length;
    // The size is checked after the add, so a block can pass the limit by its last entry.
    if (sst_block_builder_current_size(b->data) >= SST_BLOCK_LIMIT) {
        // b->last_key is set only here, to the last key of the block about to be written, for the
        // separator on the next add.
        buffer_clear(b->last_key);
        buffer_putnstr(b->last_key, key->mem, key->length);
        return write_block(b, b->data, true);
    }
    return 0;
}

namespace {

// Makes the bytes of the finish in b->tail, advancing b->offset over them.
int _compose_tail(sst_builder *b) {
    // Writes any unwritten entries as the last data block. b->tail is already set, so this append
    // and every later one land in memory.
    int err = write_block(b, b->data, true);
    if (err == 0) {
        // The filter region starts right after the data blocks. filter_size includes the trailing
        // offsets and the count.
        b->filter_offset = b->offset;
        bloom_builder_finish(b->filters);
        b->filter_size = b->filters->region->length;
        err = append_bytes(b, b->filters->region->mem, b->filter_size);
    }
    if (err == 0 && (b->flags & SST_PENDING_INDEX) != 0) {
        // The last block is indexed by its own last key.
        sst_block_builder_add(b->index, b->data->last_key, b->handle, 0);
        b->flags &= ~SST_PENDING_INDEX;
    }
    // meta_offset is taken here because the meta block follows directly after the filter region.
    const uint64_t meta_offset = b->offset;
    if (err == 0) {
        char meta[SST_META_SIZE];
        // The word order follows sst_meta_word: the index size is written as 0, and the filter
        // offset and size each appear twice.
        const uint64_t words[9] = {b->filter_offset, 0,
                                   b->key_bytes,     b->blocks,
                                   b->entries,       b->value_bytes,
                                   b->filter_size,   b->filter_offset,
                                   b->filter_size};
        for (int i = 0; i < 9; ++i) {
            put_int64(meta + 8 * i, words[i]);
        }
        err = append_bytes(b, meta, sizeof meta);
    }
    const uint64_t index_offset = b->offset;
    if (err == 0) {
        err = write_block(b, b->index, false);
        // index_size is measured as the offset's advance, so it includes the trailer.
        b->index_size = b->offset - index_offset;
    }
    if (err == 0) {
        DBG_LOG(DBG_LOG_DEBUG,
                "index block offset: %lu, size: %lu, meta block offset: %lu, size: %u, filter "
                "offset: %lu, size: %lu\n",
                static_cast<unsigned long>(index_offset), static_cast<unsigned long>(b->index_size),
                static_cast<unsigned long>(meta_offset), SST_META_SIZE,
                static_cast<unsigned long>(b->filter_offset),
                static_cast<unsigned long>(b->filter_size));
        // Room for two footer copies followed by the magic.
        char footer[SST_FOOTER_SIZE * 2 + SST_MAGIC_SIZE];
        put_int64(footer, index_offset);
        put_int64(footer + 8, b->index_size);
        put_int64(footer + 16, meta_offset);
        put_int64(footer + 24, SST_META_SIZE);
        // The second copy is identical and is followed by the magic; the loader reads the copy
        // just before the magic.
        std::memcpy(footer + SST_FOOTER_SIZE, footer, SST_FOOTER_SIZE);
        std::memcpy(footer + 2 * SST_FOOTER_SIZE, SST_MAGIC, SST_MAGIC_SIZE);
        // Appended in two pieces, and b->offset covers both.
        err = append_bytes(b, footer, SST_FOOTER_SIZE);
        if (err == 0) {
            err = append_bytes(b, footer + SST_FOOTER_SIZE, SST_FOOTER_SIZE + SST_MAGIC_SIZE);
        }
    }
    return err;
}

}  // namespace

int sst_builder_flush(sst_builder *b) {
    if (b->tail == nullptr) {
        // Made once: the last data block, the filters and the index are
        // consumed as they are written out, so a second finish could not make
        // them again.
        b->tail_start = b->offset;
        b->tail = buffer_new(0);
        const int err = _compose_tail(b);
        if (err != 0) {
            return err;
        }
    }
    // Every call starts writing the tail at tail_start, so a retry after a partial write
    // overwrites the same bytes instead of appending after them.
    b->file->append_position = b->tail_start;
    int err = 0;
    if (b->tail->length > 0) {
        err = dbio_append(b->file, dbio_piece{b->tail->mem, b->tail->length});
    }
    if (err == 0) {
        // b->offset now ends after the magic, at tail_start plus the tail's length.
        err = dbio_set_data_size(b->file, b->offset);
        DBG_LOG(DBG_LOG_DEBUG, "sst file %s set size: %lu\n",
                b->file->name != nullptr ? b->file->name : "",
                static_cast<unsigned long>(b->offset));
    }
    // On an error the file stays open, so another call can write the same tail again.
    if (err != 0) {
        return err;
    }
    return dbio_close(b->file);
}

// Neither closes nor frees the file.
void sst_builder_free(sst_builder *b) {
    if (b == nullptr) {
        return;
    }
    bloom_builder_free(b->filters);
    buffer_free(b->tail);
    buffer_free(b->last_key);
    buffer_free(b->handle);
    sst_block_builder_free(b->data);
    sst_block_builder_free(b->index);
    std::free(b);
}
