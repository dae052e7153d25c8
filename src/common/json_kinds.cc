/*
 * Words type errors for JSON values: scalars other than null are named with their content, arrays
 * and objects by kind alone.
 */
#include "common/json_kinds.hh"

namespace uvo {

std::string json_kind_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::string: return "string " + v.dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

// A found -1 with "a string" expected gives "invalid type: integer `-1`, expected a string".
std::string invalid_type_text(const Json& found, std::string_view expected) {
  return "invalid type: " + json_kind_name(found) + ", expected " + std::string(expected);
}

}  // namespace uvo
