// The service program end to end: started as a process, reached by a client
// over its real socket.
#include "ipc/ipc_client.h"
#include "ipc/ipc_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;

namespace {

// One running qevfs-backend with its own runtime folder.
class service_process {
  public:
    service_process(const std::string &runtime_dir, const char *service_name, rlim_t max_files = 0)
        : log_(runtime_dir + ".log") {
        pid_ = fork();
        if (pid_ == 0) {
            int log = open(log_.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
            dup2(log, STDERR_FILENO);
            setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
            if (service_name)
                setenv("XPC_SERVICE_NAME", service_name, 1);
            else
                unsetenv("XPC_SERVICE_NAME");
            if (max_files) {
                rlimit limit{max_files, max_files};
                setrlimit(RLIMIT_NOFILE, &limit);
            }
            execl(QEVFS_BACKEND_PATH, "qevfs-backend", static_cast<char *>(nullptr));
            _exit(127);
        }
    }
    ~service_process() { stop(); }

    // Waits until the socket answers or the process ends; true when it answers.
    bool wait_ready(const std::string &socket_path) {
        for (int i = 0; i < 500; i++) {
            std::unique_ptr<ipc_client> client;
            if (ipc_client::connect(socket_path, &client) == 0)
                return true;
            if (exited())
                return false;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    bool exited() {
        if (status_ >= 0)
            return true;
        int status;
        if (waitpid(pid_, &status, WNOHANG) != pid_)
            return false;
        status_ = status;
        return true;
    }

    // The exit status after the process ended by itself (bounded wait).
    int wait_exit() {
        for (int i = 0; i < 1000 && !exited(); i++)
            std::this_thread::sleep_for(10ms);
        return status_ >= 0 && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }

    void stop() {
        if (pid_ > 0 && !exited()) {
            kill(pid_, SIGTERM);
            waitpid(pid_, &status_, 0);
        }
    }

    std::string describe_exit() {
        if (status_ < 0)
            return "running";
        if (WIFSIGNALED(status_))
            return "killed by signal " + std::to_string(WTERMSIG(status_));
        return "exit status " + std::to_string(WEXITSTATUS(status_));
    }

    std::string log() {
        std::ifstream in(log_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

  private:
    std::string log_;
    pid_t pid_ = -1;
    int status_ = -1;
};

ipc_dict method(const char *name) {
    ipc_dict m;
    m.set_string("method", name);
    return m;
}

TEST(BackendService, AnswersOverItsSocketUnderTheDefaultName) {
    qevfs_test::TempDir dir;
    std::string runtime = dir.file("run");
    service_process service(runtime, "");  // empty: the default name
    std::string path = runtime + "/local.qevfs.backend.sock";
    ASSERT_TRUE(service.wait_ready(path)) << service.log();
    struct stat st;
    ASSERT_EQ(stat(runtime.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    std::unique_ptr<ipc_client> client;
    ASSERT_EQ(ipc_client::connect(path, &client), 0);
    ipc_dict reply;
    ASSERT_EQ(client->request(method("no_such_method"), 10s, &reply), 0);
    EXPECT_EQ(reply.get_int64("error_code"), EIO);
    EXPECT_EQ(reply.get_string_or("error_message", ""), "no_such_method");
    EXPECT_FALSE(reply.contains("status"));

    // No "method": no answer at all; the next request still gets its own.
    ipc_dict empty;
    empty.set_int64("volume_handle", 1);
    EXPECT_EQ(client->request(empty, 200ms, &reply), ETIMEDOUT);
    // A method name of the wrong type counts as none.
    ipc_dict wrong_type;
    wrong_type.set_int64("method", 1);
    EXPECT_EQ(client->request(wrong_type, 200ms, &reply), ETIMEDOUT);
    ASSERT_EQ(client->request(method("second"), 10s, &reply), 0);
    EXPECT_EQ(reply.get_string_or("error_message", ""), "second");

    std::string log = service.log();
    EXPECT_NE(log.find("Listening on Mach service: local.qevfs.backend\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("[+] New client connected"), std::string::npos);
    EXPECT_FALSE(service.exited());
}

TEST(BackendService, ListensUnderTheNameItIsGivenAndOnlyOnce) {
    qevfs_test::TempDir dir;
    std::string runtime = dir.file("run");
    service_process first(runtime, "test.label");
    std::string path = runtime + "/test.label.sock";
    ASSERT_TRUE(first.wait_ready(path)) << first.log();

    // A second service for the same name finds the socket alive and stops.
    service_process second(runtime, "test.label");
    EXPECT_EQ(second.wait_exit(), 1);
    std::unique_ptr<ipc_client> client;
    ASSERT_EQ(ipc_client::connect(path, &client), 0);
    ipc_dict reply;
    EXPECT_EQ(client->request(method("ping"), 10s, &reply), 0);

    // A name that would leave the folder is refused.
    service_process bad(runtime, "../outside");
    EXPECT_EQ(bad.wait_exit(), 1);
}

TEST(BackendService, RunningOutOfDescriptorsDoesNotEndIt) {
#ifdef QEVFS_SANITIZE
    // The undefined-behaviour sanitizer checks dynamic types through a pipe;
    // with every descriptor taken it reports a false type error and ends the
    // process, so this runs in the plain build only.
    GTEST_SKIP() << "needs free descriptors under the sanitizers";
#endif
    qevfs_test::TempDir dir;
    std::string runtime = dir.file("run");
    service_process service(runtime, nullptr, 24);
    std::string path = runtime + "/local.qevfs.backend.sock";
    ASSERT_TRUE(service.wait_ready(path)) << service.log();

    // More peers than the service has descriptors for: the kernel queues them,
    // accept fails with EMFILE, and the service waits for descriptors.
    std::vector<std::unique_ptr<ipc_client>> clients;
    for (int i = 0; i < 40; i++) {
        std::unique_ptr<ipc_client> c;
        ASSERT_EQ(ipc_client::connect(path, &c), 0);
        clients.push_back(std::move(c));
    }
    ipc_dict reply;
    EXPECT_EQ(clients.back()->request(method("late"), 300ms, &reply), ETIMEDOUT);
    EXPECT_FALSE(service.exited()) << service.describe_exit() << "\n" << service.log();
    EXPECT_NE(service.log().find("Too many open files"), std::string::npos);
    clients.clear();

    // Once the peers are gone the service serves again.
    std::unique_ptr<ipc_client> client;
    bool served = false;
    for (int i = 0; i < 100 && !served; i++) {
        ASSERT_EQ(ipc_client::connect(path, &client), 0);
        served = client->request(method("again"), 1s, &reply) == 0;
    }
    EXPECT_TRUE(served);
    EXPECT_EQ(reply.get_string_or("error_message", ""), "again");
    EXPECT_FALSE(service.exited());
}

TEST(BackendService, AFatalListenerErrorEndsTheAcceptLoop) {
    // A listener that can no longer accept must not leave a deaf service
    // running: run() returns the error and the program exits for a restart.
    qevfs_test::TempDir dir;
    std::unique_ptr<ipc_server> server;
    ASSERT_EQ(ipc_server::open(dir.file("s.sock"), {}, &server), 0);
    std::atomic<int> result{-1};
    std::thread runner([&] { result = server->run(); });
    ASSERT_EQ(shutdown(server->listener_fd(), SHUT_RDWR), 0);
    for (int i = 0; i < 500 && result < 0; i++)
        std::this_thread::sleep_for(10ms);
    EXPECT_GT(result.load(), 0);
    if (result < 0)
        server->stop();
    runner.join();
}

}  // namespace
