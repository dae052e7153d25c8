#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hh"

namespace uvo::uuid {

using Bytes = std::array<uint8_t, 16>;

// Accepts the hyphenated, simple, braced and urn:uuid: forms, any case; otherwise the parser's text.
Result<Bytes> parse(std::string_view text);

// Lower-case hyphenated form.
std::string canonical(const Bytes& b);

// 36 characters, hyphens at 8, 13, 18 and 23, hexadecimal digits of either case elsewhere.
bool has_uuid_shape(std::string_view text);

}  // namespace uvo::uuid
