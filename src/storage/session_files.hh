#pragma once

#include <filesystem>
#include <string>

#include "common/result.hh"
#include "storage/json_values.hh"

// The whole session of a dataset, read from and written to its files.
namespace uvo {

namespace fs = std::filesystem;

// prefs/global.json, else interface.json, else an empty object; whatever JSON value it holds.
Result<Json> read_global_preferences(const fs::path& dataset);

// The load: moves records still stored under older file names to their uuid, then reads the
// session, as JSON text built without a parsed copy of the weigh-ins: what the command answers.
Result<std::string> load_session_text(const fs::path& dataset);

// The session object read with every file parsed into one tree, moving nothing: the reading the
// load once was, kept as the baseline of the dataset benchmark.
Result<Json> read_session(const fs::path& dataset);

Result<Json> load_language_preference_of(const fs::path& dataset);

// The save of the page's new session N against its previous session P: true when at least one
// transaction was recorded.
Result<bool> save_session_files(const fs::path& dataset, const Json& n, const Json& p);

// The same save, given only what changed between the two sessions (the change form of
// storage/save_input.hh).
Result<bool> save_session_changes(const fs::path& dataset, const Json& changes);

// The kind's records of N written against P. Like the steps below, true when it recorded at least
// one transaction. The load runs it at_load, with N and P the same, to move records to their
// names: there a record that shares its uuid with another stays where it is, and a taken name is
// never an error (the record then loads from the file it is in).
Result<bool> save_record_files(const fs::path& dataset, const Json& n, const Json& p, std::string_view kind,
                               bool at_load = false);

Result<bool> save_preferences(const fs::path& dataset, const Json& n, const Json& p);

// Puts back or finishes what deletion saves left in hidden temporary folders (after a crash, or a
// rollback that could not complete).
Result<void> recover_deletion_saves(const fs::path& dataset);

// What every opening of a dataset does first: finishes the journaled changes a kill cut short
// (storage/journaled_files.hh), then the deletion saves.
Result<void> recover_dataset(const fs::path& dataset);

// The plan of a deletion save inside its temporary folder.
inline constexpr const char* deletion_plan_file = "plan.json";

// Removes the moved files of a deletion folder, then its plan, then the folder: an interruption
// never leaves moved files without the plan that says where they belong.
Result<void> remove_deletion_folder(const fs::path& tmp, std::size_t files);

}  // namespace uvo
