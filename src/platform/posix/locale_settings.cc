#include "platform/locale_settings.hh"

#include <cstdlib>
#include <string_view>

namespace uvo {
namespace {

// An unset variable and an empty one count the same.
std::string_view variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string_view() : std::string_view(value);
}

}  // namespace

std::optional<std::string> preferred_message_locale() {
  std::string_view locale = variable("LC_ALL");
  if (locale.empty()) locale = variable("LC_MESSAGES");
  if (locale.empty()) locale = variable("LANG");
  if (locale.empty() || locale == "C" || locale == "POSIX") return std::nullopt;

  // LANGUAGE is a colon-separated list of preferences; empty entries are skipped.
  std::string_view languages = variable("LANGUAGE");
  while (!languages.empty()) {
    const auto colon = languages.find(':');
    const std::string_view entry = languages.substr(0, colon);
    if (!entry.empty()) return std::string(entry);
    if (colon == std::string_view::npos) break;
    languages.remove_prefix(colon + 1);
  }
  return std::string(locale);
}

}  // namespace uvo
