/*
 * Guards JSON parsing with one pass over the text. qevfs_json_check_depth counts open brackets
 * outside strings and stops at the first one past the limit. qevfs_json_parse runs that scan
 * first, then nlohmann's non-throwing parse, and reports either failure as EINVAL.
 */
#include "json/qevfs_json.h"

#include <cerrno>

int qevfs_json_check_depth(std::string_view text, size_t max_depth) {
    size_t depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;  // the escaped character never ends the string
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            // For "[[1]]" with max_depth 1, the second '[' makes depth 2 and returns at once. A
            // closer at depth 0 is skipped so the unsigned count never wraps below zero.
            if (++depth > max_depth) {
                return EINVAL;
            }
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
    }
    return 0;
}

int qevfs_json_parse(std::string_view text, nlohmann::json *out,
                     const nlohmann::json::parser_callback_t &callback) {
    if (qevfs_json_check_depth(text) != 0) {
        *out = nlohmann::json(nlohmann::json::value_t::discarded);
        return EINVAL;
    }
    *out = nlohmann::json::parse(text, callback, false);
    return out->is_discarded() ? EINVAL : 0;
}
