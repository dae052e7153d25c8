/*
 * Picks the advertised peripherals that need a connection and runs a background task for each,
 * which turns weight notifications into scale frames. handle_peripheral filters on the listening
 * thread, starts the task and records it in session.active. run_gatt_session is the task's body:
 * it calls receive_measurements, reports an error unless aborted, then disconnects. The tasks do
 * not touch the active map, so it has no lock.
 */
#include "bluetooth/gatt.hh"

#include <algorithm>

namespace uvo::bluetooth {
namespace {

constexpr std::string_view error_label = "Bluetooth Weight Scale : ";
constexpr std::string_view missing_characteristic = "uvo-i18n:diagnostic.missingWeighInCharacteristic";

Result<void> receive_measurements(BleContext& context, Peripheral& peripheral, const DeviceLabel& label,
                                  const TaskHandle& self) {
  UVO_TRY(peripheral.connect().wait_for(connect_limit, &self));
  UVO_TRY(peripheral.discover_services().wait_for(discovery_limit, &self));
  auto characteristics = peripheral.characteristics().wait_for(discovery_limit, &self);
  if (!characteristics) return std::move(characteristics).take_error();
  // Both UUIDs must match and a push property must be set: properties 0x12 pass because 0x12 &
  // 0x30 is 0x10, while 0x02 gives 0 and is skipped.
  auto chosen = std::find_if(characteristics->begin(), characteristics->end(), [](const Characteristic& c) {
    return c.uuid == weight_measurement_characteristic && c.service == weight_scale_service &&
           (c.properties & (notify_property | indicate_property)) != 0;
  });
  if (chosen == characteristics->end()) return error(std::string(missing_characteristic));

  // The stream is opened before subscribing so that no early value is lost.
  auto stream = peripheral.notifications().wait_for(subscription_limit, &self);
  if (!stream) return std::move(stream).take_error();
  UVO_TRY(peripheral.subscribe(*chosen).wait_for(subscription_limit, &self));

  Runtime& rt = context.runtime;
  for (;;) {
    // The deadline is renewed on each pass, so it limits silence, not the length of the session.
    auto next = stream->next_until(rt.now() + notification_wait, &self);
    switch (next.what) {
      case Channel<Notification>::Next::item:
        if (next.item->uuid == weight_measurement_characteristic)
          emit_scale_frame(context.app, label, "181D", next.item->value, "Gatt");
        break;
      case Channel<Notification>::Next::ended: return {};
      case Channel<Notification>::Next::aborted: return error(std::string(aborted_text));
      case Channel<Notification>::Next::timed_out: {
        // Silence alone does not end the session; it goes on while the peripheral is still
        // reported as connected.
        auto connected = peripheral.is_connected().wait_for(connection_check_limit, &self);
        if (!connected) return std::move(connected).take_error();
        if (!*connected) return {};
        break;
      }
    }
  }
}

}  // namespace

void prune_active_peripherals(ActivePeripherals& active, Instant now) {
  std::erase_if(active, [now](const auto& entry) {
    // Both conditions matter. A session that ends early keeps its entry until the deadline, which
    // holds off a reconnect at the next advertisement; one that outlasts the deadline keeps it
    // too, so the scale gets no second session.
    return entry.second.task.finished() && now >= entry.second.deadline;
  });
}

void handle_peripheral(ListeningSession& session, const PeripheralId& id, const PeripheralProperties& properties) {
  Runtime& rt = session.context.runtime;
  // Pruning comes first because stale entries would block their key and count towards
  // max_gatt_sessions.
  prune_active_peripherals(session.active, rt.now());
  const std::string key = make_device_label(id.address, std::nullopt, std::nullopt).address;
  // A peripheral without an address could send no line anyway.
  if (key.empty() || session.active.contains(key) || session.active.size() >= max_gatt_sessions) return;

  const auto& services = properties.services;
  if (std::find(services.begin(), services.end(), weight_scale_service) == services.end()) return;
  // Body Composition data goes out as advertisement lines; such a scale is never connected.
  if (properties.service_data.contains(body_composition_service)) return;
  auto found = session.adapter.peripheral(id).wait_for(library_call_limit);
  if (!found || !*found) return;

  const DeviceLabel label = label_of(id, properties);
  emit_meta_frame(session.context.app, label, properties.manufacturer_data);
  BleContext& context = session.context;
  // The context is captured by reference and must outlive the task. The peripheral and label are
  // the task's own, because it can run on after the event and the session are gone.
  TaskHandle task = start_task(rt, "uvo-ble-gatt",
                               [&context, peripheral = std::move(*found), label](const TaskHandle& self) {
                                 run_gatt_session(context, peripheral, label, self);
                               });
  session.active[key] = ActivePeripheral{task, rt.now() + session_hold};
}

void run_gatt_session(BleContext& context, const std::shared_ptr<Peripheral>& peripheral, const DeviceLabel& label,
                      const TaskHandle& self) {
  // The result is held so that a failure also reaches the disconnect. That wait is not given self,
  // since an abort would end it at once.
  auto outcome = receive_measurements(context, *peripheral, label, self);
  // An aborted session has nothing to report, but it still lets go of the scale.
  if (!outcome && !self.aborted()) context.error_line(std::string(error_label) + outcome.error());
  (void)peripheral->disconnect().wait_for(disconnect_limit);
}

}  // namespace uvo::bluetooth
