// The key-value engine's in-memory write buffer: an ordered skip list of
// encoded records whose nodes live in an arena, in front of a write-ahead log.
//
// Record (one malloc'd block, also the unit of the log's batches):
//   key length (varint32) | key | value field (varint32: value length + 1, or
//   0 for a deletion marker) | value (field - 1 bytes).
//
// Every edit is made durable in the memtable's log first and inserted into the
// list only after its batch is on storage, so readers never see a record that
// a crash could lose. The skip list is reference counted: the memtable, the
// merge task during a flush and every scan that read it may hold it.
//
// Concurrency: edits, lookups and scans run as tasks on the volume's mount
// loop; the list itself has no lock. Only the reference count is guarded by a
// thread mutex, because holds are released from scans and the merge task.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "lib/sched_lock.h"

struct buffer;
struct wal_log;

// ---- Arena ----------------------------------------------------------------

inline constexpr uint64_t ARENA_POOL_SIZE = 8192;

struct arena_pool {
    arena_pool *next;  // the pool that was current before this one
    char *cursor;
    uint64_t remaining;
    // the data area follows
};

// Largest single allocation: the data area of one pool (8168 bytes).
inline constexpr uint64_t ARENA_MAX_ALLOC = ARENA_POOL_SIZE - sizeof(arena_pool);

struct arena {
    uint32_t pool_count;  // pools added after the first
    uint64_t handed_out;  // bytes given out so far
    arena_pool *current;
    void *last;  // the block handed out last
};

arena *arena_new();
arena_pool *pool_new();
// A zeroed block. REQUIRES: size <= ARENA_MAX_ALLOC.
void *arena_alloc(arena *a, uint64_t size);
// Grows the block handed out last by moving it into a fresh pool.
// REQUIRES: old == a->last, old_size and size <= ARENA_MAX_ALLOC.
void *arena_realloc(arena *a, void *old, uint64_t old_size, uint64_t size);
// Single blocks are never freed: calling this is a broken invariant.
[[noreturn]] void arena_free();
void arena_delete(arena *a);

// ---- Skip list --------------------------------------------------------------

inline constexpr uint32_t SKIPLIST_MAX_LEVEL = 26;     // node levels 0 to 26
inline constexpr uint32_t SKIPLIST_HEADER_SLOTS = 28;  // the header's forward slots
inline constexpr uint64_t SKIPLIST_CAPACITY = 33554432;

// Told of every record an insert of the same key replaces: (argument, key
// bytes of the new record, the old encoded record). The old record is freed
// right after the call.
using skiplist_drop_fn = void (*)(void *arg, const char *key, const char *record);

struct skiplist_node {
    char *record;
    skiplist_node *forward[];  // level + 1 slots
};

struct skiplist {
    uint64_t count;
    uint64_t capacity;  // kept, not enforced
    uint32_t level;     // highest level in use
    uint64_t bytes;     // encoded sizes of the records now in the list
    pthread_mutex_t refcount_lock;
    uint32_t refcount;
    struct arena *arena;
    skiplist_node *header;  // a forward slot pointing at the header ends the list
    skiplist_drop_fn drop_cb;
    void *drop_arg;
};

// An empty list with refcount 0. REQUIRES: called on a mount loop.
skiplist *skiplist_new(uint64_t capacity, skiplist_drop_fn drop_cb, void *drop_arg);
void skiplist_acquire(skiplist *list);
// Drops one hold; the last frees every record, the arena and the list. The
// caller's pointer is cleared in every case.
void skiplist_release(skiplist **list);
// Frees the arena and the list without touching records or refcount.
void skiplist_free(skiplist *list);
// Inserts record (owned by the list from then on) or replaces the record of
// the same key; 0.
int skiplist_insert(skiplist *list, const char *key, uint32_t key_length, int deleted,
                    char *record);
// The node whose key equals key, or NULL.
skiplist_node *skiplist_lookup(skiplist *list, const char *key, uint32_t key_length);
// The first node whose key is >= key, or NULL when every key is smaller.
skiplist_node *skiplist_lookup_prev(skiplist *list, const char *key, uint32_t key_length);
// The first node (the header for an empty list) / the last node (the header
// for an empty list).
skiplist_node *skiplist_first(skiplist *list);
skiplist_node *skiplist_last(skiplist *list);

// ---- Records ----------------------------------------------------------------

// Encoded size of a record with this key and value (deleted: no value).
uint64_t memtable_record_size(uint64_t key_length, uint64_t value_length, int deleted);
// Decodes the record at [p, limit): key, value and the deletion flag; the
// position after it, or NULL when it is not a whole record inside the limit.
// A key of length 0 is refused (no record ever has one).
const char *memtable_record_decode(const char *p, const char *limit, const char **key,
                                   uint32_t *key_length, const char **value, uint32_t *value_length,
                                   int *deleted);

// ---- Memtable ---------------------------------------------------------------

inline constexpr uint64_t MEMTABLE_LOG_LIMIT = 67108864;   // 64 MiB of log
inline constexpr uint64_t MEMTABLE_BYTES_LIMIT = 4194304;  // 4 MiB of records
inline constexpr uint64_t MEMTABLE_COUNT_LIMIT = 33554432;

// Records a new log file id where the database keeps it (the table set's
// active log id and the manifest); 0 or an error. The memtable retries a
// failure every second for up to two minutes.
using memtable_log_saver = int (*)(void *arg, uint32_t lsn);

inline constexpr uint32_t MEMTABLE_SAVE_RETRY_MS = 1000;
inline constexpr uint32_t MEMTABLE_SAVE_GIVE_UP_MS = 120000;

struct memtable {
    skiplist *list;  // one hold
    uint32_t lsn;    // object id of its log file, 0 until the first edit
    wal_log *log;
    uint32_t pending;  // appends sent to the log, not yet in the list
    uint32_t log_full;
    uint32_t deletions;
    uint32_t insertions;
    skiplist_drop_fn drop_cb;
    void *drop_arg;
    sched_lock lock;  // around making the first log
    memtable_log_saver save_log;
    void *save_log_arg;
    // Recording the first log is retried every save_retry_ms until
    // save_give_up_ms have passed (MEMTABLE_SAVE_RETRY_MS and
    // MEMTABLE_SAVE_GIVE_UP_MS; tests shorten them).
    uint32_t save_retry_ms;
    uint32_t save_give_up_ms;
};

memtable *memtable_new(wal_log *log, skiplist_drop_fn drop_cb, void *drop_arg);
// Installs what records a new log id (none: the id is only kept here).
void memtable_set_log_saver(memtable *mt, memtable_log_saver fn, void *arg);
// A new list and a new log file; the log's result.
int memtable_reset(memtable *mt);
// Releases the list hold and frees the memtable (not its log).
void memtable_free(memtable *mt);
// Log, then insert; 0 or the error (nothing inserted then).
int memtable_add(memtable *mt, const buffer *key, const buffer *value);
int memtable_remove(memtable *mt, const buffer *key);
// Logs `count` whole records (back to back in [records, records + size), the
// record encoding above) as one batch, then inserts them in order with no
// wait in between, so no reader on the loop sees some of them without the
// others (a later record of the same key replaces an earlier one). 0 or the
// error, with nothing inserted then: EINVAL for bytes that are not exactly
// `count` records, E2BIG over WAL_BUFFER_SIZE bytes, or the log's error.
int memtable_write(memtable *mt, const char *records, uint64_t size, uint32_t count);
// 1 when the list holds key: a stored value is appended to value; a deletion
// marker or an empty value sets its length to 0. 0 when not.
int memtable_get(skiplist *list, const buffer *key, buffer *value);
// 1 when the memtable should be written out.
int memtable_needs_compaction(const memtable *mt);
// Decodes a node: key filled (its deleted bit set exactly for a marker),
// value filled when given (empty for a marker), *is_delete 1 for a marker.
void memtable_extract_node(const skiplist_node *node, buffer *key, buffer *value, int *is_delete);
