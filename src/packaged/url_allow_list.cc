/*
 * Decides whether an address fits one of the configured patterns, where `*` stands for a run of
 * characters, even an empty one, and `[?]` for a literal question mark. One fitting pattern is
 * enough; an empty list allows nothing.
 */
#include "packaged/app_context.hh"

namespace uvo {

bool matches_url_pattern(std::string_view pattern, std::string_view url) {
  // Iterative wildcard match with backtracking to the last `*`.
  std::size_t p = 0, u = 0, star = std::string_view::npos, resume = 0;
  auto literal_at = [&](std::size_t at, char& c) -> std::size_t {
    if (pattern.substr(at, 3) == "[?]") {
      c = '?';
      return 3;
    }
    c = pattern[at];
    return 1;
  };
  while (u < url.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = u;
      continue;
    }
    if (p < pattern.size()) {
      char c;
      std::size_t width = literal_at(p, c);
      if (url[u] == c) {
        p += width;
        ++u;
        continue;
      }
    }
    if (star == std::string_view::npos) return false;
    // Let the last `*` take one character more and retry: `*ab` on `aab` fails at the second `a`,
    // then matches from index 1.
    p = star + 1;
    u = ++resume;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool url_allowed(const AppContext& context, std::string_view url) {
  for (const auto& pattern : context.open_url_allow_list)
    if (matches_url_pattern(pattern, url)) return true;
  return false;
}

}  // namespace uvo
