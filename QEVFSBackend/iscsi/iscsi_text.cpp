/*
 * Writes and reads the NUL-separated key=value text carried by Login and Text PDUs.
 * qevfs_iscsi_text_append grows a buffer by allocating a larger one and copying into it.
 * qevfs_iscsi_text_get scans the entries in order and returns the first exact key match.
 * parse_boolean builds on get, turning Yes/No answers into a value plus a presence flag.
 */
#include "iscsi/iscsi_text.h"

#include <cerrno>
#include <cstring>

#include "iscsi/iscsi_pal.h"
#include "iscsi/iscsi_pdu.h"

namespace {

// Appending and reading share this key rule, so any key append refuses is also refused by get with
// EINVAL.
bool key_ok(const char *key) {
    return key != nullptr && key[0] != '\0' && !strchr(key, '=');
}

}  // namespace

int qevfs_iscsi_text_append(char **buffer, uint32_t *length, const char *key, const char *value) {
    if (buffer == nullptr || length == nullptr || !key_ok(key) || value == nullptr ||
        value[0] == '\0') {
        return EINVAL;
    }
    size_t key_length = strlen(key);
    size_t value_length = strlen(value);
    // The 2 covers the '=' and the terminating NUL. Appending key "A" and value "B" to a 5-byte
    // buffer gives 5 + 1 + 1 + 2 = 9.
    uint64_t added = static_cast<uint64_t>(key_length) + value_length + 2;
    uint64_t total = static_cast<uint64_t>(*length) + added;
    // Summed in 64 bits so the addition cannot wrap, and the result must still fit the uint32_t
    // *length.
    if (total > 4294967294ull) {
        return EOVERFLOW;
    }
    char *grown = static_cast<char *>(qevfs_iscsi_pal_alloc(static_cast<size_t>(total)));
    if (grown == nullptr) {
        return ENOMEM;
    }
    // A NULL buffer with length 0 has nothing to copy. The caller's buffer is replaced only after
    // the new one is fully written, so on ENOMEM *buffer and *length are unchanged.
    if (*length != 0) {
        memcpy(grown, *buffer, *length);
    }
    char *at = grown + *length;
    memcpy(at, key, key_length);
    at[key_length] = '=';
    memcpy(at + key_length + 1, value, value_length);
    at[key_length + 1 + value_length] = '\0';
    qevfs_iscsi_pal_free(*buffer);
    *buffer = grown;
    *length = static_cast<uint32_t>(total);
    return 0;
}

int qevfs_iscsi_text_get(const void *data, uint32_t length, const char *key, char *out,
                         size_t out_size) {
    if (data == nullptr || length == 0 || !key_ok(key) || out == nullptr || out_size == 0) {
        return EINVAL;
    }
    const char *text = static_cast<const char *>(data);
    size_t key_length = strlen(key);
    uint32_t at = 0;
    while (at < length) {
        const char *entry = text + at;
        // Each entry must end with a NUL within the remaining bytes. A malformed entry is only
        // reached, and so only reported as EPROTO, when no earlier entry matched.
        const char *end = static_cast<const char *>(memchr(entry, '\0', length - at));
        if (end == nullptr) {
            return EPROTO;
        }
        const char *equals = static_cast<const char *>(memchr(entry, '=', end - entry));
        if (equals == nullptr) {
            return EPROTO;
        }
        // Comparing the length first stops key "Max" from matching "MaxBurstLength=..."; the match
        // is exact and case-sensitive.
        if (static_cast<size_t>(equals - entry) == key_length &&
            memcmp(entry, key, key_length) == 0) {
            size_t value_length = static_cast<size_t>(end - equals - 1);
            // out_size includes the terminator: with out_size 16, values of up to 15 characters
            // fit.
            if (value_length > out_size - 1) {
                return ENOSPC;
            }
            memcpy(out, equals + 1, value_length);
            out[value_length] = '\0';
            return 0;
        }
        // Steps past this entry's NUL to the start of the next one.
        at += static_cast<uint32_t>(end - entry) + 1;
    }
    return ENOENT;
}

int parse_boolean(const qevfs_iscsi_pdu *pdu, const char *key, int irrelevant_allowed,
                  uint8_t *out_value, uint8_t *out_present) {
    if (pdu == nullptr || out_value == nullptr || out_present == nullptr) {
        return EINVAL;
    }
    *out_present = 0;
    char value[16];
    int err = qevfs_iscsi_text_get(pdu->data, pdu->data_length, key, value, sizeof(value));
    // EINVAL here also means an empty data segment (length 0), which is treated like an absent
    // key.
    if (err == ENOENT || err == EINVAL) {
        return 0;
    }
    // ENOSPC (a value longer than 15 characters) and malformed text both become EPROTO.
    if (err != 0) {
        return EPROTO;
    }
    if (strcmp(value, "Yes") == 0) {
        *out_value = 1;
        *out_present = 1;
        return 0;
    }
    if (strcmp(value, "No") == 0) {
        *out_value = 0;
        *out_present = 1;
        return 0;
    }
    // "Irrelevant" leaves *out_value untouched and *out_present at 0.
    if (irrelevant_allowed && strcmp(value, "Irrelevant") == 0) {
        return 0;
    }
    return EPROTO;
}
