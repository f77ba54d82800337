// The service program end to end: started as a process, reached by a client
// over its real socket.
#include "ipc/ipc_client.h"
#include "ipc/ipc_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace {

// One running qevfs-backend with its own runtime folder.
class service_process {
  public:
    service_process(const std::string &runtime_dir, const char *service_name, rlim_t max_files = 0,
                    const std::vector<std::pair<std::string, std::string>> &env = {})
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
            for (const auto &[name, value] : env)
                setenv(name.c_str(), value.c_str(), 1);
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

    pid_t pid() const { return pid_; }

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

TEST(BackendService, DoesNotStartOnFoldersItCannotTrust) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give folders to another user";
    const uid_t other = 65534;  // nobody
    struct folder_case {
        const char *name;
        bool socket_folder;  // else the data folder <data>/QEVFS
        mode_t mode;
        uid_t owner;
        bool link;  // a link to a private folder of another user
        const char *logged;
    };
    const folder_case cases[] = {
        {"socket folder shared like /tmp", true, 01777, 0, false, "Socket folder"},
        {"socket folder readable by all", true, 0755, 0, false, "Socket folder"},
        {"socket folder of another user", true, 0700, other, false, "Socket folder"},
        {"data folder a link to another user's", false, 0700, other, true, "Data folder"},
        {"data folder of another user", false, 0700, other, false, "Data folder"},
        {"data folder others may write", false, 0777, 0, false, "Data folder"},
        {"data folder the group may write", false, 0770, 0, false, "Data folder"},
    };
    for (const folder_case &c : cases) {
        SCOPED_TRACE(c.name);
        qevfs_test::TempDir dir;
        const std::string runtime = dir.file("run");
        const std::string data = dir.file("data");
        ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
        const std::string target = c.socket_folder ? runtime : data + "/QEVFS";
        if (c.link) {
            const std::string planted = dir.file("planted");
            ASSERT_EQ(mkdir(planted.c_str(), 0700), 0);
            ASSERT_EQ(chown(planted.c_str(), c.owner, c.owner), 0);
            ASSERT_EQ(symlink(planted.c_str(), target.c_str()), 0);
        } else {
            ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
            ASSERT_EQ(chmod(target.c_str(), c.mode), 0);
            ASSERT_EQ(chown(target.c_str(), c.owner, c.owner), 0);
        }
        service_process service(runtime, "test.folders", 0, {{"XDG_DATA_HOME", data}});
        EXPECT_EQ(service.wait_exit(), 1) << service.log();
        EXPECT_NE(service.log().find(std::string(c.logged) + " " + target + " refused"),
                  std::string::npos)
            << service.log();
        struct stat st {};
        ASSERT_EQ(lstat(target.c_str(), &st), 0);
        if (!c.link) {
            EXPECT_EQ(st.st_mode & 07777, c.mode);  // never chmodded
            EXPECT_EQ(st.st_uid, c.owner);
        }
        EXPECT_NE(access((runtime + "/test.folders.sock").c_str(), F_OK), 0);
    }
}

// Who owns /proc/<pid>/status: the kernel gives a process that may not be dumped to
// root, so a process of another user shows whether it left itself dumpable.
uid_t proc_owner(pid_t pid) {
    struct stat st {};
    return stat(("/proc/" + std::to_string(pid) + "/status").c_str(), &st) == 0 ? st.st_uid
                                                                                : uid_t(-1);
}

TEST(BackendService, SecretHoldingProgramsCannotBeDumped) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the programs as another user";
    const uid_t nobody = 65534;
    // A folder that the other user may use, and a socket in it that accepts
    // and never answers, so the module waits in its first request.
    char base[] = "/tmp/qevfs-dump-XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    const std::string folder = base;
    ASSERT_EQ(chown(folder.c_str(), nobody, nobody), 0);
    struct program_case {
        const char *name;
        std::vector<std::string> argv;
        bool silent_service;  // the module needs a service to wait on
    };
    // Copies of the programs where the other user can run them: the build
    // tree may sit below a folder only root can enter.
    const std::string programs = folder + "/bin";
    ASSERT_EQ(mkdir(programs.c_str(), 0755), 0);
    for (const char *source : {QEVFS_BACKEND_PATH, DODARARU_PATH}) {
        const std::string copy = programs + "/" + std::filesystem::path(source).filename().string();
        ASSERT_TRUE(std::filesystem::copy_file(source, copy));
        ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
    }
    const program_case cases[] = {
        {"service", {programs + "/qevfs-backend"}, false},
        {"module", {programs + "/dodararu", "/", folder + "/mnt", "-f"}, true},
    };
    for (const program_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string socket_path = folder + "/test.dump.sock";
        ipc_fd listener;
        if (c.silent_service) {
            listener.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::strcpy(a.sun_path, socket_path.c_str());
            ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
            ASSERT_EQ(chmod(socket_path.c_str(), 0777), 0);
            ASSERT_EQ(listen(listener.get(), 4), 0);
        }
        const pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, STDERR_FILENO);
            setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
            setenv("XDG_DATA_HOME", folder.c_str(), 1);
            setenv("XPC_SERVICE_NAME", "test.dump", 1);
            if (setgid(nobody) != 0 || setgroups(0, nullptr) != 0 || setuid(nobody) != 0)
                _exit(126);
            std::vector<char *> args;
            for (const std::string &a : c.argv)
                args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        // Past its start once it listens (the service) or has connected (the
        // module): by then it has settled whether it may be dumped.
        bool started = false;
        if (c.silent_service) {
            pollfd p{listener.get(), POLLIN, 0};
            started = poll(&p, 1, 30000) == 1;
        } else {
            for (int i = 0; i < 3000 && !started; i++) {
                struct stat st {};
                started = lstat(socket_path.c_str(), &st) == 0;
                if (!started)
                    std::this_thread::sleep_for(10ms);
            }
        }
        EXPECT_TRUE(started);
        EXPECT_EQ(proc_owner(pid), 0u);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        unlink(socket_path.c_str());
    }
    std::filesystem::remove_all(folder);
}

// Resident memory of a process in KiB, or -1.
long resident_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

TEST(BackendService, TheMemoryOfClientsThatLeftGoesBack) {
#ifdef QEVFS_SANITIZE
    GTEST_SKIP() << "the sanitizers' allocator keeps freed memory by design";
#endif
    qevfs_test::TempDir dir;
    std::string runtime = dir.file("run");
    service_process service(runtime, nullptr);
    std::string path = runtime + "/local.qevfs.backend.sock";
    ASSERT_TRUE(service.wait_ready(path)) << service.log();
    std::unique_ptr<ipc_client> watcher;
    ASSERT_EQ(ipc_client::connect(path, &watcher), 0);
    ipc_dict reply;
    ASSERT_EQ(watcher->request(method("ping"), 10s, &reply), 0);
    const long start = resident_kib(service.pid());
    ASSERT_GT(start, 0);

    // Clients that each send a few large requests side by side, then leave.
    constexpr int clients = 16;
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; i++) {
        threads.emplace_back([&] {
            std::unique_ptr<ipc_client> client;
            ASSERT_EQ(ipc_client::connect(path, &client), 0);
            ipc_dict big = method("write_file");
            big.set_uint64("file_handle", 1);
            big.set_data("data", ipc_bytes(IPC_FRAME_MAX_BODY - 4096, 0x5a));
            ipc_dict answer;
            for (int r = 0; r < 2; r++)
                EXPECT_EQ(client->request(big, 60s, &answer), 0);
        });
    }
    for (auto &t : threads)
        t.join();
    threads.clear();
    // Each client's buffers alone took several MiB; once they are all gone,
    // the service holds about what it held before they came.
    const long allowed = start + 24 * 1024;
    long now = resident_kib(service.pid());
    for (int i = 0; i < 1000 && now > allowed; i++) {
        std::this_thread::sleep_for(20ms);
        now = resident_kib(service.pid());
    }
    EXPECT_LE(now, allowed) << "started at " << start << " KiB";
    ASSERT_EQ(watcher->request(method("ping"), 10s, &reply), 0);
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
