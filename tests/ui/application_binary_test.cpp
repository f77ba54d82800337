// The application program as built: run from the build tree with no service
// answering, it starts the service program of its own build (the one beside
// it), not an installed one.
#include "end_to_end_support.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

// The pid of the process listening at `path`, or 0 while nothing accepts.
pid_t listenerOf(const std::string &path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        return 0;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    pid_t pid = 0;
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
        ucred peer{};
        socklen_t size = sizeof peer;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0) {
            pid = peer.pid;
        }
    }
    if (fd >= 0) {
        close(fd);
    }
    return pid;
}

// The application and every program it started in one private environment;
// all of them end with the object.
class ApplicationRun {
  public:
    ApplicationRun() : runtime_(dir_.file("run")) {
        mkdir(runtime_.c_str(), 0700);
        mkdir(dir_.file("home").c_str(), 0700);
    }
    ~ApplicationRun() {
        if (app_ > 0) {
            kill(app_, SIGTERM);
            waitpid(app_, nullptr, 0);
        }
        // The service was started in a session of its own and is no child of
        // ours: found by the environment it inherited.
        const std::string mark = "XDG_RUNTIME_DIR=" + runtime_;
        for (int round = 0; round < 250; ++round) {
            std::vector<std::string> left = app_test::processesShowing(mark, "environ");
            if (left.empty()) {
                break;
            }
            for (const std::string &line : left) {
                kill(static_cast<pid_t>(std::stol(line)), round < 150 ? SIGTERM : SIGKILL);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    void start() {
        const std::string log = dir_.file("app.log");
        app_ = fork();
        if (app_ == 0) {
            int fd = open(log.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
            setenv("HOME", dir_.file("home").c_str(), 1);
            setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
            setenv("XDG_DATA_HOME", dir_.file("data").c_str(), 1);
            setenv("XDG_CONFIG_HOME", dir_.file("config").c_str(), 1);
            // No user service manager and no secret service: the service is
            // started directly.
            setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
            unsetenv("XPC_SERVICE_NAME");
            execl(QEVFS_APP_PATH, QEVFS_APP_PATH, static_cast<char *>(nullptr));
            _exit(127);
        }
    }

    std::string socket() const { return runtime_ + "/local.qevfs.backend.sock"; }
    std::string log() const { return app_test::readFile(dir_.file("app.log")); }

  private:
    qevfs_test::TempDir dir_;
    std::string runtime_;
    pid_t app_ = -1;
};

TEST(ApplicationBinary, StartsTheServiceOfItsOwnBuild) {
    ApplicationRun run;
    run.start();
    pid_t service = 0;
    for (int i = 0; i < 1500 && service == 0; ++i) {
        service = listenerOf(run.socket());
        if (service == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ASSERT_GT(service, 0) << "no service answered; application output:\n" << run.log();
    std::error_code error;
    std::filesystem::path program =
        std::filesystem::read_symlink("/proc/" + std::to_string(service) + "/exe", error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(program, std::filesystem::weakly_canonical(QEVFS_BACKEND_PATH, error))
        << "the application started another service program";
}

}  // namespace
