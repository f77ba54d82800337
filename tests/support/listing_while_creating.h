// A folder listed page by page through the service's "enum_dir" while a copy
// of each entry it returns is made beside it, as a loop that copies every
// entry of a folder does: the listing ends, returns each entry the folder held
// when it began exactly once, and none of the copies made while it ran (a
// listing that returned them would have its loop copy copies on and on).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "ipc/ipc_message.h"
#include "support/service_calls.h"

namespace qevfs_test {

inline void expect_listing_ends_before_entries_made_during_it(const service_call &call,
                                                              uint64_t volume) {
    constexpr int kEntries = 300;  // several pages of the service
    const auto create = [&](uint64_t parent, const std::string &name, int type) {
        ipc_dict m = volume_method(volume, "create_item");
        m.set_uint64("parent_id", parent);
        m.set_string("name", name);
        m.set_int64("entry_type", type);
        m.set_int64("mode", type == 1 ? 0755 : 0644);
        const ipc_dict reply = call(std::move(m));
        EXPECT_TRUE(reply_ok(reply)) << name << ": " << reply.get_string_or("error_message", "");
        return reply.get_uint64("item_id");
    };
    const uint64_t folder = create(0, "copied while listed", 1);
    ASSERT_NE(folder, 0u);
    std::set<std::string> originals;
    for (int i = 0; i < kEntries; ++i) {
        char name[16];
        std::snprintf(name, sizeof(name), "f%03d", i);
        ASSERT_NE(create(folder, name, 0), 0u);
        originals.insert(name);
    }
    std::map<std::string, int> listed;
    uint64_t cookie = 0;
    bool ended = false;
    // A bound on the pages, so that a listing that never ends fails instead.
    for (int page = 0; page < 4 * kEntries && !ended; ++page) {
        ipc_dict m = volume_method(volume, "enum_dir");
        m.set_uint64("item_id", folder);
        m.set_uint64("cookie", cookie);
        const ipc_dict reply = call(std::move(m));
        ASSERT_TRUE(reply_ok(reply)) << reply.get_string_or("error_message", "");
        const ipc_array *entries = reply.get_array("entries");
        ASSERT_NE(entries, nullptr);
        ended = entries->empty();
        for (size_t i = 0; i < entries->size(); ++i) {
            const ipc_dict *entry = entries->get_dict(i);
            const std::string name(entry->get_string_or("name", ""));
            cookie = entry->get_uint64("cookie");
            ++listed[name];
            ASSERT_NE(create(folder, name + ".orig", 0), 0u);
        }
    }
    EXPECT_TRUE(ended) << "the listing did not end";
    int copies = 0;
    for (const auto &[name, times] : listed) {
        if (originals.count(name) == 0) {
            ++copies;
        } else {
            EXPECT_EQ(times, 1) << "listed " << times << " times: " << name;
        }
    }
    EXPECT_EQ(copies, 0) << "copies made during the listing were listed by it";
    EXPECT_EQ(listed.size() - static_cast<size_t>(copies), originals.size())
        << "entries there from the start were never listed";
}

}  // namespace qevfs_test
