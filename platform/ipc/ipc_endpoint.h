// Where the service listens: a Unix-domain socket named after the service.
//
// The service name is $XPC_SERVICE_NAME when set and not empty, otherwise
// "local.qevfs.backend". The socket is "<name>.sock" in $XDG_RUNTIME_DIR when
// that is an absolute path, otherwise in the service's data folder
// ${XDG_DATA_HOME:-<home>/.local/share}/QEVFS. The folder holding the socket is
// private to the user (0700); only the service makes it.
#pragma once

#include <string>
#include <string_view>

inline constexpr const char *IPC_DEFAULT_SERVICE_NAME = "local.qevfs.backend";

// The service name from the environment (see above).
std::string ipc_service_name();

// True when `name` is usable as a file name: 1 to 200 letters, digits, "-",
// "." or "_", and not "." or "..".
bool ipc_service_name_valid(std::string_view name);

// The service's data folder: $XDG_DATA_HOME/QEVFS when $XDG_DATA_HOME is an
// absolute path, else <home>/.local/share/QEVFS with the home folder of the
// real user from the password database. 0 or ENOENT.
int ipc_data_folder(std::string *out);

// The folder of the socket and the socket's path for `service_name`.
// 0, EINVAL for an unusable name, ENAMETOOLONG when the path does not fit a
// socket address, ENOENT when no folder can be found.
int ipc_socket_folder(std::string *out);
int ipc_socket_path(std::string_view service_name, std::string *out);

// Makes `folder` and its missing parents (new ones 0700) and makes sure the
// folder itself is a real directory of this user with no access for group or
// others. An existing folder is taken as it is, never chmodded. 0, EACCES when
// it belongs to someone else or others have access, ENOTDIR (a link or not a
// directory), or the errno of mkdir.
int ipc_make_private_folder(const std::string &folder);
