#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/uuid.hh"
#include "installation_lock.hh"
#include "platform/file_system.hh"
#include "platform/process.hh"
#include "storage/files.hh"
#include "storage/session_files.hh"

namespace uvo {
namespace {

namespace pf = platform;

constexpr auto minimum_age = std::chrono::minutes(1);

bool old_enough(const fs::path& p) {
  const auto modified = pf::modification_time(p);
  return modified && std::chrono::system_clock::now() - *modified > minimum_age;
}

// Whether a live process holds a file in the folder (a deletion save's folder counts as held by
// its plan, which the dataset's recovery needs).
bool holds_live_files(const fs::path& dir, const std::vector<pf::DirEntry>& entries) {
  for (const auto& entry : entries) {
    if (entry.name == deletion_plan_file) return true;
    if (entry.kind == pf::EntryKind::file && pf::held_by_live_process(dir / entry.name)) return true;
  }
  return false;
}

void sweep(const fs::path& dir, bool descend) {
  std::vector<pf::DirEntry> entries;
  if (pf::list_directory(dir, entries)) return;
  for (const auto& entry : entries) {
    const fs::path path = dir / entry.name;
    if (entry.kind == pf::EntryKind::directory && !is_temporary_name(entry.name)) {
      if (descend) sweep(path, true);
      continue;
    }
    if (!is_temporary_name(entry.name) || !old_enough(path)) continue;
    if (entry.kind == pf::EntryKind::file) {
      if (!pf::held_by_live_process(path)) (void)pf::remove_file(path);
    } else if (entry.kind == pf::EntryKind::directory) {
      std::vector<pf::DirEntry> inside;
      if (!pf::list_directory(path, inside) && !holds_live_files(path, inside) &&
          folder_owner_dead(path, OwnedFolder::stale_temporary))
        (void)pf::remove_tree(path);
    }
  }
}

}  // namespace

void remove_dead_lock_stages(const fs::path& root) {
  std::vector<pf::DirEntry> entries;
  if (pf::list_directory(root, entries)) return;
  for (const auto& entry : entries) {
    if (entry.kind != pf::EntryKind::directory || !is_temporary_name(entry.name)) continue;
    const fs::path path = root / entry.name;
    std::vector<pf::DirEntry> inside;
    if (pf::list_directory(path, inside) || holds_live_files(path, inside) ||
        !folder_owner_dead(path, OwnedFolder::lock_stage))
      continue;
    (void)pf::remove_tree(path);
  }
}

void remove_stale_temporaries(const fs::path& root) {
  sweep(root, false);
  std::error_code ec;
  if (pf::link_kind(root / "local", ec) == pf::EntryKind::directory) sweep(root / "local", true);
  std::vector<pf::DirEntry> accounts;
  if (pf::link_kind(root / "accounts", ec) != pf::EntryKind::directory || pf::list_directory(root / "accounts", accounts))
    return;
  for (const auto& account : accounts)
    if (account.kind == pf::EntryKind::directory && is_canonical_uuid(account.name)) sweep(root / "accounts" / account.name, true);
}

void remove_stale_temporaries_now_and_then(const fs::path& root) {
  // Only a killed writer leaves a temporary behind, and a process's own writers take theirs
  // away: the first opening in a process finds what earlier ones left, and what a process that
  // works beside this one leaves waits at most an hour. The sweep walks every folder of every
  // dataset, which a long history makes cost.
  constexpr auto interval = std::chrono::hours(1);
  static std::mutex mutex;
  static std::map<fs::path, std::chrono::steady_clock::time_point> last;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mutex);
    auto [it, first] = last.try_emplace(root, now);
    if (!first && now - it->second < interval) return;
    it->second = now;
  }
  remove_stale_temporaries(root);
}

}  // namespace uvo
