#pragma once

// Replay scripts: a scale played from a file, for tests and demonstrations (UVO_BLE_REPLAY).
//
// One JSON object per line; empty lines and lines starting with "#" are skipped. Addresses are
// written "A4:C1:38:12:AB:34" (nothing else is taken); UUIDs as 4 hexadecimal digits ("181b") or in full; byte strings
// as hexadecimal. Lines, in the order they are played:
//
//   {"adapter": "hci0", "state": "on"}        an adapter ("on", "off" or "unknown"); these lines
//                                             come first
//   {"peripheral": ADDR, "name": "MIBFS", "rssi": -71, "manufacturerData": {"0157": HEX},
//    "serviceData": {"181b": HEX}, "services": ["181d"]}
//                                             what the library knows of a peripheral; every key
//                                             but "peripheral" is optional and replaces that
//                                             field ("name" and "rssi" may be null); no event
//   {"gatt": ADDR, "characteristics": [{"service": "181d", "uuid": "2a9d",
//    "properties": ["notify"]}], "notifications": [{"after": 500, "uuid": "2a9d", "value": HEX}],
//    "then": "disconnect", "connectAfter": 0, "connectError": "text", "connectHangs": false}
//                                             how the peripheral's GATT server behaves: the
//                                             notifications are sent after the subscription, each
//                                             "after" milliseconds after the one before; then it
//                                             disconnects, ends the stream ("end") or stays silent
//                                             ("stay")
//   {"wait": 400}                             a pause in milliseconds
//   {"event": "discovered" | "updated", "peripheral": ADDR}
//   {"event": "manufacturerData", "peripheral": ADDR, "data": {"0157": HEX}}
//   {"event": "serviceData", "peripheral": ADDR, "data": {"181b": HEX}}
//   {"event": "services", "peripheral": ADDR, "services": ["181d"]}
//                                             an advertisement; its data also joins what the
//                                             library knows of the peripheral
//   {"event": "adapterState", "adapter": "hci0", "state": "off"}
//   {"event": "streamEnd"}                    the adapters' event streams end
//
// The lines up to the first "wait" or "event" describe the starting state; the rest is played
// from the moment the first listening session subscribes to an adapter's events, once. Every
// duration ("wait", "after", "connectAfter") is at most max_replay_millis.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bluetooth/native/central.hh"
#include "common/result.hh"

namespace uvo::bluetooth {

inline constexpr std::uint64_t max_replay_millis = 0xFFFF'FFFF;  // about 49 days

struct ReplayAdapter {
  std::string name;
  AdapterState state = AdapterState::powered_on;
};

// A change of what the library knows of a peripheral; absent fields stay as they are.
struct ReplayProperties {
  std::string address;
  std::optional<std::optional<std::string>> name;
  std::optional<std::optional<std::int16_t>> rssi;
  std::map<std::uint16_t, Bytes> manufacturer_data;
  std::map<Uuid, Bytes> service_data;
  std::optional<std::vector<Uuid>> services;
};

struct ReplayNotification {
  Duration after{};
  Uuid uuid;
  Bytes value;
};

struct ReplayGatt {
  std::string address;
  std::vector<Characteristic> characteristics;
  std::vector<ReplayNotification> notifications;
  enum class Then { disconnect, end, stay } then = Then::disconnect;
  Duration connect_after{};
  std::optional<std::string> connect_error;
  bool connect_hangs = false;
};

struct ReplayWait {
  Duration duration{};
};

struct ReplayEvent {
  std::string kind;  // discovered, updated, manufacturerData, serviceData, services, adapterState, streamEnd
  ReplayProperties data;  // the peripheral and the advertised data
  std::string adapter;
  AdapterState state = AdapterState::unknown;
};

using ReplayStep = std::variant<ReplayProperties, ReplayGatt, ReplayWait, ReplayEvent>;

struct ReplayScript {
  std::vector<ReplayAdapter> adapters;
  std::vector<ReplayStep> steps;
};

// Errors name the line: "line 3: unknown peripheral A4:C1:38:12:AB:34".
Result<ReplayScript> parse_replay_script(std::string_view text);

}  // namespace uvo::bluetooth
