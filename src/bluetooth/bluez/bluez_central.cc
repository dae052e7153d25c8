/*
 * Turns Bluetooth operations into closures that run on the thread of one shared Link. Adapter and
 * peripheral handles hold little but that Link, a D-Bus object path and an owner number; what is
 * known of the devices sits in the Link's object cache. Listing the adapters comes first, since it
 * connects the Link and fills the cache that later lookups, such as finding a peripheral, read.
 * Streams are registered under the owner number of the handle that asked, so destroying the handle
 * ends them.
 */
#include "bluetooth/bluez/bluez_central.hh"

#include <atomic>

#include "bluetooth/bluez/bluez_link.hh"

// The adapter and peripheral objects the central hands out: each call posts to the link and
// completes its Pending from there.
namespace uvo::bluetooth {
namespace {

using bluez::Link;

// Adapters and peripherals draw from the same counter, so remove_owner() can't hit another
// handle's streams. It is atomic because the handles are made on link threads, and each central
// has its own.
std::atomic<std::uint64_t> next_owner{1};

class BluezPeripheral final : public Peripheral {
 public:
  BluezPeripheral(std::shared_ptr<Link> link, PeripheralId id)
      : link_(std::move(link)), id_(std::move(id)), owner_(next_owner++) {}
  ~BluezPeripheral() override {
    Link* link = link_.get();
    // The subscriber lists belong to the link's thread, so the removal is posted. The closure
    // copies the number and doesn't touch this, which may be gone when it runs.
    link->post([link, owner = owner_] { link->remove_owner(owner); });
  }

  const PeripheralId& id() const override { return id_; }
  std::string address() const override { return id_.address; }

  Pending<void> connect() override { return device_call("Connect"); }
  Pending<void> disconnect() override { return device_call("Disconnect"); }

  // Sends no request: BlueZ resolves the services by itself after a connect, and the Pending
  // completes once its ServicesResolved property is true.
  Pending<void> discover_services() override {
    Pending<void> pending(link_->runtime());
    Link* link = link_.get();
    link->post([link, path = id_.key, pending] { link->wait_services_resolved(path, pending); });
    return pending;
  }

  Pending<std::vector<Characteristic>> characteristics() override {
    return on_link<std::vector<Characteristic>>(
        [path = id_.key](Link& l, auto done) { done(bluez::characteristics_of(l.objects(), path)); });
  }

  // Only opens the stream; subscribe() is what makes a characteristic send. Take the stream first,
  // as values that arrive with no subscriber registered are dropped. It carries the values of all
  // the device's characteristics and closes on disconnect, after which a new one is needed.
  Pending<Channel<Notification>> notifications() override {
    return on_link<Channel<Notification>>([path = id_.key, owner = owner_](Link& l, auto done) {
      Channel<Notification> channel(l.runtime());
      l.add_notification_subscriber(owner, path, channel);
      done(channel);
    });
  }

  Pending<void> subscribe(const Characteristic& characteristic) override {
    Pending<void> pending(link_->runtime());
    Link* link = link_.get();
    link->post([link, path = characteristic.key, pending] {
      link->call_void(path, bluez::characteristic_iface, "StartNotify", nullptr, pending);
    });
    return pending;
  }

  Pending<bool> is_connected() override {
    return on_link<bool>([path = id_.key](Link& l, auto done) {
      done(bluez::bool_prop(bluez::object_at(l.objects(), path), bluez::device_iface, "Connected").value_or(false));
    });
  }

 private:
  template <class T, class Fn>
  Pending<T> on_link(Fn fn) {
    Pending<T> pending(link_->runtime());
    Link* link = link_.get();
    // The callback handed to fn refers to this closure's pending by reference, so fn must call it
    // before returning and must not keep it for a later D-Bus reply.
    link->post([link, pending, fn = std::move(fn)] { fn(*link, [&](T value) { pending.complete(std::move(value)); }); });
    return pending;
  }

  // The closure keeps method as a bare pointer until it runs, so pass a string literal.
  Pending<void> device_call(const char* method) {
    Pending<void> pending(link_->runtime());
    Link* link = link_.get();
    link->post([link, path = id_.key, method, pending] {
      link->call_void(path, bluez::device_iface, method, nullptr, pending);
    });
    return pending;
  }

  std::shared_ptr<Link> link_;
  PeripheralId id_;
  std::uint64_t owner_;
};

class BluezAdapter final : public Adapter {
 public:
  BluezAdapter(std::shared_ptr<Link> link, std::string path)
      : link_(std::move(link)), path_(std::move(path)), owner_(next_owner++) {}
  ~BluezAdapter() override {
    Link* link = link_.get();
    link->post([link, owner = owner_] { link->remove_owner(owner); });
  }

  Pending<AdapterState> state() override {
    Pending<AdapterState> pending(link_->runtime());
    Link* link = link_.get();
    link->post([link, path = path_, pending] { pending.complete(bluez::adapter_state(link->objects(), path)); });
    return pending;
  }

  Pending<Channel<CentralEvent>> events() override {
    Pending<Channel<CentralEvent>> pending(link_->runtime());
    Link* link = link_.get();
    link->post([link, path = path_, owner = owner_, pending] {
      Channel<CentralEvent> channel(link->runtime());
      link->add_event_subscriber(owner, path, channel);
      pending.complete(channel);
    });
    return pending;
  }

  Pending<void> start_scan() override {
    Pending<void> pending(link_->runtime());
    Link* link = link_.get();
    link->post([link, path = path_, pending] {
      GVariantBuilder filter;
      g_variant_builder_init(&filter, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&filter, "{sv}", "Transport", g_variant_new_string("le"));
      // Asks BlueZ to signal repeated advertisements too, even when their data has not changed.
      g_variant_builder_add(&filter, "{sv}", "DuplicateData", g_variant_new_boolean(TRUE));
      // Discovery starts from the filter's reply, so it can't begin unfiltered; if the filter is
      // refused, the Pending fails and no scan starts.
      link->call(path, bluez::adapter_iface, "SetDiscoveryFilter", g_variant_new("(a{sv})", &filter),
                 [link, path, pending](Result<bluez::Variant> r, GError*) {
                   if (!r.ok()) return pending.complete(error(r.error()));
                   // A discovery of ours already running is as good as a new one.
                   link->call_void(path, bluez::adapter_iface, "StartDiscovery", nullptr, pending,
                                   [](GError* e) { return bluez::remote_error_is(e, "org.bluez.Error.InProgress"); });
                 });
    });
    return pending;
  }

  Pending<void> stop_scan() override {
    Pending<void> pending(link_->runtime());
    Link* link = link_.get();
    link->post([link, path = path_, pending] {
      link->call_void(path, bluez::adapter_iface, "StopDiscovery", nullptr, pending);
    });
    return pending;
  }

  Pending<std::shared_ptr<Peripheral>> peripheral(const PeripheralId& id) override {
    Pending<std::shared_ptr<Peripheral>> pending(link_->runtime());
    // The closure waits in a queue that the link itself owns. A strong reference there would keep
    // the link alive through its own queue if the closure never ran, so it is locked only while
    // running.
    std::weak_ptr<Link> weak = link_;
    Link* link = link_.get();
    link->post([link, weak, id, pending] {
      auto known = bluez::device_id(link->objects(), id.key);
      auto keep = weak.lock();
      if (!known || !keep) return pending.complete(error("unknown peripheral " + id.key));
      // The handle gets the id as the cache holds it, not the caller's copy, which served only for
      // its key.
      pending.complete(std::shared_ptr<Peripheral>(std::make_shared<BluezPeripheral>(std::move(keep), *known)));
    });
    return pending;
  }

 private:
  std::shared_ptr<Link> link_;
  std::string path_;
  std::uint64_t owner_;
};

}  // namespace

BluezCentral::BluezCentral(Runtime& runtime, std::optional<std::string> bus_address)
    : link_(std::make_shared<Link>(runtime, std::move(bus_address))) {}

// Stopping can't be left to ~Link(), because handles still in use share the Link and may keep it
// beyond the central.
BluezCentral::~BluezCentral() { link_->shutdown(); }

Pending<std::vector<std::shared_ptr<Adapter>>> BluezCentral::adapters() {
  Pending<std::vector<std::shared_ptr<Adapter>>> pending(link_->runtime());
  std::weak_ptr<Link> weak = link_;
  Link* link = link_.get();
  link->post([link, weak, pending] {
    link->refresh([link, weak, pending](Result<bool> reachable) {
      if (!reachable.ok()) return pending.complete(error(reachable.error()));
      std::vector<std::shared_ptr<Adapter>> out;
      auto keep = weak.lock();
      // An unreachable service gives an empty list, not an error. Every listing makes new handles
      // with new owner numbers, so streams opened through earlier handles are unaffected.
      if (*reachable && keep)
        for (const auto& path : link->adapter_paths()) out.push_back(std::make_shared<BluezAdapter>(keep, path));
      pending.complete(std::move(out));
    });
  });
  return pending;
}

}  // namespace uvo::bluetooth
