// Files opened through the service's methods take only what a file of their
// kind and access mode can, on every kind of volume alike: an access mode that
// is none of read, write and read-write is refused, a folder or a link is not
// opened for writing, a file opened for reading takes no bytes, a file opened
// for writing gives none, a link's size is its target's length and can't be
// set, and a link to no name is not made.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>

#include "backend_plugin.h"
#include "ipc/ipc_message.h"
#include "support/service_calls.h"

namespace qevfs_test {

// Makes every item under parent 0, the root, which is also opened as item 0 below. Each helper
// builds its request with volume_method for this volume and sends it through `call`.
inline void expect_files_take_only_what_their_kind_and_mode_allow(const service_call &call,
                                                                  uint64_t volume) {
    const auto method = [volume](const char *name) { return volume_method(volume, name); };
    const auto ok = reply_ok;
    // Expects the creation to succeed and returns the new item's id. Below, entry type 0 makes a
    // file and 1 makes a folder.
    const auto create = [&](const char *name, int64_t type, int64_t mode) {
        ipc_dict m = method("create_item");
        m.set_uint64("parent_id", 0);
        m.set_string("name", name);
        m.set_int64("entry_type", type);
        m.set_int64("mode", mode);
        const ipc_dict reply = call(std::move(m));
        EXPECT_TRUE(ok(reply)) << name << ": " << reply.get_string_or("error_message", "");
        return reply.get_uint64("item_id");
    };
    const auto symlink = [&](const char *name, const char *destination) {
        ipc_dict m = method("create_symlink");
        m.set_uint64("parent_id", 0);
        m.set_string("name", name);
        m.set_string("destination", destination);
        return call(std::move(m));
    };
    const auto open = [&](uint64_t item, int64_t mode) {
        ipc_dict m = method("open_file");
        m.set_uint64("item_id", item);
        m.set_int64("open_mode", mode);
        return call(std::move(m));
    };
    const auto close = [&](uint64_t file) {
        ipc_dict m = method("close_file");
        m.set_uint64("file_handle", file);
        EXPECT_TRUE(ok(call(std::move(m))));
    };
    const auto write = [&](uint64_t file, const std::string &text) {
        ipc_dict m = method("write_file");
        m.set_uint64("file_handle", file);
        m.set_int64("offset", 0);
        m.set_data("data", ipc_bytes(text.begin(), text.end()));
        return call(std::move(m));
    };
    const auto contents = [&](uint64_t item) {
        const ipc_dict opened = open(item, O_RDONLY);
        EXPECT_TRUE(ok(opened)) << opened.get_string_or("error_message", "");
        ipc_dict m = method("read_file");
        m.set_uint64("file_handle", opened.get_uint64("file_handle"));
        m.set_int64("offset", 0);
        m.set_int64("length", 100);
        const ipc_dict reply = call(std::move(m));
        close(opened.get_uint64("file_handle"));
        const ipc_bytes *data = reply.get_data("data");
        return data == nullptr ? std::string("<none>") : std::string(data->begin(), data->end());
    };

    const uint64_t plain = create("plain", 0, 0644);
    const uint64_t folder = create("folder", 1, 0755);
    ipc_dict reply = symlink("link", "plain");
    ASSERT_TRUE(ok(reply)) << reply.get_string_or("error_message", "");
    const uint64_t link = reply.get_uint64("item_id");
    // Gives UINT64_MAX when the reply has no attrs dictionary, so a failed call never matches a
    // real size.
    const auto size_of = [&](uint64_t item) {
        ipc_dict m = method("get_attrs");
        m.set_uint64("item_id", item);
        const ipc_dict answer = call(std::move(m));
        const ipc_dict *attrs = answer.get_dict("attrs");
        return attrs != nullptr ? attrs->get_uint64("size") : UINT64_MAX;
    };
    const uint64_t link_size = size_of(link);
    // The target "plain" is 5 characters long, so the link's size must be 5. The same size is then
    // checked through lookup and through enum_dir.
    EXPECT_EQ(std::string("plain").size(), link_size) << "the link's size from get_attrs";
    ipc_dict looked_up = method("lookup");
    looked_up.set_uint64("parent_id", 0);
    looked_up.set_string("name", "link");
    reply = call(std::move(looked_up));
    const ipc_dict *found = reply.get_dict("attrs");
    ASSERT_NE(nullptr, found) << reply.get_string_or("error_message", "");
    EXPECT_EQ(link_size, found->get_uint64("size")) << "the link's size from lookup";
    ipc_dict listing = method("enum_dir");
    listing.set_uint64("item_id", 0);
    reply = call(std::move(listing));
    const ipc_array *entries = reply.get_array("entries");
    ASSERT_NE(nullptr, entries) << reply.get_string_or("error_message", "");
    // Stays false unless enum_dir lists the link at all, so a missing entry fails the test instead
    // of skipping the size check.
    bool listed = false;
    for (size_t i = 0; i < entries->size(); ++i) {
        const ipc_dict *entry = entries->get_dict(i);
        if (entry != nullptr && entry->get_string_or("name", "") == "link") {
            const ipc_dict *attrs = entry->get_dict("attrs");
            ASSERT_NE(nullptr, attrs);
            EXPECT_EQ(link_size, attrs->get_uint64("size")) << "the link's size from enum_dir";
            listed = true;
        }
    }
    EXPECT_TRUE(listed);

    // A write-only file takes bytes and gives none; a read-only one refuses them.
    reply = open(plain, O_WRONLY);
    ASSERT_TRUE(ok(reply)) << reply.get_string_or("error_message", "");
    uint64_t file = reply.get_uint64("file_handle");
    reply = write(file, "0123456789");
    EXPECT_TRUE(ok(reply)) << reply.get_string_or("error_message", "");
    EXPECT_EQ(10, reply.get_int64("bytes_transferred"));
    ipc_dict read = method("read_file");
    read.set_uint64("file_handle", file);
    read.set_int64("offset", 0);
    read.set_int64("length", 100);
    reply = call(std::move(read));
    EXPECT_EQ(EBADF, reply.get_int64("error_code")) << "a read through a write-only file";
    EXPECT_EQ(nullptr, reply.get_data("data"));
    close(file);
    reply = open(plain, O_RDONLY);
    ASSERT_TRUE(ok(reply)) << reply.get_string_or("error_message", "");
    file = reply.get_uint64("file_handle");
    reply = write(file, "XY");
    EXPECT_EQ(EBADF, reply.get_int64("error_code")) << "a write through a read-only file";
    close(file);
    // The stored contents must be the 10 bytes written before, which also shows that the refused
    // "XY" write changed nothing.
    EXPECT_EQ("0123456789", contents(plain));

    struct open_case {
        const char *what;
        uint64_t item;
        int64_t mode;
        int error;
    };
    // O_ACCMODE, the mask over the access bits, and -1 match none of the three access modes. The
    // root, item 0, is a folder like any other.
    const open_case refused[] = {
        {"a file with access mode 3", plain, O_ACCMODE, EINVAL},
        {"a file with access mode -1", plain, -1, EINVAL},
        {"a folder for writing", folder, O_WRONLY, EISDIR},
        {"a folder for reading and writing", folder, O_RDWR, EISDIR},
        {"the root for writing", 0, O_WRONLY, EISDIR},
        {"the root for reading and writing", 0, O_RDWR, EISDIR},
        {"a link for writing", link, O_WRONLY, ELOOP},
        {"a link for reading and writing", link, O_RDWR, ELOOP},
    };
    for (const open_case &c : refused) {
        SCOPED_TRACE(c.what);
        reply = open(c.item, c.mode);
        EXPECT_EQ(c.error, reply.get_int64("error_code"));
        // If a handle comes back anyway, the write and close run and the test goes on. The later
        // contents(plain) check then catches a write that reached the target through the link.
        if (reply.contains("file_handle")) {
            // Whatever it was given, a write must not reach the item.
            write(reply.get_uint64("file_handle"), "link");
            close(reply.get_uint64("file_handle"));
        }
    }

    // A link's size is not for setting: it stays its target's length.
    ipc_dict resize = method("set_attrs");
    resize.set_uint64("item_id", link);
    ipc_dict change;
    change.set_uint64("size", 100);
    resize.set_dict("attrs", std::move(change));
    // The mask applies only the size from the attrs dictionary.
    resize.set_uint64("set_mask", BACKEND_SET_SIZE);
    EXPECT_EQ(EINVAL, call(std::move(resize)).get_int64("error_code")) << "a size set on a link";

    // The link still names its target, which kept its bytes.
    ipc_dict m = method("read_symlink");
    m.set_uint64("item_id", link);
    reply = call(std::move(m));
    EXPECT_EQ("plain", reply.get_string_or("destination", "<none>"));
    // The link's size is still 5 after the refused set_attrs call.
    EXPECT_EQ(link_size, size_of(link)) << "the link's size";
    EXPECT_EQ("0123456789", contents(plain));

    // A link to no name is refused as symlink(2) refuses it, and left unmade.
    reply = symlink("nowhere", "");
    // The lookup that follows checks that the refused link left no entry named "nowhere".
    EXPECT_EQ(ENOENT, reply.get_int64("error_code")) << "a link to an empty name";
    m = method("lookup");
    m.set_uint64("parent_id", 0);
    m.set_string("name", "nowhere");
    EXPECT_EQ(ENOENT, call(std::move(m)).get_int64("error_code"));
}

}  // namespace qevfs_test
