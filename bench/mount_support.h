// What the mount benchmarks share: their knobs, the programs they run (this
// build's or, through the environment, another build's), and the service
// started as a program of its own with a duduzez volume formatted through it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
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

}  // namespace qevfs_bench
