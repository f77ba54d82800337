/*
 * Wraps one IPC client to the service behind a mutex. request and send each get a shared handle
 * from _client, which makes a client on first use and makes a new one once the last is no longer
 * valid, unless close has run. Calls return the client's errno, and ECONNRESET also sets the
 * "interrupted" description. close marks the object closed for good.
 */
#include "BackendConnection.h"

#include <cerrno>

BackendConnection::BackendConnection(std::string socketPath, EventHandler onEvent)
    : socketPath_(std::move(socketPath)),
      onEvent_(std::make_shared<EventHandler>(std::move(onEvent))) {}

BackendConnection::~BackendConnection() {
    close();
}

int BackendConnection::_client(std::shared_ptr<ipc_client> *out, std::string *description) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) {
        *description = kConnectionInvalid;
        return ECONNRESET;
    }
    if (client_ && client_->valid()) {
        *out = client_;
        return 0;
    }
    if (client_) {
        client_->close();
        client_.reset();
    }
    ipc_client_handlers handlers;
    // Weak, so an error callback that fires after this object is gone finds no handler. EBADMSG is
    // reported as an invalid connection, and any other error as interrupted.
    std::weak_ptr<EventHandler> handler = onEvent_;
    handlers.on_error = [handler](int error, const std::string &) {
        if (auto h = handler.lock(); h && *h) {
            (*h)(error == EBADMSG ? kConnectionInvalid : kConnectionInterrupted);
        }
    };
    std::unique_ptr<ipc_client> client;
    int rc = ipc_client::connect(socketPath_, &client, std::move(handlers));
    if (rc != 0) {
        *description = kConnectionInvalid;
        return ECONNRESET;
    }
    client_ = std::move(client);
    *out = client_;
    return 0;
}

int BackendConnection::request(const ipc_dict &message, std::chrono::milliseconds timeout,
                               ipc_dict *reply, std::string *description) {
    std::shared_ptr<ipc_client> client;
    int rc = _client(&client, description);
    if (rc != 0) {
        return rc;
    }
    rc = client->request(message, timeout, reply);
    if (rc == ECONNRESET) {
        *description = kConnectionInterrupted;
    }
    return rc;
}

int BackendConnection::send(const ipc_dict &message, std::string *description) {
    std::shared_ptr<ipc_client> client;
    int rc = _client(&client, description);
    if (rc != 0) {
        return rc;
    }
    rc = client->send(message);
    if (rc == ECONNRESET) {
        *description = kConnectionInterrupted;
    }
    return rc;
}

void BackendConnection::close() {
    std::shared_ptr<ipc_client> client;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        // Moved out under the lock but closed after it is released; a caller still holding a
        // handle from _client keeps the object alive, and a later _client already sees closed_.
        client = std::move(client_);
    }
    if (client) {
        client->close();
    }
}
