/*
 * Sets up the objects a listener test needs and gives it helpers to script adapters and
 * peripherals, start the supervisor and wait for results. A test adds an adapter, calls start and
 * then waits with wait_for; start_listening does all three. Emitted events and error lines are
 * guarded by the runtime's mutex, so a helper either takes it or expects its caller to hold it.
 */
#pragma once

// A listener under test: the real supervisor, status slot and GATT logic on virtual time against
// the fake central.

#include <gtest/gtest.h>

#include "bluetooth/listener.hh"
#include "bluetooth/status.hh"
#include "fake_central.hh"
#include "virtual_runtime.hh"

namespace uvo::bluetooth::testing {

using namespace std::chrono_literals;

// Reads two hex digits per byte and leaves out an odd last digit: "0A1" gives the single byte
// 0x0A.
inline Bytes bytes_of(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

class CaptureTest : public ::testing::Test {
 protected:
  // Declared first because the members below are built on it and must be destroyed before it.
  VirtualRuntime rt;
  VirtualRuntime::Participant self{rt};
  RecordingApp app{rt};
  FakeCentral central{rt};
  BluetoothStatus status;
  std::vector<std::pair<Instant, std::string>> error_lines;  // guarded by rt.mutex()
  // The callback takes the mutex itself and wakes waiters, so a wait_for on error_lines notices
  // the new line.
  BleContext context{rt, app, [this](const std::string& line) {
                       std::lock_guard lock(rt.mutex());
                       error_lines.emplace_back(rt.now(), line);
                       rt.notify_locked();
                     }};
  Instant t0 = rt.now();
  // Read when the spawned supervisor begins, so a test that wants another central sets this before
  // start().
  Central* listened = &central;  // the central the supervisor uses

  void TearDown() override {
    rt.close();
    self.leave();
    // Joined last, after closing and leaving, because the supervisor uses members of this fixture
    // that are destroyed next.
    rt.join();
  }

  void add_adapter(AdapterState state = AdapterState::powered_on) {
    std::lock_guard lock(rt.mutex());
    central.adapters_state.push_back({});
    central.adapters_state.back().state = state;
  }

  void start() {
    start_bluetooth(status, app, [this] {
      rt.spawn("uvo-ble", [this] { run_bluetooth_supervisor(context, status, *listened); });
    });
  }

  // Waits on virtual time until pred holds (checked under the runtime's mutex).
  bool wait_for(const std::function<bool()>& pred, Duration limit = 120s) {
    // pred runs with this lock held, so it should read through statuses() or frames(), not through
    // the _now variants, which lock again.
    std::unique_lock lock(rt.mutex());
    return rt.wait_until(lock, rt.now() + limit, pred);
  }

  void sleep(Duration d) { rt.sleep_for(d); }
  Duration elapsed() { return rt.now() - t0; }

  // Under the runtime's mutex.
  std::vector<std::string> statuses() const { return app.payloads_locked("ble-status"); }
  std::vector<std::string> frames() const { return app.payloads_locked("ble-frame"); }

  std::vector<std::string> statuses_now() {
    std::lock_guard lock(rt.mutex());
    return statuses();
  }
  std::vector<std::string> frames_now() {
    std::lock_guard lock(rt.mutex());
    return frames();
  }
  std::vector<std::string> error_lines_now() {
    std::lock_guard lock(rt.mutex());
    std::vector<std::string> out;
    for (const auto& [at, line] : error_lines) out.push_back(line);
    return out;
  }

  // Starts with one powered adapter and waits until scanning.
  void start_listening() {
    add_adapter();
    start();
    // A failed ASSERT returns from this helper alone; the calling test carries on.
    ASSERT_TRUE(wait_for([&] { return !statuses().empty() && statuses().back() == status_active; }));
  }

  // A peripheral of the Weight Scale service.
  PeripheralId add_weight_scale(const std::string& address, std::optional<std::string> name = std::string("Scale")) {
    PeripheralProperties p;
    p.local_name = std::move(name);
    p.rssi = -58;
    p.services = {weight_scale_service};
    // add() takes the mutex itself, so the lock for the characteristics comes after it.
    PeripheralId id = central.add(address, p);
    std::lock_guard lock(rt.mutex());
    central.peripherals[address].characteristics = {weight_measurement()};
    return id;
  }

  // The caller holds the runtime's mutex for as long as it uses the reference; an address never
  // added throws.
  FakePeripheralState& peripheral_locked(const std::string& address) { return central.peripherals.at(address); }
};

inline const std::string unavailable(std::string_view why) { return std::string(status_unavailable_prefix) + std::string(why); }

}  // namespace uvo::bluetooth::testing
