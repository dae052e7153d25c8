/*
 * Keeps the last status text and uses its absence to tell the first start from later ones.
 */
#include "bluetooth/status.hh"

#include "platform/app.hh"

namespace uvo::bluetooth {

std::optional<std::string> BluetoothStatus::current() const {
  std::lock_guard lock(mutex_);
  return text_;
}

void set_bluetooth_status(BluetoothStatus& status, AppHandle& app, std::string_view text) {
  std::lock_guard lock(status.mutex_);
  status.text_ = std::string(text);
  app.emit(status_event, std::string(text));
}

void start_bluetooth(BluetoothStatus& status, AppHandle& app, const std::function<void()>& start_supervisor) {
  std::unique_lock lock(status.mutex_);
  if (!status.text_) {
    status.text_ = std::string(status_starting);
    // Released first because set_bluetooth_status takes the same mutex. The text is already
    // stored, so a concurrent call takes the repeat path.
    lock.unlock();
    start_supervisor();
    return;
  }
  app.emit(status_event, *status.text_);
}

}  // namespace uvo::bluetooth
