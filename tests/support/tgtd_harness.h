// A private iSCSI target for tests: one tgtd process per harness, on loopback,
// with its own portal port and its own control index, so that test programs run
// in parallel never see each other's targets.
//
// The harness owns the daemon (killed by pid, never by name), its backing files
// (sparse, in a temporary folder) and the daemon's control socket files. All of
// its configuration lives in the daemon's memory; restart() replays it.
//
// Threading: call the harness from one thread at a time. The daemon is tied to
// the thread that started it (it is killed when that thread ends, so a crashed
// test leaves no daemon behind): start and restart from a thread that outlives
// the harness, normally the test's main thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qevfs_test {

// Runs a program (looked up on PATH) with stdin from /dev/null and returns its
// exit status (-1 when it could not run or was killed); stdout and stderr
// together in *out when given.
int run_program(const std::vector<std::string> &argv, std::string *out = nullptr);

struct TgtdLun {
    uint32_t lun = 1;  // LUN 0 is the target's controller
    uint64_t size_bytes = 64ull << 20;
    uint32_t block_size = 512;
    bool read_only = false;
};

struct TgtdTarget {
    uint32_t tid = 0;
    std::string name;  // iSCSI name
    std::vector<TgtdLun> luns;
    // One-way CHAP: the initiator must log in with this account when set.
    std::string chap_user;
    std::string chap_secret;
    // Seconds between the target's NOP-In pings of an idle session; 0: none.
    uint32_t nop_interval = 0;
};

struct TgtdOptions {
    uint32_t block_size = 512;        // of LUN 1 of both standard targets
    uint64_t lun_size = 64ull << 20;  // bytes, of LUN 1 of both standard targets
    bool with_chap_target = true;     // add the CHAP target (tid 2)
    std::string chap_user = "qevfs-tester";
    std::string chap_secret = "tgtd-secret-0123";
};

class Tgtd {
  public:
    static constexpr uint32_t kOpenTid = 1;  // no authentication
    static constexpr uint32_t kChapTid = 2;  // one-way CHAP

    Tgtd();
    ~Tgtd();  // kills the daemon, removes its files
    Tgtd(const Tgtd &) = delete;
    Tgtd &operator=(const Tgtd &) = delete;

    // Starts the daemon and creates the standard targets: tid 1 without
    // authentication and (unless disabled) tid 2 with a CHAP account, each with
    // LUN 1 on a sparse file. 0 or an errno; error() says why.
    int start(const TgtdOptions &options = {});
    // Starts the daemon with no targets at all.
    int start_empty();
    // Creates a target with its LUNs, binds it to every initiator address and
    // sets its CHAP account and ping interval. The target is remembered for
    // restart().
    int add_target(const TgtdTarget &target);

    // Kills the daemon (SIGKILL: tgtd ignores SIGTERM while it has targets) and
    // waits for it; connections drop with a reset. Backing files are kept.
    int kill_daemon();
    // Starts the daemon again on the same portal port and control index and
    // recreates every target on the same backing files.
    int restart();
    bool running() const { return pid_ > 0; }
    // Stops (SIGSTOP) and resumes (SIGCONT) the daemon: a target that keeps
    // its connections but answers nothing.
    int pause_daemon();
    int resume_daemon();

    // Drops every connection of the target, as an administrator would; the
    // daemon stays up. Returns the number of connections dropped, or a negative
    // errno.
    int drop_connections(uint32_t tid);
    // Session ids of the target's current sessions (empty on any failure).
    std::vector<uint32_t> sessions(uint32_t tid);
    // Seconds between NOP-In pings of idle sessions of the target (0: off).
    int set_nop_interval(uint32_t tid, uint32_t seconds);

    uint16_t port() const { return port_; }  // host byte order
    int control_index() const { return control_index_; }
    std::string target_name(uint32_t tid) const;
    std::string lun_path(uint32_t tid, uint32_t lun) const;
    std::string chap_user() const { return options_.chap_user; }
    std::string chap_secret() const { return options_.chap_secret; }
    std::string portal() const;  // "127.0.0.1:<port>"
    // "iscsi://127.0.0.1:<port>/<target name>/<lun>", for libiscsi's tools.
    std::string url(uint32_t tid, uint32_t lun) const;
    // Why the last failing call failed, with the tail of the daemon's log.
    const std::string &error() const { return error_; }
    const std::string &log_path() const { return log_path_; }

    // Runs tgtadm against this daemon with the given arguments (after
    // "-C <index> --lld iscsi"); its exit status, stdout in *out when given.
    int tgtadm(const std::vector<std::string> &args, std::string *out = nullptr);

  private:
    int spawn_daemon();
    int wait_listening();
    int create_target(const TgtdTarget &target);
    void remove_control_files() const;
    int fail(int error, const std::string &why);

    std::unique_ptr<TempDir> dir_;
    TgtdOptions options_;
    std::vector<TgtdTarget> targets_;
    std::string log_path_;
    std::string error_;
    std::string tool_error_;  // the last failing tgtadm call, for the next error()
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    int control_index_ = -1;
};

}  // namespace qevfs_test
