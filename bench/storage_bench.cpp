// Sequential chunk throughput of the file stream on an image file, against the
// raw image-file device measured in the same run over the same amount of data:
// the counters "ratio" say how much of the device's speed the stream keeps.
//
// The image lives in $QEVFS_BENCH_DIR, else $TMPDIR, else /tmp. Both passes
// move 1 MiB per call with 4096-aligned buffers; the device writes with
// O_SYNC (and O_DIRECT where the file system allows it).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "block_device.h"
#include "duduzez/compat/scheduler.h"
#include "duduzez/compat/xmalloc.h"
#include "duduzez/file_stream/file_stream.h"
#include "runtime/mount_loop.h"
#include "support/loop_runner.h"

namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kImage = 192 * kMiB;
constexpr uint32_t kChunks = 128;  // data moved per pass: 128 MiB

using clock_type = std::chrono::steady_clock;

// Runs body as a task on the loop and waits for it.
void on_loop(qevfs_mount_loop *loop, const std::function<void()> &body) {
    qevfs_test::run_task(loop, [&](qevfs_mount_loop *) { body(); });
}

std::string image_path() {
    const char *dir = std::getenv("QEVFS_BENCH_DIR");
    if (dir == nullptr || dir[0] == '\0') {
        dir = std::getenv("TMPDIR");
    }
    if (dir == nullptr || dir[0] == '\0') {
        dir = "/tmp";
    }
    return std::string(dir) + "/qevfs-storage-bench-" + std::to_string(getpid()) + ".img";
}

struct bench_medium {
    std::string path = image_path();
    qevfs_block_device *device = nullptr;
    qevfs_mount_loop *loop = nullptr;
    uint8_t *buffer = static_cast<uint8_t *>(xmalloc(kMiB));

    bench_medium() {
        unlink(path.c_str());
        if (qevfs_block_device_create_file(path.c_str(), kImage, 4096) != 0 ||
            qevfs_block_device_open_file(path.c_str(), 0, 4096, &device) != 0 ||
            qevfs_mount_loop_create(&loop) != 0 || buffer == nullptr) {
            device = nullptr;
        }
        if (buffer != nullptr) {
            for (uint64_t i = 0; i < kMiB; i++) {
                buffer[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
            }
        }
    }
    ~bench_medium() {
        qevfs_mount_loop_destroy(loop);
        qevfs_block_device_close(device);
        unlink(path.c_str());
        xfree(buffer);
    }
};

// Seconds for one sequential pass over kChunks MiB of the raw device, starting
// where the stream's chunks start (after the 8 KiB head and the 1 MiB ring).
double raw_pass(bench_medium &m, bool write) {
    const uint64_t first = (8192 + kMiB) / 4096;
    const uint32_t blocks = kMiB / 4096;
    auto start = clock_type::now();
    for (uint32_t c = 0; c < kChunks; c++) {
        int err = write ? qevfs_block_device_write(m.device, first + c * blocks, blocks, m.buffer)
                        : qevfs_block_device_read(m.device, first + c * blocks, blocks, m.buffer);
        if (err != 0) {
            return -1;
        }
    }
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

double stream_pass(stream *s, uint8_t *buffer, bool write) {
    auto start = clock_type::now();
    for (uint32_t c = 0; c < kChunks; c++) {
        int err = write ? stream_write_chunk(s, c, 0, kMiB, buffer, 0)
                        : stream_read_chunk(s, c, 0, kMiB, buffer, 0);
        if (err != 0) {
            return -1;
        }
    }
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

void run(benchmark::State &state, bool write) {
    bench_medium m;
    if (m.device == nullptr) {
        state.SkipWithError("cannot set up the image file");
        return;
    }
    stream *s = nullptr;
    on_loop(m.loop, [&] {
        if (stream_create_qevfs_block_device_region(&s, m.device, "qevfs://image", 0, kImage) !=
            0) {
            s = nullptr;
            return;
        }
        uint32_t chunk = 0;
        for (uint32_t c = 0; c < kChunks; c++) {
            stream_alloc_chunk(s, &chunk);
        }
        // Reads measure data that exists, not holes of the sparse file.
        stream_pass(s, m.buffer, true);
    });
    if (s == nullptr) {
        state.SkipWithError("cannot format the stream");
        return;
    }
    double raw_total = 0;
    double stream_total = 0;
    bool failed = false;
    for (auto _ : state) {
        double raw = 0;
        double through_stream = 0;
        on_loop(m.loop, [&] {
            raw = raw_pass(m, write);
            through_stream = stream_pass(s, m.buffer, write);
        });
        if (raw < 0 || through_stream < 0) {
            failed = true;
            break;
        }
        state.SetIterationTime(through_stream);
        raw_total += raw;
        stream_total += through_stream;
    }
    on_loop(m.loop, [&] { stream_fini_qevfs_block_device(s); });
    if (failed) {
        state.SkipWithError("I/O failed");
        return;
    }
    const double mib = static_cast<double>(kChunks) * static_cast<double>(state.iterations());
    state.counters["raw_MiBps"] = mib / raw_total;
    state.counters["stream_MiBps"] = mib / stream_total;
    state.counters["ratio"] = raw_total / stream_total;
    state.SetBytesProcessed(static_cast<int64_t>(mib * kMiB));
}

void BM_SequentialChunkWrite(benchmark::State &state) {
    run(state, true);
}
void BM_SequentialChunkRead(benchmark::State &state) {
    run(state, false);
}

BENCHMARK(BM_SequentialChunkWrite)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SequentialChunkRead)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
