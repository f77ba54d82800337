// The protection-policy document: one JSON text per user in
// "protection-policy.json" of the state folder, stored exactly as the client
// sent it and read afresh for every decision. The store checks only its outer
// shape; the evaluation reads the keys.
//
// Same file rules as state_files.h (atomic replacement, 0600 file, 0700
// folders, no symbolic link followed, missing file = empty document = no
// protection). Loading uses a buffer of PROTECTION_POLICY_CAPACITY bytes, so
// the largest document is PROTECTION_POLICY_MAX bytes; saving accepts no more,
// so a saved policy always loads again.
#pragma once

#include <cstddef>

inline constexpr size_t PROTECTION_POLICY_CAPACITY = 262144;
inline constexpr size_t PROTECTION_POLICY_MAX = PROTECTION_POLICY_CAPACITY - 2;

// 0 with the NUL-terminated document in `buffer` (empty when none is saved);
// EINVAL, ENOENT (no home folder), ENAMETOOLONG, the open error (ELOOP for a
// symbolic link in the file's place), a read error, EFBIG.
int qevfs_protection_policy_load(char *buffer, size_t capacity);
// 0, or EINVAL for a missing text, one of 0 or more than PROTECTION_POLICY_MAX
// bytes, one whose first byte is not "{" or last byte not "}", one without
// the quoted key "schema_version" anywhere, or one nested deeper than
// QEVFS_JSON_MAX_DEPTH (json/qevfs_json.h); then ENOENT, ENAMETOOLONG and the
// errno of the failing call (EIO for a write that makes no progress).
int qevfs_protection_policy_save(const char *text);
