// Where the service keeps its per-user files: the data home of the real user,
// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share with the
// home folder from the password database (never $HOME). The service's own
// folder is "QEVFS" in it.
#pragma once

#include <string>

#include "lib/scoped_fd.h"

// 0 or ENOENT (no password entry or home folder).
int qevfs_data_home(std::string *out);
// Opens the folder "QEVFS" in `data_home` without following a link in its
// place and checks the open folder, never its name again: anyone who may
// write the data home could swap a checked name for a link between the check
// and the use. 0 with the folder (O_RDONLY) in *out; ENOENT when it is missing
// and `create` is not set (with `create` it is made 0700, with the data
// home's missing parents); EACCES for a link, anything but a folder, another
// user's folder or one that group or others may write; or the errno of the
// failing call.
int qevfs_open_state_folder(const std::string &data_home, bool create, scoped_fd *out);
// Makes `path` and its missing parents, each new one 0700; an existing folder
// is fine. 0 or the errno of the failing mkdir.
int qevfs_make_private_folders(const std::string &path);
