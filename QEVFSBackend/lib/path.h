// Path helpers of the storage code.
#pragma once

#include <sys/stat.h>

#include <cstdint>

// Splits off the next component at *cursor: "a/" for an inner component (its
// '/' kept), "b" for the last one, "/" when the cursor sits on a '/'. The
// cursor is left on the character that ended the scan. Caller frees with free.
char *path_next_node(const char **cursor, int *error);
int path_count_nodes(const char *path);
int path_count_common_nodes(const char *a, const char *b);
using path_enum_fn = int (*)(const char *path, const struct stat *status, void *ctx);
int path_enum_iterate(const char *folder, uint32_t flags, void *ctx, path_enum_fn callback);
int lnk_get_realpath(char *path, struct stat *status);
