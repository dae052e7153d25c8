/*
 * Checks the listening loop from its start to its restarts, and the lines it makes from
 * advertisements. The first test calls start_bluetooth directly with a counter as supervisor; the
 * others run the loop against a fake central in virtual time. A pass reports that it is starting
 * to listen, then either active or unavailable with a reason, and a failed or ended pass is
 * followed by another 4 s later. Tests therefore find statuses by position and compare exact
 * times.
 */
#include "bluetooth/listener.hh"

#include "capture_fixture.hh"

namespace uvo::bluetooth::testing {
namespace {

const std::string scale_address = "A4:C1:38:12:AB:34";

// The first call runs the supervisor and stores the starting status without emitting it. A later
// call does not run the supervisor but emits the current status, which lets a caller that comes
// late learn it.
TEST(StartBluetooth, FirstCallStartsSilentlyAndLaterCallsRepeatTheStatus) {
  RealRuntime rt;
  RecordingApp app(rt);
  BluetoothStatus status;
  int supervisors = 0;
  start_bluetooth(status, app, [&] { ++supervisors; });
  EXPECT_EQ(supervisors, 1);
  EXPECT_EQ(status.current(), std::string(status_starting));
  {
    std::lock_guard lock(rt.mutex());
    EXPECT_TRUE(app.emitted.empty());
  }
  start_bluetooth(status, app, [&] { ++supervisors; });
  set_bluetooth_status(status, app, status_active);
  start_bluetooth(status, app, [&] { ++supervisors; });
  EXPECT_EQ(supervisors, 1);
  std::lock_guard lock(rt.mutex());
  // Three emissions: the second call repeats the starting status, set_bluetooth_status emits
  // active, and the third call repeats active.
  EXPECT_EQ(app.payloads_locked("ble-status"),
            (std::vector<std::string>{"uvo-i18n:bluetoothStarting", std::string(status_active), std::string(status_active)}));
}

TEST_F(CaptureTest, WithoutAdapterEveryPassFailsWithNoAdapterEvery4s) {
  start();
  ASSERT_TRUE(wait_for([&] { return statuses().size() >= 6; }));
  std::lock_guard lock(rt.mutex());
  const std::string none = unavailable("uvo-i18n:bluetoothNoAdapter");
  // Spells the text out once, so that the unavailable helper used for the expected values is
  // itself checked.
  EXPECT_EQ(none, "uvo-i18n:bluetoothUnavailable · uvo-i18n:bluetoothNoAdapter");
  const std::vector<std::string> pass = {std::string(status_starting_listening), none};
  std::vector<Duration> times;
  for (const auto& e : app.emitted) times.push_back(e.at - t0);
  ASSERT_GE(app.emitted.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(app.emitted[i].event, "ble-status");
    EXPECT_EQ(app.emitted[i].payload, pass[i % 2]);
    // Integer division pairs the statuses by pass: 0 and 1 at 0 s, 2 and 3 at 4 s, 4 and 5 at 8 s.
    EXPECT_EQ(times[i], std::chrono::seconds(4 * (i / 2))) << i;
  }
}

TEST_F(CaptureTest, SwitchedOffAdaptersCountAsNoneAndTheFirstPoweredOneIsUsed) {
  add_adapter(AdapterState::powered_off);
  add_adapter(AdapterState::powered_off);
  add_adapter(AdapterState::unknown);
  start();
  ASSERT_TRUE(wait_for([&] { return statuses().size() == 2; }));
  EXPECT_EQ(statuses_now().back(), unavailable(no_adapter_text));
  sleep(1s);
  {
    std::lock_guard lock(rt.mutex());
    // Switched on at 1 s, between two passes. The pass at 4 s asks adapter 0, then takes adapter 1
    // and goes no further, so adapter 2 keeps its single query.
    central.adapters_state[1].state = AdapterState::powered_on;
  }
  ASSERT_TRUE(wait_for([&] { return statuses().back() == status_active; }));
  EXPECT_EQ(elapsed(), 4s);
  std::lock_guard lock(rt.mutex());
  EXPECT_FALSE(central.adapters_state[0].stream.has_value());
  EXPECT_TRUE(central.adapters_state[1].stream.has_value());
  EXPECT_EQ(central.adapters_state[1].scans_started, 1);
  EXPECT_EQ(central.adapters_state[2].state_queries.size(), 1u);  // only by the first pass
}

TEST_F(CaptureTest, AStateChangedEventOtherThanPoweredOnEndsTheSession) {
  start_listening();
  sleep(1s);
  central.push(AdapterStateChanged{AdapterState::powered_on});  // ignored
  // The event alone ends the session; the state stored in the fake adapter is left as it was.
  central.push(AdapterStateChanged{AdapterState::powered_off});
  ASSERT_TRUE(wait_for([&] { return statuses().size() == 3; }));
  EXPECT_EQ(statuses_now()[2], unavailable("uvo-i18n:diagnostic.bluetoothAdapterIsNoLongerAvailable"));
  EXPECT_EQ(elapsed(), 1s);
  ASSERT_TRUE(wait_for([&] { return statuses().size() >= 4; }));
  EXPECT_EQ(statuses_now()[3], status_starting_listening);
  // The session ended at 1 s and the next pass comes 4 s after that end.
  EXPECT_EQ(elapsed(), 5s);
  std::lock_guard lock(rt.mutex());
  // The ended session stopped its scan once, and the new pass has not stopped one.
  EXPECT_EQ(central.adapters_state[0].scans_stopped, 1);
}

TEST_F(CaptureTest, TheIdleCheckRuns4sAfterTheLastEventAndFindsTheAdapterGone) {
  start_listening();
  const PeripheralId nobody = central.add("00:00:00:00:00:01", {});
  sleep(3s);
  central.push(PeripheralDiscovered{nobody});  // restarts the 4 s
  sleep(9s);
  {
    std::lock_guard lock(rt.mutex());
    // Set at 3 s + 9 s = 12 s with no event pushed, so just the idle check at 15 s can find it.
    central.adapters_state[0].state = AdapterState::powered_off;
  }
  ASSERT_TRUE(wait_for([&] { return statuses().size() == 3; }));
  EXPECT_EQ(statuses_now()[2], unavailable("uvo-i18n:diagnostic.bluetoothAdapterIsNoLongerAvailable"));
  std::lock_guard lock(rt.mutex());
  std::vector<Duration> checks;
  for (Instant at : central.adapters_state[0].state_queries) checks.push_back(at - t0);
  // The event at 3 s moves the first idle check from 4 s to 7 s. The restarted pass is not in the
  // list, because the clock stands still while this thread works.
  EXPECT_EQ(checks, (std::vector<Duration>{0s, 7s, 11s, 15s}));  // the choice of adapter, then idle checks
}

TEST_F(CaptureTest, TheEndOfTheEventStreamIsReported) {
  start_listening();
  central.end_stream();
  ASSERT_TRUE(wait_for([&] { return statuses().size() >= 4; }));
  const auto s = statuses_now();
  // Positions 0 and 1 are the starting and active statuses of the first pass.
  EXPECT_EQ(s[2], unavailable("uvo-i18n:diagnostic.bluetoothStreamWasInterrupted"));
  EXPECT_EQ(s[3], status_starting_listening);
  EXPECT_EQ(elapsed(), 4s);
}

TEST_F(CaptureTest, LibraryFailuresEndTheSessionWithTheLibrarysText) {
  add_adapter();
  {
    std::lock_guard lock(rt.mutex());
    central.listing_error = "no radio service";
  }
  start();
  ASSERT_TRUE(wait_for([&] { return statuses().size() == 2; }));
  EXPECT_EQ(statuses_now()[1], unavailable("no radio service"));

  // Pointers to members let one loop set a different error field of the fake adapter in each
  // round.
  const std::pair<std::optional<std::string> FakeAdapterState::*, const char*> steps[] = {
      {&FakeAdapterState::state_error, "state unreadable"},
      {&FakeAdapterState::events_error, "cannot subscribe"},
      {&FakeAdapterState::scan_error, "scan refused"},
  };
  std::size_t seen = 2;
  for (const auto& [field, text] : steps) {
    {
      std::lock_guard lock(rt.mutex());
      central.listing_error.reset();
      // Puts the adapter back to its defaults, so that the error set next is the only one in
      // force. Without this the previous round's error would remain.
      central.adapters_state[0] = {};
      central.adapters_state[0].*field = text;
    }
    // A failing pass adds two statuses, the starting one and the failure, so the totals waited for
    // are 4, 6 and 8.
    seen += 2;
    ASSERT_TRUE(wait_for([&] { return statuses().size() == seen; }));
    EXPECT_EQ(statuses_now().back(), unavailable(text));
  }
}

TEST_F(CaptureTest, AFaultInASessionIsReportedAndListeningRestartsAfter4s) {
  add_adapter();
  {
    std::lock_guard lock(rt.mutex());
    // One fault, in the first pass only. Unlike listing_error, which is reported in its own words,
    // a fault gets the general text for an interrupted stream.
    central.listing_faults = 1;
  }
  start();
  ASSERT_TRUE(wait_for([&] { return statuses().size() >= 4; }));
  const auto s = statuses_now();
  EXPECT_EQ(s[1], unavailable("uvo-i18n:diagnostic.bluetoothStreamWasInterrupted"));
  EXPECT_EQ(s[2], status_starting_listening);
  EXPECT_EQ(s[3], status_active);
  EXPECT_EQ(elapsed(), 4s);
}

TEST_F(CaptureTest, ASecondStartBluetoothRepeatsTheStatusAndStartsNothing) {
  add_adapter();
  start();
  ASSERT_TRUE(wait_for([&] { return statuses().size() == 2; }));
  EXPECT_EQ(statuses_now(), (std::vector<std::string>{std::string(status_starting_listening), std::string(status_active)}));
  start();
  // The repeated status is already there when start returns, with no wait between.
  EXPECT_EQ(statuses_now().size(), 3u);
  EXPECT_EQ(statuses_now().back(), status_active);
  sleep(30s);
  std::lock_guard lock(rt.mutex());
  // A second loop, or a restart of the first, would have listed the adapters again within the 30
  // s.
  EXPECT_EQ(central.listings, 1);
  EXPECT_EQ(statuses().size(), 3u);
}

TEST_F(CaptureTest, AdvertisementsBecomeLinesWithMetaOnlyBeforeBodyCompositionData) {
  start_listening();
  PeripheralProperties p;
  p.local_name = "MIBFS";
  p.rssi = -71;
  // Known to the library before any event. The META line below lists both identifiers in ascending
  // order, 0157 then 1234, although the event behind it carries no manufacturer data.
  p.manufacturer_data = {{0x1234, {0x01}}, {0x0157, {0x02, 0x03}}};
  const PeripheralId id = central.add(scale_address, p);
  const Uuid fe95 = *Uuid::parse("fe95");

  // META carries every identifier the library knows, not those of the event.
  central.push(ServiceDataAdvertised{id, {{body_composition_service, bytes_of("0222E8070511071E00F401A438")},
                                          {fe95, bytes_of("3120")}}});
  central.push(ServiceDataAdvertised{id, {{fe95, bytes_of("31")}}});
  central.push(ManufacturerDataAdvertised{id, {{0x0157, bytes_of("0A0B")}}});
  central.push(ServicesAdvertised{id, {body_composition_service, fe95}});
  // This peripheral was never added to the central, and its event leaves no line.
  central.push(ServiceDataAdvertised{{"ghost", "11:22:33:44:55:66"}, {{body_composition_service, bytes_of("0102")}}});
  ASSERT_TRUE(wait_for([&] { return frames().size() >= 7; }));
  // Lets an unexpected eighth line arrive before the exact comparison.
  sleep(1s);
  EXPECT_EQ(frames_now(), (std::vector<std::string>{
                              "META A4C13812AB34 TUlCRlM= 0157,1234",
                              "A4C13812AB34 -71 181B 0222E8070511071E00F401A438 Advertisement TUlCRlM=",
                              "PAYLOAD A4C13812AB34 -71 Service fe95 2 3120 TUlCRlM=",
                              "PAYLOAD A4C13812AB34 -71 Service fe95 1 31 TUlCRlM=",
                              "PAYLOAD A4C13812AB34 -71 Manufacturer 0157 2 0A0B TUlCRlM=",
                              "PAYLOAD A4C13812AB34 -71 Announcement 181b 0  TUlCRlM=",
                              "PAYLOAD A4C13812AB34 -71 Announcement fe95 0  TUlCRlM=",
                          }));
}

TEST_F(CaptureTest, AdvertisementsAskTheLibraryNothingAndAHungLookupDelaysOnlyItsOwnEvent) {
  start_listening();
  PeripheralProperties p;
  p.local_name = "MIBFS";
  p.rssi = -71;
  const PeripheralId stuck = add_weight_scale("00:00:00:00:00:01");
  const PeripheralId unknown = central.add("00:00:00:00:00:02", p);
  const PeripheralId fine = central.add("00:00:00:00:00:03", p);
  {
    std::lock_guard lock(rt.mutex());
    // Affects lookups only: an event from this peripheral still carries its properties, so its
    // manufacturer line comes out at once.
    peripheral_locked(stuck.address).lookup_hangs = true;
    // With no properties the line is still written, with a dash for the signal strength and an
    // empty name.
    peripheral_locked(unknown.address).has_properties = false;
  }
  // The lines come from the properties the events carry, even for a peripheral whose lookup hangs.
  central.push(ManufacturerDataAdvertised{stuck, {{0x0157, {0x01}}}});
  central.push(ManufacturerDataAdvertised{unknown, {{0x0157, {0x02}}}});
  ASSERT_TRUE(wait_for([&] { return frames().size() == 2; }));
  EXPECT_EQ(elapsed(), 0s);
  // The scale's session waits for that lookup: the next event waits the 4 s it is given.
  central.push(PeripheralDiscovered{stuck});
  central.push(ManufacturerDataAdvertised{fine, {{0x0157, {0x03}}}});
  ASSERT_TRUE(wait_for([&] { return frames().size() == 3; }));
  // The third line was held up for the whole 4 s that the scale's lookup may take, since events
  // are handled one after another.
  EXPECT_EQ(elapsed(), 4s);
  EXPECT_EQ(frames_now(), (std::vector<std::string>{"PAYLOAD 000000000001 -58 Manufacturer 0157 1 01 U2NhbGU=",
                                                    "PAYLOAD 000000000002 - Manufacturer 0157 1 02 ",
                                                    "PAYLOAD 000000000003 -71 Manufacturer 0157 1 03 TUlCRlM="}));
  // The adapter check goes on: 4 s after the last event was handled.
  ASSERT_TRUE(wait_for([&] {
    const auto& q = central.adapters_state[0].state_queries;
    return q.size() == 2;
  }));
  // The first query chose the adapter at 0 s. The last event was handled at 4 s, so the idle check
  // falls at 8 s.
  EXPECT_EQ(elapsed(), 8s);
  EXPECT_EQ(statuses_now().back(), status_active);
  std::lock_guard lock(rt.mutex());
  // The lookup never answered, so the session did not get as far as connecting.
  EXPECT_TRUE(peripheral_locked(stuck.address).connects.empty());
}

}  // namespace
}  // namespace uvo::bluetooth::testing
