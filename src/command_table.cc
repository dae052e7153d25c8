#include "account_storage/dataset_context.hh"
#include "bridge/command.hh"
#include "lib.hh"
#include "play_updates.hh"

namespace uvo {
namespace {

std::vector<CommandSpec> make_table() {
  using K = ArgKind;
  return {
      {"google_auth_available", Runs::sync, {}, [](AppHandle&, const CommandArgs&) { return Outcome::value(false); }},
      {"get_dataset_context", Runs::sync, {}, [](AppHandle&, const CommandArgs&) { return get_dataset_context(); }},
      {"logout_dataset", Runs::sync, {}, [](AppHandle&, const CommandArgs&) { return logout_dataset(); }},
      {"confirm_dataset_sync", Runs::sync,
       {{"accountId", K::text}, {"datasetId", K::text}, {"datasetGeneration", K::count}},
       [](AppHandle&, const CommandArgs& a) {
         return confirm_dataset_sync(a.text("accountId"), a.text("datasetId"), a.count("datasetGeneration"));
       }},
      {"mark_dataset_sync_ready", Runs::sync, {{"accountId", K::text}},
       [](AppHandle&, const CommandArgs& a) { return mark_dataset_sync_ready(a.text("accountId")); }},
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
