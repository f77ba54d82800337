// The key-value database: open and close, add, get and remove a key, and
// ordered scans from a key onward. Behind it stand the active memtable with its
// write-ahead log, at most one immutable memtable waiting to be written out,
// and the table set (sst.h) kept in shape by one merge task (merge_task.h).
//
// Every call runs inside a task on the volume's mount loop. Keys and values
// are byte strings; keys order bytewise, the shorter first (key_order.h).
//
// Results are errno values: positive when the engine makes them (ENOMEM,
// EAGAIN while a merge is pending, EBADMSG for damaged data), with the sign the
// file layer gives them when passed on (-ENOENT for a missing manifest).
//
// No call waits while it holds anything another engine call may wait for:
// lookups and scans read reference-counted snapshots of the memtables and the
// level lists, so a scan left open never holds off the merge task and a
// lookup made inside a scan never waits for it.
#pragma once

#include <cstdint>
#include <vector>

struct buffer;
struct dbio_env;
struct dbio_driver;
struct engine_iter;
struct lru;
struct memtable;
struct merge_iterator;
struct skiplist;
struct sst;
struct sst_version;
struct stream;

inline constexpr uint32_t DB_OPEN = 0;
inline constexpr uint32_t DB_CREATE = 1;
inline constexpr uint32_t DB_OPEN_OR_CREATE = 2;
inline constexpr uint64_t DB_DEFAULT_CACHE_BYTES = 96468992;

struct db_options {
    uint32_t op;       // DB_OPEN, DB_CREATE or DB_OPEN_OR_CREATE (the default)
    uint32_t lsn;      // in/out: object id of the manifest; 0 lets the engine report it
    uint32_t created;  // out: 1 when the open made a new database
    uint32_t reserved;
    uint64_t cache_bytes;
    const char *path;       // database directory in the engine file namespace
    struct stream *stream;  // the chunk stream whose readiness gates writes
    dbio_env *env;          // NULL: the default driver
    uint32_t read_only;
    uint32_t reserved2;
};

using db_drop_fn = void (*)(void *arg, const char *key, const char *value);

struct db {
    char path[256];
    struct sst *sst;
    struct memtable *memtable;
    const dbio_driver *driver;
    struct stream *stream;
    uint32_t read_only;
    uint32_t shutdown;  // set by the owner before db_close when tearing down
    db_drop_fn drop_cb;
    void *drop_arg;
    lru *cache;
};

// Opens or creates the database. A writable "open or create" of a stream that
// already holds data (used chunks beyond chunk 0) but no readable manifest at
// lsn fails with EBADMSG instead of starting an empty database over it. A
// manifest naming a table that cannot be read fails the open. On failure
// nothing is left running and *out is NULL.
int db_open_ex(db_options *options, db **out);
// Closes: writes the active memtable out (unless shutdown is set), then frees
// everything. With remove (writable) the manifest and every table file are
// deleted. An error before anything was freed leaves the database open.
int db_close(db *database, int remove);
// db_open_ex with "open or create", lsn 0, the default cache, no environment
// (the engine's default file driver under path) and writable; the database
// or NULL when the open fails.
db *db_open(const char *path, struct stream *s);

void db_set_drop_cb(db *database, db_drop_fn fn, void *arg);
// Stores key -> value; durable when it returns 0. A one-edit group: the
// memtable is handed over before it once the memtable is full.
int db_add(db *database, const buffer *key, const buffer *value);
// Stores a deletion marker for key; durable when it returns 0 (as db_add).
int db_remove(db *database, const buffer *key);

// ---- Edit groups ----------------------------------------------------------------
//
// A group of puts and deletes that stands or falls as one: db_write_batch
// writes it as one log batch (a replay applies a batch whole or not at all),
// into one memtable (a group that does not fit in what the active memtable
// has left hands the memtable over before it, never in its middle), and puts
// its edits into the memtable with no wait in between, so a lookup or a scan
// started after it returned sees all of them and one started before it sees
// none. (An open scan already past a key does not come back for it, as with
// single edits.) Edits apply in the order they were added: a later edit of
// the same key wins. Concurrent db_write_batch/db_add calls still share log
// writes (group commit).

// The largest group: its encoded edits together (each edit takes its key and
// value length plus 2 to 10 bytes of lengths).
inline constexpr uint64_t DB_BATCH_MAX_BYTES = 262144;

struct db_batch {
    buffer *records;  // the encoded edits back to back (memtable record encoding)
    uint32_t count;
};

db_batch *db_batch_new();
// Adds a put of key -> value / a deletion of key. 0; EINVAL for an empty key;
// E2BIG when the group would grow past DB_BATCH_MAX_BYTES (the group is left
// as it was).
int db_batch_add(db_batch *batch, const buffer *key, const buffer *value);
int db_batch_remove(db_batch *batch, const buffer *key);
// Empties the group for reuse.
void db_batch_clear(db_batch *batch);
uint32_t db_batch_count(const db_batch *batch);
// Encoded size, the figure DB_BATCH_MAX_BYTES limits.
uint64_t db_batch_bytes(const db_batch *batch);
// Writes the group; every edit is durable when it returns 0, none was applied
// when it returns an error (the log's or the file layer's). An empty group
// is 0 and writes nothing. The group is not changed and may be written again.
int db_write_batch(db *database, const db_batch *batch);
void db_batch_free(db_batch *batch);
// 1 when the newest version of key was found: a stored value fills value; a
// deletion marker still in a memtable gives 1 with an empty value. 0 when not
// found or deleted in a table (value unchanged when found nowhere).
int db_get(db *database, const buffer *key, buffer *value);
// As db_get, memtables only.
int db_get_mem(db *database, const buffer *key, buffer *value);

// Scans: every key once, in order, with its newest version. Deletion markers
// of the tables are never handed out, nor is a memtable's while any table
// entry lies ahead; once the tables have nothing more, a memtable's markers
// come through like entries: the key's `deleted` bit set, the value empty.
// Callers that want live entries skip keys with `deleted` set.
inline constexpr uint32_t DB_SCAN_NONE = 0;
inline constexpr uint32_t DB_SCAN_MEMTABLE = 1;
inline constexpr uint32_t DB_SCAN_TABLES = 2;

struct db_iterator {
    db *database;
    skiplist *active;       // held
    skiplist *immutable;    // held, or NULL
    sst_version *version;   // held
    merge_iterator *merge;  // the table side: live entries only
    merge_iterator *mem;    // the memtable side: markers included
    uint32_t side;          // DB_SCAN_*: which side the scan stands on
    buffer *key;            // a marker's key, with `deleted` set
    buffer *value;          // empty
};

db_iterator *db_iterator_new(db *database);
// Positions on the first entry >= key.
void db_iterator_seek(db_iterator *it, const buffer *key);
void db_iterator_next(db_iterator *it);
int db_iterator_valid(const db_iterator *it);
const buffer *db_iterator_key(const db_iterator *it);
const buffer *db_iterator_value(const db_iterator *it);
void db_iterator_free(db_iterator *it);

// A cursor over a skip list (held while the cursor lives) from the first key
// >= key (NULL: from its start).
engine_iter *memtable_iter_new(skiplist *list, const buffer *key);

// Puts a new active memtable with a new log in place and records it in the
// manifest (the memtable in place before must already be the immutable one).
int db_memtable_reset(db *database);

// ---- The chunks the database's files hold ---------------------------------------

// Holds off the merge task, waiting for a round in progress to end: while held
// no table is half written or half removed. For a short look from one task.
void db_merges_hold(db *database);
void db_merges_release(db *database);
// Appends every chunk the files of a database kept on a stream (the "dobj"
// driver) hold: the manifest, the active and immutable logs and the tables of
// the version in force, each its head's chunk and the data chunks its stored
// head lists (and, for a file open for writing, its list in memory). Complete
// only under db_merges_hold while no other task is inside an engine call (a
// memtable hand-over makes a log before the manifest names it) and no scan
// holds a version a compaction has since replaced. 0; EOPNOTSUPP for another
// driver; ENOENT without a manifest; the error of a head that cannot be read
// (-ENOENT for a named file that is gone, EBADMSG for a damaged head): then
// the list is not complete.
int db_file_chunks(db *database, std::vector<uint32_t> *chunks);

// ---- The "dbcrc" debugging map -----------------------------------------------------
//
// Process-wide: key (its first 256 bytes, as text) -> the u64 of an 8-byte
// value (0 for a value of any other length). Safe from any thread.

// Makes the map (later calls keep it). 0 or ENOMEM.
int db_crc_init();
// Stores the value's number for key, replacing any. 0; EINVAL before init;
// ENOMEM.
int db_crc_set(const buffer *key, const buffer *value);
// Stores the number when key is new; otherwise checks it: 0 when the stored
// number equals the value's, EBADMSG when not (nothing changes then).
int db_crc_get(const buffer *key, const buffer *value);
// 0; ENOENT when key is absent; EINVAL before init.
int db_crc_remove(const buffer *key);
// Destroys the map.
void db_crc_fini();
