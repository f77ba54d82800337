// PDU records, byte layouts, transfer framing, text parameters, CHAP, the
// command window and the SendTargets parser: pure checks over socket pairs.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "iscsi/iscsi_discovery.h"
#include "iscsi/iscsi_pal.h"
#include "iscsi/iscsi_pdu.h"
#include "iscsi/iscsi_session.h"
#include "iscsi/iscsi_text.h"
#include "log/qevfs_log.h"
#include "runtime/mount_loop.h"
#include "support/loop_runner.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the 48-byte header so it can be compared whole with an expected one.
Bytes header_of(const qevfs_iscsi_pdu &pdu) {
    return Bytes(pdu.header, pdu.header + 48);
}

// A 48-byte header with the given bytes set.
Bytes header(std::initializer_list<std::pair<int, uint8_t>> bytes) {
    // Every byte not listed stays zero, so a comparison also checks that a builder left all other
    // bytes zero.
    Bytes h(48, 0);
    for (auto [at, value] : bytes) {
        h[at] = value;
    }
    return h;
}

// An AF_UNIX pair; close_end sets the slot to -1, so the destructor and an explicit close do not
// close the same descriptor twice.
struct SocketPair {
    int fd[2] = {-1, -1};
    explicit SocketPair(int type = SOCK_STREAM) {
        EXPECT_EQ(socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fd), 0);
    }
    ~SocketPair() {
        close_end(0);
        close_end(1);
    }
    void close_end(int i) {
        if (fd[i] >= 0) {
            close(fd[i]);
            fd[i] = -1;
        }
    }
};

TEST(PduRecord, DataSegmentRules) {
    qevfs_iscsi_pdu pdu;
    qevfs_iscsi_pdu_init(&pdu);
    const uint8_t bytes[5] = {1, 2, 3, 4, 5};
    // Setting data also writes its length into the 24-bit field at header bytes 5 to 7.
    ASSERT_EQ(qevfs_iscsi_pdu_set_data(&pdu, bytes, 5), 0);
    EXPECT_EQ(pdu.data_length, 5u);
    EXPECT_EQ(qevfs_iscsi_get_u24(pdu.header + 5), 5u);
    // A null pointer with length 0 clears the data and the header length.
    ASSERT_EQ(qevfs_iscsi_pdu_set_data(&pdu, nullptr, 0), 0);  // clears
    EXPECT_EQ(pdu.data, nullptr);
    EXPECT_EQ(qevfs_iscsi_get_u24(pdu.header + 5), 0u);
    EXPECT_EQ(qevfs_iscsi_pdu_set_data(&pdu, nullptr, 1), EINVAL);
    // 16777217 is one more than 2^24, so it cannot fit the 24-bit length field.
    EXPECT_EQ(qevfs_iscsi_pdu_set_data(&pdu, bytes, 16777217), EINVAL);
    EXPECT_EQ(qevfs_iscsi_pdu_set_data(nullptr, bytes, 1), EINVAL);
    qevfs_iscsi_pdu_release(&pdu);
    // Releasing null is allowed.
    qevfs_iscsi_pdu_release(nullptr);

    uint8_t b[3];
    // The most significant byte comes first: 0xABCDEF is stored as AB CD EF.
    qevfs_iscsi_set_u24(b, 0xABCDEF);
    EXPECT_EQ(b[0], 0xAB);
    EXPECT_EQ(b[2], 0xEF);
    EXPECT_EQ(qevfs_iscsi_get_u24(b), 0xABCDEFu);
}

TEST(PduLayout, LogicalUnitNumbers) {
    struct Case {
        uint16_t lun;
        int result;
        uint8_t byte0, byte1;
    };
    // Below 256 only byte 1 is used; from 256 up byte 0 carries 0x40 plus the high six bits, so
    // 256 gives 0x41 0x00 and 16383, the largest 14-bit value, gives 0x7F 0xFF; 16384 is refused.
    const Case cases[] = {
        {0, 0, 0x00, 0x00},   {1, 0, 0x00, 0x01},     {255, 0, 0x00, 0xFF},
        {256, 0, 0x41, 0x00}, {16383, 0, 0x7F, 0xFF}, {16384, EINVAL, 0, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.lun);
        uint8_t out[8];
        // Filling with 0xEE shows that all eight bytes are written, not just the first two.
        memset(out, 0xEE, sizeof(out));
        ASSERT_EQ(qevfs_iscsi_encode_lun(out, k.lun), k.result);
        if (k.result == 0) {
            EXPECT_EQ(Bytes(out, out + 8), (Bytes{k.byte0, k.byte1, 0, 0, 0, 0, 0, 0}));
        }
    }
}

// Every PDU the initiator sends, byte for byte.
TEST(PduLayout, RequestsAreBuiltExactly) {
    qevfs_iscsi_pdu pdu;
    qevfs_iscsi_pdu_init(&pdu);

    // ITT 0x01020304 lands big-endian at bytes 16 to 19, the TTT is reserved, and 7 and 9 end the
    // words at 24 and 28.
    ASSERT_EQ(qevfs_iscsi_build_nop_out_ping(&pdu, 0x01020304, 7, 9), 0);
    EXPECT_EQ(header_of(pdu), header({{0, 0x40},
                                      {1, 0x80},
                                      {16, 1},
                                      {17, 2},
                                      {18, 3},
                                      {19, 4},
                                      {20, 0xFF},
                                      {21, 0xFF},
                                      {22, 0xFF},
                                      {23, 0xFF},
                                      {27, 7},
                                      {31, 9}}));

    uint8_t cdb[16];
    for (int i = 0; i < 16; i++) {
        cdb[i] = static_cast<uint8_t>(0xA0 + i);
    }
    const uint8_t immediate[6] = {1, 2, 3, 4, 5, 6};
    // LUN 300 is 0x012C, which encodes as 0x41 0x2C; ITT 5, expected length 0x100000 at bytes 20
    // to 23, and 11 and 12 at the ends of the words at 24 and 28; byte 1 is final 0x80, write 0x20
    // and the low bit 0x01; six immediate bytes set the length at byte 7, and the CDB fills bytes
    // 32 to 47.
    ASSERT_EQ(qevfs_iscsi_build_scsi_command(&pdu, QEVFS_ISCSI_FLAG_WRITE, 300, 5, 0x100000, 11, 12,
                                             cdb, immediate, 6),
              0);
    Bytes expected = header({{0, 0x01},
                             {1, 0x80 | 0x20 | 0x01},
                             {7, 6},
                             {8, 0x41},
                             {9, 0x2C},
                             {19, 5},
                             {21, 0x10},
                             {27, 11},
                             {31, 12}});
    memcpy(expected.data() + 32, cdb, 16);
    EXPECT_EQ(header_of(pdu), expected);
    EXPECT_EQ(pdu.data_length, 6u);

    // A read without immediate data: byte 1 is 0xC1, read 0x40 instead of write, and no data is
    // attached.
    ASSERT_EQ(qevfs_iscsi_build_scsi_command(&pdu, QEVFS_ISCSI_FLAG_READ, 1, 5, 32, 1, 2, cdb,
                                             nullptr, 0),
              0);
    EXPECT_EQ(pdu.header[1], 0xC1);
    EXPECT_EQ(pdu.data, nullptr);

    // Final Data-Out on LUN 1 with ITT 5, TTT 0x77, 12 at byte 31 and DataSN 3; offset 8192 is
    // 0x2000, so byte 42 holds 0x20.
    ASSERT_EQ(qevfs_iscsi_build_data_out(&pdu, true, 1, 5, 0x77, 12, 3, 8192, immediate, 4), 0);
    EXPECT_EQ(header_of(pdu), header({{0, 0x05},
                                      {1, 0x80},
                                      {7, 4},
                                      {9, 1},
                                      {19, 5},
                                      {23, 0x77},
                                      {31, 12},
                                      {39, 3},
                                      {42, 0x20}}));
    // Without the final flag byte 1 stays 0.
    ASSERT_EQ(qevfs_iscsi_build_data_out(&pdu, false, 1, 5, 0x77, 12, 0, 0, nullptr, 0), 0);
    EXPECT_EQ(pdu.header[1], 0);

    const uint8_t isid[6] = {0x40, 1, 2, 3, 4, 5};
    // Flags 0x81 are copied unchanged, the six ISID bytes fill bytes 8 to 13, ITT 9 and CmdSN 1;
    // the data "A=B" with its NUL is 4 bytes.
    ASSERT_EQ(qevfs_iscsi_build_login_request(&pdu, 0x81, isid, 0, 9, 1, 0, "A=B", 4), 0);
    EXPECT_EQ(header_of(pdu), header({{0, 0x43},
                                      {1, 0x81},
                                      {7, 4},
                                      {8, 0x40},
                                      {9, 1},
                                      {10, 2},
                                      {11, 3},
                                      {12, 4},
                                      {13, 5},
                                      {19, 9},
                                      {27, 1}}));

    // A text request carries the reserved TTT at bytes 20 to 23.
    ASSERT_EQ(qevfs_iscsi_build_text_request(&pdu, 9, 4, 5, "SendTargets=All", 16), 0);
    EXPECT_EQ(header_of(pdu), header({{0, 0x04},
                                      {1, 0x80},
                                      {7, 16},
                                      {19, 9},
                                      {20, 0xFF},
                                      {21, 0xFF},
                                      {22, 0xFF},
                                      {23, 0xFF},
                                      {27, 4},
                                      {31, 5}}));

    ASSERT_EQ(qevfs_iscsi_build_logout_request(&pdu, 9, 4, 5), 0);
    EXPECT_EQ(header_of(pdu), header({{0, 0x46}, {1, 0x80}, {19, 9}, {27, 4}, {31, 5}}));

    // Answers to the target's own PDUs echo what they must.
    qevfs_iscsi_pdu in;
    qevfs_iscsi_pdu_init(&in);
    // A NOP-In from the target with reserved ITT, LUN byte 2, TTT 0x55 and four data bytes; the
    // answer echoes the LUN, the TTT, the reserved ITT and the data.
    in.header[0] = 0x20;
    in.header[9] = 2;
    put_be32(in.header + 16, 0xFFFFFFFF);
    put_be32(in.header + 20, 0x55);
    ASSERT_EQ(qevfs_iscsi_pdu_set_data(&in, "ping", 4), 0);
    ASSERT_EQ(qevfs_iscsi_build_nop_out_answer(&pdu, &in, 3, 4), 0);
    EXPECT_EQ(header_of(pdu), header({{0, 0x40},
                                      {1, 0x80},
                                      {7, 4},
                                      {9, 2},
                                      {16, 0xFF},
                                      {17, 0xFF},
                                      {18, 0xFF},
                                      {19, 0xFF},
                                      {23, 0x55},
                                      {27, 3},
                                      {31, 4}}));
    EXPECT_EQ(memcmp(pdu.data, "ping", 4), 0);

    // The same record becomes a NOP-Out with ITT 0x66; the NOP-In answer echoes the ITT and LUN,
    // reserves the TTT and puts 8 and 40 at the ends of the words at 28 and 32.
    in.header[0] = 0x00;
    put_be32(in.header + 16, 0x66);
    ASSERT_EQ(qevfs_iscsi_build_nop_in_answer(&pdu, &in, 8, 40), 0);
    EXPECT_EQ(header_of(pdu), header({{0, 0x20},
                                      {1, 0x80},
                                      {7, 4},
                                      {9, 2},
                                      {19, 0x66},
                                      {20, 0xFF},
                                      {21, 0xFF},
                                      {22, 0xFF},
                                      {23, 0xFF},
                                      {31, 8},
                                      {35, 40}}));
    qevfs_iscsi_pdu_release(&in);
    qevfs_iscsi_pdu_release(&pdu);
}

// Header, data and padding leave in one message: a sequenced-packet pair shows
// each sendmsg as one record.
TEST(PduTransfer, OneSendPerPduWithZeroPadding) {
    // A sequenced-packet socket keeps message boundaries, so one recv returns exactly what one
    // send wrote: 48 header bytes, 5 data bytes and 3 zero pad bytes, 56 in all.
    SocketPair pair(SOCK_SEQPACKET);
    qevfs_iscsi_pdu pdu;
    qevfs_iscsi_pdu_init(&pdu);
    pdu.header[0] = 0x20;
    ASSERT_EQ(qevfs_iscsi_pdu_set_data(&pdu, "hello", 5), 0);
    ASSERT_EQ(qevfs_iscsi_send_pdu(pair.fd[0], &pdu), 0);
    uint8_t wire[128];
    ssize_t n = recv(pair.fd[1], wire, sizeof(wire), 0);
    ASSERT_EQ(n, 56);
    EXPECT_EQ(memcmp(wire + 48, "hello\0\0\0", 8), 0);

    // A record whose length disagrees with its header is refused unsent.
    pdu.data_length = 4;
    EXPECT_EQ(qevfs_iscsi_send_pdu(pair.fd[0], &pdu), EINVAL);
    // Restores the length that matches the buffer before it is released.
    pdu.data_length = 5;
    qevfs_iscsi_pdu_release(&pdu);
}

TEST(PduTransfer, ReceiveConsumesPaddingAndRefusesHeaderSegments) {
    SocketPair pair;
    Bytes wire;
    // Lengths 5, 0 and 8 pad by (4 - length % 4) % 4, that is 3, 0 and 0 bytes.
    for (uint32_t length : {5u, 0u, 8u}) {
        Bytes h(48, 0);
        h[0] = 0x20;
        qevfs_iscsi_set_u24(h.data() + 5, length);
        wire.insert(wire.end(), h.begin(), h.end());
        for (uint32_t i = 0; i < length; i++) {
            wire.push_back(static_cast<uint8_t>('a' + i));
        }
        wire.insert(wire.end(), (4 - length % 4) % 4, 0);
    }
    Bytes bad(48, 0);
    // Any additional header segment must be refused.
    bad[4] = 1;  // TotalAHSLength
    wire.insert(wire.end(), bad.begin(), bad.end());
    ASSERT_EQ(write(pair.fd[0], wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));

    qevfs_iscsi_pdu pdu;
    qevfs_iscsi_pdu_init(&pdu);
    for (uint32_t length : {5u, 0u, 8u}) {
        ASSERT_EQ(qevfs_iscsi_recv_pdu(pair.fd[1], &pdu), 0);
        ASSERT_EQ(pdu.data_length, length);
        if (length) {
            EXPECT_EQ(pdu.data[length - 1], 'a' + length - 1);
        }
    }
    // The refused header leaves the record cleared, header and data alike.
    EXPECT_EQ(qevfs_iscsi_recv_pdu(pair.fd[1], &pdu), EPROTO);
    EXPECT_EQ(header_of(pdu), Bytes(48, 0));
    EXPECT_EQ(pdu.data, nullptr);

    // The peer goes away in the middle of a data segment.
    Bytes h(48, 0);
    // 100 bytes announced, only three sent before the writer's end closes.
    qevfs_iscsi_set_u24(h.data() + 5, 100);
    ASSERT_EQ(write(pair.fd[0], h.data(), h.size()), 48);
    ASSERT_EQ(write(pair.fd[0], "xyz", 3), 3);
    pair.close_end(0);
    // A short data segment ends as ECONNRESET, with no data buffer left behind.
    EXPECT_EQ(qevfs_iscsi_recv_pdu(pair.fd[1], &pdu), ECONNRESET);
    EXPECT_EQ(pdu.data, nullptr);
    qevfs_iscsi_pdu_release(&pdu);
}

// Writing to a peer that is gone reports EPIPE; without MSG_NOSIGNAL the
// process would die of SIGPIPE here.
TEST(PduTransfer, SendToAClosedPeerGivesEpipe) {
    SocketPair pair;
    pair.close_end(1);
    qevfs_iscsi_pdu pdu;
    qevfs_iscsi_pdu_init(&pdu);
    // A record with no data is enough, since only the failed write is under test.
    EXPECT_EQ(qevfs_iscsi_send_pdu(pair.fd[0], &pdu), EPIPE);
}

struct LogCapture {
    // Static because the sink is a plain function with a null context; the mutex guards lines
    // against log calls from other threads.
    static std::mutex mutex;
    static std::vector<std::string> lines;
    static void sink(void *, const char *, const char *category, qevfs_log_level,
                     const char *text) {
        std::lock_guard<std::mutex> g(mutex);
        lines.push_back(std::string(category) + ": " + text);
    }
    // Installing the sink for the test's lifetime and removing it in the destructor keeps later
    // tests from writing into this capture.
    LogCapture() { qevfs_log_set_sink(sink, nullptr); }
    ~LogCapture() { qevfs_log_set_sink(nullptr, nullptr); }
    bool saw(const std::string &needle) {
        std::lock_guard<std::mutex> g(mutex);
        for (const std::string &line : lines) {
            if (line.find(needle) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
};
std::mutex LogCapture::mutex;
std::vector<std::string> LogCapture::lines;

TEST(PduTransfer, AwaitingTransferOnAMountLoop) {
    LogCapture log;
    SocketPair pair;
    // Only the loop's end is non-blocking; fd[0] stays blocking for the helper threads' plain
    // write and recv.
    ASSERT_EQ(qevfs_iscsi_pal_set_nonblocking(pair.fd[1]), 0);
    qevfs_test::LoopHolder loop;
    // 300000 bytes is more than one write or read moves here, so both directions are split into
    // many pieces.
    std::vector<uint8_t> big(300000);
    for (size_t i = 0; i < big.size(); i++) {
        big[i] = static_cast<uint8_t>(i * 7);
    }
    int timeout = -1, received = -1, closed = -1, sent = -1, epipe = -1, bad = -1;
    qevfs_iscsi_pdu got;
    qevfs_iscsi_pdu_init(&got);
    ASSERT_EQ(qevfs_test::run_task(
                  loop.get(),
                  [&](qevfs_mount_loop *l) {
                      // Nothing arrives: the deadline ends the wait.
                      timeout = qevfs_iscsi_recv_pdu_await_timeout(l, pair.fd[1], &got, 50);
                      // A big PDU written by another thread in pieces.
                      std::thread writer([&] {
                          Bytes h(48, 0);
                          // Only the data length in the header matters for the transfer.
                          h[0] = 0x25;
                          qevfs_iscsi_set_u24(h.data() + 5, static_cast<uint32_t>(big.size()));
                          size_t at = 0;
                          EXPECT_EQ(write(pair.fd[0], h.data(), 48), 48);
                          // write may move fewer bytes than asked, so the offset advances by what
                          // it returned.
                          while (at < big.size()) {
                              ssize_t n = write(pair.fd[0], big.data() + at,
                                                std::min<size_t>(65536, big.size() - at));
                              ASSERT_GT(n, 0);
                              at += static_cast<size_t>(n);
                          }
                      });
                      received = qevfs_iscsi_recv_pdu_await_timeout(l, pair.fd[1], &got, 5000);
                      writer.join();
                      // Sending back more than the socket buffer holds parks until
                      // the reader drains it.
                      std::thread reader([&] {
                          qevfs_iscsi_pdu echo;
                          qevfs_iscsi_pdu_init(&echo);
                          EXPECT_EQ(qevfs_iscsi_recv_pdu(pair.fd[0], &echo), 0);
                          EXPECT_EQ(echo.data_length, big.size());
                          qevfs_iscsi_pdu_release(&echo);
                      });
                      // Sends the received PDU back; it does not fit the socket buffer, so the
                      // task parks until the reader thread drains it.
                      sent = qevfs_iscsi_send_pdu_await_timeout(l, pair.fd[1], &got, 5000);
                      reader.join();
                      // A null loop is refused with EINVAL.
                      bad = qevfs_iscsi_send_pdu_await_timeout(nullptr, pair.fd[1], &got, 0);
                      // Closing the peer's write side gives end-of-file on fd[1], which the
                      // receive reports as ECONNRESET.
                      shutdown(pair.fd[0], SHUT_WR);
                      closed = qevfs_iscsi_recv_pdu_await_timeout(l, pair.fd[1], &got, 5000);
                      pair.close_end(0);
                      qevfs_iscsi_pdu ping;
                      qevfs_iscsi_pdu_init(&ping);
                      // With the peer fully closed, even a record without data fails with EPIPE.
                      epipe = qevfs_iscsi_send_pdu_await(l, pair.fd[1], &ping);
                  }),
              0);
    EXPECT_EQ(timeout, ETIMEDOUT);
    EXPECT_EQ(received, 0);
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(bad, EINVAL);
    EXPECT_EQ(closed, ECONNRESET);
    EXPECT_EQ(epipe, EPIPE);
    // The failures above must also have been logged under the iscsi category.
    EXPECT_TRUE(log.saw("iscsi: iSCSI transport wait failed: fd="));
    EXPECT_TRUE(log.saw("iscsi: iSCSI transport read closed: fd="));
    EXPECT_TRUE(log.saw("direction=read error=" + std::to_string(ECONNRESET)));
    qevfs_iscsi_pdu_release(&got);
}

TEST(TextParameters, AppendAndGet) {
    char *text = nullptr;
    uint32_t length = 0;
    // Each entry is stored as key=value followed by a NUL: "A=1" and "B=22" give 4 + 5 = 9 bytes.
    ASSERT_EQ(qevfs_iscsi_text_append(&text, &length, "A", "1"), 0);
    ASSERT_EQ(qevfs_iscsi_text_append(&text, &length, "B", "22"), 0);
    EXPECT_EQ(length, 9u);
    EXPECT_EQ(memcmp(text, "A=1\0B=22\0", 9), 0);
    struct Refusal {
        const char *key;
        const char *value;
    };
    // An empty key, a key with '=', an empty or null value and a null key are refused and leave
    // the text unchanged.
    for (Refusal r : {Refusal{"", "x"}, Refusal{"K=", "x"}, Refusal{"K", ""}, Refusal{"K", nullptr},
                      Refusal{nullptr, "x"}}) {
        EXPECT_EQ(qevfs_iscsi_text_append(&text, &length, r.key, r.value), EINVAL);
    }
    EXPECT_EQ(length, 9u);

    char out[4];
    EXPECT_EQ(qevfs_iscsi_text_get(text, length, "B", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "22");
    EXPECT_EQ(qevfs_iscsi_text_get(text, length, "C", out, sizeof(out)), ENOENT);
    // Size 2 cannot hold "22" and its NUL; size 3 holds it exactly.
    EXPECT_EQ(qevfs_iscsi_text_get(text, length, "B", out, 2), ENOSPC);  // one too long
    EXPECT_EQ(qevfs_iscsi_text_get(text, length, "B", out, 3), 0);
    // An empty text and a key containing '=' are invalid arguments.
    EXPECT_EQ(qevfs_iscsi_text_get(text, 0, "B", out, 3), EINVAL);
    EXPECT_EQ(qevfs_iscsi_text_get(text, length, "A=", out, 3), EINVAL);
    qevfs_iscsi_pal_free(text);

    // A broken entry before the match is a protocol violation; a key that is
    // a prefix of another does not match it.
    EXPECT_EQ(qevfs_iscsi_text_get("junk\0B=2", 9, "B", out, sizeof(out)), EPROTO);
    // Length 7 cuts off the final NUL, so the last entry is unterminated.
    EXPECT_EQ(qevfs_iscsi_text_get("A=1\0B=2", 7, "B", out, sizeof(out)), EPROTO);
    // Key "A" skips the entry "AB" and matches only the exact key.
    EXPECT_EQ(qevfs_iscsi_text_get("AB=1\0A=2", 9, "A", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "2");
}

TEST(TextParameters, Booleans) {
    struct Case {
        const char *text;
        int irrelevant_allowed;
        int result;
        uint8_t present, value;
    };
    // Yes and No are matched case-sensitively; an absent key and an allowed Irrelevant both report
    // present 0, while a disallowed Irrelevant, another spelling or an entry without '=' is
    // EPROTO.
    const Case cases[] = {
        {"K=Yes", 0, 0, 1, 1},
        {"K=No", 0, 0, 1, 0},
        {"Other=Yes", 0, 0, 0, 0},
        {"K=Irrelevant", 1, 0, 0, 0},
        {"K=Irrelevant", 0, EPROTO, 0, 0},
        {"K=yes", 0, EPROTO, 0, 0},
        {"broken", 0, EPROTO, 0, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        qevfs_iscsi_pdu pdu;
        qevfs_iscsi_pdu_init(&pdu);
        // The length includes the NUL, so each entry is properly terminated.
        ASSERT_EQ(qevfs_iscsi_pdu_set_data(&pdu, k.text, static_cast<uint32_t>(strlen(k.text) + 1)),
                  0);
        uint8_t value = 9, present = 9;
        EXPECT_EQ(parse_boolean(&pdu, "K", k.irrelevant_allowed, &value, &present), k.result);
        if (k.result == 0) {
            EXPECT_EQ(present, k.present);
            if (present) {
                EXPECT_EQ(value, k.value);
            }
        }
        qevfs_iscsi_pdu_release(&pdu);
    }
    qevfs_iscsi_pdu empty;
    qevfs_iscsi_pdu_init(&empty);
    uint8_t value = 0, present = 9;
    // A PDU with no data reports the key as absent.
    EXPECT_EQ(parse_boolean(&empty, "K", 0, &value, &present), 0);
    EXPECT_EQ(present, 0);
}

TEST(Chap, Md5ResponseAndMalformedChallenges) {
    char response[QEVFS_ISCSI_CHAP_RESPONSE_SIZE];
    // MD5(0x07 "secret" 01 02 a0 ff), from an independent implementation.
    ASSERT_EQ(qevfs_iscsi_chap_md5_response(7, "secret", "0x0102A0ff", response), 0);
    EXPECT_STREQ(response, "0x8b00740e10e2a49be6de86088aa6fb59");
    // The "0X" prefix and the digit case do not change the result.
    ASSERT_EQ(qevfs_iscsi_chap_md5_response(7, "secret", "0X0102a0FF", response), 0);
    EXPECT_STREQ(response, "0x8b00740e10e2a49be6de86088aa6fb59");
    // 2048 hex digits, 1024 challenge bytes, are accepted; 2050 digits are not.
    std::string longest = "0x" + std::string(2048, 'f');
    EXPECT_EQ(qevfs_iscsi_chap_md5_response(1, "s", longest.c_str(), response), 0);
    std::string too_long = "0x" + std::string(2050, 'f');
    // No prefix, no digits, an odd digit count, a non-hex digit and a wrong prefix are each
    // refused.
    for (const char *bad : {"0102", "0x", "0x123", "0x12g4", "0b0102", too_long.c_str()}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(qevfs_iscsi_chap_md5_response(1, "s", bad, response), EINVAL);
    }
    EXPECT_EQ(qevfs_iscsi_chap_md5_response(1, nullptr, "0x01", response), EINVAL);
}

TEST(Session, InitialValuesAndTaskTags) {
    qevfs_iscsi_session s;
    qevfs_iscsi_session_init(&s);
    EXPECT_EQ(s.fd, -1);
    // A new session's ISID starts with 0x40, the byte the login test checks as the random ISID
    // type.
    EXPECT_EQ(s.isid[0], 0x40);
    EXPECT_EQ(s.cmdsn, 1u);
    EXPECT_EQ(s.expcmdsn, 1u);
    EXPECT_EQ(s.maxcmdsn, 0u);
    // 120000 ms is the default; Initiator overrides it through the config.
    EXPECT_EQ(s.timeout_ms, 120000u);
    EXPECT_EQ(s.first_burst_length, 65536u);
    EXPECT_EQ(s.max_burst_length, 262144u);
    EXPECT_EQ(s.initial_r2t, 1);
    EXPECT_EQ(s.immediate_data, 1);
    EXPECT_NE(s.next_itt, QEVFS_ISCSI_RESERVED_TAG);

    // The reserved tag is skipped when the counter wraps.
    s.next_itt = 0xFFFFFFFE;
    EXPECT_EQ(qevfs_iscsi_session_take_itt(&s), 0xFFFFFFFEu);
    EXPECT_EQ(qevfs_iscsi_session_take_itt(&s), 0u);
    EXPECT_EQ(qevfs_iscsi_session_take_itt(&s), 1u);
}

TEST(Session, CommandWindow) {
    qevfs_iscsi_session s;
    qevfs_iscsi_session_init(&s);
    EXPECT_FALSE(qevfs_iscsi_session_command_available(&s));             // MaxCmdSN 0 < CmdSN 1
    EXPECT_EQ(qevfs_iscsi_session_update_command_window(&s, 10, 9), 0);  // empty, valid
    // MaxCmdSN 8 is two behind ExpCmdSN 10, which is refused and leaves the window as it was.
    EXPECT_EQ(qevfs_iscsi_session_update_command_window(&s, 10, 8), EPROTO);
    EXPECT_EQ(s.expcmdsn, 10u);
    EXPECT_EQ(s.maxcmdsn, 9u);
    // Values behind the current ones do not move the window back.
    EXPECT_EQ(qevfs_iscsi_session_update_command_window(&s, 5, 6), 0);
    EXPECT_EQ(s.expcmdsn, 10u);
    EXPECT_EQ(s.maxcmdsn, 9u);
    // CmdSN 10 is past MaxCmdSN 9, so no command may go; raising MaxCmdSN to 10 opens one slot.
    s.cmdsn = 10;
    EXPECT_FALSE(qevfs_iscsi_session_command_available(&s));
    EXPECT_EQ(qevfs_iscsi_session_update_command_window(&s, 10, 10), 0);
    EXPECT_TRUE(qevfs_iscsi_session_command_available(&s));
    // Across the wrap of the 32-bit numbers.
    s.cmdsn = 0xFFFFFFFF;
    s.expcmdsn = 0xFFFFFFF0;
    s.maxcmdsn = 0xFFFFFFF0;
    EXPECT_EQ(qevfs_iscsi_session_update_command_window(&s, 0xFFFFFFFE, 3), 0);
    EXPECT_EQ(s.maxcmdsn, 3u);
    EXPECT_TRUE(qevfs_iscsi_session_command_available(&s));
    EXPECT_FALSE(qevfs_iscsi_session_command_available(nullptr));
    EXPECT_EQ(qevfs_iscsi_session_update_command_window(nullptr, 1, 1), EINVAL);
}

// Joins the entries, each followed by its NUL, as in a text data segment.
Bytes text_of(std::initializer_list<std::string> entries) {
    Bytes out;
    for (const std::string &e : entries) {
        out.insert(out.end(), e.begin(), e.end());
        out.push_back(0);
    }
    return out;
}

TEST(SendTargets, ParserKeepsTheLastAddressOfEachName) {
    // The address before any name is dropped, T1 keeps its last address "A2", the unknown key is
    // skipped and T2 has no address.
    Bytes text = text_of({"TargetAddress=before:1", "TargetName=T1", "TargetAddress=A-long:3260,1",
                          "TargetAddress=A2", "X=y", "TargetName=T2"});
    qevfs_iscsi_discovered_target records[3];
    // 0x55 fill shows that every field the parser reports is written, including T2's empty
    // address.
    memset(records, 0x55, sizeof(records));
    size_t count = 0;
    ASSERT_EQ(qevfs_iscsi_parse_send_targets(text.data(), text.size(), records, 3, &count), 0);
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(records[0].target_name, "T1");
    EXPECT_STREQ(records[0].target_address, "A2");
    EXPECT_STREQ(records[1].target_address, "");

    // No data at all is a valid empty answer with count 0.
    EXPECT_EQ(qevfs_iscsi_parse_send_targets(nullptr, 0, records, 3, &count), 0);
    EXPECT_EQ(count, 0u);
}

TEST(SendTargets, ParserLimits) {
    std::vector<std::string> many;
    // 65 names against room for 64 must fail with ENOSPC and count 0.
    for (int i = 0; i < 65; i++) {
        many.push_back("TargetName=t" + std::to_string(i));
    }
    Bytes sixty_five;
    for (const std::string &e : many) {
        sixty_five.insert(sixty_five.end(), e.begin(), e.end());
        sixty_five.push_back(0);
    }
    std::vector<qevfs_iscsi_discovered_target> records(64);
    size_t count = 9;
    EXPECT_EQ(qevfs_iscsi_parse_send_targets(sixty_five.data(), sixty_five.size(), records.data(),
                                             64, &count),
              ENOSPC);
    EXPECT_EQ(count, 0u);
    // "TargetName=t64" is 14 characters plus its NUL, so dropping 15 bytes leaves exactly 64
    // names.
    Bytes exact(sixty_five.begin(), sixty_five.end() - 15);  // without "TargetName=t64\0"
    ASSERT_EQ(exact.back(), 0);
    EXPECT_EQ(
        qevfs_iscsi_parse_send_targets(exact.data(), exact.size(), records.data(), 64, &count), 0);
    EXPECT_EQ(count, 64u);

    // 255 characters is the longest name or address that fits; 256 gives ENOSPC.
    Bytes longest =
        text_of({"TargetName=" + std::string(255, 'n'), "TargetAddress=" + std::string(255, 'a')});
    EXPECT_EQ(
        qevfs_iscsi_parse_send_targets(longest.data(), longest.size(), records.data(), 1, &count),
        0);
    EXPECT_EQ(strlen(records[0].target_address), 255u);
    Bytes too_long = text_of({"TargetName=n", "TargetAddress=" + std::string(256, 'a')});
    EXPECT_EQ(
        qevfs_iscsi_parse_send_targets(too_long.data(), too_long.size(), records.data(), 1, &count),
        ENOSPC);
    // An entry without its final NUL is a protocol error.
    Bytes no_nul = {'T', '=', '1'};
    EXPECT_EQ(
        qevfs_iscsi_parse_send_targets(no_nul.data(), no_nul.size(), records.data(), 1, &count),
        EPROTO);
}

}  // namespace
