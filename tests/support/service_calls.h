// Requests of the service's volume methods, driven through any way of
// reaching the service (its dispatcher in-process or its socket).
#pragma once

#include <cstdint>
#include <functional>

#include "ipc/ipc_message.h"

namespace qevfs_test {

// Sends a request and answers its reply.
using service_call = std::function<ipc_dict(ipc_dict)>;

// A request of method `name` on the volume `volume`.
inline ipc_dict volume_method(uint64_t volume, const char *name) {
    ipc_dict m;
    m.set_string("method", name);
    m.set_uint64("volume_handle", volume);
    return m;
}

// Whether a reply reports success.
inline bool reply_ok(const ipc_dict &reply) {
    return reply.contains("status") && !reply.contains("error_code");
}

}  // namespace qevfs_test
