/*
 * Finds the per-user data home and opens the service's folder in it. The owner and write bits are
 * checked on the opened descriptor, so a later swap of the name cannot change what was checked. It
 * can also make missing folders with private modes.
 */
#include "data_home.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace {

constexpr char kStateFolder[] = "QEVFS";

}  // namespace

int qevfs_data_home(std::string *out) {
    const char *xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && xdg[0] == '/') {
        *out = xdg;
        return 0;
    }
    // sysconf gives -1 when there is no fixed limit, and 16384 is used then. Each ERANGE doubles
    // the buffer until it reaches 1 MiB (16384 doubles six times to 1048576); a further ERANGE
    // becomes ENOENT.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd *found = nullptr;
    int error;
    while ((error = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (error != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
        return ENOENT;
    }
    *out = std::string(found->pw_dir) + "/.local/share";
    return 0;
}

int qevfs_open_state_folder(const std::string &data_home, bool create, scoped_fd *out) {
    if (create) {
        if (const int error = qevfs_make_private_folders(data_home); error != 0) {
            return error;
        }
    }
    scoped_fd home(open(data_home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (home.get() < 0) {
        return errno;
    }
    // The parents were made above; an existing QEVFS is accepted here and then judged by the
    // checks below.
    if (create && mkdirat(home.get(), kStateFolder, 0700) != 0 && errno != EEXIST) {
        return errno;
    }
    scoped_fd folder(
        openat(home.get(), kStateFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) {
        // ELOOP for a link, ENOTDIR for anything else that is not a folder.
        return errno == ELOOP || errno == ENOTDIR ? EACCES : errno;
    }
    // A folder another user owns or could fill would let that user plant the
    // documents the service trusts (initiator and repository state, the
    // protection policy).
    struct stat st {};
    if (fstat(folder.get(), &st) != 0) {
        return errno;
    }
    // Mask 022 is the group and other write bits: mode 0755 passes, 0775 fails.
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
        return EACCES;
    }
    *out = std::move(folder);
    return 0;
}

int qevfs_make_private_folders(const std::string &path) {
    // Starts at 1 so a leading slash is never a part; "/a/b" makes "/a", then "/a/b". Existing
    // folders keep their mode, and an empty path makes nothing and gives 0.
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/') {
            continue;
        }
        const std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            return errno;
        }
    }
    return 0;
}
