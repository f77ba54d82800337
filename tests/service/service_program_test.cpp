// The service program end to end with its dispatcher: a folder volume, the
// state documents, a client that leaves with a volume open (and one that
// comes back for it), and listings of a folder volume that each continue
// only themselves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ipc/ipc_client.h"
#include "plugins/kept_listings.h"
#include "support/listing_while_creating.h"
#include "support/service_calls.h"
#include "support/service_process.h"
#include "support/temp_dir.h"
#include "support/tgtd_harness.h"

using namespace std::chrono_literals;

namespace {

std::string read_host(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

bool is_ok(const ipc_dict &reply) {
    return reply.contains("status") && reply.get_int64("status") == 0 &&
           !reply.contains("error_code");
}

ipc_dict ask(ipc_client &client, ipc_dict message) {
    ipc_dict reply;
    EXPECT_EQ(client.request(message, 10s, &reply), 0);
    return reply;
}

ipc_dict method(const char *name) {
    ipc_dict m;
    m.set_string("method", name);
    return m;
}

TEST(ServiceProgram, FolderVolumeStateAndADepartingClient) {
    qevfs_test::TempDir dir;
    const std::string runtime = dir.file("run");
    const std::string data = dir.file("data");
    const std::string root = dir.file("root");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        const int log = open(dir.file("log").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        dup2(log, STDERR_FILENO);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        setenv("XDG_DATA_HOME", data.c_str(), 1);
        setenv("XPC_SERVICE_NAME", "test.service", 1);
        execl(QEVFS_BACKEND_PATH, "qevfs-backend", static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    const std::string socket = runtime + "/test.service.sock";
    std::unique_ptr<ipc_client> first;
    for (int i = 0; i < 1000 && ipc_client::connect(socket, &first) != 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(first, nullptr) << read_host(dir.file("log"));

    ipc_dict open = method("open_volume");
    open.set_string("plugin_name", "passthrough");
    open.set_string("config", "{\"root_path\": \"" + root + "\"}");
    ipc_dict reply = ask(*first, std::move(open));
    ASSERT_TRUE(is_ok(reply)) << reply.get_string_or("error_message", "");
    const uint64_t volume = reply.get_uint64("volume_handle");
    ipc_dict create = method("create_item");
    create.set_uint64("volume_handle", volume);
    create.set_string("name", "hello.txt");
    create.set_int64("entry_type", 0);
    create.set_int64("mode", 0644);
    reply = ask(*first, std::move(create));
    ASSERT_TRUE(is_ok(reply)) << reply.get_string_or("error_message", "");
    ipc_dict open_file = method("open_file");
    open_file.set_uint64("volume_handle", volume);
    open_file.set_uint64("item_id", reply.get_uint64("item_id"));
    open_file.set_int64("open_mode", O_RDWR);
    reply = ask(*first, std::move(open_file));
    ASSERT_TRUE(is_ok(reply));
    ipc_dict write = method("write_file");
    write.set_uint64("file_handle", reply.get_uint64("file_handle"));
    write.set_int64("offset", 0);
    const std::string text = "written through the service";
    write.set_data("data", ipc_bytes(text.begin(), text.end()));
    reply = ask(*first, std::move(write));
    EXPECT_EQ(reply.get_int64("bytes_transferred"), static_cast<int64_t>(text.size()));
    EXPECT_EQ(read_host(root + "/hello.txt"), text);

    ipc_dict save = method("initiator_save_state");
    save.set_string("initiator_state", "{\"portals\": []}");
    ASSERT_TRUE(is_ok(ask(*first, std::move(save))));
    EXPECT_EQ(read_host(data + "/QEVFS/test.service.json"), "{\"portals\": []}");
    struct stat st {};
    ASSERT_EQ(stat((data + "/QEVFS/test.service.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The first client leaves with its volume and file open; a second one
    // may then close the volume.
    first.reset();
    std::unique_ptr<ipc_client> second;
    ASSERT_EQ(ipc_client::connect(socket, &second), 0);
    bool closed = false;
    for (int i = 0; i < 200 && !closed; ++i) {
        ipc_dict close = method("close_volume");
        close.set_uint64("volume_handle", volume);
        reply = ask(*second, std::move(close));
        closed = is_ok(reply);
        if (!closed) {
            // The departure is handled on the first client's own thread.
            ASSERT_EQ(reply.get_string_or("error_message", ""),
                      "volume handle belongs to another XPC peer");
            std::this_thread::sleep_for(10ms);
        }
    }
    EXPECT_TRUE(closed);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    const std::string log = read_host(dir.file("log"));
    EXPECT_NE(log.find("Registered plugin: passthrough (v1, caps=0x7f)"), std::string::npos) << log;
    EXPECT_NE(log.find("Detached 1 volume(s) from invalid XPC peer"), std::string::npos) << log;
}

// The volumes "detached_volumes" lists, as (management target id, handle).
std::vector<std::pair<std::string, uint64_t>> detached_volumes(ipc_client &client) {
    const ipc_dict state = ask(client, method("initiator_get_state"));
    std::vector<std::pair<std::string, uint64_t>> listed;
    const ipc_array *volumes = state.get_array("detached_volumes");
    EXPECT_NE(volumes, nullptr);
    for (size_t i = 0; volumes != nullptr && i < volumes->size(); ++i) {
        const ipc_dict *volume = volumes->get_dict(i);
        listed.emplace_back(volume->get_string_or("management_target_id", ""),
                            volume->get_uint64("volume_handle"));
    }
    return listed;
}

// A folder volume opened for the target `id`: its handle.
uint64_t open_folder_volume(ipc_client &client, const std::string &root, const std::string &id) {
    ipc_dict open = method("open_volume");
    open.set_string("plugin_name", "passthrough");
    open.set_string("config",
                    "{\"root_path\": \"" + root + "\", \"management_target_id\": \"" + id + "\"}");
    const ipc_dict reply = ask(client, std::move(open));
    EXPECT_TRUE(is_ok(reply)) << reply.get_string_or("error_message", "");
    return reply.get_uint64("volume_handle");
}

// "detached_volumes" lists the volumes whose client has gone, for the
// application to close at Log Off: never one a live client holds. A client
// that comes back and goes on with the handle (a module whose connection was
// lost) owns the volume again: it is not listed, and no one else may close
// it, until that client too has gone.
TEST(ServiceProgram, DetachedVolumesAreThoseWhoseClientHasGone) {
    qevfs_test::TempDir dir;
    const std::string root = dir.file("root");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    qevfs_test::ServiceProcess service(dir, "test.detached");
    service.start();
    ipc_client *observer = service.client();
    ASSERT_NE(observer, nullptr) << service.log();

    std::unique_ptr<ipc_client> leaving, staying;
    ASSERT_EQ(ipc_client::connect(service.socket(), &leaving), 0);
    ASSERT_EQ(ipc_client::connect(service.socket(), &staying), 0);
    const uint64_t left = open_folder_volume(*leaving, root, "target-left");
    const uint64_t held = open_folder_volume(*staying, root, "target-held");
    ASSERT_NE(left, 0u);
    ASSERT_NE(held, 0u);
    using listing = std::vector<std::pair<std::string, uint64_t>>;
    EXPECT_EQ(detached_volumes(*observer), listing{}) << "volumes of live clients are listed";
    // Using another live client's volume takes nothing from it.
    ASSERT_TRUE(is_ok(ask(*observer, qevfs_test::volume_method(held, "volume_stats"))));
    EXPECT_EQ(ask(*observer, qevfs_test::volume_method(held, "close_volume"))
                  .get_string_or("error_message", ""),
              "volume handle belongs to another XPC peer");

    leaving.reset();
    ASSERT_TRUE(service.logged("Detached 1 volume(s)")) << service.log();
    EXPECT_EQ(detached_volumes(*observer), (listing{{"target-left", left}}));

    // The client comes back on a new connection with its handle.
    std::unique_ptr<ipc_client> back;
    ASSERT_EQ(ipc_client::connect(service.socket(), &back), 0);
    ASSERT_TRUE(is_ok(ask(*back, qevfs_test::volume_method(left, "volume_stats"))));
    EXPECT_EQ(detached_volumes(*observer), listing{});
    const ipc_dict refused = ask(*observer, qevfs_test::volume_method(left, "close_volume"));
    EXPECT_EQ(refused.get_string_or("error_message", ""),
              "volume handle belongs to another XPC peer");

    back.reset();
    ASSERT_TRUE(service.logged("Detached 1 volume(s)", 0, 2)) << service.log();
    EXPECT_EQ(detached_volumes(*observer), (listing{{"target-left", left}}));
    EXPECT_TRUE(is_ok(ask(*observer, qevfs_test::volume_method(left, "close_volume"))));
    EXPECT_TRUE(is_ok(ask(*staying, qevfs_test::volume_method(held, "close_volume"))));
}

// Over the socket, a cookie continues its own listing: not one of the same
// folder begun later, nor the folder as it is now once more folders were
// listed meanwhile than the service keeps listings of.
TEST(ServiceProgram, AFolderListingContinuesOnlyItself) {
    qevfs_test::TempDir dir;
    const std::string root = dir.file("root");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    qevfs_test::ServiceProcess service(dir, "test.listings");
    service.start();
    ASSERT_NE(service.client(), nullptr) << service.log();
    const uint64_t volume = open_folder_volume(*service.client(), root, "target-listed");
    const qevfs_test::service_call call = [&](ipc_dict m) {
        return ask(*service.client(), std::move(m));
    };
    {
        SCOPED_TRACE("listed again between its pages");
        qevfs_test::expect_listing_ends_while_others_of_its_folder_begin(call, volume);
    }
    {
        SCOPED_TRACE("more folders listed in turn than are kept");
        qevfs_test::expect_listings_in_turn_end(call, volume,
                                                static_cast<int>(LISTING_KEPT_SNAPSHOTS) + 6);
    }
}

// A small ext2 file system of its own, mounted at `path` while it lives: it
// gives a removed folder's inode number to the next folder made, as many
// hosts do (and the test's own folder, shared with other programs, may not).
class ReusingFileSystem {
  public:
    explicit ReusingFileSystem(const qevfs_test::TempDir &dir)
        : image_(dir.file("reusing.img")), path_(dir.file("reusing")) {}
    ~ReusingFileSystem() {
        if (mounted_) {
            qevfs_test::run_program({"umount", path_});
        }
    }
    // Empty when mounted; otherwise why not.
    std::string mount() {
        if (geteuid() != 0) {
            return "needs root to mount a file system";
        }
        std::string output;
        if (qevfs_test::run_program({"truncate", "-s", "8M", image_}, &output) != 0 ||
            qevfs_test::run_program({"mkfs.ext2", "-q", "-F", image_}, &output) != 0 ||
            mkdir(path_.c_str(), 0755) != 0 ||
            qevfs_test::run_program({"mount", "-o", "loop", image_, path_}, &output) != 0) {
            return "no loop-mounted ext2 here: " + output;
        }
        mounted_ = true;
        return "";
    }
    const std::string &path() const { return path_; }

  private:
    std::string image_, path_;
    bool mounted_ = false;
};

// A listing belongs to its folder: once the host removes the folder and makes
// another at its path with the removed one's inode number (rm -rf, mkdir),
// the listing ends instead of going on with the names of the new folder, even
// where they are the old ones' names.
TEST(ServiceProgram, AListingOfARemovedFolderEndsThoughAnotherTookItsInode) {
    qevfs_test::TempDir dir;
    ReusingFileSystem host(dir);
    if (const std::string why = host.mount(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::string root = host.path();
    const std::string folder = root + "/r";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::vector<std::string> names = qevfs_test::numbered_names(300);
    const auto fill = [&](const std::string &prefix) {
        for (const std::string &name : names) {
            std::ofstream(folder + "/" + prefix + name) << name;
        }
    };
    fill("");
    struct stat before {};
    ASSERT_EQ(stat(folder.c_str(), &before), 0);
    qevfs_test::ServiceProcess service(dir, "test.listings");
    service.start();
    ASSERT_NE(service.client(), nullptr) << service.log();
    const uint64_t volume = open_folder_volume(*service.client(), root, "target-remade");
    const qevfs_test::service_call call = [&](ipc_dict m) {
        return ask(*service.client(), std::move(m));
    };
    ipc_dict lookup = qevfs_test::volume_method(volume, "lookup");
    lookup.set_uint64("parent_id", 0);
    lookup.set_string("name", "r");
    const uint64_t id = ask(*service.client(), std::move(lookup)).get_uint64("item_id");
    ASSERT_NE(id, 0u);
    uint64_t cookie = 0;
    std::vector<std::string> page;
    ASSERT_NO_FATAL_FAILURE(qevfs_test::list_page(call, volume, id, &cookie, &page));
    ASSERT_FALSE(page.empty());

    std::filesystem::remove_all(folder);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    struct stat after {};
    ASSERT_EQ(stat(folder.c_str(), &after), 0);
    ASSERT_EQ(after.st_ino, before.st_ino) << "the host gave the new folder another inode";
    fill("");
    fill("new-");
    std::vector<std::string> listed;
    for (int pages = 0; pages < 10; ++pages) {
        ASSERT_NO_FATAL_FAILURE(qevfs_test::list_page(call, volume, id, &cookie, &page));
        if (page.empty()) {
            break;
        }
        listed.insert(listed.end(), page.begin(), page.end());
    }
    EXPECT_TRUE(listed.empty()) << listed.size() << " names of the new folder listed, such as "
                                << listed.front();
    ipc_dict close = qevfs_test::volume_method(volume, "close_volume");
    EXPECT_TRUE(is_ok(ask(*service.client(), std::move(close))));
    service.kill_now();  // nothing holds the mount when it goes
}

// The program run with the given arguments, its output and error kept in
// files of dir; the exit status, or -1 when it had not ended after 30 s (it
// is then killed: a program that should have answered and left serves
// instead).
int run_backend(const qevfs_test::TempDir &dir, const std::vector<std::string> &arguments) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int out =
            open(dir.file("out").c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
        const int err =
            open(dir.file("err").c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        setenv("XDG_RUNTIME_DIR", dir.file("run").c_str(), 1);
        setenv("XDG_DATA_HOME", dir.file("data").c_str(), 1);
        setenv("XPC_SERVICE_NAME", "test.service", 1);
        std::vector<char *> argv{const_cast<char *>("qevfs-backend")};
        for (const std::string &argument : arguments) {
            argv.push_back(const_cast<char *>(argument.c_str()));
        }
        argv.push_back(nullptr);
        execv(QEVFS_BACKEND_PATH, argv.data());
        _exit(127);
    }
    if (pid < 0) {
        return -1;
    }
    const int exited = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    pollfd wait_for{exited, POLLIN, 0};
    const bool ended = exited >= 0 && poll(&wait_for, 1, 30000) == 1;
    if (exited >= 0) {
        close(exited);
    }
    if (!ended) {
        kill(pid, SIGKILL);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Asking the program for help or giving it anything it does not know is
// answered, and no service starts on the user's socket.
TEST(ServiceProgram, ArgumentsAreAnsweredWithoutServing) {
    struct argument_case {
        std::vector<std::string> arguments;
        int status;
        bool usage_on_stdout;
    };
    const std::vector<argument_case> cases = {
        {{"--help"}, 0, true},           {{"--version"}, 2, false}, {{"-h", "extra"}, 2, false},
        {{"--help", "extra"}, 2, false}, {{"serve"}, 2, false},
    };
    for (const argument_case &c : cases) {
        SCOPED_TRACE(c.arguments.front() + (c.arguments.size() > 1 ? " ..." : ""));
        qevfs_test::TempDir dir;
        EXPECT_EQ(run_backend(dir, c.arguments), c.status) << read_host(dir.file("err"));
        const std::string out = read_host(dir.file("out"));
        const std::string err = read_host(dir.file("err"));
        const std::string usage = "usage: qevfs-backend [--help]\n";
        if (c.usage_on_stdout) {
            EXPECT_EQ(out.rfind(usage, 0), 0u) << out;
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(out, "");
            EXPECT_EQ(err, usage);
        }
        struct stat st {};
        EXPECT_NE(stat(dir.file("run/test.service.sock").c_str(), &st), 0);
    }
}

}  // namespace
