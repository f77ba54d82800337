// The iSCSI block device against a scripted target, for answers tgtd does not
// give on demand: a unit that reports NOT READY for a while or for good, a
// target that goes silent in the middle of a command, and one that closes its
// command window and opens it again with a NOP-In.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "fake_target.h"
#include "iscsi/iscsi_block_device.h"
#include "support/loop_runner.h"

namespace {

using qevfs_iscsi_test::FakePeer;
using qevfs_iscsi_test::FakeTarget;
using qevfs_iscsi_test::Pdu;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kBlock = 4096;

// A target PDU answering `request`, with the peer's sequence numbers.
void stamp(FakePeer &peer, uint8_t *h, uint8_t opcode, uint8_t flags, const Pdu &request) {
    std::memset(h, 0, 48);
    h[0] = opcode;
    h[1] = flags;
    put_be32(h + 16, request.itt());
    put_be32(h + 20, 0xFFFFFFFF);
    put_be32(h + 24, peer.statsn++);
    put_be32(h + 28, peer.expcmdsn);
    put_be32(h + 32, peer.maxcmdsn);
}

// Data-In with the given flags (0x81: final, with good status) at `offset`.
void answer_data(FakePeer &peer, const Pdu &request, const std::vector<uint8_t> &data,
                 uint8_t flags = 0x81, uint32_t offset = 0) {
    uint8_t h[48];
    stamp(peer, h, QEVFS_ISCSI_OP_DATA_IN, flags, request);
    put_be32(h + 40, offset);
    peer.send(h, data);
}

void answer_not_ready(FakePeer &peer, const Pdu &request) {
    uint8_t h[48];
    stamp(peer, h, QEVFS_ISCSI_OP_SCSI_RESPONSE, 0x80, request);
    h[3] = 2;  // CHECK CONDITION
    std::vector<uint8_t> sense(20, 0);
    sense[1] = 18;
    sense[2] = 0x70;
    sense[4] = 0x02;   // NOT READY
    sense[14] = 0x04;  // becoming ready
    sense[15] = 0x01;
    peer.send(h, sense);
}

void answer_logout(FakePeer &peer, const Pdu &request) {
    uint8_t h[48];
    stamp(peer, h, QEVFS_ISCSI_OP_LOGOUT_RESPONSE, 0x80, request);
    peer.send(h);
}

// Login and READ CAPACITY(16) of a unit of 256 blocks of 4096 bytes.
bool accept_device(FakePeer &peer) {
    if (!peer.accept_plain_login()) {
        return false;
    }
    Pdu capacity;
    if (peer.receive(&capacity) != 0 || capacity.opcode() != QEVFS_ISCSI_OP_SCSI_COMMAND) {
        return false;
    }
    std::vector<uint8_t> cap(32, 0);
    cap[7] = 255;
    cap[10] = 0x10;
    answer_data(peer, capacity, cap);
    return true;
}

// Answers SCSI commands with `on_command` until the initiator logs out or goes.
void serve(FakePeer &peer, const std::function<void(const Pdu &)> &on_command) {
    for (;;) {
        Pdu request;
        if (peer.receive(&request) != 0) {
            return;
        }
        if (request.opcode() == QEVFS_ISCSI_OP_LOGOUT_REQUEST) {
            answer_logout(peer, request);
            return;
        }
        if (request.opcode() == QEVFS_ISCSI_OP_SCSI_COMMAND) {
            on_command(request);
        }
    }
}

enum class Kind { loop, blocking };

const char *kind_name(Kind k) {
    return k == Kind::loop ? "loop" : "blocking";
}

qevfs_iscsi_block_device_config fake_config(const FakeTarget &target) {
    qevfs_iscsi_block_device_config config{};
    config.initiator_name = "iqn.2026-12.test.qevfs:fake-device";
    config.target_name = "iqn.2026-12.test.qevfs:fake";
    config.target_address = htonl(INADDR_LOOPBACK);
    config.target_port = htons(target.port());
    config.lun = 1;
    config.timeout_ms = 5000;
    config.reconnect_window_ms = 5000;
    return config;
}

// Opens a device of `kind`, runs body on it (on the loop for a loop device)
// and closes it; the open's result.
int with_device(Kind kind, const qevfs_iscsi_block_device_config &config,
                const std::function<void(qevfs_block_device *)> &body) {
    qevfs_block_device *device = nullptr;
    int opened = -1;
    if (kind == Kind::blocking) {
        opened = qevfs_iscsi_block_device_open(&config, &device);
        if (opened == 0) {
            body(device);
            qevfs_block_device_close(device);
        }
        return opened;
    }
    qevfs_test::LoopHolder loop;
    EXPECT_EQ(
        qevfs_test::run_task(loop.get(),
                             [&](qevfs_mount_loop *l) {
                                 opened = qevfs_iscsi_block_device_open_await(l, &config, &device);
                                 if (opened != 0) {
                                     return;
                                 }
                                 body(device);
                                 EXPECT_EQ(qevfs_iscsi_block_device_close_await(l, device), 0);
                             }),
        0);
    return opened;
}

TEST(IscsiBlockDeviceFakeTarget, NotReadyIsRetriedWithGrowingPauses) {
    constexpr int kNotReady = 3;
    int reads_seen = 0;
    FakeTarget target([&](FakePeer &peer) {
        ASSERT_TRUE(accept_device(peer));
        serve(peer, [&](const Pdu &request) {
            if (++reads_seen <= kNotReady) {
                answer_not_ready(peer, request);
            } else {
                answer_data(peer, request, std::vector<uint8_t>(kBlock, 0x3C));
            }
        });
    });
    std::vector<uint8_t> buffer(kBlock, 0);
    int result = -1;
    Clock::duration took{};
    ASSERT_EQ(with_device(Kind::loop, fake_config(target),
                          [&](qevfs_block_device *device) {
                              auto t0 = Clock::now();
                              result = qevfs_block_device_read(device, 3, 1, buffer.data());
                              took = Clock::now() - t0;
                          }),
              0);
    target.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(reads_seen, kNotReady + 1);
    EXPECT_EQ(buffer, std::vector<uint8_t>(kBlock, 0x3C));
    // Pauses of 250, 500 and 1000 ms between the four attempts.
    EXPECT_GE(took, std::chrono::milliseconds(1700));
    EXPECT_LT(took, std::chrono::milliseconds(4000));
}

// A unit that never gets ready is asked exactly once plus the retry limit,
// then the call fails with EAGAIN. The pause is shortened to keep this quick.
TEST(IscsiBlockDeviceFakeTarget, NotReadyForGoodEndsAtTheRetryLimit) {
    for (Kind kind : {Kind::loop, Kind::blocking}) {
        int commands = 0;
        FakeTarget target([&](FakePeer &peer) {
            ASSERT_TRUE(accept_device(peer));
            serve(peer, [&](const Pdu &request) {
                commands++;
                answer_not_ready(peer, request);
            });
        });
        auto config = fake_config(target);
        config.busy_pause_ms = 1;
        std::vector<uint8_t> buffer(kBlock, 0);
        int result = -1;
        ASSERT_EQ(with_device(kind, config,
                              [&](qevfs_block_device *device) {
                                  result = qevfs_block_device_read(device, 0, 1, buffer.data());
                              }),
                  0)
            << kind_name(kind);
        target.join();
        EXPECT_EQ(result, EAGAIN) << kind_name(kind);
        EXPECT_EQ(commands, static_cast<int>(QEVFS_ISCSI_BUSY_RETRIES) + 1) << kind_name(kind);
    }
}

// The target sends half of the read's data and then nothing more: the PDU
// time-out ends the exchange, the device reconnects (the target answers the
// second connection) and the read completes with the whole block.
TEST(IscsiBlockDeviceFakeTarget, TargetSilentMidReadTakesTheReconnectPath) {
    for (Kind kind : {Kind::loop, Kind::blocking}) {
        int reads_on_second = 0;
        FakeTarget target(
            [&](FakePeer &peer) {
                ASSERT_TRUE(accept_device(peer));
                if (peer.connection == 0) {
                    Pdu read;
                    ASSERT_EQ(peer.receive(&read), 0);
                    answer_data(peer, read, std::vector<uint8_t>(kBlock / 2, 0x11), 0x00);
                    // Silent until the initiator gives the connection up.
                    Pdu ignored;
                    while (peer.receive(&ignored) == 0) {
                    }
                    return;
                }
                serve(peer, [&](const Pdu &request) {
                    reads_on_second++;
                    answer_data(peer, request, std::vector<uint8_t>(kBlock, 0x3C));
                });
            },
            2);
        auto config = fake_config(target);
        config.timeout_ms = 300;
        std::vector<uint8_t> buffer(kBlock, 0);
        int result = -1;
        // Timed in the whole milliseconds of the clock the loop keeps its
        // deadlines in: a deadline starts from the millisecond already begun,
        // so on a finer clock its 300 ms may end a fraction early, never on
        // its own. (The socket time-out of the blocking kind ends no earlier
        // on any clock.)
        uint64_t took_ms = 0;
        ASSERT_EQ(with_device(kind, config,
                              [&](qevfs_block_device *device) {
                                  const uint64_t start_ms = qevfs_mount_loop_now_ms();
                                  result = qevfs_block_device_read(device, 7, 1, buffer.data());
                                  took_ms = qevfs_mount_loop_now_ms() - start_ms;
                              }),
                  0)
            << kind_name(kind);
        target.join();
        EXPECT_EQ(result, 0) << kind_name(kind);
        EXPECT_EQ(buffer, std::vector<uint8_t>(kBlock, 0x3C)) << kind_name(kind);
        EXPECT_EQ(reads_on_second, 1) << kind_name(kind);
        EXPECT_GE(took_ms, 300u) << kind_name(kind) << ": the time-out ran";
    }
}

struct WindowCase {
    Kind kind;
    uint32_t ping_ttt;  // 0xFFFFFFFF: a NOP-In that wants no answer
};

// The target answers READ CAPACITY with a closed window (MaxCmdSN one below
// ExpCmdSN) and opens it 300 ms later with a NOP-In. The waiting read must
// take that NOP-In (answering it when it asks) and go out at once.
TEST(IscsiBlockDeviceFakeTarget, ClosedWindowReopenedByANopInLetsTheCommandGo) {
    for (const WindowCase &c :
         {WindowCase{Kind::loop, 0xFFFFFFFF}, WindowCase{Kind::loop, 7},
          WindowCase{Kind::blocking, 0xFFFFFFFF}, WindowCase{Kind::blocking, 7}}) {
        SCOPED_TRACE(testing::Message() << kind_name(c.kind) << " ttt=" << c.ping_ttt);
        uint32_t read_cmdsn = 0;
        bool answered = false;
        FakeTarget target([&](FakePeer &peer) {
            // A window of one command: READ CAPACITY (CmdSN 1) may go, the
            // read (CmdSN 2) may not.
            peer.maxcmdsn = 1;
            ASSERT_TRUE(peer.accept_plain_login());
            Pdu capacity;
            ASSERT_EQ(peer.receive(&capacity), 0);
            std::vector<uint8_t> cap(32, 0);
            cap[7] = 255;
            cap[10] = 0x10;
            peer.expcmdsn = 2;
            answer_data(peer, capacity, cap);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            uint8_t nop[48] = {};
            nop[0] = QEVFS_ISCSI_OP_NOP_IN;
            nop[1] = 0x80;
            put_be32(nop + 16, 0xFFFFFFFF);
            put_be32(nop + 20, c.ping_ttt);
            put_be32(nop + 24, peer.statsn);
            put_be32(nop + 28, 2);
            put_be32(nop + 32, 33);
            peer.maxcmdsn = 33;
            ASSERT_EQ(peer.send(nop), 0);
            if (c.ping_ttt != 0xFFFFFFFF) {
                Pdu answer;
                ASSERT_EQ(peer.receive(&answer), 0);
                EXPECT_EQ(answer.opcode(), QEVFS_ISCSI_OP_NOP_OUT);
                EXPECT_EQ(answer.u32(20), c.ping_ttt) << "the NOP-Out echoes the TTT";
                answered = true;
            }
            serve(peer, [&](const Pdu &request) {
                read_cmdsn = request.u32(24);
                answer_data(peer, request, std::vector<uint8_t>(kBlock, 0x5A));
            });
        });
        std::vector<uint8_t> buffer(kBlock, 0);
        int result = -1;
        Clock::duration took{};
        ASSERT_EQ(with_device(c.kind, fake_config(target),
                              [&](qevfs_block_device *device) {
                                  auto t0 = Clock::now();
                                  result = qevfs_block_device_read(device, 1, 1, buffer.data());
                                  took = Clock::now() - t0;
                              }),
                  0);
        target.join();
        EXPECT_EQ(result, 0);
        EXPECT_EQ(buffer, std::vector<uint8_t>(kBlock, 0x5A));
        EXPECT_EQ(read_cmdsn, 2u);
        EXPECT_EQ(answered, c.ping_ttt != 0xFFFFFFFF);
        EXPECT_GE(took, std::chrono::milliseconds(250)) << "the command waited for the window";
        EXPECT_LT(took, std::chrono::milliseconds(2500)) << "and went as soon as it opened";
    }
}

}  // namespace
