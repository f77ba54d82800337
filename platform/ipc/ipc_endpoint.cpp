/*
 * Works out where the service's socket lives, from the environment and the password database, and
 * creates a folder for it under checks. ipc_socket_path validates the service name, takes the
 * folder from ipc_socket_folder (the runtime folder, else the data folder) and checks that the
 * result fits a socket address. ipc_make_private_folder is a separate step: it creates the missing
 * parts of a path and accepts the final folder only when it is a directory of this user with no
 * group or other access.
 */
#include "ipc/ipc_endpoint.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace {

const char *_absolute_env(const char *name) {
    const char *value = std::getenv(name);
    // A relative or empty value counts as unset.
    return value && value[0] == '/' ? value : nullptr;
}

}  // namespace

std::string ipc_service_name() {
    const char *name = std::getenv("XPC_SERVICE_NAME");
    // An empty value falls back to the default, like an unset one.
    return name && name[0] ? std::string(name) : std::string(IPC_DEFAULT_SERVICE_NAME);
}

bool ipc_service_name_valid(std::string_view name) {
    if (name.empty() || name.size() > 200 || name == "." || name == "..")
        return false;
    // No '/' is accepted, so the name stays one path component inside the folder.
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

int ipc_data_folder(std::string *out) {
    if (const char *data_home = _absolute_env("XDG_DATA_HOME")) {
        *out = std::string(data_home) + "/QEVFS";
        return 0;
    }
    // The password database, not $HOME: the folder must not move with a
    // caller's environment.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when there is no fixed limit, hence the fallback size.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{}, *found = nullptr;
    // A missing entry gives rc 0 with found null; both that and a failed call give ENOENT.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_dir || found->pw_dir[0] != '/')
        return ENOENT;
    *out = std::string(found->pw_dir) + "/.local/share/QEVFS";
    return 0;
}

int ipc_socket_folder(std::string *out) {
    if (const char *runtime = _absolute_env("XDG_RUNTIME_DIR")) {
        *out = runtime;
        return 0;
    }
    return ipc_data_folder(out);
}

int ipc_socket_path(std::string_view service_name, std::string *out) {
    if (!ipc_service_name_valid(service_name))
        return EINVAL;
    std::string folder;
    if (int rc = ipc_socket_folder(&folder))
        return rc;
    std::string path = folder + "/" + std::string(service_name) + ".sock";
    // >= because sun_path must also hold the terminating NUL, the same bound connect applies.
    if (path.size() >= sizeof(sockaddr_un{}.sun_path))
        return ENAMETOOLONG;
    *out = std::move(path);
    return 0;
}

int ipc_make_private_folder(const std::string &folder) {
    if (folder.empty() || folder[0] != '/')
        return EINVAL;
    // Starting past the leading slash, each prefix is made in turn: "/a/b" gives "/a" and then the
    // whole "/a/b".
    for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        std::string part = folder.substr(0, slash);
        // Existing parents are accepted as they are; only the final folder is checked below.
        if (!part.empty() && mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return errno;
        if (slash == std::string::npos)
            break;
    }
    struct stat st;
    // lstat, not stat, so a symbolic link in the folder's place is refused as not a directory.
    if (lstat(folder.c_str(), &st) != 0)
        return errno;
    if (!S_ISDIR(st.st_mode))
        return ENOTDIR;
    // A folder found in place is never changed: its mode may be someone
    // else's decision (a shared /tmp), so anything but a private one is refused.
    if (st.st_uid != geteuid() || (st.st_mode & 077) != 0)
        return EACCES;
    return 0;
}
