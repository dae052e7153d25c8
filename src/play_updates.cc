/*
 * Checks the action against a fixed list, by exact and case-sensitive match, without doing any
 * update work; other names get an error.
 */
#include "play_updates.hh"

#include <array>

namespace uvo {

Outcome play_update(std::string_view action) {
  static constexpr std::array<std::string_view, 4> actions{"check", "start", "offer", "complete"};
  for (auto valid : actions)
    if (action == valid) return Outcome::value(Json{{"status", "unavailable"}});
  return Outcome::error("play_invalid_request");
}

}  // namespace uvo
