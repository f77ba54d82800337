// The thin platform layer the initiator is written against: sockets, the
// thread's last error, randomness, memory and the "iscsi" log category.
//
// `last_error` is thread-local: set by a failing call (to errno, or EINVAL for
// bad arguments) and never cleared by a successful one.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "log/qevfs_log.h"

// An IPv4 TCP socket with TCP_NODELAY and, when timeout_ms is not 0,
// SO_RCVTIMEO/SO_SNDTIMEO of timeout_ms. 0 or errno (the socket is closed
// again, *out_fd = -1); EINVAL for a NULL out pointer.
int qevfs_iscsi_pal_create_socket(uint32_t timeout_ms, int *out_fd);
// Connects to an IPv4 address and port, both in network byte order. 0 or
// errno (EINPROGRESS while a non-blocking connect runs); EINVAL for fd -1.
int qevfs_iscsi_pal_connect_ipv4(int fd, uint32_t ipv4, uint16_t port);
// Adds O_NONBLOCK. 0 or errno; EINVAL for fd -1.
int qevfs_iscsi_pal_set_nonblocking(int fd);
// One send (MSG_NOSIGNAL) or recv call: the byte count, or -1 with the last
// error set (EINVAL for fd -1 or NULL bytes with a length).
ptrdiff_t qevfs_iscsi_pal_send(int fd, const void *bytes, size_t length);
ptrdiff_t qevfs_iscsi_pal_recv(int fd, void *bytes, size_t length);
// One sendmsg (MSG_NOSIGNAL) of an iovec array; as qevfs_iscsi_pal_send.
ptrdiff_t qevfs_iscsi_pal_sendv(int fd, const struct iovec *iov, int count);
// The socket's pending error (SO_ERROR), 0 when none.
int qevfs_iscsi_pal_socket_error(int fd);
// Closes unless fd is -1.
void qevfs_iscsi_pal_close(int fd);
uint32_t qevfs_iscsi_pal_last_error();
void qevfs_iscsi_pal_set_last_error(uint32_t error);
uint32_t qevfs_iscsi_pal_random();
void qevfs_iscsi_pal_random_bytes(void *bytes, size_t length);
void *qevfs_iscsi_pal_alloc(size_t size);
void qevfs_iscsi_pal_free(void *block);

// Log lines of the initiator: category "iscsi". Never pass a secret.
void qevfs_iscsi_log(qevfs_log_level level, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// Logs a transport event: "iSCSI transport <event>: fd=... direction=... error=...".
void qevfs_iscsi_log_transport(const char *event, int fd, const char *direction, int error);
