// Fuzzes what the initiator reads from a target: PDU framing and headers, text
// parameters, the login exchange, and SendTargets answers. The first input
// byte picks the surface; the rest is what the target sends. Every outcome
// must be a result code: no crash, no hang, no leak.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "iscsi/iscsi_discovery.h"
#include "iscsi/iscsi_pal.h"
#include "iscsi/iscsi_pdu.h"
#include "iscsi/iscsi_session.h"
#include "iscsi/iscsi_sync.h"
#include "iscsi/iscsi_text.h"
#include "runtime/mount_loop.h"

namespace {

// A socket pair whose far end has already said everything the input holds and
// then closed its sending side; the near end reads it.
struct Wire {
    int near_end = -1;
    int far_end = -1;
    bool ok = false;
    Wire(const uint8_t *data, size_t size, bool nonblocking) {
        int fd[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) != 0) {
            return;
        }
        near_end = fd[0];
        far_end = fd[1];
        int buffer = 1 << 20;
        setsockopt(far_end, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
        setsockopt(near_end, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
        setsockopt(near_end, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
        size_t at = 0;
        while (at < size) {
            ssize_t n = send(far_end, data + at, size - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) {
                return;  // more than the socket holds: skip this input
            }
            at += static_cast<size_t>(n);
        }
        shutdown(far_end, SHUT_WR);
        if (nonblocking) {
            fcntl(near_end, F_SETFL, fcntl(near_end, F_GETFL) | O_NONBLOCK);
        }
        ok = true;
    }
    ~Wire() {
        if (near_end >= 0) {
            close(near_end);
        }
        if (far_end >= 0) {
            close(far_end);
        }
    }
};

void probe_text(const qevfs_iscsi_pdu *pdu) {
    static const char *const keys[] = {"MaxRecvDataSegmentLength", "InitialR2T", "CHAP_C",
                                       "TargetName", "A"};
    char out[64];
    for (const char *key : keys) {
        qevfs_iscsi_text_get(pdu->data, pdu->data_length, key, out, sizeof(out));
        uint8_t value = 0, present = 0;
        parse_boolean(pdu, key, 1, &value, &present);
        parse_boolean(pdu, key, 0, &value, &present);
    }
}

// Reads PDUs until the input runs out, feeding each to the session code that
// handles a target's own PDUs (answers go to the far end, unread).
void fuzz_pdus(const uint8_t *data, size_t size) {
    Wire wire(data, size, false);
    if (!wire.ok) {
        return;
    }
    qevfs_iscsi_session session;
    qevfs_iscsi_session_init(&session);
    session.fd = wire.near_end;
    session.state = 1;
    qevfs_iscsi_pdu pdu;
    qevfs_iscsi_pdu_init(&pdu);
    while (qevfs_iscsi_recv_pdu(wire.near_end, &pdu) == 0) {
        probe_text(&pdu);
        qevfs_iscsi_session_apply_target_pdu(&session, &pdu);
        int handled = 0;
        qevfs_iscsi_session_handle_unsolicited_await(nullptr, &session, &pdu, 5, &handled);
    }
    qevfs_iscsi_pdu_release(&pdu);
}

void fuzz_send_targets(const uint8_t *data, size_t size) {
    qevfs_iscsi_discovered_target records[8];
    size_t count = 0;
    qevfs_iscsi_parse_send_targets(data, size, records, 8, &count);
    if (count > 8) {
        abort();
    }
    for (size_t i = 0; i < count; i++) {
        if (strnlen(records[i].target_name, 256) > 255 ||
            strnlen(records[i].target_address, 256) > 255) {
            abort();
        }
    }
}

// One mount loop for the whole run: a loop per input would spend most of the
// time starting threads.
struct LoopCall {
    void (*fn)(qevfs_mount_loop *, void *);
    void *arg;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    bool done = false;
};

qevfs_mount_loop *shared_loop() {
    static qevfs_mount_loop *loop = [] {
        qevfs_mount_loop *l = nullptr;
        if (qevfs_mount_loop_create(&l) != 0) {
            abort();
        }
        return l;
    }();
    return loop;
}

void finish_call(LoopCall *call) {
    pthread_mutex_lock(&call->mutex);
    call->done = true;
    pthread_cond_signal(&call->cond);
    pthread_mutex_unlock(&call->mutex);
}

void run_on_loop(void (*fn)(qevfs_mount_loop *, void *), void *arg) {
    LoopCall call;
    call.fn = fn;
    call.arg = arg;
    int err = qevfs_mount_loop_spawn_or_fail(
        shared_loop(),
        [](void *a) {
            auto *c = static_cast<LoopCall *>(a);
            c->fn(qevfs_mount_loop_current(), c->arg);
            finish_call(c);
        },
        [](void *a, int) { finish_call(static_cast<LoopCall *>(a)); }, &call);
    if (err != 0) {
        abort();
    }
    pthread_mutex_lock(&call.mutex);
    while (!call.done) {
        pthread_cond_wait(&call.cond, &call.mutex);
    }
    pthread_mutex_unlock(&call.mutex);
}

struct LoginRun {
    qevfs_iscsi_session *session;
    const qevfs_iscsi_session_config *config;
    bool logout;
    int result;
};

// A login (CHAP or not, normal or discovery) against the scripted answers.
void fuzz_login(uint8_t mode, const uint8_t *data, size_t size) {
    Wire wire(data, size, true);
    if (!wire.ok) {
        return;
    }
    qevfs_iscsi_session session;
    qevfs_iscsi_session_init(&session);
    session.fd = wire.near_end;
    qevfs_iscsi_session_config config{};
    config.initiator_name = "iqn.2026-12.fuzz:initiator";
    config.session_type = mode & 1;
    config.target_name = config.session_type ? "iqn.2026-12.fuzz:target" : nullptr;
    if (mode & 2) {
        config.chap_username = "user";
        config.chap_secret = "secret";
    }
    config.timeout_ms = 2000;
    LoginRun run{&session, &config, config.session_type == 1 && (mode & 4), 0};
    run_on_loop(
        [](qevfs_mount_loop *loop, void *arg) {
            auto *r = static_cast<LoginRun *>(arg);
            r->result = qevfs_iscsi_session_login_await(loop, r->session, r->config);
            if (r->result == 0 && r->logout) {
                qevfs_iscsi_session_logout_await(loop, r->session);
            }
        },
        &run);
    // Discovery is blocking only: it runs on a private loop of its own.
    if (run.result == 0 && (mode & 4) && config.session_type == 0) {
        qevfs_iscsi_discovered_target records[4];
        size_t count = 0;
        qevfs_iscsi_discover_targets(&session, &config, records, 4, &count);
    }
    session.fd = -1;  // the wire closes it
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) {
        return 0;
    }
    uint8_t selector = data[0];
    data++;
    size--;
    switch (selector % 4) {
        case 0:
            fuzz_pdus(data, size);
            break;
        case 1:
            fuzz_send_targets(data, size);
            break;
        default:
            fuzz_login(static_cast<uint8_t>(selector >> 2), data, size);
            break;
    }
    return 0;
}
