// The key-value database against LevelDB in the same run, db_bench style:
// 16-byte keys, 100-byte values, 4 MiB write buffer, 256 KiB blocks, 10 Bloom
// bits per key, no compression. Our database lives on an image-file device;
// LevelDB in a folder of the same file system.
//
// Our writes are durable when they return, so write rows compare against
// LevelDB with sync=true (counter leveldb_ops_s and ratio), with one writer
// and with 16 concurrent writers (16 tasks on the loop; 16 LevelDB threads);
// LevelDB's unsynced figure is shown beside them (leveldb_nosync_ops_s).
//
// Sizes: QEVFS_BENCH_OPS (default 1000000) entries for the fills and reads,
// QEVFS_BENCH_SYNC_OPS (default 20000) for each synced write row,
// QEVFS_BENCH_FILL_OPS (default QEVFS_BENCH_OPS) for the unsynced-peer fills.
// The files live in $QEVFS_BENCH_DIR, else $TMPDIR, else /tmp.
//
// The image is provisioned (its blocks reserved with fallocate) as a LUN
// would be; QEVFS_BENCH_SPARSE=1 leaves it sparse, so that every first write
// of a block also pays the host file system's allocation (about twice the
// cost of a synced 4 KiB write on ext4).
//
// The machine may be shared: each row runs both engines in turns of
// QEVFS_BENCH_SLICES (default 10) slices, ours then LevelDB, and adds up the
// slice times, so a change of load hits both sides alike. The tables of the
// read rows are filled untimed (ours with edit groups, LevelDB unsynced).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "block_device.h"
#include "duduzez/compat/scheduler.h"
#include "duduzez/engine/buffer.h"
#include "duduzez/engine/db.h"
#include "duduzez/engine/dbio.h"
#include "duduzez/engine/sst.h"
#include "duduzez/file_stream/file_stream.h"
#include "duduzez/stream/stream.h"
#include "support/loop_runner.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr uint64_t kImage = 4ull << 30;

uint64_t env_number(const char *name, uint64_t fallback) {
    const char *v = std::getenv(name);
    return v != nullptr && v[0] != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

const uint64_t kOps = env_number("QEVFS_BENCH_OPS", 1000000);
const uint64_t kSyncOps = env_number("QEVFS_BENCH_SYNC_OPS", 20000);
const uint64_t kFillOps = env_number("QEVFS_BENCH_FILL_OPS", kOps);
const uint64_t kSlices = std::max<uint64_t>(1, env_number("QEVFS_BENCH_SLICES", 10));
const bool kSparse = env_number("QEVFS_BENCH_SPARSE", 0) != 0;

std::string bench_dir() {
    const char *dir = std::getenv("QEVFS_BENCH_DIR");
    if (dir == nullptr || dir[0] == '\0') {
        dir = std::getenv("TMPDIR");
    }
    if (dir == nullptr || dir[0] == '\0') {
        dir = "/tmp";
    }
    // One folder per fixture: two LevelDB instances may not share a folder.
    static int next = 0;
    return std::string(dir) + "/qevfs-kv-bench-" + std::to_string(getpid()) + "-" +
           std::to_string(next++);
}

void make_key(uint64_t i, char out[16]) {
    std::snprintf(out, 17, "%016llu", static_cast<unsigned long long>(i % 10000000000000000ull));
}

double seconds_since(clock_type::time_point t) {
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

// ---- Our database -------------------------------------------------------------------

struct ours {
    std::string path;
    qevfs_block_device *device = nullptr;
    qevfs_test::LoopHolder loop;
    stream *s = nullptr;
    db *d = nullptr;
    dbio_env *env = nullptr;
    uint32_t lsn = 0;

    explicit ours(const std::string &dir) : path(dir + "/ours.img") {
        qevfs_block_device_create_file(path.c_str(), kImage, 4096);
        if (!kSparse) {
            const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
            if (fd >= 0) {
                posix_fallocate(fd, 0, static_cast<off_t>(kImage));
                close(fd);
            }
        }
        qevfs_block_device_open_file(path.c_str(), 0, 4096, &device);
        on_loop([&] {
            stream_create_qevfs_block_device_region(&s, device, "qevfs://bench", 0, kImage);
            uint32_t zero = 0;
            stream_alloc_chunk(s, &zero);
            db_options o{};
            o.op = DB_OPEN_OR_CREATE;
            o.cache_bytes = DB_DEFAULT_CACHE_BYTES;
            o.path = "";
            o.stream = s;
            dbio_init(&env, DBIO_ENV_STREAM, s);
            o.env = env;
            db_open_ex(&o, &d);
            lsn = o.lsn;
        });
    }
    ~ours() {
        on_loop([&] {
            if (d != nullptr) {
                d->shutdown = 1;
                db_close(d, 0);
            }
            stream_fini_qevfs_block_device(s);
            dbio_fini(env);
        });
        qevfs_block_device_close(device);
        loop.reset();
        std::filesystem::remove(path);
    }
    void on_loop(const std::function<void()> &body) {
        qevfs_test::run_task(loop.get(), [&](qevfs_mount_loop *) { body(); });
    }
    // Closes cleanly (the memtable goes out as a table) and opens again, as
    // LevelDB's CompactRange leaves it with no memtable either.
    void reopen() {
        on_loop([&] {
            db_close(d, 0);
            d = nullptr;
            db_options o{};
            o.op = DB_OPEN;
            o.lsn = lsn;
            o.cache_bytes = DB_DEFAULT_CACHE_BYTES;
            o.path = "";
            o.stream = s;
            o.env = env;
            db_open_ex(&o, &d);
        });
        settle();
    }
    // Waits until the merge task has nothing left to do.
    void settle() {
        on_loop([&] {
            while (d->sst->merge_flags != 0) {
                scheduler_self_sleep(5);
            }
        });
    }
};

// ---- LevelDB --------------------------------------------------------------------------

struct peer {
    std::string path;
    std::unique_ptr<const leveldb::FilterPolicy> filter{leveldb::NewBloomFilterPolicy(10)};
    std::unique_ptr<leveldb::Cache> cache{leveldb::NewLRUCache(DB_DEFAULT_CACHE_BYTES)};
    std::unique_ptr<leveldb::DB> d;

    explicit peer(const std::string &dir) : path(dir + "/leveldb") {
        leveldb::Options o;
        o.create_if_missing = true;
        o.write_buffer_size = 4 << 20;
        o.block_size = 256 << 10;
        o.filter_policy = filter.get();
        o.block_cache = cache.get();
        o.compression = leveldb::kNoCompression;
        leveldb::DB *raw = nullptr;
        leveldb::DB::Open(o, path, &raw);
        d.reset(raw);
    }
    ~peer() {
        d.reset();
        std::filesystem::remove_all(path);
    }
};

// ---- Rows -------------------------------------------------------------------------------

enum class order { seq, random };

// Writes i in [from, to) of keys from `keys` (i -> key number) by `writers`
// writers; the seconds taken.
double ours_write(ours &o, uint64_t from, uint64_t to, uint32_t writers,
                  const std::function<uint64_t(uint64_t)> &keys, bool remove) {
    const uint64_t n = to - from;
    const std::string value(100, 'v');
    double secs = 0;
    o.on_loop([&] {
        struct job {
            ours *o;
            uint64_t from, to;
            const std::function<uint64_t(uint64_t)> *keys;
            const std::string *value;
            bool remove;
            uint32_t *left;
        };
        uint32_t left = writers;
        const auto t = clock_type::now();
        std::vector<job> jobs;
        jobs.reserve(writers);
        for (uint32_t w = 0; w < writers; ++w) {
            jobs.push_back({&o, from + n * w / writers, from + n * (w + 1) / writers, &keys, &value,
                            remove, &left});
        }
        for (job &j : jobs) {
            scheduler_self_create_task(
                [](qevfs_mount_loop *, void *arg) {
                    auto *j = static_cast<job *>(arg);
                    char k[17];
                    for (uint64_t i = j->from; i < j->to; ++i) {
                        make_key((*j->keys)(i), k);
                        buffer kb{k, 16, 0, 0};
                        buffer vb{const_cast<char *>(j->value->data()), j->value->size(), 0, 0};
                        if (j->remove) {
                            db_remove(j->o->d, &kb);
                        } else {
                            db_add(j->o->d, &kb, &vb);
                        }
                    }
                    --*j->left;
                },
                &j);
        }
        while (left > 0) {
            scheduler_self_sleep(1);
        }
        secs = seconds_since(t);
    });
    return secs;
}

double peer_write(peer &p, uint64_t from, uint64_t to, uint32_t writers,
                  const std::function<uint64_t(uint64_t)> &keys, bool remove, bool sync) {
    const uint64_t n = to - from;
    const std::string value(100, 'v');
    leveldb::WriteOptions wo;
    wo.sync = sync;
    const auto t = clock_type::now();
    std::vector<std::thread> threads;
    for (uint32_t w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            char k[17];
            for (uint64_t i = from + n * w / writers; i < from + n * (w + 1) / writers; ++i) {
                make_key(keys(i), k);
                if (remove) {
                    p.d->Delete(wo, leveldb::Slice(k, 16));
                } else {
                    p.d->Put(wo, leveldb::Slice(k, 16), value);
                }
            }
        });
    }
    for (auto &t2 : threads) {
        t2.join();
    }
    return seconds_since(t);
}

struct fixture {
    std::string dir = bench_dir();
    std::unique_ptr<ours> o;
    std::unique_ptr<peer> p;
    fixture() {
        std::filesystem::create_directories(dir);
        o = std::make_unique<ours>(dir);
        p = std::make_unique<peer>(dir);
    }
    ~fixture() {
        o.reset();
        p.reset();
        std::filesystem::remove_all(dir);
    }
};

void report(benchmark::State &state, uint64_t n, double ours_s, double peer_s) {
    state.SetIterationTime(ours_s);
    state.counters["ops"] = static_cast<double>(n);
    state.counters["ours_ops_s"] = static_cast<double>(n) / ours_s;
    state.counters["leveldb_ops_s"] = static_cast<double>(n) / peer_s;
    state.counters["ratio"] = peer_s / ours_s;
}

std::function<uint64_t(uint64_t)> keys_for(order ord, uint64_t space, uint32_t seed) {
    if (ord == order::seq) {
        return [](uint64_t i) { return i; };
    }
    // A cheap mix (splitmix64), so key making costs both sides little.
    return [space, seed](uint64_t i) {
        uint64_t z = i + seed * 0x632BE59BD9B4E019ull + 0x9E3779B97F4A7C15ull;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return (z ^ (z >> 31)) % space;
    };
}

// Untimed fill of keys 0..n-1 in order: ours in edit groups of 256 from 16
// writers, LevelDB unsynced.
void prefill(fixture &f, uint64_t n) {
    f.o->on_loop([&] {
        const std::string value(100, 'v');
        constexpr uint64_t kGroup = 256;
        struct job {
            db *d;
            uint64_t next;
            uint64_t n;
            const std::string *value;
            uint32_t left;
        } j{f.o->d, 0, n, &value, 16};
        for (int w = 0; w < 16; ++w) {
            scheduler_self_create_task(
                [](qevfs_mount_loop *, void *arg) {
                    auto *jb = static_cast<job *>(arg);
                    db_batch *b = db_batch_new();
                    char k[17];
                    while (jb->next < jb->n) {
                        const uint64_t from = jb->next;
                        const uint64_t to = std::min(jb->n, from + kGroup);
                        jb->next = to;
                        db_batch_clear(b);
                        for (uint64_t i = from; i < to; ++i) {
                            make_key(i, k);
                            buffer kb{k, 16, 0, 0};
                            buffer vb{const_cast<char *>(jb->value->data()), jb->value->size(), 0,
                                      0};
                            db_batch_add(b, &kb, &vb);
                        }
                        db_write_batch(jb->d, b);
                    }
                    db_batch_free(b);
                    jb->left--;
                },
                &j);
        }
        while (j.left > 0) {
            scheduler_self_sleep(1);
        }
    });
    peer_write(*f.p, 0, n, 16, keys_for(order::seq, n, 0), false, false);
    f.o->settle();
}

// Synced writes: fillseq / fillrandom / overwrite / deleterandom with 1 or 16
// writers.
void BM_Write(benchmark::State &state, order ord, bool prefilled, bool remove) {
    const uint32_t writers = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        fixture f;
        // LevelDB without sync, on a fresh copy of the same state.
        fixture g;
        const uint64_t n = kSyncOps;
        if (prefilled) {
            prefill(f, n);
            peer_write(*g.p, 0, n, 16, keys_for(order::seq, n, 0), false, false);
        }
        const auto keys = keys_for(ord, n, 7);
        double o = 0;
        double p = 0;
        double q = 0;
        for (uint64_t s = 0; s < kSlices; ++s) {
            const uint64_t from = n * s / kSlices;
            const uint64_t to = n * (s + 1) / kSlices;
            o += ours_write(*f.o, from, to, writers, keys, remove);
            p += peer_write(*f.p, from, to, writers, keys, remove, true);
            q += peer_write(*g.p, from, to, writers, keys, remove, false);
        }
        report(state, n, o, p);
        state.counters["leveldb_nosync_ops_s"] = static_cast<double>(n) / q;
    }
}

// Reads over kOps entries written in order.
enum class read_kind { random, seq, seek };

void BM_Read(benchmark::State &state, read_kind kind) {
    for (auto _ : state) {
        fixture f;
        const uint64_t n = kOps;
        prefill(f, n);
        f.o->reopen();
        f.p->d->CompactRange(nullptr, nullptr);
        const auto keys = keys_for(order::random, n, 11);
        // readseq scans everything once per slice; the others read n keys in
        // all.
        const uint64_t passes = kind == read_kind::seq ? std::min<uint64_t>(kSlices, 3) : kSlices;
        double o = 0;
        double p = 0;
        uint64_t found_o = 0;
        uint64_t found_p = 0;
        for (uint64_t s = 0; s < passes; ++s) {
            const uint64_t from = kind == read_kind::seq ? 0 : n * s / passes;
            const uint64_t to = kind == read_kind::seq ? n : n * (s + 1) / passes;
            f.o->on_loop([&] {
                buffer *v = buffer_new(0);
                char k[17];
                const auto t = clock_type::now();
                if (kind == read_kind::seq) {
                    db_iterator *it = db_iterator_new(f.o->d);
                    buffer kb{k, 0, 0, 0};
                    db_iterator_seek(it, &kb);
                    for (; db_iterator_valid(it); db_iterator_next(it)) {
                        found_o += !db_iterator_key(it)->deleted;
                    }
                    db_iterator_free(it);
                } else {
                    for (uint64_t i = from; i < to; ++i) {
                        make_key(keys(i), k);
                        buffer kb{k, 16, 0, 0};
                        if (kind == read_kind::random) {
                            buffer_clear(v);
                            found_o += db_get(f.o->d, &kb, v);
                        } else {
                            db_iterator *it = db_iterator_new(f.o->d);
                            db_iterator_seek(it, &kb);
                            found_o += db_iterator_valid(it) && !db_iterator_key(it)->deleted;
                            db_iterator_free(it);
                        }
                    }
                }
                o += seconds_since(t);
                buffer_free(v);
            });
            const auto t = clock_type::now();
            leveldb::ReadOptions ro;
            if (kind == read_kind::seq) {
                std::unique_ptr<leveldb::Iterator> it(f.p->d->NewIterator(ro));
                for (it->SeekToFirst(); it->Valid(); it->Next()) {
                    ++found_p;
                }
            } else {
                std::string v;
                char k[17];
                for (uint64_t i = from; i < to; ++i) {
                    make_key(keys(i), k);
                    if (kind == read_kind::random) {
                        found_p += f.p->d->Get(ro, leveldb::Slice(k, 16), &v).ok();
                    } else {
                        std::unique_ptr<leveldb::Iterator> it(f.p->d->NewIterator(ro));
                        it->Seek(leveldb::Slice(k, 16));
                        found_p += it->Valid();
                    }
                }
            }
            p += seconds_since(t);
        }
        const uint64_t ops = kind == read_kind::seq ? n * passes : n;
        report(state, ops, o, p);
        state.counters["found_ours"] = static_cast<double>(found_o);
        state.counters["found_leveldb"] = static_cast<double>(found_p);
    }
}

// Fills of kFillOps entries by 16 writers for scale: ours durable, LevelDB
// unsynced.
void BM_Fill(benchmark::State &state, order ord) {
    for (auto _ : state) {
        fixture f;
        const uint64_t n = kFillOps;
        const auto keys = keys_for(ord, n, 3);
        double o = 0;
        double p = 0;
        for (uint64_t s = 0; s < kSlices; ++s) {
            const uint64_t from = n * s / kSlices;
            const uint64_t to = n * (s + 1) / kSlices;
            o += ours_write(*f.o, from, to, 16, keys, false);
            p += peer_write(*f.p, from, to, 16, keys, false, false);
        }
        report(state, n, o, p);
    }
}

}  // namespace

BENCHMARK_CAPTURE(BM_Write, fillseq_sync, order::seq, false, false)
    ->Arg(1)
    ->Arg(16)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Write, fillrandom_sync, order::random, false, false)
    ->Arg(1)
    ->Arg(16)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Write, overwrite_sync, order::random, true, false)
    ->Arg(1)
    ->Arg(16)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Write, deleterandom_sync, order::random, true, true)
    ->Arg(1)
    ->Arg(16)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Fill, fillseq_16w_vs_nosync, order::seq)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Fill, fillrandom_16w_vs_nosync, order::random)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Read, readrandom, read_kind::random)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Read, readseq, read_kind::seq)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Read, seekrandom, read_kind::seek)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
