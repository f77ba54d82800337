// A duduzez volume opened and closed again through the service's socket, as
// the application formats one (with "format" in its configuration).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "ipc/ipc_client.h"

namespace qevfs_test {

// Opens the duduzez volume of `config` through the service at `socket` and
// closes it, each request bounded by `timeout`. 0 or the first error: the
// connection's, or the service's code with its text in *message.
inline int open_and_close_duduzez(const std::string &socket, const std::string &config,
                                  std::chrono::seconds timeout, std::string *message) {
    std::unique_ptr<ipc_client> client;
    if (int e = ipc_client::connect(socket, &client)) {
        return e;
    }
    ipc_dict open, reply;
    open.set_string("method", "open_volume");
    open.set_string("plugin_name", "duduzez");
    open.set_string("config", config);
    if (int e = client->request(open, timeout, &reply)) {
        return e;
    }
    *message = std::string(reply.get_string_or("error_message", ""));
    if (int e = static_cast<int>(reply.get_int64("error_code"))) {
        return e;
    }
    ipc_dict close, closed;
    close.set_string("method", "close_volume");
    close.set_uint64("volume_handle", reply.get_uint64("volume_handle"));
    if (int e = client->request(close, timeout, &closed)) {
        return e;
    }
    *message = std::string(closed.get_string_or("error_message", ""));
    return static_cast<int>(closed.get_int64("error_code"));
}

}  // namespace qevfs_test
