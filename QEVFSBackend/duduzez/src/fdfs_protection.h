// The file-protection hooks DuduzEZ calls: classify a new entry, authorise
// opens, reads and writes, and transform (encrypt or decrypt) whole clusters of
// protected files. The service's file-protection provider fills the table. A
// NULL slot is skipped; a non-zero result is an errno and the DuduzEZ call
// fails with it negated.
#pragma once

#include <cstdint>

inline constexpr uint32_t QEVFS_PROTECT_ENCRYPT = 1;
inline constexpr uint32_t QEVFS_PROTECT_DECRYPT = 2;
inline constexpr uint32_t QEVFS_AUTHORIZE_OPEN = 1;
inline constexpr uint32_t QEVFS_AUTHORIZE_READ = 2;
inline constexpr uint32_t QEVFS_AUTHORIZE_WRITE = 3;

struct qevfs_file_protection_callbacks {
    void *ctx;
    // At every entry insertion; *cls 0 means not protected.
    int (*classify)(void *ctx, const char *path, uint64_t parent, uint64_t oid, uint32_t mode,
                    uint32_t *cls);
    // In place on one whole cluster: offset = cluster index x cluster size,
    // length = cluster size.
    int (*transform)(void *ctx, uint32_t op, const char *path, uint64_t oid, uint32_t cls,
                     uint64_t offset, uint8_t *buf, uint64_t length);
    int (*authorize)(void *ctx, uint32_t op, const char *path, uint64_t oid, uint32_t cls,
                     uint32_t flags);
};
