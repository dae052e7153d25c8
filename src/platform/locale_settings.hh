#pragma once

#include <optional>
#include <string>

namespace uvo {

// The locale name that the user's settings give interface messages, applied as the C library
// does: LC_ALL, else LC_MESSAGES, else LANG decides the locale; unless that is C or POSIX, the
// first entry of LANGUAGE goes before it. None for C, POSIX or nothing set.
std::optional<std::string> preferred_message_locale();

}  // namespace uvo
