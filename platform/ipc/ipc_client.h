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
    void _invalidate(int error, const std::string &description);
    int _send_error(int rc);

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
    uint64_t next_id_ = 1;                   // guarded by mutex_
    bool valid_ = true;                      // guarded by mutex_
    bool closing_ = false;                   // guarded by mutex_
    std::string error_description_;          // guarded by mutex_
};
