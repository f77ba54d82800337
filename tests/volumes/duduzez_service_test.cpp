// duduzez volumes through the service: the answers a failed open gives (code
// and text, one table), writes acknowledged by a service that is then killed
// with SIGKILL are all there after a restart, and an item id acts only on its
// own object after its name was reused, and a listing continues past entries
// removed between its pages and ends while entries are made between them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend_dispatch.h"
#include "ipc/ipc_client.h"
#include "plugins/kept_listings.h"
#include "support/file_kinds_and_modes.h"
#include "support/listing_while_creating.h"
#include "support/listing_while_removing.h"
#include "support/removed_open_file.h"
#include "support/service_process.h"
#include "support/temp_dir.h"
#include "support/tgtd_harness.h"
#include "volume_fixture.h"

using namespace std::chrono_literals;

namespace {

bool is_ok(const ipc_dict &reply) {
    return reply.contains("status") && reply.get_int64("status") == 0 &&
           !reply.contains("error_code");
}

ipc_dict method(const char *name) {
    ipc_dict m;
    m.set_string("method", name);
    return m;
}

class DuduzezDispatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(0, setenv("XDG_DATA_HOME", dir_.path().c_str(), 1));
        ASSERT_EQ(0, backend_service_create(&service_));
        image_ =
            qevfs_test::make_sparse_file(dir_.file("volume.img"), qevfs_test::kVolumeImageSize);
    }
    void TearDown() override {
        for (const volume_handle_entry &slot : service_.handles->volumes) {
            if (slot.in_use != 0) {
                handle_table_close_volume(service_.handles, slot.handle, slot.owner, nullptr);
            }
        }
        handle_table_destroy(service_.handles);
        plugin_registry_destroy(service_.plugins);
        unsetenv("XDG_DATA_HOME");
    }
    // One request through the dispatcher, as one client; its reply.
    ipc_dict send(ipc_dict message) {
        ipc_request request;
        request.message = std::move(message);
        request.wants_reply = true;
        ipc_dict reply;
        EXPECT_TRUE(backend_handle_message(&service_, request, backend_peer{1, 1234}, &reply));
        return reply;
    }
    ipc_dict open_volume(const std::string &config) {
        ipc_dict message = method("open_volume");
        message.set_string("plugin_name", "duduzez");
        message.set_string("config", config);
        return send(std::move(message));
    }
    std::string image_config(const std::string &extra = "") const {
        return R"({"image_path":")" + image_ + "\"" + (extra.empty() ? "" : "," + extra) + "}";
    }

    qevfs_test::TempDir dir_;
    backend_service service_{};
    std::string image_;
};

TEST_F(DuduzezDispatchTest, OpenFailureCodesAndTexts) {
    const char *unformatted =
        "DodaraRU volume is unformatted or has no valid persistent metadata; format it before "
        "opening (use format mode only for a new or intentionally erased volume)";
    const std::string iscsi =
        R"("block_type":"iscsi","initiator_name":"i","target_name":"t","target_address":"127.0.0.1")";
    struct Case {
        const char *name;
        std::string config;
        int code;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"unformatted image", image_config(), ENOENT, unformatted},
        {"missing image", R"({"image_path":"/nonexistent.img"})", ENOENT, strerror(ENOENT)},
        {"format read-only", image_config(R"("format":true,"read_only":true)"), EROFS,
         strerror(EROFS)},
        {"XTS without password", image_config(R"("repository_encryption":"header_xts_v1")"), EACCES,
         strerror(EACCES)},
        {"unknown encryption", image_config(R"("repository_encryption":"rot13")"), ENOTSUP,
         strerror(ENOTSUP)},
        {"iSCSI legacy", "{" + iscsi + R"(,"legacy_repository_encryption":true})", ENOTSUP,
         "The current iSCSI path does not support legacy whole-repository encryption; format "
         "the LUN as plain DodaraRU or use a dedicated iSCSI encryption mode"},
        {"iSCSI LUN out of range", "{" + iscsi + R"(,"lun":65536})", EINVAL, strerror(EINVAL)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ipc_dict reply = open_volume(c.config);
        EXPECT_EQ(c.code, reply.get_int64("error_code"));
        EXPECT_EQ(c.text, reply.get_string_or("error_message", ""));
    }

    // A repository whose password does not open it reads as a foreign one.
    ASSERT_TRUE(is_ok(open_volume(image_config(
        R"("format":true,"repository_encryption":"header_xts_v1","repository_password":"pw")"))));
    const ipc_dict busy = open_volume(image_config(R"("repository_password":"pw")"));
    EXPECT_EQ(EBUSY, busy.get_int64("error_code"));
}

// LUN 0 of a target is its controller and holds no storage; the same goes for
// a LUN the target does not have. Opening either, to format it or not, says
// so with its own code, not with a text about encryption nobody asked for.
TEST_F(DuduzezDispatchTest, IscsiUnitWithoutADiskFailsWithItsOwnCode) {
    qevfs_test::Tgtd tgtd;
    qevfs_test::TgtdOptions options;
    options.with_chap_target = false;
    ASSERT_EQ(0, tgtd.start(options)) << tgtd.error();
    auto config = [&](int lun, bool format) {
        return R"({"block_type":"iscsi","initiator_name":"iqn.2026-01.local.qevfs:volumes",)"
               R"("target_name":")" +
               tgtd.target_name(qevfs_test::Tgtd::kOpenTid) +
               R"(","target_address":"127.0.0.1","target_port":)" + std::to_string(tgtd.port()) +
               R"(,"lun":)" + std::to_string(lun) + R"(,"timeout_ms":5000)" +
               (format ? R"(,"format":true})" : "}");
    };
    for (const int lun : {0, 9}) {
        for (const bool format : {false, true}) {
            SCOPED_TRACE("LUN " + std::to_string(lun) + (format ? ", format" : ""));
            const ipc_dict reply = open_volume(config(lun, format));
            EXPECT_EQ(ENXIO, reply.get_int64("error_code"));
            EXPECT_EQ(std::string(strerror(ENXIO)), reply.get_string_or("error_message", ""));
        }
    }
}

TEST_F(DuduzezDispatchTest, RemovedItemIsServedThroughItsOpenFile) {
    const ipc_dict opened = open_volume(image_config(R"("format":true)"));
    ASSERT_TRUE(is_ok(opened));
    qevfs_test::expect_removed_item_served_through_open_file(
        [&](ipc_dict m) { return send(std::move(m)); }, opened.get_uint64("volume_handle"));
}

TEST_F(DuduzezDispatchTest, ListingContinuesPastRemovedEntries) {
    const ipc_dict opened = open_volume(image_config(R"("format":true)"));
    ASSERT_TRUE(is_ok(opened));
    qevfs_test::expect_listing_continues_past_removals(
        [&](ipc_dict m) { return send(std::move(m)); }, opened.get_uint64("volume_handle"));
}

TEST_F(DuduzezDispatchTest, ListingEndsWhileEntriesAreMade) {
    const ipc_dict opened = open_volume(image_config(R"("format":true)"));
    ASSERT_TRUE(is_ok(opened));
    qevfs_test::expect_listing_ends_while_creating([&](ipc_dict m) { return send(std::move(m)); },
                                                   opened.get_uint64("volume_handle"));
}

TEST_F(DuduzezDispatchTest, WritesPastTheLargestFileSizeAndEmptyReads) {
    const ipc_dict opened = open_volume(image_config(R"("format":true)"));
    ASSERT_TRUE(is_ok(opened));
    const uint64_t volume = opened.get_uint64("volume_handle");
    auto call = [&](const char *name, const std::function<void(ipc_dict &)> &fill) {
        ipc_dict message = method(name);
        message.set_uint64("volume_handle", volume);
        fill(message);
        return send(std::move(message));
    };
    ipc_dict reply = call("create_item", [](ipc_dict &m) {
        m.set_string("name", "edge");
        m.set_int64("entry_type", 0);
        m.set_int64("mode", 0644);
    });
    ASSERT_TRUE(is_ok(reply));
    const uint64_t item = reply.get_uint64("item_id");
    reply = call("open_file", [&](ipc_dict &m) {
        m.set_uint64("item_id", item);
        m.set_int64("open_mode", O_RDWR);
    });
    ASSERT_TRUE(is_ok(reply));
    const uint64_t file = reply.get_uint64("file_handle");
    auto size = [&] {
        const ipc_dict attrs =
            call("get_attrs", [&](ipc_dict &m) { m.set_uint64("item_id", item); });
        return attrs.get_dict("attrs") ? attrs.get_dict("attrs")->get_uint64("size") : ~0ull;
    };
    ASSERT_EQ(size(), 0u);

    constexpr int64_t largest = std::numeric_limits<int64_t>::max();
    struct write_case {
        const char *name;
        int64_t offset;
        size_t length;
    };
    const write_case past[] = {
        {"one byte at the largest offset", largest, 1},
        {"two bytes ending one past", largest - 1, 2},
        {"a block straddling the end", largest - 4095, 8192},
    };
    for (const write_case &c : past) {
        SCOPED_TRACE(c.name);
        reply = call("write_file", [&](ipc_dict &m) {
            m.set_uint64("file_handle", file);
            m.set_int64("offset", c.offset);
            m.set_data("data", ipc_bytes(c.length, 0x5a));
        });
        EXPECT_EQ(reply.get_int64("error_code"), EFBIG);
        EXPECT_EQ(size(), 0u);  // nothing changed
    }

    // A read of no bytes is an empty answer, wherever it starts.
    for (const int64_t offset : {int64_t{0}, int64_t{4096}, largest}) {
        SCOPED_TRACE(offset);
        reply = call("read_file", [&](ipc_dict &m) {
            m.set_uint64("file_handle", file);
            m.set_int64("offset", offset);
            m.set_int64("length", 0);
        });
        ASSERT_TRUE(is_ok(reply)) << reply.get_int64("error_code");
        EXPECT_EQ(reply.get_int64("bytes_transferred"), 0);
        ASSERT_NE(reply.get_data("data"), nullptr);
        EXPECT_TRUE(reply.get_data("data")->empty());
    }
    call("close_file", [&](ipc_dict &m) { m.set_uint64("file_handle", file); });
}

TEST_F(DuduzezDispatchTest, WrongPasswordReadsAsAForeignSignature) {
    ipc_dict reply = open_volume(image_config(
        R"("format":true,"repository_encryption":"header_xts_v1","repository_password":"pw")"));
    ASSERT_TRUE(is_ok(reply));
    ipc_request close;
    close.message = method("close_volume");
    close.message.set_uint64("volume_handle", reply.get_uint64("volume_handle"));
    close.wants_reply = true;
    ipc_dict closed;
    backend_handle_message(&service_, close, backend_peer{1, 1234}, &closed);
    ASSERT_TRUE(is_ok(closed));
    reply = open_volume(image_config(R"("repository_password":"other")"));
    EXPECT_EQ(EBADMSG, reply.get_int64("error_code"));
    EXPECT_NE(std::string::npos,
              reply.get_string_or("error_message", "").find("does not contain a valid DodaraRU"));
}

// ---- the real service, killed mid-write ----

using qevfs_test::ServiceProcess;

ipc_dict ask(ipc_client &client, ipc_dict message, int *error = nullptr) {
    ipc_dict reply;
    const int result = client.request(message, 30s, &reply);
    if (error != nullptr) {
        *error = result;
    } else {
        EXPECT_EQ(0, result);
    }
    return reply;
}

// Formats the image through the service and opens it as a "duduzez" volume.
void format_image(ipc_client &client, const std::string &image, uint64_t *volume) {
    ipc_dict m = method("open_volume");
    m.set_string("plugin_name", "duduzez");
    m.set_string("config", R"({"image_path":")" + image + R"(","format":true})");
    const ipc_dict reply = ask(client, std::move(m));
    ASSERT_TRUE(is_ok(reply)) << reply.get_string_or("error_message", "");
    *volume = reply.get_uint64("volume_handle");
}

// The open of LUN 1 of the harness's open target, as a client sends it to log
// on (and to format it, with `format`).
ipc_dict lun_open(const qevfs_test::Tgtd &tgtd, bool format) {
    ipc_dict m = method("open_volume");
    m.set_string("plugin_name", "duduzez");
    m.set_string("config",
                 R"({"block_type":"iscsi","initiator_name":"iqn.2026-01.local.qevfs:volumes",)"
                 R"("target_name":")" +
                     tgtd.target_name(qevfs_test::Tgtd::kOpenTid) +
                     R"(","target_address":"127.0.0.1","target_port":)" +
                     std::to_string(tgtd.port()) + R"(,"lun":1,"timeout_ms":120000,"format":)" +
                     (format ? "true" : "false") +
                     R"(,"management_target_id":"0C5E7D1A-2B3C-4D5E-8F90-A1B2C3D4E5F6"})");
    return m;
}

// Starts tgtd with its open target alone, of a 256 MiB LUN (room for a
// repository), and the service.
void start_with_a_lun(qevfs_test::Tgtd &tgtd, ServiceProcess &service) {
    qevfs_test::TgtdOptions options;
    options.with_chap_target = false;
    options.lun_size = 256ull << 20;
    ASSERT_EQ(0, tgtd.start(options)) << tgtd.error();
    service.start();
    ASSERT_NE(nullptr, service.client());
}

// A client of its own sends the LUN's open (a format with `format`) while the
// target does not answer, and leaves once the service has begun it; the target
// then answers again. Returns once the service has handled the departure
// (`seen`: the size of its log before).
void open_and_leave_while_stopped(qevfs_test::Tgtd &tgtd, ServiceProcess &service, bool format,
                                  size_t seen) {
    ASSERT_EQ(0, tgtd.pause_daemon()) << tgtd.error();
    std::unique_ptr<ipc_client> leaving;
    ASSERT_EQ(0, ipc_client::connect(service.socket(), &leaving));
    uint64_t ticket = 0;
    ASSERT_EQ(0, leaving->send_request(lun_open(tgtd, format), &ticket));
    ASSERT_TRUE(service.logged("Opening duduzez volume", seen)) << service.log();
    leaving.reset();
    ASSERT_EQ(0, tgtd.resume_daemon()) << tgtd.error();
    // The service handles a peer's departure after its last request.
    ASSERT_TRUE(service.logged("volume(s) from invalid XPC peer", seen))
        << service.log().substr(seen);
}

std::string record(uint32_t index) {
    std::string text(4096, static_cast<char>('a' + index % 26));
    std::snprintf(text.data(), 32, "record %08u", index);
    return text;
}

TEST(DuduzezServiceTest, FilesTakeOnlyWhatTheirKindAndModeAllow) {
    qevfs_test::TempDir dir;
    const std::string image =
        qevfs_test::make_sparse_file(dir.file("volume.img"), qevfs_test::kVolumeImageSize);
    ServiceProcess service(dir, "test.volumes");
    service.start();
    ASSERT_NE(nullptr, service.client());
    uint64_t volume = 0;
    ASSERT_NO_FATAL_FAILURE(format_image(*service.client(), image, &volume));
    qevfs_test::expect_files_take_only_what_their_kind_and_mode_allow(
        [&](ipc_dict message) { return ask(*service.client(), std::move(message)); }, volume);
}

TEST(DuduzezServiceTest, ASilentPortalHoldsOtherOpensOnlyUntilTheFirstConnectionCap) {
    qevfs_test::TempDir dir;
    const std::string root = dir.file("root");
    ASSERT_EQ(0, mkdir(root.c_str(), 0700));
    // A portal that accepts connections and never says a word.
    const int portal = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(portal, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(portal, reinterpret_cast<sockaddr *>(&address), sizeof address));
    ASSERT_EQ(0, listen(portal, 8));
    socklen_t length = sizeof address;
    ASSERT_EQ(0, getsockname(portal, reinterpret_cast<sockaddr *>(&address), &length));
    std::mutex held_mutex;
    std::condition_variable held_changed;
    std::vector<int> held;
    std::atomic<bool> dropped{false};
    std::thread acceptor([&] {
        for (;;) {
            const int fd = accept4(portal, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                return;  // the portal was dropped
            }
            std::lock_guard lock(held_mutex);
            held.push_back(fd);
            held_changed.notify_all();
        }
    });
    auto drop_portal = [&] {
        if (dropped.exchange(true)) {
            return;
        }
        shutdown(portal, SHUT_RDWR);
        std::lock_guard lock(held_mutex);
        for (const int fd : held) {
            close(fd);
        }
        held.clear();
    };

    ServiceProcess service(dir, "test.volumes");
    service.start("300");
    ASSERT_NE(service.client(), nullptr);
    std::unique_ptr<ipc_client> other;
    ASSERT_EQ(0, ipc_client::connect(service.socket(), &other));

    ipc_dict iscsi = method("open_volume");
    iscsi.set_string("plugin_name", "duduzez");
    iscsi.set_string("config", R"({"block_type":"iscsi","initiator_name":"iqn.2026-01.test:i",)"
                               R"("target_name":"iqn.2026-01.test:t","target_address":"127.0.0.1",)"
                               R"("target_port":)" +
                                   std::to_string(ntohs(address.sin_port)) +
                                   R"(,"timeout_ms":4294967295})");
    ipc_dict iscsi_reply;
    int iscsi_rc = -1;
    std::thread first([&] { iscsi_rc = service.client()->request(iscsi, 600s, &iscsi_reply); });
    {
        // The first open is on the portal, holding the volume lifecycle.
        std::unique_lock lock(held_mutex);
        ASSERT_TRUE(held_changed.wait_for(lock, 60s, [&] { return !held.empty(); }));
    }
    // The second client's open waits for the first one to give up; it is
    // not the portal going away that lets it through.
    ipc_dict folder = method("open_volume");
    folder.set_string("plugin_name", "passthrough");
    folder.set_string("config", "{\"root_path\": \"" + root + "\"}");
    ipc_dict folder_reply;
    EXPECT_EQ(0, other->request(folder, 60s, &folder_reply));
    EXPECT_TRUE(is_ok(folder_reply)) << folder_reply.get_string_or("error_message", "");
    EXPECT_FALSE(dropped.load());
    drop_portal();
    first.join();
    EXPECT_EQ(0, iscsi_rc);
    EXPECT_EQ(ETIMEDOUT, iscsi_reply.get_int64("error_code"))
        << iscsi_reply.get_string_or("error_message", "");
    acceptor.join();
    close(portal);
}

TEST(DuduzezServiceTest, AcknowledgedWritesSurviveSigkill) {
    qevfs_test::TempDir dir;
    const std::string image =
        qevfs_test::make_sparse_file(dir.file("volume.img"), qevfs_test::kVolumeImageSize);
    ServiceProcess service(dir, "test.volumes");
    service.start();
    ASSERT_NE(nullptr, service.client());

    const auto open = [&](bool format) {
        ipc_dict m = method("open_volume");
        m.set_string("plugin_name", "duduzez");
        m.set_string("config", R"({"image_path":")" + image + "\"" +
                                   (format ? R"(,"format":true)" : "") + "}");
        ipc_dict reply = ask(*service.client(), std::move(m));
        EXPECT_TRUE(is_ok(reply)) << reply.get_string_or("error_message", "");
        return reply.get_uint64("volume_handle");
    };
    uint64_t volume = open(true);
    ipc_dict create = method("create_item");
    create.set_uint64("volume_handle", volume);
    create.set_string("name", "journal");
    create.set_int64("entry_type", 0);
    create.set_int64("mode", 0644);
    ipc_dict reply = ask(*service.client(), std::move(create));
    ASSERT_TRUE(is_ok(reply)) << reply.get_string_or("error_message", "");
    const uint64_t item = reply.get_uint64("item_id");
    ipc_dict open_file = method("open_file");
    open_file.set_uint64("volume_handle", volume);
    open_file.set_uint64("item_id", item);
    open_file.set_int64("open_mode", O_RDWR);
    reply = ask(*service.client(), std::move(open_file));
    ASSERT_TRUE(is_ok(reply));
    const uint64_t file = reply.get_uint64("file_handle");

    // A writer appends 4 KiB records; the service is killed while it writes.
    std::atomic<uint32_t> acknowledged{0};
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (uint32_t i = 0; !stop; ++i) {
            ipc_dict write = method("write_file");
            write.set_uint64("file_handle", file);
            write.set_int64("offset", static_cast<int64_t>(i) * 4096);
            const std::string text = record(i);
            write.set_data("data", ipc_bytes(text.begin(), text.end()));
            int error = 0;
            ipc_dict answer = ask(*service.client(), std::move(write), &error);
            if (error != 0 || answer.get_int64("bytes_transferred") != 4096) {
                return;
            }
            acknowledged = i + 1;
        }
    });
    const uint32_t goal = 150 + static_cast<uint32_t>(getpid() % 50);
    const auto start = std::chrono::steady_clock::now();
    while (acknowledged < goal && std::chrono::steady_clock::now() - start < 60s) {
        std::this_thread::sleep_for(1ms);
    }
    service.kill_service();
    stop = true;
    writer.join();
    service.kill_now();
    const uint32_t kept = acknowledged;
    ASSERT_GE(kept, 20u);

    service.start();
    ASSERT_NE(nullptr, service.client());
    volume = open(false);
    ipc_dict lookup = method("lookup");
    lookup.set_uint64("volume_handle", volume);
    lookup.set_uint64("parent_id", 0);
    lookup.set_string("name", "journal");
    reply = ask(*service.client(), std::move(lookup));
    ASSERT_TRUE(is_ok(reply)) << reply.get_string_or("error_message", "");
    EXPECT_GE(reply.get_dict("attrs") != nullptr ? reply.get_dict("attrs")->get_uint64("size") : 0,
              uint64_t{kept} * 4096);
    open_file = method("open_file");
    open_file.set_uint64("volume_handle", volume);
    open_file.set_uint64("item_id", reply.get_uint64("item_id"));
    open_file.set_int64("open_mode", O_RDONLY);
    reply = ask(*service.client(), std::move(open_file));
    ASSERT_TRUE(is_ok(reply));
    const uint64_t reread = reply.get_uint64("file_handle");
    for (uint32_t i = 0; i < kept; ++i) {
        ipc_dict read = method("read_file");
        read.set_uint64("file_handle", reread);
        read.set_int64("offset", static_cast<int64_t>(i) * 4096);
        read.set_int64("length", 4096);
        reply = ask(*service.client(), std::move(read));
        const ipc_bytes *data = reply.get_data("data");
        ASSERT_NE(nullptr, data) << "record " << i << " of " << kept;
        ASSERT_EQ(record(i), std::string(data->begin(), data->end()))
            << "record " << i << " of " << kept << " acknowledged";
    }
}

// Over the service's socket, an item id acts only on its own object. A file
// removed while open (its name then made again) and a file replaced by a
// rename while open have their attributes read and changed by the old id
// through their open files, while the files now under the names keep theirs;
// once nothing holds them open, and for a folder removed and made again,
// "get_attrs", "set_attrs", "open_file" and "enum_dir" by the old id answer
// ESTALE and change nothing.
TEST(DuduzezServiceTest, AnOldIdActsOnlyOnItsOwnObject) {
    qevfs_test::TempDir dir;
    const std::string image =
        qevfs_test::make_sparse_file(dir.file("volume.img"), qevfs_test::kVolumeImageSize);
    ServiceProcess service(dir, "test.volumes");
    service.start();
    ASSERT_NE(nullptr, service.client());
    uint64_t volume = 0;
    ASSERT_NO_FATAL_FAILURE(format_image(*service.client(), image, &volume));

    // Each request answers its error code (0 for success) and its reply.
    const auto call = [&](const char *name, const std::function<void(ipc_dict &)> &fill,
                          ipc_dict *out = nullptr) {
        ipc_dict request = method(name);
        request.set_uint64("volume_handle", volume);
        fill(request);
        ipc_dict answer = ask(*service.client(), std::move(request));
        const int error = static_cast<int>(answer.get_int64("error_code"));
        if (error == 0) {
            EXPECT_TRUE(is_ok(answer)) << name;
        }
        if (out != nullptr) {
            *out = std::move(answer);
        }
        return error;
    };
    const auto create = [&](uint64_t parent, const char *name, int type) {
        ipc_dict answer;
        EXPECT_EQ(0, call(
                         "create_item",
                         [&](ipc_dict &r) {
                             r.set_uint64("parent_id", parent);
                             r.set_string("name", name);
                             r.set_int64("entry_type", type);
                             r.set_int64("mode", type == 1 ? 0755 : 0644);
                         },
                         &answer))
            << name;
        return answer.get_uint64("item_id");
    };
    const auto remove = [&](const char *name) {
        EXPECT_EQ(0, call("remove_item",
                          [&](ipc_dict &r) {
                              r.set_uint64("parent_id", 0);
                              r.set_string("name", name);
                          }))
            << name;
    };
    const auto open = [&](uint64_t item, int mode, uint64_t *file) {
        ipc_dict answer;
        const int error = call(
            "open_file",
            [&](ipc_dict &r) {
                r.set_uint64("item_id", item);
                r.set_int64("open_mode", mode);
            },
            &answer);
        *file = answer.get_uint64("file_handle");
        return error;
    };
    const auto close = [&](uint64_t file) {
        EXPECT_EQ(0, call("close_file", [&](ipc_dict &r) { r.set_uint64("file_handle", file); }));
    };
    const auto write = [&](uint64_t file, const std::string &text) {
        EXPECT_EQ(0, call("write_file", [&](ipc_dict &r) {
                      r.set_uint64("file_handle", file);
                      r.set_int64("offset", 0);
                      r.set_data("data", ipc_bytes(text.begin(), text.end()));
                  }));
    };
    const auto read = [&](uint64_t file) {
        ipc_dict answer;
        EXPECT_EQ(0, call(
                         "read_file",
                         [&](ipc_dict &r) {
                             r.set_uint64("file_handle", file);
                             r.set_int64("offset", 0);
                             r.set_int64("length", 100);
                         },
                         &answer));
        const ipc_bytes *data = answer.get_data("data");
        return data != nullptr ? std::string(data->begin(), data->end()) : std::string();
    };
    // The attributes of a reply that carries them.
    struct item_view {
        uint64_t id = 0;
        uint64_t size = 0;
        int64_t mode = 0;
        int64_t links = -1;
        int64_t mtime = 0;
    };
    const auto view_of = [](const ipc_dict &answer) {
        item_view v;
        if (const ipc_dict *a = answer.get_dict("attrs")) {
            v = {a->get_uint64("file_id"), a->get_uint64("size"), a->get_int64("mode") & 07777,
                 a->get_int64("link_count"), a->get_int64("modify_sec")};
        }
        return v;
    };
    const auto get_attrs = [&](uint64_t item, item_view *attrs) {
        ipc_dict answer;
        const int error = call(
            "get_attrs", [&](ipc_dict &r) { r.set_uint64("item_id", item); }, &answer);
        *attrs = view_of(answer);
        return error;
    };
    const auto set_attrs = [&](uint64_t item, uint64_t size, int64_t mode, int64_t mtime) {
        return call("set_attrs", [&](ipc_dict &r) {
            r.set_uint64("item_id", item);
            ipc_dict change;
            change.set_uint64("size", size);
            change.set_int64("mode", mode);
            change.set_int64("modify_sec", mtime);
            r.set_dict("attrs", std::move(change));
            r.set_uint64("set_mask", BACKEND_SET_SIZE | BACKEND_SET_MODE | BACKEND_SET_MODIFY_TIME);
        });
    };
    const auto enum_dir = [&](uint64_t item) {
        return call("enum_dir", [&](ipc_dict &r) { r.set_uint64("item_id", item); });
    };
    const auto lookup = [&](const char *name) {
        ipc_dict answer;
        EXPECT_EQ(0, call(
                         "lookup",
                         [&](ipc_dict &r) {
                             r.set_uint64("parent_id", 0);
                             r.set_string("name", name);
                         },
                         &answer))
            << name;
        return view_of(answer);
    };

    // g: open, removed, made again with 20 bytes.
    const uint64_t old_g = create(0, "g", 0);
    uint64_t g_file = 0;
    ASSERT_EQ(0, open(old_g, O_RDWR, &g_file));
    write(g_file, "old-g-content");
    remove("g");
    const uint64_t new_g = create(0, "g", 0);
    uint64_t file = 0;
    ASSERT_EQ(0, open(new_g, O_RDWR, &file));
    write(file, "twenty-bytes-of-new!");
    close(file);
    // a: open, replaced by a rename of b.
    const uint64_t old_a = create(0, "a", 0);
    uint64_t a_file = 0;
    ASSERT_EQ(0, open(old_a, O_RDWR, &a_file));
    write(a_file, "old-a-content");
    const uint64_t b = create(0, "b", 0);
    ASSERT_EQ(0, open(b, O_RDWR, &file));
    write(file, "new-b-content");
    close(file);
    ASSERT_EQ(0, call("rename_item", [&](ipc_dict &r) {
                  r.set_uint64("item_id", b);
                  r.set_uint64("src_dir_id", 0);
                  r.set_string("src_name", "b");
                  r.set_uint64("dst_dir_id", 0);
                  r.set_string("dst_name", "a");
              }));
    // d: a folder removed and made again, with a child.
    const uint64_t old_d = create(0, "d", 1);
    remove("d");
    const uint64_t new_d = create(0, "d", 1);
    create(new_d, "child", 0);

    // The open objects, by their old ids.
    item_view attrs;
    ASSERT_EQ(0, get_attrs(old_g, &attrs));
    EXPECT_EQ(old_g, attrs.id);
    EXPECT_EQ(13u, attrs.size);
    EXPECT_EQ(0, attrs.links);
    ASSERT_EQ(0, set_attrs(old_g, 0, 0600, 1000000000));
    ASSERT_EQ(0, get_attrs(old_g, &attrs));
    EXPECT_EQ(0u, attrs.size);
    EXPECT_EQ(0600, attrs.mode);
    EXPECT_EQ(1000000000, attrs.mtime);
    EXPECT_EQ("", read(g_file));
    ASSERT_EQ(0, set_attrs(old_a, 3, 0640, 1100000000));
    ASSERT_EQ(0, get_attrs(old_a, &attrs));
    EXPECT_EQ(old_a, attrs.id);
    EXPECT_EQ(3u, attrs.size);
    EXPECT_EQ(0640, attrs.mode);
    EXPECT_EQ(1100000000, attrs.mtime);
    EXPECT_EQ("old", read(a_file));
    // An open is no change of attributes: the old id opens nothing.
    EXPECT_EQ(ESTALE, open(old_g, O_RDONLY, &file));
    EXPECT_EQ(ESTALE, open(old_a, O_RDONLY, &file));

    // Once closed, the old ids reach nothing at all.
    close(g_file);
    close(a_file);
    struct stale_call {
        const char *what;
        std::function<int(uint64_t)> call;
    };
    const std::vector<stale_call> calls = {
        {"get_attrs", [&](uint64_t id) { return get_attrs(id, &attrs); }},
        {"set_attrs", [&](uint64_t id) { return set_attrs(id, 1, 0600, 1000000000); }},
        {"open_file", [&](uint64_t id) { return open(id, O_RDWR, &file); }},
        {"enum_dir", [&](uint64_t id) { return enum_dir(id); }},
    };
    for (const uint64_t id : {old_g, old_a, old_d}) {
        for (const stale_call &c : calls) {
            SCOPED_TRACE(std::string(c.what) + " of " + std::to_string(id));
            EXPECT_EQ(ESTALE, c.call(id));
        }
    }

    // What the names hold now was never touched.
    const struct {
        const char *name;
        uint64_t id;
        std::string text;
    } names[] = {{"g", new_g, "twenty-bytes-of-new!"}, {"a", b, "new-b-content"}};
    for (const auto &n : names) {
        SCOPED_TRACE(n.name);
        attrs = lookup(n.name);
        EXPECT_EQ(n.id, attrs.id);
        EXPECT_EQ(n.text.size(), attrs.size);
        EXPECT_EQ(0644, attrs.mode);
        EXPECT_NE(1000000000, attrs.mtime);
        EXPECT_NE(1100000000, attrs.mtime);
        ASSERT_EQ(0, open(n.id, O_RDONLY, &file));
        EXPECT_EQ(n.text, read(file));
        close(file);
    }
    attrs = lookup("d");
    EXPECT_EQ(new_d, attrs.id);
    EXPECT_EQ(0755, attrs.mode);
    ipc_dict listing;
    ASSERT_EQ(0, call(
                     "enum_dir", [&](ipc_dict &r) { r.set_uint64("item_id", new_d); }, &listing));
    const ipc_array *entries = listing.get_array("entries");
    ASSERT_NE(nullptr, entries);
    EXPECT_EQ(1u, entries->size());
}

// Over the socket, a cookie continues its own listing: not one of the same
// folder begun later, nor the folder as it is now once more folders were
// listed meanwhile than the service keeps listings of. Entries made meanwhile
// sort after every entry listed (ids only grow), so a listing that went on in
// the folder as it is now would never end.
TEST(DuduzezServiceTest, AListingContinuesOnlyItself) {
    qevfs_test::TempDir dir;
    const std::string image =
        qevfs_test::make_sparse_file(dir.file("volume.img"), qevfs_test::kVolumeImageSize);
    ServiceProcess service(dir, "test.volumes");
    service.start();
    ASSERT_NE(nullptr, service.client());
    uint64_t volume = 0;
    ASSERT_NO_FATAL_FAILURE(format_image(*service.client(), image, &volume));
    const qevfs_test::service_call call = [&](ipc_dict m) {
        return ask(*service.client(), std::move(m));
    };
    {
        SCOPED_TRACE("listed again between its pages");
        qevfs_test::expect_listing_ends_while_others_of_its_folder_begin(call, volume);
    }
    {
        SCOPED_TRACE("more folders listed in turn than are kept");
        qevfs_test::expect_listings_in_turn_end(call, volume,
                                                static_cast<int>(LISTING_KEPT_SNAPSHOTS) + 6);
    }
}

// A peer that ends (a module killed with SIGKILL) leaves its volume open
// without an owner. The next open of the same image closes that volume first,
// so what it wrote lands, when no peer holds a file of it; while a living peer
// does, the image stays busy.
TEST(DuduzezServiceTest, AbandonedVolumeGivesWayToTheNextOpen) {
    qevfs_test::TempDir dir;
    const std::string image =
        qevfs_test::make_sparse_file(dir.file("volume.img"), qevfs_test::kVolumeImageSize);
    ServiceProcess service(dir, "test.volumes");
    service.start();
    ASSERT_NE(nullptr, service.client());
    const auto connect = [&] {
        std::unique_ptr<ipc_client> client;
        EXPECT_EQ(0, ipc_client::connect(service.socket(), &client));
        return client;
    };
    const auto open = [&](ipc_client &client, bool format, int64_t *error) {
        ipc_dict m = method("open_volume");
        m.set_string("plugin_name", "duduzez");
        m.set_string("config", R"({"image_path":")" + image + "\"" +
                                   (format ? R"(,"format":true)" : "") + "}");
        const ipc_dict reply = ask(client, std::move(m));
        *error = reply.get_int64("error_code");
        return reply.get_uint64("volume_handle");
    };
    const auto call = [&](ipc_client &client, const char *name, uint64_t volume,
                          const std::function<void(ipc_dict &)> &fill) {
        ipc_dict m = method(name);
        m.set_uint64("volume_handle", volume);
        fill(m);
        ipc_dict reply = ask(client, std::move(m));
        EXPECT_TRUE(is_ok(reply)) << name << ": " << reply.get_string_or("error_message", "");
        return reply;
    };
    // The service has seen `count` peers go that held a volume.
    const auto wait_for_detaches = [&](int count) {
        ASSERT_TRUE(service.logged("Detached 1 volume(s)", 0, count)) << "no detach " << count;
    };

    int64_t error = 0;
    std::unique_ptr<ipc_client> first = connect();
    const uint64_t volume = open(*first, true, &error);
    ASSERT_EQ(0, error);
    const uint64_t item = call(*first, "create_item", volume, [](ipc_dict &m) {
                              m.set_uint64("parent_id", 0);
                              m.set_string("name", "kept");
                              m.set_int64("entry_type", 0);
                              m.set_int64("mode", 0644);
                          }).get_uint64("item_id");
    const uint64_t writer = call(*first, "open_file", volume, [&](ipc_dict &m) {
                                m.set_uint64("item_id", item);
                                m.set_int64("open_mode", O_RDWR);
                            }).get_uint64("file_handle");
    const std::string text = "written before the crash";
    call(*first, "write_file", volume, [&](ipc_dict &m) {
        m.set_uint64("file_handle", writer);
        m.set_int64("offset", 0);
        m.set_data("data", ipc_bytes(text.begin(), text.end()));
    });

    std::unique_ptr<ipc_client> second = connect();
    open(*second, false, &error);
    EXPECT_EQ(EBUSY, error) << "the first peer is still there";
    first.reset();  // its file still open, as a killed module leaves it
    wait_for_detaches(1);
    const uint64_t reopened = open(*second, false, &error);
    ASSERT_EQ(0, error) << "the abandoned volume was not closed for the new open";
    const uint64_t found = call(*second, "lookup", reopened, [](ipc_dict &m) {
                               m.set_uint64("parent_id", 0);
                               m.set_string("name", "kept");
                           }).get_uint64("item_id");
    std::unique_ptr<ipc_client> third = connect();
    const uint64_t reader = call(*third, "open_file", reopened, [&](ipc_dict &m) {
                                m.set_uint64("item_id", found);
                                m.set_int64("open_mode", O_RDONLY);
                            }).get_uint64("file_handle");
    const ipc_dict read = call(*third, "read_file", reopened, [&](ipc_dict &m) {
        m.set_uint64("file_handle", reader);
        m.set_int64("offset", 0);
        m.set_int64("length", 100);
    });
    ASSERT_NE(nullptr, read.get_data("data"));
    EXPECT_EQ(text, std::string(read.get_data("data")->begin(), read.get_data("data")->end()));

    // The owner goes while a living peer holds a file: the volume stays.
    second.reset();
    wait_for_detaches(2);
    open(*third, false, &error);
    EXPECT_EQ(EBUSY, error) << "a living peer holds a file of the volume";
    call(*third, "close_file", reopened, [&](ipc_dict &m) { m.set_uint64("file_handle", reader); });
    open(*third, false, &error);
    EXPECT_EQ(0, error) << "nobody holds a file any more";
}

// A client asks for a LUN whose target has stopped answering and leaves before
// the target wakes up (a cancelled mount ends the module this way). The open
// that then completes is closed at once: the LUN's session ends, and the
// volume is neither listed as active nor kept for anybody.
TEST(DuduzezServiceTest, AnOpenWhoseClientLeftBeforeItCompletedIsClosed) {
    qevfs_test::TempDir dir;
    qevfs_test::Tgtd tgtd;
    ServiceProcess service(dir, "test.volumes");
    ASSERT_NO_FATAL_FAILURE(start_with_a_lun(tgtd, service));

    // The LUN holds a repository, which the leaving client's open reads.
    const ipc_dict reply = ask(*service.client(), lun_open(tgtd, true));
    ASSERT_TRUE(is_ok(reply)) << reply.get_string_or("error_message", "");
    ipc_dict close = method("close_volume");
    close.set_uint64("volume_handle", reply.get_uint64("volume_handle"));
    ASSERT_TRUE(is_ok(ask(*service.client(), std::move(close))));
    const size_t seen = service.log().size();

    ASSERT_NO_FATAL_FAILURE(open_and_leave_while_stopped(tgtd, service, false, seen));
    // The open itself went through: it is its client that was missing.
    const std::string since = service.log().substr(seen);
    ASSERT_EQ(std::string::npos, since.find("Failed to open")) << since;
    EXPECT_NE(std::string::npos, since.find("left before it opened")) << since;

    const ipc_dict state = ask(*service.client(), method("initiator_get_state"));
    ASSERT_TRUE(is_ok(state)) << state.get_string_or("error_message", "");
    const ipc_array *active = state.get_array("active_target_ids");
    ASSERT_NE(nullptr, active);
    EXPECT_EQ(0u, active->size()) << "listed as active: " << *active->get_string(0);
    EXPECT_TRUE(tgtd.sessions(qevfs_test::Tgtd::kOpenTid).empty()) << "the LUN is still logged in";
}

// A client asks to format a LUN that holds a repository while its target has
// stopped answering, and leaves before the target wakes up (a cancelled
// log-on, a killed module). Once the target answers, the service finds its
// client gone and refuses the format before writing: not a byte of the LUN
// changes, its session ends, and the repository opens with its file.
TEST(DuduzezServiceTest, AFormatWhoseClientLeftBeforeTheTargetAnsweredWritesNothing) {
    qevfs_test::TempDir dir;
    qevfs_test::Tgtd tgtd;
    ServiceProcess service(dir, "test.volumes");
    ASSERT_NO_FATAL_FAILURE(start_with_a_lun(tgtd, service));
    const auto on_volume = [](uint64_t volume, const char *name) {
        ipc_dict m = method(name);
        m.set_uint64("volume_handle", volume);
        return m;
    };

    ipc_dict reply = ask(*service.client(), lun_open(tgtd, true));
    ASSERT_TRUE(is_ok(reply)) << reply.get_string_or("error_message", "");
    uint64_t volume = reply.get_uint64("volume_handle");
    ipc_dict create = on_volume(volume, "create_item");
    create.set_uint64("parent_id", 0);
    create.set_string("name", "kept");
    create.set_int64("entry_type", 0);
    create.set_int64("mode", 0644);
    ASSERT_TRUE(is_ok(ask(*service.client(), std::move(create))));
    ASSERT_TRUE(is_ok(ask(*service.client(), on_volume(volume, "close_volume"))));
    const std::string lun = tgtd.lun_path(qevfs_test::Tgtd::kOpenTid, 1);
    const std::string before = dir.file("lun-before");
    ASSERT_EQ(0, qevfs_test::run_program({"cp", "--sparse=always", lun, before}));

    const size_t seen = service.log().size();
    ASSERT_NO_FATAL_FAILURE(open_and_leave_while_stopped(tgtd, service, true, seen));
    EXPECT_NE(std::string::npos, service.log().find("Refused to format duduzez volume", seen))
        << service.log().substr(seen);

    std::string differs;
    EXPECT_EQ(0, qevfs_test::run_program({"cmp", before, lun}, &differs))
        << "the format wrote to the LUN: " << differs;
    EXPECT_TRUE(tgtd.sessions(qevfs_test::Tgtd::kOpenTid).empty()) << "the LUN is still logged in";
    reply = ask(*service.client(), lun_open(tgtd, false));
    ASSERT_TRUE(is_ok(reply)) << reply.get_string_or("error_message", "");
    volume = reply.get_uint64("volume_handle");
    ipc_dict lookup = on_volume(volume, "lookup");
    lookup.set_uint64("parent_id", 0);
    lookup.set_string("name", "kept");
    reply = ask(*service.client(), std::move(lookup));
    EXPECT_TRUE(is_ok(reply)) << "the file is gone: " << reply.get_string_or("error_message", "");
}

// A client asks to format a LUN that a volume whose client was killed still
// holds, and leaves before the target answers. The service closes that
// abandoned volume and tries the open again, for the same client: that open
// too finds it gone and refuses the format, so the repository keeps its file.
TEST(DuduzezServiceTest, AFormatTriedAgainAfterClosingAnAbandonedVolumeAsksForItsClient) {
    qevfs_test::TempDir dir;
    qevfs_test::Tgtd tgtd;
    ServiceProcess service(dir, "test.volumes");
    ASSERT_NO_FATAL_FAILURE(start_with_a_lun(tgtd, service));
    const auto lookup_kept = [&](ipc_client &client, uint64_t volume) {
        ipc_dict lookup = method("lookup");
        lookup.set_uint64("volume_handle", volume);
        lookup.set_uint64("parent_id", 0);
        lookup.set_string("name", "kept");
        return ask(client, std::move(lookup));
    };

    // The holder: a client that formats the LUN, makes a file and is killed
    // with the volume open.
    std::unique_ptr<ipc_client> holder;
    ASSERT_EQ(0, ipc_client::connect(service.socket(), &holder));
    ipc_dict reply = ask(*holder, lun_open(tgtd, true));
    ASSERT_TRUE(is_ok(reply)) << reply.get_string_or("error_message", "");
    ipc_dict create = method("create_item");
    create.set_uint64("volume_handle", reply.get_uint64("volume_handle"));
    create.set_uint64("parent_id", 0);
    create.set_string("name", "kept");
    create.set_int64("entry_type", 0);
    create.set_int64("mode", 0644);
    ASSERT_TRUE(is_ok(ask(*holder, std::move(create))));
    holder.reset();
    ASSERT_TRUE(service.logged("Detached 1 volume(s)")) << service.log();

    const size_t seen = service.log().size();
    ASSERT_NO_FATAL_FAILURE(open_and_leave_while_stopped(tgtd, service, true, seen));
    const std::string since = service.log().substr(seen);
    EXPECT_NE(std::string::npos, since.find("Closed abandoned volume")) << since;
    EXPECT_NE(std::string::npos, since.find("Refused to format duduzez volume")) << since;

    reply = ask(*service.client(), lun_open(tgtd, false));
    ASSERT_TRUE(is_ok(reply)) << reply.get_string_or("error_message", "");
    reply = lookup_kept(*service.client(), reply.get_uint64("volume_handle"));
    EXPECT_TRUE(is_ok(reply)) << "the LUN was formatted for a client that had gone: "
                              << reply.get_string_or("error_message", "");
}

// A configuration nested far deeper than any is refused with 22 before anyone
// walks it, whether the nest stands alone or sits inside an otherwise valid
// image configuration, and the service goes on serving: the same peer then
// formats and opens the image.
TEST(DuduzezServiceTest, ADeeplyNestedConfigurationIsRefusedAndTheServiceGoesOn) {
    qevfs_test::TempDir dir;
    const std::string image =
        qevfs_test::make_sparse_file(dir.file("volume.img"), qevfs_test::kVolumeImageSize);
    ServiceProcess service(dir, "test.volumes");
    service.start();
    ASSERT_NE(nullptr, service.client());
    constexpr size_t kDepth = 100000;
    const std::string arrays = std::string(kDepth, '[') + std::string(kDepth, ']');
    std::string objects;
    for (size_t i = 0; i < kDepth; ++i) {
        objects += R"({"a":)";
    }
    objects += "0" + std::string(kDepth, '}');
    const std::string valid = R"({"image_path":")" + image + R"(","format":true)";
    const struct {
        const char *name;
        std::string config;
    } cases[] = {
        {"arrays alone", arrays},
        {"objects alone", objects},
        {"arrays under an unknown key", valid + R"(,"extra":)" + arrays + "}"},
        {"objects under an unknown key", valid + R"(,"extra":)" + objects + "}"},
        {"arrays as the password", valid + R"(,"repository_password":)" + arrays + "}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ipc_dict m = method("open_volume");
        m.set_string("plugin_name", "duduzez");
        m.set_string("config", c.config);
        int error = 0;
        const ipc_dict reply = ask(*service.client(), std::move(m), &error);
        ASSERT_EQ(0, error) << "the service did not answer";
        EXPECT_FALSE(reply.contains("status"));
        EXPECT_EQ(EINVAL, reply.get_int64("error_code"))
            << reply.get_string_or("error_message", "");
    }
    ipc_dict m = method("open_volume");
    m.set_string("plugin_name", "duduzez");
    m.set_string("config", valid + "}");
    const ipc_dict reply = ask(*service.client(), std::move(m));
    EXPECT_TRUE(is_ok(reply)) << reply.get_string_or("error_message", "");
}

}  // namespace
