// A scripted iSCSI peer for faults a real target cannot be made to show:
// malformed PDUs, odd windows, refusals, unusual login exchanges. It listens on
// an ephemeral loopback port, accepts one connection (or a given number, one
// after the other, for an initiator that reconnects) and runs the script on
// its own thread for each, with blocking transfers (5 s socket time-outs, so a
// script never hangs a test).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "iscsi/iscsi_pdu.h"

namespace qevfs_iscsi_test {

using Text = std::vector<std::pair<std::string, std::string>>;

// A received PDU, owned.
struct Pdu {
    qevfs_iscsi_pdu pdu{};
    Pdu() { qevfs_iscsi_pdu_init(&pdu); }
    ~Pdu() { qevfs_iscsi_pdu_release(&pdu); }
    Pdu(const Pdu &) = delete;
    Pdu &operator=(const Pdu &) = delete;
    uint8_t opcode() const { return qevfs_iscsi_pdu_opcode(&pdu); }
    uint8_t flags() const { return qevfs_iscsi_pdu_flags(&pdu); }
    uint32_t u32(uint32_t offset) const { return qevfs_iscsi_pdu_u32(&pdu, offset); }
    uint32_t itt() const { return qevfs_iscsi_pdu_itt(&pdu); }
    // The value of a text key, "" when absent.
    std::string text(const std::string &key) const;
};

std::vector<uint8_t> encode_text(const Text &text);

class FakePeer {
  public:
    explicit FakePeer(int fd, int connection = 0) : connection(connection), fd_(fd) {}
    int fd() const { return fd_; }
    // Which accepted connection this is, from 0.
    const int connection;
    // 0 or the transfer error.
    int receive(Pdu *out);
    int send_raw(const void *bytes, size_t length);
    // Sends a PDU whose header is `header` and data `data` (DataSegmentLength
    // is filled in).
    int send(const uint8_t header[48], const std::vector<uint8_t> &data = {});

    // Answers a login request: opcode 0x23, the request's ITT, the given flags
    // (Transit, CSG, NSG), status class and detail, StatSN/ExpCmdSN/MaxCmdSN
    // and the text.
    int login_response(const Pdu &request, uint8_t flags, const Text &text,
                       uint8_t status_class = 0, uint8_t status_detail = 0);
    // Runs a plain two-round login (security with transit, operational) with
    // `extra` added to the operational answer. True when it got through.
    bool accept_plain_login(const Text &extra = {});

    uint32_t statsn = 100;
    uint32_t expcmdsn = 1;
    uint32_t maxcmdsn = 32;

  private:
    int fd_;
};

// One event between the test and a script: wait() returns once another
// thread has called raise() (or the signal is destroyed). A script that must
// keep still until the test has seen something waits on one instead of
// sleeping for a time the test has to beat. The wait gives up after 10 s, so
// a test that stopped early never hangs on its script.
class Signal {
  public:
    Signal();
    ~Signal();
    Signal(const Signal &) = delete;
    Signal &operator=(const Signal &) = delete;
    void raise();
    // True when raised, false when the wait gave up.
    bool wait() const;

  private:
    int read_fd_ = -1;
    int write_fd_ = -1;
};

class FakeTarget {
  public:
    using Script = std::function<void(FakePeer &)>;
    explicit FakeTarget(Script script, int connections = 1);
    ~FakeTarget();  // waits for the script; closes the connection
    FakeTarget(const FakeTarget &) = delete;
    FakeTarget &operator=(const FakeTarget &) = delete;
    uint16_t port() const { return port_; }  // host byte order
    void join();

  private:
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace qevfs_iscsi_test
