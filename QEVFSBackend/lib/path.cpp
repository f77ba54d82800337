/*
 * Path string helpers plus directory and link walking over POSIX calls. path_next_node and the
 * counting functions work on '/'-separated strings. path_enum_iterate walks a tree with lstat, so
 * links are reported rather than followed. lnk_get_realpath follows a chain of links, rewriting
 * the caller's buffer in place. Built paths are limited to PATH_BUFFER bytes, and snprintf
 * truncates longer child paths.
 */
#include "lib/path.h"

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "duduzez/compat/dbg_log.h"

namespace {
constexpr size_t PATH_BUFFER = 1024;
}

char *path_next_node(const char **cursor, int *error) {
    if (cursor == nullptr || *cursor == nullptr) {
        if (error != nullptr) {
            *error = -EINVAL;
        }
        return nullptr;
    }
    if (error != nullptr) {
        *error = 0;
    }
    const char *start = *cursor;
    const char *end = start;
    while (*end != '\0' && *end != '/') {
        end++;
    }
    size_t n = static_cast<size_t>(end - start);
    // Takes n bytes for the component, one for the character that ended the scan, and one for the
    // NUL. For example, "ab/cd" yields "ab/" with the cursor on the '/'. Calling again without
    // stepping past it returns "/" and leaves the cursor where it is.
    auto *node = static_cast<char *>(calloc(n + 2, 1));
    if (node == nullptr) {
        if (error != nullptr) {
            *error = -ENOMEM;
        }
        return nullptr;
    }
    memcpy(node, start, n);
    node[n] = *end;  // keeps the '/' of an inner component; NUL for the last
    *cursor = end;
    return node;
}

// Counts '/' characters, not components: "a/b" gives 1 and "/a/b/" gives 3.
int path_count_nodes(const char *path) {
    if (path == nullptr) {
        return 0;
    }
    int n = 0;
    for (const char *p = path; *p != '\0'; p++) {
        n += *p == '/' ? 1 : 0;
    }
    return n;
}

// Compares component by component up to the first difference, on at most 1024 characters of each
// path. "a/b/c" against "a/b/d" gives 2. A leading '/' makes an empty first component that
// matches, so "/x" against "/y" gives 1.
int path_count_common_nodes(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) {
        return -EINVAL;
    }
    std::string sa(a, strnlen(a, PATH_BUFFER));
    std::string sb(b, strnlen(b, PATH_BUFFER));
    size_t ia = 0, ib = 0;
    int common = 0;
    while (ia < sa.size() && ib < sb.size()) {
        size_t ea = sa.find('/', ia);
        size_t eb = sb.find('/', ib);
        if (ea == std::string::npos) {
            ea = sa.size();
        }
        if (eb == std::string::npos) {
            eb = sb.size();
        }
        if (sa.compare(ia, ea - ia, sb, ib, eb - ib) != 0) {
            break;
        }
        common++;
        ia = ea + 1;
        ib = eb + 1;
    }
    return common;
}

// Returns 1 when folder itself cannot be lstat'd and errno when opendir fails. Bit 0 of flags
// enables descending into subdirectories, whose nonzero result stops the walk. Directories
// themselves never reach the callback, entries that fail lstat are skipped, and callback results
// are ignored.
int path_enum_iterate(const char *folder, uint32_t flags, void *ctx, path_enum_fn callback) {
    struct stat own;
    if (lstat(folder, &own) != 0) {
        return 1;
    }
    DIR *dir = opendir(folder);
    if (dir == nullptr) {
        int err = errno;
        DBG_LOG(DBG_LOG_ERROR, "path can't be opened: %s\n", folder);
        return err;
    }
    DBG_LOG(DBG_LOG_DEBUG, "enter dir: %s\n", folder);
    int result = 0;
    while (dirent *ent = readdir(dir)) {
        if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0) {
            continue;
        }
        char child[PATH_BUFFER];
        snprintf(child, sizeof(child), "%s/%s", folder, ent->d_name);
        struct stat st;
        if (lstat(child, &st) != 0) {
            DBG_LOG(DBG_LOG_ERROR, "failed to stat to the file: %s\n", child);
            continue;
        }
        DBG_LOG(DBG_LOG_DEBUG, "child path: %s, mode: %d\n", child, static_cast<int>(st.st_mode));
        if (S_ISDIR(st.st_mode)) {
            if (flags & 1u) {
                result = path_enum_iterate(child, flags, ctx, callback);
                if (result != 0) {
                    break;
                }
            }
            continue;
        }
        callback(child, &st, ctx);
    }
    closedir(dir);
    DBG_LOG(DBG_LOG_DEBUG, "finish enum dir: %s\n", folder);
    return result;
}

int lnk_get_realpath(char *path, struct stat *status) {
    for (int hops = 0;; hops++) {
        if (lstat(path, status) != 0) {
            return errno;
        }
        if (!S_ISLNK(status->st_mode)) {
            return 0;
        }
        if (hops >= 40) {
            return ELOOP;  // a cycle of links would otherwise never end
        }
        char target[PATH_BUFFER];
        // readlink does not add a terminator, so one byte is kept free for it.
        ssize_t n = readlink(path, target, sizeof(target) - 1);
        if (n < 0) {
            return errno;
        }
        target[n] = '\0';
        std::string joined;
        if (target[0] == '/') {
            joined = target;
        } else {
            // A relative target is taken against the directory of the current link, or "." when
            // the path has no '/'.
            std::string p(path);
            size_t slash = p.rfind('/');
            joined =
                (slash == std::string::npos ? std::string(".") : p.substr(0, slash)) + "/" + target;
        }
        char resolved[PATH_MAX];
        if (realpath(joined.c_str(), resolved) == nullptr) {
            // The target may not exist; keep the joined form so lstat reports it.
            size_t n = std::min(joined.size(), PATH_BUFFER - 1);
            memcpy(path, joined.data(), n);
            path[n] = '\0';
        } else {
            size_t n = strnlen(resolved, PATH_BUFFER - 1);
            memcpy(path, resolved, n);
            path[n] = '\0';
        }
    }
}
