#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace uvo {

// The value of a hexadecimal digit of either case; -1 for any other character.
int hex_value(char c);

// Standard Base64 with padding.
std::string base64_encode(std::string_view bytes);
// None when the text is not padded standard Base64.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace uvo
