/*
 * Stores and loads the protection-policy JSON text through the shared state-document helpers,
 * under one fixed file name. Saving first checks the text's outer shape, so any text it accepts
 * fits the loading buffer.
 */
#include "protection_policy.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include "json/qevfs_json.h"
#include "state_files.h"

namespace {

constexpr char kPolicyFile[] = "protection-policy.json";

}  // namespace

int qevfs_protection_policy_load(char *buffer, size_t capacity) {
    return qevfs_state_document_load(kPolicyFile, buffer, capacity);
}

int qevfs_protection_policy_save(const char *text) {
    if (text == nullptr) {
        return EINVAL;
    }
    // The strnlen bound of PROTECTION_POLICY_MAX + 1 is enough to tell an oversized text apart
    // without scanning all of it.
    const size_t length = strnlen(text, PROTECTION_POLICY_MAX + 1);
    if (length == 0 || length > PROTECTION_POLICY_MAX || text[0] != '{' ||
        text[length - 1] != '}' || std::strstr(text, "\"schema_version\"") == nullptr ||
        qevfs_json_check_depth(std::string_view(text, length)) != 0) {
        return EINVAL;
    }
    return qevfs_state_document_save(kPolicyFile, text, length);
}
