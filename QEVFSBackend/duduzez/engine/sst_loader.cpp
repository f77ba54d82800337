/*
 * Opens a table from a mapped file or an in-memory image. On open it checks the footer, meta
 * block, filter offsets, index block and every data block, and copies out the index keys and block
 * handles. sst_loader_get goes from an index binary search to the block's Bloom filter, then a
 * restart binary search and a forward scan inside the block. The iterator functions walk the same
 * blocks entry by entry, rebuilding each prefix-compressed key in their own buffer and pointing
 * values straight into the image. A block cache keyed by table number and block offset uses uthash
 * insertion order as its recency order; lookups here read it but never fill it.
 */
#include "duduzez/engine/sst_loader.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "duduzez/compat/dbg_log.h"
#include "duduzez/compat/xmalloc.h"
#include "duduzez/engine/buffer.h"
#include "duduzez/engine/dbio.h"
#include "duduzez/engine/key_order.h"
#include "duduzez/engine/log_msg.h"
#include "duduzez/engine/sst_builder.h"
#include "duduzez/engine/varint.h"
#include "lib/crc32.h"

// The block cache's allocations fail like every other engine allocation.
#undef uthash_fatal
#define uthash_fatal(msg) engine_null_allocation(__FILE__, __LINE__)

// ---- Block cache --------------------------------------------------------------

lru *lru_new(uint64_t capacity) {
    auto *cache = static_cast<lru *>(ENGINE_CHECK_ALLOC(std::calloc(1, sizeof(lru))));
    cache->capacity = capacity;
    cache->max_entries = SST_LRU_MAX_ENTRIES;
    return cache;
}

namespace {

// The cache owns each entry and its block bytes [start, end). Both are freed here, and used
// shrinks by the bytes' length.
void drop_entry(lru *cache, sst_lru_entry *e) {
    HASH_DELETE(hh, cache->table, e);
    cache->used -= static_cast<uint64_t>(e->end - e->start);
    cache->count--;
    std::free(e->start);
    std::free(e);
}

}  // namespace

// A hit is moved to the newest end, so the table's head, the first in insertion order, is always
// the least recently used entry.
sst_lru_entry *sst_lru_get(lru *cache, const sst_lru_key *key) {
    sst_lru_entry *e = nullptr;
    HASH_FIND(hh, cache->table, key, sizeof(sst_lru_key), e);
    if (e != nullptr) {
        // Re-adding puts it at the newest end of the insertion order.
        HASH_DELETE(hh, cache->table, e);
        HASH_ADD(hh, cache->table, key, sizeof(sst_lru_key), e);
    }
    return e;
}

void sst_lru_set(lru *cache, sst_lru_entry *entry) {
    sst_lru_entry *old = nullptr;
    HASH_FIND(hh, cache->table, &entry->key, sizeof(sst_lru_key), old);
    if (old != nullptr) {
        drop_entry(cache, old);  // one entry per key
    }
    HASH_ADD(hh, cache->table, key, sizeof(sst_lru_key), entry);
    cache->used += static_cast<uint64_t>(entry->end - entry->start);
    cache->count++;
    // At most one entry, the head, is evicted per call. Because eviction triggers at count ==
    // max_entries, the cache settles at max_entries - 1 entries. A single eviction can leave used
    // above capacity.
    if (cache->count >= cache->max_entries || cache->used >= cache->capacity) {
        drop_entry(cache, cache->table);  // the oldest
    }
}

void lru_release(lru *cache, const sst_lru_key *key) {
    sst_lru_entry *e = nullptr;
    HASH_FIND(hh, cache->table, key, sizeof(sst_lru_key), e);
    if (e != nullptr) {
        drop_entry(cache, e);
    }
}

void lru_free(lru *cache) {
    if (cache == nullptr) {
        return;
    }
    sst_lru_entry *e = nullptr;
    sst_lru_entry *tmp = nullptr;
    // HASH_ITER's tmp holds the following entry, so dropping the current one during the walk is
    // allowed.
    HASH_ITER(hh, cache->table, e, tmp) {
        drop_entry(cache, e);
    }
    std::free(cache);
}

// ---- Decoding -------------------------------------------------------------------

namespace {

// delta points at the entry's non-shared key bytes; next points at the following entry.
struct entry_view {
    uint32_t shared;
    uint32_t non_shared;
    uint32_t field;
    const char *delta;
    const char *value;
    uint32_t value_length;
    const char *next;
};

// Decodes the entry at p, which must lie whole inside [p, end).
bool decode_entry(const char *p, const char *end, entry_view *e) {
    // get_varint32_quick returns nullptr when a varint would run past end.
    if (p >= end || (p = get_varint32_quick(p, end, &e->shared)) == nullptr ||
        (p = get_varint32_quick(p, end, &e->non_shared)) == nullptr ||
        (p = get_varint32_quick(p, end, &e->field)) == nullptr) {
        return false;
    }
    // Field 0 is a deletion marker with no value; any other field means field - 1 value bytes.
    const uint32_t vlen = e->field == 0 ? 0 : e->field - 1;
    // The sum is taken in 64 bits so two large lengths cannot wrap past the check. For example,
    // non_shared 3 with field 6 needs 8 bytes after the header.
    if (static_cast<uint64_t>(end - p) < uint64_t{e->non_shared} + vlen) {
        return false;
    }
    e->delta = p;
    e->value = p + e->non_shared;
    e->value_length = vlen;
    e->next = e->value + vlen;
    return true;
}

// Rebuilds the key of e over the previous key in `key`.
bool apply_key(buffer *key, const entry_view &e) {
    // shared cannot exceed the previous key's length. Since the key is empty before a block's
    // first entry, a first entry claiming any prefix is rejected.
    if (e.shared > key->length) {
        return false;
    }
    key->length = e.shared;
    buffer_putnstr(key, e.delta, e.non_shared);
    return true;
}

// A data block without its trailer: entries, restart array, restart count.
struct block_view {
    const char *start;
    const char *entries_end;  // = start of the restart array
    uint32_t restart_count;
};

// Used only for data blocks; the index block has no restart array.
bool block_layout(const char *start, const char *end, block_view *b) {
    if (end - start < 4) {
        return false;
    }
    const uint32_t count = get_int32(end - 4);
    // The count must be at least 1, because every data block records a restart at its first entry,
    // and the array must fit before the count word. Dividing rather than multiplying avoids
    // overflow: 20 bytes leave 16, enough for at most 4 restarts.
    if (count == 0 || count > static_cast<uint64_t>(end - start - 4) / 4) {
        return false;
    }
    b->start = start;
    b->entries_end = end - 4 - 4 * uint64_t{count};
    b->restart_count = count;
    return true;
}

// Offset of restart i, or UINT64_MAX when it points outside the entries.
uint64_t restart_at(const block_view &b, uint32_t i) {
    const uint64_t off = get_int32(b.entries_end + 4 * uint64_t{i});
    // A restart offset must lie strictly inside the entry region; UINT64_MAX is the sentinel for
    // one that does not.
    return off < static_cast<uint64_t>(b.entries_end - b.start) ? off : UINT64_MAX;
}

// Checks a whole data block: trailer, checksum, restart array, entries.
bool check_data_block(const char *start, uint64_t size) {
    // The smallest possible block is a trailer plus the count word.
    if (size < SST_TRAILER_SIZE + 4) {
        return false;
    }
    const char *end = start + size - SST_TRAILER_SIZE;
    // Trailer type 0 and the CRC of all bytes before the trailer, matching what write_block
    // produces.
    if (get_int32(end) != 0 || get_int32(end + 4) != crc32_extend(0, start, end - start)) {
        return false;
    }
    block_view b{};
    // Also requires at least one byte of entries.
    if (!block_layout(start, end, &b) || b.entries_end == b.start) {
        return false;
    }
    // Entries decode one after the other up to the restart array; every
    // restart names, in ascending order, an entry that shares nothing.
    uint32_t next_restart = 0;
    uint64_t key_length = 0;
    for (const char *p = b.start; p < b.entries_end;) {
        entry_view e{};
        // Limiting shared to the previous key's length keeps every key rebuildable, and the first
        // entry must share nothing.
        if (!decode_entry(p, b.entries_end, &e) || e.shared > key_length ||
            (p == b.start && e.shared != 0)) {
            return false;
        }
        const uint64_t here = static_cast<uint64_t>(p - b.start);
        // Restarts are matched in order against entry start offsets. A restart pointing into the
        // middle of an entry, or given out of order, is never matched, so the final count check
        // fails.
        if (next_restart < b.restart_count && restart_at(b, next_restart) == here) {
            if (e.shared != 0) {
                return false;
            }
            ++next_restart;
        }
        // The length of this key, which bounds the next entry's shared.
        key_length = uint64_t{e.shared} + e.non_shared;
        p = e.next;
    }
    return next_restart == b.restart_count;
}

void loader_free_index(sst_loader *loader) {
    for (uint64_t i = 0; i < loader->index_count; ++i) {
        std::free(loader->index[i].key);
    }
    std::free(loader->index);
    loader->index = nullptr;
    // With index_count at 0, sst_loader_get returns 0 at once.
    loader->index_count = 0;
}

void index_push(sst_loader *loader, const char *key, uint64_t key_length, uint64_t offset,
                uint64_t size) {
    if (loader->index_count == loader->index_capacity) {
        loader->index_capacity = loader->index_capacity == 0 ? 2 : loader->index_capacity * 2;
        loader->index = static_cast<sst_index_entry *>(ENGINE_CHECK_ALLOC(
            std::realloc(loader->index, loader->index_capacity * sizeof(sst_index_entry))));
    }
    // The copy gets one extra byte for a terminating NUL.
    char *copy = static_cast<char *>(ENGINE_CHECK_ALLOC(std::malloc(key_length + 1)));
    std::memcpy(copy, key, key_length);
    copy[key_length] = 0;
    loader->index[loader->index_count++] = {key_length, copy, offset, size};
}

// Checks the mapped table and loads its statistics and index; false for a
// damaged table (with the index freed).
bool parse_table(sst_loader *loader, const char *name) {
    const char *map = loader->map;
    const uint64_t size = loader->map_size;
    const uint64_t tail = SST_FOOTER_SIZE + SST_MAGIC_SIZE;
    // The magic fills the last 8 bytes; tail is one footer copy plus the magic.
    if (size < tail || std::memcmp(map + size - SST_MAGIC_SIZE, SST_MAGIC, SST_MAGIC_SIZE) != 0) {
        DBG_LOG(DBG_LOG_ERROR, "The file %s does not seem to be a sst file\n", name);
        return false;
    }
    const char *footer = map + size - tail;
    const uint64_t index_offset = get_int64(footer);
    const uint64_t index_size = get_int64(footer + 8);
    const uint64_t meta_offset = get_int64(footer + 16);
    const uint64_t meta_size = get_int64(footer + 24);
    DBG_LOG(DBG_LOG_DEBUG, "index offset: %lu, size: %lu; meta offset: %lu, size: %lu\n",
            static_cast<unsigned long>(index_offset), static_cast<unsigned long>(index_size),
            static_cast<unsigned long>(meta_offset), static_cast<unsigned long>(meta_size));
    // Each offset is checked against body before being subtracted from it, so no difference wraps.
    // The index must hold its trailer plus at least one byte.
    const uint64_t body = size - tail;  // everything before the last footer copy
    if (meta_size != SST_META_SIZE || meta_offset > body || body - meta_offset < SST_META_SIZE ||
        index_offset > body || body - index_offset < index_size ||
        index_size < SST_TRAILER_SIZE + 1) {
        DBG_LOG(DBG_LOG_ERROR, "The file %s has a footer outside the file\n", name);
        return false;
    }
    uint64_t meta[9];
    for (int i = 0; i < 9; ++i) {
        meta[i] = get_int64(map + meta_offset + 8 * i);
    }
    // Meta word 0 is the filter region's offset, which is also where the data blocks end.
    loader->data_size = meta[SST_META_FILTER_REGION];
    loader->index_size = meta[SST_META_INDEX_SIZE];
    loader->key_bytes = meta[SST_META_KEY_BYTES];
    loader->blocks = meta[SST_META_BLOCKS];
    loader->entries = meta[SST_META_ENTRIES];
    loader->value_bytes = meta[SST_META_VALUE_BYTES];
    loader->filter_bytes = meta[SST_META_FILTER_BYTES];
    loader->filter_offset = meta[SST_META_FILTER_OFFSET];
    loader->filter_size = meta[SST_META_FILTER_SIZE];
    DBG_LOG(DBG_LOG_INFO, "sst %s: %lu entries in %lu blocks, %lu key bytes, %lu value bytes\n",
            name, static_cast<unsigned long>(loader->entries),
            static_cast<unsigned long>(loader->blocks),
            static_cast<unsigned long>(loader->key_bytes),
            static_cast<unsigned long>(loader->value_bytes));
    // blocks is checked against filter_size / 4 before 4 * blocks + 4 is computed, so the product
    // cannot overflow. The region must hold one u32 per block plus the count.
    if (loader->data_size > meta_offset || loader->filter_offset > meta_offset ||
        meta_offset - loader->filter_offset < loader->filter_size || loader->blocks == 0 ||
        loader->blocks > loader->filter_size / 4 || loader->filter_size < 4 * loader->blocks + 4) {
        DBG_LOG(DBG_LOG_ERROR, "The file %s has a meta block outside the file\n", name);
        return false;
    }
    // Filter offsets: ascending, inside the filters' part of the region.
    const uint64_t filters_end = loader->filter_size - 4 * loader->blocks - 4;
    const char *offsets = map + loader->filter_offset + filters_end;
    uint64_t previous = 0;
    for (uint64_t i = 0; i < loader->blocks; ++i) {
        const uint64_t at = get_int32(offsets + 4 * i);
        // Because offsets are ascending and at most filters_end, every slice used by
        // filter_may_match lies inside the region. An empty slice gives zero bits, which
        // sst_filter_may_match treats as a possible match.
        if (at < previous || at > filters_end) {
            DBG_LOG(DBG_LOG_ERROR, "The file %s has damaged filters\n", name);
            return false;
        }
        previous = at;
    }
    // Index block.
    const char *index = map + index_offset;
    // index_size is at least the trailer plus one byte, so index_end stays above index.
    const char *index_end = index + index_size - SST_TRAILER_SIZE;
    const uint32_t stored_crc = get_int32(index_end + 4);
    const uint32_t crc = crc32_extend(0, index, index_end - index);
    if (get_int32(index_end) != 0 || crc != stored_crc) {
        DBG_LOG(DBG_LOG_ERROR, "Index block seems to be corrupted. Data CRC: %X Block CRC: %X\n",
                crc, stored_crc);
        return false;
    }
    for (const char *p = index; p < index_end;) {
        entry_view e{};
        uint64_t offset = 0;
        uint64_t block_size = 0;
        const char *v = nullptr;
        // Every index entry must have shared 0, carry a value (field nonzero), and hold exactly
        // two varint64s that fill that value. The named block must lie inside the data region; the
        // subtraction comes after offset <= data_size is checked.
        if (!decode_entry(p, index_end, &e) || e.shared != 0 || e.field == 0 ||
            (v = get_varint64(e.value, e.next, &offset)) == nullptr ||
            get_varint64(v, e.next, &block_size) != e.next || offset > loader->data_size ||
            loader->data_size - offset < block_size) {
            DBG_LOG(DBG_LOG_ERROR, "The file %s has a damaged index entry\n", name);
            loader_free_index(loader);
            return false;
        }
        index_push(loader, e.delta, e.non_shared, offset, block_size);
        p = e.next;
    }
    // There must be one index entry per block counted in the meta block.
    if (loader->index_count != loader->blocks) {
        DBG_LOG(DBG_LOG_ERROR, "The file %s indexes %lu blocks of %lu\n", name,
                static_cast<unsigned long>(loader->index_count),
                static_cast<unsigned long>(loader->blocks));
        loader_free_index(loader);
        return false;
    }
    // Every data block is fully checked here, so lookups and iterators work on well-formed blocks;
    // opening costs a full pass over the data.
    for (uint64_t i = 0; i < loader->index_count; ++i) {
        if (!check_data_block(map + loader->index[i].block_offset, loader->index[i].block_size)) {
            DBG_LOG(DBG_LOG_ERROR, "Data block %lu of %s seems to be corrupted\n",
                    static_cast<unsigned long>(i), name);
            loader_free_index(loader);
            return false;
        }
    }
    return true;
}

// First index entry whose key is >= key (the last one when every key is smaller).
uint64_t index_search(const sst_loader *loader, const buffer *key) {
    // Requires index_count >= 1 because hi starts at count - 1. With keys "b", "d", "f": "c" gives
    // 1, "a" gives 0, and "z" gives 2, the last block, where the scan then finds nothing.
    uint64_t lo = 0;
    uint64_t hi = loader->index_count - 1;
    while (lo < hi) {
        const uint64_t mid = (lo + hi) / 2;
        const sst_index_entry &e = loader->index[mid];
        if (string_cmp(e.key, key->mem, e.key_length, key->length) < 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

bool filter_may_match(const sst_loader *loader, uint64_t block, const buffer *key) {
    const char *region = loader->map + loader->filter_offset;
    // The same layout as in parse_table: each filter ends where the next begins, and the last ends
    // at filters_end.
    const uint64_t filters_end = loader->filter_size - 4 * loader->blocks - 4;
    const char *offsets = region + filters_end;
    const uint64_t from = get_int32(offsets + 4 * block);
    const uint64_t to =
        block + 1 < loader->blocks ? get_int32(offsets + 4 * (block + 1)) : filters_end;
    // Eight bits per byte: a slice from byte 8 to byte 24 gives 128 bits.
    return sst_filter_may_match(region + from, 8 * (to - from), key->mem, key->length) != 0;
}

// The block's bytes before its trailer (from the cache when asked and held).
void read_block(sst_loader *loader, uint64_t block, bool use_cache, const char **start,
                const char **end) {
    const sst_index_entry &e = loader->index[block];
    // The cache is only read here, with the key (table number, block offset).
    if (use_cache && loader->cache != nullptr) {
        const sst_lru_key key{loader->number, e.block_offset};
        sst_lru_entry *hit = sst_lru_get(loader->cache, &key);
        if (hit != nullptr) {
            *start = hit->start;
            *end = hit->end;
            return;
        }
    }
    *start = loader->map + e.block_offset;
    *end = *start + e.block_size - SST_TRAILER_SIZE;
}

// Last restart whose key is <= key; *exact when it equals key.
uint32_t restart_search(const block_view &b, const buffer *key, bool *exact) {
    *exact = false;
    uint32_t lo = 0;
    // restart_count is at least 1 after block_layout. Rounding mid up guarantees that lo = mid
    // still moves. Restart entries share nothing, so delta is the whole key. The result is 0 when
    // every restart key is greater than key.
    uint32_t hi = b.restart_count - 1;
    while (lo < hi) {
        const uint32_t mid = (lo + hi + 1) / 2;
        const uint64_t off = restart_at(b, mid);
        entry_view e{};
        if (off == UINT64_MAX || !decode_entry(b.start + off, b.entries_end, &e)) {
            hi = mid - 1;  // not in a checked table
            continue;
        }
        const int cmp = string_cmp(e.delta, key->mem, e.non_shared, key->length);
        if (cmp <= 0) {
            lo = mid;
            *exact = cmp == 0;
        } else {
            hi = mid - 1;
            *exact = false;
        }
    }
    return lo;
}

}  // namespace

// ---- Loader -------------------------------------------------------------------

sst_loader *sst_loader_new_from_image(lru *cache, const char *image, uint64_t size, uint32_t level,
                                      uint32_t number, uint32_t seq) {
    // The image is neither copied nor owned. file stays null, so sst_loader_free closes nothing,
    // and the image must outlive the loader and its iterators.
    auto *loader =
        static_cast<sst_loader *>(ENGINE_CHECK_ALLOC(std::calloc(1, sizeof(sst_loader))));
    loader->cache = cache;
    loader->level = level;
    loader->number = number;
    loader->seq = seq;
    loader->map = image;
    loader->map_size = size;
    if (!parse_table(loader, "<memory>")) {
        std::free(loader);
        errno = EBADMSG;
        return nullptr;
    }
    return loader;
}

sst_loader *sst_loader_new(lru *cache, const dbio_driver *driver, stream *s, const char *path,
                           uint32_t level, uint32_t number, uint32_t seq) {
    dbio *file = nullptr;
    int err = dbio_probe(&file, driver, s);
    if (err != 0) {
        errno = err;
        return nullptr;
    }
    err = dbio_open(file, path, number, DBIO_TAG_TABLE);
    if (err == 0) {
        err = dbio_map(file);
        // A failed map closes the opened file before it is freed below.
        if (err != 0) {
            dbio_close(file);
        }
    }
    if (err != 0) {
        dbio_free(file);
        // errno always receives the positive code, whatever the sign of err.
        errno = err > 0 ? err : -err;
        return nullptr;
    }
    auto *loader =
        static_cast<sst_loader *>(ENGINE_CHECK_ALLOC(std::calloc(1, sizeof(sst_loader))));
    loader->cache = cache;
    loader->level = level;
    loader->number = number;
    loader->seq = seq;
    loader->file = file;
    loader->map = file->map_buffer;
    loader->map_size = static_cast<uint64_t>(file->map_end - file->map_buffer);
    // A damaged table closes and frees its file and sets errno to EBADMSG.
    if (!parse_table(loader, path)) {
        dbio_close(file);
        dbio_free(file);
        std::free(loader);
        errno = EBADMSG;
        return nullptr;
    }
    return loader;
}

void sst_loader_free(sst_loader *loader) {
    if (loader == nullptr) {
        return;
    }
    // The index is freed first, then the loader's own file, if any, is closed and freed.
    loader_free_index(loader);
    if (loader->file != nullptr) {
        dbio_close(loader->file);
        dbio_free(loader->file);
    }
    std::free(loader);
}

int sst_loader_get(sst_loader *loader, const buffer *key, buffer *value, uint32_t *type) {
    // value is cleared first, so a miss or a deletion marker leaves it empty. *type is set only on
    // a match.
    buffer_clear(value);
    if (loader->index_count == 0) {
        return 0;
    }
    const uint64_t block = index_search(loader, key);
    // Only the chosen block's filter is checked, since index_search picks the one block that can
    // hold the key.
    if (!filter_may_match(loader, block, key)) {
        return 0;
    }
    const char *start = nullptr;
    const char *end = nullptr;
    read_block(loader, block, true, &start, &end);
    block_view b{};
    if (!block_layout(start, end, &b)) {
        return 0;
    }
    DBG_LOG(DBG_LOG_DEBUG, "there are %d restart points in this data block\n",
            static_cast<int>(b.restart_count));
    bool exact = false;
    // The scan begins at the last restart whose key is <= key, or at restart 0.
    const uint32_t restart = restart_search(b, key, &exact);
    const uint64_t off = restart_at(b, restart);
    if (off == UINT64_MAX) {
        return 0;
    }
    // The key being rebuilt entry by entry: one buffer per thread, kept, so a
    // lookup allocates nothing (a lookup never waits, so no other lookup on
    // this thread runs in between).
    struct scratch {
        buffer b{};
        ~scratch() { xfree(b.mem); }
    };
    thread_local scratch current_key;
    buffer *current = &current_key.b;
    buffer_clear(current);
    int found = 0;
    for (const char *p = b.start + off; p < b.entries_end;) {
        entry_view e{};
        if (!decode_entry(p, b.entries_end, &e) || !apply_key(current, e)) {
            break;
        }
        const int cmp = string_cmp(current->mem, key->mem, current->length, key->length);
        // Keys ascend within a block, so the first key >= key ends the scan. On an equal key, type
        // 1 marks a deletion marker.
        if (cmp >= 0) {
            if (cmp == 0) {
                found = 1;
                *type = e.field == 0 ? 1 : 0;
                if (e.value_length > 0) {
                    buffer_putnstr(value, e.value, e.value_length);
                }
            }
            break;
        }
        p = e.next;
    }
    return found;
}

// ---- Iterator -------------------------------------------------------------------

namespace {

bool iter_enter_block(sst_iterator *it, int64_t block) {
    // Any block out of range, including -1, invalidates the iterator.
    if (block < 0 || static_cast<uint64_t>(block) >= it->loader->index_count) {
        it->block_index = -1;
        it->flags &= ~SST_ITER_VALID;
        return false;
    }
    const char *start = nullptr;
    const char *end = nullptr;
    read_block(it->loader, static_cast<uint64_t>(block), false, &start, &end);
    block_view b{};
    if (!block_layout(start, end, &b)) {
        it->block_index = -1;
        it->flags &= ~SST_ITER_VALID;
        return false;
    }
    it->block_ordinal = static_cast<int32_t>(block);
    it->block_index = static_cast<int32_t>(block);
    it->position = b.start;
    it->entries_end = b.entries_end;
    // A block's first entry shares nothing, so the key starts empty.
    buffer_clear(it->key);
    return true;
}

// Decodes the entry at the position; false at the end of the block or on a
// malformed entry.
bool iter_decode(sst_iterator *it) {
    entry_view e{};
    if (it->position >= it->entries_end || !decode_entry(it->position, it->entries_end, &e) ||
        !apply_key(it->key, e)) {
        return false;
    }
    // A view of the value in the table image (no copy): the image lives as
    // long as the loader.
    it->value->mem = const_cast<char *>(e.value);
    it->value->length = e.value_length;
    // Type 1 marks a deletion marker; it is also copied onto key->deleted.
    it->type = e.field == 0 ? 1 : 0;
    it->key->deleted = it->type;
    // Moving past the entry means the next call decodes the following entry.
    it->position = e.next;
    it->flags |= SST_ITER_VALID;
    return true;
}

// Moves to the first entry of the next block; invalid past the last.
void iter_next_block(sst_iterator *it) {
    // From block_index -1, which a fresh iterator has, this enters block 0.
    if (!iter_enter_block(it, int64_t{it->block_index} + 1) || !iter_decode(it)) {
        // A failed iter_enter_block has already set -1, so the message is logged only when a block
        // was entered but its first entry did not decode.
        if (it->block_index != -1) {
            DBG_LOG(DBG_LOG_DEBUG, "iter exit, block %d of %d\n", it->block_index,
                    static_cast<int>(it->loader->index_count));
        }
        it->block_index = -1;
        it->flags &= ~SST_ITER_VALID;
    }
}

}  // namespace

sst_iterator *sst_loader_iterator_seek(sst_loader *loader, const buffer *key) {
    auto *it =
        static_cast<sst_iterator *>(ENGINE_CHECK_ALLOC(std::calloc(1, sizeof(sst_iterator))));
    it->loader = loader;
    // Starting with block_index -1 lets iter_next_block begin at block 0.
    it->block_ordinal = -2;
    it->block_index = -1;
    it->key = buffer_new_small(64);
    it->value = buffer_new(0);
    // An empty index leaves the iterator invalid.
    if (loader->index_count == 0) {
        return it;
    }
    if (key == nullptr) {
        iter_next_block(it);
        return it;
    }
    const uint64_t block = index_search(loader, key);
    if (!iter_enter_block(it, static_cast<int64_t>(block))) {
        return it;
    }
    block_view b{};
    // b is pre-set, then refilled by block_layout. read_block without the cache returns the same
    // bytes that iter_enter_block used, so the layout succeeds again.
    b.start = it->position;
    b.entries_end = it->entries_end;
    const char *end = nullptr;
    const char *start = nullptr;
    read_block(loader, block, false, &start, &end);
    block_layout(start, end, &b);
    bool exact = false;
    const uint64_t off = restart_at(b, restart_search(b, key, &exact));
    if (off != UINT64_MAX) {
        // Jumps to the restart. it->key is still empty, and restart entries share nothing.
        it->position = b.start + off;
    }
    // Stops on the first key >= key, with position already past that entry.
    while (iter_decode(it)) {
        if (string_cmp(it->key->mem, key->mem, it->key->length, key->length) >= 0) {
            return it;
        }
    }
    // Every key of this block is below the target (its index key is a
    // shortened separator): the answer is the next block's first entry.
    iter_next_block(it);
    return it;
}

sst_iterator *sst_loader_iterator(sst_loader *loader) {
    return sst_loader_iterator_seek(loader, nullptr);
}

void sst_loader_iterator_next(sst_iterator *it) {
    // An invalid iterator stays invalid.
    if ((it->flags & SST_ITER_VALID) == 0) {
        return;
    }
    // position is already past the current entry, so the end of the block means moving to the next
    // block's first entry.
    if (it->position >= it->entries_end) {
        iter_next_block(it);
        return;
    }
    if (!iter_decode(it)) {
        it->block_index = -1;
        it->flags &= ~SST_ITER_VALID;
    }
}

void sst_loader_iterator_free(sst_iterator *it) {
    if (it == nullptr) {
        return;
    }
    buffer_free(it->key);
    std::free(it->value);  // a view: its bytes belong to the table image
    std::free(it);
}

int sst_loader_iterator_valid(const sst_iterator *it) {
    return (it->flags & SST_ITER_VALID) != 0 ? 1 : 0;
}

int sst_loader_iterator_compare(const sst_iterator *a, const sst_iterator *b) {
    const bool va = sst_loader_iterator_valid(a) != 0;
    const bool vb = sst_loader_iterator_valid(b) != 0;
    if (!va || !vb) {
        // Two invalid iterators compare equal, and an invalid one compares below a valid one.
        return va == vb ? 0 : (va ? 1 : -1);
    }
    // Both iterators are valid, so their current keys decide the order.
    return variant_cmp(a->key, b->key);
}
