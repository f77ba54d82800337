// One connected Unix-domain stream socket carrying frames (ipc_frame.h) and
// the descriptors that travel with them.
#pragma once

#include "ipc/ipc_frame.h"

#include <chrono>
#include <deque>
#include <mutex>
#include <vector>

class ipc_channel {
  public:
    explicit ipc_channel(ipc_fd socket);
    ipc_channel(const ipc_channel &) = delete;
    ipc_channel &operator=(const ipc_channel &) = delete;

    int fd() const { return socket_.get(); }

    // Sends one frame with the message's descriptors. Safe from any thread;
    // frames of concurrent senders never interleave. Returns 0, an encoding
    // error of ipc_frame_encode, or the errno of the socket (EPIPE or
    // ECONNRESET once the other end is gone; never raises SIGPIPE).
    int send(ipc_kind kind, uint64_t id, const ipc_dict &body);

    // Receives the next frame; only one thread may receive. Returns 0,
    // ECONNRESET at the end of the stream, EMSGSIZE for a length out of
    // bounds, EBADMSG for a malformed frame or more descriptors than frames
    // claim, ETIMEDOUT when a frame stays incomplete past the partial-frame
    // timeout, or the socket's errno. After any error the channel is done:
    // the caller closes it.
    //
    // The receive buffer grows with the bytes that arrive, never with the
    // length a frame claims, so a peer pins at most about twice what it sent.
    int receive(ipc_frame *out);

    // Bounds how long a frame may stay incomplete once its first byte has
    // arrived (zero, the default, waits as long as the peer keeps the
    // connection). Set before the first receive().
    void set_partial_frame_timeout(std::chrono::milliseconds timeout) {
        partial_frame_timeout_ = timeout;
    }

    // Bytes the receiver holds for frames on their way.
    size_t receive_buffer_bytes() const { return in_.size(); }

    // True when a whole frame (or a length that receive() will refuse) is
    // already buffered, so receive() returns without reading the socket.
    // Receiver only.
    bool frame_buffered() const;

    // Ends both directions, waking a receiver blocked in receive(). Any thread.
    void shutdown();

  private:
    int _fill(size_t frame_bytes);

    ipc_fd socket_;
    std::mutex send_mutex_;
    std::vector<uint8_t> out_;  // guarded by send_mutex_
    std::vector<int> out_fds_;  // guarded by send_mutex_
    std::vector<uint8_t> in_;   // receiver only
    size_t in_start_ = 0;
    size_t in_end_ = 0;
    std::deque<ipc_fd> in_fds_;  // received, not yet claimed by a frame
    std::chrono::milliseconds partial_frame_timeout_{0};
    // When the frame now buffered in part must be complete; receiver only.
    std::chrono::steady_clock::time_point frame_deadline_;
};
