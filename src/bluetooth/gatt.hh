#pragma once

// Weight Scale service scales must be connected; each gets a GATT session of its own.

#include <map>
#include <memory>
#include <string>

#include "bluetooth/context.hh"
#include "bluetooth/frames.hh"
#include "bluetooth/native/central.hh"

namespace uvo::bluetooth {

struct ActivePeripheral {
  TaskHandle task;
  Instant deadline;  // start + session_hold
};

// Keyed by the peripheral's address as 12 upper-case hexadecimal digits.
using ActivePeripherals = std::map<std::string, ActivePeripheral>;

// What a listening session lends to the GATT logic.
struct ListeningSession {
  BleContext& context;
  Adapter& adapter;
  ActivePeripherals active;
};

// Starts a GATT session for the peripheral where one is due, judging by the properties its event
// carried; every refusal is silent.
void handle_peripheral(ListeningSession& session, const PeripheralId& id, const PeripheralProperties& properties);

// Drops the entries whose task has finished and whose deadline has passed.
void prune_active_peripherals(ActivePeripherals& active, Instant now);

// The session's body: connect, discover, subscribe, forward each weight measurement.
void run_gatt_session(BleContext& context, const std::shared_ptr<Peripheral>& peripheral, const DeviceLabel& label,
                      const TaskHandle& self);

}  // namespace uvo::bluetooth
