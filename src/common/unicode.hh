#pragma once

#include <string>
#include <string_view>

namespace uvo::unicode {

bool is_valid_utf8(std::string_view bytes);

// Full Unicode lower-case mapping (final sigma included) of UTF-8 text.
std::string to_lower(std::string_view text);

// Only the ASCII letters mapped; every other byte as it is.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// The first character upper-cased by the full mapping (which may give several), the rest as is.
std::string upper_first(std::string_view text);

// Letter: property Alphabetic. Digit: categories Nd, Nl, No.
bool is_letter(char32_t c);
bool is_digit(char32_t c);

// Decodes UTF-8 into code points; false on invalid input.
bool decode(std::string_view text, std::u32string& out);

}  // namespace uvo::unicode
