// Sorted tables: the file format and the builder that writes it.
//
// A table is an immutable engine file (tag 1) of entries in ascending key
// order. Layout, all integers little-endian, varints LEB128:
//   data blocks    block 0, block 1, ... from offset 0
//   filter region  one Bloom filter per data block, u32 offset of each filter
//                  from the region's start, u32 filter count
//   meta block     9 x u64 (72 bytes), see SST_META_*
//   index block    one entry per data block, then the block trailer
//   footer         32 bytes: u64 index offset, u64 index size (with trailer),
//                  u64 meta offset, u64 meta size (72)
//   footer again   the same 32 bytes, then the 8 bytes "pedobear"
//
// Entry: varint32 shared, varint32 non-shared, varint32 value field (value
// length + 1, or 0 for a deletion marker), the non-shared key bytes, the value.
// Data block: entries, u32 offset of each restart entry (shared = 0), u32
// restart count, trailer. Restarts fall every 16 entries and at every entry
// that shares nothing with the one before. Index block: entries with shared 0
// whose key separates the block from the next one and whose value is varint64
// block offset + varint64 block size (trailer included); no restart array.
// Trailer: u32 block type 0, u32 CRC-32C of the block's bytes before it.
//
// Filters: max(64, 10 x entries) bits rounded up to whole bytes; each key sets
// 7 bits h, h + delta, ... (mod bits) with h = hash(key, 0xBC9F1D34) and delta
// = h rotated right by 17.
#pragma once

#include <cstdint>

struct buffer;
struct dbio;

inline constexpr uint64_t SST_BLOCK_LIMIT = 262144;  // a data block is written at this size
inline constexpr uint32_t SST_RESTART_INTERVAL = 16;
inline constexpr uint32_t SST_TRAILER_SIZE = 8;
inline constexpr uint32_t SST_META_SIZE = 72;
inline constexpr uint32_t SST_FOOTER_SIZE = 32;
inline constexpr char SST_MAGIC[9] = "pedobear";
inline constexpr uint32_t SST_MAGIC_SIZE = 8;
inline constexpr uint32_t SST_BLOOM_SEED = 0xBC9F1D34u;
inline constexpr uint32_t SST_BITS_PER_KEY = 10;
inline constexpr uint32_t SST_BLOOM_PROBES = 7;

// Meta block words.
enum sst_meta_word : uint32_t {
    SST_META_FILTER_REGION = 0,  // offset of the filter region (= data size)
    SST_META_INDEX_SIZE = 1,     // 0: not known when written
    SST_META_KEY_BYTES = 2,
    SST_META_BLOCKS = 3,
    SST_META_ENTRIES = 4,
    SST_META_VALUE_BYTES = 5,
    SST_META_FILTER_BYTES = 6,
    SST_META_FILTER_OFFSET = 7,
    SST_META_FILTER_SIZE = 8,
};

// Block builder flags.
inline constexpr uint32_t SST_BLOCK_NO_RESTARTS = 2;  // index block
inline constexpr uint32_t SST_BLOCK_FINISHED = 8;

struct sst_block_builder {
    uint32_t flags;
    uint32_t restart_interval;
    uint32_t counter;  // entries since the last periodic restart
    uint32_t count;    // entries in the block
    buffer *last_key;
    uint64_t *restarts;
    uint32_t restart_count;
    uint32_t restart_capacity;
    buffer *data;
};

sst_block_builder *sst_block_builder_new(uint32_t flags, uint32_t interval);
// Appends one entry (a deletion marker has no value).
void sst_block_builder_add(sst_block_builder *b, const buffer *key, const buffer *value,
                           int deleted);
// Data length + 4 x restarts + 4.
uint64_t sst_block_builder_current_size(const sst_block_builder *b);
// Finishes the block: the restart array and count (unless SST_BLOCK_NO_RESTARTS).
void sst_block_builder_flush(sst_block_builder *b);
void sst_block_builder_reset(sst_block_builder *b);
void sst_block_builder_free(sst_block_builder *b);

struct bloom_builder {
    buffer *region;
    uint32_t *offsets;
    uint32_t count;
    uint32_t capacity;
    uint32_t bits_per_key;
};

bloom_builder *bloom_builder_new(uint32_t bits_per_key);
// Adds the filter of a finished data block (its keys rebuilt from the block).
void bloom_builder_generate(bloom_builder *f, const sst_block_builder *block);
// Appends the filter offsets and their count.
void bloom_builder_finish(bloom_builder *f);
void bloom_builder_free(bloom_builder *f);

// Filter bits for a block of n entries.
uint32_t sst_filter_bits(uint32_t entries, uint32_t bits_per_key);
// Sets the bits of key in a filter of `bits` bits.
void sst_filter_add(char *filter, uint32_t bits, const char *key, uint64_t key_length);
// 0 when a filter of `bits` bits says key is not in its block.
int sst_filter_may_match(const char *filter, uint64_t bits, const char *key, uint64_t key_length);
// The index key between a block whose last key is `last` and the next block
// starting at `next` (last < next): `last` itself, or `last` cut after the
// first byte from their first difference on that can be raised (0x80 to 0xFE)
// and stays below the next key's byte, raised by one.
void sst_separator(const buffer *last, const buffer *next, buffer *out);

// Builder flags.
inline constexpr uint32_t SST_PENDING_INDEX = 1;  // an index entry is due for the last block
inline constexpr uint32_t SST_RESET_DATA = 2;     // reset the data block before the next add
inline constexpr uint32_t SST_NOTHING_UNWRITTEN = 4;

struct sst_builder {
    dbio *file;
    uint64_t offset;  // bytes appended so far
    uint32_t flags;
    uint64_t entries;
    uint64_t blocks;
    uint64_t index_size;
    uint64_t filter_offset;
    uint64_t key_bytes;
    uint64_t value_bytes;
    uint64_t filter_size;
    bloom_builder *filters;
    buffer *last_key;  // last key of the block written last
    buffer *handle;    // the pending block handle
    sst_block_builder *data;
    sst_block_builder *index;
    buffer *tail;         // the finish's bytes, made once; NULL before the first finish
    uint64_t tail_start;  // file offset of the tail: the data size before the finish
};

// A builder at offset 0 on an open (new) file.
sst_builder *sst_builder_new(dbio *file);
// Appends one entry; keys strictly ascending. Writes the data block once it
// reached SST_BLOCK_LIMIT; 0 or the error of that write (the caller then
// abandons the table).
int sst_builder_add(sst_builder *b, const buffer *key, const buffer *value, int deleted);
// Finishes the table: last data block, filters, meta, index, both footers;
// sets the file's data size and closes it. 0 or the first error. The bytes of
// the finish are made once, in memory, and then written: after an error the
// file stays open and another call writes the same bytes at the same place
// again (the caller closes the file when it gives up).
int sst_builder_flush(sst_builder *b);
// Frees the builder (not the file).
void sst_builder_free(sst_builder *b);
