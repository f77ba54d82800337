// A folder listed page by page through the service's "enum_dir" while its
// entries are removed between the pages: every entry that nobody removed
// comes exactly once, whichever entries went (those already returned, the
// last one returned, or entries not reached yet), and a removed entry never
// comes after its removal.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ipc/ipc_message.h"
#include "support/service_calls.h"

namespace qevfs_test {

// For each case, makes a folder of 200 entries "f000".."f199", lists it a page at a time with one
// cookie through list_page, and after each non-empty page removes the names the case picks through
// "remove_item". The loop stops at the first empty page or after 201 pages, enough for 200
// one-entry pages plus the empty one. Then every listed name must have come once, and every name
// never removed must have been listed.
inline void expect_listing_continues_past_removals(const service_call &call, uint64_t volume) {
    constexpr int kEntries = 200;  // more than one page of the service
    const auto name_of = [](int i) {
        char name[16];
        std::snprintf(name, sizeof(name), "f%03d", i);
        return std::string(name);
    };
    const auto create = [&](uint64_t parent, const std::string &name, int type) {
        return create_entry(call, volume, parent, name, type);
    };

    // What goes after a page: the names to remove, from the page just listed
    // and the names not listed yet.
    using removal = std::function<std::vector<std::string>(const std::vector<std::string> &page,
                                                           const std::set<std::string> &unlisted,
                                                           int page_number)>;
    struct Case {
        const char *name;
        removal remove;
    };
    const std::vector<Case> cases = {
        {"every entry returned so far", [](const std::vector<std::string> &page,
                                           const std::set<std::string> &, int) { return page; }},
        {"the last entry returned",
         [](const std::vector<std::string> &page, const std::set<std::string> &, int) {
             // The page is never empty here, because an empty page breaks the loop before the
             // removal runs.
             return std::vector<std::string>{page.back()};
         }},
        {"every even-numbered entry, listed or not, after the first page",
         [&name_of](const std::vector<std::string> &, const std::set<std::string> &,
                    int page_number) {
             std::vector<std::string> even;
             // The page_number test limits removals to after page 1; on later pages the loop never
             // runs. Removes all 100 even names, including any already listed on page 1.
             for (int i = 0; page_number == 1 && i < kEntries; i += 2) {
                 even.push_back(name_of(i));
             }
             return even;
         }},
        {"the even-numbered entries not listed yet, after the first page",
         [](const std::vector<std::string> &, const std::set<std::string> &unlisted,
            int page_number) {
             std::vector<std::string> even;
             for (const std::string &name : unlisted) {
                 // substr(1) drops the leading "f", so "f042" gives 42; only even names not yet
                 // listed go, and only after page 1.
                 if (page_number == 1 && std::stoi(name.substr(1)) % 2 == 0) {
                     even.push_back(name);
                 }
             }
             return even;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t folder = create(0, std::string("listing ") + c.name, 1);
        // Holds the names neither listed nor removed yet, passed to the removal so a case can pick
        // entries the listing has not reached.
        std::set<std::string> unlisted;
        ASSERT_NE(folder, 0u);
        for (int i = 0; i < kEntries; ++i) {
            ASSERT_NE(create(folder, name_of(i), 0), 0u);
            unlisted.insert(name_of(i));
        }
        std::map<std::string, int> listed;
        std::set<std::string> removed;
        uint64_t cookie = 0;
        for (int page_number = 1; page_number <= kEntries + 1; ++page_number) {
            std::vector<std::string> page;
            ASSERT_NO_FATAL_FAILURE(list_page(call, volume, folder, &cookie, &page));
            if (page.empty()) {
                break;
            }
            for (const std::string &name : page) {
                // A name removed after an earlier page must not appear on any later page.
                EXPECT_EQ(removed.count(name), 0u) << "listed after its removal: " << name;
                ++listed[name];
                unlisted.erase(name);
            }
            for (const std::string &name : c.remove(page, unlisted, page_number)) {
                ipc_dict r = volume_method(volume, "remove_item");
                r.set_uint64("parent_id", folder);
                r.set_string("name", name);
                const ipc_dict answer = call(std::move(r));
                ASSERT_TRUE(reply_ok(answer))
                    << name << ": " << answer.get_string_or("error_message", "");
                removed.insert(name);
                // A removed name leaves unlisted, so no later removal picks it again.
                unlisted.erase(name);
            }
        }
        for (const auto &[name, times] : listed) {
            EXPECT_EQ(times, 1) << "listed " << times << " times: " << name;
        }
        // A name counts as skipped only if it was neither listed nor removed; a removed entry may
        // or may not have been listed before its removal.
        std::vector<std::string> skipped;
        for (int i = 0; i < kEntries; ++i) {
            const std::string name = name_of(i);
            if (listed.count(name) == 0 && removed.count(name) == 0) {
                skipped.push_back(name);
            }
        }
        EXPECT_TRUE(skipped.empty()) << skipped.size() << " entries never listed, the first "
                                     << (skipped.empty() ? std::string() : skipped.front());
    }
}

}  // namespace qevfs_test
