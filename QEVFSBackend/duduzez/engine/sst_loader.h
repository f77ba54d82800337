// Reading sorted tables (format in sst_builder.h) and the database's block
// cache.
//
// A loader maps its table whole and checks it before anything is read from
// it: the magic, the footer and meta block against the file's size, the
// index block's trailer and checksum, every data block's trailer, checksum and
// restart array, and the shape of every entry. A table that fails any check
// gives no loader (NULL, errno EBADMSG). Lookups and iterators then read in
// place from the mapping, every decode still bounded by its block.
//
// Tables are immutable; a loader is used by the tasks of one mount loop.
#pragma once

#include <cstdint>

#include <uthash.h>

struct buffer;
struct dbio;
struct dbio_driver;
struct stream;

// ---- Block cache --------------------------------------------------------------

inline constexpr uint64_t SST_LRU_MAX_ENTRIES = 100000;

struct sst_lru_key {
    uint64_t file_number;
    uint64_t block_offset;
};

struct sst_lru_entry {
    sst_lru_key key;
    char *start;  // own copy of the block's entries (freed with the entry)
    char *end;
    UT_hash_handle hh;
};

// Entries are kept in insertion order, oldest first; a hit moves to the end.
struct lru {
    sst_lru_entry *table;
    uint64_t capacity;  // bytes
    uint64_t used;      // sum of end - start
    uint64_t max_entries;
    uint64_t count;
};

lru *lru_new(uint64_t capacity);
// The entry for key, or NULL; a hit becomes the newest entry.
sst_lru_entry *sst_lru_get(lru *cache, const sst_lru_key *key);
// Adds an entry (the cache owns it and its block copy from then on), then
// evicts the oldest once when the cache holds SST_LRU_MAX_ENTRIES entries or
// more, or uses at least its capacity.
void sst_lru_set(lru *cache, sst_lru_entry *entry);
// Removes and frees the entry for key, if any.
void lru_release(lru *cache, const sst_lru_key *key);
void lru_free(lru *cache);

// ---- Loader -------------------------------------------------------------------

struct sst_index_entry {
    uint64_t key_length;
    char *key;  // own copy
    uint64_t block_offset;
    uint64_t block_size;  // trailer included
};

struct sst_loader {
    lru *cache;
    uint32_t level;
    uint32_t number;
    uint32_t seq;
    uint64_t filter_offset;
    uint64_t filter_size;
    uint64_t data_size;
    uint64_t filter_bytes;
    uint64_t index_size;
    uint64_t key_bytes;
    uint64_t blocks;
    uint64_t entries;
    uint64_t value_bytes;
    dbio *file;       // open (tag 1) and mapped; NULL for a loader on a caller's image
    const char *map;  // the table's bytes
    uint64_t map_size;
    sst_index_entry *index;
    uint64_t index_count;
    uint64_t index_capacity;
};

// Opens, maps and checks table `path` (object id number) with the database's
// driver and stream; NULL with errno set (EBADMSG for a damaged table, or the
// file layer's error) when it cannot be used.
sst_loader *sst_loader_new(lru *cache, const dbio_driver *driver, stream *s, const char *path,
                           uint32_t level, uint32_t number, uint32_t seq);
// 1 when the table holds key: value filled for a stored value (emptied for a
// deletion marker), *type 0 for a value and 1 for a marker. 0 when not (value
// emptied).
int sst_loader_get(sst_loader *loader, const buffer *key, buffer *value, uint32_t *type);
void sst_loader_free(sst_loader *loader);

inline constexpr uint8_t SST_ITER_VALID = 1;

struct sst_iterator {
    int32_t block_ordinal;  // -2 before the first block
    int32_t block_index;    // -1 before the first block and after the last
    uint8_t flags;
    const char *position;     // next entry to decode
    const char *entries_end;  // start of the block's restart array
    sst_loader *loader;
    uint32_t type;  // 1 for a deletion marker
    buffer *key;
    buffer *value;  // a view into the table image while valid (not to be changed)
};

// An iterator on the first entry >= key (NULL: the first entry of the table);
// invalid when there is none.
sst_iterator *sst_loader_iterator_seek(sst_loader *loader, const buffer *key);
sst_iterator *sst_loader_iterator(sst_loader *loader);
// The next entry of the table, across blocks; invalid after the last.
void sst_loader_iterator_next(sst_iterator *it);
void sst_loader_iterator_free(sst_iterator *it);
int sst_loader_iterator_valid(const sst_iterator *it);
// Order of two iterators by current key; an invalid one comes first.
int sst_loader_iterator_compare(const sst_iterator *a, const sst_iterator *b);

// A loader over a table image in memory that the caller keeps (and frees)
// after the loader; checked as sst_loader_new checks a file. NULL with errno
// EBADMSG. For tools and tests.
sst_loader *sst_loader_new_from_image(lru *cache, const char *image, uint64_t size, uint32_t level,
                                      uint32_t number, uint32_t seq);
