/*
 * Feeds hand-written GVariant values to the BlueZ message parsers and checks the plain structures
 * that come back. One object tree goes through parse_managed_objects, and the resulting Objects
 * are then asked for devices, characteristics and adapter states. Signal bodies go through
 * parse_signal, which has to pick the right Signal alternative or refuse. Changed properties are
 * merged into a Props and, together with what is already known of a device, turned into
 * advertisement events.
 */
#include "bluetooth/bluez/bluez_messages.hh"

#include <gtest/gtest.h>

#include "bluetooth/frames.hh"

namespace uvo::bluetooth::bluez {
namespace {

// Uuid::parse answers an optional; these literals are in the accepted four-digit form, so it is
// dereferenced at once. 181d stands for 0000181d-0000-1000-8000-00805f9b34fb, the long form the
// messages below carry.
const Uuid weight_scale = *Uuid::parse("181d");
const Uuid body_composition = *Uuid::parse("181b");
const Uuid weight_measurement = *Uuid::parse("2a9d");

// A message body written in GVariant's text form.
Variant parsed(const char* text) {
  // Set by g_variant_parse when it returns null; the error then belongs to this function, hence
  // the g_error_free below.
  GError* err = nullptr;
  // No expected type is passed, so the text alone fixes the type. An empty container needs an
  // annotation such as @as [], and a number without the int16 keyword would be read as an int32.
  GVariant* v = g_variant_parse(nullptr, text, nullptr, nullptr, &err);
  if (v == nullptr) {
    ADD_FAILURE() << err->message;
    g_error_free(err);
  }
  // ADD_FAILURE does not stop the test, so after a parse error a null value still goes on from
  // here.
  return Variant(v);
}

// What GetManagedObjects answers for one adapter, one scale with its GATT objects, and a
// characteristic of another device.
constexpr const char* managed_objects = R"((@a{oa{sa{sv}}} {
  objectpath '/org/bluez/hci0': {'org.bluez.Adapter1': {'Powered': <true>}},
  objectpath '/org/bluez/hci1': {'org.bluez.Adapter1': {'Powered': <false>}},
  objectpath '/org/bluez/hci2': {'org.bluez.Adapter1': @a{sv} {}},
  objectpath '/org/bluez/hci0/dev_A4': {'org.bluez.Device1': {
    'Address': <'A4:C1:38:12:AB:34'>, 'Name': <'MIBFS'>, 'RSSI': <int16 -71>,
    'ManufacturerData': <@a{qv} {0x0157: <[byte 0x02, 0x03]>, 0x1234: <'not bytes'>}>,
    'ServiceData': <@a{sv} {'0000181b-0000-1000-8000-00805f9b34fb': <[byte 0x01]>, 'nonsense': <[byte 0x02]>}>,
    'UUIDs': <['0000181d-0000-1000-8000-00805f9b34fb', 'nonsense']>}},
  objectpath '/org/bluez/hci0/dev_A4/service0010': {'org.bluez.GattService1': {
    'UUID': <'0000181d-0000-1000-8000-00805f9b34fb'>}},
  objectpath '/org/bluez/hci0/dev_A4/service0010/char0011': {'org.bluez.GattCharacteristic1': {
    'UUID': <'00002a9d-0000-1000-8000-00805f9b34fb'>, 'Service': <objectpath '/org/bluez/hci0/dev_A4/service0010'>,
    'Flags': <['read', 'indicate', 'notify', 'unheard-of']>}},
  objectpath '/org/bluez/hci0/dev_A4/service0010/char0012': {'org.bluez.GattCharacteristic1': {
    'UUID': <'00002a9e-0000-1000-8000-00805f9b34fb'>, 'Service': <objectpath '/org/bluez/hci0/dev_A4/service0099'>}},
  objectpath '/org/bluez/hci0/dev_A40/service0010/char0011': {'org.bluez.GattCharacteristic1': {
    'UUID': <'00002a9d-0000-1000-8000-00805f9b34fb'>, 'Service': <objectpath '/org/bluez/hci0/dev_A4/service0010'>}}
},))";

// This path is also a textual prefix of the dev_A40 path in the tree, so matching on the bare
// string would take in another device's characteristic.
const std::string scale_path = "/org/bluez/hci0/dev_A4";

TEST(BluezMessages, ManagedObjectsGiveDevicesCharacteristicsAndAdapterStates) {
  // The parsed Variant is a temporary that is gone after this statement, while objects is used by
  // all the checks below.
  const Objects objects = parse_managed_objects(parsed(managed_objects).get());
  // Three adapters, one device, one service and three characteristics. Objects with an unknown
  // service stay in the tree; characteristics_of is what leaves them out.
  ASSERT_EQ(objects.size(), 8u);

  EXPECT_EQ(device_id(objects, scale_path), (PeripheralId{scale_path, "A4:C1:38:12:AB:34"}));
  // The path is in the tree but carries Adapter1 and no Device1, so presence alone does not make a
  // device.
  EXPECT_FALSE(device_id(objects, "/org/bluez/hci0").has_value());
  auto p = device_properties(objects, scale_path);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->address, "A4:C1:38:12:AB:34");
  EXPECT_EQ(p->local_name, "MIBFS");
  EXPECT_EQ(p->rssi, std::optional<std::int16_t>(-71));
  // Values that are not byte strings read as empty; keys that are no UUID are dropped.
  EXPECT_EQ(p->manufacturer_data, (std::map<std::uint16_t, Bytes>{{0x0157, {0x02, 0x03}}, {0x1234, {}}}));
  EXPECT_EQ(p->service_data, (std::map<Uuid, Bytes>{{body_composition, {0x01}}}));
  EXPECT_EQ(p->services, std::vector<Uuid>{weight_scale});
  // dev_B7 occurs nowhere in the tree, which gives an empty optional rather than empty properties.
  EXPECT_FALSE(device_properties(objects, "/org/bluez/hci0/dev_B7").has_value());

  // Only the device's own characteristics, and only those whose service is known.
  const auto characteristics = characteristics_of(objects, scale_path);
  // char0012 names service0099, which is not in the tree. The dev_A40 characteristic points at
  // this device's service but lies under another device's path. That leaves char0011, and the
  // ASSERT guards the indexing that follows.
  ASSERT_EQ(characteristics.size(), 1u);
  EXPECT_EQ(characteristics[0].key, scale_path + "/service0010/char0011");
  EXPECT_EQ(characteristics[0].uuid, weight_measurement);
  EXPECT_EQ(characteristics[0].service, weight_scale);
  // The flag 'read' gives 0x02, 'notify' and 'indicate' give their named bits, and the unknown
  // 'unheard-of' adds nothing.
  EXPECT_EQ(characteristics[0].properties, 0x02 | notify_property | indicate_property);

  EXPECT_EQ(adapter_state(objects, "/org/bluez/hci0"), AdapterState::powered_on);
  EXPECT_EQ(adapter_state(objects, "/org/bluez/hci1"), AdapterState::powered_off);
  // hci2 has Adapter1 without Powered, and the scale has no Adapter1 at all. Both read as unknown,
  // not as powered off.
  EXPECT_EQ(adapter_state(objects, "/org/bluez/hci2"), AdapterState::unknown);
  EXPECT_EQ(adapter_state(objects, scale_path), AdapterState::unknown);
}

TEST(BluezMessages, SignalsAreReadOnlyWithTheirOwnParameterTypes) {
  struct Case {
    const char* iface;
    const char* member;
    const char* params;
    std::optional<std::size_t> kind;  // index in Signal, none when refused
  };
  // The refused rows vary the accepted ones: an argument is missing, a plain string stands where
  // an object path belongs, or a fitting body comes under another interface. The last row has a
  // member that matches none of the signals.
  const Case cases[] = {
      {"org.freedesktop.DBus", "NameOwnerChanged", "('org.bluez', '', ':1.7')", 0},
      {"org.freedesktop.DBus", "NameOwnerChanged", "('org.bluez', '')", std::nullopt},
      {"org.freedesktop.DBus.ObjectManager", "InterfacesAdded",
       "(objectpath '/org/bluez/hci0/dev_A4', {'org.bluez.Device1': {'Address': <'A4:C1:38:12:AB:34'>}})", 1},
      {"org.freedesktop.DBus.ObjectManager", "InterfacesAdded", "('/org/bluez/hci0/dev_A4', @a{sa{sv}} {})",
       std::nullopt},
      {"org.freedesktop.DBus.ObjectManager", "InterfacesRemoved",
       "(objectpath '/org/bluez/hci0/dev_A4', ['org.bluez.Device1'])", 2},
      {"org.freedesktop.DBus.Properties", "PropertiesChanged",
       "('org.bluez.Device1', {'RSSI': <int16 -60>}, ['Name'])", 3},
      {"org.bluez.Device1", "PropertiesChanged", "('org.bluez.Device1', {'RSSI': <int16 -60>}, @as [])",
       std::nullopt},
      {"org.freedesktop.DBus.Properties", "PropertiesChanged", "('org.bluez.Device1', {'RSSI': <int16 -60>})",
       std::nullopt},
      {"org.freedesktop.DBus.Properties", "Released", "()", std::nullopt},
  };
  for (const auto& c : cases) {
    auto signal = parse_signal(c.iface, c.member, parsed(c.params).get());
    EXPECT_EQ(signal.has_value(), c.kind.has_value()) << c.member << " " << c.params;
    // Entered only when both optionals hold a value, so a mismatch is reported above and the
    // remaining rows still run.
    if (signal && c.kind) {
      // The index is the alternative's position in Signal, so reordering the alternatives there
      // means renumbering this table.
      EXPECT_EQ(signal->index(), *c.kind) << c.params;
    }
  }
  // Null parameters are refused like a body of the wrong type.
  EXPECT_FALSE(parse_signal("org.freedesktop.DBus", "NameOwnerChanged", nullptr).has_value());

  auto owner = parse_signal("org.freedesktop.DBus", "NameOwnerChanged", parsed("('org.bluez', ':1.3', ':1.7')").get());
  // std::get throws on any other alternative, so this also checks which kind of signal came back.
  const auto& change = std::get<NameOwnerChanged>(*owner);
  EXPECT_EQ(change.name, "org.bluez");
  EXPECT_EQ(change.old_owner, ":1.3");
  EXPECT_EQ(change.new_owner, ":1.7");

  auto props = parse_signal("org.freedesktop.DBus.Properties", "PropertiesChanged",
                            parsed("('org.bluez.Device1', {'RSSI': <int16 -60>, 'Connected': <false>}, ['Name'])").get());
  const auto& changed = std::get<PropertiesChanged>(*props);
  EXPECT_EQ(changed.interface, "org.bluez.Device1");
  ASSERT_EQ(changed.changed.size(), 2u);
  // "n" is the D-Bus type code of a 16-bit signed integer; the value keeps its type inside the
  // map.
  EXPECT_TRUE(changed.changed.at("RSSI").is("n"));
  // An invalidated property comes as a name without a value, so it is kept apart from the two
  // changed ones.
  EXPECT_EQ(changed.invalidated, std::vector<std::string>{"Name"});

  auto added = parse_signal("org.freedesktop.DBus.ObjectManager", "InterfacesAdded",
                            parsed("(objectpath '/org/bluez/hci0/dev_A4', {'org.bluez.Device1': {'Address': "
                                   "<'A4:C1:38:12:AB:34'>}, 'org.freedesktop.DBus.Properties': @a{sv} {}})")
                                .get());
  const auto& interfaces = std::get<InterfacesAdded>(*added);
  EXPECT_EQ(interfaces.path, scale_path);
  // The second interface has no properties and still counts as an entry.
  EXPECT_EQ(interfaces.interfaces.size(), 2u);
  EXPECT_TRUE(interfaces.interfaces.at(device_iface).at("Address").is("s"));
}

TEST(BluezMessages, ChangedAdvertisementDataGivesEventsCarryingWhatIsKnown) {
  PeripheralProperties known;
  known.address = "A4:C1:38:12:AB:34";
  known.local_name = "MIBFS";
  // Two identifiers are known while the change below brings one, so the checks can tell the
  // event's data from its properties.
  known.manufacturer_data = {{0x0157, {0x02}}, {0x1234, {0x01}}};
  const PeripheralId id{scale_path, known.address};

  Props changed;
  merge_props(changed, parsed("{'ManufacturerData': <@a{qv} {0x0157: <[byte 0x02]>}>, "
                              "'ServiceData': <@a{sv} {'0000181b-0000-1000-8000-00805f9b34fb': <[byte 0x01]>}>, "
                              "'UUIDs': <['0000181d-0000-1000-8000-00805f9b34fb']>, 'RSSI': <int16 -60>}")
                           .get());
  const auto events = advertisement_events(id, known, changed);
  // RSSI is the fourth changed property and adds no event of its own. The indexes below rely on
  // the order manufacturer data, service data, services.
  ASSERT_EQ(events.size(), 3u);
  const auto& manufacturer = std::get<ManufacturerDataAdvertised>(events[0]);
  EXPECT_EQ(manufacturer.data, (std::map<std::uint16_t, Bytes>{{0x0157, {0x02}}}));
  // The event's label and META line come from the properties, not from the event's own data.
  EXPECT_EQ(manufacturer.properties.manufacturer_data, known.manufacturer_data);
  // The line holds the address without colons, the name in Base64 (MIBFS becomes TUlCRlM=) and the
  // company identifiers in hex. 1234 appears although the event's own data has 0157 alone.
  EXPECT_EQ(meta_line(label_of(manufacturer.id, manufacturer.properties), manufacturer.properties.manufacturer_data),
            "META A4C13812AB34 TUlCRlM= 0157,1234");
  EXPECT_EQ(std::get<ServiceDataAdvertised>(events[1]).data, (std::map<Uuid, Bytes>{{body_composition, {0x01}}}));
  EXPECT_EQ(std::get<ServicesAdvertised>(events[2]).services, std::vector<Uuid>{weight_scale});

  // Empty or unreadable data gives no event; other properties give none either.
  Props quiet;
  // Each entry comes to nothing in its own way: an empty map, a string where a map belongs, a list
  // whose one UUID does not parse, and a property that is not advertisement data.
  merge_props(quiet, parsed("{'ManufacturerData': <@a{qv} {}>, 'ServiceData': <'not a map'>, "
                            "'UUIDs': <['nonsense']>, 'Name': <'MIBFS'>}")
                         .get());
  EXPECT_TRUE(advertisement_events(id, known, quiet).empty());
}

}  // namespace
}  // namespace uvo::bluetooth::bluez
