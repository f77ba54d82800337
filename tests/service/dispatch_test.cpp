// The dispatcher: every method with its codes and texts, called directly and
// over the real socket by several peers.
#include "backend_dispatch.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "json/qevfs_json.h"
#include "plugins/duduzez_plugin.h"
#include "plugins/passthrough_plugin.h"
#include "state_files.h"
#include "support/file_kinds_and_modes.h"
#include "support/listing_while_creating.h"
#include "support/listing_while_removing.h"
#include "support/removed_open_file.h"
#include "support/temp_dir.h"

namespace {

// A success reply: "status" present and 0 (an error reply has no "status").
bool is_ok(const ipc_dict &reply) {
    // Success needs an int64 status of exactly 0 and no error_code, so a status of another type or
    // a reply carrying both counts as a failure.
    const ipc_value *status = reply.find("status");
    return status != nullptr && status->type() == ipc_type::int64 && status->as_int64() == 0 &&
           !reply.contains("error_code");
}

// ---- a recording plugin for what a folder cannot show ----

struct probe_state {
    // Taken by every probe callback and by SetUp when it resets the fields.
    std::mutex mutex;
    std::vector<std::string> configs;  // every volume_open's text
    int volumes = 0;                   // open volume contexts
    int files = 0;                     // open file contexts
    int fail_with = 0;                 // the next volume_open's result
};
// A global, because the plugin callbacks are plain function pointers with no context before the
// first open. TearDown expects volumes and files back at 0 after each test.
probe_state g_probe;

// The config text is recorded even on failure, so tests can count attempts that reached the
// plugin. Only a successful open counts a volume and hands out a context.
int probe_volume_open(const char *config, void **out) {
    std::lock_guard lock(g_probe.mutex);
    g_probe.configs.emplace_back(config);
    if (g_probe.fail_with != 0) {
        return g_probe.fail_with;
    }
    g_probe.volumes++;
    *out = new int(1);
    return 0;
}
// Undoes one successful open; together with TearDown's check it shows the service closes every
// volume it opened.
int probe_volume_close(void *volume) {
    std::lock_guard lock(g_probe.mutex);
    g_probe.volumes--;
    delete static_cast<int *>(volume);
    return 0;
}
// The volume and item are ignored, so any item of any probe volume opens.
int probe_file_open(void *, uint64_t, int32_t, void **out) {
    std::lock_guard lock(g_probe.mutex);
    g_probe.files++;
    *out = new int(2);
    return 0;
}
int probe_file_close(void *file) {
    std::lock_guard lock(g_probe.mutex);
    g_probe.files--;
    delete static_cast<int *>(file);
    return 0;
}

// Builds a plugin registered under the name "duduzez", so open_volume with that name reaches these
// recording callbacks. Fields not set here stay zero from the value-initialization.
backend_plugin make_probe() {
    backend_plugin plugin{};
    plugin.name = "duduzez";  // the texts of some failures depend on this name
    plugin.version = 1;
    plugin.caps = 0x56;
    plugin.volume_open = probe_volume_open;
    plugin.volume_close = probe_volume_close;
    plugin.file_open = probe_file_open;
    plugin.file_close = probe_file_close;
    return plugin;
}
// The registry is given its address, so it must outlive every service in the file.
const backend_plugin kProbe = make_probe();

// Truncates the file and writes the text; a failure goes unreported here and shows up in the step
// that reads the file.
void write_host(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Every request starts with its method string; fill adds the method's other keys, and an empty
// fill leaves the method alone.
ipc_dict request(const char *method, const std::function<void(ipc_dict &)> &fill = {}) {
    ipc_dict m;
    m.set_string("method", method);
    if (fill) {
        fill(m);
    }
    return m;
}

// Each test gets a private temporary folder. XDG_DATA_HOME points into it so saved state documents
// stay there, and root_ holds a 10-byte "file" for the passthrough plugin to serve. The service is
// assembled by hand with the passthrough plugin and the probe, so "duduzez" requests reach the
// probe.
class DispatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("XDG_DATA_HOME", (dir_.path() + "/data").c_str(), 1);
        unsetenv("XPC_SERVICE_NAME");
        root_ = dir_.path() + "/root";
        ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
        write_host(root_ + "/file", "0123456789");
        service_.handles = handle_table_create();
        service_.plugins = plugin_registry_create();
        ASSERT_EQ(plugin_registry_register(service_.plugins, passthrough_plugin_create()), 0);
        ASSERT_EQ(plugin_registry_register(service_.plugins, &kProbe), 0);
        // The probe's log and forced failure are reset so that one test's settings do not leak
        // into the next.
        std::lock_guard lock(g_probe.mutex);
        g_probe.configs.clear();
        g_probe.fail_with = 0;
    }
    void TearDown() override {
        // Closing each volume still in use through the handle table also closes its files through
        // the plugin, which the two counter checks then confirm.
        for (const volume_handle_entry &slot : service_.handles->volumes) {
            if (slot.in_use != 0) {
                handle_table_close_volume(service_.handles, slot.handle, slot.owner, nullptr);
            }
        }
        EXPECT_EQ(g_probe.volumes, 0);
        EXPECT_EQ(g_probe.files, 0);
        handle_table_destroy(service_.handles);
        plugin_registry_destroy(service_.plugins);
        unsetenv("XDG_DATA_HOME");
    }

    // Runs one message through backend_handle_message as if it came from peer, with a fixed
    // process id of 1234. The test expects an answer only when a reply is wanted and the message
    // has a method. wants_reply false stands for a message without a reply port.
    ipc_dict call(ipc_dict message, backend_peer_id peer = 1, bool wants_reply = true) {
        ipc_request r;
        r.message = std::move(message);
        r.wants_reply = wants_reply;
        ipc_dict reply;
        const bool answered =
            backend_handle_message(&service_, r, backend_peer{peer, 1234}, &reply);
        EXPECT_EQ(answered, wants_reply && r.message.contains("method"));
        return reply;
    }
    // Opens root_ through the passthrough plugin with a JSON config built by hand. The temporary
    // path is put into the text without escaping, which assumes it holds no quotes or backslashes.
    // A failed open returns 0, after flagging the failure.
    uint64_t open_folder(backend_peer_id peer = 1, bool read_only = false) {
        ipc_dict reply =
            call(request("open_volume",
                         [&](ipc_dict &m) {
                             m.set_string("plugin_name", "passthrough");
                             m.set_string("config", "{\"root_path\": \"" + root_ +
                                                        "\", \"read_only\": " +
                                                        (read_only ? "true" : "false") + "}");
                         }),
                 peer);
        EXPECT_TRUE(is_ok(reply)) << reply.get_string_or("error_message", "");
        return reply.get_uint64("volume_handle");
    }
    // Returns the item id of name in parent, or 0 when the lookup fails; 0 is also the id of the
    // root.
    uint64_t lookup(uint64_t volume, uint64_t parent, const char *name) {
        ipc_dict reply = call(request("lookup", [&](ipc_dict &m) {
            m.set_uint64("volume_handle", volume);
            m.set_uint64("parent_id", parent);
            m.set_string("name", name);
        }));
        EXPECT_TRUE(reply.contains("status")) << name;
        return reply.get_uint64("item_id");
    }
    // Returns 0 when the open fails, since a missing file_handle reads as 0.
    uint64_t open_file(uint64_t volume, uint64_t item, int64_t mode, backend_peer_id peer = 1) {
        ipc_dict reply = call(request("open_file",
                                      [&](ipc_dict &m) {
                                          m.set_uint64("volume_handle", volume);
                                          m.set_uint64("item_id", item);
                                          m.set_int64("open_mode", mode);
                                      }),
                              peer);
        return reply.get_uint64("file_handle");
    }

    qevfs_test::TempDir dir_;
    std::string root_;
    backend_service service_;
};

void expect_error(const ipc_dict &reply, int code, const std::string &message) {
    EXPECT_FALSE(reply.contains("status"));
    EXPECT_EQ(reply.get_int64("error_code"), code) << reply.get_string_or("error_message", "");
    EXPECT_EQ(reply.get_string_or("error_message", "<none>"), message);
}

// Every method's own failures: one row each.
TEST_F(DispatchTest, EveryMethodsOwnFailures) {
    // One live volume for the rows that need a good handle; each row is sent against it.
    const uint64_t volume = open_folder();
    // Differs from the open handle only above bit 31; the test expects it to be refused as an
    // invalid handle.
    const uint64_t stale = volume + (1ull << 32);
    struct row {
        const char *method;
        std::function<void(ipc_dict &)> fill;
        int code;
        std::string message;  // empty: the strerror text; "-": an empty text
    };
    // Rows using bad_volume check handle validation; rows using good_volume check the method's own
    // keys with a valid handle.
    auto bad_volume = [stale](ipc_dict &m) { m.set_uint64("volume_handle", stale); };
    auto good_volume = [volume](ipc_dict &m) { m.set_uint64("volume_handle", volume); };
    const row rows[] = {
        {"discover_targets", {}, EINVAL, "invalid discovery parameters"},
        {"discover_targets",
         [](ipc_dict &m) {
             // Address and name are valid, so only the port decides this row.
             m.set_string("target_address", "127.0.0.1");
             m.set_string("initiator_name", "iqn.x");
             m.set_uint64("target_port", 0x10000);  // low 16 bits 0
         },
         EINVAL, "invalid discovery parameters"},
        {"discover_targets",
         [](ipc_dict &m) {
             // Three parts only: not a full dotted address.
             m.set_string("target_address", "127.0.0");
             m.set_string("initiator_name", "iqn.x");
             m.set_uint64("target_port", 3260);
         },
         EINVAL, "invalid discovery parameters"},
        {"discover_targets",
         [](ipc_dict &m) {
             m.set_string("target_address", "127.0.0.1");
             m.set_string("initiator_name", "iqn.x");
             m.set_int64("target_port", 3260);  // the wrong width is no port
         },
         EINVAL, "wrong type of key target_port"},
        {"initiator_save_state", {}, EINVAL, "missing initiator state"},
        {"initiator_save_state", [](ipc_dict &m) { m.set_string("initiator_state", ""); }, EINVAL,
         ""},
        {"initiator_adopt_active_target", {}, EINVAL, ""},
        {"protection_policy_save", {}, EINVAL, "missing protection policy"},
        {"protection_policy_save", [](ipc_dict &m) { m.set_string("protection_policy", "{}"); },
         EINVAL, ""},
        {"repository_state_save", {}, EINVAL, "missing repository state"},
        {"open_volume", {}, EDEADLK, "missing plugin_name or config"},
        {"open_volume", [](ipc_dict &m) { m.set_string("plugin_name", "passthrough"); }, EDEADLK,
         "missing plugin_name or config"},
        {"open_volume",
         [](ipc_dict &m) {
             // An unknown plugin name comes back as ENOENT, with the name itself as the message.
             m.set_string("plugin_name", "no-such-plugin");
             m.set_string("config", "{}");
         },
         ENOENT, "no-such-plugin"},
        {"open_volume",
         [](ipc_dict &m) {
             m.set_string("plugin_name", "Passthrough");  // names match exactly
             m.set_string("config", "{}");
         },
         ENOENT, "Passthrough"},
        {"open_volume",
         [](ipc_dict &m) {
             // A root_path that does not exist fails inside the plugin, so its ENOENT arrives with
             // the strerror text.
             m.set_string("plugin_name", "passthrough");
             m.set_string("config", "{\"root_path\": \"/no/such/folder\"}");
         },
         ENOENT, ""},
        {"open_volume",
         [](ipc_dict &m) {
             // A 64-character management target ID is refused with ENAMETOOLONG.
             m.set_string("plugin_name", "duduzez");
             m.set_string("config", "{\"management_target_id\": \"" + std::string(64, 'm') + "\"}");
         },
         ENAMETOOLONG, "invalid management target ID"},
        {"open_volume",
         [](ipc_dict &m) {
             // A number in place of the ID string gives EINVAL with the same text.
             m.set_string("plugin_name", "duduzez");
             m.set_string("config", "{\"management_target_id\": 7}");
         },
         EINVAL, "invalid management target ID"},
        {"close_volume", bad_volume, EPERM, "invalid volume handle"},
        {"volume_stats", bad_volume, EPERM, "invalid volume handle"},
        {"lookup", bad_volume, EPERM, "invalid handle or name"},
        {"lookup", good_volume, EPERM, "invalid handle or name"},
        {"get_attrs", bad_volume, EPERM, "invalid volume handle"},
        {"set_attrs", bad_volume, EPERM, "invalid handle or attrs"},
        {"set_attrs", good_volume, EPERM, "invalid handle or attrs"},
        {"enum_dir", bad_volume, EPERM, "invalid volume handle"},
        {"open_file", bad_volume, EPERM, "invalid volume handle"},
        {"read_file", [](ipc_dict &m) { m.set_uint64("file_handle", 1ull << 32); }, EPERM,
         "invalid file handle"},
        {"write_file", [](ipc_dict &m) { m.set_uint64("file_handle", 1ull << 32); }, EPERM,
         "invalid file handle"},
        {"close_file", [](ipc_dict &m) { m.set_uint64("file_handle", 1ull << 32); }, EPERM,
         "invalid file handle"},
        {"create_item", bad_volume, EPERM, "invalid handle or name"},
        {"create_item", good_volume, EPERM, "invalid handle or name"},
        {"remove_item", bad_volume, EPERM, "invalid handle or name"},
        {"remove_item", good_volume, EPERM, "invalid handle or name"},
        {"rename_item", bad_volume, EPERM, "invalid handle or names"},
        {"rename_item",
         [volume](ipc_dict &m) {
             // Only src_name is given; without the directory ids and dst_name the request is
             // refused.
             m.set_uint64("volume_handle", volume);
             m.set_string("src_name", "file");
         },
         EPERM, "invalid handle or names"},
        {"create_symlink", bad_volume, EPERM, "invalid params"},
        {"create_symlink",
         [volume](ipc_dict &m) {
             // A symlink without a destination is refused.
             m.set_uint64("volume_handle", volume);
             m.set_string("name", "l");
         },
         EPERM, "invalid params"},
        {"create_hardlink", bad_volume, EPERM, "invalid params"},
        {"create_hardlink", good_volume, EPERM, "invalid params"},
        {"read_symlink", bad_volume, EPERM, "invalid volume handle"},
        {"sync", bad_volume, EPERM, "invalid volume handle"},
        // A volume handle sent as int64 is no handle.
        {"sync", [volume](ipc_dict &m) { m.set_int64("volume_handle", int64_t(volume)); }, EINVAL,
         "wrong type of key volume_handle"},
        // Plugin failures carry the plugin's error and its text.
        {"lookup",
         [volume](ipc_dict &m) {
             // missing is not a name in root_; the plugin's ENOENT passes through with the
             // strerror text.
             m.set_uint64("volume_handle", volume);
             m.set_string("name", "missing");
         },
         ENOENT, ""},
        {"lookup",
         [volume](ipc_dict &m) {
             // ".." is refused by the plugin with EINVAL, so a name cannot step to the parent of
             // the served folder.
             m.set_uint64("volume_handle", volume);
             m.set_string("name", "..");
         },
         EINVAL, ""},
        {"No_Such_Method", {}, EIO, "No_Such_Method"},
        {"", {}, EIO, "-"},
    };
    // The rows run in order on one open volume; none of them may leave a probe volume open, which
    // the final check shows.
    for (const row &r : rows) {
        SCOPED_TRACE(r.method);
        ipc_dict reply = call(request(r.method, r.fill));
        // An empty expected message stands for strerror(code), and "-" for an empty text; the
        // ENOENT lookup row, for example, expects strerror(ENOENT).
        const std::string expected = r.message.empty()  ? strerror(r.code)
                                     : r.message == "-" ? ""
                                                        : r.message;
        expect_error(reply, r.code, expected);
    }
    EXPECT_EQ(g_probe.volumes, 0);
}

TEST_F(DispatchTest, MessagesWithoutMethodOrReplyPort) {
    ipc_dict no_method;
    no_method.set_uint64("volume_handle", 1);
    call(std::move(no_method));  // answered: false
    // Without a reply port nothing is done, except saving the initiator state.
    call(request("initiator_save_state", [](ipc_dict &m) { m.set_string("initiator_state", "s"); }),
         1, false);
    // The initiator state saved without a reply port is there to read back.
    ipc_dict reply = call(request("initiator_get_state"));
    EXPECT_EQ(reply.get_string_or("initiator_state", ""), "s");
    call(request("repository_state_save",
                 [](ipc_dict &m) { m.set_string("repository_state", "{}"); }),
         1, false);
    // Unlike the initiator state, this save was dropped, so an empty string comes back instead of
    // "{}".
    reply = call(request("repository_state_get"));
    EXPECT_EQ(reply.get_string_or("repository_state", "<none>"), "");
}

// A save that names the document its writer read stores only over that one;
// otherwise it is refused and hands back what is stored, so the writer can
// take it in. Two writers that keep reading, changing and saving this way
// lose none of each other's changes.
TEST_F(DispatchTest, ConditionalInitiatorSaveStoresOnlyOverTheDocumentItRead) {
    // A null expected leaves out expected_initiator_state and makes the save unconditional; any
    // non-null text, even an empty one, makes it conditional.
    auto save = [&](const char *expected, const std::string &text, backend_peer_id peer = 1) {
        return call(request("initiator_save_state",
                            [&](ipc_dict &m) {
                                m.set_string("initiator_state", text);
                                if (expected != nullptr) {
                                    m.set_string("expected_initiator_state", expected);
                                }
                            }),
                    peer);
    };
    struct Row {
        const char *expected;
        const char *text;
        int error;           // 0: stored
        const char *stored;  // the document afterwards
    };
    // Trace: nothing is stored yet, so expecting "{}" is stale. Expecting "" matches the empty
    // store and stores "a". After that, "" and "a " no longer match, are refused, and hand back
    // "a". Expecting "a" matches and stores "b". An empty new text is refused with EINVAL and
    // leaves "b".
    for (const Row &r : std::vector<Row>{{"{}", "a", ESTALE, ""},  // nothing stored yet
                                         {"", "a", 0, "a"},
                                         {"", "b", ESTALE, "a"},
                                         {"a ", "b", ESTALE, "a"},
                                         {"a", "b", 0, "b"},
                                         {"b", "", EINVAL, "b"}}) {
        SCOPED_TRACE(std::string(r.expected) + " -> " + r.text);
        ipc_dict reply = save(r.expected, r.text);
        if (r.error == 0) {
            EXPECT_TRUE(is_ok(reply)) << reply.get_string_or("error_message", "");
        } else {
            EXPECT_EQ(reply.get_int64("error_code"), r.error);
        }
        // Only a stale refusal hands back the stored document; EINVAL does not.
        if (r.error == ESTALE) {
            EXPECT_EQ(reply.get_string_or("initiator_state", "<none>"), r.stored);
        }
        // Each row also reads the document back, so a refused save is seen to leave it as it was.
        EXPECT_EQ(call(request("initiator_get_state")).get_string_or("initiator_state", ""),
                  r.stored);
    }
    // Without a condition the save stores whatever is there.
    EXPECT_TRUE(is_ok(save(nullptr, "c")));

    // Two peers append their own marks, each taking in the other's on a refusal.
    constexpr int kMarks = 40;
    // Each writer builds on the last text it knows. On ESTALE it takes the stored text from the
    // refusal and appends its mark to that, retrying until a conditional save succeeds. A save
    // succeeds only over the exact text it was based on, so no mark is lost.
    auto writer = [&](char mark, backend_peer_id peer) {
        std::string known = "c";
        for (int i = 0; i < kMarks; ++i) {
            std::string text = known + mark;
            for (;;) {
                ipc_dict reply = save(known.c_str(), text, peer);
                if (is_ok(reply)) {
                    known = text;
                    break;
                }
                // Any refusal other than ESTALE would break the retry loop's assumption that the
                // reply carries the stored text.
                ASSERT_EQ(reply.get_int64("error_code"), ESTALE);
                known = reply.get_string_or("initiator_state", "");
                text = known + mark;
            }
        }
    };
    // Two threads on different peers call the dispatcher at the same time; the final text must
    // hold all 40 marks of each writer after the leading "c".
    std::thread first(writer, 'x', 1);
    std::thread second(writer, 'y', 2);
    first.join();
    second.join();
    const std::string stored(
        call(request("initiator_get_state")).get_string_or("initiator_state", ""));
    EXPECT_EQ(std::count(stored.begin(), stored.end(), 'x'), kMarks) << stored;
    EXPECT_EQ(std::count(stored.begin(), stored.end(), 'y'), kMarks) << stored;
}

TEST_F(DispatchTest, StateDocumentsAndActiveTargets) {
    // Before anything is saved, the document reads as empty and the active target list is an empty
    // array, not a missing key.
    ipc_dict reply = call(request("initiator_get_state"));
    ASSERT_TRUE(is_ok(reply));
    EXPECT_EQ(reply.get_string_or("initiator_state", "<none>"), "");
    ASSERT_NE(reply.get_array("active_target_ids"), nullptr);
    EXPECT_TRUE(reply.get_array("active_target_ids")->empty());
    reply = call(request("protection_policy_get"));
    EXPECT_EQ(reply.get_string_or("protection_policy", "<none>"), "");

    // Each save and get pair returns its document unchanged, and a successful save carries no
    // error_code.
    for (const auto &[save, get, key, text] :
         std::vector<std::tuple<const char *, const char *, const char *, std::string>>{
             {"initiator_save_state", "initiator_get_state", "initiator_state", "{\"a\": 1}"},
             {"repository_state_save", "repository_state_get", "repository_state", "{\"r\": []}"},
             {"protection_policy_save", "protection_policy_get", "protection_policy",
              "{\"schema_version\": 1, \"enabled\": false}"}}) {
        SCOPED_TRACE(save);
        reply = call(request(save, [&](ipc_dict &m) { m.set_string(key, text); }));
        ASSERT_TRUE(is_ok(reply)) << reply.get_string_or("error_message", "");
        EXPECT_FALSE(reply.contains("error_code"));
        reply = call(request(get));
        EXPECT_EQ(reply.get_string_or(key, ""), text);
    }
    // The largest initiator state that loads again is saved, one byte more is not.
    std::string big(STATE_DOCUMENT_MAX, 's');
    // Exactly STATE_DOCUMENT_MAX bytes are accepted.
    reply = call(request("initiator_save_state",
                         [&](ipc_dict &m) { m.set_string("initiator_state", big); }));
    EXPECT_TRUE(is_ok(reply));
    big += 's';
    // One byte over STATE_DOCUMENT_MAX is refused with EINVAL, and the stored document keeps its
    // STATE_DOCUMENT_MAX bytes.
    reply = call(request("initiator_save_state",
                         [&](ipc_dict &m) { m.set_string("initiator_state", big); }));
    expect_error(reply, EINVAL, strerror(EINVAL));
    reply = call(request("initiator_get_state"));
    EXPECT_EQ(reply.get_string_or("initiator_state", "").size(), STATE_DOCUMENT_MAX);

    // Volumes opened with and without a management target id.
    auto open_probe = [&](const std::string &config) {
        // Returns the volume handle, 0 on failure; the volumes stay open until TearDown closes
        // them.
        return call(request("open_volume",
                            [&](ipc_dict &m) {
                                m.set_string("plugin_name", "duduzez");
                                m.set_string("config", config);
                            }))
            .get_uint64("volume_handle");
    };
    ASSERT_NE(open_probe("{\"management_target_id\": \"target-1\"}"), 0u);
    // A second volume on the same target must not list target-1 twice.
    ASSERT_NE(open_probe("{\"management_target_id\": \"target-1\"}"), 0u);
    // A value that spells the key is not the key.
    ASSERT_NE(open_probe("{\"note\": \"\\\"management_target_id\\\": \\\"evil\\\"\"}"), 0u);
    reply = call(request("initiator_get_state"));
    const ipc_array *ids = reply.get_array("active_target_ids");
    ASSERT_NE(ids, nullptr);
    // Only target-1 is active: the duplicate was not added again, and the key spelled inside a
    // string value was ignored.
    ASSERT_EQ(ids->size(), 1u);
    EXPECT_EQ(*ids->get_string(0), "target-1");
    // Adopting target-2 appends it after target-1.
    reply = call(request("initiator_adopt_active_target",
                         [](ipc_dict &m) { m.set_string("management_target_id", "target-2"); }));
    EXPECT_TRUE(is_ok(reply));
    reply = call(request("initiator_get_state"));
    ASSERT_EQ(reply.get_array("active_target_ids")->size(), 2u);
    EXPECT_EQ(*reply.get_array("active_target_ids")->get_string(1), "target-2");
    // With target-1 and target-2 listed, adopting target-3 fails with ENOENT.
    reply = call(request("initiator_adopt_active_target",
                         [](ipc_dict &m) { m.set_string("management_target_id", "target-3"); }));
    expect_error(reply, ENOENT, strerror(ENOENT));
    // After two more volumes without a target ID are open, the same adoption fails with EBUSY
    // instead.
    open_probe("{}");
    open_probe("{}");
    reply = call(request("initiator_adopt_active_target",
                         [](ipc_dict &m) { m.set_string("management_target_id", "target-3"); }));
    expect_error(reply, EBUSY, strerror(EBUSY));
}

TEST_F(DispatchTest, OpenVolumeConfigurationRequestFileAndImageDescriptor) {
    // set_fd_dup attaches a duplicate of fd as image_fd, the way a descriptor carried with the
    // message arrives.
    auto open_probe = [&](const std::string &config, int fd = -1) {
        return call(request("open_volume", [&](ipc_dict &m) {
            m.set_string("plugin_name", "duduzez");
            m.set_string("config", config);
            if (fd >= 0) {
                m.set_fd_dup("image_fd", fd);
            }
        }));
    };
    // A descriptor that came with the message: its number is appended, and
    // the service's copy is closed after the open.
    const int image = open((root_ + "/file").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(image, 0);
    ipc_dict reply = open_probe("{\"image_path\": \"x\"}", image);
    ASSERT_TRUE(is_ok(reply));
    std::string seen = g_probe.configs.back();
    // The service splices ,"image_fd":N in front of the closing brace, N being its own copy of the
    // descriptor: {"image_path": "x"} becomes {"image_path": "x","image_fd":N}.
    const std::string prefix = "{\"image_path\": \"x\",\"image_fd\":";
    ASSERT_EQ(seen.compare(0, prefix.size(), prefix), 0) << seen;
    // N is read from the text after the prefix; it must differ from the test's descriptor and
    // already be closed when the reply comes back.
    const int service_copy = std::stoi(seen.substr(prefix.size()));
    EXPECT_NE(service_copy, image);
    EXPECT_EQ(fcntl(service_copy, F_GETFD), -1);  // closed again
    EXPECT_EQ(seen.back(), '}');
    reply = open_probe("{}", image);
    ASSERT_TRUE(is_ok(reply));
    // An empty object gets the key with no leading comma.
    EXPECT_EQ(g_probe.configs.back().substr(0, 12), "{\"image_fd\":");
    // Text that names a descriptor is refused, with or without one.
    reply = open_probe("{\"image_path\": \"x\", \"image_fd\": 0}");
    expect_error(reply, EDEADLK, "invalid image config");
    reply = open_probe("{\"image_path\": \"x\", \"image_fd\": 0}", image);
    expect_error(reply, EDEADLK, "invalid image config");
    // A config that does not end in its closing brace is refused as well.
    reply = open_probe("{\"image_path\": \"x\"} ", image);
    expect_error(reply, EDEADLK, "invalid image config");
    // A number where the descriptor belongs is refused, and none is used.
    const size_t before = g_probe.configs.size();
    reply = call(request("open_volume", [&](ipc_dict &m) {
        m.set_string("plugin_name", "duduzez");
        m.set_string("config", "{}");
        m.set_int64("image_fd", image);
    }));
    expect_error(reply, EINVAL, "wrong type of key image_fd");
    // The refused request never reached the plugin.
    EXPECT_EQ(g_probe.configs.size(), before);
    close(image);

    // The request file replaces the configuration whole.
    const std::string folder = "/tmp/qevfs-" + std::to_string(getpid()) + "-test.qevfs-iscsi";
    // A folder directly in /tmp named qevfs-…, ending in .qevfs-iscsi, is the shape the accepted
    // case uses; each refused path below breaks one part of it.
    mkdir(folder.c_str(), 0700);
    const std::string file = folder + "/request.json";
    write_host(file, "{\"block_type\": \"iscsi\", \"management_target_id\": \"from-file\"}");
    // Only the file's content reaches the plugin; request_path and carried from the config are
    // dropped.
    reply = open_probe("{\"request_path\": \"" + file + "\", \"carried\": true}");
    ASSERT_TRUE(is_ok(reply)) << reply.get_string_or("error_message", "");
    EXPECT_EQ(g_probe.configs.back(),
              "{\"block_type\": \"iscsi\", \"management_target_id\": \"from-file\"}");
    const size_t opened = g_probe.configs.size();
    // EACCES for a path that climbs through /tmp/qevfs-x with "..", for a folder not named
    // qevfs-…, and for a file not named request.json. A well-formed path to a folder that does not
    // exist gives ENOENT.
    const struct {
        std::string path;
        int code;
    } refused[] = {
        {"/tmp/qevfs-x/../" + folder.substr(5) + "/request.json", EACCES},
        {"/tmp/other" + folder.substr(10) + "/request.json", EACCES},
        {folder + "/request.txt", EACCES},
        {"/tmp/qevfs-none.qevfs-image/request.json", ENOENT},
    };
    for (const auto &r : refused) {
        reply = open_probe("{\"request_path\": \"" + r.path + "\"}");
        expect_error(reply, r.code, "could not read iSCSI request file");
    }
    // A request_path of the wrong type is EINVAL with the same message.
    reply = open_probe("{\"request_path\": 5}");
    expect_error(reply, EINVAL, "could not read iSCSI request file");
    // BACKEND_REQUEST_FILE_MAX + 1 bytes is refused as EFBIG. A file of exactly
    // BACKEND_REQUEST_FILE_MAX bytes, "{" and spaces and "}", is read and reaches the plugin.
    write_host(file, std::string(BACKEND_REQUEST_FILE_MAX + 1, ' '));
    reply = open_probe("{\"request_path\": \"" + file + "\"}");
    expect_error(reply, EFBIG, "could not read iSCSI request file");
    write_host(file, "{" + std::string(BACKEND_REQUEST_FILE_MAX - 2, ' ') + "}");
    reply = open_probe("{\"request_path\": \"" + file + "\"}");
    EXPECT_TRUE(is_ok(reply));
    // A link in the file's place is not followed.
    unlink(file.c_str());
    // request.json becomes a link to root_/file; the service refuses to open through it, with
    // ELOOP.
    ASSERT_EQ(symlink((root_ + "/file").c_str(), file.c_str()), 0);
    reply = open_probe("{\"request_path\": \"" + file + "\"}");
    expect_error(reply, ELOOP, "could not read iSCSI request file");
    unlink(file.c_str());
    rmdir(folder.c_str());
    EXPECT_EQ(g_probe.configs.size(), opened + 1);  // no refused request reached the plugin
}

// Configurations and request files nested deeper than any configuration is
// are refused with 22 before the dispatcher or a plugin walks them; a
// configuration at the bound still reaches the plugin.
TEST_F(DispatchTest, DeeplyNestedConfigurationsAreRefused) {
    auto open_probe = [&](const std::string &config) {
        return call(request("open_volume", [&](ipc_dict &m) {
            m.set_string("plugin_name", "duduzez");
            m.set_string("config", config);
        }));
    };
    // nest(3) gives "[[[]]]": depth arrays nested inside each other.
    auto nest = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // The object itself is the first level.
    ipc_dict reply = open_probe("{\"a\":" + nest(QEVFS_JSON_MAX_DEPTH - 1) + "}");
    ASSERT_TRUE(is_ok(reply)) << reply.get_string_or("error_message", "");
    // Brackets inside strings are text, however many.
    reply = open_probe("{\"a\":\"" + std::string(1000, '[') + "\\\"{{\"}");
    ASSERT_TRUE(is_ok(reply)) << reply.get_string_or("error_message", "");
    const size_t opened = g_probe.configs.size();
    // One level over the bound, 100000 levels beside an image path, 100000 levels with no object
    // at all, and 100000 objects never closed. Each must be refused for its depth, not with some
    // other parse error.
    const std::string refused[] = {
        "{\"a\":" + nest(QEVFS_JSON_MAX_DEPTH) + "}",
        "{\"image_path\": \"x\", \"a\":" + nest(100000) + "}", nest(100000),
        "{\"a\":" + std::string(100000, '{'),  // never closed
    };
    for (const std::string &config : refused) {
        SCOPED_TRACE(config.substr(0, 40));
        reply = open_probe(config);
        expect_error(reply, EINVAL, "configuration nested too deeply");
    }
    // A request file is held to the same bound.
    const std::string folder = "/tmp/qevfs-" + std::to_string(getpid()) + "-deep.qevfs-image";
    mkdir(folder.c_str(), 0700);
    const std::string file = folder + "/request.json";
    // 5000 levels in a request file get the request file's own message.
    write_host(file, "{\"a\":" + nest(5000) + "}");
    reply = open_probe("{\"request_path\": \"" + file + "\"}");
    expect_error(reply, EINVAL, "request file nested too deeply");
    unlink(file.c_str());
    rmdir(folder.c_str());
    // None of the refused configurations or the deep request file reached the plugin.
    EXPECT_EQ(g_probe.configs.size(), opened);
    // So is a protection policy the service is asked to keep.
    reply = call(request("protection_policy_save", [&](ipc_dict &m) {
        m.set_string("protection_policy", "{\"schema_version\": 1, \"x\": " + nest(100000) + "}");
    }));
    // The deep policy is refused with EINVAL, and nothing was stored, so the get returns empty.
    expect_error(reply, EINVAL, strerror(EINVAL));
    reply = call(request("protection_policy_get"));
    EXPECT_EQ(reply.get_string_or("protection_policy", "-"), "");
}

// An escaped quote inside a string does not end it: brackets after it in the
// string are text, and brackets after the string's real end count.
TEST_F(DispatchTest, EscapedQuotesDoNotMoveTheEndOfAStringForTheNestingBound) {
    auto open_probe = [&](const std::string &config) {
        return call(request("open_volume", [&](ipc_dict &m) {
            m.set_string("plugin_name", "duduzez");
            m.set_string("config", config);
        }));
    };
    // In {"a":"\"[[[…"} the \" belongs to the string, so the 40 brackets after it are text and the
    // config is accepted.
    ipc_dict reply = open_probe("{\"a\":\"\\\"" + std::string(40, '[') + "\"}");
    EXPECT_TRUE(is_ok(reply)) << reply.get_string_or("error_message", "");
    // Here the string holds only \" and ends at the quote after it; the 100000 brackets after "b":
    // are real nesting and are refused.
    reply = open_probe("{\"a\":\"\\\"\", \"b\":" + std::string(100000, '[') +
                       std::string(100000, ']') + "}");
    expect_error(reply, EINVAL, "configuration nested too deeply");
}

TEST_F(DispatchTest, RequestFilesOthersCouldHaveWrittenAreRefused) {
    auto open_request = [&](const std::string &path) {
        return call(request("open_volume", [&](ipc_dict &m) {
            m.set_string("plugin_name", "duduzez");
            m.set_string("config", "{\"request_path\": \"" + path + "\"}");
        }));
    };
    const std::string stem = "/tmp/qevfs-" + std::to_string(getpid()) + "-others";
    const std::string folder = stem + ".qevfs-iscsi";
    const std::string file = folder + "/request.json";
    // A private folder elsewhere that a link in /tmp leads to.
    const std::string elsewhere = dir_.path() + "/elsewhere.qevfs-iscsi";
    const std::string linked = stem + "-link.qevfs-iscsi";
    // A request that names an image and asks for formatting. The tests only check whether this
    // content reached the plugin.
    const std::string hijack = "{\"image_path\": \"/victim.img\", \"format\": true}";
    struct others_case {
        const char *name;
        mode_t folder_mode;
        uid_t folder_owner;
        mode_t file_mode;
        bool through_link;
    };
    const uid_t me = geteuid();
    const others_case cases[] = {
        {"a file everyone may write", 0700, me, 0666, false},
        {"a file the group may write", 0700, me, 0620, false},
        {"a folder everyone may write", 0777, me, 0600, false},
        {"a sticky folder everyone may write", 01777, me, 0600, false},
        {"a folder of another user", 0700, 65534, 0600, false},
        {"a folder reached through a link", 0700, me, 0600, true},
    };
    const size_t opened = g_probe.configs.size();
    for (const others_case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.folder_owner != me && me != 0) {
            continue;  // only root gives a folder away
        }
        // In the link case the folder is made elsewhere and /tmp holds only a link to it, so the
        // request path passes through a link.
        const std::string real = c.through_link ? elsewhere : folder;
        ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
        write_host(real + "/request.json", hijack);
        // chmod after creation sets the exact modes, which mkdir and file creation would reduce by
        // the umask.
        ASSERT_EQ(chmod((real + "/request.json").c_str(), c.file_mode), 0);
        ASSERT_EQ(chmod(real.c_str(), c.folder_mode), 0);
        ASSERT_EQ(chown(real.c_str(), c.folder_owner, getegid()), 0);
        if (c.through_link) {
            ASSERT_EQ(symlink(real.c_str(), linked.c_str()), 0);
        }
        // Each unsafe layout is refused with EACCES and the same message as an unreadable file.
        const ipc_dict reply = open_request((c.through_link ? linked : folder) + "/request.json");
        expect_error(reply, EACCES, "could not read iSCSI request file");
        // Cleanup runs after each case so the next one can mkdir the same folder; unlinking linked
        // simply fails when no link was made.
        unlink((real + "/request.json").c_str());
        rmdir(real.c_str());
        unlink(linked.c_str());
    }
    EXPECT_EQ(g_probe.configs.size(), opened);  // nothing reached the plugin

    // The same request in a private folder, written only by its owner, is read.
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    write_host(file, hijack);
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    ASSERT_TRUE(is_ok(open_request(file)));
    EXPECT_EQ(g_probe.configs.back(), hijack);
    unlink(file.c_str());
    rmdir(folder.c_str());
}

TEST_F(DispatchTest, OpenVolumeFailureTexts) {
    const struct {
        int error;
        const char *config;
        int code;
        std::string message;
    } rows[] = {
        {EBADMSG, "{}", EBADMSG,
         "The iSCSI LUN does not contain a valid DodaraRU signature; enable "
         "'Format as a new DodaraRU repository' only if this LUN may be erased"},
        {BACKEND_ERROR_NO_REPOSITORY, "{}", ENOENT,
         "DodaraRU volume is unformatted or has no valid persistent metadata; format it before "
         "opening (use format mode only for a new or intentionally erased volume)"},
        // A missing image or key file is no unformatted volume.
        {ENOENT, "{}", ENOENT, strerror(ENOENT)},
        {ETIMEDOUT, "{\"block_type\": \"iscsi\"}", ETIMEDOUT,
         "iSCSI target did not respond before the connection timeout"},
        {EACCES, "{\"block_type\": \"iscsi\"}", EACCES,
         "iSCSI login rejected; verify Target IQN, Initiator name, target ACL, and CHAP "
         "credentials"},
        {ENOTSUP, "{\"block_type\": \"iscsi\"}", ENOTSUP,
         "The current iSCSI path does not support legacy whole-repository encryption; format the "
         "LUN as plain DodaraRU or use a dedicated iSCSI encryption mode"},
        {EPROTO, "{\"block_type\": \"iscsi\"}", EPROTO,
         "iSCSI or DuduzEZ validation failed while opening the volume; the target response was "
         "not necessarily malformed"},
        // "iscsi" somewhere else in the text does not make an iSCSI volume.
        {ETIMEDOUT, "{\"block_type\": \"image\", \"image_path\": \"/x/iscsi\"}", ETIMEDOUT,
         strerror(ETIMEDOUT)},
        {EACCES, "{}", EACCES, strerror(EACCES)},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.config);
        // The probe fails volume_open with r.error. The dispatcher maps it to r.code and a text
        // chosen by the error and by block_type being exactly "iscsi". BACKEND_ERROR_NO_REPOSITORY
        // becomes ENOENT with its own text, while a plain ENOENT keeps strerror.
        g_probe.fail_with = r.error;
        ipc_dict reply = call(request("open_volume", [&](ipc_dict &m) {
            m.set_string("plugin_name", "duduzez");
            m.set_string("config", r.config);
        }));
        expect_error(reply, r.code, r.message);
    }
    // Reset so later calls in this test succeed; SetUp resets it again for the next test.
    g_probe.fail_with = 0;
}

TEST_F(DispatchTest, FullTablesCloseWhatWasOpened) {
    uint64_t first = 0;
    // Fills every volume slot with probe volumes; first keeps the first handle for the file opens.
    for (uint32_t i = 0; i < HANDLE_TABLE_VOLUMES; ++i) {
        ipc_dict reply = call(request("open_volume", [](ipc_dict &m) {
            m.set_string("plugin_name", "duduzez");
            m.set_string("config", "{}");
        }));
        ASSERT_TRUE(is_ok(reply));
        first = first == 0 ? reply.get_uint64("volume_handle") : first;
    }
    ipc_dict reply = call(request("open_volume", [](ipc_dict &m) {
        m.set_string("plugin_name", "duduzez");
        m.set_string("config", "{}");
    }));
    // The next open succeeds in the plugin but finds no slot, so the service answers ESRCH and
    // closes the volume it just opened.
    expect_error(reply, ESRCH, "handle table full");
    EXPECT_EQ(g_probe.volumes, static_cast<int>(HANDLE_TABLE_VOLUMES));  // the 65th was closed
    // The probe's file_open ignores the item, so item 0 opens HANDLE_TABLE_FILES times.
    for (uint32_t i = 0; i < HANDLE_TABLE_FILES; ++i) {
        ASSERT_NE(open_file(first, 0, O_RDONLY), 0u) << i;
    }
    // Without open_mode the request still meets the full file table and fails with ESRCH.
    reply = call(request("open_file", [&](ipc_dict &m) {
        m.set_uint64("volume_handle", first);
        m.set_uint64("item_id", 0);
    }));
    expect_error(reply, ESRCH, "file handle table full");
    EXPECT_EQ(g_probe.files, static_cast<int>(HANDLE_TABLE_FILES));
    // Closing the volume closes its files through the plugin.
    reply =
        call(request("close_volume", [&](ipc_dict &m) { m.set_uint64("volume_handle", first); }));
    EXPECT_TRUE(is_ok(reply));
    // Every file counted by the probe was on this volume, so the count falls back to 0.
    EXPECT_EQ(g_probe.files, 0);
}

TEST_F(DispatchTest, FolderVolumeItemsAndFiles) {
    const uint64_t volume = open_folder();
    ASSERT_NE(volume, 0u);
    ipc_dict reply =
        call(request("volume_stats", [&](ipc_dict &m) { m.set_uint64("volume_handle", volume); }));
    ASSERT_TRUE(is_ok(reply));
    // Statistics: block_size and io_size are int64, while every count and byte total, fs_subtype
    // included, is uint64.
    EXPECT_EQ(reply.get_string_or("fs_type", ""), "qevfs");
    EXPECT_GT(reply.get_int64("block_size"), 0);
    EXPECT_GT(reply.get_uint64("total_bytes"), 0u);
    for (const char *key : {"block_size", "io_size"}) {
        EXPECT_EQ(reply.find(key)->type(), ipc_type::int64) << key;
    }
    for (const char *key :
         {"total_blocks", "free_blocks", "avail_blocks", "total_bytes", "free_bytes", "avail_bytes",
          "total_files", "free_files", "fs_subtype"}) {
        ASSERT_NE(reply.find(key), nullptr) << key;
        EXPECT_EQ(reply.find(key)->type(), ipc_type::uint64) << key;
    }

    // create, attrs with their 18 typed keys, set_attrs with times only
    reply = call(request("create_item", [&](ipc_dict &m) {
        m.set_uint64("volume_handle", volume);
        m.set_uint64("parent_id", 0);
        m.set_string("name", "made");
        m.set_int64("entry_type", 0x100);  // low 8 bits: a regular file
        m.set_int64("mode", 0x100000644);  // low 32 bits
    }));
    ASSERT_TRUE(is_ok(reply)) << reply.get_string_or("error_message", "");
    const uint64_t made = reply.get_uint64("item_id");
    const ipc_dict *attrs = reply.get_dict("attrs");
    ASSERT_NE(attrs, nullptr);
    // 18 keys: the 14 int64 ones listed below plus 4 uint64 ones.
    EXPECT_EQ(attrs->size(), 18u);
    const char *const int_keys[] = {"entry_type", "mode",        "link_count", "uid",
                                    "gid",        "flags",       "access_sec", "access_nsec",
                                    "modify_sec", "modify_nsec", "change_sec", "change_nsec",
                                    "birth_sec",  "birth_nsec"};
    for (const char *key : int_keys) {
        ASSERT_NE(attrs->find(key), nullptr) << key;
        EXPECT_EQ(attrs->find(key)->type(), ipc_type::int64) << key;
    }
    for (const char *key : {"size", "alloc_size", "file_id", "parent_id"}) {
        EXPECT_EQ(attrs->find(key)->type(), ipc_type::uint64) << key;
    }
    EXPECT_EQ(attrs->get_uint64("file_id"), made);
    // The attrs dictionary carries only mode; the atime and mtime keys at the top level are the
    // times applied.
    ipc_dict times;
    times.set_int64("mode", 0);
    reply = call(request("set_attrs", [&](ipc_dict &m) {
        m.set_uint64("volume_handle", volume);
        m.set_uint64("item_id", made);
        m.set_dict("attrs", std::move(times));
        // The mask selects only access and modify times, so mode 0 in attrs is left unapplied.
        m.set_uint64("set_mask", BACKEND_SET_ACCESS_TIME | BACKEND_SET_MODIFY_TIME);
        m.set_int64("atime_sec", 1500000000);
        m.set_int64("atime_nsec", 11);
        m.set_int64("mtime_sec", 1600000000);
        m.set_int64("mtime_nsec", 22);
    }));
    ASSERT_TRUE(is_ok(reply)) << reply.get_string_or("error_message", "");
    EXPECT_EQ(reply.get_dict("attrs")->get_int64("modify_sec"), 1600000000);
    EXPECT_EQ(reply.get_dict("attrs")->get_int64("modify_nsec"), 22);
    EXPECT_EQ(reply.get_dict("attrs")->get_int64("access_sec"), 1500000000);
    struct stat st {};
    ASSERT_EQ(stat((root_ + "/made").c_str(), &st), 0);
    // The host file's mtime shows the change reached the folder, not only the reply.
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
    // An old client without time keys: the times of its attrs dictionary.
    ipc_dict old_style;
    old_style.set_int64("modify_sec", 1700000000);
    reply = call(request("set_attrs", [&](ipc_dict &m) {
        m.set_uint64("volume_handle", volume);
        m.set_uint64("item_id", made);
        m.set_dict("attrs", std::move(old_style));
        m.set_uint64("set_mask", BACKEND_SET_MODIFY_TIME);
    }));
    EXPECT_EQ(reply.get_dict("attrs")->get_int64("modify_sec"), 1700000000);
    // The root, item 0, reports UINT64_MAX as its parent.
    reply = call(request("get_attrs", [&](ipc_dict &m) {
        m.set_uint64("volume_handle", volume);
        m.set_uint64("item_id", 0);
    }));
    EXPECT_EQ(reply.get_dict("attrs")->get_uint64("parent_id"), UINT64_MAX);

    // files: read bounds, write without data
    const uint64_t file_id = lookup(volume, 0, "file");
    const uint64_t file = open_file(volume, file_id, O_RDWR);
    ASSERT_NE(file, 0u);
    auto read = [&](int64_t offset, int64_t length) {
        return call(request("read_file", [&](ipc_dict &m) {
            m.set_uint64("file_handle", file);
            m.set_int64("offset", offset);
            m.set_int64("length", length);
        }));
    };
    // "file" holds "0123456789", so offset 2 and length 4 give "2345".
    reply = read(2, 4);
    ASSERT_TRUE(is_ok(reply));
    EXPECT_EQ(std::string(reply.get_data("data")->begin(), reply.get_data("data")->end()), "2345");
    EXPECT_EQ(reply.get_int64("bytes_transferred"), 4);
    // A zero-length read succeeds with empty data.
    reply = read(0, 0);
    EXPECT_TRUE(is_ok(reply));
    EXPECT_TRUE(reply.get_data("data")->empty());
    // A length of -1 is refused with ENOMEM rather than EINVAL.
    expect_error(read(0, -1), ENOMEM, "out of memory");
    expect_error(read(0, 0xffffffff), ENOMEM, "out of memory");  // low 32 bits negative
    // A negative offset is EINVAL.
    expect_error(read(-1, 1), EINVAL, strerror(EINVAL));
    // write_file without offset or data writes nothing and reports 0 bytes.
    reply = call(request("write_file", [&](ipc_dict &m) { m.set_uint64("file_handle", file); }));
    EXPECT_TRUE(is_ok(reply));
    EXPECT_EQ(reply.get_int64("bytes_transferred"), 0);
    ipc_bytes big(200000, 'b');
    reply = call(request("write_file", [&](ipc_dict &m) {
        m.set_uint64("file_handle", file);
        m.set_int64("offset", 0);
        m.set_data("data", std::move(big));
    }));
    EXPECT_EQ(reply.get_int64("bytes_transferred"), 200000);
    // Reading 100000 of the 200000 written bytes returns 65536; one read is capped at that size.
    reply = read(0, 100000);
    EXPECT_EQ(reply.get_data("data")->size(), 65536u);
    EXPECT_EQ(reply.get_int64("bytes_transferred"), 65536);
    reply = call(request("close_file", [&](ipc_dict &m) { m.set_uint64("file_handle", file); }));
    EXPECT_TRUE(is_ok(reply));
    // The second close finds the handle gone.
    reply = call(request("close_file", [&](ipc_dict &m) { m.set_uint64("file_handle", file); }));
    expect_error(reply, EPERM, "invalid file handle");

    // links, rename, remove, sync
    reply = call(request("create_symlink", [&](ipc_dict &m) {
        m.set_uint64("volume_handle", volume);
        m.set_uint64("parent_id", 0);
        m.set_string("name", "link");
        // The destination is stored as given, even one climbing above the folder, and read_symlink
        // returns it unchanged.
        m.set_string("destination", "../../etc/passwd");
    }));
    ASSERT_TRUE(is_ok(reply));
    const uint64_t link = reply.get_uint64("item_id");
    reply = call(request("read_symlink", [&](ipc_dict &m) {
        m.set_uint64("volume_handle", volume);
        m.set_uint64("item_id", link);
    }));
    EXPECT_EQ(reply.get_string_or("destination", ""), "../../etc/passwd");
    // open_file on a symlink item is refused with EOPNOTSUPP.
    expect_error(call(request("open_file",
                              [&](ipc_dict &m) {
                                  m.set_uint64("volume_handle", volume);
                                  m.set_uint64("item_id", link);
                              })),
                 EOPNOTSUPP, strerror(EOPNOTSUPP));
    reply = call(request("create_hardlink", [&](ipc_dict &m) {
        m.set_uint64("volume_handle", volume);
        m.set_uint64("target_item_id", made);
        m.set_uint64("parent_id", 0);
        m.set_string("name", "hard");
    }));
    // A hard link answers with the item id of its target.
    EXPECT_EQ(reply.get_uint64("item_id"), made);
    reply = call(request("rename_item", [&](ipc_dict &m) {
        m.set_uint64("volume_handle", volume);
        m.set_uint64("item_id", made);
        m.set_uint64("src_dir_id", 0);
        m.set_string("src_name", "made");
        m.set_uint64("dst_dir_id", 0);
        m.set_string("dst_name", "renamed");
    }));
    EXPECT_TRUE(is_ok(reply));
    EXPECT_EQ(access((root_ + "/renamed").c_str(), F_OK), 0);
    reply = call(request("remove_item", [&](ipc_dict &m) {
        m.set_uint64("volume_handle", volume);
        m.set_uint64("parent_id", 0);
        m.set_string("name", "renamed");
    }));
    EXPECT_TRUE(is_ok(reply));
    reply = call(request("sync", [&](ipc_dict &m) { m.set_uint64("volume_handle", volume); }));
    EXPECT_TRUE(is_ok(reply));
}

// What a folder holds, to the byte and the nanosecond (change and modify
// times: reading it here moves the access times), and which handles are open:
// a refused request must leave all of it as it was.
std::string describe_tree(const std::string &root, const handle_table &handles) {
    // Walks depth-first with a stack of folders. Names are sorted within each folder, so the text
    // depends only on the contents and not on readdir's order.
    std::string out;
    std::vector<std::string> folders = {""};
    while (!folders.empty()) {
        const std::string folder = folders.back();
        folders.pop_back();
        DIR *listing = opendir((root + folder).c_str());
        if (listing == nullptr) {
            return "unreadable " + folder;
        }
        std::vector<std::string> names;
        while (const dirent *entry = readdir(listing)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
                names.emplace_back(entry->d_name);
            }
        }
        closedir(listing);
        std::sort(names.begin(), names.end());
        for (const std::string &name : names) {
            const std::string path = folder + "/" + name;
            struct stat st {};
            // lstat describes links without following them; a failure leaves st zeroed.
            lstat((root + path).c_str(), &st);
            out += path + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_size) +
                   " " + std::to_string(st.st_nlink) + " " + std::to_string(st.st_ctim.tv_sec) +
                   "." + std::to_string(st.st_ctim.tv_nsec) + " " +
                   std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
            if (S_ISREG(st.st_mode)) {
                std::ifstream in(root + path, std::ios::binary);
                // Regular files add their whole content, so any write shows.
                out += " " + std::string(std::istreambuf_iterator<char>(in), {});
            } else if (S_ISDIR(st.st_mode)) {
                folders.push_back(path);
            }
            out += "\n";
        }
    }
    // Open handles are appended, so a refused request that opened or closed a handle also changes
    // the text.
    for (const volume_handle_entry &slot : handles.volumes) {
        out += slot.in_use != 0 ? "v" + std::to_string(slot.handle) + " " : "";
    }
    for (const file_handle_entry &slot : handles.files) {
        out += slot.in_use != 0 ? "f" + std::to_string(slot.handle) + " " : "";
    }
    return out;
}

// Every integer key of every method, and of the "attrs" record, sent with the
// other width: refused with 22 before anything is done. A missing key reads as
// 0, and 0 is the root, so reading a mistyped id as absent would act on the
// root instead of the folder the client named.
TEST_F(DispatchTest, KeysOfAnotherTypeAreRefusedAndChangeNothing) {
    // A victim in d and one of the same name in the root: a request acting on the root by mistake
    // would remove the wrong one.
    ASSERT_EQ(mkdir((root_ + "/d").c_str(), 0755), 0);
    write_host(root_ + "/d/victim", "in d");
    write_host(root_ + "/victim", "in the root");
    ASSERT_EQ(symlink("file", (root_ + "/link").c_str()), 0);
    const uint64_t volume = open_folder();
    const uint64_t d = lookup(volume, 0, "d");
    const uint64_t file = lookup(volume, 0, "file");
    const uint64_t victim = lookup(volume, d, "victim");
    const uint64_t link = lookup(volume, 0, "link");
    const uint64_t opened = open_file(volume, file, O_RDWR);
    ASSERT_NE(opened, 0u);
    const ipc_dict got = call(request("get_attrs", [&](ipc_dict &m) {
        m.set_uint64("volume_handle", volume);
        m.set_uint64("item_id", file);
    }));
    ASSERT_TRUE(is_ok(got));
    const ipc_dict &now = *got.get_dict("attrs");
    // Copies every attribute from get_attrs with its own type, then asks for size 3, mode 0600 and
    // both times. The times go both inside attrs and at the top level, so every integer key either
    // form might read is present.
    const auto set_attrs = [&](ipc_dict &m) {
        m.set_uint64("volume_handle", volume);
        m.set_uint64("item_id", file);
        ipc_dict attrs;
        for (size_t i = 0; i < now.entry_count(); ++i) {
            const ipc_value &value = now.value_at(i);
            if (value.type() == ipc_type::int64) {
                attrs.set_int64(now.key_at(i), value.as_int64());
            } else {
                attrs.set_uint64(now.key_at(i), value.as_uint64());
            }
        }
        attrs.set_uint64("size", 3);
        attrs.set_int64("mode", 0600);
        for (ipc_dict *target : {&attrs, &m}) {
            target->set_int64("atime_sec", 1500000000);
            target->set_int64("atime_nsec", 1);
            target->set_int64("mtime_sec", 1600000000);
            target->set_int64("mtime_nsec", 2);
        }
        m.set_dict("attrs", std::move(attrs));
        m.set_uint64("set_mask", BACKEND_SET_SIZE | BACKEND_SET_MODE | BACKEND_SET_ACCESS_TIME |
                                     BACKEND_SET_MODIFY_TIME);
    };
    struct row {
        const char *method;
        std::function<void(ipc_dict &)> fill;  // a request that would act
    };
    // Each row is a request that would act if its keys had the right types; retyping one key at a
    // time must turn each into a refusal.
    const row rows[] = {
        {"discover_targets",
         [](ipc_dict &m) {
             m.set_string("target_address", "127.0.0.1");
             m.set_string("initiator_name", "iqn.x");
             m.set_uint64("target_port", 3260);
         }},
        {"close_volume", [&](ipc_dict &m) { m.set_uint64("volume_handle", volume); }},
        {"volume_stats", [&](ipc_dict &m) { m.set_uint64("volume_handle", volume); }},
        {"lookup",
         [&](ipc_dict &m) {
             m.set_uint64("volume_handle", volume);
             m.set_uint64("parent_id", d);
             m.set_string("name", "victim");
         }},
        {"get_attrs",
         [&](ipc_dict &m) {
             m.set_uint64("volume_handle", volume);
             m.set_uint64("item_id", file);
         }},
        {"set_attrs", set_attrs},
        {"enum_dir",
         [&](ipc_dict &m) {
             m.set_uint64("volume_handle", volume);
             m.set_uint64("item_id", d);
             m.set_uint64("cookie", 0);
         }},
        {"open_file",
         [&](ipc_dict &m) {
             m.set_uint64("volume_handle", volume);
             m.set_uint64("item_id", file);
             m.set_int64("open_mode", O_RDWR);
         }},
        {"read_file",
         [&](ipc_dict &m) {
             m.set_uint64("file_handle", opened);
             m.set_int64("offset", 2);
             m.set_int64("length", 5);
         }},
        {"write_file",
         [&](ipc_dict &m) {
             m.set_uint64("file_handle", opened);
             m.set_int64("offset", 2);
             m.set_data("data", ipc_bytes{'X', 'Y'});
         }},
        {"close_file", [&](ipc_dict &m) { m.set_uint64("file_handle", opened); }},
        {"create_item",
         [&](ipc_dict &m) {
             m.set_uint64("volume_handle", volume);
             m.set_uint64("parent_id", d);
             m.set_string("name", "new");
             m.set_int64("entry_type", 0);
             m.set_int64("mode", 0644);
         }},
        {"remove_item",
         [&](ipc_dict &m) {
             m.set_uint64("volume_handle", volume);
             m.set_uint64("parent_id", d);
             m.set_string("name", "victim");
         }},
        {"rename_item",
         [&](ipc_dict &m) {
             m.set_uint64("volume_handle", volume);
             m.set_uint64("item_id", victim);
             m.set_uint64("src_dir_id", d);
             m.set_string("src_name", "victim");
             m.set_uint64("dst_dir_id", d);
             m.set_string("dst_name", "renamed");
         }},
        {"create_symlink",
         [&](ipc_dict &m) {
             m.set_uint64("volume_handle", volume);
             m.set_uint64("parent_id", d);
             m.set_string("name", "l");
             m.set_string("destination", "x");
         }},
        {"create_hardlink",
         [&](ipc_dict &m) {
             m.set_uint64("volume_handle", volume);
             m.set_uint64("target_item_id", file);
             m.set_uint64("parent_id", d);
             m.set_string("name", "h");
         }},
        {"read_symlink",
         [&](ipc_dict &m) {
             m.set_uint64("volume_handle", volume);
             m.set_uint64("item_id", link);
         }},
        {"sync", [&](ipc_dict &m) { m.set_uint64("volume_handle", volume); }},
    };
    // The integer keys of a message, "attrs" ones as "attrs.<key>".
    const auto integer_keys = [](const ipc_dict &m) {
        std::vector<std::string> keys;
        for (size_t i = 0; i < m.entry_count(); ++i) {
            const ipc_type type = m.value_at(i).type();
            if (type == ipc_type::int64 || type == ipc_type::uint64) {
                keys.push_back(m.key_at(i));
            }
        }
        return keys;
    };
    // The value of `key` turned into the other width, the same number.
    const auto retype = [](ipc_dict &m, const std::string &key) {
        // Keeps the bits: uint64 3260 becomes int64 3260, and a value above INT64_MAX would come
        // out negative.
        const ipc_value *value = m.find(key);
        if (value->type() == ipc_type::uint64) {
            m.set_int64(key, static_cast<int64_t>(value->as_uint64()));
        } else {
            m.set_uint64(key, static_cast<uint64_t>(value->as_int64()));
        }
    };
    // Returns a row's fill by method; an unknown method is a test failure and yields an empty
    // fill.
    const auto fill_of = [&](std::string_view method) {
        for (const row &r : rows) {
            if (method == r.method) {
                return r.fill;
            }
        }
        ADD_FAILURE() << method;
        return std::function<void(ipc_dict &)>();
    };
    // Taken once; every refused request below must leave the tree and the handle table exactly as
    // they were.
    const std::string before = describe_tree(root_, *service_.handles);
    ipc_dict reply;
    for (const row &r : rows) {
        ipc_dict sample = request(r.method, r.fill);
        // Keys are gathered from a sample, then each one is retyped in a fresh copy, so all other
        // keys stay correct.
        std::vector<std::string> keys = integer_keys(sample);
        if (const ipc_dict *attrs = sample.get_dict("attrs")) {
            for (const std::string &key : integer_keys(*attrs)) {
                keys.push_back("attrs." + key);
            }
        }
        for (const std::string &key : keys) {
            SCOPED_TRACE(std::string(r.method) + " " + key);
            ipc_dict message = request(r.method, r.fill);
            // The six-character "attrs." prefix names a key inside the attrs dictionary.
            if (key.rfind("attrs.", 0) == 0) {
                retype(*message.find("attrs")->as_dict(), key.substr(6));
            } else {
                retype(message, key);
            }
            reply = call(std::move(message));
            // The error names the key, with the "attrs." prefix for nested ones.
            expect_error(reply, EINVAL, "wrong type of key " + key);
            ASSERT_EQ(describe_tree(root_, *service_.handles), before);
        }
    }
    // Keys of other types than integers are held to their type too.
    const struct {
        const char *method;
        const char *key;
        std::function<void(ipc_dict &)> spoil;
    } others[] = {
        {"remove_item", "parent_id", [](ipc_dict &m) { m.set_string("parent_id", "7"); }},
        {"remove_item", "name",
         [](ipc_dict &m) {
             m.set_data("name", ipc_bytes{'v', 'i', 'c', 't', 'i', 'm'});
         }},
        {"write_file", "data", [](ipc_dict &m) { m.set_string("data", "XY"); }},
        {"set_attrs", "attrs", [](ipc_dict &m) { m.set_string("attrs", "{}"); }},
        {"set_attrs", "attrs.size",
         [](ipc_dict &m) { m.find("attrs")->as_dict()->set_string("size", "3"); }},
    };
    for (const auto &o : others) {
        SCOPED_TRACE(std::string(o.method) + " " + o.key);
        ipc_dict message = request(o.method, fill_of(o.method));
        // A string, data or dictionary in the wrong type replaces the good key in an otherwise
        // acting request.
        o.spoil(message);
        reply = call(std::move(message));
        expect_error(reply, EINVAL, std::string("wrong type of key ") + o.key);
        ASSERT_EQ(describe_tree(root_, *service_.handles), before);
    }
    // The same requests with their keys as the table has them do act.
    reply = call(request("remove_item", fill_of("remove_item")));
    ASSERT_TRUE(is_ok(reply)) << reply.get_string_or("error_message", "");
    struct stat st {};
    // The victim in d is gone and the root's one remains, so the well-typed parent_id reached d.
    EXPECT_NE(lstat((root_ + "/d/victim").c_str(), &st), 0);
    EXPECT_EQ(lstat((root_ + "/victim").c_str(), &st), 0);
    reply = call(request("set_attrs", set_attrs));
    ASSERT_TRUE(is_ok(reply)) << reply.get_string_or("error_message", "");
    ASSERT_EQ(lstat((root_ + "/file").c_str(), &st), 0);
    // Size 3 and mode 0600 from attrs were applied.
    EXPECT_EQ(st.st_size, 3);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The close_file rows above were all refused and left opened open; this closes it.
    reply = call(request("close_file", fill_of("close_file")));
    EXPECT_TRUE(is_ok(reply));
}

TEST_F(DispatchTest, RemovedItemIsServedThroughItsOpenFile) {
    const uint64_t volume = open_folder();
    // The shared check drives this dispatcher through call, one message at a time.
    qevfs_test::expect_removed_item_served_through_open_file(
        [&](ipc_dict m) { return call(std::move(m)); }, volume);
}

TEST_F(DispatchTest, FilesTakeOnlyWhatTheirKindAndModeAllow) {
    qevfs_test::expect_files_take_only_what_their_kind_and_mode_allow(
        [&](ipc_dict m) { return call(std::move(m)); }, open_folder());
}

// Nanoseconds name a time only from 0 to 999,999,999; the host's markers for
// "now" and "leave it" (UTIME_NOW, UTIME_OMIT) lie outside and are refused
// like any other value there, changing nothing.
TEST_F(DispatchTest, TimesWithNanosecondsOutsideASecondAreRefused) {
    const uint64_t volume = open_folder();
    const std::string path = root_ + "/file";
    // Known times with odd nanoseconds, so a write by any refused request would show.
    const struct timespec known[2] = {{1000000000, 5}, {1200000000, 7}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), known, 0), 0);
    const uint64_t item = lookup(volume, 0, "file");
    // Times travel only in the attrs dictionary; the mask selects which of them apply.
    const auto set_times = [&](uint64_t mask, int64_t access_nsec, int64_t modify_nsec) {
        ipc_dict attrs;
        attrs.set_int64("access_sec", 1300000000);
        attrs.set_int64("access_nsec", access_nsec);
        attrs.set_int64("modify_sec", 1400000000);
        attrs.set_int64("modify_nsec", modify_nsec);
        return call(request("set_attrs", [&](ipc_dict &m) {
            m.set_uint64("volume_handle", volume);
            m.set_uint64("item_id", item);
            m.set_dict("attrs", std::move(attrs));
            m.set_uint64("set_mask", mask);
        }));
    };
    const auto expect_times = [&](const struct timespec(&times)[2]) {
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_atim.tv_sec, times[0].tv_sec);
        EXPECT_EQ(st.st_atim.tv_nsec, times[0].tv_nsec);
        EXPECT_EQ(st.st_mtim.tv_sec, times[1].tv_sec);
        EXPECT_EQ(st.st_mtim.tv_nsec, times[1].tv_nsec);
    };
    struct time_case {
        const char *what;
        uint64_t mask;
        int64_t access_nsec;
        int64_t modify_nsec;
    };
    constexpr uint64_t kAccess = BACKEND_SET_ACCESS_TIME;
    constexpr uint64_t kModify = BACKEND_SET_MODIFY_TIME;
    // The last case pairs a valid access time with a bad modify time; the whole request is
    // refused, so the valid time is not applied either.
    const time_case cases[] = {
        {"access time, UTIME_NOW", kAccess, 1073741823, 0},
        {"access time, UTIME_OMIT", kAccess, 1073741822, 0},
        {"access time, 10^9", kAccess, 1000000000, 0},
        {"access time, -1", kAccess, -1, 0},
        {"modify time, UTIME_NOW", kModify, 0, 1073741823},
        {"modify time, UTIME_OMIT", kModify, 0, 1073741822},
        {"modify time, 10^9", kModify, 0, 1000000000},
        {"modify time, -1", kModify, 0, -1},
        {"a good access time and a bad modify time", kAccess | kModify, 999999999, 1073741822},
    };
    for (const time_case &c : cases) {
        SCOPED_TRACE(c.what);
        const ipc_dict reply = set_times(c.mask, c.access_nsec, c.modify_nsec);
        EXPECT_EQ(reply.get_int64("error_code"), EINVAL);
        // Every refused case must leave both times as first set.
        expect_times(known);
    }
    // The ends of the range are times like any other.
    ASSERT_TRUE(is_ok(set_times(kAccess | kModify, 999999999, 0)));
    expect_times({{1300000000, 999999999}, {1400000000, 0}});
}

TEST_F(DispatchTest, EnumDirPagesThroughThreeHundredEntries) {
    ASSERT_EQ(mkdir((root_ + "/many").c_str(), 0755), 0);
    for (int i = 0; i < 300; ++i) {
        char name[16];
        // Zero-padded names sort in creation order, so the first and last can be checked after
        // sorting.
        snprintf(name, sizeof(name), "e%03d", i);
        write_host(root_ + "/many/" + name, "");
    }
    const uint64_t volume = open_folder();
    const uint64_t many = lookup(volume, 0, "many");
    // Each call resumes after the cookie of the last entry it returned; 0 starts at the beginning.
    uint64_t cookie = 0;
    std::vector<std::string> names;
    int calls = 0;
    for (;;) {
        ipc_dict reply = call(request("enum_dir", [&](ipc_dict &m) {
            m.set_uint64("volume_handle", volume);
            m.set_uint64("item_id", many);
            m.set_uint64("cookie", cookie);
        }));
        ASSERT_TRUE(is_ok(reply));
        calls++;
        const ipc_array *entries = reply.get_array("entries");
        ASSERT_NE(entries, nullptr);
        ASSERT_TRUE(reply.find("verifier") != nullptr &&
                    reply.find("verifier")->type() == ipc_type::uint64);
        // An empty batch ends the listing.
        if (entries->empty()) {
            break;
        }
        EXPECT_LE(entries->size(), static_cast<size_t>(BACKEND_ENUMERATE_BATCH));
        for (size_t i = 0; i < entries->size(); ++i) {
            const ipc_dict *entry = entries->get_dict(i);
            names.emplace_back(entry->get_string_or("name", ""));
            EXPECT_EQ(entry->find("entry_type")->type(), ipc_type::int64);
            EXPECT_NE(entry->get_uint64("item_id"), 0u);
            EXPECT_NE(entry->get_dict("attrs"), nullptr);
            cookie = entry->get_uint64("cookie");
        }
    }
    EXPECT_EQ(calls, 4);  // 128 + 128 + 44, then the empty end
    ASSERT_EQ(names.size(), 300u);
    std::sort(names.begin(), names.end());
    // No entry came twice across the pages.
    EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
    EXPECT_EQ(names.front(), "e000");
    EXPECT_EQ(names.back(), "e299");
}

TEST_F(DispatchTest, ListingContinuesPastRemovedEntries) {
    qevfs_test::expect_listing_continues_past_removals(
        [&](ipc_dict m) { return call(std::move(m)); }, open_folder());
}

TEST_F(DispatchTest, ListingEndsBeforeEntriesMadeDuringIt) {
    qevfs_test::expect_listing_ends_while_creating([&](ipc_dict m) { return call(std::move(m)); },
                                                   open_folder());
}

TEST_F(DispatchTest, ReadOnlyFolderRefusesChanges) {
    const uint64_t volume = open_folder(1, true);
    const uint64_t file_id = lookup(volume, 0, "file");
    expect_error(call(request("open_file",
                              [&](ipc_dict &m) {
                                  m.set_uint64("volume_handle", volume);
                                  m.set_uint64("item_id", file_id);
                                  m.set_int64("open_mode", O_RDWR);
                              })),
                 EROFS, strerror(EROFS));
    // Creating or truncating through open flags is not possible either.
    const uint64_t file = open_file(volume, file_id, O_RDONLY | O_TRUNC | O_CREAT);
    ASSERT_NE(file, 0u);
    struct stat st {};
    ASSERT_EQ(stat((root_ + "/file").c_str(), &st), 0);
    // The file keeps its 10 bytes, so O_TRUNC had no effect.
    EXPECT_EQ(st.st_size, 10);
    // create_item is refused with EROFS even with parent_id and entry_type absent.
    expect_error(call(request("create_item",
                              [&](ipc_dict &m) {
                                  m.set_uint64("volume_handle", volume);
                                  m.set_string("name", "n");
                              })),
                 EROFS, strerror(EROFS));
}

// Runs `body` in a child process as an ordinary user: "nobody" when the test
// runs as root, whom no mode check stops and who would never meet what an
// ordinary user's service meets; `root` becomes that user's. The child's
// failures are printed there and fail the test here.
void as_ordinary_user(const std::string &root, const std::function<void()> &body) {
    const uid_t nobody = 65534;
    const bool as_root = geteuid() == 0;
    if (as_root) {
        // As root, root_ is handed to nobody first so that the child can write in it after
        // dropping privileges.
        ASSERT_EQ(chown(root.c_str(), nobody, nobody), 0);
    }
    // Flushed before fork so buffered output is not printed twice, by parent and child.
    std::fflush(stdout);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Supplementary groups, then gid, then uid, since after setuid the process could no longer
        // change its groups or gid. 126 marks a failed switch.
        if (as_root && (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)) {
            _exit(126);
        }
        if (access(root.c_str(), W_OK | X_OK) != 0) {
            _exit(77);  // the temporary folder lies below one only root may enter
        }
        body();
        std::fflush(stdout);
        // _exit skips exit handlers and gtest's teardown in the child, whose failures reach the
        // parent only through the exit status.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    // 77 from the child means it could not reach root_, which skips the test instead of failing
    // it.
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "the ordinary user cannot reach " << root;
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failures as uid " << (as_root ? nobody : geteuid());
}

// A file made read-only (0444) while it is open for writing, read-write or
// write-only, still takes size changes, as ftruncate on the writer's
// descriptor does: by item id with its name in place, and through an open
// file once the name is gone (also when the file found for the item is a
// reader). With no writer open the mode decides again.
TEST_F(DispatchTest, AFileMadeReadOnlyWhileOpenForWritingTakesSizeChanges) {
    // As root, the temporary folder is opened to others so that nobody can reach root_ inside it.
    if (geteuid() == 0) {
        ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    }
    as_ordinary_user(root_, [&] {
        const uint64_t volume = open_folder();
        ASSERT_NE(volume, 0u);
        // Sends only size and mode; the mask decides which one applies.
        const auto set_attrs = [&](uint64_t item, uint64_t mask, const item_attrs &wanted) {
            ipc_dict attrs;
            attrs.set_uint64("size", wanted.size);
            attrs.set_int64("mode", wanted.mode);
            return call(request("set_attrs", [&](ipc_dict &m) {
                m.set_uint64("volume_handle", volume);
                m.set_uint64("item_id", item);
                m.set_dict("attrs", std::move(attrs));
                m.set_uint64("set_mask", mask);
            }));
        };
        // UINT64_MAX marks a reply without attrs, so a failed request never matches a wanted size.
        const auto size_of = [](const ipc_dict &reply) {
            const ipc_dict *attrs = reply.get_dict("attrs");
            return attrs != nullptr ? attrs->get_uint64("size") : UINT64_MAX;
        };
        const auto close = [&](uint64_t file) {
            EXPECT_TRUE(is_ok(call(
                request("close_file", [&](ipc_dict &m) { m.set_uint64("file_handle", file); }))));
        };
        struct size_case {
            const char *name;
            bool reader_first;  // a reader is the first file the item has
            bool remove_name;
            int writer_mode;
        };
        const size_case cases[] = {
            {"by id, name in place", false, false, O_RDWR},
            {"by id, reader and writer open", true, false, O_RDWR},
            {"through the writer, name removed", false, true, O_RDWR},
            {"through a reader, name removed", true, true, O_RDWR},
            {"by id, write-only writer, name in place", false, false, O_WRONLY},
            {"by id, reader and write-only writer open", true, false, O_WRONLY},
            {"through the write-only writer, name removed", false, true, O_WRONLY},
            {"through a reader, write-only writer, name removed", true, true, O_WRONLY},
        };
        for (const size_case &c : cases) {
            SCOPED_TRACE(c.name);
            ipc_dict reply = call(request("create_item", [&](ipc_dict &m) {
                m.set_uint64("volume_handle", volume);
                m.set_uint64("parent_id", 0);
                m.set_string("name", "ro");
                m.set_int64("entry_type", 0);
                m.set_int64("mode", 0644);
            }));
            ASSERT_TRUE(is_ok(reply)) << reply.get_string_or("error_message", "");
            const uint64_t item = reply.get_uint64("item_id");
            const uint64_t reader = c.reader_first ? open_file(volume, item, O_RDONLY) : 0;
            // With reader_first, a reader exists before the writer, so the file found for the item
            // can be the reader.
            const uint64_t writer = open_file(volume, item, c.writer_mode);
            ASSERT_NE(writer, 0u);
            reply = call(request("write_file", [&](ipc_dict &m) {
                m.set_uint64("file_handle", writer);
                m.set_int64("offset", 0);
                m.set_data("data", ipc_bytes(10, 'w'));
            }));
            ASSERT_EQ(reply.get_int64("bytes_transferred"), 10);
            item_attrs wanted{};
            wanted.mode = 0444;
            // 0444 is set while the writer is open, so the owner loses write permission from here
            // on.
            ASSERT_TRUE(is_ok(set_attrs(item, BACKEND_SET_MODE, wanted)));
            if (c.remove_name) {
                ASSERT_TRUE(is_ok(call(request("remove_item", [&](ipc_dict &m) {
                    m.set_uint64("volume_handle", volume);
                    m.set_uint64("parent_id", 0);
                    m.set_string("name", "ro");
                }))));
            }
            // Shrink, grow past the data, then empty: each must succeed while the writer is open.
            for (const uint64_t size : {3u, 4096u, 0u}) {
                wanted.size = size;
                reply = set_attrs(item, BACKEND_SET_SIZE, wanted);
                EXPECT_TRUE(is_ok(reply))
                    << size << ": " << reply.get_string_or("error_message", "");
                EXPECT_EQ(size_of(reply), size);
            }
            close(writer);
            if (!c.remove_name) {
                // The mode rules again once nothing is open for writing.
                wanted.size = 1;
                reply = set_attrs(item, BACKEND_SET_SIZE, wanted);
                // After the 0-size step the file is empty, and the refused size 1 leaves it at 0.
                EXPECT_EQ(reply.get_int64("error_code"), EACCES);
                struct stat st {};
                ASSERT_EQ(stat((root_ + "/ro").c_str(), &st), 0);
                EXPECT_EQ(st.st_size, 0);
                // Removed on the host side so the next case can create "ro" again.
                ASSERT_EQ(unlink((root_ + "/ro").c_str()), 0);
            }
            if (reader != 0) {
                close(reader);
            }
        }
    });
}

TEST_F(DispatchTest, ServiceCreateRegistersTheFolderPlugin) {
    backend_service service;
    // backend_service_create builds its own tables and registers its plugins, without the probe.
    ASSERT_EQ(backend_service_create(&service), 0);
    EXPECT_NE(plugin_registry_find(service.plugins, "passthrough"), nullptr);
    // The passthrough plugin is the first one registered, and "duduzez" resolves to the real
    // plugin.
    EXPECT_EQ(plugin_registry_get(service.plugins, 0), passthrough_plugin_create());
    EXPECT_EQ(plugin_registry_find(service.plugins, "duduzez"), duduzez_plugin_create());
    // This service is torn down by hand, since TearDown only handles service_.
    handle_table_destroy(service.handles);
    plugin_registry_destroy(service.plugins);
}

}  // namespace
