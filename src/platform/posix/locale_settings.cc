/*
 * Chooses the user's message language from the environment and turns it into a language tag.
 * preferred_language_tag chains the two steps: preferred_message_locale picks one raw locale
 * string, and language_tag_from_locale cuts it down to a language with an optional region. Either
 * step answers nullopt when it has nothing usable, which ends the chain. Nothing is cached, so a
 * later call reads the environment again.
 */
#include "platform/locale_settings.hh"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace uvo {
namespace {

// An unset variable and an empty one count the same.
std::string_view variable(const char* name) {
  // The returned view points into the environment's own storage, so callers copy it into a string
  // before handing it out.
  const char* value = std::getenv(name);
  return value == nullptr ? std::string_view() : std::string_view(value);
}

bool all_of(std::string_view text, bool (*test)(char)) {
  return !text.empty() && std::all_of(text.begin(), text.end(), test);
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::string> preferred_message_locale() {
  std::string_view locale = variable("LC_ALL");
  if (locale.empty()) locale = variable("LC_MESSAGES");
  if (locale.empty()) locale = variable("LANG");
  // Checked before LANGUAGE is read, so a C or POSIX locale switches translation off even when
  // LANGUAGE lists languages.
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

std::optional<std::string> language_tag_from_locale(std::string_view name) {
  // Cutting at '@' and then '.' turns "de_DE.UTF-8@euro" into "de_DE"; when the mark is absent,
  // find gives npos and substr keeps the whole name.
  name = name.substr(0, name.find('@'));
  name = name.substr(0, name.find('.'));
  const auto underscore = name.find('_');
  std::string language(name.substr(0, underscore));
  std::string region(underscore == std::string_view::npos ? std::string_view() : name.substr(underscore + 1));

  // BCP 47 languages have 2 or 3 letters here (so neither C nor POSIX passes); regions 2 letters or 3 digits.
  if (language.size() < 2 || language.size() > 3 || !all_of(language, ascii_letter)) return std::nullopt;
  // Setting bit 0x20 lowers an ASCII letter ('D' 0x44 becomes 'd' 0x64); it relies on the letter
  // check above.
  std::transform(language.begin(), language.end(), language.begin(), [](char c) { return static_cast<char>(c | 0x20); });
  if (underscore == std::string_view::npos) return language;
  const bool letters = region.size() == 2 && all_of(region, ascii_letter);
  const bool digits = region.size() == 3 && all_of(region, ascii_digit);
  if (!letters && !digits) return std::nullopt;
  // Digits must be left alone: clearing bit 0x20 would turn '4' (0x34) into the control character
  // 0x14.
  std::transform(region.begin(), region.end(), region.begin(), [](char c) { return ascii_letter(c) ? static_cast<char>(c & ~0x20) : c; });
  return language + "-" + region;
}

std::optional<std::string> preferred_language_tag() {
  const auto locale = preferred_message_locale();
  if (!locale) return std::nullopt;
  return language_tag_from_locale(*locale);
}

}  // namespace uvo
