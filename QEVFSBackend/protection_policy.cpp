#include "protection_policy.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "data_home.h"
#include "json/qevfs_json.h"
#include "state_files.h"

namespace {

constexpr char kPolicyFile[] = "protection-policy.json";

int build_paths(std::string *folder, std::string *file) {
    if (const int error = qevfs_state_folder(folder); error != 0) {
        return error;
    }
    *file = *folder + "/" + kPolicyFile;
    if (folder->size() >= STATE_PATH_MAX || file->size() >= STATE_PATH_MAX) {
        return ENAMETOOLONG;
    }
    return 0;
}

}  // namespace

int qevfs_protection_policy_load(char *buffer, size_t capacity) {
    if (buffer == nullptr || capacity == 0) {
        return EINVAL;
    }
    buffer[0] = '\0';
    std::string folder, file;
    if (const int error = build_paths(&folder, &file); error != 0) {
        return error;
    }
    return qevfs_state_document_load(file, buffer, capacity);
}

int qevfs_protection_policy_save(const char *text) {
    if (text == nullptr) {
        return EINVAL;
    }
    const size_t length = strnlen(text, PROTECTION_POLICY_MAX + 1);
    if (length == 0 || length > PROTECTION_POLICY_MAX || text[0] != '{' ||
        text[length - 1] != '}' || std::strstr(text, "\"schema_version\"") == nullptr ||
        qevfs_json_check_depth(std::string_view(text, length)) != 0) {
        return EINVAL;
    }
    std::string folder, file;
    if (const int error = build_paths(&folder, &file); error != 0) {
        return error;
    }
    return qevfs_state_document_save(folder, file, text, length);
}
