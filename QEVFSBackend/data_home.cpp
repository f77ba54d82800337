#include "data_home.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

int qevfs_data_home(std::string *out) {
    const char *xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && xdg[0] == '/') {
        *out = xdg;
        return 0;
    }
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

int qevfs_state_folder(std::string *out) {
    std::string home;
    if (const int error = qevfs_data_home(&home); error != 0) {
        return error;
    }
    std::string folder = home + "/QEVFS";
    if (const int error = qevfs_check_state_folder(folder); error != 0) {
        return error;
    }
    *out = std::move(folder);
    return 0;
}

int qevfs_check_state_folder(const std::string &folder) {
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0) {
        // Made private by the first save.
        return errno == ENOENT ? 0 : errno;
    }
    // A link or a folder another user could fill would let that user plant
    // the documents the service trusts (initiator and repository state, the
    // protection policy).
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
        return EACCES;
    }
    return 0;
}

int qevfs_make_private_folders(const std::string &path) {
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
