#include "installation_lock.hh"

#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <nlohmann/json.hpp>

#include "common/fail.hh"
#include "common/uuid.hh"
#include "platform/file_system.hh"
#include "platform/process.hh"
#include "platform/random_uuid.hh"
#include "storage/files.hh"

namespace uvo {
namespace {

namespace pf = platform;
using std::filesystem::path;

constexpr const char* lock_name = ".installation.lock";
constexpr const char* recovery_name = ".installation.recovery";
// A lock directory on its way out is first moved aside whole to one of these names followed by a
// UUID, so that a kill while it is deleted leaves a folder that keeps no one out.
constexpr std::string_view recovered_prefix = ".installation.lock.recovered-";
constexpr std::string_view released_prefix = ".installation.lock.released-";
constexpr auto owner_less_grace = std::chrono::seconds(30);

Error busy() { return error(std::string(installation_busy)); }

struct HeldEntry {
  std::string token;
  std::uint64_t uses = 0;
};

// Per thread, by canonical root: what makes the lock re-entrant within one thread only.
thread_local std::map<std::string, HeldEntry> held_locks;

std::mutex data_folder_mutex;
std::atomic<bool> data_folder_poisoned{false};
std::atomic<std::thread::id> data_folder_holder{};

std::optional<std::uint32_t> as_pid(const nlohmann::json& v) {
  if (!v.is_number_unsigned()) return std::nullopt;
  const auto n = v.get<std::uint64_t>();
  if (n > 0xFFFFFFFFULL) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

std::optional<OwnerRecord> parse_owner(std::string_view text) {
  const auto v = nlohmann::json::parse(text, nullptr, false);
  if (!v.is_object()) return std::nullopt;
  auto pid = v.find("pid");
  auto token = v.find("token");
  if (pid == v.end() || token == v.end() || !token->is_string()) return std::nullopt;
  auto id = as_pid(*pid);
  if (!id) return std::nullopt;
  return OwnerRecord{*id, token->get<std::string>()};
}

std::optional<ClaimRecord> parse_claim(std::string_view text) {
  const auto v = nlohmann::json::parse(text, nullptr, false);
  if (!v.is_object()) return std::nullopt;
  auto owner = parse_owner(text);
  auto ticket = v.find("ticket");
  if (!owner || ticket == v.end() || !ticket->is_number_unsigned()) return std::nullopt;
  return ClaimRecord{owner->pid, owner->token, ticket->get<std::uint64_t>()};
}

// "<pid>-<uuid>": a decimal id above 0 that fits 32 bits (an optional leading plus sign), then a
// canonical UUID.
std::optional<std::pair<std::uint32_t, std::string>> parse_claim_name(std::string_view name) {
  const auto hyphen = name.find('-');
  if (hyphen == std::string_view::npos) return std::nullopt;
  std::string_view digits = name.substr(0, hyphen);
  const std::string_view token = name.substr(hyphen + 1);
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t pid = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
    if (pid > 0xFFFFFFFFULL) return std::nullopt;
  }
  if (pid == 0 || !is_canonical_uuid(token)) return std::nullopt;
  return std::make_pair(static_cast<std::uint32_t>(pid), std::string(token));
}

// Writes a record into a file that must not exist yet, flushed before it is closed.
std::error_code write_new_record(const path& file, const std::string& text, bool& created) {
  pf::NewFile out;
  created = false;
  if (auto ec = pf::NewFile::create(file, out)) return ec;
  created = true;
  if (auto ec = out.write_all(text)) return ec;
  if (auto ec = out.flush()) return ec;
  return out.close();
}

// This process's claim directory during an election; deleted whatever the outcome.
class ClaimDirectory {
 public:
  explicit ClaimDirectory(path dir) : dir_(std::move(dir)) {}
  ClaimDirectory(const ClaimDirectory&) = delete;
  ~ClaimDirectory() { (void)pf::remove_tree(dir_); }
  const path& dir() const { return dir_; }

 private:
  path dir_;
};

bool lock_is_young(const path& lock_dir) {
  const auto modified = pf::modification_time(lock_dir);
  if (!modified) return true;
  const auto now = std::chrono::system_clock::now();
  if (*modified > now) return true;
  return now - *modified <= owner_less_grace;
}

path set_aside_name(const path& root, std::string_view prefix) { return root / (std::string(prefix) + random_uuid()); }

bool is_set_aside_name(std::string_view name) {
  for (const auto prefix : {recovered_prefix, released_prefix})
    if (name.starts_with(prefix) && is_canonical_uuid(name.substr(prefix.size()))) return true;
  return false;
}

// What a folder tells of its owner when it holds no whole owner record, or one that cannot be read.
struct WithoutOwner {
  bool no_record_dead;
  bool unreadable_dead;
};

WithoutOwner without_owner(OwnedFolder kind) {
  switch (kind) {
    case OwnedFolder::set_aside_lock:
      // Moved aside whole, it had its record before, and no one writes in it again: without one,
      // the deletion that began with the record was cut short, or the lock had none and was
      // reclaimed as old. A record that cannot be read waits for a later sweep.
      return {true, false};
    case OwnedFolder::lock_stage:
      // Made before its record is written: without a whole one it may be a live process's lock
      // on its way into place. The sweep of stale temporaries takes it once it is a minute old.
      return {false, false};
    case OwnedFolder::stale_temporary:
      // Over a minute old with no file held in it: a record cut short was left by a process that
      // no longer writes it, a dead one; one that cannot be read goes with it.
      return {true, true};
  }
  fail("unknown kind of owned folder");
}

// Deletes the lock directories that a killed release or reclaiming moved aside and left. One
// whose owner is alive is still being deleted by it.
void remove_set_aside_locks(const path& root) {
  std::vector<pf::DirEntry> entries;
  if (pf::list_directory(root, entries)) return;
  for (const auto& entry : entries) {
    if (entry.kind != pf::EntryKind::directory || !is_set_aside_name(entry.name)) continue;
    if (folder_owner_dead(root / entry.name, OwnedFolder::set_aside_lock)) (void)pf::remove_tree(root / entry.name);
  }
}

// Answers success once this process has reclaimed the stale lock and may create it afresh.
Result<void> run_election(const path& lock_dir) {
  const path recovery = lock_dir.parent_path() / recovery_name;
  if (pf::make_directories(recovery)) return busy();
  std::error_code ec;
  if (pf::link_kind(recovery, ec) != pf::EntryKind::directory || ec) return busy();

  const std::uint32_t pid = pf::current_process_id();
  const std::string token = random_uuid();
  const std::string own = std::to_string(pid) + "-" + token;
  if (pf::make_directory(recovery / own)) return busy();
  ClaimDirectory claim(recovery / own);

  auto others = list_recovery_claims(recovery, own);
  if (!others) return std::move(others).take_error();
  std::uint64_t highest = 0;
  for (const auto& c : *others) highest = std::max(highest, c.ticket);
  if (highest >= highest_ticket) return busy();
  const ClaimRecord mine{pid, token, highest + 1};

  bool created = false;
  if (write_new_record(claim.dir() / "ticket.json", claim_record_text(mine), created)) return busy();

  others = list_recovery_claims(recovery, own);
  if (!others) return std::move(others).take_error();
  for (const auto& c : *others)
    if (claim_before(c, mine)) return busy();

  return recover_stale_lock(lock_dir);
}

}  // namespace

std::string owner_record_text(const OwnerRecord& owner) {
  return "{\"pid\":" + std::to_string(owner.pid) + ",\"token\":" + nlohmann::json(owner.token).dump() + "}";
}

std::string claim_record_text(const ClaimRecord& claim) {
  return "{\"pid\":" + std::to_string(claim.pid) + ",\"token\":" + nlohmann::json(claim.token).dump() +
         ",\"ticket\":" + std::to_string(claim.ticket) + "}";
}

bool claim_before(const ClaimRecord& a, const ClaimRecord& b) {
  if (a.ticket != b.ticket) return a.ticket < b.ticket;
  if (a.pid != b.pid) return a.pid < b.pid;
  return a.token < b.token;  // byte order; a prefix comes first
}

Result<std::optional<OwnerRecord>> read_owner_record(const path& file) {
  std::string text;
  if (auto ec = pf::read_file(file, text)) {
    if (ec == std::errc::no_such_file_or_directory) return std::optional<OwnerRecord>();
    return busy();
  }
  return parse_owner(text);
}

bool folder_owner_dead(const path& dir, OwnedFolder kind) {
  const auto owner = read_owner_record(dir / "owner.json");
  if (!owner) return without_owner(kind).unreadable_dead;
  if (!owner->has_value()) return without_owner(kind).no_record_dead;
  return !pf::process_alive((*owner)->pid);
}

Result<std::vector<ClaimRecord>> list_recovery_claims(const path& recovery, std::string_view own) {
  std::vector<pf::DirEntry> entries;
  if (pf::list_directory(recovery, entries)) return busy();
  std::vector<ClaimRecord> live;
  for (const auto& entry : entries) {
    if (entry.name == own) continue;
    const auto name = parse_claim_name(entry.name);
    if (!name || entry.kind != pf::EntryKind::directory) return busy();
    const path dir = recovery / entry.name;
    if (!pf::process_alive(name->first)) {
      if (pf::remove_tree(dir)) return busy();
      continue;
    }
    std::string text;
    if (pf::read_file(dir / "ticket.json", text)) return busy();
    const auto claim = parse_claim(text);
    if (!claim || claim->pid != name->first || claim->token != name->second || claim->ticket < 1 ||
        claim->ticket > highest_ticket)
      return busy();
    live.push_back(*claim);
  }
  return live;
}

Result<void> recover_stale_lock(const path& lock_dir) {
  std::error_code ec;
  if (pf::link_kind(lock_dir, ec) != pf::EntryKind::directory || ec) return busy();
  auto first = read_owner_record(lock_dir / "owner.json");
  if (!first) return busy();
  const bool young = lock_is_young(lock_dir);
  if (!first->has_value() && young) return busy();
  if (first->has_value() && ((*first)->pid == 0 || pf::process_alive((*first)->pid))) return busy();

  auto recovery = read_owner_record(lock_dir / "recovery.json");
  if (!recovery) return busy();
  if (recovery->has_value() && ((*recovery)->pid == 0 || pf::process_alive((*recovery)->pid))) return busy();

  auto second = read_owner_record(lock_dir / "owner.json");
  if (!second || first->has_value() != second->has_value()) return busy();
  if (first->has_value()) {
    const auto& a = **first;
    const auto& b = **second;
    if (a.pid != b.pid || a.token != b.token || pf::process_alive(b.pid)) return busy();
  }

  const path moved = set_aside_name(lock_dir.parent_path(), recovered_prefix);
  if (pf::rename_no_replace(lock_dir, moved)) return busy();
  if (auto remove_ec = pf::remove_tree(moved)) {
    // The holder of the new lock may have swept it meanwhile.
    std::error_code kind_ec;
    if (pf::link_kind(moved, kind_ec) != pf::EntryKind::missing || kind_ec) return error(system_error_text(remove_ec));
  }
  return {};
}

InstallationLock::InstallationLock(path root, std::string token)
    : root_(std::move(root)), token_(std::move(token)), thread_(std::this_thread::get_id()), held_(true) {}

InstallationLock::InstallationLock(InstallationLock&& other) noexcept
    : root_(std::move(other.root_)), token_(std::move(other.token_)), thread_(other.thread_), held_(other.held_) {
  other.held_ = false;
}

InstallationLock::~InstallationLock() {
  if (!held_) return;
  // The registry is per thread: releasing here would leak the lock for good. Failing in a
  // destructor ends the process, with the report naming this line.
  if (std::this_thread::get_id() != thread_) fail("installation lock released on another thread than the one that took it");
  auto it = held_locks.find(root_.string());
  if (it == held_locks.end()) return;
  if (--it->second.uses > 0) return;
  held_locks.erase(it);
  const path lock_dir = root_ / lock_name;
  auto owner = read_owner_record(lock_dir / "owner.json");
  if (!owner || !owner->has_value() || (*owner)->pid != pf::current_process_id() || (*owner)->token != token_) return;
  // Deleted in place, a lock killed between its owner record and its folder would be a young lock
  // without an owner, which keeps every process out for 30 s. Moved aside, it is free at once.
  const path moved = set_aside_name(root_, released_prefix);
  (void)pf::remove_tree(pf::rename_no_replace(lock_dir, moved) ? lock_dir : moved);
}

Result<InstallationLock> acquire_installation_lock(const path& root) {
  if (auto ec = pf::make_directories(root)) return error(system_error_text(ec));
  path canonical;
  if (auto ec = pf::canonical_path(root, canonical)) return error(system_error_text(ec));
  const path lock_dir = canonical / lock_name;

  if (auto it = held_locks.find(canonical.string()); it != held_locks.end()) {
    ++it->second.uses;
    return InstallationLock(canonical, it->second.token);
  }

  // The lock comes into being whole: a folder holding the owner record is renamed into place, so
  // a kill can leave a temporary folder (removed by a later opening) but never a lock without an
  // owner, which would keep every other process out for 30 s.
  auto staged = make_temporary_directory(canonical);
  if (!staged) return std::move(staged).take_error();
  struct Stage {
    path dir;
    ~Stage() { (void)pf::remove_tree(dir); }
  } stage{*staged};
  const OwnerRecord owner{pf::current_process_id(), random_uuid()};
  bool created = false;
  if (auto ec = write_new_record(stage.dir / "owner.json", owner_record_text(owner), created)) {
    if (!created) return busy();
    return error(system_error_text(ec));
  }
  if (auto ec = pf::rename_no_replace(stage.dir, lock_dir)) {
    if (ec != std::errc::file_exists && ec != std::errc::directory_not_empty) return error(system_error_text(ec));
    UVO_TRY(run_election(lock_dir));
    if (pf::rename_no_replace(stage.dir, lock_dir)) return busy();
  }
  held_locks[canonical.string()] = HeldEntry{owner.token, 1};
  remove_set_aside_locks(canonical);
  return InstallationLock(canonical, owner.token);
}

DataFolderGuard::DataFolderGuard(std::unique_lock<std::mutex> mutex, InstallationLock lock)
    : mutex_(std::move(mutex)), lock_(std::move(lock)), uncaught_at_start_(std::uncaught_exceptions()) {}

DataFolderGuard::~DataFolderGuard() {
  if (!mutex_.owns_lock()) return;  // moved from
  if (std::uncaught_exceptions() > uncaught_at_start_) data_folder_poisoned = true;
  lock_.reset();
  data_folder_holder = std::thread::id();
  mutex_.unlock();
}

Result<DataFolderGuard> lock_data_folder(const path& root) {
  // The mutex is not re-entrant: a second entry from the same thread is a fault, not a wait.
  if (data_folder_holder.load() == std::this_thread::get_id())
    fail("the data folder guard is already held by this thread");
  std::unique_lock<std::mutex> mutex(data_folder_mutex);
  if (data_folder_poisoned) return error("poisoned lock: another task failed inside");
  auto lock = acquire_installation_lock(root);
  if (!lock) return std::move(lock).take_error();
  data_folder_holder = std::this_thread::get_id();
  return DataFolderGuard(std::move(mutex), std::move(*lock));
}

}  // namespace uvo
