/*
 * Implements the platform layer over POSIX sockets, arc4random, malloc and the shared logger. Each
 * failing socket call records its error in the thread-local last_error through fail_with. The int
 * functions return that error, while send, recv and sendv return -1 and leave the code in
 * last_error.
 */
#include "iscsi/iscsi_pal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace {

constexpr const char *LOG_SUBSYSTEM = "local.qevfs.backend";

// Being thread-local keeps one thread's failure from overwriting another's. It is never reset on
// success, so it is meaningful only right after a failing call.
thread_local uint32_t last_error = 0;

// Stores the code and returns it, so callers can write return fail_with(e).
int fail_with(int error) {
    last_error = static_cast<uint32_t>(error);
    return error;
}

}  // namespace

int qevfs_iscsi_pal_create_socket(uint32_t timeout_ms, int *out_fd) {
    if (out_fd == nullptr) {
        return fail_with(EINVAL);
    }
    *out_fd = -1;
    // SOCK_CLOEXEC keeps the socket out of processes started with exec.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        return fail_with(errno);
    }
    // Small PDUs (headers, R2T answers, pings) must leave at once: Nagle would
    // hold each behind the previous one's acknowledgement.
    int one = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
        // errno is saved before close, which may overwrite it.
        int err = errno;
        close(fd);
        return fail_with(err);
    }
    if (timeout_ms != 0) {
        timeval tv{};
        // For example, 2500 ms becomes tv_sec 2 and tv_usec 500000. A timeout of 0 leaves the
        // socket without time limits.
        tv.tv_sec = static_cast<time_t>(timeout_ms / 1000);
        tv.tv_usec = static_cast<suseconds_t>((timeout_ms % 1000) * 1000);
        if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0 ||
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
            int err = errno;
            close(fd);
            return fail_with(err);
        }
    }
    *out_fd = fd;
    return 0;
}

int qevfs_iscsi_pal_connect_ipv4(int fd, uint32_t ipv4, uint16_t port) {
    if (fd == -1) {
        return fail_with(EINVAL);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The address and port are stored unconverted, so the caller must pass network byte order.
    addr.sin_addr.s_addr = ipv4;
    addr.sin_port = port;
    // On a non-blocking socket this reports EINPROGRESS and also sets last_error.
    if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof(addr)) != 0) {
        return fail_with(errno);
    }
    return 0;
}

int qevfs_iscsi_pal_set_nonblocking(int fd) {
    if (fd == -1) {
        return fail_with(EINVAL);
    }
    int flags = fcntl(fd, F_GETFL);
    // Reading the flags first keeps them and only adds O_NONBLOCK.
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        return fail_with(errno);
    }
    return 0;
}

ptrdiff_t qevfs_iscsi_pal_send(int fd, const void *bytes, size_t length) {
    if (fd == -1 || (bytes == nullptr && length != 0)) {
        fail_with(EINVAL);
        return -1;
    }
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE. A short count is
    // possible and is returned as is.
    ssize_t n = send(fd, bytes, length, MSG_NOSIGNAL);
    if (n < 0) {
        fail_with(errno);
    }
    return n;
}

ptrdiff_t qevfs_iscsi_pal_recv(int fd, void *bytes, size_t length) {
    if (fd == -1 || (bytes == nullptr && length != 0)) {
        fail_with(EINVAL);
        return -1;
    }
    // A return of 0 is the peer's orderly shutdown and leaves last_error unchanged.
    ssize_t n = recv(fd, bytes, length, 0);
    if (n < 0) {
        fail_with(errno);
    }
    return n;
}

ptrdiff_t qevfs_iscsi_pal_sendv(int fd, const struct iovec *iov, int count) {
    if (fd == -1 || iov == nullptr || count <= 0) {
        fail_with(EINVAL);
        return -1;
    }
    msghdr msg{};
    // The cast only satisfies msghdr's non-const field; sendmsg reads the array.
    msg.msg_iov = const_cast<struct iovec *>(iov);
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
        fail_with(errno);
    }
    return n;
}

int qevfs_iscsi_pal_socket_error(int fd) {
    int err = 0;
    socklen_t len = sizeof(err);
    // Only a getsockopt failure sets last_error, and its errno is returned in the same way as a
    // pending socket error.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        return fail_with(errno);
    }
    return err;
}

void qevfs_iscsi_pal_close(int fd) {
    if (fd != -1) {
        close(fd);
    }
}

uint32_t qevfs_iscsi_pal_last_error() {
    return last_error;
}

void qevfs_iscsi_pal_set_last_error(uint32_t error) {
    last_error = error;
}

uint32_t qevfs_iscsi_pal_random() {
    return arc4random();
}

void qevfs_iscsi_pal_random_bytes(void *bytes, size_t length) {
    arc4random_buf(bytes, length);
}

void *qevfs_iscsi_pal_alloc(size_t size) {
    return malloc(size);
}

void qevfs_iscsi_pal_free(void *block) {
    free(block);
}

void qevfs_iscsi_log(qevfs_log_level level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    qevfs_logv(LOG_SUBSYSTEM, "iscsi", level, format, args);
    va_end(args);
}

void qevfs_iscsi_log_transport(const char *event, int fd, const char *direction, int error) {
    char text[128];
    qevfs_iscsi_log(QEVFS_LOG_ERROR, "iSCSI transport %s: fd=%d direction=%s error=%d (%s)", event,
                    fd, direction, error, strerror_r(error, text, sizeof(text)));
}
