/*
 * Runs a Unix-domain stream listener that serves same-uid peers, each on its own detached thread.
 * open places the socket in a private folder, replaces only a socket file nothing answers on, and
 * creates a nonblocking wake pipe; run, directly or on start's thread, polls the listener and that
 * pipe and accepts one connection per wakeup. Accepted peers live in peers_ and are counted by
 * running_, both guarded by mutex_; _serve reads frames and dispatches them to the handlers until
 * the channel fails, then removes its peer and signals peers_done_. stop sets stopping_, writes
 * the wake byte, joins the runner, shuts every peer down and waits for running_ to reach zero; the
 * destructor calls stop and unlinks the path only if this server bound it.
 */
#include "ipc/ipc_server.h"

#include "ipc/ipc_endpoint.h"
#include "log/qevfs_log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

namespace {

constexpr const char *_subsystem = "local.qevfs.ipc";

// Shared by every server in the process; fetch_add hands out distinct ids from 1 across accepting
// threads.
std::atomic<uint64_t> _next_peer_id{1};

int _fill_address(const std::string &path, sockaddr_un *address) {
    // The path must leave room for a terminating NUL, so at most sizeof sun_path - 1 bytes; the
    // memset supplies that terminator.
    if (path.empty() || path.size() >= sizeof address->sun_path)
        return ENAMETOOLONG;
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    std::memcpy(address->sun_path, path.data(), path.size());
    return 0;
}

// Whether something accepts connections at `address`.
bool _socket_alive(const sockaddr_un &address) {
    // A successful connect means a listener answers; the probe socket closes when it goes out of
    // scope.
    ipc_fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe)
        return false;
    return ::connect(probe.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) ==
           0;
}

// Accept failures that concern one connection or a passing shortage, not the
// listener itself.
bool _accept_error_passes(int error) {
    // A true result keeps run accepting; any other error ends run with that error.
    switch (error) {
        case EINTR:
        case EAGAIN:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            return true;
        default:
            return false;
    }
}

}  // namespace

// ---- ipc_peer ----

ipc_peer::ipc_peer(ipc_fd socket, uint64_t id, pid_t pid, uid_t uid)
    : channel_(std::move(socket)), id_(id), pid_(pid), uid_(uid) {}

int ipc_peer::reply(const ipc_request &request, const ipc_dict &body) {
    // A oneway frame gets no reply and 0 is returned, so handlers may call reply unconditionally.
    if (!request.wants_reply)
        return 0;
    return channel_.send(ipc_kind::reply, request.id, body);
}

int ipc_peer::send(const ipc_dict &body) {
    return channel_.send(ipc_kind::oneway, 0, body);
}

void ipc_peer::close() {
    channel_.shutdown();
}

bool ipc_peer::hung_up() const {
    // Only looks: whatever the peer sent before it went stays for the reader.
    pollfd p{channel_.fd(), POLLRDHUP, 0};
    // A zero timeout makes this a non-blocking check; EINTR is retried and a failing poll reports
    // no hang-up.
    int n;
    do {
        n = ::poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// ---- ipc_server ----

int ipc_server::open(const std::string &socket_path, ipc_server_handlers handlers,
                     std::unique_ptr<ipc_server> *out) {
    sockaddr_un address;
    if (int rc = _fill_address(socket_path, &address))
        return rc;
    size_t slash = socket_path.rfind('/');
    // The folder is checked only when the slash is past position 0: "sock" and "/sock" skip it.
    if (slash != std::string::npos && slash > 0) {
        const std::string folder = socket_path.substr(0, slash);
        if (int rc = ipc_make_private_folder(folder)) {
            qevfs_log(_subsystem, "server", QEVFS_LOG_ERROR,
                      "Socket folder %s refused: it must be a real folder of uid %u with mode "
                      "0700 (%s)",
                      folder.c_str(), unsigned(geteuid()), strerror(rc));
            return rc;
        }
    }

    std::unique_ptr<ipc_server> server(new ipc_server());
    server->path_ = socket_path;
    server->handlers_ = std::move(handlers);
    server->listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!server->listener_)
        return errno;

    struct stat st;
    // lstat does not follow a symlink, so only a socket file is ever unlinked; any other file
    // gives EEXIST and a live socket EADDRINUSE.
    if (lstat(socket_path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            return EEXIST;
        if (_socket_alive(address))
            return EADDRINUSE;
        // Left behind by a service that is gone.
        if (unlink(socket_path.c_str()) != 0 && errno != ENOENT)
            return errno;
    }
    // The folder is private, so the socket's own mode adds nothing; keep it
    // owner-only all the same.
    mode_t old_mask = umask(077);
    int rc = ::bind(server->listener_.get(), reinterpret_cast<const sockaddr *>(&address),
                    sizeof address);
    // Captured before umask is restored so the return value is bind's errno.
    int bind_error = errno;
    umask(old_mask);
    if (rc != 0)
        return bind_error;
    // Set right after bind, so a later failure here still has the destructor remove the file.
    server->bound_ = true;
    if (::listen(server->listener_.get(), SOMAXCONN) != 0)
        return errno;
    int wake[2];
    // Nonblocking so stop's single write cannot block; run polls the read end.
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
        return errno;
    server->wake_read_.reset(wake[0]);
    server->wake_write_.reset(wake[1]);
    *out = std::move(server);
    return 0;
}

ipc_server::~ipc_server() {
    stop();
    // Only the file this server bound, never one it found in use.
    if (bound_)
        unlink(path_.c_str());
}

int ipc_server::_accept_one() {
    ipc_fd socket(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!socket)
        return errno;
    ucred cred{};
    socklen_t size = sizeof cred;
    // SO_PEERCRED reports the connecting process's pid and uid; on failure or a foreign uid, 0 is
    // returned so run keeps going, and the socket closes on return.
    if (getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) {
        qevfs_log(_subsystem, "server", QEVFS_LOG_ERROR, "Peer credentials unavailable: %s",
                  strerror(errno));
        return 0;
    }
    if (cred.uid != geteuid()) {
        qevfs_log(_subsystem, "server", QEVFS_LOG_ERROR,
                  "Refused peer pid=%d uid=%u (service uid=%u)", int(cred.pid), unsigned(cred.uid),
                  unsigned(geteuid()));
        return 0;
    }
    auto peer = std::make_shared<ipc_peer>(std::move(socket), _next_peer_id.fetch_add(1), cred.pid,
                                           cred.uid);
    // The timeout is read once per peer, so a later change applies only to peers accepted
    // afterwards.
    peer->channel().set_partial_frame_timeout(partial_frame_timeout_.load());
    // Under mutex_ the stopping_ check cannot race stop's walk over peers_, and the new thread
    // cannot erase its peer before push_back adds it.
    std::lock_guard lock(mutex_);
    if (stopping_)
        return 0;
    try {
        // On thread failure the peer is dropped here, closing its socket.
        std::thread(&ipc_server::_serve, this, peer).detach();
    } catch (const std::system_error &e) {
        qevfs_log(_subsystem, "server", QEVFS_LOG_ERROR, "No thread for peer pid=%d: %s",
                  int(cred.pid), e.what());
        return 0;
    }
    peers_.push_back(std::move(peer));
    running_++;
    return 0;
}

// The shared_ptr keeps the peer alive after it leaves peers_ and while handlers still use it.
void ipc_server::_serve(std::shared_ptr<ipc_peer> peer) {
    if (handlers_.on_peer_accepted)
        handlers_.on_peer_accepted(*peer);
    for (;;) {
        ipc_frame frame;
        int rc = peer->channel().receive(&frame);
        if (rc != 0) {
            // ECONNRESET ends the peer without a log line; other errors are logged.
            if (rc != ECONNRESET)
                qevfs_log(_subsystem, "server", QEVFS_LOG_ERROR, "Closing peer pid=%d: %s",
                          int(peer->pid()),
                          rc == EBADMSG || rc == EMSGSIZE ? "malformed or oversized frame"
                          : rc == ETIMEDOUT               ? "frame left incomplete"
                                                          : strerror(rc));
            break;
        }
        if (frame.kind == ipc_kind::reply)
            continue;  // the service asks nothing of peers
        ipc_request request;
        request.message = std::move(frame.body);
        request.wants_reply = frame.kind == ipc_kind::request;
        request.id = frame.id;
        // A handler exception ends only this peer, not the server.
        try {
            if (handlers_.on_message)
                handlers_.on_message(*peer, request);
        } catch (const std::exception &e) {
            // Out of memory for one request: end this peer, keep the service.
            qevfs_log(_subsystem, "server", QEVFS_LOG_ERROR, "Closing peer pid=%d: %s",
                      int(peer->pid()), e.what());
            break;
        }
    }
    peer->channel().shutdown();
    if (handlers_.on_peer_gone)
        handlers_.on_peer_gone(*peer);
    std::lock_guard lock(mutex_);
    // find always succeeds: _accept_one added the peer before this thread could take mutex_.
    peers_.erase(std::find(peers_.begin(), peers_.end(), peer));
    running_--;
    peers_done_.notify_all();
    // Nothing of the server is touched after this point: stop() may free it.
}

int ipc_server::run() {
    for (;;) {
        pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
        int n = ::poll(fds, 2, -1);
        // Checked after every wakeup, so the byte stop writes ends the loop; the byte is never
        // read.
        if (stopping_)
            return 0;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int error = errno;
            qevfs_log(_subsystem, "server", QEVFS_LOG_FAULT, "Listener poll failed: %s",
                      strerror(error));
            return error;
        }
        // An error or invalid state on the listener is fatal and reported as EIO.
        if (fds[0].revents & (POLLERR | POLLNVAL)) {
            qevfs_log(_subsystem, "server", QEVFS_LOG_FAULT, "Listener socket failed");
            return EIO;
        }
        if (!(fds[0].revents & POLLIN))
            continue;
        int error = _accept_one();
        // EAGAIN means the pending connection was gone by the time accept4 ran.
        if (error == 0 || error == EAGAIN)
            continue;
        if (!_accept_error_passes(error)) {
            qevfs_log(_subsystem, "server", QEVFS_LOG_FAULT, "Listener error: %s", strerror(error));
            return error;
        }
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
            // The pending connection stays queued; wait for resources instead
            // of spinning on it.
            qevfs_log(_subsystem, "server", QEVFS_LOG_ERROR, "Accept failed: %s", strerror(error));
            pollfd wake = {wake_read_.get(), POLLIN, 0};
            ::poll(&wake, 1, 100);
        }
    }
}

void ipc_server::start() {
    runner_ = std::thread([this] {
        // A nonzero result is only logged; the server object keeps existing.
        int rc = run();
        if (rc != 0)
            qevfs_log(_subsystem, "server", QEVFS_LOG_FAULT, "Listener stopped: %s", strerror(rc));
    });
}

void ipc_server::stop() {
    // Only the first call writes the wake byte; a repeat, such as the destructor after an explicit
    // stop, just joins and waits. wake_write_ is empty when open failed before creating the pipe.
    if (!stopping_.exchange(true)) {
        if (wake_write_) {
            char byte = 1;
            [[maybe_unused]] ssize_t n = ::write(wake_write_.get(), &byte, 1);
        }
    }
    // Joined before taking mutex_, so no accept can add a peer while the list is closed.
    if (runner_.joinable())
        runner_.join();
    std::unique_lock lock(mutex_);
    for (auto &peer : peers_)
        peer->close();
    // The wait releases mutex_, letting each ending _serve erase its peer and decrement running_.
    peers_done_.wait(lock, [this] { return running_ == 0; });
}

size_t ipc_server::peer_count() const {
    std::lock_guard lock(mutex_);
    // Counts serving threads, which matches the size of peers_ under the same lock.
    return running_;
}
