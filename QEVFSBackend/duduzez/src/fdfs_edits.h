// A group of record edits that one namespace call makes: the puts and deletes
// are collected first and handed to the engine together, so that every edit
// of the call sits in one place and the group can be written as one unit.
//
// Usage: build the group (keys and values are copied), then commit it once.
// Reads made while building see the store as it was before the group.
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
// Writes the group: 0, or a negative errno (a put's engine error negated,
// -EIO for a refused delete).
int fdfs_edits_commit(fs_ctx *ctx, const fdfs_edits *group);
