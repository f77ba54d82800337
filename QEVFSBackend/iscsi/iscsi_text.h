// Text parameters of Login and Text PDUs: a sequence of "key=value" entries,
// each ended by a NUL byte, the data length counting the NULs. Keys are
// non-empty and hold no '='; values are non-empty.
#pragma once

#include <cstddef>
#include <cstdint>

struct qevfs_iscsi_pdu;

// Appends "key=value\0" to a growing buffer (*buffer may be NULL with *length
// 0; reallocated by copy; the caller frees it with qevfs_iscsi_pal_free).
// EINVAL for a NULL buffer or length pointer, an empty key, a key holding '=',
// or a NULL or empty value; EOVERFLOW past 4294967294 bytes; ENOMEM.
int qevfs_iscsi_text_append(char **buffer, uint32_t *length, const char *key, const char *value);

// Copies the value of the first entry whose key equals `key` into out (NUL
// terminated). EINVAL for NULL data, zero length, an empty key or one holding
// '=', NULL out or zero out_size; EPROTO when an entry before the match has no
// NUL inside the data or no '='; ENOENT when no entry matches; ENOSPC when the
// value does not fit in out_size - 1 characters.
int qevfs_iscsi_text_get(const void *data, uint32_t length, const char *key, char *out,
                         size_t out_size);

// Reads a boolean key of a received PDU's text. Absent (or refused by
// qevfs_iscsi_text_get with EINVAL) -> *present 0, result 0; "Yes" -> value 1;
// "No" -> value 0; "Irrelevant" when irrelevant_allowed -> *present 0, result
// 0. Any other value, "Irrelevant" when not allowed, or malformed text -> EPROTO.
int parse_boolean(const qevfs_iscsi_pdu *pdu, const char *key, int irrelevant_allowed,
                  uint8_t *out_value, uint8_t *out_present);
