/*
 * Changes dataset files together with the journal transactions that describe them, so that a
 * change cut short by a kill can be completed later. A note with the whole plan is stored first,
 * then the journal files, the data files and the index lines are written, and the note goes last.
 * When a step fails while the program runs, a journaled change is taken back from the former
 * texts; after a kill, recover_pending_changes works forward from the note instead. JournalBatch
 * does the same for many transactions at once, with a few flushes of the file system in place of
 * one per file.
 */
#include "storage/journaled_files.hh"

#include <cstdlib>
#include <iostream>
#include <set>

#include "common/uuid.hh"
#include "platform/file_system.hh"
#include "platform/random_uuid.hh"
#include "storage/json_form.hh"
#include "storage/path_rules.hh"
#include "storage/record_walk.hh"
#include "transactions/journal.hh"

namespace uvo {

namespace pf = platform;

namespace {

// The prefix and suffix are what recovery knows a note by: a note stored under another name would
// not be found again.
constexpr std::string_view note_prefix = ".pending-";
constexpr std::string_view note_suffix = ".json";

fs::path note_path(const fs::path& dataset, std::string_view id) {
  return dataset / (std::string(note_prefix) + std::string(id) + std::string(note_suffix));
}

// {transaction?, changes: [{path, text}], index: [ids]}: what the next opening needs to finish
// the change; a text of null removes the file.
Json note_of(const JournalEntry* entry, const std::vector<PlannedFile>& files, const std::vector<std::string>& ids) {
  // The former text is not recorded, so a note can only carry a change forward; undoing is
  // possible only in the process that planned it.
  Json changes = Json::array();
  for (const auto& f : files) {
    Json change = {{"path", f.path}, {"text", f.next ? Json(*f.next) : Json()}};
    // Written only when set; recover_note takes a missing key as leave to replace.
    if (f.mode == WriteMode::create_only) change["createOnly"] = true;
    changes.push_back(std::move(change));
  }
  Json note = {{"changes", std::move(changes)}, {"index", ids}};
  // Without an entry the key stays out, and recover_note then finishes the change without first
  // looking for a transaction file.
  if (entry) note["transaction"] = entry->path;
  return note;
}

// The file made to hold `next` (none: removed); false when create-only met a file.
Result<bool> put_file(const fs::path& path, const std::optional<std::string>& next, WriteMode mode) {
  // A removal answers true or an error, never false; only a create-only write can answer false.
  if (!next) {
    UVO_TRY(remove_durable_file(path));
    return true;
  }
  return write_data_file(path, *next, mode, true);
}

// Whether the file holds exactly `content` (none: absent).
Result<bool> holds(const fs::path& path, const std::optional<std::string>& content) {
  auto bytes = read_data_file(path);
  if (!bytes) return std::move(bytes).take_error();
  // Compares optionals, so a missing file matches only none: an empty file is not the same as an
  // absent one.
  return *bytes == content;
}

// True when files and index are both done. With an entry, a failure or a create-only file that met
// another is undone, and the answer is that error or false. Without one, the files done so far and
// the note stay for the next recovery. Each `former` must be the text the file holds now, since
// the undo writes it back.
Result<bool> run_noted_change(const fs::path& dataset, const JournalEntry* entry,
                              const std::vector<PlannedFile>& files, const std::vector<std::string>& ids,
                              std::string_view undo_label) {
  const std::string note_id = entry ? entry->id : random_uuid();
  const fs::path note = note_path(dataset, note_id);
  // Durable before anything else is touched: from here on a kill at any step leaves a note to
  // finish from.
  UVO_TRY(store_json_file(note, note_of(entry, files, ids)));
  // A failed removal is ignored. A note left behind by a finished change is worked through again,
  // where files that already hold their text are skipped and ids already in the index are not
  // added twice.
  auto forget = [&] { (void)remove_one_file(note); };
  if (entry) {
    // The transaction file comes before the data files, so recover_note can take its absence to
    // mean that no data file needs finishing.
    auto written = write_data_file(dataset / entry->path, entry->text, WriteMode::create_only, true);
    if (!written || !*written) {
      forget();
      if (!written) return std::move(written).take_error();
      return error("uvo-i18n:diagnostic.aTransactionFileAlreadyExists");
    }
  }
  size_t done = 0;
  Result<bool> outcome = true;
  // `done` counts the files changed and leaves out the one that failed. With three files and a
  // failure at the second it stops at 1, and the undo restores only the first.
  for (; done < files.size(); ++done) {
    outcome = put_file(dataset / files[done].path, files[done].next, files[done].mode);
    if (!entry && outcome && !*outcome) outcome = true;  // a copy already in place
    if (!outcome || !*outcome) break;
  }
  if (outcome && *outcome) {
    // The index follows the files. If it fails, `done` equals files.size(), so the undo covers
    // every file.
    Result<void> indexed = append_missing_ids(dataset, ids);
    if (indexed) {
      forget();
      return true;
    }
    outcome = std::move(indexed).take_error();
  }
  if (!entry) return outcome;  // nothing to take back: the next opening finishes it

  // Undo, the last change first; the transaction goes only once its changes are gone.
  std::vector<std::string> failures;
  // Counts down without wrapping below zero: `done` of 2 visits 1 and 0, `done` of 0 visits
  // nothing. One failed restore does not stop the others.
  for (size_t i = done; i-- > 0;)
    if (auto undone = restore_file_text(dataset / files[i].path, files[i].former); !undone)
      failures.push_back(undone.error());
  // After a failed restore the transaction file stays with its note, and the next recovery
  // completes the change rather than leave it half undone.
  if (failures.empty()) {
    if (auto removed = remove_durable_file(dataset / entry->path); !removed) failures.push_back(removed.error());
  }
  if (failures.empty()) {
    forget();
    return outcome;
  }
  std::string message = outcome ? std::string("uvo-i18n:diagnostic.incompleteRollback") : outcome.error();
  // The label stands before the first failure and a dot between the later ones: message, label,
  // first, " · ", second.
  for (size_t i = 0; i < failures.size(); ++i) message += std::string(i == 0 ? undo_label : " \xC2\xB7 ") + failures[i];
  return error(std::move(message));
}

// False for a note this program did not write, which is left alone.
Result<bool> recover_note(const fs::path& dataset, const fs::path& note) {
  // An error and false differ for the caller: false leaves the note and lets the command go on, an
  // error stops it. A note that cannot be read or parsed gives false; one that is gone since the
  // listing gives true.
  auto read = load_json_file(note);
  if (!read) return false;
  if (!read->has_value()) return true;
  const Json& n = **read;
  const Json& transaction = member_or_null(n, "transaction");
  const Json& changes = member_or_null(n, "changes");
  const Json& index = member_or_null(n, "index");
  auto irregular = [] { return false; };
  // The whole note is checked before the first write, so an irregular one changes nothing in the
  // dataset.
  if (!changes.is_array() || !index.is_array()) return irregular();
  if (!transaction.is_null() && !(transaction.is_string() && is_data_path(transaction.get_ref<const std::string&>())))
    return irregular();
  std::vector<std::string> ids;
  for (const auto& id : index) {
    if (!id.is_string() || !is_canonical_uuid(id.get_ref<const std::string&>())) return irregular();
    ids.push_back(id.get<std::string>());
  }
  for (const auto& c : changes) {
    const Json& path = member_or_null(c, "path");
    const Json& text = member_or_null(c, "text");
    if (!path.is_string() || !is_data_path(path.get_ref<const std::string&>()) || !(text.is_null() || text.is_string()))
      return irregular();
  }
  const Json& batch = member_or_null(n, "transactions");
  if (!batch.is_null()) {
    // A note has either one transaction or a batch. JournalBatch::commit builds its notes without
    // an entry, so both together did not come from here.
    if (!batch.is_array() || !transaction.is_null()) return irregular();
    for (const auto& t : batch) {
      const Json& path = member_or_null(t, "path");
      if (!path.is_string() || !is_data_path(path.get_ref<const std::string&>()) || !member_or_null(t, "text").is_string())
        return irregular();
    }
  }
  // Looks at the entry itself without following links; a link or a folder in that place does not
  // count as the file.
  auto on_disk = [&](const Json& path) -> Result<bool> {
    std::error_code ec;
    const auto kind = pf::link_kind(dataset / path.get<std::string>(), ec);
    if (ec) return error(system_error_text(ec));
    return kind == pf::EntryKind::file;
  };
  if (transaction.is_string()) {
    auto found = on_disk(transaction);
    if (!found) return std::move(found).take_error();
    // Never written, or taken back with its changes: there is nothing to finish.
    if (!*found) {
      UVO_TRY(remove_one_file(note));
      return true;
    }
  }
  if (batch.is_array()) {
    // The data files change only once every journal file is down, and an undo takes the journal
    // files away last: none of them means nothing to finish; some of them, a batch to complete.
    std::vector<const Json*> absent;
    // With three journal files noted, one absent means that it is written below and the batch
    // completed; three absent mean that the note is dropped. An empty batch also counts as wholly
    // absent.
    for (const auto& t : batch) {
      auto found = on_disk(t["path"]);
      if (!found) return std::move(found).take_error();
      if (!*found) absent.push_back(&t);
    }
    if (absent.size() == batch.size()) {
      UVO_TRY(remove_one_file(note));
      return true;
    }
    for (const Json* t : absent) {
      auto written = write_data_file(dataset / (*t)["path"].get<std::string>(), (*t)["text"].get<std::string>(),
                                     WriteMode::create_only, true);
      if (!written) return std::move(written).take_error();
    }
  }
  for (const auto& c : changes) {
    const fs::path path = dataset / c["path"].get<std::string>();
    const std::optional<std::string> next =
        c["text"].is_string() ? std::optional<std::string>(c["text"].get<std::string>()) : std::nullopt;
    // Skipping what is already in place lets a recovery that was itself cut short start over. A
    // file due for removal that is already gone matches none and is skipped too, so the removal
    // below meets only files that exist.
    auto already = holds(path, next);
    if (!already) return std::move(already).take_error();
    if (*already) continue;
    if (!next) {
      UVO_TRY(remove_durable_file(path));
      continue;
    }
    // A file meant to be new that holds something else was never this change's to replace.
    const WriteMode mode = member_or_null(c, "createOnly") == Json(true) ? WriteMode::create_only : WriteMode::replace;
    // False, from a create-only file that met another, is not a failure: that file stays and the
    // rest of the note is carried out.
    auto written = write_data_file(path, *next, mode, true);
    if (!written) return std::move(written).take_error();
  }
  // The index comes before the note's removal: a kill between the two only repeats the work, while
  // the other order could lose the index lines.
  UVO_TRY(append_missing_ids(dataset, ids));
  UVO_TRY(remove_one_file(note));
  return true;
}

}  // namespace

// The name must be longer than its fixed parts, 9 and 5 characters: ".pending-.json" has 14 and no
// id between them, so it is refused.
bool is_pending_change_name(std::string_view name) {
  return name.size() > note_prefix.size() + note_suffix.size() && name.starts_with(note_prefix) &&
         name.ends_with(note_suffix);
}

// Asks the index first which ids it lacks, so the call can be repeated after an interruption
// without doubling a line.
Result<void> append_missing_ids(const fs::path& dataset, const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  auto missing = ids_missing_from_index(dataset, ids);
  if (!missing) return std::move(missing).take_error();
  return append_transaction_ids(dataset, *missing);
}

Result<bool> apply_journaled_change(const fs::path& dataset, const JournalEntry& entry,
                                    const std::vector<PlannedFile>& files, std::string_view undo_label) {
  // The entry's id names the note and is also the one id added to the index.
  return run_noted_change(dataset, &entry, files, {entry.id}, undo_label);
}

// Builds the transaction from the operations, then applies it. An operation that cannot be
// prepared fails here, before anything is written.
Result<bool> record_journaled_change(const fs::path& dataset, const std::vector<Json>& operations,
                                    const std::vector<PlannedFile>& files, std::string_view undo_label) {
  auto t = prepare_transaction(operations);
  if (!t) return std::move(t).take_error();
  return apply_journaled_change(dataset, JournalEntry{"transactions/" + t->name, t->id, std::move(t->text)}, files,
                                undo_label);
}

// Without a transaction there is no undo: after a failure the note stays and the next recovery
// finishes the files, so `former` is not used. A create-only file that already exists counts as
// done.
Result<bool> apply_noted_files(const fs::path& dataset, const std::vector<PlannedFile>& files,
                               const std::vector<std::string>& index_ids) {
  return run_noted_change(dataset, nullptr, files, index_ids, "");
}

// Must run before anything else writes to the dataset: a note replaces a file with its own text
// whatever the file holds by then, so a newer edit would be lost under an older plan.
Result<void> recover_pending_changes(const fs::path& dataset) {
  auto entries = list_directory_sorted(dataset);
  if (!entries) return std::move(entries).take_error();
  for (const auto& entry : *entries) {
    // Only regular files directly in the dataset's folder count, the place where note_path puts
    // them.
    if (entry.kind != pf::EntryKind::file || !is_pending_change_name(entry.name)) continue;
    // A change that cannot be finished now stops the command: nothing may be written over a
    // dataset that is half way through an earlier change.
    auto recovered = recover_note(dataset, dataset / entry.name);
    if (!recovered) return std::move(recovered).take_error();
    if (!*recovered) std::cerr << "Modification interrompue : note illisible " << (dataset / entry.name).string() << "\n";
  }
  return {};
}

Result<bool> write_durable_file(const fs::path& path, std::string_view bytes, WriteMode mode) {
  return write_data_file(path, bytes, mode, true);
}

// The folder is flushed after the removal, as otherwise a crash could bring the file's entry back.
Result<void> remove_durable_file(const fs::path& path) {
  UVO_TRY(remove_one_file(path));
  return flush_folder(path.parent_path());
}

// Puts a file back to its text before a change, none meaning that it did not exist.
Result<void> restore_file_text(const fs::path& path, const std::optional<std::string>& former) {
  if (former) {
    auto written = write_durable_file(path, *former, WriteMode::replace);
    if (!written) return std::move(written).take_error();
    return {};
  }
  // Already absent is the wanted state and counts as restored. A failed read does not: the removal
  // is tried and reports its own error.
  auto exists = read_data_file(path);
  if (exists && !exists->has_value()) return {};
  return remove_durable_file(path);
}

// `text` is what gets written; `value` is the same record as JSON and supplies its time and the
// transaction's operation. Unchanged and refused both leave the dataset and the batch as they
// were.
Result<JournaledWrite> write_journaled_file(const fs::path& dataset, std::string_view relative_path,
                                            std::string_view text, const Json& value, WriteMode mode,
                                            JournalBatch* batch) {
  const fs::path path = dataset / std::string(relative_path);
  // Reading through the batch shows text planned earlier but not yet on disk, so a second write of
  // the same path is compared with the first.
  auto present = batch ? batch->read(std::string(relative_path)) : read_data_file(path);
  if (!present) return std::move(present).take_error();
  const bool existed = present->has_value();
  if (existed) {
    // Comes before the comparison, so create-only refuses even an identical file.
    if (mode == WriteMode::create_only) return JournaledWrite::refused;
    const std::string& bytes = **present;
    if (bytes == text) return JournaledWrite::unchanged;
    auto current = parse_json_document(bytes);
    // A present file that does not parse is an error and is not overwritten, since its time cannot
    // be compared.
    if (!current) return std::move(current).take_error();
    if (const auto on_disk = record_time_ms(*current)) {
      // The older record loses: with 2000 on disk, 1000 or no time at all is refused, while 2000
      // or 3000 is written. When the file on disk has no time, nothing is compared.
      const auto mine = record_time_ms(value);
      if (!mine || *mine < *on_disk) return JournaledWrite::refused;
    }
  }
  auto op = transaction_operation(relative_path, existed, &value);
  if (!op) return std::move(op).take_error();
  if (batch) {
    auto t = prepare_transaction({std::move(*op)});
    if (!t) return std::move(t).take_error();
    // Here "recorded" means planned: nothing reaches the disk until the batch is committed.
    batch->add({"transactions/" + t->name, t->id, std::move(t->text)},
               {{std::string(relative_path), std::move(*present), std::string(text), mode}});
    return JournaledWrite::recorded;
  }
  auto applied = record_journaled_change(dataset, {std::move(*op)},
                                        {{std::string(relative_path), *present, std::string(text), mode}});
  if (!applied) return std::move(applied).take_error();
  // False means that a file appeared in a create-only place after the read above; the transaction
  // has been taken back by then.
  return *applied ? JournaledWrite::recorded : JournaledWrite::refused;
}

Result<JournaledWrite> write_journaled_record(const fs::path& dataset, std::string_view relative_path,
                                              const Json& value, WriteMode mode, JournalBatch* batch) {
  auto text = json_file_text(value);
  if (!text) return std::move(text).take_error();
  return write_journaled_file(dataset, relative_path, *text, value, mode, batch);
}

namespace {

// Transactions and bytes of file text per batch: large enough that flushes are few, small
// enough that a note stays a few megabytes. Tests set a smaller count to cut batches short.
size_t batch_transactions() {
  // Read once per process, so a later change of the variable has no effect. Text without a leading
  // number, zero and negative values give 256.
  static const size_t count = [] {
    const char* v = std::getenv("UVO_TEST_JOURNAL_BATCH");
    const long n = v ? std::strtol(v, nullptr, 10) : 0;
    return n > 0 ? static_cast<size_t>(n) : size_t{256};
  }();
  return count;
}
// 4 << 20 is 4194304 bytes, 4 MiB.
constexpr size_t batch_bytes = 4 << 20;

}  // namespace

JournalBatch::JournalBatch(fs::path dataset) : dataset_(std::move(dataset)) {}

// A planned removal reads as a missing file, even while the file is still on disk.
Result<std::optional<std::string>> JournalBatch::read(const std::string& relative_path) const {
  if (auto it = by_path_.find(relative_path); it != by_path_.end()) return files_[it->second].next;
  return read_data_file(dataset_ / relative_path);
}

// Several changes of one path become one file change. If the disk holds A and two calls plan B and
// then C, the file goes from A to C, while both transactions stay in the journal.
void JournalBatch::add(JournalEntry entry, std::vector<PlannedFile> files) {
  bytes_ += entry.text.size();
  for (auto& f : files) {
    if (f.next) bytes_ += f.next->size();
    if (auto it = by_path_.find(f.path); it != by_path_.end()) {
      // Only the new text is taken over. The first `former` is what the disk still holds, which
      // commit checks and undo restores, and the first mode still tells whether the file must be
      // new.
      files_[it->second].next = std::move(f.next);
      continue;
    }
    // The size before the push is the new file's position. The path is copied here because the
    // next line moves it away.
    by_path_.emplace(f.path, files_.size());
    files_.push_back({std::move(f.path), std::move(f.former), std::move(f.next), f.mode});
  }
  entries_.push_back(std::move(entry));
}

// Either limit is enough. Nothing stops an add beyond it: the caller has to ask between additions.
// Text replaced within the batch stays counted, so the size may be overstated.
bool JournalBatch::full() const { return entries_.size() >= batch_transactions() || bytes_ >= batch_bytes; }

// These go together: by_path_ holds positions in files_ and would point at nothing without it.
void JournalBatch::clear() {
  entries_.clear();
  files_.clear();
  by_path_.clear();
  bytes_ = 0;
}

// `entries` and `files` are how many of each were written, counted from the front. The plan is
// cleared whether or not the undo succeeds, so a caller cannot commit it a second time.
Result<bool> JournalBatch::undo(Result<bool> outcome, const fs::path& note, size_t entries, size_t files,
                                std::string_view label) {
  // The data files first, the journal files last: a kill in between leaves a batch to finish.
  std::vector<std::string> failures;
  // Backwards from the last file written; a failed restore is noted and the others are still
  // tried.
  for (size_t i = files; i-- > 0;)
    if (auto undone = restore_file_text(dataset_ / files_[i].path, files_[i].former); !undone)
      failures.push_back(undone.error());
  // A journal file goes only once every data file is restored. If one cannot be, the journal files
  // and the note remain, and recovery completes the batch.
  if (failures.empty())
    for (size_t i = entries; i-- > 0;)
      if (auto removed = remove_durable_file(dataset_ / entries_[i].path); !removed) failures.push_back(removed.error());
  if (failures.empty()) {
    (void)remove_one_file(note);
    clear();
    return outcome;
  }
  // Marks that the note was left for recovery to finish; the next commit resets it.
  unfinished_ = true;
  clear();
  std::string message = outcome ? std::string("uvo-i18n:diagnostic.incompleteRollback") : outcome.error();
  for (size_t i = 0; i < failures.size(); ++i) message += std::string(i == 0 ? label : " \xC2\xB7 ") + failures[i];
  return error(std::move(message));
}

// True when all is written or there was nothing to write. False when a data file no longer held
// its planned former text or a create-only file existed, with everything put back. If the note
// cannot be stored, nothing has been written and the plan is kept.
Result<bool> JournalBatch::commit(std::string_view undo_label) {
  unfinished_ = false;
  if (entries_.empty()) return true;
  std::vector<std::string> ids;
  for (const auto& e : entries_) ids.push_back(e.id);
  // A stage is thrown away when it is cut short: it needs no note to finish it from.
  const fs::path note_file = note_path(dataset_, random_uuid());
  if (!is_staged(dataset_)) {
    Json transactions = Json::array();
    for (const auto& e : entries_) transactions.push_back({{"path", e.path}, {"text", e.text}});
    std::vector<PlannedFile> planned;
    planned.reserve(files_.size());
    // `former` is left empty because note_of does not write it.
    for (const auto& f : files_) planned.push_back({f.path, std::nullopt, f.next, f.mode});
    Json note = note_of(nullptr, planned, ids);
    note["transactions"] = std::move(transactions);
    UVO_TRY(store_json_file(note_file, note));
  }

  // Within a stage nothing is flushed before its owner flushes it as a whole.
  const bool flushed_later = pf::flushes_deferred(dataset_);
  // One flush of the file system stands for the flushes each file would need by itself. It is
  // skipped when an enclosing scope already defers them.
  auto flush_all = [&]() -> Result<bool> {
    if (flushed_later) return true;
    if (auto ec = pf::flush_file_system(dataset_)) return error(system_error_text(ec));
    return true;
  };
  size_t entries = 0, files = 0;
  Result<bool> outcome = true;
  {
    // The block ends this scope before flush_all runs; within it the files are written without
    // being flushed one by one.
    pf::DeferredFlushes deferred(dataset_);
    for (; entries < entries_.size(); ++entries) {
      auto written = write_data_file(dataset_ / entries_[entries].path, entries_[entries].text, WriteMode::create_only, true);
      if (!written) outcome = std::move(written).take_error();
      else if (!*written) outcome = error("uvo-i18n:diagnostic.aTransactionFileAlreadyExists");
      if (!outcome) break;
    }
  }
  // Zero files: no data file has been touched yet, so only the journal files are removed.
  if (!outcome) return undo(std::move(outcome), note_file, entries, 0, undo_label);
  // The journal files must be on disk before the first data file changes. Otherwise a crash could
  // keep a data file and lose the journal files, and recover_note would drop the note as if
  // nothing had happened.
  if (outcome = flush_all(); !outcome) return undo(std::move(outcome), note_file, entries, 0, undo_label);
  {
    pf::DeferredFlushes deferred(dataset_);
    for (; files < files_.size(); ++files) {
      const File& f = files_[files];
      const fs::path path = dataset_ / f.path;
      // Another writer's change since the plan is not overwritten.
      auto still = holds(path, f.former);
      // A failed read is an error; a file that differs gives false. Either way the loop stops with
      // `files` at the count already changed, so the other writer's file is not among those
      // restored.
      if (!still) outcome = std::move(still).take_error();
      else if (!*still) outcome = false;
      else outcome = put_file(path, f.next, f.mode);
      if (!outcome || !*outcome) break;
    }
  }
  if (!outcome || !*outcome) return undo(std::move(outcome), note_file, entries, files, undo_label);
  // The data files are flushed before the note goes, as it is the only record from which they
  // could be finished.
  if (outcome = flush_all(); !outcome) return undo(std::move(outcome), note_file, entries, files, undo_label);
  if (auto indexed = append_missing_ids(dataset_, ids); !indexed)
    return undo(std::move(indexed).take_error(), note_file, entries, files, undo_label);
  (void)remove_one_file(note_file);
  clear();
  return true;
}

// Makes a refused batch an error, so that callers have one kind of failure to handle. Its changes
// have been undone by then.
Result<void> write_journal_batch(JournalBatch& batch) {
  auto written = batch.commit();
  if (!written) return std::move(written).take_error();
  if (!*written) return error("uvo-i18n:diagnostic.aFileHasBeenModifiedReload");
  return {};
}

// Called between additions to keep batches small; what remains after the last one still needs
// write_journal_batch.
Result<void> write_journal_batch_if_full(JournalBatch& batch) {
  if (!batch.full()) return {};
  return write_journal_batch(batch);
}

// The batch is written even when the plan fails part way, so the changes planned before the
// failure are kept. The plan's error is then reported ahead of one from the writing.
Result<void> write_planned_batch(JournalBatch& batch, const std::function<Result<void>()>& plan) {
  auto planned = plan();
  auto written = write_journal_batch(batch);
  if (!planned) return planned;
  return written;
}

Result<void> remove_journaled_file(const fs::path& dataset, std::string_view relative_path) {
  const fs::path path = dataset / std::string(relative_path);
  std::string bytes;
  // A missing file is an error here, unlike with read_data_file. The bytes read become the former
  // text that an undo restores.
  if (auto ec = pf::read_file(path, bytes)) return error(read_error_text(path, ec));
  auto op = transaction_operation(relative_path, true, nullptr);
  if (!op) return std::move(op).take_error();
  auto applied = record_journaled_change(dataset, {std::move(*op)}, {{std::string(relative_path), bytes, std::nullopt}});
  // The Result's value needs no look: a removal ends in true or an error, as put_file shows.
  if (!applied) return std::move(applied).take_error();
  return {};
}

}  // namespace uvo
