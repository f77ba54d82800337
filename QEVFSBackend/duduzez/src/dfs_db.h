// The thin layer through which DuduzEZ reaches the key-value engine. Keys
// pass as (bytes, length). Values come back in engine buffers that end with a
// NUL after their bytes; the caller frees them with xfree.
//
// A key whose stored value is empty counts as absent, here and in scans.
// Results are 0 or an errno value with the sign each call states; an engine
// failure that has no errno of its own is reported as EIO.
//
// Scans: an iterator holds engine snapshots while it lives. DuduzEZ code never
// makes another engine call (get, put, delete) while one of its iterators is
// open: it reads what it needs, closes the iterator, then acts.
#pragma once

#include <cstdint>

struct db;
struct db_iterator;

// 0 with the value and its length; ENOENT (positive) when the key is absent or
// its value empty (nothing is handed out then).
int env_db_get(db *database, const char *key, uint32_t keylen, uint64_t *vlen, char **value);
// The value of key (NUL after its bytes; the caller frees it with xfree) with
// its length in *vlen when vlen is not NULL, or NULL when the key is absent or
// its value empty (*vlen 0).
char *env_db_get2(db *database, const char *key, uint32_t keylen, uint64_t *vlen);
// 0, or the engine's error negated.
int db_put(db *database, const char *key, uint32_t keylen, const void *value, uint64_t vlen);
// 0, or -EIO when the engine refuses.
int db_del(db *database, const char *key, uint32_t keylen);

struct dfs_iter {
    db_iterator *it;
    bool fresh;  // the next db_iter_next returns the current key
};

// A new iterator on the first key >= key; NULL when memory runs out.
dfs_iter *db_iter_seek(db *database, const char *key, uint32_t keylen);
// The next live key and its length (the current one after the seek, unless it
// is deleted), or NULL at the end. The bytes stay valid until the next call on
// the iterator.
const char *db_iter_next(dfs_iter *it, uint32_t *keylen);
// The current value and its length (db_iter_next passes deleted keys over);
// NULL once the iterator has ended.
const char *db_iter_value(dfs_iter *it, uint64_t *vlen);
void db_iter_close(dfs_iter *it);
// A database on the engine's default file driver under path, with no stream
// (db_open); NULL when it cannot be opened.
db *env_db_open(const char *path);
// db_close without a final merge when shutdown is set on the database.
int env_db_close(db *database);
