/*
 * Reads and writes the protection policy as JSON and gives its actions and rules their text forms
 * and hashes. Decoding checks nesting depth, parses, then walks the document with small readers
 * that throw decode_error naming the offending key; the single catch in
 * qevfs_protection_policy_decode turns that into EINVAL and a message. Keys that are absent or
 * null keep the policy's defaults, while required rule keys must be present. Encoding writes every
 * policy field in a fixed key order, omitting empty optional values.
 */
#include "qevfs_protection_policy.h"

#include <cerrno>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "json/qevfs_json.h"

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

struct action_row {
    QEVFSProtectionAction action;
    std::string_view raw, title, symbol;
};

// The one table that ties each action to its raw JSON text, title and symbol name; lookups in both
// directions scan it.
constexpr action_row ACTION_ROWS[] = {
    {QEVFSProtectionAction::encrypt, "encrypt", "Encrypt and decrypt", "lock.fill"},
    {QEVFSProtectionAction::bypass, "bypass", "Bypass encryption", "lock.open"},
    {QEVFSProtectionAction::deny, "deny", "Deny access", "nosign"},
};

const action_row &_row(QEVFSProtectionAction action) {
    for (const auto &row : ACTION_ROWS) {
        if (row.action == action) {
            return row;
        }
    }
    // An action with no row falls back to the bypass row.
    return ACTION_ROWS[1];
}

// Decoding failures travel as this exception inside the module only.
struct decode_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A key holding JSON null counts as absent, the same as a missing key.
bool _absent(const json &object, const char *key) {
    auto it = object.find(key);
    return it == object.end() || it->is_null();
}

// Missing and null both fail with "missing" plus the key, before any type check runs.
const json &_required(const json &object, const char *key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        throw decode_error(std::string("missing \"") + key + "\"");
    }
    return *it;
}

std::string _text(const json &value, const char *key) {
    if (!value.is_string()) {
        throw decode_error(std::string("\"") + key + "\" is not a string");
    }
    return value.get<std::string>();
}

bool _bool(const json &value, const char *key) {
    if (!value.is_boolean()) {
        throw decode_error(std::string("\"") + key + "\" is not a boolean");
    }
    return value.get<bool>();
}

QEVFSProtectionAction _action(const json &value, const char *key) {
    if (!value.is_string()) {
        throw decode_error(std::string("\"") + key + "\" is not a string");
    }
    auto action = qevfs_protection_action_from_raw(value.get_ref<const std::string &>());
    if (!action) {
        throw decode_error(std::string("\"") + key + "\" is not an action");
    }
    return *action;
}

// Accepts a number stored as unsigned or signed, as long as it lies in 0 to 4294967295; negative
// numbers, larger ones and floats all throw.
uint32_t _uid(const json &value) {
    if (value.is_number_unsigned() && value.get<uint64_t>() <= UINT32_MAX) {
        return static_cast<uint32_t>(value.get<uint64_t>());
    }
    if (value.is_number_integer() && value.get<int64_t>() >= 0 &&
        value.get<int64_t>() <= static_cast<int64_t>(UINT32_MAX)) {
        return static_cast<uint32_t>(value.get<int64_t>());
    }
    throw decode_error("\"uid\" is not a 32-bit unsigned integer");
}

// Expects the 8-4-4-4-12 hex form; a non-string throws under the key "id", a malformed string
// throws as not a UUID.
QEVFSUUID _uuid(const json &value) {
    auto id = QEVFSUUID::parse(_text(value, "id"));
    if (!id) {
        throw decode_error("\"id\" is not a UUID");
    }
    return *id;
}

// Absent or null gives nothing, but a present value of another type throws rather than being
// ignored.
std::optional<std::string> _optional_text(const json &object, const char *key) {
    if (_absent(object, key)) {
        return std::nullopt;
    }
    return _text(object.at(key), key);
}

std::optional<uint32_t> _optional_uid(const json &object) {
    if (_absent(object, "uid")) {
        return std::nullopt;
    }
    return _uid(object.at("uid"));
}

void _require_object(const json &value, const char *what) {
    if (!value.is_object()) {
        throw decode_error(std::string(what) + " is not an object");
    }
}

// Keys are read in a fixed order, so the first bad key met is the one reported.
QEVFSProtectionUserRule _user_rule(const json &object) {
    _require_object(object, "user rule");
    QEVFSProtectionUserRule rule;
    rule.id = _uuid(_required(object, "id"));
    rule.userName = _text(_required(object, "user_name"), "user_name");
    rule.uid = _optional_uid(object);
    rule.action = _action(_required(object, "action"), "action");
    rule.enabled = _bool(_required(object, "enabled"), "enabled");
    return rule;
}

QEVFSProtectionApplicationRule _application_rule(const json &object) {
    _require_object(object, "application rule");
    QEVFSProtectionApplicationRule rule;
    rule.id = _uuid(_required(object, "id"));
    rule.bundleIdentifier = _text(_required(object, "bundle_identifier"), "bundle_identifier");
    rule.teamIdentifier = _optional_text(object, "team_identifier");
    rule.displayName = _optional_text(object, "display_name");
    rule.action = _action(_required(object, "action"), "action");
    rule.enabled = _bool(_required(object, "enabled"), "enabled");
    return rule;
}

QEVFSProtectionFileRule _file_rule(const json &object) {
    _require_object(object, "file rule");
    QEVFSProtectionFileRule rule;
    rule.id = _uuid(_required(object, "id"));
    rule.path = _text(_required(object, "path"), "path");
    rule.recursive = _bool(_required(object, "recursive"), "recursive");
    rule.action = _action(_required(object, "action"), "action");
    rule.userName = _optional_text(object, "user_name");
    rule.uid = _optional_uid(object);
    rule.bundleIdentifier = _optional_text(object, "bundle_identifier");
    rule.teamIdentifier = _optional_text(object, "team_identifier");
    rule.enabled = _bool(_required(object, "enabled"), "enabled");
    return rule;
}

// A missing or null list yields an empty vector; a present list must be an array, and one bad
// element throws for the whole policy.
template <typename Rule, typename Reader>
std::vector<Rule> _rules(const json &object, const char *key, Reader reader) {
    std::vector<Rule> rules;
    if (_absent(object, key)) {
        return rules;
    }
    const json &list = object.at(key);
    if (!list.is_array()) {
        throw decode_error(std::string("\"") + key + "\" is not an array");
    }
    for (const auto &item : list) {
        rules.push_back(reader(item));
    }
    return rules;
}

// Writes the key only when the value exists, so decode reads it back as absent.
void _put_optional(ordered_json &out, const char *key, const std::optional<std::string> &value) {
    if (value) {
        out[key] = *value;
    }
}

// Folds one value into the running seed; each rule hash chains its fields through it in order, so
// swapping two fields changes the result.
size_t _mix(size_t seed, size_t value) {
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// Hashes the id's raw bytes rather than its text, so hex case never matters.
size_t _hash_id(const QEVFSUUID &id) {
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char *>(id.bytes.data()), id.bytes.size()));
}

template <typename T>
size_t _hash_optional(const std::optional<T> &value) {
    // An absent value hashes to 0 while a present one is mixed with seed 1, keeping "absent" apart
    // from a present value whose hash is 0.
    return value ? _mix(1, std::hash<T>()(*value)) : 0;
}

}  // namespace

std::string_view qevfs_protection_action_raw(QEVFSProtectionAction action) {
    return _row(action).raw;
}
std::string_view qevfs_protection_action_title(QEVFSProtectionAction action) {
    return _row(action).title;
}
std::string_view qevfs_protection_action_symbol_name(QEVFSProtectionAction action) {
    return _row(action).symbol;
}

// Match is exact and case-sensitive: "encrypt" gives encrypt, "Encrypt" gives nothing.
std::optional<QEVFSProtectionAction> qevfs_protection_action_from_raw(std::string_view raw) {
    for (const auto &row : ACTION_ROWS) {
        if (row.raw == raw) {
            return row.action;
        }
    }
    return std::nullopt;
}

// Only length 36 with dashes at positions 8, 13, 18 and 23 passes this check; the 32 remaining
// characters are then read two per byte.
std::optional<QEVFSUUID> QEVFSUUID::parse(std::string_view text) {
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
        text[23] != '-') {
        return std::nullopt;
    }
    // Gives a digit's value 0 to 15, upper or lower case, or -1 for any other character.
    auto nibble = [](char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::string digits;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i != 8 && i != 13 && i != 18 && i != 23) {
            digits += text[i];
        }
    }
    QEVFSUUID id;
    for (size_t i = 0; i < id.bytes.size(); ++i) {
        // Byte i comes from hex digits 2i and 2i+1, e.g. "a0" gives 160; any non-hex character
        // rejects the whole string.
        int hi = nibble(digits[2 * i]), lo = nibble(digits[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        id.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return id;
}

// Writes uppercase hex with a dash before bytes 4, 6, 8 and 10, so parsing a lowercase id and
// printing it does not return the same text.
std::string QEVFSUUID::text() const {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out += '-';
        }
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

size_t QEVFSProtectionUserRule::hash() const {
    size_t h = _hash_id(id);
    h = _mix(h, std::hash<std::string>()(userName));
    h = _mix(h, _hash_optional(uid));
    // The action is hashed through its raw text, matching the form the policy is stored in.
    h = _mix(h, std::hash<std::string_view>()(qevfs_protection_action_raw(action)));
    return _mix(h, enabled);
}

size_t QEVFSProtectionApplicationRule::hash() const {
    size_t h = _hash_id(id);
    h = _mix(h, std::hash<std::string>()(bundleIdentifier));
    h = _mix(h, _hash_optional(teamIdentifier));
    h = _mix(h, _hash_optional(displayName));
    h = _mix(h, std::hash<std::string_view>()(qevfs_protection_action_raw(action)));
    return _mix(h, enabled);
}

// Covers every field of the file rule, optional ones included, so two rules that differ only in an
// optional key hash differently.
size_t QEVFSProtectionFileRule::hash() const {
    size_t h = _hash_id(id);
    h = _mix(h, std::hash<std::string>()(path));
    h = _mix(h, recursive);
    h = _mix(h, std::hash<std::string_view>()(qevfs_protection_action_raw(action)));
    h = _mix(h, _hash_optional(userName));
    h = _mix(h, _hash_optional(uid));
    h = _mix(h, _hash_optional(bundleIdentifier));
    h = _mix(h, _hash_optional(teamIdentifier));
    return _mix(h, enabled);
}

// One function-local static built from the type's default values, created on first use.
const QEVFSProtectionPolicy &QEVFSProtectionPolicy::defaultPolicy() {
    static const QEVFSProtectionPolicy policy;
    return policy;
}

// Returns 0 and replaces *out only on success; on failure *out is untouched and *error, if given,
// gets the reason.
int qevfs_protection_policy_decode(std::string_view text, QEVFSProtectionPolicy *out,
                                   std::string *error) {
    json document;
    try {
        // The depth check runs on the raw text before parsing.
        if (qevfs_json_check_depth(text) != 0) {
            throw decode_error("nested too deeply");
        }
        if (qevfs_json_parse(text, &document) != 0) {
            throw decode_error("not JSON");
        }
        _require_object(document, "policy");
        QEVFSProtectionPolicy policy;
        if (!_absent(document, "schema_version")) {
            const json &version = document.at("schema_version");
            // Unsigned values above INT64_MAX fall to the final branch and throw; negative values
            // are kept as they are; floats and non-numbers throw.
            if (version.is_number_unsigned() &&
                version.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
                policy.schemaVersion = static_cast<int64_t>(version.get<uint64_t>());
            } else if (version.is_number_integer() && !version.is_number_unsigned()) {
                policy.schemaVersion = version.get<int64_t>();
            } else {
                throw decode_error("\"schema_version\" is not a 64-bit integer");
            }
        }
        if (!_absent(document, "enabled")) {
            policy.enabled = _bool(document.at("enabled"), "enabled");
        }
        if (!_absent(document, "default_action")) {
            policy.defaultAction = _action(document.at("default_action"), "default_action");
        }
        // The three rule lists are read in this order, so an error in user_rules is reported
        // before any in the other lists.
        policy.userRules = _rules<QEVFSProtectionUserRule>(document, "user_rules", _user_rule);
        policy.applicationRules = _rules<QEVFSProtectionApplicationRule>(
            document, "application_rules", _application_rule);
        policy.fileRules = _rules<QEVFSProtectionFileRule>(document, "file_rules", _file_rule);
        if (!_absent(document, "default_file_action")) {
            policy.defaultFileAction =
                _action(document.at("default_file_action"), "default_file_action");
        }
        *out = std::move(policy);
        return 0;
    } catch (const decode_error &e) {
        if (error) {
            *error = e.what();
        }
        return EINVAL;
    }
}

// ordered_json keeps insertion order, so keys come out in the order written below rather than
// sorted.
std::string qevfs_protection_policy_encode(const QEVFSProtectionPolicy &policy) {
    ordered_json out = ordered_json::object();
    out["schema_version"] = policy.schemaVersion;
    out["enabled"] = policy.enabled;
    out["default_action"] = qevfs_protection_action_raw(policy.defaultAction);
    // Each list is written even when empty, as [], which decode reads back as an empty list.
    out["user_rules"] = ordered_json::array();
    for (const auto &rule : policy.userRules) {
        ordered_json item = ordered_json::object();
        item["id"] = rule.id.text();
        item["user_name"] = rule.userName;
        if (rule.uid) {
            // The uid appears only when set, matching decode's treatment of a missing uid as none.
            item["uid"] = *rule.uid;
        }
        item["action"] = qevfs_protection_action_raw(rule.action);
        item["enabled"] = rule.enabled;
        out["user_rules"].push_back(std::move(item));
    }
    out["application_rules"] = ordered_json::array();
    for (const auto &rule : policy.applicationRules) {
        ordered_json item = ordered_json::object();
        item["id"] = rule.id.text();
        item["bundle_identifier"] = rule.bundleIdentifier;
        _put_optional(item, "team_identifier", rule.teamIdentifier);
        _put_optional(item, "display_name", rule.displayName);
        item["action"] = qevfs_protection_action_raw(rule.action);
        item["enabled"] = rule.enabled;
        out["application_rules"].push_back(std::move(item));
    }
    out["file_rules"] = ordered_json::array();
    for (const auto &rule : policy.fileRules) {
        ordered_json item = ordered_json::object();
        item["id"] = rule.id.text();
        item["path"] = rule.path;
        item["recursive"] = rule.recursive;
        item["action"] = qevfs_protection_action_raw(rule.action);
        _put_optional(item, "user_name", rule.userName);
        if (rule.uid) {
            item["uid"] = *rule.uid;
        }
        _put_optional(item, "bundle_identifier", rule.bundleIdentifier);
        _put_optional(item, "team_identifier", rule.teamIdentifier);
        item["enabled"] = rule.enabled;
        out["file_rules"].push_back(std::move(item));
    }
    out["default_file_action"] = qevfs_protection_action_raw(policy.defaultFileAction);
    // dump() with no indent writes compact single-line JSON.
    return out.dump();
}
