// A group of record edits that one namespace call makes: the puts and deletes
// are collected first and written as one engine edit group (one log batch), so
// a crash shows the call whole or not at all, and no reader sees half of it.
//
// Usage: build the group (keys and values are copied), then commit it once.
// Reads made while building see the store as it was before the group; a later
// edit of the same key wins.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct fs_ctx;

struct fdfs_edit {
    std::string key;
    std::string value;
    bool remove;
};

struct fdfs_edits {
    std::vector<fdfs_edit> edits;
};

void fdfs_edits_put(fdfs_edits *group, const char *key, uint32_t keylen, const void *value,
                    uint64_t vlen);
void fdfs_edits_del(fdfs_edits *group, const char *key, uint32_t keylen);
// Writes the group: 0 with every edit durable, or a negative errno with none
// of them applied (-E2BIG for a group beyond the engine's largest).
int fdfs_edits_commit(fs_ctx *ctx, const fdfs_edits *group);
