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

constexpr char kInitiator[] = "iqn.2026-12.test.qevfs:initiator";

class SessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(tgtd_.start(), 0) << tgtd_.error();
        qevfs_iscsi_session_init(&session_);
    }
    void TearDown() override { qevfs_iscsi_session_close(&session_); }

    qevfs_iscsi_session_config config(uint32_t tid) {
        names_.push_back(tgtd_.target_name(tid));
        qevfs_iscsi_session_config c{};
        c.initiator_name = kInitiator;
        c.target_name = names_.back().c_str();
        c.target_address = htonl(INADDR_LOOPBACK);
        c.target_port = htons(tgtd_.port());
        c.timeout_ms = 10000;
        c.session_type = 1;
        return c;
    }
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
        qevfs_iscsi_session_init(&session_);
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
    EXPECT_EQ(qevfs_iscsi_session_connect(&session_, &c), ECONNREFUSED);
    EXPECT_EQ(session_.fd, -1);
}

}  // namespace
