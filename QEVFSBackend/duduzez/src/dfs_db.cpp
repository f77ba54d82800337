/*
 * Wraps the engine's db with byte-string key/value calls. Keys and values go to the engine as
 * non-owning buffer views made by _view, so the caller's memory is only read during the call. Get
 * hands out a heap copy the caller owns; put and delete turn engine failures into negative errno
 * values. The iterator wrapper keeps a fresh flag so the first next after a seek yields the sought
 * position instead of stepping past it, and it skips deletion markers; the key and value pointers
 * it returns are the engine iterator's buffers, not copies made here.
 */
#include "duduzez/src/dfs_db.h"

#include <cerrno>
#include <new>

#include "duduzez/compat/dbg_log.h"
#include "duduzez/engine/buffer.h"
#include "duduzez/engine/db.h"

namespace {

// A record over the caller's bytes; the engine only reads it.
buffer _view(const void *bytes, uint64_t length) {
    buffer b{};
    // Buffer's mem is a non-const pointer, so the const of the caller's bytes is cast away.
    b.mem = const_cast<char *>(static_cast<const char *>(bytes));
    b.length = length;
    return b;
}

}  // namespace

int env_db_get(db *database, const char *key, uint32_t keylen, uint64_t *vlen, char **value) {
    *value = nullptr;
    *vlen = 0;
    const buffer k = _view(key, keylen);
    buffer *v = buffer_new(0);
    const int found = db_get(database, &k, v);
    // A found key with an empty value is reported like a missing one: positive ENOENT, value NULL,
    // vlen 0.
    if (!found || v->length == 0) {
        if (found) {
            DBG_LOG(DBG_LOG_WARNING, "key %.*s val len is 0\n", static_cast<int>(keylen), key);
        } else {
            DBG_LOG(DBG_LOG_DEBUG, "get key: %.*s failed\n", static_cast<int>(keylen), key);
        }
        buffer_free(v);
        return ENOENT;
    }
    // Keep a NUL after the bytes for callers that read text.
    buffer_extend_by(v, 1);
    v->mem[v->length] = 0;
    *vlen = v->length;
    *value = buffer_detach(v);
    buffer_free(v);
    return 0;
}

// Convenience form: the value or NULL, with the length stored only when vlen is not NULL and set
// to 0 on failure.
char *env_db_get2(db *database, const char *key, uint32_t keylen, uint64_t *vlen) {
    char *value = nullptr;
    uint64_t n = 0;
    if (env_db_get(database, key, keylen, &n, &value) != 0) {
        DBG_LOG(DBG_LOG_INFO, "get key: %.*s failed\n", static_cast<int>(keylen), key);
        value = nullptr;
        n = 0;
    }
    if (vlen != nullptr) {
        *vlen = n;
    }
    return value;
}

int db_put(db *database, const char *key, uint32_t keylen, const void *value, uint64_t vlen) {
    const buffer k = _view(key, keylen);
    const buffer v = _view(value, vlen);
    const int rc = db_add(database, &k, &v);
    if (rc != 0) {
        DBG_LOG(DBG_LOG_ERROR, "put key: %.*s failed, err: %d\n", static_cast<int>(keylen), key,
                rc);
        // Callers always get 0 or a negative code: an engine 5 becomes -5, while -5 passes
        // through.
        return rc > 0 ? -rc : rc;
    }
    DBG_LOG(DBG_LOG_DEBUG, "put key: %.*s, vlen: %d\n", static_cast<int>(keylen), key,
            static_cast<int>(vlen));
    return 0;
}

int db_del(db *database, const char *key, uint32_t keylen) {
    const buffer k = _view(key, keylen);
    const int rc = db_remove(database, &k);
    if (rc != 0) {
        DBG_LOG(DBG_LOG_ERROR, "remove key: %.*s failed, err: %d\n", static_cast<int>(keylen), key,
                rc);
        // Every remove failure is reported as -EIO; the engine's own code is only logged.
        return -EIO;
    }
    DBG_LOG(DBG_LOG_DEBUG, "key: %.*s removed\n", static_cast<int>(keylen), key);
    return 0;
}

dfs_iter *db_iter_seek(db *database, const char *key, uint32_t keylen) {
    auto *it = new (std::nothrow) dfs_iter{};
    if (it == nullptr) {
        return nullptr;
    }
    it->it = db_iterator_new(database);
    const buffer k = _view(key, keylen);
    db_iterator_seek(it->it, &k);
    // With fresh set, the first next returns the seek position itself rather than the entry after
    // it.
    it->fresh = true;
    DBG_LOG(DBG_LOG_DEBUG, "seek: %p, key: %.*s\n", static_cast<void *>(it),
            static_cast<int>(keylen), key);
    return it;
}

const char *db_iter_next(dfs_iter *it, uint32_t *keylen) {
    // Later calls step once from the current entry; an iterator already past the end is not
    // stepped.
    if (!it->fresh && db_iterator_valid(it->it)) {
        db_iterator_next(it->it);
    }
    it->fresh = false;
    // A deleted key is absent here: the engine shows some deletion markers.
    while (db_iterator_valid(it->it) && db_iterator_key(it->it)->deleted) {
        db_iterator_next(it->it);
    }
    if (!db_iterator_valid(it->it)) {
        DBG_LOG(DBG_LOG_DEBUG, "invalid key, iter end\n");
        *keylen = 0;
        return nullptr;
    }
    const buffer *k = db_iterator_key(it->it);
    *keylen = static_cast<uint32_t>(k->length);
    return k->mem;
}

const char *db_iter_value(dfs_iter *it, uint64_t *vlen) {
    if (!db_iterator_valid(it->it)) {
        *vlen = 0;
        return nullptr;
    }
    const buffer *v = db_iterator_value(it->it);
    *vlen = v->length;
    // An empty value with no memory is given as "" so the caller always gets a readable pointer.
    return v->mem == nullptr ? "" : v->mem;
}

void db_iter_close(dfs_iter *it) {
    if (it != nullptr) {
        // The engine iterator is freed before its wrapper; a NULL wrapper is ignored.
        db_iterator_free(it->it);
        delete it;
    }
}

int env_db_close(db *database) {
    return db_close(database, 0);
}

db *env_db_open(const char *path) {
    return db_open(path, nullptr);
}
