/*
 * Runs a private tgtd iSCSI daemon for tests and drives it with tgtadm. start_empty picks a random
 * free port and names the control socket after it. It then forks the daemon with its output going
 * to a log, and waits until the daemon owns the listening socket and also answers tgtadm on that
 * port. start then adds the open target and, if asked, the CHAP target. Every target that was
 * added is kept in targets_, so restart can kill the daemon and build each one again on the same
 * port and control index. Failures go through fail(), which stores a message in error_ and returns
 * the error number.
 */
#include "support/tgtd_harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

extern char **environ;

namespace qevfs_test {
namespace {

constexpr const char *kTgtdPath = "/usr/sbin/tgtd";
constexpr const char *kTgtadmPath = "/usr/sbin/tgtadm";
constexpr const char *kControlDir = "/var/run/tgtd";
// Ports below the kernel's ephemeral range: an initiator's outgoing connection
// can then never sit on our portal port while the daemon is down for a restart.
constexpr int kFirstPort = 20000;
// Ports are drawn from 20000 to 31999: rng() % 12000 plus 20000, so a draw of 7345 gives port
// 27345.
constexpr int kPortSpan = 12000;
constexpr int kStartAttempts = 8;
constexpr int kListenWaitMs = 10000;

void sleep_ms(long ms) {
    // Splits the milliseconds; for example, 1500 becomes {1, 500000000}. After a signal, nanosleep
    // leaves the remaining time in ts, so the loop sleeps only the rest.
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

uint64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The monotonic clock keeps deadlines steady when the wall clock changes.
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// True when a listener could bind 127.0.0.1:port right now (connections of an
// earlier daemon in TIME_WAIT do not count: tgtd binds with SO_REUSEADDR).
bool port_looks_free(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    int one = 1;
    // Sets the same option the daemon uses, so old connections left by an earlier daemon do not
    // make the port look taken. This only tests a bind: the socket closes at once, another process
    // can still take the port, and wait_listening catches that case.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// Inode of the socket listening on 127.0.0.1:port (or 0.0.0.0:port), 0 if none.
unsigned long listening_inode(uint16_t port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // header
    char want_lo[16];
    char want_any[16];
    // The port is written as four upper-case hex digits; port 20000 becomes "4E20".
    std::snprintf(want_lo, sizeof want_lo, "0100007F:%04X", port);
    std::snprintf(want_any, sizeof want_any, "00000000:%04X", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retrans, uid, timeout, inode;
        // The fields are separated by whitespace, and the inode is the tenth one.
        fields >> slot >> local >> remote >> state >> queues >> timer >> retrans >> uid >>
            timeout >> inode;
        if (state == "0A" && (local == want_lo || local == want_any)) {
            // The first matching line is the one used.
            return std::stoul(inode);
        }
    }
    return 0;
}

// Compares the link text of each descriptor in /proc/<pid>/fd with "socket:[<inode>]". It answers
// false when the folder cannot be opened, for example because the process is gone.
bool process_owns_socket(pid_t pid, unsigned long inode) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        return false;
    }
    std::string want = "socket:[" + std::to_string(inode) + "]";
    bool found = false;
    while (dirent *entry = readdir(d)) {
        char link[64];
        std::string path = dir + "/" + entry->d_name;
        // readlink does not add a NUL, so one is added here. The "." and ".." entries fail
        // readlink and are skipped.
        ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
        if (n > 0) {
            link[n] = '\0';
            if (want == link) {
                found = true;
                break;
            }
        }
    }
    closedir(d);
    return found;
}

std::string file_tail(const std::string &path, size_t bytes) {
    std::ifstream in(path, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reads the whole file and keeps at most the last `bytes` bytes.
    return all.size() > bytes ? all.substr(all.size() - bytes) : all;
}

}  // namespace

Tgtd::Tgtd() = default;

Tgtd::~Tgtd() {
    kill_daemon();
}

int Tgtd::fail(int error, const std::string &why) {
    error_ = why;
    // tool_error_ is cleared once it has been used, so a later failure does not repeat an old
    // tgtadm error.
    if (!tool_error_.empty()) {
        error_ += " [" + tool_error_ + "]";
        tool_error_.clear();
    }
    if (!log_path_.empty()) {
        // Adds the last 2000 bytes of the daemon's log to the message.
        error_ += "\n--- tgtd log tail ---\n" + file_tail(log_path_, 2000);
    }
    return error;
}

std::string Tgtd::portal() const {
    return "127.0.0.1:" + std::to_string(port_);
}

std::string Tgtd::target_name(uint32_t tid) const {
    for (const auto &t : targets_) {
        if (t.tid == tid) {
            return t.name;
        }
    }
    // Answers an empty name for a tid that was never added.
    return {};
}

std::string Tgtd::lun_path(uint32_t tid, uint32_t lun) const {
    // For example, tid 1 and LUN 1 give "<dir>/tid1-lun1.img". Before the first start there is no
    // dir_, and the path is empty.
    return dir_ ? dir_->file("tid" + std::to_string(tid) + "-lun" + std::to_string(lun) + ".img")
                : std::string();
}

std::string Tgtd::url(uint32_t tid, uint32_t lun) const {
    return "iscsi://" + portal() + "/" + target_name(tid) + "/" + std::to_string(lun);
}

void Tgtd::remove_control_files() const {
    // A negative index means that no control socket was ever chosen.
    if (control_index_ < 0) {
        return;
    }
    std::string base = std::string(kControlDir) + "/socket." + std::to_string(control_index_);
    // Removes the socket and its lock file, so the next daemon using the same index can create
    // them again.
    unlink(base.c_str());
    unlink((base + ".lock").c_str());
}

int Tgtd::spawn_daemon() {
    std::string control = std::to_string(control_index_);
    std::string portal_arg = "portal=" + portal();
    // Runs the daemon in the foreground with -f, so pid_ is the daemon itself and kill and waitpid
    // reach it.
    std::vector<char *> argv = {const_cast<char *>(kTgtdPath),
                                const_cast<char *>("-f"),
                                const_cast<char *>("-C"),
                                control.data(),
                                const_cast<char *>("--iscsi"),
                                portal_arg.data(),
                                nullptr};
    int log_fd = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log_fd < 0) {
        return fail(errno, "cannot open " + log_path_);
    }
    // The parent's pid is read before fork, so the child can tell whether its parent has already
    // gone.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        close(log_fd);
        return fail(e, "fork failed");
    }
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) {
            _exit(127);
        }
        setpgid(0, 0);
        int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd >= 0) {
            dup2(null_fd, 0);
        }
        // log_fd is close-on-exec, but the copies made by dup2 are not, so stdout and stderr still
        // reach the log after exec.
        dup2(log_fd, 1);
        dup2(log_fd, 2);
        execv(kTgtdPath, argv.data());
        // Exit status 127 means exec failed; wait_listening sees the exit and reports it.
        _exit(127);
    }
    close(log_fd);
    pid_ = pid;
    return 0;
}

int Tgtd::wait_listening() {
    // Every 10 ms this checks three things: whether the daemon has exited, whether the listening
    // inode on port_ belongs to pid_, and whether tgtadm on our control index lists the port. The
    // third check shows that the index reaches this daemon and not another one.
    uint64_t deadline = now_ms() + kListenWaitMs;
    while (now_ms() < deadline) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // The child has been reaped, so pid_ is cleared; status is the raw waitpid value.
            pid_ = -1;
            return fail(ECHILD, "tgtd exited during start-up (status " + std::to_string(status) +
                                    ") on " + portal());
        }
        unsigned long inode = listening_inode(port_);
        if (inode != 0 && process_owns_socket(pid_, inode)) {
            // The portal is ours; make sure the control index is too.
            std::string out;
            if (tgtadm({"--mode", "portal", "--op", "show"}, &out) == 0 &&
                out.find(":" + std::to_string(port_)) != std::string::npos) {
                return 0;
            }
        }
        sleep_ms(10);
    }
    return fail(ETIMEDOUT, "tgtd did not start listening on " + portal());
}

int Tgtd::start_empty() {
    if (pid_ > 0) {
        return fail(EALREADY, "tgtd already running");
    }
    if (!dir_) {
        dir_ = std::make_unique<TempDir>();
        log_path_ = dir_->file("tgtd.log");
    }
    std::random_device rd;
    // Mixing in the pid makes parallel test processes likely to draw different ports.
    std::mt19937 rng(rd() ^ static_cast<unsigned>(getpid()));
    int last = EADDRINUSE;
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        port_ = static_cast<uint16_t>(kFirstPort + rng() % kPortSpan);
        if (!port_looks_free(port_)) {
            // A busy port uses up an attempt without starting a daemon.
            continue;
        }
        // The control socket is named after the port: both are ours together.
        control_index_ = port_;
        if (int e = spawn_daemon(); e != 0) {
            // A spawn failure ends the start at once, without trying other ports.
            return e;
        }
        last = wait_listening();
        if (last == 0) {
            return 0;
        }
        // Another process got the port or the index first: try another pair.
        kill_daemon();
        control_index_ = -1;
    }
    // last stays EADDRINUSE when every drawn port looked busy; the message includes the previous
    // error_.
    return fail(last, "could not start tgtd after several attempts: " + error_);
}

int Tgtd::start(const TgtdOptions &options) {
    options_ = options;
    if (int e = start_empty(); e != 0) {
        return e;
    }
    // Target names include the port, so daemons started by parallel runs get distinct names.
    std::string base = "iqn.2026-12.test.qevfs:p" + std::to_string(port_);
    TgtdTarget open_target;
    open_target.tid = kOpenTid;
    open_target.name = base + "-open";
    // The open target has one writable LUN, number 1.
    open_target.luns.push_back({1, options.lun_size, options.block_size, false});
    if (int e = add_target(open_target); e != 0) {
        return e;
    }
    if (options.with_chap_target) {
        TgtdTarget chap_target;
        chap_target.tid = kChapTid;
        chap_target.name = base + "-chap";
        chap_target.luns.push_back({1, options.lun_size, options.block_size, false});
        chap_target.chap_user = options.chap_user;
        chap_target.chap_secret = options.chap_secret;
        if (int e = add_target(chap_target); e != 0) {
            return e;
        }
    }
    return 0;
}

// Steps run in order: create the target, add its LUNs, bind it to all initiators, set up CHAP,
// then set the NOP interval. add_target and restart both use this.
int Tgtd::create_target(const TgtdTarget &t) {
    std::string tid = std::to_string(t.tid);
    if (tgtadm({"--mode", "target", "--op", "new", "--tid", tid, "--targetname", t.name}) != 0) {
        return fail(EIO, "tgtadm could not create target " + t.name);
    }
    for (const auto &lun : t.luns) {
        std::string path = lun_path(t.tid, lun.lun);
        // An existing image is kept, so its data survives a restart; only a missing one is created
        // sparse. make_sparse_file throws on failure.
        if (access(path.c_str(), F_OK) != 0) {
            make_sparse_file(path, lun.size_bytes);
        }
        if (tgtadm({"--mode", "logicalunit", "--op", "new", "--tid", tid, "--lun",
                    std::to_string(lun.lun), "--backing-store", path, "--blocksize",
                    std::to_string(lun.block_size)}) != 0) {
            return fail(EIO, "tgtadm could not add LUN " + std::to_string(lun.lun));
        }
        if (lun.read_only &&
            tgtadm({"--mode", "logicalunit", "--op", "update", "--tid", tid, "--lun",
                    std::to_string(lun.lun), "--params", "readonly=1"}) != 0) {
            return fail(EIO, "tgtadm could not make LUN read-only");
        }
    }
    if (tgtadm({"--mode", "target", "--op", "bind", "--tid", tid, "--initiator-address", "ALL"}) !=
        0) {
        return fail(EIO, "tgtadm could not bind target " + t.name);
    }
    if (!t.chap_user.empty()) {
        // Accounts are global to the daemon: create each user once.
        std::string accounts;
        // The account listing is searched for the user name as a substring.
        tgtadm({"--mode", "account", "--op", "show"}, &accounts);
        if (accounts.find(t.chap_user) == std::string::npos &&
            tgtadm({"--mode", "account", "--op", "new", "--user", t.chap_user, "--password",
                    t.chap_secret}) != 0) {
            return fail(EIO, "tgtadm could not create account " + t.chap_user);
        }
        if (tgtadm({"--mode", "account", "--op", "bind", "--tid", tid, "--user", t.chap_user}) !=
            0) {
            return fail(EIO, "tgtadm could not bind account " + t.chap_user);
        }
    }
    if (t.nop_interval != 0 && set_nop_interval(t.tid, t.nop_interval) != 0) {
        // set_nop_interval has already filled error_, so only the code is returned here.
        return EIO;
    }
    return 0;
}

int Tgtd::add_target(const TgtdTarget &target) {
    if (pid_ <= 0) {
        return fail(ESRCH, "tgtd is not running");
    }
    // The target joins targets_ only after it was created, so restart rebuilds only targets that
    // were added successfully.
    if (int e = create_target(target); e != 0) {
        return e;
    }
    targets_.push_back(target);
    return 0;
}

int Tgtd::kill_daemon() {
    if (pid_ <= 0) {
        return 0;
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    remove_control_files();
    return 0;
}

int Tgtd::pause_daemon() {
    // SIGSTOP freezes the daemon but leaves its sockets open; SIGCONT lets it run again.
    return pid_ > 0 && ::kill(pid_, SIGSTOP) == 0 ? 0 : fail(ESRCH, "tgtd is not running");
}

int Tgtd::resume_daemon() {
    return pid_ > 0 && ::kill(pid_, SIGCONT) == 0 ? 0 : fail(ESRCH, "tgtd is not running");
}

int Tgtd::restart() {
    kill_daemon();
    // port_ and control_index_ are kept, so portals and URLs stay valid across the restart.
    if (control_index_ < 0) {
        return fail(ESRCH, "tgtd was never started");
    }
    // The portal port may be held for a moment by the old daemon's sockets.
    int e = ETIMEDOUT;
    // Up to 50 rounds with 100 ms pauses. e starts as ETIMEDOUT, so a port that never frees up
    // ends with ETIMEDOUT.
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (!port_looks_free(port_)) {
            sleep_ms(100);
            continue;
        }
        if ((e = spawn_daemon()) != 0) {
            return e;
        }
        if ((e = wait_listening()) == 0) {
            break;
        }
        kill_daemon();
        sleep_ms(100);
    }
    if (e != 0) {
        return fail(e, "tgtd did not come back on " + portal() + ": " + error_);
    }
    // Each target is built again from targets_; existing images are reused and NOP intervals are
    // set again.
    for (const auto &t : targets_) {
        if ((e = create_target(t)) != 0) {
            return e;
        }
    }
    return 0;
}

std::vector<uint32_t> Tgtd::sessions(uint32_t tid) {
    std::vector<uint32_t> ids;
    std::string out;
    // A failed tgtadm call gives an empty list.
    if (tgtadm({"--mode", "conn", "--op", "show", "--tid", std::to_string(tid)}, &out) != 0) {
        return ids;
    }
    std::istringstream in(out);
    std::string word;
    while (in >> word) {
        // Each number that follows a "Session:" word is taken as a session id.
        if (word == "Session:") {
            uint32_t sid = 0;
            if (in >> sid) {
                ids.push_back(sid);
            }
        }
    }
    return ids;
}

int Tgtd::drop_connections(uint32_t tid) {
    // Answers how many sessions were dropped, or a negative error on failure. Only connection 0 of
    // each session is deleted.
    int dropped = 0;
    for (uint32_t sid : sessions(tid)) {
        if (tgtadm({"--mode", "conn", "--op", "delete", "--tid", std::to_string(tid), "--sid",
                    std::to_string(sid), "--cid", "0"}) != 0) {
            return -fail(EIO, "tgtadm could not drop session " + std::to_string(sid));
        }
        ++dropped;
    }
    return dropped;
}

int Tgtd::set_nop_interval(uint32_t tid, uint32_t seconds) {
    for (auto &t : targets_) {
        if (t.tid == tid) {
            // The interval is recorded before tgtadm runs, so a later restart applies it again
            // even if this update fails.
            t.nop_interval = seconds;
        }
    }
    if (tgtadm({"--mode", "target", "--op", "update", "--tid", std::to_string(tid), "--name",
                "nop_interval", "--value", std::to_string(seconds)}) != 0) {
        return fail(EIO, "tgtadm could not set nop_interval");
    }
    return 0;
}

// Answers the program's exit status, or -1 for empty argv, a pipe failure, a spawn failure or an
// end by signal. Its stdout and stderr share one pipe, and the text is stored in *out even when
// the spawn fails.
int run_program(const std::vector<std::string> &argv_in, std::string *out) {
    if (argv_in.empty()) {
        return -1;
    }
    std::vector<std::string> all = argv_in;
    std::vector<char *> argv;
    for (auto &a : all) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    pid_t pid = -1;
    // posix_spawnp searches PATH only when argv[0] has no slash; tgtadm is given as an absolute
    // path.
    int e = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end, so read hits end of file once the child and its copies of
    // the pipe are gone.
    close(pipe_fds[1]);
    std::string text;
    if (e == 0) {
        char buf[4096];
        ssize_t n;
        // Reads until end of file and retries after EINTR; any other read error stops the loop.
        while ((n = read(pipe_fds[0], buf, sizeof buf)) != 0) {
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                break;
            }
            text.append(buf, static_cast<size_t>(n));
        }
    }
    close(pipe_fds[0]);
    if (out != nullptr) {
        *out = text;
    }
    if (e != 0) {
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Tgtd::tgtadm(const std::vector<std::string> &args, std::string *out) {
    // Every call goes to this harness's control index with the iscsi driver set in front of the
    // caller's arguments.
    std::vector<std::string> all = {kTgtadmPath, "-C", std::to_string(control_index_), "--lld",
                                    "iscsi"};
    all.insert(all.end(), args.begin(), args.end());
    std::string text;
    int rc = run_program(all, &text);
    if (out != nullptr) {
        *out = text;
    }
    if (rc != 0) {
        // On failure, the command and its output are stored in tool_error_; the next fail() adds
        // them to error_ and clears them.
        tool_error_ = "tgtadm";
        for (const auto &a : args) {
            tool_error_ += " " + a;
        }
        tool_error_ += " -> " + std::to_string(rc) + ": " + text;
    }
    return rc;
}

}  // namespace qevfs_test
