#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// With without_member, the text of the object as if it lacked that member.
Result<std::string> json_file_text(const Json& value, std::string_view without_member = {});

// A double in that form: "70.0", "0.1", "1e-7", "1.5e+300".
std::string json_double_text(double value);

// Whether the text is one JSON object that the JSON reader takes and whose value its writer would
// give back unchanged (every number finite), checked without building the value.
bool is_plain_json_object(std::string_view text);

// What the validating reader of is_plain_json_object tells of a text without building its
// value: whether it is an object, and for each of the keys the text of that member when it is a
// string. None when that reader refuses the text (the JSON reader may still take it).
struct TopLevelStrings {
  bool object = false;
  std::vector<std::optional<std::string>> strings;
};
std::optional<TopLevelStrings> top_level_strings(std::string_view text, std::initializer_list<std::string_view> keys);

// Appends a valid JSON text without the whitespace between its tokens.
void append_compact_json(std::string& out, std::string_view text);

// The message of a JSON library exception without its "[json.exception.<kind>.<id>] " prefix.
std::string json_error_text(const std::exception& e);

}  // namespace uvo
