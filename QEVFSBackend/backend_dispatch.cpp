/*
 * Turns each IPC request of the backend service into calls on its handle table, plugin registry,
 * iSCSI session code or state stores, and fills the reply dictionary. backend_handle_message finds
 * the handler by the "method" string in kMethods and refuses any listed key sent with the wrong
 * type. It then runs the handler with a context bundling the service, request, message, asking
 * peer and reply. Handlers answer with "status" 0 plus results, or with "error_code" and
 * "error_message". Opening and closing volumes, and detaching a departed peer's volumes, run under
 * the volume-lifecycle lock. Per-volume requests pass through use_volume, which may give a volume
 * left by its client to the asking peer.
 */
#include "backend_dispatch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "block_device.h"
#include "daemon.h"
#include "iscsi/iscsi_discovery.h"
#include "iscsi/iscsi_session.h"
#include "json/qevfs_json.h"
#include "log/qevfs_log.h"
#include "plugins/duduzez_plugin.h"
#include "plugins/passthrough_plugin.h"
#include "protection_policy.h"
#include "state_files.h"

namespace {

constexpr const char *kSubsystem = "local.qevfs.backend";

// Counted once for each message that names a method and passes the reply check. Relaxed ordering
// suffices, since only log lines and backend_requests_handled read it.
std::atomic<uint64_t> requests_handled{0};

// What the service has done so far, each time a volume goes: for anyone
// weighing what the operations on it cost.
void log_counters() {
    // Called after a successful close_volume and after a departed peer had volumes detached.
    const qevfs_medium_counters medium = qevfs_medium_counters_now();
    qevfs_log(kSubsystem, "dispatch", QEVFS_LOG_INFO,
              "Counters: service requests=%llu medium reads=%llu medium writes=%llu",
              static_cast<unsigned long long>(requests_handled.load(std::memory_order_relaxed)),
              static_cast<unsigned long long>(medium.reads),
              static_cast<unsigned long long>(medium.writes));
}
// A request_path of 1024 bytes or more is refused by config_string with ENAMETOOLONG.
constexpr size_t kRequestPathMax = 1024;
// A configuration that comes with an image descriptor must be shorter than this before the
// "image_fd" key is appended.
constexpr size_t kImageConfigMax = 8160;

// Built for one message and valid only while its handler runs. `reply` is the scratch dictionary
// when the client wants no answer.
struct context {
    backend_service *service;
    ipc_request &request;
    const ipc_dict &message;
    const backend_peer &peer;
    ipc_dict &reply;
};

// Without a message, the error text is strerror's text for `code`.
void reply_error(ipc_dict &reply, int code, const char *message = nullptr) {
    reply.set_int64("error_code", code);
    reply.set_string("error_message", message != nullptr ? message : strerror(code));
}

void reply_ok(ipc_dict &reply) {
    reply.set_int64("status", 0);
}

ipc_dict attrs_to_ipc(const item_attrs &attrs) {
    ipc_dict out;
    out.set_int64("entry_type", attrs.entry_type);
    out.set_int64("mode", attrs.mode);
    out.set_int64("link_count", attrs.link_count);
    out.set_int64("uid", attrs.uid);
    out.set_int64("gid", attrs.gid);
    out.set_int64("flags", attrs.flags);
    out.set_uint64("size", attrs.size);
    out.set_uint64("alloc_size", attrs.alloc_size);
    out.set_uint64("file_id", attrs.file_id);
    out.set_uint64("parent_id", attrs.parent_id);
    out.set_int64("access_sec", attrs.access_sec);
    out.set_int64("access_nsec", attrs.access_nsec);
    out.set_int64("modify_sec", attrs.modify_sec);
    out.set_int64("modify_nsec", attrs.modify_nsec);
    out.set_int64("change_sec", attrs.change_sec);
    out.set_int64("change_nsec", attrs.change_nsec);
    out.set_int64("birth_sec", attrs.birth_sec);
    out.set_int64("birth_nsec", attrs.birth_nsec);
    return out;
}

// Keeps the low 32 bits: −1 becomes 0xffffffff, and 0x100000005 becomes 5.
uint32_t low32(int64_t value) {
    return static_cast<uint32_t>(static_cast<uint64_t>(value) & 0xffffffffu);
}

// Each field goes through the dictionary getters, so a key that is absent or of another type reads
// as the getter's absent value. The 32-bit fields are cut with low32.
item_attrs attrs_from_ipc(const ipc_dict &in) {
    item_attrs attrs{};
    attrs.entry_type = low32(in.get_int64("entry_type"));
    attrs.mode = low32(in.get_int64("mode"));
    attrs.link_count = low32(in.get_int64("link_count"));
    attrs.uid = low32(in.get_int64("uid"));
    attrs.gid = low32(in.get_int64("gid"));
    attrs.flags = low32(in.get_int64("flags"));
    attrs.size = in.get_uint64("size");
    attrs.alloc_size = in.get_uint64("alloc_size");
    attrs.file_id = in.get_uint64("file_id");
    attrs.parent_id = in.get_uint64("parent_id");
    attrs.access_sec = in.get_int64("access_sec");
    attrs.access_nsec = in.get_int64("access_nsec");
    attrs.modify_sec = in.get_int64("modify_sec");
    attrs.modify_nsec = in.get_int64("modify_nsec");
    attrs.change_sec = in.get_int64("change_sec");
    attrs.change_nsec = in.get_int64("change_nsec");
    attrs.birth_sec = in.get_int64("birth_sec");
    attrs.birth_nsec = in.get_int64("birth_nsec");
    return attrs;
}

// A time to set: "<prefix>_sec"/"<prefix>_nsec" of the request, else of its
// "attrs" dictionary, else the attrs' own time fields.
void take_time(const ipc_dict &message, const ipc_dict &attrs, const char *prefix, int64_t *sec,
               int64_t *nsec) {
    // The request is searched before its "attrs" dictionary, and only an int64 seconds value
    // counts. Nanoseconds are read from the same source that supplied the seconds. When neither
    // source has the seconds key, *sec and *nsec keep the values already copied from attrs.
    const std::string sec_key = std::string(prefix) + "_sec";
    const std::string nsec_key = std::string(prefix) + "_nsec";
    for (const ipc_dict *source : {&message, &attrs}) {
        const ipc_value *value = source->find(sec_key);
        if (value != nullptr && value->type() == ipc_type::int64) {
            *sec = value->as_int64();
            *nsec = source->get_int64(nsec_key);
            return;
        }
    }
}

// ---- configuration text ----

// The configuration as a JSON object; an empty object when it is none (then
// every key reads as absent and the plugin judges the text). EINVAL for a text
// nested deeper than any configuration is: no one gets to walk it.
int parse_config(const std::string &text, nlohmann::json *out) {
    // The depth check runs before parsing, so a deeply nested text is refused without being
    // parsed.
    if (qevfs_json_check_depth(text) != 0) {
        return EINVAL;
    }
    // A parse failure or a value that is not an object is not reported; it becomes an empty
    // object.
    if (qevfs_json_parse(text, out) != 0 || !out->is_object()) {
        *out = nlohmann::json::object();
    }
    return 0;
}

// A string key of the configuration: 0 with the value; ENOENT when absent;
// EINVAL when not a string; ENAMETOOLONG when it needs `capacity` bytes or
// more.
int config_string(const nlohmann::json &config, const char *key, size_t capacity,
                  std::string *out) {
    const auto found = config.find(key);
    if (found == config.end()) {
        return ENOENT;
    }
    if (!found->is_string()) {
        return EINVAL;
    }
    *out = found->get<std::string>();
    // The value is stored in *out before this check and the length check, so on EINVAL or
    // ENAMETOOLONG the caller's string already holds it. An embedded NUL is refused because the
    // value goes on as a C string.
    if (out->find('\0') != std::string::npos) {
        return EINVAL;
    }
    // With capacity 64, a 63-byte value returns 0 and a 64-byte value returns ENAMETOOLONG.
    return out->size() >= capacity ? ENAMETOOLONG : 0;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool request_path_allowed(const std::string &path) {
    // rfind at position 0 tests for the prefix. Any ".." anywhere in the path refuses it, even
    // inside a name.
    if (path.rfind("/tmp/qevfs-", 0) != 0 || path.find("..") != std::string::npos) {
        return false;
    }
    // For example, "/tmp/qevfs-a/b.qevfs-iscsi/request.json" passes these checks, while
    // "/tmp/qevfs-a/request.json" does not.
    return ends_with(path, ".qevfs-iscsi/request.json") ||
           ends_with(path, ".qevfs-image/request.json") || ends_with(path, ".qevfs-iscsi");
}

// Opens the folder holding a request file, one component at a time from /tmp,
// so that no link anywhere on the way is followed. /tmp itself may be shared
// when it is sticky (no one may then replace what another user put there);
// every folder below it must be this user's, and neither group nor others may
// write it, or someone else could swap the request under the service.
int open_request_folder(const std::string &path, std::string *name, ipc_fd *out) {
    constexpr std::string_view kBase = "/tmp/";
    ipc_fd folder(open("/tmp", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        return errno;
    }
    struct stat st {};
    if (fstat(folder.get(), &st) != 0) {
        return errno;
    }
    // /tmp writable by others is accepted only when its sticky bit is set.
    if ((st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0) {
        return EACCES;
    }
    // The caller has already checked that the path starts with "/tmp/qevfs-", so the text after
    // "/tmp/" is the relative path to walk.
    std::string_view rest = std::string_view(path).substr(kBase.size());
    // Each part before a '/' is a folder opened relative to the one before it; the text after the
    // last '/' is the file name. "/tmp/qevfs-a/b.qevfs-iscsi/request.json" opens "qevfs-a", then
    // "b.qevfs-iscsi", and leaves "request.json".
    for (size_t slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
        const std::string part(rest.substr(0, slash));
        rest.remove_prefix(slash + 1);
        // An empty part (from a doubled slash) or "." is refused rather than skipped.
        if (part.empty() || part == ".") {
            return EACCES;
        }
        const int fd =
            openat(folder.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            // A link in the way (ELOOP, or ENOTDIR with O_DIRECTORY) is a refusal.
            return errno == ELOOP || errno == ENOTDIR ? EACCES : errno;
        }
        // The folder just checked becomes the base for the next component.
        folder.reset(fd);
        if (fstat(folder.get(), &st) != 0) {
            return errno;
        }
        // Owned by the effective user and writable by neither group nor others; otherwise EACCES.
        if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            return EACCES;
        }
    }
    // A path ending in '/' leaves no file name and is refused.
    if (rest.empty()) {
        return EACCES;
    }
    *name = std::string(rest);
    *out = std::move(folder);
    return 0;
}

// Reads a volume request file: a regular file of this user that neither group
// nor others may write, in folders no one else controls (open_request_folder),
// the last component not a link, at most BACKEND_REQUEST_FILE_MAX bytes. The
// file steers the service (which image to open, whether to format it), so a
// file others could have written is refused with one log line.
int read_request_file(const std::string &path, std::string *out) {
    std::string name;
    ipc_fd folder;
    if (const int error = open_request_folder(path, &name, &folder); error != 0) {
        if (error == EACCES) {
            qevfs_log(kSubsystem, "dispatch", QEVFS_LOG_ERROR,
                      "Refused request file %s: a folder on its way is a link, not this user's, "
                      "or writable by others",
                      path.c_str());
        }
        return error;
    }
    // O_NONBLOCK stops the open from waiting on a FIFO or device before the regular-file check can
    // refuse it. O_NOFOLLOW refuses a link as the last component.
    const int fd =
        openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return errno;
    }
    ipc_fd file(fd);
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return errno;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        qevfs_log(kSubsystem, "dispatch", QEVFS_LOG_ERROR,
                  "Refused request file %s: not a regular file of this user that only it may "
                  "write",
                  path.c_str());
        return EACCES;
    }
    std::string text;
    char buffer[4096];
    // EINTR retries the read and EOF ends the loop. The size is checked after each chunk of up to
    // 4096 bytes, so an oversized file gives EFBIG after reading at most one chunk past
    // BACKEND_REQUEST_FILE_MAX.
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof(buffer));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (got == 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(got));
        if (text.size() > BACKEND_REQUEST_FILE_MAX) {
            return EFBIG;
        }
    }
    *out = std::move(text);
    return 0;
}

// A fixed sentence for known open failures, or nullptr so the caller falls back to strerror. The
// duduzez EBADMSG case comes first, then the no-repository code for any plugin. The iSCSI cases
// apply only when the configuration's block_type is "iscsi".
const char *open_failure_message(const backend_plugin *plugin, int error, bool iscsi) {
    const bool duduzez = std::strcmp(plugin->name, "duduzez") == 0;
    if (duduzez && error == EBADMSG) {
        return "The iSCSI LUN does not contain a valid DodaraRU signature; enable 'Format as a "
               "new DodaraRU repository' only if this LUN may be erased";
    }
    if (error == BACKEND_ERROR_NO_REPOSITORY) {
        return "DodaraRU volume is unformatted or has no valid persistent metadata; format it "
               "before opening (use format mode only for a new or intentionally erased volume)";
    }
    if (iscsi) {
        switch (error) {
            case ENOTSUP:
                return "The current iSCSI path does not support legacy whole-repository "
                       "encryption; format the LUN as plain DodaraRU or use a dedicated iSCSI "
                       "encryption mode";
            case EACCES:
                return "iSCSI login rejected; verify Target IQN, Initiator name, target ACL, and "
                       "CHAP credentials";
            case ETIMEDOUT:
                return "iSCSI target did not respond before the connection timeout";
            case EPROTO:
                return "iSCSI or DuduzEZ validation failed while opening the volume; the target "
                       "response was not necessarily malformed";
            default:
                break;
        }
    }
    return nullptr;
}

// ---- methods ----

void dispatch_discover_targets(context &c) {
    const std::string *address = c.message.get_string("target_address");
    const std::string *initiator = c.message.get_string("initiator_name");
    // Only the low 16 bits are kept: 65537 becomes 1, and 65536 becomes 0, which is refused.
    const uint16_t port = static_cast<uint16_t>(c.message.get_uint64("target_port") & 0xffff);
    in_addr parsed{};
    // Only an IPv4 dotted address parses; host names and IPv6 addresses are invalid parameters.
    if (address == nullptr || initiator == nullptr || port == 0 ||
        inet_pton(AF_INET, address->c_str(), &parsed) != 1) {
        reply_error(c.reply, EINVAL, "invalid discovery parameters");
        return;
    }
    const std::string *chap_user = c.message.get_string("chap_username");
    const std::string *chap_secret = c.message.get_string("chap_secret");
    qevfs_iscsi_session session{};
    qevfs_iscsi_session_init(&session);
    qevfs_iscsi_session_config config{};
    config.initiator_name = initiator->c_str();
    // No target is named, since the session only lists what the portal offers. Absent CHAP keys
    // pass as null.
    config.target_name = nullptr;
    config.chap_username = chap_user != nullptr ? chap_user->c_str() : nullptr;
    config.chap_secret = chap_secret != nullptr ? chap_secret->c_str() : nullptr;
    config.target_address = parsed.s_addr;
    // s_addr from inet_pton is already in network byte order; the port is converted here.
    config.target_port = htons(port);
    config.timeout_ms = BACKEND_DISCOVERY_TIMEOUT_MS;
    config.max_receive_data_segment_length = 262144;
    config.session_type = 0;
    // Preallocated to BACKEND_DISCOVERY_MAX_TARGETS records; the discovery call receives that
    // capacity and reports the count filled.
    std::vector<qevfs_iscsi_discovered_target> records(BACKEND_DISCOVERY_MAX_TARGETS);
    size_t count = 0;
    // Connect, log in and discover run in turn, each only when the step before returned 0; the
    // first error is kept.
    int error = qevfs_iscsi_session_connect(&session, &config);
    if (error == 0) {
        error = qevfs_iscsi_session_login(&session, &config);
    }
    if (error == 0) {
        error =
            qevfs_iscsi_discover_targets(&session, &config, records.data(), records.size(), &count);
    }
    // The session is closed on every path, after a logout when its state calls for one. Any reply
    // is sent only once the session is closed.
    if (session.state == 1) {
        qevfs_iscsi_session_logout(&session);
    }
    qevfs_iscsi_session_close(&session);
    if (error != 0) {
        reply_error(c.reply, error);
        return;
    }
    ipc_array targets;
    for (size_t i = 0; i < count; ++i) {
        ipc_dict target;
        target.set_string("target_name", records[i].target_name);
        target.set_string("target_address", records[i].target_address);
        targets.append_dict(std::move(target));
    }
    reply_ok(c.reply);
    c.reply.set_array("targets", std::move(targets));
}

void dispatch_initiator_get_state(context &c) {
    // The initiator state is loaded into a buffer of STATE_DOCUMENT_CAPACITY bytes. A load error
    // is replied before any handle-table query.
    std::vector<char> buffer(STATE_DOCUMENT_CAPACITY);
    if (const int error = qevfs_initiator_state_load(buffer.data(), buffer.size()); error != 0) {
        reply_error(c.reply, error);
        return;
    }
    // One fixed-size id buffer per volume slot; the returned count says how many were filled.
    std::vector<char[HANDLE_TABLE_TARGET_ID_SIZE]> ids(HANDLE_TABLE_VOLUMES);
    const int count = handle_table_copy_active_management_target_ids(
        c.service->handles, ids.data(), static_cast<int>(HANDLE_TABLE_VOLUMES));
    ipc_array active;
    for (int i = 0; i < count; ++i) {
        active.append_string(ids[i]);
    }
    // The volumes among them whose client has gone (a killed module): the
    // application closes them by handle when it logs their target off, as
    // nobody else will.
    std::vector<handle_table_detached_volume> detached(HANDLE_TABLE_VOLUMES);
    const int detached_count = handle_table_copy_detached_volumes(
        c.service->handles, detached.data(), static_cast<int>(HANDLE_TABLE_VOLUMES));
    ipc_array detached_volumes;
    for (int i = 0; i < detached_count; ++i) {
        ipc_dict volume;
        volume.set_string("management_target_id", detached[i].management_target_id);
        volume.set_uint64("volume_handle", detached[i].handle);
        detached_volumes.append_dict(std::move(volume));
    }
    reply_ok(c.reply);
    c.reply.set_string("initiator_state", buffer.data());
    c.reply.set_array("active_target_ids", std::move(active));
    c.reply.set_array("detached_volumes", std::move(detached_volumes));
}

// The three stores that take a whole document.
void save_document(context &c, const char *key, const char *missing, int (*save)(const char *)) {
    // An absent document replies EINVAL with the caller's `missing` sentence. A store failure
    // replies its errno with the strerror text.
    const std::string *text = c.message.get_string(key);
    if (text == nullptr) {
        reply_error(c.reply, EINVAL, missing);
        return;
    }
    if (const int error = save(text->c_str()); error != 0) {
        reply_error(c.reply, error);
        return;
    }
    reply_ok(c.reply);
}

// The store writes into a buffer of `capacity` bytes, and the reply carries that text under `key`.
void load_document(context &c, const char *key, size_t capacity, int (*load)(char *, size_t)) {
    std::vector<char> buffer(capacity);
    if (const int error = load(buffer.data(), buffer.size()); error != 0) {
        reply_error(c.reply, error);
        return;
    }
    reply_ok(c.reply);
    c.reply.set_string(key, buffer.data());
}

void dispatch_initiator_save_state(context &c) {
    // Without an expected document the save is unconditional.
    const std::string *expected = c.message.get_string("expected_initiator_state");
    if (expected == nullptr) {
        save_document(c, "initiator_state", "missing initiator state", qevfs_initiator_state_save);
        return;
    }
    // A save on the condition that the stored document is still the one the
    // writer read: two windows of the user must not undo each other's changes.
    const std::string *text = c.message.get_string("initiator_state");
    if (text == nullptr) {
        reply_error(c.reply, EINVAL, "missing initiator state");
        return;
    }
    std::string stored;
    // The replacement happens only when the stored document equals `expected`. On ESTALE the reply
    // also carries the current document, so the writer can merge its change and try again.
    if (const int error = qevfs_initiator_state_replace(expected->c_str(), text->c_str(), &stored);
        error != 0) {
        reply_error(c.reply, error);
        if (error == ESTALE) {
            c.reply.set_string("initiator_state", stored);
        }
        return;
    }
    reply_ok(c.reply);
}

void dispatch_initiator_adopt_active_target(context &c) {
    const std::string *id = c.message.get_string("management_target_id");
    // A missing id is passed as null; the handle table decides what that means.
    const int error = handle_table_adopt_single_unmanaged_target_id(
        c.service->handles, id != nullptr ? id->c_str() : nullptr);
    if (error != 0) {
        reply_error(c.reply, error);
        return;
    }
    reply_ok(c.reply);
}

// The policy and repository-state methods only bind a key, a capacity and a store to the shared
// load and save helpers.
void dispatch_protection_policy_get(context &c) {
    load_document(c, "protection_policy", PROTECTION_POLICY_CAPACITY, qevfs_protection_policy_load);
}

void dispatch_protection_policy_save(context &c) {
    save_document(c, "protection_policy", "missing protection policy",
                  qevfs_protection_policy_save);
}

void dispatch_repository_state_get(context &c) {
    load_document(c, "repository_state", STATE_DOCUMENT_CAPACITY, qevfs_repository_state_load);
}

void dispatch_repository_state_save(context &c) {
    save_document(c, "repository_state", "missing repository state", qevfs_repository_state_save);
}

// An open refused because its source is held already: when the holder is a
// volume whose peer has gone (a killed module) and on which no peer holds a
// file, nobody can reach it any more. It is closed, so its shut-down writes
// land, and true says the open may be tried again. Runs under the
// volume-lifecycle lock.
bool close_abandoned_holder(context &c, const backend_plugin *plugin, const std::string &config) {
    // Plugin identity is compared by pointer with what duduzez_plugin_create returns, the same
    // value backend_service_create registers.
    if (plugin != duduzez_plugin_create()) {
        return false;  // the only plugin that holds its sources
    }
    std::string source;
    // The source the new configuration would open; if it cannot be read, no holder is looked for.
    if (duduzez_plugin_config_source(config.c_str(), &source) != 0) {
        return false;
    }
    uint64_t handles[HANDLE_TABLE_VOLUMES];
    const int count = handle_table_list_abandoned_volumes(c.service->handles, plugin, handles,
                                                          HANDLE_TABLE_VOLUMES);
    // Only the first abandoned volume with the same source is closed, and the open is then retried
    // once by the caller.
    for (int i = 0; i < count; ++i) {
        handle_volume_ref held;
        if (!handle_table_get_volume(c.service->handles, handles[i], &held) ||
            duduzez_plugin_volume_source(held.volume()) != source) {
            continue;
        }
        held.release();
        int result = 0;
        // `result` is the plugin's close outcome. It is logged, and true is returned even when it
        // is non-zero.
        if (handle_table_close_abandoned_volume(c.service->handles, handles[i], &result) != 0) {
            return false;  // a peer took a file of it meanwhile
        }
        qevfs_log(kSubsystem, "dispatch", QEVFS_LOG_INFO,
                  "Closed abandoned volume handle=%llu holding the source of peer_pid=%d: %d",
                  static_cast<unsigned long long>(handles[i]), static_cast<int>(c.peer.pid),
                  result);
        return true;
    }
    return false;
}

// The client check an open gets: whether the peer that asked is still
// connected, and whether the open gave up because it was not.
struct open_client {
    // The asking peer; its connection is checked each time the plugin calls back.
    const backend_peer *peer;
    // Set by open_client_present when it gives up, so the dispatcher can tell a client refusal
    // from a plugin error.
    bool refused;
};

// Called by the plugin during the open. It returns ECONNRESET and sets `refused` once the peer's
// connection has hung up; a peer with no connection object counts as present.
int open_client_present(void *context) {
    auto *client = static_cast<open_client *>(context);
    if (client->peer->connection != nullptr && client->peer->connection->hung_up()) {
        client->refused = true;
        return ECONNRESET;
    }
    return 0;
}

// The plugin's open for the client's peer, with the client check where the
// plugin takes one.
int open_for_peer(const backend_plugin *plugin, const std::string &config, open_client *client,
                  void **volume) {
    // The client-aware open is preferred, then the plain open; a plugin with neither answers
    // ENOTSUP.
    if (plugin->volume_open_for_client != nullptr) {
        const backend_client_check check{open_client_present, client};
        return plugin->volume_open_for_client(config.c_str(), &check, volume);
    }
    return plugin->volume_open != nullptr ? plugin->volume_open(config.c_str(), volume) : ENOTSUP;
}

void dispatch_open_volume(context &c) {
    // The service's own descriptor, only when one really came with the
    // message; closed on every path (ipc_fd), after the plugin took its copy.
    ipc_fd image;
    // The descriptor is taken only when the key holds an fd value; the key table already refuses
    // "image_fd" of any other type.
    if (const ipc_value *value = c.request.message.find("image_fd");
        value != nullptr && value->type() == ipc_type::fd) {
        image = c.request.message.take_fd("image_fd");
    }
    const std::string *plugin_name = c.message.get_string("plugin_name");
    const std::string *given_config = c.message.get_string("config");
    if (plugin_name == nullptr || given_config == nullptr) {
        // A missing plugin name or config is answered with EDEADLK.
        reply_error(c.reply, EDEADLK, "missing plugin_name or config");
        return;
    }
    // A copy, because a request file may replace it and an "image_fd" key may be appended.
    std::string config = *given_config;
    nlohmann::json document;
    if (parse_config(config, &document) != 0) {
        reply_error(c.reply, EINVAL, "configuration nested too deeply");
        return;
    }

    std::string request_path;
    // An absent request_path (ENOENT) keeps the given configuration. A path that is too long, not
    // a string, holds a NUL, fails the allow-list (EACCES) or cannot be read is answered with the
    // same sentence and its errno.
    int error = config_string(document, "request_path", kRequestPathMax, &request_path);
    if (error != ENOENT) {
        if (error == 0 && !request_path_allowed(request_path)) {
            error = EACCES;
        }
        if (error == 0) {
            error = read_request_file(request_path, &config);
        }
        if (error != 0) {
            reply_error(c.reply, error, "could not read iSCSI request file");
            return;
        }
        // The file replaces the configuration whole.
        if (parse_config(config, &document) != 0) {
            reply_error(c.reply, EINVAL, "request file nested too deeply");
            return;
        }
    }

    // Labels for the log lines only, "-" when absent. Their config_string results are ignored.
    std::string request_id = "-";
    std::string request_phase = "-";
    config_string(document, "request_id", 64, &request_id);
    config_string(document, "request_phase", 32, &request_phase);
    const auto format = document.find("format");
    // Only a JSON boolean true sets formatting; the string "true" does not.
    const bool formatting = format != document.end() && format->is_boolean() && format->get<bool>();
    std::string block_type;
    const bool iscsi =
        config_string(document, "block_type", 32, &block_type) == 0 && block_type == "iscsi";
    qevfs_log(kSubsystem, "dispatch", QEVFS_LOG_INFO, "Resolved volume request: format=%s iscsi=%s",
              formatting ? "true" : "false", iscsi ? "true" : "false");

    std::string management_target_id;
    // Optional: absent leaves an empty id; a value of 64 or more bytes, not a string, or holding a
    // NUL refuses the request.
    error = config_string(document, "management_target_id", HANDLE_TABLE_TARGET_ID_SIZE,
                          &management_target_id);
    if (error != 0 && error != ENOENT) {
        reply_error(c.reply, error, "invalid management target ID");
        return;
    }

    const backend_plugin *plugin = plugin_registry_find(c.service->plugins, plugin_name->c_str());
    if (plugin == nullptr) {
        reply_error(c.reply, ENOENT, plugin_name->c_str());
        return;
    }
    qevfs_log(kSubsystem, "dispatch", QEVFS_LOG_INFO,
              "Opening %s volume request_id=%s phase=%s peer_pid=%d", plugin->name,
              request_id.c_str(), request_phase.c_str(), static_cast<int>(c.peer.pid));

    // A descriptor number is the service's to give: text from a client that
    // names one could make a plugin use any descriptor of the service.
    if (config.find("\"image_fd\"") != std::string::npos) {
        // Scans the raw text, so a client-written "image_fd" anywhere is refused whether or not a
        // descriptor came with the message.
        reply_error(c.reply, EDEADLK, "invalid image config");
        return;
    }
    if (image) {
        // The text must be an object ending in '}'. For "{}" the brace is dropped, the last
        // non-space character is '{', and no comma is added, giving {"image_fd":7}. For {"a":1}
        // the result is {"a":1,"image_fd":7}.
        if (config.size() < 2 || config.back() != '}' || config.size() >= kImageConfigMax) {
            reply_error(c.reply, EDEADLK, "invalid image config");
            return;
        }
        config.pop_back();
        const size_t last = config.find_last_not_of(" \t\r\n");
        const bool empty_object = last != std::string::npos && config[last] == '{';
        config += (empty_object ? "" : ",");
        config += "\"image_fd\":" + std::to_string(image.get()) + "}";
        // The appended key can grow the text past its earlier limit, so the final length is
        // checked again.
        if (config.size() >= 8192) {
            reply_error(c.reply, EDEADLK, "image config too long");
            return;
        }
    }

    // Held across the open, a possible retry and registration. Each branch below unlocks before it
    // replies.
    backend_volume_lifecycle_lock();
    void *volume = nullptr;
    open_client client{&c.peer, false};
    error = open_for_peer(plugin, config, &client, &volume);
    // EBUSY gets one retry, and only after an abandoned volume holding the same source was closed.
    if (error == EBUSY && close_abandoned_holder(c, plugin, config)) {
        error = open_for_peer(plugin, config, &client, &volume);
    }
    // The service's descriptor is closed once every open attempt is over.
    image.reset();
    if (client.refused) {
        // Nobody waits for this format any more (a cancelled log-on, a
        // killed module): the device was left as it was.
        backend_volume_lifecycle_unlock();
        qevfs_log(kSubsystem, "dispatch", QEVFS_LOG_INFO,
                  "Refused to format %s volume request_id=%s phase=%s: peer_pid=%d left before "
                  "the device answered",
                  plugin->name, request_id.c_str(), request_phase.c_str(),
                  static_cast<int>(c.peer.pid));
        reply_error(c.reply, ECONNRESET, "client left before the format began");
        return;
    }
    // The open succeeded but the peer hung up meanwhile. The volume is closed under the lock and
    // ECONNRESET is answered instead of a handle.
    if (error == 0 && c.peer.connection != nullptr && c.peer.connection->hung_up()) {
        // The client left while the open ran (a slow target, a cancelled
        // mount): nobody will ever use or close this volume, and registered
        // it would hold its source and stay listed as active for good.
        if (plugin->volume_close != nullptr) {
            plugin->volume_close(volume);
        }
        backend_volume_lifecycle_unlock();
        qevfs_log(kSubsystem, "dispatch", QEVFS_LOG_INFO,
                  "Closed %s volume request_id=%s phase=%s at once: peer_pid=%d left before "
                  "it opened",
                  plugin->name, request_id.c_str(), request_phase.c_str(),
                  static_cast<int>(c.peer.pid));
        reply_error(c.reply, ECONNRESET, "client left before the volume opened");
        return;
    }
    if (error == 0) {
        // A handle of 0 means the table could not take the volume, so it is closed here and ESRCH
        // answered.
        const uint64_t handle = handle_table_add_volume(c.service->handles, c.peer.id, plugin,
                                                        volume, management_target_id.c_str());
        if (handle == 0) {
            if (plugin->volume_close != nullptr) {
                plugin->volume_close(volume);
            }
            backend_volume_lifecycle_unlock();
            reply_error(c.reply, ESRCH, "handle table full");
            return;
        }
        backend_volume_lifecycle_unlock();
        reply_ok(c.reply);
        c.reply.set_uint64("volume_handle", handle);
        qevfs_log(kSubsystem, "dispatch", QEVFS_LOG_INFO,
                  "Opened %s volume request_id=%s phase=%s handle=%llu peer_pid=%d", plugin->name,
                  request_id.c_str(), request_phase.c_str(),
                  static_cast<unsigned long long>(handle), static_cast<int>(c.peer.pid));
        return;
    }
    // With no sentence of its own, the log line and the reply both fall back to strerror of the
    // code.
    const char *message = open_failure_message(plugin, error, iscsi);
    // The plugin's "no repository" is an ENOENT on the wire.
    const int code = error == BACKEND_ERROR_NO_REPOSITORY ? ENOENT : error;
    qevfs_log(kSubsystem, "dispatch", QEVFS_LOG_ERROR,
              "Failed to open %s volume request_id=%s phase=%s peer_pid=%d: %d (%s)", plugin->name,
              request_id.c_str(), request_phase.c_str(), static_cast<int>(c.peer.pid), code,
              message != nullptr ? message : strerror(code));
    backend_volume_lifecycle_unlock();
    reply_error(c.reply, code, message);
}

void dispatch_close_volume(context &c) {
    // Both a handle unknown to the table (EBADF) and one owned by another peer (EPERM) are
    // answered with EPERM. `result` is the plugin's own close outcome.
    const uint64_t handle = c.message.get_uint64("volume_handle");
    qevfs_log(kSubsystem, "dispatch", QEVFS_LOG_INFO, "Closing volume handle=%llu peer_pid=%d",
              static_cast<unsigned long long>(handle), static_cast<int>(c.peer.pid));
    backend_volume_lifecycle_lock();
    int result = 0;
    const int error = handle_table_close_volume(c.service->handles, handle, c.peer.id, &result);
    backend_volume_lifecycle_unlock();
    if (error == EBADF) {
        reply_error(c.reply, EPERM, "invalid volume handle");
        return;
    }
    if (error == EPERM) {
        reply_error(c.reply, EPERM, "volume handle belongs to another XPC peer");
        return;
    }
    if (result != 0) {
        qevfs_log(kSubsystem, "dispatch", QEVFS_LOG_ERROR, "Closed volume handle=%llu error=%d",
                  static_cast<unsigned long long>(handle), result);
        reply_error(c.reply, result);
        return;
    }
    qevfs_log(kSubsystem, "dispatch", QEVFS_LOG_INFO, "Closed volume handle=%llu successfully",
              static_cast<unsigned long long>(handle));
    // Counters are logged only after a close whose plugin result was 0.
    log_counters();
    reply_ok(c.reply);
}

// The volume of "volume_handle", or false after replying EPERM with `message`.
// A volume whose client has gone becomes the asking peer's: a module whose
// connection was lost goes on with its handle over a new one (its first
// request there is on the volume), and a volume in use must not be closed as
// one its client left. Every peer is of the service's own user, and a peer's
// departure is handled after its last request, so a departed peer never takes
// a volume.
bool use_volume(context &c, const char *message, handle_volume_ref *volume) {
    // A false return is answered with EPERM and `message`. When the volume changes owner, one log
    // line records the asking peer.
    const uint64_t handle = c.message.get_uint64("volume_handle");
    bool adopted = false;
    if (!handle_table_use_volume(c.service->handles, handle, c.peer.id, volume, &adopted)) {
        reply_error(c.reply, EPERM, message);
        return false;
    }
    if (adopted) {
        qevfs_log(kSubsystem, "dispatch", QEVFS_LOG_INFO,
                  "Volume handle=%llu, left by its client, is now peer_pid=%d's",
                  static_cast<unsigned long long>(handle), static_cast<int>(c.peer.pid));
    }
    return true;
}

// A plugin operation's result: true on success; otherwise the error replied.
bool plugin_ok(context &c, int error) {
    if (error != 0) {
        reply_error(c.reply, error);
        return false;
    }
    return true;
}

// A null plugin entry point is answered with ENOTSUP, so handlers check before calling through it.
template <typename Operation>
bool has(context &c, Operation operation) {
    if (operation == nullptr) {
        reply_error(c.reply, ENOTSUP);
        return false;
    }
    return true;
}

void dispatch_volume_stats(context &c) {
    handle_volume_ref volume;
    if (!use_volume(c, "invalid volume handle", &volume) ||
        !has(c, volume.plugin()->volume_stats)) {
        return;
    }
    volume_statistics stats{};
    if (!plugin_ok(c, volume.plugin()->volume_stats(volume.volume(), &stats))) {
        return;
    }
    // The plugin's fixed buffer is terminated before it is read as a string.
    stats.fs_type[sizeof(stats.fs_type) - 1] = '\0';
    reply_ok(c.reply);
    c.reply.set_string("fs_type", stats.fs_type);
    c.reply.set_int64("block_size", stats.block_size);
    c.reply.set_int64("io_size", stats.io_size);
    c.reply.set_uint64("total_blocks", stats.total_blocks);
    c.reply.set_uint64("free_blocks", stats.free_blocks);
    c.reply.set_uint64("avail_blocks", stats.avail_blocks);
    c.reply.set_uint64("total_bytes", stats.total_bytes);
    c.reply.set_uint64("free_bytes", stats.free_bytes);
    c.reply.set_uint64("avail_bytes", stats.avail_bytes);
    c.reply.set_uint64("total_files", stats.total_files);
    c.reply.set_uint64("free_files", stats.free_files);
    c.reply.set_uint64("fs_subtype", stats.fs_subtype);
}

void dispatch_lookup(context &c) {
    handle_volume_ref volume;
    // The name is read before the volume check, but an invalid handle is answered first; a missing
    // name then gets the same sentence.
    const std::string *name = c.message.get_string("name");
    if (!use_volume(c, "invalid handle or name", &volume)) {
        return;
    }
    if (name == nullptr) {
        reply_error(c.reply, EPERM, "invalid handle or name");
        return;
    }
    if (!has(c, volume.plugin()->item_lookup)) {
        return;
    }
    uint64_t id = 0;
    item_attrs attrs{};
    if (!plugin_ok(c,
                   volume.plugin()->item_lookup(volume.volume(), c.message.get_uint64("parent_id"),
                                                name->c_str(), &id, &attrs))) {
        return;
    }
    reply_ok(c.reply);
    c.reply.set_uint64("item_id", id);
    c.reply.set_dict("attrs", attrs_to_ipc(attrs));
}

// An item whose name is gone (removed, or replaced by a rename) lives on
// while a file of it is open: its attributes are read and changed through
// that file, as fstat and ftruncate on the descriptor expect.
bool name_gone(int error) {
    // ESTALE counts as well as ENOENT, so a name replaced by a rename also falls back to the open
    // file.
    return error == ENOENT || error == ESTALE;
}

// The volume is asked first. Only when the name is gone and a file of that item is open in this
// volume does the file's getter answer; otherwise the volume's error stands.
int get_item_attrs(context &c, const handle_volume_ref &volume, uint64_t id, item_attrs *out) {
    const int error = volume.plugin()->item_get_attrs(volume.volume(), id, out);
    handle_file_ref file;
    if (name_gone(error) &&
        handle_table_get_file_of_item(c.service->handles, volume.handle(), id, &file) &&
        file.plugin()->file_get_attrs != nullptr) {
        return file.plugin()->file_get_attrs(file.file(), out);
    }
    return error;
}

int set_item_attrs(context &c, const handle_volume_ref &volume, uint64_t id,
                   const item_attrs *attrs, uint64_t mask) {
    const int error = volume.plugin()->item_set_attrs(volume.volume(), id, attrs, mask);
    handle_file_ref file;
    if (name_gone(error) &&
        handle_table_get_file_of_item(c.service->handles, volume.handle(), id, &file) &&
        file.plugin()->file_set_attrs != nullptr) {
        return file.plugin()->file_set_attrs(file.file(), attrs, mask);
    }
    return error;
}

void dispatch_get_attrs(context &c) {
    handle_volume_ref volume;
    if (!use_volume(c, "invalid volume handle", &volume) ||
        !has(c, volume.plugin()->item_get_attrs)) {
        return;
    }
    item_attrs attrs{};
    if (!plugin_ok(c, get_item_attrs(c, volume, c.message.get_uint64("item_id"), &attrs))) {
        return;
    }
    reply_ok(c.reply);
    c.reply.set_dict("attrs", attrs_to_ipc(attrs));
}

void dispatch_set_attrs(context &c) {
    handle_volume_ref volume;
    const ipc_dict *given = c.message.get_dict("attrs");
    if (!use_volume(c, "invalid handle or attrs", &volume)) {
        return;
    }
    if (given == nullptr) {
        reply_error(c.reply, EPERM, "invalid handle or attrs");
        return;
    }
    if (!has(c, volume.plugin()->item_set_attrs) || !has(c, volume.plugin()->item_get_attrs)) {
        return;
    }
    // Times come from the attrs record, and are overridden only where the mask sets access or
    // modify time. The other fields pass to the plugin with the mask.
    item_attrs attrs = attrs_from_ipc(*given);
    const uint64_t mask = c.message.get_uint64("set_mask");
    if ((mask & BACKEND_SET_ACCESS_TIME) != 0) {
        take_time(c.message, *given, "atime", &attrs.access_sec, &attrs.access_nsec);
    }
    if ((mask & BACKEND_SET_MODIFY_TIME) != 0) {
        take_time(c.message, *given, "mtime", &attrs.modify_sec, &attrs.modify_nsec);
    }
    const uint64_t id = c.message.get_uint64("item_id");
    if (!plugin_ok(c, set_item_attrs(c, volume, id, &attrs, mask))) {
        return;
    }
    // The reply holds the attributes read back after the change, not the values that were sent.
    item_attrs now{};
    if (!plugin_ok(c, get_item_attrs(c, volume, id, &now))) {
        return;
    }
    reply_ok(c.reply);
    c.reply.set_dict("attrs", attrs_to_ipc(now));
}

void dispatch_enum_dir(context &c) {
    const uint64_t volume_handle = c.message.get_uint64("volume_handle");
    const uint64_t directory = c.message.get_uint64("item_id");
    const uint64_t cookie = c.message.get_uint64("cookie");
    qevfs_log(kSubsystem, "dispatch", QEVFS_LOG_INFO,
              "enum_dir request volume=%llu directory=%llu cookie=%llu",
              static_cast<unsigned long long>(volume_handle),
              static_cast<unsigned long long>(directory), static_cast<unsigned long long>(cookie));
    handle_volume_ref volume;
    if (!use_volume(c, "invalid volume handle", &volume)) {
        qevfs_log(kSubsystem, "dispatch", QEVFS_LOG_ERROR, "enum_dir invalid volume=%llu",
                  static_cast<unsigned long long>(volume_handle));
        return;
    }
    if (!has(c, volume.plugin()->item_enumerate)) {
        return;
    }
    std::vector<directory_entry> entries(BACKEND_ENUMERATE_BATCH);
    int32_t count = 0;
    uint64_t verifier = 0;
    const int error =
        volume.plugin()->item_enumerate(volume.volume(), directory, cookie, entries.data(),
                                        BACKEND_ENUMERATE_BATCH, &count, &verifier);
    if (error != 0) {
        qevfs_log(kSubsystem, "dispatch", QEVFS_LOG_ERROR,
                  "enum_dir failed volume=%llu directory=%llu cookie=%llu error=%d (%s)",
                  static_cast<unsigned long long>(volume_handle),
                  static_cast<unsigned long long>(directory),
                  static_cast<unsigned long long>(cookie), error, strerror(error));
        reply_error(c.reply, error);
        return;
    }
    ipc_array list;
    // The count is capped at the batch size even if the plugin reports more.
    for (int32_t i = 0; i < count && i < BACKEND_ENUMERATE_BATCH; ++i) {
        directory_entry &entry = entries[i];
        // The last byte of the name buffer is forced to NUL so an overlong name cannot run past
        // it.
        entry.name[sizeof(entry.name) - 1] = '\0';
        ipc_dict item;
        item.set_string("name", entry.name);
        item.set_int64("entry_type", entry.entry_type);
        item.set_uint64("item_id", entry.item_id);
        item.set_uint64("cookie", entry.cookie);
        if (entry.has_attrs != 0) {
            item.set_dict("attrs", attrs_to_ipc(entry.attrs));
        }
        list.append_dict(std::move(item));
    }
    qevfs_log(kSubsystem, "dispatch", QEVFS_LOG_INFO,
              "enum_dir success volume=%llu directory=%llu cookie=%llu count=%d",
              static_cast<unsigned long long>(volume_handle),
              static_cast<unsigned long long>(directory), static_cast<unsigned long long>(cookie),
              count);
    reply_ok(c.reply);
    c.reply.set_uint64("verifier", verifier);
    c.reply.set_array("entries", std::move(list));
}

void dispatch_open_file(context &c) {
    handle_volume_ref volume;
    if (!use_volume(c, "invalid volume handle", &volume) || !has(c, volume.plugin()->file_open)) {
        return;
    }
    void *file = nullptr;
    // The low 32 bits of open_mode, read as a signed value, are passed on as the flags.
    const int32_t flags = static_cast<int32_t>(low32(c.message.get_int64("open_mode")));
    const uint64_t item = c.message.get_uint64("item_id");
    if (!plugin_ok(c, volume.plugin()->file_open(volume.volume(), item, flags, &file))) {
        return;
    }
    // A handle of 0 means the file was not registered. The error then says whether the volume
    // itself went away (EPERM) or the file table is full (ESRCH).
    const uint64_t handle =
        handle_table_add_file(c.service->handles, volume, c.peer.id, file, item);
    if (handle == 0) {
        // Not registered: nobody else can reach the context, so it is closed
        // here before the answer.
        if (volume.plugin()->file_close != nullptr) {
            volume.plugin()->file_close(file);
        }
        if (!handle_table_volume_valid(c.service->handles, volume.handle())) {
            reply_error(c.reply, EPERM, "invalid volume handle");
        } else {
            reply_error(c.reply, ESRCH, "file handle table full");
        }
        return;
    }
    reply_ok(c.reply);
    c.reply.set_uint64("file_handle", handle);
}

void dispatch_read_file(context &c) {
    handle_file_ref file;
    if (!handle_table_get_file(c.service->handles, c.message.get_uint64("file_handle"), &file)) {
        reply_error(c.reply, EPERM, "invalid file handle");
        return;
    }
    if (!has(c, file.plugin()->file_read)) {
        return;
    }
    // The low 32 bits are read as signed, so 0xffffffff becomes −1 and is refused. Larger lengths
    // are capped at BACKEND_READ_MAX.
    const int32_t length = static_cast<int32_t>(low32(c.message.get_int64("length")));
    if (length < 0) {
        reply_error(c.reply, ENOMEM, "out of memory");
        return;
    }
    ipc_bytes buffer(static_cast<size_t>(std::min<int64_t>(length, BACKEND_READ_MAX)));
    uint64_t count = 0;
    if (!plugin_ok(c, file.plugin()->file_read(file.file(), c.message.get_int64("offset"),
                                               buffer.data(), buffer.size(), &count))) {
        return;
    }
    // Trimmed to the bytes read, never beyond the buffer.
    buffer.resize(std::min<uint64_t>(count, buffer.size()));
    reply_ok(c.reply);
    c.reply.set_int64("bytes_transferred", static_cast<int64_t>(buffer.size()));
    c.reply.set_data("data", std::move(buffer));
}

void dispatch_write_file(context &c) {
    handle_file_ref file;
    if (!handle_table_get_file(c.service->handles, c.message.get_uint64("file_handle"), &file)) {
        reply_error(c.reply, EPERM, "invalid file handle");
        return;
    }
    const ipc_bytes *data = c.message.get_data("data");
    // Absent or empty data is answered with 0 bytes before the plugin is consulted, even when it
    // has no write.
    if (data == nullptr || data->empty()) {
        reply_ok(c.reply);
        c.reply.set_int64("bytes_transferred", 0);
        return;
    }
    if (!has(c, file.plugin()->file_write)) {
        return;
    }
    uint64_t count = 0;
    if (!plugin_ok(c, file.plugin()->file_write(file.file(), c.message.get_int64("offset"),
                                                data->data(), data->size(), &count))) {
        return;
    }
    reply_ok(c.reply);
    c.reply.set_int64("bytes_transferred", static_cast<int64_t>(count));
}

void dispatch_close_file(context &c) {
    int result = 0;
    // A non-zero return means the handle was not a known file. `result` is the plugin's close
    // outcome.
    if (handle_table_close_file(c.service->handles, c.message.get_uint64("file_handle"), &result) !=
        0) {
        reply_error(c.reply, EPERM, "invalid file handle");
        return;
    }
    if (plugin_ok(c, result)) {
        reply_ok(c.reply);
    }
}

void dispatch_create_item(context &c) {
    handle_volume_ref volume;
    const std::string *name = c.message.get_string("name");
    if (!use_volume(c, "invalid handle or name", &volume)) {
        return;
    }
    if (name == nullptr) {
        reply_error(c.reply, EPERM, "invalid handle or name");
        return;
    }
    if (!has(c, volume.plugin()->item_create)) {
        return;
    }
    uint64_t id = 0;
    item_attrs attrs{};
    // Only the low 8 bits of entry_type are kept, and the low 32 bits of mode.
    const uint8_t type = static_cast<uint8_t>(c.message.get_int64("entry_type") & 0xff);
    if (!plugin_ok(c, volume.plugin()->item_create(
                          volume.volume(), c.message.get_uint64("parent_id"), name->c_str(), type,
                          low32(c.message.get_int64("mode")), &id, &attrs))) {
        return;
    }
    reply_ok(c.reply);
    c.reply.set_uint64("item_id", id);
    c.reply.set_dict("attrs", attrs_to_ipc(attrs));
}

void dispatch_remove_item(context &c) {
    handle_volume_ref volume;
    const std::string *name = c.message.get_string("name");
    if (!use_volume(c, "invalid handle or name", &volume)) {
        return;
    }
    if (name == nullptr) {
        reply_error(c.reply, EPERM, "invalid handle or name");
        return;
    }
    if (has(c, volume.plugin()->item_remove) &&
        plugin_ok(c, volume.plugin()->item_remove(
                         volume.volume(), c.message.get_uint64("parent_id"), name->c_str()))) {
        reply_ok(c.reply);
    }
}

void dispatch_rename_item(context &c) {
    handle_volume_ref volume;
    const std::string *source = c.message.get_string("src_name");
    const std::string *destination = c.message.get_string("dst_name");
    if (!use_volume(c, "invalid handle or names", &volume)) {
        return;
    }
    if (source == nullptr || destination == nullptr) {
        reply_error(c.reply, EPERM, "invalid handle or names");
        return;
    }
    if (has(c, volume.plugin()->item_rename) &&
        plugin_ok(c, volume.plugin()->item_rename(
                         volume.volume(), c.message.get_uint64("item_id"),
                         c.message.get_uint64("src_dir_id"), source->c_str(),
                         c.message.get_uint64("dst_dir_id"), destination->c_str()))) {
        reply_ok(c.reply);
    }
}

void dispatch_create_symlink(context &c) {
    handle_volume_ref volume;
    const std::string *name = c.message.get_string("name");
    const std::string *destination = c.message.get_string("destination");
    if (!use_volume(c, "invalid params", &volume)) {
        return;
    }
    if (name == nullptr || destination == nullptr) {
        reply_error(c.reply, EPERM, "invalid params");
        return;
    }
    if (!has(c, volume.plugin()->symlink_create)) {
        return;
    }
    uint64_t id = 0;
    if (!plugin_ok(
            c, volume.plugin()->symlink_create(volume.volume(), c.message.get_uint64("parent_id"),
                                               name->c_str(), destination->c_str(), &id))) {
        return;
    }
    reply_ok(c.reply);
    c.reply.set_uint64("item_id", id);
}

void dispatch_create_hardlink(context &c) {
    handle_volume_ref volume;
    const std::string *name = c.message.get_string("name");
    if (!use_volume(c, "invalid params", &volume)) {
        return;
    }
    if (name == nullptr) {
        reply_error(c.reply, EPERM, "invalid params");
        return;
    }
    if (!has(c, volume.plugin()->hardlink_create)) {
        return;
    }
    uint64_t id = 0;
    if (!plugin_ok(c, volume.plugin()->hardlink_create(
                          volume.volume(), c.message.get_uint64("target_item_id"),
                          c.message.get_uint64("parent_id"), name->c_str(), &id))) {
        return;
    }
    reply_ok(c.reply);
    c.reply.set_uint64("item_id", id);
}

void dispatch_read_symlink(context &c) {
    handle_volume_ref volume;
    if (!use_volume(c, "invalid volume handle", &volume) ||
        !has(c, volume.plugin()->symlink_read)) {
        return;
    }
    // A 1024-byte buffer whose last byte is forced to NUL before the reply reads it.
    char destination[1024] = {};
    if (!plugin_ok(c,
                   volume.plugin()->symlink_read(volume.volume(), c.message.get_uint64("item_id"),
                                                 destination, sizeof(destination)))) {
        return;
    }
    destination[sizeof(destination) - 1] = '\0';
    reply_ok(c.reply);
    c.reply.set_string("destination", destination);
}

void dispatch_sync(context &c) {
    handle_volume_ref volume;
    if (!use_volume(c, "invalid volume handle", &volume) || !has(c, volume.plugin()->volume_sync)) {
        return;
    }
    if (plugin_ok(c, volume.plugin()->volume_sync(volume.volume()))) {
        reply_ok(c.reply);
    }
}

// ---- the keys each method reads, with their one type ----
//
// The getters read a value of another type as an absent key, and an absent id
// is 0, the root: a key sent with the wrong type would act on something the
// client never named. Every key a method reads is listed here, and a message
// that carries one with another type is refused before its handler runs.

struct typed_key {
    // The key as it appears in the message.
    std::string_view name;
    // The only type accepted for this key; absent keys are not checked here.
    ipc_type type;
    std::span<const typed_key> fields;  // the keys of a dictionary value
};

constexpr typed_key u64(std::string_view name) {
    return {name, ipc_type::uint64, {}};
}
constexpr typed_key i64(std::string_view name) {
    return {name, ipc_type::int64, {}};
}
constexpr typed_key str(std::string_view name) {
    return {name, ipc_type::string, {}};
}

// One table per handler, listing every key that handler reads.
constexpr typed_key kVolume[] = {u64("volume_handle")};
constexpr typed_key kItem[] = {u64("volume_handle"), u64("item_id")};
constexpr typed_key kFile[] = {u64("file_handle")};
constexpr typed_key kDiscover[] = {str("target_address"), str("initiator_name"),
                                   str("chap_username"), str("chap_secret"), u64("target_port")};
constexpr typed_key kInitiatorState[] = {str("initiator_state"), str("expected_initiator_state")};
constexpr typed_key kManagementTarget[] = {str("management_target_id")};
constexpr typed_key kPolicy[] = {str("protection_policy")};
constexpr typed_key kRepositoryState[] = {str("repository_state")};
constexpr typed_key kOpenVolume[] = {
    str("plugin_name"), str("config"), {"image_fd", ipc_type::fd, {}}};
constexpr typed_key kLookup[] = {u64("volume_handle"), u64("parent_id"), str("name")};
// The attrs record, and the time keys "set_attrs" takes beside it or in it.
constexpr typed_key kAttrs[] = {
    i64("entry_type"), i64("mode"),        i64("link_count"), i64("uid"),
    i64("gid"),        i64("flags"),       u64("size"),       u64("alloc_size"),
    u64("file_id"),    u64("parent_id"),   i64("access_sec"), i64("access_nsec"),
    i64("modify_sec"), i64("modify_nsec"), i64("change_sec"), i64("change_nsec"),
    i64("birth_sec"),  i64("birth_nsec"),  i64("atime_sec"),  i64("atime_nsec"),
    i64("mtime_sec"),  i64("mtime_nsec"),
};
// Time keys are accepted both beside the attrs dictionary and inside it, matching where take_time
// looks.
constexpr typed_key kSetAttrs[] = {
    u64("volume_handle"), u64("item_id"),    {"attrs", ipc_type::dictionary, kAttrs},
    u64("set_mask"),      i64("atime_sec"),  i64("atime_nsec"),
    i64("mtime_sec"),     i64("mtime_nsec"),
};
constexpr typed_key kEnumDir[] = {u64("volume_handle"), u64("item_id"), u64("cookie")};
constexpr typed_key kOpenFile[] = {u64("volume_handle"), u64("item_id"), i64("open_mode")};
constexpr typed_key kReadFile[] = {u64("file_handle"), i64("offset"), i64("length")};
constexpr typed_key kWriteFile[] = {
    u64("file_handle"), i64("offset"), {"data", ipc_type::data, {}}};
constexpr typed_key kCreateItem[] = {u64("volume_handle"), u64("parent_id"), str("name"),
                                     i64("entry_type"), i64("mode")};
constexpr typed_key kRemoveItem[] = {u64("volume_handle"), u64("parent_id"), str("name")};
constexpr typed_key kRenameItem[] = {u64("volume_handle"), u64("item_id"),    u64("src_dir_id"),
                                     str("src_name"),      u64("dst_dir_id"), str("dst_name")};
constexpr typed_key kCreateSymlink[] = {u64("volume_handle"), u64("parent_id"), str("name"),
                                        str("destination")};
constexpr typed_key kCreateHardlink[] = {u64("volume_handle"), u64("target_item_id"),
                                         u64("parent_id"), str("name")};

// The first key of `keys` that `message` holds with another type, as
// "name" or "outer.name"; empty when there is none.
std::string mistyped_key(const ipc_dict &message, std::span<const typed_key> keys) {
    // Keys are checked in table order and the first mismatch is returned. A mode sent as uint64
    // inside attrs gives "attrs.mode".
    for (const typed_key &key : keys) {
        const ipc_value *value = message.find(key.name);
        if (value == nullptr) {
            continue;  // absent keys keep their own rule
        }
        if (value->type() != key.type) {
            return std::string(key.name);
        }
        if (!key.fields.empty()) {
            // Reached only after the type matched dictionary, which is the one type given nested
            // fields.
            if (std::string inner = mistyped_key(*value->as_dict(), key.fields); !inner.empty()) {
                return std::string(key.name) + "." + inner;
            }
        }
    }
    return {};
}

struct method {
    std::string_view name;
    void (*handler)(context &);
    std::span<const typed_key> keys;
};

// Searched in order by exact name. An empty key table skips the type check; a name not listed is
// answered with EIO and the name.
constexpr method kMethods[] = {
    {"discover_targets", dispatch_discover_targets, kDiscover},
    {"initiator_get_state", dispatch_initiator_get_state, {}},
    {"initiator_save_state", dispatch_initiator_save_state, kInitiatorState},
    {"initiator_adopt_active_target", dispatch_initiator_adopt_active_target, kManagementTarget},
    {"protection_policy_get", dispatch_protection_policy_get, {}},
    {"protection_policy_save", dispatch_protection_policy_save, kPolicy},
    {"repository_state_get", dispatch_repository_state_get, {}},
    {"repository_state_save", dispatch_repository_state_save, kRepositoryState},
    {"open_volume", dispatch_open_volume, kOpenVolume},
    {"close_volume", dispatch_close_volume, kVolume},
    {"volume_stats", dispatch_volume_stats, kVolume},
    {"lookup", dispatch_lookup, kLookup},
    {"get_attrs", dispatch_get_attrs, kItem},
    {"set_attrs", dispatch_set_attrs, kSetAttrs},
    {"enum_dir", dispatch_enum_dir, kEnumDir},
    {"open_file", dispatch_open_file, kOpenFile},
    {"read_file", dispatch_read_file, kReadFile},
    {"write_file", dispatch_write_file, kWriteFile},
    {"close_file", dispatch_close_file, kFile},
    {"create_item", dispatch_create_item, kCreateItem},
    {"remove_item", dispatch_remove_item, kRemoveItem},
    {"rename_item", dispatch_rename_item, kRenameItem},
    {"create_symlink", dispatch_create_symlink, kCreateSymlink},
    {"create_hardlink", dispatch_create_hardlink, kCreateHardlink},
    {"read_symlink", dispatch_read_symlink, kItem},
    {"sync", dispatch_sync, kVolume},
};

}  // namespace

// Returns 1 if the handle table or registry cannot be created. A plugin whose registration fails
// is skipped without a log line.
int backend_service_create(backend_service *out) {
    out->handles = handle_table_create();
    if (out->handles == nullptr) {
        qevfs_log(kSubsystem, "main", QEVFS_LOG_ERROR, "Failed to create handle table");
        return 1;
    }
    out->plugins = plugin_registry_create();
    if (out->plugins == nullptr) {
        qevfs_log(kSubsystem, "main", QEVFS_LOG_ERROR, "Failed to create plugin registry");
        return 1;
    }
    const backend_plugin *plugins[] = {passthrough_plugin_create(), duduzez_plugin_create()};
    for (const backend_plugin *plugin : plugins) {
        if (plugin_registry_register(out->plugins, plugin) == 0) {
            qevfs_log(kSubsystem, "main", QEVFS_LOG_INFO, "Registered plugin: %s (v%u, caps=0x%x)",
                      plugin->name, plugin->version, plugin->caps);
        }
    }
    return 0;
}

bool backend_handle_message(backend_service *service, ipc_request &request,
                            const backend_peer &peer, ipc_dict *reply) {
    const std::string *method_name = request.message.get_string("method");
    if (method_name == nullptr) {
        qevfs_log(kSubsystem, "dispatch", QEVFS_LOG_ERROR, "Received message without method key");
        return false;
    }
    const std::string name = *method_name;
    // Only initiator_save_state may arrive without a reply port; every other method is refused and
    // nothing is answered.
    if (!request.wants_reply && name != "initiator_save_state") {
        qevfs_log(kSubsystem, "dispatch", QEVFS_LOG_ERROR, "Method requires an XPC reply: %s",
                  name.c_str());
        return false;
    }
    // Without a reply port the answer goes into this scratch dictionary.
    ipc_dict scratch;
    // Handlers always write to `answer`; without a reply port their output goes to scratch and is
    // dropped.
    ipc_dict &answer = request.wants_reply ? *reply : scratch;
    requests_handled.fetch_add(1, std::memory_order_relaxed);
    qevfs_log(kSubsystem, "dispatch", QEVFS_LOG_DEBUG, "Dispatching: %s", name.c_str());
    context c{service, request, request.message, peer, answer};
    for (const method &m : kMethods) {
        if (m.name == name) {
            if (const std::string key = mistyped_key(request.message, m.keys); !key.empty()) {
                qevfs_log(kSubsystem, "dispatch", QEVFS_LOG_ERROR,
                          "Refused %s: key %s has the wrong type", name.c_str(), key.c_str());
                reply_error(answer, EINVAL, ("wrong type of key " + key).c_str());
                // The return value tells the caller whether `reply` should be sent.
                return request.wants_reply;
            }
            m.handler(c);
            return request.wants_reply;
        }
    }
    reply_error(answer, EIO, name.c_str());
    return request.wants_reply;
}

// Detaches the peer's volumes under the lifecycle lock. A negative count is logged as 0 but
// returned as it came.
int backend_peer_gone(backend_service *service, backend_peer_id peer) {
    backend_volume_lifecycle_lock();
    const int detached = handle_table_detach_volumes_for_owner(service->handles, peer);
    backend_volume_lifecycle_unlock();
    qevfs_log(kSubsystem, "daemon", QEVFS_LOG_INFO, "Detached %d volume(s) from invalid XPC peer",
              detached < 0 ? 0 : detached);
    if (detached > 0) {
        log_counters();
    }
    return detached;
}

uint64_t backend_requests_handled() {
    return requests_handled.load(std::memory_order_relaxed);
}
