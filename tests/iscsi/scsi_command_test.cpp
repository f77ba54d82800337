// SCSI commands against a private tgtd: capacity, FUA writes read back byte for
// byte (immediate data, R2T and Data-Out, Data-In), LUNs past 255, and the
// target's own error answers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "iscsi/iscsi_command.h"
#include "iscsi/iscsi_session.h"
#include "log/qevfs_log.h"
#include "support/loop_runner.h"
#include "support/tgtd_harness.h"

namespace {

using qevfs_test::Tgtd;

constexpr const char *kInitiator = "iqn.2026-12.test.qevfs:scsi-command";

// The test resets this before installing the sink and reads it after the command. It is atomic so
// the count stays well defined whichever thread does the logging.
std::atomic<int> unit_attention_lines{0};

// Log sink that counts every message whose text contains "unit attention" and ignores the other
// arguments. It counts log lines, not commands, so the test can only require at least one.
void count_unit_attention(void *, const char *, const char *, qevfs_log_level, const char *text) {
    if (std::strstr(text, "unit attention") != nullptr) {
        unit_attention_lines++;
    }
}

std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
    std::vector<uint8_t> v(size);
    std::mt19937 rng(seed);
    for (auto &b : v) {
        b = static_cast<uint8_t>(rng());
    }
    return v;
}

// Reads the LUN's backing file directly, bypassing iSCSI, to check where the bytes landed. Open or
// short-read failures are only recorded, so the function still returns a vector and the caller's
// comparison fails too.
std::vector<uint8_t> read_file_range(const std::string &path, uint64_t offset, size_t size) {
    std::vector<uint8_t> v(size);
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pread(fd, v.data(), size, static_cast<off_t>(offset)), static_cast<ssize_t>(size));
    close(fd);
    return v;
}

class ScsiCommandTest : public ::testing::Test {
  protected:
    // target_name_ is a member because the config keeps only its c_str() pointer, which must
    // outlive every use of the config. Address and port go into network byte order through htonl
    // and htons.
    qevfs_iscsi_session_config config_for(uint32_t tid) {
        target_name_ = tgtd_.target_name(tid);
        qevfs_iscsi_session_config c{};
        c.initiator_name = kInitiator;
        c.target_name = target_name_.c_str();
        c.target_address = htonl(INADDR_LOOPBACK);
        c.target_port = htons(tgtd_.port());
        c.timeout_ms = 10000;
        c.session_type = 1;
        return c;
    }

    // Blocking connect and login to target `tid`.
    void log_in(uint32_t tid = Tgtd::kOpenTid) {
        // config_ is kept as a member for the same reason as target_name_: connect and login are
        // both given a pointer to it.
        config_ = config_for(tid);
        qevfs_iscsi_session_init(&session_);
        ASSERT_EQ(qevfs_iscsi_session_connect(&session_, &config_), 0);
        ASSERT_EQ(qevfs_iscsi_session_login(&session_, &config_), 0);
    }

    // Logs out only a session whose state is 1, but always closes it. Clearing the sink stops a
    // later test from counting into unit_attention_lines.
    void TearDown() override {
        if (session_.state == 1) {
            qevfs_iscsi_session_logout(&session_);
        }
        qevfs_iscsi_session_close(&session_);
        qevfs_log_set_sink(nullptr, nullptr);
    }

    Tgtd tgtd_;
    std::string target_name_;
    qevfs_iscsi_session_config config_{};
    qevfs_iscsi_session session_;
};

class ScsiCommandBlockSizeTest : public ScsiCommandTest,
                                 public ::testing::WithParamInterface<uint32_t> {};

// A 48 MiB LUN gives 50331648 / 512 - 1 = 98303 or 50331648 / 4096 - 1 = 12287 as the last LBA.
// The sink is installed after login, so only lines logged during this command are counted.
TEST_P(ScsiCommandBlockSizeTest, ReadCapacityOfAFreshSessionGetsPastTheUnitAttention) {
    const uint32_t block_size = GetParam();
    qevfs_test::TgtdOptions options;
    options.block_size = block_size;
    options.lun_size = 48ull << 20;
    options.with_chap_target = false;
    ASSERT_EQ(tgtd_.start(options), 0) << tgtd_.error();
    log_in();
    unit_attention_lines = 0;
    qevfs_log_set_sink(count_unit_attention, nullptr);

    uint64_t last_lba = 0;
    uint32_t block_length = 0;
    ASSERT_EQ(qevfs_iscsi_scsi_read_capacity16(&session_, 1, &last_lba, &block_length), 0);
    EXPECT_EQ(block_length, block_size);
    EXPECT_EQ(last_lba, (48ull << 20) / block_size - 1);
    // tgtd opens every session with a UNIT ATTENTION: the command was sent again.
    EXPECT_GE(unit_attention_lines.load(), 1);
}

TEST_P(ScsiCommandBlockSizeTest, MultiMebibyteFuaWriteReadsBackByteExact) {
    const uint32_t bs = GetParam();
    qevfs_test::TgtdOptions options;
    options.block_size = bs;
    options.lun_size = 32ull << 20;
    options.with_chap_target = false;
    ASSERT_EQ(tgtd_.start(options), 0) << tgtd_.error();
    log_in();
    qevfs_test::LoopHolder loop;

    // Sizes chosen around the session's limits: below one Data-Out PDU, one
    // immediate burst plus a partial R2T, and whole 1 MiB commands.
    struct Piece {
        uint64_t byte_offset;
        uint32_t bytes;
    };
    // Every offset and size is a multiple of 4096, so the divisions by bs are exact for both
    // parameters. For example, the second piece is 77824 bytes: 152 blocks at LBA 2048 with
    // 512-byte blocks, or 19 blocks at LBA 256 with 4096-byte blocks.
    const Piece pieces[] = {{0, 4096},          {1 << 20, 65536 + 3 * 4096}, {2 << 20, 1 << 20},
                            {4 << 20, 1 << 20}, {5 << 20, 1 << 20},          {6 << 20, 1 << 20}};
    // Starts nonzero so that a task which never runs cannot pass.
    int result = -1;
    ASSERT_EQ(qevfs_test::run_task(
                  loop.get(),
                  [&](qevfs_mount_loop *l) {
                      // The session is acquired once around all commands and released even after a
                      // failure. Both loops stop at the first nonzero result, so no later piece is
                      // tried.
                      result = qevfs_iscsi_session_acquire_await(l, &session_);
                      uint32_t seed = 1;
                      for (const Piece &p : pieces) {
                          if (result != 0) {
                              break;
                          }
                          auto data = pattern(p.bytes, seed++);
                          result = qevfs_iscsi_scsi_write16_await(
                              l, &session_, 1, p.byte_offset / bs, p.bytes / bs, bs, data.data());
                      }
                      // The seed restarts at 1 so each piece is compared with the pattern it was
                      // written with.
                      seed = 1;
                      for (const Piece &p : pieces) {
                          if (result != 0) {
                              break;
                          }
                          // Prefilled with 0xA5 so a read that reports success without filling the
                          // buffer does not match. EBADMSG is only this test's marker for a
                          // content mismatch.
                          std::vector<uint8_t> back(p.bytes, 0xA5);
                          result = qevfs_iscsi_scsi_read16_await(
                              l, &session_, 1, p.byte_offset / bs, p.bytes / bs, bs, back.data());
                          if (result == 0 && back != pattern(p.bytes, seed)) {
                              result = EBADMSG;
                          }
                          seed++;
                      }
                      qevfs_iscsi_session_release(&session_);
                  }),
              0);
    ASSERT_EQ(result, 0);
    // The bytes sit where they were meant to go on the target's medium.
    uint32_t seed = 1;
    for (const Piece &p : pieces) {
        EXPECT_EQ(read_file_range(tgtd_.lun_path(Tgtd::kOpenTid, 1), p.byte_offset, p.bytes),
                  pattern(p.bytes, seed++))
            << "at " << p.byte_offset;
    }
    // The blocking forms drive the same code.
    std::vector<uint8_t> back(8 * bs);
    // Reads 8 blocks at byte 1 MiB: 4096 bytes with 512-byte blocks or 32768 with 4096-byte
    // blocks. Both are shorter than the 77824-byte second piece, so only its prefix is compared.
    ASSERT_EQ(qevfs_iscsi_scsi_read16(&session_, 1, (1 << 20) / bs, 8, bs, back.data()), 0);
    auto expected = pattern(65536 + 3 * 4096, 2);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), expected.begin()));
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, ScsiCommandBlockSizeTest, ::testing::Values(512u, 4096u));

TEST_F(ScsiCommandTest, LunsPast255UseFlatSpaceAddressing) {
    ASSERT_EQ(tgtd_.start_empty(), 0) << tgtd_.error();
    qevfs_test::TgtdTarget target;
    target.tid = 1;
    target.name = "iqn.2026-12.test.qevfs:luns";
    // Each LUN entry holds number, size, block size and a read-only flag, as the errors test shows
    // with its read-only unit 2. LUN 300 is 4 MiB of 4096-byte blocks, so it has 1024 blocks and
    // its last LBA is 1023.
    target.luns = {{1, 8ull << 20, 512, false}, {300, 4ull << 20, 4096, false}};
    ASSERT_EQ(tgtd_.add_target(target), 0) << tgtd_.error();
    log_in(1);

    uint64_t last_lba = 0;
    uint32_t block_length = 0;
    ASSERT_EQ(qevfs_iscsi_scsi_read_capacity16(&session_, 300, &last_lba, &block_length), 0);
    EXPECT_EQ(block_length, 4096u);
    EXPECT_EQ(last_lba, 1023u);
    auto data = pattern(4096, 300);
    ASSERT_EQ(qevfs_iscsi_scsi_write16(&session_, 300, 7, 1, 4096, data.data()), 0);
    // LBA 7 lands at byte 28672 of LUN 300's file. The same range of LUN 1 staying zero shows the
    // write did not reach the other unit.
    EXPECT_EQ(read_file_range(tgtd_.lun_path(1, 300), 7 * 4096, 4096), data);
    EXPECT_EQ(read_file_range(tgtd_.lun_path(1, 1), 7 * 4096, 4096), std::vector<uint8_t>(4096, 0));
}

TEST_F(ScsiCommandTest, TargetErrorsMapToErrno) {
    ASSERT_EQ(tgtd_.start_empty(), 0) << tgtd_.error();
    qevfs_test::TgtdTarget target;
    target.tid = 1;
    target.name = "iqn.2026-12.test.qevfs:errors";
    // LUN 1 has 4 MiB / 512 = 8192 blocks, so LBA 8192 in the first case is the first block past
    // the end.
    target.luns = {{1, 4ull << 20, 512, false}, {2, 4ull << 20, 512, true}};
    ASSERT_EQ(tgtd_.add_target(target), 0) << tgtd_.error();
    log_in(1);

    std::vector<uint8_t> buf(4096);
    struct Case {
        const char *what;
        uint16_t lun;
        bool write;
        uint64_t lba;
        int error;
    } cases[] = {
        {"read past the end: ILLEGAL REQUEST", 1, false, 8192, ENOTSUP},
        {"write to a read-only unit: DATA PROTECT", 2, true, 0, EROFS},
        {"read of a unit that does not exist", 9, false, 0, ENOTSUP},
    };
    for (const Case &c : cases) {
        // Every case moves 8 blocks of 512 bytes, exactly the 4096-byte buffer.
        int e = c.write ? qevfs_iscsi_scsi_write16(&session_, c.lun, c.lba, 8, 512, buf.data())
                        : qevfs_iscsi_scsi_read16(&session_, c.lun, c.lba, 8, 512, buf.data());
        EXPECT_EQ(e, c.error) << c.what;
    }
    // The session stays usable after bad status.
    EXPECT_EQ(qevfs_iscsi_scsi_read16(&session_, 1, 0, 8, 512, buf.data()), 0);
}

TEST_F(ScsiCommandTest, RefusesBadArgumentsAndSessionsNotLoggedIn) {
    std::vector<uint8_t> buf(4096);
    qevfs_iscsi_session idle;
    qevfs_iscsi_session_init(&idle);
    uint64_t last = 0;
    uint32_t block = 0;
    // A session that was initialised but never connected gives ENOTCONN for read and write. READ
    // CAPACITY gives EINVAL instead.
    EXPECT_EQ(qevfs_iscsi_scsi_read16(&idle, 1, 0, 1, 512, buf.data()), ENOTCONN);
    EXPECT_EQ(qevfs_iscsi_scsi_write16(&idle, 1, 0, 1, 512, buf.data()), ENOTCONN);
    EXPECT_EQ(qevfs_iscsi_scsi_read_capacity16(&idle, 1, &last, &block), EINVAL);
    EXPECT_EQ(qevfs_iscsi_scsi_read16(nullptr, 1, 0, 1, 512, buf.data()), EINVAL);

    ASSERT_EQ(tgtd_.start(), 0) << tgtd_.error();
    log_in();
    EXPECT_EQ(qevfs_iscsi_scsi_read16(&session_, 1, 0, 0, 512, buf.data()), EINVAL);
    EXPECT_EQ(qevfs_iscsi_scsi_read16(&session_, 1, 0, 1, 0, buf.data()), EINVAL);
    EXPECT_EQ(qevfs_iscsi_scsi_read16(&session_, 1, 0, 1, 512, nullptr), EINVAL);
    // 0x100000 blocks of 0x1000 bytes is 2^20 * 2^12 = 2^32 bytes, one past the limit. The call is
    // refused before the 4096-byte buffer is touched.
    EXPECT_EQ(qevfs_iscsi_scsi_read16(&session_, 1, 0, 0x100000, 0x1000, buf.data()), EINVAL)
        << "a byte count past 2^32 - 1";
    EXPECT_EQ(qevfs_iscsi_scsi_read_capacity16(&session_, 1, nullptr, &block), EINVAL);
    qevfs_test::LoopHolder loop;
    EXPECT_EQ(qevfs_iscsi_scsi_read16_await(nullptr, &session_, 1, 0, 1, 512, buf.data()), EINVAL);
    // Nothing was sent by the refused calls: the session still works.
    EXPECT_EQ(qevfs_iscsi_scsi_read16(&session_, 1, 0, 1, 512, buf.data()), 0);
}

}  // namespace
