#pragma once

// The Bluetooth Low Energy central that the capture is written against; one backend per
// platform or purpose implements it. Every call answers a Pending, so the caller puts its own
// time limit on each wait whatever the backend does.

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bluetooth/native/runtime.hh"
#include "bluetooth/native/uuid.hh"

namespace uvo::bluetooth {

using Bytes = std::vector<std::uint8_t>;

enum class AdapterState { unknown, powered_on, powered_off };

// How the library names a peripheral: its own key, and the address as the library writes it
// ("A4:C1:38:12:AB:34").
struct PeripheralId {
  std::string key;
  std::string address;
  auto operator<=>(const PeripheralId&) const = default;
};

// What the library has gathered about a peripheral.
struct PeripheralProperties {
  std::string address;
  std::optional<std::string> local_name;
  std::optional<std::int16_t> rssi;
  std::map<std::uint16_t, Bytes> manufacturer_data;
  std::map<Uuid, Bytes> service_data;
  std::vector<Uuid> services;
};

// The central events the capture uses; a backend maps its own onto these and drops the rest.
// An event about a peripheral carries what the library had gathered about it by then (the
// event's own data included), so handling it needs no further call; a backend reports events
// only for peripherals it knows.
struct PeripheralDiscovered {
  PeripheralId id;
  PeripheralProperties properties;
};
struct PeripheralUpdated {
  PeripheralId id;
  PeripheralProperties properties;
};
struct ManufacturerDataAdvertised {
  PeripheralId id;
  std::map<std::uint16_t, Bytes> data;
  PeripheralProperties properties;
};
struct ServiceDataAdvertised {
  PeripheralId id;
  std::map<Uuid, Bytes> data;
  PeripheralProperties properties;
};
struct ServicesAdvertised {
  PeripheralId id;
  std::vector<Uuid> services;
  PeripheralProperties properties;
};
struct AdapterStateChanged {
  AdapterState state;
};
using CentralEvent = std::variant<PeripheralDiscovered, PeripheralUpdated, ManufacturerDataAdvertised,
                                  ServiceDataAdvertised, ServicesAdvertised, AdapterStateChanged>;

// GATT property bits.
inline constexpr std::uint8_t notify_property = 0x10;
inline constexpr std::uint8_t indicate_property = 0x20;

struct Characteristic {
  std::string key;  // the backend's handle
  Uuid uuid;
  Uuid service;
  std::uint8_t properties = 0;
};

struct Notification {
  Uuid uuid;
  Bytes value;
};

class Peripheral {
 public:
  virtual ~Peripheral() = default;
  virtual const PeripheralId& id() const = 0;
  // The address as the library writes it; always known.
  virtual std::string address() const = 0;
  virtual Pending<void> connect() = 0;
  virtual Pending<void> discover_services() = 0;
  // In the library's order; meaningful after discover_services.
  virtual Pending<std::vector<Characteristic>> characteristics() = 0;
  // Values of every subscribed characteristic; ends when the connection does.
  virtual Pending<Channel<Notification>> notifications() = 0;
  virtual Pending<void> subscribe(const Characteristic& characteristic) = 0;
  virtual Pending<bool> is_connected() = 0;
  virtual Pending<void> disconnect() = 0;
};

class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual Pending<AdapterState> state() = 0;
  // The adapter's central events from now on.
  virtual Pending<Channel<CentralEvent>> events() = 0;
  // Scans without a service filter, so every advertisement is reported.
  virtual Pending<void> start_scan() = 0;
  virtual Pending<void> stop_scan() = 0;
  virtual Pending<std::shared_ptr<Peripheral>> peripheral(const PeripheralId& id) = 0;
};

class Central {
 public:
  virtual ~Central() = default;
  // Asked afresh by every listening session.
  virtual Pending<std::vector<std::shared_ptr<Adapter>>> adapters() = 0;
};

}  // namespace uvo::bluetooth
