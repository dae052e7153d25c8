/*
 * Passes on the language tag that the platform layer reports.
 */
#include "system_locale.hh"

#include "platform/locale_settings.hh"

namespace uvo {

std::optional<std::string> system_locale() { return preferred_language_tag(); }

}  // namespace uvo
