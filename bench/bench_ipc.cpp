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
// Then two rows about memory. The service's resident memory with 1,000 idle
// peers and with 1,000 peers that each send only a length prefix claiming the
// largest frame and 8 bytes of it, while connected and after they left, beside
// its start, with the longest wait of a new client for an answer meanwhile
// (QEVFS_BENCH_PEERS changes the number). And round trips of clients that
// connect, send 8 requests of 1 MiB and leave, to an in-process server with
// the service's heap settings, whose "peer gone" gives the leaving client's
// freed memory back (as the service does) or keeps it (as it did): the ratio
// shows what the give-back costs.
//
// Then the same single-peer round trips on a duduzez volume (an image file in
// the same folder), whose operations run on the volume's own loop thread,
// beside the passthrough volume's: what reaching the loop costs a request.
//
// Run: bench_ipc [--benchmark_min_time=<s>]. QEVFS_BENCH_BACKEND runs another
// build's service (to compare builds).
#include <benchmark/benchmark.h>

#include "heap/qevfs_heap.h"
#include "ipc/ipc_client.h"
#include "ipc/ipc_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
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
#include <fstream>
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
        const char *program = std::getenv("QEVFS_BENCH_BACKEND");
        execl(program != nullptr && *program != '\0' ? program : QEVFS_BACKEND_PATH,
              "qevfs-backend", static_cast<char *>(nullptr));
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

// Round trips per second of one client sending `request` for about
// kRoundSeconds.
double one_client_rate(ipc_client &client, const ipc_dict &request) {
    ipc_dict reply;
    uint64_t n = 0;
    auto t0 = std::chrono::steady_clock::now();
    auto end = t0 + std::chrono::duration<double>(kRoundSeconds);
    while (std::chrono::steady_clock::now() < end && checked(client, request, &reply) == 0)
        n++;
    return double(n) / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A duduzez volume on an image file beside the passthrough one, with one file
// of kReadBytes; its requests in the shapes' order (small: "volume_stats",
// the probe that comes before most operations, and "get_attrs"; then
// "read_file"). False when the service cannot open one.
bool open_duduzez(target *t, std::vector<ipc_dict> *requests) {
    ipc_client &client = *t->peers[0].client;
    const std::string image = t->dir + "/duduzez.img";
    {
        int fd = open(image.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0 || ftruncate(fd, off_t(256) << 20) != 0)
            return false;
        close(fd);
    }
    ipc_dict open_volume = method("open_volume"), reply;
    open_volume.set_string("plugin_name", "duduzez");
    open_volume.set_string("config", "{\"image_path\":\"" + image + "\",\"format\":true}");
    if (checked(client, open_volume, &reply) != 0)
        return false;
    const uint64_t volume = reply.get_uint64("volume_handle");
    ipc_dict create = method("create_item");
    create.set_uint64("volume_handle", volume);
    create.set_uint64("parent_id", 0);
    create.set_string("name", "file");
    create.set_int64("entry_type", 0);
    create.set_int64("mode", 0600);
    if (checked(client, create, &reply) != 0)
        return false;
    const uint64_t item = reply.get_uint64("item_id");
    ipc_dict open_file = method("open_file");
    open_file.set_uint64("volume_handle", volume);
    open_file.set_uint64("item_id", item);
    open_file.set_int64("open_mode", O_RDWR);
    if (checked(client, open_file, &reply) != 0)
        return false;
    const uint64_t file = reply.get_uint64("file_handle");
    ipc_dict write = method("write_file");
    write.set_uint64("file_handle", file);
    write.set_int64("offset", 0);
    write.set_data("data", ipc_bytes(kReadBytes, 0xa5));
    if (checked(client, write, &reply) != 0)
        return false;
    ipc_dict stats = method("volume_stats");
    stats.set_uint64("volume_handle", volume);
    ipc_dict attrs = method("get_attrs");
    attrs.set_uint64("volume_handle", volume);
    attrs.set_uint64("item_id", item);
    ipc_dict read = method("read_file");
    read.set_uint64("file_handle", file);
    read.set_int64("offset", 0);
    read.set_int64("length", kReadBytes);
    requests->push_back(std::move(stats));
    requests->push_back(std::move(attrs));
    requests->push_back(std::move(read));
    return true;
}

void duduzez_rows(target *t) {
    std::vector<ipc_dict> requests;
    if (!open_duduzez(t, &requests)) {
        std::printf("\n(no duduzez volume could be opened: its rows are left out)\n");
        return;
    }
    ipc_client &client = *t->peers[0].client;
    const char *names[] = {"volume_stats", "get_attrs", "read 64K"};
    // The passthrough volume's request of the same shape.
    const ipc_dict *plain_request[] = {nullptr, &t->peers[0].requests[small_request],
                                       &t->peers[0].requests[read_64k]};
    std::printf("\n%-13s %5s %14s %16s %8s\n", "request", "peers", "duduzez rt/s",
                "passthrough rt/s", "ratio");
    // Rounds go over every row in turn, so that the work a fresh volume does
    // in its first seconds falls on all of them alike.
    std::vector<double> best(requests.size()), best_plain(requests.size());
    for (int round = 0; round < kRounds; round++) {
        for (size_t i = 0; i < requests.size(); i++) {
            best[i] = std::max(best[i], one_client_rate(client, requests[i]));
            if (plain_request[i] != nullptr)
                best_plain[i] = std::max(best_plain[i], one_client_rate(client, *plain_request[i]));
        }
    }
    for (size_t i = 0; i < requests.size(); i++) {
        const double ours = best[i], plain = best_plain[i];
        if (plain > 0)
            std::printf("%-13s %5d %14.0f %16.0f %8.2f\n", names[i], 1, ours, plain, ours / plain);
        else
            std::printf("%-13s %5d %14.0f %16s %8s\n", names[i], 1, ours, "-", "-");
    }
    std::printf(
        "(one client; duduzez: a 256 MiB image, its operations on the volume's loop thread; "
        "passthrough: the same request shape on the passthrough volume, served on the peer's "
        "thread; best of %d rounds of %.0f s, the rows in turn)\n",
        kRounds, kRoundSeconds);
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

// ---- memory rows ----

// A number field ("VmRSS", "Threads") of /proc/<pid>/status; -1 when absent.
long status_field(pid_t pid, const char *field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line, key = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(key.size()));
    return -1;
}

int raw_connect(const std::string &path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Seconds a new client waits for its answer; large when it gets none.
double new_client_wait(const std::string &path) {
    auto t0 = std::chrono::steady_clock::now();
    std::unique_ptr<ipc_client> client;
    ipc_dict reply;
    if (ipc_client::connect(path, &client) != 0 ||
        client->request(method("get_attrs"), 60s, &reply) != 0)
        return 60;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Waits until the service runs `threads` threads or fewer (its peers are
// served or gone), for at most a minute.
void settle(pid_t pid, long threads) {
    for (int i = 0; i < 6000 && status_field(pid, "Threads") > threads; i++)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);
}

void memory_rows(target *t) {
    int peers = 1000;
    if (const char *v = std::getenv("QEVFS_BENCH_PEERS"))
        peers = std::max(1, std::atoi(v));
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < rlim_t(peers) + 64) {
        std::printf("\nmemory rows skipped: only %llu descriptors\n",
                    (unsigned long long)files.rlim_cur);
        return;
    }
    const pid_t pid = t->service;
    const long threads = status_field(pid, "Threads");
    const long start = status_field(pid, "VmRSS");
    auto round = [&](bool hostile, long *connected, long *after, double *worst) {
        std::vector<int> fds;
        std::atomic<bool> done{false};
        std::atomic<double> longest{0};
        // A new client keeps asking while the peers come, stay and go.
        std::thread prober([&] {
            while (!done) {
                double w = new_client_wait(t->socket_path);
                if (w > longest)
                    longest = w;
            }
        });
        for (int i = 0; i < peers; i++) {
            int fd = raw_connect(t->socket_path);
            if (fd < 0)
                break;
            if (hostile) {
                uint8_t bytes[12] = {};
                const uint32_t length = IPC_FRAME_MAX_BODY;
                std::memcpy(bytes, &length, 4);
                [[maybe_unused]] ssize_t n = ::send(fd, bytes, sizeof bytes, MSG_NOSIGNAL);
            }
            fds.push_back(fd);
        }
        // Every peer accepted and its bytes read before the count.
        new_client_wait(t->socket_path);
        std::this_thread::sleep_for(1s);
        *connected = status_field(pid, "VmRSS");
        for (int fd : fds)
            close(fd);
        settle(pid, threads + 1);
        done = true;
        prober.join();

        *after = status_field(pid, "VmRSS");
        *worst = longest;
    };
    long idle_connected, idle_after, hostile_connected, hostile_after;
    double idle_wait, hostile_wait;
    round(false, &idle_connected, &idle_after, &idle_wait);
    round(true, &hostile_connected, &hostile_after, &hostile_wait);
    std::printf("\nservice RSS, %d peers (MiB)  start %7.1f\n", peers, start / 1024.0);
    std::printf("%-40s %10s %10s %16s\n", "peers", "connected", "after", "new client wait");
    std::printf("%-40s %10.1f %10.1f %14.3f s\n", "idle", idle_connected / 1024.0,
                idle_after / 1024.0, idle_wait);
    std::printf("%-40s %10.1f %10.1f %14.3f s\n", "4 MiB length prefix + 8 bytes",
                hostile_connected / 1024.0, hostile_after / 1024.0, hostile_wait);
    std::printf(
        "(hostile minus idle while connected: %+.1f MiB; after hostile / after idle: "
        "%.2f)\n",
        (hostile_connected - idle_connected) / 1024.0,
        idle_after > 0 ? double(hostile_after) / double(idle_after) : 0.0);
}

// Round trips per second of clients that each connect, send `requests`
// 1 MiB writes and leave, 8 at a time, for about kRoundSeconds.
double session_rate(const std::string &path, int requests) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> done{0};
    std::vector<std::thread> threads;
    ipc_dict write = method("write_file");
    write.set_uint64("file_handle", 1);
    write.set_int64("offset", 0);
    write.set_data("data", ipc_bytes(kWriteBytes, 0xa5));
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kMaxPeers; i++) {
        threads.emplace_back([&] {
            uint64_t n = 0;
            while (!stop) {
                std::unique_ptr<ipc_client> client;
                if (ipc_client::connect(path, &client) != 0)
                    break;
                ipc_dict reply;
                for (int r = 0; r < requests && checked(*client, write, &reply) == 0; r++)
                    n++;
            }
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

void heap_rows(const std::string &dir) {
    // The service's settings, in this process from here on.
    qevfs_heap_keep_transfer_buffers();
    std::unique_ptr<ipc_server> servers[2];
    std::string paths[2];
    for (int i = 0; i < 2; i++) {
        paths[i] = dir + "/run/heap" + std::to_string(i) + ".sock";
        ipc_server_handlers handlers;
        handlers.on_message = answer_like_the_service;
        if (i == 1)
            handlers.on_peer_gone = [](ipc_peer &) { qevfs_heap_release_thread_arena(); };
        if (ipc_server::open(paths[i], std::move(handlers), &servers[i]) != 0)
            return;
        servers[i]->start();
    }
    std::printf("\n%-34s %14s %14s %8s\n", "clients of 8 x write 1M, 8 at once", "kept rt/s",
                "given back rt/s", "ratio");
    double kept = 0, given = 0;
    for (int round = 0; round < kRounds; round++) {
        if (round % 2 == 0) {
            kept = std::max(kept, session_rate(paths[0], 8));
            given = std::max(given, session_rate(paths[1], 8));
        } else {
            given = std::max(given, session_rate(paths[1], 8));
            kept = std::max(kept, session_rate(paths[0], 8));
        }
    }
    std::printf("%-34s %14.0f %14.0f %8.2f\n", "in-process server", kept, given,
                kept > 0 ? given / kept : 0.0);
    std::printf(
        "(kept = freed memory stays in the heap when a client leaves, as before; given "
        "back = it goes back to the system; best of %d alternating rounds)\n",
        kRounds);
    for (auto &s : servers)
        s->stop();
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
    if (t.service > 0) {
        duduzez_rows(&t);
        memory_rows(&t);
    }
    heap_rows(t.dir);
    close_target(&t);
    return 0;
}
