// Per-user store of 32-byte random keys, one file per identity string.
//
// Key file: exactly the 32 raw key bytes, mode 0600, at
//   <data home>/QEVFS/keys/<SHA-256 of the identity, 64 lower-case hex digits>.key
// where <data home> is $XDG_DATA_HOME when it is set to an absolute path, else
// ~/.local/share with the home folder of the real user from the password
// database. The store refuses to follow symbolic links at "QEVFS", "keys" and
// the key file, and refuses a "keys" folder or key file that is not the user's
// own or that others may read (EACCES). Folders it makes are 0700.
//
// Creation is atomic and the first writer wins: concurrent first uses of an
// identity, in this process or others, all end with the same key.
//
// Callers wipe the key (OPENSSL_cleanse) when done with it. No locks.
#pragma once

#include <cstdint>

inline constexpr uint32_t QEVFS_ENCRYPTION_KEY_SIZE = 32;
inline constexpr uint32_t QEVFS_ENCRYPTION_KEY_IDENTITY_MAX = 4096;

// Loads the key of `identity` (a non-empty string of at most 4096 bytes) into
// `key`, or with `create` makes and stores a new random one when there is none.
// `digest` receives SHA-256 of the identity's bytes whenever the arguments are
// valid, whatever the result.
// EINVAL for bad arguments; ENOENT when there is no key and no `create`, or no
// home folder; ENAMETOOLONG for a path of 1024 characters or more; ELOOP for a
// symbolic link; EACCES for wrong ownership or permissions; EBADMSG for a key
// file that is not exactly 32 bytes (never repaired); EIO when the random
// source fails; other errno values from the file system. `key` holds no key
// material after a failure.
int qevfs_encryption_key_load_or_create(const char *identity, uint32_t create, uint8_t *key,
                                        uint8_t *digest);

// The same with the data home given (tests and tools use it to stay out of the
// user's own store). Missing folders up to and including "keys" are created
// (0700) only with `create`.
int qevfs_encryption_key_load_or_create_at(const char *data_home, const char *identity,
                                           uint32_t create, uint8_t *key, uint8_t *digest);
