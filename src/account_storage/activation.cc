/*
 * Builds the dataset an account will use and swaps it into place, then answers with the resulting
 * dataset context. A command takes the data folder guard, then the installation lock, and loads
 * the record, which settles an interrupted swap before new work starts. The new folder is filled
 * and flushed on its own, a journal naming it is written, folders are renamed and the record
 * stored, in that order. One `Staging` value carries the inputs and paths through these steps. The
 * folders present on disk tell a later opening how far a swap got, so the order of the renames
 * must be kept.
 */
#include "account_storage/activation.hh"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "account_storage/data_folder.hh"
#include "account_storage/dataset_context.hh"
#include "account_storage/installation.hh"
#include "common/uuid.hh"
#include "installation_lock.hh"
#include "platform/file_system.hh"
#include "platform/random_uuid.hh"
#include "storage/files.hh"
#include "storage/journaled_files.hh"
#include "storage/json_form.hh"
#include "storage/snapshot_files.hh"
#include "transactions/integration.hh"
#include "transactions/journal.hh"

namespace uvo {
namespace {

namespace pf = platform;

constexpr std::string_view stage_prefix = ".account-";

// The same rule as `is_revision` in installation.cc: 64 characters from 0-9 and a-f. The record is
// refused as a whole when it holds any other revision, so one stored unchecked would make the next
// opening fail.
bool is_revision_text(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The whole rest of the name must be a canonical UUID, so a folder that merely begins with the
// prefix is not taken for a stage and deleted.
bool is_stage_name(std::string_view name) {
  return name.starts_with(stage_prefix) && is_canonical_uuid(name.substr(stage_prefix.size()));
}

// Inputs and paths of one activation, set once by `activate_in` and then passed on as const.
// `files` is a reference: the caller's vector must outlive this value.
struct Staging {
  fs::path root;
  std::string account_id;
  ActivationMode mode;
  const std::vector<DataFile>& files;
  bool sync_ready;
  std::optional<std::string> sync_revision;
  Json settings;  // as opened by the activation
  // Account mode was off and `local` existed when the activation began; that dataset is then set
  // aside as a backup once the account is active.
  bool local_in_use;
  bool account_exists;
  fs::path local;
  fs::path stage;
  fs::path account;
};

// The baseline operation of one data file: its creation, without the window placement an older
// version kept in the preferences; none for the journal's own files.
Result<std::optional<Json>> baseline_operation(const DataFile& file) {
  // The prefix has no slash, so it covers `transactions/`, `transactions.sent/` and any other
  // top-level name beginning this way.
  if (file.path.starts_with("transactions")) return std::optional<Json>{};
  auto value = parse_json_text(skip_byte_order_marks(file.contents));
  if (!value) return std::move(value).take_error();
  if ((file.path == "interface.json" || file.path == "prefs/global.json") && value->is_object()) value->erase("window");
  auto op = transaction_operation(file.path, false, &*value);
  if (!op) return std::move(op).take_error();
  return std::optional<Json>(std::move(*op));
}

// The device's history (its journal plus a baseline of its files) becomes pending in the stage,
// on top of the server's files already imported there. The device's own dataset is only read:
// the baseline is made in memory, as recording it in a copy would make it.
Result<void> merge_device_history(const fs::path& source, const fs::path& stage) {
  auto files = collect_snapshot_files(source);
  if (!files) return std::move(files).take_error();

  // The first record under a name wins, since `emplace` ignores later ones: a transaction found
  // both in `transactions` and in `transactions.sent` is kept once.
  std::map<std::string, Json> kept;  // by transaction file name, ascending
  for (auto& file : *files) {
    if (file.path.starts_with("transactions/") || file.path.starts_with("transactions.sent/")) {
      // The first component below the journal folder is the transaction's name: `transactions/a/b`
      // gives rest `a/b` and name `a`, while `transactions/a` gives `a` for both.
      const std::string rest = file.path.substr(file.path.find('/') + 1);
      const std::string name = rest.substr(0, rest.find('/'));
      if (name.empty()) return error("Invalid history name.");
      auto value = parse_json_text(skip_byte_order_marks(file.contents));
      if (!value) return std::move(value).take_error();
      // The integration gets the name inside the record; it is taken out again before the record
      // is written to the stage.
      if (value->is_object()) (*value)["name"] = name;
      kept.emplace(name, std::move(*value));
      continue;
    }
    auto op = baseline_operation(file);
    if (!op) return std::move(op).take_error();
    // The operation holds the parsed value by now, so the file's text is dropped to keep memory
    // down on a large dataset.
    file.contents = std::string();
    if (!*op) continue;
    // The operation is copied here because the record built below still needs it, and takes it by
    // move.
    auto t = prepare_transaction({**op});
    if (!t) return error("Dataset baseline " + source.string() + ": " + t.error());
    Json record = transaction_record(t->id, {std::move(**op)});
    record["name"] = t->name;
    kept.emplace(t->name, std::move(record));
  }
  files->clear();

  // Distinct transaction identifiers, for the check after the integration: three records of which
  // two share a `uuid` give a set of 2, not 3.
  std::set<std::string> ids;
  std::vector<Json> transactions;
  transactions.reserve(kept.size());
  for (const auto& [name, t] : kept) {
    if (t.is_object())
      if (auto id = t.find("uuid"); id != t.end() && id->is_string()) ids.insert(id->get<std::string>());
    transactions.push_back(t);
  }
  auto integrated = integrate_transactions(stage, transactions);
  if (!integrated) return std::move(integrated).take_error();
  // Fewer or more integrated identifiers than distinct ones handed in means that the stage does
  // not hold exactly this history, so the merge is given up before anything becomes pending.
  if ((*integrated)["uuids"].size() != ids.size()) return error("Anonymous dataset merge failed.");
  transactions.clear();

  // Pending in the new dataset, so that the next synchronisation sends them to the server.
  const fs::path pending = stage / "transactions";
  for (auto& [name, t] : kept) {
    if (t.is_object()) t.erase("name");
    auto text = json_file_text(t);
    if (!text) return std::move(text).take_error();
    // Frees each record as soon as its text exists, so that the parsed history shrinks while the
    // files are written.
    t = Json();
    auto written = write_data_file(pending / name, *text, WriteMode::create_only);
    if (!written) return std::move(written).take_error();
  }
  // Without any record nothing was written to `transactions`, and the folder need not exist.
  if (!kept.empty()) UVO_TRY(flush_folder(pending));
  return {};
}

// The flush makes the removal durable; a journal that came back after a crash would be acted on at
// the next opening.
Result<void> remove_replacement_journal(const fs::path& root) {
  UVO_TRY(remove_one_file(root / "replacement.json"));
  return flush_folder(root);
}

// Puts the previous dataset back after the new record could not be written.
Result<void> undo_swap(const Staging& s, const std::optional<fs::path>& backup) {
  // The account's name must be free before the backup returns, as `move_entry` does not replace.
  // An interruption after this move finds a stage and no account, which `resume_replacement` rolls
  // back. The journal goes last, once the old folder is in place again.
  UVO_TRY(move_entry(s.account, s.stage));
  if (backup) UVO_TRY(move_entry(*backup, s.account));
  if (path_exists(s.root / "replacement.json")) UVO_TRY(remove_replacement_journal(s.root));
  return {};
}

// Builds the new dataset in the stage; nothing outside it changes.
Result<void> fill_stage(const Staging& s) {
  // Nothing reads or relies on the stage before the journal names it: its files are written in
  // place, and flushed once as a whole then.
  StagedWrites staged(s.stage);
  // Attaching copies the local dataset instead of moving it: the original stays untouched until
  // the record is stored. The baseline then makes the copied files pending for the server.
  if (s.mode == ActivationMode::attach && s.local_in_use) {
    UVO_TRY(copy_directory(s.local, s.stage));
    UVO_TRY(record_dataset_baseline(s.stage));
  }
  if (!s.files.empty()) {
    auto imported = import_snapshot_files(s.stage, s.files);
    if (!imported) return std::move(imported).take_error();
  }
  // The account's own folder is the source when there is one, else `local`. The two flags do not
  // hold together: loading the record turns account mode on as soon as `accounts` has a folder
  // named by a UUID, and `local_in_use` needs that mode off.
  if (s.mode == ActivationMode::merge && (s.local_in_use || s.account_exists))
    UVO_TRY(merge_device_history(s.account_exists ? s.account : s.local, s.stage));
  return {};
}

// Fills the stage, then runs the swap: journal, old folder out, new folder in, record, journal
// removed. Each step relies on the one before it being on disk.
Result<Json> stage_account_dataset(const Staging& s) {
  UVO_TRY(fill_stage(s));
  // The stage's files were written without a flush of their own. They must be on disk before the
  // journal can lead an opening to keep this folder.
  if (auto ec = pf::flush_file_system(s.stage)) return error(system_error_text(ec));

  // A copy, so the record as opened stays unchanged in `s`; the same `next` goes into the journal
  // and into the record.
  Json next = s.settings;
  UVO_TRY(activate_account_settings(next, s.account_id, s.sync_ready, s.sync_revision));
  // Carried in the record itself: the next load sees the name, moves `local` there and erases the
  // key. The load accepts no other form than this prefix and a UUID.
  if (s.local_in_use) next["pendingAnonymousBackup"] = "anonymous-" + random_uuid();
  UVO_TRY(ensure_directories(s.account.parent_path()));
  std::optional<fs::path> backup;
  // Stays null for an account without a dataset on this device, which the journal's reader takes
  // as "no backup".
  Json backup_name;
  if (s.account_exists) {
    backup_name = "account-" + s.account_id + "-" + random_uuid();
    backup = s.root / "backups" / backup_name.get<std::string>();
    UVO_TRY(ensure_directories(backup->parent_path()));
  }

  // Until the journal is written nothing outside the stage has changed; from then on the next
  // opening finishes or undoes the swap by looking at which folders exist.
  UVO_TRY(store_json_file(s.root / "replacement.json",
                          Json{{"accountId", s.account_id},
                               {"temporary", s.stage.filename().string()},
                               {"backup", backup_name},
                               {"nextConfig", next}}));
  // The old folder leaves first, since the rename does not replace. Stopped before or after this
  // move, the stage still exists and the swap is undone; once the stage has moved too, it is
  // finished.
  if (backup) UVO_TRY(move_entry(s.account, *backup));
  UVO_TRY(move_entry(s.stage, s.account));
  // With the folders already swapped, a failed store must put them back, or the old record would
  // go with the new dataset. If the undoing fails as well, its error is the one returned.
  if (auto stored = store_installation_settings(s.root, next); !stored) {
    UVO_TRY(undo_swap(s, backup));
    return std::move(stored).take_error();
  }
  // Removed after the record is stored: until then the journal holds the one copy of the new
  // settings on disk.
  if (path_exists(s.root / "replacement.json")) UVO_TRY(remove_replacement_journal(s.root));
  // The opening inside moves the former local dataset to `backups/anonymous-<uuid>`.
  return dataset_context(s.root);
}

// Checks the request, takes the short way for a dataset already here, and otherwise stages a new
// one and cleans up after it. The lock is held to the end; the functions called take it again.
Result<Json> activate_in(const fs::path& root, const std::string& account_id, const std::string& mode_text,
                         const std::vector<DataFile>& files, bool sync_ready,
                         const std::optional<std::string>& sync_revision) {
  auto lock = acquire_installation_lock(root);
  if (!lock) return std::move(lock).take_error();
  // The identifier becomes part of paths below, so it is checked before any is built.
  if (!is_canonical_uuid(account_id)) return error("Invalid account UUID.");
  const auto mode = parse_activation_mode(mode_text);
  if (!mode) return error("Invalid account activation mode.");
  auto settings = load_installation_settings(root);
  if (!settings) return std::move(settings).take_error();
  // Comes after the load, which has finished or undone a journaled swap, so a stage still lying
  // here belongs to no journal.
  UVO_TRY(remove_abandoned_stages(root));

  const fs::path account = root / "accounts" / account_id;
  UVO_TRY(ensure_real_directory(account));
  const bool account_exists = path_exists(account);
  if (account_exists) {
    // Nothing to build: only the record changes, with no stage, journal or backup. The generation
    // still grows.
    if (*mode == ActivationMode::existing && files.empty()) {
      UVO_TRY(ensure_no_symlink(account));
      UVO_TRY(activate_account_settings(*settings, account_id, sync_ready, sync_revision));
      UVO_TRY(store_installation_settings(root, *settings));
      return dataset_context(root);
    }
    // `remote` and `merge` go on and replace the folder, with the old one kept as a backup;
    // `attach` does not replace an existing dataset.
    if (*mode == ActivationMode::existing || *mode == ActivationMode::attach)
      return error("This account already has a local dataset.");
  } else if (*mode == ActivationMode::existing) {
    return error("The account dataset does not exist.");
  }

  // Placed directly in the data folder under a fresh UUID, so that it can go to `accounts` by a
  // rename and not meet an older stage.
  const fs::path stage = root / (std::string(stage_prefix) + random_uuid());
  UVO_TRY(ensure_directories(stage));
  const fs::path local = root / "local";
  // Worked out before the settings are moved into `s` below; `settings` must not be read after
  // that.
  const bool local_in_use = (*settings)["accountModeEnabled"] != Json(true) && path_exists(local);
  Staging s{root,
            account_id,
            *mode,
            files,
            sync_ready,
            sync_revision,
            std::move(*settings),
            local_in_use,
            account_exists,
            local,
            stage,
            account};
  auto staged = stage_account_dataset(s);
  // A journal still here after a failure is settled at once by the folders present, before the
  // stage it names is removed. The first error is still what the caller gets.
  if (!staged && path_exists(root / "replacement.json")) UVO_TRY(resume_replacement(root));
  // After a success the stage has been renamed and is gone; after a failure before the journal or
  // an undone swap it is still here.
  if (path_exists(stage)) UVO_TRY(remove_path_tree(stage));
  return staged;
}

// Describes an account that need not be the active one. The context comes first, as opening it
// settles any journal before the account's folder is looked at.
Result<Json> prepare_in(const fs::path& root, const std::string& account_id) {
  auto context = dataset_context(root);
  if (!context) return std::move(context).take_error();
  const fs::path account = root / "accounts" / account_id;
  UVO_TRY(ensure_no_symlink(account));
  auto summary = dataset_summary(account);
  if (!summary) return std::move(summary).take_error();
  auto settings = load_installation_settings(root);
  if (!settings) return std::move(settings).take_error();

  Json& c = *context;
  c["accountExists"] = directory_exists(account);
  c["accountSummary"] = std::move(*summary);
  const Json& ready = (*settings)["syncReadyAccountIds"];
  c["syncReady"] = std::find(ready.begin(), ready.end(), Json(account_id)) != ready.end();
  const Json& revisions = (*settings)["syncRevisions"];
  // The context carries the active account's revision, if it has one. It is replaced or erased, or
  // account A's revision would be shown for account B.
  if (auto it = revisions.find(account_id); it != revisions.end() && it->is_string()) c["syncRevision"] = *it;
  else c.erase("syncRevision");
  return context;
}

}  // namespace

// Exact, case-sensitive match; any other text gives no mode, and `activate_in` then refuses the
// request before touching a dataset.
std::optional<ActivationMode> parse_activation_mode(std::string_view text) {
  if (text == "existing") return ActivationMode::existing;
  if (text == "attach") return ActivationMode::attach;
  if (text == "remote") return ActivationMode::remote;
  if (text == "merge") return ActivationMode::merge;
  return std::nullopt;
}

Result<void> activate_account_settings(Json& settings, const std::string& account_id, bool sync_ready,
                                       const std::optional<std::string>& sync_revision) {
  // The key must already hold an unsigned number, as it does in settings that come from
  // `load_installation_settings`.
  const auto generation = settings["datasetGeneration"].get<std::uint64_t>();
  if (generation == std::numeric_limits<std::uint64_t>::max()) return error("Dataset generation overflow.");
  settings["activeAccountId"] = account_id;
  settings["accountModeEnabled"] = true;
  // A page still bound to the earlier number, say 4 after this made it 5, gets "dataset_changed"
  // from `resolve_dataset`.
  settings["datasetGeneration"] = generation + 1;
  if (sync_ready) {
    Json& ready = settings["syncReadyAccountIds"];
    if (std::find(ready.begin(), ready.end(), Json(account_id)) == ready.end()) ready.push_back(account_id);
  }
  if (sync_revision) settings["syncRevisions"][account_id] = *sync_revision;
  return {};
}

// Reads the files first and then adds to the journal in batches. A failure can leave earlier
// batches written, so the caller must be ready to discard the dataset, as `fill_stage` does with
// its stage.
Result<void> record_dataset_baseline(const fs::path& dataset) {
  auto files = collect_snapshot_files(dataset);
  if (!files) return std::move(files).take_error();
  JournalBatch batch(dataset);
  auto failed = [&](const std::string& why) { return error("Dataset baseline " + dataset.string() + ": " + why); };
  for (auto& file : *files) {
    auto op = baseline_operation(file);
    if (!op) return std::move(op).take_error();
    file.contents = std::string();
    if (!*op) continue;
    auto t = prepare_transaction({std::move(**op)});
    if (!t) return failed(t.error());
    batch.add({"transactions/" + t->name, t->id, std::move(t->text)}, {});
    // Writes out what has gathered whenever the batch is full, so memory use does not grow with
    // the dataset; the remainder follows after the loop.
    if (auto written = write_journal_batch_if_full(batch); !written) return failed(written.error());
  }
  if (auto written = write_journal_batch(batch); !written) return failed(written.error());
  return {};
}

Result<void> remove_abandoned_stages(const fs::path& root) {
  if (path_exists(root / "replacement.json")) return {};  // its stage is still needed
  std::vector<pf::DirEntry> entries;
  if (auto ec = pf::list_directory(root, entries)) return error(system_error_text(ec));
  for (const auto& entry : entries)
    if (entry.kind == pf::EntryKind::directory && is_stage_name(entry.name)) UVO_TRY(remove_path_tree(root / entry.name));
  // A temporary folder there may be another process's installation lock on its way into place:
  // only those of processes that are gone go now, the rest with the sweep of stale temporaries.
  remove_dead_lock_stages(root);
  return {};
}

// The identifier is checked before the guard is taken, as `prepare_in` builds a path from it.
Outcome prepare_account_dataset(const std::string& account_id) {
  if (!is_canonical_uuid(account_id)) return Outcome::error("Invalid account UUID.");
  return Outcome::from(with_data_folder([&](const fs::path& root) -> Result<Json> {
    // Held across the context and the second load of the record, so that both describe the same
    // state.
    auto lock = acquire_installation_lock(root);
    if (!lock) return std::move(lock).take_error();
    return prepare_in(root, account_id);
  }));
}

Outcome activate_account_dataset(const std::string& account_id, const std::string& mode,
                                 const std::vector<DataFile>& remote_files, bool sync_ready,
                                 const std::optional<std::string>& sync_revision) {
  // An absent revision is fine and leaves a stored one alone; a malformed one is refused before
  // the data folder is touched. Account and mode are checked later, under the lock.
  if (sync_revision && !is_revision_text(*sync_revision)) return Outcome::error("Invalid synchronization revision.");
  return Outcome::from(with_data_folder([&](const fs::path& root) {
    return activate_in(root, account_id, mode, remote_files, sync_ready, sync_revision);
  }));
}

}  // namespace uvo
