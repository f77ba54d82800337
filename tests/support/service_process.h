// The build's service as a program of its own, for tests that need the real
// process (killed, restarted, or left by its clients): its socket and data
// under a test's folder, its standard error in "service.log" there. The
// including program defines QEVFS_BACKEND_PATH.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "ipc/ipc_client.h"
#include "support/temp_dir.h"

namespace qevfs_test {

class ServiceProcess {
  public:
    // `name` names the service (and so its socket).
    ServiceProcess(const TempDir &dir, std::string name) : dir_(dir), name_(std::move(name)) {}
    ~ServiceProcess() { kill_now(); }
    ServiceProcess(const ServiceProcess &) = delete;
    ServiceProcess &operator=(const ServiceProcess &) = delete;

    // Starts it and connects client() (null when it did not come up).
    // `first_connection_cap_ms`: a shorter bound of an iSCSI volume's first
    // connection than the service's own.
    void start(const char *first_connection_cap_ms = nullptr) {
        pid_ = fork();
        if (pid_ == 0) {
            if (first_connection_cap_ms != nullptr) {
                setenv("QEVFS_ISCSI_FIRST_CONNECTION_CAP_MS", first_connection_cap_ms, 1);
            }
            const int log = open(dir_.file("service.log").c_str(),
                                 O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
            dup2(log, STDERR_FILENO);
            setenv("XDG_RUNTIME_DIR", dir_.file("run").c_str(), 1);
            setenv("XDG_DATA_HOME", dir_.file("data").c_str(), 1);
            setenv("XPC_SERVICE_NAME", name_.c_str(), 1);
            execl(QEVFS_BACKEND_PATH, "qevfs-backend", static_cast<char *>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 1000 && ipc_client::connect(socket(), &client_) != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Kills the service but keeps the client: a thread still sending on it
    // sees the connection end instead of a freed client.
    void kill_service() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    void kill_now() {
        kill_service();
        client_.reset();
    }
    ipc_client *client() { return client_.get(); }

    std::string socket() const { return dir_.file("run") + "/" + name_ + ".sock"; }
    std::string log() const {
        std::ifstream in(dir_.file("service.log"));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Waits (60 s at most) until the log holds `needle` `times` times at `from` or later.
    bool logged(const std::string &needle, size_t from = 0, int times = 1) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            const std::string text = log();
            if (occurrences(text.substr(std::min(from, text.size())), needle) >= times) {
                return true;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

  private:
    static int occurrences(const std::string &text, const std::string &needle) {
        int count = 0;
        for (size_t at = text.find(needle); at != std::string::npos;
             at = text.find(needle, at + needle.size())) {
            ++count;
        }
        return count;
    }

    const TempDir &dir_;
    std::string name_;
    pid_t pid_ = -1;
    std::unique_ptr<ipc_client> client_;
};

}  // namespace qevfs_test
