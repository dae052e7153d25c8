/*
 * Lists the commands the page can call. Each row gives a name, the place its body runs, the
 * arguments it accepts and a small body that turns those arguments into one native call. The
 * dispatcher finds the row by name, checks the arguments against it and then runs the body, so
 * bodies read their keys without checking again. A key read in a body must therefore stand in its
 * own row, with the matching kind.
 */
#include "account_storage/activation.hh"
#include "account_storage/dataset_context.hh"
#include "bluetooth/service.hh"
#include "bridge/command.hh"
#include "crash_reports/commands.hh"
#include "google_auth.hh"
#include "lib.hh"
#include "play_updates.hh"
#include "runtime/task_pool.hh"
#include "storage/dataset_commands.hh"
#include "system_locale.hh"

namespace uvo {
namespace {

// Either part may be absent and is then passed on as none. This only reads the arguments, so it
// can stand beside an accessor that moves another key out, whichever of the two is evaluated
// first.
Binding binding(const CommandArgs& a) { return {a.optional_text("datasetId"), a.optional_count("datasetGeneration")}; }

// The commands that open a dataset run on the data-folder worker: a long history or a sign-in
// must not hold the window's main thread.
std::vector<CommandSpec> make_table() {
  using K = ArgKind;
  // Shared by the rows whose bodies call binding(); such a row must list both, under the keys
  // binding() reads.
  const ArgSpec id{"datasetId", K::optional_text};
  const ArgSpec generation{"datasetGeneration", K::optional_count};
  return {
      {"load_session", Runs::data_folder, {id, generation},
       [](AppHandle&, const CommandArgs& a) { return load_session(binding(a)); }},
      // Either both sessions, or the changes between them alone (`changes`).
      {"save_session", Runs::data_folder,
       {{"session", K::optional_json}, {"previous", K::optional_json}, {"changes", K::optional_json}, id, generation},
       [](AppHandle&, const CommandArgs& a) {
         // member() keeps apart a key that was not sent (no pointer) and one sent as null, which
         // json() would fold together. The pointers lead into the call's own arguments, so they
         // hold only while the call does.
         return save_session(SaveArguments{a.member("session"), a.member("previous"), a.member("changes")}, binding(a));
       }},
      {"import_files", Runs::data_folder, {{"files", K::data_files}, id, generation},
       [](AppHandle&, CommandArgs& a) { return import_files(a.data_files("files"), binding(a)); }},
      {"export_files", Runs::data_folder, {id, generation},
       [](AppHandle&, const CommandArgs& a) { return export_files(binding(a)); }},
      {"load_language_preference", Runs::data_folder, {id, generation},
       [](AppHandle&, const CommandArgs& a) { return load_language_preference(binding(a)); }},
      {"system_locale", Runs::sync, {},
       [](AppHandle&, const CommandArgs&) {
         // Having no tag is a normal answer: the page gets null, not an error.
         const auto tag = system_locale();
         return tag ? Outcome::value(*tag) : Outcome::null();
       }},
      {"pending_transactions", Runs::data_folder, {id, generation},
       [](AppHandle&, const CommandArgs& a) { return pending_transactions(binding(a)); }},
      {"archive_transactions", Runs::data_folder, {{"names", K::text_list}, id, generation},
       [](AppHandle&, const CommandArgs& a) { return archive_transactions(a.text_list("names"), binding(a)); }},
      {"integrate_transactions", Runs::data_folder, {{"transactions", K::json_list}, id, generation},
       [](AppHandle&, CommandArgs& a) { return integrate_transactions(a.take_json_list("transactions"), binding(a)); }},
      {"google_auth_available", Runs::sync, {}, [](AppHandle&, const CommandArgs&) { return Outcome::value(false); }},
      {"get_dataset_context", Runs::data_folder, {}, [](AppHandle&, const CommandArgs&) { return get_dataset_context(); }},
      {"logout_dataset", Runs::data_folder, {}, [](AppHandle&, const CommandArgs&) { return logout_dataset(); }},
      {"confirm_dataset_sync", Runs::data_folder,
       {{"accountId", K::text}, {"datasetId", K::text}, {"datasetGeneration", K::count}},
       [](AppHandle&, const CommandArgs& a) {
         // All three keys are required, so a call without a generation is refused before this body
         // runs, while the rows using binding() let it through.
         return confirm_dataset_sync(a.text("accountId"), a.text("datasetId"), a.count("datasetGeneration"));
       }},
      {"mark_dataset_sync_ready", Runs::data_folder, {{"accountId", K::text}},
       [](AppHandle&, const CommandArgs& a) { return mark_dataset_sync_ready(a.text("accountId")); }},
      {"prepare_account_dataset", Runs::data_folder, {{"accountId", K::text}},
       [](AppHandle&, const CommandArgs& a) { return prepare_account_dataset(a.text("accountId")); }},
      {"activate_account_dataset", Runs::data_folder,
       {{"accountId", K::text},
        {"mode", K::text},
        {"remoteFiles", K::optional_data_files},
        {"syncReady", K::optional_flag},
        {"syncRevision", K::optional_text}},
       [](AppHandle&, CommandArgs& a) {
         // A call with only accountId and mode passes an empty file list and false; an absent
         // syncRevision stays none.
         return activate_account_dataset(a.text("accountId"), a.text("mode"),
                                         a.optional_data_files("remoteFiles").value_or(std::vector<DataFile>{}),
                                         a.optional_flag("syncReady").value_or(false), a.optional_text("syncRevision"));
       }},
      {"google_auth", Runs::async, {{"url", K::text}, {"state", K::text}},
       [](AppHandle&, const CommandArgs& a) { return google_auth(a.text("url"), a.text("state")); }},
      {"start_bluetooth", Runs::sync, {},
       [](AppHandle& app, const CommandArgs&) {
         bluetooth::start_bluetooth(app);
         return Outcome::null();
       }},
      {"play_update", Runs::async, {{"action", K::text}},
       [](AppHandle&, const CommandArgs& a) { return play_update(a.text("action")); }},
      {"pending_crash_reports", Runs::sync, {},
       [](AppHandle&, const CommandArgs&) { return crash_reports::pending_crash_reports(); }},
      {"acknowledge_crash_reports", Runs::sync, {{"ids", K::text_list}},
       [](AppHandle&, const CommandArgs& a) { return crash_reports::acknowledge_crash_reports(a.text_list("ids")); }},
      {"configure_crash_reporting", Runs::sync, {{"allowed", K::flag}, {"accountId", K::optional_text}},
       [](AppHandle&, const CommandArgs& a) {
         return crash_reports::configure_crash_reporting(a.flag("allowed"), a.optional_text("accountId"));
       }},
  };
}

}  // namespace

// The rows are built on the first call and kept in a static, because dispatch posts a pointer to a
// row into a pool and the row must still exist when the task starts.
std::span<const CommandSpec> command_table() {
  static const std::vector<CommandSpec> table = make_table();
  return table;
}

// Beside the table: what it starts is what must be stopped.
void shut_down_native_side() {
  // Bluetooth is detached while the pools still stand; they are finished only afterwards.
  bluetooth::detach_application();
  finish_task_pools();
}

}  // namespace uvo
