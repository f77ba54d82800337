// An item whose name was removed while a file of it is open, driven through
// the service's methods: its attributes are read and changed through that
// file, and its bytes stay readable until the last file of it closes, also
// after the file that wrote them has closed.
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

inline void expect_removed_item_served_through_open_file(const service_call &call,
                                                         uint64_t volume) {
    const auto method = [volume](const char *name) { return volume_method(volume, name); };
    const auto ok = reply_ok;
    ipc_dict m = method("create_item");
    m.set_uint64("parent_id", 0);
    m.set_string("name", "doomed");
    m.set_int64("entry_type", 0);
    m.set_int64("mode", 0644);
    ipc_dict reply = call(std::move(m));
    ASSERT_TRUE(ok(reply)) << reply.get_string_or("error_message", "");
    const uint64_t item = reply.get_uint64("item_id");
    const auto open = [&](int mode) {
        ipc_dict o = method("open_file");
        o.set_uint64("item_id", item);
        o.set_int64("open_mode", mode);
        ipc_dict answer = call(std::move(o));
        EXPECT_TRUE(ok(answer)) << answer.get_string_or("error_message", "");
        return answer.get_uint64("file_handle");
    };
    const auto close = [&](uint64_t file) {
        ipc_dict c = method("close_file");
        c.set_uint64("file_handle", file);
        EXPECT_TRUE(ok(call(std::move(c))));
    };
    const auto attrs_of = [&](int *error) {
        ipc_dict g = method("get_attrs");
        g.set_uint64("item_id", item);
        ipc_dict answer = call(std::move(g));
        *error = static_cast<int>(answer.get_int64("error_code"));
        return answer;
    };

    // A writer and a reader; the writer closes, then the name goes.
    const uint64_t writer = open(O_RDWR);
    ipc_dict w = method("write_file");
    w.set_uint64("file_handle", writer);
    w.set_int64("offset", 0);
    const std::string text = "0123456789";
    w.set_data("data", ipc_bytes(text.begin(), text.end()));
    ASSERT_TRUE(ok(call(std::move(w))));
    const uint64_t reader = open(O_RDONLY);
    close(writer);
    m = method("remove_item");
    m.set_uint64("parent_id", 0);
    m.set_string("name", "doomed");
    ASSERT_TRUE(ok(call(std::move(m))));

    int error = -1;
    const ipc_dict got = attrs_of(&error);
    ASSERT_EQ(0, error) << "get_attrs of a removed item with an open file";
    const ipc_dict *attrs = got.get_dict("attrs");
    ASSERT_NE(nullptr, attrs);
    EXPECT_EQ(10u, attrs->get_uint64("size"));
    EXPECT_EQ(0, attrs->get_int64("link_count"));

    // Truncation and a new mode through the reader's file.
    ipc_dict s = method("set_attrs");
    s.set_uint64("item_id", item);
    ipc_dict change;
    change.set_uint64("size", 4);
    change.set_int64("mode", 0600);
    s.set_dict("attrs", std::move(change));
    s.set_uint64("set_mask", BACKEND_SET_SIZE | BACKEND_SET_MODE);
    reply = call(std::move(s));
    ASSERT_TRUE(ok(reply)) << reply.get_string_or("error_message", "");
    ASSERT_NE(nullptr, reply.get_dict("attrs"));
    EXPECT_EQ(4u, reply.get_dict("attrs")->get_uint64("size"));
    EXPECT_EQ(0600, reply.get_dict("attrs")->get_int64("mode") & 07777);

    ipc_dict r = method("read_file");
    r.set_uint64("file_handle", reader);
    r.set_int64("offset", 0);
    r.set_int64("length", 100);
    reply = call(std::move(r));
    ASSERT_TRUE(ok(reply)) << reply.get_string_or("error_message", "");
    const ipc_bytes *data = reply.get_data("data");
    ASSERT_NE(nullptr, data);
    EXPECT_EQ("0123", std::string(data->begin(), data->end()));

    // With the last file closed the item is gone.
    close(reader);
    attrs_of(&error);
    EXPECT_EQ(ENOENT, error);
}

}  // namespace qevfs_test
