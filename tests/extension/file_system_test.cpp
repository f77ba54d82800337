// The file system and its volume against a scripted service on the real IPC
// socket: the service's answers are chosen per test, so lost connections,
// stale handles and bad replies can be shown where the real service would
// not produce them on demand. Every request is recorded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "ipc/ipc_endpoint.h"
#include "ipc/ipc_server.h"
#include "qevfs_file_system.h"
#include "qevfs_volume.h"
#include "support/temp_dir.h"

namespace {

// One request as the service saw it: its method and its scalar values as
// text ("attrs.mode" for keys of the nested "attrs").
struct seen {
    // Filled from the flattened "method" value after flattening, so a request that carries no
    // method is logged as "<absent>".
    std::string method;
    // Keys are dot-joined paths into nested dictionaries; unsigned values carry a "u" prefix, so a
    // test that compares "u11" also checks that the value went as an unsigned integer and not as a
    // signed "11".
    std::map<std::string, std::string> values;
    // Uses find rather than the map's own operator[], so reading a missing key inserts nothing;
    // the "<absent>" marker lets a test assert that a field was not sent, as with "image_fd" for a
    // folder.
    std::string operator[](const std::string &key) const {
        auto it = values.find(key);
        return it == values.end() ? "<absent>" : it->second;
    }
};

// Walks one dictionary and recurses into nested ones, extending the prefix each time; for example
// {"attrs": {"mode": 16877}} becomes "attrs.mode" -> "16877". A key met twice keeps the later
// value, and types with no case here are recorded as "?".
void _flatten(const ipc_dict &d, const std::string &prefix, seen *out) {
    for (size_t i = 0; i < d.entry_count(); ++i) {
        const std::string key = prefix + d.key_at(i);
        const ipc_value &v = d.value_at(i);
        switch (v.type()) {
            case ipc_type::string:
                out->values[key] = *v.as_string();
                break;
            case ipc_type::int64:
                out->values[key] = std::to_string(v.as_int64());
                break;
            case ipc_type::uint64:
                // The prefix keeps the two integer kinds apart: uint64 11 gives "u11" while int64
                // 11 gives "11".
                out->values[key] = "u" + std::to_string(v.as_uint64());
                break;
            case ipc_type::boolean:
                out->values[key] = v.as_bool() ? "true" : "false";
                break;
            case ipc_type::dictionary:
                // The trailing dot is what joins parent and child keys, as in "attrs.mode".
                _flatten(*v.as_dict(), key + ".", out);
                break;
            // Only the presence of a descriptor is recorded, since its number differs from run to
            // run.
            case ipc_type::fd:
                out->values[key] = "fd";
                break;
            default:
                out->values[key] = "?";
        }
    }
}

using handler = std::function<void(ipc_peer &, const seen &, ipc_dict &)>;

// Runs a server on its own socket for each test, logs every request it receives, and answers each
// one from a handler installed with on() or, failing that, from _default, which keeps the handle
// bookkeeping a real service would keep.
class ScriptedService : public ::testing::Test {
  protected:
    // The runtime directory is replaced before the socket path is derived, so the server listens
    // inside the test's temporary directory rather than the user's own runtime directory.
    void SetUp() override {
        // An empty saved value stands for "unset", so TearDown removes the variable instead of
        // restoring it as an empty string.
        saved_runtime_ = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
        setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
        // Removed so that no value inherited from the environment running the tests is present
        // when ipc_service_name() runs.
        unsetenv("XPC_SERVICE_NAME");
        std::string path;
        ASSERT_EQ(ipc_socket_path(ipc_service_name(), &path), 0);
        ipc_server_handlers h;
        // Runs on the server's side for each request. The log entry and the handler lookup happen
        // under the mutex, but the handler itself is called after the lock is released, because
        // _default (which handlers may call, as the reconnect test does) takes the same
        // non-recursive mutex.
        h.on_message = [this](ipc_peer &peer, ipc_request &request) {
            seen s;
            _flatten(request.message, "", &s);
            s.method = s["method"];
            handler fn;
            {
                std::lock_guard lock(mutex_);
                log_.push_back(s);
                auto it = on_.find(s.method);
                if (it != on_.end()) {
                    fn = it->second;
                }
            }
            ipc_dict reply;
            // Every reply starts as a success; a handler turns it into a failure by adding
            // error_code and error_message, and a handler that adds nothing gets an empty success.
            reply.set_int64("status", 0);
            if (fn) {
                fn(peer, s, reply);
            } else {
                _default(s, reply);
            }
            // A handler that sets "drop" suppresses the reply entirely; combined with peer.close()
            // this makes the client see a lost connection instead of an answer.
            if (!reply.contains("drop")) {
                peer.reply(request, reply);
            }
        };
        // An ASSERT inside SetUp ends the set-up, and gtest then skips the test body.
        ASSERT_EQ(ipc_server::open(path, h, &server_), 0);
        server_->start();
        // The subfolders "a" and "b" serve as separate sources for volumes.
        folder_ = tmp_.path();
        mkdir((folder_ + "/a").c_str(), 0700);
        mkdir((folder_ + "/b").c_str(), 0700);
    }

    // The file system is released first, while the server still runs; only then are the server and
    // the environment torn down.
    void TearDown() override {
        fs_.reset();
        server_.reset();
        if (saved_runtime_.empty()) {
            unsetenv("XDG_RUNTIME_DIR");
        } else {
            setenv("XDG_RUNTIME_DIR", saved_runtime_.c_str(), 1);
        }
    }

    // Answers that keep a volume usable: open volumes are numbered from 11,
    // a source opened twice is refused while the first lives (EBUSY).
    void _default(const seen &s, ipc_dict &reply) {
        std::lock_guard lock(mutex_);
        // The source is identified by the whole config text, so a second open_volume with an
        // identical config is refused with EBUSY until close_volume frees it.
        if (s.method == "open_volume") {
            std::string source = s["config"];
            if (open_sources_.count(source)) {
                reply.set_int64("error_code", EBUSY);
                reply.set_string("error_message", "busy");
                return;
            }
            // Handles count up from next_handle_: the first open in a test gets 11 and the next
            // one gets 12, which is what the tests compare against.
            uint64_t h = next_handle_++;
            open_[h] = source;
            open_sources_.insert(source);
            reply.set_uint64("volume_handle", h);
        } else if (s.method == "close_volume" || s.method == "volume_stats") {
            // The handle arrives flattened as, for example, "u11"; substr(1) strips the type
            // prefix before the string is parsed.
            uint64_t h = std::stoull(s["volume_handle"].substr(1));
            auto it = open_.find(h);
            // This exact message matters: the retry test shows that EPERM with "invalid volume
            // handle" is retried, while EPERM with any other message is not.
            if (it == open_.end()) {
                reply.set_int64("error_code", EPERM);
                reply.set_string("error_message", "invalid volume handle");
                return;
            }
            // Closing frees the source, so the same config can be opened again afterwards.
            if (s.method == "close_volume") {
                open_sources_.erase(it->second);
                open_.erase(it);
            } else {
                // A fixed total of 100 blocks of 4096 bytes; the free count comes from
                // stats_free_, which a test can change between calls.
                reply.set_string("fs_type", "qevfs");
                reply.set_int64("block_size", 4096);
                reply.set_uint64("total_blocks", 100);
                reply.set_uint64("free_blocks", stats_free_);
            }
        } else if (s.method == "get_attrs" || s.method == "lookup" || s.method == "set_attrs" ||
                   s.method == "create_item") {
            // create_item gets item id 40, with parent 0; every other method gets id 0, with
            // parent UINT64_MAX. The mode is always 040755, so a create that asked for a different
            // mode needs a follow-up.
            ipc_dict attrs;
            uint64_t id = s.method == "create_item" ? 40 : 0;
            attrs.set_int64("entry_type", 1);
            attrs.set_int64("mode", 040755);
            attrs.set_uint64("file_id", id);
            attrs.set_uint64("parent_id", id == 0 ? UINT64_MAX : 0);
            reply.set_dict("attrs", std::move(attrs));
            reply.set_uint64("item_id", id);
        } else if (s.method == "open_file") {
            // Each open gets a fresh handle starting at 500, so the number of distinct handles
            // seen in close_file shows how many opens happened.
            reply.set_uint64("file_handle", next_file_++);
        }
    }

    // Replaces any earlier handler for the method; the change applies from the next request
    // onward.
    void on(const std::string &method, handler fn) {
        std::lock_guard lock(mutex_);
        on_[method] = std::move(fn);
    }
    // Returns a copy taken under the lock, because the server side may append entries while the
    // test reads them.
    std::vector<seen> log() {
        std::lock_guard lock(mutex_);
        return log_;
    }
    std::vector<std::string> methods() {
        std::vector<std::string> out;
        for (const auto &s : log()) {
            out.push_back(s.method);
        }
        return out;
    }
    void clear_log() {
        std::lock_guard lock(mutex_);
        log_.clear();
    }

    std::shared_ptr<FSResource> path_resource(const std::string &path) {
        auto r = std::make_shared<FSResource>();
        r->kind = FSResource::Kind::path;
        r->url = path;
        return r;
    }

    // Uses EXPECT rather than ASSERT, so a failed load still returns a null pointer; callers
    // ASSERT on that pointer where they need it. The cast also yields null if the loaded value is
    // not a QEVFSVolume.
    std::shared_ptr<QEVFSVolume> load_folder(const std::string &path, bool read_only = false) {
        FSTaskOptions options;
        if (read_only) {
            options.taskOptions.push_back("--rdonly");
        }
        auto r = fs_->loadResource(path_resource(path), options);
        EXPECT_TRUE(r.ok()) << (r.error ? r.error->description : "");
        return std::dynamic_pointer_cast<QEVFSVolume>(r.value);
    }

    // Activation with empty options yields the root item, which is then used as the directory
    // argument in later calls.
    std::shared_ptr<QEVFSItem> root(QEVFSVolume &volume) {
        auto r = volume.activate({});
        EXPECT_TRUE(r.ok());
        return std::dynamic_pointer_cast<QEVFSItem>(r.value);
    }

    qevfs_test::TempDir runtime_, tmp_;
    std::string saved_runtime_, folder_;
    std::unique_ptr<ipc_server> server_;
    // A fresh file system is made for each test, because gtest builds a new fixture object per
    // test.
    std::shared_ptr<QEVFileSystem> fs_ = std::make_shared<QEVFileSystem>();
    std::mutex mutex_;
    std::vector<seen> log_;
    std::map<std::string, handler> on_;
    std::map<uint64_t, std::string> open_;
    std::set<std::string> open_sources_;
    // Initial counters: volume handles start at 11, file handles at 500, and statistics report 40
    // free blocks.
    uint64_t next_handle_ = 11, next_file_ = 500, stats_free_ = 40;
};

// On a read-only volume every call that would change something is refused
// before a request is made; the kernel refuses most of them itself on a
// read-only mount, so only the volume shows that none reaches the service.
// Refusal comes before the arguments are looked at.
TEST_F(ScriptedService, ReadOnlyVolumeRefusesEveryChangeUnsent) {
    // Passing true adds "--rdonly" to the task options.
    auto volume = load_folder(folder_ + "/a", true);
    ASSERT_TRUE(volume);
    std::shared_ptr<FSItem> dir = root(*volume);
    // Built locally with id 40, so that the rows can name a file without first sending a lookup.
    std::shared_ptr<FSItem> file =
        std::make_shared<QEVFSItem>(40, FSItemType::file, FSItemAttributes{});
    FSItemSetAttributesRequest size;
    size.validMask = FSItemAttributeSize;
    const uint8_t byte = 'x';
    // Each row makes a single call and yields only its error; rows with null items and empty names
    // check that refusal does not depend on the arguments.
    struct row {
        const char *call;
        std::function<FSStatus()> run;
    } rows[] = {
        {"setAttributes", [&] { return volume->setAttributes(size, file).error; }},
        {"createItem",
         [&] { return volume->createItem(FSFileName("n"), FSItemType::file, dir, {}).error; }},
        {"createItem (folder)",
         [&] { return volume->createItem(FSFileName("n"), FSItemType::directory, dir, {}).error; }},
        {"createSymbolicLink",
         [&] {
             return volume->createSymbolicLink(FSFileName("n"), dir, {}, FSFileName("t")).error;
         }},
        {"createLink", [&] { return volume->createLink(file, FSFileName("n"), dir).error; }},
        {"removeItem", [&] { return volume->removeItem(file, FSFileName("n"), dir); }},
        {"removeItem (no arguments)",
         [&] { return volume->removeItem(nullptr, FSFileName(), nullptr); }},
        {"renameItem",
         [&] {
             return volume->renameItem(file, dir, FSFileName("n"), FSFileName("m"), dir, nullptr)
                 .error;
         }},
        {"renameItem (no arguments)",
         [&] {
             return volume
                 ->renameItem(nullptr, nullptr, FSFileName(), FSFileName(), nullptr, nullptr)
                 .error;
         }},
        {"write",
         [&] {
             // A one-byte write at offset 0.
             return volume->write({&byte, 1}, file, 0).error;
         }},
        {"openItem for writing", [&] { return volume->openItem(file, FSVolumeOpenModeWrite); }},
        {"openItem for reading and writing",
         [&] { return volume->openItem(file, FSVolumeOpenModeRead | FSVolumeOpenModeWrite); }},
    };
    // The log is cleared before each row, so any request a row sent would show up in that row's
    // method list.
    for (const auto &r : rows) {
        clear_log();
        FSStatus e = r.run();
        ASSERT_TRUE(e) << r.call;
        EXPECT_EQ(e->code, EROFS) << r.call;
        // An empty method list means that no request at all, not even a statistics probe, went
        // out.
        EXPECT_EQ(methods(), std::vector<std::string>{}) << r.call;
    }
}

TEST_F(ScriptedService, ProbeNamesResources) {
    // The expected name for each resource; both upper and lower case suffixes appear in the table
    // and are expected to behave the same.
    struct row {
        FSResource::Kind kind;
        std::string url;
        bool usable;
        std::string name;
    } rows[] = {
        {FSResource::Kind::path, "/tmp/x/A.QEVFS-ISCSI/", true, "iSCSI LUN"},
        {FSResource::Kind::path, "/tmp/y.qevfs-image", true, "iSCSI LUN"},
        {FSResource::Kind::path, "/media/Disk/data.img", true, "data.img"},
        {FSResource::Kind::path, "/", true, "/"},
        {FSResource::Kind::genericURL, "qevfs-iscsi://h1/p?chap_secret=x", true, "h1"},
        {FSResource::Kind::genericURL, "QEVFS-ISCSI:///p", true, "iSCSI LUN"},
        {FSResource::Kind::genericURL, "http://h1/", false, ""},
        {FSResource::Kind::other, "/dev/sda", false, ""},
    };
    for (const auto &r : rows) {
        auto resource = std::make_shared<FSResource>();
        resource->kind = r.kind;
        resource->url = r.url;
        // The same resource is probed twice so the two answers can be compared.
        FSProbeResult a = fs_->probeResource(resource), b = fs_->probeResource(resource);
        EXPECT_EQ(a.result == FSProbeResult::Result::usable, r.usable) << r.url;
        EXPECT_EQ(a.name, r.name) << r.url;
        if (r.usable) {
            // Each probe of a usable resource is expected to give a new container ID.
            EXPECT_NE(a.containerID, b.containerID);
        }
    }
    EXPECT_TRUE(log().empty());  // the probe asks the service nothing
}

TEST_F(ScriptedService, LoadRefusalsSendNothing) {
    FSTaskOptions force;
    // "-f" together with "--rdonly" is expected to be refused with ENOTSUP.
    force.taskOptions = {"-f", "--rdonly"};
    EXPECT_EQ(fs_->loadResource(path_resource(folder_ + "/a"), force).error->code, ENOTSUP);
    EXPECT_EQ(fs_->loadResource(path_resource(folder_ + "/missing"), {}).error->code, ENOENT);
    auto url = std::make_shared<FSResource>();
    url->kind = FSResource::Kind::genericURL;
    url->url = "qevfs-iscsi://h/?initiator_name=i&target_name=t&target_address=a&chap_secret=x";
    // This URL is expected to be refused with EINVAL during loading.
    EXPECT_EQ(fs_->loadResource(url, {}).error->code, EINVAL);
    // All three refusals happen before any request is sent.
    EXPECT_TRUE(log().empty());
}

TEST_F(ScriptedService, LoadFolderAndRequest) {
    auto volume = load_folder(folder_ + "/a", true);
    ASSERT_TRUE(volume);
    auto sent = log();
    // A read-only folder load is exactly two requests: the open followed by a statistics query.
    ASSERT_EQ(methods(), (std::vector<std::string>{"open_volume", "volume_stats"}));
    EXPECT_EQ(sent[0]["plugin_name"], "passthrough");
    auto config = nlohmann::json::parse(sent[0]["config"]);
    EXPECT_EQ(config["root_path"], folder_ + "/a");
    EXPECT_EQ(config["read_only"], true);
    // A folder source sends no image descriptor; compare the image test, where it is recorded as
    // "fd".
    EXPECT_EQ(sent[0]["image_fd"], "<absent>");
    EXPECT_TRUE(volume->supportedVolumeCapabilities().supportsHardLinks);
    // The first open in a test gets handle 11 from _default.
    EXPECT_EQ(fs_->volumeHandle(), 11u);
    EXPECT_EQ(volume->setAttributes({}, root(*volume)).error->code, EROFS);

    // A folder named like an image request is a request, never a host folder.
    std::string request = folder_ + "/r.qevfs-image";
    // The request folder is created inside the test folder, and the load is then made without
    // options.
    mkdir(request.c_str(), 0700);
    clear_log();
    auto second = fs_->loadResource(path_resource(request), {});
    ASSERT_TRUE(second.ok());
    sent = log();
    // Searches for the open rather than taking the first entry, because a second load also sends
    // other requests, such as closing the first volume.
    auto it = std::find_if(sent.begin(), sent.end(),
                           [](const seen &s) { return s.method == "open_volume"; });
    ASSERT_NE(it, sent.end());
    // The config points at "request.json" inside the request folder, not at the folder as a root
    // path.
    EXPECT_EQ(nlohmann::json::parse((*it)["config"])["request_path"], request + "/request.json");
    EXPECT_FALSE(std::dynamic_pointer_cast<QEVFSVolume>(second.value)
                     ->supportedVolumeCapabilities()
                     .supportsHardLinks);
}

TEST_F(ScriptedService, ImageDescriptorTravelsAndFailedStatsCloseTheVolume) {
    std::string image = folder_ + "/disk.img";
    // Opening with O_CREAT and closing at once leaves an empty image file.
    close(open(image.c_str(), O_CREAT | O_WRONLY, 0600));
    on("volume_stats", [](ipc_peer &, const seen &, ipc_dict &reply) {
        reply.set_int64("error_code", EIO);
        reply.set_string("error_message", "broken");
    });
    auto r = fs_->loadResource(path_resource(image), {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->code, EIO);
    // A failed statistics query after a successful open leaves the container blocked.
    EXPECT_EQ(fs_->containerStatus().state, FSContainerState::blocked);
    auto sent = log();
    // The handle from the successful open is closed again after the failed statistics query, so
    // the service does not keep the source busy.
    ASSERT_EQ(methods(), (std::vector<std::string>{"open_volume", "volume_stats", "close_volume"}));
    EXPECT_EQ(sent[0]["image_fd"], "fd");
    EXPECT_EQ(sent[2]["volume_handle"], "u11");
    // Zero is expected once no backend volume is open.
    EXPECT_EQ(fs_->volumeHandle(), 0u);
}

// A second load without an unload must not strand the first backend volume
// (which would also keep its source busy in the service).
TEST_F(ScriptedService, SecondLoadClosesTheFirstVolume) {
    // Both loads use the same folder, so without the close the second open would get EBUSY from
    // _default.
    auto first = load_folder(folder_ + "/a");
    clear_log();
    auto again = load_folder(folder_ + "/a");
    ASSERT_TRUE(again);
    auto sent = log();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0].method, "close_volume");
    // The close is the first request and names handle 11 from the first load; the reopen then gets
    // 12.
    EXPECT_EQ(sent[0]["volume_handle"], "u11");
    EXPECT_EQ(fs_->volumeHandle(), 12u);
    // The replaced volume has nothing left to close at its deactivation.
    clear_log();
    // A null status means that deactivation reported no error.
    EXPECT_FALSE(first->deactivate());
    EXPECT_TRUE(log().empty());
}

// The connection breaks while the service lives: the old backend volume is
// still open there, so the reopen must close it before opening the source
// again, or the service refuses with EBUSY.
TEST_F(ScriptedService, ReopenClosesTheOldHandleFirst) {
    auto volume = load_folder(folder_ + "/a");
    auto dir = root(*volume);
    bool dropped = false;
    // The first statistics query gets no reply and its connection is closed; later queries get the
    // normal answer.
    on("volume_stats", [&](ipc_peer &peer, const seen &s, ipc_dict &reply) {
        if (!dropped) {
            dropped = true;
            reply.set_bool("drop", true);
            peer.close();
            return;
        }
        _default(s, reply);
    });
    clear_log();
    auto r = volume->getAttributes({}, dir);
    ASSERT_TRUE(r.ok()) << r.error->description;
    auto m = methods();
    // If no close_volume was sent, close_at is end(), which is not before open_at, so the ordering
    // check fails.
    auto close_at = std::find(m.begin(), m.end(), "close_volume");
    auto open_at = std::find(m.begin(), m.end(), "open_volume");
    ASSERT_NE(open_at, m.end());
    EXPECT_LT(close_at, open_at);
    // Both the volume and the file system report the new handle 12 from the reopen.
    EXPECT_EQ(volume->volumeHandle(), 12u);
    EXPECT_EQ(fs_->volumeHandle(), 12u);  // the file system follows the reopen
    // After the reconnect, the original request is sent again and is the last one.
    EXPECT_EQ(m.back(), "get_attrs");
}

TEST_F(ScriptedService, RetryRules) {
    auto volume = load_folder(folder_ + "/a");
    auto dir = root(*volume);
    // Each row fails the first lookup with the given code and message; retried means a second
    // lookup is expected and that it succeeds.
    struct row {
        int code;
        std::string message;
        bool retried;
    } rows[] = {
        {EPERM, "invalid volume handle", true},
        {EPERM, "volume gone", false},
        {ECONNRESET, "x", true},
        {EPIPE, "x", true},
        {ENOENT, "x", false},
    };
    for (const auto &r : rows) {
        int calls = 0;
        // The handler is replaced for each row; calls and r are captured by reference and are only
        // used during that row.
        on("lookup", [&](ipc_peer &, const seen &, ipc_dict &reply) {
            if (calls++ == 0) {
                reply.set_int64("error_code", r.code);
                reply.set_string("error_message", r.message);
            }
        });
        auto got = volume->lookupItem(FSFileName("x"), dir);
        EXPECT_EQ(got.ok(), r.retried) << r.message;
        // Exactly two calls for a retried row, meaning one retry and no more.
        EXPECT_EQ(calls, r.retried ? 2 : 1) << r.message;
        if (!r.retried) {
            EXPECT_EQ(got.error->code, r.code);
        }
    }
}

TEST_F(ScriptedService, StatisticsFallBackToTheLastAnswer) {
    auto volume = load_folder(folder_ + "/a");
    // With 150 free blocks and a total of 100, used blocks must come out as 0 rather than wrapping
    // around to a huge unsigned value.
    stats_free_ = 150;  // above the total: no used blocks rather than a wrap
    FSStatFSResult s = volume->volumeStatistics();
    EXPECT_EQ(s.fileSystemTypeName, "dodararu");
    EXPECT_EQ(s.freeBlocks, 150u);
    EXPECT_EQ(s.usedBlocks, 0u);
    // With the service gone, the statistics query below can only be answered from the last
    // successful reply.
    server_.reset();  // the service is gone
    s = volume->volumeStatistics();
    EXPECT_EQ(s.totalBlocks, 100u);
    EXPECT_EQ(s.blockSize, 4096u);
}

// Setting only times must change them: the time bits and their values go to
// the service instead of an empty change reported as success.
TEST_F(ScriptedService, SetAttributesSendsTimes) {
    auto volume = load_folder(folder_ + "/a");
    auto dir = root(*volume);
    FSItemSetAttributesRequest request;
    // Only the two time bits are set; no mode, owner or size is requested.
    request.validMask = FSItemAttributeAccessTime | FSItemAttributeModifyTime;
    request.accessTime = {1000, 7};
    request.modifyTime = {2000, 9};
    clear_log();
    ASSERT_TRUE(volume->setAttributes(request, dir).ok());
    auto sent = log();
    ASSERT_EQ(sent.back().method, "set_attrs");
    // The mask is sent as an unsigned value, hence the "u" prefix.
    EXPECT_EQ(sent.back()["set_mask"], "u96");
    EXPECT_EQ(sent.back()["atime_sec"], "1000");
    EXPECT_EQ(sent.back()["atime_nsec"], "7");
    EXPECT_EQ(sent.back()["mtime_sec"], "2000");
    EXPECT_EQ(sent.back()["attrs.mtime_nsec"], "9");
    EXPECT_EQ(sent.back()["attrs.modify_sec"], "2000");
}

TEST_F(ScriptedService, CreateSetsTheRequestedModeAndReportsAFailedFollowUp) {
    auto volume = load_folder(folder_ + "/a");
    auto dir = root(*volume);
    FSItemSetAttributesRequest attrs;
    attrs.validMask = FSItemAttributeMode;
    // The mode includes file-type bits; the create carries it whole, while the follow-up carries
    // only 0640.
    attrs.mode = 0100640;
    clear_log();
    auto r = volume->createItem(FSFileName("f"), FSItemType::file, dir, attrs);
    ASSERT_TRUE(r.ok());
    auto sent = log();
    auto create = std::find_if(sent.begin(), sent.end(),
                               [](const seen &s) { return s.method == "create_item"; });
    ASSERT_NE(create, sent.end());
    EXPECT_EQ((*create)["mode"], std::to_string(0100640));
    // "0" is the entry type sent for a plain file.
    EXPECT_EQ((*create)["entry_type"], "0");
    EXPECT_EQ(sent.back().method, "set_attrs");
    // The follow-up is needed because _default's create reply reports mode 040755, not the mode
    // that was asked for.
    EXPECT_EQ(sent.back()["set_mask"], "u2");
    EXPECT_EQ(sent.back()["attrs.mode"], std::to_string(0640));
    // The follow-up targets item 40, the id that _default gives to create_item.
    EXPECT_EQ(sent.back()["item_id"], "u40");

    // A directory without a requested mode gets 0755 and no follow-up.
    clear_log();
    ASSERT_TRUE(volume->createItem(FSFileName("d"), FSItemType::directory, dir, {}).ok());
    EXPECT_EQ(log().back().method, "create_item");
    // A directory without a requested mode is created with 0755, and the create is the last
    // request.
    EXPECT_EQ(log().back()["mode"], std::to_string(0755));

    // From here on every set_attrs fails, so the mode follow-up of the next create fails as well.
    on("set_attrs", [](ipc_peer &, const seen &, ipc_dict &reply) {
        reply.set_int64("error_code", EACCES);
        reply.set_string("error_message", "no");
    });
    r = volume->createItem(FSFileName("g"), FSItemType::file, dir, attrs);
    ASSERT_FALSE(r.ok());
    // The create itself succeeded, but the failure of the follow-up is what the caller gets.
    EXPECT_EQ(r.error->code, EACCES);
    // An unknown item type is refused with EINVAL.
    EXPECT_EQ(volume->createItem(FSFileName("h"), FSItemType::unknown, dir, {}).error->code,
              EINVAL);
}

// The follow-up of a create carries only what the new item lacks: when the
// create stored the mode and the owner asked for, the create is one request
// after the probe (each follow-up is a request and a synchronous write).
TEST_F(ScriptedService, CreateSendsNoFollowUpThatChangesNothing) {
    auto volume = load_folder(folder_ + "/a");
    auto dir = root(*volume);
    // Stores the requested mode unchanged and a fixed owner 1234:55, so the item's stored
    // attributes already match what the first two cases ask for.
    on("create_item", [](ipc_peer &, const seen &s, ipc_dict &reply) {
        ipc_dict attrs;
        attrs.set_int64("entry_type", 0);
        attrs.set_int64("mode", std::stoll(s["mode"]));
        attrs.set_int64("uid", 1234);
        attrs.set_int64("gid", 55);
        attrs.set_uint64("file_id", 41);
        attrs.set_uint64("parent_id", 0);
        reply.set_dict("attrs", std::move(attrs));
        reply.set_uint64("item_id", 41);
    });
    struct case_ {
        uint64_t valid;
        uint32_t uid, gid;
        std::vector<std::string> sent;
        std::string set_mask;
    };
    // The sent field lists the expected requests: one statistics query before each request that is
    // made; set_mask, when not empty, is the expected mask of the follow-up.
    const case_ cases[] = {
        {FSItemAttributeMode, 0, 0, {"volume_stats", "create_item"}, ""},
        {FSItemAttributeMode | FSItemAttributeUID | FSItemAttributeGID,
         1234,
         55,
         {"volume_stats", "create_item"},
         ""},
        // Another owner than the one stored still goes in the follow-up.
        {FSItemAttributeMode | FSItemAttributeUID | FSItemAttributeGID,
         1234,
         77,
         {"volume_stats", "create_item", "volume_stats", "set_attrs"},
         "u8"},
    };
    // Each case creates a new name, f0, f1 and so on; because n is incremented in the call, the
    // failure message shows the 1-based case number.
    int n = 0;
    for (const case_ &c : cases) {
        FSItemSetAttributesRequest attrs;
        attrs.validMask = c.valid;
        attrs.mode = 0100640;
        attrs.uid = c.uid;
        attrs.gid = c.gid;
        clear_log();
        auto r =
            volume->createItem(FSFileName("f" + std::to_string(n++)), FSItemType::file, dir, attrs);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(methods(), c.sent) << n;
        if (!c.set_mask.empty()) {
            EXPECT_EQ(log().back()["set_mask"], c.set_mask);
            // Only the group differs from what is stored, so the follow-up carries gid 77.
            EXPECT_EQ(log().back()["attrs.gid"], "77");
        }
    }
}

// A packer with a fixed capacity: once it holds room entries, it refuses the next one by returning
// false. For each accepted entry it records the name, id and next cookie, and whether both
// attributes and an item came with it.
class recording_packer : public FSDirectoryEntryPacker {
  public:
    explicit recording_packer(size_t room) : room_(room) {}
    bool packEntry(const FSFileName &name, FSItemType, uint64_t itemID, uint64_t nextCookie,
                   const FSItemAttributes *attributes, std::shared_ptr<FSItem> item) override {
        if (names.size() == room_) {
            return false;
        }
        names.push_back(name.data);
        ids.push_back(itemID);
        cookies.push_back(nextCookie);
        with_attrs.push_back(attributes != nullptr && item != nullptr);
        return true;
    }
    std::vector<std::string> names;
    std::vector<uint64_t> ids, cookies;
    std::vector<bool> with_attrs;

  private:
    size_t room_;
};

// The kernel may list one directory with plain and attribute-carrying reads
// mixed; a cookie handed out by one mode must mean the same in the other.
TEST_F(ScriptedService, DirectoryCookiesAgreeInBothModes) {
    auto volume = load_folder(folder_ + "/a");
    auto dir = root(*volume);
    // Returns at most two entries per request, starting at the cookie received and ending after
    // e4; entry i gets item id 100+i and the next cookie i+1.
    on("enum_dir", [](ipc_peer &, const seen &s, ipc_dict &reply) {
        uint64_t cookie = std::stoull(s["cookie"].substr(1));
        ipc_array entries;
        for (uint64_t i = cookie; i < 5 && i < cookie + 2; ++i) {
            ipc_dict e;
            e.set_string("name", "e" + std::to_string(i));
            e.set_int64("entry_type", 0);
            e.set_uint64("item_id", 100 + i);
            e.set_uint64("cookie", i + 1);
            ipc_dict attrs;
            attrs.set_int64("mode", 0100644);
            attrs.set_uint64("file_id", 100 + i);
            e.set_dict("attrs", std::move(attrs));
            entries.append_dict(std::move(e));
        }
        reply.set_array("entries", std::move(entries));
        reply.set_uint64("verifier", 77);
    });
    FSItemGetAttributesRequest wanted;
    for (bool plus : {false, true}) {
        recording_packer p(100);
        auto r = volume->enumerateDirectory(dir, 0, 5, plus ? &wanted : nullptr, p);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.value, 77u);
        // Listing from 0 gives "." and ".." first, with cookies 1 and 2, then one page from the
        // service: e0 and e1, which the service numbered 1 and 2, are handed out as 3 and 4.
        EXPECT_EQ(p.names, (std::vector<std::string>{".", "..", "e0", "e1"})) << plus;
        EXPECT_EQ(p.cookies, (std::vector<uint64_t>{1, 2, 3, 4})) << plus;
        // The "." entry reports id 2, and e0 reports the service's id 102.
        EXPECT_EQ(p.ids[0], 2u);
        EXPECT_EQ(p.ids[2], 102u);
        // Attributes come with the service's entries only in the attribute-carrying mode; the dot
        // entries carry none in either mode.
        EXPECT_EQ(p.with_attrs[2], plus);
        EXPECT_FALSE(p.with_attrs[0]);
    }
    // Continue a names-only listing with attribute-carrying reads, and back.
    for (bool plus : {false, true}) {
        recording_packer p(100);
        // Cookie 4 was handed out for e1; continuing from it must ask the service to start at its
        // own cookie 2, which yields e2 and e3, handed out as 5 and 6.
        ASSERT_TRUE(volume->enumerateDirectory(dir, 4, 0, plus ? &wanted : nullptr, p).ok());
        EXPECT_EQ(p.names, (std::vector<std::string>{"e2", "e3"})) << plus;
        EXPECT_EQ(p.cookies, (std::vector<uint64_t>{5, 6})) << plus;
    }
    // A full packer during the dot entries sends nothing.
    clear_log();
    // Room for only one entry: "." fits, ".." is refused, and the listing stops before any request
    // is made.
    recording_packer full(1);
    auto r = volume->enumerateDirectory(dir, 0, 5, nullptr, full);
    EXPECT_TRUE(r.ok());
    // The returned value equals the 5 passed as the third argument, since no answer from the
    // service was asked for.
    EXPECT_EQ(r.value, 5u);
    EXPECT_TRUE(log().empty());
}

// Shapes the service's read answers for one test: the stored contents, which read request to fail
// and with which code, and whether to report one byte more than was sent.
struct file_script {
    std::vector<uint8_t> contents;
    int fail_piece = -1;  // the index of the "read_file" to fail
    int fail_code = 0;
    bool lie_about_count = false;
};

TEST_F(ScriptedService, ReadsInPiecesAndStopsAtTheEnd) {
    auto volume = load_folder(folder_ + "/a");
    auto item = root(*volume);
    file_script f;
    f.contents.resize(150000);
    for (size_t i = 0; i < f.contents.size(); ++i) {
        // A repeating byte pattern, so data that lands at the wrong offset shows up as a mismatch.
        f.contents[i] = static_cast<uint8_t>(i * 7);
    }
    int reads = 0;
    std::set<std::string> closed;
    on("read_file", [&](ipc_peer &, const seen &s, ipc_dict &reply) {
        // The index counts read requests since the test last reset reads, so fail_piece refers to
        // a position within a single read call.
        int index = reads++;
        if (index == f.fail_piece) {
            reply.set_int64("error_code", f.fail_code);
            reply.set_string("error_message", "failed");
            return;
        }
        size_t off = std::stoull(s["offset"]), len = std::stoull(s["length"]);
        // Clamped to the end of the contents; a request at or past the end returns zero bytes.
        size_t n = off >= f.contents.size() ? 0 : std::min(len, f.contents.size() - off);
        reply.set_data("data", std::span<const uint8_t>(f.contents.data() + off, n));
        reply.set_int64("bytes_transferred", static_cast<int64_t>(n) + (f.lie_about_count ? 1 : 0));
    });
    on("close_file",
       [&](ipc_peer &, const seen &s, ipc_dict &) { closed.insert(s["file_handle"]); });

    std::vector<uint8_t> buffer(200000);
    clear_log();
    auto r = volume->read(item, 0, 200000, buffer);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value, 150000u);
    EXPECT_TRUE(std::equal(f.contents.begin(), f.contents.end(), buffer.begin()));
    std::vector<std::string> lengths;
    for (const auto &s : log()) {
        if (s.method == "read_file") {
            lengths.push_back(s["offset"] + "+" + s["length"]);
        }
    }
    // Pieces are at most 65536 bytes long; the third returns only 150000-131072 = 18928 bytes, and
    // being short it ends the read before a fourth piece is requested.
    EXPECT_EQ(lengths, (std::vector<std::string>{"0+65536", "65536+65536", "131072+65536"}));
    // One distinct file handle closed means the file was opened once for the whole read.
    EXPECT_EQ(closed.size(), 1u);

    // A recoverable failure of one piece: that handle is closed, the file
    // reopened and the same piece read again.
    reads = 0;
    f.fail_piece = 1;
    f.fail_code = ECONNRESET;
    closed.clear();
    r = volume->read(item, 0, 140000, buffer);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value, 140000u);
    // Two distinct handles are closed, the one that failed and the reopened one, and the result
    // still has all 140000 bytes.
    EXPECT_EQ(closed.size(), 2u);

    // A piece that fails for good ends the read with its error; a count that
    // disagrees with the bytes is EIO.
    reads = 0;
    f.fail_code = EIO;
    r = volume->read(item, 0, 140000, buffer);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->code, EIO);
    // The failed second piece leaves the 65536 bytes from the first piece as the reported count.
    EXPECT_EQ(r.value, 65536u);
    reads = 0;
    f.fail_piece = -1;
    f.lie_about_count = true;
    r = volume->read(item, 0, 1000, buffer);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->code, EIO);
    // A count one higher than the data sent fails the very first piece, so no bytes are reported.
    EXPECT_EQ(r.value, 0u);
}

TEST_F(ScriptedService, ReadsOfAnOpenFileAskForEveryPieceAtOnce) {
    auto volume = load_folder(folder_ + "/a");
    auto item = root(*volume);
    std::vector<uint8_t> contents(150000);
    for (size_t i = 0; i < contents.size(); ++i) {
        contents[i] = static_cast<uint8_t>(i * 13);
    }
    int reads = 0;
    int fail_read = -1;
    on("read_file", [&](ipc_peer &, const seen &s, ipc_dict &reply) {
        if (reads++ == fail_read) {
            reply.set_int64("error_code", EIO);
            reply.set_string("error_message", "failed");
            return;
        }
        size_t off = std::stoull(s["offset"]), len = std::stoull(s["length"]);
        size_t n = off >= contents.size() ? 0 : std::min(len, contents.size() - off);
        reply.set_data("data", std::span<const uint8_t>(contents.data() + off, n));
        reply.set_int64("bytes_transferred", static_cast<int64_t>(n));
    });
    // A null status means that the open succeeded; later reads use this open file until closeItem.
    ASSERT_FALSE(volume->openItem(item, FSVolumeOpenModeRead));
    auto requests = [&] {
        std::vector<std::string> out;
        for (const auto &s : log()) {
            out.push_back(s.method == "read_file" ? s["offset"] + "+" + s["length"] : s.method);
        }
        return out;
    };

    // Every piece is asked for before the first answer is looked at: the one
    // past the short piece too.
    std::vector<uint8_t> buffer(200000);
    clear_log();
    auto r = volume->read(item, 0, 200000, buffer);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.value, 150000u);
    EXPECT_TRUE(std::equal(contents.begin(), contents.end(), buffer.begin()));
    // The fourth piece is clipped to the end of the request, 196608+3392 = 200000. Since the list
    // holds only read requests, a read of an open item sends no open_file or close_file of its
    // own.
    EXPECT_EQ(requests(),
              (std::vector<std::string>{"0+65536", "65536+65536", "131072+65536", "196608+3392"}));

    // A failed piece: the answers still on their way are dropped, the read
    // starts over on a handle of its own, and nothing later takes a dropped
    // answer for its own.
    reads = 0;
    // With reads reset, only the second piece of the next read fails.
    fail_read = 1;
    clear_log();
    std::fill(buffer.begin(), buffer.end(), 0);
    r = volume->read(item, 1000, 140000, buffer);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.value, 140000u);
    // The data is checked against the contents at the 1000-byte offset.
    EXPECT_TRUE(std::equal(contents.begin() + 1000, contents.begin() + 141000, buffer.begin()));
    auto m = methods();
    // One open_file in total: the handle of its own that the restarted read opens.
    EXPECT_EQ(std::count(m.begin(), m.end(), "open_file"), 1);
    for (uint64_t at : {0u, 70000u, 149000u}) {
        // The buffer is zeroed before each read, so bytes left over from an earlier read cannot
        // make the comparison pass.
        std::fill(buffer.begin(), buffer.end(), 0);
        r = volume->read(item, at, 1000, buffer);
        ASSERT_TRUE(r.ok()) << at;
        ASSERT_EQ(r.value, 1000u) << at;
        EXPECT_TRUE(std::equal(contents.begin() + at, contents.begin() + at + 1000, buffer.begin()))
            << at;
    }
    // A null status means the close succeeded.
    EXPECT_FALSE(volume->closeItem(item, FSVolumeOpenModeRead));
}

TEST_F(ScriptedService, WriteIsOneRequestAndItsCountIsChecked) {
    auto volume = load_folder(folder_ + "/a");
    auto item = root(*volume);
    int64_t answer = 3;
    on("write_file", [&](ipc_peer &, const seen &, ipc_dict &reply) {
        reply.set_int64("bytes_transferred", answer);
    });
    // 300000 bytes still go as a single write_file request, not in 65536-byte pieces.
    std::vector<uint8_t> data(300000, 1);
    clear_log();
    auto r = volume->write(data, item, 5);
    ASSERT_TRUE(r.ok());
    // The service's count of 3 is taken as the result, so a short write is reported rather than
    // treated as an error.
    EXPECT_EQ(r.value, 3u);
    auto m = methods();
    EXPECT_EQ(std::count(m.begin(), m.end(), "write_file"), 1);
    // The file is closed after the write, so the last request is close_file.
    EXPECT_EQ(m.back(), "close_file");
    answer = 300001;
    // A count larger than the data that was sent is reported as EIO.
    EXPECT_EQ(volume->write(data, item, 5).error->code, EIO);
}

TEST_F(ScriptedService, DeactivationClosesOnceAndReportsRealFailures) {
    auto volume = load_folder(folder_ + "/a");
    bool refuse = true;
    // While refuse is set, close_volume fails with ENOENT; afterwards the reply is empty and
    // counts as success.
    on("close_volume", [&](ipc_peer &, const seen &, ipc_dict &reply) {
        if (refuse) {
            reply.set_int64("error_code", ENOENT);
            reply.set_string("error_message", "no");
        }
    });
    auto e = volume->deactivate();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, ENOENT);
    // After the refused close, the volume still counts its backend volume as open, and the file
    // system keeps handle 11.
    EXPECT_TRUE(volume->backendVolumeIsOpen());
    EXPECT_EQ(fs_->volumeHandle(), 11u);
    refuse = false;
    // The second attempt closes handle 11, after which the file system reports 0.
    EXPECT_FALSE(volume->deactivate());
    EXPECT_EQ(fs_->volumeHandle(), 0u);
    clear_log();
    // With nothing left open, another deactivation succeeds and sends nothing.
    EXPECT_FALSE(volume->deactivate());
    EXPECT_TRUE(log().empty());
    // Unload after a deactivation sends nothing either.
    auto other = path_resource(folder_ + "/a");
    // The unload is expected to fail with EINVAL once the volume has been deactivated.
    EXPECT_EQ(fs_->unloadResource(other, {})->code, EINVAL);
}

}  // namespace
