#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hh"
#include "crash_reports/records.hh"

namespace uvo::crash_reports {

inline constexpr std::size_t max_reports = 16;
inline constexpr std::uint64_t max_age_seconds = 604'800;
inline constexpr std::size_t list_file_limit = 32'768;
inline constexpr std::size_t context_file_limit = 1'024;
inline constexpr std::size_t max_acknowledged_ids = 16;
inline constexpr std::string_view list_file_name = "crash-reports-v1.json";
inline constexpr std::string_view context_file_name = "crash-reports-v1.context.json";
inline constexpr std::string_view temp_file_name = "crash-reports-v1.tmp";

// The last known opt-out flag and account, kept so a failure early in the next run is judged
// and linked by them.
struct CrashReportContext {
  bool enabled = true;
  std::optional<std::string> account_id;
};

Result<CrashReportContext> context_from_json(std::string_view bytes);
std::string context_to_json(const CrashReportContext& context);

// Whole seconds since 1970 on the system clock; 0 before that.
std::uint64_t now_seconds() noexcept;

// Drops reports dated in the future or seven days old or more, then keeps the last 16.
void prune_crash_reports(std::vector<Envelope>& list, std::uint64_t now);
// Drops the reports whose id is one of ids (same bytes).
void remove_acknowledged(std::vector<Envelope>& list, const std::vector<std::string>& ids);

// The process's crash reports, mirrored to a file once init() has found its folder. One lock
// guards everything: the store's own operations wait for it, the failure hook only tries it.
class CrashReportStore {
 public:
  constexpr CrashReportStore() = default;
  CrashReportStore(const CrashReportStore&) = delete;
  CrashReportStore& operator=(const CrashReportStore&) = delete;

  // Connects the store to its files in folder (none: memory only). Never fails.
  void init(const std::optional<std::filesystem::path>& folder);
  // Prunes, saves and answers a copy of the list; empty when the lock is poisoned.
  std::vector<Envelope> pending();
  void acknowledge(const std::vector<std::string>& ids);
  void configure(bool allowed, const std::optional<std::string>& account_id);

  // The failure hook's side: one try at the lock, never a wait. record_panic may allocate;
  // record_panic_in_signal uses only async-signal-safe calls and records no frame.
  void record_panic(std::vector<Frame> frames) noexcept;
  void record_panic_in_signal() noexcept;

  // Holds the lock, waiting for it; a holder that leaves while an exception unwinds it poisons
  // the lock for good, since the store may be half-changed.
  class Hold {
   public:
    explicit Hold(CrashReportStore& store);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    bool poisoned() const;

   private:
    CrashReportStore& store_;
    int unwinding_at_entry_;
  };
  Hold hold() { return Hold(*this); }

 private:
  struct ViewEntry {
    std::size_t begin = 0;
    std::size_t size = 0;
    std::uint64_t created_at = 0;
  };
  static constexpr std::size_t spill_slots = 4;
  static constexpr std::size_t spill_bytes = 640;
  struct Spill {
    std::array<char, spill_bytes> text{};
    std::size_t size = 0;
    std::uint64_t created_at = 0;
  };

  bool try_lock() noexcept;
  void unlock() noexcept;
  void fold_spill();
  void rebuild_view();
  Result<void> save();
  void write_context();

  std::atomic<bool> held_{false};
  std::atomic<bool> poisoned_{false};

  // Guarded by the lock.
  std::vector<Envelope> list_;
  bool file_backed_ = false;
  std::string list_path_;
  std::string context_path_;
  std::string temp_path_;
  bool enabled_ = true;
  std::optional<std::string> account_id_;

  // The list as written text, kept beside it so the signal handler can save without allocating;
  // what that handler records waits in the spill until the next operation takes it in.
  std::string view_text_;
  std::array<ViewEntry, max_reports> view_{};
  std::size_t view_count_ = 0;
  std::array<Spill, spill_slots> spill_{};
  std::size_t spill_count_ = 0;
};

// The one store of the process; exists, in its initial state, before anything runs.
CrashReportStore& crash_report_store() noexcept;

// Replaces target with the given chunks: a temporary file, written, flushed to the device and
// renamed over target, so a failure at any step leaves the old content whole. Answers 0 or the
// errno of the failing step. Async-signal-safe.
int write_file_replacing(const char* target, const char* temp, const std::string_view* chunks,
                         std::size_t count) noexcept;

}  // namespace uvo::crash_reports
