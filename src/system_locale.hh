#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace uvo {

// A locale name (language[_territory][.codeset][@modifier], as in "fr_BE.UTF-8") as a BCP 47
// language tag ("fr-BE"); none when it names no language (C, POSIX, anything malformed).
std::optional<std::string> language_tag_from_locale(std::string_view name);

// The user's first preferred interface language as a language tag, or none; never fails.
std::optional<std::string> system_locale();

}  // namespace uvo
