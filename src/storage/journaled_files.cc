#include "storage/journaled_files.hh"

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

constexpr std::string_view note_prefix = ".pending-";
constexpr std::string_view note_suffix = ".json";

fs::path note_path(const fs::path& dataset, std::string_view id) {
  return dataset / (std::string(note_prefix) + std::string(id) + std::string(note_suffix));
}

// {transaction?, changes: [{path, text}], index: [ids]}: what the next opening needs to finish
// the change; a text of null removes the file.
Json note_of(const JournalEntry* entry, const std::vector<PlannedFile>& files, const std::vector<std::string>& ids) {
  Json changes = Json::array();
  for (const auto& f : files) {
    Json change = {{"path", f.path}, {"text", f.next ? Json(*f.next) : Json()}};
    if (f.mode == WriteMode::create_only) change["createOnly"] = true;
    changes.push_back(std::move(change));
  }
  Json note = {{"changes", std::move(changes)}, {"index", ids}};
  if (entry) note["transaction"] = entry->path;
  return note;
}

// The file made to hold `next` (none: removed); false when create-only met a file.
Result<bool> put_file(const fs::path& path, const std::optional<std::string>& next, WriteMode mode) {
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
  return *bytes == content;
}

Result<bool> run_noted_change(const fs::path& dataset, const JournalEntry* entry,
                              const std::vector<PlannedFile>& files, const std::vector<std::string>& ids,
                              std::string_view undo_label) {
  const std::string note_id = entry ? entry->id : random_uuid();
  const fs::path note = note_path(dataset, note_id);
  UVO_TRY(store_json_file(note, note_of(entry, files, ids)));
  auto forget = [&] { (void)remove_one_file(note); };
  if (entry) {
    auto written = write_data_file(dataset / entry->path, entry->text, WriteMode::create_only, true);
    if (!written || !*written) {
      forget();
      if (!written) return std::move(written).take_error();
      return error("uvo-i18n:diagnostic.aTransactionFileAlreadyExists");
    }
  }
  size_t done = 0;
  Result<bool> outcome = true;
  for (; done < files.size(); ++done) {
    outcome = put_file(dataset / files[done].path, files[done].next, files[done].mode);
    if (!entry && outcome && !*outcome) outcome = true;  // a copy already in place
    if (!outcome || !*outcome) break;
  }
  if (outcome && *outcome) {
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
  for (size_t i = done; i-- > 0;)
    if (auto undone = restore_file_text(dataset / files[i].path, files[i].former); !undone)
      failures.push_back(undone.error());
  if (failures.empty()) {
    if (auto removed = remove_durable_file(dataset / entry->path); !removed) failures.push_back(removed.error());
  }
  if (failures.empty()) {
    forget();
    return outcome;
  }
  std::string message = outcome ? std::string("uvo-i18n:diagnostic.incompleteRollback") : outcome.error();
  for (size_t i = 0; i < failures.size(); ++i) message += std::string(i == 0 ? undo_label : " \xC2\xB7 ") + failures[i];
  return error(std::move(message));
}

// False for a note this program did not write, which is left alone.
Result<bool> recover_note(const fs::path& dataset, const fs::path& note) {
  auto read = load_json_file(note);
  if (!read) return false;
  if (!read->has_value()) return true;
  const Json& n = **read;
  const Json& transaction = member_or_null(n, "transaction");
  const Json& changes = member_or_null(n, "changes");
  const Json& index = member_or_null(n, "index");
  auto irregular = [] { return false; };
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
  if (transaction.is_string()) {
    std::error_code ec;
    const auto kind = pf::link_kind(dataset / transaction.get<std::string>(), ec);
    if (ec) return error(system_error_text(ec));
    // Never written, or taken back with its changes: there is nothing to finish.
    if (kind != pf::EntryKind::file) {
      UVO_TRY(remove_one_file(note));
      return true;
    }
  }
  for (const auto& c : changes) {
    const fs::path path = dataset / c["path"].get<std::string>();
    const std::optional<std::string> next =
        c["text"].is_string() ? std::optional<std::string>(c["text"].get<std::string>()) : std::nullopt;
    auto already = holds(path, next);
    if (!already) return std::move(already).take_error();
    if (*already) continue;
    if (!next) {
      UVO_TRY(remove_durable_file(path));
      continue;
    }
    // A file meant to be new that holds something else was never this change's to replace.
    const WriteMode mode = member_or_null(c, "createOnly") == Json(true) ? WriteMode::create_only : WriteMode::replace;
    auto written = write_data_file(path, *next, mode, true);
    if (!written) return std::move(written).take_error();
  }
  UVO_TRY(append_missing_ids(dataset, ids));
  UVO_TRY(remove_one_file(note));
  return true;
}

}  // namespace

bool is_pending_change_name(std::string_view name) {
  return name.size() > note_prefix.size() + note_suffix.size() && name.starts_with(note_prefix) &&
         name.ends_with(note_suffix);
}

Result<void> append_missing_ids(const fs::path& dataset, const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  auto missing = ids_missing_from_index(dataset, ids);
  if (!missing) return std::move(missing).take_error();
  return append_transaction_ids(dataset, *missing);
}

Result<bool> apply_journaled_change(const fs::path& dataset, const JournalEntry& entry,
                                    const std::vector<PlannedFile>& files, std::string_view undo_label) {
  return run_noted_change(dataset, &entry, files, {entry.id}, undo_label);
}

Result<bool> record_journaled_change(const fs::path& dataset, const std::vector<Json>& operations,
                                    const std::vector<PlannedFile>& files, std::string_view undo_label) {
  auto t = prepare_transaction(operations);
  if (!t) return std::move(t).take_error();
  return apply_journaled_change(dataset, JournalEntry{"transactions/" + t->name, t->id, std::move(t->text)}, files,
                                undo_label);
}

Result<bool> apply_noted_files(const fs::path& dataset, const std::vector<PlannedFile>& files,
                               const std::vector<std::string>& index_ids) {
  return run_noted_change(dataset, nullptr, files, index_ids, "");
}

Result<void> recover_pending_changes(const fs::path& dataset) {
  auto entries = list_directory_sorted(dataset);
  if (!entries) return std::move(entries).take_error();
  for (const auto& entry : *entries) {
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

Result<void> remove_durable_file(const fs::path& path) {
  UVO_TRY(remove_one_file(path));
  return flush_folder(path.parent_path());
}

Result<void> restore_file_text(const fs::path& path, const std::optional<std::string>& former) {
  if (former) {
    auto written = write_durable_file(path, *former, WriteMode::replace);
    if (!written) return std::move(written).take_error();
    return {};
  }
  auto exists = read_data_file(path);
  if (exists && !exists->has_value()) return {};
  return remove_durable_file(path);
}

Result<JournaledWrite> write_journaled_file(const fs::path& dataset, std::string_view relative_path,
                                            std::string_view text, const Json& value, WriteMode mode) {
  const fs::path path = dataset / std::string(relative_path);
  auto present = read_data_file(path);
  if (!present) return std::move(present).take_error();
  const bool existed = present->has_value();
  if (existed) {
    if (mode == WriteMode::create_only) return JournaledWrite::refused;
    const std::string& bytes = **present;
    if (bytes == text) return JournaledWrite::unchanged;
    auto current = parse_json_document(bytes);
    if (!current) return std::move(current).take_error();
    if (const auto on_disk = record_time_ms(*current)) {
      const auto mine = record_time_ms(value);
      if (!mine || *mine < *on_disk) return JournaledWrite::refused;
    }
  }
  auto op = transaction_operation(relative_path, existed, &value);
  if (!op) return std::move(op).take_error();
  auto applied = record_journaled_change(dataset, {std::move(*op)},
                                        {{std::string(relative_path), *present, std::string(text), mode}});
  if (!applied) return std::move(applied).take_error();
  return *applied ? JournaledWrite::recorded : JournaledWrite::refused;
}

Result<JournaledWrite> write_journaled_record(const fs::path& dataset, std::string_view relative_path,
                                              const Json& value, WriteMode mode) {
  auto text = json_file_text(value);
  if (!text) return std::move(text).take_error();
  return write_journaled_file(dataset, relative_path, *text, value, mode);
}

Result<void> remove_journaled_file(const fs::path& dataset, std::string_view relative_path) {
  const fs::path path = dataset / std::string(relative_path);
  std::string bytes;
  if (auto ec = pf::read_file(path, bytes)) return error(read_error_text(path, ec));
  auto op = transaction_operation(relative_path, true, nullptr);
  if (!op) return std::move(op).take_error();
  auto applied = record_journaled_change(dataset, {std::move(*op)}, {{std::string(relative_path), bytes, std::nullopt}});
  if (!applied) return std::move(applied).take_error();
  return {};
}

}  // namespace uvo
