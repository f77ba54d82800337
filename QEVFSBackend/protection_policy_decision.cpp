/*
 * Decides protection actions by reading the policy document's bytes in place rather than as a
 * tree. find_field and value_start locate a quoted key and its value, the parse_* helpers read
 * scalars, and find_array, next_object and match_bracket walk arrays of rule objects. The file
 * decision keeps the matching file rule with the longest path, else uses "default_file_action".
 * The requester decision takes the first matching application rule, then the first matching user
 * rule, else "default_action". The requester comes from the volume configuration parsed as JSON,
 * the account name from getpwuid_r, and the loading forms only fetch the document into a heap
 * buffer for the _json forms.
 */
#include "protection_policy_decision.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "json/qevfs_json.h"
#include "protection_policy.h"

namespace {

// Bound for rule paths, names, ids and requester strings, counting the terminating NUL, so at most
// 1023 bytes of text.
constexpr size_t kTextSize = 1024;
// An action name of 32 bytes or more fails with ENAMETOOLONG in parse_string_field, and
// parse_action then returns bypass.
constexpr size_t kActionSize = 32;

// A byte range [begin, end) of the document.
struct range {
    const char *begin;
    const char *end;
};

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The first occurrence of `key` lying wholly inside the range, or NULL.
const char *find_field(range r, const char *key) {
    const size_t length = std::strlen(key);
    // An empty key, a reversed range or a range shorter than the key can hold no match, so the
    // scan is skipped.
    if (length == 0 || r.end < r.begin || static_cast<size_t>(r.end - r.begin) < length) {
        return nullptr;
    }
    for (const char *p = r.begin; p + length <= r.end; ++p) {
        if (*p == key[0] && std::memcmp(p, key, length) == 0) {
            return p;
        }
    }
    return nullptr;
}

// The start of the key's value: the first ':' after the key anywhere further
// in the text (a NUL ends the text), then blanks skipped up to the range's end.
// NULL when the key is absent or the colon lies at or past the range's end.
const char *value_start(range r, const char *key) {
    const char *found = find_field(r, key);
    if (found == nullptr) {
        return nullptr;
    }
    // strchr is not bounded by the range and can run to the document's NUL, which is why a colon
    // at or past the range's end is rejected next. For example, a key ending a rule object whose
    // colon lies in the following object yields NULL.
    const char *colon = std::strchr(found + std::strlen(key), ':');
    if (colon == nullptr || colon >= r.end) {
        return nullptr;
    }
    const char *p = colon + 1;
    while (p < r.end && is_blank(*p)) {
        ++p;
    }
    return p;
}

int parse_bool_field(range r, const char *key, int fallback) {
    const char *p = value_start(r, key);
    if (p == nullptr) {
        return fallback;
    }
    // With fewer than four bytes left the value reads as false, not as the fallback; any value
    // other than the bytes "true" also reads as 0.
    if (r.end - p < 4) {
        return 0;
    }
    return std::memcmp(p, "true", 4) == 0 ? 1 : 0;
}

int parse_string_field(range r, const char *key, char *out, size_t capacity) {
    // ENOENT separates an absent key from a malformed value (EINVAL). Callers test only for 0, so
    // a malformed value counts as absent.
    if (find_field(r, key) == nullptr) {
        return ENOENT;
    }
    const char *p = value_start(r, key);
    // The value must open with a quote and have at least one more byte inside the range.
    if (p == nullptr || p >= r.end || *p != '"' || p + 1 >= r.end) {
        return EINVAL;
    }
    size_t used = 0;
    for (++p; p < r.end; ++p) {
        char c = *p;
        if (c == '"') {
            out[used] = '\0';
            return 0;
        }
        if (c == '\\') {
            if (p + 1 >= r.end) {
                return EINVAL;
            }
            c = *++p;
            if (c != '"' && c != '/' && c != '\\') {
                return EINVAL;
            }
        }
        // One byte is kept for the NUL: with a capacity of 32, at most 31 characters are stored.
        if (used + 1 >= capacity) {
            return ENAMETOOLONG;
        }
        out[used++] = c;
    }
    // Reached when the range ends before the closing quote.
    return EINVAL;
}

// The rule's "uid": 1 with the number, 0 when not present or not a plain
// decimal number ending inside the range.
int parse_uint_field(range r, uint64_t *out) {
    const char *p = value_start(r, "\"uid\"");
    if (p == nullptr || p >= r.end || *p < '0' || *p > '9') {
        return 0;
    }
    uint64_t value = 0;
    bool overflow = false;
    // A number too large for 64 bits saturates to UINT64_MAX instead of wrapping. Because the
    // caller compares it with a 32-bit uid, it never matches.
    for (; p < r.end && *p >= '0' && *p <= '9'; ++p) {
        const uint64_t digit = static_cast<uint64_t>(*p - '0');
        if (value > (UINT64_MAX - digit) / 10) {
            overflow = true;
        } else {
            value = value * 10 + digit;
        }
    }
    // Digits that run to the range's end make the number unterminated, so it counts as absent;
    // something such as ',' or '}' must follow inside the range.
    if (p >= r.end) {
        return 0;
    }
    *out = overflow ? UINT64_MAX : value;
    return 1;
}

// Any read failure or unknown name maps to bypass, so a damaged action never denies or encrypts.
uint32_t parse_action(range r, const char *key) {
    char text[kActionSize];
    if (parse_string_field(r, key, text, sizeof(text)) != 0) {
        return QEVFS_PROTECTION_BYPASS;
    }
    if (std::strcmp(text, "encrypt") == 0) {
        return QEVFS_PROTECTION_ENCRYPT;
    }
    if (std::strcmp(text, "deny") == 0) {
        return QEVFS_PROTECTION_DENY;
    }
    return QEVFS_PROTECTION_BYPASS;
}

// Counts `open`/`close` from `p` (at an `open`) outside strings; the position
// of the matching `close`, or NULL when `end` (or the text's end) comes first.
const char *match_bracket(const char *p, const char *end, char open, char close) {
    uint64_t depth = 0;
    bool in_string = false;
    // With end NULL, the scan is bounded only by the text's NUL (the find_array case). Inside a
    // string, a backslash skips the next byte, so an escaped quote does not end the string.
    for (; (end == nullptr || p < end) && *p != '\0'; ++p) {
        const char c = *p;
        if (in_string) {
            if (c == '\\') {
                if ((end != nullptr && p + 1 >= end) || p[1] == '\0') {
                    return nullptr;
                }
                ++p;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == open) {
            ++depth;
        } else if (c == close && --depth == 0) {
            return p;
        }
    }
    return nullptr;
}

int find_array(const char *text, const char *key, range *contents) {
    // The search covers the whole document, so the first occurrence of the key anywhere is used,
    // even inside another object or a string.
    const char *found = std::strstr(text, key);
    if (found == nullptr) {
        return ENOENT;
    }
    // The '[' may lie anywhere after the key, not only right after its colon.
    const char *open = std::strchr(found + std::strlen(key), '[');
    if (open == nullptr) {
        return EINVAL;
    }
    const char *close = match_bracket(open, nullptr, '[', ']');
    if (close == nullptr) {
        return EINVAL;
    }
    *contents = {open + 1, close};
    return 0;
}

// Skips to the next '{' before end. The object range includes both braces, and the cursor moves
// past the closing one so that repeated calls step through the array.
int next_object(const char **cursor, const char *end, range *object) {
    const char *p = *cursor;
    if (p >= end) {
        return ENOENT;
    }
    while (p < end && *p != '{') {
        ++p;
    }
    if (p >= end) {
        return ENOENT;
    }
    const char *close = match_bracket(p, end, '{', '}');
    if (close == nullptr) {
        return EINVAL;
    }
    *object = {p, close + 1};
    *cursor = close + 1;
    return 0;
}

// This is the 32-bit FNV-1a hash with its standard offset basis and prime.
uint32_t fnv1a(const char *text) {
    uint32_t hash = 2166136261u;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; ++p) {
        hash ^= *p;
        hash *= 16777619u;
    }
    return hash;
}

struct requester {
    std::string bundle;
    std::string team;
};

// The requester named by the volume configuration: top-level string keys of
// the JSON object, empty when missing, unreadable or longer than 1023 bytes.
// EINVAL for a configuration nested deeper than any is.
int read_requester(const char *config, requester *out) {
    // A NULL configuration leaves both requester strings empty and still succeeds.
    if (config == nullptr) {
        return 0;
    }
    // The depth check runs before the JSON parse, so an over-deep text is refused rather than
    // parsed.
    if (qevfs_json_check_depth(config) != 0) {
        return EINVAL;
    }
    nlohmann::json document;
    // An unparsable configuration, or one that is not an object, is not an error: the requester
    // simply stays empty.
    if (qevfs_json_parse(config, &document) != 0 || !document.is_object()) {
        return 0;
    }
    const auto take = [&](const char *key, std::string *value) {
        const auto found = document.find(key);
        if (found != document.end() && found->is_string()) {
            const std::string &text = found->get_ref<const std::string &>();
            // Strings of kTextSize bytes or more, or strings with an embedded NUL, are ignored and
            // leave the field empty, because rule values can never be that long.
            if (text.size() < kTextSize && text.find('\0') == std::string::npos) {
                *value = text;
            }
        }
    };
    take("requesting_bundle_id", &out->bundle);
    take("requesting_team_id", &out->team);
    return 0;
}

// The account name of `uid`, or false when the user database has none.
bool account_name(uint32_t uid, std::string *out) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when there is no suggested size; 16384 is then used.
    if (size <= 0) {
        size = 16384;
    }
    std::vector<char> buffer(static_cast<size_t>(size));
    for (;;) {
        passwd entry{};
        passwd *found = nullptr;
        const int error = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        // On ERANGE the buffer doubles while it is under 1 MiB, for example 16384, 32768 and so on
        // up to 1048576. After that, ERANGE counts as no account.
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr || found->pw_name == nullptr) {
            return false;
        }
        *out = found->pw_name;
        return true;
    }
}

range whole(const char *document) {
    return {document, document + std::strlen(document)};
}

int load_document(std::unique_ptr<char[]> *out) {
    // The 262144-byte buffer is taken from the heap because the callers run on small coroutine
    // stacks.
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[PROTECTION_POLICY_CAPACITY]);
    if (!buffer) {
        return ENOMEM;
    }
    if (const int error = qevfs_protection_policy_load(buffer.get(), PROTECTION_POLICY_CAPACITY);
        error != 0) {
        return error;
    }
    *out = std::move(buffer);
    return 0;
}

}  // namespace

int qevfs_protection_policy_resolve_file_json(const char *document, const char *path,
                                              const char *config, uint32_t uid,
                                              qevfs_protection_decision *decision) {
    if (document == nullptr || path == nullptr || decision == nullptr || path[0] != '/') {
        return EINVAL;
    }
    *decision = {QEVFS_PROTECTION_BYPASS, 0};
    if (qevfs_json_check_depth(document) != 0) {
        return EINVAL;
    }
    const range all = whole(document);
    // find_field searches the whole text, so the first "enabled" anywhere in the document decides,
    // wherever it stands. An empty or disabled document gives bypass.
    if (all.begin == all.end || parse_bool_field(all, "\"enabled\"", 0) == 0) {
        return 0;
    }
    requester who;
    if (const int error = read_requester(config, &who); error != 0) {
        return error;
    }
    std::string account;
    // A failed lookup is not an error; any rule that names "user_name" then cannot match.
    const bool has_account = account_name(uid, &account);

    const size_t path_length = std::strlen(path);
    bool taken = false;
    size_t taken_length = 0;
    range rules{};
    if (find_array(document, "\"file_rules\"", &rules) == 0) {
        const char *cursor = rules.begin;
        range rule{};
        char rule_path[kTextSize];
        char text[kTextSize];
        while (next_object(&cursor, rules.end, &rule) == 0) {
            if (parse_bool_field(rule, "\"enabled\"", 0) == 0) {
                continue;
            }
            if (parse_string_field(rule, "\"path\"", rule_path, sizeof(rule_path)) != 0 ||
                rule_path[0] != '/') {
                continue;
            }
            const size_t rule_length = std::strlen(rule_path);
            const bool recursive = parse_bool_field(rule, "\"recursive\"", 1) != 0;
            // A rule covers the path when it is equal to it, or when it is recursive and either
            // "/" or a prefix followed by '/'. For example, "/a" covers "/a/b" but not "/ab".
            // "recursive" defaults to true.
            const bool covers = std::strcmp(rule_path, path) == 0 ||
                                (recursive && (std::strcmp(rule_path, "/") == 0 ||
                                               (path_length > rule_length &&
                                                std::memcmp(path, rule_path, rule_length) == 0 &&
                                                path[rule_length] == '/')));
            if (!covers) {
                continue;
            }
            uint64_t rule_uid = 0;
            // When "uid" is absent, the rule does not constrain the user by id.
            if (parse_uint_field(rule, &rule_uid) != 0 && rule_uid != uint64_t{uid}) {
                continue;
            }
            // When "bundle_identifier" or "team_identifier" is present, the requester's value must
            // be non-empty and equal to it.
            if (parse_string_field(rule, "\"user_name\"", text, sizeof(text)) == 0 &&
                (!has_account || account != text)) {
                continue;
            }
            if (parse_string_field(rule, "\"bundle_identifier\"", text, sizeof(text)) == 0 &&
                (who.bundle.empty() || who.bundle != text)) {
                continue;
            }
            if (parse_string_field(rule, "\"team_identifier\"", text, sizeof(text)) == 0 &&
                (who.team.empty() || who.team != text)) {
                continue;
            }
            // The longest rule path wins, and a later rule of equal length replaces an earlier
            // one. For example, with "/a" and "/a/b" both matching "/a/b/c", "/a/b" decides.
            if (rule_length < taken_length) {
                continue;
            }
            decision->action = parse_action(rule, "\"action\"");
            decision->protection_class = 0;
            if (decision->action == QEVFS_PROTECTION_ENCRYPT) {
                const bool has_id = parse_string_field(rule, "\"id\"", text, sizeof(text)) == 0;
                // The class hashes the rule's "id" when it has one, else its path. A hash of 0
                // becomes 1, so an encrypt decision always carries a non-zero class.
                const uint32_t hash = fnv1a(has_id ? text : rule_path);
                decision->protection_class = hash != 0 ? hash : 1;
            }
            taken = true;
            taken_length = rule_length;
        }
    }
    if (taken) {
        return 0;
    }
    // Used only when no rule matched; an encrypt default uses the fixed default class.
    decision->action = parse_action(all, "\"default_file_action\"");
    decision->protection_class =
        decision->action == QEVFS_PROTECTION_ENCRYPT ? QEVFS_PROTECTION_DEFAULT_CLASS : 0;
    return 0;
}

int qevfs_protection_policy_resolve_json(const char *document, const char *config, uint32_t uid,
                                         uint32_t *action) {
    if (document == nullptr || action == nullptr) {
        return EINVAL;
    }
    *action = QEVFS_PROTECTION_BYPASS;
    if (qevfs_json_check_depth(document) != 0) {
        return EINVAL;
    }
    const range all = whole(document);
    if (all.begin == all.end || parse_bool_field(all, "\"enabled\"", 0) == 0) {
        return 0;
    }
    requester who;
    if (const int error = read_requester(config, &who); error != 0) {
        return error;
    }
    char text[kTextSize];
    range rules{};
    range rule{};
    if (find_array(document, "\"application_rules\"", &rules) == 0) {
        const char *cursor = rules.begin;
        while (next_object(&cursor, rules.end, &rule) == 0) {
            // An application rule needs an enabled flag and a readable "bundle_identifier" equal
            // to the requester's bundle.
            if (parse_bool_field(rule, "\"enabled\"", 0) == 0 ||
                parse_string_field(rule, "\"bundle_identifier\"", text, sizeof(text)) != 0 ||
                who.bundle != text) {
                continue;
            }
            // "team_identifier" is optional, but when present it must equal the requester's team.
            if (parse_string_field(rule, "\"team_identifier\"", text, sizeof(text)) == 0 &&
                who.team != text) {
                continue;
            }
            *action = parse_action(rule, "\"action\"");
            return 0;
        }
    }
    std::string account;
    const bool has_account = account_name(uid, &account);
    if (find_array(document, "\"user_rules\"", &rules) == 0) {
        const char *cursor = rules.begin;
        while (next_object(&cursor, rules.end, &rule) == 0) {
            if (parse_bool_field(rule, "\"enabled\"", 0) == 0) {
                continue;
            }
            uint64_t rule_uid = 0;
            bool matches;
            // A readable "uid" decides on its own; "user_name" is compared only when the rule has
            // no uid.
            if (parse_uint_field(rule, &rule_uid) != 0) {
                matches = rule_uid == uint64_t{uid};
            } else {
                matches = has_account &&
                          parse_string_field(rule, "\"user_name\"", text, sizeof(text)) == 0 &&
                          account == text;
            }
            if (matches) {
                *action = parse_action(rule, "\"action\"");
                return 0;
            }
        }
    }
    *action = parse_action(all, "\"default_action\"");
    return 0;
}

// The document is loaded afresh on every call; the loader's error is returned unchanged.
int qevfs_protection_policy_resolve_file(const char *path, const char *config, uint32_t uid,
                                         qevfs_protection_decision *decision) {
    std::unique_ptr<char[]> document;
    if (const int error = load_document(&document); error != 0) {
        return error;
    }
    return qevfs_protection_policy_resolve_file_json(document.get(), path, config, uid, decision);
}

int qevfs_protection_policy_resolve(const char *config, uint32_t uid, uint32_t *action) {
    std::unique_ptr<char[]> document;
    if (const int error = load_document(&document); error != 0) {
        return error;
    }
    return qevfs_protection_policy_resolve_json(document.get(), config, uid, action);
}
