// Real mounts: the service program serves a host folder through its
// "passthrough" plugin, `dodararu` mounts it with the kernel's FUSE, and
// ordinary tools work on the mount point.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ipc/ipc_client.h"
#include "support/temp_dir.h"
#include "support/tgtd_harness.h"
#include "support/volume_format.h"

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

// `s` as an extended regular expression that matches just itself (an iSCSI
// URL holds '?' and '.').
std::string _regex_literal(const std::string &s) {
    std::string out;
    for (char c : s) {
        if (c != '\0' && std::strchr("\\.[](){}*+?^$|", c)) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// Waits until every process of `pids` has ended, at most `bound`; true when
// they all did. The processes are not our children: each is watched through
// a process descriptor, which becomes readable when it ends.
bool _wait_processes_end(const std::vector<pid_t> &pids, std::chrono::seconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    for (pid_t pid : pids) {
        int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (fd < 0) {
            if (errno == ESRCH) {
                continue;  // gone already
            }
            return false;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        int n;
        do {
            n = poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
        } while (n < 0 && errno == EINTR);
        close(fd);
        if (n != 1) {
            return false;
        }
    }
    return true;
}

// The names in a folder with the modification time of each.
std::set<std::pair<std::string, long long>> _folder_stamps(const std::string &folder) {
    std::set<std::pair<std::string, long long>> stamps;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
        struct stat st;
        if (lstat(entry.path().c_str(), &st) == 0) {
            stamps.emplace(
                entry.path().filename().string(),
                static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec);
        }
    }
    return stamps;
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
        // Other users reach the mount point through here.
        chmod(tmp_.path().c_str(), 0755);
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
        const std::string reports = sanitizer_log_.substr(0, sanitizer_log_.rfind('/'));
        if (DIR *d = opendir(reports.c_str())) {
            while (dirent *e = readdir(d)) {
                if (std::string(e->d_name).rfind("sanitizer.", 0) == 0) {
                    ADD_FAILURE() << _read_file(reports + "/" + e->d_name);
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
            if (!user_home_.empty()) {
                setenv("HOME", user_home_.c_str(), 1);
                setenv("XDG_DATA_HOME", user_home_.c_str(), 1);
                if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
                    _exit(126);
                }
            }
            execl(service_program_.c_str(), "qevfs-backend", static_cast<char *>(nullptr));
            _exit(127);
        }
        // Ready once its socket takes a connection; a loaded machine may take
        // long to get there, a service that ended never does.
        std::string socket = runtime_ + "/local.qevfs.backend.sock";
        auto deadline = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::unique_ptr<ipc_client> client;
            if (ipc_client::connect(socket, &client) == 0) {
                return;
            }
            if (waitpid(service_, nullptr, WNOHANG) == service_) {
                service_ = -1;
                FAIL() << "service ended at start: " << _read_file(service_log_);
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
        run_result r =
            _run(as_user(_quote(module_) + " " + _quote(source) + " " + _quote(mountpoint_) +
                             (options.empty() ? "" : " -o " + options),
                         module_privileges_));
        mounted_ = r.status == 0;
        mounted_source_ = source;
        return r;
    }

    // The processes serving the mount of `mounted_source_`.
    std::vector<pid_t> mount_processes() {
        // "[d]" keeps the pattern from matching the shell that runs pgrep.
        std::string program = _regex_literal(module_);
        program.insert(program.rfind('/') + 1, "[");
        program.insert(program.rfind('/') + 3, "]");
        std::vector<pid_t> pids;
        std::istringstream lines(
            _run("pgrep -f -- " + _quote(program + " " + _regex_literal(mounted_source_))).output);
        for (pid_t pid; lines >> pid;) {
            pids.push_back(pid);
        }
        return pids;
    }

    // Unmounts and waits for the serving process to finish its close.
    void unmount() {
        std::vector<pid_t> serving = mount_processes();
        EXPECT_FALSE(serving.empty()) << "no process found serving " << mounted_source_;
        ASSERT_EQ(_run("umount " + _quote(mountpoint_)).status, 0);
        mounted_ = false;
        // Its close may wait for the service's shut-down writes: the bound is
        // generous, the wait ends when the process does.
        EXPECT_TRUE(_wait_processes_end(serving, 300s)) << "the mount's process did not end";
    }

    // Ordinary tools on the mount: copies, folders, links, moves, sizes, modes,
    // times (set, and moved on by writes and truncation), overwrites with `>` and cp, a reader that
    // outlives the writer's close and the name, another user making and appending to files of their
    // own, a folder of `entries` entries, listings and removal. Leaves "blob"
    // (a copy of tmp "blob"), "private" (0700), "over" ("new\n", written over
    // a longer text), "copied" (a copy of tmp "short" over a longer file) and
    // "moved" (3 bytes "hel", 0640, mtime 981173106; two names with
    // `hard_links`, else one: the hard link is refused as not supported)
    // behind; prints "done" at the end, or the line that failed.
    run_result shell_workload(bool hard_links = true, int entries = 1000) {
        std::string m = _quote(mountpoint_);
        std::string script =
            "set -eu\ntrap 'echo \"failed at line $LINENO: $BASH_COMMAND\"' ERR\nM=" + m +
            "\nHARD=" + (hard_links ? "1" : "0") + "\nN=" + std::to_string(entries) + "\n" + R"SH(
head -c 3000000 /dev/urandom > "$TMPDIR_DATA/blob"
cp "$TMPDIR_DATA/blob" "$M/blob"
cmp "$TMPDIR_DATA/blob" "$M/blob"
mkdir -m 700 "$M/private"
mkdir -p "$M/a/b/c"
echo hello > "$M/a/b/c/file"
ln -s a/b/c/file "$M/link"
test "$(stat -c %A "$M/link")" = lrwxrwxrwx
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
echo stamped > "$M/stamped"
touch -d "2001-02-03 04:05:06 UTC" "$M/stamped"
echo more >> "$M/stamped"
test "$(stat -c %Y "$M/stamped")" -gt 981173106
touch -d "2001-02-03 04:05:06 UTC" "$M/stamped"
truncate -s 1 "$M/stamped"
test "$(stat -c %Y "$M/stamped")" -gt 981173106
rm "$M/stamped"
if [ "$HARD" = 1 ]; then
  ln "$M/moved" "$M/hard"
  test "$(stat -c %h "$M/moved")" = 2
else
  ! ln "$M/moved" "$M/hard" 2> "$TMPDIR_DATA/ln.err"
  grep -q "Operation not supported" "$TMPDIR_DATA/ln.err"
  test ! -e "$M/hard"
  test "$(stat -c %h "$M/moved")" = 1
fi
df "$M" > /dev/null
ls -la "$M" > /dev/null
printf 'long-original-content\n' > "$M/over"
printf 'new\n' > "$M/over"
test "$(cat "$M/over")" = new
test "$(stat -c %s "$M/over")" = 4
head -c 70000 /dev/urandom > "$TMPDIR_DATA/long"
head -c 100 /dev/urandom > "$TMPDIR_DATA/short"
cp "$TMPDIR_DATA/long" "$M/copied"
cp "$TMPDIR_DATA/short" "$M/copied"
cmp "$TMPDIR_DATA/short" "$M/copied"
exec 4> "$M/shared"
echo kept-for-the-reader >&4
exec 3< "$M/shared"
exec 4>&-
rm "$M/shared"
test ! -e "$M/shared"
test "$(cat <&3)" = kept-for-the-reader
exec 3<&-
mkdir -m 1777 "$M/pub"
setpriv --reuid=nobody --regid=nogroup --clear-groups bash -eu -c \
  'cd "$1"; echo one > u1; echo two >> u1; chmod 600 u1; mkdir ud; ln -s u1 ul' _ "$M/pub"
OWNER="$(id -u nobody):$(id -g nobody)"
test "$(stat -c %u:%g:%a "$M/pub/u1")" = "$OWNER:600"
test "$(stat -c %u:%g "$M/pub/ud")" = "$OWNER"
test "$(stat -c %u:%g "$M/pub/ul")" = "$OWNER"
test "$(cat "$M/pub/u1")" = "$(printf 'one\ntwo')"
rm -r "$M/pub"
mkdir "$M/many"
for i in $(seq 1 $N); do : > "$M/many/f$i"; done
test "$(ls "$M/many" | wc -l)" = $N
test "$(ls -la "$M/many" | grep -c ' f[0-9]')" = $N
test "$(find "$M/many" -type f | wc -l)" = $N
rm -r "$M/renamed" "$M/many"
test ! -e "$M/many"
echo done
)SH";
        setenv("TMPDIR_DATA", tmp_.path().c_str(), 1);
        return _run("bash -c " + _quote(script));
    }

    // A reader opened while the writer still had the file open keeps reading
    // all of it after the writer's close and the removal of its name.
    void expect_reader_outlives_writer_and_name() {
        std::string data(300000, 'x');
        for (size_t i = 0; i < data.size(); ++i) {
            data[i] = static_cast<char>('a' + i * 7 % 26);
        }
        int writer = open(at("wr").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(writer, 0) << strerror(errno);
        ASSERT_EQ(write(writer, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        int reader = open(at("wr").c_str(), O_RDONLY);
        ASSERT_GE(reader, 0) << strerror(errno);
        EXPECT_EQ(close(writer), 0);
        // The kernel learns the written size while the name still stands, so
        // the reads below go to the file without asking for its attributes.
        struct stat st;
        ASSERT_EQ(fstat(reader, &st), 0);
        ASSERT_EQ(st.st_size, static_cast<off_t>(data.size()));
        ASSERT_EQ(unlink(at("wr").c_str()), 0);
        std::vector<char> buffer(data.size());
        ssize_t n = pread(reader, buffer.data(), buffer.size(), 0);
        EXPECT_EQ(n, static_cast<ssize_t>(data.size())) << strerror(errno);
        EXPECT_TRUE(n > 0 && std::string(buffer.data(), static_cast<size_t>(n)) == data);
        // Its attributes, and a read past the end, which asks for them.
        ASSERT_EQ(fstat(reader, &st), 0) << strerror(errno);
        EXPECT_EQ(st.st_size, static_cast<off_t>(data.size()));
        buffer.resize(2 * data.size());
        EXPECT_EQ(pread(reader, buffer.data(), buffer.size(), 0), static_cast<ssize_t>(data.size()))
            << strerror(errno);
        EXPECT_EQ(close(reader), 0);
    }

    // A file made and unnamed at once (as temporary files are) works through
    // its open descriptor: attributes, reads past what the kernel knows of
    // it, truncation.
    void expect_unnamed_open_file_works() {
        int fd = open(at("anon").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_EQ(unlink(at("anon").c_str()), 0);
        std::string data(100000, 'q');
        ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0) << strerror(errno);
        EXPECT_EQ(st.st_size, 100000);
        std::vector<char> buffer(200000);
        EXPECT_EQ(pread(fd, buffer.data(), buffer.size(), 0), 100000) << strerror(errno);
        ASSERT_EQ(ftruncate(fd, 10), 0) << strerror(errno);
        ASSERT_EQ(fstat(fd, &st), 0) << strerror(errno);
        EXPECT_EQ(st.st_size, 10);
        EXPECT_EQ(pread(fd, buffer.data(), buffer.size(), 0), 10) << strerror(errno);
        EXPECT_EQ(close(fd), 0);
        if (_run("command -v python3").status == 0) {
            run_result r = _run(
                "python3 -c 'import os, sys, tempfile\n"
                "f = tempfile.TemporaryFile(dir=sys.argv[1])\n"
                "f.write(b\"x\" * 5000); f.flush(); f.seek(0)\n"
                "assert f.read() == b\"x\" * 5000\n"
                "assert os.fstat(f.fileno()).st_size == 5000\n"
                "f.truncate(7)\n"
                "assert os.fstat(f.fileno()).st_size == 7\n"
                "print(\"ok\")' " +
                _quote(mountpoint_));
            EXPECT_EQ(r.output, "ok\n");
        }
    }

    // fio's "verify" job with `options` on the mount point, run from a folder
    // of the test's own: fio leaves a verify state file per job in its
    // working folder.
    run_result fio(const std::string &options) {
        const std::string work = tmp_.file("fio");
        if (mkdir(work.c_str(), 0700) != 0 && errno != EEXIST) {
            return {};
        }
        return _run("cd " + _quote(work) +
                    " && fio --name=verify --directory=" + _quote(mountpoint_) + " " + options);
    }

    // A link's size is its target's length (lstat, `stat`), and an archiver
    // that reads links into buffers of that size keeps them whole.
    void expect_links_have_their_targets_length() {
        const std::vector<std::pair<std::string, std::string>> links = {
            {"short", "file"},
            {"nested", "../tree/./file"},
            {"dangling", std::string(300, 'd') + "/" + std::string(200, 'e')},
        };
        ASSERT_EQ(mkdir(at("tree").c_str(), 0755), 0) << strerror(errno);
        ASSERT_EQ(_run("echo hello > " + _quote(at("tree/file"))).status, 0);
        for (const auto &[name, target] : links) {
            ASSERT_EQ(symlink(target.c_str(), at("tree/" + name).c_str()), 0) << strerror(errno);
        }
        for (const auto &[name, target] : links) {
            SCOPED_TRACE(name);
            struct stat st;
            ASSERT_EQ(lstat(at("tree/" + name).c_str(), &st), 0) << strerror(errno);
            EXPECT_EQ(st.st_size, static_cast<off_t>(target.size()));
            EXPECT_EQ(_run("stat -c %s " + _quote(at("tree/" + name))).output,
                      std::to_string(target.size()) + "\n");
        }
        if (_run("command -v bsdtar").status != 0) {
            GTEST_SKIP() << "bsdtar is not installed";
        }
        const std::string archive = tmp_.file("tree.tar");
        run_result r =
            _run("bsdtar -cf " + _quote(archive) + " -C " + _quote(mountpoint_) + " tree");
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output, "");
        const std::string out = tmp_.file("unpacked");
        ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
        r = _run("bsdtar -xf " + _quote(archive) + " -C " + _quote(out));
        EXPECT_EQ(r.status, 0) << r.output;
        for (const auto &[name, target] : links) {
            SCOPED_TRACE(name);
            char read_back[1024] = {};
            const ssize_t n =
                readlink((out + "/tree/" + name).c_str(), read_back, sizeof read_back - 1);
            EXPECT_EQ(n, static_cast<ssize_t>(target.size())) << strerror(errno);
            EXPECT_EQ(std::string(read_back), target);
        }
        EXPECT_EQ(_read_file(out + "/tree/file"), "hello\n");
    }

    // A descriptor acts on the file it was opened on, also after its name was
    // removed and made again ("g") or taken by a rename ("a"): ftruncate,
    // fchmod, fchown, futimens and fstat on it reach that file, and the file
    // now under the name keeps its bytes, mode, owner and times.
    void expect_descriptor_keeps_its_object() {
        const std::string twenty = "twenty-bytes-of-new!";
        ASSERT_EQ(_run("printf old-g-content > " + _quote(at("g"))).status, 0);
        int g = open(at("g").c_str(), O_RDWR);
        ASSERT_GE(g, 0) << strerror(errno);
        struct stat old_st;
        ASSERT_EQ(fstat(g, &old_st), 0);
        ASSERT_EQ(unlink(at("g").c_str()), 0);
        ASSERT_EQ(_run("printf " + twenty + " > " + _quote(at("g"))).status, 0);
        EXPECT_EQ(ftruncate(g, 0), 0) << strerror(errno);
        EXPECT_EQ(fchmod(g, 0600), 0) << strerror(errno);
        EXPECT_EQ(fchown(g, 1234, 4321), 0) << strerror(errno);
        struct stat st;
        ASSERT_EQ(fstat(g, &st), 0) << strerror(errno);
        EXPECT_EQ(st.st_ino, old_st.st_ino);
        EXPECT_EQ(st.st_size, 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 4321u);
        char byte;
        EXPECT_EQ(pread(g, &byte, 1, 0), 0);
        ASSERT_EQ(stat(at("g").c_str(), &st), 0);
        EXPECT_NE(st.st_ino, old_st.st_ino);
        EXPECT_EQ(st.st_size, 20);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(st.st_uid, old_st.st_uid);
        EXPECT_EQ(st.st_gid, old_st.st_gid);
        EXPECT_EQ(_read_file(at("g")), twenty);
        EXPECT_EQ(close(g), 0);

        ASSERT_EQ(_run("printf old-a-content > " + _quote(at("a")) + " && printf new-b-content > " +
                       _quote(at("b")))
                      .status,
                  0);
        int a = open(at("a").c_str(), O_RDWR);
        ASSERT_GE(a, 0) << strerror(errno);
        ASSERT_EQ(fstat(a, &old_st), 0);
        ASSERT_EQ(_run("mv " + _quote(at("b")) + " " + _quote(at("a"))).status, 0);
        EXPECT_EQ(ftruncate(a, 3), 0) << strerror(errno);
        const timespec times[2] = {{1000000000, 0}, {1100000000, 0}};
        EXPECT_EQ(futimens(a, times), 0) << strerror(errno);
        ASSERT_EQ(fstat(a, &st), 0) << strerror(errno);
        EXPECT_EQ(st.st_ino, old_st.st_ino);
        EXPECT_EQ(st.st_size, 3);
        EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
        EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);
        char bytes[16] = {};
        EXPECT_EQ(pread(a, bytes, sizeof bytes, 0), 3);
        EXPECT_STREQ(bytes, "old");
        ASSERT_EQ(stat(at("a").c_str(), &st), 0);
        EXPECT_NE(st.st_ino, old_st.st_ino);
        EXPECT_EQ(st.st_size, 13);
        EXPECT_NE(st.st_mtim.tv_sec, 1100000000);
        EXPECT_EQ(_read_file(at("a")), "new-b-content");
        EXPECT_NE(access(at("b").c_str(), F_OK), 0);
        EXPECT_EQ(close(a), 0);
    }

    // Ends the mount's process with SIGKILL, so it neither unmounts nor
    // closes its volume, and takes the dead mount away.
    void kill_module() {
        std::vector<pid_t> serving = mount_processes();
        ASSERT_FALSE(serving.empty());
        for (pid_t pid : serving) {
            kill(pid, SIGKILL);
        }
        ASSERT_TRUE(_wait_processes_end(serving, 300s));
        ASSERT_EQ(_run("umount " + _quote(mountpoint_)).status, 0);
        mounted_ = false;
    }

    // Folders of the mount listed while entries go: Python's scandir removing
    // each entry it is given (200 files), a C readdir loop doing the same
    // (`files` files), and a listing of 600 files while another process
    // removes the even-numbered ones after the 100th entry. Every entry that
    // nobody removed comes exactly once.
    void expect_listing_survives_removals(int files) {
        const auto fill = [&](const std::string &folder, int count) {
            ASSERT_EQ(mkdir(at(folder).c_str(), 0755), 0) << strerror(errno);
            run_result r = _run("cd " + _quote(at(folder)) + " && seq -f 'f%04g' 0 " +
                                std::to_string(count - 1) + " | xargs touch");
            ASSERT_EQ(r.status, 0) << r.output;
        };
        const auto left = [&](const std::string &folder) {
            return _run("ls -A " + _quote(at(folder)) + " | wc -l").output;
        };

        fill("scanned", 200);
        run_result r = _run(
            "python3 -c 'import os, sys\nfor e in os.scandir(sys.argv[1]): os.unlink(e.path)' " +
            _quote(at("scanned")));
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(left("scanned"), "0\n") << "left by scandir and unlink";

        fill("looped", files);
        DIR *d = opendir(at("looped").c_str());
        ASSERT_NE(d, nullptr);
        int unlinked = 0;
        while (dirent *e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
                unlinked += unlinkat(dirfd(d), e->d_name, 0) == 0;
            }
        }
        closedir(d);
        EXPECT_EQ(unlinked, files);
        EXPECT_EQ(left("looped"), "0\n") << "left by readdir and unlink";

        // The other process removes once told to, and the listing goes on
        // once it has ended.
        fill("shared", 600);
        std::vector<std::string> evens;
        for (int i = 0; i < 600; i += 2) {
            char name[8];
            std::snprintf(name, sizeof name, "f%04d", i);
            evens.push_back(at("shared/") + name);
        }
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        const pid_t remover = fork();
        ASSERT_GE(remover, 0);
        if (remover == 0) {
            close(go[1]);
            char byte;
            if (read(go[0], &byte, 1) != 1) {
                _exit(2);
            }
            for (const std::string &path : evens) {
                if (unlink(path.c_str()) != 0) {
                    _exit(1);
                }
            }
            _exit(0);
        }
        close(go[0]);
        d = opendir(at("shared").c_str());
        ASSERT_NE(d, nullptr);
        std::multiset<std::string> names;
        int status = -1;
        while (dirent *e = readdir(d)) {
            names.insert(e->d_name);
            if (names.size() == 100) {
                EXPECT_EQ(write(go[1], "x", 1), 1);
                EXPECT_EQ(waitpid(remover, &status, 0), remover);
            }
        }
        closedir(d);
        close(go[1]);
        if (status == -1) {
            waitpid(remover, &status, 0);
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        std::vector<std::string> skipped;
        for (int i = 1; i < 600; i += 2) {
            char name[8];
            std::snprintf(name, sizeof name, "f%04d", i);
            if (names.count(name) == 0) {
                skipped.push_back(name);
            }
        }
        EXPECT_TRUE(skipped.empty()) << skipped.size() << " odd-numbered entries never listed, "
                                     << (skipped.empty() ? "" : skipped.front());
        for (const std::string &n : names) {
            EXPECT_EQ(names.count(n), 1u) << "listed twice: " << n;
        }
        EXPECT_EQ(left("shared"), "300\n");
    }

    // Python's scandir copying each entry it is given beside it (`files`
    // files): the loop ends having copied each original once; a listing that
    // returned the copies made while it ran would copy copies.
    void expect_copy_loop_copies_each_entry_once(int files) {
        ASSERT_EQ(mkdir(at("copied").c_str(), 0755), 0) << strerror(errno);
        run_result r = _run("cd " + _quote(at("copied")) + " && seq -f 'f%04g' 0 " +
                            std::to_string(files - 1) + " | xargs touch");
        ASSERT_EQ(r.status, 0) << r.output;
        // The bound ends a loop that would not end by itself.
        r = _run(
            "timeout 300 python3 -c 'import os, shutil, sys\n"
            "for e in os.scandir(sys.argv[1]): shutil.copy(e.path, e.path + \".orig\")' " +
            _quote(at("copied")));
        EXPECT_EQ(r.status, 0) << r.output;
        std::set<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(at("copied"))) {
            names.insert(entry.path().filename().string());
        }
        std::vector<std::string> missing;
        for (int i = 0; i < files; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "f%04d", i);
            if (names.count(name + std::string(".orig")) == 0) {
                missing.push_back(name);
            }
        }
        EXPECT_TRUE(missing.empty()) << missing.size() << " originals not copied, the first "
                                     << (missing.empty() ? "" : missing.front());
        EXPECT_EQ(names.size(), static_cast<size_t>(2 * files))
            << "copies of copies: "
            << std::count_if(names.begin(), names.end(), [](const std::string &n) {
                   return n.find(".orig.orig") != std::string::npos;
               });
    }

    // Every position telldir gives in a folder of `files` entries is one
    // seekdir takes: a listing resumed there goes on with the next entry.
    void expect_listing_positions_resume(int files) {
        ASSERT_EQ(mkdir(at("positions").c_str(), 0755), 0) << strerror(errno);
        run_result r = _run("cd " + _quote(at("positions")) + " && seq -f 'p%04g' 0 " +
                            std::to_string(files - 1) + " | xargs touch");
        ASSERT_EQ(r.status, 0) << r.output;
        DIR *d = opendir(at("positions").c_str());
        ASSERT_NE(d, nullptr);
        std::vector<std::pair<std::string, long>> listed;  // each entry, the position after it
        while (dirent *e = readdir(d)) {
            listed.emplace_back(e->d_name, telldir(d));
        }
        ASSERT_EQ(listed.size(), static_cast<size_t>(files + 2));
        int negative = 0;
        int elsewhere = 0;
        std::string first_elsewhere;
        for (size_t i = 0; i + 1 < listed.size(); ++i) {
            negative += listed[i].second < 0 ? 1 : 0;
            seekdir(d, listed[i].second);
            const dirent *e = readdir(d);
            const std::string next = e != nullptr ? e->d_name : "(the end)";
            if (next != listed[i + 1].first) {
                if (elsewhere++ == 0) {
                    first_elsewhere = "after " + listed[i].first + " came " + next +
                                      " instead of " + listed[i + 1].first;
                }
            }
        }
        closedir(d);
        EXPECT_EQ(negative, 0) << "of " << listed.size() << " positions, negative";
        EXPECT_EQ(elsewhere, 0) << "listings resumed elsewhere, the first: " << first_elsewhere;
    }

    // Makes `count` empty files named f0000... in the mount's folder `folder`
    // (made when missing), each name `width` characters long (long names
    // fill a listing's pages sooner); through the mount, or where fill_root_
    // says when it is set (quicker: the host folder behind the mount).
    void fill_folder(const std::string &folder, int count, int width = 5) {
        const std::string path = (fill_root_.empty() ? mountpoint_ : fill_root_) + "/" + folder;
        ASSERT_EQ(
            _run("mkdir -p " + _quote(path) + " && cd " + _quote(path) + " && seq -f 'f%0" +
                 std::to_string(width - 1) + "g' 0 " + std::to_string(count - 1) + " | xargs touch")
                .status,
            0);
    }

    // Checks what a listing of `originals` returned (`listed`, in order):
    // each original exactly once and nothing else.
    static void expect_listed_once(const std::vector<std::string> &listed,
                                   const std::set<std::string> &originals,
                                   const std::string &what) {
        std::map<std::string, int> times;
        for (const std::string &name : listed) {
            ++times[name];
        }
        int missing = 0, twice = 0, other = 0;
        std::string first_other, first_missing;
        for (const std::string &name : originals) {
            if (times.count(name) == 0 && missing++ == 0) {
                first_missing = name;
            }
        }
        for (const auto &[name, n] : times) {
            twice += n > 1 ? 1 : 0;
            if (originals.count(name) == 0 && other++ == 0) {
                first_other = name;
            }
        }
        EXPECT_EQ(missing, 0) << what << ": originals never listed, the first " << first_missing;
        EXPECT_EQ(twice, 0) << what << ": names listed more than once";
        EXPECT_EQ(other, 0) << what << ": " << other
                            << " entries made after the listing began were listed, the first "
                            << first_other;
    }

    // Python's scandir copying each file of a folder of `files` beside it
    // while another program lists that folder with `ls -f` after every
    // `list_every` copies (a terminal's `watch ls`, a file manager's
    // refresh): the loop ends having listed each original once and none of
    // its copies. Names are `width` long: one read of the folder
    // (getdents64) takes fewer of long names, so the loop's listing spans
    // several reads with the other listings between them.
    void expect_copy_loop_beside_a_lister(int files, int width, int list_every) {
        fill_folder("watched", files, width);
        run_result r = _run(
            "python3 -c 'import os, shutil, subprocess, sys\n"
            "limit = 3 * int(sys.argv[2])\n"
            "for n, e in enumerate(os.scandir(sys.argv[1])):\n"
            "    if n == limit:\n"
            "        sys.exit(\"no end after %d entries\" % n)\n"
            "    print(e.name)\n"
            "    shutil.copy(e.path, e.path + \".c\")\n"
            "    if n % int(sys.argv[3]) == 0:\n"
            "        subprocess.run([\"ls\", \"-f\", sys.argv[1]], stdout=subprocess.DEVNULL, "
            "check=True)' " +
            _quote(at("watched")) + " " + std::to_string(files) + " " + std::to_string(list_every));
        EXPECT_EQ(r.status, 0) << r.output.substr(r.output.size() > 300 ? r.output.size() - 300
                                                                        : 0);
        std::vector<std::string> listed;
        std::istringstream lines(r.output);
        for (std::string line; std::getline(lines, line);) {
            listed.push_back(line);
        }
        std::set<std::string> originals;
        for (const auto &entry : std::filesystem::directory_iterator(at("watched"))) {
            const std::string name = entry.path().filename().string();
            if (name.size() < 2 || name.compare(name.size() - 2, 2, ".c") != 0) {
                originals.insert(name);
            }
        }
        EXPECT_EQ(originals.size(), static_cast<size_t>(files));
        expect_listed_once(listed, originals, "the copy loop");
    }

    // A recursive scandir walk `depth` folders deep, `files` files a level,
    // making an (empty) copy of each file beside it as it goes: every folder's listing stays
    // open while the walk goes down, so more listings run at once than a
    // service keeps. Each original is listed once and no copy is.
    void expect_deep_walk_copies_each_file_once(int depth, int files) {
        std::string path = "walk";
        std::set<std::string> originals;
        for (int level = 0; level < depth; ++level) {
            // The folder first: it is met early in the listing and the walk
            // goes down before the level's listing has ended.
            if (level + 1 < depth) {
                ASSERT_EQ(
                    _run("mkdir -p " + _quote((fill_root_.empty() ? mountpoint_ : fill_root_) +
                                              "/" + path + "/d"))
                        .status,
                    0);
            }
            ASSERT_NO_FATAL_FAILURE(fill_folder(path, files, 24));
            for (int i = 0; i < files; ++i) {
                char name[32];
                std::snprintf(name, sizeof name, "/f%023d", i);
                originals.insert(at(path + name));
            }
            path += "/d";
        }
        run_result r = _run(
            "python3 -c 'import os, sys\n"
            "limit = 3 * int(sys.argv[2])\n"
            "seen = 0\n"
            "def walk(p):\n"
            "    global seen\n"
            "    for e in os.scandir(p):\n"
            "        if e.is_dir(follow_symlinks=False):\n"
            "            walk(e.path)\n"
            "            continue\n"
            "        seen += 1\n"
            "        if seen > limit:\n"
            "            sys.exit(\"no end after %d files\" % seen)\n"
            "        print(e.path)\n"
            "        open(e.path + \".c\", \"x\").close()\n"
            "walk(sys.argv[1])' " +
            _quote(at("walk")) + " " + std::to_string(depth * files));
        EXPECT_EQ(r.status, 0) << r.output.substr(r.output.size() > 300 ? r.output.size() - 300
                                                                        : 0);
        std::vector<std::string> listed;
        std::istringstream lines(r.output);
        for (std::string line; std::getline(lines, line);) {
            listed.push_back(line);
        }
        expect_listed_once(listed, originals, "the walk");
    }

    // `folders` folders of `files` files listed in turn, one getdents64
    // buffer of each at a time, an entry made in each folder after each of
    // its batches: every listing ends with each of its originals once and
    // none of the entries made.
    void expect_folders_listed_in_turn(int folders, int files) {
        std::vector<int> fds;
        std::vector<std::vector<std::string>> listed(static_cast<size_t>(folders));
        std::set<std::string> originals;
        for (int i = 0; i < files; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "f%023d", i);
            originals.insert(name);
        }
        originals.insert(".");
        originals.insert("..");
        for (int f = 0; f < folders; ++f) {
            ASSERT_NO_FATAL_FAILURE(fill_folder("turn" + std::to_string(f), files, 24));
        }
        for (int f = 0; f < folders; ++f) {
            int fd = open(at("turn" + std::to_string(f)).c_str(), O_RDONLY | O_DIRECTORY);
            ASSERT_GE(fd, 0) << strerror(errno);
            fds.push_back(fd);
        }
        int made = 0, open_listings = folders;
        const int max_rounds = 3 * files;  // far more than the listings need
        for (int round = 0; open_listings > 0 && round < max_rounds; ++round) {
            for (int f = 0; f < folders; ++f) {
                if (fds[f] < 0) {
                    continue;
                }
                alignas(8) char buffer[1024];
                long n = syscall(SYS_getdents64, fds[f], buffer, sizeof buffer);
                ASSERT_GE(n, 0) << strerror(errno);
                if (n == 0) {
                    close(fds[f]);
                    fds[f] = -1;
                    --open_listings;
                    continue;
                }
                for (long at_byte = 0; at_byte < n;) {
                    // struct linux_dirent64: ino, off, reclen, type, name.
                    unsigned short reclen;
                    std::memcpy(&reclen, buffer + at_byte + 16, sizeof reclen);
                    listed[f].emplace_back(buffer + at_byte + 19);
                    at_byte += reclen;
                }
                const std::string made_name =
                    at("turn" + std::to_string(f) + "/made" + std::to_string(made++));
                ASSERT_EQ(close(open(made_name.c_str(), O_CREAT | O_WRONLY, 0644)), 0);
            }
        }
        for (int fd : fds) {
            if (fd >= 0) {
                close(fd);
            }
        }
        EXPECT_EQ(open_listings, 0) << "listings without end after " << max_rounds << " rounds";
        for (int f = 0; f < folders; ++f) {
            expect_listed_once(listed[f], originals, "folder " + std::to_string(f));
        }
    }

    // Access and modify times set to different values come back as set, each
    // in its own field, also when only one of them is set.
    void expect_times_set_apart() {
        ASSERT_EQ(_run("echo t > " + _quote(at("t"))).status, 0);
        const timespec times[2] = {{1000000000, 0}, {1200000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, at("t").c_str(), times, 0), 0) << strerror(errno);
        struct stat st;
        ASSERT_EQ(stat(at("t").c_str(), &st), 0);
        EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
        EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
        ASSERT_EQ(_run("touch -m -d '2001-02-03 04:05:06 UTC' " + _quote(at("t"))).status, 0);
        ASSERT_EQ(stat(at("t").c_str(), &st), 0);
        EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
        EXPECT_EQ(st.st_mtim.tv_sec, 981173106);
        ASSERT_EQ(_run("touch -a -d '2002-02-03 04:05:06 UTC' " + _quote(at("t"))).status, 0);
        ASSERT_EQ(stat(at("t").c_str(), &st), 0);
        EXPECT_EQ(st.st_atim.tv_sec, 1012709106);
        EXPECT_EQ(st.st_mtim.tv_sec, 981173106);
    }

    // `command` as the shell runs it for the programs' user: as it is, or as
    // "nobody" with their home (and the further setpriv options `privileges`)
    // once user_home_ is set.
    std::string as_user(const std::string &command, const std::string &privileges = "") const {
        if (user_home_.empty()) {
            return command;
        }
        return "setpriv --reuid=nobody --regid=nogroup --clear-groups " + privileges +
               " env HOME=" + _quote(user_home_) + " XDG_DATA_HOME=" + _quote(user_home_) + " " +
               command;
    }

    std::string at(const std::string &name) const { return mountpoint_ + "/" + name; }
    std::string host(const std::string &name) const { return source_ + "/" + name; }

    qevfs_test::TempDir tmp_;
    static constexpr uid_t kNobody = 65534;  // "nobody", group "nogroup"
    std::string runtime_, source_, mountpoint_, service_log_, sanitizer_log_, mounted_source_;
    std::string fill_root_;  // where fill_folder makes files; empty: the mount
    // The programs run, and the home of their user when that is not root's.
    std::string service_program_ = QEVFS_BACKEND_PATH, module_ = DODARARU_PATH, user_home_;
    std::string module_privileges_;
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
    run_result r = shell_workload();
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
    EXPECT_EQ(_read_file(host("over")), "new\n");
    EXPECT_EQ(_run("cmp " + _quote(tmp_.file("short")) + " " + _quote(host("copied"))).status, 0);
    // A module killed outright leaves the folder mountable again.
    kill_module();
    r = mount(source_);
    ASSERT_EQ(r.status, 0) << r.output << _read_file(service_log_);
    EXPECT_EQ(_read_file(at("over")), "new\n");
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

TEST_F(FuseMount, ListingSurvivesRemovals) {
    ASSERT_EQ(mount(source_).status, 0);
    expect_listing_survives_removals(1000);
}

TEST_F(FuseMount, CopyLoopCopiesEachEntryOnce) {
    ASSERT_EQ(mount(source_).status, 0);
    expect_copy_loop_copies_each_entry_once(1000);
}

TEST_F(FuseMount, ListingPositionsResume) {
    ASSERT_EQ(mount(source_).status, 0);
    expect_listing_positions_resume(1000);
}

// Listings through the mount hold the folder as it stood when they began,
// whatever else lists meanwhile: a copy loop beside a program that lists the
// same folder again and again, more folders listed in turn than the service
// keeps listings of (16 here).
TEST_F(FuseMount, ListingsHoldTheirOwnEntriesWhateverElseLists) {
    ASSERT_EQ(mount(source_).status, 0);
    fill_root_ = source_;
    {
        SCOPED_TRACE("a copy loop beside a lister");
        expect_copy_loop_beside_a_lister(400, 200, 20);
    }
    {
        SCOPED_TRACE("18 folders listed in turn");
        expect_folders_listed_in_turn(18, 60);
    }
}

// A listing kept since before a write through the mount never hands the
// kernel the size it read then: the written size is what stat shows after
// the listing went past the file.
TEST_F(FuseMount, AKeptListingDoesNotUndoAWrite) {
    const std::string long_name(200, 'w');
    ASSERT_EQ(mkdir(host("kept").c_str(), 0755), 0);
    for (int i = 0; i < 600; ++i) {
        close(open(host("kept/f" + std::to_string(1000 + i) + long_name).c_str(),
                   O_CREAT | O_WRONLY, 0644));
    }
    ASSERT_EQ(mount(source_).status, 0);
    // The order of the names, from a listing of its own.
    std::vector<std::string> order;
    DIR *d = opendir(at("kept").c_str());
    ASSERT_NE(d, nullptr);
    while (dirent *e = readdir(d)) {
        order.emplace_back(e->d_name);
    }
    closedir(d);
    ASSERT_EQ(order.size(), 602u);
    // Long names: the first read of the listing takes far fewer than 550.
    const std::string later = order[550];
    int dir = open(at("kept").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    alignas(8) char buffer[32768];
    ASSERT_GT(syscall(SYS_getdents64, dir, buffer, sizeof buffer), 0);
    const std::string data(5000, 'd');
    int fd = open(at("kept/" + later).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(close(fd), 0);
    // Each further read with attributes: the kernel asks for them after a
    // lookup that found something in the folder.
    for (int probe = 0;; ++probe) {
        const std::string name = "kept/probe" + std::to_string(probe);
        close(open(host(name).c_str(), O_CREAT | O_WRONLY, 0644));
        EXPECT_EQ(access(at(name).c_str(), F_OK), 0);
        const long n = syscall(SYS_getdents64, dir, buffer, sizeof buffer);
        ASSERT_GE(n, 0) << strerror(errno);
        if (n == 0) {
            break;
        }
    }
    close(dir);
    struct stat st;
    ASSERT_EQ(stat(at("kept/" + later).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 5000) << "the listing handed out the size it had read before the write";
}

// A folder made where a removed one was holds files, while the removed one
// is still open and after; and a listing of a folder removed and made again
// on the host does not go on with the new folder's names.
TEST_F(FuseMount, AFolderMadeWhereARemovedOneWasWorks) {
    ASSERT_EQ(mount(source_).status, 0);
    run_result r = _run("cd " + _quote(mountpoint_) +
                        " && mkdir r1 && exec 3< r1 && rmdir r1 && mkdir r1 && touch r1/f"
                        " && exec 3<&- && for i in 1 2 3; do rm -r r1 && mkdir r1 && touch r1/f$i;"
                        " done && ls r1");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "f3\n");
    // Made again in a shell whose working folder is the removed one.
    r = _run("cd " + _quote(at("r1")) + " && rm -r " + _quote(at("r1")) + " && mkdir " +
             _quote(at("r1")) + " && echo x > " + _quote(at("r1/g")) + " && cat " +
             _quote(at("r1/g")));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "x\n");

    // Long names: the first read of the folder (getdents64) takes only some.
    const std::string long_name(200, 'n');
    ASSERT_EQ(mkdir(host("gone").c_str(), 0755), 0);
    for (int i = 0; i < 600; ++i) {
        close(open(host("gone/old" + std::to_string(1000 + i) + long_name).c_str(),
                   O_CREAT | O_WRONLY, 0644));
    }
    DIR *d = opendir(at("gone").c_str());
    ASSERT_NE(d, nullptr);
    std::set<std::string> names;
    for (int i = 0; i < 10; ++i) {
        dirent *e = readdir(d);
        ASSERT_NE(e, nullptr);
        names.insert(e->d_name);
    }
    ASSERT_EQ(
        _run("rm -rf " + _quote(host("gone")) + " && mkdir " + _quote(host("gone")) + " && cd " +
             _quote(host("gone")) + " && seq -f 'new%g" + long_name + "' 1000 1599 | xargs touch")
            .status,
        0);
    // Other folders listed meanwhile, more than the service keeps listings of.
    for (int i = 0; i < 20; ++i) {
        const std::string other = "other" + std::to_string(i);
        ASSERT_EQ(mkdir(host(other).c_str(), 0755), 0);
        EXPECT_EQ(_run("ls -f " + _quote(at(other)) + " | wc -l").output, "2\n");
    }
    int new_names = 0;
    while (dirent *e = readdir(d)) {
        names.insert(e->d_name);
        new_names += std::strncmp(e->d_name, "new", 3) == 0 ? 1 : 0;
    }
    closedir(d);
    EXPECT_EQ(new_names, 0) << "a listing of the removed folder went on with the new one's names";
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

// The mount reads far ahead of a sequential reader (1 MiB requests, not the
// kernel's 128 KiB), counted from the requests the module says it served; and
// what another client wrote is read at the next open all the same.
TEST_F(FuseMount, SequentialReadsComeInWholeMiBsAndOtherWritersStayVisible) {
    const std::string first = tmp_.file("first");
    const std::string second = tmp_.file("second");
    ASSERT_EQ(_run("head -c 8388608 /dev/urandom > " + _quote(first) +
                   " && head -c 8388608 /dev/urandom > " + _quote(second) + " && cp " +
                   _quote(first) + " " + _quote(host("big")))
                  .status,
              0);
    const std::string log = tmp_.file("module.log");
    run_result r = _run("QEVFS_FUSE_KEEP_STDERR=1 " + std::string(DODARARU_PATH) + " " +
                        _quote(source_) + " " + _quote(mountpoint_) + " 2>>" + _quote(log));
    mounted_ = r.status == 0;
    mounted_source_ = source_;
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(_run("cmp " + _quote(first) + " " + _quote(at("big"))).status, 0);
    // Another client rewrites the file in place: the same size, other bytes.
    ASSERT_EQ(_run("dd if=" + _quote(second) + " of=" + _quote(host("big")) +
                   " bs=1M conv=notrunc status=none")
                  .status,
              0);
    EXPECT_EQ(_run("cmp " + _quote(second) + " " + _quote(at("big"))).status, 0);
    unmount();
    const std::string text = _read_file(log);
    const auto at_count = text.rfind("FUSE requests served: ");
    ASSERT_NE(at_count, std::string::npos) << text;
    const long served = std::atol(text.c_str() + at_count + 22);
    // Two reads of 8 MiB: 16 or so requests in MiBs and a few lookups, opens
    // and closes; in 128 KiB pieces the reads alone were 128.
    EXPECT_LT(served, 80) << text;
}

TEST_F(FuseMount, FioVerifiesWhatItWrote) {
    if (_run("command -v fio").status != 0) {
        GTEST_SKIP() << "fio is not installed";
    }
    ASSERT_EQ(mount(source_).status, 0);
    const auto here = _folder_stamps(".");
    run_result r =
        fio("--size=24m --bsrange=4k-1m --rw=randwrite --ioengine=psync"
            " --verify=crc32c --verify_fatal=1 --do_verify=1 --numjobs=2"
            " --group_reporting --output-format=terse");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(_folder_stamps("."), here) << "fio wrote into the test's working folder";
}

TEST_F(FuseMount, LinksHaveTheirTargetsLengthAndArchiveWhole) {
    ASSERT_EQ(mount(source_).status, 0);
    expect_links_have_their_targets_length();
}

TEST_F(FuseMount, ReaderOutlivesWriterAndName) {
    ASSERT_EQ(mount(source_).status, 0);
    expect_reader_outlives_writer_and_name();
}

TEST_F(FuseMount, UnnamedOpenFileWorks) {
    ASSERT_EQ(mount(source_).status, 0);
    expect_unnamed_open_file_works();
}

TEST_F(FuseMount, TimesSetApartReadBackApart) {
    ASSERT_EQ(mount(source_).status, 0);
    expect_times_set_apart();
    // What the host folder holds, not only what the mount answered.
    struct stat st;
    ASSERT_EQ(stat(host("t").c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, 1012709106);
    EXPECT_EQ(st.st_mtim.tv_sec, 981173106);
}

// A service that crashed leaves the mount's users with an input/output error,
// not a network error they cannot make sense of.
TEST_F(FuseMount, ServiceCrashIsAnInputOutputError) {
    ASSERT_EQ(mount(source_).status, 0);
    int fd = open(at("f").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(write(fd, "a", 1), 1);
    stop_service(SIGKILL);
    errno = 0;
    EXPECT_EQ(pwrite(fd, "b", 1, 1), -1);
    EXPECT_EQ(errno, EIO) << strerror(errno);
    struct stat st;
    errno = 0;
    EXPECT_EQ(stat(at("never-seen").c_str(), &st), -1);
    EXPECT_EQ(errno, EIO) << strerror(errno);
    close(fd);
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
    // A source whose name is not UTF-8 cannot be named to the service: a
    // refusal with its reason, no abort.
    std::string unnamed = tmp_.file("not-utf8-\xff\xfe");
    mkdir(unnamed.c_str(), 0700);
    r = mount(unnamed);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("Invalid argument"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("terminate"), std::string::npos) << r.output;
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
    // Its process is found by its source at the unmount, never by the program
    // alone: other mounts of the same program may be running.
    mounted_source_ = source_;
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(_run("findmnt -n -o FSTYPE,SOURCE " + _quote(mountpoint_)).output,
              "fuse.dodararu " + source_ + "\n");
    EXPECT_EQ(_run("echo via-mount > " + _quote(at("m"))).status, 0);
    EXPECT_EQ(_read_file(host("m")), "via-mount\n");
    unmount();
}

// The options the mount table shows for the mount on `mountpoint`.
std::set<std::string> _mount_options(const std::string &mountpoint) {
    std::set<std::string> options;
    std::istringstream list(_run("findmnt -n -o OPTIONS " + _quote(mountpoint)).output);
    for (std::string option; std::getline(list, option, ',');) {
        options.insert(option.substr(0, option.find_last_not_of('\n') + 1));
    }
    return options;
}

// A volume's files come from another machine or from a user's own image: a
// setuid program stored on it runs with its caller's ids, a device node on it
// opens no device, whichever way the mount is made and whatever it asks for
// (mount(8)'s FUSE helper asks for "suid" and "dev" itself).
TEST_F(FuseMount, SetuidProgramsAndDeviceNodesHaveNoPower) {
    const bool helper = _run("command -v mount.fuse3").status == 0;
    const std::string via_mount =
        _quote(std::string(DODARARU_PATH) + "#" + source_) + " " + _quote(mountpoint_);
    const std::string direct =
        _quote(DODARARU_PATH) + " " + _quote(source_) + " " + _quote(mountpoint_);
    struct road {
        const char *name;
        std::string command;
        bool needs_helper;
    };
    const road roads[] = {
        {"mount(8)", "mount -t fuse " + via_mount, true},
        {"mount(8) asking for suid,dev", "mount -t fuse -o suid,dev " + via_mount, true},
        {"direct", direct, false},
        {"direct asking for suid,dev", direct + " -o suid,dev,exec", false},
    };
    int n = 0;
    for (const road &r : roads) {
        SCOPED_TRACE(r.name);
        if (r.needs_helper && !helper) {
            continue;
        }
        run_result mounted = _run(r.command);
        mounted_ = mounted.status == 0;
        mounted_source_ = source_;
        ASSERT_EQ(mounted.status, 0) << mounted.output << _read_file(service_log_);
        const std::set<std::string> options = _mount_options(mountpoint_);
        EXPECT_TRUE(options.count("nosuid") == 1 && options.count("nodev") == 1)
            << _run("findmnt -n -o OPTIONS " + _quote(mountpoint_)).output;

        const std::string id = at("id" + std::to_string(++n));
        ASSERT_EQ(_run("cp /usr/bin/id " + _quote(id) + " && chmod 04755 " + _quote(id)).status, 0);
        struct stat st;
        ASSERT_EQ(stat(id.c_str(), &st), 0);
        ASSERT_EQ(st.st_mode & 07777, 04755u) << "the setuid bit was not stored";
        ASSERT_EQ(st.st_uid, 0u);
        run_result ran =
            _run("setpriv --reuid=nobody --regid=nogroup --clear-groups " + _quote(id) + " -u");
        EXPECT_EQ(ran.output, std::to_string(kNobody) + "\n");

        // A device node the volume holds (the folder's own, as the mount
        // makes none): opening it is refused, never sent to a driver.
        const std::string node = "zero" + std::to_string(n);
        ASSERT_EQ(_run("mknod " + _quote(host(node)) + " c 1 5").status, 0);
        run_result read = _run("head -c 4 " + _quote(at(node)));
        EXPECT_NE(read.status, 0);
        EXPECT_NE(read.output.find("Permission denied"), std::string::npos) << read.output;
        unmount();
    }
}

// The processes of the module program whose command line names `source`.
std::vector<pid_t> _module_processes(const std::string &source) {
    char program[PATH_MAX];
    if (!realpath(DODARARU_PATH, program)) {
        return {};
    }
    std::vector<pid_t> pids;
    DIR *proc = opendir("/proc");
    while (dirent *e = proc ? readdir(proc) : nullptr) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        char exe[PATH_MAX];
        std::string dir = std::string("/proc/") + e->d_name;
        ssize_t n = pid > 0 ? readlink((dir + "/exe").c_str(), exe, sizeof exe - 1) : -1;
        if (n <= 0 || std::string(exe, static_cast<size_t>(n)) != program) {
            continue;
        }
        std::string cmdline = _read_file(dir + "/cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.find(" " + source + " ") != std::string::npos) {
            pids.push_back(pid);
        }
    }
    if (proc) {
        closedir(proc);
    }
    return pids;
}

// Whether process `pid` has the pipe of inode `inode` open.
bool _holds_pipe(pid_t pid, ino_t inode) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    const std::string wanted = "pipe:[" + std::to_string(inode) + "]";
    bool holds = false;
    DIR *fds = opendir(dir.c_str());
    while (dirent *e = fds ? readdir(fds) : nullptr) {
        char target[256];
        ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        holds = holds || (n > 0 && std::string(target, static_cast<size_t>(n)) == wanted);
    }
    if (fds) {
        closedir(fds);
    }
    return holds;
}

// The mount command is ended with its process group while the volume opens
// (the application does so at Quit and at a log-on's Cancel), its portal
// accepting and never answering: no process of the module stays behind, and
// the output of the command, which none outside its group ever held, ends with
// it. Directly and through mount(8).
TEST_F(FuseMount, MountEndedWhileOpeningLeavesNoProcessBehind) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
    const std::string url =
        "qevfs-iscsi://127.0.0.1?initiator_name=iqn.2026-12.test.qevfs:silent"
        "&target_name=iqn.2026-12.test.qevfs:nobody&target_address=127.0.0.1&target_port=" +
        std::to_string(ntohs(address.sin_port)) + "&lun=1";
    const std::string via_mount = std::string(DODARARU_PATH) + "#" + url;
    struct road {
        const char *name;
        std::vector<std::string> argv;
    };
    const road roads[] = {
        {"direct", {DODARARU_PATH, url, mountpoint_}},
        {"mount(8)", {"/bin/mount", "-t", "fuse", via_mount, mountpoint_}},
    };
    for (const road &r : roads) {
        SCOPED_TRACE(r.name);
        if (r.argv[0] == "/bin/mount" && _run("command -v mount.fuse3").status != 0) {
            continue;
        }
        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        pid_t command = fork();
        ASSERT_GE(command, 0);
        if (command == 0) {
            setpgid(0, 0);
            dup2(out[1], STDOUT_FILENO);
            dup2(out[1], STDERR_FILENO);
            std::vector<char *> argv;
            for (const std::string &a : r.argv) {
                argv.push_back(const_cast<char *>(a.c_str()));
            }
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        setpgid(command, command);  // either side may come first
        // The service reaches the portal: the module waits in its open.
        pollfd waiting{listener, POLLIN, 0};
        ASSERT_EQ(poll(&waiting, 1, 120000), 1) << "the service never reached the portal";
        int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(accepted, 0);
        std::vector<pid_t> module = _module_processes(url);
        EXPECT_FALSE(module.empty());
        struct stat pipe_stat;
        ASSERT_EQ(fstat(out[0], &pipe_stat), 0);
        for (pid_t pid : module) {
            if (getpgid(pid) != command) {
                EXPECT_FALSE(_holds_pipe(pid, pipe_stat.st_ino))
                    << "process " << pid << " outside the command's group holds its output";
            }
        }

        ASSERT_EQ(kill(-command, SIGKILL), 0);
        waitpid(command, nullptr, 0);
        // The open itself would take two minutes to give up.
        EXPECT_TRUE(_wait_processes_end(module, 30s)) << "the module outlived its command";
        pollfd output{out[0], POLLIN, 0};
        char buffer[4096];
        ssize_t n = 1;
        while (n > 0 && poll(&output, 1, 30000) == 1) {
            n = read(out[0], buffer, sizeof buffer);
        }
        EXPECT_EQ(n, 0) << "the command's output did not end with it";
        for (pid_t pid : _module_processes(url)) {
            kill(pid, SIGKILL);
        }
        close(out[0]);
        close(accepted);
        EXPECT_NE(_run("findmnt " + _quote(mountpoint_)).status, 0);
    }
    close(listener);
}

// ---- duduzez volumes: an image file, a request folder, an iSCSI LUN ----

constexpr uint64_t kImageBytes = 256ull << 20;

// Entries of the big folder of the workload on duduzez volumes, where every
// namespace change is a durable edit (about 20 ms each on a loaded machine):
// a sample by default, QEVFS_MOUNT_ENTRIES=1000 for the full folder.
int duduzez_entries() {
    const char *text = std::getenv("QEVFS_MOUNT_ENTRIES");
    int n = text != nullptr ? std::atoi(text) : 0;
    return n > 0 ? n : 200;
}

// The same service and module, on volumes of the "duduzez" plugin. Volumes
// are formatted as the application formats them: one open with "format",
// closed again, before the mount.
class DuduzezMount : public FuseMount {
  protected:
    void SetUp() override {
        FuseMount::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        image_ = tmp_.file("volume.img");
        ASSERT_EQ(_run("truncate -s " + std::to_string(kImageBytes) + " " + _quote(image_)).status,
                  0);
        std::string message;
        int e = format_volume("{\"image_path\":" + json_text(image_) + "}", &message);
        ASSERT_EQ(e, 0) << message << _read_file(service_log_);
    }

    static std::string json_text(const std::string &s) {
        std::string out = "\"";
        for (char c : s) {
            if (c == '"' || c == '\\') {
                out += '\\';
            }
            out += c;
        }
        return out + "\"";
    }

    // Opens a duduzez volume with "format" added to `config` (a JSON object)
    // and closes it again. 0 or the service's error code, its text in *message.
    int format_volume(std::string config, std::string *message) {
        config.insert(config.rfind('}'), ",\"format\":true");
        return qevfs_test::open_and_close_duduzez(runtime_ + "/local.qevfs.backend.sock", config,
                                                  120s, message);
    }

    // Writes a request folder "<name>.qevfs-image" holding `document`.
    std::string request_folder(const std::string &name, const std::string &document) {
        std::string folder = tmp_.file(name + ".qevfs-image");
        EXPECT_EQ(mkdir(folder.c_str(), 0700), 0);
        int fd = open((folder + "/request.json").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, document.data(), document.size()),
                  static_cast<ssize_t>(document.size()));
        close(fd);
        return folder;
    }

    // The handle the service gave the last open of `plugin`, from its log.
    std::string last_opened_handle() {
        std::string log = _read_file(service_log_);
        auto opened = log.rfind("Opened duduzez volume");
        if (opened == std::string::npos) {
            return {};
        }
        auto at = log.find("handle=", opened) + 7;
        return log.substr(at, log.find(' ', at) - at);
    }

    // Unmounts, mounts `source` again and checks the file `name` holds `text`.
    void remount_and_expect(const std::string &source, const std::string &name,
                            const std::string &text) {
        unmount();
        run_result r = mount(source);
        ASSERT_EQ(r.status, 0) << r.output << _read_file(service_log_);
        EXPECT_EQ(_read_file(at(name)), text);
    }

    std::string image_;
};

TEST_F(DuduzezMount, ImageMountShowsTypeAndSourceAndUmountCloses) {
    run_result r = mount(image_);
    ASSERT_EQ(r.status, 0) << r.output << _read_file(service_log_);
    EXPECT_EQ(_run("findmnt -n -o FSTYPE,SOURCE " + _quote(mountpoint_)).output,
              "fuse.dodararu " + image_ + "\n");
    ASSERT_EQ(_run("echo kept > " + _quote(at("f"))).status, 0);
    std::string handle = last_opened_handle();
    ASSERT_FALSE(handle.empty()) << _read_file(service_log_);
    unmount();
    EXPECT_NE(_read_file(service_log_).find("Closed volume handle=" + handle + " successfully"),
              std::string::npos)
        << _read_file(service_log_);
    // Closed means free: the same image opens again at once, with the file.
    r = mount(image_);
    ASSERT_EQ(r.status, 0) << r.output << _read_file(service_log_);
    EXPECT_EQ(_read_file(at("f")), "kept\n");
}

TEST_F(DuduzezMount, ShellToolWorkloadKeepsItsResultsAcrossAMount) {
    ASSERT_EQ(mount(image_).status, 0);
    // DuduzEZ has no hard links.
    run_result r = shell_workload(false, duduzez_entries());
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("done"), std::string::npos) << r.output;
    // The results outlive the mount, whether it ends with an unmount or with
    // its module killed outright (the image is mountable again at once).
    for (bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "mounted again after kill -9 of the module"
                            : "mounted again after an unmount");
        if (killed) {
            kill_module();
        } else {
            unmount();
        }
        r = mount(image_);
        ASSERT_EQ(r.status, 0) << r.output << _read_file(service_log_);
        EXPECT_EQ(_run("cmp " + _quote(tmp_.file("blob")) + " " + _quote(at("blob"))).status, 0);
        struct stat st;
        ASSERT_EQ(stat(at("private").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        ASSERT_EQ(stat(at("moved").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(st.st_mtim.tv_sec, 981173106);
        EXPECT_EQ(st.st_size, 3);
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(_read_file(at("over")), "new\n");
        EXPECT_EQ(_run("cmp " + _quote(tmp_.file("short")) + " " + _quote(at("copied"))).status, 0);
        EXPECT_EQ(_run("readlink " + _quote(at("link"))).output, "a/b/c/file\n");
        EXPECT_NE(access(at("link").c_str(), F_OK), 0);  // its target was moved away
        EXPECT_NE(access(at("many").c_str(), F_OK), 0);
    }
}

TEST_F(DuduzezMount, UnlinkWhileListingAndWhileReading) {
    ASSERT_EQ(mount(image_).status, 0);
    ASSERT_EQ(_run("cd " + _quote(mountpoint_) +
                   " && for i in $(seq 1000 1119); do : > a$i; : > z$i; done")
                  .status,
              0);
    std::string data(1 << 20, 'x');
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>('a' + i % 26);
    }
    {
        std::ofstream out(at("doomed"));
        out << data;
    }
    DIR *d = opendir(mountpoint_.c_str());
    ASSERT_NE(d, nullptr);
    std::multiset<std::string> names;
    int removed = 0;
    while (dirent *e = readdir(d)) {
        names.insert(e->d_name);
        if (removed < 120 && unlink(at("z" + std::to_string(1119 - removed)).c_str()) == 0) {
            ++removed;
        }
    }
    closedir(d);
    EXPECT_EQ(removed, 120);
    for (const auto &n : names) {
        EXPECT_EQ(names.count(n), 1u) << "listed twice: " << n;
    }
    for (int i = 0; i < 120; ++i) {
        EXPECT_EQ(names.count("a" + std::to_string(1000 + i)), 1u) << i;
    }
    EXPECT_EQ(_run("ls " + _quote(mountpoint_) + " | wc -l").output, "121\n");

    int fd = open(at("doomed").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<char> buffer(data.size());
    ASSERT_EQ(pread(fd, buffer.data(), 4096, 0), 4096);
    ASSERT_EQ(unlink(at("doomed").c_str()), 0);
    EXPECT_NE(access(at("doomed").c_str(), F_OK), 0);
    ssize_t n = pread(fd, buffer.data(), buffer.size(), 0);
    ASSERT_EQ(n, static_cast<ssize_t>(data.size()));
    EXPECT_EQ(std::string(buffer.data(), static_cast<size_t>(n)), data);
    close(fd);
}

TEST_F(DuduzezMount, ListingSurvivesRemovals) {
    ASSERT_EQ(mount(image_).status, 0);
    expect_listing_survives_removals(1000);
}

// Python's scandir copying every file it meets to a name beside it, as a
// simple backup loop does: the copies it makes are new entries of the folder
// being listed, and the loop still ends, with every original copied once and
// no copy copied again.
TEST_F(DuduzezMount, AListingThatCopiesWhatItMeetsEnds) {
    ASSERT_EQ(mount(image_).status, 0);
    constexpr int kFiles = 300;
    ASSERT_EQ(mkdir(at("copied").c_str(), 0755), 0) << strerror(errno);
    run_result r = _run("cd " + _quote(at("copied")) + " && for i in $(seq 1000 " +
                        std::to_string(999 + kFiles) + "); do echo $i > f$i; done");
    ASSERT_EQ(r.status, 0) << r.output;
    r = _run(
        "python3 -c 'import os, shutil, sys\n"
        "limit = 3 * int(sys.argv[2])\n"
        "copies = 0\n"
        "for e in os.scandir(sys.argv[1]):\n"
        "    if copies == limit:\n"
        "        sys.exit(\"no end after %d copies\" % copies)\n"
        "    shutil.copy(e.path, e.path + \".orig\")\n"
        "    copies += 1\n"
        "print(copies)' " +
        _quote(at("copied")) + " " + std::to_string(kFiles));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, std::to_string(kFiles) + "\n");
    EXPECT_EQ(_run("ls " + _quote(at("copied")) + " | grep -c '\\.orig\\.orig$'").output, "0\n");
    EXPECT_EQ(_run("ls " + _quote(at("copied")) + " | wc -l").output,
              std::to_string(2 * kFiles) + "\n");
    for (int i = 1000; i < 1000 + kFiles; ++i) {
        const std::string name = "copied/f" + std::to_string(i);
        ASSERT_EQ(_read_file(at(name + ".orig")), std::to_string(i) + "\n") << name;
    }
}

// As on a host folder, and a walk with more listings open at once than the
// volume keeps (8 here).
TEST_F(DuduzezMount, ListingsHoldTheirOwnEntriesWhateverElseLists) {
    ASSERT_EQ(mount(image_).status, 0);
    {
        SCOPED_TRACE("a copy loop beside a lister");
        expect_copy_loop_beside_a_lister(60, 24, 2);
    }
    {
        SCOPED_TRACE("a walk 10 folders deep");
        expect_deep_walk_copies_each_file_once(10, 12);
    }
    {
        SCOPED_TRACE("10 folders listed in turn");
        expect_folders_listed_in_turn(10, 20);
    }
}

TEST_F(DuduzezMount, LinksHaveTheirTargetsLengthAndArchiveWhole) {
    ASSERT_EQ(mount(image_).status, 0);
    expect_links_have_their_targets_length();
}

TEST_F(DuduzezMount, ReaderOutlivesWriterAndName) {
    ASSERT_EQ(mount(image_).status, 0);
    expect_reader_outlives_writer_and_name();
}

TEST_F(DuduzezMount, UnnamedOpenFileWorks) {
    ASSERT_EQ(mount(image_).status, 0);
    expect_unnamed_open_file_works();
}

TEST_F(DuduzezMount, ADescriptorKeepsItsFileAfterTheNameIsReused) {
    ASSERT_EQ(mount(image_).status, 0);
    expect_descriptor_keeps_its_object();
}

TEST_F(DuduzezMount, TimesSetApartReadBackApart) {
    ASSERT_EQ(mount(image_).status, 0);
    expect_times_set_apart();
    unmount();
    ASSERT_EQ(mount(image_).status, 0);
    struct stat st;
    ASSERT_EQ(stat(at("t").c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, 1012709106);
    EXPECT_EQ(st.st_mtim.tv_sec, 981173106);
}

// Times as ordinary tools see them: a fresh volume's root carries the
// format's time and the service's owner; a folder's modify time moves when an
// entry is created in it, removed from it or moved into or out of it; a time
// set with a fraction keeps it, a whole second reads .000000000; and all of
// it is there after a remount.
TEST_F(DuduzezMount, FolderTimesAndFractionsOfSecondsKeepAcrossAMount) {
    ASSERT_EQ(mount(image_).status, 0);
    const std::string m = _quote(mountpoint_);
    const std::string script =
        "set -eu\ntrap 'echo \"failed at line $LINENO: $BASH_COMMAND\"' ERR\n"
        "export TZ=UTC\nM=" +
        m + R"SH(
test "$(stat -c %u:%g "$M")" = "$(id -u):$(id -g)"
test "$(stat -c %Y "$M")" -gt 1000000000
old() { touch -d '2001-02-03 04:05:06 UTC' "$@"; }
moved() { for f in "$@"; do test "$(stat -c %Y "$f")" -gt 981173106; done; }
kept() { for f in "$@"; do test "$(stat -c %Y "$f")" = 981173106; done; }
mkdir "$M/dir" "$M/other"
old "$M/dir" "$M/other" "$M"
touch "$M/dir/file"; moved "$M/dir"; kept "$M/other" "$M"
old "$M/dir"; mkdir "$M/dir/sub"; moved "$M/dir"
old "$M/dir"; ln -s file "$M/dir/link"; moved "$M/dir"
old "$M/dir"; rm "$M/dir/link"; moved "$M/dir"
old "$M/dir"; rmdir "$M/dir/sub"; moved "$M/dir"
old "$M/dir"; mv "$M/dir/file" "$M/dir/renamed"; moved "$M/dir"; kept "$M/other"
old "$M/dir"; mv "$M/dir/renamed" "$M/other/file"; moved "$M/dir" "$M/other"; kept "$M"
old "$M/other" "$M"; mv "$M/other/file" "$M/top"; moved "$M/other" "$M"
touch -d '2001-02-03 04:05:06.123456789' "$M/fraction"
test "$(stat -c %y "$M/fraction")" = "2001-02-03 04:05:06.123456789 +0000"
touch -d '2001-02-03 04:05:07' "$M/fraction"
test "$(stat -c %y "$M/fraction")" = "2001-02-03 04:05:07.000000000 +0000"
touch -m -d '2002-02-03 04:05:06.5' "$M/fraction"
test "$(stat -c %y "$M/fraction")" = "2002-02-03 04:05:06.500000000 +0000"
test "$(stat -c %x "$M/fraction")" = "2001-02-03 04:05:07.000000000 +0000"
stat -c '%n %y' "$M" "$M/dir" "$M/other" "$M/fraction"
)SH";
    run_result r = _run("bash -c " + _quote(script));
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string seen = r.output;
    unmount();
    ASSERT_EQ(mount(image_).status, 0);
    r = _run("TZ=UTC stat -c '%n %y' " + m + " " + _quote(at("dir")) + " " + _quote(at("other")) +
             " " + _quote(at("fraction")));
    EXPECT_EQ(r.output, seen);
}

// A sync (fsync) of an overwritten file makes its new modify time durable
// while the file is still open: with the service killed right after it, the
// time is there when the volume is mounted again.
TEST_F(DuduzezMount, SyncedTimesOfAFileStillOpenSurviveAKilledService) {
    ASSERT_EQ(mount(image_).status, 0);
    setenv("SERVICE_PID", std::to_string(service_).c_str(), 1);
    const std::string script =
        "set -eu\ntrap 'echo \"failed at line $LINENO: $BASH_COMMAND\"' ERR\n"
        "M=" +
        _quote(mountpoint_) + R"SH(
printf 'original text\n' > "$M/f"
touch -d '2001-02-03 04:05:06 UTC' "$M/f"
exec 5<> "$M/f"
printf 'CHANGED' >&5
sync "$M/f"
stat -c %Y "$M/f"
kill -9 "$SERVICE_PID"
)SH";
    run_result r = _run("bash -c " + _quote(script));
    unsetenv("SERVICE_PID");
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_EQ(waitpid(service_, nullptr, 0), service_);
    service_ = -1;
    const long long synced = std::atoll(r.output.c_str());
    EXPECT_GT(synced, 981173106) << r.output;
    start_service();
    // The module opens the volume again on its next request.
    EXPECT_EQ(_run("ls " + _quote(mountpoint_)).status, 0) << _read_file(service_log_);
    unmount();
    ASSERT_EQ(mount(image_).status, 0);
    EXPECT_EQ(_read_file(at("f")), "CHANGEDl text\n");
    struct stat st;
    ASSERT_EQ(stat(at("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, synced) << "the synced modify time was lost";
}

TEST_F(DuduzezMount, FioVerifiesWhatItWrote) {
    if (_run("command -v fio").status != 0) {
        GTEST_SKIP() << "fio is not installed";
    }
    ASSERT_EQ(mount(image_).status, 0);
    const auto here = _folder_stamps(".");
    run_result r =
        fio("--size=24m --bsrange=4k-1m --rw=randwrite --ioengine=psync"
            " --verify=crc32c --verify_fatal=1 --do_verify=1 --numjobs=2"
            " --group_reporting --output-format=terse");
    EXPECT_EQ(r.status, 0) << r.output;
    // Read back once more from a fresh mount: what fio checked was stored.
    unmount();
    ASSERT_EQ(mount(image_).status, 0);
    r =
        fio("--size=24m --bsrange=4k-1m --rw=randwrite --ioengine=psync --verify=crc32c"
            " --verify_fatal=1 --verify_only --numjobs=2 --group_reporting"
            " --output-format=terse");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(_folder_stamps("."), here) << "fio wrote into the test's working folder";
}

TEST_F(DuduzezMount, ServiceKilledAndRestartedReopensOnTheNextOperation) {
    ASSERT_EQ(mount(image_).status, 0);
    ASSERT_EQ(_run("echo before > " + _quote(at("f")) + " && sync " + _quote(at("f"))).status, 0);
    stop_service(SIGKILL);
    start_service();
    run_result r = _run("cat " + _quote(at("f")) + " && echo after > " + _quote(at("g")) +
                        " && ls " + _quote(mountpoint_));
    EXPECT_EQ(r.status, 0) << r.output << _read_file(service_log_);
    EXPECT_EQ(_read_file(at("f")), "before\n");
    remount_and_expect(image_, "g", "after\n");
}

TEST_F(DuduzezMount, RequestFolderFormatsAndMounts) {
    // A fresh image through a request folder, formatted by its request.
    std::string other = tmp_.file("other.img");
    ASSERT_EQ(_run("truncate -s " + std::to_string(kImageBytes) + " " + _quote(other)).status, 0);
    std::string formatting =
        request_folder("qevfs-format", "{\"image_path\":" + json_text(other) + ",\"format\":true}");
    run_result r = mount(formatting);
    ASSERT_EQ(r.status, 0) << r.output << _read_file(service_log_);
    EXPECT_EQ(_run("findmnt -n -o FSTYPE,SOURCE " + _quote(mountpoint_)).output,
              "fuse.dodararu " + formatting + "\n");
    ASSERT_EQ(_run("echo requested > " + _quote(at("r"))).status, 0);
    // Mounted again through a request without "format": the file is there.
    std::string plain = request_folder("qevfs-plain", "{\"image_path\":" + json_text(other) + "}");
    remount_and_expect(plain, "r", "requested\n");
}

TEST_F(DuduzezMount, FailedOpenFailsTheMount) {
    // An image that was never formatted: no repository, nothing mounted.
    std::string blank = tmp_.file("blank.img");
    ASSERT_EQ(_run("truncate -s " + std::to_string(kImageBytes) + " " + _quote(blank)).status, 0);
    run_result r = mount(blank);
    EXPECT_NE(r.status, 0) << r.output;
    // The caller shows this output as the reason: the one failure line, no log.
    EXPECT_EQ(r.output.rfind(std::string(DODARARU_PATH) + ": cannot open " + blank + ": ", 0), 0u)
        << r.output;
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
    // It ends with the errno, which the application turns into its sentence.
    EXPECT_NE(r.output.find(" (errno "), std::string::npos) << r.output;
    EXPECT_NE(_run("findmnt " + _quote(mountpoint_)).status, 0);
    // The formatted image is open elsewhere: a second open is refused.
    ASSERT_EQ(mount(image_).status, 0);
    std::string second = tmp_.file("mnt2");
    mkdir(second.c_str(), 0755);
    r = _run(std::string(DODARARU_PATH) + " " + _quote(image_) + " " + _quote(second));
    if (r.status == 0) {
        _run("umount " + _quote(second));
    }
    EXPECT_NE(r.status, 0) << r.output;
}

// The service and the module run as an ordinary user ("nobody"), from copies
// of the programs in a folder of theirs right below /tmp (the build tree may
// lie below one only root may enter, and the service reads request files only
// in folders of its user below /tmp), with their runtime, data and home
// folders and their sanitizer reports there too. Their service serves only
// them, so they format their volumes themselves; their module mounts without
// allow_other, so only they reach the mount and the tools run as them.
class DuduzezMountAsUser : public DuduzezMount {
  protected:
    void SetUp() override {
        DuduzezMount::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        if (_run("command -v setpriv && command -v fusermount3").status != 0) {
            GTEST_SKIP() << "needs setpriv and fusermount3";
        }
        stop_service();
        user_home_ = user_.file("home");
        runtime_ = user_.file("run");
        mountpoint_ = user_.file("mnt");
        service_program_ = user_.file("qevfs-backend");
        module_ = user_.file("dodararu");
        for (const std::string &folder : {user_home_, runtime_, mountpoint_}) {
            ASSERT_EQ(mkdir(folder.c_str(), 0700), 0) << folder;
        }
        for (const auto &[from, to] :
             {std::pair{QEVFS_BACKEND_PATH, service_program_}, std::pair{DODARARU_PATH, module_}}) {
            ASSERT_TRUE(std::filesystem::copy_file(from, to));
            ASSERT_EQ(chmod(to.c_str(), 0755), 0);
        }
        give(user_.path());
        // An ordinary user's module opens /dev/fuse, may not mount, and has
        // the setuid fusermount3 mount for it, which opens /dev/fuse as that
        // user too. Where /dev/fuse is root's alone no user may mount: the
        // module alone, still the user's, gets what opening it and mounting
        // take, while the service and the tools stay the plain user.
        if (_run(as_user("test -r /dev/fuse -a -w /dev/fuse")).status != 0) {
            module_privileges_ =
                "--inh-caps=+dac_override,+sys_admin "
                "--ambient-caps=+dac_override,+sys_admin";
        }
        setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        sanitizer_log_ = user_.file("sanitizer");
        for (const auto &[name, old] : saved_options_) {
            setenv(name.c_str(),
                   ((old.empty() ? "" : old + ":") + "log_path=" + sanitizer_log_).c_str(), 1);
        }
        start_service();
    }

    // Hands what root made to the programs' user.
    static void give(const std::string &path) {
        ASSERT_EQ(_run("chown -R nobody:nogroup " + _quote(path)).status, 0) << path;
    }

    qevfs_test::TempDir user_{"/tmp"};
};

// What the user makes on a volume they formatted is theirs, so they go on
// working with it: a file created, appended to, touched with and without a
// time, its mode changed; a folder with a file, a folder and a link made in
// it; all of it shown with their ids, and still so on the next mount.
TEST_F(DuduzezMountAsUser, WhatTheUserMakesIsTheirsAndStaysTheirs) {
    const std::string image = user_.file("volume.img");
    ASSERT_EQ(
        _run(as_user("truncate -s " + std::to_string(kImageBytes) + " " + _quote(image))).status,
        0);
    const std::string formatting = user_.file("format.qevfs-image");
    const std::string request = "{\"image_path\":" + json_text(image) + ",\"format\":true}";
    ASSERT_EQ(_run(as_user("sh -c " +
                           _quote("mkdir -m 700 " + _quote(formatting) + " && printf %s " +
                                  _quote(request) + " > " + _quote(formatting + "/request.json"))))
                  .status,
              0);
    run_result r = mount(formatting);
    ASSERT_EQ(r.status, 0) << r.output << _read_file(service_log_);
    // A user's mount is nosuid and nodev like root's.
    const std::set<std::string> options = _mount_options(mountpoint_);
    EXPECT_TRUE(options.count("nosuid") == 1 && options.count("nodev") == 1)
        << _run("findmnt -n -o OPTIONS " + _quote(mountpoint_)).output;
    const std::string owners = "M=" + _quote(mountpoint_) + R"SH(
ME="$(id -u):$(id -g)"
test "$ME" != 0:0
for e in "" f d d/g d/sub d/l; do test "$(stat -c %u:%g "$M/$e")" = "$ME"; done
test "$(stat -c %a "$M/f")" = 600
test "$(cat "$M/d/l")" = "$(printf 'one\ntwo')"
echo done
)SH";
    const std::string work = "M=" + _quote(mountpoint_) + R"SH(
echo one > "$M/f"
echo two >> "$M/f"
touch "$M/f"
touch -d '2001-02-03 04:05:06 UTC' "$M/f"
test "$(stat -c %Y "$M/f")" = 981173106
chmod 600 "$M/f"
mkdir "$M/d"
echo in > "$M/d/g"
echo more >> "$M/d/g"
mkdir "$M/d/sub"
ln -s ../f "$M/d/l"
)SH";
    const std::string trap = "set -eu\ntrap 'echo \"failed at line $LINENO: $BASH_COMMAND\"' ERR\n";
    r = _run(as_user("bash -c " + _quote(trap + work + owners)));
    EXPECT_EQ(r.output, "done\n") << _read_file(service_log_);
    unmount();
    r = mount(image);
    ASSERT_EQ(r.status, 0) << r.output << _read_file(service_log_);
    r = _run(as_user("bash -c " + _quote(trap + owners)));
    EXPECT_EQ(r.output, "done\n");
}

TEST_F(DuduzezMount, ISCSIUrlOnTgtd) {
    qevfs_test::Tgtd tgtd;
    qevfs_test::TgtdOptions options;
    options.lun_size = kImageBytes;
    options.with_chap_target = false;
    ASSERT_EQ(tgtd.start(options), 0) << tgtd.error();
    const std::string target = tgtd.target_name(qevfs_test::Tgtd::kOpenTid);
    const std::string initiator = "iqn.2026-12.test.qevfs:mount";
    std::string message;
    ASSERT_EQ(format_volume("{\"block_type\":\"iscsi\",\"initiator_name\":" + json_text(initiator) +
                                ",\"target_name\":" + json_text(target) +
                                ",\"target_address\":\"127.0.0.1\",\"target_port\":" +
                                std::to_string(tgtd.port()) + ",\"lun\":1}",
                            &message),
              0)
        << message;
    const std::string url =
        "qevfs-iscsi://127.0.0.1?initiator_name=" + initiator + "&target_name=" + target +
        "&target_address=127.0.0.1&target_port=" + std::to_string(tgtd.port()) + "&lun=1";
    run_result r = _run("mount -t fuse " + _quote(std::string(DODARARU_PATH) + "#" + url) + " " +
                        _quote(mountpoint_));
    mounted_ = r.status == 0;
    mounted_source_ = url;
    ASSERT_EQ(r.status, 0) << r.output << _read_file(service_log_);
    EXPECT_EQ(_run("findmnt -n -o FSTYPE " + _quote(mountpoint_)).output, "fuse.dodararu\n");
    ASSERT_EQ(_run("head -c 2000000 /dev/urandom > " + _quote(tmp_.file("lun-blob")) + " && cp " +
                   _quote(tmp_.file("lun-blob")) + " " + _quote(at("blob")))
                  .status,
              0);
    unmount();
    r = mount(url);
    ASSERT_EQ(r.status, 0) << r.output << _read_file(service_log_);
    EXPECT_EQ(_run("cmp " + _quote(tmp_.file("lun-blob")) + " " + _quote(at("blob"))).status, 0);
    unmount();
}

}  // namespace
