// Request round trips per second over the service's socket: a small request
// ("get_attrs"), a 64 KiB "read_file" and a 1 MiB "write_file", from 1 and 8
// peers at once (one connection each, one request in flight per peer).
//
// The target is the qevfs-backend program, started privately, serving a
// "passthrough" volume on a folder under QEVFS_BENCH_DIR (default /var/tmp).
// When that service cannot open such a volume (no dispatcher or plugin yet),
// the same request shapes go to an in-process server of the IPC layer that
// answers like the service would (replies of the same sizes), and the output
// says so.
//
// Anchor: a bare Unix-socket exchange of exactly the same byte counts per
// round trip (no frames, no dictionaries, no dispatch), one echo thread per
// peer. The table gives ours, the anchor, and the ratio ours / anchor, best of
// alternating rounds.
//
// Run: bench_ipc [--benchmark_min_time=<s>].
#include <benchmark/benchmark.h>

#include "ipc/ipc_client.h"
#include "ipc/ipc_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr int kMaxPeers = 8;
constexpr size_t kReadBytes = 64 * 1024;
constexpr size_t kWriteBytes = 1 << 20;
constexpr double kRoundSeconds = 1.0;
constexpr int kRounds = 4;

enum shape : int { small_request = 0, read_64k = 1, write_1m = 2 };
const char *const kShapeNames[] = {"small", "read 64K", "write 1M"};

struct peer {
    std::unique_ptr<ipc_client> client;
    uint64_t file_handle = 0;
    ipc_dict requests[3];
};

struct target {
    std::string description;
    std::string dir;
    pid_t service = -1;
    std::unique_ptr<ipc_server> in_process;
    std::string socket_path;
    uint64_t volume_handle = 0;
    uint64_t item_id = 0;
    peer peers[kMaxPeers];
} *g_target = nullptr;

ipc_dict method(const char *name) {
    ipc_dict m;
    m.set_string("method", name);
    return m;
}

// The service's answers, for the in-process stand-in.
void answer_like_the_service(ipc_peer &p, ipc_request &request) {
    std::string_view name = request.message.get_string_or("method", "");
    ipc_dict reply;
    reply.set_int64("status", 0);
    if (name == "read_file") {
        reply.set_data("data", ipc_bytes(size_t(request.message.get_int64("length")), 0x5a));
        reply.set_int64("bytes_transferred", request.message.get_int64("length"));
    } else if (name == "write_file") {
        const ipc_bytes *data = request.message.get_data("data");
        reply.set_int64("bytes_transferred", data ? int64_t(data->size()) : 0);
    } else {
        ipc_dict attrs;
        const char *keys[] = {"entry_type", "mode",        "link_count", "uid",
                              "gid",        "flags",       "access_sec", "access_nsec",
                              "modify_sec", "modify_nsec", "change_sec", "change_nsec",
                              "birth_sec",  "birth_nsec"};
        for (const char *k : keys)
            attrs.set_int64(k, 1);
        for (const char *k : {"size", "alloc_size", "file_id", "parent_id"})
            attrs.set_uint64(k, 1);
        reply.set_dict("attrs", std::move(attrs));
    }
    p.reply(request, reply);
}

int checked(ipc_client &client, const ipc_dict &request, ipc_dict *reply) {
    if (int rc = client.request(request, 60s, reply))
        return rc;
    return int(reply->get_int64("error_code"));
}

// Starts qevfs-backend and opens a passthrough volume with one file per peer.
bool open_service(target *t) {
    std::string runtime = t->dir + "/run";
    t->service = fork();
    if (t->service == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        setenv("XPC_SERVICE_NAME", "local.qevfs.bench", 1);
        execl(QEVFS_BACKEND_PATH, "qevfs-backend", static_cast<char *>(nullptr));
        _exit(127);
    }
    t->socket_path = runtime + "/local.qevfs.bench.sock";
    std::unique_ptr<ipc_client> first;
    for (int i = 0; i < 500 && ipc_client::connect(t->socket_path, &first) != 0; i++)
        std::this_thread::sleep_for(10ms);
    if (!first)
        return false;
    std::string root = t->dir + "/root";
    std::filesystem::create_directories(root);
    ipc_dict open_volume = method("open_volume"), reply;
    open_volume.set_string("plugin_name", "passthrough");
    open_volume.set_string("config", "{\"root_path\":\"" + root + "\",\"read_only\":false}");
    if (checked(*first, open_volume, &reply) != 0)
        return false;
    t->volume_handle = reply.get_uint64("volume_handle");
    for (int i = 0; i < kMaxPeers; i++) {
        std::string name = "file" + std::to_string(i);
        {
            // Each peer's file holds enough for its reads.
            int fd = open((root + "/" + name).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
            if (fd < 0 || ftruncate(fd, kWriteBytes) != 0)
                return false;
            close(fd);
        }
        peer &p = t->peers[i];
        if (ipc_client::connect(t->socket_path, &p.client) != 0)
            return false;
        ipc_dict lookup = method("lookup");
        lookup.set_uint64("volume_handle", t->volume_handle);
        lookup.set_uint64("parent_id", 0);
        lookup.set_string("name", name);
        if (checked(*p.client, lookup, &reply) != 0)
            return false;
        uint64_t item = reply.get_uint64("item_id");
        ipc_dict open_file = method("open_file");
        open_file.set_uint64("volume_handle", t->volume_handle);
        open_file.set_uint64("item_id", item);
        open_file.set_int64("open_mode", O_RDWR);
        if (checked(*p.client, open_file, &reply) != 0)
            return false;
        p.file_handle = reply.get_uint64("file_handle");
        if (i == 0)
            t->item_id = item;
    }
    return true;
}

bool open_in_process(target *t) {
    t->socket_path = t->dir + "/run/bench.sock";
    ipc_server_handlers handlers;
    handlers.on_message = answer_like_the_service;
    if (ipc_server::open(t->socket_path, std::move(handlers), &t->in_process) != 0)
        return false;
    t->in_process->start();
    for (int i = 0; i < kMaxPeers; i++) {
        if (ipc_client::connect(t->socket_path, &t->peers[i].client) != 0)
            return false;
        t->peers[i].file_handle = uint64_t(i) + 1;
    }
    return true;
}

void make_requests(target *t) {
    for (peer &p : t->peers) {
        ipc_dict attrs = method("get_attrs");
        attrs.set_uint64("volume_handle", t->volume_handle);
        attrs.set_uint64("item_id", t->item_id);
        ipc_dict read = method("read_file");
        read.set_uint64("file_handle", p.file_handle);
        read.set_int64("offset", 0);
        read.set_int64("length", kReadBytes);
        ipc_dict write = method("write_file");
        write.set_uint64("file_handle", p.file_handle);
        write.set_int64("offset", 0);
        write.set_data("data", ipc_bytes(kWriteBytes, 0xa5));
        p.requests[small_request] = std::move(attrs);
        p.requests[read_64k] = std::move(read);
        p.requests[write_1m] = std::move(write);
    }
}

void close_target(target *t) {
    for (peer &p : t->peers)
        p.client.reset();
    if (t->in_process)
        t->in_process->stop();
    if (t->service > 0) {
        kill(t->service, SIGTERM);
        waitpid(t->service, nullptr, 0);
    }
    std::filesystem::remove_all(t->dir);
}

// Bytes of one frame carrying `body`.
size_t frame_bytes(const ipc_dict &body) {
    std::vector<uint8_t> wire;
    std::vector<int> fds;
    ipc_frame_encode(ipc_kind::request, 1, body, wire, fds);
    return wire.size();
}

// ---- ours ----

void BM_IpcRoundTrip(benchmark::State &state) {
    auto s = static_cast<shape>(state.range(0));
    peer &p = g_target->peers[state.thread_index()];
    ipc_dict reply;
    for (auto _ : state) {
        if (int rc = checked(*p.client, p.requests[s], &reply)) {
            state.SkipWithError(strerror(rc));
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(kShapeNames[s]);
}

BENCHMARK(BM_IpcRoundTrip)
    ->ArgName("shape")
    ->DenseRange(0, 2)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

// Round trips per second of `peers` peers for about kRoundSeconds.
double our_rate(shape s, int peers) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> done{0};
    std::vector<std::thread> threads;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < peers; i++) {
        threads.emplace_back([&, i] {
            peer &p = g_target->peers[i];
            ipc_dict reply;
            uint64_t n = 0;
            while (!stop && checked(*p.client, p.requests[s], &reply) == 0)
                n++;
            done += n;
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(kRoundSeconds));
    stop = true;
    for (auto &t : threads)
        t.join();
    return double(done) /
           std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// ---- anchor: the same bytes over bare sockets ----

bool full_io(int fd, uint8_t *buffer, size_t size, bool write_side) {
    size_t at = 0;
    while (at < size) {
        ssize_t n = write_side ? ::send(fd, buffer + at, size - at, MSG_NOSIGNAL)
                               : ::recv(fd, buffer + at, size - at, 0);
        if (n <= 0)
            return false;
        at += size_t(n);
    }
    return true;
}

double anchor_rate(size_t request_bytes, size_t reply_bytes, int peers) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> done{0};
    std::vector<std::thread> threads;
    std::vector<int> echo_fds;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < peers; i++) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            return 0;
        echo_fds.push_back(pair[1]);
        threads.emplace_back([=] {
            std::vector<uint8_t> in(request_bytes), out(reply_bytes, 1);
            while (full_io(pair[1], in.data(), in.size(), false) &&
                   full_io(pair[1], out.data(), out.size(), true)) {
            }
        });
        threads.emplace_back([&, fd = pair[0]] {
            std::vector<uint8_t> out(request_bytes, 2), in(reply_bytes);
            uint64_t n = 0;
            while (!stop && full_io(fd, out.data(), out.size(), true) &&
                   full_io(fd, in.data(), in.size(), false))
                n++;
            done += n;
            ::shutdown(fd, SHUT_RDWR);
            close(fd);
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(kRoundSeconds));
    stop = true;
    for (auto &t : threads)
        t.join();
    for (int fd : echo_fds)
        close(fd);
    return double(done) /
           std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    signal(SIGPIPE, SIG_IGN);

    const char *base = std::getenv("QEVFS_BENCH_DIR");
    std::string pattern = std::string(base ? base : "/var/tmp") + "/qevfs-bench-ipc-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    target t;
    t.dir = pattern;
    g_target = &t;
    if (open_service(&t)) {
        t.description = "qevfs-backend, passthrough volume";
    } else {
        close_target(&t);
        std::filesystem::create_directories(pattern);
        target fresh;
        fresh.dir = pattern;
        t = std::move(fresh);
        if (!open_in_process(&t)) {
            std::fprintf(stderr, "cannot start an IPC server\n");
            return 1;
        }
        t.description =
            "in-process IPC server answering like the service (no passthrough "
            "volume in qevfs-backend)";
    }
    make_requests(&t);
    std::printf("target: %s\n", t.description.c_str());

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // The anchor moves the bytes of the real request and reply frames.
    ipc_dict replies[3];
    for (int s = 0; s < 3; s++) {
        if (int rc = checked(*t.peers[0].client, t.peers[0].requests[s], &replies[s])) {
            std::fprintf(stderr, "%s: %s\n", kShapeNames[s], strerror(rc));
            close_target(&t);
            return 1;
        }
    }

    std::printf("\n%-10s %5s %14s %14s %8s %16s\n", "request", "peers", "ours rt/s", "bare rt/s",
                "ratio", "bytes/rt");
    for (int s = 0; s < 3; s++) {
        size_t request_bytes = frame_bytes(t.peers[0].requests[s]);
        size_t reply_bytes = frame_bytes(replies[s]);
        for (int peers : {1, kMaxPeers}) {
            double mine = 0, bare = 0;
            for (int round = 0; round < kRounds; round++) {
                if (round % 2 == 0) {
                    mine = std::max(mine, our_rate(shape(s), peers));
                    bare = std::max(bare, anchor_rate(request_bytes, reply_bytes, peers));
                } else {
                    bare = std::max(bare, anchor_rate(request_bytes, reply_bytes, peers));
                    mine = std::max(mine, our_rate(shape(s), peers));
                }
            }
            std::printf(
                "%-10s %5d %14.0f %14.0f %8.2f %16s\n", kShapeNames[s], peers, mine, bare,
                bare > 0 ? mine / bare : 0.0,
                (std::to_string(request_bytes) + "+" + std::to_string(reply_bytes)).c_str());
        }
    }
    std::printf(
        "(rt/s = round trips per second, all peers together; one request in flight per "
        "peer; bare = the same bytes over a socket pair with an echo thread per peer; "
        "best of %d alternating rounds of %.0f s)\n",
        kRounds, kRoundSeconds);
    close_target(&t);
    return 0;
}
