// Where the service keeps its per-user files: the data home of the real user,
// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share with the
// home folder from the password database (never $HOME). The service's own
// folder is "QEVFS" in it.
#pragma once

#include <string>

// 0 or ENOENT (no password entry or home folder).
int qevfs_data_home(std::string *out);
// <data home>/QEVFS; 0, ENOENT, or EACCES when that folder is refused
// (qevfs_check_state_folder).
int qevfs_state_folder(std::string *out);
// 0 when `folder` is missing or a real folder of this user that neither group
// nor others may write; EACCES for a link, another user's folder or one that
// others may write; or the errno of lstat.
int qevfs_check_state_folder(const std::string &folder);
// Makes `path` and its missing parents, each new one 0700; an existing folder
// is fine. 0 or the errno of the failing mkdir.
int qevfs_make_private_folders(const std::string &path);
