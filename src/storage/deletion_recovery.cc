#include <iostream>

#include "common/uuid.hh"
#include "platform/file_system.hh"
#include "storage/files.hh"
#include "storage/journaled_files.hh"
#include "storage/path_rules.hh"
#include "storage/record_walk.hh"
#include "storage/session_files.hh"
#include "transactions/journal.hh"

namespace uvo {
namespace {

namespace pf = platform;

// Moves each file of an unfinished deletion back to its place; true when the folder is empty.
Result<bool> put_back(const fs::path& dataset, const fs::path& tmp, const Json& paths) {
  bool all = true;
  for (size_t i = 0; i < paths.size(); ++i) {
    const fs::path moved = tmp / std::to_string(i);
    std::error_code ec;
    if (pf::link_kind(moved, ec) != pf::EntryKind::file) {
      if (ec) return error(system_error_text(ec));
      continue;
    }
    const fs::path target = dataset / paths[i].get<std::string>();
    if (auto made = pf::make_directories(target.parent_path())) return error(system_error_text(made));
    ec = pf::rename_no_replace(moved, target);
    if (ec == std::errc::file_exists) {
      // Something took the place meanwhile: an identical copy is dropped, anything else stays.
      std::string ours, theirs;
      if (!pf::read_file(moved, ours) && !pf::read_file(target, theirs) && ours == theirs) ec = pf::remove_file(moved);
    }
    if (ec) {
      all = false;
      continue;
    }
    UVO_TRY(flush_folder(target.parent_path()));
  }
  return all;
}

Result<void> recover_one(const fs::path& dataset, const fs::path& tmp) {
  auto plan = load_json_file(tmp / deletion_plan_file);
  if (!plan) return std::move(plan).take_error();
  if (!plan->has_value()) {
    // Files are moved in only once the plan is durable, and the plan goes last: a folder
    // without one that holds nothing but the writer's temporary files is a leftover. Anything
    // else is not this program's to judge and stays.
    auto entries = list_directory_sorted(tmp);
    if (!entries) return std::move(entries).take_error();
    for (const auto& entry : *entries)
      if (!is_temporary_name(entry.name)) return {};
    return remove_path_tree(tmp);
  }
  const Json& id = member_or_null(**plan, "transaction");
  const Json& paths = member_or_null(**plan, "paths");
  if (!id.is_string() || !is_canonical_uuid(id.get_ref<const std::string&>()) || !paths.is_array()) return {};
  for (const auto& path : paths)
    if (!path.is_string() || !is_data_path(path.get_ref<const std::string&>())) return {};
  auto recorded = transaction_is_recorded(dataset, id.get_ref<const std::string&>());
  if (!recorded) return std::move(recorded).take_error();
  if (!*recorded) {
    auto done = put_back(dataset, tmp, paths);
    if (!done) return std::move(done).take_error();
    if (!*done) return error("some files could not be put back: " + tmp.string());
  } else {
    // A kill between the transaction file and its index line.
    UVO_TRY(append_missing_ids(dataset, {id.get<std::string>()}));
  }
  return remove_deletion_folder(tmp, paths.size());
}

}  // namespace

Result<void> remove_deletion_folder(const fs::path& tmp, std::size_t files) {
  for (std::size_t i = 0; i < files; ++i) {
    auto ec = pf::remove_file(tmp / std::to_string(i));
    if (ec && ec != std::errc::no_such_file_or_directory) return error(system_error_text(ec));
  }
  return remove_path_tree(tmp);
}

Result<void> recover_dataset(const fs::path& dataset) {
  UVO_TRY(recover_pending_changes(dataset));
  return recover_deletion_saves(dataset);
}

Result<void> recover_deletion_saves(const fs::path& dataset) {
  auto entries = list_directory_sorted(dataset);
  if (!entries) return std::move(entries).take_error();
  for (const auto& entry : *entries) {
    if (entry.kind != pf::EntryKind::directory || !is_temporary_name(entry.name)) continue;
    if (auto recovered = recover_one(dataset, dataset / entry.name); !recovered)
      std::cerr << "Suppression interrompue : " << recovered.error() << "\n";
  }
  return {};
}

}  // namespace uvo
