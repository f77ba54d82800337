// A folder listed page by page through the service's "enum_dir" while
// entries are made in it between the pages (one after every page, or a copy
// of every entry listed, as a loop copying each file it meets does): the
// listing ends, every entry that was there when it began comes exactly once
// and no entry comes twice.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ipc/ipc_message.h"
#include "support/service_calls.h"

namespace qevfs_test {

inline void expect_listing_ends_while_creating(const service_call &call, uint64_t volume) {
    constexpr int kOriginals = 300;  // a few pages of the service
    constexpr int kPages = 100;
    const auto create = [&](uint64_t parent, const std::string &name, int type) {
        return create_entry(call, volume, parent, name, type);
    };

    struct Case {
        const char *name;
        int originals;
        bool copy_each;  // one entry made for every entry listed, or one per page
    };
    const Case cases[] = {
        {"one entry made after every page, a folder of one entry", 1, false},
        {"one entry made after every page", kOriginals, false},
        {"a copy made of every entry listed", kOriginals, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t folder = create(0, c.name, 1);
        ASSERT_NE(folder, 0u);
        std::set<std::string> originals;
        for (int i = 0; i < c.originals; ++i) {
            char name[16];
            std::snprintf(name, sizeof(name), "f%03d", i);
            ASSERT_NE(create(folder, name, 0), 0u);
            originals.insert(name);
        }
        std::map<std::string, int> listed;
        int made = 0;
        uint64_t cookie = 0;
        bool ended = false;
        // Far more pages and entries made than a listing of them needs.
        for (int page_number = 1;
             page_number <= kPages && made <= 2 * kOriginals + kPages && !ended; ++page_number) {
            std::vector<std::string> page;
            ASSERT_NO_FATAL_FAILURE(list_page(call, volume, folder, &cookie, &page));
            ended = page.empty();
            for (const std::string &name : page) {
                ++listed[name];
            }
            if (!c.copy_each && !page.empty()) {
                page.resize(1);
            }
            for (size_t i = 0; i < page.size(); ++i) {
                ASSERT_NE(create(folder, "made" + std::to_string(made++), 0), 0u);
            }
        }
        if (!ended) {
            ADD_FAILURE() << "no end: " << listed.size() << " names listed, " << made
                          << " entries made";
            continue;
        }
        int made_listed = 0;
        for (const auto &[name, times] : listed) {
            EXPECT_EQ(times, 1) << "listed " << times << " times: " << name;
            made_listed += originals.count(name) == 0 ? 1 : 0;
        }
        EXPECT_EQ(made_listed, 0) << "entries made during the listing were listed by it";
        for (const std::string &name : originals) {
            EXPECT_EQ(listed.count(name), 1u) << "never listed: " << name;
        }
    }
}

}  // namespace qevfs_test
