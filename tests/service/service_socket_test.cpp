// The dispatcher behind the real socket: several peers at once, a peer that
// goes away, descriptors that come with messages, and discovery against a
// real target and against one that never answers.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend_dispatch.h"
#include "ipc/ipc_client.h"
#include "ipc/ipc_server.h"
#include "plugins/passthrough_plugin.h"
#include "support/temp_dir.h"
#include "support/tgtd_harness.h"

using namespace std::chrono_literals;

namespace {

// A success reply: "status" present and 0 (an error reply has no "status").
bool is_ok(const ipc_dict &reply) {
    // The status must also be an int64: a "status" of any other type does not count as success.
    const ipc_value *status = reply.find("status");
    return status != nullptr && status->type() == ipc_type::int64 && status->as_int64() == 0 &&
           !reply.contains("error_code");
}

// Counts the entries of /proc/self/fd, which include "." and ".." and the descriptor opendir
// itself holds; the extra is the same on every call, so two counts can be compared.
int open_descriptor_count() {
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (dir != nullptr && readdir(dir) != nullptr) {
        count++;
    }
    if (dir != nullptr) {
        closedir(dir);
    }
    return count;
}

// The service's front in this process: the same glue as the service program.
class ServiceOnSocket : public ::testing::Test {
  protected:
    // XDG_DATA_HOME is set before the service is created and unset again in TearDown, so no other
    // test inherits it.
    void SetUp() override {
        setenv("XDG_DATA_HOME", (dir_.path() + "/data").c_str(), 1);
        ASSERT_EQ(backend_service_create(&service_), 0);
        root_ = dir_.path() + "/root";
        ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
        // 256 KiB of 'd' bytes, so a read at any offset inside the file must return only 'd'.
        std::ofstream(root_ + "/data.bin", std::ios::binary) << std::string(256 * 1024, 'd');
        ipc_server_handlers handlers;
        // A reply goes back only when backend_handle_message returns true; otherwise this handler
        // sends nothing.
        handlers.on_message = [this](ipc_peer &peer, ipc_request &request) {
            ipc_dict reply;
            if (backend_handle_message(&service_, request,
                                       backend_peer{peer.id(), peer.pid(), &peer}, &reply)) {
                peer.reply(request, reply);
            }
        };
        // The peer's handles are handed to backend_peer_gone before gone_ is raised, so a test
        // that sees gone_ change also sees the detach done.
        handlers.on_peer_gone = [this](ipc_peer &peer) {
            backend_peer_gone(&service_, peer.id());
            gone_++;
        };
        path_ = dir_.path() + "/run/service.sock";
        ASSERT_EQ(ipc_server::open(path_, std::move(handlers), &server_), 0);
        server_->start();
    }
    // The server is stopped first, so no handler still runs while the handle table is emptied;
    // each volume still in use is then closed under its recorded owner, and only after that are
    // the tables freed.
    void TearDown() override {
        server_->stop();
        server_.reset();
        for (const volume_handle_entry &slot : service_.handles->volumes) {
            if (slot.in_use != 0) {
                handle_table_close_volume(service_.handles, slot.handle, slot.owner, nullptr);
            }
        }
        handle_table_destroy(service_.handles);
        plugin_registry_destroy(service_.plugins);
        unsetenv("XDG_DATA_HOME");
    }
    std::unique_ptr<ipc_client> connect() {
        std::unique_ptr<ipc_client> client;
        EXPECT_EQ(ipc_client::connect(path_, &client), 0);
        return client;
    }
    static ipc_dict ask(ipc_client &client, ipc_dict message,
                        std::chrono::milliseconds timeout = 10s) {
        ipc_dict reply;
        EXPECT_EQ(client.request(message, timeout, &reply), 0);
        return reply;
    }
    static ipc_dict method(const char *name) {
        ipc_dict m;
        m.set_string("method", name);
        return m;
    }
    uint64_t open_folder(ipc_client &client) {
        ipc_dict m = method("open_volume");
        m.set_string("plugin_name", "passthrough");
        m.set_string("config", "{\"root_path\": \"" + root_ + "\"}");
        ipc_dict reply = ask(client, std::move(m));
        EXPECT_TRUE(is_ok(reply)) << reply.get_string_or("error_message", "");
        return reply.get_uint64("volume_handle");
    }
    // Parent 0 is what these tests use for the volume's top folder.
    static uint64_t lookup(ipc_client &client, uint64_t volume, const char *name) {
        ipc_dict m = method("lookup");
        m.set_uint64("volume_handle", volume);
        m.set_uint64("parent_id", 0);
        m.set_string("name", name);
        return ask(client, std::move(m)).get_uint64("item_id");
    }
    static ipc_dict open_file(ipc_client &client, uint64_t volume, uint64_t item) {
        ipc_dict m = method("open_file");
        m.set_uint64("volume_handle", volume);
        m.set_uint64("item_id", item);
        m.set_int64("open_mode", O_RDONLY);
        return ask(client, std::move(m));
    }
    static ipc_dict read_file(ipc_client &client, uint64_t file, int64_t offset, int64_t length) {
        ipc_dict m = method("read_file");
        m.set_uint64("file_handle", file);
        m.set_int64("offset", offset);
        m.set_int64("length", length);
        return ask(client, std::move(m));
    }
    static ipc_dict close_volume(ipc_client &client, uint64_t volume) {
        ipc_dict m = method("close_volume");
        m.set_uint64("volume_handle", volume);
        return ask(client, std::move(m));
    }

    qevfs_test::TempDir dir_;
    std::string root_;
    std::string path_;
    backend_service service_;
    std::unique_ptr<ipc_server> server_;
    std::atomic<int> gone_{0};
};

// The second peer may open a file on the first peer's volume, but closing that volume is refused
// with EPERM.
TEST_F(ServiceOnSocket, TwoPeersOwnershipAndTheDetachOfOneThatLeaves) {
    auto first = connect();
    auto second = connect();
    const uint64_t volume = open_folder(*first);
    const uint64_t item = lookup(*first, volume, "data.bin");
    const uint64_t first_file = open_file(*first, volume, item).get_uint64("file_handle");
    const uint64_t second_file = open_file(*second, volume, item).get_uint64("file_handle");
    ASSERT_NE(first_file, 0u);
    ASSERT_NE(second_file, 0u);

    ipc_dict reply = close_volume(*second, volume);
    EXPECT_EQ(reply.get_int64("error_code"), EPERM);
    EXPECT_EQ(reply.get_string_or("error_message", ""),
              "volume handle belongs to another XPC peer");

    // Closing the client makes the server report the peer gone; the loop waits up to 500 × 10 ms,
    // about 5 s, for it.
    first->close();
    for (int i = 0; i < 500 && gone_ == 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(gone_, 1);
    // The volume stays; the first peer's file is closed, the second's is not.
    reply = read_file(*second, first_file, 0, 16);
    EXPECT_EQ(reply.get_string_or("error_message", ""), "invalid file handle");
    reply = read_file(*second, second_file, 0, 16);
    ASSERT_TRUE(is_ok(reply));
    EXPECT_EQ(reply.get_data("data")->size(), 16u);
    // The volume has no owner now: the second peer may close it, and its
    // file goes with it.
    reply = close_volume(*second, volume);
    EXPECT_TRUE(is_ok(reply)) << reply.get_string_or("error_message", "");
    reply = read_file(*second, second_file, 0, 16);
    EXPECT_EQ(reply.get_string_or("error_message", ""), "invalid file handle");
}

// Each of 50 rounds sends a copy of some_file with a known method, with an unknown one, and with
// an open_volume; if the service kept any copy, the final count would be above the baseline.
TEST_F(ServiceOnSocket, DescriptorsThatComeWithMessagesAreNotKept) {
    auto client = connect();
    const uint64_t volume = open_folder(*client);
    // The baseline is taken after the folder volume is open and before some_file exists, and
    // some_file is closed before the last count, so only leaked copies can change it.
    const int baseline = open_descriptor_count();
    const int some_file = open((root_ + "/data.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(some_file, 0);
    for (int i = 0; i < 50; ++i) {
        ipc_dict m = method(i % 2 == 0 ? "volume_stats" : "no_such_method");
        m.set_uint64("volume_handle", volume);
        m.set_fd_dup("image_fd", some_file);
        ask(*client, std::move(m));
        // Also a volume opened with one: the service closes its copy.
        ipc_dict open = method("open_volume");
        open.set_string("plugin_name", "passthrough");
        open.set_string("config", "{\"root_path\": \"" + root_ + "\"}");
        open.set_fd_dup("image_fd", some_file);
        ipc_dict reply = ask(*client, std::move(open));
        ASSERT_TRUE(is_ok(reply)) << reply.get_string_or("error_message", "");
        ASSERT_TRUE(is_ok(close_volume(*client, reply.get_uint64("volume_handle"))));
    }
    close(some_file);
    EXPECT_EQ(open_descriptor_count(), baseline);
}

// Several peers open, read and close files while one of them closes and
// reopens the volume: every answer is a success or an invalid handle, never
// a crash, a wrong byte or (under ASan) a use after free.
TEST_F(ServiceOnSocket, ThreadedOpenReadCloseFromSeveralPeers) {
    // 6 peers of 300 rounds each; peer 0 closes and reopens the volume on rounds 9, 19, … 299,
    // thirty times in all.
    constexpr int kPeers = 6;
    constexpr int kRounds = 300;
    auto owner = connect();
    // Shared so that other peers pick up each new handle; between a close and the reopen they may
    // still send the old one, and "invalid volume handle" is accepted for that.
    std::atomic<uint64_t> volume{open_folder(*owner)};
    std::atomic<int> failures{0};
    std::atomic<int> reads{0};
    std::vector<std::thread> peers;
    for (int p = 0; p < kPeers; ++p) {
        peers.emplace_back([&, p] {
            auto client = connect();
            uint64_t item = lookup(*client, volume, "data.bin");
            for (int round = 0; round < kRounds; ++round) {
                if (p == 0 && round % 10 == 9) {
                    const uint64_t old = volume;
                    ipc_dict reply = close_volume(*client, old);
                    if (is_ok(reply)) {
                        volume = open_folder(*client);
                    }
                    continue;
                }
                ipc_dict opened = open_file(*client, volume, item);
                const uint64_t file = opened.get_uint64("file_handle");
                if (file == 0) {
                    const std::string text(opened.get_string_or("error_message", ""));
                    // A reopened volume knows the item only after a new lookup.
                    if (opened.get_int64("error_code") == ENOENT) {
                        item = lookup(*client, volume, "data.bin");
                    } else if (text != "invalid volume handle") {
                        failures++;
                    }
                    continue;
                }
                // The largest offset is 299 × 100 = 29 900, plus 4096 bytes, well inside the 262
                // 144-byte file, so every byte of a successful read must be 'd'.
                ipc_dict reply = read_file(*client, file, round * 100, 4096);
                if (reply.contains("status")) {
                    reads++;
                    const ipc_bytes *data = reply.get_data("data");
                    for (uint8_t byte : *data) {
                        if (byte != 'd') {
                            failures++;
                            break;
                        }
                    }
                } else if (reply.get_string_or("error_message", "") != "invalid file handle") {
                    failures++;
                }
                ipc_dict close = method("close_file");
                close.set_uint64("file_handle", file);
                // The reply is not checked, because the file may already be gone with its volume.
                ask(*client, std::move(close));
            }
        });
    }
    for (std::thread &peer : peers) {
        peer.join();
    }
    EXPECT_EQ(failures, 0);
    // More than 6 × 300 / 4 = 450 successful reads, so the test cannot pass with nearly every call
    // failing.
    EXPECT_GT(reads, kPeers * kRounds / 4);
}

TEST_F(ServiceOnSocket, DiscoverTargetsFromARealTarget) {
    qevfs_test::Tgtd tgtd;
    ASSERT_EQ(tgtd.start(), 0) << tgtd.error();
    auto client = connect();
    ipc_dict m = method("discover_targets");
    m.set_string("target_address", "127.0.0.1");
    // For example, a port of 3260 is sent as 0x50CBC, and its low 16 bits give 3260 again.
    m.set_uint64("target_port", tgtd.port() | 0x50000);  // only the low 16 bits count
    m.set_string("initiator_name", "iqn.2026-01.local.qevfs:discovery-test");
    ipc_dict reply = ask(*client, std::move(m), 30s);
    ASSERT_TRUE(is_ok(reply)) << reply.get_string_or("error_message", "");
    const ipc_array *targets = reply.get_array("targets");
    ASSERT_NE(targets, nullptr);
    std::vector<std::string> names;
    for (size_t i = 0; i < targets->size(); ++i) {
        const ipc_dict *target = targets->get_dict(i);
        ASSERT_NE(target, nullptr);
        names.emplace_back(target->get_string_or("target_name", ""));
        EXPECT_NE(target->get_string_or("target_address", ""), "");
    }
    // Both the open target and the CHAP target are expected in the list.
    EXPECT_NE(std::find(names.begin(), names.end(), tgtd.target_name(qevfs_test::Tgtd::kOpenTid)),
              names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), tgtd.target_name(qevfs_test::Tgtd::kChapTid)),
              names.end());

    // A port where nothing listens: the connect's error and its text.
    ipc_dict refused = method("discover_targets");
    refused.set_string("target_address", "127.0.0.1");
    refused.set_uint64("target_port", 1);
    refused.set_string("initiator_name", "iqn.2026-01.local.qevfs:discovery-test");
    reply = ask(*client, std::move(refused));
    EXPECT_EQ(reply.get_int64("error_code"), ECONNREFUSED);
    EXPECT_EQ(reply.get_string_or("error_message", ""), strerror(ECONNREFUSED));
}

TEST_F(ServiceOnSocket, DiscoveryOfATargetThatNeverAnswersEndsAndOthersAreServed) {
    // A listener that takes connections (the kernel's backlog) and never says
    // a word.
    const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    // The zeroed sin_port asks the kernel for a free port, and getsockname then reads which one it
    // chose.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    // The listener never calls accept: connections wait in its backlog of 4 and are never
    // answered.
    ASSERT_EQ(listen(silent, 4), 0);
    socklen_t length = sizeof(address);
    ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr *>(&address), &length), 0);

    auto discovering = connect();
    auto other = connect();
    std::atomic<bool> done{false};
    ipc_dict reply;
    const auto started = std::chrono::steady_clock::now();
    std::thread discovery([&] {
        ipc_dict m = method("discover_targets");
        m.set_string("target_address", "127.0.0.1");
        m.set_uint64("target_port", ntohs(address.sin_port));
        m.set_string("initiator_name", "iqn.2026-01.local.qevfs:silent");
        // The client waits up to 60 s, so any earlier end comes from the service's own time-out.
        reply = ask(*discovering, std::move(m), 60s);
        done = true;
    });
    // Meanwhile another peer is answered at once.
    std::this_thread::sleep_for(200ms);
    // The other peer must be answered within 2 s while the discovery is still pending, which done
    // being false confirms.
    ipc_dict state = ask(*other, method("initiator_get_state"), 2s);
    EXPECT_TRUE(is_ok(state));
    EXPECT_FALSE(done.load());
    discovery.join();
    const auto took = std::chrono::steady_clock::now() - started;
    close(silent);
    // An error reply carries no "status"; the code must be ETIMEDOUT or EPROTO, with strerror's
    // text for it as the message.
    EXPECT_FALSE(reply.contains("status"));
    const int64_t code = reply.get_int64("error_code");
    EXPECT_TRUE(code == ETIMEDOUT || code == EPROTO) << code;
    EXPECT_EQ(reply.get_string_or("error_message", ""), strerror(static_cast<int>(code)));
    // Bounded by the discovery's time-out, not by the client's patience.
    EXPECT_LT(took, 30s);
}

}  // namespace
