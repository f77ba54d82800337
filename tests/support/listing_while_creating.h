// A folder listed page by page through the service's "enum_dir" while
// entries are made in it between the pages (one after every page, or a copy
// of every entry listed, as a loop copying each file it meets does): the
// listing ends, every entry that was there when it began comes exactly once
// and no entry comes twice. The same while other listings run between its
// pages: of the same folder (a program listing it again and again beside a
// copy loop), or of more folders than the service keeps listings of, each
// listed a page at a time in turn.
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

// What a listing gave: each name and how often.
using listed_names = std::map<std::string, int>;

// The names of "f000", "f001", ... `count` of them.
inline std::vector<std::string> numbered_names(int count) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        char name[16];
        std::snprintf(name, sizeof(name), "f%03d", i);
        names.push_back(name);
    }
    return names;
}

// A listing gave each of `originals` exactly once and nothing else.
inline void expect_exactly(const listed_names &listed, const std::vector<std::string> &originals) {
    const std::set<std::string> wanted(originals.begin(), originals.end());
    int others = 0;
    std::string other;
    for (const auto &[name, times] : listed) {
        EXPECT_EQ(times, 1) << "listed " << times << " times: " << name;
        if (wanted.count(name) == 0) {
            other = name;
            ++others;
        }
    }
    EXPECT_EQ(others, 0) << others << " names made during the listing were listed, such as "
                         << other;
    for (const std::string &name : originals) {
        EXPECT_EQ(listed.count(name), 1u) << "never listed: " << name;
    }
}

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

// A folder of 300 entries listed page by page while, between its pages, 20
// entries are made in it and another listing of it begins.
inline void expect_listing_ends_while_others_of_its_folder_begin(const service_call &call,
                                                                 uint64_t volume) {
    constexpr int kMadePerPage = 20;
    constexpr int kPages = 400;
    const uint64_t folder = create_entry(call, volume, 0, "listed again and again", 1);
    ASSERT_NE(folder, 0u);
    const std::vector<std::string> originals = numbered_names(300);
    for (const std::string &name : originals) {
        ASSERT_NE(create_entry(call, volume, folder, name, 0), 0u);
    }
    listed_names listed;
    int made = 0;
    uint64_t cookie = 0;
    bool ended = false;
    for (int page_number = 1; page_number <= kPages && !ended; ++page_number) {
        std::vector<std::string> page;
        ASSERT_NO_FATAL_FAILURE(list_page(call, volume, folder, &cookie, &page));
        ended = page.empty();
        for (const std::string &name : page) {
            ++listed[name];
        }
        for (int i = 0; i < kMadePerPage && !ended; ++i) {
            ASSERT_NE(create_entry(call, volume, folder, "made" + std::to_string(made++), 0), 0u);
        }
        uint64_t other = 0;
        std::vector<std::string> other_page;
        ASSERT_NO_FATAL_FAILURE(list_page(call, volume, folder, &other, &other_page));
    }
    ASSERT_TRUE(ended) << "not ended after " << kPages << " pages: " << listed.size()
                       << " names listed, " << made << " entries made";
    expect_exactly(listed, originals);
}

// `folders` folders listed in turn a page at a time, an entry made in a
// folder after each page of it: most of them hold less than a page, every
// tenth two pages, so listings are both continued and ended after more
// listings than the service keeps ran. Each listing ends with exactly its
// folder's entries.
inline void expect_listings_in_turn_end(const service_call &call, uint64_t volume, int folders) {
    struct listing {
        uint64_t folder = 0;
        std::vector<std::string> originals;
        uint64_t cookie = 0;
        bool ended = false;
        listed_names listed;
    };
    std::vector<listing> listings(static_cast<size_t>(folders));
    for (int i = 0; i < folders; ++i) {
        listing &l = listings[static_cast<size_t>(i)];
        l.folder = create_entry(call, volume, 0, "in turn " + std::to_string(i), 1);
        ASSERT_NE(l.folder, 0u);
        l.originals = numbered_names(i % 10 == 0 ? 130 : 3);
        for (const std::string &name : l.originals) {
            ASSERT_NE(create_entry(call, volume, l.folder, name, 0), 0u);
        }
    }
    int made = 0;
    for (int round = 0; round < 5; ++round) {
        for (listing &l : listings) {
            if (l.ended) {
                continue;
            }
            std::vector<std::string> page;
            ASSERT_NO_FATAL_FAILURE(list_page(call, volume, l.folder, &l.cookie, &page));
            l.ended = page.empty();
            for (const std::string &name : page) {
                ++l.listed[name];
            }
            ASSERT_NE(create_entry(call, volume, l.folder, "made" + std::to_string(made++), 0), 0u);
        }
    }
    for (size_t i = 0; i < listings.size(); ++i) {
        SCOPED_TRACE("folder " + std::to_string(i));
        EXPECT_TRUE(listings[i].ended) << "not ended after 5 pages";
        expect_exactly(listings[i].listed, listings[i].originals);
    }
}

}  // namespace qevfs_test
