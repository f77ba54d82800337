// The iSCSI block device against a scripted target, for answers tgtd does not
// give on demand: a unit that reports NOT READY for a while.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "fake_target.h"
#include "iscsi/iscsi_block_device.h"
#include "support/loop_runner.h"

namespace {

using qevfs_iscsi_test::FakePeer;
using qevfs_iscsi_test::FakeTarget;
using qevfs_iscsi_test::Pdu;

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

void answer_data(FakePeer &peer, const Pdu &request, const std::vector<uint8_t> &data) {
    uint8_t h[48];
    stamp(peer, h, QEVFS_ISCSI_OP_DATA_IN, 0x81, request);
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

TEST(IscsiBlockDeviceFakeTarget, NotReadyIsRetriedWithGrowingPauses) {
    constexpr int kNotReady = 3;
    int reads_seen = 0;
    FakeTarget target([&](FakePeer &peer) {
        ASSERT_TRUE(peer.accept_plain_login());
        Pdu capacity;
        ASSERT_EQ(peer.receive(&capacity), 0);
        std::vector<uint8_t> cap(32, 0);
        cap[7] = 255;    // 256 blocks
        cap[10] = 0x10;  // of 4096 bytes
        answer_data(peer, capacity, cap);
        for (;;) {
            Pdu request;
            if (peer.receive(&request) != 0) {
                return;
            }
            if (request.opcode() == QEVFS_ISCSI_OP_LOGOUT_REQUEST) {
                uint8_t h[48];
                stamp(peer, h, QEVFS_ISCSI_OP_LOGOUT_RESPONSE, 0x80, request);
                peer.send(h);
                return;
            }
            if (request.opcode() != QEVFS_ISCSI_OP_SCSI_COMMAND) {
                continue;
            }
            if (++reads_seen <= kNotReady) {
                answer_not_ready(peer, request);
            } else {
                answer_data(peer, request, std::vector<uint8_t>(4096, 0x3C));
            }
        }
    });

    qevfs_test::LoopHolder loop;
    qevfs_iscsi_block_device_config config{};
    config.initiator_name = "iqn.2026-12.test.qevfs:not-ready";
    config.target_name = "iqn.2026-12.test.qevfs:fake";
    config.target_address = htonl(INADDR_LOOPBACK);
    config.target_port = htons(target.port());
    config.lun = 1;
    config.timeout_ms = 5000;
    config.reconnect_window_ms = 5000;
    qevfs_block_device *device = nullptr;
    int opened = -1;
    int result = -1;
    int closed = -1;
    std::chrono::steady_clock::duration took{};
    std::vector<uint8_t> buffer(4096, 0);
    ASSERT_EQ(
        qevfs_test::run_task(loop.get(),
                             [&](qevfs_mount_loop *l) {
                                 opened = qevfs_iscsi_block_device_open_await(l, &config, &device);
                                 if (opened != 0) {
                                     return;
                                 }
                                 auto t0 = std::chrono::steady_clock::now();
                                 result = qevfs_block_device_read(device, 3, 1, buffer.data());
                                 took = std::chrono::steady_clock::now() - t0;
                                 closed = qevfs_iscsi_block_device_close_await(l, device);
                             }),
        0);
    target.join();
    ASSERT_EQ(opened, 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(reads_seen, kNotReady + 1);
    EXPECT_EQ(buffer, std::vector<uint8_t>(4096, 0x3C));
    // Pauses of 250, 500 and 1000 ms between the four attempts.
    EXPECT_GE(took, std::chrono::milliseconds(1700));
    EXPECT_LT(took, std::chrono::milliseconds(4000));
}

}  // namespace
