/*
 * Opens and repairs the installation record, and moves whole datasets between folders so that an
 * interruption can be recovered. A load settles the replacement journal, then the migration
 * journal, then moves an old top-level layout, and only then reads the record, since the first
 * step may rewrite it. The record is then checked, completed with defaults and stored again. Moves
 * rename without replacing and flush the folders concerned, and a journal is removed after the
 * work it describes, so repeating an interrupted step is possible.
 */
#include "account_storage/installation.hh"

#include "common/uuid.hh"
#include "installation_lock.hh"
#include "platform/file_system.hh"
#include "platform/random_uuid.hh"
#include "storage/files.hh"

namespace uvo {
namespace {

namespace pf = platform;

Error system_error(std::error_code ec) { return error(system_error_text(ec)); }

// Limits what a migration journal can move: an entry outside this list is refused before it is
// joined to a path.
bool is_legacy_name(std::string_view name) {
  for (auto legacy : legacy_entries)
    if (legacy == name) return true;
  return false;
}

// 64 characters from 0-9 and a-f; capital letters are refused. Must agree with `is_revision_text`
// in activation.cc, which checks revisions before they are stored.
bool is_revision(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The length is compared first, so the prefix and the 36-character UUID make up the whole text:
// `.account-` needs 9 + 36 = 45. Such a name holds no path separator and can be joined to a
// folder.
bool has_prefixed_uuid(const Json& v, std::string_view prefix) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s.size() == prefix.size() + 36 && s.compare(0, prefix.size(), prefix) == 0 &&
         is_canonical_uuid(std::string_view(s).substr(prefix.size()));
}

// The flush makes the removal last; otherwise a crash could bring the journal back and have it
// applied to a later state.
Result<void> remove_journal(const fs::path& root, const char* name) {
  if (auto ec = pf::remove_file(root / name)) return system_error(ec);
  return flush_folder(root);
}

// Step 8 of the opening: the old top-level layout becomes the local dataset, with a copy kept.
Result<void> migrate_legacy_layout(const fs::path& root) {
  const fs::path local = root / "local";
  std::vector<pf::DirEntry> inside;
  // An empty `local` may stay, but one with content is not mixed with the old entries.
  if (directory_exists(local) && !pf::list_directory(local, inside) && !inside.empty())
    return error("Both legacy and local datasets exist; migration requires recovery.");
  if (path_exists(root / "transactions.replay.lock")) return error("Transaction replay is active.");

  // The copies are made and flushed before the journal exists. An interruption until then has
  // moved nothing: the next opening starts over under a new backup name.
  const fs::path backup = root / "backups" / ("legacy-" + random_uuid());
  UVO_TRY(ensure_directories(backup));
  Json entries = Json::array();
  for (auto name : legacy_entries) {
    const fs::path entry = root / std::string(name);
    if (!path_exists(entry)) continue;
    UVO_TRY(copy_directory(entry, backup / std::string(name)));
    entries.push_back(std::string(name));
  }
  // Lists just the entries found, and is stored before the first move. The moves are then done by
  // the same function that resumes them after an interruption.
  const Json journal{{"entries", entries}};
  UVO_TRY(store_json_file(root / "migration.json", journal));
  return resume_layout_migration(root, journal);
}

// Step 14: a local dataset that an account activation set aside moves into `backups`.
Result<void> move_pending_anonymous_backup(const fs::path& root, Json& settings) {
  auto it = settings.find("pendingAnonymousBackup");
  if (it == settings.end() || !it->is_string()) return {};
  if (!has_prefixed_uuid(*it, "anonymous-")) return error("Invalid backup journal.");
  const fs::path local = root / "local";
  const fs::path backup = root / "backups" / it->get<std::string>();
  // No `local` means that the move was done but the record not stored afterwards; erasing the key
  // is all that remains. With both folders present it is unclear which one holds the data, so
  // neither is touched.
  if (path_exists(local)) {
    if (path_exists(backup)) return error("Ambiguous anonymous backup.");
    UVO_TRY(ensure_directories(backup.parent_path()));
    UVO_TRY(move_entry(local, backup));
  }
  // Erased in memory only; the store at the end of the load makes it last.
  settings.erase("pendingAnonymousBackup");
  return {};
}

// Step 15: a record without `window` takes the placement an older version kept in the dataset.
Result<void> adopt_older_window(const fs::path& root, Json& settings) {
  if (settings.contains("window")) return {};
  auto global = load_json_file(root / "local" / "prefs" / "global.json");
  if (!global) return file_error("local/prefs/global.json", global.error());
  auto interface = load_json_file(root / "local" / "interface.json");
  if (!interface) return file_error("local/interface.json", interface.error());
  // `interface.json` is used only when `prefs/global.json` does not exist. A global file without
  // `window` still wins, and no placement is adopted.
  const std::optional<Json>& source = global->has_value() ? *global : *interface;
  if (source && source->is_object())
    if (auto w = source->find("window"); w != source->end()) settings["window"] = *w;
  return {};
}

// Checks the record field by field and fills in what is missing, so that later code can read these
// keys without testing for them. A wrong value is an error and is not replaced by a default. Works
// on the copy in memory, apart from the backup move.
Result<void> normalise(const fs::path& root, Json& settings) {
  if (!settings.is_object()) return error("Invalid installation settings.");

  auto mode = settings.find("accountModeEnabled");
  if (mode != settings.end() && !mode->is_boolean()) return error("Invalid account mode setting.");
  const bool stored_mode = mode != settings.end() && mode->get<bool>();

  auto active = settings.find("activeAccountId");
  if (active == settings.end()) {
    settings["activeAccountId"] = nullptr;
  } else if (!active->is_null() && !(active->is_string() && is_canonical_uuid(active->get_ref<const std::string&>()))) {
    return error("Invalid account UUID.");
  }

  // Any account folder on disk counts, even if the record does not mention it.
  bool account_datasets = false;
  const fs::path accounts = root / "accounts";
  if (directory_exists(accounts)) {
    std::vector<pf::DirEntry> entries;
    if (auto ec = pf::list_directory(accounts, entries)) return system_error(ec);
    account_datasets = has_account_datasets(entries);
  }
  // Must follow the default for `activeAccountId`, which is read here. With `accounts/<uuid>` on
  // disk and no record at all, the result is mode on and no account: locked, and not a fall back
  // to `local`.
  settings["accountModeEnabled"] = stored_mode || !settings["activeAccountId"].is_null() || account_datasets;

  UVO_TRY(move_pending_anonymous_backup(root, settings));
  UVO_TRY(adopt_older_window(root, settings));

  if (!settings.contains("syncReadyAccountIds")) settings["syncReadyAccountIds"] = Json::array();
  const Json& ready = settings["syncReadyAccountIds"];
  if (!ready.is_array()) return error("Invalid synchronization account settings.");
  // One bad identifier refuses the whole list, and with it the opening.
  for (const auto& id : ready)
    if (!id.is_string() || !is_canonical_uuid(id.get_ref<const std::string&>()))
      return error("Invalid synchronization account settings.");

  if (!settings.contains("syncRevisions")) settings["syncRevisions"] = Json::object();
  const Json& revisions = settings["syncRevisions"];
  if (!revisions.is_object()) return error("Invalid synchronization revision settings.");
  for (auto it = revisions.begin(); it != revisions.end(); ++it)
    if (!is_canonical_uuid(it.key()) || !is_revision(it.value()))
      return error("Invalid synchronization revision settings.");

  // Only a plain non-negative integer: 3.0, -1 and 1e2 are refused.
  if (!settings.contains("datasetGeneration")) settings["datasetGeneration"] = 0U;
  // The default above is written as `0U` because a plain 0 would be kept as a signed number and
  // fail this very test.
  if (!settings["datasetGeneration"].is_number_unsigned()) return error("Invalid dataset generation.");

  settings["layoutVersion"] = 1;
  return {};
}

}  // namespace

// Renames without replacing, so an existing target is an error and keeps its content. The
// receiving folder is flushed first, then the one left behind, if it is another.
Result<void> move_entry(const fs::path& from, const fs::path& to) {
  if (auto ec = pf::rename_no_replace(from, to)) return system_error(ec);
  UVO_TRY(flush_folder(to.parent_path()));
  if (from.parent_path() != to.parent_path()) UVO_TRY(flush_folder(from.parent_path()));
  return {};
}

// Files and folders with other names in `accounts` do not count, so a stray entry does not turn
// account mode on.
bool has_account_datasets(const std::vector<platform::DirEntry>& entries) {
  for (const auto& entry : entries)
    if (entry.kind == pf::EntryKind::directory && is_canonical_uuid(entry.name)) return true;
  return false;
}

namespace {

// Copies a file or, by recursion, a folder. Links are refused at every level, so the copy cannot
// take in data from outside the tree. Files are left unflushed for the caller to flush together.
Result<void> copy_tree(const fs::path& source, const fs::path& target) {
  UVO_TRY(ensure_no_symlink(source));
  if (directory_exists(source)) {
    UVO_TRY(ensure_directories(target));
    std::vector<pf::DirEntry> entries;
    if (auto ec = pf::list_directory(source, entries)) return system_error(ec);
    for (const auto& entry : entries) UVO_TRY(copy_tree(source / entry.name, target / entry.name));
    return {};
  }
  auto bytes = read_data_file(source);
  if (!bytes) return std::move(bytes).take_error();
  // A missing file reads as an empty optional, not as an error; here it must be one, or the copy
  // would lack a file unnoticed.
  if (!bytes->has_value()) return system_error(std::make_error_code(std::errc::no_such_file_or_directory));
  if (auto ec = pf::write_file_unflushed(target, **bytes)) return system_error(ec);
  return {};
}

}  // namespace

// Takes a single file as well as a folder, since `copy_tree` tells them apart.
Result<void> copy_directory(const fs::path& source, const fs::path& target) {
  UVO_TRY(copy_tree(source, target));
  // One flush for the whole copy, before any journal can come to rely on it.
  if (auto ec = pf::flush_file_system(target.parent_path())) return system_error(ec);
  return {};
}

// Can be repeated: with entries a and b and a stop after a, the second run skips a, moves b and
// then removes the journal.
Result<void> resume_layout_migration(const fs::path& root, const Json& journal) {
  const Json* entries = journal.is_object() && journal.contains("entries") ? &journal["entries"] : nullptr;
  if (entries == nullptr || !entries->is_array()) return error("Invalid migration journal.");
  const fs::path local = root / "local";
  UVO_TRY(ensure_directories(local));
  for (const auto& entry : *entries) {
    if (!entry.is_string() || !is_legacy_name(entry.get_ref<const std::string&>()))
      return error("Invalid migration entry.");
    const std::string name = entry.get<std::string>();
    const fs::path from = root / name;
    if (!path_exists(from)) continue;  // moved before an interruption
    // Present in both places: the move cannot have been interrupted halfway, so neither version is
    // overwritten.
    if (path_exists(local / name)) return error("Ambiguous interrupted migration: " + name);
    UVO_TRY(ensure_no_symlink(from));
    UVO_TRY(move_entry(from, local / name));
  }
  // Reached only when each listed entry has been moved or was already gone from the top level.
  return remove_journal(root, "migration.json");
}

// Checks the journal completely before touching a folder, then finishes or undoes the swap
// according to which of the account, stage and backup folders exist. Without a journal it does
// nothing.
Result<void> resume_replacement(const fs::path& root) {
  auto read = load_json_file(root / "replacement.json");
  if (!read) return std::move(read).take_error();
  if (!read->has_value()) return {};
  const Json& journal = **read;

  const Json empty = Json::object();
  // Stands in for a journal that is not an object, as `value` would throw on one; the test below
  // then refuses it.
  const Json& j = journal.is_object() ? journal : empty;
  const Json account_id = j.value("accountId", Json());
  if (!journal.is_object() || !account_id.is_string() || !is_canonical_uuid(account_id.get_ref<const std::string&>()))
    return error("Invalid replacement account.");
  const std::string account = account_id.get<std::string>();
  const Json temporary = j.value("temporary", Json());
  // The folder named here may be emptied below, so it must have exactly the form of a stage name.
  if (!has_prefixed_uuid(temporary, ".account-")) return error("Invalid replacement stage.");
  const Json backup_name = j.value("backup", Json());
  // The backup must carry this account's identifier, or another account's data could be moved into
  // its folder.
  if (!backup_name.is_null() && !has_prefixed_uuid(backup_name, "account-" + account + "-"))
    return error("Invalid replacement backup.");
  const Json next = j.value("nextConfig", Json());
  // The settings to be installed must make the same account active as the one whose folder is
  // swapped.
  if (!next.is_object() || next.value("activeAccountId", Json()) != Json(account))
    return error("Invalid replacement settings.");

  const fs::path account_dir = root / "accounts" / account;
  const fs::path stage = root / temporary.get<std::string>();
  const std::optional<fs::path> backup =
      backup_name.is_null() ? std::nullopt : std::optional(root / "backups" / backup_name.get<std::string>());
  UVO_TRY(ensure_real_directory(account_dir));
  UVO_TRY(ensure_real_directory(stage));
  if (backup) UVO_TRY(ensure_real_directory(*backup));

  // Taken once, before anything moves; the decisions below rest on these three answers and not on
  // the state as it changes.
  const bool account_present = path_exists(account_dir);
  const bool stage_present = path_exists(stage);
  const bool backup_present = backup && path_exists(*backup);

  if (account_present && !stage_present) {
    // The stage is in place: complete the swap.
    UVO_TRY(store_installation_settings(root, next));
    return remove_journal(root, "replacement.json");
  }
  // Neither a new nor an old dataset is left to work with. The journal stays, so later openings
  // report this too.
  if (!stage_present && !backup_present) return error("Missing staged account dataset.");

  // Roll back. The stage directory stays until the journal is gone: the journal together with
  // a stage always reads as "undo", while an account directory without a stage would read as a
  // finished swap and install the new record over the old dataset.
  if (!account_present && backup_present) {
    // An undoing may already have lost its stage. An empty one is made before the backup returns,
    // to keep the state readable as "undo".
    if (!stage_present)
      if (auto ec = pf::make_directory(stage)) return system_error(ec);
    UVO_TRY(move_entry(*backup, account_dir));
  }
  // By now the old dataset, if there was one, is back in place, and the stage holds nothing that
  // is still needed.
  if (auto ec = pf::remove_contents(stage)) return system_error(ec);
  UVO_TRY(remove_journal(root, "replacement.json"));
  // Only an empty folder can be left over from here on, and nothing reads it.
  (void)pf::remove_empty_directory(stage);
  return {};
}

Result<void> store_installation_settings(const fs::path& root, const Json& settings) {
  return store_json_file(root / "installation.json", settings);
}

// Not a plain read: it settles journals, may move folders and writes the record back, all under
// the installation lock, which callers may hold already.
Result<Json> load_installation_settings(const fs::path& given_root) {
  auto lock = acquire_installation_lock(given_root);
  if (!lock) return std::move(lock).take_error();
  // The lock's own form of the path is used from here on, not the one passed in.
  const fs::path& root = lock->root();
  UVO_TRY(ensure_directories(root));

  // Done before any journal is acted on, because the steps below rename and write through these
  // paths.
  for (const char* dir : {"local", "accounts", "backups"}) UVO_TRY(ensure_real_directory(root / dir));
  for (const char* file : {"installation.json", "migration.json", "replacement.json"})
    UVO_TRY(ensure_no_symlink(root / file));
  // Must precede the reading of `installation.json`: finishing a swap writes a new record there.
  UVO_TRY(resume_replacement(root));
  UVO_TRY(ensure_no_symlink(root / "installation.json"));

  auto migration = load_json_file(root / "migration.json");
  if (!migration) return std::move(migration).take_error();
  if (migration->has_value()) UVO_TRY(resume_layout_migration(root, **migration));
  // One old entry is enough to start the migration, which handles all of them, hence the break.
  for (auto name : legacy_entries) {
    if (path_exists(root / std::string(name))) {
      UVO_TRY(migrate_legacy_layout(root));
      break;
    }
  }

  auto stored = load_json_file(root / "installation.json");
  if (!stored) return std::move(stored).take_error();
  // No record yet is the normal first opening: an empty object that `normalise` fills with
  // defaults.
  Json settings = stored->has_value() ? std::move(**stored) : Json::object();
  UVO_TRY(normalise(root, settings));

  // Stored at every load, which makes the defaults, an adopted window and a finished anonymous
  // backup last.
  UVO_TRY(store_installation_settings(root, settings));
  // Created only with account mode off. In account mode a missing `local` is left missing, as
  // after its move to the backups.
  if (!settings["accountModeEnabled"].get<bool>()) UVO_TRY(ensure_directories(root / "local"));
  return settings;
}

}  // namespace uvo
