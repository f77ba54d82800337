/*
 * Holds recent edits in memory, each also appended to a write-ahead log before it becomes visible.
 * Each edit is encoded as one record (varint key length, key, varint value field, value) in its
 * own malloc'd block. A skip list owns these blocks and orders them by the key order, while its
 * nodes come from a bump arena of chained pools that is freed only as a whole. A memtable makes
 * its first log file lazily under its lock, reporting the id through a saver callback, and then
 * logs every batch before inserting it. The list is reference counted, so a reset can hand the old
 * list to other holders while the memtable moves on to a fresh list and log.
 */
#include "duduzez/engine/memtable.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "duduzez/compat/dbg_log.h"
#include "duduzez/compat/scheduler.h"
#include "duduzez/engine/buffer.h"
#include "duduzez/engine/db.h"
#include "duduzez/engine/key_order.h"
#include "duduzez/engine/log_msg.h"
#include "duduzez/engine/sst.h"
#include "duduzez/engine/varint.h"
#include "duduzez/engine/wal_log.h"
#include "lib/qevfs_assert.h"

// ---- Arena ----------------------------------------------------------------

arena_pool *pool_new() {
    // The pool header sits at the start of the calloc'd block, and handed-out space begins right
    // after it, so every pool starts zeroed.
    auto *pool = static_cast<arena_pool *>(ENGINE_CHECK_ALLOC(std::calloc(1, ARENA_POOL_SIZE)));
    pool->cursor = reinterpret_cast<char *>(pool + 1);
    pool->remaining = ARENA_MAX_ALLOC;
    return pool;
}

arena *arena_new() {
    // The first pool is not counted in pool_count; only pools added later by arena_alloc or
    // arena_realloc are counted.
    auto *a = static_cast<arena *>(ENGINE_CHECK_ALLOC(std::calloc(1, sizeof(arena))));
    a->current = pool_new();
    return a;
}

// Bump allocation with 8-byte rounding: asking for 13 bytes moves the cursor by 16 but adds only
// 13 to handed_out.
void *arena_alloc(arena *a, uint64_t size) {
    QEVFS_ASSERT(size <= 1024 * 8 - sizeof(struct arena_pool));
    // Blocks hold pointers: keep every block 8-byte aligned.
    const uint64_t take = (size + 7) & ~uint64_t{7};
    // When the rounded size no longer fits, a fresh pool goes to the front of the chain and the
    // old pool's tail stays unused; the next links let arena_delete reach every pool.
    if (a->current->remaining < take) {
        arena_pool *pool = pool_new();
        pool->next = a->current;
        a->current = pool;
        a->pool_count++;
    }
    char *block = a->current->cursor;
    a->current->cursor += take;
    a->current->remaining -= take;
    a->handed_out += size;
    std::memset(block, 0, size);
    // Only this most recent block may later be grown by arena_realloc.
    a->last = block;
    return block;
}

// Growing always moves the block into a new pool, copying old_size bytes and zeroing the rest up
// to size; the old block stays in its pool until arena_delete.
void *arena_realloc(arena *a, void *old, uint64_t old_size, uint64_t size) {
    QEVFS_ASSERT(a->last == old);
    QEVFS_ASSERT(old_size <= ARENA_MAX_ALLOC && size <= ARENA_MAX_ALLOC && old_size <= size);
    arena_pool *pool = pool_new();
    pool->next = a->current;
    a->current = pool;
    a->pool_count++;
    char *block = pool->cursor;
    const uint64_t take = (size + 7) & ~uint64_t{7};
    pool->cursor += take;
    pool->remaining -= take;
    a->handed_out += size;
    std::memcpy(block, old, old_size);
    std::memset(block + old_size, 0, size - old_size);
    a->last = block;
    return block;
}

void arena_free() {
    // Every call fails the assertion.
    qevfs_assert_fail("arena blocks are never freed one by one", __FILE__, __LINE__, __func__);
}

void arena_delete(arena *a) {
    if (a == nullptr) {
        return;
    }
    // Blocks are never freed one by one, so anything they point to, such as skip list records, has
    // to be freed before this runs.
    for (arena_pool *pool = a->current; pool != nullptr;) {
        arena_pool *next = pool->next;
        std::free(pool);
        pool = next;
    }
    std::free(a);
}

// ---- Records ----------------------------------------------------------------

uint64_t memtable_record_size(uint64_t key_length, uint64_t value_length, int deleted) {
    // A live value stores its length plus 1 and a deletion stores 0, so an empty live value (field
    // 1) differs from a deletion. Example: key of 2 bytes with value of 3 bytes gives 1 + 2 + 1 +
    // 3 = 7 bytes.
    const uint64_t field = deleted ? 0 : value_length + 1;
    return varint_length(key_length) + key_length + varint_length(field) +
           (deleted ? 0 : value_length);
}

const char *memtable_record_decode(const char *p, const char *limit, const char **key,
                                   uint32_t *key_length, const char **value, uint32_t *value_length,
                                   int *deleted) {
    uint32_t klen = 0;
    // An empty input, an undecodable length or a zero-length key all yield NULL.
    if (p >= limit || (p = get_varint32(p, limit, &klen)) == nullptr || klen == 0) {
        return nullptr;
    }
    // The value field must follow the key inside the limit.
    if (static_cast<uint64_t>(limit - p) <= klen) {
        return nullptr;
    }
    const char *k = p;
    p += klen;
    uint32_t field = 0;
    if ((p = get_varint32(p, limit, &field)) == nullptr) {
        return nullptr;
    }
    // Turns the stored field back into a length: field 0 or 1 both give 0, and only field 0 marks
    // a deletion below.
    const uint32_t vlen = field == 0 ? 0 : field - 1;
    if (static_cast<uint64_t>(limit - p) < vlen) {
        return nullptr;
    }
    *key = k;
    *key_length = klen;
    *value = p;
    *value_length = vlen;
    *deleted = field == 0 ? 1 : 0;
    // Returns the byte after the value, so a caller can walk a batch record by record.
    return p + vlen;
}

namespace {

// Key of a stored record. Records in a list were built by this engine or
// checked by the log replay, so they decode.
inline const char *record_key(const char *record, uint32_t *key_length) {
    // Reads the key-length varint within a 5-byte window and returns the start of the key.
    return get_varint32_quick(record, record + 5, key_length);
}

// Encoded size of a stored record.
uint64_t record_size(const char *record) {
    uint32_t klen = 0;
    // The size is the header varint, the key, the field varint and the value bytes: for the 7-byte
    // example, after points 4 bytes in and field 4 adds 3.
    const char *p = record_key(record, &klen) + klen;
    uint32_t field = 0;
    const char *after = get_varint32(p, p + 5, &field);
    return static_cast<uint64_t>(after - record) + (field == 0 ? 0 : field - 1);
}

// Bytewise order, the shorter first (string_cmp's order, inline: the skip
// list compares on every step of a search).
inline int node_compare(const skiplist_node *node, const char *key, uint32_t key_length) {
    // Returns the sign of the node's key against the search key.
    uint32_t klen = 0;
    const char *k = record_key(node->record, &klen);
    const int r = std::memcmp(k, key, klen < key_length ? klen : key_length);
    if (r != 0) {
        return r;
    }
    return klen == key_length ? 0 : (klen < key_length ? -1 : 1);
}

// Walks down from the highest level; prev[i] is the last node before key on
// level i. Returns the level-0 successor (the header at the end).
skiplist_node *search(skiplist *list, const char *key, uint32_t key_length, skiplist_node **prev) {
    // The header is both the start and the end marker of every level, because its forward slots
    // loop back to it. Only levels 0 to list->level get a prev entry; skiplist_insert fills the
    // ones above.
    skiplist_node *x = list->header;
    for (int i = static_cast<int>(list->level); i >= 0; --i) {
        while (x->forward[i] != list->header && node_compare(x->forward[i], key, key_length) < 0) {
            x = x->forward[i];
        }
        if (prev != nullptr) {
            prev[i] = x;
        }
    }
    return x->forward[0];
}

uint32_t random_level() {
    // Starts at level 0 and climbs one level for each rand() draw below the threshold, stopping at
    // SKIPLIST_MAX_LEVEL; the result is the index of the node's highest forward slot.
    int level = -1;
    int r = 0;
    do {
        ++level;
        r = std::rand();
    } while (r < 1073741823 && level < static_cast<int>(SKIPLIST_MAX_LEVEL));
    return static_cast<uint32_t>(level);
}

}  // namespace

// ---- Skip list --------------------------------------------------------------

skiplist *skiplist_new(uint64_t capacity, skiplist_drop_fn drop_cb, void *drop_arg) {
    // Lists are only made from a scheduler thread.
    QEVFS_ASSERT(scheduler_self() != nullptr);
    auto *list = static_cast<skiplist *>(ENGINE_CHECK_ALLOC(std::calloc(1, sizeof(skiplist))));
    list->capacity = capacity;
    pthread_mutex_init(&list->refcount_lock, nullptr);
    list->arena = arena_new();
    // The header gets all SKIPLIST_HEADER_SLOTS forward slots, each pointing to itself, so an
    // empty list is the header alone at level 0.
    list->header = static_cast<skiplist_node *>(
        arena_alloc(list->arena, sizeof(skiplist_node) + SKIPLIST_HEADER_SLOTS * sizeof(void *)));
    for (uint32_t i = 0; i < SKIPLIST_HEADER_SLOTS; ++i) {
        list->header->forward[i] = list->header;
    }
    list->drop_cb = drop_cb;
    list->drop_arg = drop_arg;
    return list;
}

// The refcount starts at 0 from calloc; memtable_new and memtable_reset take the memtable's own
// reference right after creating a list.
void skiplist_acquire(skiplist *list) {
    pthread_mutex_lock(&list->refcount_lock);
    list->refcount++;
    pthread_mutex_unlock(&list->refcount_lock);
}

void skiplist_release(skiplist **ref) {
    skiplist *list = *ref;
    *ref = nullptr;
    if (list == nullptr) {
        return;
    }
    pthread_mutex_lock(&list->refcount_lock);
    QEVFS_ASSERT(list->refcount > 0);
    const uint32_t left = --list->refcount;
    pthread_mutex_unlock(&list->refcount_lock);
    if (left != 0) {
        return;
    }
    DBG_LOG(DBG_LOG_INFO, "struct skiplist refcount is at 0. Freeing up the structure\n");
    // On the last release, every record is freed, then the arena that holds the nodes; the walk
    // stops after count nodes or at the header.
    skiplist_node *x = list->header->forward[0];
    for (uint64_t i = 0; i < list->count && x != list->header; ++i) {
        std::free(x->record);
        x = x->forward[0];
    }
    pthread_mutex_destroy(&list->refcount_lock);
    arena_delete(list->arena);
    std::free(list);
}

void skiplist_free(skiplist *list) {
    if (list == nullptr) {
        return;
    }
    // Frees the arena and the list without looking at the refcount and without freeing the
    // records.
    pthread_mutex_destroy(&list->refcount_lock);
    arena_delete(list->arena);
    std::free(list);
}

// Takes ownership of record. When the key is already present, the new record replaces the old one
// in the same node, bytes changes by the size difference, count stays the same, and drop_cb sees
// the old record before it is freed.
int skiplist_insert(skiplist *list, const char *key, uint32_t key_length, int deleted,
                    char *record) {
    (void)deleted;  // the record's value field says it
    skiplist_node *prev[SKIPLIST_HEADER_SLOTS];
    skiplist_node *next = search(list, key, key_length, prev);
    if (next != list->header && node_compare(next, key, key_length) == 0) {
        char *old = next->record;
        list->bytes = list->bytes - record_size(old) + record_size(record);
        next->record = record;
        if (list->drop_cb != nullptr) {
            list->drop_cb(list->drop_arg, key, old);
        }
        std::free(old);
        return 0;
    }
    list->count++;
    const uint32_t level = random_level();
    // The levels the list did not use yet have no predecessor but the header.
    if (level > list->level) {
        for (uint32_t i = list->level + 1; i <= level; ++i) {
            prev[i] = list->header;
        }
        list->level = level;
    }
    auto *node = static_cast<skiplist_node *>(
        arena_alloc(list->arena, sizeof(skiplist_node) + (level + 1) * sizeof(void *)));
    node->record = record;
    list->bytes += record_size(record);
    // Links the node in after prev[i] on every level it occupies.
    for (uint32_t i = 0; i <= level; ++i) {
        node->forward[i] = prev[i]->forward[i];
        prev[i]->forward[i] = node;
    }
    return 0;
}

// Returns NULL unless a node's key is exactly equal.
skiplist_node *skiplist_lookup(skiplist *list, const char *key, uint32_t key_length) {
    skiplist_node *next = search(list, key, key_length, nullptr);
    if (next != list->header && node_compare(next, key, key_length) == 0) {
        return next;
    }
    return nullptr;
}

// Returns the first node whose key is not below the given key, or NULL when every key is smaller.
skiplist_node *skiplist_lookup_prev(skiplist *list, const char *key, uint32_t key_length) {
    skiplist_node *next = search(list, key, key_length, nullptr);
    return next != list->header ? next : nullptr;
}

skiplist_node *skiplist_first(skiplist *list) {
    // On an empty list this is the header itself, so callers compare against list->header.
    return list->header->forward[0];
}

// Walks as far right as possible on each level down to 0; returns the header when the list is
// empty.
skiplist_node *skiplist_last(skiplist *list) {
    skiplist_node *x = list->header;
    for (int i = static_cast<int>(list->level); i >= 0; --i) {
        while (x->forward[i] != list->header) {
            x = x->forward[i];
        }
    }
    return x;
}

// ---- Memtable ---------------------------------------------------------------

namespace {

// Makes the memtable's first log file and records its id; under the lock so
// that two first edits make one file.
int make_first_log(memtable *mt) {
    // Checks lsn again under the write lock: an edit that saw lsn 0 without the lock may find the
    // file already made.
    sched_lock_wrlock(&mt->lock);
    if (mt->lsn != 0) {
        sched_lock_unlock(&mt->lock);
        return 0;
    }
    uint32_t id = 0;
    int err = wal_log_next(mt->log, &id);
    if (err != 0) {
        DBG_LOG(DBG_LOG_ERROR, "new log file failed, err: %d\n", err);
        sched_lock_unlock(&mt->lock);
        return err;
    }
    DBG_LOG(DBG_LOG_DEBUG, "new log lsn: %u\n", id);
    if (mt->save_log != nullptr) {
        // The give-up time counts from the first attempt, and retries are spaced save_retry_ms
        // apart.
        const uint64_t first = monotonic_now_ms();
        while ((err = mt->save_log(mt->save_log_arg, id)) != 0) {
            DBG_LOG(DBG_LOG_DEBUG, "error %d in %s, retrying.\n", err, "save memtable file num");
            if (monotonic_now_ms() - first > mt->save_give_up_ms) {
                DBG_LOG(DBG_LOG_ERROR, "new mainifest failed, err: %d\n", err);
                // Named nowhere, the new log would hold its chunks for good
                // (the next edit makes another one).
                if (wal_log_remove(mt->log, id) != 0 && mt->log->owner != nullptr &&
                    mt->log->owner->sst != nullptr) {
                    mt->log->owner->sst->stray_files++;
                }
                sched_lock_unlock(&mt->lock);
                return err;
            }
            scheduler_self_sleep(mt->save_retry_ms);
        }
    }
    // The id becomes current only after the saver accepted it, so edits never log into a file the
    // saver was not told of.
    mt->lsn = id;
    sched_lock_unlock(&mt->lock);
    return 0;
}

// Logs the records [payload, payload + size) as one append, then inserts the
// owned copies (one per record, in order). The copies belong to the list once
// the write succeeded and are freed on failure.
int log_and_insert(memtable *mt, const char *payload, uint64_t size, char *const *owned,
                   uint32_t count) {
    // lsn 0 means no log file yet; make_first_log checks again under the lock.
    if (mt->lsn == 0) {
        const int err = make_first_log(mt);
        if (err != 0) {
            for (uint32_t i = 0; i < count; ++i) {
                std::free(owned[i]);
            }
            return err;
        }
    }
    // pending counts appends still in progress.
    mt->pending++;
    const int err = wal_log_append_records(mt->log, payload, static_cast<uint32_t>(size), count);
    mt->pending--;
    if (err != 0) {
        DBG_LOG(DBG_LOG_DEBUG, "log append failed, err: %d\n", err);
        for (uint32_t i = 0; i < count; ++i) {
            std::free(owned[i]);
        }
        return err;
    }
    // Set from the log's size after each append; memtable_needs_compaction reads it.
    mt->log_full = mt->log->size >= MEMTABLE_LOG_LIMIT ? 1 : 0;
    // No wait from here to the last insert: the records appear together.
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t klen = 0;
        const char *key = record_key(owned[i], &klen);
        uint32_t field = 0;
        // The value field decides whether the record counts as a deletion or an insertion.
        get_varint32(key + klen, key + klen + 5, &field);
        skiplist_insert(mt->list, key, klen, field == 0 ? 1 : 0, owned[i]);
        if (field == 0) {
            mt->deletions++;
        } else {
            mt->insertions++;
        }
    }
    return 0;
}

int edit(memtable *mt, const buffer *key, const buffer *value, int deleted) {
    // A deletion stores no value, so vlen is 0 whatever value holds.
    const uint64_t vlen = deleted ? 0 : value->length;
    QEVFS_ASSERT(!deleted || value == nullptr || value->length == 0);
    // vlen must stay below UINT32_MAX because the stored field is vlen + 1 in 32 bits.
    if (key->length == 0 || key->length > UINT32_MAX || vlen >= UINT32_MAX) {
        return EINVAL;
    }
    const uint64_t size = memtable_record_size(key->length, vlen, deleted);
    if (size > WAL_BUFFER_SIZE) {
        return E2BIG;  // refused before a log file is made for it
    }
    char *record = static_cast<char *>(std::malloc(size));
    QEVFS_ASSERT(record != nullptr && "mem");
    // Encodes key length, key, then field (0 for deletion, vlen + 1 otherwise), then the value
    // bytes.
    char *p = encode_varint32(record, static_cast<uint32_t>(key->length));
    std::memcpy(p, key->mem, key->length);
    p += key->length;
    p = encode_varint32(p, deleted ? 0 : static_cast<uint32_t>(vlen + 1));
    if (vlen > 0) {
        std::memcpy(p, value->mem, vlen);
    }
    // The single record is both the log payload and the one owned copy for the list.
    return log_and_insert(mt, record, size, &record, 1);
}

}  // namespace

memtable *memtable_new(wal_log *log, skiplist_drop_fn drop_cb, void *drop_arg) {
    auto *mt = static_cast<memtable *>(ENGINE_CHECK_ALLOC(std::calloc(1, sizeof(memtable))));
    mt->log = log;
    mt->drop_cb = drop_cb;
    mt->drop_arg = drop_arg;
    // lsn starts at 0, so the first edit makes the log file.
    mt->list = skiplist_new(SKIPLIST_CAPACITY, drop_cb, drop_arg);
    skiplist_acquire(mt->list);
    sched_lock_init(&mt->lock, "memtable");
    mt->save_retry_ms = MEMTABLE_SAVE_RETRY_MS;
    mt->save_give_up_ms = MEMTABLE_SAVE_GIVE_UP_MS;
    return mt;
}

void memtable_set_log_saver(memtable *mt, memtable_log_saver fn, void *arg) {
    mt->save_log = fn;
    mt->save_log_arg = arg;
}

int memtable_reset(memtable *mt) {
    // Drops only the memtable's own reference; other holders keep the old list alive.
    skiplist_release(&mt->list);
    mt->list = skiplist_new(SKIPLIST_CAPACITY, mt->drop_cb, mt->drop_arg);
    skiplist_acquire(mt->list);
    uint32_t id = 0;
    const int err = wal_log_next(mt->log, &id);
    // When no next log can be had, lsn 0 makes the next edit try again through make_first_log.
    mt->lsn = err == 0 ? id : 0;
    mt->log_full = 0;
    mt->pending = 0;
    mt->deletions = 0;
    mt->insertions = 0;
    return err;
}

void memtable_free(memtable *mt) {
    if (mt == nullptr) {
        return;
    }
    skiplist_release(&mt->list);
    sched_lock_destroy(&mt->lock);
    std::free(mt);
}

int memtable_add(memtable *mt, const buffer *key, const buffer *value) {
    return edit(mt, key, value, 0);
}

int memtable_remove(memtable *mt, const buffer *key) {
    return edit(mt, key, nullptr, 1);
}

// Takes a batch already in record encoding. It succeeds only when exactly count records decode and
// end exactly at size; trailing bytes, a short batch, or count 0 with bytes present give EINVAL.
int memtable_write(memtable *mt, const char *records, uint64_t size, uint32_t count) {
    if (count == 0 && size == 0) {
        return 0;
    }
    if (size > WAL_BUFFER_SIZE) {
        return E2BIG;
    }
    // Each record gets its own block for the list; all are made before the
    // log write so that nothing can fail once the batch is on storage.
    std::vector<char *> owned;
    owned.reserve(count);
    const char *p = records;
    const char *end = records + size;
    while (p < end) {
        const char *key = nullptr;
        const char *value = nullptr;
        uint32_t klen = 0;
        uint32_t vlen = 0;
        int deleted = 0;
        const char *next = memtable_record_decode(p, end, &key, &klen, &value, &vlen, &deleted);
        // Stops on a bad record, or once count records are in, so extra records leave p short of
        // end.
        if (next == nullptr || owned.size() == count) {
            break;
        }
        auto *record = static_cast<char *>(std::malloc(static_cast<size_t>(next - p)));
        QEVFS_ASSERT(record != nullptr && "mem");
        std::memcpy(record, p, static_cast<size_t>(next - p));
        owned.push_back(record);
        p = next;
    }
    if (p != end || owned.size() != count) {
        for (char *r : owned) {
            std::free(r);
        }
        return EINVAL;
    }
    // The batch is logged as given, and the checked copies go into the list.
    return log_and_insert(mt, records, size, owned.data(), count);
}

// Returns 1 whenever the key is in the list, with the value appended to value. A deletion and an
// empty live value both end with value->length 0, and a missing key returns 0 and leaves value
// alone.
int memtable_get(skiplist *list, const buffer *key, buffer *value) {
    skiplist_node *node = skiplist_lookup(list, key->mem, static_cast<uint32_t>(key->length));
    if (node == nullptr) {
        return 0;
    }
    uint32_t klen = 0;
    const char *p = record_key(node->record, &klen) + klen;
    uint32_t field = 0;
    p = get_varint32(p, p + 5, &field);
    if (field >= 2) {
        buffer_putnstr(value, p, field - 1);
    } else {
        value->length = 0;
    }
    return 1;
}

int memtable_needs_compaction(const memtable *mt) {
    // Any one of the log size, record count or byte limits is enough.
    return (mt->log_full != 0 || mt->list->count >= MEMTABLE_COUNT_LIMIT ||
            mt->list->bytes >= MEMTABLE_BYTES_LIMIT)
               ? 1
               : 0;
}

// Copies the node's key into key and marks deletions in both key->deleted and *is_delete; a NULL
// value skips the value copy.
void memtable_extract_node(const skiplist_node *node, buffer *key, buffer *value, int *is_delete) {
    uint32_t klen = 0;
    const char *k = record_key(node->record, &klen);
    const char *p = k + klen;
    uint32_t field = 0;
    p = get_varint32(p, p + 5, &field);
    buffer_clear(key);
    buffer_putnstr(key, k, klen);
    key->deleted = field == 0 ? 1 : 0;
    if (value != nullptr) {
        buffer_clear(value);
        if (field >= 2) {
            buffer_putnstr(value, p, field - 1);
        }
    }
    *is_delete = field == 0 ? 1 : 0;
}
