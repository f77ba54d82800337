// The service front: start-up, the listener and its peers.
//
// backend_main builds the service-wide objects, opens the listener on the
// service's socket (ipc_endpoint.h) and serves peers until a fatal listener
// error. Each peer's messages go to the dispatcher on the peer's own thread;
// when a peer goes away its volumes are detached under the volume-lifecycle
// lock.
#pragma once

#include "ipc/ipc_server.h"

// Serialises volume open, volume close and the detach of a dead peer. Taken
// before the handle table's mutex and any plugin lock.
void backend_volume_lifecycle_lock();
void backend_volume_lifecycle_unlock();

// Handles one accepted peer: logs it. Runs on the peer's thread.
void backend_connection_handler(ipc_peer &peer);

// The program's body: 1 when start-up fails or the listener fails for good
// (so the service manager starts a fresh process); it does not return otherwise.
int backend_main();
