// The service's protocol: every method a client may send, decoded from its
// request dictionary, run against the handle table and the volume's plugin,
// and answered with a reply dictionary.
//
// A reply holds int64 "status" 0 and the method's results, or int64
// "error_code" (an errno value of the host) and string "error_message".
// Requests run on the sending peer's thread: one peer's requests one after
// another, different peers' at the same time. Volume open and close and the
// detach of a dead peer run under the volume-lifecycle lock (daemon.h).
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "handle_table.h"
#include "ipc/ipc_message.h"
#include "ipc/ipc_server.h"
#include "plugin_registry.h"

// The service-wide objects, made once at start-up and never freed.
struct backend_service {
    handle_table *handles = nullptr;
    plugin_registry *plugins = nullptr;
};

// Who sent a request.
struct backend_peer {
    backend_peer_id id = 0;  // never 0 for a real peer
    pid_t pid = -1;
    // The peer's connection, when it has one: a format is not started for a
    // peer that hung up before the device answered, and a volume whose open
    // completes after the peer hung up is closed again instead of kept for
    // nobody.
    const ipc_peer *connection = nullptr;
};

// Makes the handle table and the plugin registry and registers the plugins
// that are built ("passthrough"), with the start-up log lines. 0, or 1 after
// the failure's log line.
int backend_service_create(backend_service *out);

// Runs one request. True when *reply holds the answer to send; false when
// nothing is to be sent: a message without "method", or one that wants no
// reply (which is dropped unless its method is "initiator_save_state", carried
// out all the same). A key the method reads that is absent reads as empty (0
// for a number); one present with another type than the method's refuses the
// request with EINVAL before anything is done. A descriptor that came with
// the message is used only by "open_volume" ("image_fd"); the request keeps
// ownership of every other one and closes it with the message.
bool backend_handle_message(backend_service *service, ipc_request &request,
                            const backend_peer &peer, ipc_dict *reply);

// A peer has gone: its volumes stay open without an owner (until a live peer
// uses one by its handle and so owns it) and the files it opened are closed.
// An open of a source that such a volume holds closes it first, unless a peer
// still holds a file of it (then EBUSY). Takes the volume-lifecycle lock; the
// number of volumes detached.
int backend_peer_gone(backend_service *service, backend_peer_id peer);

// Requests handled since the process started (every method, every peer).
uint64_t backend_requests_handled();

// Discovery's fixed parameters.
inline constexpr uint32_t BACKEND_DISCOVERY_TIMEOUT_MS = 10000;
inline constexpr size_t BACKEND_DISCOVERY_MAX_TARGETS = 64;
// Largest read answered at once, and the batch of "enum_dir".
inline constexpr int64_t BACKEND_READ_MAX = 65536;
inline constexpr int32_t BACKEND_ENUMERATE_BATCH = 128;
// A request file may hold at most this many bytes.
inline constexpr size_t BACKEND_REQUEST_FILE_MAX = 16382;
