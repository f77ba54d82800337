// Login, discovery, logout and idle-session faults played by a scripted peer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "fake_target.h"
#include "iscsi/iscsi_discovery.h"
#include "iscsi/iscsi_session.h"
#include "runtime/mount_loop.h"
#include "support/loop_runner.h"

namespace {

using qevfs_iscsi_test::FakePeer;
using qevfs_iscsi_test::FakeTarget;
using qevfs_iscsi_test::Pdu;
using qevfs_iscsi_test::Text;

// Login flag bytes: 0x80 is the transit bit, the current stage sits at bit 2 and the next stage in
// the low two bits, so kOperationalToFull asks to move from stage 1 to stage 3, while
// kSecurityToSecurity has no transit bit and stays in stage 0.
constexpr uint8_t kSecurityToSecurity = 0 << 2 | 0;
constexpr uint8_t kSecurityToOperational = 0x80 | 0 << 2 | 1;
constexpr uint8_t kOperationalToFull = 0x80 | 1 << 2 | 3;

// Owns one session and its config for a test; the destructor closes the session, so any early
// ASSERT return still releases the socket.
struct Initiator {
    qevfs_iscsi_session session{};
    qevfs_iscsi_session_config config{};

    Initiator(uint16_t port, uint32_t session_type, const char *chap_user = nullptr,
              const char *chap_secret = nullptr) {
        qevfs_iscsi_session_init(&session);
        config.initiator_name = "iqn.2026-12.test.qevfs:initiator";
        // Only a session_type other than 0 names a target; the discovery tests pass 0 and leave
        // the name null.
        config.target_name = session_type ? "iqn.2026-12.test.qevfs:fake" : nullptr;
        config.chap_username = chap_user;
        config.chap_secret = chap_secret;
        // Address and port are stored in network byte order, so the caller's host-order port goes
        // through htons here.
        config.target_address = htonl(INADDR_LOOPBACK);
        config.target_port = htons(port);
        // Three seconds bounds each exchange; tests that time out on purpose lower it, and the
        // cancel test raises it so only the cancel can end the wait early.
        config.timeout_ms = 3000;
        config.session_type = session_type;
    }
    ~Initiator() { qevfs_iscsi_session_close(&session); }
    // Login is tried only after a connect that returned 0; the first non-zero error is what the
    // caller sees.
    int connect_and_login() {
        int err = qevfs_iscsi_session_connect(&session, &config);
        return err != 0 ? err : qevfs_iscsi_session_login(&session, &config);
    }
};

// Answers the operational request of a login in step.
void finish_operational(FakePeer &peer, const Text &keys = {}) {
    // Checks the three keys the initiator proposes in the operational stage, then accepts with a
    // transit to full feature; an empty `keys` answers with no keys of its own.
    Pdu request;
    ASSERT_EQ(peer.receive(&request), 0);
    EXPECT_EQ(request.flags(), kOperationalToFull);
    EXPECT_EQ(request.text("MaxRecvDataSegmentLength"), "262144");
    EXPECT_EQ(request.text("InitialR2T"), "Yes");
    EXPECT_EQ(request.text("ImmediateData"), "Yes");
    peer.login_response(request, kOperationalToFull, keys);
}

// Computes the reference answer with the library's own CHAP function, so these login tests check
// which identifier, secret and challenge the login feeds it; the hash itself is checked in the
// Chap test.
std::string expected_chap_response(uint8_t id, const char *secret, const char *challenge) {
    char response[QEVFS_ISCSI_CHAP_RESPONSE_SIZE];
    EXPECT_EQ(qevfs_iscsi_chap_md5_response(id, secret, challenge, response), 0);
    return response;
}

// Both CHAP styles: a target that challenges in its answer to AuthMethod, and
// one that waits for the CHAP_A proposal first.
TEST(FakeLogin, ChapWithAndWithoutTheAlgorithmRound) {
    // false: the first answer already carries the challenge; true: the first answer only confirms
    // AuthMethod and the initiator must send a CHAP_A round before it is challenged.
    for (bool algorithm_round : {false, true}) {
        SCOPED_TRACE(algorithm_round ? "CHAP_A round" : "challenge at once");
        // The lambda is the target's script, run against one incoming connection; it captures
        // algorithm_round by reference.
        FakeTarget target([&](FakePeer &peer) {
            Pdu request;
            ASSERT_EQ(peer.receive(&request), 0);
            // The same first byte that qevfs_iscsi_build_login_request writes in the PDU layout
            // test.
            EXPECT_EQ(request.pdu.header[0], 0x43);
            EXPECT_EQ(request.flags(), kSecurityToSecurity);
            EXPECT_EQ(request.pdu.header[8], 0x40);  // random ISID type
            EXPECT_EQ(request.text("AuthMethod"), "CHAP");
            EXPECT_EQ(request.text("SessionType"), "Normal");
            EXPECT_EQ(request.text("TargetName"), "iqn.2026-12.test.qevfs:fake");
            // The challenge mixes upper and lower case hex digits, while the expected response is
            // computed from the lower-case form, so the digit case must not change the hashed
            // bytes.
            Text challenge = {{"CHAP_A", "5"}, {"CHAP_I", "42"}, {"CHAP_C", "0x00ff10AB"}};
            if (algorithm_round) {
                peer.login_response(request, kSecurityToSecurity, {{"AuthMethod", "CHAP"}});
                ASSERT_EQ(peer.receive(&request), 0);
                EXPECT_EQ(request.flags(), kSecurityToSecurity);
                EXPECT_EQ(request.text("CHAP_A"), "5");
                peer.login_response(request, kSecurityToSecurity, challenge);
            } else {
                // Puts AuthMethod in front so that one response both picks CHAP and challenges.
                challenge.insert(challenge.begin(), {"AuthMethod", "CHAP"});
                peer.login_response(request, kSecurityToSecurity, challenge);
            }
            // The third request answers the challenge and asks to move on to the operational
            // stage.
            ASSERT_EQ(peer.receive(&request), 0);
            EXPECT_EQ(request.flags(), kSecurityToOperational);
            EXPECT_EQ(request.text("CHAP_N"), "alice");
            EXPECT_EQ(request.text("CHAP_R"), expected_chap_response(42, "s3cret", "0x00ff10ab"));
            peer.login_response(request, kSecurityToOperational, {});
            finish_operational(peer);
        });
        Initiator ini(target.port(), 1, "alice", "s3cret");
        EXPECT_EQ(ini.connect_and_login(), 0);
        // State 1 marks a completed login; every failure test below expects it to stay 0.
        EXPECT_EQ(ini.session.state, 1);
    }
}

// Each target confirms CHAP on the first request and answers the second with the case's keys;
// EINVAL marks challenges the hex check rejects, EACCES the ones refused as authentication
// failures, including a second answer that again has no challenge and an identifier outside the 0
// to 255 a uint8_t holds.
TEST(FakeLogin, BadChallengesAreRefused) {
    struct Case {
        const char *what;
        Text answer;
        int expected;
    };
    const Case cases[] = {
        {"no challenge at all, twice", {{"AuthMethod", "CHAP"}}, EACCES},
        {"identifier 256", {{"CHAP_A", "5"}, {"CHAP_I", "256"}, {"CHAP_C", "0x0102"}}, EACCES},
        {"identifier with a tail",
         {{"CHAP_A", "5"}, {"CHAP_I", "7x"}, {"CHAP_C", "0x0102"}},
         EACCES},
        {"another algorithm", {{"CHAP_A", "7"}, {"CHAP_I", "1"}, {"CHAP_C", "0x0102"}}, EACCES},
        {"challenge without 0x", {{"CHAP_A", "5"}, {"CHAP_I", "1"}, {"CHAP_C", "0102"}}, EINVAL},
        {"odd digit count", {{"CHAP_A", "5"}, {"CHAP_I", "1"}, {"CHAP_C", "0x010"}}, EINVAL},
        {"challenge too long",
         {{"CHAP_A", "5"}, {"CHAP_I", "1"}, {"CHAP_C", "0x" + std::string(2050, 'a')}},
         EACCES},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        FakeTarget target([&](FakePeer &peer) {
            Pdu request;
            ASSERT_EQ(peer.receive(&request), 0);
            peer.login_response(request, kSecurityToSecurity, {{"AuthMethod", "CHAP"}});
            ASSERT_EQ(peer.receive(&request), 0);
            peer.login_response(request, kSecurityToSecurity, k.answer);
        });
        Initiator ini(target.port(), 1, "alice", "s3cret");
        EXPECT_EQ(ini.connect_and_login(), k.expected);
        // A refused login must leave the session out of the logged-in state.
        EXPECT_EQ(ini.session.state, 0);
    }
}

// A CHAP user without a secret must be refused before anything is written: the target records
// whether any request arrived.
TEST(FakeLogin, InconsistentChapCredentialsSendNothing) {
    // Atomic because the target thread writes it while the test thread reads it after join.
    std::atomic<bool> got_request{false};
    FakeTarget target([&](FakePeer &peer) {
        Pdu request;
        got_request = peer.receive(&request) == 0;
    });
    // The second initiator only provides a connected socket, so login has a live descriptor and
    // the refusal can only come from the credentials check.
    Initiator ini(target.port(), 1, "alice", nullptr);
    ini.config.chap_secret = nullptr;
    Initiator good(target.port(), 1);
    ASSERT_EQ(qevfs_iscsi_session_connect(&good.session, &good.config), 0);
    ini.session.fd = good.session.fd;  // an open socket, bad credentials
    EXPECT_EQ(qevfs_iscsi_session_login(&ini.session, &ini.config), EINVAL);
    // Gives the borrowed descriptor back, so ini's destructor does not close good's socket a
    // second time.
    ini.session.fd = -1;
    qevfs_iscsi_session_close(&good.session);
    // Joining first makes sure the target's receive has finished, failing once good's socket is
    // closed, before got_request is read.
    target.join();
    EXPECT_FALSE(got_request);
}

// Negotiated keys: out-of-range values are ignored, booleans combine as the
// protocol says.
TEST(FakeLogin, OperationalKeysAreTakenWithinTheirRanges) {
    // With no CHAP credentials the first request offers AuthMethod=None and asks to go straight to
    // the operational stage.
    FakeTarget target([](FakePeer &peer) {
        Pdu request;
        ASSERT_EQ(peer.receive(&request), 0);
        EXPECT_EQ(request.flags(), kSecurityToOperational);
        EXPECT_EQ(request.text("AuthMethod"), "None");
        peer.login_response(request, kSecurityToOperational, {});
        // MaxBurstLength 1048576 is out of range and leaves the 262144 default; the other two
        // lengths are taken; ImmediateData=No turns the initiator's Yes off, while InitialR2T=No
        // does not turn its Yes off, so one boolean needs both sides' Yes and the other needs only
        // one.
        finish_operational(peer, {{"MaxBurstLength", "1048576"},
                                  {"FirstBurstLength", "8192"},
                                  {"MaxRecvDataSegmentLength", "65536"},
                                  {"ImmediateData", "No"},
                                  {"InitialR2T", "No"}});
    });
    Initiator ini(target.port(), 1);
    ASSERT_EQ(ini.connect_and_login(), 0);
    EXPECT_EQ(ini.session.max_burst_length, 262144u);
    EXPECT_EQ(ini.session.first_burst_length, 8192u);
    EXPECT_EQ(ini.session.target_max_recv_data_segment_length, 65536u);
    EXPECT_EQ(ini.session.immediate_data, 0);
    EXPECT_EQ(ini.session.initial_r2t, 1);
    // TSIH and ExpStatSN are the values the fake peer's login responses carry.
    EXPECT_EQ(ini.session.tsih, 0x1234);
    EXPECT_EQ(ini.session.expstatsn, 102u);
}

// Login answers that break the exchange, each ending the login with a clear
// error and the session out of the full-feature phase.
TEST(FakeLogin, BrokenAnswersEndTheLogin) {
    enum class Fault {
        nsg_one_again,
        status_class_two,
        status_class_three,
        negative_window,
        bad_boolean,
        wrong_opcode,
        header_segment,
        wrong_stage,
        never_ends
    };
    struct Case {
        const char *what;
        Fault fault;
        int expected;
    };
    // Status classes 2 and 3 both end as EACCES; framing and negotiation errors end as EPROTO.
    const Case cases[] = {
        {"operational answered with NSG 1", Fault::nsg_one_again, EPROTO},
        {"status class 2", Fault::status_class_two, EACCES},
        {"status class 3", Fault::status_class_three, EACCES},
        {"MaxCmdSN two behind ExpCmdSN", Fault::negative_window, EPROTO},
        {"ImmediateData=Maybe", Fault::bad_boolean, EPROTO},
        {"not a login response", Fault::wrong_opcode, EACCES},
        {"additional header segment", Fault::header_segment, EPROTO},
        {"answer for another stage", Fault::wrong_stage, EACCES},
        {"operational stage that never ends", Fault::never_ends, EPROTO},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        FakeTarget target([&](FakePeer &peer) {
            Pdu request;
            ASSERT_EQ(peer.receive(&request), 0);
            // Faults answered on the first request return at once; the rest first accept the
            // security stage and break the operational one.
            switch (k.fault) {
                case Fault::status_class_two:
                    // The status class named by the case goes with an empty key set.
                    peer.login_response(request, 0, {}, 2, 0);
                    return;
                case Fault::status_class_three:
                    peer.login_response(request, 0, {}, 3, 1);
                    return;
                case Fault::negative_window:
                    // MaxCmdSN 8 with ExpCmdSN 10 is two behind, which the CommandWindow test
                    // shows is refused; one behind would be a valid empty window.
                    peer.expcmdsn = 10;
                    peer.maxcmdsn = 8;
                    peer.login_response(request, kSecurityToOperational, {});
                    return;
                case Fault::wrong_opcode: {
                    // A Text Response with the final bit and nothing else, where a login response
                    // is due.
                    uint8_t h[48] = {QEVFS_ISCSI_OP_TEXT_RESPONSE, 0x80};
                    peer.send(h);
                    return;
                }
                case Fault::header_segment: {
                    // Byte 4, TotalAHSLength, is 1; send_raw writes just these 48 bytes, so the
                    // receive must refuse the header before any login logic sees it.
                    uint8_t h[48] = {QEVFS_ISCSI_OP_LOGIN_RESPONSE, kSecurityToOperational, 0, 0,
                                     1};
                    peer.send_raw(h, sizeof(h));
                    return;
                }
                case Fault::wrong_stage:
                    // The response claims to leave stage 1 while the initiator is still in stage
                    // 0.
                    peer.login_response(request, 0x80 | 1 << 2 | 3, {});
                    return;
                default:
                    break;
            }
            peer.login_response(request, kSecurityToOperational, {});
            ASSERT_EQ(peer.receive(&request), 0);
            if (k.fault == Fault::nsg_one_again) {
                // The transit bit is set but the next stage is 1 again instead of 3.
                peer.login_response(request, 0x80 | 1 << 2 | 1, {});
            } else if (k.fault == Fault::bad_boolean) {
                peer.login_response(request, kOperationalToFull, {{"ImmediateData", "Maybe"}});
            } else {
                // Keeps answering the operational stage without moving on.
                for (int i = 0; i < 4; i++) {
                    // No transit bit, so the stage never completes; the initiator must stop after
                    // a bounded number of rounds with EPROTO.
                    peer.login_response(request, 1 << 2 | 1, {});
                    // The receive fails once the initiator has given up and closed, which ends the
                    // script early.
                    if (peer.receive(&request) != 0) {
                        return;
                    }
                }
            }
        });
        Initiator ini(target.port(), 1);
        EXPECT_EQ(ini.connect_and_login(), k.expected);
        EXPECT_EQ(ini.session.state, 0);
    }
}

// Discovery runs only on a logged-in session; the vector's size is the record capacity passed on.
int discover(Initiator &ini, std::vector<qevfs_iscsi_discovered_target> *records, size_t *count) {
    int err = ini.connect_and_login();
    if (err == 0) {
        err = qevfs_iscsi_discover_targets(&ini.session, &ini.config, records->data(),
                                           records->size(), count);
    }
    return err;
}

void text_response(FakePeer &peer, const Pdu &request, bool final, uint32_t ttt, const Text &text) {
    // Byte 1 carries the final bit only for the last part of an answer.
    uint8_t h[48] = {QEVFS_ISCSI_OP_TEXT_RESPONSE, static_cast<uint8_t>(final ? 0x80 : 0)};
    // ITT echoes the request at byte 16, TTT goes at 20 and StatSN at 24, with StatSN advancing by
    // one per response.
    put_be32(h + 16, request.itt());
    put_be32(h + 20, ttt);
    put_be32(h + 24, peer.statsn++);
    // Each text request uses one CmdSN, so ExpCmdSN advances before it is written; MaxCmdSN is the
    // peer's maxcmdsn added to it.
    put_be32(h + 28, ++peer.expcmdsn);
    put_be32(h + 32, peer.maxcmdsn + peer.expcmdsn);
    peer.send(h, qevfs_iscsi_test::encode_text(text));
}

// A SendTargets answer in two parts: streamed (the second part follows
// unasked) or held back until the initiator asks with the target's tag.
TEST(FakeDiscovery, AnswerSplitOverTwoResponses) {
    // In the held-back case the first part carries TTT 5, which the initiator must echo in an
    // empty continuation request; in the streamed case the TTT is reserved and the second part
    // follows unasked.
    for (bool held_back : {false, true}) {
        SCOPED_TRACE(held_back ? "continuation asked for" : "streamed");
        FakeTarget target([&](FakePeer &peer) {
            // Discovery sessions may call InitialR2T irrelevant.
            ASSERT_TRUE(peer.accept_plain_login({{"InitialR2T", "Irrelevant"}}));
            Pdu request;
            ASSERT_EQ(peer.receive(&request), 0);
            EXPECT_EQ(request.pdu.header[0], QEVFS_ISCSI_OP_TEXT_REQUEST);
            EXPECT_EQ(request.flags(), 0x80);
            // 16 bytes is "SendTargets=All", 15 characters, plus its NUL.
            EXPECT_EQ(request.pdu.data_length, 16u);
            EXPECT_EQ(request.text("SendTargets"), "All");
            // A fresh text request carries the reserved TTT.
            EXPECT_EQ(request.u32(20), QEVFS_ISCSI_RESERVED_TAG);
            uint32_t first_cmdsn = request.u32(24);
            // The address before any TargetName belongs to no target and is dropped; of the two
            // addresses after iqn.t1 only the last is kept.
            text_response(peer, request, false, held_back ? 5 : QEVFS_ISCSI_RESERVED_TAG,
                          {{"TargetAddress", "ignored:1"},
                           {"TargetName", "iqn.t1"},
                           {"TargetAddress", "10.0.0.1:3260,1"},
                           {"TargetAddress", "10.9:1,1"}});
            if (held_back) {
                ASSERT_EQ(peer.receive(&request), 0);
                EXPECT_EQ(request.pdu.header[0], QEVFS_ISCSI_OP_TEXT_REQUEST);
                EXPECT_EQ(request.u32(20), 5u);
                EXPECT_EQ(request.pdu.data_length, 0u);
                // The continuation is a new request and uses the next CmdSN.
                EXPECT_EQ(request.u32(24), first_cmdsn + 1);
            }
            // iqn.t2 gets no address and must come back with an empty one; the unknown key is
            // skipped.
            text_response(peer, request, true, QEVFS_ISCSI_RESERVED_TAG,
                          {{"TargetName", "iqn.t2"}, {"Other", "x"}});
        });
        Initiator ini(target.port(), 0);
        std::vector<qevfs_iscsi_discovered_target> records(4);
        size_t count = 0;
        ASSERT_EQ(discover(ini, &records, &count), 0);
        ASSERT_EQ(count, 2u);
        EXPECT_STREQ(records[0].target_name, "iqn.t1");
        EXPECT_STREQ(records[0].target_address, "10.9:1,1");  // the last one, though shorter
        EXPECT_STREQ(records[1].target_name, "iqn.t2");
        EXPECT_STREQ(records[1].target_address, "");
    }
}

// A portal that never ends its answer is cut off instead of filling memory.
TEST(FakeDiscovery, EndlessAnswerIsBounded) {
    FakeTarget target([](FakePeer &peer) {
        ASSERT_TRUE(peer.accept_plain_login());
        Pdu request;
        ASSERT_EQ(peer.receive(&request), 0);
        // Twenty 1 MiB parts, none final, with a reserved TTT, so they stream without being asked
        // for; the initiator must stop at its own bound with EOVERFLOW instead of reading all 20
        // MiB.
        std::vector<uint8_t> chunk(1 << 20, 'x');
        for (int i = 0; i < 20; i++) {
            uint8_t h[48] = {QEVFS_ISCSI_OP_TEXT_RESPONSE, 0};
            put_be32(h + 16, request.itt());
            put_be32(h + 20, QEVFS_ISCSI_RESERVED_TAG);
            put_be32(h + 28, 2);
            put_be32(h + 32, 40);
            // A failed send means the initiator has closed, which ends the script.
            if (peer.send(h, chunk) != 0) {
                return;  // the initiator has given up
            }
        }
    });
    Initiator ini(target.port(), 0);
    std::vector<qevfs_iscsi_discovered_target> records(4);
    // count starts at 9 so the test can see a failed discovery reset it to 0.
    size_t count = 9;
    EXPECT_EQ(discover(ini, &records, &count), EOVERFLOW);
    EXPECT_EQ(count, 0u);
    qevfs_iscsi_session_close(&ini.session);
}

TEST(FakeDiscovery, SilentPortalTimesOut) {
    // done keeps the peer's socket open, so the initiator meets silence rather than a closed
    // connection.
    qevfs_iscsi_test::Signal done;
    FakeTarget target([&](FakePeer &peer) {
        ASSERT_TRUE(peer.accept_plain_login());
        Pdu request;
        peer.receive(&request);
        done.wait();  // never answers, nor closes, before the initiator has given up
    });
    Initiator ini(target.port(), 0);
    ini.config.timeout_ms = 500;
    std::vector<qevfs_iscsi_discovered_target> records(4);
    size_t count = 9;
    uint64_t start = qevfs_mount_loop_now_ms();
    EXPECT_EQ(discover(ini, &records, &count), ETIMEDOUT);
    // 1400 ms leaves slack over the 500 ms deadline while catching a wait that ran on to the 3000
    // ms default.
    EXPECT_LT(qevfs_mount_loop_now_ms() - start, 1400u);
    EXPECT_EQ(count, 0u);
    // Releases the peer thread so the target can finish.
    done.raise();
}

TEST(FakeDiscovery, MalformedAnswersAreRefused) {
    struct Case {
        const char *what;
        std::vector<uint8_t> data;
        int expected;
    };
    // One entry lacks its final NUL, one lacks '=', and one name has 256 characters, one more than
    // the 255 the parser test accepts.
    std::vector<uint8_t> no_nul = {'T', 'a', 'r', 'g', 'e', 't', 'N', 'a', 'm', 'e', '=', 'x'};
    std::vector<uint8_t> no_equals = {'T', 'a', 'r', 'g', 'e', 't', 0};
    std::vector<uint8_t> long_name =
        qevfs_iscsi_test::encode_text({{"TargetName", std::string(256, 'n')}});
    const Case cases[] = {
        {"entry without NUL", no_nul, EPROTO},
        {"entry without '='", no_equals, EPROTO},
        {"name of 256 characters", long_name, ENOSPC},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        FakeTarget target([&](FakePeer &peer) {
            ASSERT_TRUE(peer.accept_plain_login());
            Pdu request;
            ASSERT_EQ(peer.receive(&request), 0);
            // A single final response carrying the case's raw bytes.
            uint8_t h[48] = {QEVFS_ISCSI_OP_TEXT_RESPONSE, 0x80};
            put_be32(h + 16, request.itt());
            put_be32(h + 28, 2);
            put_be32(h + 32, 40);
            peer.send(h, k.data);
        });
        Initiator ini(target.port(), 0);
        std::vector<qevfs_iscsi_discovered_target> records(4);
        size_t count = 9;
        EXPECT_EQ(discover(ini, &records, &count), k.expected);
        EXPECT_EQ(count, 0u);
    }
}

// Runs body(loop, session) in a task on a mount loop with a session logged in
// to `target`.
void with_session(FakeTarget &target,
                  const std::function<void(qevfs_mount_loop *, qevfs_iscsi_session *)> &body) {
    // The connect, login and body all run as one task on the loop; run_task returning 0 is
    // asserted after the body has run.
    qevfs_test::LoopHolder loop;
    Initiator ini(target.port(), 1);
    ASSERT_EQ(qevfs_test::run_task(
                  loop.get(),
                  [&](qevfs_mount_loop *l) {
                      ASSERT_EQ(qevfs_iscsi_session_connect_await(l, &ini.session, &ini.config), 0);
                      ASSERT_EQ(qevfs_iscsi_session_login_await(l, &ini.session, &ini.config), 0);
                      body(l, &ini.session);
                  }),
              0);
}

// What the target sends an idle session, and what the idle server makes of it.
TEST(FakeIdle, TargetPdusOnAnIdleSession) {
    // The target closes when the test says so, not after a pause the test's
    // quiet wait must fit in.
    qevfs_iscsi_test::Signal close_now;
    FakeTarget target([&](FakePeer &peer) {
        ASSERT_TRUE(peer.accept_plain_login());
        // A ping that wants an answer: echoed LUN, TTT and data, ITT reserved.
        uint8_t ping[48] = {QEVFS_ISCSI_OP_NOP_IN, 0x80};
        // Byte 9 is the last LUN byte, which the answer must echo.
        ping[9] = 3;
        // Reserved ITT, TTT 77, StatSN 200, ExpCmdSN 1 and MaxCmdSN 50, with five data bytes.
        put_be32(ping + 16, QEVFS_ISCSI_RESERVED_TAG);
        put_be32(ping + 20, 77);
        put_be32(ping + 24, 200);
        put_be32(ping + 28, 1);
        put_be32(ping + 32, 50);
        peer.send(ping, {1, 2, 3, 4, 5});
        Pdu answer;
        ASSERT_EQ(peer.receive(&answer), 0);
        // The same first byte the PDU layout test expects from qevfs_iscsi_build_nop_out_ping and
        // qevfs_iscsi_build_nop_out_answer.
        EXPECT_EQ(answer.pdu.header[0], 0x40);
        EXPECT_EQ(answer.flags(), 0x80);
        EXPECT_EQ(answer.pdu.header[9], 3);
        EXPECT_EQ(answer.itt(), QEVFS_ISCSI_RESERVED_TAG);
        EXPECT_EQ(answer.u32(20), 77u);
        EXPECT_EQ(answer.u32(24), 1u);    // CmdSN, not consumed
        EXPECT_EQ(answer.u32(28), 102u);  // ExpStatSN: the ping did not use StatSN 200 up
        ASSERT_EQ(answer.pdu.data_length, 5u);
        // The data must come back in order; its last byte is checked.
        EXPECT_EQ(answer.pdu.data[4], 5);
        // A ping with TTT reserved wants no answer; then an initiator-style
        // NOP-Out from the target is answered with the NOP-In form.
        put_be32(ping + 20, QEVFS_ISCSI_RESERVED_TAG);
        // Sent without data this time; nothing is received for it, so the next receive must be the
        // answer to the NOP-Out.
        peer.send(ping);
        uint8_t nop_out[48] = {QEVFS_ISCSI_OP_NOP_OUT, 0x80};
        put_be32(nop_out + 16, 9);
        peer.send(nop_out, {9, 9});
        ASSERT_EQ(peer.receive(&answer), 0);
        EXPECT_EQ(answer.pdu.header[0], QEVFS_ISCSI_OP_NOP_IN);
        EXPECT_EQ(answer.itt(), 9u);
        EXPECT_EQ(answer.u32(20), QEVFS_ISCSI_RESERVED_TAG);
        // MaxCmdSN 50 is what the session learned from the pings.
        EXPECT_EQ(answer.u32(32), 50u);  // the session's MaxCmdSN
        EXPECT_EQ(answer.pdu.data_length, 2u);
        // A SCSI Response that belongs to nothing.
        uint8_t stray[48] = {QEVFS_ISCSI_OP_SCSI_RESPONSE, 0x80};
        // ITT 1234 matches no task in flight.
        put_be32(stray + 16, 1234);
        put_be32(stray + 28, 1);
        put_be32(stray + 32, 50);
        peer.send(stray);
        // Keeps the connection open until the test has checked the quiet wait.
        close_now.wait();
    });
    with_session(target, [&](qevfs_mount_loop *loop, qevfs_iscsi_session *s) {
        // Each serve_idle call handles one PDU from the target, in the order sent: answered ping,
        // silent ping, NOP-Out, stray response.
        int results[4];
        for (int &r : results) {
            r = qevfs_iscsi_session_serve_idle_await(loop, s, 3000);
        }
        EXPECT_EQ(results[0], 0);  // answered the ping
        EXPECT_EQ(results[1], 0);  // dropped the ping without answer wanted
        EXPECT_EQ(results[2], 0);  // answered the target's NOP-Out
        EXPECT_EQ(results[3], EPROTO);
        EXPECT_EQ(s->maxcmdsn, 50u);
        // in_use 0 shows no serve call left the session marked busy, including the one that
        // failed.
        EXPECT_EQ(s->in_use, 0);
        // Nothing arrives: the wait ends quietly when its time is up.
        uint64_t start = qevfs_mount_loop_now_ms();
        // A time-out with nothing received returns 0, not ETIMEDOUT; the lower bound of 90 ms
        // allows 10 ms of clock slack.
        EXPECT_EQ(qevfs_iscsi_session_serve_idle_await(loop, s, 100), 0);
        EXPECT_GE(qevfs_mount_loop_now_ms() - start, 90u);
        // The target closes: a lost connection.
        close_now.raise();
        EXPECT_EQ(qevfs_iscsi_session_serve_idle_await(loop, s, 3000), ECONNRESET);
    });
    close_now.raise();  // also when the session stopped early
}

TEST(FakeIdle, LogoutAnswersAPingOnTheWayAndChecksTheResponse) {
    // Logout response code 0 completes the logout and leaves state 0; code 1 must return EPROTO
    // and leave the session logged in, state 1.
    for (uint8_t response : {0, 1}) {
        SCOPED_TRACE(response);
        FakeTarget target([&](FakePeer &peer) {
            ASSERT_TRUE(peer.accept_plain_login());
            Pdu request;
            ASSERT_EQ(peer.receive(&request), 0);
            // The same first byte qevfs_iscsi_build_logout_request writes.
            EXPECT_EQ(request.pdu.header[0], 0x46);
            EXPECT_EQ(request.flags(), 0x80);
            // The ping arrives before the logout answer and wants a reply (TTT 3), which the
            // logout must send before it reads on.
            uint8_t ping[48] = {QEVFS_ISCSI_OP_NOP_IN, 0x80};
            put_be32(ping + 16, QEVFS_ISCSI_RESERVED_TAG);
            put_be32(ping + 20, 3);
            put_be32(ping + 28, 1);
            put_be32(ping + 32, 40);
            peer.send(ping);
            Pdu answer;
            ASSERT_EQ(peer.receive(&answer), 0);
            EXPECT_EQ(answer.u32(20), 3u);
            // Byte 2 is the logout response code under test.
            uint8_t h[48] = {QEVFS_ISCSI_OP_LOGOUT_RESPONSE, 0x80, response};
            put_be32(h + 16, request.itt());
            put_be32(h + 28, 1);
            put_be32(h + 32, 40);
            peer.send(h);
        });
        with_session(target, [&](qevfs_mount_loop *loop, qevfs_iscsi_session *s) {
            EXPECT_EQ(qevfs_iscsi_session_logout_await(loop, s), response == 0 ? 0 : EPROTO);
            EXPECT_EQ(s->state, response == 0 ? 0 : 1);
        });
    }
}

// Pings without end while a logout waits for its answer: the exchange is
// bounded, not held open for ever.
TEST(FakeIdle, LogoutDrownedInPingsEnds) {
    // After the logout request the target sends only pings that want no answer, up to 2000, and
    // never a logout response; the logout must give up with EPROTO.
    FakeTarget target([](FakePeer &peer) {
        ASSERT_TRUE(peer.accept_plain_login());
        Pdu request;
        ASSERT_EQ(peer.receive(&request), 0);
        uint8_t ping[48] = {QEVFS_ISCSI_OP_NOP_IN, 0x80};
        put_be32(ping + 16, QEVFS_ISCSI_RESERVED_TAG);
        put_be32(ping + 20, QEVFS_ISCSI_RESERVED_TAG);
        put_be32(ping + 28, 1);
        put_be32(ping + 32, 40);
        for (int i = 0; i < 2000; i++) {
            // A failed send means the initiator has closed.
            if (peer.send(ping) != 0) {
                return;
            }
        }
    });
    with_session(target, [](qevfs_mount_loop *loop, qevfs_iscsi_session *s) {
        EXPECT_EQ(qevfs_iscsi_session_logout_await(loop, s), EPROTO);
    });
}

// A peer announcing a huge data segment and then vanishing: the receive ends
// with the lost connection, holding nothing.
TEST(FakeIdle, TruncatedHugeSegmentEndsCleanly) {
    // The header announces 0xFFFFFF data bytes, but only three follow before the script ends.
    FakeTarget target([](FakePeer &peer) {
        ASSERT_TRUE(peer.accept_plain_login());
        uint8_t h[48] = {QEVFS_ISCSI_OP_NOP_IN, 0x80};
        qevfs_iscsi_set_u24(h + 5, 0xFFFFFF);
        put_be32(h + 16, QEVFS_ISCSI_RESERVED_TAG);
        peer.send_raw(h, sizeof(h));
        peer.send_raw("abc", 3);
    });
    with_session(target, [](qevfs_mount_loop *loop, qevfs_iscsi_session *s) {
        // The read must end with ECONNRESET and the session must not stay busy.
        EXPECT_EQ(qevfs_iscsi_session_serve_idle_await(loop, s, 3000), ECONNRESET);
        EXPECT_EQ(s->in_use, 0);
    });
}

// A volume that closes cancels the waits of its loop: a login stuck on a
// silent target ends at once with the cancel code, not at its deadline.
TEST(FakeLogin, CancelledWaitEndsALoginPromptly) {
    // request_received makes sure the cancel lands while the login waits for its answer; done
    // keeps the peer's socket open until the task has finished.
    qevfs_iscsi_test::Signal request_received;
    qevfs_iscsi_test::Signal done;
    FakeTarget target([&](FakePeer &peer) {
        Pdu request;
        peer.receive(&request);
        request_received.raise();
        done.wait();
    });
    qevfs_test::LoopHolder loop;
    Initiator ini(target.port(), 1);
    // With a 60 s deadline, only the cancel can end the login within the 2000 ms the test allows.
    ini.config.timeout_ms = 60000;
    int result = -1;
    uint64_t elapsed = 0;
    qevfs_test::TaskHandle task = qevfs_test::start_task(loop.get(), [&](qevfs_mount_loop *l) {
        uint64_t start = qevfs_mount_loop_now_ms();
        if (qevfs_iscsi_session_connect_await(l, &ini.session, &ini.config) == 0) {
            result = qevfs_iscsi_session_login_await(l, &ini.session, &ini.config);
        }
        elapsed = qevfs_mount_loop_now_ms() - start;
    });
    // The login waits for its answer once the target has its request.
    ASSERT_TRUE(request_received.wait());
    // The code passed to the cancel is the one the waiting login must return.
    ASSERT_EQ(qevfs_mount_loop_request_cancel(loop.get(), ECANCELED), 0);
    ASSERT_EQ(task.wait(), 0);
    // Raised only after the task has ended, so a closing peer cannot end the login with another
    // error first.
    done.raise();
    EXPECT_EQ(result, ECANCELED);
    EXPECT_LT(elapsed, 2000u);
}

// A portal whose accept queue is full drops the handshake: the connect gives
// up at the configured time-out.
TEST(FakeLogin, ConnectTimesOutOnAPortalThatNeverAnswers) {
    // A listener bound to port 0, so the kernel picks a port that getsockname reads back.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    // Backlog 0 keeps the accept queue as short as the kernel allows.
    ASSERT_EQ(listen(listener, 0), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    // Fill the accept queue with connections nobody accepts.
    std::vector<int> fillers;
    // Four non-blocking connects fill the queue; their results are not checked, since a
    // non-blocking connect may still be in progress.
    for (int i = 0; i < 4; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
        fillers.push_back(fd);
    }
    // A short pause lets the filler connections reach the queue before the initiator tries.
    usleep(50 * 1000);
    Initiator ini(ntohs(addr.sin_port), 1);
    ini.config.timeout_ms = 300;
    uint64_t start = qevfs_mount_loop_now_ms();
    EXPECT_EQ(qevfs_iscsi_session_connect(&ini.session, &ini.config), ETIMEDOUT);
    EXPECT_LT(qevfs_mount_loop_now_ms() - start, 2000u);
    // A timed-out connect must leave no descriptor in the session.
    EXPECT_EQ(ini.session.fd, -1);
    for (int fd : fillers) {
        close(fd);
    }
    close(listener);
}

}  // namespace
