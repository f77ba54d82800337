// The service's small state documents, each one file in the state folder
// (<data home>/QEVFS, see data_home.h):
//  - the initiator state: "<service name>.json", any NUL-free text;
//  - the repository list: "ferrow-repositories.json", a text that begins with
//    "{" and ends with "}".
// The protection policy (protection_policy.h) keeps its file the same way.
//
// Loading is bounded by the caller's buffer: a document of capacity - 2 bytes
// or less loads, a longer one fails with EFBIG. Saving accepts exactly the
// documents that load again (1 to STATE_DOCUMENT_MAX bytes), so nothing can be
// saved that is later unreadable. A missing file loads as the empty document.
//
// Saving is an atomic replacement: a temporary file beside the target (0600),
// written whole, fsync'd, renamed over the target, then the folder fsync'd so
// the new name survives a crash. The folder is checked once it is open, and
// used only through that descriptor, so a name swapped for a link after the
// check leads nowhere. A failed save leaves the previous document in
// place and no temporary file behind. The folder and its missing parents are
// made 0700. Final symbolic links are never followed. A load sees one whole
// document. Saves of the initiator state hold an exclusive lock on the state
// folder, so a conditional save (qevfs_initiator_state_replace) compares and
// replaces with no other save in between; of two other concurrent saves the
// later rename wins.
#pragma once

#include <cstddef>
#include <string>

// The buffer the service loads these documents into, and the largest document.
inline constexpr size_t STATE_DOCUMENT_CAPACITY = 65536;
inline constexpr size_t STATE_DOCUMENT_MAX = STATE_DOCUMENT_CAPACITY - 2;
// Paths are limited to 1023 bytes.
inline constexpr size_t STATE_PATH_MAX = 1024;

// The service name: $XPC_SERVICE_NAME when set and not empty, else
// "local.qevfs.backend" (the listener uses the same name).
std::string qevfs_service_name();

// 0 with the NUL-terminated document in `buffer` (empty when there is none);
// EINVAL for a missing buffer or capacity 0; ENOENT without a home folder;
// EINVAL for a service name with characters other than ASCII letters, digits,
// "-", "." and "_"; ENAMETOOLONG; EFBIG; the errno of open or read (ELOOP for a
// symbolic link in the file's place).
int qevfs_initiator_state_load(char *buffer, size_t capacity);
int qevfs_repository_state_load(char *buffer, size_t capacity);
// 0 after the file holds exactly the text; EINVAL for a missing text or one
// outside the limits; the path errors above; the errno of the failing call (EIO
// for a write that makes no progress).
int qevfs_initiator_state_save(const char *text);
int qevfs_repository_state_save(const char *text);
// The initiator state's save on a condition: the text is stored only while the
// stored document (empty when there is none) is exactly `expected`. ESTALE
// when it is not, with the stored document in *stored (a writer that read an
// older one takes in what was stored meanwhile and tries again); otherwise
// as qevfs_initiator_state_save, *stored left alone.
int qevfs_initiator_state_replace(const char *expected, const char *text, std::string *stored);

// The shared load and save of one document: the file `name` in the state
// folder, which is opened and checked once (qevfs_open_state_folder) and then
// only reached through that descriptor. The save takes the text's checked
// length.
int qevfs_state_document_load(const char *name, char *buffer, size_t capacity);
int qevfs_state_document_save(const char *name, const char *text, size_t length);
// The same in an open folder: every read, temporary file, rename and sync is
// made relative to `folder`.
int qevfs_state_document_load_at(int folder, const char *name, char *buffer, size_t capacity);
int qevfs_state_document_save_at(int folder, const char *name, const char *text, size_t length);
