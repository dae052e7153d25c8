#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace uvo {

// The locale name that the user's settings give interface messages, applied as the C library
// does: LC_ALL, else LC_MESSAGES, else LANG decides the locale; unless that is C or POSIX, the
// first entry of LANGUAGE goes before it. None for C, POSIX or nothing set.
std::optional<std::string> preferred_message_locale();

// A locale name (language[_territory][.codeset][@modifier], as in "fr_BE.UTF-8") as a BCP 47
// language tag ("fr-BE"); none when it names no language (C, POSIX, anything malformed).
std::optional<std::string> language_tag_from_locale(std::string_view name);

// The user's first preferred interface language as a language tag, or none. The web view is
// given it too, since it reads a locale the machine lacks as American English.
std::optional<std::string> preferred_language_tag();

}  // namespace uvo
