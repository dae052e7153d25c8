#include "bridge/command.hh"
#include "lib.hh"
#include "play_updates.hh"

namespace uvo {
namespace {

std::vector<CommandSpec> make_table() {
  using K = ArgKind;
  return {
      {"google_auth_available", Runs::sync, {}, [](AppHandle&, const CommandArgs&) { return Outcome::value(false); }},
      {"play_update", Runs::async, {{"action", K::text}},
       [](AppHandle&, const CommandArgs& a) { return play_update(a.text("action")); }},
  };
}

}  // namespace

std::span<const CommandSpec> command_table() {
  static const std::vector<CommandSpec> table = make_table();
  return table;
}

}  // namespace uvo
