// The table set: the database's sorted table files in seven levels, the
// manifest that records them, the immutable memtable while one waits to be
// written out, and the merge task that keeps the levels in shape.
//
// Level 0 holds tables written straight from memtables, which may overlap; in
// levels 1 to 6 the tables of one level cover disjoint key ranges, kept sorted
// by smallest key.
//
// Versions. The level lists are published as immutable, reference-counted
// snapshots (`sst_version`). A lookup or a scan takes a hold on the snapshot
// in force and reads it without any lock, so no reader ever waits for the merge
// task and the merge task never waits for a reader. The merge task makes a new
// snapshot for every change, records it in the manifest with one atomic update
// (manifest.h) and only then puts it in force. Table files live as long as a
// snapshot or a reader holds them; a file dropped from the set is removed from
// storage when its last holder lets go.
//
// Every call runs as a task on the volume's mount loop.
#pragma once

#include <cstdint>
#include <vector>

#include "duduzez/compat/sched_cond.h"
#include "lib/sched_lock.h"

struct buffer;
struct dbio;
struct dbio_driver;
struct engine_iter;
struct manifest;
struct qevfs_duduzez_task;
struct stream;
struct sst;
struct db;

inline constexpr uint32_t SST_LEVELS = 7;
inline constexpr int32_t SST_MIN_ALLOWED_SEEKS = 100;
inline constexpr uint64_t SST_BYTES_PER_SEEK = 16384;

// Table-set flags.
inline constexpr uint32_t SST_FLAG_COMPACTING = 1u << 0;
inline constexpr uint32_t SST_FLAG_HALF_MERGE = 1u << 1;

// Merge flags.
inline constexpr uint32_t SST_MERGE_EXIT = 1u << 0;
inline constexpr uint32_t SST_MERGE_RUNNING = 1u << 1;
inline constexpr uint32_t SST_MERGE_FLUSH = 1u << 2;
inline constexpr uint32_t SST_MERGE_COMPACT = 1u << 3;

// How the table set reads and writes table files. The engine's own tables
// (sst_table_default.cpp) are the only ones in the service; tests may put
// others in place to reach states real tables cannot show.
struct sst_table_ops {
    // Opens the table stored under `name` as meta's reader (meta->table->loader)
    // and fills meta->size when it is 0. 0 or an errno value.
    int (*open)(sst *set, struct sst_metadata *meta, const char *name);
    void (*close)(void *loader);
    // 1 when the table holds key: a stored value is appended to `value`
    // (emptied first), a deletion marker sets *deleted. 0 when not.
    int (*get)(void *loader, const buffer *key, buffer *value, int *deleted);
    // A cursor on the first entry >= key (NULL: the first entry).
    engine_iter *(*seek)(void *loader, const buffer *key);
    // A builder on a freshly created, open table file.
    void *(*builder_new)(dbio *file);
    int (*builder_add)(void *builder, const buffer *key, const buffer *value, int deleted);
    // Finishes the table, sets its data size and closes the file; *data_size is
    // the data size just before the finish (the size the levels account).
    int (*builder_finish)(void *builder, uint64_t *data_size);
    void (*builder_free)(void *builder);
};

extern const sst_table_ops g_sst_default_tables;

// One table file. Several level records may share it (a moved table).
struct sst_table {
    uint32_t refs;
    uint32_t number;        // object id
    uint32_t stored_level;  // level in the name the file was created under
    uint32_t obsolete;      // 1: no longer listed; removed from storage with the last hold
    void *loader;
    sst *set;
};

struct sst_metadata {
    uint32_t refs;
    uint32_t number;
    uint32_t seq;
    uint32_t level;
    uint64_t size;
    int32_t allowed_seeks;
    buffer *smallest;
    buffer *largest;
    sst_table *table;  // NULL until opened or built
};

struct sst_version {
    uint32_t refs;
    std::vector<sst_metadata *> files[SST_LEVELS];
};

struct memtable;
struct skiplist;
struct lru;

struct sst {
    db *owner;
    char path[256];  // table directory: the database path + "/si"
    const dbio_driver *driver;
    stream *back_stream;
    uint32_t read_only;
    const sst_table_ops *tables;
    uint32_t flags;
    uint32_t file_counter;
    uint32_t last_seq;
    sst_version *current;
    struct manifest *manifest;
    int32_t compaction_level;
    double compaction_score;
    lru *cache;
    memtable *immutable;
    skiplist *immutable_list;
    sched_lock manifest_lock;
    sched_lock merge_lock;
    sched_cond merge_cond;
    uint32_t merge_flags;
    qevfs_duduzez_task *merge_task;
    uint32_t merge_task_alive;
    uint32_t active_log_id;
    uint32_t immutable_log_id;
    // Failed flushes in a row; the merge task backs off by them.
    uint32_t flush_failures;
    // A reason to leave a level-0 pile alone for a while after a failed
    // compaction (time in ms of the monotonic clock).
    uint64_t compact_not_before_ms;
    // Told of every older version a compaction passes over.
    void (*drop_cb)(void *arg, const buffer *key, const buffer *value);
    void *drop_arg;
    // Engine files whose removal stopped part-way (or never happened) and
    // that nothing names any more: their chunks come back only through the
    // start-up reclaim of the file system, which the owner then asks for.
    uint32_t stray_files;
};

// ---- Records ----------------------------------------------------------------

sst_metadata *sst_metadata_new(uint32_t level, uint32_t number, uint32_t seq);
void sst_metadata_ref(sst_metadata *meta);
// Drops a hold; the last one frees keys and the table hold.
void sst_metadata_unref(sst_metadata *meta);
sst_table *sst_table_new(sst *set, uint32_t number, uint32_t stored_level);
void sst_table_ref(sst_table *table);
// Drops a hold; the last one closes the reader and, for an obsolete table of a
// writable set, removes the file from storage.
void sst_table_unref(sst_table *table);

sst_version *sst_version_new();
// A copy that holds every record of `from`.
sst_version *sst_version_copy(const sst_version *from);
void sst_version_ref(sst_version *v);
void sst_version_unref(sst_version *v);
// The version in force, held for the caller.
sst_version *sst_version_get(sst *set);
// Sorts every level by smallest key (level 0 ties by seq).
void sst_version_sort(sst_version *v);
// 0 when levels 1 to 6 are sorted and hold no overlapping files; else EBADMSG.
int sst_version_check(const sst_version *v);

// ---- Level queries (on a version) ------------------------------------------

// Index of the first file of the level whose largest key >= key (count when none).
uint32_t sst_find_file(const sst_version *v, uint32_t level, const buffer *key);
// Files of the level overlapping [begin, end], the range widened to whole
// files, restarting the walk after each widening. Fills `out` (when given) and
// returns its size; *out_begin / *out_end receive the widened range (copies
// owned by the caller; may be NULL).
uint32_t sst_get_overlapping_inputs(const sst_version *v, uint32_t level, const buffer *begin,
                                    const buffer *end, std::vector<sst_metadata *> *out,
                                    buffer **out_begin, buffer **out_end);
int sst_range_overlaps(const sst_version *v, uint32_t level, const buffer *smallest,
                       const buffer *largest);
uint64_t sst_level_bytes(const sst_version *v, uint32_t level);

// ---- The set ---------------------------------------------------------------

// The table set of database `owner`: table directory, locks and condition,
// reading and writing tables through `tables`. The merge task is started
// separately (merge_task.h) once the set is loaded; the block cache is the
// owner's. NULL when memory runs out.
sst *sst_new(db *owner, const char *db_path, const dbio_driver *driver, stream *s,
             uint32_t read_only, const sst_table_ops *tables);
// Writes the manifest unless read-only and frees everything. REQUIRES: the
// merge task has ended and no immutable memtable waits (merge_task.h).
void sst_free(sst *set);

// File names: "%s/%d/%d.sst" (table directory, level, number). The level
// directory is made first.
int sst_filename_new(buffer *out, sst *set, uint32_t level, uint32_t number);
// A new table file of that level: new id, name, file created, builder, record
// with seq = last seq + 1 (held for the caller). 0 or the error.
int sst_file_new(sst *set, uint32_t level, dbio **file, void **builder, sst_metadata **meta);
// Opens the reader of meta's table: under its own level's name first, then
// under any other level's name (a table keeps the name it was written under
// when it moves down). 0 or the error.
int sst_metadata_open(sst *set, sst_metadata *meta);

// A change of the table set: records to take out and records to add.
struct sst_edit {
    std::vector<sst_metadata *> removed;
    std::vector<sst_metadata *> added;
};

// Makes the version that results from applying edit to the version in force,
// records it (and the set's log ids and counter) with one atomic manifest
// update, and puts it in force. Tables no longer listed become obsolete. On
// failure nothing changes in memory and the error is returned; the caller
// still owns its holds on the added records.
int sst_apply(sst *set, const sst_edit *edit);
// Writes the manifest for the version in force (log ids changed). With create
// and no manifest yet, a manifest object is made first.
int write_manifest(sst *set, int create);
int read_manifest(sst *set, uint32_t id);

// Point lookup through the levels of the version in force: 1 when the newest
// version found is a stored value (value filled), 0 otherwise (a deletion
// marker leaves *deleted = 1).
int sst_get(sst *set, const buffer *key, buffer *value);
int sst_get_ex(sst *set, const buffer *key, buffer *value, int *deleted);

// Deletes every table file from storage, leaving every level empty; the first
// failure is returned.
int sst_destroy(sst *set);
void sst_dump(sst *set);
