// What a user sees of a mounted duduzez volume (the service with `dodararu` on
// FUSE), on an image file and on a tgtd LUN, beside fuse2fs serving an ext4
// image of the same size, measured in the same run.
//
// Rows: `cp -a` of a source tree; 2,000 files each created, written with
// 1 KiB and closed; a stat of each; their removal; then fio (one job, psync):
// sequential write and read in 1 MiB requests, random write and read in 4 KiB
// requests. fio's writes end with an fsync; its reads start with the file's
// cached pages dropped, so every row goes through the file system. The rounds
// alternate the targets (each round starts with another one) and each figure
// is the median of the rounds. Ratios are ours / fuse2fs for rates and
// fuse2fs's time / ours for `cp -a` (higher is better on both).
//
// Then what one create (+ 1 KiB write + close) costs the volume: FUSE requests
// the module served, service requests and synchronous device writes, read from
// the counters the module and the service log when a volume is unmounted and
// closed (a mount with no creates is subtracted).
//
// Run as root: bench_mount. Needs /dev/fuse, fio, fuse2fs, mkfs.ext4 and tgtd.
// Knobs (environment): QEVFS_BENCH_DIR (default /var/tmp) holds the images and
// the LUN's backing file; QEVFS_BENCH_MOUNT_MIB the fio file size (default
// 256); QEVFS_BENCH_SECONDS each random row's time (default 5);
// QEVFS_BENCH_ROUNDS (default 3); QEVFS_BENCH_FILES the files of the create
// rows (default 2000); QEVFS_BENCH_TREE the tree `cp -a` copies (default
// /usr/include/linux); QEVFS_BENCH_BACKEND and QEVFS_BENCH_DODARARU another
// build's programs (to compare builds in one set-up); QEVFS_BENCH_BASELINE a
// folder holding another build's qevfs-backend and dodararu, whose image and
// LUN then join the same rounds (with a service of their own and a LUN of the
// same tgtd), so that both builds meet the machine as it is at each moment;
// a second table gives this build's figures over the baseline's.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ipc/ipc_client.h"
#include "mount_support.h"
#include "support/temp_dir.h"
#include "support/tgtd_harness.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using namespace qevfs_bench;

namespace {

constexpr uint64_t kImageBytes = 1ull << 30;
constexpr const char *kInitiator = "iqn.2026-12.bench.qevfs:mount";

// The number after the last `key` in `text`; -1 when there is none.
double last_number_after(const std::string &text, const std::string &key) {
    auto at = text.rfind(key);
    if (at == std::string::npos) {
        return -1;
    }
    return std::strtod(text.c_str() + at + key.size(), nullptr);
}

enum class Unit { seconds, per_second, mib_per_second, iops };

struct Row {
    const char *name;
    Unit unit;
    const char *rw;  // fio rows only
    const char *bs;
    bool timed;  // random fio rows run for a fixed time, sequential ones a whole file
};

constexpr Row kRows[] = {
    {"cp -a tree", Unit::seconds, nullptr, nullptr, false},
    {"create+1KiB+close", Unit::per_second, nullptr, nullptr, false},
    {"stat", Unit::per_second, nullptr, nullptr, false},
    {"remove", Unit::per_second, nullptr, nullptr, false},
    {"seq write 1 MiB", Unit::mib_per_second, "write", "1m", false},
    {"seq read 1 MiB", Unit::mib_per_second, "read", "1m", false},
    {"rand write 4 KiB", Unit::iops, "randwrite", "4k", true},
    {"rand read 4 KiB", Unit::iops, "randread", "4k", true},
};

constexpr uint32_t kBaselineTid = 3;

// The targets of the rounds: ours, fuse2fs, and the baseline's image and LUN.
std::vector<std::string> all_targets() {
    std::vector<std::string> targets = with_baseline({"image", "lun"});
    targets.insert(targets.begin() + 2, "fuse2fs");
    return targets;
}

// The volumes whose services count what they cost.
std::vector<std::string> our_targets() {
    std::vector<std::string> targets = all_targets();
    std::erase(targets, "fuse2fs");
    return targets;
}

// Everything the rows run on: the services, tgtd, the mounts, their images.
class Env {
  public:
    int open() {
        dir_ = std::make_unique<qevfs_test::TempDir>(bench_folder());
        // The LUN's backing file on the same disk as the images.
        setenv("TMPDIR", dir_->path().c_str(), 1);
        if (int e = builds_.start(*dir_)) {
            return e;
        }
        qevfs_test::TgtdOptions options;
        options.block_size = 4096;
        options.lun_size = kImageBytes;
        options.with_chap_target = false;
        if (tgtd_.start(options) != 0) {
            std::fprintf(stderr, "tgtd: %s\n", tgtd_.error().c_str());
            return EIO;
        }
        if (!baseline_folder().empty()) {
            qevfs_test::TgtdTarget lun;
            lun.tid = kBaselineTid;
            lun.name = tgtd_.target_name(qevfs_test::Tgtd::kOpenTid) + "-base";
            lun.luns.push_back({1, kImageBytes, 4096, false});
            if (tgtd_.add_target(lun) != 0) {
                std::fprintf(stderr, "tgtd: %s\n", tgtd_.error().c_str());
                return EIO;
            }
        }
        for (const std::string &target : all_targets()) {
            std::string mountpoint = dir_->file(target + ".mnt");
            mkdir(mountpoint.c_str(), 0755);
            int e = 0;
            if (target == "fuse2fs") {
                std::string image = dir_->file("ext4.img");
                qevfs_test::make_sparse_file(image, kImageBytes);
                e = run({"mkfs.ext4", "-F", "-q", image});
                if (e == 0) {
                    e = run({"fuse2fs", image, mountpoint});
                }
            } else {
                e = builds_.service_of(target).format_duduzez(volume_config(target));
                if (e == 0) {
                    e = mount_ours(target, mountpoint, "");
                }
            }
            if (mounts_.keep(target.c_str(), mountpoint, e) != 0) {
                return e;
            }
        }
        return 0;
    }

    void close() {
        mounts_.unmount_all();
        // Let the modules close their volumes before the service goes.
        std::this_thread::sleep_for(500ms);
        builds_.stop();
        tgtd_.kill_daemon();
        dir_.reset();
    }

    const std::string &mount_of(const std::string &target) { return mounts_.of(target); }
    std::string scratch(const std::string &name) const { return dir_->file(name); }
    // The log of the service that serves one of our targets.
    const std::string &service_log(const std::string &target) const {
        return builds_.log_of(target);
    }

    // The module's source argument for one of our targets.
    std::string source_of(const std::string &target) {
        if (kind_of(target) == "image") {
            return image_of(target);
        }
        return "qevfs-iscsi://127.0.0.1?initiator_name=" + std::string(kInitiator) +
               "&target_name=" + tgtd_.target_name(tid_of(target)) +
               "&target_address=127.0.0.1&target_port=" + std::to_string(tgtd_.port()) + "&lun=1";
    }

    // Mounts one of our targets; the module's lines go to `log` when given.
    int mount_ours(const std::string &target, const std::string &mountpoint,
                   const std::string &log) {
        std::string command = builds_.mount_command(target, source_of(target), mountpoint);
        if (!log.empty()) {
            command = "QEVFS_FUSE_KEEP_STDERR=1 " + command + " 2>>" + quote(log);
        }
        return run({"sh", "-c", command});
    }

    static void unmount(const std::string &mountpoint) { qevfs_bench::unmount(mountpoint); }

  private:
    std::string image_of(const std::string &target) const {
        return dir_->file(std::string(is_baseline(target) ? kBaselinePrefix : "") + "duduzez.img");
    }

    static uint32_t tid_of(const std::string &target) {
        return is_baseline(target) ? kBaselineTid : qevfs_test::Tgtd::kOpenTid;
    }

    std::string volume_config(const std::string &target) {
        if (kind_of(target) == "image") {
            std::string image = image_of(target);
            qevfs_test::make_sparse_file(image, kImageBytes);
            return nlohmann::json{{"image_path", image}, {"format", true}}.dump();
        }
        return nlohmann::json{{"block_type", "iscsi"},
                              {"initiator_name", kInitiator},
                              {"target_name", tgtd_.target_name(tid_of(target))},
                              {"target_address", "127.0.0.1"},
                              {"target_port", tgtd_.port()},
                              {"lun", 1},
                              {"format", true}}
            .dump();
    }

    std::unique_ptr<qevfs_test::TempDir> dir_;
    Builds builds_;
    qevfs_test::Tgtd tgtd_;
    Mounts mounts_;
};

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// `count` files created, written with 1 KiB and closed in `folder`; 0 when
// one failed.
double create_files(const std::string &folder, uint64_t count) {
    char block[1024];
    std::memset(block, 'q', sizeof block);
    auto start = Clock::now();
    for (uint64_t i = 0; i < count; ++i) {
        std::string path = folder + "/f" + std::to_string(i);
        int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd < 0 || write(fd, block, sizeof block) != static_cast<ssize_t>(sizeof block) ||
            ::close(fd) != 0) {
            std::fprintf(stderr, "create %s: %s\n", path.c_str(), std::strerror(errno));
            return 0;
        }
    }
    return static_cast<double>(count) / seconds_since(start);
}

double stat_files(const std::string &folder, uint64_t count) {
    auto start = Clock::now();
    for (uint64_t i = 0; i < count; ++i) {
        struct stat st {};
        if (stat((folder + "/f" + std::to_string(i)).c_str(), &st) != 0 || st.st_size != 1024) {
            return 0;
        }
    }
    return static_cast<double>(count) / seconds_since(start);
}

double remove_files(const std::string &folder, uint64_t count) {
    auto start = Clock::now();
    for (uint64_t i = 0; i < count; ++i) {
        if (unlink((folder + "/f" + std::to_string(i)).c_str()) != 0) {
            return 0;
        }
    }
    return static_cast<double>(count) / seconds_since(start);
}

// One fio job on `folder`: MiB/s or IOPS; 0 when it fails.
double run_fio(const std::string &folder, const Row &row) {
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
        return 0;
    }
    // fio may print notes before its JSON document.
    auto brace = out_text.find('{');
    auto json = nlohmann::json::parse(out_text.substr(brace == std::string::npos ? 0 : brace),
                                      nullptr, false);
    if (json.is_discarded() || !json.contains("jobs") || json["jobs"].empty()) {
        std::fprintf(stderr, "fio gave no figures: %.500s\n", out_text.c_str());
        return 0;
    }
    const auto &job = json["jobs"][0];
    const auto &side =
        job[std::string(row.rw).find("write") != std::string::npos ? "write" : "read"];
    return row.unit == Unit::iops ? side.value("iops", 0.0)
                                  : side.value("bw_bytes", 0.0) / (1 << 20);
}

// Every row once on `target`, in table order (the create rows share their
// files; fio rows share their file).
void run_round(Env &env, const std::string &target, uint32_t round,
               std::map<std::pair<std::string, std::string>, std::vector<double>> *figures) {
    const uint64_t files = env_number("QEVFS_BENCH_FILES", 2000);
    const std::string tree = env_text("QEVFS_BENCH_TREE", "/usr/include/linux");
    const std::string top = env.mount_of(target);
    auto put = [&](const Row &row, double value) {
        (*figures)[{target, row.name}].push_back(value);
        std::fprintf(stderr, "round %u %-8s %-18s %10.2f\n", round, target.c_str(), row.name,
                     value);
    };
    std::string copy = top + "/copy" + std::to_string(round);
    auto start = Clock::now();
    int rc = run({"cp", "-a", tree, copy});
    put(kRows[0], rc == 0 ? seconds_since(start) : 0);
    run({"rm", "-rf", copy});

    std::string folder = top + "/files" + std::to_string(round);
    mkdir(folder.c_str(), 0755);
    put(kRows[1], create_files(folder, files));
    put(kRows[2], stat_files(folder, files));
    put(kRows[3], remove_files(folder, files));
    rmdir(folder.c_str());

    for (size_t i = 4; i < std::size(kRows); ++i) {
        put(kRows[i], run_fio(top, kRows[i]));
    }
    unlink((top + "/bench.dat").c_str());
}

double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Cost {
    double fuse_requests = -1;
    double service_requests = -1;
    double device_writes = -1;
};

// The service's counters as it logs them at each volume's close.
struct Counters {
    double service_requests = 0;
    double device_writes = 0;
};

// Every counters line of the service's log, oldest first. The counters are
// the whole service's, for all its volumes together: what one volume cost
// is the difference between the line its close wrote and the one before.
std::vector<Counters> logged_counters(const std::string &service_log) {
    const std::string text = read_text(service_log);
    std::vector<Counters> lines;
    for (size_t at = text.find("Counters: "); at != std::string::npos;
         at = text.find("Counters: ", at + 1)) {
        const std::string line = text.substr(at, text.find('\n', at) - at);
        const double requests = last_number_after(line, "service requests=");
        const double writes = last_number_after(line, "medium writes=");
        if (requests >= 0 && writes >= 0) {
            lines.push_back({requests, writes});
        }
    }
    return lines;
}

// Waits until the service's log holds at least `count` counters lines; false
// when it does not within a minute.
bool await_counters(const std::string &service_log, size_t count) {
    for (int i = 0; i < 1200; ++i) {
        if (logged_counters(service_log).size() >= count) {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// Counters after one mount of `target` on which `creates` files are made.
// Every volume the service had open before was closed and counted, so the
// next counters line is this mount's own.
Cost counted_session(Env &env, const std::string &target, uint64_t creates) {
    Cost c;
    std::string mountpoint = env.scratch("cost.mnt");
    std::string log = env.scratch("cost-" + target + ".log");
    mkdir(mountpoint.c_str(), 0755);
    const std::string &service_log = env.service_log(target);
    const std::vector<Counters> before = logged_counters(service_log);
    if (env.mount_ours(target, mountpoint, log) != 0) {
        return c;
    }
    std::string folder = mountpoint + "/cost" + std::to_string(creates);
    if (creates > 0) {
        mkdir(folder.c_str(), 0755);
        create_files(folder, creates);
    }
    Env::unmount(mountpoint);
    // The module logs its count as it ends, the service its own as the
    // volume closes; both are asked for again until they are there.
    if (!await_counters(service_log, before.size() + 1)) {
        return c;
    }
    for (int i = 0; i < 600; ++i) {
        double fuse = last_number_after(read_text(log), "FUSE requests served: ");
        if (fuse >= 0) {
            std::ofstream(log, std::ios::trunc).flush();
            const Counters base = before.empty() ? Counters{} : before.back();
            const Counters now = logged_counters(service_log)[before.size()];
            c.fuse_requests = fuse;
            c.service_requests = now.service_requests - base.service_requests;
            c.device_writes = now.device_writes - base.device_writes;
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    return c;
}

// What one create (+ 1 KiB write + close) costs, from the counters of a mount
// with 100 creates minus one with none.
Cost create_cost(Env &env, const std::string &target) {
    constexpr uint64_t kCreates = 100;
    Cost none = counted_session(env, target, 0);
    Cost some = counted_session(env, target, kCreates);
    Cost per;
    if (none.fuse_requests < 0 || some.fuse_requests < 0) {
        return per;
    }
    per.fuse_requests = (some.fuse_requests - none.fuse_requests) / kCreates;
    per.service_requests = (some.service_requests - none.service_requests) / kCreates;
    per.device_writes = (some.device_writes - none.device_writes) / kCreates;
    return per;
}

const char *unit_name(Unit unit) {
    switch (unit) {
        case Unit::seconds:
            return "s";
        case Unit::per_second:
            return "/s";
        case Unit::mib_per_second:
            return "MiB/s";
        case Unit::iops:
            return "IOPS";
    }
    return "";
}

double ratio(const Row &row, double ours, double peer) {
    if (ours <= 0 || peer <= 0) {
        return 0;
    }
    return row.unit == Unit::seconds ? peer / ours : ours / peer;
}

}  // namespace

int main() {
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) {
        std::fprintf(stderr, "bench_mount needs root and /dev/fuse\n");
        return 1;
    }
    Env env;
    if (env.open() != 0) {
        env.close();
        return 1;
    }
    const uint64_t rounds = env_number("QEVFS_BENCH_ROUNDS", 3);
    std::map<std::pair<std::string, std::string>, std::vector<double>> figures;
    const std::vector<std::string> targets = all_targets();
    for (uint32_t round = 0; round < rounds; ++round) {
        for (size_t i = 0; i < targets.size(); ++i) {
            run_round(env, targets[(round + i) % targets.size()], round, &figures);
        }
    }
    // Only our volumes count what they do; the rows' mounts are left out.
    // Their volumes close after the unmount, in their modules' own time:
    // the counting starts once the closes are logged, or the first count
    // would take in all the rows did.
    std::map<std::string, size_t> counted;
    for (const std::string &target : our_targets()) {
        counted[env.service_log(target)] = logged_counters(env.service_log(target)).size();
    }
    for (const std::string &target : our_targets()) {
        Env::unmount(env.mount_of(target));
    }
    for (const auto &[log, count] : counted) {
        if (!await_counters(log, count + 2)) {
            std::fprintf(stderr, "the rows' volumes did not close: the costs may take in theirs\n");
        }
    }
    std::map<std::string, Cost> costs;
    for (const std::string &target : our_targets()) {
        costs[target] = create_cost(env, target);
    }
    env.close();

    std::printf("\n%-18s %6s %10s %10s %10s %16s\n", "row", "unit", "image", "tgtd LUN", "fuse2fs",
                "image / LUN ratio");
    for (const Row &row : kRows) {
        double image = median(figures[{"image", row.name}]);
        double lun = median(figures[{"lun", row.name}]);
        double peer = median(figures[{"fuse2fs", row.name}]);
        std::printf("%-18s %6s %10.2f %10.2f %10.2f %7.2f / %-7.2f\n", row.name,
                    unit_name(row.unit), image, lun, peer, ratio(row, image, peer),
                    ratio(row, lun, peer));
    }
    std::printf(
        "(median of %llu alternating rounds; %llu files; fio one job, psync, %llu MiB file, "
        "random rows %llu s; 1 GiB images and LUN in %s; ratio = ours / fuse2fs, for "
        "cp -a fuse2fs's time / ours)\n",
        static_cast<unsigned long long>(rounds),
        static_cast<unsigned long long>(env_number("QEVFS_BENCH_FILES", 2000)),
        static_cast<unsigned long long>(env_number("QEVFS_BENCH_MOUNT_MIB", 256)),
        static_cast<unsigned long long>(env_number("QEVFS_BENCH_SECONDS", 5)),
        bench_folder().c_str());
    if (!baseline_folder().empty()) {
        std::printf("\n%-18s %6s %10s %10s %10s %10s %16s\n", "row", "unit", "image", "base image",
                    "tgtd LUN", "base LUN", "image / LUN ratio");
        for (const Row &row : kRows) {
            double image = median(figures[{"image", row.name}]);
            double base_image = median(figures[{"base-image", row.name}]);
            double lun = median(figures[{"lun", row.name}]);
            double base_lun = median(figures[{"base-lun", row.name}]);
            std::printf("%-18s %6s %10.2f %10.2f %10.2f %10.2f %7.2f / %-7.2f\n", row.name,
                        unit_name(row.unit), image, base_image, lun, base_lun,
                        ratio(row, image, base_image), ratio(row, lun, base_lun));
        }
        std::printf(
            "(base: the programs in %s, in the same rounds; ratio = this build / base, "
            "for cp -a base's time / this build's)\n",
            baseline_folder().c_str());
    }
    std::printf("\none create + 1 KiB write + close costs   ");
    for (const std::string &target : our_targets()) {
        std::printf(" %10s", target == "lun" ? "tgtd LUN" : target.c_str());
    }
    const std::pair<const char *, double Cost::*> cost_rows[] = {
        {"FUSE requests", &Cost::fuse_requests},
        {"service requests", &Cost::service_requests},
        {"synchronous device writes", &Cost::device_writes},
    };
    for (const auto &[name, member] : cost_rows) {
        std::printf("\n  %-37s", name);
        for (const std::string &target : our_targets()) {
            std::printf(" %10.2f", costs[target].*member);
        }
    }
    std::printf("\n(negative: the programs did not log their counters)\n");
    return 0;
}
