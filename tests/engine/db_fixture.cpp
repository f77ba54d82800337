/*
 * Test helpers wrap the engine's C interface in string calls: put, del, get and scan build key_buf
 * records over std::string bytes and hand them to db_add, db_remove, db_get and a db iterator.
 * open_db fills db_options from the stream and its cached dbio environment and carries the log
 * sequence number in and out. parallel spreads indices over tasks on the calling loop that share
 * one counter, then waits for them all.
 */
#include "engine/db_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "duduzez/compat/scheduler.h"
#include "duduzez/engine/dbio.h"
#include "engine/kv_fixture.h"

namespace engine_test {

// A missing knob gives 1; zero, negative or non-numeric text (atoi returns 0) is raised to 1.
int sweep() {
    const char *knob = std::getenv("QEVFS_ENGINE_SWEEP");
    return knob != nullptr ? std::max(1, std::atoi(knob)) : 1;
}

int put(db *d, const std::string &k, const std::string &v) {
    key_buf kb(k);
    key_buf vb(v);
    return db_add(d, &kb.b, &vb.b);
}

int del(db *d, const std::string &k) {
    key_buf kb(k);
    return db_remove(d, &kb.b);
}

std::optional<std::string> get(db *d, const std::string &k) {
    key_buf kb(k);
    buffer *v = buffer_new(0);
    const int found = db_get(d, &kb.b, v);
    std::optional<std::string> out;
    // A found key with an empty value is reported as absent, so a stored "" reads back as nullopt.
    if (found && v->length > 0) {
        out = str(v);
    }
    buffer_free(v);
    return out;
}

std::vector<std::pair<std::string, std::string>> scan(db *d, const std::string &from, size_t n) {
    db_iterator *it = db_iterator_new(d);
    key_buf kb(from);
    db_iterator_seek(it, &kb.b);
    std::vector<std::pair<std::string, std::string>> out;
    for (; db_iterator_valid(it) && out.size() < n; db_iterator_next(it)) {
        // Removal records still come through the iterator and are skipped here, so n counts only
        // live entries.
        if (!db_iterator_key(it)->deleted) {
            out.emplace_back(str(db_iterator_key(it)), str(db_iterator_value(it)));
        }
    }
    db_iterator_free(it);
    return out;
}

dbio_env *stream_env(stream *s) {
    struct envs {
        std::map<stream *, dbio_env *> by_stream;
        ~envs() {
            for (auto &[st, e] : by_stream) {
                dbio_fini(e);
            }
        }
    };
    static envs all;
    // For a new stream address, operator[] inserts a null entry, so only the first call
    // initialises an environment; the static's destructor finishes each one at exit.
    dbio_env *&e = all.by_stream[s];
    if (e == nullptr) {
        dbio_init(&e, DBIO_ENV_STREAM, s);
    }
    return e;
}

db *open_db(stream *s, uint32_t *lsn, uint32_t op, int *rc_out) {
    db_options o{};
    o.op = op;
    o.lsn = *lsn;
    o.cache_bytes = 8 << 20;
    o.path = "";
    o.stream = s;
    o.env = stream_env(s);
    db *d = nullptr;
    const int rc = db_open_ex(&o, &d);
    if (rc_out != nullptr) {
        *rc_out = rc;
    } else {
        EXPECT_EQ(0, rc);
    }
    // A failed open leaves the caller's lsn untouched.
    if (rc == 0) {
        *lsn = o.lsn;
    }
    return d;
}

void parallel(uint32_t n, uint32_t tasks, const std::function<void(uint32_t)> &fn) {
    struct shared {
        const std::function<void(uint32_t)> *fn;
        uint32_t n;
        uint32_t next;
        uint32_t live;
    } st{&fn, n, 0, tasks};
    for (uint32_t t = 0; t < tasks; ++t) {
        scheduler_self_create_task(
            [](qevfs_mount_loop *, void *arg) {
                auto *sh = static_cast<shared *>(arg);
                while (sh->next < sh->n) {
                    (*sh->fn)(sh->next++);
                }
                sh->live--;
            },
            &st);
    }
    // Sleeping here keeps st, which every task points at, alive until live reaches 0.
    while (st.live > 0) {
        scheduler_self_sleep(1);
    }
}

std::string key_of(uint32_t i) {
    char k[24];
    // Zero padding keeps keys in numeric order, e.g. 42 gives "key00000042".
    std::snprintf(k, sizeof k, "key%08u", i);
    return k;
}

}  // namespace engine_test
