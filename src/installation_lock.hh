#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.hh"

// The guard of the data folder. Within the process a mutex lets one thread at a time in; between
// processes the directory `.installation.lock` in the data folder does, holding `owner.json`
// ({"pid":…,"token":"…"}, compact, written once). The lock never waits: a lock held by another
// live process, or anything irregular, answers "installation_busy". A lock whose owner died is
// reclaimed at once, one without a readable owner once it is more than 30 s old; contenders for a
// stale lock hold an election with tickets in `.installation.recovery` so that only one of them
// reclaims it.
//
// Every operation on the data folder takes lock_data_folder() once at its start and keeps the
// guard to its end, on the same thread. Code running under it that needs the lock again (the
// opening of the folder, the dataset context) calls acquire_installation_lock(), which is
// re-entrant per thread; lock_data_folder() itself is not.
namespace uvo {

inline constexpr std::string_view installation_busy = "installation_busy";

// One level of the installation lock held by the calling thread. Dropping the outermost level
// removes the lock directory, when it still carries this holder's process id and token.
class InstallationLock {
 public:
  InstallationLock(InstallationLock&& other) noexcept;
  InstallationLock& operator=(InstallationLock&&) = delete;
  InstallationLock(const InstallationLock&) = delete;
  ~InstallationLock();

  // The data folder, canonical.
  const std::filesystem::path& root() const { return root_; }

 private:
  friend Result<InstallationLock> acquire_installation_lock(const std::filesystem::path& root);
  InstallationLock(std::filesystem::path root, std::string token);

  std::filesystem::path root_;
  std::string token_;
  std::thread::id thread_;
  bool held_ = false;
};

// Takes one level of the lock on the data folder (created when missing) for the calling thread.
Result<InstallationLock> acquire_installation_lock(const std::filesystem::path& root);

// The process-wide mutex and the installation lock, released in the reverse order. It must be
// dropped on the thread that took it. A fault escaping while it is held poisons the mutex: every
// later lock_data_folder() answers "poisoned lock: another task failed inside".
class DataFolderGuard {
 public:
  DataFolderGuard(DataFolderGuard&& other) noexcept = default;
  DataFolderGuard& operator=(DataFolderGuard&&) = delete;
  ~DataFolderGuard();

  const std::filesystem::path& root() const { return lock_->root(); }

 private:
  friend Result<DataFolderGuard> lock_data_folder(const std::filesystem::path& root);
  DataFolderGuard(std::unique_lock<std::mutex> mutex, InstallationLock lock);

  std::unique_lock<std::mutex> mutex_;
  std::optional<InstallationLock> lock_;
  int uncaught_at_start_;
};

Result<DataFolderGuard> lock_data_folder(const std::filesystem::path& root);

// The folders that sweeps of the data folder remove once the process they belong to is gone;
// each names that process in an owner record (owner.json, as the lock does).
enum class OwnedFolder {
  set_aside_lock,   // a lock directory moved aside on its way out
  lock_stage,       // a temporary folder of the root in which a process prepares the lock
  stale_temporary,  // a temporary folder over a minute old in which no live process holds a file
};

// Whether the folder's owner is gone: its owner record names a process that has ended. A folder
// without a whole record, or whose record cannot be read, is judged by its kind.
bool folder_owner_dead(const std::filesystem::path& dir, OwnedFolder kind);

// What follows is the lock's own machinery, public for its tests.

struct OwnerRecord {
  std::uint32_t pid;
  std::string token;
};

struct ClaimRecord {
  std::uint32_t pid;
  std::string token;
  std::uint64_t ticket;
};

inline constexpr std::uint64_t highest_ticket = 9007199254740991ULL;  // 2^53 - 1

std::string owner_record_text(const OwnerRecord& owner);
std::string claim_record_text(const ClaimRecord& claim);

// None when the file is missing or does not hold an owner record; "installation_busy" when it
// cannot be read.
Result<std::optional<OwnerRecord>> read_owner_record(const std::filesystem::path& file);

// The live claims of an election (claims of dead processes are deleted on the way), leaving out
// the claim directory named `own`; anything irregular answers "installation_busy".
Result<std::vector<ClaimRecord>> list_recovery_claims(const std::filesystem::path& recovery, std::string_view own);

// Claims in election order: ticket, then pid, then token bytes.
bool claim_before(const ClaimRecord& a, const ClaimRecord& b);

// Moves a stale lock directory aside and deletes it; "installation_busy" unless it is stale.
Result<void> recover_stale_lock(const std::filesystem::path& lock_dir);

}  // namespace uvo
