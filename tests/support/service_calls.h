// Requests of the service's volume methods, driven through any way of
// reaching the service (its dispatcher in-process or its socket).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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

// Makes the entry `name` (a file for `type` 0, a folder for 1) in the folder
// `parent`; answers its item id, 0 after a failure the test is told of.
inline uint64_t create_entry(const service_call &call, uint64_t volume, uint64_t parent,
                             const std::string &name, int type) {
    ipc_dict m = volume_method(volume, "create_item");
    m.set_uint64("parent_id", parent);
    m.set_string("name", name);
    m.set_int64("entry_type", type);
    m.set_int64("mode", type == 1 ? 0755 : 0644);
    const ipc_dict reply = call(std::move(m));
    EXPECT_TRUE(reply_ok(reply)) << name << ": " << reply.get_string_or("error_message", "");
    return reply.get_uint64("item_id");
}

// The page of the folder `folder`'s listing after `*cookie`: its entries'
// names in *page (empty at the listing's end) and the last entry's cookie in
// *cookie. A page the service refuses fails the test.
inline void list_page(const service_call &call, uint64_t volume, uint64_t folder, uint64_t *cookie,
                      std::vector<std::string> *page) {
    page->clear();
    ipc_dict m = volume_method(volume, "enum_dir");
    m.set_uint64("item_id", folder);
    m.set_uint64("cookie", *cookie);
    const ipc_dict reply = call(std::move(m));
    ASSERT_TRUE(reply_ok(reply)) << reply.get_string_or("error_message", "");
    const ipc_array *entries = reply.get_array("entries");
    ASSERT_NE(entries, nullptr);
    for (size_t i = 0; i < entries->size(); ++i) {
        const ipc_dict *entry = entries->get_dict(i);
        page->emplace_back(entry->get_string_or("name", ""));
        *cookie = entry->get_uint64("cookie");
    }
}

}  // namespace qevfs_test
