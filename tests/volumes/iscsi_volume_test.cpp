// duduzez volumes on iSCSI logical units of a private tgtd: format, write,
// close, reopen and compare, plain and XTS; a close that waits for another
// client's operation instead of cancelling it; a close of an unreachable unit
// that does not wait out the reconnect window; connections cut during writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "backend_plugin.h"
#include "duduzez/stream/stream.h"
#include "plugins/duduzez_plugin.h"
#include "support/temp_dir.h"
#include "support/tgtd_harness.h"
#include "volume_fixture.h"

namespace {

using qevfs_test::Tgtd;
using qevfs_test::verify_chunks;
using qevfs_test::write_chunks;

// Every test runs against its own freshly started tgtd, whose units have 512-byte blocks and
// kVolumeImageSize bytes, with XDG_DATA_HOME pointing at this fixture's temporary directory.
class IscsiVolumeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // XDG_DATA_HOME is set before the daemon starts and before any volume opens, so anything
        // the code under test keeps under the data home lands in home_ and not in the real user's
        // directory.
        ASSERT_EQ(0, setenv("XDG_DATA_HOME", home_.path().c_str(), 1));
        qevfs_test::TgtdOptions options;
        options.block_size = 512;
        options.lun_size = qevfs_test::kVolumeImageSize;
        // A daemon that fails to start ends the test here, and the harness's error text is added
        // to the failure message.
        ASSERT_EQ(0, tgtd_.start(options)) << tgtd_.error();
    }
    void TearDown() override { unsetenv("XDG_DATA_HOME"); }

    std::string config(const std::string &extra = "", uint32_t tid = Tgtd::kOpenTid) const {
        std::string text =
            R"({"block_type":"iscsi","initiator_name":"iqn.2026-01.local.qevfs:volumes",)"
            R"("target_name":")" +
            tgtd_.target_name(tid) + R"(","target_address":"127.0.0.1","target_port":)" +
            std::to_string(tgtd_.port()) + R"(,"lun":1,"timeout_ms":5000)";
        // Only the CHAP target gets credentials, taken from the harness so that they match what
        // the daemon was configured with.
        if (tid == Tgtd::kChapTid) {
            text += R"(,"chap_username":")" + tgtd_.chap_user() + R"(","chap_secret":")" +
                    tgtd_.chap_secret() + "\"";
        }
        // An empty `extra` adds no comma, so the text stays a valid object.
        return text + (extra.empty() ? "" : "," + extra) + "}";
    }
    int open(const std::string &text, duduzez_volume **out) {
        return duduzez_volume_open(text.c_str(), nullptr, nullptr, out);
    }

    // home_ is declared before tgtd_, so it is built before the daemon exists and destroyed after
    // it.
    qevfs_test::TempDir home_;
    Tgtd tgtd_;
};

// Each case formats the unit, writes 6 chunks with salt 21, notes the used-chunk count, closes,
// then reopens with only the `reopen` members and checks the count and the contents. The XTS case
// reopens with the password alone, so the encryption mode has to come from what the format step
// put on the unit.
TEST_F(IscsiVolumeTest, FormatWriteCloseReopenCompare) {
    struct Case {
        const char *name;
        std::string format;
        std::string reopen;
        uint32_t tid;
    };
    const std::string xts = R"("repository_encryption":"header_xts_v1","repository_password":"pw")";
    const Case cases[] = {
        {"plain", R"("format":true)", "", Tgtd::kOpenTid},
        {"XTS over CHAP", R"("format":true,)" + xts, R"("repository_password":"pw")",
         Tgtd::kChapTid},
    };
    // SCOPED_TRACE labels each failure with the case name, and an ASSERT inside the loop ends the
    // whole test, not just the case.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        duduzez_volume *volume = nullptr;
        ASSERT_EQ(0, open(config(c.format, c.tid), &volume));
        std::vector<uint32_t> chunks;
        ASSERT_EQ(0, write_chunks(volume, 6, 21, &chunks));
        // The count is taken before the close and compared after the reopen, so closing and
        // reopening must not change how many chunks count as used.
        const uint64_t used = qevfs_test::used_chunks(volume);
        ASSERT_EQ(0, duduzez_volume_close(volume));
        ASSERT_EQ(0, open(config(c.reopen, c.tid), &volume));
        EXPECT_EQ(used, qevfs_test::used_chunks(volume));
        EXPECT_EQ(0, verify_chunks(volume, chunks, 21));
        EXPECT_EQ(0, duduzez_volume_close(volume));
    }
    // The unit carries a GPT layout the usual tools read (512-byte blocks).
    std::string listing;
    // sgdisk reads the backing file of LUN 1 on the CHAP target, which is the unit the XTS case
    // formatted last.
    ASSERT_EQ(
        0, qevfs_test::run_program({"sgdisk", "-p", tgtd_.lun_path(Tgtd::kChapTid, 1)}, &listing))
        << listing;
    EXPECT_NE(std::string::npos, listing.find("Ferrow Reserved")) << listing;
    EXPECT_NE(std::string::npos, listing.find("  2048  ")) << listing;
}

// A unit that was never formatted opens with BACKEND_ERROR_NO_REPOSITORY. While one handle is
// open, a second open of the same unit gets EBUSY. After the first handle closes, the second open
// succeeds without "format".
TEST_F(IscsiVolumeTest, BlankUnitIsUnformattedAndDoubleOpenRefused) {
    duduzez_volume *volume = nullptr;
    EXPECT_EQ(BACKEND_ERROR_NO_REPOSITORY, open(config(), &volume));
    ASSERT_EQ(0, open(config(R"("format":true)"), &volume));
    duduzez_volume *second = nullptr;
    EXPECT_EQ(EBUSY, open(config(), &second));
    EXPECT_EQ(0, duduzez_volume_close(volume));
    ASSERT_EQ(0, open(config(), &second));
    EXPECT_EQ(0, duduzez_volume_close(second));
}

// A close that arrives while another client's operation runs waits for it:
// the operation's writes complete, and so do the shut-down writes after it.
TEST_F(IscsiVolumeTest, CloseWaitsForARunningOperation) {
    duduzez_volume *volume = nullptr;
    ASSERT_EQ(0, open(config(R"("format":true)"), &volume));
    // `started` is set from inside the body, so the close below is issued only after the operation
    // is running on the volume's loop.
    std::atomic<bool> started{false};
    std::vector<uint32_t> chunks;
    // Starts at -1 so that a body that never ran cannot pass the check as 0.
    int operation = -1;
    std::thread client([&] {
        operation = qevfs_test::on_loop(volume, [&](duduzez_volume *v) {
            started = true;
            for (uint32_t i = 0; i < 12; ++i) {
                uint32_t chunk = 0;
                // Follows the same steps as write_chunks with salt 4, written out here so that
                // `started` can be set before the first allocation.
                if (const int error = stream_alloc_chunk(v->stream, &chunk); error != 0) {
                    return error;
                }
                const std::vector<uint8_t> bytes = qevfs_test::chunk_pattern(chunk + 4);
                if (const int error =
                        stream_write_chunk(v->stream, chunk, 0, STREAM_CHUNK_SIZE, bytes.data(), 0);
                    error != 0) {
                    return error;
                }
                // `chunks` is touched only by the client thread until join, and the main thread
                // reads it only after that.
                chunks.push_back(chunk);
            }
            return 0;
        });
    });
    while (!started) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The close is issued while some of the 12 writes are still to come. It must return 0 and must
    // not cut the body short.
    EXPECT_EQ(0, duduzez_volume_close(volume));
    client.join();
    EXPECT_EQ(0, operation) << "the client's operation was cut short by the close";
    ASSERT_EQ(0, open(config(), &volume));
    // 13 is the 12 chunks the body wrote plus one. ConnectionCutDuringWrites expects the same 13
    // after its own 12 writes.
    EXPECT_EQ(13u, qevfs_test::used_chunks(volume));
    EXPECT_EQ(0, verify_chunks(volume, chunks, 4));
    EXPECT_EQ(0, duduzez_volume_close(volume));
}

// With the target gone, the close does not wait out the reconnect window.
TEST_F(IscsiVolumeTest, CloseOfAnUnreachableUnitIsPrompt) {
    // Runs once plain and once with XTS. Each pass formats the unit again after the daemon restart
    // at the end of the previous pass.
    for (const std::string &extra :
         {std::string(),
          std::string(R"("repository_encryption":"header_xts_v1","repository_password":"pw")")}) {
        SCOPED_TRACE(extra.empty() ? "plain" : "XTS");
        duduzez_volume *volume = nullptr;
        // The 60000 ms reconnect window is far longer than the 40 s bound checked below, so a
        // close that waited out the window would fail the timing check.
        ASSERT_EQ(0, open(config(R"("format":true,"reconnect_window_ms":60000)" +
                                 (extra.empty() ? "" : "," + extra)),
                          &volume));
        std::vector<uint32_t> chunks;
        // One chunk is written while the target is still up, so the volume holds data before the
        // connection is lost.
        ASSERT_EQ(0, write_chunks(volume, 1, 1, &chunks));
        ASSERT_EQ(0, tgtd_.kill_daemon());
        // base_device is read as the iSCSI device so that its `ready` flag can be watched. A value
        // of 0 is the state the wait loop below looks for after the daemon is killed.
        auto *unit = reinterpret_cast<qevfs_iscsi_block_device *>(volume->base_device);
        // A write finds the connection gone; the device starts reconnecting.
        // (The client's call is under way before the close begins, as the
        // service's handle table would have it.)
        std::atomic<bool> inside{false};
        std::thread writer([&] {
            qevfs_test::on_loop(volume, [&](duduzez_volume *v) {
                inside = true;
                uint32_t chunk = 0;
                int error = stream_alloc_chunk(v->stream, &chunk);
                const std::vector<uint8_t> bytes = qevfs_test::chunk_pattern(chunk);
                if (error == 0) {
                    error =
                        stream_write_chunk(v->stream, chunk, 0, STREAM_CHUNK_SIZE, bytes.data(), 0);
                }
                return error;
            });
        });
        // Waits up to 20 s until both the body has been entered and the unit reports not ready.
        // The two ASSERTs after the loop tell which of the two did not happen.
        const auto wait_start = std::chrono::steady_clock::now();
        while ((!inside || unit->ready.load() != 0) &&
               std::chrono::steady_clock::now() - wait_start < std::chrono::seconds(20)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(inside);
        ASSERT_EQ(0, unit->ready.load());
        const auto start = std::chrono::steady_clock::now();
        // The close's return value is not checked, because only how long the close takes matters
        // here.
        duduzez_volume_close(volume);
        writer.join();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(40));
        // The daemon is brought back so that the next pass can format and open a unit.
        ASSERT_EQ(0, tgtd_.restart()) << tgtd_.error();
    }
}

// Connections dropped by the target while writes run: every write lands.
TEST_F(IscsiVolumeTest, ConnectionCutDuringWrites) {
    duduzez_volume *volume = nullptr;
    ASSERT_EQ(0, open(config(R"("format":true)"), &volume));
    std::atomic<bool> done{false};
    std::vector<uint32_t> chunks;
    int result = -1;
    // Writes 12 chunks with salt 9 on another thread while the main thread keeps cutting
    // connections.
    std::thread client([&] {
        result = write_chunks(volume, 12, 9, &chunks);
        done = true;
    });
    int cuts = 0;
    // Every 40 ms the target's connections are dropped, and a cut is counted only when at least
    // one connection was actually closed. `done` is checked again just before the drop so that no
    // cut is made after the writes have ended.
    while (!done) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        if (!done && tgtd_.drop_connections(Tgtd::kOpenTid) > 0) {
            ++cuts;
        }
    }
    client.join();
    EXPECT_EQ(0, result);
    // At least one cut must have hit an open connection, or the test never exercised recovery.
    EXPECT_GT(cuts, 0);
    // Reading back waits for a cut that came after the last write to heal,
    // so the close's logout finds a session.
    EXPECT_EQ(0, verify_chunks(volume, chunks, 9));
    ASSERT_EQ(0, duduzez_volume_close(volume));
    // Reopening without "format" and verifying again shows that the writes reached the unit, not
    // just a cache. The used-chunk count must match the CloseWaitsForARunningOperation total.
    ASSERT_EQ(0, open(config(), &volume));
    EXPECT_EQ(0, verify_chunks(volume, chunks, 9));
    EXPECT_EQ(13u, qevfs_test::used_chunks(volume));
    EXPECT_EQ(0, duduzez_volume_close(volume));
}

}  // namespace

namespace {

// Files through the plugin on a LUN: closed, reopened, compared; the space
// the file system reports is the same after a close and reopen, and comes
// back when the files go.
TEST_F(IscsiVolumeTest, PluginFilesSurviveCloseAndReopenWithoutLeakingSpace) {
    // Drives the volume through the plugin's function table. `empty` records the free space of a
    // freshly formatted volume before any file exists.
    const backend_plugin *plugin = duduzez_plugin_create();
    void *volume = nullptr;
    ASSERT_EQ(0, plugin->volume_open(config(R"("format":true)").c_str(), &volume));
    volume_statistics empty{};
    ASSERT_EQ(0, plugin->volume_stats(volume, &empty));
    // File i holds 70000 + 1000·i copies of the letter 'A'+i, so file 3 is 73000 'D's. Every file
    // is over 70000 bytes and each has a different size and byte.
    const auto content = [](int i) {
        return std::string(70000 + i * 1000, static_cast<char>('A' + i));
    };
    std::vector<uint64_t> ids;
    for (int i = 0; i < 8; ++i) {
        uint64_t id = 0;
        const std::string name = "file" + std::to_string(i);
        // Each file is created under parent 0 with mode 0644, and its id is kept so that it can be
        // opened again after the reopen.
        ASSERT_EQ(0, plugin->item_create(volume, 0, name.c_str(), 0, 0644, &id, nullptr));
        void *file = nullptr;
        ASSERT_EQ(0, plugin->file_open(volume, id, O_RDWR, &file));
        const std::string text = content(i);
        uint64_t count = 0;
        ASSERT_EQ(0, plugin->file_write(file, 0, text.data(), text.size(), &count));
        ASSERT_EQ(0, plugin->file_close(file));
        ids.push_back(id);
    }
    volume_statistics written{};
    ASSERT_EQ(0, plugin->volume_stats(volume, &written));
    // Eight files of 70000 bytes or more must take some space.
    EXPECT_LT(written.free_bytes, empty.free_bytes);
    ASSERT_EQ(0, plugin->volume_close(volume));

    ASSERT_EQ(0, plugin->volume_open(config().c_str(), &volume));
    volume_statistics reopened{};
    ASSERT_EQ(0, plugin->volume_stats(volume, &reopened));
    // The free space read after a reopen must equal what was read before the close.
    EXPECT_EQ(written.free_bytes, reopened.free_bytes);
    for (int i = 0; i < 8; ++i) {
        void *file = nullptr;
        ASSERT_EQ(0, plugin->file_open(volume, ids[i], O_RDONLY, &file));
        // The buffer is 10 bytes longer than the content, so a read that returned extra bytes
        // would show up in `count` and in the comparison after the resize.
        std::string text(content(i).size() + 10, '\0');
        uint64_t count = 0;
        ASSERT_EQ(0, plugin->file_read(file, 0, text.data(), text.size(), &count));
        ASSERT_EQ(0, plugin->file_close(file));
        text.resize(count);
        EXPECT_EQ(content(i), text) << i;
        // Each file is removed right after its contents are checked. The final stats are read
        // after another reopen.
        ASSERT_EQ(0, plugin->item_remove(volume, 0, ("file" + std::to_string(i)).c_str()));
    }
    ASSERT_EQ(0, plugin->volume_close(volume));
    ASSERT_EQ(0, plugin->volume_open(config().c_str(), &volume));
    volume_statistics removed{};
    ASSERT_EQ(0, plugin->volume_stats(volume, &removed));
    // Removing every file must give back exactly the free space of the empty volume.
    EXPECT_EQ(empty.free_bytes, removed.free_bytes);
    ASSERT_EQ(0, plugin->volume_close(volume));
}

}  // namespace
