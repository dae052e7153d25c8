/*
 * Runs GATT sessions against a fake central in virtual time and checks the lines, errors and
 * connection counts they leave. A test adds a peripheral, sets its behaviour, pushes an event that
 * may open a session, then waits for the outcome and compares it. Since the clock moves only while
 * the test thread waits, elapsed times are compared exactly. The peripheral records, frames and
 * error lines are shared with the session threads, so they are read under rt.mutex() or inside a
 * wait_for predicate.
 */
#include "bluetooth/gatt.hh"

#include "capture_fixture.hh"

namespace uvo::bluetooth::testing {
namespace {

const std::string scale = "C0:11:22:33:44:55";
// The line expected for one ten-byte weight notification: the address without its colons, the
// signal strength, the service, the bytes as sent, the word Gatt for the route, and the encoded
// name.
const std::string weight_line = "C01122334455 -58 181D 02A438E8070511071E00 Gatt U2NhbGU=";

// The helpers read the fake peripheral's records through peripheral_locked and take no lock
// themselves. Call them with rt.mutex() held or from a wait_for predicate; a bare call would race
// with the session thread.
class GattTest : public CaptureTest {
 protected:
  int connects(const std::string& address) { return static_cast<int>(peripheral_locked(address).connects.size()); }
  int disconnects(const std::string& address) { return static_cast<int>(peripheral_locked(address).disconnects.size()); }
  bool subscribed(const std::string& address) { return peripheral_locked(address).subscriptions > 0; }
};

TEST_F(GattTest, AWeightScaleSessionForwardsEachMeasurementAsAGattLine) {
  start_listening();
  const PeripheralId id = add_weight_scale(scale);
  central.push(PeripheralDiscovered{id});
  ASSERT_TRUE(wait_for([&] { return subscribed(scale); }));
  // Subscribing alone yields just the META line; a weight line needs a notification.
  EXPECT_EQ(frames_now(), (std::vector<std::string>{"META C01122334455 U2NhbGU= "}));

  central.notify(scale, {weight_measurement_characteristic, bytes_of("02A438E8070511071E00")});
  central.notify(scale, {Uuid::from_short(0x2A9E), bytes_of("0102030405")});  // another characteristic
  // Sixteen bytes instead of ten. The longer value is still forwarded, but as a PAYLOAD line with
  // its length, not as a weight line.
  central.notify(scale, {weight_measurement_characteristic, bytes_of("02A438E8070511071E000102030405FF")});
  ASSERT_TRUE(wait_for([&] { return frames().size() == 3; }));
  // Gives a stray line for the other characteristic time to show up, and puts the last
  // notification 1 s before the quiet period measured below.
  sleep(1s);
  EXPECT_EQ(frames_now(), (std::vector<std::string>{
                              "META C01122334455 U2NhbGU= ",
                              weight_line,
                              "PAYLOAD C01122334455 -58 Service 181D 16 02A438E8070511071E000102030405FF U2NhbGU=",
                          }));

  // Connected but silent: checked every 4 s; once the scale has gone, the session ends quietly.
  const Instant quiet = rt.now();
  // Ends between two checks: those at 3 s and 7 s have run, and the next is due at 11 s.
  sleep(9s);
  {
    std::lock_guard lock(rt.mutex());
    std::vector<Duration> checks;
    for (Instant at : peripheral_locked(scale).connection_checks) checks.push_back(at - quiet);
    EXPECT_EQ(checks, (std::vector<Duration>{3s, 7s}));  // 4 s after the last notification at -1 s
    peripheral_locked(scale).connected = false;
  }
  ASSERT_TRUE(wait_for([&] { return disconnects(scale) == 1; }));
  // The connection was cleared at 9 s, but the session notices at its next check, 7 s + 4 s = 11
  // s.
  EXPECT_EQ(rt.now() - quiet, 11s);
  EXPECT_TRUE(error_lines_now().empty());
}

TEST_F(GattTest, NineWeightScalesGetEightSessions) {
  start_listening();
  std::vector<std::string> addresses;
  for (int i = 1; i <= 9; ++i) {
    addresses.push_back("C0:00:00:00:00:0" + std::to_string(i));
    add_weight_scale(addresses.back());
    std::lock_guard lock(rt.mutex());
    // A connect that never finishes keeps its session, and so its slot, until the 15 s deadline.
    peripheral_locked(addresses.back()).connect = Connect::hangs;
  }
  for (const auto& a : addresses) central.push(PeripheralDiscovered{{a, a}});
  sleep(1s);
  {
    std::lock_guard lock(rt.mutex());
    for (int i = 0; i < 8; ++i) EXPECT_EQ(connects(addresses[i]), 1) << addresses[i];
    EXPECT_EQ(connects(addresses[8]), 0);
  }
  // The ninth is ignored until an entry is pruned, once the sessions have run out of time at 15 s.
  central.push(PeripheralUpdated{{addresses[8], addresses[8]}});
  sleep(13s);
  // Now at 1 s + 13 s = 14 s, so the eight sessions still hold their slots and this event is
  // ignored too.
  central.push(PeripheralUpdated{{addresses[8], addresses[8]}});
  // Goes on to 16 s, past the deadline. All eight sessions have failed by then, yet the ninth
  // scale stays unconnected, because ignored events are not kept for later.
  sleep(2s);
  {
    std::lock_guard lock(rt.mutex());
    EXPECT_EQ(connects(addresses[8]), 0);
    EXPECT_EQ(error_lines.size(), 8u);
  }
  central.push(PeripheralUpdated{{addresses[8], addresses[8]}});
  ASSERT_TRUE(wait_for([&] { return connects(addresses[8]) == 1; }));
  EXPECT_EQ(elapsed(), 16s);
}

TEST_F(GattTest, AHangingConnectEndsAfter15sWithOneErrorLine) {
  start_listening();
  const PeripheralId id = add_weight_scale(scale);
  {
    std::lock_guard lock(rt.mutex());
    peripheral_locked(scale).connect = Connect::hangs;
  }
  central.push(PeripheralDiscovered{id});
  ASSERT_TRUE(wait_for([&] { return !error_lines.empty(); }));
  EXPECT_EQ(elapsed(), 15s);
  EXPECT_EQ(error_lines_now(), (std::vector<std::string>{"Bluetooth Weight Scale : deadline has elapsed"}));
  // The disconnect comes at the same 15 s as the error, although the connect never completed.
  ASSERT_TRUE(wait_for([&] { return disconnects(scale) == 1; }));  // still tried
  EXPECT_EQ(elapsed(), 15s);
  // No new attempt until the scale's next event.
  sleep(20s);
  {
    std::lock_guard lock(rt.mutex());
    EXPECT_EQ(connects(scale), 1);
    peripheral_locked(scale).connect = Connect::succeeds;
  }
  central.push(PeripheralUpdated{id});
  ASSERT_TRUE(wait_for([&] { return subscribed(scale); }));
  // Still the one line from the first attempt: the second session adds none.
  EXPECT_EQ(error_lines_now().size(), 1u);
}

// The scale is offered by discovery, by announced service and by service data. It lists the weight
// scale service, which would normally open a session, but the body composition service beside it
// rules that out.
TEST_F(GattTest, AScaleWithBodyCompositionDataIsNeverConnected) {
  start_listening();
  PeripheralProperties p;
  p.local_name = "MIBFS";
  p.rssi = -71;
  p.services = {weight_scale_service, body_composition_service};
  p.service_data = {{body_composition_service, bytes_of("0222E8070511071E00F401A438")}};
  const PeripheralId id = central.add(scale, p);
  central.push(PeripheralDiscovered{id});
  central.push(ServicesAdvertised{id, {weight_scale_service}});
  central.push(ServiceDataAdvertised{id, p.service_data});
  ASSERT_TRUE(wait_for([&] { return frames().size() == 3; }));
  // Longer than the 15 s a session may take, so a late connect would be counted.
  sleep(20s);
  std::lock_guard lock(rt.mutex());
  EXPECT_EQ(connects(scale), 0);
  EXPECT_EQ(frames(), (std::vector<std::string>{
                          "PAYLOAD C01122334455 -71 Announcement 181d 0  TUlCRlM=",
                          "META C01122334455 TUlCRlM= ",
                          "C01122334455 -71 181B 0222E8070511071E00F401A438 Advertisement TUlCRlM=",
                      }));
}

TEST_F(GattTest, OnlyANotifyingWeightMeasurementOfTheWeightScaleServiceIsUsed) {
  start_listening();
  const Uuid wm = weight_measurement_characteristic;
  const struct {
    std::vector<Characteristic> list;
    // Whether a session should subscribe, given this list. In the last case an unusable entry with
    // the same UUID comes first, so the search has to go on past it to the second.
    bool used;
  } cases[] = {
      {{{"a", wm, body_composition_service, notify_property}}, false},
      {{{"a", wm, weight_scale_service, 0x02}}, false},  // read only
      {{{"a", Uuid::from_short(0x2A9E), weight_scale_service, notify_property}}, false},
      {{{"a", wm, weight_scale_service, indicate_property}}, true},
      {{{"a", wm, weight_scale_service, 0x02}, {"b", wm, weight_scale_service, notify_property}}, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new address for each case, so that no earlier session or slot affects the result.
    const std::string address = "C0:00:00:00:00:0" + std::to_string(++n);
    const PeripheralId id = add_weight_scale(address);
    {
      std::lock_guard lock(rt.mutex());
      peripheral_locked(address).characteristics = c.list;
    }
    central.push(PeripheralDiscovered{id});
    // Ends on either outcome. The count works because each case leaves exactly one entry in
    // error_lines: the fourth case starts with three, subscribes, and adds an empty one, so the
    // fifth waits for a subscription or a fifth entry.
    ASSERT_TRUE(wait_for([&] { return subscribed(address) || error_lines.size() == static_cast<std::size_t>(n); }));
    std::lock_guard lock(rt.mutex());
    EXPECT_EQ(subscribed(address), c.used) << n;
    if (!c.used)
      EXPECT_EQ(error_lines.back().second, "Bluetooth Weight Scale : uvo-i18n:diagnostic.missingWeighInCharacteristic");
    else
      error_lines.emplace_back(rt.now(), "");  // keeps the count in step with the cases
  }
}

TEST_F(GattTest, AnAbortedSessionStillDisconnects) {
  start_listening();
  const PeripheralId id = add_weight_scale(scale);
  central.push(PeripheralDiscovered{id});
  ASSERT_TRUE(wait_for([&] { return subscribed(scale); }));
  sleep(2s);
  central.end_stream();
  const std::string ended = unavailable("uvo-i18n:diagnostic.bluetoothStreamWasInterrupted");
  // The end of the stream is told through the status alone; the aborted session disconnects at the
  // same instant and writes no error line.
  ASSERT_TRUE(wait_for([&] { return disconnects(scale) == 1 && statuses().back() == ended; }));
  EXPECT_EQ(elapsed(), 2s);
  EXPECT_TRUE(error_lines_now().empty());
}

TEST_F(GattTest, AnAnnouncedWeightScaleIsHandledAfterAFailedLookupOnItsNextEvent) {
  start_listening();
  const PeripheralId id = add_weight_scale(scale, std::nullopt);
  {
    std::lock_guard lock(rt.mutex());
    // Just the first lookup fails. The first event therefore opens no session, and the second one,
    // 1 s later, does.
    peripheral_locked(scale).failing_lookups = 1;
  }
  central.push(ServicesAdvertised{id, {weight_scale_service}});
  sleep(1s);
  central.push(ServicesAdvertised{id, {weight_scale_service}});
  ASSERT_TRUE(wait_for([&] { return subscribed(scale); }));
  // No META without a name or an identifier.
  const std::string announced = "PAYLOAD C01122334455 -58 Announcement 181d 0  ";
  // The announcement is written for both events, as the failed lookup holds back the session and
  // not the line. Empty data and an empty name leave the two spaces at the end.
  EXPECT_EQ(frames_now(), (std::vector<std::string>{announced, announced}));
  central.notify(scale, {weight_measurement_characteristic, bytes_of("02A438E8070511071E00")});
  ASSERT_TRUE(wait_for([&] { return frames().size() == 3; }));
  EXPECT_EQ(frames_now()[2], "C01122334455 -58 181D 02A438E8070511071E00 Gatt ");
  std::lock_guard lock(rt.mutex());
  EXPECT_EQ(connects(scale), 1);
}

// A slot is freed when its session has finished and at least 4 s have passed since it started.
// Here the session starts at 0 s and ends at 1 s, so events at 1 s and 3 s are ignored and the one
// at 4 s connects.
TEST_F(GattTest, AScaleIsConnectedAgainOnlyAfterItsSlotIsFree) {
  start_listening();
  const PeripheralId id = add_weight_scale(scale);
  central.push(PeripheralDiscovered{id});
  ASSERT_TRUE(wait_for([&] { return subscribed(scale); }));
  central.push(PeripheralUpdated{id});  // running: no second session
  sleep(1s);
  {
    std::lock_guard lock(rt.mutex());
    EXPECT_EQ(connects(scale), 1);
  }
  // Ends the session from the scale's side at 1 s, without an error line.
  central.notifications_end(scale);
  ASSERT_TRUE(wait_for([&] { return disconnects(scale) == 1; }));
  central.push(PeripheralUpdated{id});  // finished, but started less than 4 s ago
  sleep(2s);
  central.push(PeripheralUpdated{id});
  sleep(1s);
  {
    std::lock_guard lock(rt.mutex());
    EXPECT_EQ(connects(scale), 1);
  }
  central.push(PeripheralUpdated{id});  // 4 s after the start: the slot is free
  ASSERT_TRUE(wait_for([&] { return connects(scale) == 2; }));
  EXPECT_EQ(elapsed(), 4s);
  EXPECT_TRUE(error_lines_now().empty());
}

}  // namespace
}  // namespace uvo::bluetooth::testing
