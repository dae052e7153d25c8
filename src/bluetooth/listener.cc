/*
 * Keeps Bluetooth listening going: it runs one session after another and turns each central event
 * into frames or a GATT session. run_bluetooth_supervisor publishes the status and calls
 * listen_bluetooth, which picks an adapter, opens its events, starts the scan and enters
 * run_event_loop. The loop hands events one at a time to handle_event on the same thread. The
 * first error travels back up through these calls and becomes the status text shown until the next
 * attempt.
 */
#include "bluetooth/listener.hh"

#include "bluetooth/frames.hh"
#include "bluetooth/gatt.hh"
#include "crash_reports/boundary.hh"

namespace uvo::bluetooth {
namespace {

// Joins several lambdas into one callable by inheriting their call operators. std::visit then
// picks the lambda by event type, and an event type without a handler fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Handles one event completely; an error ends the session.
std::optional<Error> handle_event(ListeningSession& session, const CentralEvent& event) {
  AppHandle& app = session.context.app;
  return std::visit(
      Overloaded{
          [&](const PeripheralDiscovered& e) -> std::optional<Error> {
            handle_peripheral(session, e.id, e.properties);
            return std::nullopt;
          },
          [&](const PeripheralUpdated& e) -> std::optional<Error> {
            handle_peripheral(session, e.id, e.properties);
            return std::nullopt;
          },
          [&](const ManufacturerDataAdvertised& e) -> std::optional<Error> {
            const DeviceLabel label = label_of(e.id, e.properties);
            for (const auto& [company, bytes] : e.data) {
              const std::string code = format_company_ids({company});
              emit_payload_frame(app, label, "Manufacturer", code, bytes);
            }
            return std::nullopt;
          },
          [&](const ServiceDataAdvertised& e) -> std::optional<Error> {
            const DeviceLabel label = label_of(e.id, e.properties);
            // The manufacturer data goes out once, ahead of the 181B frame made in the loop below.
            if (e.data.contains(body_composition_service)) emit_meta_frame(app, label, e.properties.manufacturer_data);
            for (const auto& [uuid, bytes] : e.data) {
              if (uuid == body_composition_service)
                emit_scale_frame(app, label, "181B", bytes, "Advertisement");
              else
                emit_service_frame(app, label, "Service", uuid, bytes);
            }
            return std::nullopt;
          },
          [&](const ServicesAdvertised& e) -> std::optional<Error> {
            const DeviceLabel label = label_of(e.id, e.properties);
            for (const Uuid& uuid : e.services) emit_service_frame(app, label, "Announcement", uuid, {});
            // handle_peripheral judges by e.properties, so this relies on the properties already
            // including the services just announced. The break keeps a UUID listed twice from
            // causing a second attempt.
            for (const Uuid& uuid : e.services)
              if (uuid == weight_scale_service) {
                handle_peripheral(session, e.id, e.properties);
                break;
              }
            return std::nullopt;
          },
          [&](const AdapterStateChanged& e) -> std::optional<Error> {
            // An unknown state counts as lost too, not just powered_off.
            if (e.state != AdapterState::powered_on) return adapter_lost_error();
            return std::nullopt;
          },
      },
      event);
}

Error run_event_loop(ListeningSession& session, const Channel<CentralEvent>& events) {
  Runtime& rt = session.context.runtime;
  for (;;) {
    // The wait starts afresh after each event, so the adapter is polled only after a quiet spell.
    // This catches an adapter that went away without an event.
    auto next = events.next_until(rt.now() + idle_check_after);
    switch (next.what) {
      case Channel<CentralEvent>::Next::item:
        if (auto failed = handle_event(session, *next.item)) return std::move(*failed);
        break;
      case Channel<CentralEvent>::Next::ended:
      case Channel<CentralEvent>::Next::aborted: return error(std::string(stream_interrupted_text));
      case Channel<CentralEvent>::Next::timed_out: {
        auto state = session.adapter.state().wait_for(library_call_limit);
        if (!state) return std::move(state).take_error();
        if (*state != AdapterState::powered_on) return adapter_lost_error();
        break;
      }
    }
  }
}

}  // namespace

Error adapter_lost_error() { return error("uvo-i18n:diagnostic.bluetoothAdapterIsNoLongerAvailable"); }

Error listen_bluetooth(BleContext& context, BluetoothStatus& status, Central& central) {
  auto adapters = central.adapters().wait_for(library_call_limit);
  if (!adapters) return std::move(adapters).take_error();
  std::shared_ptr<Adapter> adapter;
  for (const auto& candidate : *adapters) {
    // The first adapter that is powered on wins, in the order given. A state query that fails ends
    // the session with its error.
    auto state = candidate->state().wait_for(library_call_limit);
    if (!state) return std::move(state).take_error();
    if (*state == AdapterState::powered_on) {
      adapter = candidate;
      break;
    }
  }
  if (!adapter) return error(std::string(no_adapter_text));

  // Events are opened before the scan starts because the stream carries only what happens from
  // then on; the other order could miss the first advertisements.
  auto events = adapter->events().wait_for(library_call_limit);
  if (!events) return std::move(events).take_error();
  if (auto scanning = adapter->start_scan().wait_for(library_call_limit); !scanning)
    return std::move(scanning).take_error();
  set_bluetooth_status(status, context.app, status_active);

  ListeningSession session{context, *adapter, {}};
  Error why = run_event_loop(session, *events);
  // Abort only asks the tasks to stop and does not wait for them. Each one disconnects on its own
  // thread, possibly after this session has returned.
  for (auto& [address, entry] : session.active) entry.task.abort();
  (void)adapter->stop_scan().wait_for(library_call_limit);
  return why;
}

void run_bluetooth_supervisor(BleContext& context, BluetoothStatus& status, Central& central) {
  Runtime& rt = context.runtime;
  for (;;) {
    {
      // The lock must be released before the calls below, because their waits take the same
      // non-recursive mutex.
      std::lock_guard lock(rt.mutex());
      if (rt.closed_locked()) return;
    }
    set_bluetooth_status(status, context.app, status_starting_listening);
    // A fault in one session is reported like a crash and the next session starts as after a failure.
    Error why = error(std::string(stream_interrupted_text));
    // If the call throws, the assignment does not happen and why keeps the interrupted-stream text
    // set above.
    crash_reports::run_caught([&] { why = listen_bluetooth(context, status, central); });
    set_bluetooth_status(status, context.app, std::string(status_unavailable_prefix) + why.text);
    // On a closed runtime this returns at once, and the check at the top of the loop then ends the
    // supervisor.
    rt.sleep_for(restart_delay);
  }
}

}  // namespace uvo::bluetooth
