#pragma once

#include <string>
#include <string_view>

#include "common/json.hh"
#include "common/result.hh"

namespace uvo {

// The text of every JSON file the program writes: UTF-8, two spaces of indent per level, one
// member or element per line, `{}` and `[]` for empty containers, object keys in ascending
// order of their UTF-8 bytes, only `"`, `\` and control characters escaped (\b \t \n \f \r by
// letter, the others as \u00xx), integers as integers, other numbers in the shortest form that
// reads back to the same double (always with a fraction or an exponent, so 70.0 stays a double),
// and a final line feed. Strings that are not UTF-8, numbers that are not finite and values
// nested deeper than the readers take (common/json_depth.hh) cannot be written: their error
// text is answered.
Result<std::string> json_file_text(const Json& value);

// A double in that form: "70.0", "0.1", "1e-7", "1.5e+300".
std::string json_double_text(double value);

// Whether the text is one JSON object that the JSON reader takes and whose value its writer would
// give back unchanged (every number finite), checked without building the value.
bool is_plain_json_object(std::string_view text);

// Appends a valid JSON text without the whitespace between its tokens.
void append_compact_json(std::string& out, std::string_view text);

// The message of a JSON library exception without its "[json.exception.<kind>.<id>] " prefix.
std::string json_error_text(const std::exception& e);

}  // namespace uvo
