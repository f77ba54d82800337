/*
 * Runs the service process: backend_main checks the per-user data folder, builds the single
 * service-wide backend_service, opens the listener on the service's socket path and hands it three
 * callbacks. An accepted peer raises the live-peer count and is logged. Each message goes to
 * backend_handle_message with the peer's id, pid and object. A lost peer is reported to the
 * service, after which heap memory goes back to the system. Start-up failures return 1, and a
 * listener that stops ends the process with status 1.
 */
#include "daemon.h"

#include "backend_dispatch.h"
#include "data_home.h"

#include "heap/qevfs_heap.h"
#include "ipc/ipc_endpoint.h"
#include "log/qevfs_log.h"

#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace {

constexpr const char *_subsystem = "local.qevfs.backend";

// Taken only through backend_volume_lifecycle_lock and unlock; it is a plain std::mutex, so a
// thread holding it must not take it again.
std::mutex volume_lifecycle_lock;

backend_service g_service;

// Counts peers accepted and not yet gone; the count reaching 0 releases all free heap memory, not
// only the departing thread's.
std::atomic<int> connected_peers{0};

void _handle_message(ipc_request &request, ipc_peer &peer) {
    ipc_dict reply;
    // A reply goes out only when the dispatcher returns true; otherwise nothing is sent from here.
    if (backend_handle_message(&g_service, request, backend_peer{peer.id(), peer.pid(), &peer},
                               &reply)) {
        peer.reply(request, reply);
    }
}

void _peer_gone(ipc_peer &peer) {
    qevfs_log(_subsystem, "daemon", QEVFS_LOG_ERROR, "XPC connection error: %s",
              "Connection invalid");
    backend_peer_gone(&g_service, peer.id());
    // The client's buffers are free now: they go back to the system rather
    // than stay for clients that may never come. Everything else free goes
    // too once no client is left.
    qevfs_heap_release_thread_arena();
    // fetch_sub returns the old value, so 1 means this was the last connected peer.
    if (connected_peers.fetch_sub(1) == 1) {
        qevfs_heap_release_all();
    }
}

}  // namespace

void backend_volume_lifecycle_lock() {
    volume_lifecycle_lock.lock();
}
void backend_volume_lifecycle_unlock() {
    volume_lifecycle_lock.unlock();
}

void backend_connection_handler(ipc_peer &peer) {
    qevfs_log(_subsystem, "daemon", QEVFS_LOG_INFO, "New XPC connection from pid=%d",
              int(peer.pid()));
}

int backend_main() {
    // A peer that vanishes mid-reply must not end the service.
    signal(SIGPIPE, SIG_IGN);
    qevfs_log(_subsystem, "main", QEVFS_LOG_INFO, "QEVFS Backend daemon starting (pid=%d)",
              int(getpid()));
    // Without a data home the check is skipped; an existing folder that fails the owner or
    // write-bit test stops start-up before anything is served.
    if (std::string data; qevfs_data_home(&data) == 0) {
        const std::string folder = data + "/QEVFS";
        scoped_fd opened;
        // Missing is fine: the first save makes it private.
        if (const int rc = qevfs_open_state_folder(data, false, &opened); rc != 0 && rc != ENOENT) {
            qevfs_log(_subsystem, "main", QEVFS_LOG_ERROR,
                      "Data folder %s refused: it must be a real folder of uid %u that group and "
                      "others cannot write (%s)",
                      folder.c_str(), unsigned(geteuid()), strerror(rc));
            return 1;
        }
    }
    if (backend_service_create(&g_service) != 0) {
        return 1;
    }
    const int plugin_count = plugin_registry_count(g_service.plugins);
    qevfs_log(_subsystem, "main", QEVFS_LOG_INFO, "Backend ready with %d plugin(s).", plugin_count);

    std::string name = ipc_service_name();
    fprintf(stderr, "QEVFS Backend listener starting\n");
    fprintf(stderr, "Plugins loaded: %d\n", plugin_count);
    fprintf(stderr, "Listening on Mach service: %s\n", name.c_str());
    fprintf(stderr, "PID: %d — Keep this terminal open!\n\n", int(getpid()));

    qevfs_log(_subsystem, "main", QEVFS_LOG_INFO, "Creating Mach service listener for %s.",
              name.c_str());
    std::string path;
    if (int rc = ipc_socket_path(name, &path)) {
        qevfs_log(_subsystem, "main", QEVFS_LOG_ERROR, "No socket path for service %s: %s",
                  name.c_str(), strerror(rc));
        return 1;
    }
    ipc_server_handlers handlers;
    handlers.on_peer_accepted = [](ipc_peer &peer) {
        connected_peers++;
        fprintf(stderr, "[+] New client connected\n");
        backend_connection_handler(peer);
    };
    handlers.on_message = [](ipc_peer &peer, ipc_request &request) {
        _handle_message(request, peer);
    };
    handlers.on_peer_gone = _peer_gone;
    std::unique_ptr<ipc_server> server;
    if (int rc = ipc_server::open(path, std::move(handlers), &server)) {
        fprintf(stderr, "[!] Listener error: %s\n", strerror(rc));
        qevfs_log(_subsystem, "main", QEVFS_LOG_ERROR, "Listener error: %s (%s)", strerror(rc),
                  path.c_str());
        return 1;
    }
    qevfs_log(_subsystem, "main", QEVFS_LOG_INFO, "Backend listening on Mach service %s. (pid=%d)",
              name.c_str(), int(getpid()));
    // run returns only when the listener fails; a 0 result is reported as EIO.
    int rc = server->run();
    // A listener that can no longer accept leaves the service deaf: end the
    // process so the service manager starts a fresh one.
    fprintf(stderr, "[!] Listener error: %s\n", strerror(rc ? rc : EIO));
    qevfs_log(_subsystem, "main", QEVFS_LOG_ERROR, "Listener error: %s", strerror(rc ? rc : EIO));
    _exit(1);
}
