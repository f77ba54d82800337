// The key-value engine's first layers, each beside a reference from the same
// run:
// - memtable insert and point lookup (skip list of encoded records) against a
//   std::map of the same keys and values;
// - log appends of 100-byte records by 1 and 16 concurrent appenders on an
//   image file against plain device writes of one 4096-byte block per record
//   (what a log without group commit would write);
// - sorted table build and point lookup against LevelDB's own table builder
//   and table reader on the same entries.
//
// The image and the reference table live in $QEVFS_BENCH_DIR, else $TMPDIR,
// else /tmp.
#include <benchmark/benchmark.h>
#include <leveldb/env.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/table.h>
#include <leveldb/table_builder.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "block_device.h"
#include "duduzez/compat/scheduler.h"
#include "duduzez/compat/xmalloc.h"
#include "duduzez/engine/buffer.h"
#include "duduzez/engine/dbio.h"
#include "duduzez/engine/memtable.h"
#include "duduzez/engine/sst_builder.h"
#include "duduzez/engine/sst_loader.h"
#include "duduzez/engine/varint.h"
#include "duduzez/engine/wal_log.h"
#include "duduzez/file_stream/file_stream.h"
#include "runtime/mount_loop.h"
#include "support/loop_runner.h"

namespace {

// The engine image is 256 MiB, and each bench_stream wraps the whole of it in one stream.
constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kImage = 256 * kMiB;

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

std::string bench_dir() {
    const char *dir = std::getenv("QEVFS_BENCH_DIR");
    if (dir == nullptr || dir[0] == '\0') {
        dir = std::getenv("TMPDIR");
    }
    return dir == nullptr || dir[0] == '\0' ? "/tmp" : dir;
}

// Zero-padded to 12 digits, so byte order matches numeric order; for example, 7 gives
// "key000000000007", 15 bytes long.
std::string key_of(uint64_t i) {
    char k[24];
    std::snprintf(k, sizeof k, "key%012llu", static_cast<unsigned long long>(i));
    return k;
}

// A 100-byte value whose first 8 bytes hold i's bytes in host order; the remaining 92 bytes are
// 'v'.
std::string value_of(uint64_t i) {
    std::string v(100, 'v');
    std::memcpy(v.data(), &i, sizeof i);
    return v;
}

// Builds a record as: varint32 key length, then the key, then varint32 of value length plus one,
// then the value. Each varint is written into a 10-byte scratch string, which is then trimmed to
// the bytes actually written.
std::string encode(const std::string &k, const std::string &v) {
    std::string out(10, '\0');
    out.resize(encode_varint32(out.data(), k.size()) - out.data());
    out += k;
    std::string field(10, '\0');
    field.resize(encode_varint32(field.data(), v.size() + 1) - field.data());
    return out + field + v;
}

// A loop and a formatted stream on an image file.
struct bench_stream {
    std::string path = bench_dir() + "/qevfs-engine-bench-" + std::to_string(getpid()) + ".img";
    qevfs_block_device *device = nullptr;
    qevfs_mount_loop *loop = nullptr;
    stream *s = nullptr;

    // Creates and opens the image and the loop, then wraps the image in a stream on the loop. If
    // any step fails, s stays null, which the benchmarks test before running.
    bench_stream() {
        unlink(path.c_str());
        if (qevfs_block_device_create_file(path.c_str(), kImage, 4096) != 0 ||
            qevfs_block_device_open_file(path.c_str(), 0, 4096, &device) != 0 ||
            qevfs_mount_loop_create(&loop) != 0) {
            return;
        }
        run([&] {
            if (stream_create_qevfs_block_device_region(&s, device, "qevfs://image", 0, kImage) !=
                0) {
                s = nullptr;
                return;
            }
            uint32_t zero = 0;
            stream_alloc_chunk(s, &zero);
        });
    }
    // The stream is finalised on the loop only if it was created, then the loop is destroyed, the
    // device closed and the image removed.
    ~bench_stream() {
        if (s != nullptr) {
            run([&] { stream_fini_qevfs_block_device(s); });
        }
        if (loop != nullptr) {
            qevfs_mount_loop_destroy(loop);
        }
        qevfs_block_device_close(device);
        unlink(path.c_str());
    }
    void run(const std::function<void()> &body) const {
        qevfs_test::run_task(loop, [&](qevfs_mount_loop *) { body(); });
    }
};

// ---- Memtable ---------------------------------------------------------------------

constexpr uint64_t kMemEntries = 100000;

// Returns 0 to n-1 in an order fixed by the seed. Distinct seeds give insert and probe different
// orders.
std::vector<uint64_t> shuffled(uint64_t n, uint32_t seed) {
    std::vector<uint64_t> order(n);
    for (uint64_t i = 0; i < n; ++i) {
        order[i] = i;
    }
    std::shuffle(order.begin(), order.end(), std::mt19937(seed));
    return order;
}

// Keys, values and encoded records are built before timing, in shuffled order, so the skip list
// sees random insert order.
void BM_MemtableInsert(benchmark::State &state) {
    qevfs_test::LoopHolder loop;
    const auto order = shuffled(kMemEntries, 1);
    std::vector<std::string> keys, values, records;
    for (uint64_t i : order) {
        keys.push_back(key_of(i));
        values.push_back(value_of(i));
        records.push_back(encode(keys.back(), values.back()));
    }
    double ours = 0, peer = 0;
    for (auto _ : state) {
        qevfs_test::run_task(loop.get(), [&](qevfs_mount_loop *) {
            // A fresh list for each iteration, so every timed pass inserts into an empty list; it
            // is released after the timing ends.
            skiplist *list = skiplist_new(SKIPLIST_CAPACITY, nullptr, nullptr);
            skiplist_acquire(list);
            auto start = clock_type::now();
            for (size_t i = 0; i < records.size(); ++i) {
                // Each record gets its own malloc'd copy, handed to the list together with r + 1
                // as the key start and the key length.
                char *r = static_cast<char *>(std::malloc(records[i].size()));
                std::memcpy(r, records[i].data(), records[i].size());
                skiplist_insert(list, r + 1, keys[i].size(), 0, r);
            }
            const double t = seconds_since(start);
            ours += t;
            // Manual time covers only the skip list; the std::map time goes only into peer.
            state.SetIterationTime(t);
            skiplist_release(&list);
            start = clock_type::now();
            std::map<std::string, std::string> map;
            for (size_t i = 0; i < keys.size(); ++i) {
                map.emplace(keys[i], values[i]);
            }
            peer += seconds_since(start);
        });
    }
    // For example, 3 iterations make 300000 inserts, and ns per insert is total seconds divided by
    // 300000, times 1e9. A ratio above 1 means the skip list was faster than the map.
    const double n = static_cast<double>(kMemEntries * state.iterations());
    state.counters["ns_per_insert"] = ours / n * 1e9;
    state.counters["map_ns_per_insert"] = peer / n * 1e9;
    state.counters["ratio"] = peer / ours;
}

void BM_MemtableLookup(benchmark::State &state) {
    qevfs_test::LoopHolder loop;
    std::map<std::string, std::string> map;
    skiplist *list = nullptr;
    // The list and the map are filled once, before timing, with the same pairs in seed-2 order.
    qevfs_test::run_task(loop.get(), [&](qevfs_mount_loop *) {
        list = skiplist_new(SKIPLIST_CAPACITY, nullptr, nullptr);
        skiplist_acquire(list);
        for (uint64_t i : shuffled(kMemEntries, 2)) {
            const std::string k = key_of(i), v = value_of(i), r = encode(k, v);
            char *rec = static_cast<char *>(std::malloc(r.size()));
            std::memcpy(rec, r.data(), r.size());
            skiplist_insert(list, rec + 1, k.size(), 0, rec);
            map.emplace(k, v);
        }
    });
    // Probes use seed 3, so lookup order differs from insert order; every probe key is present.
    const auto order = shuffled(kMemEntries, 3);
    std::vector<std::string> probes;
    for (uint64_t i : order) {
        probes.push_back(key_of(i));
    }
    double ours = 0, peer = 0;
    for (auto _ : state) {
        qevfs_test::run_task(loop.get(), [&](qevfs_mount_loop *) {
            // The output buffer's length is reset before each lookup so every lookup starts with
            // an empty value.
            buffer *value = buffer_new(256);
            auto start = clock_type::now();
            for (const std::string &k : probes) {
                buffer kb{};
                kb.mem = const_cast<char *>(k.data());
                kb.length = k.size();
                value->length = 0;
                benchmark::DoNotOptimize(memtable_get(list, &kb, value));
            }
            const double t = seconds_since(start);
            ours += t;
            state.SetIterationTime(t);
            start = clock_type::now();
            for (const std::string &k : probes) {
                benchmark::DoNotOptimize(map.find(k));
            }
            peer += seconds_since(start);
            buffer_free(value);
        });
    }
    // The list is released on the loop after all iterations.
    qevfs_test::run_task(loop.get(), [&](qevfs_mount_loop *) { skiplist_release(&list); });
    const double n = static_cast<double>(kMemEntries * state.iterations());
    state.counters["ns_per_lookup"] = ours / n * 1e9;
    state.counters["map_ns_per_lookup"] = peer / n * 1e9;
    state.counters["ratio"] = peer / ours;
}

// ---- Log --------------------------------------------------------------------------

constexpr int kLogRecords = 2000;

// The appender count comes from Arg 1 or 16, and the 2000 records are split evenly: 2000 for one
// appender, 125 each for 16.
void BM_LogAppend(benchmark::State &state) {
    const int appenders = static_cast<int>(state.range(0));
    bench_stream b;
    if (b.s == nullptr) {
        state.SkipWithError("cannot set up the stream");
        return;
    }
    // A 14-byte key with an 83-byte value of 'r'.
    const std::string record = encode("log-record-key", std::string(100 - 17, 'r'));
    char *block = static_cast<char *>(xmalloc(4096));
    std::memset(block, 0, 4096);
    double ours = 0, peer = 0;
    uint64_t batches = 0;
    for (auto _ : state) {
        b.run([&] {
            // A new log for each iteration; wal_log_next yields the id that wal_log_remove deletes
            // afterwards.
            wal_log *log = wal_log_new(nullptr, &g_dobj_drv, b.s, "/si");
            uint32_t id = 0;
            wal_log_next(log, &id);
            // Warm the file's first chunks so growth is not measured.
            for (int i = 0; i < 8; ++i) {
                wal_log_append(log, record.data(), record.size());
            }
            // The size after warm-up; only growth beyond it counts toward batches.
            const uint64_t size0 = log->size;
            struct arg_t {
                wal_log *log;
                const std::string *record;
                int count;
                int *done;
            };
            int done = 0;
            // The vector is sized before any task is spawned and never resized, so each &args[a]
            // stays valid while the tasks run.
            std::vector<arg_t> args(appenders);
            const auto start = clock_type::now();
            for (int a = 0; a < appenders; ++a) {
                args[a] = {log, &record, kLogRecords / appenders, &done};
                scheduler_self_create_task(
                    [](qevfs_mount_loop *, void *p) {
                        auto *x = static_cast<arg_t *>(p);
                        for (int i = 0; i < x->count; ++i) {
                            wal_log_append(x->log, x->record->data(), x->record->size());
                        }
                        ++*x->done;
                    },
                    &args[a]);
            }
            // The spawning task yields until every appender has raised done, so the timing ends
            // after the last append.
            while (done < appenders) {
                scheduler_self_yield0();
            }
            const double t = seconds_since(start);
            ours += t;
            state.SetIterationTime(t);
            // Log growth in 4096-byte blocks counts as batches. For example, 2000 records grown
            // over 100 blocks gives 20 records_per_batch.
            batches += (log->size - size0) / 4096;
            wal_log_remove(log, id);
            wal_log_free(log);
            // The same records as one synchronous 4096-byte device write each,
            // past the stream's chunks in use.
            const uint64_t lba0 = (kImage - 16 * kMiB) / 4096;
            const auto pstart = clock_type::now();
            for (int i = 0; i < kLogRecords; ++i) {
                // Only the record's leading bytes change; the rest of the block stays zero from
                // the memset.
                std::memcpy(block, record.data(), record.size());
                qevfs_block_device_write(b.device, lba0 + i % 4096, 1, block);
            }
            peer += seconds_since(pstart);
        });
    }
    xfree(block);
    // A ratio above 1 means the log appended faster than one device write per record.
    const double n = static_cast<double>(kLogRecords) * state.iterations();
    state.counters["appends_per_s"] = n / ours;
    state.counters["device_writes_per_s"] = n / peer;
    state.counters["records_per_batch"] = n / static_cast<double>(batches);
    state.counters["ratio"] = peer / ours;
}

// ---- Tables -----------------------------------------------------------------------

constexpr uint64_t kTableEntries = 100000;

// Removes the reference table file when the benchmark function returns.
struct table_files {
    std::string ref_path = bench_dir() + "/qevfs-engine-bench-ref-" + std::to_string(getpid());
    ~table_files() { unlink(ref_path.c_str()); }
};

// Builds the reference table; seconds.
double build_reference(const std::string &path, const std::vector<std::string> &keys,
                       const std::vector<std::string> &values) {
    // No compression and 256 KiB blocks. Timing starts after the file is opened and includes
    // Finish, Sync and Close.
    leveldb::Options options;
    options.compression = leveldb::kNoCompression;
    options.block_size = 262144;
    leveldb::WritableFile *file = nullptr;
    leveldb::Env::Default()->NewWritableFile(path, &file);
    const auto start = clock_type::now();
    leveldb::TableBuilder builder(options, file);
    for (size_t i = 0; i < keys.size(); ++i) {
        builder.Add(keys[i], values[i]);
    }
    builder.Finish();
    file->Sync();
    file->Close();
    const double t = seconds_since(start);
    delete file;
    return t;
}

// Keys are added in ascending order 0 to 99999, the sorted input both table builders take.
void BM_TableBuild(benchmark::State &state) {
    bench_stream b;
    table_files files;
    if (b.s == nullptr) {
        state.SkipWithError("cannot set up the stream");
        return;
    }
    std::vector<std::string> keys, values;
    for (uint64_t i = 0; i < kTableEntries; ++i) {
        keys.push_back(key_of(i));
        values.push_back(value_of(i));
    }
    double ours = 0, peer = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        b.run([&] {
            dbio *f = nullptr;
            uint32_t id = 0;
            // Each iteration creates a table object at one path with a new id, and removes it
            // after timing.
            dbio_probe(&f, &g_dobj_drv, b.s);
            dbio_newid(f, &id);
            dbio_create(f, "/si/0/bench.sst", id, DBIO_TAG_TABLE);
            const auto start = clock_type::now();
            sst_builder *builder = sst_builder_new(f);
            for (size_t i = 0; i < keys.size(); ++i) {
                buffer kb{}, vb{};
                kb.mem = keys[i].data();
                kb.length = keys[i].size();
                vb.mem = values[i].data();
                vb.length = values[i].size();
                sst_builder_add(builder, &kb, &vb, 0);
            }
            // Read before the flush, so table_MiB reports the builder's offset at that point in
            // the last iteration.
            bytes = builder->offset;
            sst_builder_flush(builder);
            const double t = seconds_since(start);
            sst_builder_free(builder);
            ours += t;
            state.SetIterationTime(t);
            dbio_remove(f, "/si/0/bench.sst", id);
            dbio_free(f);
        });
        // The reference is built outside the loop task, and only build_reference's own timing is
        // added to peer.
        peer += build_reference(files.ref_path, keys, values);
    }
    const double n = static_cast<double>(kTableEntries) * state.iterations();
    state.counters["entries_per_s"] = n / ours;
    state.counters["ref_entries_per_s"] = n / peer;
    state.counters["table_MiB"] = static_cast<double>(bytes) / kMiB;
    state.counters["ratio"] = peer / ours;
}

void BM_TableLookup(benchmark::State &state) {
    bench_stream b;
    table_files files;
    if (b.s == nullptr) {
        state.SkipWithError("cannot set up the stream");
        return;
    }
    std::vector<std::string> keys, values;
    for (uint64_t i = 0; i < kTableEntries; ++i) {
        // Keys use even numbers 2i in ascending order, while value_of uses i.
        keys.push_back(key_of(2 * i));  // odd numbers are absent
        values.push_back(value_of(i));
    }
    // Both tables are built once, before any timing.
    build_reference(files.ref_path, keys, values);
    leveldb::Options options;
    leveldb::RandomAccessFile *rfile = nullptr;
    uint64_t rsize = 0;
    leveldb::Env::Default()->NewRandomAccessFile(files.ref_path, &rfile);
    leveldb::Env::Default()->GetFileSize(files.ref_path, &rsize);
    leveldb::Table *ref = nullptr;
    leveldb::Table::Open(options, rfile, rsize, &ref);
    sst_loader *loader = nullptr;
    uint32_t id = 0;
    b.run([&] {
        dbio *f = nullptr;
        dbio_probe(&f, &g_dobj_drv, b.s);
        dbio_newid(f, &id);
        dbio_create(f, "/si/0/bench.sst", id, DBIO_TAG_TABLE);
        sst_builder *builder = sst_builder_new(f);
        for (size_t i = 0; i < keys.size(); ++i) {
            buffer kb{}, vb{};
            kb.mem = keys[i].data();
            kb.length = keys[i].size();
            vb.mem = values[i].data();
            vb.length = values[i].size();
            sst_builder_add(builder, &kb, &vb, 0);
        }
        sst_builder_flush(builder);
        sst_builder_free(builder);
        dbio_free(f);
        // The loader is opened on the table just written, using the id from dbio_newid.
        loader = sst_loader_new(nullptr, &g_dobj_drv, b.s, "/si/0/bench.sst", 0, id, 1);
    });
    if (loader == nullptr || ref == nullptr) {
        state.SkipWithError("cannot open the tables");
        return;
    }
    std::vector<std::string> probes;
    // Probes cover 0 to 199999 shuffled; the even half hits and the odd half misses.
    for (uint64_t i : shuffled(2 * kTableEntries, 4)) {
        probes.push_back(key_of(i));  // half present, half absent
    }
    double ours = 0, peer = 0;
    uint64_t found = 0, ref_found = 0;
    for (auto _ : state) {
        b.run([&] {
            buffer *value = buffer_new(256);
            const auto start = clock_type::now();
            for (const std::string &k : probes) {
                buffer kb{};
                kb.mem = const_cast<char *>(k.data());
                kb.length = k.size();
                uint32_t type = 0;
                // found sums across all iterations and is compared with ref_found at the end.
                found += sst_loader_get(loader, &kb, value, &type);
            }
            const double t = seconds_since(start);
            ours += t;
            state.SetIterationTime(t);
            buffer_free(value);
        });
        const auto start = clock_type::now();
        leveldb::Iterator *it = ref->NewIterator(leveldb::ReadOptions());
        std::string value;
        for (const std::string &k : probes) {
            // Seek lands on the first key not less than k, so only an exact match counts as a hit.
            // The value is copied so both sides read it.
            it->Seek(k);
            if (it->Valid() && it->key() == k) {
                value.assign(it->value().data(), it->value().size());
                ++ref_found;
            }
        }
        delete it;
        peer += seconds_since(start);
    }
    b.run([&] { sst_loader_free(loader); });
    delete ref;
    delete rfile;
    if (found != ref_found) {
        state.SkipWithError("the tables disagree");
    }
    // 200000 probes per iteration times the iteration count.
    const double n = static_cast<double>(probes.size()) * state.iterations();
    state.counters["ns_per_lookup"] = ours / n * 1e9;
    state.counters["ref_ns_per_lookup"] = peer / n * 1e9;
    state.counters["ratio"] = peer / ours;
}

BENCHMARK(BM_MemtableInsert)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemtableLookup)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
// Registered for one and for 16 appenders, each with 2 iterations.
BENCHMARK(BM_LogAppend)
    ->Arg(1)
    ->Arg(16)
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TableBuild)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TableLookup)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
