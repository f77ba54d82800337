// The DuduzEZ file system through its fdfs_* calls on an image-file device,
// each figure beside the raw image-file device measured in the same run (a
// second image of the same size in the same folder, so the file system's own
// image is never overwritten):
// - sequential write and read of a 256 MiB file in 1 MiB calls;
// - 4 KiB random writes and reads inside that file;
// - creating (with 1 KiB of data), stat-ing and removing 10^4 small files,
//   beside the raw device's 4 KiB random writes per second.
// The counter "ratio" is (file system rate) / (raw device rate).
//
// The images live in $QEVFS_BENCH_DIR, else $TMPDIR, else /tmp.
// QEVFS_DFS_BENCH_FILES overrides the number of small files.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "block_device.h"
#include "duduzez/compat/xmalloc.h"
#include "duduzez/file_stream/file_stream.h"
#include "duduzez/src/fdfs_file.h"
#include "duduzez/src/fdfs_fs.h"
#include "duduzez/src/fdfs_namespace.h"
#include "duduzez/stream/stream.h"
#include "runtime/mount_loop.h"
#include "support/loop_runner.h"

namespace {

// Every size derives from one MiB. Each image is 2048 MiB, eight times the 256 MiB test file, and
// each device call below uses 4096-byte blocks, so one MiB is 256 blocks.
constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kImage = 2048 * kMiB;
constexpr uint64_t kFileBytes = 256 * kMiB;
// The same count of 4 KiB operations is used for the file system pass and the raw pass, so the
// IOPS ratio compares equal amounts of work.
constexpr uint32_t kRandomOps = 4096;

using clock_type = std::chrono::steady_clock;

// Elapsed time since start on the monotonic steady clock, as a double in seconds.
double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// An empty variable counts as unset, so QEVFS_BENCH_DIR="" falls through to TMPDIR, and an empty
// or unset TMPDIR falls through to /tmp.
std::string bench_dir() {
    const char *dir = std::getenv("QEVFS_BENCH_DIR");
    if (dir == nullptr || dir[0] == '\0') {
        dir = std::getenv("TMPDIR");
    }
    return dir == nullptr || dir[0] == '\0' ? "/tmp" : dir;
}

// Parsed as a base-10 number with strtoul; only an unset or empty variable gives the default of
// 10000 files.
uint32_t small_files() {
    const char *env = std::getenv("QEVFS_DFS_BENCH_FILES");
    return env != nullptr && *env != '\0' ? static_cast<uint32_t>(std::strtoul(env, nullptr, 10))
                                          : 10000;
}

// One mounted file system and one raw device of the same size, on one loop.
struct bench_volume {
    // Both paths carry the process id, so two runs in the same folder never share an image.
    std::string fs_path = bench_dir() + "/qevfs-dfs-bench-" + std::to_string(getpid()) + ".img";
    std::string raw_path = bench_dir() + "/qevfs-dfs-raw-" + std::to_string(getpid()) + ".img";
    qevfs_block_device *fs_device = nullptr;
    qevfs_block_device *raw_device = nullptr;
    qevfs_mount_loop *loop = nullptr;
    stream *s = nullptr;
    fs_ctx *ctx = nullptr;
    // One MiB buffer shared by every write and read below. It serves as both source and
    // destination, so read passes overwrite the pattern written into it.
    uint8_t *buffer = static_cast<uint8_t *>(xmalloc(kMiB));
    // Becomes true only after the stream was created and the file system formatted on the loop.
    bool ok = false;

    // Removes leftovers, creates two kImage-byte images with 4096-byte blocks, opens both, creates
    // the loop, then formats on the loop. Any failure returns early with ok false, and the
    // destructor releases whatever was already set.
    bench_volume() {
        unlink(fs_path.c_str());
        unlink(raw_path.c_str());
        if (qevfs_block_device_create_file(fs_path.c_str(), kImage, 4096) != 0 ||
            qevfs_block_device_create_file(raw_path.c_str(), kImage, 4096) != 0 ||
            qevfs_block_device_open_file(fs_path.c_str(), 0, 4096, &fs_device) != 0 ||
            qevfs_block_device_open_file(raw_path.c_str(), 0, 4096, &raw_device) != 0 ||
            qevfs_mount_loop_create(&loop) != 0 || buffer == nullptr) {
            return;
        }
        // Fills the buffer with a fixed, index-derived byte pattern: each index times the
        // constant, keeping bits 24 to 31 of the product.
        for (uint64_t i = 0; i < kMiB; i++) {
            buffer[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
        }
        // Stream creation and formatting run as a task on the mount loop. The stream covers the
        // whole file system image from offset 0.
        on_loop([&] {
            uint32_t zero = 0;
            if (stream_create_qevfs_block_device_region(&s, fs_device, "qevfs://image", 0,
                                                        kImage) != 0 ||
                stream_alloc_chunk(s, &zero) != 0) {
                return;
            }
            // The params are value-initialised, so every field not set here is zero. Format mode
            // builds a new file system on the stream.
            fdfs_init_params params{};
            params.mode = FDFS_MODE_FORMAT;
            params.stream = s;
            if (fdfs_init_fs(&params, &ctx) != 0) {
                // Reset to null on failure so the destructor skips fdfs_fini_fs.
                ctx = nullptr;
                return;
            }
            // The path-based fdfs_* calls in the benchmarks use this default context; on_loop
            // installs it again before each body.
            fdfs_set_default_ctx(ctx);
            ok = true;
        });
    }
    // Finalises the file system and stream on the loop first. Only then does it destroy the loop,
    // close both devices, remove the images and free the buffer, so no loop task touches fs_device
    // after it is closed.
    ~bench_volume() {
        if (loop != nullptr) {
            on_loop([&] {
                if (ctx != nullptr) {
                    fdfs_fini_fs(ctx);
                    fdfs_set_default_ctx(nullptr);
                }
                stream_fini_qevfs_block_device(s);
            });
        }
        qevfs_mount_loop_destroy(loop);
        qevfs_block_device_close(fs_device);
        qevfs_block_device_close(raw_device);
        unlink(fs_path.c_str());
        unlink(raw_path.c_str());
        xfree(buffer);
    }
    // Runs body as a task on the mount loop through run_task, after making ctx the default context
    // on that loop.
    void on_loop(const std::function<void()> &body) {
        qevfs_test::run_task(loop, [&](qevfs_mount_loop *) {
            fdfs_set_default_ctx(ctx);
            body();
        });
    }
};

// A function-local static, built by whichever benchmark calls it first and shared by all of them.
// This sharing is why the read, random and small-file benchmarks find what the earlier ones wrote;
// it is destroyed at program exit.
bench_volume &volume() {
    static bench_volume v;
    return v;
}

// Seconds for a sequential pass of kFileBytes over the raw device, 1 MiB per call.
double raw_sequential(bench_volume &v, bool write) {
    // 256 blocks per 1 MiB call. 256 calls cover LBAs 0 to 65535, the first 256 MiB of the raw
    // image.
    const uint32_t blocks = kMiB / 4096;
    auto start = clock_type::now();
    for (uint64_t i = 0; i < kFileBytes / kMiB; i++) {
        int err = write ? qevfs_block_device_write(v.raw_device, i * blocks, blocks, v.buffer)
                        : qevfs_block_device_read(v.raw_device, i * blocks, blocks, v.buffer);
        if (err != 0) {
            // -1 marks failure; the callers treat any negative time as an I/O error.
            return -1;
        }
    }
    return seconds_since(start);
}

// A fixed seed gives the same LBA sequence on every pass. The LBAs lie in 0 to 65535, the same 256
// MiB span that the file occupies.
double raw_random(bench_volume &v, bool write, uint32_t ops, uint64_t seed) {
    std::mt19937_64 rng(seed);
    auto start = clock_type::now();
    for (uint32_t i = 0; i < ops; i++) {
        uint64_t lba = rng() % (kFileBytes / 4096);
        int err = write ? qevfs_block_device_write(v.raw_device, lba, 1, v.buffer)
                        : qevfs_block_device_read(v.raw_device, lba, 1, v.buffer);
        if (err != 0) {
            return -1;
        }
    }
    return seconds_since(start);
}

// The file system seconds become the manual iteration time. For example, 256 MiB in 0.5 s gives fs
// 512 MiBps; raw 256 MiB in 0.4 s gives 640; the ratio is 0.8.
void report(benchmark::State &state, const char *unit, double amount, double fs_seconds,
            double raw_amount, double raw_seconds) {
    state.SetIterationTime(fs_seconds);
    state.counters[std::string("fs_") + unit] = amount / fs_seconds;
    state.counters[std::string("raw_") + unit] = raw_amount / raw_seconds;
    state.counters["ratio"] = (amount / fs_seconds) / (raw_amount / raw_seconds);
}

void BM_SequentialWrite256MiB(benchmark::State &state) {
    bench_volume &v = volume();
    if (!v.ok) {
        state.SkipWithError("cannot set up the file system");
        return;
    }
    for (auto _ : state) {
        double fs = -1;
        double raw = -1;
        // The raw pass runs first and the file system pass second, inside one loop task; only the
        // file system loop is timed into fs.
        v.on_loop([&] {
            raw = raw_sequential(v, true);
            fs_fd *fd = nullptr;
            // If the creating open fails, a plain read-write open of an existing /seq is tried
            // before giving up.
            if (fdfs_open("/seq", O_CREAT | O_RDWR, 0644, &fd) != 0 &&
                fdfs_open("/seq", O_RDWR, 0, &fd) != 0) {
                return;
            }
            auto start = clock_type::now();
            for (uint64_t off = 0; off < kFileBytes; off += kMiB) {
                // A short or failed write leaves fs at -1, which the check after the task reports
                // as an error.
                if (fdfs_write(fd, v.buffer, kMiB, off) != static_cast<int64_t>(kMiB)) {
                    fdfs_close(fd);
                    return;
                }
            }
            fs = seconds_since(start);
            fdfs_close(fd);
        });
        // Either timing still negative means a call failed; the benchmark stops with an error
        // instead of reporting counters.
        if (fs < 0 || raw < 0) {
            state.SkipWithError("I/O failed");
            return;
        }
        report(state, "MiBps", kFileBytes / kMiB, fs, kFileBytes / kMiB, raw);
    }
}

// Reads back /seq, which the sequential write benchmark created. If that file is absent, the open
// fails and the error message names the cause.
void BM_SequentialRead256MiB(benchmark::State &state) {
    bench_volume &v = volume();
    for (auto _ : state) {
        double fs = -1;
        double raw = -1;
        v.on_loop([&] {
            raw = raw_sequential(v, false);
            fs_fd *fd = nullptr;
            if (fdfs_open("/seq", O_RDONLY, 0, &fd) != 0) {
                return;
            }
            auto start = clock_type::now();
            for (uint64_t off = 0; off < kFileBytes; off += kMiB) {
                if (fdfs_read(fd, v.buffer, kMiB, off) != static_cast<int64_t>(kMiB)) {
                    fdfs_close(fd);
                    return;
                }
            }
            fs = seconds_since(start);
            fdfs_close(fd);
        });
        if (fs < 0 || raw < 0) {
            state.SkipWithError("I/O failed (run the sequential write first)");
            return;
        }
        report(state, "MiBps", kFileBytes / kMiB, fs, kFileBytes / kMiB, raw);
    }
}

// Shared by random writes and reads. The raw pass uses seed 7 and the file pass seed 11. Offsets
// are a block index times 4096; for example, index 3 gives 12288, always aligned and inside the
// 256 MiB file.
void random_4k(benchmark::State &state, bool write) {
    bench_volume &v = volume();
    for (auto _ : state) {
        double fs = -1;
        double raw = -1;
        v.on_loop([&] {
            raw = raw_random(v, write, kRandomOps, 7);
            fs_fd *fd = nullptr;
            // Opened read-write without O_CREAT even for the read pass, so /seq must already
            // exist.
            if (fdfs_open("/seq", O_RDWR, 0, &fd) != 0) {
                return;
            }
            std::mt19937_64 rng(11);
            auto start = clock_type::now();
            for (uint32_t i = 0; i < kRandomOps; i++) {
                uint64_t off = (rng() % (kFileBytes / 4096)) * 4096;
                int64_t n = write ? fdfs_write(fd, v.buffer, 4096, off)
                                  : fdfs_read(fd, v.buffer, 4096, off);
                if (n != 4096) {
                    fdfs_close(fd);
                    return;
                }
            }
            fs = seconds_since(start);
            fdfs_close(fd);
        });
        if (fs < 0 || raw < 0) {
            state.SkipWithError("I/O failed (run the sequential write first)");
            return;
        }
        report(state, "IOPS", kRandomOps, fs, kRandomOps, raw);
    }
}

void BM_RandomWrite4KiB(benchmark::State &state) {
    random_4k(state, true);
}
void BM_RandomRead4KiB(benchmark::State &state) {
    random_4k(state, false);
}

// 0 create, 1 stat, 2 remove.
void small_files_step(benchmark::State &state, int step) {
    bench_volume &v = volume();
    // The file count is read once per benchmark run and used by every iteration.
    uint32_t files = small_files();
    for (auto _ : state) {
        int failure = 0;
        double fs = -1;
        double raw = -1;
        v.on_loop([&] {
            // Every step uses the same raw reference of 2048 single-block random writes with seed
            // 13, so all three steps are compared against one kind of device rate.
            raw = raw_random(v, true, 2048, 13);
            // Only the create step makes /small; a failing mkdir stores its return code in failure
            // for the error message.
            if (step == 0 && (failure = fdfs_mkdir("/small", 0755)) != 0) {
                return;
            }
            auto start = clock_type::now();
            for (uint32_t i = 0; i < files; i++) {
                // The names file0 to fileN-1 are the same in all three steps, so stat and remove
                // find the files that create made.
                std::string path = "/small/file" + std::to_string(i);
                if (step == 0) {
                    fs_fd *fd = nullptr;
                    if ((failure = fdfs_open(path.c_str(), O_CREAT | O_WRONLY, 0644, &fd)) != 0) {
                        return;
                    }
                    // Writes 1 KiB from the buffer at offset 0. The descriptor is closed before
                    // the length check, so a short write does not leave it open; failure then
                    // holds the returned count.
                    int64_t n = fdfs_write(fd, v.buffer, 1024, 0);
                    fdfs_close(fd);
                    if (n != 1024) {
                        failure = static_cast<int>(n);
                        return;
                    }
                } else if (step == 1) {
                    struct stat st {};
                    // Also requires the size of 1024 that create wrote. A size mismatch returns
                    // with failure still 0.
                    if ((failure = fdfs_stat(path.c_str(), &st)) != 0 || st.st_size != 1024) {
                        return;
                    }
                } else if ((failure = fdfs_remove(path.c_str())) != 0) {
                    return;
                }
            }
            fs = seconds_since(start);
        });
        if (fs < 0 || raw < 0) {
            // The message lives in a static string, so the pointer passed to SkipWithError stays
            // valid after this function returns.
            static std::string message;
            message = "a call failed: " + std::to_string(failure);
            state.SkipWithError(message.c_str());
            return;
        }
        // The ratio compares file operations per second against raw writes per second. For
        // example, 10000 files in 2 s is 5000 ops/s; 2048 writes in 0.5 s is 4096/s; the ratio is
        // about 1.22.
        report(state, "ops", files, fs, 2048, raw);
    }
}

void BM_SmallFilesCreate(benchmark::State &state) {
    small_files_step(state, 0);
}
void BM_SmallFilesStat(benchmark::State &state) {
    small_files_step(state, 1);
}
void BM_SmallFilesRemove(benchmark::State &state) {
    small_files_step(state, 2);
}

// Registered in this order: each reads what the one before wrote.
BENCHMARK(BM_SequentialWrite256MiB)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
// One iteration each, because state carries across benchmarks; a second create pass would call
// mkdir on the existing /small again.
BENCHMARK(BM_SequentialRead256MiB)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RandomWrite4KiB)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RandomRead4KiB)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallFilesCreate)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallFilesStat)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallFilesRemove)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
