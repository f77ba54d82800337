#include "duduzez/src/fdfs_edits.h"

#include "duduzez/src/dfs_db.h"
#include "duduzez/src/fdfs_fs.h"

void fdfs_edits_put(fdfs_edits *group, const char *key, uint32_t keylen, const void *value,
                    uint64_t vlen) {
    group->edits.push_back(
        {std::string(key, keylen), std::string(static_cast<const char *>(value), vlen), false});
}

void fdfs_edits_del(fdfs_edits *group, const char *key, uint32_t keylen) {
    group->edits.push_back({std::string(key, keylen), std::string(), true});
}

int fdfs_edits_commit(fs_ctx *ctx, const fdfs_edits *group) {
    for (const fdfs_edit &e : group->edits) {
        int err = e.remove ? db_del(ctx->db, e.key.data(), static_cast<uint32_t>(e.key.size()))
                           : db_put(ctx->db, e.key.data(), static_cast<uint32_t>(e.key.size()),
                                    e.value.data(), e.value.size());
        if (err != 0) {
            return err;
        }
    }
    return 0;
}
