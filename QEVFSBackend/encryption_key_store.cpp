/*
 * Loads or creates a 32-byte random key for an identity string. The key is kept as one file named
 * after the identity's SHA-256 under <home>/QEVFS/keys. The entry points validate and hash first,
 * then open the folder chain through open_folder, which refuses symbolic links and checks owner
 * and mode on the opened descriptor, and try read_key. Only a missing file or folder, with
 * `create` set, leads to a new key. write_key fills a temporary file, syncs it and has publish
 * give it the final name without replacing, so a writer that loses a race rereads the winner's
 * key.
 */
#include "encryption_key_store.h"

#include "data_home.h"
#include "lib/scoped_fd.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kKeySize = QEVFS_ENCRYPTION_KEY_SIZE;
constexpr size_t kPathMax = 1024;
constexpr char kStoreFolder[] = "QEVFS";
constexpr char kKeysFolder[] = "keys";
// Tries at a fresh temporary name before giving up.
constexpr int kTemporaryAttempts = 64;

bool sha256(const void *data, size_t size, uint8_t *digest) {
    unsigned int length = 0;
    // Succeeds only when OpenSSL reports success and exactly 32 bytes were written.
    return EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr) == 1 && length == 32;
}

// Valid identity and out pointers; then the digest. 0 or EINVAL (or EIO).
int check_arguments(const char *identity, const uint8_t *key, uint8_t *digest, size_t *length) {
    if (identity == nullptr || key == nullptr || digest == nullptr || identity[0] == '\0') {
        return EINVAL;
    }
    *length = strnlen(identity, QEVFS_ENCRYPTION_KEY_IDENTITY_MAX + 1);
    if (*length > QEVFS_ENCRYPTION_KEY_IDENTITY_MAX) {
        return EINVAL;
    }
    return sha256(identity, *length, digest) ? 0 : EIO;
}

std::string key_file_name(const uint8_t *digest) {
    static const char digits[] = "0123456789abcdef";
    std::string name;
    // High nibble first: byte 0xa7 gives 'a' then '7', so every name is 64 hex digits plus ".key",
    // 68 characters.
    for (int i = 0; i < 32; ++i) {
        name += digits[digest[i] >> 4];
        name += digits[digest[i] & 15];
    }
    return name + ".key";
}

// Opens the folder `name` under `parent` without following a symbolic link,
// making it (0700) when missing and `create` is set. The folder must be the
// user's own and not writable by others; with `private_only` not accessible to
// others at all.
int open_folder(int parent, const char *name, bool create, bool private_only, scoped_fd *out) {
    struct stat st {};
    // A symbolic link at `name` is seen as a link and refused with ELOOP, not followed.
    if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT || !create) {
            return errno;
        }
        // EEXIST is accepted because another process may make the folder between the stat and
        // mkdirat.
        if (mkdirat(parent, name, 0700) != 0 && errno != EEXIST) {
            return errno;
        }
    } else if (S_ISLNK(st.st_mode)) {
        return ELOOP;
    }
    // O_NOFOLLOW and O_DIRECTORY make the open fail if the name became a link or a non-folder
    // after the stat; owner and mode are then checked on this descriptor, not on the name.
    const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    scoped_fd folder(fd);
    if (fstat(fd, &st) != 0) {
        return errno;
    }
    // 022 refuses write access by group or others (the QEVFS folder); 077 refuses any group or
    // other access (the keys folder).
    const mode_t forbidden = private_only ? 077 : 022;
    if (st.st_uid != geteuid() || (st.st_mode & forbidden) != 0) {
        return EACCES;
    }
    out->reset(folder.release());
    return 0;
}

// Opens the keys folder under `data_home`.
int open_key_folder(const char *data_home, bool create, scoped_fd *out) {
    // The data home itself is opened through links and not checked; its folders are made only when
    // it is missing and `create` is set.
    int fd = open(data_home, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
        if (const int error = qevfs_make_private_folders(data_home); error != 0) {
            return error;
        }
        fd = open(data_home, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd < 0) {
        return errno;
    }
    scoped_fd home(fd);
    scoped_fd store;
    if (const int error = open_folder(home.get(), kStoreFolder, create, false, &store);
        error != 0) {
        return error;
    }
    return open_folder(store.get(), kKeysFolder, create, true, out);
}

int read_key(int folder, const char *name, uint8_t *key) {
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file check below then
    // refuses.
    const int fd = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    scoped_fd file(fd);
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return errno;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        return EACCES;
    }
    size_t have = 0;
    while (have < kKeySize) {
        const ssize_t got = read(fd, key + have, kKeySize - have);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return errno;
        }
        if (got == 0) {
            return EBADMSG;
        }
        have += static_cast<size_t>(got);
    }
    // Probes for trailing data: a 33-byte file yields a byte here and EBADMSG, while end of file
    // means exactly 32 bytes.
    uint8_t extra = 0;
    ssize_t got;
    do {
        got = read(fd, &extra, 1);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        return errno;
    }
    return got == 0 ? 0 : EBADMSG;
}

// Puts `target` in place of nothing: EEXIST when a file is already there.
int publish(int folder, const char *temporary, const char *target) {
    // RENAME_NOREPLACE fails with EEXIST when `target` exists, so a published key is not
    // overwritten by this rename.
    if (renameat2(folder, temporary, folder, target, RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        return errno;
    }
    // A file system without no-replace renames: a hard link fails just the same
    // when the name is taken.
    if (linkat(folder, temporary, folder, target, 0) != 0) {
        return errno;
    }
    unlinkat(folder, temporary, 0);
    return 0;
}

// Writes the key to a fresh temporary file, makes it durable and publishes it
// under `name` unless another writer got there first (EEXIST).
int write_key(int folder, const char *name, const uint8_t *key) {
    std::string temporary;
    int fd = -1;
    // Up to 64 names of the form <name>.<6 random letters>; O_EXCL refuses an existing file, and
    // only EEXIST moves on to another name.
    for (int attempt = 0; attempt < kTemporaryAttempts && fd < 0; ++attempt) {
        static const char letters[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        uint8_t random[6];
        if (RAND_bytes(random, sizeof random) != 1) {
            return EIO;
        }
        temporary = std::string(name) + ".";
        for (uint8_t r : random) {
            temporary += letters[r % (sizeof letters - 1)];
        }
        fd = openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0600);
        if (fd < 0 && errno != EEXIST) {
            return errno;
        }
    }
    if (fd < 0) {
        return EEXIST;
    }
    int error = 0;
    // Sets exactly 0600, whatever the umask removed from the mode given to openat.
    if (fchmod(fd, 0600) != 0) {
        error = errno;
    }
    size_t done = 0;
    while (error == 0 && done < kKeySize) {
        const ssize_t put = write(fd, key + done, kKeySize - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put < 0) {
            error = errno;
        } else if (put == 0) {
            error = EIO;
        } else {
            done += static_cast<size_t>(put);
        }
    }
    // Syncing before publishing means the final name is only given to a file whose bytes were
    // synced.
    if (error == 0 && fsync(fd) != 0) {
        error = errno;
    }
    if (close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0) {
        error = publish(folder, temporary.c_str(), name);
    }
    // Any failure, EEXIST from publish included, removes the temporary file.
    if (error != 0) {
        unlinkat(folder, temporary.c_str(), 0);
        return error;
    }
    // The new name must survive a crash as well as the bytes.
    fsync(folder);
    return 0;
}

}  // namespace

int qevfs_encryption_key_load_or_create_at(const char *home, const char *identity, uint32_t create,
                                           uint8_t *key, uint8_t *digest) {
    size_t identity_length = 0;
    if (const int error = check_arguments(identity, key, digest, &identity_length); error != 0) {
        return error;
    }
    if (home == nullptr || home[0] == '\0') {
        return ENOENT;
    }
    const std::string name = key_file_name(digest);
    // The fixed part adds 80 characters (12 for "/QEVFS/keys/", 68 for the name), so a home of 944
    // characters or more gives ENAMETOOLONG.
    const std::string path =
        std::string(home) + "/" + kStoreFolder + "/" + kKeysFolder + "/" + name;
    if (path.size() >= kPathMax) {
        return ENAMETOOLONG;
    }
    scoped_fd folder;
    // This first pass creates nothing; ENOENT from the folder chain or from the key file is the
    // only error that can lead to creation.
    int error = open_key_folder(home, false, &folder);
    if (error == 0) {
        error = read_key(folder.get(), name.c_str(), key);
        if (error == 0) {
            return 0;
        }
    }
    // `key` is wiped because read_key may have filled part of it.
    if (error != ENOENT || create == 0) {
        OPENSSL_cleanse(key, kKeySize);
        return error;
    }
    // The folder is still closed when the chain itself was missing: open it again, now making
    // missing folders.
    if (folder.get() < 0) {
        if ((error = open_key_folder(home, true, &folder)) != 0) {
            return error;
        }
    }
    if (RAND_bytes(key, static_cast<int>(kKeySize)) != 1) {
        OPENSSL_cleanse(key, kKeySize);
        return EIO;
    }
    error = write_key(folder.get(), name.c_str(), key);
    if (error == EEXIST) {
        // Another writer published first: its key is the key.
        error = read_key(folder.get(), name.c_str(), key);
    }
    if (error != 0) {
        OPENSSL_cleanse(key, kKeySize);
    }
    return error;
}

int qevfs_encryption_key_load_or_create(const char *identity, uint32_t create, uint8_t *key,
                                        uint8_t *digest) {
    size_t identity_length = 0;
    // Bad arguments give EINVAL before the data home is looked up.
    if (const int error = check_arguments(identity, key, digest, &identity_length); error != 0) {
        return error;
    }
    std::string home;
    if (const int error = qevfs_data_home(&home); error != 0) {
        return error;
    }
    return qevfs_encryption_key_load_or_create_at(home.c_str(), identity, create, key, digest);
}
