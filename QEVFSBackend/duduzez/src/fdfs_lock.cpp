/*
 * Keeps one fixed-size lock record per object in the database, under a key built from the object
 * id. The descriptor forms pass their descriptor's context and object id on to the same set and
 * get.
 */
#include "duduzez/src/fdfs_lock.h"

#include <cerrno>
#include <cstring>

#include "duduzez/compat/xmalloc.h"
#include "duduzez/src/dfs_db.h"
#include "duduzez/src/dfs_format.h"
#include "duduzez/src/fdfs_file.h"
#include "duduzez/src/fdfs_fs.h"

int fdfs_setlock(fs_ctx *ctx, uint64_t oid, const void *lock) {
    char key[DFS_KEY_BUF];
    uint32_t len = 0;
    lock_to_key(key, oid, &len);
    return db_put(ctx->db, key, len, lock, DFS_LOCK_SIZE);
}

int fdfs_getlock(fs_ctx *ctx, uint64_t oid, void *lock) {
    char key[DFS_KEY_BUF];
    uint32_t len = 0;
    lock_to_key(key, oid, &len);
    uint64_t vlen = 0;
    char *value = nullptr;
    int err = env_db_get(ctx->db, key, len, &vlen, &value);
    if (err != 0) {
        // Nothing stored is an answer, not a failure: ENOENT stays positive.
        return err;
    }
    // A stored value of any other length gives -EBADMSG. The fetched buffer is freed before that
    // return, as on the success path.
    if (vlen != DFS_LOCK_SIZE) {
        xfree(value);
        return -EBADMSG;
    }
    memcpy(lock, value, DFS_LOCK_SIZE);
    xfree(value);
    return 0;
}

int fdfs_fsetlock(fs_fd *fd, const void *lock) {
    return fdfs_setlock(fd->fsctx, fd->oid, lock);
}

int fdfs_fgetlock(fs_fd *fd, void *lock) {
    return fdfs_getlock(fd->fsctx, fd->oid, lock);
}

int fdfs_lock_equal(const void *, const void *) {
    return -ENOSYS;
}
