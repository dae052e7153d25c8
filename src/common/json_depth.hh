#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace uvo {

// No record comes near this many nested arrays and objects. Every reader of JSON from outside
// the process refuses deeper text before it is parsed, and the file writer refuses deeper
// values, so the recursive parts of the JSON library (copies, dumps, comparisons) stay well
// within the stack whatever the input.
inline constexpr std::size_t json_depth_limit = 256;

// "JSON nested deeper than 256 levels" when the text opens more arrays and objects at once than
// the limit, else none. Counted without parsing: exact for any text the JSON reader accepts.
std::optional<std::string> json_depth_error(std::string_view text);

// That text, for a value refused elsewhere (the file writer).
std::string json_too_deep_text();

}  // namespace uvo
