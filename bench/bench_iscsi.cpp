// Sequential throughput of the iSCSI block device on a private tgtd LUN, one
// command in flight, at 256 KiB and 1 MiB per command; then the reference
// initiator's `iscsi-perf` reading the same LUN with the same command size
// and one request in flight, and the ratio ours / reference for reads.
// Last, for both kinds of device (loop and blocking), read throughput beside
// the stall a connection cut costs a stream of 256 KiB reads: the longest gap
// between completed reads after each of 10 cuts by the target, median and
// worst.
//
// Run: bench_iscsi [--benchmark_min_time=<s>]. Needs tgtd and iscsi-perf.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "iscsi/iscsi_block_device.h"
#include "support/loop_runner.h"
#include "support/tgtd_harness.h"

namespace {

constexpr uint32_t kBlockSize = 4096;
constexpr uint64_t kLunBytes = 512ull << 20;
// Commands per timed batch: the batch runs inside one task on the loop, so
// handing work to the loop does not count against the device.
constexpr uint32_t kBatch = 32;
constexpr int kReferenceSeconds = 2;
constexpr int kRounds = 4;

struct Env {
    qevfs_test::Tgtd tgtd;
    std::unique_ptr<qevfs_test::LoopHolder> loop;
    std::string target_name;
    qevfs_iscsi_block_device_config config{};
    qevfs_block_device *device = nullptr;
    void *buffer = nullptr;
    uint64_t cursor = 0;  // next LBA, wrapping at the end of the unit

    int open() {
        qevfs_test::TgtdOptions options;
        options.block_size = kBlockSize;
        options.lun_size = kLunBytes;
        options.with_chap_target = false;
        if (int e = tgtd.start(options); e != 0) {
            std::fprintf(stderr, "cannot start tgtd: %s\n", tgtd.error().c_str());
            return e;
        }
        loop = std::make_unique<qevfs_test::LoopHolder>();
        target_name = tgtd.target_name(qevfs_test::Tgtd::kOpenTid);
        config.initiator_name = "iqn.2026-12.test.qevfs:bench";
        config.target_name = target_name.c_str();
        config.target_address = htonl(INADDR_LOOPBACK);
        config.target_port = htons(tgtd.port());
        config.lun = 1;
        int e = -1;
        qevfs_test::run_task(loop->get(), [&](qevfs_mount_loop *l) {
            e = qevfs_iscsi_block_device_open_await(l, &config, &device);
        });
        buffer = aligned_alloc(4096, 1 << 20);
        std::memset(buffer, 0x5A, 1 << 20);
        return e;
    }

    void close() {
        if (device != nullptr) {
            qevfs_test::run_task(loop->get(), [&](qevfs_mount_loop *l) {
                qevfs_iscsi_block_device_close_await(l, device);
            });
            device = nullptr;
        }
        loop.reset();
        free(buffer);
        buffer = nullptr;
    }
};

Env *env = nullptr;
// Bytes per second of our device, by (write, command bytes).
std::map<std::pair<bool, uint32_t>, double> ours;

void BM_IscsiSequential(benchmark::State &state) {
    const bool write = state.range(0) != 0;
    const uint32_t bytes = static_cast<uint32_t>(state.range(1));
    const uint32_t blocks = bytes / kBlockSize;
    const uint64_t lun_blocks = kLunBytes / kBlockSize;
    double total_seconds = 0;
    uint64_t total_bytes = 0;
    for (auto _ : state) {
        int error = 0;
        double seconds = 0;
        qevfs_test::run_task(env->loop->get(), [&](qevfs_mount_loop *) {
            auto t0 = std::chrono::steady_clock::now();
            for (uint32_t i = 0; i < kBatch && error == 0; ++i) {
                if (env->cursor + blocks > lun_blocks) {
                    env->cursor = 0;
                }
                error =
                    write ? qevfs_block_device_write(env->device, env->cursor, blocks, env->buffer)
                          : qevfs_block_device_read(env->device, env->cursor, blocks, env->buffer);
                env->cursor += blocks;
            }
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        });
        if (error != 0) {
            state.SkipWithError(strerror(error));
            break;
        }
        state.SetIterationTime(seconds);
        total_seconds += seconds;
        total_bytes += uint64_t{kBatch} * bytes;
    }
    state.SetBytesProcessed(static_cast<int64_t>(total_bytes));
    if (total_seconds > 0) {
        ours[{write, bytes}] = static_cast<double>(total_bytes) / total_seconds;
    }
}

BENCHMARK(BM_IscsiSequential)
    ->ArgNames({"write", "bytes"})
    ->ArgsProduct({{0, 1}, {256 << 10, 1 << 20}})
    ->UseManualTime()
    ->MinTime(2.0);

// Bytes per second of our device reading sequentially for about `seconds`.
double our_read(uint32_t bytes, double seconds) {
    const uint32_t blocks = bytes / kBlockSize;
    const uint64_t lun_blocks = kLunBytes / kBlockSize;
    double rate = 0;
    // iscsi-perf starts at LBA 0 every time: read the same region it reads.
    env->cursor = 0;
    qevfs_test::run_task(env->loop->get(), [&](qevfs_mount_loop *) {
        auto t0 = std::chrono::steady_clock::now();
        uint64_t done = 0;
        double elapsed = 0;
        while (elapsed < seconds) {
            if (env->cursor + blocks > lun_blocks) {
                env->cursor = 0;
            }
            if (qevfs_block_device_read(env->device, env->cursor, blocks, env->buffer) != 0) {
                return;
            }
            env->cursor += blocks;
            done += bytes;
            elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        }
        rate = static_cast<double>(done) / elapsed;
    });
    return rate;
}

// Bytes per second of `iscsi-perf` reading the LUN sequentially with one
// request in flight; 0 when it could not run.
double reference_read(uint32_t bytes) {
    std::string out;
    std::string blocks = std::to_string(bytes / kBlockSize);
    int rc = qevfs_test::run_program(
        {"timeout", "-s", "INT", std::to_string(kReferenceSeconds), "iscsi-perf", "-m", "1", "-b",
         blocks, env->tgtd.url(qevfs_test::Tgtd::kOpenTid, 1)},
        &out);
    std::regex average("iops average ([0-9]+)");
    double iops = 0;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), average);
         it != std::sregex_iterator(); ++it) {
        iops = std::strtod((*it)[1].str().c_str(), nullptr);
    }
    if (iops == 0) {
        std::fprintf(stderr, "iscsi-perf gave no figure (exit %d): %.300s\n", rc, out.c_str());
    }
    return iops * bytes;
}

constexpr int kCuts = 10;
constexpr auto kBetweenCuts = std::chrono::milliseconds(700);

struct StallFigures {
    double read_mib_s = 0;
    double median_ms = 0;
    double worst_ms = 0;
    int errors = 0;
};

// A stream of reads of `blocks` (run by `stream`, which calls `one_read` until
// told to stop and records each completion), cut kCuts times by the target.
// The stall of a cut is the longest gap between completions in the time after
// it.
template <class StartStream>
StallFigures measure_stalls(StartStream &&start_stream) {
    using Clock = std::chrono::steady_clock;
    std::vector<Clock::time_point> done;
    done.reserve(1 << 20);
    std::atomic<bool> stop{false};
    std::atomic<int> errors{0};
    auto finish = start_stream(&done, &stop, &errors);
    std::vector<Clock::time_point> cuts;
    for (int i = 0; i < kCuts; ++i) {
        std::this_thread::sleep_for(kBetweenCuts / 2);
        cuts.push_back(Clock::now());
        env->tgtd.drop_connections(qevfs_test::Tgtd::kOpenTid);
        std::this_thread::sleep_for(kBetweenCuts / 2);
    }
    stop = true;
    finish();
    std::vector<double> stalls;
    for (size_t c = 0; c < cuts.size(); ++c) {
        Clock::time_point until = c + 1 < cuts.size() ? cuts[c + 1] : cuts[c] + kBetweenCuts;
        double longest = 0;
        for (size_t k = 1; k < done.size(); ++k) {
            if (done[k] > cuts[c] && done[k] <= until) {
                longest = std::max(
                    longest,
                    std::chrono::duration<double, std::milli>(done[k] - done[k - 1]).count());
            }
        }
        stalls.push_back(longest);
    }
    std::sort(stalls.begin(), stalls.end());
    StallFigures f;
    f.median_ms = (stalls[kCuts / 2 - 1] + stalls[kCuts / 2]) / 2;
    f.worst_ms = stalls.back();
    f.errors = errors.load();
    return f;
}

constexpr uint32_t kStreamBlocks = (256 << 10) / kBlockSize;

StallFigures loop_device_stalls() {
    StallFigures f = measure_stalls([](auto *done, auto *stop, auto *errors) {
        auto task = std::make_shared<qevfs_test::TaskHandle>(
            qevfs_test::start_task(env->loop->get(), [=](qevfs_mount_loop *) {
                uint64_t lba = 0;
                while (!stop->load()) {
                    if (qevfs_block_device_read(env->device, lba, kStreamBlocks, env->buffer) !=
                        0) {
                        (*errors)++;
                    }
                    done->push_back(std::chrono::steady_clock::now());
                    lba = (lba + kStreamBlocks) % (kLunBytes / kBlockSize);
                }
            }));
        return [task] { task->wait(); };
    });
    f.read_mib_s = our_read(1 << 20, kReferenceSeconds - 0.5) / (1 << 20);
    return f;
}

StallFigures blocking_device_stalls() {
    StallFigures f;
    qevfs_block_device *device = nullptr;
    if (qevfs_iscsi_block_device_open(&env->config, &device) != 0) {
        f.errors = -1;
        return f;
    }
    f = measure_stalls([device](auto *done, auto *stop, auto *errors) {
        auto worker = std::make_shared<std::thread>([=] {
            uint64_t lba = 0;
            while (!stop->load()) {
                if (qevfs_block_device_read(device, lba, kStreamBlocks, env->buffer) != 0) {
                    (*errors)++;
                }
                done->push_back(std::chrono::steady_clock::now());
                lba = (lba + kStreamBlocks) % (kLunBytes / kBlockSize);
            }
        });
        return [worker] { worker->join(); };
    });
    const uint32_t blocks = (1 << 20) / kBlockSize;
    auto t0 = std::chrono::steady_clock::now();
    uint64_t bytes = 0;
    double elapsed = 0;
    uint64_t lba = 0;
    while (elapsed < kReferenceSeconds - 0.5) {
        if (qevfs_block_device_read(device, lba, blocks, env->buffer) != 0) {
            break;
        }
        bytes += 1 << 20;
        lba = (lba + blocks) % (kLunBytes / kBlockSize);
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    f.read_mib_s = elapsed > 0 ? static_cast<double>(bytes) / elapsed / (1 << 20) : 0;
    qevfs_block_device_close(device);
    return f;
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    Env e;
    env = &e;
    if (e.open() != 0) {
        std::fprintf(stderr, "cannot open the iSCSI device\n");
        e.close();
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // The machine's load drifts: measure both initiators in alternation and
    // keep the best round of each.
    std::printf("\n%-10s %-6s %14s %14s %8s\n", "command", "dir", "ours MiB/s", "iscsi-perf",
                "ratio");
    for (uint32_t bytes : {256u << 10, 1u << 20}) {
        double mine = 0;
        double theirs = 0;
        for (int round = 0; round < kRounds; ++round) {
            if (round % 2 == 0) {
                mine = std::max(mine, our_read(bytes, kReferenceSeconds - 0.5));
                theirs = std::max(theirs, reference_read(bytes));
            } else {
                theirs = std::max(theirs, reference_read(bytes));
                mine = std::max(mine, our_read(bytes, kReferenceSeconds - 0.5));
            }
        }
        mine /= 1 << 20;
        theirs /= 1 << 20;
        std::printf("%-10u %-6s %14.1f %14.1f %8.2f\n", bytes >> 10, "read", mine, theirs,
                    theirs > 0 ? mine / theirs : 0.0);
        auto it = ours.find({true, bytes});
        if (it != ours.end()) {
            std::printf("%-10u %-6s %14.1f %14s %8s\n", bytes >> 10, "write",
                        it->second / (1 << 20), "-", "-");
        }
    }
    std::printf(
        "(command sizes in KiB; one command in flight; ratio = ours / iscsi-perf, best of "
        "%d alternating rounds)\n",
        kRounds);

    std::printf("\n%-9s %14s %18s %17s %7s\n", "device", "read MiB/s", "stall median ms",
                "stall worst ms", "errors");
    for (bool loop_kind : {true, false}) {
        StallFigures f = loop_kind ? loop_device_stalls() : blocking_device_stalls();
        std::printf("%-9s %14.1f %18.1f %17.1f %7d\n", loop_kind ? "loop" : "blocking",
                    f.read_mib_s, f.median_ms, f.worst_ms, f.errors);
    }
    std::printf(
        "(reads of 1 MiB for throughput; stall = longest gap between completed 256 KiB reads "
        "after a connection cut by the target, over %d cuts)\n",
        kCuts);
    e.close();
    return 0;
}
