// File throughput through a mounted duduzez image volume (the service with
// `dodararu` on FUSE) beside two peers on images of the same size, measured
// in the same run with the same fio jobs: fuse2fs serving an ext4 image (the
// other FUSE file system) and the kernel's ext4 on a loop device.
//
// Rows: sequential write and read in 1 MiB requests, random write and read in
// 4 KiB requests, one job, psync. Writes end with an fsync; reads start with
// the file's cached pages dropped (fio's invalidate), so every row goes
// through the file system. Ratios are ours / peer (higher is better).
//
// Run as root: bench_mount [--benchmark_filter=...]. Needs /dev/fuse, fio,
// fuse2fs and mkfs.ext4. QEVFS_BENCH_DIR (default /var/tmp) holds the images;
// QEVFS_BENCH_MOUNT_MIB sets the file size (default 256), QEVFS_BENCH_SECONDS
// the time of each random row (default 5).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "ipc/ipc_client.h"
#include "support/temp_dir.h"
#include "support/tgtd_harness.h"  // run_program

using namespace std::chrono_literals;

namespace {

constexpr uint64_t kImageBytes = 1ull << 30;

uint64_t env_number(const char *name, uint64_t fallback) {
    const char *text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    char *end = nullptr;
    unsigned long long value = std::strtoull(text, &end, 10);
    return end != nullptr && *end == '\0' && value > 0 ? value : fallback;
}

std::string bench_folder() {
    const char *folder = std::getenv("QEVFS_BENCH_DIR");
    return folder != nullptr && folder[0] != '\0' ? folder : "/var/tmp";
}

int run(const std::vector<std::string> &argv, std::string *out = nullptr) {
    std::string text;
    int rc = qevfs_test::run_program(argv, &text);
    if (rc != 0) {
        std::fprintf(stderr, "%s exited %d: %.2000s\n", argv[0].c_str(), rc, text.c_str());
    }
    if (out != nullptr) {
        *out = std::move(text);
    }
    return rc;
}

struct Row {
    const char *name;
    const char *rw;
    const char *bs;
    bool timed;  // random rows run for a fixed time, sequential ones a whole file
};

constexpr Row kRows[] = {
    {"seq_write_1m", "write", "1m", false},
    {"seq_read_1m", "read", "1m", false},
    {"rand_write_4k", "randwrite", "4k", true},
    {"rand_read_4k", "randread", "4k", true},
};

constexpr const char *kTargets[] = {"dodararu", "fuse2fs", "ext4_loop"};

struct Figure {
    double bytes_per_second = 0;
    double iops = 0;
    double seconds = 0;
};

// Everything the rows run on: the service, three mounts, their images.
class Env {
  public:
    int open() {
        dir_ = std::make_unique<qevfs_test::TempDir>(bench_folder());
        runtime_ = dir_->file("run");
        mkdir(runtime_.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        unsetenv("XPC_SERVICE_NAME");
        if (int e = start_service()) {
            return e;
        }
        for (const char *target : kTargets) {
            std::string image = dir_->file(std::string(target) + ".img");
            std::string mountpoint = dir_->file(std::string(target) + ".mnt");
            qevfs_test::make_sparse_file(image, kImageBytes);
            mkdir(mountpoint.c_str(), 0755);
            int e = 0;
            if (std::strcmp(target, "dodararu") == 0) {
                e = format_duduzez(image);
                if (e == 0) {
                    e = run({DODARARU_PATH, image, mountpoint});
                }
            } else {
                e = run({"mkfs.ext4", "-F", "-q", image});
                if (e == 0) {
                    e = std::strcmp(target, "fuse2fs") == 0
                            ? run({"fuse2fs", image, mountpoint})
                            : run({"mount", "-o", "loop", image, mountpoint});
                }
            }
            if (e != 0) {
                std::fprintf(stderr, "cannot mount %s\n", target);
                return e;
            }
            mounts_.push_back(mountpoint);
            mount_of_[target] = mountpoint;
        }
        return 0;
    }

    void close() {
        for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
            if (umount2(it->c_str(), 0) != 0) {
                umount2(it->c_str(), MNT_DETACH);
            }
        }
        mounts_.clear();
        // Let the module close its volume before the service goes.
        std::this_thread::sleep_for(500ms);
        if (service_ > 0) {
            kill(service_, SIGTERM);
            waitpid(service_, nullptr, 0);
            service_ = -1;
        }
        dir_.reset();
    }

    const std::string &mount_of(const std::string &target) { return mount_of_[target]; }

  private:
    int start_service() {
        std::string log = dir_->file("service.log");
        service_ = fork();
        if (service_ == 0) {
            int fd = ::open(log.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
            dup2(fd, STDERR_FILENO);
            execl(QEVFS_BACKEND_PATH, "qevfs-backend", static_cast<char *>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 500; ++i) {
            std::unique_ptr<ipc_client> client;
            if (ipc_client::connect(runtime_ + "/local.qevfs.backend.sock", &client) == 0) {
                return 0;
            }
            std::this_thread::sleep_for(10ms);
        }
        std::fprintf(stderr, "the service did not start\n");
        return ETIMEDOUT;
    }

    // One open with "format" and a close, as the application formats.
    int format_duduzez(const std::string &image) {
        std::unique_ptr<ipc_client> client;
        if (int e = ipc_client::connect(runtime_ + "/local.qevfs.backend.sock", &client)) {
            return e;
        }
        ipc_dict open, reply, close, closed;
        open.set_string("method", "open_volume");
        open.set_string("plugin_name", "duduzez");
        open.set_string("config", nlohmann::json{{"image_path", image}, {"format", true}}.dump());
        if (int e = client->request(open, 300s, &reply)) {
            return e;
        }
        if (int e = static_cast<int>(reply.get_int64("error_code"))) {
            std::fprintf(stderr, "cannot format the duduzez image: %s\n",
                         std::string(reply.get_string_or("error_message", "")).c_str());
            return e;
        }
        close.set_string("method", "close_volume");
        close.set_uint64("volume_handle", reply.get_uint64("volume_handle"));
        if (int e = client->request(close, 300s, &closed)) {
            return e;
        }
        return static_cast<int>(closed.get_int64("error_code"));
    }

    std::unique_ptr<qevfs_test::TempDir> dir_;
    std::string runtime_;
    pid_t service_ = -1;
    std::vector<std::string> mounts_;
    std::map<std::string, std::string> mount_of_;
};

Env *env = nullptr;
std::map<std::pair<std::string, std::string>, Figure> figures;

// One fio job on `folder`; nothing when it fails.
bool run_fio(const std::string &folder, const Row &row, Figure *out) {
    const uint64_t mib = env_number("QEVFS_BENCH_MOUNT_MIB", 256);
    const uint64_t seconds = env_number("QEVFS_BENCH_SECONDS", 5);
    std::vector<std::string> argv = {"fio",
                                     "--name=bench",
                                     "--directory=" + folder,
                                     "--filename=bench.dat",
                                     "--size=" + std::to_string(mib) + "m",
                                     "--rw=" + std::string(row.rw),
                                     "--bs=" + std::string(row.bs),
                                     "--ioengine=psync",
                                     "--numjobs=1",
                                     "--invalidate=1",
                                     "--end_fsync=1",
                                     "--output-format=json"};
    if (row.timed) {
        argv.push_back("--runtime=" + std::to_string(seconds));
        argv.push_back("--time_based");
    }
    std::string out_text;
    if (run(argv, &out_text) != 0) {
        return false;
    }
    // fio may print notes before its JSON document.
    auto brace = out_text.find('{');
    auto json = nlohmann::json::parse(out_text.substr(brace == std::string::npos ? 0 : brace),
                                      nullptr, false);
    if (json.is_discarded() || !json.contains("jobs") || json["jobs"].empty()) {
        std::fprintf(stderr, "fio gave no figures: %.500s\n", out_text.c_str());
        return false;
    }
    const auto &job = json["jobs"][0];
    const auto &side =
        job[std::string(row.rw).find("write") != std::string::npos ? "write" : "read"];
    out->bytes_per_second = side.value("bw_bytes", 0.0);
    out->iops = side.value("iops", 0.0);
    out->seconds = job.value("job_runtime", 0.0) / 1000.0;
    return out->bytes_per_second > 0;
}

void BM_Fio(benchmark::State &state, const std::string &target, const Row &row) {
    Figure figure;
    for (auto _ : state) {
        if (!run_fio(env->mount_of(target), row, &figure)) {
            state.SkipWithError("fio failed");
            return;
        }
        state.SetIterationTime(figure.seconds > 0 ? figure.seconds : 1e-9);
    }
    state.counters["MiB/s"] = figure.bytes_per_second / (1 << 20);
    state.counters["IOPS"] = figure.iops;
    figures[{target, row.name}] = figure;
}

void register_all() {
    // Rows in order, the three targets side by side in each.
    for (const Row &row : kRows) {
        for (const char *target : kTargets) {
            benchmark::RegisterBenchmark(
                (std::string("fio/") + row.name + "/" + target).c_str(),
                [target, &row](benchmark::State &state) { BM_Fio(state, target, row); })
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) {
        std::fprintf(stderr, "bench_mount needs root and /dev/fuse\n");
        return 1;
    }
    Env e;
    env = &e;
    if (e.open() != 0) {
        e.close();
        return 1;
    }
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    e.close();

    std::printf("\n%-14s %14s %14s %14s %10s %10s\n", "row", "dodararu MiB/s", "fuse2fs MiB/s",
                "ext4 loop MiB/s", "/fuse2fs", "/ext4 loop");
    for (const Row &row : kRows) {
        double ours = figures[{"dodararu", row.name}].bytes_per_second / (1 << 20);
        double fuse2fs = figures[{"fuse2fs", row.name}].bytes_per_second / (1 << 20);
        double loop = figures[{"ext4_loop", row.name}].bytes_per_second / (1 << 20);
        std::printf("%-14s %14.1f %14.1f %14.1f %10.2f %10.2f\n", row.name, ours, fuse2fs, loop,
                    fuse2fs > 0 ? ours / fuse2fs : 0.0, loop > 0 ? ours / loop : 0.0);
    }
    std::printf(
        "(fio, one job, psync; %llu MiB file on 1 GiB images in %s; random rows %llu s; "
        "ratio = dodararu / peer)\n",
        static_cast<unsigned long long>(env_number("QEVFS_BENCH_MOUNT_MIB", 256)),
        bench_folder().c_str(),
        static_cast<unsigned long long>(env_number("QEVFS_BENCH_SECONDS", 5)));
    return 0;
}
