/*
 * Runs a scripted iSCSI peer on loopback for tests. FakeTarget binds an ephemeral loopback port,
 * and a background thread accepts the requested number of connections one after another. Each
 * connection gets 5 s send and receive time-outs and is handed to the script as a FakePeer.
 * FakePeer moves PDUs through the qevfs_iscsi transfer functions and stamps login responses with
 * its own sequence fields, advancing statsn on each. Signal is a pipe that wakes its waiters when
 * the write end is closed.
 */
#include "fake_target.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "iscsi/iscsi_text.h"

namespace qevfs_iscsi_test {

std::string Pdu::text(const std::string &key) const {
    char value[4096];
    // Any nonzero result from qevfs_iscsi_text_get, not only a missing key, gives an empty string.
    if (qevfs_iscsi_text_get(pdu.data, pdu.data_length, key.c_str(), value, sizeof(value)) != 0) {
        return "";
    }
    return value;
}

// Each pair becomes key=value plus a NUL byte: {{"A","1"},{"B","2"}} gives "A=1\0B=2\0", 8 bytes.
// An empty Text gives an empty vector.
std::vector<uint8_t> encode_text(const Text &text) {
    std::vector<uint8_t> out;
    for (const auto &[key, value] : text) {
        out.insert(out.end(), key.begin(), key.end());
        out.push_back('=');
        out.insert(out.end(), value.begin(), value.end());
        out.push_back(0);
    }
    return out;
}

int FakePeer::receive(Pdu *out) {
    return qevfs_iscsi_recv_pdu(fd_, &out->pdu);
}

int FakePeer::send_raw(const void *bytes, size_t length) {
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    // send may write only part of the buffer, so the loop resends the rest. MSG_NOSIGNAL turns a
    // closed peer into an error return instead of SIGPIPE.
    while (length > 0) {
        ssize_t n = ::send(fd_, p, length, MSG_NOSIGNAL);
        if (n <= 0) {
            return errno;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return 0;
}

int FakePeer::send(const uint8_t header[48], const std::vector<uint8_t> &data) {
    qevfs_iscsi_pdu pdu;
    qevfs_iscsi_pdu_init(&pdu);
    memcpy(pdu.header, header, 48);
    int err = qevfs_iscsi_pdu_set_data(&pdu, data.data(), static_cast<uint32_t>(data.size()));
    if (err == 0) {
        err = qevfs_iscsi_send_pdu(fd_, &pdu);
    }
    // Releases the PDU whether or not set_data or the send succeeded.
    qevfs_iscsi_pdu_release(&pdu);
    return err;
}

int FakePeer::login_response(const Pdu &request, uint8_t flags, const Text &text,
                             uint8_t status_class, uint8_t status_detail) {
    uint8_t h[48] = {};
    h[0] = QEVFS_ISCSI_OP_LOGIN_RESPONSE;
    h[1] = flags;
    // Bytes 14-15 (TSIH) are nonzero only on a success status.
    memcpy(h + 8, request.pdu.header + 8, 6);  // ISID
    put_be16(h + 14, status_class == 0 ? 0x1234 : 0);
    put_be32(h + 16, request.itt());
    put_be32(h + 24, statsn++);
    put_be32(h + 28, expcmdsn);
    put_be32(h + 32, maxcmdsn);
    h[36] = status_class;
    h[37] = status_detail;
    return send(h, encode_text(text));
}

bool FakePeer::accept_plain_login(const Text &extra) {
    Pdu request;
    if (receive(&request) != 0 || request.opcode() != QEVFS_ISCSI_OP_LOGIN_REQUEST) {
        return false;
    }
    // Security stage done, on to operational.
    if (login_response(request, 0x80 | 0 << 2 | 1, {{"AuthMethod", "None"}}) != 0) {
        return false;
    }
    if (receive(&request) != 0 || request.opcode() != QEVFS_ISCSI_OP_LOGIN_REQUEST) {
        return false;
    }
    Text text = {{"HeaderDigest", "None"}, {"DataDigest", "None"}};
    text.insert(text.end(), extra.begin(), extra.end());
    // 0x87 means Transit set, CSG 1 (operational) and NSG 3 (full feature).
    return login_response(request, 0x80 | 1 << 2 | 3, text) == 0;
}

Signal::Signal() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("signal pipe");
    }
    read_fd_ = fds[0];
    write_fd_ = fds[1];
}

Signal::~Signal() {
    // Raises before closing the read end, so no waiter is left blocked on it.
    raise();
    close(read_fd_);
}

void Signal::raise() {
    // Closing the writing end wakes every waiter for good.
    int fd = std::exchange(write_fd_, -1);
    if (fd >= 0) {
        close(fd);
    }
}

bool Signal::wait() const {
    pollfd p{read_fd_, POLLIN, 0};
    int n;
    // Waits up to 10000 ms and retries on EINTR. A closed write end reports POLLHUP, so n is
    // greater than 0. A time-out (0) or an error gives false.
    while ((n = poll(&p, 1, 10000)) < 0 && errno == EINTR) {
    }
    return n > 0;
}

FakeTarget::FakeTarget(Script script, int connections) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // sin_port stays 0 from value-initialisation, so the kernel picks the port and getsockname
    // reads it back.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (listen_fd_ < 0 ||
        bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        listen(listen_fd_, 4) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        throw std::runtime_error("fake target cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, connections, script = std::move(script)] {
        for (int i = 0; i < connections; ++i) {
            int fd = accept(listen_fd_, nullptr, nullptr);
            // A failed accept ends the thread, for example after join has shut the socket down.
            if (fd < 0) {
                return;
            }
            // With these time-outs a blocking receive in a script fails after 5 s instead of
            // hanging.
            timeval tv{5, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
            FakePeer peer(fd, i);
            script(peer);
            // Closing after the script returns is how the initiator sees the connection end.
            close(fd);
        }
    });
}

void FakeTarget::join() {
    if (thread_.joinable()) {
        // Unblocks an accept that never got its connection.
        shutdown(listen_fd_, SHUT_RDWR);
        thread_.join();
    }
}

FakeTarget::~FakeTarget() {
    // Joins first so the thread no longer uses listen_fd_ when it is closed.
    join();
    close(listen_fd_);
}

}  // namespace qevfs_iscsi_test
