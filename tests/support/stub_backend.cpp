/*
 * Implements the stub service. The constructor opens and starts an ipc_server that passes every
 * message to _handle. _handle first works under mutex_: it picks a scripted handler, stores a
 * save's document and logs a snapshot. It then releases the lock, runs the handler or a built-in
 * answer, and replies only when the request asks for one. The setters, received() and the built-in
 * answers reach handlers_, log_, document_, active_ids_ and adopt_error_ through that one mutex,
 * so a test can script and inspect from its own thread while peer threads are being served.
 */
#include "support/stub_backend.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace qevfs_test {

namespace {

// A deep copy of the string, integer and boolean members (all the app sends).
std::shared_ptr<ipc_dict> snapshot(const ipc_dict &message) {
    auto copy = std::make_shared<ipc_dict>();
    for (size_t i = 0; i < message.entry_count(); ++i) {
        const std::string &key = message.key_at(i);
        const ipc_value &value = message.value_at(i);
        // Only these four types are copied; a member of any other type reaches the default case
        // and is left out of the copy.
        switch (value.type()) {
            case ipc_type::string:
                copy->set_string(key, *value.as_string());
                break;
            case ipc_type::int64:
                copy->set_int64(key, value.as_int64());
                break;
            case ipc_type::uint64:
                copy->set_uint64(key, value.as_uint64());
                break;
            case ipc_type::boolean:
                copy->set_bool(key, value.as_bool());
                break;
            default:
                break;
        }
    }
    // The log and every caller of received() share this one copy, and nothing writes to it after
    // it is logged.
    return copy;
}

}  // namespace

// adopt_error_ starts at ENOENT, so "initiator_adopt_active_target" fails until a test calls
// set_adopt_error(0).
StubBackend::StubBackend(const std::string &socket_path)
    : socket_path_(socket_path), adopt_error_(ENOENT) {
    ipc_server_handlers handlers;
    handlers.on_message = [this](ipc_peer &peer, ipc_request &request) { _handle(peer, request); };
    int rc = ipc_server::open(socket_path, std::move(handlers), &server_);
    // A nonzero rc is read as an errno value for strerror; throwing here means no StubBackend
    // exists without a listener.
    if (rc != 0) {
        throw std::runtime_error("stub service cannot listen: " + std::string(strerror(rc)));
    }
    // Started only after server_ holds the server, so _handle, which runs on peer threads, sees a
    // fully built object.
    server_->start();
}

StubBackend::~StubBackend() {
    stop();
}

void StubBackend::stop() {
    // Resetting server_ makes a second stop(), and the destructor's call after an explicit stop(),
    // do nothing.
    if (server_) {
        server_->stop();
        server_.reset();
    }
}

void StubBackend::on(const std::string &method, Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces any earlier handler for the method; the next message picks it up, because _handle
    // looks it up under the same lock.
    handlers_[method] = std::move(handler);
}

void StubBackend::set_document(const std::string &document) {
    std::lock_guard<std::mutex> lock(mutex_);
    document_ = document;
}

std::string StubBackend::document() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return document_;
}

void StubBackend::set_active_ids(const std::vector<std::string> &ids) {
    std::lock_guard<std::mutex> lock(mutex_);
    active_ids_ = ids;
}

void StubBackend::set_adopt_error(int error) {
    std::lock_guard<std::mutex> lock(mutex_);
    adopt_error_ = error;
}

std::vector<std::shared_ptr<const ipc_dict>> StubBackend::received(
    const std::string &method) const {
    // Copies the matching entries while holding the lock; the shared pointers keep each snapshot
    // alive while the log grows. count() goes through here, so it builds a fresh vector on every
    // call.
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::shared_ptr<const ipc_dict>> out;
    for (const auto &[m, message] : log_) {
        if (m == method) {
            out.push_back(message);
        }
    }
    return out;
}

void StubBackend::_handle(ipc_peer &peer, ipc_request &request) {
    const std::string *method_ptr = request.message.get_string("method");
    // A message without a string "method" is neither logged nor answered, even when it asks for a
    // reply.
    if (!method_ptr) {
        return;
    }
    std::string method = *method_ptr;
    // The handler is copied out under the lock and run after the lock is released, so it may call
    // on(), set_document() or the other setters without deadlocking.
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = handlers_.find(method);
        // A scripted "initiator_save_state" takes this branch, so its document is not stored.
        if (it != handlers_.end()) {
            handler = it->second;
        } else if (method == "initiator_save_state") {
            // Stored before the save is counted: a test that waits for the
            // count then reads the document it sent.
            if (const std::string *document = request.message.get_string("initiator_state")) {
                document_ = *document;
            }
        }
        // Every message with a method is logged before any reply goes out, including unknown
        // methods and those whose handler sends nothing. A test that sees the count rise therefore
        // already finds the message.
        log_.emplace_back(method, snapshot(request.message));
    }
    ipc_dict reply;
    if (handler) {
        // When the handler returns false nothing is sent, and the client is left waiting.
        if (!handler(request.message, &reply)) {
            return;
        }
    } else if (method == "initiator_get_state") {
        // The lock is taken again because a test thread may have changed document_ or active_ids_
        // since the logging step.
        std::lock_guard<std::mutex> lock(mutex_);
        reply.set_int64("status", 0);
        reply.set_string("initiator_state", document_);
        ipc_array ids;
        for (const std::string &id : active_ids_) {
            ids.append_string(id);
        }
        reply.set_array("active_target_ids", std::move(ids));
    } else if (method == "initiator_save_state") {
        reply.set_int64("status", 0);
    } else if (method == "initiator_adopt_active_target") {
        std::lock_guard<std::mutex> lock(mutex_);
        // A nonzero error gives a reply with error_code and error_message but no status. For
        // example, the default ENOENT sends error_code ENOENT with strerror's text.
        if (adopt_error_ != 0) {
            reply.set_int64("error_code", adopt_error_);
            reply.set_string("error_message", strerror(adopt_error_));
        } else {
            // A request without "management_target_id" adds an empty id.
            active_ids_.emplace_back(request.message.get_string_or("management_target_id", ""));
            reply.set_int64("status", 0);
        }
    } else {
        // For example, an unscripted method "foo" gets error_code EIO and error_message "foo".
        reply.set_int64("error_code", EIO);
        reply.set_string("error_message", method);
    }
    // A one-way message is still handled and logged; only the answer is skipped.
    if (request.wants_reply) {
        peer.reply(request, reply);
    }
}

}  // namespace qevfs_test
