// Engine files on dynamic objects against the bare file stream, on an image
// file: sequential appends in the engine's block sizes (against stream writes
// of the same sizes, so the ratio is what object growth costs: a zero fill
// and a head save per chunk) and whole-file maps in 64 KiB reads (against
// 1 MiB reads of the same chunks), plus the throughput of both checksums.
//
// The image lives in $QEVFS_BENCH_DIR, else $TMPDIR, else /tmp.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "block_device.h"
#include "duduzez/compat/scheduler.h"
#include "duduzez/compat/xmalloc.h"
#include "duduzez/engine/dbio.h"
#include "duduzez/file_stream/file_stream.h"
#include "duduzez/lib/dynamic_obj.h"
#include "lib/crc32.h"
#include "runtime/mount_loop.h"
#include "support/loop_runner.h"

namespace {

constexpr uint64_t kMiB = 1048576;
// The image is 160 MiB: room for the 64 MiB of a pass plus the one chunk taken at setup.
constexpr uint64_t kImage = 160 * kMiB;
// Each pass moves 64 MiB, as 64 chunks of 1 MiB, the size of data and of every stream read and
// write here.
constexpr uint32_t kFileMiB = 64;  // bytes per pass

using clock_type = std::chrono::steady_clock;

// Runs body as a task on the loop and waits for it.
void on_loop(qevfs_mount_loop *loop, const std::function<void()> &body) {
    qevfs_test::run_task(loop, [&](qevfs_mount_loop *) { body(); });
}

// The process id in the name keeps concurrent runs apart; with no variable set and pid 1234 this
// gives /tmp/qevfs-engine-files-bench-1234.img.
std::string image_path() {
    const char *dir = std::getenv("QEVFS_BENCH_DIR");
    if (dir == nullptr || dir[0] == '\0') {
        dir = std::getenv("TMPDIR");
    }
    if (dir == nullptr || dir[0] == '\0') {
        dir = "/tmp";
    }
    return std::string(dir) + "/qevfs-engine-files-bench-" + std::to_string(getpid()) + ".img";
}

// Owns the image file, its device, the loop, the stream over the whole image and a 1 MiB source
// buffer, and tears them down in the reverse order.
struct bench_stream {
    std::string path = image_path();
    qevfs_block_device *device = nullptr;
    qevfs_mount_loop *loop = nullptr;
    stream *s = nullptr;
    char *data = static_cast<char *>(xmalloc(kMiB));

    bench_stream() {
        // Removes any image left under the same name before creating it anew.
        unlink(path.c_str());
        // Any failed step leaves s null, which each engine benchmark checks in order to skip, and
        // the steps after it are not tried.
        if (data == nullptr || qevfs_block_device_create_file(path.c_str(), kImage, 4096) != 0 ||
            qevfs_block_device_open_file(path.c_str(), 0, 4096, &device) != 0 ||
            qevfs_mount_loop_create(&loop) != 0) {
            return;
        }
        for (uint64_t i = 0; i < kMiB; ++i) {
            // Each byte is the high bits of i times a fixed constant, so the source is not one
            // repeated value.
            data[i] = static_cast<char>(i * 2654435761u >> 24);
        }
        on_loop(loop, [&] {
            if (stream_create_qevfs_block_device_region(&s, device, "qevfs://image", 0, kImage) !=
                0) {
                s = nullptr;
                return;
            }
            uint32_t zero = 0;
            // Takes one chunk up front and keeps it for the stream's life; its number is written
            // into zero and not used again.
            stream_alloc_chunk(s, &zero);
        });
    }
    ~bench_stream() {
        // Setup may have stopped early, so the stream is finished and the loop destroyed only if
        // they were made.
        if (s != nullptr) {
            on_loop(loop, [&] { stream_fini_qevfs_block_device(s); });
        }
        if (loop != nullptr) {
            qevfs_mount_loop_destroy(loop);
        }
        qevfs_block_device_close(device);
        unlink(path.c_str());
        xfree(data);
    }
};

// Seconds to write kFileMiB chunks straight through the stream, in pieces of
// the given size, into chunks taken for the pass.
double stream_write_pass(bench_stream &b, uint32_t piece) {
    // Chunks are taken before the clock starts and freed after it stops, so only the writes are
    // timed and the file pass gets the space back.
    std::vector<uint32_t> chunks(kFileMiB);
    for (auto &c : chunks) {
        stream_alloc_chunk(b.s, &c);
    }
    const auto start = clock_type::now();
    for (uint32_t c : chunks) {
        // With piece 4096 a chunk takes 256 writes; with 65536, 16.
        for (uint32_t off = 0; off < kMiB; off += piece) {
            stream_write_chunk(b.s, c, off, piece, b.data + off, 0);
        }
    }
    const double t = std::chrono::duration<double>(clock_type::now() - start).count();
    for (uint32_t c : chunks) {
        stream_free_chunk(b.s, c);
    }
    return t;
}

// Seconds to read the object's chunks whole through the stream.
double stream_read_pass(bench_stream &b, const dynamic_obj *obj) {
    const auto start = clock_type::now();
    // Reads exactly the chunks the file object lists, each whole into data, which holds the same
    // bytes the file was written from.
    for (uint32_t i = 0; i < obj->count; ++i) {
        stream_read_chunk(b.s, obj->list[i], 0, kMiB, b.data, 0);
    }
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

void BM_EngineFileAppend(benchmark::State &state) {
    const auto piece = static_cast<uint32_t>(state.range(0));
    // Each benchmark run gets a fresh image and stream.
    bench_stream b;
    if (b.s == nullptr) {
        state.SkipWithError("cannot set up the stream");
        return;
    }
    double file_total = 0, stream_total = 0;
    for (auto _ : state) {
        double file_time = 0, stream_time = 0;
        on_loop(b.loop, [&] {
            stream_time = stream_write_pass(b, piece);
            dbio *f = nullptr;
            uint32_t id = 0;
            // Probing, id and create happen before the clock starts, so only appends and the size
            // set are timed.
            dbio_probe(&f, dbio_get_dobj_driver(), b.s);
            dbio_newid(f, &id);
            dbio_create(f, "bench.sst", id, DBIO_TAG_TABLE);
            const auto start = clock_type::now();
            for (uint64_t done = 0; done < kFileMiB * kMiB; done += piece) {
                // done % kMiB wraps the source back to data's start each MiB; with piece 65536
                // that is 1024 appends in all.
                dbio_append(f, dbio_piece{b.data + done % kMiB, piece});
            }
            dbio_set_data_size(f, kFileMiB * kMiB);
            file_time = std::chrono::duration<double>(clock_type::now() - start).count();
            // Deleting before close and free returns the file's chunks, so the next iteration
            // starts from the same free space.
            dbio_delete(f);
            dbio_close(f);
            dbio_free(f);
        });
        // Manual time reports the file pass alone; the stream figure appears only in the counters.
        state.SetIterationTime(file_time);
        file_total += file_time;
        stream_total += stream_time;
    }
    // MiB moved over all iterations: 64 × 3 = 192.
    const double mib = kFileMiB * static_cast<double>(state.iterations());
    state.counters["file_MiBps"] = mib / file_total;
    state.counters["stream_MiBps"] = mib / stream_total;
    // Stream seconds over file seconds, so a value below 1 means the file path is slower.
    state.counters["ratio"] = stream_total / file_total;
}

void BM_EngineFileMap(benchmark::State &state) {
    bench_stream b;
    if (b.s == nullptr) {
        state.SkipWithError("cannot set up the stream");
        return;
    }
    dbio *f = nullptr;
    // The file is written once, untimed, in 1 MiB writes, and every iteration maps the same
    // content.
    on_loop(b.loop, [&] {
        uint32_t id = 0;
        dbio_probe(&f, dbio_get_dobj_driver(), b.s);
        dbio_newid(f, &id);
        dbio_create(f, "bench.sst", id, DBIO_TAG_TABLE);
        for (uint64_t done = 0; done < kFileMiB * kMiB; done += kMiB) {
            dbio_write(f, b.data, done, kMiB);
        }
        dbio_set_data_size(f, kFileMiB * kMiB);
    });
    double file_total = 0, stream_total = 0;
    for (auto _ : state) {
        double file_time = 0, stream_time = 0;
        on_loop(b.loop, [&] {
            // The handle is read as a dynamic_obj to reach its chunk list for the stream pass.
            stream_time = stream_read_pass(b, static_cast<dynamic_obj *>(f->handle));
            const auto start = clock_type::now();
            dbio_map(f);
            file_time = std::chrono::duration<double>(clock_type::now() - start).count();
            // The buffer dbio_map leaves is freed and both pointers cleared each iteration, so the
            // next map starts without one.
            xfree(f->map_buffer);
            f->map_buffer = f->map_end = nullptr;
        });
        state.SetIterationTime(file_time);
        file_total += file_time;
        stream_total += stream_time;
    }
    on_loop(b.loop, [&] {
        dbio_close(f);
        dbio_free(f);
    });
    const double mib = kFileMiB * static_cast<double>(state.iterations());
    state.counters["file_MiBps"] = mib / file_total;
    state.counters["stream_MiBps"] = mib / stream_total;
    state.counters["ratio"] = stream_total / file_total;
}

void BM_Crc32c(benchmark::State &state) {
    std::vector<char> data(static_cast<size_t>(state.range(0)), 'x');
    uint32_t crc = 0;
    for (auto _ : state) {
        // crc is carried across iterations, so each call depends on the result before it.
        crc = crc32_extend(crc, data.data(), data.size());
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Crc32Header(benchmark::State &state) {
    std::vector<char> data(512, 'h');
    for (auto _ : state) {
        // A fixed 512-byte input checksummed from 0 each time.
        benchmark::DoNotOptimize(crc32(0, data.data(), 512));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 512);
}

// Three fixed iterations, since each one moves 64 MiB.
BENCHMARK(BM_EngineFileAppend)
    ->Arg(4096)
    ->Arg(65536)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineFileMap)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Crc32c)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Crc32Header);

}  // namespace

BENCHMARK_MAIN();
