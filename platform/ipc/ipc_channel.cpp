#include "ipc/ipc_channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Receive buffer kept between frames; larger frames grow it for their own read.
constexpr size_t _in_chunk = 64 * 1024;
// Buffers up to this size stay between frames (a 1 MiB write and its keys fit);
// larger ones are given back after their frame.
constexpr size_t _keep_buffer = (2u << 20) + _in_chunk;
// Descriptors received ahead of the frames that claim them; a peer sending more
// than this is not speaking the protocol.
constexpr size_t _max_pending_fds = 4 * IPC_FRAME_MAX_FDS;

}  // namespace

ipc_channel::ipc_channel(ipc_fd socket) : socket_(std::move(socket)) {}

int ipc_channel::send(ipc_kind kind, uint64_t id, const ipc_dict &body) {
    std::lock_guard lock(send_mutex_);
    out_.clear();
    out_fds_.clear();
    if (int rc = ipc_frame_encode(kind, id, body, out_, out_fds_))
        return rc;

    union {
        cmsghdr align;
        char buf[CMSG_SPACE(sizeof(int) * IPC_FRAME_MAX_FDS)];
    } control;
    size_t done = 0;
    bool fds_sent = out_fds_.empty();
    while (done < out_.size()) {
        iovec iov{out_.data() + done, out_.size() - done};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        if (!fds_sent) {
            // The descriptors ride on the frame's first byte, so the receiver
            // holds them by the time the frame is complete.
            std::memset(&control, 0, sizeof control);
            size_t size = sizeof(int) * out_fds_.size();
            msg.msg_control = control.buf;
            msg.msg_controllen = CMSG_SPACE(size);
            cmsghdr *c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(size);
            std::memcpy(CMSG_DATA(c), out_fds_.data(), size);
        }
        ssize_t n = ::sendmsg(socket_.get(), &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int rc = errno;
            // A frame cut short would desynchronise the stream: end it.
            if (done > 0)
                ::shutdown(socket_.get(), SHUT_RDWR);
            return rc;
        }
        fds_sent = true;
        done += static_cast<size_t>(n);
    }
    if (out_.capacity() > _keep_buffer)
        out_ = std::vector<uint8_t>();
    return 0;
}

// `frame_bytes` is the size of the frame being received when its length is
// known (0 before that).
int ipc_channel::_fill(size_t frame_bytes) {
    if (in_start_ > 0) {
        std::memmove(in_.data(), in_.data() + in_start_, in_end_ - in_start_);
        in_end_ -= in_start_;
        in_start_ = 0;
    }
    if (in_.size() == in_end_) {
        // Doubling keeps the reads of an honest large frame few, while a peer
        // that only claims a large frame makes us hold no more than it sent.
        size_t grown = std::max(in_.size() * 2, _in_chunk);
        if (frame_bytes > in_end_)
            grown = std::min(grown, frame_bytes);
        in_.resize(grown);
    }
    if (partial_frame_timeout_.count() > 0 && in_end_ > 0) {
        // Part of a frame is here: the rest must come in time, or a peer could
        // keep its buffer and thread forever.
        for (;;) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(
                frame_deadline_ - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return ETIMEDOUT;
            pollfd p{socket_.get(), POLLIN, 0};
            int n = ::poll(&p, 1, int(std::min<int64_t>(left.count(), 60'000)));
            if (n > 0)
                break;
            if (n < 0 && errno != EINTR)
                return errno;
        }
    }
    union {
        cmsghdr align;
        char buf[CMSG_SPACE(sizeof(int) * IPC_FRAME_MAX_FDS)];
    } control;
    for (;;) {
        iovec iov{in_.data() + in_end_, in_.size() - in_end_};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.buf;
        msg.msg_controllen = sizeof control.buf;
        ssize_t n = ::recvmsg(socket_.get(), &msg, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
                continue;
            size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; i++) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                in_fds_.emplace_back(fd);  // owned (and closed) from here on
            }
        }
        if (msg.msg_flags & MSG_CTRUNC)
            return EBADMSG;
        if (in_fds_.size() > _max_pending_fds)
            return EBADMSG;
        if (n == 0)
            return ECONNRESET;
        if (in_end_ == 0)
            frame_deadline_ = std::chrono::steady_clock::now() + partial_frame_timeout_;
        in_end_ += static_cast<size_t>(n);
        return 0;
    }
}

int ipc_channel::receive(ipc_frame *out) {
    for (;;) {
        size_t have = in_end_ - in_start_;
        if (have >= 4) {
            uint32_t length;
            if (int rc = ipc_frame_body_length(
                    std::span<const uint8_t, 4>(in_.data() + in_start_, 4), &length))
                return rc;
            size_t need = 4 + size_t(length);
            if (have >= need) {
                auto body = std::span<const uint8_t>(in_.data() + in_start_ + 4, length);
                int rc = ipc_frame_decode(body, in_fds_, out);
                in_start_ += need;
                if (in_start_ == in_end_) {
                    in_start_ = in_end_ = 0;
                    if (in_.size() > _keep_buffer)
                        in_ = std::vector<uint8_t>(_in_chunk);
                } else {
                    // The next frame has begun.
                    frame_deadline_ = std::chrono::steady_clock::now() + partial_frame_timeout_;
                }
                return rc;
            }
            if (int rc = _fill(need))
                return rc;
            continue;
        }
        if (int rc = _fill(0))
            return rc;
    }
}

bool ipc_channel::frame_buffered() const {
    size_t have = in_end_ - in_start_;
    if (have < 4)
        return false;
    uint32_t length;
    if (ipc_frame_body_length(std::span<const uint8_t, 4>(in_.data() + in_start_, 4), &length))
        return true;
    return have >= 4 + size_t(length);
}

void ipc_channel::shutdown() {
    ::shutdown(socket_.get(), SHUT_RDWR);
}
