/*
 * Turns the page's commands into Outcomes, working on the dataset that the binding names. A
 * command hands over a body; the data folder is opened, the binding resolved to a dataset,
 * interrupted changes recovered, and only then the body runs on the dataset's path. Failures
 * travel as Result values and become an Outcome at the very end. Checks that need only the
 * arguments, in save_session and integrate_transactions, come before the folder is opened.
 */
#include "storage/dataset_commands.hh"

#include <type_traits>

#include "account_storage/data_folder.hh"
#include "account_storage/dataset_context.hh"
#include "common/json_kinds.hh"
#include "storage/save_input.hh"
#include "storage/session_files.hh"
#include "storage/snapshot_files.hh"
#include "transactions/integration.hh"
#include "transactions/journal.hh"

namespace uvo {
namespace {

// The body's Result on the resolved and recovered dataset.
template <class Body>
auto in_dataset(const Binding& binding, Body&& body) {
  using Answer = std::invoke_result_t<Body, const std::filesystem::path&>;
  // The return type is spelled out because the lambda returns bare errors as well as the body's
  // own Result. Recovery runs for reading commands too: a pending change that cannot be finished
  // ends the command before the body sees half of it.
  return with_data_folder([&](const std::filesystem::path& root) -> Answer {
    auto dataset = resolve_dataset(root, binding.first, binding.second);
    if (!dataset) return std::move(dataset).take_error();
    UVO_TRY(recover_dataset(*dataset));
    return body(*dataset);
  });
}

template <class Body>
Outcome on_dataset(const Binding& binding, Body&& body) {
  return Outcome::from(in_dataset(binding, std::forward<Body>(body)));
}

}  // namespace

Outcome load_session(const Binding& binding) {
  // The text goes out as raw JSON, so this takes the Result from in_dataset and builds both
  // Outcomes itself.
  auto text = in_dataset(binding, [](const std::filesystem::path& dataset) { return load_session_text(dataset); });
  if (!text) return Outcome::error(std::move(text).take_error().text);
  return Outcome::raw_json(std::move(*text));
}

Outcome load_language_preference(const Binding& binding) {
  return on_dataset(binding, [](const auto& dataset) { return load_language_preference_of(dataset); });
}

Outcome save_session(const SaveArguments& a, const Binding& binding) {
  auto refused = [](const std::string& key, const std::string& cause) {
    return Outcome::error(invalid_save_argument(key, cause).text);
  };
  // A `changes` of JSON null counts as absent, so a call that sends it beside both sessions is a
  // full save.
  const bool by_changes = a.changes != nullptr && !a.changes->is_null();
  if (by_changes) {
    for (const auto& [key, value] : {std::pair{"session", a.session}, std::pair{"previous", a.previous}})
      if (value != nullptr && !value->is_null()) return refused(key, "comes either with `changes` or instead of it");
  } else {
    // Only an absent key is refused here; a JSON null passes on to save_session_files. After this
    // loop both pointers can be dereferenced below.
    for (const auto& [key, value] : {std::pair{"session", a.session}, std::pair{"previous", a.previous}})
      if (value == nullptr) return refused(key, std::string("command save_session missing required key ") + key);
  }
  return on_dataset(binding, [&](const auto& dataset) -> Result<Json> {
    auto saved = by_changes ? save_session_changes(dataset, *a.changes)
                            : save_session_files(dataset, *a.session, *a.previous);
    if (!saved) return std::move(saved).take_error();
    return Json(*saved);
  });
}

Outcome export_files(const Binding& binding) {
  return on_dataset(binding, [](const auto& dataset) -> Result<Json> {
    auto files = collect_snapshot_files(dataset);
    if (!files) return std::move(files).take_error();
    // Made an array from the start, so that no files answer [] and not null.
    Json out = Json::array();
    for (auto& f : *files) out.push_back({{"path", std::move(f.path)}, {"contents", std::move(f.contents)}});
    return out;
  });
}

Outcome import_files(const std::vector<DataFile>& files, const Binding& binding) {
  return on_dataset(binding, [&](const auto& dataset) -> Result<Json> {
    auto count = import_snapshot_files(dataset, files);
    if (!count) return std::move(count).take_error();
    return Json(*count);
  });
}

Outcome pending_transactions(const Binding& binding) {
  // The argument is a path, not a Binding, so this calls the journal's overload and not this
  // function again.
  return on_dataset(binding, [](const auto& dataset) { return pending_transactions(dataset); });
}

Outcome archive_transactions(const std::vector<std::string>& names, const Binding& binding) {
  return on_dataset(binding, [&](const auto& dataset) -> Result<Json> {
    UVO_TRY(archive_transactions(dataset, names));
    // Success has nothing to report and answers JSON null.
    return Json();
  });
}

Outcome integrate_transactions(const std::vector<Json>& transactions, const Binding& binding) {
  // A transaction is a map; anything else is refused before the dataset is touched.
  for (const auto& t : transactions)
    if (!t.is_object())
      return Outcome::error("invalid args `transactions` for command `integrate_transactions`: " +
                            invalid_type_text(t, "a map"));
  return on_dataset(binding, [&](const auto& dataset) { return integrate_transactions(dataset, transactions); });
}

}  // namespace uvo
