// The key-value database on a real stream and mount loop: a differential run
// against LevelDB (puts, deletes, gets, scans, reopens, kill -9), open rules,
// scans and lookups that never wait for the merge task, and flushes that fail
// and back off without leaking chunks.
#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <tuple>

#include "duduzez/compat/scheduler.h"
#include "duduzez/engine/buffer.h"
#include "duduzez/engine/compaction.h"
#include "duduzez/engine/db.h"
#include "duduzez/engine/dbio.h"
#include "duduzez/engine/memtable.h"
#include "duduzez/engine/sst.h"
#include "duduzez/file_stream/file_stream.h"
#include "duduzez/stream/stream.h"
#include "engine/db_fixture.h"
#include "engine/kv_fixture.h"
#include "log/qevfs_log.h"
#include "support/fault_block_device.h"
#include "support/temp_dir.h"

using namespace engine_test;

namespace {

std::string value_of(std::mt19937 &rng, uint32_t tag, uint32_t max_length = 300) {
    std::string v = "v" + std::to_string(tag) + ":";
    v.append(1 + rng() % max_length, static_cast<char>('a' + rng() % 26));
    return v;
}

// LevelDB in a temporary folder, the oracle of the differential runs.
class Oracle {
  public:
    Oracle() {
        leveldb::Options o;
        o.create_if_missing = true;
        leveldb::DB *raw = nullptr;
        EXPECT_TRUE(leveldb::DB::Open(o, dir_.file("ldb"), &raw).ok());
        db_.reset(raw);
    }
    void put(const std::string &k, const std::string &v) {
        EXPECT_TRUE(db_->Put(leveldb::WriteOptions(), k, v).ok());
    }
    void del(const std::string &k) { EXPECT_TRUE(db_->Delete(leveldb::WriteOptions(), k).ok()); }
    std::optional<std::string> get(const std::string &k) {
        std::string v;
        if (db_->Get(leveldb::ReadOptions(), k, &v).ok()) {
            return v;
        }
        return std::nullopt;
    }
    std::vector<std::pair<std::string, std::string>> scan(const std::string &from, size_t n) {
        std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
        std::vector<std::pair<std::string, std::string>> out;
        for (it->Seek(from); it->Valid() && out.size() < n; it->Next()) {
            out.emplace_back(it->key().ToString(), it->value().ToString());
        }
        return out;
    }

  private:
    qevfs_test::TempDir dir_;
    std::unique_ptr<leveldb::DB> db_;
};

// ---- Differential run -----------------------------------------------------------

TEST(DbDifferentialTest, SameResultsAsLevelDbThroughReopensFlushesAndCompactions) {
    StreamImage image(512ull << 20);
    Oracle oracle;
    std::mt19937 rng(20261213);
    uint32_t lsn = 0;
    const int rounds = 5 * sweep();
    const int ops_per_round = 6000 / kShare;
    uint32_t tag = 0;
    for (int round = 0; round < rounds; ++round) {
        image.run(round == 0, [&](stream *s) {
            db *d = open_db(s, &lsn);
            ASSERT_NE(d, nullptr);
            // A key space a little larger than a memtable holds, so that
            // overwrites, deletes and lookups reach every level.
            const uint32_t space = 20000;
            struct edit {
                std::string key;
                std::optional<std::string> value;
            };
            std::vector<edit> batch;
            std::set<std::string> in_batch;
            auto flush_batch = [&] {
                parallel(static_cast<uint32_t>(batch.size()), 32, [&](uint32_t i) {
                    const edit &e = batch[i];
                    ASSERT_EQ(0, e.value ? put(d, e.key, *e.value) : del(d, e.key));
                });
                for (const edit &e : batch) {
                    if (e.value) {
                        oracle.put(e.key, *e.value);
                    } else {
                        oracle.del(e.key);
                    }
                }
                batch.clear();
                in_batch.clear();
            };
            for (int i = 0; i < ops_per_round; ++i) {
                const uint32_t r = rng() % 100;
                const std::string k = key_of(rng() % space);
                if (r < 72) {
                    // Edits of distinct keys go in together.
                    if (in_batch.count(k) || batch.size() == 64) {
                        flush_batch();
                    }
                    in_batch.insert(k);
                    // Values large enough that memtables fill and are handed
                    // over within a round.
                    batch.push_back({k, r < 60
                                            ? std::optional<std::string>(value_of(rng, ++tag, 2000))
                                            : std::nullopt});
                    continue;
                }
                flush_batch();
                if (r < 97) {
                    ASSERT_EQ(oracle.get(k), get(d, k)) << k << " round " << round;
                } else {
                    const size_t n = 1 + rng() % 40;
                    ASSERT_EQ(oracle.scan(k, n), scan(d, k, n)) << k << " round " << round;
                }
            }
            flush_batch();
            EXPECT_TRUE(levels_disjoint(d->sst));
            // Alternate a clean close (memtable written out) and a shutdown
            // close (logs replayed at the next open).
            d->shutdown = round % 2;
            ASSERT_EQ(0, db_close(d, 0));
        });
    }
    image.run(false, [&](stream *s) {
        db *d = open_db(s, &lsn, DB_OPEN);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(oracle.scan("", 1u << 30), scan(d, "", 1u << 30));
        EXPECT_TRUE(levels_disjoint(d->sst));
        // The run went through compactions into the levels below.
        size_t deep = 0;
        for (uint32_t l = 1; l < SST_LEVELS; ++l) {
            deep += d->sst->current->files[l].size();
        }
        EXPECT_GT(deep, 0u);
        ASSERT_EQ(0, db_close(d, 0));
    });
}

// Edit i of a kill run: batches of 32 edits of distinct keys.
struct kill_edit {
    std::string key;
    std::optional<std::string> value;
};

kill_edit kill_edit_of(uint32_t seed, uint32_t i) {
    std::mt19937 r(seed ^ (i * 2654435761u));
    kill_edit e;
    e.key = key_of((r() % 900) * 32 + i % 32);
    if (r() % 8 != 0) {
        e.value = value_of(r, i);
    }
    return e;
}

// A child process runs the database, 32 concurrent edits at a time, and
// reports each acknowledged edit on a pipe; it is killed with SIGKILL at a
// random point. The reopened database holds every acknowledged edit; edits
// in flight may or may not be there.
TEST(DbDifferentialTest, KillNineKeepsEveryAcknowledgedEdit) {
    const uint64_t size = 256ull << 20;
    StreamImage image(size);
    Oracle oracle;
    uint32_t lsn = 0;
    image.run(true, [&](stream *s) {
        db *d = open_db(s, &lsn);
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(0, db_close(d, 0));
    });
    std::mt19937 rng(99);
    const int kills = kShare > 1 ? sweep() : 3 * sweep();
    for (int k = 0; k < kills; ++k) {
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        const uint32_t seed = rng();
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            qevfs_test::LoopHolder loop;
            qevfs_block_device *dev = nullptr;
            if (qevfs_block_device_open_file(image.path().c_str(), 0, 4096, &dev) != 0) {
                _exit(3);
            }
            qevfs_test::run_task(loop.get(), [&](qevfs_mount_loop *) {
                stream *s = nullptr;
                if (stream_init_qevfs_block_device_region(&s, dev, "qevfs://image", 0, size) != 0) {
                    _exit(4);
                }
                uint32_t l = lsn;
                db *d = open_db(s, &l, DB_OPEN);
                if (d == nullptr) {
                    _exit(5);
                }
                for (uint32_t b = 0;; ++b) {
                    parallel(32, 32, [&](uint32_t j) {
                        const uint32_t i = b * 32 + j;
                        const kill_edit e = kill_edit_of(seed, i);
                        if ((e.value ? put(d, e.key, *e.value) : del(d, e.key)) != 0) {
                            _exit(6);
                        }
                        if (write(fds[1], &i, sizeof i) != sizeof i) {
                            _exit(7);
                        }
                    });
                }
            });
            _exit(8);
        }
        close(fds[1]);
        const uint32_t kill_after = 500 + rng() % 8000;
        std::set<uint32_t> acked;
        uint32_t ack = 0;
        while (acked.size() < kill_after && read(fds[0], &ack, sizeof ack) == sizeof ack) {
            acked.insert(ack);
        }
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        while (read(fds[0], &ack, sizeof ack) == sizeof ack) {
            acked.insert(ack);
        }
        close(fds[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << WEXITSTATUS(status);
        ASSERT_FALSE(acked.empty());
        // Batches before the last acknowledged one were acknowledged whole;
        // the rest of that batch and the next one may be in flight.
        const uint32_t last_batch = *acked.rbegin() / 32;
        std::map<std::string, std::optional<std::string>> in_flight;
        for (uint32_t i = 0; i < (last_batch + 2) * 32; ++i) {
            const kill_edit e = kill_edit_of(seed, i);
            if (acked.count(i)) {
                if (e.value) {
                    oracle.put(e.key, *e.value);
                } else {
                    oracle.del(e.key);
                }
            } else {
                ASSERT_GE(i, last_batch * 32) << "edit " << i << " lost its acknowledgement";
                in_flight[e.key] = e.value;
            }
        }
        image.run(false, [&](stream *s) {
            uint32_t l = lsn;
            db *d = open_db(s, &l, DB_OPEN);
            ASSERT_NE(d, nullptr);
            std::map<std::string, std::string> want;
            for (auto &[key, value] : oracle.scan("", 1u << 30)) {
                want[key] = value;
            }
            std::map<std::string, std::string> got;
            for (auto &[key, value] : scan(d, "", 1u << 30)) {
                got[key] = value;
            }
            // Edits in flight: take whichever the database kept into the oracle.
            for (const auto &[key, value] : in_flight) {
                const auto g = got.find(key);
                const bool kept = value ? (g != got.end() && g->second == *value) : g == got.end();
                if (kept) {
                    if (value) {
                        oracle.put(key, *value);
                        want[key] = *value;
                    } else {
                        oracle.del(key);
                        want.erase(key);
                    }
                }
            }
            EXPECT_EQ(want, got) << "kill " << k << " after " << acked.size();
            ASSERT_EQ(0, db_close(d, 0));
        });
    }
}

// ---- Open rules ---------------------------------------------------------------------

TEST(DbOpenTest, CreateReportsTheManifestAndALostManifestIsAnError) {
    StreamImage image(128ull << 20);
    uint32_t lsn = 0;
    image.run(true, [&](stream *s) {
        int rc = 0;
        uint32_t none = 0;
        // Open of a store without that manifest: -ENOENT, nothing left running.
        EXPECT_EQ(nullptr, open_db(s, &none, DB_OPEN, &rc));
        EXPECT_NE(0, rc);
        db_options o{};
        o.op = DB_CREATE;
        o.stream = s;
        o.env = stream_env(s);
        o.path = "";
        db *d = nullptr;
        ASSERT_EQ(0, db_open_ex(&o, &d));
        EXPECT_EQ(o.created, 1u);
        EXPECT_NE(o.lsn, 0u);
        lsn = o.lsn;
        ASSERT_EQ(0, put(d, "a", "1"));
        d->shutdown = 1;
        ASSERT_EQ(0, db_close(d, 0));
    });
    image.run(false, [&](stream *s) {
        db *d = open_db(s, &lsn, DB_OPEN);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(get(d, "a"), "1");
        ASSERT_EQ(0, db_close(d, 0));
        // The stream holds data: "open or create" under a wrong id is refused.
        int rc = 0;
        uint32_t wrong = 0;
        EXPECT_EQ(nullptr, open_db(s, &wrong, DB_OPEN_OR_CREATE, &rc));
        EXPECT_EQ(EBADMSG, rc);
        d = open_db(s, &lsn, DB_OPEN);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(get(d, "a"), "1");
        ASSERT_EQ(0, db_close(d, 0));
    });
}

// The plain open selects the engine's default file driver, which reaches
// disks only through a bound region, so it cannot make a database here,
// with or without a stream; it fails cleanly and leaves nothing running.
TEST(DbOpenTest, PlainOpenFailsCleanlyOnTheDefaultDriver) {
    qevfs_test::TempDir host;
    StreamImage image(64ull << 20);
    image.run(true, [&](stream *s) {
        const uint64_t used = used_chunks(s);
        EXPECT_EQ(nullptr, db_open(host.path().c_str(), s));
        EXPECT_EQ(nullptr, db_open(host.path().c_str(), nullptr));
        EXPECT_EQ(used, used_chunks(s));
    });
}

// The "dbcrc" map: the number of an 8-byte value per key; a later get
// checks against it.
TEST(DbCrcTest, StoresChecksAndRemovesNumbers) {
    auto u64 = [](uint64_t v) { return std::string(reinterpret_cast<const char *>(&v), 8); };
    const std::string long_key(300, 'k');
    struct step {
        enum { set, get, remove } op;
        std::string key;
        std::string value;
        int expected;
    };
    key_buf a("a");
    key_buf one(u64(1));
    EXPECT_EQ(EINVAL, db_crc_set(&a.b, &one.b));
    ASSERT_EQ(0, db_crc_init());
    ASSERT_EQ(0, db_crc_init());
    const std::vector<step> steps = {
        {step::get, "a", u64(5), 0},        // new key: stored
        {step::get, "a", u64(5), 0},        // same number
        {step::get, "a", u64(6), EBADMSG},  // another number
        {step::set, "a", u64(6), 0},        // replaced
        {step::get, "a", u64(6), 0},        //
        {step::set, "b", "short", 0},       // other lengths count as 0
        {step::get, "b", u64(0), 0},        //
        {step::get, "b", "", 0},            //
        {step::remove, "b", "", 0},         //
        {step::remove, "b", "", ENOENT},    // gone
        {step::get, "b", u64(3), 0},        // new again
        {step::set, long_key, u64(7), 0},   // keyed by the first 256 bytes
        {step::get, long_key.substr(0, 256) + "xyz", u64(7), 0},
        {step::get, long_key.substr(0, 255), u64(7), 0},  // a new key
        {step::get, long_key.substr(0, 255), u64(8), EBADMSG},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        const step &st = steps[i];
        SCOPED_TRACE(i);
        key_buf k(st.key);
        key_buf v(st.value);
        switch (st.op) {
            case step::set:
                EXPECT_EQ(st.expected, db_crc_set(&k.b, &v.b));
                break;
            case step::get:
                EXPECT_EQ(st.expected, db_crc_get(&k.b, &v.b));
                break;
            case step::remove:
                EXPECT_EQ(st.expected, db_crc_remove(&k.b));
                break;
        }
    }
    db_crc_fini();
    EXPECT_EQ(EINVAL, db_crc_remove(&a.b));
}

TEST(DbOpenTest, RemoveAndScanEdgeCases) {
    StreamImage image(128ull << 20);
    uint32_t lsn = 0;
    image.run(true, [&](stream *s) {
        db *d = open_db(s, &lsn);
        ASSERT_NE(d, nullptr);
        // An empty database scans empty.
        EXPECT_TRUE(scan(d, "", 10).empty());
        ASSERT_EQ(0, put(d, "a", "old"));
        ASSERT_EQ(0, put(d, "b", "old"));
        ASSERT_EQ(0, put(d, "c", "old"));
        ASSERT_EQ(0, db_close(d, 0));  // into a table
        d = open_db(s, &lsn, DB_OPEN);
        ASSERT_EQ(0, put(d, "b", "new"));
        ASSERT_EQ(0, del(d, "c"));
        key_buf kb("c");
        buffer *v = buffer_new(0);
        EXPECT_EQ(1, db_get(d, &kb.b, v));  // marker in a memtable: found, empty
        EXPECT_EQ(v->length, 0u);
        buffer_free(v);
        // Each key once, in order, newest value; the deleted key never shows.
        using kv = std::vector<std::pair<std::string, std::string>>;
        EXPECT_EQ(scan(d, "", 10), (kv{{"a", "old"}, {"b", "new"}}));
        EXPECT_EQ(scan(d, "bb", 10), kv{});
        ASSERT_EQ(0, db_close(d, 0));
        d = open_db(s, &lsn, DB_OPEN);
        v = buffer_new(0);
        EXPECT_EQ(0, db_get(d, &kb.b, v));  // the marker is in a table now
        buffer_free(v);
        EXPECT_EQ(scan(d, "", 10), (kv{{"a", "old"}, {"b", "new"}}));
        ASSERT_EQ(0, db_close(d, 1));  // removes manifest and tables
    });
}

// Every entry a scan hands out, deletion markers included: key, value, and
// whether the key is marked deleted.
std::vector<std::tuple<std::string, std::string, int>> raw_scan(db *d, const std::string &from) {
    db_iterator *it = db_iterator_new(d);
    key_buf kb(from);
    db_iterator_seek(it, &kb.b);
    std::vector<std::tuple<std::string, std::string, int>> out;
    for (; db_iterator_valid(it); db_iterator_next(it)) {
        const buffer *k = db_iterator_key(it);
        out.emplace_back(str(k), str(db_iterator_value(it)), k->deleted ? 1 : 0);
    }
    db_iterator_free(it);
    return out;
}

// A memtable's deletion marker is passed over while table entries lie ahead
// of it and handed out, marked, once the tables have nothing more.
TEST(DbOpenTest, ScansShowMemtableMarkersOnlyPastTheTables) {
    StreamImage image(128ull << 20);
    uint32_t lsn = 0;
    image.run(true, [&](stream *s) {
        db *d = open_db(s, &lsn);
        ASSERT_NE(d, nullptr);
        for (const char *k : {"a", "b", "c"}) {
            ASSERT_EQ(0, put(d, k, "old"));
        }
        ASSERT_EQ(0, db_close(d, 0));  // into a table
        d = open_db(s, &lsn, DB_OPEN);
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(0, put(d, "b", "new"));
        for (const char *k : {"0", "bb", "c", "z"}) {
            ASSERT_EQ(0, del(d, k));
        }
        using row = std::tuple<std::string, std::string, int>;
        struct scan_case {
            const char *from;
            std::vector<row> rows;
        };
        const std::vector<scan_case> cases = {
            // "0" and "bb" lie before table entries; "c" is the tables' last.
            {"", {{"a", "old", 0}, {"b", "new", 0}, {"c", "", 1}, {"z", "", 1}}},
            {"bb", {{"c", "", 1}, {"z", "", 1}}},
            {"d", {{"z", "", 1}}},
            {"zz", {}},
        };
        for (const scan_case &c : cases) {
            SCOPED_TRACE(c.from);
            EXPECT_EQ(c.rows, raw_scan(d, c.from));
        }
        ASSERT_EQ(0, db_close(d, 0));
    });
}

// ---- No waiting on the merge task ------------------------------------------------------

// Every device write is delayed, so the merge task parks inside a flush and
// then inside a compaction; meanwhile a task scans and, for each entry, looks
// up a key that lives only in tables. Both finish while the merge task is
// still parked in the middle of its step.
TEST(DbConcurrencyTest, ScansAndLookupsFinishWhileTheMergeTaskIsParked) {
    StreamImage image(512ull << 20);
    qevfs_test::fault_block_device *fault = nullptr;
    image.set_wrapper([&](qevfs_block_device *base) {
        fault = qevfs_test::fault_block_device_wrap(base);
        return qevfs_test::fault_block_device_head(fault);
    });
    uint32_t lsn = 0;
    const std::string small(1000, 's');
    image.run(true, [&](stream *s) {
        db *d = open_db(s, &lsn);
        parallel(3000, 32, [&](uint32_t i) { ASSERT_EQ(0, put(d, key_of(i), small)); });
        ASSERT_EQ(0, db_close(d, 0));
    });
    image.run(false, [&](stream *s) {
        db *d = open_db(s, &lsn, DB_OPEN);
        ASSERT_NE(d, nullptr);
        sst *set = d->sst;
        // Scans from key 1000 on and looks up keys 1000.. (only in tables).
        auto read_while = [&](const std::function<bool()> &busy) {
            ASSERT_TRUE(busy());
            db_iterator *it = db_iterator_new(d);
            key_buf from(key_of(1000));
            db_iterator_seek(it, &from.b);
            uint32_t n = 0;
            for (; db_iterator_valid(it) && n < 300; db_iterator_next(it), ++n) {
                ASSERT_EQ(str(db_iterator_key(it)), key_of(1000 + n));
                ASSERT_EQ(get(d, key_of(2999 - n)), small);
            }
            db_iterator_free(it);
            EXPECT_EQ(n, 300u);
            EXPECT_TRUE(busy()) << "the reads waited for the merge task";
        };
        // A memtable of large values over keys 0..63, handed over with
        // delayed writes: the flush parks at every write.
        const std::string big(65000, 'b');
        uint32_t n = 0;
        while (!memtable_needs_compaction(d->memtable)) {
            ASSERT_EQ(0, put(d, key_of(n++ % 64), big));
        }
        qevfs_test::fault_block_device_set_delay(fault, qevfs_test::FAULT_WRITE, 40);
        ASSERT_EQ(0, put(d, key_of(0), big));  // hands the memtable over
        read_while([&] { return set->immutable != nullptr; });
        qevfs_test::fault_block_device_set_delay(fault, qevfs_test::FAULT_WRITE, 0);
        while (set->merge_flags & ~SST_MERGE_EXIT) {
            scheduler_self_sleep(5);
        }
        // The flushed table lies above the older one: compacting it merges
        // both, with every write delayed again.
        uint32_t level = 0;
        while (level < 5 && set->current->files[level].empty()) {
            ++level;
        }
        ASSERT_LT(level, 5u);
        qevfs_test::fault_block_device_set_delay(fault, qevfs_test::FAULT_WRITE, 40);
        bool done = false;
        struct job {
            sst *set;
            uint32_t level;
            bool *done;
        } j{set, level, &done};
        scheduler_self_create_task(
            [](qevfs_mount_loop *, void *arg) {
                auto *jb = static_cast<job *>(arg);
                EXPECT_EQ(0, sst_compact_level(jb->set, jb->level));
                *jb->done = true;
            },
            &j);
        while (!(set->flags & SST_FLAG_COMPACTING) && !done) {
            scheduler_self_sleep(1);
        }
        read_while([&] { return (set->flags & SST_FLAG_COMPACTING) != 0; });
        qevfs_test::fault_block_device_set_delay(fault, qevfs_test::FAULT_WRITE, 0);
        while (!done) {
            scheduler_self_sleep(5);
        }
        EXPECT_EQ(get(d, key_of(5)), big);
        EXPECT_EQ(get(d, key_of(2000)), small);
        ASSERT_EQ(0, db_close(d, 0));
    });
}

// Two level-0 tables and nothing else: a seek lands on the first key at or
// after its target, in particular on exactly the largest key of a table (a
// table whose largest key equals the target must take part in the seek).
TEST(DbOpenTest, SeeksIntoLevelZeroTablesLandOnTheFirstKeyAtOrAfterTheTarget) {
    StreamImage image(64ull << 20);
    image.run(true, [&](stream *s) {
        uint32_t lsn = 0;
        db *d = open_db(s, &lsn);
        ASSERT_NE(d, nullptr);
        sst *set = d->sst;
        db_merges_hold(d);
        for (const model &entries :
             {model{{"b", "1"}, {"d", "2"}, {"f", "3"}}, model{{"h", "4"}, {"j", "5"}}}) {
            engine_iter *it = map_iter_new(entries);
            std::vector<sst_metadata *> out;
            ASSERT_EQ(0, sst_write_tables(set, 0, it, nullptr, &out));
            engine_iter_free(it);
            sst_edit edit;
            edit.added = out;
            ASSERT_EQ(0, sst_apply(set, &edit));
            for (sst_metadata *m : out) {
                sst_metadata_unref(m);
            }
        }
        db_merges_release(d);
        ASSERT_EQ(2u, set->current->files[0].size());
        const struct {
            const char *target;
            std::vector<std::string> keys;  // what the seek and nexts give
        } rows[] = {
            {"a", {"b", "d", "f", "h", "j"}},
            {"b", {"b", "d", "f", "h", "j"}},
            {"c", {"d", "f", "h", "j"}},
            {"f", {"f", "h", "j"}},
            {"g", {"h", "j"}},
            {"j", {"j"}},
            {"k", {}},
        };
        for (const auto &r : rows) {
            db_iterator *it = db_iterator_new(d);
            key_buf target(r.target);
            db_iterator_seek(it, &target.b);
            std::vector<std::string> got;
            for (; db_iterator_valid(it); db_iterator_next(it)) {
                got.push_back(str(db_iterator_key(it)));
            }
            db_iterator_free(it);
            EXPECT_EQ(got, r.keys) << "seek to " << r.target;
        }
        ASSERT_EQ(0, db_close(d, 0));
    });
}

// ---- Failed flushes -------------------------------------------------------------------

// The stream is nearly full, so every flush fails for want of chunks: each
// try removes its partial table (the used-chunk count stays at its level) and
// the tries come further apart; once chunks are free again the flush goes
// through, and nothing was lost.
TEST(DbFailureTest, FailedFlushesLeakNothingAndBackOff) {
    StreamImage image(128ull << 20);
    uint32_t lsn = 0;
    image.run(true, [&](stream *s) {
        db *d = open_db(s, &lsn);
        ASSERT_NE(d, nullptr);
        const std::string v(4000, 'q');
        uint32_t n = 0;
        // Fill the memtable up to its limit, then take every free chunk but
        // the few the next log needs.
        while (!memtable_needs_compaction(d->memtable)) {
            ASSERT_EQ(0, put(d, key_of(n++), v));
        }
        std::vector<uint32_t> hog;
        for (uint32_t c = 0; stream_alloc_chunk(s, &c) == 0;) {
            hog.push_back(c);
        }
        for (int i = 0; i < 5; ++i) {
            stream_free_chunk(s, hog.back());
            hog.pop_back();
        }
        ASSERT_EQ(0, put(d, key_of(n++), v));  // hands the memtable over
        ASSERT_NE(d->sst->immutable, nullptr);
        for (int wait = 0; wait < 100 && d->sst->flush_failures == 0; ++wait) {
            scheduler_self_sleep(5);
        }
        const uint64_t baseline = used_chunks(s);
        const uint64_t t0 = monotonic_now_ms();
        // Between tries (right after each failure) the count is back.
        for (uint32_t seen = d->sst->flush_failures; d->sst->flush_failures < 4;) {
            scheduler_self_sleep(2);
            if (d->sst->flush_failures != seen) {
                seen = d->sst->flush_failures;
                EXPECT_EQ(used_chunks(s), baseline) << seen;
            }
        }
        // 100 + 200 + 400 ms between the first four tries.
        EXPECT_GE(monotonic_now_ms() - t0, 600u);
        EXPECT_EQ(used_chunks(s), baseline);
        EXPECT_NE(d->sst->immutable_log_id, 0u);
        for (uint32_t c : hog) {
            stream_free_chunk(s, c);
        }
        while (d->sst->immutable != nullptr) {
            scheduler_self_sleep(10);
        }
        for (uint32_t i = 0; i < n; i += 97) {
            EXPECT_EQ(get(d, key_of(i)), v);
        }
        ASSERT_EQ(0, db_close(d, 0));
    });
    image.run(false, [&](stream *s) {
        db *d = open_db(s, &lsn, DB_OPEN);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(get(d, key_of(0)), std::string(4000, 'q'));
        ASSERT_EQ(0, db_close(d, 0));
    });
}

// Recording a memtable's first log fails for good (the manifest cannot be
// written, past every retry). The log made for it must not stay behind,
// taking chunks that nothing names; the next edit makes a new one.
TEST(DbFailureTest, AFirstLogThatCannotBeRecordedIsRemoved) {
    StreamImage image(64ull << 20);
    uint32_t lsn = 0;
    image.run(true, [&](stream *s) {
        db *d = open_db(s, &lsn);
        ASSERT_NE(d, nullptr);
        memtable *mt = d->memtable;
        ASSERT_EQ(0u, mt->lsn);
        const uint64_t before = used_chunks(s);
        const memtable_log_saver saver = mt->save_log;
        void *const saver_arg = mt->save_log_arg;
        mt->save_retry_ms = 1;
        mt->save_give_up_ms = 0;
        memtable_set_log_saver(
            mt, [](void *, uint32_t) { return EIO; }, nullptr);
        EXPECT_NE(0, put(d, key_of(1), "lost"));
        EXPECT_EQ(0u, mt->lsn);
        EXPECT_EQ(used_chunks(s), before);
        memtable_set_log_saver(mt, saver, saver_arg);
        ASSERT_EQ(0, put(d, key_of(1), "kept"));
        ASSERT_EQ(0, db_close(d, 0));
    });
    image.run(false, [&](stream *s) {
        db *d = open_db(s, &lsn, DB_OPEN);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(get(d, key_of(1)), "kept");
        ASSERT_EQ(0, db_close(d, 0));
    });
}

// One device write fails, each of the first writes after a full memtable in
// turn (the hand-over's new log and manifest update, the flush's table and
// manifest update, log batches beside them); after close and reopen every
// acknowledged record is there.
TEST(DbFailureTest, OneFailedWriteThenReopenKeepsEveryAcknowledgedRecord) {
    const int runs = kShare > 1 ? 3 * sweep() : 8 * sweep();
    for (int run = 0; run < runs; ++run) {
        StreamImage image(128ull << 20);
        qevfs_test::fault_block_device *fault = nullptr;
        image.set_wrapper([&](qevfs_block_device *base) {
            fault = qevfs_test::fault_block_device_wrap(base);
            return qevfs_test::fault_block_device_head(fault);
        });
        uint32_t lsn = 0;
        std::map<std::string, std::string> acked;
        const std::string v(3000, static_cast<char>('a' + run));
        image.run(true, [&](stream *s) {
            db *d = open_db(s, &lsn);
            ASSERT_NE(d, nullptr);
            // Nearly fill the memtable together, then one by one up to its
            // limit.
            uint32_t n = 1300;
            parallel(n, 32, [&](uint32_t i) { ASSERT_EQ(0, put(d, key_of(i), v)); });
            for (uint32_t i = 0; i < n; ++i) {
                acked[key_of(i)] = v;
            }
            while (!memtable_needs_compaction(d->memtable)) {
                ASSERT_EQ(0, put(d, key_of(n), v));
                acked[key_of(n++)] = v;
            }
            const uint64_t next =
                qevfs_test::fault_block_device_calls(fault, qevfs_test::FAULT_WRITE) + 1;
            qevfs_test::fault_block_device_fail_call(fault, qevfs_test::FAULT_WRITE,
                                                     next + static_cast<uint64_t>(run), EIO);
            std::mutex m;
            parallel(600, 32, [&](uint32_t i) {
                if (put(d, key_of(n + i), v) == 0) {
                    std::lock_guard<std::mutex> g(m);
                    acked[key_of(n + i)] = v;
                }
            });
            for (int wait = 0; wait < 20000 && (d->sst->merge_flags & ~SST_MERGE_EXIT); ++wait) {
                scheduler_self_sleep(1);
            }
            db_close(d, 0);
        });
        image.set_wrapper(nullptr);
        image.run(false, [&](stream *s) {
            db *d = open_db(s, &lsn, DB_OPEN);
            ASSERT_NE(d, nullptr) << "run " << run;
            for (const auto &[k, val] : acked) {
                ASSERT_EQ(get(d, k), val) << k << " run " << run;
            }
            EXPECT_TRUE(levels_disjoint(d->sst));
            ASSERT_EQ(0, db_close(d, 0));
        });
    }
}

// Every device write fails (an I/O error, or no space for the manifest to
// grow) while level 1 holds one table over its limit that can only be moved
// down. The failed move must back off like any failed compaction: over a
// window of well over a second the merge task makes one try, not thousands.
TEST(DbFailureTest, AMoveThatCannotBeRecordedBacksOff) {
    for (const int error : {EIO, ENOSPC}) {
        SCOPED_TRACE(error);
        StreamImage image(128ull << 20);
        qevfs_test::fault_block_device *fault = nullptr;
        image.set_wrapper([&](qevfs_block_device *base) {
            fault = qevfs_test::fault_block_device_wrap(base);
            return qevfs_test::fault_block_device_head(fault);
        });
        std::atomic<uint64_t> move_warnings{0};
        qevfs_log_set_sink(
            [](void *ctx, const char *, const char *, qevfs_log_level, const char *text) {
                if (std::strstr(text, "move of table") != nullptr) {
                    ++*static_cast<std::atomic<uint64_t> *>(ctx);
                }
            },
            &move_warnings);
        uint32_t lsn = 0;
        image.run(true, [&](stream *s) {
            db *d = open_db(s, &lsn);
            ASSERT_NE(d, nullptr);
            sst *set = d->sst;
            // One level-1 table over the level's limit, nothing below it.
            model entries;
            const std::string big(64000, 'm');
            for (uint32_t i = 0; i * big.size() <= LEVEL1_BYTES + (1u << 20); ++i) {
                entries[key_of(i)] = big;
            }
            db_merges_hold(d);
            engine_iter *it = map_iter_new(entries);
            std::vector<sst_metadata *> out;
            ASSERT_EQ(0, sst_write_tables(set, 1, it, nullptr, &out));
            engine_iter_free(it);
            sst_edit edit;
            edit.added = out;
            ASSERT_EQ(0, sst_apply(set, &edit));
            for (sst_metadata *m : out) {
                sst_metadata_unref(m);
            }
            ASSERT_EQ(1u, set->current->files[1].size());
            qevfs_test::fault_block_device_cut_writes_from(
                fault, qevfs_test::fault_block_device_calls(fault, qevfs_test::FAULT_WRITE) + 1,
                qevfs_test::FAULT_CUT_FAIL, error);
            schedule_compaction(set);
            ASSERT_GE(set->compaction_score, 1.0);
            db_merges_release(d);
            const uint64_t deadline = monotonic_now_ms() + 30000;
            while (move_warnings.load() == 0 && monotonic_now_ms() < deadline) {
                scheduler_self_sleep(5);
            }
            ASSERT_GE(move_warnings.load(), 1u) << "the move was never tried";
            const uint64_t writes =
                qevfs_test::fault_block_device_calls(fault, qevfs_test::FAULT_WRITE);
            const uint64_t warnings = move_warnings.load();
            scheduler_self_sleep(1500);
            EXPECT_LE(qevfs_test::fault_block_device_calls(fault, qevfs_test::FAULT_WRITE) - writes,
                      4u);
            EXPECT_LE(move_warnings.load() - warnings, 1u);
            EXPECT_EQ(1u, set->current->files[1].size());
            qevfs_test::fault_block_device_clear(fault);
            ASSERT_EQ(0, db_close(d, 0));
        });
        qevfs_log_set_sink(nullptr, nullptr);
    }
}

}  // namespace
