// The client side of the local IPC layer: one connection to the service.
//
// Requests carry an id; the reply naming that id completes the request. A
// request whose deadline passes fails with ETIMEDOUT and its reply, should it
// come later, is dropped: it is never taken as the answer to another request.
// Once the connection ends (the service went away, sent something malformed,
// or close() was called) the client is invalid: every waiting and later call
// fails with ECONNRESET and the caller connects again with a new client.
// Requests may be made from several threads at once.
#pragma once

#include "ipc/ipc_channel.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct ipc_client_handlers {
    // A one-way message from the service, on the client's receiving thread.
    std::function<void(ipc_dict &)> on_message;
    // The connection ended: called once, on the receiving thread, with
    // ECONNRESET (interrupted) or EBADMSG (invalid data) and a description;
    // not called when the client itself closed. Must not call close().
    std::function<void(int error, const std::string &description)> on_error;
    // Replies are read by the threads that wait for them, not by a receiving
    // thread: a round trip wakes one thread less. For clients that only make
    // requests: one-way messages and the end of the connection are seen while
    // a request waits (valid() also looks whether the service hung up); the
    // handlers above run on the thread that reads them.
    bool caller_reads_replies = false;
};

class ipc_client {
  public:
    // Connects to the service's socket. 0 or the errno of socket/connect
    // (ENOENT when no service has made the socket, ECONNREFUSED when none
    // listens on it); `description` (optional) gets its text.
    static int connect(const std::string &socket_path, std::unique_ptr<ipc_client> *out,
                       ipc_client_handlers handlers = {}, std::string *description = nullptr);
    ~ipc_client();  // close()
    ipc_client(const ipc_client &) = delete;
    ipc_client &operator=(const ipc_client &) = delete;

    // Sends `message` and waits at most `timeout` for its reply. 0 with the
    // reply in `*reply`; ETIMEDOUT; ECONNRESET when the connection is
    // interrupted or invalid; EMSGSIZE, E2BIG or EBADF for a message that
    // cannot be framed (the connection stays usable).
    int request(const ipc_dict &message, std::chrono::milliseconds timeout, ipc_dict *reply);
    // request() in two halves, so that several requests can be on their way
    // at once (the service answers one peer's requests in order): sends
    // `message` and names it with *ticket; 0 or as request() fails to send.
    int send_request(const ipc_dict &message, uint64_t *ticket);
    // Waits at most `timeout` for the reply of `ticket`, as request() does;
    // the ticket is used up. EINVAL for a ticket not (or no longer) known.
    int wait_reply(uint64_t ticket, std::chrono::milliseconds timeout, ipc_dict *reply);
    // Gives up a ticket without waiting: its reply is dropped when it comes.
    void forget(uint64_t ticket);
    // Sends `message` without wanting a reply. 0, ECONNRESET or a framing error.
    int send(const ipc_dict &message);

    bool valid() const;
    // Why the connection ended (empty while valid).
    std::string error_description() const;
    // Ends the connection and waits for the receiving thread. Idempotent.
    void close();

  private:
    explicit ipc_client(ipc_fd socket, ipc_client_handlers handlers);
    void _receive_loop();
    // Reads one frame for a waiting caller: 0, ETIMEDOUT when the deadline
    // passed first, or the channel's error.
    int _read_for_caller(std::chrono::steady_clock::time_point deadline, ipc_frame *frame);
    // Hands a received frame on: a reply to its waiter (dropped when none
    // waits), a one-way message to on_message. Takes mutex_ itself.
    void _deliver(ipc_frame &frame);
    void _receive_failed(int rc);
    void _invalidate(int error, const std::string &description);
    int _send_error(int rc);
    struct pending;
    // Waits with mutex_ held in `lock` until `wait` is answered, the
    // connection ends or the deadline passes; `id` leaves waiting_.
    int _wait_locked(std::unique_lock<std::mutex> &lock, uint64_t id, pending &wait,
                     std::chrono::steady_clock::time_point deadline, ipc_dict *reply);

    struct pending {
        ipc_dict reply;
        bool done = false;
    };

    ipc_channel channel_;
    ipc_client_handlers handlers_;
    std::thread receiver_;
    mutable std::mutex mutex_;
    std::condition_variable answered_;
    std::map<uint64_t, pending *> waiting_;  // guarded by mutex_
    // The waits of send_request() tickets until wait_reply() or forget().
    std::map<uint64_t, std::unique_ptr<pending>> tickets_;  // guarded by mutex_
    uint64_t next_id_ = 1;                                  // guarded by mutex_
    bool valid_ = true;                                     // guarded by mutex_
    bool closing_ = false;                                  // guarded by mutex_
    bool reading_ = false;           // guarded by mutex_: a caller is receiving
    std::string error_description_;  // guarded by mutex_
};
