/*
 * Connects the Bluetooth supervisor to the application and picks the central it works with. The
 * first start_bluetooth attaches the shell's handle and spawns a task that builds the central and
 * runs the supervisor; later calls only repeat the status. All of them share one Service, whose
 * LinkedApp drops events once detach_application has run.
 */
#include "bluetooth/service.hh"

#include <cstdlib>
#include <iostream>
#include <memory>
#include <shared_mutex>

#include "bluetooth/bluez/bluez_central.hh"
#include "bluetooth/listener.hh"
#include "bluetooth/replay/replay_central.hh"
#include "bluetooth/status.hh"
#include "platform/app.hh"

namespace uvo::bluetooth {
namespace {

// Forwards to the shell's handle until detach_application().
class LinkedApp final : public AppHandle {
 public:
  // The first handle stays; later ones are ignored, and after detach() none is accepted.
  void attach(AppHandle& app) {
    std::unique_lock lock(mutex_);
    if (app_ == nullptr && !detached_) app_ = &app;
  }
  // Senders hold the shared lock during their call, so the exclusive lock waits for them: once
  // this returns, no call is using the old handle.
  void detach() {
    std::unique_lock lock(mutex_);
    app_ = nullptr;
    detached_ = true;
  }
  void emit(std::string_view event, const nlohmann::json& payload) override {
    std::shared_lock lock(mutex_);
    if (app_ != nullptr) app_->emit(event, payload);
  }
  void post_to_main(std::function<void()> fn) override {
    std::shared_lock lock(mutex_);
    if (app_ != nullptr) app_->post_to_main(std::move(fn));
  }
  MainWindow* main_window() override { return nullptr; }

 private:
  std::shared_mutex mutex_;
  AppHandle* app_ = nullptr;
  bool detached_ = false;
};

// An empty UVO_BLE_REPLAY counts as unset.
std::unique_ptr<Central> make_central(Runtime& runtime) {
  const char* replay = std::getenv("UVO_BLE_REPLAY");
  if (replay != nullptr && *replay != '\0')
    return std::make_unique<ReplayCentral>(runtime, load_replay_script(replay));
  return std::make_unique<BluezCentral>(runtime);
}

void write_error_line(const std::string& line) { std::cerr << (line + "\n") << std::flush; }

// Lives as long as the process: the supervisor never ends, so none of this is ever destroyed.
struct Service {
  RealRuntime runtime;
  LinkedApp app;
  BluetoothStatus status;
  // Must stay below runtime and app, which it is built from: members are initialised in order of
  // declaration.
  BleContext context{runtime, app, write_error_line};
  std::unique_ptr<Central> central;
};

Service& service() {
  static Service* s = new Service;
  return *s;
}

}  // namespace

void start_bluetooth(AppHandle& app) {
  Service& s = service();
  s.app.attach(app);
  start_bluetooth(s.status, s.app, [&s] {
    // Capturing s by reference is fine beyond this call, since it refers to the Service on the
    // heap and not to a local.
    s.runtime.spawn("uvo-ble", [&s] {
      s.central = make_central(s.runtime);
      run_bluetooth_supervisor(s.context, s.status, *s.central);
    });
  });
}

void detach_application() { service().app.detach(); }

}  // namespace uvo::bluetooth
