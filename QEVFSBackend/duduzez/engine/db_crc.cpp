// The "dbcrc" debugging map: the 8-byte value last stored for each key, so a
// reader can check that what comes back is what went in.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "duduzez/engine/buffer.h"
#include "duduzez/engine/db.h"
#include "lib/hash_table.h"

namespace {

// Keeps, process-wide under one mutex, a hash table from a key's first 256 bytes as text to a
// 64-bit number taken from an 8-byte value. db_crc_set stores an entry, db_crc_get checks against
// the stored number or stores it when the key is absent, and db_crc_remove drops it. db_crc_init
// must run before any of them.
constexpr size_t kKeyBytes = 256;

struct crc_entry {
    char key[kKeyBytes + 1];
    uint64_t value;
};

std::mutex g_crc_lock;
hash_table *g_crc = nullptr;

// The first 256 bytes of a key, as the text the map is keyed by.
struct crc_key {
    char text[kKeyBytes + 1];
    explicit crc_key(const buffer *key) {
        // Keys longer than 256 bytes are cut, so keys sharing their first 256 bytes share one
        // entry; a zero byte inside a key also ends the text early.
        const size_t n = key->length < kKeyBytes ? static_cast<size_t>(key->length) : kKeyBytes;
        if (n > 0) {
            std::memcpy(text, key->mem, n);
        }
        text[n] = 0;
    }
};

int32_t _crc_compare(void *, const void *value, const void *key) {
    return std::strcmp(static_cast<const crc_entry *>(value)->key, static_cast<const char *>(key));
}

uint32_t _crc_hash(const void *key) {
    const char *k = static_cast<const char *>(key);
    const size_t n = std::strlen(k);
    uint32_t h = static_cast<uint32_t>(n);
    // Only every seventh byte is mixed in, plus the length and the last byte: "abc" gives 3*31+97
    // = 190, then 190+99 = 289.
    for (size_t i = 0; i < n; i += 7) {
        h = h * 31 + static_cast<unsigned char>(k[i]);
    }
    return h + (n > 0 ? static_cast<unsigned char>(k[n - 1]) : 0);
}

uint64_t _crc_value(const buffer *value) {
    uint64_t v = 0;
    // A null value or one of any other length gives 0, the same as an 8-byte zero.
    if (value != nullptr && value->length == sizeof(v)) {
        std::memcpy(&v, value->mem, sizeof(v));
    }
    return v;
}

}  // namespace

int db_crc_init() {
    std::lock_guard<std::mutex> guard(g_crc_lock);
    if (g_crc == nullptr) {
        g_crc = hash_create_table(0, _crc_compare, _crc_hash, "dbcrc", nullptr);
    }
    return g_crc != nullptr ? 0 : ENOMEM;
}

int db_crc_set(const buffer *key, const buffer *value) {
    std::lock_guard<std::mutex> guard(g_crc_lock);
    if (g_crc == nullptr) {
        return EINVAL;
    }
    auto *e = static_cast<crc_entry *>(std::calloc(1, sizeof(crc_entry)));
    if (e == nullptr) {
        return ENOMEM;
    }
    const crc_key k(key);
    std::memcpy(e->key, k.text, sizeof(e->key));
    e->value = _crc_value(value);
    return hash_table_insert(g_crc, e, e->key, 1);
}

int db_crc_get(const buffer *key, const buffer *value) {
    const crc_key k(key);
    {
        std::lock_guard<std::mutex> guard(g_crc_lock);
        if (g_crc == nullptr) {
            return EINVAL;
        }
        const auto *e = static_cast<const crc_entry *>(hash_table_find(g_crc, k.text));
        if (e != nullptr) {
            return e->value == _crc_value(value) ? 0 : EBADMSG;
        }
    }
    // The lock is released first because db_crc_set takes it again and std::mutex is not
    // recursive.
    return db_crc_set(key, value);
}

int db_crc_remove(const buffer *key) {
    const crc_key k(key);
    std::lock_guard<std::mutex> guard(g_crc_lock);
    if (g_crc == nullptr) {
        return EINVAL;
    }
    // Any nonzero result from the removal is reported as an absent key.
    return hash_table_remove(g_crc, k.text, nullptr) == 0 ? 0 : ENOENT;
}

void db_crc_fini() {
    std::lock_guard<std::mutex> guard(g_crc_lock);
    if (g_crc != nullptr) {
        hash_destroy_table(g_crc, nullptr);
        g_crc = nullptr;
    }
}
