#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/json.hh"
#include "common/result.hh"
#include "platform/app.hh"
#include "platform/window.hh"

// The main window reopens where the user left it. The placement is the entry `window` of the
// installation record: {position: {x, y} | null, size: {width, height} | null, maximized,
// minimized}, the outer position and the inner size in physical pixels. At start-up the saved
// placement is applied to the hidden window, which is then shown; afterwards every move, resize
// and focus change schedules a save 150 ms later (at most one more queued meanwhile), and a close
// request saves at once. A save reads the window on the main thread and writes only what changed.
namespace uvo {

struct Preferences {
  std::optional<PhysicalPosition> position;
  std::optional<PhysicalSize> size;
  bool maximized = false;
  bool minimized = false;
  bool operator==(const Preferences&) const = default;
};

// The object form, or the array [position, size, maximized, minimized]; none when unreadable
// (a missing flag, a value of the wrong kind or out of range).
std::optional<Preferences> preferences_from_json(const Json& value);
Json preferences_to_json(const Preferences& preferences);

// Whether a stored position may be applied: some monitor overlaps the window's width (0 when no
// size is stored) by at least 64 pixels and holds its top edge.
bool position_on_a_monitor(PhysicalPosition position, std::optional<PhysicalSize> size,
                           const std::vector<MonitorArea>& monitors);

// The `window` entry of the installation record (null when absent), under the data-folder guard.
Result<Json> load_window_entry(const std::filesystem::path& root);
Result<void> store_window_entry(const std::filesystem::path& root, const Json& value);

// Refreshes the record from the live window, leaving what it cannot observe: a minimized window
// keeps the placement it returns to, a maximized one its normal size and position.
Result<void> read_window_state(Preferences& preferences, MainWindow& window);

// The data folder (resolved once) and the last placement written there.
class WindowPreferencesSaver {
 public:
  WindowPreferencesSaver(std::filesystem::path root, Preferences saved) : root_(std::move(root)), saved_(saved) {}

 private:
  friend void save_window_preferences(const std::shared_ptr<WindowPreferencesSaver>& saver, MainWindow& window);
  std::filesystem::path root_;
  std::mutex mutex_;
  bool poisoned_ = false;  // a fault during a save: later saves do nothing
  Preferences saved_;
};

// Reads the live placement on the main thread and, when it differs from the last one written,
// writes it on the data-folder worker, after the dataset commands before it: a long command must
// not hold the window while it waits for the data folder. A failed write is reported on standard
// error and tried again at the next save.
void save_window_preferences(const std::shared_ptr<WindowPreferencesSaver>& saver, MainWindow& window);

// The setup step's restore: applies the saved placement to the main window, shows it and starts
// the saver. Failures that still let the window open are written to standard error.
Result<void> restore_window_preferences(AppHandle& app);

}  // namespace uvo
