// JSON texts from outside the process (volume configurations, request files,
// policy documents), read without letting their shape reach the stack.
//
// The parser itself keeps its own stack, but copying, comparing or walking a
// value recurses once per level, so a text of a few hundred kilobytes nested
// all the way down would end the process. No document of ours goes past a
// handful of levels: anything nested deeper than QEVFS_JSON_MAX_DEPTH is
// refused from its text, before a value is built.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

inline constexpr size_t QEVFS_JSON_MAX_DEPTH = 32;

// 0 when no array or object of `text` lies more than `max_depth` levels deep
// (a top-level object is level 1); EINVAL otherwise. Brackets inside strings do
// not count. Reads the text once, in constant space; a text that is not JSON
// may pass and is then refused by the parser.
int qevfs_json_check_depth(std::string_view text, size_t max_depth = QEVFS_JSON_MAX_DEPTH);

// Parses `text` into `out` after qevfs_json_check_depth. 0 with the value;
// EINVAL with a discarded value when the text nests too deep or is not one
// JSON value. `callback` is nlohmann's parser callback (keys, filtering).
int qevfs_json_parse(std::string_view text, nlohmann::json *out,
                     const nlohmann::json::parser_callback_t &callback = nullptr);
