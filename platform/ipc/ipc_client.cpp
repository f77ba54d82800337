/*
 * Connects to the service over a Unix stream socket and turns the channel's frames into request
 * and reply exchanges. Each request takes an id from next_id_ and registers a pending slot in
 * waiting_ before it is sent. Whoever reads frames passes each one to _deliver, which fills the
 * matching slot and wakes answered_. That reader is either the receiver thread or, with
 * caller_reads_replies, one waiting caller at a time. A receive failure or a lost send goes
 * through _invalidate, which clears valid_ once under mutex_ and wakes every waiter so it returns
 * ECONNRESET.
 */
#include "ipc/ipc_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

int ipc_client::connect(const std::string &socket_path, std::unique_ptr<ipc_client> *out,
                        ipc_client_handlers handlers, std::string *description) {
    auto fail = [&](int error) {
        if (description)
            *description = strerror(error);
        return error;
    };
    sockaddr_un address{};
    // sun_path needs room for the terminating NUL left by the zeroed address, hence >=; an empty
    // path is refused with the same code.
    if (socket_path.empty() || socket_path.size() >= sizeof address.sun_path)
        return fail(ENAMETOOLONG);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
    ipc_fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket)
        return fail(errno);
    // Only EINTR retries; any other connect error is returned as it is.
    while (::connect(socket.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) !=
           0) {
        if (errno != EINTR)
            return fail(errno);
    }
    // Read before handlers is moved into the client, since the moved-from copy must not be
    // consulted.
    bool own_thread = !handlers.caller_reads_replies;
    std::unique_ptr<ipc_client> client(new ipc_client(std::move(socket), std::move(handlers)));
    // The thread gets a raw pointer; it cannot outlive the client because the destructor's close()
    // joins it.
    if (own_thread)
        client->receiver_ = std::thread(&ipc_client::_receive_loop, client.get());
    *out = std::move(client);
    return 0;
}

ipc_client::ipc_client(ipc_fd socket, ipc_client_handlers handlers)
    : channel_(std::move(socket)), handlers_(std::move(handlers)) {}

ipc_client::~ipc_client() {
    close();
}

void ipc_client::close() {
    {
        std::lock_guard lock(mutex_);
        // Set before the shutdown so that the receive error it provokes is classed as "connection
        // closed" and not reported to on_error.
        closing_ = true;
    }
    channel_.shutdown();
    // The shutdown above wakes a receiver blocked in receive(), so the join returns; on a second
    // call the thread is no longer joinable.
    if (receiver_.joinable())
        receiver_.join();
}

bool ipc_client::valid() const {
    {
        std::lock_guard lock(mutex_);
        // The hang-up probe runs only while valid, in caller-reads mode, with no caller reading; a
        // reading caller sees the end of the stream itself.
        if (!valid_ || !handlers_.caller_reads_replies || reading_)
            return valid_;
    }
    // Nobody reads between requests: look whether the service hung up, so a
    // caller can connect again before sending instead of failing a request.
    pollfd p{channel_.fd(), POLLRDHUP, 0};
    int n;
    do {
        // A zero timeout makes this a check that never blocks.
        n = ::poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        // _invalidate takes mutex_ itself, so it is called outside the locked scope above.
        const_cast<ipc_client *>(this)->_invalidate(ECONNRESET,
                                                    "connection to the service interrupted");
    }
    std::lock_guard lock(mutex_);
    return valid_;
}

std::string ipc_client::error_description() const {
    std::lock_guard lock(mutex_);
    return error_description_;
}

void ipc_client::_invalidate(int error, const std::string &description) {
    bool report;
    {
        std::lock_guard lock(mutex_);
        if (!valid_)
            return;
        valid_ = false;
        error_description_ = description;
        // Decided under the lock, but on_error runs after the lock is released, so the handler may
        // call error_description() or valid().
        report = !closing_;
        // Wakes both callers waiting for a reply and callers waiting for the reader's place, so
        // they see valid_ cleared.
        answered_.notify_all();
    }
    if (report && handlers_.on_error)
        handlers_.on_error(error, description);
}

void ipc_client::_receive_failed(int rc) {
    bool closing;
    {
        std::lock_guard lock(mutex_);
        closing = closing_;
    }
    // A requested close takes precedence over the receive error, which is then only a consequence
    // of the shutdown.
    if (closing)
        _invalidate(ECONNRESET, "connection closed");
    else if (rc == EBADMSG || rc == EMSGSIZE)
        _invalidate(EBADMSG, "invalid data from the service");
    else
        _invalidate(ECONNRESET, "connection to the service interrupted");
    // After any receive error the channel cannot be read again, so both directions are ended and
    // the peer sees the connection close.
    channel_.shutdown();
}

void ipc_client::_deliver(ipc_frame &frame) {
    if (frame.kind == ipc_kind::reply) {
        std::lock_guard lock(mutex_);
        // The slot pointer stays usable while its id is in waiting_: every waiter erases its id
        // before its slot goes away.
        auto it = waiting_.find(frame.id);
        // No waiter: the request timed out (or never was); the answer is dropped.
        if (it == waiting_.end())
            return;
        it->second->reply = std::move(frame.body);
        it->second->done = true;
        waiting_.erase(it);
        answered_.notify_all();
        return;
    }
    // Every kind other than reply, with its id ignored, goes to on_message, called without mutex_
    // held.
    if (handlers_.on_message)
        handlers_.on_message(frame.body);
}

void ipc_client::_receive_loop() {
    for (;;) {
        ipc_frame frame;
        int rc = channel_.receive(&frame);
        if (rc != 0) {
            _receive_failed(rc);
            return;
        }
        _deliver(frame);
    }
}

int ipc_client::_read_for_caller(std::chrono::steady_clock::time_point deadline, ipc_frame *frame) {
    // Bytes already pulled into the channel's buffer would not wake poll, so a buffered frame is
    // received directly.
    while (!channel_.frame_buffered()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return ETIMEDOUT;
        pollfd p{channel_.fd(), POLLIN, 0};
        // Clamped so that a long remaining time still fits poll's int timeout.
        int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n > 0)
            break;  // data, or the end of the stream: receive() tells which
    }
    return channel_.receive(frame);
}

// The encoder returns these before any byte is written, so nothing of the frame reached the
// socket.
int ipc_client::_send_error(int rc) {
    // Framing errors leave the stream intact; anything else means the
    // connection is gone.
    if (rc == EMSGSIZE || rc == E2BIG || rc == EBADF)
        return rc;
    // Every socket error, EPIPE included, is reported to the caller as ECONNRESET.
    _invalidate(ECONNRESET, "connection to the service interrupted");
    return ECONNRESET;
}

int ipc_client::request(const ipc_dict &message, std::chrono::milliseconds timeout,
                        ipc_dict *reply) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    pending wait;
    uint64_t id;
    {
        std::lock_guard lock(mutex_);
        if (!valid_)
            return ECONNRESET;
        id = next_id_++;
        // Registered before sending, so a reply that arrives before this thread starts waiting
        // still finds its slot.
        waiting_[id] = &wait;
    }
    if (int rc = channel_.send(ipc_kind::request, id, message)) {
        {
            std::lock_guard lock(mutex_);
            // Removes the pointer to the stack slot so no later reply can write to it.
            waiting_.erase(id);
        }
        return _send_error(rc);
    }
    // The lock is not held across the send, so deliveries and other requests proceed meanwhile.
    std::unique_lock lock(mutex_);
    return _wait_locked(lock, id, wait, deadline, reply);
}

int ipc_client::send_request(const ipc_dict &message, uint64_t *ticket) {
    uint64_t id;
    {
        std::lock_guard lock(mutex_);
        if (!valid_)
            return ECONNRESET;
        id = next_id_++;
        // On the heap so that the slot outlives this call; tickets_ owns it and waiting_ points to
        // it.
        auto wait = std::make_unique<pending>();
        waiting_[id] = wait.get();
        tickets_[id] = std::move(wait);
    }
    if (int rc = channel_.send(ipc_kind::request, id, message)) {
        {
            std::lock_guard lock(mutex_);
            waiting_.erase(id);
            tickets_.erase(id);
        }
        return _send_error(rc);
    }
    *ticket = id;
    return 0;
}

int ipc_client::wait_reply(uint64_t ticket, std::chrono::milliseconds timeout, ipc_dict *reply) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    auto it = tickets_.find(ticket);
    if (it == tickets_.end())
        return EINVAL;
    // The wait stays owned by tickets_ (only this call or forget() of the
    // same ticket removes it) while _wait_locked lets go of the lock.
    int rc = _wait_locked(lock, ticket, *it->second, deadline, reply);
    // On success _deliver already removed the id from waiting_; on failure _wait_locked did.
    tickets_.erase(ticket);
    return rc;
}

void ipc_client::forget(uint64_t ticket) {
    std::lock_guard lock(mutex_);
    // Without a waiting_ entry, _deliver drops the reply when it comes.
    waiting_.erase(ticket);
    tickets_.erase(ticket);
}

int ipc_client::_wait_locked(std::unique_lock<std::mutex> &lock, uint64_t id, pending &wait,
                             std::chrono::steady_clock::time_point deadline, ipc_dict *reply) {
    if (!handlers_.caller_reads_replies) {
        answered_.wait_until(lock, deadline, [&] { return wait.done || !valid_; });
    } else {
        // One waiting caller at a time reads and hands out what it reads;
        // the others sleep until their reply is handed to them or the
        // reader's place is free.
        while (!wait.done && valid_ && std::chrono::steady_clock::now() < deadline) {
            // Another caller holds the reader's place; this one sleeps until a frame has been
            // handed out or the place is free, then checks again.
            if (reading_) {
                answered_.wait_until(lock, deadline);
                continue;
            }
            reading_ = true;
            // Unlocked while reading because _deliver takes mutex_ itself and other callers must
            // be able to see their replies.
            lock.unlock();
            ipc_frame frame;
            int rc = _read_for_caller(deadline, &frame);
            // The frame may answer another caller; _deliver fills that caller's slot, and the
            // notify below wakes it.
            if (rc == 0)
                _deliver(frame);
            else if (rc != ETIMEDOUT)
                _receive_failed(rc);
            lock.lock();
            reading_ = false;
            // Lets a sleeping caller take the reader's place or find its reply.
            answered_.notify_all();
        }
    }
    // done is checked first, so a reply that arrived right at the deadline still counts.
    if (wait.done) {
        *reply = std::move(wait.reply);
        return 0;
    }
    // Removing the id makes a late reply be dropped instead of written to a slot that is gone.
    waiting_.erase(id);
    return valid_ ? ETIMEDOUT : ECONNRESET;
}

int ipc_client::send(const ipc_dict &message) {
    {
        std::lock_guard lock(mutex_);
        if (!valid_)
            return ECONNRESET;
    }
    // One-way frames carry id 0, which no request gets because next_id_ starts at 1.
    if (int rc = channel_.send(ipc_kind::oneway, 0, message))
        return _send_error(rc);
    return 0;
}
