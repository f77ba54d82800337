// Typed mirror of the protection-policy document: the document, its three
// rule kinds and the three actions, with a strict JSON reading and writing.
//
// The reading is stricter than the service's own raw-text reading: an action
// outside the three names, a rule without one of its required fields, a "uid"
// outside 0..4294967295 or a value of the wrong JSON type fails the whole
// document. Keys that the records do not know are ignored. Writing puts every
// key in its fixed order and leaves absent optional fields out.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class QEVFSProtectionAction : uint8_t { encrypt, bypass, deny };

inline constexpr std::array<QEVFSProtectionAction, 3> QEVFS_PROTECTION_ACTIONS = {
    QEVFSProtectionAction::encrypt, QEVFSProtectionAction::bypass, QEVFSProtectionAction::deny};

// The raw value, which is also the action's id: "encrypt", "bypass", "deny".
std::string_view qevfs_protection_action_raw(QEVFSProtectionAction action);
std::string_view qevfs_protection_action_title(QEVFSProtectionAction action);
std::string_view qevfs_protection_action_symbol_name(QEVFSProtectionAction action);
// Exactly the three raw values; anything else gives nothing.
std::optional<QEVFSProtectionAction> qevfs_protection_action_from_raw(std::string_view raw);

// A UUID value; its text form is the standard 8-4-4-4-12 hexadecimal form in
// upper case. Reading accepts either letter case.
struct QEVFSUUID {
    std::array<uint8_t, 16> bytes{};
    static std::optional<QEVFSUUID> parse(std::string_view text);
    std::string text() const;
    bool operator==(const QEVFSUUID &) const = default;
};

struct QEVFSProtectionUserRule {
    QEVFSUUID id;
    std::string userName;
    std::optional<uint32_t> uid;
    QEVFSProtectionAction action = QEVFSProtectionAction::bypass;
    bool enabled = false;
    bool operator==(const QEVFSProtectionUserRule &) const = default;
    size_t hash() const;
};

struct QEVFSProtectionApplicationRule {
    QEVFSUUID id;
    std::string bundleIdentifier;
    std::optional<std::string> teamIdentifier;
    std::optional<std::string> displayName;
    QEVFSProtectionAction action = QEVFSProtectionAction::bypass;
    bool enabled = false;
    bool operator==(const QEVFSProtectionApplicationRule &) const = default;
    size_t hash() const;
};

struct QEVFSProtectionFileRule {
    QEVFSUUID id;
    std::string path;
    bool recursive = false;
    QEVFSProtectionAction action = QEVFSProtectionAction::bypass;
    std::optional<std::string> userName;
    std::optional<uint32_t> uid;
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> teamIdentifier;
    bool enabled = false;
    bool operator==(const QEVFSProtectionFileRule &) const = default;
    size_t hash() const;
};

struct QEVFSProtectionPolicy {
    int64_t schemaVersion = 1;
    bool enabled = false;
    QEVFSProtectionAction defaultAction = QEVFSProtectionAction::bypass;
    std::vector<QEVFSProtectionUserRule> userRules;
    std::vector<QEVFSProtectionApplicationRule> applicationRules;
    std::vector<QEVFSProtectionFileRule> fileRules;
    QEVFSProtectionAction defaultFileAction = QEVFSProtectionAction::bypass;
    bool operator==(const QEVFSProtectionPolicy &) const = default;

    // Version 1, disabled, both actions bypass, no rules.
    static const QEVFSProtectionPolicy &defaultPolicy();
};

// Reads a policy document. 0, or EINVAL with the reason in `error` (optional)
// for text that is not a JSON object, nests deeper than QEVFS_JSON_MAX_DEPTH
// or breaks one of the rules above.
int qevfs_protection_policy_decode(std::string_view json, QEVFSProtectionPolicy *out,
                                   std::string *error = nullptr);
// Writes the document: the seven keys in their fixed order.
std::string qevfs_protection_policy_encode(const QEVFSProtectionPolicy &policy);
