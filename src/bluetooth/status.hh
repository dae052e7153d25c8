#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace uvo {
class AppHandle;
}

namespace uvo::bluetooth {

inline constexpr std::string_view status_event = "ble-status";
inline constexpr std::string_view status_starting = "uvo-i18n:bluetoothStarting";
inline constexpr std::string_view status_starting_listening = "uvo-i18n:diagnostic.startingBluetoothListening";
inline constexpr std::string_view status_active = "uvo-i18n:diagnostic.activeBluetoothListening";
inline constexpr std::string_view status_unavailable_prefix = "uvo-i18n:bluetoothUnavailable · ";

// The last status text of the listener, empty before the first start_bluetooth. Texts are
// emitted under its mutex so the page gets them in the order they were set; that is safe
// because AppHandle::emit only posts to the main thread and never waits for it.
class BluetoothStatus {
 public:
  std::optional<std::string> current() const;

 private:
  friend void set_bluetooth_status(BluetoothStatus&, AppHandle&, std::string_view);
  friend void start_bluetooth(BluetoothStatus&, AppHandle&, const std::function<void()>&);
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
};

void set_bluetooth_status(BluetoothStatus& status, AppHandle& app, std::string_view text);

// The command: the first call stores the starting text silently and runs start_supervisor;
// every later call only repeats the current text to the page.
void start_bluetooth(BluetoothStatus& status, AppHandle& app, const std::function<void()>& start_supervisor);

}  // namespace uvo::bluetooth
