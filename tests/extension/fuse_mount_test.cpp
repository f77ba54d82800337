// Real mounts: the service program serves a host folder through its
// "passthrough" plugin, `dodararu` mounts it with the kernel's FUSE, and
// ordinary tools work on the mount point.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ipc/ipc_client.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace {

std::string _read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct run_result {
    int status = -1;
    std::string output;
};

// Runs a shell command with its standard error folded into the output.
run_result _run(const std::string &command) {
    run_result r;
    FILE *p = popen(("( " + command + " ) 2>&1").c_str(), "r");
    if (!p) {
        return r;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) {
        r.output.append(buffer, n);
    }
    int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string _quote(const std::string &s) {
    std::string out = "'";
    for (char c : s) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

class FuseMount : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) {
            GTEST_SKIP() << "needs root and /dev/fuse";
        }
        runtime_ = tmp_.file("run");
        source_ = tmp_.file("folder");
        mountpoint_ = tmp_.file("mnt");
        mkdir(source_.c_str(), 0755);
        mkdir(mountpoint_.c_str(), 0755);
        setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        unsetenv("XPC_SERVICE_NAME");
        // The mount's process serves in the background with its standard
        // error closed: sanitizer reports of the programs go to files here.
        sanitizer_log_ = tmp_.file("sanitizer");
        for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
            const char *old = std::getenv(name);
            saved_options_.emplace_back(name, old ? old : "");
            std::string value = old && *old ? std::string(old) + ":" : std::string();
            setenv(name, (value + "log_path=" + sanitizer_log_).c_str(), 1);
        }
        start_service();
        // A service without the volume methods answers them as unknown.
        std::unique_ptr<ipc_client> client;
        ASSERT_EQ(ipc_client::connect(runtime_ + "/local.qevfs.backend.sock", &client), 0);
        ipc_dict probe, reply;
        probe.set_string("method", "volume_stats");
        ASSERT_EQ(client->request(probe, 10s, &reply), 0);
        if (reply.get_string_or("error_message", "") == "volume_stats") {
            GTEST_SKIP() << "the service program has no volume methods";
        }
    }

    void TearDown() override {
        if (mounted_) {
            umount2(mountpoint_.c_str(), MNT_DETACH);
        }
        stop_service();
        for (const auto &[name, value] : saved_options_) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        if (DIR *d = opendir(tmp_.path().c_str())) {
            while (dirent *e = readdir(d)) {
                if (std::string(e->d_name).rfind("sanitizer.", 0) == 0) {
                    ADD_FAILURE() << _read_file(tmp_.file(e->d_name));
                }
            }
            closedir(d);
        }
    }

    void start_service() {
        service_log_ = tmp_.file("service.log");
        service_ = fork();
        if (service_ == 0) {
            int log = open(service_log_.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
            dup2(log, STDERR_FILENO);
            execl(QEVFS_BACKEND_PATH, "qevfs-backend", static_cast<char *>(nullptr));
            _exit(127);
        }
        std::string socket = runtime_ + "/local.qevfs.backend.sock";
        for (int i = 0; i < 500; ++i) {
            std::unique_ptr<ipc_client> client;
            if (ipc_client::connect(socket, &client) == 0) {
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
        FAIL() << "service did not start: " << _read_file(service_log_);
    }

    void stop_service(int signal = SIGTERM) {
        if (service_ > 0) {
            kill(service_, signal);
            waitpid(service_, nullptr, 0);
            service_ = -1;
        }
    }

    // Mounts with the program run directly; returns its exit status and output.
    run_result mount(const std::string &source, const std::string &options = "") {
        run_result r = _run(std::string(DODARARU_PATH) + " " + _quote(source) + " " +
                            _quote(mountpoint_) + (options.empty() ? "" : " -o " + options));
        mounted_ = r.status == 0;
        return r;
    }

    // Unmounts and waits for the serving process to finish its close.
    void unmount() {
        ASSERT_EQ(_run("umount " + _quote(mountpoint_)).status, 0);
        mounted_ = false;
        // "[d]" keeps the pattern from matching the shell that runs pgrep.
        std::string program = DODARARU_PATH;
        program.insert(program.rfind('/') + 1, "[");
        program.insert(program.rfind('/') + 3, "]");
        for (int i = 0; i < 1000; ++i) {
            if (_run("pgrep -f -- " + _quote(program + " " + source_)).status != 0) {
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "the mount's process did not end";
    }

    std::string at(const std::string &name) const { return mountpoint_ + "/" + name; }
    std::string host(const std::string &name) const { return source_ + "/" + name; }

    qevfs_test::TempDir tmp_;
    std::string runtime_, source_, mountpoint_, service_log_, sanitizer_log_;
    std::vector<std::pair<std::string, std::string>> saved_options_;
    pid_t service_ = -1;
    bool mounted_ = false;
};

TEST_F(FuseMount, MountTableShowsTypeAndSource) {
    run_result r = mount(source_);
    ASSERT_EQ(r.status, 0) << r.output << _read_file(service_log_);
    run_result found = _run("findmnt -n -o FSTYPE,SOURCE " + _quote(mountpoint_));
    EXPECT_EQ(found.output, "fuse.dodararu " + source_ + "\n");
    run_result options = _run("findmnt -n -o OPTIONS " + _quote(mountpoint_));
    EXPECT_NE(options.output.find("rw"), std::string::npos) << options.output;
    unmount();
    // The backend volume was closed once the mount went away.
    std::string log = _read_file(service_log_);
    auto opened = log.find("Opened passthrough volume");
    ASSERT_NE(opened, std::string::npos) << log;
    auto handle_at = log.find("handle=", opened);
    std::string handle = log.substr(handle_at + 7, log.find(' ', handle_at) - handle_at - 7);
    EXPECT_NE(log.find("Closed volume handle=" + handle + " successfully"), std::string::npos)
        << log;
}

TEST_F(FuseMount, ReadOnlyMount) {
    ASSERT_EQ(_run("echo keep > " + _quote(host("f"))).status, 0);
    ASSERT_EQ(mount(source_, "ro").status, 0);
    EXPECT_EQ(_read_file(at("f")), "keep\n");
    EXPECT_NE(_run("touch " + _quote(at("g"))).status, 0);
    EXPECT_NE(_run("echo x >> " + _quote(at("f"))).status, 0);
    EXPECT_NE(_run("findmnt -n -o OPTIONS " + _quote(mountpoint_)).output.find("ro"),
              std::string::npos);
}

TEST_F(FuseMount, ShellToolWorkload) {
    ASSERT_EQ(mount(source_).status, 0);
    std::string m = _quote(mountpoint_);
    std::string script = "set -eu\nM=" + m + "\n" + R"SH(
head -c 3000000 /dev/urandom > "$TMPDIR_DATA/blob"
cp "$TMPDIR_DATA/blob" "$M/blob"
cmp "$TMPDIR_DATA/blob" "$M/blob"
mkdir -m 700 "$M/private"
mkdir -p "$M/a/b/c"
echo hello > "$M/a/b/c/file"
ln -s a/b/c/file "$M/link"
test "$(cat "$M/link")" = hello
test "$(readlink "$M/link")" = a/b/c/file
mv "$M/a/b/c/file" "$M/moved"
test ! -e "$M/a/b/c/file"
mv "$M/a" "$M/renamed"
test -d "$M/renamed/b/c"
truncate -s 12345 "$M/moved"
test "$(stat -c %s "$M/moved")" = 12345
truncate -s 3 "$M/moved"
test "$(cat "$M/moved")" = hel
chmod 640 "$M/moved"
test "$(stat -c %a "$M/moved")" = 640
touch -d "2001-02-03 04:05:06 UTC" "$M/moved"
test "$(stat -c %Y "$M/moved")" = 981173106
ln "$M/moved" "$M/hard"
test "$(stat -c %h "$M/moved")" = 2
df "$M" > /dev/null
ls -la "$M" > /dev/null
mkdir "$M/many"
for i in $(seq 1 1000); do : > "$M/many/f$i"; done
test "$(ls "$M/many" | wc -l)" = 1000
test "$(ls -la "$M/many" | grep -c ' f[0-9]')" = 1000
test "$(find "$M/many" -type f | wc -l)" = 1000
rm -r "$M/renamed" "$M/many"
test ! -e "$M/many"
echo done
)SH";
    setenv("TMPDIR_DATA", tmp_.path().c_str(), 1);
    run_result r = _run("bash -c " + _quote(script));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("done"), std::string::npos) << r.output;
    // The host folder holds what the tools did.
    struct stat st;
    ASSERT_EQ(stat(host("private").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(stat(host("moved").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 981173106);
    EXPECT_EQ(st.st_size, 3);
    EXPECT_EQ(_run("cmp " + _quote(tmp_.file("blob")) + " " + _quote(host("blob"))).status, 0);
}

// Entries removed ahead of a listing in progress never make it list another
// entry twice or skip one.
TEST_F(FuseMount, UnlinkWhileListing) {
    for (int i = 0; i < 200; ++i) {
        close(open(host("a" + std::to_string(1000 + i)).c_str(), O_CREAT | O_WRONLY, 0644));
        close(open(host("z" + std::to_string(1000 + i)).c_str(), O_CREAT | O_WRONLY, 0644));
    }
    ASSERT_EQ(mount(source_).status, 0);
    DIR *d = opendir(mountpoint_.c_str());
    ASSERT_NE(d, nullptr);
    std::multiset<std::string> names;
    int removed = 0;
    while (dirent *e = readdir(d)) {
        names.insert(e->d_name);
        if (removed < 200 && unlink(at("z" + std::to_string(1199 - removed)).c_str()) == 0) {
            ++removed;
        }
    }
    closedir(d);
    EXPECT_EQ(removed, 200);
    for (const auto &n : names) {
        EXPECT_EQ(names.count(n), 1u) << "listed twice: " << n;
    }
    EXPECT_EQ(names.count("."), 1u);
    EXPECT_EQ(names.count(".."), 1u);
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(names.count("a" + std::to_string(1000 + i)), 1u) << i;
    }
    EXPECT_EQ(_run("ls " + _quote(mountpoint_) + " | wc -l").output, "200\n");
}

TEST_F(FuseMount, UnlinkWhileReading) {
    std::string data(1 << 20, 'x');
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>('a' + i % 26);
    }
    {
        std::ofstream out(host("doomed"));
        out << data;
    }
    ASSERT_EQ(mount(source_).status, 0);
    int fd = open(at("doomed").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<char> buffer(data.size());
    ASSERT_EQ(pread(fd, buffer.data(), 4096, 0), 4096);
    ASSERT_EQ(unlink(at("doomed").c_str()), 0);
    EXPECT_NE(access(at("doomed").c_str(), F_OK), 0);
    // The open file stays readable, as open files do, with all its bytes.
    ssize_t n = pread(fd, buffer.data(), buffer.size(), 0);
    ASSERT_EQ(n, static_cast<ssize_t>(data.size()));
    EXPECT_EQ(std::string(buffer.data(), static_cast<size_t>(n)), data);
    close(fd);
}

TEST_F(FuseMount, FioVerifiesWhatItWrote) {
    if (_run("command -v fio").status != 0) {
        GTEST_SKIP() << "fio is not installed";
    }
    ASSERT_EQ(mount(source_).status, 0);
    run_result r = _run("fio --name=verify --directory=" + _quote(mountpoint_) +
                        " --size=24m --bsrange=4k-1m --rw=randwrite --ioengine=psync"
                        " --verify=crc32c --verify_fatal=1 --do_verify=1 --numjobs=2"
                        " --group_reporting --output-format=terse");
    EXPECT_EQ(r.status, 0) << r.output;
}

TEST_F(FuseMount, ServiceRestartIsSurvived) {
    ASSERT_EQ(_run("echo before > " + _quote(host("f"))).status, 0);
    ASSERT_EQ(mount(source_).status, 0);
    EXPECT_EQ(_read_file(at("f")), "before\n");
    stop_service(SIGKILL);
    start_service();
    // The next operations reopen the backend volume in the new service.
    run_result r = _run("cat " + _quote(at("f")) + " && echo after > " + _quote(at("g")) +
                        " && ls " + _quote(mountpoint_));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(_read_file(host("g")), "after\n");
}

TEST_F(FuseMount, FailedOpenFailsTheMount) {
    // A request folder without its request file: the service refuses it.
    std::string request = tmp_.file("broken.qevfs-image");
    mkdir(request.c_str(), 0700);
    run_result r = mount(request);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find("cannot open"), std::string::npos) << r.output;
    EXPECT_NE(_run("findmnt " + _quote(mountpoint_)).status, 0);
    // A URL the module refuses never reaches the service.
    r = mount("qevfs-iscsi://h/?initiator_name=i&target_name=t&target_address=a&chap_secret=x");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find("Invalid argument"), std::string::npos) << r.output;
    // Through mount(8) and its FUSE helper as well.
    r = _run("mount -t fuse " + _quote(std::string(DODARARU_PATH) + "#" + tmp_.file("missing")) +
             " " + _quote(mountpoint_));
    mounted_ = r.status == 0;
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("No such file or directory"), std::string::npos) << r.output;
}

TEST_F(FuseMount, MountCommandRoad) {
    if (_run("command -v mount.fuse3").status != 0) {
        GTEST_SKIP() << "mount.fuse3 is not installed";
    }
    run_result r = _run("mount -t fuse " + _quote(std::string(DODARARU_PATH) + "#" + source_) +
                        " " + _quote(mountpoint_));
    mounted_ = r.status == 0;
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(_run("findmnt -n -o FSTYPE,SOURCE " + _quote(mountpoint_)).output,
              "fuse.dodararu " + source_ + "\n");
    EXPECT_EQ(_run("echo via-mount > " + _quote(at("m"))).status, 0);
    EXPECT_EQ(_read_file(host("m")), "via-mount\n");
    unmount();
}

}  // namespace
