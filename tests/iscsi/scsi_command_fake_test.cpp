// SCSI command exchanges against a scripted target on a socket pair, for the
// answers tgtd cannot be made to give: Data-In outside the buffer, odd R2Ts,
// pings in the middle of a read, chosen sense data, repeated unit attention.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "iscsi/iscsi_command.h"
#include "iscsi/iscsi_pdu.h"
#include "iscsi/iscsi_session.h"

namespace {

// One PDU as the fake target reads or sends it: the 48-byte basic header and the unpadded data
// segment. Header fields are big-endian, read or written at a byte offset; the opcode is the low
// six bits of byte 0.
struct Pdu {
    uint8_t h[48] = {};
    std::vector<uint8_t> data;

    uint8_t opcode() const { return h[0] & 0x3F; }
    // Example: header bytes 00 00 10 00 at offset 20 give 4096.
    uint32_t u32(int off) const {
        return (uint32_t{h[off]} << 24) | (uint32_t{h[off + 1]} << 16) |
               (uint32_t{h[off + 2]} << 8) | h[off + 3];
    }
    void set_u32(int off, uint32_t v) {
        h[off] = static_cast<uint8_t>(v >> 24);
        h[off + 1] = static_cast<uint8_t>(v >> 16);
        h[off + 2] = static_cast<uint8_t>(v >> 8);
        h[off + 3] = static_cast<uint8_t>(v);
    }
    uint32_t itt() const { return u32(16); }
};

// The target's end of the socket pair, driven by a script on its own thread.
class FakeTarget {
  public:
    // The 5 s receive timeout makes recv return false instead of blocking for ever when the
    // initiator stops sending, so a failing script still ends.
    explicit FakeTarget(int fd) : fd_(fd) {
        timeval tv{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    // The script thread is joined before the fd is closed, so the script never uses a closed
    // descriptor.
    ~FakeTarget() {
        if (thread_.joinable()) {
            thread_.join();
        }
        close(fd_);
    }

    void run(std::function<void(FakeTarget &)> script) {
        thread_ = std::thread([this, script] { script(*this); });
    }
    void join() { thread_.join(); }
    // Shuts down both directions while fd_ stays owned until the destructor; the initiator then
    // sees the stream end.
    void hang_up() { shutdown(fd_, SHUT_RDWR); }

    // Reads one PDU; false when the initiator closed or nothing came in 5 s.
    bool recv(Pdu *p) {
        if (!read_all(p->h, 48)) {
            return false;
        }
        // The data length is the 24-bit field in bytes 5 to 7. Padding rounds it up to 4: length 5
        // reads 3 pad bytes, and length 8 reads none.
        uint32_t length = (uint32_t{p->h[5]} << 16) | (uint32_t{p->h[6]} << 8) | p->h[7];
        p->data.assign(length, 0);
        uint8_t pad[3];
        if (!read_all(p->data.data(), length) || !read_all(pad, (4 - length % 4) % 4)) {
            return false;
        }
        if (p->opcode() == QEVFS_ISCSI_OP_SCSI_COMMAND) {
            // Each command's CmdSN plus one becomes the ExpCmdSN of later target PDUs,
            // acknowledging it.
            expcmdsn_ = p->u32(24) + 1;
        }
        return true;
    }
    Pdu expect_command() {
        Pdu p;
        EXPECT_TRUE(recv(&p));
        EXPECT_EQ(p.opcode(), QEVFS_ISCSI_OP_SCSI_COMMAND);
        return p;
    }
    // True when the initiator sent nothing more (checked without waiting long).
    bool quiet() {
        usleep(20000);
        uint8_t b;
        // A consumed byte or a closed stream (0) both mean not quiet; only EAGAIN after the 20 ms
        // wait counts as silence.
        return ::recv(fd_, &b, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
    }

    // A target PDU with StatSN, ExpCmdSN and MaxCmdSN filled in.
    Pdu make(uint8_t opcode, uint8_t flags, uint32_t itt, bool uses_statsn = false) {
        // StatSN advances only for PDUs that carry status. MaxCmdSN is ExpCmdSN + 16. The first
        // status PDU carries StatSN 100, so the initiator's ExpStatSN becomes 101.
        Pdu p;
        p.h[0] = opcode;
        p.h[1] = flags;
        p.set_u32(16, itt);
        p.set_u32(24, statsn_);
        if (uses_statsn) {
            statsn_++;
        }
        p.set_u32(28, expcmdsn_);
        p.set_u32(32, expcmdsn_ + 16);
        return p;
    }
    // The length in bytes 5 to 7 is rewritten from data.size(), whatever the header held. The wire
    // is then padded to a multiple of 4, so 48 + 5 bytes go out as 56. MSG_NOSIGNAL turns a closed
    // peer into a failed assert instead of SIGPIPE.
    void send(const Pdu &p) {
        std::vector<uint8_t> wire(p.h, p.h + 48);
        wire[5] = static_cast<uint8_t>(p.data.size() >> 16);
        wire[6] = static_cast<uint8_t>(p.data.size() >> 8);
        wire[7] = static_cast<uint8_t>(p.data.size());
        wire.insert(wire.end(), p.data.begin(), p.data.end());
        wire.resize((wire.size() + 3) / 4 * 4, 0);
        ASSERT_EQ(::send(fd_, wire.data(), wire.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(wire.size()));
    }

    Pdu data_in(uint32_t itt, uint32_t offset, std::vector<uint8_t> bytes, bool status = false,
                uint8_t scsi_status = 0) {
        // Flags 0x81 are Final plus Status; only a Data-In that carries status takes a StatSN. The
        // buffer offset goes at byte 40.
        Pdu p = make(QEVFS_ISCSI_OP_DATA_IN, status ? 0x81 : 0x00, itt, status);
        p.h[3] = scsi_status;
        p.set_u32(40, offset);
        p.data = std::move(bytes);
        return p;
    }
    Pdu response(uint32_t itt, uint8_t status, std::vector<uint8_t> sense_data = {}) {
        // Final-flagged response carrying the SCSI status in byte 3; its data segment is the sense
        // data.
        Pdu p = make(QEVFS_ISCSI_OP_SCSI_RESPONSE, 0x80, itt, true);
        p.h[3] = status;
        p.data = std::move(sense_data);
        return p;
    }
    Pdu r2t(uint32_t itt, uint32_t ttt, uint32_t r2tsn, uint32_t offset, uint32_t length,
            uint8_t flags = 0x80) {
        // The TTT goes at 20, R2TSN at 36, buffer offset at 40 and desired length at 44. Flags
        // default to Final, which the refusal table shows is required.
        Pdu p = make(QEVFS_ISCSI_OP_R2T, flags, itt);
        p.set_u32(20, ttt);
        p.set_u32(36, r2tsn);
        p.set_u32(40, offset);
        p.set_u32(44, length);
        return p;
    }

  private:
    // Loops over short reads; r <= 0 covers both the peer closing and the 5 s timeout.
    bool read_all(uint8_t *p, size_t n) {
        while (n > 0) {
            ssize_t r = ::recv(fd_, p, n, 0);
            if (r <= 0) {
                return false;
            }
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }

    int fd_;
    std::thread thread_;
    // Starts at 100, so after one status PDU the session's expstatsn must read 101.
    uint32_t statsn_ = 100;
    uint32_t expcmdsn_ = 1;
};

// Sense data of a SCSI Response: SenseLength, then fixed-format sense.
std::vector<uint8_t> fixed_sense(uint8_t key, uint8_t asc = 0) {
    // The first two bytes are a big-endian SenseLength of 18, which the fixed-format sense then
    // fills: 0x70 response code, key at sense byte 2, additional length 10 at sense byte 7, ASC at
    // sense byte 12. Total 20 bytes.
    std::vector<uint8_t> d(20, 0);
    d[1] = 18;
    d[2] = 0x70;
    d[4] = key;
    d[9] = 10;
    d[14] = asc;
    return d;
}

// Byte i is start + 7i modulo 256, so the pattern repeats every 256 bytes; with start 3 it begins
// 3, 10, 17.
std::vector<uint8_t> counting(size_t n, uint8_t start = 0) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>(start + i * 7);
    }
    return v;
}

class ScsiFakeTargetTest : public ::testing::Test {
  protected:
    // The session is set up by hand as already logged in (state 1) on one end of a socket pair,
    // with no login exchange. That end is non-blocking. Immediate data is off and the segment
    // limit is 8192 unless a test changes them. The fake target owns the other end.
    void SetUp() override {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
        qevfs_iscsi_session_init(&session_);
        session_.fd = sv[0];
        session_.state = 1;
        session_.maxcmdsn = 16;
        session_.timeout_ms = 5000;
        session_.target_max_recv_data_segment_length = 8192;
        session_.immediate_data = 0;
        target_ = std::make_unique<FakeTarget>(sv[1]);
    }
    void TearDown() override {
        // Resetting the target first joins its script thread and closes its end, before the
        // session side closes.
        target_.reset();
        qevfs_iscsi_session_close(&session_);
    }
    // A fresh session and peer, for tables of cases in one test.
    void reset_peer() {
        TearDown();
        SetUp();
    }

    qevfs_iscsi_session session_;
    std::unique_ptr<FakeTarget> target_;
};

// Data-In is placed by its buffer offset, here second half first. 8 blocks of 512 give 4096 bytes,
// and CDB byte 0 is 0x88. One command moves cmdsn from 1 to 2.
TEST_F(ScsiFakeTargetTest, ReadCommandLayoutAndDataInWithoutStatusThenGoodResponse) {
    auto content = counting(4096);
    target_->run([&](FakeTarget &t) {
        Pdu cmd = t.expect_command();
        EXPECT_EQ(cmd.h[1], 0xC1) << "Final, Read, simple task attribute";
        EXPECT_EQ(cmd.h[9], 1) << "LUN 1";
        EXPECT_EQ(cmd.u32(20), 4096u) << "Expected Data Transfer Length";
        EXPECT_EQ(cmd.h[32], 0x88);
        EXPECT_EQ(cmd.u32(24), 1u) << "CmdSN";
        t.send(t.data_in(cmd.itt(), 2048, {content.begin() + 2048, content.end()}));
        t.send(t.data_in(cmd.itt(), 0, {content.begin(), content.begin() + 2048}));
        t.send(t.response(cmd.itt(), 0));
    });
    std::vector<uint8_t> buf(4096);
    EXPECT_EQ(qevfs_iscsi_scsi_read16(&session_, 1, 0, 8, 512, buf.data()), 0);
    target_->join();
    EXPECT_EQ(buf, content);
    EXPECT_EQ(session_.cmdsn, 2u);
    EXPECT_EQ(session_.expstatsn, 101u) << "StatSN of the response + 1";
}

TEST_F(ScsiFakeTargetTest, StatusInTheLastDataIn) {
    struct Case {
        uint8_t status;
        size_t sent;
        int error;
    } cases[] = {{0, 4096, 0}, {2, 4096, EIO}, {0, 2048, EPROTO}};
    for (const Case &c : cases) {
        reset_peer();
        auto content = counting(c.sent);
        target_->run([&](FakeTarget &t) {
            Pdu cmd = t.expect_command();
            t.send(t.data_in(cmd.itt(), 0, content, true, c.status));
        });
        std::vector<uint8_t> buf(4096);
        EXPECT_EQ(qevfs_iscsi_scsi_read16(&session_, 1, 0, 1, 4096, buf.data()), c.error)
            << "status " << int(c.status) << " bytes " << c.sent;
        target_->join();
    }
}

TEST_F(ScsiFakeTargetTest, DataInOutsideTheBufferIsAProtocolError) {
    target_->run([&](FakeTarget &t) {
        Pdu cmd = t.expect_command();
        // 4000 + 200 = 4200 reaches past a 4096-byte command. The buffer's extra 64 bytes of 0xEE
        // show whether anything was written there.
        t.send(t.data_in(cmd.itt(), 4000, counting(200), true));
    });
    std::vector<uint8_t> buf(4096 + 64, 0xEE);
    EXPECT_EQ(qevfs_iscsi_scsi_read16(&session_, 1, 0, 8, 512, buf.data()), EPROTO);
    target_->join();
    EXPECT_EQ(buf[4096], 0xEE) << "nothing written past the command's bytes";
}

TEST_F(ScsiFakeTargetTest, PingsDuringAReadAreAnsweredOrDropped) {
    auto content = counting(512);
    bool quiet_after = false;
    target_->run([&](FakeTarget &t) {
        Pdu cmd = t.expect_command();
        // A ping with TTT 5 asks for an answer. The expected NOP-Out has the immediate bit (0x40),
        // Final, ITT 0xFFFFFFFF, and echoes TTT, LUN and data.
        Pdu ping = t.make(QEVFS_ISCSI_OP_NOP_IN, 0x80, 0xFFFFFFFF);
        ping.set_u32(20, 5);
        ping.h[9] = 3;
        ping.data = {'p', 'i', 'n', 'g', '!'};
        t.send(ping);
        Pdu answer;
        ASSERT_TRUE(t.recv(&answer));
        EXPECT_EQ(answer.h[0], 0x40) << "immediate NOP-Out";
        EXPECT_EQ(answer.h[1], 0x80);
        EXPECT_EQ(answer.itt(), 0xFFFFFFFFu);
        EXPECT_EQ(answer.u32(20), 5u) << "TTT echoed";
        EXPECT_EQ(answer.h[9], 3) << "LUN echoed";
        EXPECT_EQ(answer.data, ping.data);
        // A NOP-In that asks for no answer is dropped.
        Pdu notice = t.make(QEVFS_ISCSI_OP_NOP_IN, 0x80, 0xFFFFFFFF);
        notice.set_u32(20, 0xFFFFFFFF);
        t.send(notice);
        t.send(t.data_in(cmd.itt(), 0, content, true));
        quiet_after = t.quiet();
    });
    std::vector<uint8_t> buf(512);
    EXPECT_EQ(qevfs_iscsi_scsi_read16(&session_, 1, 0, 1, 512, buf.data()), 0);
    target_->join();
    EXPECT_EQ(buf, content);
    EXPECT_TRUE(quiet_after);
}

// 1 MiB write (256 blocks of 4096 at LBA 10). 65536 bytes go as immediate data, and the remaining
// 983040 are asked for in R2Ts of 262144, 262144, 262144 and 196608. Each R2T fits one Data-Out
// under the 262144 segment limit, which gives 4 PDUs.
TEST_F(ScsiFakeTargetTest, WriteSendsImmediateDataThenAnswersEachR2T) {
    session_.immediate_data = 1;
    session_.target_max_recv_data_segment_length = 262144;
    session_.first_burst_length = 65536;
    session_.max_burst_length = 262144;
    const uint32_t total = 1 << 20;
    auto content = counting(total, 3);
    std::vector<uint8_t> assembled(total, 0);
    size_t data_out_pdus = 0;
    target_->run([&](FakeTarget &t) {
        Pdu cmd = t.expect_command();
        // CDB byte 0 0x8A is WRITE(16), and byte 1 of the CDB carries FUA.
        EXPECT_EQ(cmd.h[1], 0xA1) << "Final, Write, simple task attribute";
        EXPECT_EQ(cmd.h[32], 0x8A);
        EXPECT_EQ(cmd.h[33], 0x08) << "Force Unit Access";
        ASSERT_EQ(cmd.data.size(), 65536u) << "immediate data: FirstBurstLength";
        std::copy(cmd.data.begin(), cmd.data.end(), assembled.begin());
        uint32_t offset = 65536;
        for (uint32_t r2tsn = 0; offset < total; ++r2tsn) {
            // Each R2T asks for the smaller of MaxBurstLength and what is left.
            uint32_t want = std::min<uint32_t>(262144, total - offset);
            t.send(t.r2t(cmd.itt(), 0x1000 + r2tsn, r2tsn, offset, want));
            uint32_t got = 0;
            for (uint32_t datasn = 0;; ++datasn) {
                Pdu out;
                ASSERT_TRUE(t.recv(&out));
                ASSERT_EQ(out.opcode(), QEVFS_ISCSI_OP_DATA_OUT);
                EXPECT_EQ(out.itt(), cmd.itt());
                EXPECT_EQ(out.u32(20), 0x1000 + r2tsn) << "TTT copied";
                EXPECT_EQ(out.u32(36), datasn);
                EXPECT_EQ(out.u32(40), offset + got);
                EXPECT_LE(out.data.size(), 262144u);
                std::copy(out.data.begin(), out.data.end(), assembled.begin() + offset + got);
                got += static_cast<uint32_t>(out.data.size());
                data_out_pdus++;
                if (out.h[1] & 0x80) {
                    break;
                }
            }
            EXPECT_EQ(got, want);
            offset += want;
        }
        t.send(t.response(cmd.itt(), 0));
    });
    EXPECT_EQ(qevfs_iscsi_scsi_write16(&session_, 1, 10, 256, 4096, content.data()), 0);
    target_->join();
    EXPECT_TRUE(assembled == content);
    EXPECT_EQ(data_out_pdus, 4u);
}

// Each burst goes out in PDUs of at most the target's MaxRecvDataSegmentLength,
// numbered by DataSN from 0 within the burst, with the offsets they carry.
TEST_F(ScsiFakeTargetTest, DataOutPdusRespectTheSegmentLimitAndNumberEachBurst) {
    // 40960 bytes (80 blocks of 512) without immediate data, asked for in two R2Ts of 20480 each.
    // The 8192 segment limit splits each burst into 8192 + 8192 + 4096, with DataSN restarting at
    // 0.
    struct piece {
        uint32_t datasn;
        uint32_t offset;
        size_t size;
        bool final;
    };
    std::vector<piece> pieces;
    target_->run([&](FakeTarget &t) {
        Pdu cmd = t.expect_command();
        EXPECT_TRUE(cmd.data.empty()) << "no immediate data when the session has it off";
        for (uint32_t r2tsn = 0; r2tsn < 2; ++r2tsn) {
            t.send(t.r2t(cmd.itt(), 9 + r2tsn, r2tsn, r2tsn * 20480, 20480));
            for (;;) {
                Pdu out;
                ASSERT_TRUE(t.recv(&out));
                ASSERT_EQ(out.opcode(), QEVFS_ISCSI_OP_DATA_OUT);
                EXPECT_EQ(out.u32(20), 9 + r2tsn) << "TTT copied";
                pieces.push_back(
                    {out.u32(36), out.u32(40), out.data.size(), (out.h[1] & 0x80) != 0});
                if (out.h[1] & 0x80) {
                    break;
                }
            }
        }
        t.send(t.response(cmd.itt(), 0));
    });
    auto content = counting(40960);
    EXPECT_EQ(qevfs_iscsi_scsi_write16(&session_, 1, 0, 80, 512, content.data()), 0);
    target_->join();
    const std::vector<std::tuple<uint32_t, uint32_t, size_t, bool>> want = {
        {0, 0, 8192, false},     {1, 8192, 8192, false},  {2, 16384, 4096, true},
        {0, 20480, 8192, false}, {1, 28672, 8192, false}, {2, 36864, 4096, true},
    };
    std::vector<std::tuple<uint32_t, uint32_t, size_t, bool>> got;
    for (const piece &p : pieces) {
        got.emplace_back(p.datasn, p.offset, p.size, p.final);
    }
    EXPECT_EQ(got, want) << "(DataSN, offset, bytes, final) of each Data-Out";
}

// Each R2T below is refused without any Data-Out on a 1 MiB write. Example: offset 524288 plus
// length 524800 ends past 1048576.
TEST_F(ScsiFakeTargetTest, RefusedR2TsAreProtocolErrors) {
    struct Case {
        const char *what;
        uint32_t ttt, r2tsn, offset, length;
        uint8_t flags;
    } cases[] = {
        {"no Final bit", 1, 0, 0, 4096, 0x00},
        {"R2TSN 1 when 0 is expected", 1, 1, 0, 4096, 0x80},
        {"more than MaxBurstLength", 1, 0, 0, 262144 + 512, 0x80},
        {"reserved TTT", 0xFFFFFFFF, 0, 0, 4096, 0x80},
        {"past the command's bytes", 1, 0, 1 << 19, (1 << 19) + 512, 0x80},
        {"zero length", 1, 0, 0, 0, 0x80},
    };
    for (const Case &c : cases) {
        reset_peer();
        target_->run([&](FakeTarget &t) {
            Pdu cmd = t.expect_command();
            t.send(t.r2t(cmd.itt(), c.ttt, c.r2tsn, c.offset, c.length, c.flags));
            EXPECT_TRUE(t.quiet()) << c.what << ": no Data-Out for a refused R2T";
        });
        auto content = counting(1 << 20);
        EXPECT_EQ(qevfs_iscsi_scsi_write16(&session_, 1, 0, 256, 4096, content.data()), EPROTO)
            << c.what;
        target_->join();
    }
}

// CHECK CONDITION with sense: key 7 gives EROFS, key 5 with ASC 0x21 gives ENOTSUP, key 2 with ASC
// 0x04 gives EAGAIN, and key 3 gives EIO. Sense too short for a key, or none at all, gives EIO.
TEST_F(ScsiFakeTargetTest, SenseDataDecidesTheError) {
    struct Case {
        std::vector<uint8_t> sense;
        int error;
    } cases[] = {
        {fixed_sense(7), EROFS},
        {fixed_sense(5, 0x21), ENOTSUP},
        {fixed_sense(2, 0x04), EAGAIN},
        {fixed_sense(3), EIO},
        {{0x00, 0x02, 0x70, 0x00}, EIO},  // fixed format too short for a key
        {{}, EIO},                        // CHECK CONDITION without sense
    };
    for (const Case &c : cases) {
        reset_peer();
        target_->run([&](FakeTarget &t) {
            Pdu cmd = t.expect_command();
            t.send(t.response(cmd.itt(), 2, c.sense));
        });
        std::vector<uint8_t> buf(512);
        EXPECT_EQ(qevfs_iscsi_scsi_read16(&session_, 1, 0, 1, 512, buf.data()), c.error);
        target_->join();
    }
}

TEST_F(ScsiFakeTargetTest, UnitAttentionIsRetriedABoundedNumberOfTimes) {
    struct Case {
        int attentions;
        int error;
        int commands;
    } cases[] = {{1, 0, 2}, {3, 0, 4}, {100, EBUSY, 5}};
    for (const Case &c : cases) {
        reset_peer();
        int commands = 0;
        target_->run([&](FakeTarget &t) {
            std::vector<uint32_t> itts;
            for (;;) {
                Pdu cmd;
                if (!t.recv(&cmd)) {
                    break;
                }
                commands++;
                for (uint32_t seen : itts) {
                    EXPECT_NE(seen, cmd.itt()) << "every resend takes a new task tag";
                }
                itts.push_back(cmd.itt());
                EXPECT_EQ(cmd.u32(24), static_cast<uint32_t>(commands)) << "and a new CmdSN";
                if (commands <= c.attentions) {
                    t.send(t.response(cmd.itt(), 2, fixed_sense(6, 0x29)));
                    // The initiator gives up after its fifth command, so the script stops reading
                    // there instead of waiting out the 5 s timeout.
                    if (commands == 5) {
                        break;
                    }
                    continue;
                }
                // The last LBA is the big-endian 8 bytes 0 to 7, so cap[7] = 99 gives 99. The
                // block length is bytes 8 to 11, so cap[10] = 0x02 gives 0x200, that is 512.
                std::vector<uint8_t> cap(32, 0);
                cap[7] = 99;
                cap[10] = 0x02;
                t.send(t.data_in(cmd.itt(), 0, cap, true));
                break;
            }
        });
        uint64_t last = 0;
        uint32_t block = 0;
        EXPECT_EQ(qevfs_iscsi_scsi_read_capacity16(&session_, 0, &last, &block), c.error);
        target_->join();
        EXPECT_EQ(commands, c.commands);
        if (c.error == 0) {
            EXPECT_EQ(last, 99u);
            EXPECT_EQ(block, 512u);
        }
    }
}

TEST_F(ScsiFakeTargetTest, AnswersForAnotherTaskAreProtocolErrors) {
    target_->run([&](FakeTarget &t) {
        Pdu cmd = t.expect_command();
        // A response whose ITT is off by one matches no outstanding task.
        t.send(t.response(cmd.itt() + 1, 0));
    });
    std::vector<uint8_t> buf(512);
    EXPECT_EQ(qevfs_iscsi_scsi_read16(&session_, 1, 0, 1, 512, buf.data()), EPROTO);
    target_->join();
}

// A unit without a medium answers READ CAPACITY(16) with a block length of 0,
// which no tgtd unit does.
TEST_F(ScsiFakeTargetTest, ZeroBlockLengthMeansTheUnitHoldsNoDisk) {
    target_->run([&](FakeTarget &t) {
        Pdu cmd = t.expect_command();
        // 32 zero bytes give a block length of 0, reported as ENXIO.
        t.send(t.data_in(cmd.itt(), 0, std::vector<uint8_t>(32, 0), true));
    });
    uint64_t last = 0;
    uint32_t block = 0;
    EXPECT_EQ(qevfs_iscsi_scsi_read_capacity16(&session_, 1, &last, &block), ENXIO);
    target_->join();
}

TEST_F(ScsiFakeTargetTest, APeerThatGoesAwayEndsTheCommandWithAConnectionError) {
    target_->run([&](FakeTarget &t) {
        t.expect_command();
        // After the command arrives the stream is shut down; either errno is accepted for a reset
        // or a broken pipe.
        t.hang_up();
    });
    std::vector<uint8_t> buf(512);
    int e = qevfs_iscsi_scsi_read16(&session_, 1, 0, 1, 512, buf.data());
    target_->join();
    EXPECT_TRUE(e == ECONNRESET || e == EPIPE) << e;
}

}  // namespace
