// The application's connection to the service, on the IPC client.
//
// The underlying client is made on first use and made again on the next
// request or send after the service went away, so a restarted service is
// reached without a new `connect` of the controller. When a live client
// ends, `onEvent` is called once with the connection's own event name
// ("Connection interrupted" or "Connection invalid"), on the client's thread.
// All calls may be made from any thread.
#pragma once

#include "ipc/ipc_client.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

inline const char *const kConnectionInterrupted = "Connection interrupted";
inline const char *const kConnectionInvalid = "Connection invalid";

class BackendConnection {
  public:
    using EventHandler = std::function<void(const std::string &description)>;

    BackendConnection(std::string socketPath, EventHandler onEvent);
    ~BackendConnection();  // close()

    // 0 with the reply; ECONNRESET (with `*description` naming why) when the
    // service cannot be reached or the connection failed while waiting;
    // ETIMEDOUT; or a framing errno.
    int request(const ipc_dict &message, std::chrono::milliseconds timeout, ipc_dict *reply,
                std::string *description);
    // One-way: 0, ECONNRESET or a framing errno.
    int send(const ipc_dict &message, std::string *description);
    // Ends the connection; waiting requests fail with ECONNRESET. Later calls
    // fail too.
    void close();

  private:
    int _client(std::shared_ptr<ipc_client> *out, std::string *description);

    const std::string socketPath_;
    const std::shared_ptr<EventHandler> onEvent_;
    std::mutex mutex_;
    std::shared_ptr<ipc_client> client_;  // guarded by mutex_
    bool closed_ = false;                 // guarded by mutex_
};
