// The configuration of a "duduzez" volume: a JSON object given as text (the
// open_volume "config", the volume request document of the management
// application, possibly with "image_fd" appended by the service).
//
// The text is parsed as JSON; only keys of the top-level object count, so a
// value that happens to spell a key name (for example "chap_username":
// "format") never reads as that key. A text that is not a JSON object, or an
// object that names one key twice, is refused with EINVAL.
//
// Keys (capacity = the longest value in bytes):
//   "block_type"        string 31    "image" (default) or "iscsi"
//   "image_path"        string 1023  required for "image"
//   "image_fd"          number       a descriptor below 2^31, used instead of
//                                    opening "image_path"
//   "read_only"         boolean      false
//   "format"            boolean      false; with "read_only" EROFS
//   "legacy_repository_encryption" boolean  false; ENOTSUP for "iscsi"
//   "repository_encryption" string 31  only "header_xts_v1" (else ENOTSUP)
//   "repository_password"   string 4096  required with "header_xts_v1"
//                                    (EACCES when absent); empty EINVAL; its
//                                    SHA-256 is the master key
//   "encryption_key"    string 64    legacy image volumes: 64 hexadecimal
//                                    digits give the region key; fewer digits
//                                    or a non-hex digit EINVAL; a longer or
//                                    non-string value is ignored
//   "initiator_name", "target_name"  string 255, required for "iscsi"
//   "target_address"    string 15    dotted IPv4, required for "iscsi"
//   "target_port"       number 16 bits  3260
//   "lun"               number 16 bits  0
//   "timeout_ms", "max_receive_data_segment_length", "reconnect_window_ms"
//                       number 32 bits  120000, 262144, 120000
//   "chap_username", "chap_secret"   string 255, both or neither
//   "file_protection_provider" string 31  only "ferrow" (else ENOTSUP)
//
// Value rules: a boolean is true only for the JSON literal true (anything else
// reads false); a number must be a non-negative integer that fits its field
// (EINVAL otherwise, never cut to the field's width); a string key whose value
// is not a string is malformed (EINVAL), one longer than its capacity is
// ENAMETOOLONG. Strings may use the escapes \" \\ \/ \b \f \n \r \t only: a
// value written with a \u escape is malformed (EINVAL).
#pragma once

#include <cstdint>

inline constexpr uint32_t DUDUZEZ_SOURCE_ID_SIZE = 4096;
inline constexpr uint32_t DUDUZEZ_KEY_SIZE = 32;
inline constexpr uint32_t DUDUZEZ_DEFAULT_TARGET_PORT = 3260;
inline constexpr uint32_t DUDUZEZ_DEFAULT_TIMEOUT_MS = 120000;
inline constexpr uint32_t DUDUZEZ_DEFAULT_MAX_RECEIVE_DATA_SEGMENT_LENGTH = 262144;
inline constexpr uint32_t DUDUZEZ_DEFAULT_RECONNECT_WINDOW_MS = 120000;

struct duduzez_config {
    uint8_t is_iscsi;
    uint8_t read_only;
    uint8_t format;
    uint8_t legacy;
    uint8_t xts;
    uint8_t password_given;
    uint8_t key_given;
    uint8_t file_protection;  // "file_protection_provider" is "ferrow"
    char image_path[1024];
    int32_t image_fd;  // -1 when none was given
    uint8_t region_key[DUDUZEZ_KEY_SIZE];
    uint8_t master_key[DUDUZEZ_KEY_SIZE];
    // iSCSI: the texts, and the numbers in host byte order.
    char initiator_name[256];
    char target_name[256];
    char target_address[16];
    char chap_username[256];
    char chap_secret[256];
    uint8_t has_chap;
    uint32_t target_address_be;  // network byte order
    uint16_t target_port;
    uint16_t lun;
    uint32_t timeout_ms;
    uint32_t max_receive_data_segment_length;
    uint32_t reconnect_window_ms;
};

// Reads `text` into *out, checking in the order the volume open reports
// failures: block type and image keys, encryption keys, "format" with
// "read_only", the iSCSI keys, the file-protection provider. 0, or EINVAL,
// ENOENT (a required string key absent), ENAMETOOLONG, ENOTSUP, EACCES (XTS
// without a password), EROFS. *out is wiped on every failure; callers wipe it
// (duduzez_config_wipe) when done, since it holds keys and secrets. The copy of
// the password made while parsing is wiped before returning.
int duduzez_config_read(const char *text, duduzez_config *out);
void duduzez_config_wipe(duduzez_config *config);

// 32 bytes from exactly 64 hexadecimal digits (either case). 0 or EINVAL.
int duduzez_parse_hex_key(const char *text, uint8_t *out);

// The source id of an image: "image:<device>:<inode>" from fstat of `fd` when
// it is not negative, else from stat of `path`; "image:<path>" when neither
// can be examined. 0 or ENAMETOOLONG (DUDUZEZ_SOURCE_ID_SIZE bytes or more),
// EINVAL for NULL arguments.
int duduzez_derive_image_source_identifier(const char *path, int fd, char *out);
// "iscsi:<address>:<port>:<target>:<lun>". 0 or ENAMETOOLONG.
int duduzez_derive_iscsi_source_identifier(const duduzez_config *config, char *out);
