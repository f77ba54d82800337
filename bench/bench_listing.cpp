// How listing a folder grows with its entries, through our mounts (a host
// folder through the "passthrough" plugin, a duduzez image volume) beside the
// kernel's ext4 on a loop device, measured in the same run with the same
// commands.
//
// Rows, each for folders of every size (default 10,000, 30,000 and 100,000
// files): `ls -f | wc -l`; `find | wc -l`; two folders of that size listed
// with `ls -f` at once; Python's scandir unlinking each entry it is given
// (which empties the folder); and the host folder listed through the
// service's "enum_dir" page by page, without a mount. Each line shows a
// target's times, its time over ext4's (ours / peer), and how the time grew
// from the smallest folder to the largest, beside how much the folder grew.
// The files are made before the rows (the passthrough folder's on the host,
// the others' through their mounts); a row bounded by QEVFS_BENCH_ROW_SECONDS
// (default 900) that runs past it shows -1. QEVFS_BENCH_TARGETS (default
// "passthrough,duduzez") names which of ours to measure.
//
// Then groups of folders listed in turn against one after another (default
// 20 folders of 5,000 files and 17 of 20,000) on our mounts: in turn reads
// one getdents64 buffer (32 KiB) of each folder, round robin, until every
// listing has ended; one after another lists each folder to its end, then the
// next. Each line shows both times, their ratio, and the module's and the
// service's memory after the folders listed in turn were closed.
//
// Run as root: bench_listing. Needs /dev/fuse, losetup, mkfs.ext4, python3.
// Knobs (environment): QEVFS_BENCH_LISTING_SIZES (default
// "10000,30000,100000"; "none" for none of those rows);
// QEVFS_BENCH_TURN_GROUPS (default "20x5000,17x20000"; "none" for none);
// QEVFS_BENCH_DIR (default /var/tmp) holds the images and the host folder;
// QEVFS_BENCH_PYTHON (default /usr/bin/python3, which starts quicker than a
// wrapper found first on the path); QEVFS_BENCH_BACKEND and
// QEVFS_BENCH_DODARARU another build's programs (to compare builds in one
// set-up); QEVFS_BENCH_BASELINE a folder holding another build's
// qevfs-backend and dodararu, whose own service, host folder and image then
// join the same run as "base-" targets (as in bench_mount), with a table of
// this build's times over the baseline's.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ipc/ipc_client.h"
#include "mount_support.h"
#include "support/temp_dir.h"
#include "support/tgtd_harness.h"

using namespace std::chrono_literals;
using namespace qevfs_bench;
using Clock = std::chrono::steady_clock;

namespace {

// Whether the run measures `target` (of either build): ext4 always, ours as
// QEVFS_BENCH_TARGETS names them.
bool wanted(const std::string &target) {
    const std::string list = "," + env_text("QEVFS_BENCH_TARGETS", "passthrough,duduzez") + ",";
    return target == "ext4" || list.find("," + kind_of(target) + ",") != std::string::npos;
}

// The targets measured: ours, ext4, and the baseline's (QEVFS_BENCH_BASELINE).
std::vector<std::string> targets() {
    std::vector<std::string> ours;
    for (const char *target : {"passthrough", "duduzez"}) {
        if (wanted(target)) {
            ours.push_back(target);
        }
    }
    std::vector<std::string> out = with_baseline(ours);
    out.insert(out.begin() + static_cast<long>(ours.size()), "ext4");
    return out;
}
constexpr uint64_t kClusterBytes = 64 << 10;

std::vector<uint64_t> sizes() {
    std::vector<uint64_t> out;
    // "none": no row of these.
    std::stringstream text(env_text("QEVFS_BENCH_LISTING_SIZES", "10000,30000,100000"));
    for (std::string item; std::getline(text, item, ',');) {
        const uint64_t n = std::strtoull(item.c_str(), nullptr, 10);
        if (n > 0) {
            out.push_back(n);
        }
    }
    return out;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// `count` empty files in the new folder `folder`; false when one failed.
bool make_files(const std::string &folder, uint64_t count) {
    if (mkdir(folder.c_str(), 0755) != 0) {
        std::fprintf(stderr, "mkdir %s: %s\n", folder.c_str(), std::strerror(errno));
        return false;
    }
    for (uint64_t i = 0; i < count; ++i) {
        const std::string path = folder + "/file-" + std::to_string(i);
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) {
            std::fprintf(stderr, "create %s: %s\n", path.c_str(), std::strerror(errno));
            return false;
        }
        ::close(fd);
    }
    return true;
}

// The seconds a shell command took; -1 when it failed, printed other than
// `expected` (when given) or ran past the bound of a row.
double timed(const std::string &command, const std::string &expected = {}) {
    const std::string bound = std::to_string(env_number("QEVFS_BENCH_ROW_SECONDS", 900));
    std::string out;
    const auto start = Clock::now();
    const int rc = run({"timeout", bound, "sh", "-c", command}, &out);
    const double seconds = seconds_since(start);
    if (rc != 0 || (!expected.empty() && out != expected)) {
        std::fprintf(stderr, "%s printed %.200s, not %s\n", command.c_str(), out.c_str(),
                     expected.c_str());
        return -1;
    }
    return seconds;
}

// The mounts: our two beside ext4 on a loop device.
class Env {
  public:
    int open(uint64_t largest) {
        dir_ = std::make_unique<qevfs_test::TempDir>(bench_folder());
        if (int e = builds_.start(*dir_)) {
            return e;
        }
        // Two folders of the largest size at once with room to spare, even if
        // each file held a cluster on duduzez (an empty file holds less: the
        // run prints what); the images are sparse.
        const uint64_t image_bytes = (4 * largest * kClusterBytes + (2ull << 30)) & ~4095ull;
        for (const std::string &target : targets()) {
            const std::string mountpoint = dir_->file(target + ".mnt");
            mkdir(mountpoint.c_str(), 0755);
            int e = 0;
            if (kind_of(target) == "passthrough") {
                mkdir(host(target).c_str(), 0755);
                e = mount_ours(target, host(target), mountpoint);
            } else if (kind_of(target) == "duduzez") {
                const std::string image = dir_->file(target + ".img");
                qevfs_test::make_sparse_file(image, image_bytes);
                e = builds_.service_of(target).format_duduzez(
                    nlohmann::json{{"image_path", image}, {"format", true}}.dump());
                if (e == 0) {
                    e = mount_ours(target, image, mountpoint);
                }
            } else {
                const std::string image = dir_->file("ext4.img");
                qevfs_test::make_sparse_file(image, image_bytes);
                std::string device;
                e = run({"losetup", "--find", "--show", image}, &device);
                while (!device.empty() && device.back() == '\n') {
                    device.pop_back();
                }
                if (e == 0) {
                    loop_ = device;
                    e = run({"mkfs.ext4", "-F", "-q", loop_});
                }
                if (e == 0) {
                    e = run({"mount", "-t", "ext4", loop_, mountpoint});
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
        if (!loop_.empty()) {
            run({"losetup", "-d", loop_});
            loop_.clear();
        }
        // Let the modules close their volumes before the service goes.
        std::this_thread::sleep_for(500ms);
        builds_.stop();
        dir_.reset();
    }

    const std::string &mount_of(const std::string &target) { return mounts_.of(target); }
    // The host folder behind a passthrough target of either build.
    std::string host(const std::string &target) const {
        return dir_->file(std::string(is_baseline(target) ? kBaselinePrefix : "") + "host");
    }
    Service &service_of(const std::string &target) { return builds_.service_of(target); }

  private:
    int mount_ours(const std::string &target, const std::string &source,
                   const std::string &mountpoint) {
        return run({"sh", "-c", builds_.mount_command(target, source, mountpoint)});
    }

    std::unique_ptr<qevfs_test::TempDir> dir_;
    Builds builds_;
    std::string loop_;
    Mounts mounts_;
};

// What an empty file takes of the duduzez volume, from the free space before
// and after making 1,000 of them.
double empty_file_bytes(const std::string &mountpoint) {
    const auto free_bytes = [&] {
        struct statvfs fs {};
        statvfs(mountpoint.c_str(), &fs);
        return static_cast<double>(fs.f_bavail) * static_cast<double>(fs.f_frsize);
    };
    const double before = free_bytes();
    const std::string folder = mountpoint + "/empty";
    if (!make_files(folder, 1000)) {
        return -1;
    }
    const double after = free_bytes();
    run({"rm", "-rf", folder});
    return (before - after) / 1000;
}

// The host folder `name` listed to its end through "enum_dir" of a
// passthrough volume opened on the service: seconds, -1 on a failure.
double listed_over_the_socket(Env &env, const std::string &target, const std::string &name,
                              uint64_t expected) {
    std::unique_ptr<ipc_client> client;
    if (ipc_client::connect(env.service_of(target).socket(), &client) != 0) {
        return -1;
    }
    const auto call = [&](const ipc_dict &request, ipc_dict *reply) {
        return client->request(request, 600s, reply) == 0 && !reply->contains("error_code");
    };
    ipc_dict open, opened;
    open.set_string("method", "open_volume");
    open.set_string("plugin_name", "passthrough");
    open.set_string("config", nlohmann::json{{"root_path", env.host(target)}}.dump());
    if (!call(open, &opened)) {
        std::fprintf(stderr, "open_volume: %s\n",
                     std::string(opened.get_string_or("error_message", "")).c_str());
        return -1;
    }
    const uint64_t volume = opened.get_uint64("volume_handle");
    double seconds = -1;
    ipc_dict lookup, found;
    lookup.set_string("method", "lookup");
    lookup.set_uint64("volume_handle", volume);
    lookup.set_uint64("parent_id", 0);
    lookup.set_string("name", name);
    if (call(lookup, &found)) {
        const uint64_t folder = found.get_uint64("item_id");
        uint64_t listed = 0;
        const auto start = Clock::now();
        for (uint64_t cookie = 0;;) {
            ipc_dict page, reply;
            page.set_string("method", "enum_dir");
            page.set_uint64("volume_handle", volume);
            page.set_uint64("item_id", folder);
            page.set_uint64("cookie", cookie);
            const ipc_array *entries = nullptr;
            if (!call(page, &reply) || (entries = reply.get_array("entries")) == nullptr) {
                break;
            }
            if (entries->empty()) {
                seconds = listed == expected ? seconds_since(start) : -1;
                break;
            }
            listed += entries->size();
            cookie = entries->get_dict(entries->size() - 1)->get_uint64("cookie");
        }
    }
    ipc_dict close, closed;
    close.set_string("method", "close_volume");
    close.set_uint64("volume_handle", volume);
    call(close, &closed);
    return seconds;
}

struct Row {
    const char *name;
    bool all_targets;  // else the passthrough folder only, without a mount
};

constexpr Row kRows[] = {
    {"ls -f | wc -l", true},    {"find | wc -l", true},      {"two folders at once", true},
    {"scandir + unlink", true}, {"enum_dir, socket", false},
};

// Every row on `target` with folders of `n` files: seconds by row, -1 for a
// row that failed.
std::map<std::string, double> run_rows(Env &env, const std::string &target, uint64_t n) {
    std::map<std::string, double> seconds;
    const bool host_side = kind_of(target) == "passthrough";
    // The files are made where they are quickest to make; they are listed
    // through the mount all the same.
    const std::string made_in = host_side ? env.host(target) : env.mount_of(target);
    const std::string top = env.mount_of(target);
    const std::string a_name = "a" + std::to_string(n);
    const std::string b_name = "b" + std::to_string(n);
    const auto start = Clock::now();
    if (!make_files(made_in + "/" + a_name, n) || !make_files(made_in + "/" + b_name, n)) {
        return seconds;
    }
    std::fprintf(stderr, "%-12s %-20s %8llu %10.3f s\n", target.c_str(), "(making the files)",
                 static_cast<unsigned long long>(2 * n), seconds_since(start));
    const std::string a = quote(top + "/" + a_name);
    const std::string b = quote(top + "/" + b_name);
    const std::string count = std::to_string(n + 2) + "\n";  // with "." and ".."
    seconds["ls -f | wc -l"] = timed("ls -f " + a + " | wc -l", count);
    seconds["find | wc -l"] = timed("find " + a + " | wc -l", std::to_string(n + 1) + "\n");
    seconds["two folders at once"] =
        timed("ls -f " + a + " | wc -l > /dev/null & ls -f " + b + " | wc -l > /dev/null; wait");
    if (host_side) {
        seconds["enum_dir, socket"] = listed_over_the_socket(env, target, a_name, n);
    }
    const std::string unlink_all =
        quote(env_text("QEVFS_BENCH_PYTHON", "/usr/bin/python3")) +
        " -c 'import os, sys\nfor e in os.scandir(sys.argv[1]): os.unlink(e.path)' ";
    seconds["scandir + unlink"] = timed(unlink_all + a + " && ls -A " + a + " | wc -l", "0\n");
    // The other folder stays: the volumes have room, and removing it would
    // take as long as the row.
    return seconds;
}

}  // namespace

// A group of folders listed in turn and one after another: `folders`
// folders of `files` files each.
struct TurnGroup {
    uint64_t folders = 0;
    uint64_t files = 0;
};

// QEVFS_BENCH_TURN_GROUPS: "FOLDERSxFILES,..." (default "20x5000,17x20000");
// "none" for no group.
std::vector<TurnGroup> turn_groups() {
    std::vector<TurnGroup> out;
    std::stringstream text(env_text("QEVFS_BENCH_TURN_GROUPS", "20x5000,17x20000"));
    for (std::string item; std::getline(text, item, ',');) {
        TurnGroup g;
        g.folders = std::strtoull(item.c_str(), nullptr, 10);
        const size_t x = item.find('x');
        g.files = x == std::string::npos ? 0 : std::strtoull(item.c_str() + x + 1, nullptr, 10);
        if (g.folders > 0 && g.files > 0) {
            out.push_back(g);
        }
    }
    return out;
}

std::string group_name(const TurnGroup &g) {
    return std::to_string(g.folders) + " x " + std::to_string(g.files);
}

// Lists `folders` to their ends with getdents64, a 32 KiB buffer a read (as
// the C library reads for readdir): in turn (one read of each folder, round
// robin, until every listing has ended) or one after another (each folder
// to its end, then the next). Seconds; -1 when a listing failed or a folder
// did not give `entries` entries.
double list_folders(const std::vector<std::string> &folders, bool in_turn, uint64_t entries) {
    constexpr size_t kBuffer = 32768;
    std::vector<uint64_t> storage(kBuffer / sizeof(uint64_t));
    char *buffer = reinterpret_cast<char *>(storage.data());
    std::vector<int> fds(folders.size(), -1);
    std::vector<uint64_t> counted(folders.size(), 0);
    bool failed = false;
    const auto read_once = [&](size_t i) {
        const long n = syscall(SYS_getdents64, fds[i], buffer, kBuffer);
        if (n <= 0) {
            failed = failed || n < 0;
            ::close(fds[i]);
            fds[i] = -1;
            return false;
        }
        for (long at = 0; at < n;) {
            unsigned short reclen;
            std::memcpy(&reclen, buffer + at + 16, sizeof reclen);
            at += reclen;
            ++counted[i];
        }
        return true;
    };
    const auto start = Clock::now();
    if (in_turn) {
        for (size_t i = 0; i < folders.size(); ++i) {
            fds[i] = ::open(folders[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            failed = failed || fds[i] < 0;
        }
        for (size_t open = failed ? 0 : folders.size(); open > 0;) {
            for (size_t i = 0; i < folders.size(); ++i) {
                if (fds[i] >= 0 && !read_once(i)) {
                    --open;
                }
            }
        }
    } else {
        for (size_t i = 0; i < folders.size() && !failed; ++i) {
            fds[i] = ::open(folders[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            failed = fds[i] < 0;
            while (!failed && read_once(i)) {
            }
        }
    }
    const double seconds = seconds_since(start);
    for (int fd : fds) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    for (uint64_t c : counted) {
        failed = failed || c != entries + 2;  // with "." and ".."
    }
    if (failed) {
        std::fprintf(stderr, "a listing failed or gave another count (%llu expected)\n",
                     static_cast<unsigned long long>(entries + 2));
        return -1;
    }
    return seconds;
}

struct TurnFigures {
    double in_turn = -1, one_after_another = -1;
    long module_kib = -1, module_peak_kib = -1, service_kib = -1, service_peak_kib = -1;
};

// The memory of `target`'s module and service once the folders listed are
// closed (the kernel tells the module so a moment after the close).
void note_memory(Env &env, const std::string &target, TurnFigures *f) {
    std::this_thread::sleep_for(2s);
    std::tie(f->module_kib, f->module_peak_kib) = memory_kib(module_process(env.mount_of(target)));
    std::tie(f->service_kib, f->service_peak_kib) = memory_kib(env.service_of(target).pid());
}

int main() {
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) {
        std::fprintf(stderr, "bench_listing needs root and /dev/fuse\n");
        return 1;
    }
    const std::vector<uint64_t> ns = sizes();
    const std::vector<TurnGroup> groups = turn_groups();
    if (ns.empty() && groups.empty()) {
        std::fprintf(stderr, "no folder sizes and no groups to list\n");
        return 1;
    }
    uint64_t largest = ns.empty() ? 0 : *std::max_element(ns.begin(), ns.end());
    // Every group's files stay on the volume.
    uint64_t grouped = 0;
    for (const TurnGroup &g : groups) {
        grouped += g.folders * g.files;
    }
    largest = std::max(largest, grouped / 2);
    Env env;
    if (env.open(largest) != 0) {
        env.close();
        return 1;
    }
    const std::vector<std::string> all = targets();
    const double empty_file = wanted("duduzez") ? empty_file_bytes(env.mount_of("duduzez")) : -1;
    // figures[target][row][size]
    std::map<std::string, std::map<std::string, std::map<uint64_t, double>>> figures;
    for (uint64_t n : ns) {
        for (const std::string &target : all) {
            for (const auto &[row, value] : run_rows(env, target, n)) {
                figures[target][row][n] = value;
                std::fprintf(stderr, "%-17s %-20s %8llu %10.3f s\n", target.c_str(), row.c_str(),
                             static_cast<unsigned long long>(n), value);
            }
        }
    }
    // turns[group][target]
    std::map<std::string, std::map<std::string, TurnFigures>> turns;
    for (const TurnGroup &g : groups) {
        for (const std::string &target : all) {
            if (target == "ext4") {
                continue;
            }
            // The files are made on the host for a host folder, through the
            // mount otherwise; they are listed through the mount.
            const bool host_side = kind_of(target) == "passthrough";
            const std::string made_in = host_side ? env.host(target) : env.mount_of(target);
            std::vector<std::string> folders;
            const auto start = Clock::now();
            bool made = true;
            for (uint64_t i = 0; i < g.folders && made; ++i) {
                const std::string name = "turn-" + std::to_string(g.folders) + "x" +
                                         std::to_string(g.files) + "-" + std::to_string(i);
                made = make_files(made_in + "/" + name, g.files);
                folders.push_back(env.mount_of(target) + "/" + name);
            }
            std::fprintf(stderr, "%-17s %-20s %8s %10.3f s\n", target.c_str(), "(making the files)",
                         group_name(g).c_str(), seconds_since(start));
            if (!made) {
                continue;
            }
            // Each way twice, the quicker counted: the first pass of a
            // folder may meet colder caches than the later ones.
            TurnFigures &f = turns[group_name(g)][target];
            for (int pass = 0; pass < 2; ++pass) {
                const double turn = list_folders(folders, true, g.files);
                if (pass == 0) {
                    note_memory(env, target, &f);
                }
                const double sequential = list_folders(folders, false, g.files);
                f.in_turn = pass == 0 || turn < 0 ? turn : std::min(f.in_turn, turn);
                f.one_after_another = pass == 0 || sequential < 0
                                          ? sequential
                                          : std::min(f.one_after_another, sequential);
                std::fprintf(stderr, "%-17s %-20s %8s %10.3f s in turn, %.3f s one after another\n",
                             target.c_str(), "(folders listed)", group_name(g).c_str(), turn,
                             sequential);
            }
        }
    }
    env.close();

    if (!ns.empty()) {
        const uint64_t first = ns.front();
        const uint64_t last = ns.back();
        std::printf("\n%-20s %-17s", "row", "target");
        for (uint64_t n : ns) {
            std::printf(" %9llu s %7s", static_cast<unsigned long long>(n), "/ ext4");
        }
        std::printf("  growth %llu/%llu\n", static_cast<unsigned long long>(last),
                    static_cast<unsigned long long>(first));
        for (const Row &row : kRows) {
            for (const std::string &target : all) {
                if (!row.all_targets && kind_of(target) != "passthrough") {
                    continue;
                }
                auto &times = figures[target][row.name];
                std::printf("%-20s %-17s", row.name, target.c_str());
                for (uint64_t n : ns) {
                    const double ours = times.count(n) != 0 ? times[n] : -1;
                    const double peer =
                        figures["ext4"][row.name].count(n) != 0 ? figures["ext4"][row.name][n] : -1;
                    if (row.all_targets && ours > 0 && peer > 0) {
                        std::printf(" %11.3f %7.1f", ours, ours / peer);
                    } else {
                        std::printf(" %11.3f %7s", ours, "");
                    }
                }
                const double growth =
                    times.count(first) != 0 && times.count(last) != 0 && times[first] > 0
                        ? times[last] / times[first]
                        : -1;
                std::printf("  %6.1f\n", growth);
            }
        }
        std::printf(
            "(seconds, one run; \"/ ext4\" = our time over ext4's on a loop device in the same "
            "run; growth = time at %llu entries over time at %llu, the folder %.1fx larger; -1: "
            "failed)\n",
            static_cast<unsigned long long>(last), static_cast<unsigned long long>(first),
            static_cast<double>(last) / static_cast<double>(first));
        if (!baseline_folder().empty()) {
            std::printf("\n%-20s %-17s", "row", "this / baseline");
            for (uint64_t n : ns) {
                std::printf(" %11llu", static_cast<unsigned long long>(n));
            }
            std::printf("\n");
            for (const Row &row : kRows) {
                for (const std::string &target : all) {
                    if (target == "ext4" || is_baseline(target) ||
                        (!row.all_targets && target != "passthrough")) {
                        continue;
                    }
                    std::printf("%-20s %-17s", row.name, target.c_str());
                    for (uint64_t n : ns) {
                        auto &ours = figures[target][row.name];
                        auto &base = figures[kBaselinePrefix + target][row.name];
                        const double a = ours.count(n) != 0 ? ours[n] : -1;
                        const double b = base.count(n) != 0 ? base[n] : -1;
                        std::printf(" %11.2f", a > 0 && b > 0 ? a / b : -1);
                    }
                    std::printf("\n");
                }
            }
            std::printf("(time of this build over the baseline's: below 1 is quicker)\n");
        }
    }
    if (!groups.empty()) {
        std::printf("\nfolders listed in turn against one after another (32 KiB reads)\n");
        std::printf("%-10s %-17s %10s %12s %7s %12s %12s\n", "folders", "target", "in turn s",
                    "one by one s", "ratio", "module MiB", "service MiB");
        for (const TurnGroup &g : groups) {
            for (const std::string &target : all) {
                if (turns[group_name(g)].count(target) == 0) {
                    continue;
                }
                const TurnFigures &f = turns[group_name(g)][target];
                const double ratio =
                    f.in_turn > 0 && f.one_after_another > 0 ? f.in_turn / f.one_after_another : -1;
                std::printf("%-10s %-17s %10.3f %12.3f %7.2f %5.0f (%4.0f) %5.0f (%4.0f)\n",
                            group_name(g).c_str(), target.c_str(), f.in_turn, f.one_after_another,
                            ratio, f.module_kib / 1024.0, f.module_peak_kib / 1024.0,
                            f.service_kib / 1024.0, f.service_peak_kib / 1024.0);
            }
        }
        std::printf(
            "(seconds, the quicker of two passes; ratio = in turn / one after another; memory: "
            "resident after the first listing in turn had ended, its peak so far in brackets)\n");
    }
    if (empty_file >= 0) {
        std::printf("an empty file takes %.0f bytes of the duduzez volume\n", empty_file);
    }
    std::printf("programs: %s, %s\n", backend_program().c_str(), module_program().c_str());
    if (!baseline_folder().empty()) {
        std::printf("baseline: %s\n", baseline_folder().c_str());
    }
    return 0;
}
