/*
 * Measures nesting in raw JSON text by counting open brackets, passing over those inside strings
 * and any escaped character there.
 */
#include "common/json_depth.hh"

namespace uvo {

std::string json_too_deep_text() { return "JSON nested deeper than " + std::to_string(json_depth_limit) + " levels"; }

std::optional<std::string> json_depth_error(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // The 256th open level still passes; the 257th is refused.
      if (++depth > json_depth_limit) return json_too_deep_text();
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

}  // namespace uvo
