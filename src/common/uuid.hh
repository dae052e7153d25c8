#pragma once

#include <string_view>

namespace uvo {

// Canonical UUID text: 36 characters, lower-case hexadecimal digits in groups of 8-4-4-4-12
// joined by hyphens. Upper-case, braced, URN and unhyphenated forms are refused.
bool is_canonical_uuid(std::string_view text);

}  // namespace uvo
