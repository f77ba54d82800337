// Sessions and discovery against a real target: a private tgtd per test.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "iscsi/iscsi_discovery.h"
#include "iscsi/iscsi_session.h"
#include "runtime/mount_loop.h"
#include "support/loop_runner.h"
#include "support/tgtd_harness.h"

namespace {

using qevfs_test::Tgtd;

// Initiator name sent at every login in these tests, by the fixture's configs and by discover()
// alike.
constexpr char kInitiator[] = "iqn.2026-12.test.qevfs:initiator";

// Fixture that starts a private tgtd before each test and gives each test one session; TearDown
// closes it again even when the test already closed it, as the first test does.
class SessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Asserting here ends the test before any session call when the daemon could not start,
        // with the harness's error text printed beside the failure.
        ASSERT_EQ(tgtd_.start(), 0) << tgtd_.error();
        qevfs_iscsi_session_init(&session_);
    }
    void TearDown() override { qevfs_iscsi_session_close(&session_); }

    // Builds a normal-session config for the given target id. Address and port are in network byte
    // order. The config holds only a char pointer to the name, so the string is kept in names_
    // rather than in a local.
    qevfs_iscsi_session_config config(uint32_t tid) {
        names_.push_back(tgtd_.target_name(tid));
        qevfs_iscsi_session_config c{};
        c.initiator_name = kInitiator;
        c.target_name = names_.back().c_str();
        c.target_address = htonl(INADDR_LOOPBACK);
        c.target_port = htons(tgtd_.port());
        c.timeout_ms = 10000;
        // Normal session; discover() uses 0, and DiscoveryRefusesANormalSessionConfig shows that
        // SendTargets is refused on a config with 1.
        c.session_type = 1;
        return c;
    }
    // The CHAP target's config with the harness's user. The secret comes from the caller so that a
    // test can pass a wrong one, and user_ keeps the user name's storage alive for the returned
    // pointer.
    qevfs_iscsi_session_config chap_config(const char *secret) {
        qevfs_iscsi_session_config c = config(Tgtd::kChapTid);
        user_ = tgtd_.chap_user();
        c.chap_username = user_.c_str();
        c.chap_secret = secret;
        return c;
    }

    Tgtd tgtd_;
    qevfs_iscsi_session session_{};
    std::vector<std::string> names_;
    std::string user_;
};

// Full feature shows as state 1 with a nonzero TSIH and the 8192-byte segment limit tgtd declares.
// After close, tgtd may still list the session for a moment, so the loop polls up to 50 times at
// 20 ms, one second in all.
TEST_F(SessionTest, LoginWithoutChapReachesFullFeatureAndLogsOutCleanly) {
    qevfs_iscsi_session_config c = config(Tgtd::kOpenTid);
    ASSERT_EQ(qevfs_iscsi_session_connect(&session_, &c), 0);
    ASSERT_EQ(qevfs_iscsi_session_login(&session_, &c), 0);
    EXPECT_EQ(session_.state, 1);
    EXPECT_NE(session_.tsih, 0);
    EXPECT_EQ(session_.target_max_recv_data_segment_length, 8192u);
    EXPECT_TRUE(qevfs_iscsi_session_command_available(&session_));
    EXPECT_EQ(tgtd_.sessions(Tgtd::kOpenTid).size(), 1u);

    ASSERT_EQ(qevfs_iscsi_session_logout(&session_), 0);
    EXPECT_EQ(session_.state, 0);
    EXPECT_NE(session_.fd, -1);  // the socket stays open for the caller to close
    qevfs_iscsi_session_close(&session_);
    for (int i = 0; i < 50 && !tgtd_.sessions(Tgtd::kOpenTid).empty(); i++) {
        usleep(20000);
    }
    EXPECT_TRUE(tgtd_.sessions(Tgtd::kOpenTid).empty());
}

TEST_F(SessionTest, ChapLoginSucceedsWithTheRightSecret) {
    std::string secret = tgtd_.chap_secret();
    qevfs_iscsi_session_config c = chap_config(secret.c_str());
    ASSERT_EQ(qevfs_iscsi_session_connect(&session_, &c), 0);
    ASSERT_EQ(qevfs_iscsi_session_login(&session_, &c), 0);
    EXPECT_EQ(session_.state, 1);
    EXPECT_EQ(qevfs_iscsi_session_logout(&session_), 0);
}

// Connect must succeed in each case so that the expected error comes from login alone: EACCES for
// either CHAP refusal, ENOENT for an unknown target name. State stays at 0 every time.
TEST_F(SessionTest, LoginRefusalsGiveClearErrors) {
    struct Case {
        const char *what;
        uint32_t tid;
        const char *secret;  // nullptr: no CHAP
        const char *target;  // nullptr: the tid's name
        int expected;
    };
    const Case cases[] = {
        {"wrong CHAP secret", Tgtd::kChapTid, "not-the-secret", nullptr, EACCES},
        {"CHAP target without CHAP", Tgtd::kChapTid, nullptr, nullptr, EACCES},
        {"unknown target", Tgtd::kOpenTid, nullptr, "iqn.2026-12.test.qevfs:nobody", ENOENT},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // The fixture has a single session for the whole table, so each case starts with a fresh
        // init and ends with close.
        qevfs_iscsi_session_init(&session_);
        // A secret selects chap_config, which always uses kChapTid; k.tid matters only when secret
        // is nullptr.
        qevfs_iscsi_session_config c = k.secret ? chap_config(k.secret) : config(k.tid);
        if (k.target) {
            c.target_name = k.target;
        }
        ASSERT_EQ(qevfs_iscsi_session_connect(&session_, &c), 0);
        EXPECT_EQ(qevfs_iscsi_session_login(&session_, &c), k.expected);
        EXPECT_EQ(session_.state, 0);
        qevfs_iscsi_session_close(&session_);
    }
}

// All four awaits run in order inside one task on a mount loop. Their results are captured by
// reference, so run_task's own result (the task ran) is checked apart from each call's result.
TEST_F(SessionTest, AwaitFormsLogInAndOutOnAMountLoop) {
    qevfs_test::LoopHolder loop;
    std::string secret = tgtd_.chap_secret();
    qevfs_iscsi_session_config c = chap_config(secret.c_str());
    int connect = -1, login = -1, ping = -1, logout = -1;
    ASSERT_EQ(qevfs_test::run_task(loop.get(),
                                   [&](qevfs_mount_loop *l) {
                                       connect =
                                           qevfs_iscsi_session_connect_await(l, &session_, &c);
                                       login = qevfs_iscsi_session_login_await(l, &session_, &c);
                                       ping = qevfs_iscsi_session_ping_await(l, &session_);
                                       logout = qevfs_iscsi_session_logout_await(l, &session_);
                                       qevfs_iscsi_session_close(&session_);
                                   }),
              0);
    EXPECT_EQ(connect, 0);
    EXPECT_EQ(login, 0);
    EXPECT_EQ(ping, 0);
    EXPECT_EQ(logout, 0);
}

TEST_F(SessionTest, ConnectToAClosedPortIsRefused) {
    qevfs_iscsi_session_config c = config(Tgtd::kOpenTid);
    tgtd_.kill_daemon();
    // Killing the daemon first leaves no listener on the port; the failed connect must also leave
    // fd at -1.
    EXPECT_EQ(qevfs_iscsi_session_connect(&session_, &c), ECONNREFUSED);
    EXPECT_EQ(session_.fd, -1);
}

// The service's discovery sequence: connect, log in as a discovery session,
// SendTargets, log out, close; the first error is the result.
int discover(uint16_t port, std::vector<qevfs_iscsi_discovered_target> *records, size_t *count) {
    qevfs_iscsi_session session;
    qevfs_iscsi_session_init(&session);
    qevfs_iscsi_session_config c{};
    c.initiator_name = kInitiator;
    c.target_address = htonl(INADDR_LOOPBACK);
    c.target_port = htons(port);
    c.timeout_ms = 10000;
    c.max_receive_data_segment_length = 262144;
    // Discovery session: no target name is set.
    c.session_type = 0;
    int err = qevfs_iscsi_session_connect(&session, &c);
    if (err == 0) {
        err = qevfs_iscsi_session_login(&session, &c);
    }
    if (err == 0) {
        err = qevfs_iscsi_discover_targets(&session, &c, records->data(), records->size(), count);
    }
    // Logout happens only when login reached state 1, so a failed connect or login goes straight
    // to close, while a SendTargets error still logs out first.
    if (session.state == 1) {
        qevfs_iscsi_session_logout(&session);
    }
    qevfs_iscsi_session_close(&session);
    return err;
}

// 38 extra targets (tids 3 to 40), each with a name of more than 150 characters, give 40 expected
// names. These fit in 64 records. A buffer of 3 then gets ENOSPC, and count is reset from 99 to 0.
TEST_F(SessionTest, DiscoveryListsEveryTargetOfThePortal) {
    std::set<std::string> expected = {tgtd_.target_name(Tgtd::kOpenTid),
                                      tgtd_.target_name(Tgtd::kChapTid)};
    for (uint32_t tid = 3; tid <= 40; tid++) {
        qevfs_test::TgtdTarget t;
        t.tid = tid;
        t.name = "iqn.2026-12.test.qevfs:p" + std::to_string(tgtd_.port()) + "-extra-" +
                 std::to_string(tid) + "-" + std::string(120, 'x');
        ASSERT_EQ(tgtd_.add_target(t), 0) << tgtd_.error();
        expected.insert(t.name);
    }
    std::vector<qevfs_iscsi_discovered_target> records(64);
    size_t count = 0;
    ASSERT_EQ(discover(tgtd_.port(), &records, &count), 0);
    std::set<std::string> found;
    for (size_t i = 0; i < count; i++) {
        found.insert(records[i].target_name);
        EXPECT_EQ(std::string(records[i].target_address).rfind("127.0.0.1:", 0), 0u)
            << records[i].target_address;
    }
    EXPECT_EQ(count, expected.size());
    EXPECT_EQ(found, expected);

    // Fewer records than targets: refused, nothing reported.
    std::vector<qevfs_iscsi_discovered_target> few(3);
    count = 99;
    EXPECT_EQ(discover(tgtd_.port(), &few, &count), ENOSPC);
    EXPECT_EQ(count, 0u);
}

// The SendTargets call on a normal session returns EINVAL and zeroes count from 7.
TEST_F(SessionTest, DiscoveryRefusesANormalSessionConfig) {
    qevfs_iscsi_session_config c = config(Tgtd::kOpenTid);
    ASSERT_EQ(qevfs_iscsi_session_connect(&session_, &c), 0);
    ASSERT_EQ(qevfs_iscsi_session_login(&session_, &c), 0);
    std::vector<qevfs_iscsi_discovered_target> records(4);
    size_t count = 7;
    EXPECT_EQ(qevfs_iscsi_discover_targets(&session_, &c, records.data(), 4, &count), EINVAL);
    EXPECT_EQ(count, 0u);
    // Nothing was sent: the session still answers a logout in step.
    EXPECT_EQ(qevfs_iscsi_session_logout(&session_), 0);
}

// A target that pings an idle session (every 2 s) drops it when nobody
// answers. Runs `idle_ms` of idleness on a mount loop, serving the session when
// `serve` is set, with another coroutine pinging now and then as commands
// would; returns the result of a final ping.
class IdleSessionTest : public SessionTest {
  protected:
    // Two coroutines share one loop and session_: a pinger that acquires, pings and releases every
    // 700 ms, and the main task, which logs in and then idles until idle_ms has passed. Afterwards
    // it sets stop, pings once and returns that result.
    int idle_then_ping(bool serve, bool pinger_on, uint64_t idle_ms, int *serve_error,
                       int *busy_pings) {
        // tgtd drops a connection once more pings than nop_count are unanswered
        // (with the default of 0, at the first tick); both values are taken at
        // login.
        EXPECT_EQ(tgtd_.set_nop_interval(Tgtd::kOpenTid, 2), 0);
        EXPECT_EQ(tgtd_.tgtadm({"--mode", "target", "--op", "update", "--tid", "1", "--name",
                                "nop_count", "--value", "2"}),
                  0);
        qevfs_test::LoopHolder loop;
        qevfs_iscsi_session_config c = config(Tgtd::kOpenTid);
        int final_ping = -1;
        *serve_error = 0;
        *busy_pings = 0;
        // Shared by both coroutines. The main task sets it after the idle period, and the pinger
        // sees it on its next wake.
        bool stop = false;
        qevfs_test::TaskHandle pinger =
            qevfs_test::start_task(loop.get(), [&](qevfs_mount_loop *l) {
                // Takes turns with the idle server, as a block device's commands do.
                while (!stop && pinger_on) {
                    // Stop and state are checked again after the sleep because during it the main
                    // task may have finished or the target may have dropped the session.
                    if (qevfs_mount_loop_sleep(l, 700) != 0 || stop || session_.state != 1) {
                        break;
                    }
                    // Acquire and release bracket each ping so that it never reads the socket
                    // while the idle server holds it.
                    if (qevfs_iscsi_session_acquire_await(l, &session_) != 0) {
                        break;
                    }
                    if (qevfs_iscsi_session_ping_await(l, &session_) == 0) {
                        (*busy_pings)++;
                    }
                    qevfs_iscsi_session_release(&session_);
                }
            });
        EXPECT_EQ(qevfs_test::run_task(
                      loop.get(),
                      [&](qevfs_mount_loop *l) {
                          if (qevfs_iscsi_session_connect_await(l, &session_, &c) != 0 ||
                              qevfs_iscsi_session_login_await(l, &session_, &c) != 0) {
                              return;
                          }
                          // The end time is taken once from the loop clock. With serve set, each
                          // serve_idle_await waits at most 1000 ms, so about idle_ms / 1000 rounds
                          // run; without it, 500 ms sleeps leave the socket unread and the
                          // target's pings unanswered.
                          uint64_t end = qevfs_mount_loop_now_ms() + idle_ms;
                          while (qevfs_mount_loop_now_ms() < end) {
                              if (!serve) {
                                  qevfs_mount_loop_sleep(l, 500);
                                  continue;
                              }
                              int err = qevfs_iscsi_session_serve_idle_await(l, &session_, 1000);
                              if (err != 0) {
                                  *serve_error = err;
                                  break;
                              }
                          }
                          stop = true;
                          // Acquiring waits until the pinger's current turn ends; logout is tried
                          // only when the final ping shows the session is still up.
                          qevfs_iscsi_session_acquire_await(l, &session_);
                          final_ping = qevfs_iscsi_session_ping_await(l, &session_);
                          if (final_ping == 0) {
                              qevfs_iscsi_session_logout_await(l, &session_);
                          }
                          qevfs_iscsi_session_release(&session_);
                      }),
                  0);
        // Waiting here ensures the pinger has ended before the locals that its lambda captures by
        // reference go away.
        EXPECT_EQ(pinger.wait(), 0);
        return final_ping;
    }
};

TEST_F(IdleSessionTest, ServedIdleSessionAnswersTargetPingsAndStaysUp) {
    int serve_error = -1;
    int busy_pings = 0;
    // 15 s of idleness spans several of the target's 2 s pings, more than a nop_count of 2 lets go
    // unanswered.
    EXPECT_EQ(idle_then_ping(true, false, 15000, &serve_error, &busy_pings), 0);
    EXPECT_EQ(serve_error, 0);
}

// Commands (here: pings) take turns with the idle server on one socket; the
// target's pings are answered by whichever coroutine reads them.
TEST_F(IdleSessionTest, IdleServerTakesTurnsWithCommands) {
    int serve_error = -1;
    int busy_pings = 0;
    EXPECT_EQ(idle_then_ping(true, true, 15000, &serve_error, &busy_pings), 0);
    EXPECT_EQ(serve_error, 0);
    // About 21 wakes of 700 ms fit in 15 s, so more than 10 successful pings shows that commands
    // were not starved by the idle server.
    EXPECT_GT(busy_pings, 10);
}

// Shows that the target really drops a session whose pings go unanswered, so
// the test above proves something.
TEST_F(IdleSessionTest, UnservedIdleSessionIsDroppedByTheTarget) {
    int serve_error = -1;
    int busy_pings = 0;
    int ping = idle_then_ping(false, false, 15000, &serve_error, &busy_pings);
    // With serve false nothing reads the target's pings, so the final ping must fail.
    EXPECT_NE(ping, 0);
}

}  // namespace
