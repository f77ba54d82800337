/*
 * Keeps the database's table files as reference-counted records grouped into immutable versions,
 * and answers level queries and point lookups against them. sst_file_new makes a new file and its
 * record. sst_apply builds the next version from the current one minus the removed records plus
 * the added ones, stores it in the manifest under manifest_lock, and only then puts it in force.
 * When the last version or reader holding a record lets go, its table hold is dropped, and an
 * obsolete table's file is removed in sst_table_unref. read_manifest decodes a stored manifest,
 * opens each table and installs the result as the current version.
 */
#include "duduzez/engine/sst.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "duduzez/compat/dbg_log.h"
#include "duduzez/engine/buffer.h"
#include "duduzez/engine/compaction.h"
#include "duduzez/engine/dbio.h"
#include "duduzez/engine/key_order.h"
#include "duduzez/engine/log_msg.h"
#include "duduzez/engine/manifest.h"

namespace {

// Returns a new buffer owned by the caller; a null or empty source gives an empty buffer.
buffer *_copy(const buffer *from) {
    buffer *b = buffer_new(0);
    if (from != nullptr && from->length > 0) {
        buffer_putnstr(b, from->mem, from->length);
    }
    return b;
}

// Sorts by smallest key ascending; when smallest keys are equal the higher seq comes first, so
// among level-0 ties the newer file leads.
bool _by_smallest(const sst_metadata *a, const sst_metadata *b) {
    const int c = variant_cmp(a->smallest, b->smallest);
    if (c != 0) {
        return c < 0;
    }
    return a->seq > b->seq;
}

// Closed-interval test: f overlaps unless it ends before begin or starts after end. For example, f
// = [c,f] overlaps [a,c] because f >= a and c <= c.
bool _overlaps(const sst_metadata *f, const buffer *begin, const buffer *end) {
    return variant_cmp(f->largest, begin) >= 0 && variant_cmp(f->smallest, end) <= 0;
}

}  // namespace

// ---- Records ----------------------------------------------------------------

sst_metadata *sst_metadata_new(uint32_t level, uint32_t number, uint32_t seq) {
    // calloc zeroes size and table, so a record has size 0 and no table until it is opened or
    // built.
    auto *m = static_cast<sst_metadata *>(std::calloc(1, sizeof(sst_metadata)));
    if (m == nullptr) {
        engine_null_allocation(__FILE__, __LINE__);
    }
    m->refs = 1;
    m->level = level;
    m->number = number;
    m->seq = seq;
    // Starts at the minimum; read_manifest replaces it once the size is known.
    m->allowed_seeks = SST_MIN_ALLOWED_SEEKS;
    m->smallest = buffer_new(0);
    m->largest = buffer_new(0);
    return m;
}

void sst_metadata_ref(sst_metadata *meta) {
    ++meta->refs;
}

void sst_metadata_unref(sst_metadata *meta) {
    // Null is accepted; only the hold that brings refs to 0 frees the record.
    if (meta == nullptr || --meta->refs > 0) {
        return;
    }
    buffer_free(meta->smallest);
    buffer_free(meta->largest);
    // Each record holds one reference on its table, so a table shared by moved records lives until
    // every one of them lets go.
    if (meta->table != nullptr) {
        sst_table_unref(meta->table);
    }
    std::free(meta);
}

sst_table *sst_table_new(sst *set, uint32_t number, uint32_t stored_level) {
    auto *t = static_cast<sst_table *>(std::calloc(1, sizeof(sst_table)));
    if (t == nullptr) {
        engine_null_allocation(__FILE__, __LINE__);
    }
    t->refs = 1;
    t->set = set;
    t->number = number;
    t->stored_level = stored_level;
    return t;
}

void sst_table_ref(sst_table *table) {
    ++table->refs;
}

void sst_table_unref(sst_table *table) {
    if (table == nullptr || --table->refs > 0) {
        return;
    }
    sst *set = table->set;
    // The reader is closed before any removal so that the file is no longer open when it is
    // deleted.
    if (table->loader != nullptr) {
        set->tables->close(table->loader);
    }
    // Only a table marked obsolete by sst_apply or sst_destroy is deleted, and never on a
    // read-only set. The name uses stored_level, the level under which the file was actually found
    // or created.
    if (table->obsolete && !set->read_only) {
        buffer *name = buffer_new(0);
        dbio *f = nullptr;
        int rc = sst_filename_new(name, set, table->stored_level, table->number);
        if (rc == 0) {
            rc = dbio_probe(&f, set->driver, set->back_stream);
        }
        if (rc == 0) {
            DBG_LOG(DBG_LOG_INFO, "deleting %s\n", name->mem);
            rc = dbio_remove(f, name->mem, table->number);
            dbio_free(f);
        }
        // A failed removal leaves a file that nothing names; stray_files counts such files for the
        // owner.
        if (rc != 0) {
            DBG_LOG(DBG_LOG_ERROR, "deleting file failed, err: %d\n", rc);
            set->stray_files++;
        }
        buffer_free(name);
    }
    std::free(table);
}

// ---- Versions -----------------------------------------------------------------

sst_version *sst_version_new() {
    // Uses new rather than calloc because the per-level vectors must be constructed.
    auto *v = new (std::nothrow) sst_version();
    if (v == nullptr) {
        engine_null_allocation(__FILE__, __LINE__);
    }
    v->refs = 1;
    return v;
}

sst_version *sst_version_copy(const sst_version *from) {
    // The vectors are copied and then each record gets its own hold, so either version can be
    // released independently of the other.
    sst_version *v = sst_version_new();
    for (uint32_t level = 0; level < SST_LEVELS; ++level) {
        v->files[level] = from->files[level];
        for (sst_metadata *m : v->files[level]) {
            sst_metadata_ref(m);
        }
    }
    return v;
}

void sst_version_ref(sst_version *v) {
    ++v->refs;
}

void sst_version_unref(sst_version *v) {
    if (v == nullptr || --v->refs > 0) {
        return;
    }
    // The last release drops one hold per listed record, which may in turn free tables and remove
    // obsolete files.
    for (auto &files : v->files) {
        for (sst_metadata *m : files) {
            sst_metadata_unref(m);
        }
    }
    delete v;
}

sst_version *sst_version_get(sst *set) {
    // The caller receives a hold and must pair it with sst_version_unref.
    sst_version_ref(set->current);
    return set->current;
}

void sst_version_sort(sst_version *v) {
    for (auto &files : v->files) {
        // stable_sort keeps records that compare equal (same smallest key and seq) in their input
        // order.
        std::stable_sort(files.begin(), files.end(), _by_smallest);
    }
}

int sst_version_check(const sst_version *v) {
    // Level 0 is skipped because its files may overlap. A boundary key that is shared counts as
    // overlap: [a,c] followed by [c,e] is rejected.
    for (uint32_t level = 1; level < SST_LEVELS; ++level) {
        const auto &files = v->files[level];
        for (size_t i = 0; i < files.size(); ++i) {
            if (variant_cmp(files[i]->smallest, files[i]->largest) > 0) {
                return EBADMSG;
            }
            if (i > 0 && variant_cmp(files[i - 1]->largest, files[i]->smallest) >= 0) {
                DBG_LOG(DBG_LOG_ERROR, "level %u: files %u and %u overlap\n", level,
                        files[i - 1]->number, files[i]->number);
                return EBADMSG;
            }
        }
    }
    return 0;
}

// ---- Level queries ----------------------------------------------------------------

uint32_t sst_find_file(const sst_version *v, uint32_t level, const buffer *key) {
    // A lower-bound binary search on largest keys, valid only for sorted, disjoint levels. With
    // largest keys c, f, k and key d: mid=1 (f >= d) gives hi=1, then mid=0 (c < d) gives lo=1, so
    // the function returns 1.
    const auto &files = v->files[level];
    uint32_t lo = 0;
    uint32_t hi = static_cast<uint32_t>(files.size());
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (variant_cmp(files[mid]->largest, key) < 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

uint32_t sst_get_overlapping_inputs(const sst_version *v, uint32_t level, const buffer *begin,
                                    const buffer *end, std::vector<sst_metadata *> *out,
                                    buffer **out_begin, buffer **out_end) {
    // Works on copies because the range grows while the walk goes on.
    buffer *b = _copy(begin);
    buffer *e = _copy(end);
    std::vector<sst_metadata *> found;
    const auto &files = v->files[level];
    // The index is advanced inside the body, so setting i = 0 and continuing restarts the walk
    // from the first file.
    for (size_t i = 0; i < files.size();) {
        sst_metadata *f = files[i++];
        if (!_overlaps(f, b, e)) {
            continue;
        }
        // Widening can make earlier files overlap, so the collected list is discarded and the walk
        // restarts. Example with range [d,e] and files [a,c], [c,f]: the second file widens the
        // range to [c,f], and on restart the first widens it to [a,f]. The third pass collects
        // both files and returns 2. The range only grows within the level's bounds, so the loop
        // ends.
        bool widened = false;
        if (variant_cmp(f->smallest, b) < 0) {
            buffer_clear(b);
            buffer_putnstr(b, f->smallest->mem, f->smallest->length);
            widened = true;
        }
        if (variant_cmp(f->largest, e) > 0) {
            buffer_clear(e);
            buffer_putnstr(e, f->largest->mem, f->largest->length);
            widened = true;
        }
        if (widened) {
            found.clear();
            i = 0;
            continue;
        }
        found.push_back(f);
    }
    // The output gets the record pointers without extra holds.
    if (out != nullptr) {
        *out = found;
    }
    // When a range pointer is given, the caller owns the widened buffer; otherwise it is freed
    // here.
    if (out_begin != nullptr) {
        *out_begin = b;
    } else {
        buffer_free(b);
    }
    if (out_end != nullptr) {
        *out_end = e;
    } else {
        buffer_free(e);
    }
    return static_cast<uint32_t>(found.size());
}

int sst_range_overlaps(const sst_version *v, uint32_t level, const buffer *smallest,
                       const buffer *largest) {
    const auto &files = v->files[level];
    // Level 0 must test every file. Deeper levels test only the first file whose largest key is >=
    // smallest: if that one misses, no later file can overlap, because the files are sorted and
    // disjoint.
    if (level == 0) {
        for (const sst_metadata *f : files) {
            if (_overlaps(f, smallest, largest)) {
                return 1;
            }
        }
        return 0;
    }
    const uint32_t i = sst_find_file(v, level, smallest);
    return i < files.size() && _overlaps(files[i], smallest, largest) ? 1 : 0;
}

uint64_t sst_level_bytes(const sst_version *v, uint32_t level) {
    uint64_t total = 0;
    for (const sst_metadata *f : v->files[level]) {
        // Sums each record's size as filled in by the table opener or the builder.
        total += f->size;
    }
    return total;
}

// ---- The set ------------------------------------------------------------------------

sst *sst_new(db *owner, const char *db_path, const dbio_driver *driver, stream *s,
             uint32_t read_only, const sst_table_ops *tables) {
    // calloc zeroes flags, counters, the manifest pointer and the immutable memtable fields before
    // the explicit setup below.
    auto *set = static_cast<sst *>(std::calloc(1, sizeof(sst)));
    if (set == nullptr) {
        return nullptr;
    }
    set->owner = owner;
    // "%.244s" caps the database path so that the path plus "/si" and the terminator fit the
    // 256-byte path field.
    std::snprintf(set->path, sizeof set->path, "%.244s/si", db_path == nullptr ? "" : db_path);
    set->driver = driver;
    set->back_stream = s;
    set->read_only = read_only;
    set->tables = tables;
    set->current = sst_version_new();
    set->compaction_level = -1;
    set->compaction_score = -1.0;
    sched_lock_init(&set->manifest_lock, "manifest");
    sched_lock_init(&set->merge_lock, "merge");
    sched_cond_init(&set->merge_cond);
    // Failing to create the table directory aborts the process instead of returning NULL.
    if (dbio_mkdirp(driver, set->path) != 0) {
        log_msg(3, "%s:%d unable to make %s", __FILE__, __LINE__, set->path);
        std::abort();
    }
    return set;
}

void sst_free(sst *set) {
    if (set == nullptr) {
        return;
    }
    // A final manifest write happens only for a writable set that already has a manifest; a
    // failure is logged and freeing continues.
    if (!set->read_only && set->manifest != nullptr) {
        const int rc = write_manifest(set, 0);
        if (rc != 0) {
            DBG_LOG(DBG_LOG_ERROR, "write manifest failed, err: %d\n", rc);
        }
    }
    manifest_free(set->manifest);
    sst_version_unref(set->current);
    sched_lock_destroy(&set->manifest_lock);
    sched_lock_destroy(&set->merge_lock);
    std::free(set);
}

int sst_filename_new(buffer *out, sst *set, uint32_t level, uint32_t number) {
    // dir (300 bytes) holds the path (under 256) plus "/" and a decimal level. The level directory
    // is created on every call, so the first file of a level makes it.
    char dir[300];
    std::snprintf(dir, sizeof dir, "%s/%u", set->path, level);
    const int rc = dbio_mkdirp(set->driver, dir);
    if (rc != 0) {
        return rc;
    }
    // out is replaced, not appended to.
    buffer_clear(out);
    buffer_scatf(out, "%s/%u.sst", dir, number);
    return 0;
}

int sst_file_new(sst *set, uint32_t level, dbio **file_out, void **builder,
                 sst_metadata **meta_out) {
    dbio *file = nullptr;
    int rc = dbio_probe(&file, set->driver, set->back_stream);
    if (rc != 0) {
        return rc;
    }
    uint32_t id = 0;
    // Order: probe, take an id, name, create. Any failure after the id is taken releases the id.
    rc = dbio_newid(file, &id);
    if (rc != 0) {
        dbio_free(file);
        return rc;
    }
    buffer *name = buffer_new(0);
    rc = sst_filename_new(name, set, level, id);
    if (rc != 0) {
        DBG_LOG(DBG_LOG_ERROR, "unable to get new file: %s, err:%d\n", name->mem, rc);
    } else {
        rc = dbio_create(file, name->mem, id, DBIO_TAG_TABLE);
        if (rc != 0) {
            DBG_LOG(DBG_LOG_ERROR, "unable to create file: %s, err:%d\n", name->mem, rc);
        }
    }
    if (rc != 0) {
        dbio_freeid(file, id);
        dbio_free(file);
        buffer_free(name);
        return rc;
    }
    // The counter and last_seq advance only on success; each new record gets a seq above every
    // earlier one, which sorts newer level-0 files first in lookups.
    set->file_counter++;
    sst_metadata *meta = sst_metadata_new(level, id, ++set->last_seq);
    meta->table = sst_table_new(set, id, level);
    DBG_LOG(DBG_LOG_DEBUG, "sst file %s created, seq: %u, lsn: %u\n", name->mem, meta->seq, id);
    buffer_free(name);
    *builder = set->tables->builder_new(file);
    *file_out = file;
    *meta_out = meta;
    return 0;
}

int sst_metadata_open(sst *set, sst_metadata *meta) {
    // Records loaded from a manifest get their table here, lazily.
    if (meta->table == nullptr) {
        meta->table = sst_table_new(set, meta->number, meta->level);
    }
    sst_table *t = meta->table;
    if (t->loader != nullptr) {
        return 0;
    }
    // The table's own level first, then the others: a moved table keeps its
    // first name, so only its head knows it.
    buffer *name = buffer_new(0);
    // The loop continues only while rc is -ENOENT; success or any other error stops it.
    int rc = -ENOENT;
    for (uint32_t i = 0; i < SST_LEVELS && rc == -ENOENT; ++i) {
        // Visit order puts the record's own level first, then the rest in ascending order without
        // repeating it. For level 2: i=0 gives 2, i=1 gives 0, i=2 gives 1, i=3 gives 3, and so on
        // up to 6.
        const uint32_t level = i == 0 ? meta->level : (i <= meta->level ? i - 1 : i);
        rc = sst_filename_new(name, set, level, meta->number);
        if (rc != 0) {
            break;
        }
        dbio *probe = nullptr;
        rc = dbio_probe(&probe, set->driver, set->back_stream);
        if (rc != 0) {
            break;
        }
        rc = dbio_open(probe, name->mem, meta->number, DBIO_TAG_TABLE);
        if (rc == 0) {
            dbio_close(probe);
            // Recording the level where the name was found lets sst_table_unref later delete the
            // right name.
            t->stored_level = level;
            rc = set->tables->open(set, meta, name->mem);
        }
        dbio_free(probe);
    }
    if (rc != 0) {
        DBG_LOG(DBG_LOG_ERROR, "table %u of level %u cannot be opened, err: %d\n", meta->number,
                meta->level, rc);
    }
    buffer_free(name);
    return rc;
}

// ---- Changes ----------------------------------------------------------------------

namespace {

// The caller holds manifest_lock. With no manifest object, one is made only when create is set;
// id_taken marks that nothing has been stored under its id yet. An existing manifest whose handle
// is closed is reopened first.
int _write_manifest_locked(sst *set, const sst_version *v, int create) {
    manifest *m = set->manifest;
    if (m == nullptr) {
        if (!create) {
            return ENOENT;
        }
        m = manifest_new(set, 0);
        if (m == nullptr) {
            return ENOMEM;
        }
        uint32_t id = 0;
        int rc = dbio_newid(m->file, &id);
        if (rc == 0) {
            m->lsn = id;
            rc = dbio_create(m->file, m->name, id, DBIO_TAG_MANIFEST);
            if (rc != 0) {
                dbio_freeid(m->file, id);
            }
        }
        if (rc != 0) {
            DBG_LOG(DBG_LOG_ERROR, "Unable to allocate manifest file %s for writing\n", m->name);
            manifest_free(m);
            return rc;
        }
        DBG_LOG(DBG_LOG_INFO, "new manifest lsn: %u\n", id);
        m->id_taken = 1;
        set->manifest = m;
    } else if (m->file->handle == nullptr) {
        int rc = manifest_open(m);
        if (rc != 0) {
            DBG_LOG(DBG_LOG_ERROR, "open manifest failed, err: %d, lsn: %u, name: %s\n", rc, m->lsn,
                    m->name);
            return rc;
        }
    }
    // A version with overlapping deeper levels aborts the process before it can be stored.
    if (sst_version_check(v) != 0) {
        log_msg(3, "%s:%d levels 1 to 6 overlap", __FILE__, __LINE__);
        std::abort();
    }
    buffer *body = buffer_new(0);
    // One body carries both log ids, the file counter and the version, so a single store records
    // them together.
    manifest_body_encode(body, set->immutable_log_id, set->active_log_id, set->file_counter, v);
    const int rc = manifest_store(m, body);
    buffer_free(body);
    if (rc != 0) {
        if (m->id_taken) {
            // Nothing was ever in force under this id: give the object back.
            dbio_delete(m->file);
            manifest_free(m);
            set->manifest = nullptr;
        }
        return rc;
    }
    // After the first successful store the manifest is kept, even if a later store fails.
    m->id_taken = 0;
    DBG_LOG(DBG_LOG_INFO, "saved manifest lsn: %d, mem and imm lsn: %d, %d\n", m->lsn,
            set->active_log_id, set->immutable_log_id);
    return 0;
}

}  // namespace

int write_manifest(sst *set, int create) {
    // Takes the write lock so this write cannot interleave with sst_apply or read_manifest.
    sched_lock_wrlock(&set->manifest_lock);
    const int rc = _write_manifest_locked(set, set->current, create);
    sched_lock_unlock(&set->manifest_lock);
    return rc;
}

int sst_apply(sst *set, const sst_edit *edit) {
    // The whole build runs under the write lock, so concurrent applies happen one after another.
    // Removed records are matched by pointer, not by number.
    sched_lock_wrlock(&set->manifest_lock);
    sst_version *next = sst_version_new();
    const sst_version *cur = set->current;
    for (uint32_t level = 0; level < SST_LEVELS; ++level) {
        for (sst_metadata *m : cur->files[level]) {
            if (std::find(edit->removed.begin(), edit->removed.end(), m) == edit->removed.end()) {
                sst_metadata_ref(m);
                next->files[level].push_back(m);
            }
        }
    }
    // Added records get a hold of their own; the caller keeps its own hold. m->level must be below
    // SST_LEVELS.
    for (sst_metadata *m : edit->added) {
        sst_metadata_ref(m);
        next->files[m->level].push_back(m);
    }
    sst_version_sort(next);
    // create is 0, so applying without an existing manifest returns ENOENT and nothing changes.
    const int rc = _write_manifest_locked(set, next, 0);
    if (rc != 0) {
        sst_version_unref(next);
        sched_lock_unlock(&set->manifest_lock);
        return rc;
    }
    // Tables are marked obsolete only after the store succeeds. A removed record whose table
    // reappears in an added record (a move) keeps its file.
    for (sst_metadata *m : edit->removed) {
        const bool kept = std::any_of(edit->added.begin(), edit->added.end(),
                                      [m](const sst_metadata *a) { return a->table == m->table; });
        if (!kept && m->table != nullptr) {
            m->table->obsolete = 1;
        }
    }
    // The swap happens under the lock, but the old version is released after unlocking; readers
    // still holding it keep its files until they let go.
    sst_version *old = set->current;
    set->current = next;
    sched_lock_unlock(&set->manifest_lock);
    sst_version_unref(old);
    return 0;
}

int read_manifest(sst *set, uint32_t id) {
    sched_lock_wrlock(&set->manifest_lock);
    manifest *m = manifest_new(set, id);
    if (m == nullptr) {
        sched_lock_unlock(&set->manifest_lock);
        return ENOMEM;
    }
    buffer *body = buffer_new(0);
    manifest_state state;
    int rc = manifest_load(m, body);
    if (rc == 0) {
        rc = manifest_body_decode(body->mem, body->length, &state);
    }
    buffer_free(body);
    sst_version *v = sst_version_new();
    uint32_t last_seq = 0;
    // The loop stops at the first error; records already listed are freed with v below.
    for (uint32_t level = 0; level < SST_LEVELS && rc == 0; ++level) {
        for (const manifest_file_entry &e : state.levels[level]) {
            sst_metadata *meta = sst_metadata_new(level, e.number, e.seq);
            buffer_putnstr(meta->smallest, e.smallest.data(), e.smallest.size());
            buffer_putnstr(meta->largest, e.largest.data(), e.largest.size());
            v->files[level].push_back(meta);
            last_seq = std::max(last_seq, e.seq);
            rc = sst_metadata_open(set, meta);
            if (rc != 0) {
                break;
            }
            // A negative stored value means recompute from the size just filled by open: 1 MiB /
            // 16384 gives 64.
            meta->allowed_seeks = e.allowed_seeks < 0
                                      ? static_cast<int32_t>(meta->size / SST_BYTES_PER_SEEK)
                                      : e.allowed_seeks;
            DBG_LOG(DBG_LOG_INFO, "Loading SST file %u (seq %d) for level %d %lu bytes\n", e.number,
                    e.seq, level, static_cast<unsigned long>(meta->size));
        }
    }
    if (rc == 0) {
        // Sorting and checking are done here instead of relying on the stored order.
        sst_version_sort(v);
        rc = sst_version_check(v);
    }
    if (rc != 0) {
        DBG_LOG(DBG_LOG_ERROR, "manifest %u cannot be read, err: %d\n", id, rc);
        sst_version_unref(v);
        manifest_free(m);
        sched_lock_unlock(&set->manifest_lock);
        return rc;
    }
    DBG_LOG(DBG_LOG_INFO, "loading manifest lsn: %d mem and imm wal log lsn: %d\n", id,
            state.active_log_id);
    set->immutable_log_id = state.immutable_log_id;
    set->active_log_id = state.active_log_id;
    set->file_counter = state.file_counter;
    // Taking the maximum keeps new files' seq above every loaded one.
    set->last_seq = std::max(set->last_seq, last_seq);
    sst_version_unref(set->current);
    set->current = v;
    manifest_free(set->manifest);
    set->manifest = m;
    sched_lock_unlock(&set->manifest_lock);
    _evaluate_compaction(set);
    return 0;
}

// ---- Lookup ---------------------------------------------------------------------------

int sst_get_ex(sst *set, const buffer *key, buffer *value, int *deleted) {
    *deleted = 0;
    // The hold keeps the records alive for the whole lookup, even if sst_apply replaces the
    // current version meanwhile.
    sst_version *v = sst_version_get(set);
    // The files that may hold key, newest first: level-0 files by sequence,
    // then one file per deeper level. Kept on the stack for the usual
    // counts, so a lookup allocates nothing.
    constexpr size_t kLocal = 64;
    sst_metadata *local[kLocal];
    std::vector<sst_metadata *> spill;
    sst_metadata **candidates = local;
    // Level 0 contributes at most all its files and each deeper level at most one, so this size
    // bounds count.
    if (v->files[0].size() + SST_LEVELS > kLocal) {
        spill.resize(v->files[0].size() + SST_LEVELS);
        candidates = spill.data();
    }
    size_t count = 0;
    for (sst_metadata *f : v->files[0]) {
        if (variant_cmp(f->smallest, key) <= 0 && variant_cmp(key, f->largest) <= 0) {
            candidates[count++] = f;
        }
    }
    // Overlapping level-0 files are tried newest seq first, and the deeper levels follow in level
    // order.
    std::sort(candidates, candidates + count,
              [](const sst_metadata *a, const sst_metadata *b) { return a->seq > b->seq; });
    for (uint32_t level = 1; level < SST_LEVELS; ++level) {
        const uint32_t i = sst_find_file(v, level, key);
        // sst_find_file only guarantees largest >= key, so the smallest key must still be checked.
        if (i < v->files[level].size() && variant_cmp(key, v->files[level][i]->smallest) >= 0) {
            candidates[count++] = v->files[level][i];
        }
    }
    int found = 0;
    bool ask = false;
    for (size_t c = 0; c < count; ++c) {
        sst_metadata *f = candidates[c];
        // Each examined candidate, opened or not, is charged a seek. When the value before the
        // decrement was below 2, it is reset to max(100, size/16384) and a compaction is
        // requested; a 4 MiB file is reset to 256.
        if (f->allowed_seeks-- < 2) {
            ask = true;
            f->allowed_seeks = static_cast<int32_t>(
                std::max<uint64_t>(SST_MIN_ALLOWED_SEEKS, f->size / SST_BYTES_PER_SEEK));
        }
        // Tables with no open reader are passed over.
        if (f->table == nullptr || f->table->loader == nullptr) {
            continue;
        }
        int is_deletion = 0;
        // The first table holding the key decides. A deletion marker stops the search, clears
        // value and sets *deleted, leaving found at 0.
        if (set->tables->get(f->table->loader, key, value, &is_deletion) == 1) {
            if (is_deletion) {
                *deleted = 1;
                buffer_clear(value);
            } else {
                found = 1;
            }
            break;
        }
    }
    sst_version_unref(v);
    if (ask) {
        // Scheduling happens after the hold on the version is dropped.
        schedule_compaction(set);
    }
    return found;
}

int sst_get(sst *set, const buffer *key, buffer *value) {
    int deleted = 0;
    // Callers that do not need the deletion flag get only the found result.
    return sst_get_ex(set, key, value, &deleted);
}

int sst_destroy(sst *set) {
    // Each file goes with its last hold: now, or when a reader still holding
    // it lets go.
    for (auto &files : set->current->files) {
        for (sst_metadata *m : files) {
            if (m->table != nullptr) {
                m->table->obsolete = 1;
            }
            sst_metadata_unref(m);
        }
        // The current version stays in force with empty lists, so later lookups find nothing.
        files.clear();
    }
    return 0;
}

void sst_dump(sst *set) {
    // Logs each level's file count, total bytes and per-file sizes at debug level.
    const sst_version *v = set->current;
    for (uint32_t level = 0; level < SST_LEVELS; ++level) {
        DBG_LOG(DBG_LOG_DEBUG, "--- Level %d [%3zu files, %lu bytes]---\n", level,
                v->files[level].size(), static_cast<unsigned long>(sst_level_bytes(v, level)));
        for (const sst_metadata *f : v->files[level]) {
            DBG_LOG(DBG_LOG_DEBUG, "  %u: %lu bytes\n", f->number,
                    static_cast<unsigned long>(f->size));
        }
    }
}
