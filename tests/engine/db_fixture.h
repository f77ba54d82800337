// Helpers of the database tests: string-keyed edits and reads on a db, the
// engine file environment of a stream, an open with the test's options, and
// concurrent tasks on the calling loop.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "duduzez/engine/buffer.h"
#include "duduzez/engine/db.h"

struct stream;

namespace engine_test {

// QEVFS_ENGINE_SWEEP (at least 1): how many times the random runs repeat.
int sweep();

// Sanitized builds run a third of the random work (same code paths).
#ifdef QEVFS_SANITIZE
inline constexpr int kShare = 3;
#else
inline constexpr int kShare = 1;
#endif

// A caller's key record over its own bytes.
struct key_buf {
    explicit key_buf(std::string s) : bytes(std::move(s)), b{bytes.data(), bytes.size(), 0, 0} {}
    key_buf(const key_buf &) = delete;
    key_buf &operator=(const key_buf &) = delete;
    std::string bytes;
    buffer b;
};

int put(db *d, const std::string &k, const std::string &v);
int del(db *d, const std::string &k);
// A found key with an empty value is absent (the database's own convention).
std::optional<std::string> get(db *d, const std::string &k);
// Up to n live entries from the first key >= from.
std::vector<std::pair<std::string, std::string>> scan(db *d, const std::string &from, size_t n);

// The engine file environment on a stream. One per stream address, kept for
// the process (a later stream at the same address reads the same field) and
// freed at exit.
dbio_env *stream_env(stream *s);

// Opens with op; *lsn in and out. With rc_out the result is reported there,
// otherwise it is expected to be 0.
db *open_db(stream *s, uint32_t *lsn, uint32_t op = DB_OPEN_OR_CREATE, int *rc_out = nullptr);

// Runs fn(i) for every i in [0, n) from `tasks` concurrent tasks of the
// calling loop (their log appends share batches) and waits for all.
void parallel(uint32_t n, uint32_t tasks, const std::function<void(uint32_t)> &fn);

// "key%08u".
std::string key_of(uint32_t i);

}  // namespace engine_test
