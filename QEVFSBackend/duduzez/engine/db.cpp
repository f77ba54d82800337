/*
 * Runs the key-value database on top of the table set. db_open_ex reads the manifest, replays the
 * immutable and active write-ahead logs into memtables, and starts the merge task. Edits pass
 * through _memtable_for into the active memtable, which is handed to sst_merge when full. Lookups
 * try the active memtable, then the immutable one, then the tables. Scans merge a memtable-side
 * iterator with a table-side iterator via _scan_settle, the memtable cursor adapting a skiplist to
 * engine_iter. db_memtable_reset records a new log in the manifest before switching to it, and
 * db_file_chunks lists the stream chunks of every live engine file.
 */
#include "duduzez/engine/db.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "duduzez/compat/dbg_log.h"
#include "duduzez/compat/scheduler.h"
#include "duduzez/engine/buffer.h"
#include "duduzez/engine/compaction.h"
#include "duduzez/engine/dbio.h"
#include "duduzez/engine/engine_iter.h"
#include "duduzez/engine/key_order.h"
#include "duduzez/engine/log_msg.h"
#include "duduzez/engine/manifest.h"
#include "duduzez/engine/memtable.h"
#include "duduzez/engine/merge_iterator.h"
#include "duduzez/engine/merge_task.h"
#include "duduzez/engine/sst.h"
#include "duduzez/engine/sst_loader.h"
#include "duduzez/engine/wal_log.h"
#include "duduzez/lib/dynamic_obj.h"
#include "duduzez/stream/stream.h"

namespace {

// This bound caps both the retries of the final flush and the wait for the merge task at close.
constexpr uint64_t kCloseRetryMs = 120000;

bool _transient(int rc) {
    const int e = rc < 0 ? -rc : rc;
    return e == EIO || e == ENOMEM || e == EAGAIN || e == ENETDOWN || e == ECONNABORTED ||
           e == ETIMEDOUT;
}

// Both drop hooks forward to the database's drop_cb only when one is set. The table form passes
// the buffers' raw mem pointers.
void _memtable_drop(void *arg, const char *key, const char *record) {
    auto *database = static_cast<db *>(arg);
    if (database->drop_cb != nullptr) {
        database->drop_cb(database->drop_arg, key, record);
    }
}

void _table_drop(void *arg, const buffer *key, const buffer *value) {
    auto *database = static_cast<db *>(arg);
    if (database->drop_cb != nullptr) {
        database->drop_cb(database->drop_arg, key->mem, value->mem);
    }
}

// Records a memtable's first log as the active one; on failure the manifest
// and the set keep naming what they named before.
int _save_log(void *arg, uint32_t lsn) {
    // The new id is set first so write_manifest records it, and it is put back if the write fails.
    auto *database = static_cast<db *>(arg);
    sst *set = database->sst;
    const uint32_t before = set->active_log_id;
    set->active_log_id = lsn;
    const int rc = write_manifest(set, 0);
    if (rc != 0) {
        set->active_log_id = before;
    }
    return rc;
}

memtable *_memtable_new(db *database, wal_log **log_out) {
    // Each memtable gets its own log object. _save_log is installed so the memtable can record its
    // first log in the manifest.
    wal_log *log = wal_log_new(database, database->driver, database->stream, database->sst->path);
    if (log == nullptr) {
        return nullptr;
    }
    memtable *mt = memtable_new(log, _memtable_drop, database);
    memtable_set_log_saver(mt, _save_log, database);
    *log_out = log;
    return mt;
}

void _memtable_free(memtable *mt) {
    if (mt != nullptr) {
        // The log pointer is read from the memtable before the memtable itself is freed.
        wal_log_free(mt->log);
        memtable_free(mt);
    }
}

void _db_free(db *database) {
    // The merge task is stopped before the set it works on is freed.
    if (database->sst != nullptr) {
        sst_merge_stop(database->sst);
        sst_free(database->sst);
    }
    _memtable_free(database->memtable);
    if (database->cache != nullptr) {
        lru_free(database->cache);
    }
    std::free(database);
}

// ---- Memtable cursor ----------------------------------------------------------------

struct memtable_cursor {
    // base must stay the first member, because _mc casts an engine_iter pointer straight to the
    // cursor.
    engine_iter base;
    skiplist *list;
    skiplist_node *node;
    buffer *key;
    buffer *value;
    int deleted;
};

memtable_cursor *_mc(engine_iter *it) {
    return reinterpret_cast<memtable_cursor *>(it);
}

void _mc_load(memtable_cursor *c) {
    // Reaching the list header or NULL means the end, and node then stays NULL, which valid
    // reports as 0. Otherwise the node's key, value and deletion flag are copied into the cursor.
    if (c->node != nullptr && c->node != c->list->header) {
        memtable_extract_node(c->node, c->key, c->value, &c->deleted);
    } else {
        c->node = nullptr;
    }
}

const engine_iter_ops g_memtable_cursor_ops = {
    [](engine_iter *it) { return _mc(it)->node != nullptr ? 1 : 0; },
    [](engine_iter *it) {
        memtable_cursor *c = _mc(it);
        // next follows the bottom-level forward link and loads the new node.
        c->node = c->node->forward[0];
        _mc_load(c);
    },
    [](engine_iter *it) -> const buffer * { return _mc(it)->key; },
    [](engine_iter *it) -> const buffer * { return _mc(it)->value; },
    [](engine_iter *it) { return _mc(it)->deleted; },
    [](engine_iter *it) {
        memtable_cursor *c = _mc(it);
        buffer_free(c->key);
        buffer_free(c->value);
        // free releases the skiplist reference taken in memtable_iter_new, along with the key and
        // value buffers.
        skiplist_release(&c->list);
        delete c;
    },
};

}  // namespace

engine_iter *memtable_iter_new(skiplist *list, const buffer *key) {
    auto *c = new memtable_cursor{{&g_memtable_cursor_ops}, list, nullptr, buffer_new_small(64),
                                  buffer_new_small(256),    0};
    // The skiplist reference keeps the list alive for the cursor even after the memtable is
    // switched or flushed.
    skiplist_acquire(list);
    c->node = key == nullptr
                  ? skiplist_first(list)
                  : skiplist_lookup_prev(list, key->mem, static_cast<uint32_t>(key->length));
    _mc_load(c);
    return &c->base;
}

// ---- Open and close -------------------------------------------------------------------

int db_open_ex(db_options *options, db **out) {
    *out = nullptr;
    DBG_LOG(DBG_LOG_DEBUG, "kvdb open op: %d, lsn: %d\n", options->op, options->lsn);
    // calloc zeroes every field, so _db_free can run on a partly built database.
    auto *database = static_cast<db *>(std::calloc(1, sizeof(db)));
    if (database == nullptr) {
        log_msg(3, "%s:%d NULL allocation", __FILE__, __LINE__);
        std::abort();
    }
    std::snprintf(database->path, sizeof database->path, "%s",
                  options->path == nullptr ? "" : options->path);
    database->driver = options->env != nullptr ? options->env->driver : dbio_get_driver();
    database->stream = options->stream;
    database->read_only = options->read_only;
    database->cache = lru_new(options->cache_bytes);
    database->sst = sst_new(database, database->path, database->driver, database->stream,
                            database->read_only, &g_sst_default_tables);
    if (database->sst == nullptr) {
        _db_free(database);
        return ENOMEM;
    }
    sst *set = database->sst;
    set->cache = database->cache;
    set->drop_cb = _table_drop;
    set->drop_arg = database;
    options->created = 0;

    int rc = 0;
    if (options->op != DB_CREATE) {
        // "Open or create" without an id asks for a new database.
        const bool fresh = options->op == DB_OPEN_OR_CREATE && options->lsn == 0;
        // Open-or-create with lsn 0 skips the manifest read and is handled as a missing manifest.
        rc = fresh ? -ENOENT : read_manifest(set, options->lsn);
        if (rc == -ENOENT && options->op == DB_OPEN_OR_CREATE && !database->read_only) {
            // A stream that already holds data has lost its manifest: starting
            // an empty database over it would hide every record it holds.
            uint64_t used = 0;
            stream_get_stats(database->stream, nullptr, &used, nullptr);
            // A missing manifest is accepted only while the stream reports at most one used chunk;
            // more than one means existing data, and the open fails with EBADMSG.
            rc = used > 1 ? EBADMSG : 0;
            if (rc != 0) {
                DBG_LOG(DBG_LOG_ERROR, "manifest %u missing on a stream in use (%lu chunks)\n",
                        options->lsn, static_cast<unsigned long>(used));
            }
        }
        if (rc != 0) {
            _db_free(database);
            return rc;
        }
    }

    wal_log *log = nullptr;
    database->memtable = _memtable_new(database, &log);
    if (database->memtable == nullptr) {
        _db_free(database);
        return ENOMEM;
    }
    // A nonzero immutable log id means a memtable was awaiting flush. It is replayed, and for a
    // writable set the merge task is flagged to flush it while the set holds its own skiplist
    // reference.
    if (set->immutable_log_id != 0) {
        wal_log *imm_log = nullptr;
        memtable *imm = _memtable_new(database, &imm_log);
        if (imm == nullptr) {
            _db_free(database);
            return ENOMEM;
        }
        rc = wal_log_load_from(imm_log, nullptr, set->immutable_log_id, imm->list);
        if (rc != 0) {
            _memtable_free(imm);
            _db_free(database);
            return rc;
        }
        imm->lsn = set->immutable_log_id;
        set->immutable = imm;
        if (!database->read_only) {
            set->immutable_list = imm->list;
            skiplist_acquire(set->immutable_list);
            set->merge_flags |= SST_MERGE_RUNNING | SST_MERGE_FLUSH;
            set->flags |= SST_FLAG_HALF_MERGE;
        }
    }
    // The active log is replayed into the active memtable. A writable set reopens it so new edits
    // append to the same log.
    if (set->active_log_id != 0) {
        rc = wal_log_load_from(log, nullptr, set->active_log_id, database->memtable->list);
        if (rc == 0) {
            database->memtable->lsn = set->active_log_id;
            if (!database->read_only) {
                rc = wal_log_reopen(log, set->active_log_id);
                if (rc != 0) {
                    DBG_LOG(DBG_LOG_ERROR, "reopen active WAL %u failed, err: %d\n",
                            set->active_log_id, rc);
                }
            }
        }
        if (rc != 0) {
            _db_free(database);
            return rc;
        }
    } else if (set->manifest == nullptr && !database->read_only) {
        DBG_LOG(DBG_LOG_DEBUG, "created = 1\n");
        options->created = 1;
        rc = write_manifest(set, 1);
        if (rc != 0) {
            DBG_LOG(DBG_LOG_ERROR, "new mainifest failed, err: %d\n", rc);
            _db_free(database);
            return rc;
        }
    }
    if (set->manifest != nullptr) {
        options->lsn = set->manifest->lsn;
    }
    if (!database->read_only) {
        rc = sst_merge_start(set);
        if (rc != 0) {
            _db_free(database);
            return rc;
        }
        // Wakes the merge task when flags were set above, such as the pending flush of a replayed
        // immutable memtable.
        if (set->merge_flags != 0) {
            sched_cond_signal(&set->merge_cond);
        }
    }
    *out = database;
    return 0;
}

db *db_open(const char *path, stream *s) {
    db_options options{};
    options.op = DB_OPEN_OR_CREATE;
    options.cache_bytes = DB_DEFAULT_CACHE_BYTES;
    options.path = path;
    options.stream = s;
    db *database = nullptr;
    // The error code is lost; any failure gives NULL.
    return db_open_ex(&options, &database) == 0 ? database : nullptr;
}

int db_close(db *database, int remove) {
    DBG_LOG(DBG_LOG_INFO, "closing database %s\n", database->path);
    sst *set = database->sst;
    int result = 0;
    memtable *mt = database->memtable;
    // A non-empty memtable is flushed with sst_merge, retrying transient errors every 10 ms for up
    // to 120 s. Any remaining error returns before anything is freed, so the database stays open.
    if (!database->shutdown && !database->read_only && mt != nullptr && mt->list->count > 0) {
        const uint64_t first = monotonic_now_ms();
        int rc = 0;
        for (;;) {
            rc = sst_merge(set, mt, 1);
            if (rc == 0 || !_transient(rc) || monotonic_now_ms() - first >= kCloseRetryMs) {
                break;
            }
            scheduler_self_sleep(10);
        }
        if (rc != 0) {
            DBG_LOG(DBG_LOG_ERROR, "sst merge failed, err: %d\n", rc);
            return rc;
        }
        // A flush that keeps failing is not waited for past the bound: its
        // log stays named and is replayed at the next open.
        while ((set->merge_flags & ~SST_MERGE_EXIT) != 0 &&
               monotonic_now_ms() - first < kCloseRetryMs) {
            scheduler_self_sleep(1);
        }
        if (set->immutable != nullptr) {
            // The flush keeps failing: the log stays named and is replayed at
            // the next open.
            DBG_LOG(DBG_LOG_WARNING, "final flush left its log for the next open\n");
        }
    }
    if (remove && !database->read_only) {
        // Removal deletes the manifest, then the tables. A manifest removal error is only logged;
        // only an sst_destroy failure sets the result.
        if (set->manifest != nullptr) {
            dbio *f = nullptr;
            int rc = dbio_probe(&f, database->driver, database->stream);
            if (rc == 0) {
                rc = dbio_remove(f, set->manifest->name, set->manifest->lsn);
                dbio_free(f);
            }
            if (rc != 0) {
                DBG_LOG(DBG_LOG_ERROR, "remove manfest failed, lsn: %u, err: %d\n",
                        set->manifest->lsn, rc);
            }
            manifest_free(set->manifest);
            set->manifest = nullptr;
        }
        const int rc = sst_destroy(set);
        if (rc != 0) {
            DBG_LOG(DBG_LOG_ERROR, "remove sst failed, err: %d\n", rc);
            result = rc;
        }
    } else if (!database->shutdown && !database->read_only && database->memtable == nullptr) {
        // The active memtable went out as a table: nothing to replay.
        set->active_log_id = 0;
        // The manifest clearing the active log id is written only when the stream is ready; a
        // write failure returns before the database is freed.
        if (stream_is_ready(database->stream)) {
            const int rc = write_manifest(set, 0);
            if (rc != 0) {
                return rc;
            }
        }
    }
    _db_free(database);
    DBG_LOG(DBG_LOG_INFO, "closed database\n");
    return result;
}

void db_set_drop_cb(db *database, db_drop_fn fn, void *arg) {
    database->drop_cb = fn;
    database->drop_arg = arg;
}

// ---- Edits and lookups ------------------------------------------------------------------

namespace {

// Waits for the stream and hands the active memtable over when it is full,
// or, for a group of several edits, when the group does not fit in what the
// memtable has left (single edits keep filling it up to its limit). While a
// merge is pending the edits go into the current memtable.
memtable *_memtable_for(db *database, uint64_t bytes, uint32_t count) {
    // Edits block, sleeping 100 ms at a time, until the stream is ready.
    while (!stream_is_ready(database->stream)) {
        DBG_LOG(DBG_LOG_DEBUG, "waiting for stream ready\n");
        scheduler_self_sleep(100);
    }
    memtable *mt = database->memtable;
    // A group is never split: when its bytes would take a non-empty memtable past
    // MEMTABLE_BYTES_LIMIT, that memtable is merged first. A single edit (count 1) only triggers
    // on a full memtable.
    const bool no_room =
        count > 1 && mt->list->count > 0 && mt->list->bytes + bytes > MEMTABLE_BYTES_LIMIT;
    if (memtable_needs_compaction(mt) || no_room) {
        sst_merge(database->sst, mt, 0);
    }
    // Read again after sst_merge so a switch it made is picked up.
    return database->memtable;
}

int _batch_put(db_batch *batch, const buffer *key, const buffer *value, int deleted) {
    const uint64_t vlen = deleted ? 0 : value->length;
    // The key must be non-empty and fit 32 bits, and the value length must stay below UINT32_MAX
    // so that length + 1 still fits a varint32.
    if (key->length == 0 || key->length > UINT32_MAX || vlen >= UINT32_MAX) {
        return EINVAL;
    }
    const uint64_t size = memtable_record_size(key->length, vlen, deleted);
    // The size check comes before any append, so a rejected edit leaves the batch as it was.
    if (batch->records->length + size > DB_BATCH_MAX_BYTES) {
        return E2BIG;
    }
    buffer *b = batch->records;
    buffer_putvarint32(b, static_cast<uint32_t>(key->length));
    buffer_putnstr(b, key->mem, key->length);
    // Values are stored as length + 1 and deletions as 0, so an empty value (1) stays distinct
    // from a deletion. Example: key "ab", value "xyz" encodes as 2, 'a', 'b', 4, 'x', 'y', 'z'.
    buffer_putvarint32(b, deleted ? 0 : static_cast<uint32_t>(vlen + 1));
    if (vlen > 0) {
        buffer_putnstr(b, value->mem, vlen);
    }
    batch->count++;
    return 0;
}

}  // namespace

int db_add(db *database, const buffer *key, const buffer *value) {
    return memtable_add(_memtable_for(database, 0, 1), key, value);
}

int db_remove(db *database, const buffer *key) {
    return memtable_remove(_memtable_for(database, 0, 1), key);
}

db_batch *db_batch_new() {
    auto *batch = static_cast<db_batch *>(std::calloc(1, sizeof(db_batch)));
    if (batch == nullptr) {
        log_msg(3, "%s:%d NULL allocation", __FILE__, __LINE__);
        std::abort();
    }
    batch->records = buffer_new(0);
    return batch;
}

int db_batch_add(db_batch *batch, const buffer *key, const buffer *value) {
    return _batch_put(batch, key, value, 0);
}

int db_batch_remove(db_batch *batch, const buffer *key) {
    return _batch_put(batch, key, nullptr, 1);
}

void db_batch_clear(db_batch *batch) {
    buffer_clear(batch->records);
    batch->count = 0;
}

uint32_t db_batch_count(const db_batch *batch) {
    return batch->count;
}

uint64_t db_batch_bytes(const db_batch *batch) {
    return batch->records->length;
}

int db_write_batch(db *database, const db_batch *batch) {
    // An empty batch writes nothing. Otherwise the whole group goes into one memtable in a single
    // memtable_write.
    if (batch->count == 0) {
        return 0;
    }
    const uint64_t bytes = batch->records->length;
    memtable *mt = _memtable_for(database, bytes, batch->count);
    return memtable_write(mt, batch->records->mem, bytes, batch->count);
}

void db_batch_free(db_batch *batch) {
    if (batch != nullptr) {
        buffer_free(batch->records);
        std::free(batch);
    }
}

int db_get_mem(db *database, const buffer *key, buffer *value) {
    if (database->memtable != nullptr && memtable_get(database->memtable->list, key, value)) {
        return 1;
    }
    // The set's own immutable_list is preferred, falling back to the immutable memtable's list. It
    // is acquired for the duration of the read.
    skiplist *imm = database->sst->immutable_list;
    if (imm == nullptr && database->sst->immutable != nullptr) {
        imm = database->sst->immutable->list;
    }
    if (imm != nullptr) {
        skiplist_acquire(imm);
        const int found = memtable_get(imm, key, value);
        skiplist_release(&imm);
        if (found) {
            return 1;
        }
    }
    return 0;
}

int db_get(db *database, const buffer *key, buffer *value) {
    if (db_get_mem(database, key, value)) {
        return 1;
    }
    // The tables are searched only when neither memtable answered.
    return sst_get(database->sst, key, value);
}

// ---- Scans ------------------------------------------------------------------------------

namespace {

// Chooses the entry a scan stands on: the smaller key of the memtable side
// (deletion markers included) and the table side (live entries only); on
// equal keys the memtable's is newer and the table's is passed over. A
// memtable deletion marker is passed over while the table side still has an
// entry and handed out (key marked deleted, value empty) once it has none.
void _scan_settle(db_iterator *it) {
    for (;;) {
        const bool mv = merge_iterator_valid(it->mem) != 0;
        const bool tv = merge_iterator_valid(it->merge) != 0;
        int c = 0;
        if (mv && tv) {
            c = variant_cmp(merge_iterator_key(it->mem), merge_iterator_key(it->merge));
            // On equal keys the table entry is older, so it is skipped and the choice is made
            // again.
            if (c == 0) {
                merge_iterator_next(it->merge);
                continue;
            }
        }
        if (mv && (!tv || c < 0)) {
            // A memtable deletion marker hides nothing more once the table side is exhausted, so
            // it is then copied out with key->deleted set and an empty value.
            if (merge_iterator_opt(it->mem)) {
                if (tv) {
                    DBG_LOG(DBG_LOG_DEBUG, "key %.*s was deleted, retry\n",
                            static_cast<int>(merge_iterator_key(it->mem)->length),
                            merge_iterator_key(it->mem)->mem);
                    merge_iterator_next(it->mem);
                    continue;
                }
                const buffer *k = merge_iterator_key(it->mem);
                buffer_clear(it->key);
                buffer_putnstr(it->key, k->mem, k->length);
                it->key->deleted = 1;
                buffer_clear(it->value);
            }
            it->side = DB_SCAN_MEMTABLE;
            return;
        }
        // DB_SCAN_NONE means both sides are exhausted, which is what db_iterator_valid tests.
        it->side = tv ? DB_SCAN_TABLES : DB_SCAN_NONE;
        return;
    }
}

}  // namespace

db_iterator *db_iterator_new(db *database) {
    // The skiplists and the version are pinned at creation, so every later seek reads that
    // snapshot.
    auto *it = new db_iterator{};
    it->database = database;
    sst *set = database->sst;
    if (database->memtable != nullptr) {
        it->active = database->memtable->list;
        skiplist_acquire(it->active);
    }
    skiplist *imm = set->immutable_list;
    if (imm == nullptr && set->immutable != nullptr) {
        imm = set->immutable->list;
    }
    if (imm != nullptr) {
        it->immutable = imm;
        skiplist_acquire(imm);
    }
    it->version = sst_version_get(set);
    it->key = buffer_new(0);
    it->value = buffer_new(0);
    return it;
}

void db_iterator_seek(db_iterator *it, const buffer *key) {
    // A seek rebuilds both merge iterators from scratch, so it can be called again on the same
    // iterator.
    merge_iterator_free(it->merge);
    merge_iterator_free(it->mem);
    it->merge = nullptr;
    it->mem = nullptr;
    it->side = DB_SCAN_NONE;
    sst *set = it->database->sst;
    sst_version *v = it->version;
    std::vector<merge_input> mems;
    if (it->active != nullptr) {
        // The active memtable ranks -2 and the immutable one -1, above every table level.
        mems.push_back({memtable_iter_new(it->active, key), -2, 0});
    }
    if (it->immutable != nullptr) {
        mems.push_back({memtable_iter_new(it->immutable, key), -1, 0});
    }
    std::vector<merge_input> tables;
    for (sst_metadata *f : v->files[0]) {
        // Level-0 files ending before key are left out. Each file kept is iterated alone because
        // level-0 files overlap.
        if (variant_cmp(f->largest, key) >= 0) {
            tables.push_back({chained_iterator_new_seek(set, {f}, key), 0, f->seq});
        }
    }
    for (uint32_t level = 1; level < SST_LEVELS; ++level) {
        // On deeper levels, the files from the one sst_find_file returns onward form a single
        // chained iterator.
        const uint32_t i = sst_find_file(v, level, key);
        if (i < v->files[level].size()) {
            std::vector<sst_metadata *> files(v->files[level].begin() + i, v->files[level].end());
            tables.push_back(
                {chained_iterator_new_seek(set, files, key), static_cast<int32_t>(level), 0});
        }
    }
    it->mem = merge_iterator_new(std::move(mems), 0, nullptr, nullptr);
    it->merge = merge_iterator_new(std::move(tables), 1, nullptr, nullptr);
    _scan_settle(it);
}

void db_iterator_next(db_iterator *it) {
    // Only the side the scan stands on advances, then the next entry is chosen again. An exhausted
    // scan is left unchanged.
    if (it->side == DB_SCAN_MEMTABLE) {
        merge_iterator_next(it->mem);
    } else if (it->side == DB_SCAN_TABLES) {
        merge_iterator_next(it->merge);
    } else {
        return;
    }
    _scan_settle(it);
}

int db_iterator_valid(const db_iterator *it) {
    return it->side != DB_SCAN_NONE;
}

const buffer *db_iterator_key(const db_iterator *it) {
    if (it->side == DB_SCAN_MEMTABLE) {
        // A memtable deletion marker is returned through the copies made by _scan_settle.
        return merge_iterator_opt(it->mem) ? it->key : merge_iterator_key(it->mem);
    }
    return merge_iterator_key(it->merge);
}

const buffer *db_iterator_value(const db_iterator *it) {
    if (it->side == DB_SCAN_MEMTABLE) {
        return merge_iterator_opt(it->mem) ? it->value : merge_iterator_value(it->mem);
    }
    return merge_iterator_value(it->merge);
}

void db_iterator_free(db_iterator *it) {
    if (it == nullptr) {
        return;
    }
    merge_iterator_free(it->merge);
    merge_iterator_free(it->mem);
    if (it->active != nullptr) {
        skiplist_release(&it->active);
    }
    if (it->immutable != nullptr) {
        skiplist_release(&it->immutable);
    }
    sst_version_unref(it->version);
    buffer_free(it->key);
    buffer_free(it->value);
    delete it;
}

// ---- Memtable switch ---------------------------------------------------------------------

int db_memtable_reset(db *database) {
    sst *set = database->sst;
    memtable *old = database->memtable;
    uint32_t id = 0;
    // The next log is created before the switch. Failure returns errno, or -1 when errno is 0.
    wal_log *log = wal_log_next_new(old->log, &id);
    if (log == nullptr) {
        return errno != 0 ? errno : -1;
    }
    memtable *mt = memtable_new(log, _memtable_drop, database);
    memtable_set_log_saver(mt, _save_log, database);
    mt->lsn = id;
    const uint32_t before = set->active_log_id;
    set->active_log_id = id;
    // The manifest must name the new log before the memtable switches, so a failure leaves the old
    // memtable active. A new log that cannot be removed is counted in stray_files.
    const int rc = write_manifest(set, 0);
    if (rc != 0) {
        // Undone: the old memtable stays active and the new log goes.
        set->active_log_id = before;
        if (wal_log_remove(log, id) != 0) {
            set->stray_files++;
        }
        wal_log_free(log);
        memtable_free(mt);
        return rc;
    }
    database->memtable = mt;
    DBG_LOG(DBG_LOG_INFO, "db memtable reset, lsn: %d\n", id);
    return 0;
}

void db_merges_hold(db *database) {
    // Takes merge_lock for writing; db_merges_release unlocks it.
    sched_lock_wrlock(&database->sst->merge_lock);
}

void db_merges_release(db *database) {
    sched_lock_unlock(&database->sst->merge_lock);
}

namespace {

// The chunks of the object whose head is in chunk id: the head as stored,
// and the list in memory of a file open on it.
int _object_chunks(stream *s, uint32_t id, const dbio *open_file, std::vector<uint32_t> *out) {
    dynamic_obj *obj = nullptr;
    // A head that cannot be read fails the whole listing.
    const int rc = dynamic_obj_peek(&obj, s, id);
    if (rc != 0) {
        DBG_LOG(DBG_LOG_ERROR, "engine file %u: head not readable, err: %d\n", id, rc);
        return rc;
    }
    // The head chunk comes first, then its stored list. For a file open on the same head, its
    // in-memory list is appended too, which may repeat chunk ids.
    out->push_back(id);
    out->insert(out->end(), obj->list, obj->list + obj->count);
    dynamic_obj_close(obj);
    if (open_file != nullptr && open_file->handle != nullptr && open_file->id == id) {
        const auto *held = static_cast<const dynamic_obj *>(open_file->handle);
        out->insert(out->end(), held->list, held->list + held->count);
    }
    return 0;
}

const dbio *_log_file(const memtable *mt) {
    return mt != nullptr && mt->log != nullptr ? mt->log->file : nullptr;
}

}  // namespace

int db_file_chunks(db *database, std::vector<uint32_t> *chunks) {
    // Only the dynamic-object driver stores files as chunks; any other driver gets EOPNOTSUPP.
    if (database->driver != &g_dobj_drv) {
        return EOPNOTSUPP;
    }
    sst *set = database->sst;
    stream *s = set->back_stream;
    struct named_file {
        uint32_t id;
        const dbio *file;
    };
    if (set->manifest == nullptr) {
        // Its chunks cannot be named: the list would not be complete.
        return ENOENT;
    }
    std::vector<named_file> files;
    files.push_back({set->manifest->lsn, set->manifest->file});
    const memtable *active = database->memtable;
    const memtable *immutable = set->immutable;
    // The two log ids recorded in the set and the two memtables' own lsns may coincide; ids of 0
    // are skipped. A matching memtable lends its open log file so unsaved chunks are included.
    for (const uint32_t id :
         {set->active_log_id, set->immutable_log_id, active != nullptr ? active->lsn : 0u,
          immutable != nullptr ? immutable->lsn : 0u}) {
        if (id == 0) {
            continue;
        }
        const dbio *open_file = nullptr;
        if (active != nullptr && active->lsn == id) {
            open_file = _log_file(active);
        } else if (immutable != nullptr && immutable->lsn == id) {
            open_file = _log_file(immutable);
        }
        files.push_back({id, open_file});
    }
    // A version snapshot supplies the table numbers, and its reference is dropped once they are
    // copied.
    sst_version *v = sst_version_get(set);
    for (uint32_t level = 0; level < SST_LEVELS; ++level) {
        for (const sst_metadata *meta : v->files[level]) {
            files.push_back({meta->number, nullptr});
        }
    }
    sst_version_unref(v);
    for (size_t i = 0; i < files.size(); ++i) {
        const named_file &f = files[i];
        bool seen = false;
        // An entry is skipped only when an earlier one has the same id and the same open file. The
        // same id with a different file is read again.
        for (size_t j = 0; j < i && !seen; ++j) {
            seen = files[j].id == f.id && files[j].file == f.file;
        }
        if (seen) {
            continue;
        }
        // The first error stops the listing, leaving chunks partly filled.
        const int rc = _object_chunks(s, f.id, f.file, chunks);
        if (rc != 0) {
            return rc;
        }
    }
    return 0;
}
