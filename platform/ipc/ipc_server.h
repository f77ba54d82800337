// The service side of the local IPC layer: a listener on a Unix-domain stream
// socket and one thread per peer.
//
// Every accepted peer is checked with SO_PEERCRED: only processes of the
// service's own effective uid are served; others are closed at once. Each peer
// has its own thread, which delivers that peer's messages one at a time in
// arrival order; different peers run at the same time. When a peer goes away
// (end of stream, socket error, malformed or oversized frame, or
// ipc_peer::close), its thread delivers exactly one "peer gone" event after
// the peer's last message handler has returned, then closes the socket. A bad
// frame ends only that peer, never the process, and so does a frame left
// incomplete for IPC_PARTIAL_FRAME_TIMEOUT.
#pragma once

#include "ipc/ipc_channel.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// How long a peer may leave a frame half sent before it is closed.
inline constexpr std::chrono::milliseconds IPC_PARTIAL_FRAME_TIMEOUT{30'000};

// One message received from a peer.
struct ipc_request {
    ipc_dict message;
    // The sender waits for an answer (ipc_peer::reply); false for one-way sends.
    bool wants_reply = false;
    uint64_t id = 0;
};

class ipc_peer {
  public:
    ipc_peer(ipc_fd socket, uint64_t id, pid_t pid, uid_t uid);

    // Unique for the life of the process and never 0, so it can stand for the
    // peer in tables that outlive the connection.
    uint64_t id() const { return id_; }
    pid_t pid() const { return pid_; }
    uid_t uid() const { return uid_; }

    // Answers `request` (ignored with 0 when it wants no reply). Any thread.
    // 0 or the errno of ipc_channel::send (EPIPE when the peer is gone).
    int reply(const ipc_request &request, const ipc_dict &body);
    // Sends a one-way message to the peer. Any thread.
    int send(const ipc_dict &body);
    // Ends the connection; the peer's thread then delivers "peer gone".
    void close();
    // True once the peer has closed its end (or close() ended ours), also
    // while one of its messages is still being handled. Any thread.
    bool hung_up() const;

    ipc_channel &channel() { return channel_; }

  private:
    ipc_channel channel_;
    uint64_t id_;
    pid_t pid_;
    uid_t uid_;
};

struct ipc_server_handlers {
    // A new peer passed the uid check (on the peer's thread, before its first
    // message; every accepted peer later gets its on_peer_gone).
    std::function<void(ipc_peer &)> on_peer_accepted;
    // One message of `peer`, on that peer's thread.
    std::function<void(ipc_peer &, ipc_request &)> on_message;
    // The peer is gone; on its thread, after its last on_message.
    std::function<void(ipc_peer &)> on_peer_gone;
};

class ipc_server {
  public:
    // Makes the socket's folder (0700), binds and listens at `socket_path`. A
    // socket file left by a dead service is replaced; a live one (something
    // accepts on it) gives EADDRINUSE, a file that is not a socket EEXIST.
    // Returns 0 or the errno of the failing step.
    static int open(const std::string &socket_path, ipc_server_handlers handlers,
                    std::unique_ptr<ipc_server> *out);
    ~ipc_server();  // stops, then removes the socket file

    // The accept loop, on the calling thread. Returns 0 after stop(), or the
    // errno of a fatal listener error (the caller ends the process so that the
    // service manager starts a fresh one). Running out of descriptors or memory
    // while accepting is not fatal: the loop pauses briefly and goes on.
    int run();
    // Runs run() on a thread of its own (tests, benchmarks).
    void start();
    // Ends run(), closes every peer and waits until every peer's thread has
    // delivered its "peer gone". Any thread but a peer's own.
    void stop();

    // Replaces IPC_PARTIAL_FRAME_TIMEOUT for peers accepted from now on
    // (tests).
    void set_partial_frame_timeout(std::chrono::milliseconds timeout) {
        partial_frame_timeout_ = timeout;
    }

    const std::string &path() const { return path_; }
    // The listening socket (tests break it to show how run() ends).
    int listener_fd() const { return listener_.get(); }
    // Peers whose threads are running.
    size_t peer_count() const;

  private:
    ipc_server() = default;
    void _serve(std::shared_ptr<ipc_peer> peer);
    int _accept_one();

    std::string path_;
    ipc_server_handlers handlers_;
    ipc_fd listener_;
    bool bound_ = false;  // the socket file is ours to remove
    ipc_fd wake_read_, wake_write_;
    std::thread runner_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::chrono::milliseconds> partial_frame_timeout_{IPC_PARTIAL_FRAME_TIMEOUT};
    mutable std::mutex mutex_;
    std::condition_variable peers_done_;
    std::vector<std::shared_ptr<ipc_peer>> peers_;  // guarded by mutex_
    size_t running_ = 0;                            // guarded by mutex_
};
