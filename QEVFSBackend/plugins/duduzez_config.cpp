#include "plugins/duduzez_config.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "json/qevfs_json.h"
#include "log/qevfs_log.h"

namespace {

using json = nlohmann::json;

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The text with every \uXXXX escape inside a string turned into \u0000, so a
// value (or key) written with one decodes with a NUL in it and is refused as
// malformed, while the document stays valid JSON of the same shape.
std::string neutralise_unicode_escapes(const char *text) {
    std::string out(text);
    bool in_string = false;
    for (size_t i = 0; i < out.size(); ++i) {
        const char c = out[i];
        // Outside a string only an opening quote matters; numbers and punctuation between strings
        // pass through unchanged.
        if (!in_string) {
            in_string = c == '"';
            continue;
        }
        if (c == '"') {
            in_string = false;
        } else if (c == '\\' && i + 1 < out.size()) {
            if (out[i + 1] == 'u' && i + 5 < out.size() && is_hex(out[i + 2]) &&
                is_hex(out[i + 3]) && is_hex(out[i + 4]) && is_hex(out[i + 5])) {
                out.replace(i + 2, 4, "0000");
            }
            ++i;  // the escaped character never ends the string
        }
    }
    return out;
}

// The top-level object, or EINVAL for a text that is not one, that names a
// key twice (which of the two would count is not a question to answer) or
// that nests deeper than any configuration does.
int parse_object(const char *text, json *out) {
    // Only keys at depth 1, those of the top-level object, are tracked; nested objects may repeat
    // a key freely.
    std::set<std::string> keys;
    bool duplicate = false;
    const json::parser_callback_t note_keys = [&](int depth, json::parse_event_t event,
                                                  json &parsed) {
        if (event == json::parse_event_t::key && depth == 1 &&
            !keys.insert(parsed.get<std::string>()).second) {
            duplicate = true;
        }
        // Returning true keeps every parsed value; the callback only observes.
        return true;
    };
    // The copy holds the whole text, secrets included, so it is cleansed right after parsing,
    // whatever the result.
    std::string clean = neutralise_unicode_escapes(text);
    const int error = qevfs_json_parse(clean, out, note_keys);
    OPENSSL_cleanse(clean.data(), clean.size());
    // A parse failure, a top-level array or scalar, and a repeated key all give the same EINVAL.
    if (error != 0 || !out->is_object() || duplicate) {
        return EINVAL;
    }
    return 0;
}

// 0 with the value copied (NUL-terminated) into out[capacity]; ENOENT when
// absent; EINVAL when not a string or holding a NUL; ENAMETOOLONG when it
// needs capacity bytes or more.
int read_string(const json &config, const char *key, char *out, size_t capacity) {
    const auto found = config.find(key);
    if (found == config.end()) {
        return ENOENT;
    }
    if (!found->is_string()) {
        return EINVAL;
    }
    const std::string &value = found->get_ref<const std::string &>();
    if (value.find('\0') != std::string::npos) {
        return EINVAL;
    }
    // capacity counts the terminator: with a 32-byte buffer at most 31 characters fit, and a
    // 32-character value gives ENAMETOOLONG.
    if (value.size() >= capacity) {
        return ENAMETOOLONG;
    }
    std::memcpy(out, value.data(), value.size());
    out[value.size()] = '\0';
    return 0;
}

// Absent: the default. Present: a non-negative integer no larger than `max`,
// else EINVAL.
int read_number(const json &config, const char *key, uint64_t max, uint64_t fallback,
                uint64_t *out) {
    const auto found = config.find(key);
    if (found == config.end()) {
        *out = fallback;
        return 0;
    }
    // Unsigned and non-negative signed integers both count. A float such as 1.0, a negative
    // number, a string or any other type gives EINVAL.
    if (found->is_number_unsigned()) {
        *out = found->get<uint64_t>();
    } else if (found->is_number_integer() && found->get<int64_t>() >= 0) {
        *out = static_cast<uint64_t>(found->get<int64_t>());
    } else {
        return EINVAL;
    }
    // *out is written even when the value exceeds max, so callers must check the result first; for
    // example, port 70000 against 0xffff gives EINVAL.
    return *out <= max ? 0 : EINVAL;
}

// An absent key, a non-boolean value and false all read as false.
bool read_bool(const json &config, const char *key) {
    const auto found = config.find(key);
    return found != config.end() && found->is_boolean() && found->get<bool>();
}

void log_error(const char *text) {
    qevfs_log("local.qevfs.backend", "duduzez", QEVFS_LOG_ERROR, "%s", text);
}

// document is not const so that the password string can be cleansed in place inside it.
int read_encryption(json &document, duduzez_config *out) {
    char value[32];
    // Only the exact text "header_xts_v1" turns XTS on; another string gives ENOTSUP and a
    // non-string EINVAL.
    int error = read_string(document, "repository_encryption", value, sizeof(value));
    if (error == 0) {
        if (std::strcmp(value, "header_xts_v1") != 0) {
            return ENOTSUP;
        }
        out->xts = 1;
    } else if (error != ENOENT) {
        return error;
    }

    const auto password = document.find("repository_password");
    if (password == document.end()) {
        // A missing password is an error only with XTS; otherwise master_key stays zero and
        // password_given stays 0.
        if (out->xts != 0) {
            return EACCES;
        }
    } else {
        if (!password->is_string()) {
            return EINVAL;
        }
        std::string &text = password->get_ref<std::string &>();
        // Empty gives EINVAL and more than 4096 bytes ENAMETOOLONG. The check comes before
        // hashing, so master_key is written only for an accepted password.
        error = text.empty() ? EINVAL : text.size() > 4096 ? ENAMETOOLONG : 0;
        if (error == 0) {
            SHA256(reinterpret_cast<const unsigned char *>(text.data()), text.size(),
                   out->master_key);
            out->password_given = 1;
        }
        // The password is cleansed in the document whether or not it was accepted, before any
        // error return.
        OPENSSL_cleanse(text.data(), text.size());
        if (error != 0) {
            return error;
        }
        // XTS together with the legacy flag is refused here; without a password, XTS has already
        // returned EACCES.
        if (out->xts != 0 && out->legacy != 0) {
            return EINVAL;
        }
    }

    // Legacy key handling applies only without XTS. read_all has already set out->legacy and
    // out->is_iscsi before this call.
    if (out->xts == 0 && out->legacy != 0) {
        if (out->is_iscsi != 0) {
            log_error("legacy repository encryption is not supported for iSCSI volumes\n");
            return ENOTSUP;
        }
        char hex[65];
        // Only a readable value counts; an absent, non-string or longer one
        // leaves the key to the key store.
        if (read_string(document, "encryption_key", hex, sizeof(hex)) == 0) {
            // read_string let through at most 64 characters; fewer, or any non-hex digit, gives
            // EINVAL here. The digit buffer is cleansed whether or not parsing succeeded.
            error = duduzez_parse_hex_key(hex, out->region_key);
            OPENSSL_cleanse(hex, sizeof(hex));
            if (error != 0) {
                return error;
            }
            out->key_given = 1;
        }
    }
    return 0;
}

// The three required strings are read in order and the first error stops the rest, so a missing
// target_name gives ENOENT.
int read_iscsi(const json &document, duduzez_config *out) {
    int error =
        read_string(document, "initiator_name", out->initiator_name, sizeof(out->initiator_name));
    if (error == 0) {
        error = read_string(document, "target_name", out->target_name, sizeof(out->target_name));
    }
    if (error == 0) {
        error = read_string(document, "target_address", out->target_address,
                            sizeof(out->target_address));
    }
    if (error != 0) {
        return error;
    }
    in_addr address{};
    // Only dotted-quad IPv4 is accepted. target_address_be keeps the network order from inet_pton,
    // while the numbers below stay in host order.
    if (inet_pton(AF_INET, out->target_address, &address) != 1) {
        return EINVAL;
    }
    out->target_address_be = address.s_addr;
    uint64_t port = 0, lun = 0, timeout = 0, segment = 0, window = 0;
    // The chain stops at the first failing read. Each bound matches the width of the field the
    // value is cast into below, so those casts never cut a value.
    if ((error = read_number(document, "target_port", 0xffff, DUDUZEZ_DEFAULT_TARGET_PORT,
                             &port)) != 0 ||
        (error = read_number(document, "lun", 0xffff, 0, &lun)) != 0 ||
        (error = read_number(document, "timeout_ms", UINT32_MAX, DUDUZEZ_DEFAULT_TIMEOUT_MS,
                             &timeout)) != 0 ||
        (error = read_number(document, "max_receive_data_segment_length", UINT32_MAX,
                             DUDUZEZ_DEFAULT_MAX_RECEIVE_DATA_SEGMENT_LENGTH, &segment)) != 0 ||
        (error = read_number(document, "reconnect_window_ms", UINT32_MAX,
                             DUDUZEZ_DEFAULT_RECONNECT_WINDOW_MS, &window)) != 0) {
        return error;
    }
    out->target_port = static_cast<uint16_t>(port);
    out->lun = static_cast<uint16_t>(lun);
    out->timeout_ms = static_cast<uint32_t>(timeout);
    out->max_receive_data_segment_length = static_cast<uint32_t>(segment);
    out->reconnect_window_ms = static_cast<uint32_t>(window);

    // Both strings are read before either error is checked, so a bad username is reported ahead of
    // a bad secret.
    const int user =
        read_string(document, "chap_username", out->chap_username, sizeof(out->chap_username));
    const int secret =
        read_string(document, "chap_secret", out->chap_secret, sizeof(out->chap_secret));
    if (user != 0 && user != ENOENT) {
        return user;
    }
    if (secret != 0 && secret != ENOENT) {
        return secret;
    }
    // One without the other is no account at all: refuse rather than log in
    // without the authentication the user configured.
    if ((user == 0) != (secret == 0)) {
        return EINVAL;
    }
    out->has_chap = user == 0 ? 1 : 0;
    return 0;
}

int read_all(json &document, duduzez_config *out) {
    // Defaults to "image" when the key is absent, because read_string leaves the buffer untouched
    // on ENOENT.
    char block_type[32] = "image";
    int error = read_string(document, "block_type", block_type, sizeof(block_type));
    if (error != 0 && error != ENOENT) {
        return error;
    }
    if (std::strcmp(block_type, "iscsi") == 0) {
        out->is_iscsi = 1;
    } else if (std::strcmp(block_type, "image") != 0) {
        return EINVAL;
    }
    if (out->is_iscsi == 0) {
        // Image volumes need image_path; without it the result is ENOENT.
        error = read_string(document, "image_path", out->image_path, sizeof(out->image_path));
        if (error != 0) {
            return error;
        }
        // Checking for the key first keeps the -1 left by the wipe when image_fd is absent,
        // instead of the fallback 0 from read_number.
        if (document.contains("image_fd")) {
            uint64_t fd = 0;
            if ((error = read_number(document, "image_fd", INT32_MAX, 0, &fd)) != 0) {
                return error;
            }
            out->image_fd = static_cast<int32_t>(fd);
        }
    }
    // These flags must be set before read_encryption, which reads legacy and is_iscsi.
    out->read_only = read_bool(document, "read_only") ? 1 : 0;
    out->format = read_bool(document, "format") ? 1 : 0;
    out->legacy = read_bool(document, "legacy_repository_encryption") ? 1 : 0;

    if ((error = read_encryption(document, out)) != 0) {
        return error;
    }
    // This check follows the encryption keys, so encryption errors are reported first, in the
    // order the header documents.
    if (out->format != 0 && out->read_only != 0) {
        return EROFS;
    }
    if (out->is_iscsi != 0 && (error = read_iscsi(document, out)) != 0) {
        return error;
    }
    char provider[32];
    error = read_string(document, "file_protection_provider", provider, sizeof(provider));
    // Any provider other than "ferrow" gives ENOTSUP; an absent key leaves file_protection at 0.
    if (error == 0) {
        if (std::strcmp(provider, "ferrow") != 0) {
            return ENOTSUP;
        }
        out->file_protection = 1;
    } else if (error != ENOENT) {
        return error;
    }
    return 0;
}

// Wipes every string of the parsed document (secrets live in some of them).
void wipe_strings(json &value) {
    // Recurses into arrays and objects. Iterating an object visits its values, so keys themselves
    // are not cleansed.
    if (value.is_string()) {
        std::string &text = value.get_ref<std::string &>();
        OPENSSL_cleanse(text.data(), text.size());
    } else if (value.is_structured()) {
        for (json &element : value) {
            wipe_strings(element);
        }
    }
}

}  // namespace

void duduzez_config_wipe(duduzez_config *config) {
    if (config != nullptr) {
        // Zeroes every field, then puts image_fd back to -1, the mark for no descriptor.
        OPENSSL_cleanse(config, sizeof(*config));
        config->image_fd = -1;
    }
}

int duduzez_config_read(const char *text, duduzez_config *out) {
    if (text == nullptr || out == nullptr) {
        return EINVAL;
    }
    // Wiping first makes every field the text does not set zero, which read_all relies on for xts,
    // is_iscsi and the flags it tests.
    duduzez_config_wipe(out);
    json document;
    int error = parse_object(text, &document);
    if (error == 0) {
        error = read_all(document, out);
    }
    // Runs on success and failure alike, so secrets already parsed into the document are cleansed
    // even when reading stopped early.
    wipe_strings(document);
    if (error != 0) {
        duduzez_config_wipe(out);
    }
    return error;
}

int duduzez_parse_hex_key(const char *text, uint8_t *out) {
    // The length check enforces exactly 64 digits before any digit is looked at.
    if (text == nullptr || out == nullptr || std::strlen(text) != 2 * DUDUZEZ_KEY_SIZE) {
        return EINVAL;
    }
    uint8_t key[DUDUZEZ_KEY_SIZE];
    for (uint32_t i = 0; i < 2 * DUDUZEZ_KEY_SIZE; ++i) {
        const char c = text[i];
        uint8_t nibble;
        if (c >= '0' && c <= '9') {
            nibble = static_cast<uint8_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            nibble = static_cast<uint8_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            nibble = static_cast<uint8_t>(c - 'A' + 10);
        } else {
            // The partly built key is cleansed before EINVAL, and out is never written.
            OPENSSL_cleanse(key, sizeof(key));
            return EINVAL;
        }
        // An even index stores the high nibble and clears the low one; an odd index ORs in the low
        // nibble. Example: "a5" gives 0xa0 at i = 0 and then 0xa5.
        key[i / 2] = static_cast<uint8_t>((i % 2 == 0) ? nibble << 4 : key[i / 2] | nibble);
    }
    // out is written only once every digit has parsed, so a failure leaves it unchanged.
    std::memcpy(out, key, sizeof(key));
    OPENSSL_cleanse(key, sizeof(key));
    return 0;
}

int duduzez_derive_image_source_identifier(const char *path, int fd, char *out) {
    if (path == nullptr || out == nullptr) {
        return EINVAL;
    }
    struct stat st {};
    // A non-negative fd takes precedence and path is not examined; if fstat or stat fails, the id
    // falls back to the path text.
    const bool known = fd >= 0 ? fstat(fd, &st) == 0 : stat(path, &st) == 0;
    const int length =
        known ? std::snprintf(out, DUDUZEZ_SOURCE_ID_SIZE, "image:%llu:%llu",
                              static_cast<unsigned long long>(static_cast<int64_t>(st.st_dev)),
                              static_cast<unsigned long long>(st.st_ino))
              : std::snprintf(out, DUDUZEZ_SOURCE_ID_SIZE, "image:%s", path);
    // snprintf returns the length it would have written, so DUDUZEZ_SOURCE_ID_SIZE or more means
    // the id was cut short; out is then emptied.
    if (length < 0 || static_cast<uint32_t>(length) >= DUDUZEZ_SOURCE_ID_SIZE) {
        out[0] = '\0';
        return ENAMETOOLONG;
    }
    return 0;
}

int duduzez_derive_iscsi_source_identifier(const duduzez_config *config, char *out) {
    if (config == nullptr || out == nullptr) {
        return EINVAL;
    }
    // Formats whatever the fields hold, so a wiped config gives "iscsi::0::0".
    const int length =
        std::snprintf(out, DUDUZEZ_SOURCE_ID_SIZE, "iscsi:%s:%u:%s:%u", config->target_address,
                      static_cast<unsigned>(config->target_port), config->target_name,
                      static_cast<unsigned>(config->lun));
    if (length < 0 || static_cast<uint32_t>(length) >= DUDUZEZ_SOURCE_ID_SIZE) {
        out[0] = '\0';
        return ENAMETOOLONG;
    }
    return 0;
}
