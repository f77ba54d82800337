// A scripted stand-in for the per-user service, on the real IPC layer: it
// listens on a socket, records every message, keeps the initiator document
// like the service does, and answers each method by a handler the test
// scripts. Handlers run on the peer's thread (one client's messages one at a
// time, as the service serves them), so a handler that sleeps delays that
// client's later requests too.
#pragma once

#include "ipc/ipc_server.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qevfs_test {

class StubBackend {
  public:
    // Fills `reply`; return false to send no answer at all.
    using Handler = std::function<bool(const ipc_dict &request, ipc_dict *reply)>;

    explicit StubBackend(const std::string &socket_path);
    ~StubBackend();
    StubBackend(const StubBackend &) = delete;
    StubBackend &operator=(const StubBackend &) = delete;

    // Scripts `method` (replacing the built-in answer).
    void on(const std::string &method, Handler handler);

    // The built-in state methods: "initiator_get_state" answers the stored
    // document and the active ids; "initiator_save_state" stores the
    // document; "initiator_adopt_active_target" answers `adopt_error` (ENOENT
    // unless set; 0 adopts: the id joins the active ids). Other methods are
    // answered EIO with the method's name.
    void set_document(const std::string &document);
    std::string document() const;
    void set_active_ids(const std::vector<std::string> &ids);
    void set_adopt_error(int error);

    // Messages received so far with this method, oldest first.
    std::vector<std::shared_ptr<const ipc_dict>> received(const std::string &method) const;
    size_t count(const std::string &method) const { return received(method).size(); }

    // Closes the listener and every peer (the service went away).
    void stop();
    const std::string &socket_path() const { return socket_path_; }

  private:
    void _handle(ipc_peer &peer, ipc_request &request);

    std::string socket_path_;
    std::unique_ptr<ipc_server> server_;
    mutable std::mutex mutex_;
    std::map<std::string, Handler> handlers_;                                   // guarded
    std::vector<std::pair<std::string, std::shared_ptr<const ipc_dict>>> log_;  // guarded
    std::string document_;                                                      // guarded
    std::vector<std::string> active_ids_;                                       // guarded
    int adopt_error_;                                                           // guarded
};

}  // namespace qevfs_test
