// Checks every file-system plugin shares: names up to 255 bytes, paths up to
// 1023 bytes and link targets up to 1023 bytes; longer ones are refused with
// ENAMETOOLONG, also a rename that would carry an item below past the path
// limit, and the refusal changes nothing.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "backend_plugin.h"

namespace qevfs_test {

inline void expect_name_and_path_limits(const backend_plugin *p, void *volume) {
    uint64_t folder = 0;
    ASSERT_EQ(0, p->item_create(volume, 0, "limits", 1, 0755, &folder, nullptr));
    uint64_t file = 0;
    ASSERT_EQ(0, p->item_create(volume, folder, "f", 0, 0644, &file, nullptr));

    // Each case takes a name: 255 bytes pass, 256 are refused.
    struct Case {
        const char *what;
        char letter;
        std::function<int(const std::string &)> run;
    };
    uint64_t id = 0;
    const std::vector<Case> cases = {
        {"create a file", 'a',
         [&](const std::string &name) {
             return p->item_create(volume, folder, name.c_str(), 0, 0644, &id, nullptr);
         }},
        {"look up", 'a',
         [&](const std::string &name) {
             return p->item_lookup(volume, folder, name.c_str(), &id, nullptr);
         }},
        {"create a folder", 'b',
         [&](const std::string &name) {
             return p->item_create(volume, folder, name.c_str(), 1, 0755, &id, nullptr);
         }},
        {"create a link", 'c',
         [&](const std::string &name) {
             return p->symlink_create(volume, folder, name.c_str(), "f", &id);
         }},
        {"rename onto", 'd',
         [&](const std::string &name) {
             const int error = p->item_rename(volume, file, folder, "f", folder, name.c_str());
             if (error == 0) {
                 EXPECT_EQ(0, p->item_rename(volume, file, folder, name.c_str(), folder, "f"));
             }
             return error;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ENAMETOOLONG, c.run(std::string(256, c.letter)));
        EXPECT_EQ(0, c.run(std::string(255, c.letter)));
    }

    // Link targets: the longest that reads back whole, and one byte more.
    uint64_t link = 0;
    EXPECT_EQ(ENAMETOOLONG,
              p->symlink_create(volume, folder, "long", std::string(1024, 't').c_str(), &link));
    const std::string target(1023, 't');
    ASSERT_EQ(0, p->symlink_create(volume, folder, "longest", target.c_str(), &link));
    std::vector<char> back(2048, '\0');
    ASSERT_EQ(0, p->symlink_read(volume, link, back.data(), back.size()));
    EXPECT_EQ(target, std::string(back.data()));

    // A folder "t" whose deepest item is at the path limit, or one byte short:
    // 255-byte folders as deep as they go, then the longest name that fits.
    uint64_t top = 0;
    ASSERT_EQ(0, p->item_create(volume, 0, "t", 1, 0755, &top, nullptr));
    uint64_t deepest = top;
    int error = 0;
    while (error == 0) {
        uint64_t next = 0;
        error =
            p->item_create(volume, deepest, std::string(255, 'p').c_str(), 1, 0755, &next, nullptr);
        if (error == 0) {
            deepest = next;
        }
    }
    ASSERT_EQ(ENAMETOOLONG, error);
    for (size_t length = 254; length > 0; --length) {
        uint64_t last = 0;
        if (p->item_create(volume, deepest, std::string(length, 'q').c_str(), 0, 0644, &last,
                           nullptr) == 0) {
            deepest = last;
            break;
        }
    }
    // Two bytes longer, or moved below "limits": refused, and all stays.
    EXPECT_EQ(ENAMETOOLONG, p->item_rename(volume, top, 0, "t", 0, "ttt"));
    EXPECT_EQ(ENAMETOOLONG, p->item_rename(volume, top, 0, "t", folder, "t"));
    EXPECT_EQ(0, p->item_lookup(volume, 0, "t", &id, nullptr));
    item_attrs attrs{};
    EXPECT_EQ(0, p->item_get_attrs(volume, deepest, &attrs));
    // As long as before: allowed.
    EXPECT_EQ(0, p->item_rename(volume, top, 0, "t", 0, "u"));
    EXPECT_EQ(0, p->item_get_attrs(volume, deepest, &attrs));
}

}  // namespace qevfs_test
