// The "ferrow" file-protection provider: the service's answer to DuduzEZ's
// protection callbacks (duduzez/src/fdfs_protection.h) for one volume.
//
//  - classify: a new regular file gets the class of the per-file policy
//    decision (protection_policy_decision.h); a deny refuses it (EACCES).
//    Other entry types are never protected.
//  - authorize: open, read and write are refused (EACCES) while the policy
//    denies the file's path.
//  - transform: each cluster of a protected file is AES-256-CTR with the
//    volume's key; the initial counter block is the first 16 bytes of
//    SHA-256(source id || entry id u64 LE || class u32 LE || byte offset u64
//    LE). Encryption and decryption are the same operation.
//
// The volume's key lives in the key store (encryption_key_store.h) under the
// volume's source id. The repository keeps a check value of the key (an HMAC
// of a fixed label under the key), stored before its first protected file is
// made. When the repository is bound (qevfs_ferrow_file_protection_bind):
//  - a stored check value that the key does not reproduce marks the key as
//    the wrong one (EKEYREJECTED);
//  - a stored check value without a key file marks the key as missing
//    (ENOKEY): no fresh key is made while protected files may exist;
//  - without a stored check value the key is loaded, or made when there is
//    none, as before, and the check value is stored on the first protected
//    creation or write.
// With the key rejected or missing, every classify that would protect a file
// and every authorize and transform of a protected file fails with that error
// (never other bytes returned as if they were the file's); unprotected files
// work as usual.
//
// The provider is immutable after bind except for the one-time store of the
// check value; its callbacks run on the volume's loop thread only.
#pragma once

#include <cstdint>

#include "duduzez/src/fdfs_protection.h"

inline constexpr uint32_t QEVFS_FERROW_CONFIG_MAX = 16383;
inline constexpr uint32_t QEVFS_FERROW_SOURCE_ID_MAX = 4095;
inline constexpr uint32_t QEVFS_FERROW_CHECK_SIZE = 32;

enum qevfs_ferrow_key_state : uint32_t {
    QEVFS_FERROW_KEY_READY = 0,
    QEVFS_FERROW_KEY_MISSING = 1,   // no key file, and the repository has a check value
    QEVFS_FERROW_KEY_REJECTED = 2,  // the key file's key does not match the repository
};

// Stores the repository's check value; 0 or a positive errno.
using qevfs_ferrow_store_check_fn = int (*)(void *ctx, const uint8_t *check);

struct qevfs_ferrow_file_protection {
    qevfs_file_protection_callbacks callbacks;  // first: the object's address is the table's
    uint8_t key[32];
    uint8_t key_loaded;
    uint32_t key_state;  // qevfs_ferrow_key_state
    // Set while the repository has no check value yet: the first protected
    // creation or write stores it through store_check.
    uint8_t check_pending;
    qevfs_ferrow_store_check_fn store_check;
    void *store_ctx;
    char source_id[QEVFS_FERROW_SOURCE_ID_MAX + 1];
    char config[QEVFS_FERROW_CONFIG_MAX + 1];
    char data_home[1024];  // empty: the user's own key store
};

// EINVAL for a NULL or empty source id or a NULL out; ENAMETOOLONG for a
// source id of 4096 bytes or more or a configuration of 16384 or more; ENOMEM;
// a key-store error other than "no key yet". The key is loaded when it exists;
// a missing one is decided on at bind.
int qevfs_ferrow_file_protection_create(const char *source_id, const char *config,
                                        qevfs_ferrow_file_protection **out);
// The same with the key store's data home given (tests).
int qevfs_ferrow_file_protection_create_at(const char *data_home, const char *source_id,
                                           const char *config, qevfs_ferrow_file_protection **out);

// Binds the provider to its repository: `stored_check` is the repository's
// check value (NULL when it has none); `store_check(store_ctx, check)` stores
// one (NULL on a read-only volume: nothing is stored then). 0, or the key
// store's error when a key had to be made and could not. A rejected or missing
// key is not an error here (see above); it is logged.
int qevfs_ferrow_file_protection_bind(qevfs_ferrow_file_protection *provider,
                                      const uint8_t *stored_check,
                                      qevfs_ferrow_store_check_fn store_check, void *store_ctx);

// The check value of the loaded key. EINVAL for NULL; ENOKEY without a key.
int qevfs_ferrow_file_protection_check_value(const qevfs_ferrow_file_protection *provider,
                                             uint8_t *check);

const qevfs_file_protection_callbacks *qevfs_ferrow_file_protection_callbacks(
    qevfs_ferrow_file_protection *provider);
// Wipes the key and the configuration copy, frees. NULL is ignored.
void qevfs_ferrow_file_protection_destroy(qevfs_ferrow_file_protection *provider);

// The counter block of one cluster (exposed for tests that decrypt a stored
// cluster on their own).
void qevfs_ferrow_counter_block(const char *source_id, uint64_t oid, uint32_t protection_class,
                                uint64_t offset, uint8_t *block);
