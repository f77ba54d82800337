/*
 * Serves one volume's file-protection callbacks. A per-path policy decides which regular files are
 * protected, and the clusters of protected files are XORed in place with an AES-256-CTR keystream
 * under the key of the volume's source id. create copies the strings and loads the key if one
 * exists. bind compares the repository's check value with that key, or, when the repository has
 * none, makes a key if needed and marks the check value pending. Each callback asks key_unusable
 * before handling a protected file, and store_pending_check writes a pending check value on the
 * first protected classify or encrypt.
 */
#include "ferrow_file_protection.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "encryption_key_store.h"
#include "lib/byte_order.h"
#include "log/qevfs_log.h"
#include "protection_policy_decision.h"

namespace {

constexpr char kCheckLabel[] = "QEVFS ferrow file protection key check v1";
// 2^31 - 1, the largest length that the int parameter of EVP_EncryptUpdate takes.
constexpr uint64_t kTransformMax = 2147483647;

void log_error(const char *format, const char *source_id) {
    qevfs_log("local.qevfs.backend", "protection", QEVFS_LOG_ERROR, format, source_id);
}

int load_key(qevfs_ferrow_file_protection *p, uint32_t create) {
    uint8_t digest[32];
    // An empty data_home means the user's own key store; the digest is wiped unused.
    const int error =
        p->data_home[0] != '\0'
            ? qevfs_encryption_key_load_or_create_at(p->data_home, p->source_id, create, p->key,
                                                     digest)
            : qevfs_encryption_key_load_or_create(p->source_id, create, p->key, digest);
    OPENSSL_cleanse(digest, sizeof(digest));
    if (error != 0) {
        // key_loaded stays 0 on failure, so key_unusable and check_value keep refusing.
        OPENSSL_cleanse(p->key, sizeof(p->key));
        return error;
    }
    p->key_loaded = 1;
    return 0;
}

// The reason protected files of this volume cannot be served, or 0.
int key_unusable(const qevfs_ferrow_file_protection *p) {
    switch (p->key_state) {
        case QEVFS_FERROW_KEY_READY:
            // READY means usable only once a key is loaded; before bind, or when bind could not
            // make a key, this gives ENOKEY.
            return p->key_loaded != 0 ? 0 : ENOKEY;
        case QEVFS_FERROW_KEY_REJECTED:
            return EKEYREJECTED;
        default:
            return ENOKEY;
    }
}

// Before the first protected entry or cluster lands: the repository learns
// which key its protected files are under.
int store_pending_check(qevfs_ferrow_file_protection *p) {
    // Nothing to do once the value is stored, or on a read-only volume without store_check.
    if (p->check_pending == 0 || p->store_check == nullptr) {
        return 0;
    }
    uint8_t check[QEVFS_FERROW_CHECK_SIZE];
    int error = qevfs_ferrow_file_protection_check_value(p, check);
    if (error == 0) {
        error = p->store_check(p->store_ctx, check);
    }
    // Cleared only after a successful store, so a failed store fails this call and is retried by
    // the next protected classify or encrypt.
    if (error == 0) {
        p->check_pending = 0;
    }
    return error;
}

int decide(const qevfs_ferrow_file_protection *p, const char *path,
           qevfs_protection_decision *decision) {
    return qevfs_protection_policy_resolve_file(path, p->config, static_cast<uint32_t>(getuid()),
                                                decision);
}

int classify_file(void *ctx, const char *path, uint64_t, uint64_t, uint32_t mode,
                  uint32_t *protection_class) {
    if (ctx == nullptr || path == nullptr || protection_class == nullptr) {
        return EINVAL;
    }
    *protection_class = 0;
    // Only regular files (S_IFMT bits equal to S_IFREG) go to the policy; any other type gets
    // class 0 without a check.
    if ((mode & 0xF000) != 0x8000) {
        return 0;
    }
    auto *p = static_cast<qevfs_ferrow_file_protection *>(ctx);
    qevfs_protection_decision decision{};
    if (const int error = decide(p, path, &decision); error != 0) {
        return error;
    }
    // A deny refuses the file even when it would not be protected.
    if (decision.action == QEVFS_PROTECTION_DENY) {
        return EACCES;
    }
    // For a protected file the key must be usable and the check value stored before the class is
    // handed back, so the repository holds the check value before its first protected entry.
    if (decision.protection_class != 0) {
        if (const int error = key_unusable(p); error != 0) {
            return error;
        }
        if (const int error = store_pending_check(p); error != 0) {
            return error;
        }
    }
    *protection_class = decision.protection_class;
    return 0;
}

int authorize_file(void *ctx, uint32_t, const char *path, uint64_t, uint32_t protection_class,
                   uint32_t) {
    if (ctx == nullptr || path == nullptr) {
        return EINVAL;
    }
    auto *p = static_cast<qevfs_ferrow_file_protection *>(ctx);
    qevfs_protection_decision decision{};
    // The policy is asked again on every access, so a path that has become denied is refused even
    // for an existing file; the key matters only for a protected class.
    if (const int error = decide(p, path, &decision); error != 0) {
        return error;
    }
    if (decision.action == QEVFS_PROTECTION_DENY) {
        return EACCES;
    }
    return protection_class != 0 ? key_unusable(p) : 0;
}

int transform_file(void *ctx, uint32_t op, const char *, uint64_t oid, uint32_t protection_class,
                   uint64_t offset, uint8_t *buffer, uint64_t length) {
    // Zero length or class 0 is EINVAL; the cap keeps `length` within the int that OpenSSL takes.
    if (ctx == nullptr || buffer == nullptr || protection_class == 0 || length == 0 ||
        length > kTransformMax) {
        return EINVAL;
    }
    auto *p = static_cast<qevfs_ferrow_file_protection *>(ctx);
    if (const int error = key_unusable(p); error != 0) {
        return error;
    }
    // Only an encryption stores a pending check value; a decryption runs the same cipher without
    // it.
    if (op == QEVFS_PROTECT_ENCRYPT) {
        // A file made before the repository kept a check value gets one with
        // its first encrypted cluster.
        if (const int error = store_pending_check(p); error != 0) {
            return error;
        }
    }
    uint8_t block[16];
    // The counter block depends on the source id, entry, class and byte offset; the cipher then
    // runs over the buffer in place, and CTR's final step adds no bytes.
    qevfs_ferrow_counter_block(p->source_id, oid, protection_class, offset, block);
    EVP_CIPHER_CTX *cipher = EVP_CIPHER_CTX_new();
    if (cipher == nullptr) {
        OPENSSL_cleanse(block, sizeof(block));
        return ENOMEM;
    }
    int error = 0;
    int produced = 0;
    int final_length = 0;
    if (EVP_EncryptInit_ex(cipher, EVP_aes_256_ctr(), nullptr, p->key, block) != 1 ||
        EVP_EncryptUpdate(cipher, buffer, &produced, buffer, static_cast<int>(length)) != 1 ||
        EVP_EncryptFinal_ex(cipher, buffer + produced, &final_length) != 1 ||
        static_cast<uint64_t>(produced) + static_cast<uint64_t>(final_length) != length) {
        error = EIO;
    }
    EVP_CIPHER_CTX_free(cipher);
    OPENSSL_cleanse(block, sizeof(block));
    return error;
}

}  // namespace

void qevfs_ferrow_counter_block(const char *source_id, uint64_t oid, uint32_t protection_class,
                                uint64_t offset, uint8_t *block) {
    uint8_t input[QEVFS_FERROW_SOURCE_ID_MAX + 20];
    // The id is capped at 4095 bytes and hashed with no separator: id "ab" gives 2 + 8 + 4 + 8 =
    // 22 hashed bytes.
    const size_t length = strnlen(source_id, QEVFS_FERROW_SOURCE_ID_MAX);
    std::memcpy(input, source_id, length);
    put_le64(input + length, oid);
    put_le32(input + length + 8, protection_class);
    put_le64(input + length + 12, offset);
    uint8_t digest[32];
    SHA256(input, length + 20, digest);
    // Only the first 16 digest bytes are used, the AES block size.
    std::memcpy(block, digest, 16);
    OPENSSL_cleanse(digest, sizeof(digest));
}

int qevfs_ferrow_file_protection_create_at(const char *data_home, const char *source_id,
                                           const char *config, qevfs_ferrow_file_protection **out) {
    if (source_id == nullptr || source_id[0] == '\0' || out == nullptr) {
        return EINVAL;
    }
    *out = nullptr;
    // Value-initialized, so each string copied below without its NUL is still terminated by the
    // zeroed tail.
    auto *p = new (std::nothrow) qevfs_ferrow_file_protection{};
    if (p == nullptr) {
        return ENOMEM;
    }
    // strnlen to one past each limit detects over-long strings; data_home must leave room for the
    // NUL within its 1024 bytes.
    const size_t source_length = strnlen(source_id, QEVFS_FERROW_SOURCE_ID_MAX + 1);
    const size_t config_length =
        config != nullptr ? strnlen(config, QEVFS_FERROW_CONFIG_MAX + 1) : 0;
    const size_t home_length = data_home != nullptr ? strnlen(data_home, sizeof(p->data_home)) : 0;
    if (source_length > QEVFS_FERROW_SOURCE_ID_MAX || config_length > QEVFS_FERROW_CONFIG_MAX ||
        home_length >= sizeof(p->data_home)) {
        qevfs_ferrow_file_protection_destroy(p);
        return ENAMETOOLONG;
    }
    std::memcpy(p->source_id, source_id, source_length);
    std::memcpy(p->config, config != nullptr ? config : "", config_length);
    std::memcpy(p->data_home, data_home != nullptr ? data_home : "", home_length);
    const int error = load_key(p, 0);
    // ENOENT (no key or no key folder yet) is kept: bind decides whether a key may be made.
    if (error != 0 && error != ENOENT) {
        qevfs_ferrow_file_protection_destroy(p);
        return error;
    }
    p->key_state = QEVFS_FERROW_KEY_READY;
    p->callbacks = {p, classify_file, transform_file, authorize_file};
    *out = p;
    return 0;
}

int qevfs_ferrow_file_protection_create(const char *source_id, const char *config,
                                        qevfs_ferrow_file_protection **out) {
    return qevfs_ferrow_file_protection_create_at(nullptr, source_id, config, out);
}

int qevfs_ferrow_file_protection_check_value(const qevfs_ferrow_file_protection *provider,
                                             uint8_t *check) {
    if (provider == nullptr || check == nullptr) {
        return EINVAL;
    }
    if (provider->key_loaded == 0) {
        return ENOKEY;
    }
    unsigned int length = 0;
    // HMAC-SHA256 of the label under the 32-byte key; any other output length is EIO.
    if (HMAC(EVP_sha256(), provider->key, sizeof(provider->key),
             reinterpret_cast<const unsigned char *>(kCheckLabel), sizeof(kCheckLabel) - 1, check,
             &length) == nullptr ||
        length != QEVFS_FERROW_CHECK_SIZE) {
        return EIO;
    }
    return 0;
}

int qevfs_ferrow_file_protection_bind(qevfs_ferrow_file_protection *provider,
                                      const uint8_t *stored_check,
                                      qevfs_ferrow_store_check_fn store_check, void *store_ctx) {
    if (provider == nullptr) {
        return EINVAL;
    }
    qevfs_ferrow_file_protection *p = provider;
    p->store_check = store_check;
    p->store_ctx = store_ctx;
    // Every bind starts from READY with nothing pending, so a later bind replaces the outcome of
    // an earlier one.
    p->check_pending = 0;
    p->key_state = QEVFS_FERROW_KEY_READY;
    if (stored_check != nullptr) {
        // No key is made here, because the repository may already hold protected files under
        // another key.
        if (p->key_loaded == 0) {
            p->key_state = QEVFS_FERROW_KEY_MISSING;
            log_error(
                "protected files of %s cannot be read: the repository's key file is missing "
                "(was the image copied or the portal address changed?)\n",
                p->source_id);
            return 0;
        }
        uint8_t check[QEVFS_FERROW_CHECK_SIZE];
        if (const int error = qevfs_ferrow_file_protection_check_value(p, check); error != 0) {
            return error;
        }
        // CRYPTO_memcmp compares in constant time; on a match the state stays READY.
        if (CRYPTO_memcmp(check, stored_check, sizeof(check)) != 0) {
            p->key_state = QEVFS_FERROW_KEY_REJECTED;
            log_error(
                "protected files of %s cannot be read: the key file does not match the key the "
                "repository's protected files were written with\n",
                p->source_id);
        }
        return 0;
    }
    // With no stored check value, the key is loaded, or made when there is none.
    if (p->key_loaded == 0) {
        if (const int error = load_key(p, 1); error != 0) {
            return error;
        }
    }
    // The value is pending only when there is somewhere to store it; a read-only volume stores
    // nothing.
    p->check_pending = store_check != nullptr ? 1 : 0;
    return 0;
}

const qevfs_file_protection_callbacks *qevfs_ferrow_file_protection_callbacks(
    qevfs_ferrow_file_protection *provider) {
    return provider != nullptr ? &provider->callbacks : nullptr;
}

void qevfs_ferrow_file_protection_destroy(qevfs_ferrow_file_protection *provider) {
    if (provider == nullptr) {
        return;
    }
    OPENSSL_cleanse(provider->key, sizeof(provider->key));
    OPENSSL_cleanse(provider->config, sizeof(provider->config));
    delete provider;
}
