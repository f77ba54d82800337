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
// QEVFS_BENCH_SYNC_OPS (default 20000) for each synced write row. The files
// live in $QEVFS_BENCH_DIR, else $TMPDIR, else /tmp.
#include <benchmark/benchmark.h>
#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <unistd.h>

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
constexpr uint64_t kImage = 8ull << 30;

uint64_t env_number(const char *name, uint64_t fallback) {
    const char *v = std::getenv(name);
    return v != nullptr && v[0] != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

const uint64_t kOps = env_number("QEVFS_BENCH_OPS", 1000000);
const uint64_t kSyncOps = env_number("QEVFS_BENCH_SYNC_OPS", 20000);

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
    std::snprintf(out, 17, "%016llu", static_cast<unsigned long long>(i));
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

// n writes of keys from `keys` (i -> key number) by `writers` writers.
double ours_write(ours &o, uint64_t n, uint32_t writers,
                  const std::function<uint64_t(uint64_t)> &keys, bool remove) {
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
            jobs.push_back(
                {&o, n * w / writers, n * (w + 1) / writers, &keys, &value, remove, &left});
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

double peer_write(peer &p, uint64_t n, uint32_t writers,
                  const std::function<uint64_t(uint64_t)> &keys, bool remove, bool sync) {
    const std::string value(100, 'v');
    leveldb::WriteOptions wo;
    wo.sync = sync;
    const auto t = clock_type::now();
    std::vector<std::thread> threads;
    for (uint32_t w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            char k[17];
            for (uint64_t i = n * w / writers; i < n * (w + 1) / writers; ++i) {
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
    return [space, seed](uint64_t i) {
        std::mt19937_64 r(i * 0x9E3779B97F4A7C15ull + seed);
        return r() % space;
    };
}

// Synced writes: fillseq / fillrandom / overwrite / deleterandom with 1 or 16
// writers.
void BM_Write(benchmark::State &state, order ord, bool prefill, bool remove) {
    const uint32_t writers = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        fixture f;
        const uint64_t n = kSyncOps;
        if (prefill) {
            ours_write(*f.o, n, 16, keys_for(order::seq, n, 0), false);
            peer_write(*f.p, n, 16, keys_for(order::seq, n, 0), false, false);
            f.o->settle();
        }
        const auto keys = keys_for(ord, n, 7);
        const double o = ours_write(*f.o, n, writers, keys, remove);
        const double p = peer_write(*f.p, n, writers, keys, remove, true);
        // LevelDB without sync, on a fresh copy of the same state.
        fixture g;
        if (prefill) {
            peer_write(*g.p, n, 16, keys_for(order::seq, n, 0), false, false);
        }
        const double q = peer_write(*g.p, n, writers, keys, remove, false);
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
        ours_write(*f.o, n, 16, keys_for(order::seq, n, 0), false);
        peer_write(*f.p, n, 16, keys_for(order::seq, n, 0), false, false);
        f.o->settle();
        f.p->d->CompactRange(nullptr, nullptr);
        const auto keys = keys_for(order::random, n, 11);
        double o = 0;
        uint64_t found_o = 0;
        f.o->on_loop([&] {
            buffer *v = buffer_new(0);
            char k[17];
            const auto t = clock_type::now();
            if (kind == read_kind::seq) {
                db_iterator *it = db_iterator_new(f.o->d);
                buffer kb{k, 0, 0, 0};
                db_iterator_seek(it, &kb);
                for (; db_iterator_valid(it); db_iterator_next(it)) {
                    ++found_o;
                }
                db_iterator_free(it);
            } else {
                for (uint64_t i = 0; i < n; ++i) {
                    make_key(keys(i), k);
                    buffer kb{k, 16, 0, 0};
                    if (kind == read_kind::random) {
                        buffer_clear(v);
                        found_o += db_get(f.o->d, &kb, v);
                    } else {
                        db_iterator *it = db_iterator_new(f.o->d);
                        db_iterator_seek(it, &kb);
                        found_o += db_iterator_valid(it);
                        db_iterator_free(it);
                    }
                }
            }
            o = seconds_since(t);
            buffer_free(v);
        });
        uint64_t found_p = 0;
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
            for (uint64_t i = 0; i < n; ++i) {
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
        const double p = seconds_since(t);
        report(state, n, o, p);
        state.counters["found_ours"] = static_cast<double>(found_o);
        state.counters["found_leveldb"] = static_cast<double>(found_p);
    }
}

// Unsynced fills of kOps entries for scale (LevelDB unsynced beside ours).
void BM_Fill(benchmark::State &state, order ord) {
    for (auto _ : state) {
        fixture f;
        const uint64_t n = kOps;
        const auto keys = keys_for(ord, n, 3);
        const double o = ours_write(*f.o, n, 16, keys, false);
        const double p = peer_write(*f.p, n, 16, keys, false, false);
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
