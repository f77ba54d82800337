// The IPC layer over a real Unix-domain socket: descriptors travel, peers are
// served in order and side by side, other users are refused, late replies are
// dropped, and hostile frames end only their own peer.
#include "ipc/ipc_client.h"
#include "ipc/ipc_endpoint.h"
#include "ipc/ipc_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

using namespace std::chrono_literals;

namespace {

class IpcSocket : public ::testing::Test {
  protected:
    using handler_fn = std::function<void(ipc_peer &, ipc_request &)>;

    void TearDown() override {
        if (server)
            server->stop();
    }

    void start(handler_fn handler = {}) {
        path = dir.file("run/test.sock");
        ipc_server_handlers h;
        h.on_message = [this, handler](ipc_peer &peer, ipc_request &request) {
            record("msg " + std::string(request.message.get_string_or("method", "?")), peer);
            if (handler)
                handler(peer, request);
            else
                peer.reply(request, request.message);  // echo
        };
        h.on_peer_gone = [this](ipc_peer &peer) { record("gone", peer); };
        ASSERT_EQ(ipc_server::open(path, std::move(h), &server), 0);
        server->start();
    }

    std::unique_ptr<ipc_client> connect(ipc_client_handlers handlers = {}) {
        handlers.caller_reads_replies = caller_reads_replies;
        std::unique_ptr<ipc_client> client;
        EXPECT_EQ(ipc_client::connect(path, &client, std::move(handlers)), 0);
        return client;
    }

    void record(const std::string &what, ipc_peer &peer) {
        std::lock_guard lock(mutex);
        events.push_back(what + " " + std::to_string(peer.id()));
        changed.notify_all();
    }

    size_t count_events(const std::string &prefix) {
        std::lock_guard lock(mutex);
        size_t n = 0;
        for (const auto &e : events)
            n += e.rfind(prefix, 0) == 0;
        return n;
    }

    bool wait_events(const std::string &prefix, size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] {
            size_t count = 0;
            for (const auto &e : events)
                count += e.rfind(prefix, 0) == 0;
            return count >= n;
        });
    }

    // A raw connection for writing hostile bytes.
    ipc_fd raw_connect() {
        ipc_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, path.c_str());
        EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        return fd;
    }

    bool caller_reads_replies = false;  // how connect() makes its clients
    qevfs_test::TempDir dir;
    std::string path;
    std::unique_ptr<ipc_server> server;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;
};

// The client's behaviour with a receiving thread and with waiting callers
// reading their own replies.
class IpcClient : public IpcSocket, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override { caller_reads_replies = GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Modes, IpcClient, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "CallersRead" : "ReceivingThread";
                         });

bool closed_by_other_end(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1)
        return false;
    char buf[64];
    return recv(fd, buf, sizeof buf, 0) <= 0;
}

TEST_F(IpcSocket, EveryValueTypeAndADescriptorCrossTheSocket) {
    start();
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    ipc_fd read_end(pipe_fds[0]), write_end(pipe_fds[1]);

    ipc_dict inner;
    inner.set_uint64("size", UINT64_MAX);
    ipc_array list;
    list.append_string("a");
    list.append(ipc_value::make_int64(-1));
    ipc_dict m;
    m.set_string("method", "echo");
    m.set_int64("offset", INT64_MIN);
    m.set_uint64("volume_handle", 42);
    m.set_bool("read_only", true);
    m.set_data("data", ipc_bytes(1u << 20, 0x5a));  // a 1 MiB write fits
    ASSERT_EQ(m.set_fd_dup("image_fd", write_end.get()), 0);
    m.set_array("list", std::move(list));
    m.set_dict("attrs", std::move(inner));

    auto client = connect();
    ipc_dict reply;
    ASSERT_EQ(client->request(m, 10s, &reply), 0);
    EXPECT_EQ(reply.get_string_or("method", ""), "echo");
    EXPECT_EQ(reply.get_int64("offset"), INT64_MIN);
    EXPECT_EQ(reply.get_uint64("volume_handle"), 42u);
    EXPECT_TRUE(reply.get_bool("read_only"));
    ASSERT_NE(reply.get_data("data"), nullptr);
    EXPECT_EQ(*reply.get_data("data"), ipc_bytes(1u << 20, 0x5a));
    ASSERT_NE(reply.get_array("list"), nullptr);
    EXPECT_EQ(*reply.get_array("list")->get_string(0), "a");
    EXPECT_EQ(reply.get_array("list")->at(1).as_int64(), -1);
    EXPECT_EQ(reply.get_dict("attrs")->get_uint64("size"), UINT64_MAX);

    // The descriptor went to the service and came back: it is still the pipe.
    ipc_fd back = reply.take_fd("image_fd");
    ASSERT_TRUE(back);
    EXPECT_NE(back.get(), write_end.get());
    ASSERT_EQ(write(back.get(), "!", 1), 1);
    char c = 0;
    ASSERT_EQ(read(read_end.get(), &c, 1), 1);
    EXPECT_EQ(c, '!');
    // The service kept no copy: once ours are closed, the reader sees the end.
    back.reset();
    m = ipc_dict();
    write_end.reset();
    client.reset();
    ASSERT_TRUE(wait_events("gone", 1));
    EXPECT_EQ(read(read_end.get(), &c, 1), 0);
}

TEST_F(IpcSocket, PeersRunSideBySideAndEachInOrder) {
    std::atomic<bool> released{false};
    std::mutex order_mutex;
    std::vector<int64_t> order;
    start([&](ipc_peer &peer, ipc_request &request) {
        std::string_view method = request.message.get_string_or("method", "");
        if (method == "block") {
            // Held until another peer's request runs: serialised peers would
            // never get there.
            for (int i = 0; i < 1000 && !released; i++)
                std::this_thread::sleep_for(10ms);
        } else if (method == "release") {
            released = true;
        } else if (method == "seq") {
            std::lock_guard lock(order_mutex);
            order.push_back(request.message.get_int64("n"));
        }
        ipc_dict reply;
        reply.set_bool("released", released);
        peer.reply(request, reply);
    });
    auto a = connect();
    auto b = connect();
    std::thread blocked([&] {
        ipc_dict m, reply;
        m.set_string("method", "block");
        EXPECT_EQ(a->request(m, 20s, &reply), 0);
        EXPECT_TRUE(reply.get_bool("released"));
    });
    ipc_dict m, reply;
    m.set_string("method", "release");
    // Give "block" a head start so that it is running when "release" arrives.
    ASSERT_TRUE(wait_events("msg block", 1));
    ASSERT_EQ(b->request(m, 10s, &reply), 0);
    blocked.join();

    // One-way messages of one peer arrive in order; its "peer gone" comes after
    // the last of them.
    for (int64_t n = 0; n < 200; n++) {
        ipc_dict s;
        s.set_string("method", "seq");
        s.set_int64("n", n);
        ASSERT_EQ(b->send(s), 0);
    }
    b.reset();
    ASSERT_TRUE(wait_events("gone", 1));
    std::lock_guard lock(order_mutex);
    ASSERT_EQ(order.size(), 200u);
    for (int64_t n = 0; n < 200; n++)
        ASSERT_EQ(order[n], n);
    std::lock_guard events_lock(mutex);
    EXPECT_EQ(events.back().rfind("gone", 0), 0u);
}

TEST_P(IpcClient, ManyThreadsAndPeersEachGetTheirOwnReplies) {
    start();
    // Four peers, each shared by four threads; every reply must carry the
    // number its own request sent, and every peer ends with one "peer gone".
    constexpr int kPeers = 4, kThreadsPerPeer = 4, kRequests = 300;
    std::vector<std::unique_ptr<ipc_client>> clients;
    for (int p = 0; p < kPeers; p++)
        clients.push_back(connect());
    std::atomic<int> wrong{0}, failed{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < kPeers; p++) {
        for (int t = 0; t < kThreadsPerPeer; t++) {
            threads.emplace_back([&, p, t] {
                for (int i = 0; i < kRequests; i++) {
                    ipc_dict m, reply;
                    int64_t n = (int64_t(p) << 32) | (t << 16) | i;
                    m.set_string("method", "n");
                    m.set_int64("n", n);
                    if (clients[p]->request(m, 20s, &reply) != 0)
                        failed++;
                    else if (reply.get_int64("n") != n)
                        wrong++;
                }
            });
        }
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(wrong, 0);
    clients.clear();
    ASSERT_TRUE(wait_events("gone", kPeers));
    EXPECT_EQ(count_events("msg n"), size_t(kPeers * kThreadsPerPeer * kRequests));
}

TEST_F(IpcSocket, AnotherUserIsRefused) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another user";
    start();
    // Open the folder up as a careless setup might: the uid check still holds.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(dir.file("run").c_str(), 0755), 0);
    ASSERT_EQ(chmod(path.c_str(), 0777), 0);
    std::string other = std::string("setpriv --reuid=65534 --regid=65534 --clear-groups ") +
                        IPC_PROBE_PATH + " " + path + " ping";
    int status = std::system(other.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);  // accepted by the kernel, then closed unserved
    // The same probe as this user is served.
    std::string same = std::string(IPC_PROBE_PATH) + " " + path + " ping >/dev/null";
    status = std::system(same.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_TRUE(wait_events("gone", 1));
    EXPECT_EQ(count_events("msg"), 1u);
}

TEST_P(IpcClient, ALateReplyIsDroppedNotTakenAsTheNextAnswer) {
    start([](ipc_peer &peer, ipc_request &request) {
        std::string method(request.message.get_string_or("method", ""));
        if (method == "slow")
            std::this_thread::sleep_for(300ms);
        ipc_dict reply;
        reply.set_string("answer", method);
        peer.reply(request, reply);
    });
    auto client = connect();
    ipc_dict slow, fast, reply;
    slow.set_string("method", "slow");
    fast.set_string("method", "fast");
    EXPECT_EQ(client->request(slow, 50ms, &reply), ETIMEDOUT);
    EXPECT_TRUE(client->valid());
    // The service answers "slow" first; that answer must not complete "fast".
    ASSERT_EQ(client->request(fast, 10s, &reply), 0);
    EXPECT_EQ(reply.get_string_or("answer", ""), "fast");
    ASSERT_EQ(client->request(fast, 10s, &reply), 0);
    EXPECT_EQ(reply.get_string_or("answer", ""), "fast");
}

TEST_F(IpcSocket, MalformedOrOversizedFramesEndOnlyTheirPeer) {
    start();
    auto good = connect();
    ipc_dict ping, reply;
    ping.set_string("method", "ping");
    ASSERT_EQ(good->request(ping, 10s, &reply), 0);

    auto frame = [](uint32_t length, const std::vector<uint8_t> &body) {
        std::vector<uint8_t> bytes(4 + body.size());
        std::memcpy(bytes.data(), &length, 4);
        std::copy(body.begin(), body.end(), bytes.begin() + 4);
        return bytes;
    };
    std::vector<uint8_t> garbage(IPC_FRAME_HEADER_BYTES + 8, 0xee);
    struct bad_case {
        const char *name;
        std::vector<uint8_t> bytes;
    };
    const bad_case cases[] = {
        {"length beyond the bound", frame(IPC_FRAME_MAX_BODY + 1, {1})},
        {"length 4 GiB", frame(0xffffffffu, {1})},
        {"length below the header", frame(3, {1, 2, 3})},
        {"garbage body", frame(uint32_t(garbage.size()), garbage)},
    };
    size_t gone = 0;
    for (const bad_case &c : cases) {
        SCOPED_TRACE(c.name);
        ipc_fd raw = raw_connect();
        ASSERT_EQ(write(raw.get(), c.bytes.data(), c.bytes.size()), ssize_t(c.bytes.size()));
        EXPECT_TRUE(closed_by_other_end(raw.get()));
        ASSERT_TRUE(wait_events("gone", ++gone));
    }

    // A malformed frame that carried a descriptor: the service closes its copy.
    {
        int pipe_fds[2];
        ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
        ipc_fd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
        ipc_fd raw = raw_connect();
        std::vector<uint8_t> bytes = frame(uint32_t(garbage.size()), garbage);
        iovec iov{bytes.data(), bytes.size()};
        union {
            cmsghdr align;
            char buf[CMSG_SPACE(sizeof(int))];
        } control{};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.buf;
        msg.msg_controllen = sizeof control.buf;
        cmsghdr *cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(sizeof(int));
        int sent_fd = write_end.get();
        std::memcpy(CMSG_DATA(cm), &sent_fd, sizeof sent_fd);
        ASSERT_EQ(sendmsg(raw.get(), &msg, 0), ssize_t(bytes.size()));
        EXPECT_TRUE(closed_by_other_end(raw.get()));
        ASSERT_TRUE(wait_events("gone", ++gone));
        write_end.reset();
        char c;
        EXPECT_EQ(read(read_end.get(), &c, 1), 0);
    }
    // A peer that stops in the middle of a frame.
    {
        ipc_fd raw = raw_connect();
        std::vector<uint8_t> bytes = frame(1000, {1, 1});
        ASSERT_EQ(write(raw.get(), bytes.data(), bytes.size()), ssize_t(bytes.size()));
        raw.reset();
        ASSERT_TRUE(wait_events("gone", ++gone));
    }
    // The well-behaved peer never noticed.
    ASSERT_EQ(good->request(ping, 10s, &reply), 0);
    EXPECT_EQ(reply.get_string_or("method", ""), "ping");
    EXPECT_EQ(count_events("msg"), 2u);
}

TEST_F(IpcSocket, AFrameLeftHalfSentEndsItsPeerOthersAreServed) {
    start();
    // A short bound stands in for the service's; the peer is watched until it
    // is closed, however long that takes.
    server->set_partial_frame_timeout(50ms);
    auto good = connect();
    struct stall_case {
        const char *name;
        size_t sent;  // bytes of the frame that ever arrive
    };
    const stall_case cases[] = {
        {"only part of the length", 2},
        {"the length and a few body bytes", 4 + 8},
    };
    size_t gone = 0;
    for (const stall_case &c : cases) {
        SCOPED_TRACE(c.name);
        ipc_fd raw = raw_connect();
        std::vector<uint8_t> bytes(c.sent, 0);
        const uint32_t length = IPC_FRAME_MAX_BODY;
        std::memcpy(bytes.data(), &length, std::min(c.sent, sizeof length));
        ASSERT_EQ(write(raw.get(), bytes.data(), bytes.size()), ssize_t(bytes.size()));
        EXPECT_TRUE(closed_by_other_end(raw.get()));
        ASSERT_TRUE(wait_events("gone", ++gone));
    }
    // A peer that sends whole frames slowly, one at a time, is never cut off.
    ipc_dict ping, reply;
    ping.set_string("method", "ping");
    for (int i = 0; i < 3; i++) {
        std::this_thread::sleep_for(100ms);
        ASSERT_EQ(good->request(ping, 10s, &reply), 0);
    }
    EXPECT_EQ(count_events("gone"), gone);
}

TEST_F(IpcSocket, AFrameTrickledOneByteAtATimeEndsAtItsDeadline) {
    start();
    // The bound counts from the frame's first byte: bytes that keep arriving
    // must not buy the peer more time, or it holds its thread for ever.
    constexpr auto kDeadline = 300ms;
    constexpr auto kGap = 20ms;
    server->set_partial_frame_timeout(kDeadline);
    auto good = connect();
    ipc_fd raw = raw_connect();
    std::vector<uint8_t> bytes(4 + 4096, 0);
    const uint32_t length = 4096;
    std::memcpy(bytes.data(), &length, sizeof length);
    // Long enough that the frame is never whole: 40 times the deadline's worth
    // of bytes, each followed by a wait for the close.
    const size_t limit = 40 * size_t(kDeadline / kGap);
    ASSERT_LT(limit, bytes.size());
    const auto first = std::chrono::steady_clock::now();
    size_t sent = 0;
    bool closed = false;
    while (!closed && sent < limit) {
        if (send(raw.get(), &bytes[sent], 1, MSG_NOSIGNAL) != 1) {
            closed = true;  // the service closed it while we were waiting
            break;
        }
        sent++;
        pollfd p{raw.get(), POLLIN, 0};
        if (poll(&p, 1, int(kGap.count())) == 1) {
            char byte;
            closed = recv(raw.get(), &byte, 1, 0) <= 0;
        }
    }
    const auto held = std::chrono::steady_clock::now() - first;
    ASSERT_TRUE(closed) << "still open after " << sent << " bytes over "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(held).count()
                        << " ms";
    EXPECT_GE(held, kDeadline);
    ASSERT_TRUE(wait_events("gone", 1));
    // The well-behaved peer was served all along.
    ipc_dict ping, reply;
    ping.set_string("method", "ping");
    ASSERT_EQ(good->request(ping, 10s, &reply), 0);
    EXPECT_EQ(count_events("gone"), 1u);
}

TEST(IpcChannel, MemoryFollowsTheBytesThatArriveNotTheLengthClaimed) {
    struct claim_case {
        const char *name;
        size_t body_sent;
        int expected;  // receive()'s answer once the sender hangs up
    };
    const claim_case cases[] = {
        {"a bare length", 0, ECONNRESET},
        {"a length and eight bytes", 8, ECONNRESET},
        {"a length and one MiB", 1u << 20, ECONNRESET},
        // Whole frames of any size still arrive (and fail to decode here).
        {"the whole claimed body", IPC_FRAME_MAX_BODY, EBADMSG},
    };
    for (const claim_case &c : cases) {
        SCOPED_TRACE(c.name);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        ipc_channel channel{ipc_fd(pair[0])};
        std::thread sender([fd = pair[1], sent = c.body_sent] {
            std::vector<uint8_t> bytes(4 + sent, 0xee);
            const uint32_t length = IPC_FRAME_MAX_BODY;
            std::memcpy(bytes.data(), &length, sizeof length);
            size_t at = 0;
            while (at < bytes.size()) {
                ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                at += size_t(n);
            }
            shutdown(fd, SHUT_WR);
        });
        ipc_frame frame;
        EXPECT_EQ(channel.receive(&frame), c.expected);
        // Up to twice what came, plus the buffer every peer has.
        EXPECT_LE(channel.receive_buffer_bytes(), 2 * (4 + c.body_sent) + (64u << 10));
        sender.join();
        close(pair[1]);
    }
}

TEST_F(IpcSocket, AHandlerThatRunsOutOfMemoryEndsOnlyItsPeer) {
    start([](ipc_peer &peer, ipc_request &request) {
        if (request.message.get_string_or("method", "") == "huge")
            throw std::bad_alloc();
        peer.reply(request, request.message);
    });
    auto failing = connect();
    auto other = connect();
    ipc_dict huge, ping, reply;
    huge.set_string("method", "huge");
    ping.set_string("method", "ping");
    EXPECT_EQ(failing->request(huge, 10s, &reply), ECONNRESET);
    ASSERT_TRUE(wait_events("gone", 1));
    EXPECT_EQ(other->request(ping, 10s, &reply), 0);
}

TEST_P(IpcClient, TheClientReportsAnInterruptedConnection) {
    std::unique_ptr<ipc_client> missing;
    std::string description;
    EXPECT_EQ(ipc_client::connect(dir.file("none.sock"), &missing, {}, &description), ENOENT);
    // The application ignores connection errors that say "no such file".
    EXPECT_NE(description.find("No such file"), std::string::npos) << description;

    start([](ipc_peer &peer, ipc_request &request) {
        if (request.message.get_string_or("method", "") == "drop") {
            peer.close();  // no reply: the waiting request learns it from the end of stream
            return;
        }
        if (request.message.get_string_or("method", "") == "hold") {
            std::this_thread::sleep_for(300ms);  // still running when the service stops
            return;
        }
        peer.reply(request, request.message);
    });
    std::mutex m;
    std::condition_variable cv;
    int reported = 0;
    std::string text;
    ipc_client_handlers handlers;
    handlers.on_error = [&](int error, const std::string &d) {
        std::lock_guard lock(m);
        reported = error;
        text = d;
        cv.notify_all();
    };
    auto client = connect(handlers);
    ASSERT_TRUE(client);
    ipc_dict drop, reply;
    drop.set_string("method", "drop");
    EXPECT_EQ(client->request(drop, 10s, &reply), ECONNRESET);
    EXPECT_FALSE(client->valid());
    EXPECT_EQ(client->request(drop, 10s, &reply), ECONNRESET);
    EXPECT_EQ(client->send(drop), ECONNRESET);
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return reported != 0; }));
        EXPECT_EQ(reported, ECONNRESET);
        EXPECT_FALSE(text.empty());
    }
    // A new client works.
    auto again = connect();
    ipc_dict ping;
    ping.set_string("method", "ping");
    EXPECT_EQ(again->request(ping, 10s, &reply), 0);

    // Stopping the service fails a waiting request at once, not at its deadline.
    auto waiting = connect();
    auto begin = std::chrono::steady_clock::now();
    std::thread stopper([&] {
        wait_events("msg hold", 1);
        server->stop();
    });
    ipc_dict hold;
    hold.set_string("method", "hold");
    EXPECT_EQ(waiting->request(hold, 60s, &reply), ECONNRESET);
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);
}

TEST_P(IpcClient, RequestsOnTheirWayTogetherEachGetTheirOwnReply) {
    start();
    auto client = connect();
    auto numbered = [](int64_t n) {
        ipc_dict m;
        m.set_string("method", "n");
        m.set_int64("n", n);
        return m;
    };
    std::vector<uint64_t> tickets;
    for (int64_t n = 0; n < 8; n++) {
        uint64_t ticket = 0;
        ASSERT_EQ(client->send_request(numbered(n), &ticket), 0);
        tickets.push_back(ticket);
    }
    ipc_dict reply;
    // Waited for out of order, one given up: each wait gets its own answer,
    // and the answer given up is taken by nobody.
    ASSERT_EQ(client->wait_reply(tickets[5], 10s, &reply), 0);
    EXPECT_EQ(reply.get_int64("n"), 5);
    client->forget(tickets[6]);
    for (int64_t n : {0, 1, 2, 3, 4, 7}) {
        ASSERT_EQ(client->wait_reply(tickets[size_t(n)], 10s, &reply), 0) << n;
        EXPECT_EQ(reply.get_int64("n"), n);
    }
    ASSERT_EQ(client->request(numbered(100), 10s, &reply), 0);
    EXPECT_EQ(reply.get_int64("n"), 100);
    // A ticket is used up by its wait; a forgotten one is gone too.
    EXPECT_EQ(client->wait_reply(tickets[0], 10s, &reply), EINVAL);
    EXPECT_EQ(client->wait_reply(tickets[6], 10s, &reply), EINVAL);
}

TEST_P(IpcClient, OneWayMessagesAndAHangUpBetweenRequestsAreSeen) {
    start([](ipc_peer &peer, ipc_request &request) {
        ipc_dict note;
        note.set_string("note", "before the reply");
        peer.send(note);
        peer.reply(request, request.message);
    });
    std::mutex m;
    std::vector<std::string> notes;
    ipc_client_handlers handlers;
    handlers.on_message = [&](ipc_dict &message) {
        std::lock_guard lock(m);
        notes.emplace_back(message.get_string_or("note", ""));
    };
    auto client = connect(handlers);
    ASSERT_TRUE(client);
    ipc_dict ping, reply;
    ping.set_string("method", "ping");
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(client->request(ping, 10s, &reply), 0);
        EXPECT_EQ(reply.get_string_or("method", ""), "ping");
    }
    {
        // The message sent ahead of each reply is handed over by the time
        // the reply is.
        std::lock_guard lock(m);
        EXPECT_EQ(notes, std::vector<std::string>(3, "before the reply"));
    }
    // The service goes away while nothing waits: the client says so before
    // the next request is sent, so its owner can connect again first.
    server->stop();
    auto until = std::chrono::steady_clock::now() + 10s;
    while (client->valid() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(client->valid());
    EXPECT_EQ(client->request(ping, 10s, &reply), ECONNRESET);
}

TEST_F(IpcSocket, TheSocketFileAndItsFolder) {
    start();
    struct stat st;
    ASSERT_EQ(stat(dir.file("run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));

    // A second service on a live socket is refused and leaves it working.
    std::unique_ptr<ipc_server> second;
    EXPECT_EQ(ipc_server::open(path, {}, &second), EADDRINUSE);
    auto client = connect();
    ipc_dict ping, reply;
    ping.set_string("method", "ping");
    EXPECT_EQ(client->request(ping, 10s, &reply), 0);
    client.reset();

    // The file of a service that died is replaced.
    server->stop();
    server.reset();
    ASSERT_EQ(lstat(path.c_str(), &st), -1);  // removed on a clean stop
    {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, path.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        close(fd);  // bound, never listened: what a killed service leaves
    }
    start();
    client = connect();
    EXPECT_EQ(client->request(ping, 10s, &reply), 0);
    client.reset();
    server->stop();
    server.reset();

    // Something that is not a socket is never removed.
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    close(fd);
    EXPECT_EQ(ipc_server::open(path, {}, &second), EEXIST);
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    unlink(path.c_str());

    // A folder found in place that is not private to this user is refused
    // and left exactly as it was: its mode may be someone else's choice.
    const std::string run = dir.file("run");
    const std::string elsewhere = dir.file("elsewhere");
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    struct folder_case {
        const char *name;
        mode_t mode;
        uid_t owner;
        bool link;  // "run" is a link to a private folder
    };
    const folder_case cases[] = {
        {"shared like /tmp", 01777, geteuid(), false},
        {"readable by all", 0755, geteuid(), false},
        {"open to the group", 0770, geteuid(), false},
        {"another user's", 0700, geteuid() + 1, false},
        {"a link to a private folder", 0700, geteuid(), true},
    };
    for (const folder_case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.owner != geteuid() && geteuid() != 0)
            continue;  // only root gives a folder away
        ASSERT_EQ(rmdir(run.c_str()), 0);
        if (c.link) {
            ASSERT_EQ(symlink(elsewhere.c_str(), run.c_str()), 0);
        } else {
            ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
            ASSERT_EQ(chmod(run.c_str(), c.mode), 0);
            ASSERT_EQ(chown(run.c_str(), c.owner, getegid()), 0);
        }
        EXPECT_NE(ipc_server::open(path, {}, &second), 0);
        ASSERT_EQ(lstat(run.c_str(), &st), 0);
        if (c.link) {
            EXPECT_TRUE(S_ISLNK(st.st_mode));
            ASSERT_EQ(unlink(run.c_str()), 0);
            ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
        } else {
            EXPECT_EQ(st.st_mode & 07777, c.mode);
            EXPECT_EQ(st.st_uid, c.owner);
        }
        EXPECT_EQ(lstat(path.c_str(), &st), -1);  // nothing was bound there
    }
}

// Sets or clears an environment variable for one scope.
class scoped_env {
  public:
    scoped_env(const char *name, const char *value) : name_(name) {
        const char *old = getenv(name);
        if (old)
            old_ = old, had_ = true;
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    ~scoped_env() { had_ ? setenv(name_, old_.c_str(), 1) : unsetenv(name_); }

  private:
    const char *name_;
    std::string old_;
    bool had_ = false;
};

TEST(IpcEndpoint, ServiceNameAndSocketPath) {
    struct env_case {
        const char *service, *runtime, *data_home;
        const char *want_name;
        int want_rc;
        const char *want_path;  // nullptr: under the home folder
    };
    const env_case cases[] = {
        {nullptr, "/run/user/7", nullptr, "local.qevfs.backend", 0,
         "/run/user/7/local.qevfs.backend.sock"},
        {"", "/run/user/7", nullptr, "local.qevfs.backend", 0,
         "/run/user/7/local.qevfs.backend.sock"},
        {"my.label", "/run/user/7", nullptr, "my.label", 0, "/run/user/7/my.label.sock"},
        {nullptr, nullptr, "/data", "local.qevfs.backend", 0,
         "/data/QEVFS/local.qevfs.backend.sock"},
        {nullptr, "relative", "/data", "local.qevfs.backend", 0,
         "/data/QEVFS/local.qevfs.backend.sock"},
        {nullptr, "", nullptr, "local.qevfs.backend", 0, nullptr},
        {"../escape", "/run/user/7", nullptr, "../escape", EINVAL, ""},
        {"a/b", "/run/user/7", nullptr, "a/b", EINVAL, ""},
        {"..", "/run/user/7", nullptr, "..", EINVAL, ""},
    };
    for (const env_case &c : cases) {
        SCOPED_TRACE(std::string(c.want_name) + " " + (c.runtime ? c.runtime : "-"));
        scoped_env service("XPC_SERVICE_NAME", c.service);
        scoped_env runtime("XDG_RUNTIME_DIR", c.runtime);
        scoped_env data("XDG_DATA_HOME", c.data_home);
        std::string name = ipc_service_name();
        EXPECT_EQ(name, c.want_name);
        std::string path;
        EXPECT_EQ(ipc_socket_path(name, &path), c.want_rc);
        if (c.want_rc != 0)
            continue;
        if (c.want_path) {
            EXPECT_EQ(path, c.want_path);
        } else {
            EXPECT_EQ(path.front(), '/');
            EXPECT_NE(path.find("/.local/share/QEVFS/local.qevfs.backend.sock"), std::string::npos);
        }
    }
    std::string path;
    EXPECT_EQ(ipc_socket_path(std::string(120, 'x'), &path), ENAMETOOLONG);
}

}  // namespace
