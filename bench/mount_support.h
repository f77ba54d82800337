// What the mount benchmarks share: their knobs, the programs they run (this
// build's or, through the environment, another build's), and the service
// started as a program of its own with a duduzez volume formatted through it.
#pragma once

#include <dirent.h>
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
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ipc/ipc_client.h"
#include "support/temp_dir.h"
#include "support/tgtd_harness.h"
#include "support/volume_format.h"

namespace qevfs_bench {

inline uint64_t env_number(const char *name, uint64_t fallback) {
    const char *text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    char *end = nullptr;
    unsigned long long value = std::strtoull(text, &end, 10);
    return end != nullptr && *end == '\0' && value > 0 ? value : fallback;
}

inline std::string env_text(const char *name, const char *fallback) {
    const char *text = std::getenv(name);
    return text != nullptr && text[0] != '\0' ? text : fallback;
}

// Where the images and folders go.
inline std::string bench_folder() {
    return env_text("QEVFS_BENCH_DIR", "/var/tmp");
}

// The service and the module: this build's, or another's named by
// QEVFS_BENCH_BACKEND and QEVFS_BENCH_DODARARU.
inline std::string backend_program() {
    return env_text("QEVFS_BENCH_BACKEND", QEVFS_BACKEND_PATH);
}

inline std::string module_program() {
    return env_text("QEVFS_BENCH_DODARARU", DODARARU_PATH);
}

// Runs a program; its output goes to `out`, or to standard error with its
// status when it fails.
inline int run(const std::vector<std::string> &argv, std::string *out = nullptr) {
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

inline std::string quote(const std::string &text) {
    std::string out = "'";
    for (char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

inline std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void unmount(const std::string &mountpoint) {
    if (umount2(mountpoint.c_str(), 0) != 0) {
        umount2(mountpoint.c_str(), MNT_DETACH);
    }
}

// The mounts of a benchmark's targets by name, taken down the last first.
class Mounts {
  public:
    // Keeps the mount of `target` at `mountpoint` when mounting it ended with
    // `e` == 0, and says which target failed when not; answers `e`.
    int keep(const char *target, const std::string &mountpoint, int e) {
        if (e != 0) {
            std::fprintf(stderr, "cannot mount %s\n", target);
            return e;
        }
        mounts_.push_back(mountpoint);
        mount_of_[target] = mountpoint;
        return 0;
    }

    void unmount_all() {
        for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
            unmount(*it);
        }
        mounts_.clear();
    }

    const std::string &of(const std::string &target) { return mount_of_[target]; }

  private:
    std::vector<std::string> mounts_;
    std::map<std::string, std::string> mount_of_;
};

// The service program with its socket in `runtime` (XDG_RUNTIME_DIR of this
// process and so of the modules it starts) and its standard error in `log`.
class Service {
  public:
    ~Service() { stop(); }

    // `program` is the service to run (this build's, or QEVFS_BENCH_BACKEND).
    // The modules started later find the service started last.
    int start(const std::string &runtime, const std::string &log,
              const std::string &program = backend_program()) {
        using namespace std::chrono_literals;
        runtime_ = runtime;
        mkdir(runtime_.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        unsetenv("XPC_SERVICE_NAME");
        pid_ = fork();
        if (pid_ == 0) {
            int fd = ::open(log.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
            dup2(fd, STDERR_FILENO);
            execl(program.c_str(), "qevfs-backend", static_cast<char *>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 500; ++i) {
            std::unique_ptr<ipc_client> client;
            if (ipc_client::connect(socket(), &client) == 0) {
                return 0;
            }
            std::this_thread::sleep_for(10ms);
        }
        std::fprintf(stderr, "the service did not start\n");
        return ETIMEDOUT;
    }

    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    std::string socket() const { return runtime_ + "/local.qevfs.backend.sock"; }
    const std::string &runtime() const { return runtime_; }
    pid_t pid() const { return pid_; }

    // One open with "format" and a close, as the application formats.
    int format_duduzez(const std::string &config) const {
        using namespace std::chrono_literals;
        std::string message;
        const int e = qevfs_test::open_and_close_duduzez(socket(), config, 300s, &message);
        if (e != 0) {
            std::fprintf(stderr, "cannot format the duduzez volume (%d): %s\n", e, message.c_str());
        }
        return e;
    }

  private:
    std::string runtime_;
    pid_t pid_ = -1;
};

// Another build's programs to compare with in the same rounds
// (QEVFS_BENCH_BASELINE: a folder holding its qevfs-backend and dodararu);
// empty: none.
inline std::string baseline_folder() {
    return env_text("QEVFS_BENCH_BASELINE", "");
}

// The baseline's targets are ours named with this prefix.
inline constexpr const char *kBaselinePrefix = "base-";

inline bool is_baseline(const std::string &target) {
    return target.rfind(kBaselinePrefix, 0) == 0;
}

// The target of this build that `target` stands beside ("image" for
// "base-image").
inline std::string kind_of(const std::string &target) {
    return is_baseline(target) ? target.substr(std::strlen(kBaselinePrefix)) : target;
}

// `targets` of this build, then (with a baseline) the same of the baseline's.
inline std::vector<std::string> with_baseline(const std::vector<std::string> &targets) {
    std::vector<std::string> out = targets;
    if (!baseline_folder().empty()) {
        for (const std::string &target : targets) {
            out.push_back(kBaselinePrefix + target);
        }
    }
    return out;
}

// This build's service and, with a baseline, the baseline's beside it, so
// that both builds meet the machine as it is at each moment; a target's
// module mounts on its own build's service.
class Builds {
  public:
    // Starts the services, their sockets and logs in `dir`.
    int start(const qevfs_test::TempDir &dir) {
        // The baseline's first: modules without a service named find the
        // one started last, this build's.
        if (!baseline_folder().empty()) {
            base_log_ = dir.file("base-service.log");
            if (int e = base_.start(dir.file("base-run"), base_log_,
                                    baseline_folder() + "/qevfs-backend")) {
                return e;
            }
        }
        log_ = dir.file("service.log");
        return ours_.start(dir.file("run"), log_);
    }

    void stop() {
        ours_.stop();
        base_.stop();
    }

    Service &service_of(const std::string &target) { return is_baseline(target) ? base_ : ours_; }
    const std::string &log_of(const std::string &target) const {
        return is_baseline(target) ? base_log_ : log_;
    }

    // The shell command that mounts `source` at `mountpoint` with the module
    // of `target`'s build.
    std::string mount_command(const std::string &target, const std::string &source,
                              const std::string &mountpoint) const {
        if (is_baseline(target)) {
            return "XDG_RUNTIME_DIR=" + quote(base_.runtime()) + " " +
                   quote(baseline_folder() + "/dodararu") + " " + quote(source) + " " +
                   quote(mountpoint);
        }
        return quote(module_program()) + " " + quote(source) + " " + quote(mountpoint);
    }

  private:
    Service ours_, base_;
    std::string log_, base_log_;
};

// The resident and peak resident memory of process `pid` in KiB, from its
// status; -1 when it cannot be read.
inline std::pair<long, long> memory_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    long rss = -1, peak = -1;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            rss = std::strtol(line.c_str() + 6, nullptr, 10);
        } else if (line.rfind("VmHWM:", 0) == 0) {
            peak = std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return {rss, peak};
}

// The process serving the FUSE mount at `mountpoint` (a module's, found by
// its command line); -1 when none is found.
inline pid_t module_process(const std::string &mountpoint) {
    DIR *proc = opendir("/proc");
    if (proc == nullptr) {
        return -1;
    }
    pid_t found = -1;
    while (dirent *e = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
        if (pid <= 0) {
            continue;
        }
        std::ifstream in("/proc/" + std::string(e->d_name) + "/cmdline");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::string> args;
        for (size_t at = 0; at < text.size();) {
            const size_t end = text.find('\0', at);
            args.push_back(text.substr(at, end == std::string::npos ? end : end - at));
            at = end == std::string::npos ? text.size() : end + 1;
        }
        if (args.size() >= 3 && args[0].find("dodararu") != std::string::npos &&
            args[2] == mountpoint) {
            found = pid;
        }
    }
    closedir(proc);
    return found;
}

}  // namespace qevfs_bench
