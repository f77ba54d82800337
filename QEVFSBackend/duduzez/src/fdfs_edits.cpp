/*
 * Records the puts and deletes of one namespace call as owned string copies, then writes them to
 * the engine as one batch.
 */
#include "duduzez/src/fdfs_edits.h"

#include "duduzez/compat/dbg_log.h"
#include "duduzez/engine/buffer.h"
#include "duduzez/engine/db.h"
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
    // An empty group returns 0 without creating a batch or reaching the engine.
    if (group->edits.empty()) {
        return 0;
    }
    db_batch *batch = db_batch_new();
    buffer *key = buffer_new(0);
    buffer *value = buffer_new(0);
    int err = 0;
    for (const fdfs_edit &e : group->edits) {
        // The key and value buffers are reused for each edit, and clearing them keeps one edit's
        // bytes out of the next. Edits enter the batch in the order they were recorded.
        buffer_clear(key);
        buffer_putnstr(key, e.key.data(), e.key.size());
        if (e.remove) {
            err = db_batch_remove(batch, key);
        } else {
            buffer_clear(value);
            buffer_putnstr(value, e.value.data(), e.value.size());
            err = db_batch_add(batch, key, value);
        }
        if (err != 0) {
            break;
        }
    }
    // A failing add or remove skips db_write_batch, so the engine sees none of the group.
    if (err == 0) {
        err = db_write_batch(ctx->db, batch);
        if (err != 0) {
            DBG_LOG(DBG_LOG_ERROR, "edit group of %zu records failed, err: %d\n",
                    group->edits.size(), err);
        }
    }
    buffer_free(value);
    buffer_free(key);
    db_batch_free(batch);
    // Errors may come back with either sign; the result is 0 or negative.
    return err > 0 ? -err : err;
}
