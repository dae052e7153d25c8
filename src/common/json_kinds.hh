#pragma once

#include <string>
#include <string_view>

#include "common/json.hh"

namespace uvo {

// A value as the JSON reader names it in its errors: "integer `-1`", "string \"x\"", "map"...
std::string json_kind_name(const Json& value);

// "invalid type: <found>, expected <expected>".
std::string invalid_type_text(const Json& found, std::string_view expected);

}  // namespace uvo
