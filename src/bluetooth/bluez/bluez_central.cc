#include "bluetooth/bluez/bluez_central.hh"

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "crash_reports/boundary.hh"
#include "runtime/thread.hh"

namespace uvo::bluetooth {
namespace {

constexpr const char* bluez_name = "org.bluez";
constexpr const char* adapter_iface = "org.bluez.Adapter1";
constexpr const char* device_iface = "org.bluez.Device1";
constexpr const char* service_iface = "org.bluez.GattService1";
constexpr const char* characteristic_iface = "org.bluez.GattCharacteristic1";
constexpr const char* properties_iface = "org.freedesktop.DBus.Properties";
constexpr const char* object_manager_iface = "org.freedesktop.DBus.ObjectManager";

// An owned reference to a GVariant.
class Variant {
 public:
  Variant() = default;
  explicit Variant(GVariant* v) : v_(v != nullptr ? g_variant_ref_sink(v) : nullptr) {}
  Variant(const Variant& o) : v_(o.v_ != nullptr ? g_variant_ref(o.v_) : nullptr) {}
  Variant& operator=(Variant o) {
    std::swap(v_, o.v_);
    return *this;
  }
  ~Variant() {
    if (v_ != nullptr) g_variant_unref(v_);
  }
  GVariant* get() const { return v_; }
  bool is(const char* type) const { return v_ != nullptr && g_variant_is_of_type(v_, G_VARIANT_TYPE(type)); }

 private:
  GVariant* v_ = nullptr;
};

using Props = std::map<std::string, Variant>;
using Interfaces = std::map<std::string, Props>;

// Moves the {sv} entries of a vardict into props.
void merge_props(Props& props, GVariant* dict) {
  GVariantIter iter;
  g_variant_iter_init(&iter, dict);
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
    props[key] = Variant(value);
    g_variant_unref(value);
  }
}

Interfaces parse_interfaces(GVariant* dict) {  // a{sa{sv}}
  Interfaces out;
  GVariantIter iter;
  g_variant_iter_init(&iter, dict);
  const gchar* name = nullptr;
  GVariant* props = nullptr;
  while (g_variant_iter_next(&iter, "{&s@a{sv}}", &name, &props)) {
    merge_props(out[name], props);
    g_variant_unref(props);
  }
  return out;
}

Bytes bytes_of(GVariant* v) {
  if (v == nullptr) return {};
  GVariant* inner = g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT) ? g_variant_get_variant(v) : g_variant_ref(v);
  Bytes out;
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_BYTESTRING)) {
    gsize n = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(inner, &n, 1));
    out.assign(data, data + n);
  }
  g_variant_unref(inner);
  return out;
}

std::map<std::uint16_t, Bytes> manufacturer_data_of(const Variant& v) {
  std::map<std::uint16_t, Bytes> out;
  if (!v.is("a{qv}")) return out;
  GVariantIter iter;
  g_variant_iter_init(&iter, v.get());
  guint16 id = 0;
  GVariant* value = nullptr;
  while (g_variant_iter_next(&iter, "{qv}", &id, &value)) {
    out[id] = bytes_of(value);
    g_variant_unref(value);
  }
  return out;
}

std::map<Uuid, Bytes> service_data_of(const Variant& v) {
  std::map<Uuid, Bytes> out;
  if (!v.is("a{sv}")) return out;
  GVariantIter iter;
  g_variant_iter_init(&iter, v.get());
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
    if (auto uuid = Uuid::parse(key)) out[*uuid] = bytes_of(value);
    g_variant_unref(value);
  }
  return out;
}

std::vector<std::string> strings_of(const Variant& v) {
  std::vector<std::string> out;
  if (!v.is("as")) return out;
  GVariantIter iter;
  g_variant_iter_init(&iter, v.get());
  const gchar* s = nullptr;
  while (g_variant_iter_next(&iter, "&s", &s)) out.emplace_back(s);
  return out;
}

std::vector<Uuid> uuids_of(const Variant& v) {
  std::vector<Uuid> out;
  for (const auto& s : strings_of(v))
    if (auto uuid = Uuid::parse(s)) out.push_back(*uuid);
  return out;
}

const Variant* find_prop(const Interfaces* ifaces, const char* iface, const char* name) {
  if (ifaces == nullptr) return nullptr;
  auto i = ifaces->find(iface);
  if (i == ifaces->end()) return nullptr;
  auto p = i->second.find(name);
  return p == i->second.end() ? nullptr : &p->second;
}

std::optional<bool> bool_prop(const Interfaces* ifaces, const char* iface, const char* name) {
  const Variant* v = find_prop(ifaces, iface, name);
  if (v == nullptr || !v->is("b")) return std::nullopt;
  return g_variant_get_boolean(v->get()) != FALSE;
}

std::optional<std::string> string_prop(const Interfaces* ifaces, const char* iface, const char* name) {
  const Variant* v = find_prop(ifaces, iface, name);
  if (v == nullptr || !(v->is("s") || v->is("o"))) return std::nullopt;
  return std::string(g_variant_get_string(v->get(), nullptr));
}

std::uint8_t property_bits(const std::vector<std::string>& flags) {
  static const std::pair<const char*, std::uint8_t> table[] = {
      {"broadcast", 0x01}, {"read", 0x02},     {"write-without-response", 0x04}, {"write", 0x08},
      {"notify", 0x10},    {"indicate", 0x20}, {"authenticated-signed-writes", 0x40},
      {"extended-properties", 0x80}};
  std::uint8_t bits = 0;
  for (const auto& f : flags)
    for (const auto& [name, bit] : table)
      if (f == name) bits |= bit;
  return bits;
}

bool under(const std::string& path, const std::string& parent) {
  return path.size() > parent.size() + 1 && path.starts_with(parent) && path[parent.size()] == '/';
}

std::string error_text(GError* err) {
  g_dbus_error_strip_remote_error(err);
  return err->message != nullptr ? err->message : "D-Bus error";
}

bool remote_error_is(GError* err, const char* name) {
  gchar* remote = g_dbus_error_get_remote_error(err);
  const bool same = remote != nullptr && std::string_view(remote) == name;
  g_free(remote);
  return same;
}

// Errors that mean there is no Bluetooth service to talk to.
bool means_no_service(GError* err) {
  return remote_error_is(err, "org.freedesktop.DBus.Error.ServiceUnknown") ||
         remote_error_is(err, "org.freedesktop.DBus.Error.NameHasNoOwner") ||
         g_error_matches(err, G_IO_ERROR, G_IO_ERROR_NOT_FOUND) ||
         g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED) ||
         g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CLOSED);
}

std::atomic<std::uint64_t> next_owner{1};

}  // namespace

// The GLib side: one thread with its own main context owns the connection, the cache of BlueZ's
// objects and the subscribers. Everything below runs on that thread; callers post to it.
class BluezLink {
 public:
  BluezLink(Runtime& runtime, std::optional<std::string> bus_address)
      : runtime_(runtime), bus_address_(std::move(bus_address)), context_(g_main_context_new()),
        loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = spawn_thread("uvo-ble-bluez", [this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }

  ~BluezLink() {
    if (thread_.joinable()) thread_.detach();  // shutdown() was not called: leave the thread be
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // Ends the link thread; closures posted to it afterwards never run.
  void shutdown() {
    post([this] {
      drop_connection();
      g_main_loop_quit(loop_);
    });
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  Runtime& runtime() { return runtime_; }

  // Runs fn later on the link thread (never inline, so callers may be anywhere).
  void post(std::function<void()> fn) {
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        +[](gpointer data) -> gboolean {
          crash_reports::run_caught(*static_cast<std::function<void()>*>(data));
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)), +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, context_);
    g_source_unref(source);
  }

  // --- Calls, on the link thread ---------------------------------------------------------

  // Connects when needed, then reads every object of BlueZ afresh.
  void refresh(std::function<void(Result<bool>)> then) {
    if (connection_ != nullptr && !g_dbus_connection_is_closed(connection_)) return read_objects(std::move(then));
    // A listing that gave up waiting may be followed by another while the first still connects.
    connect_waiters_.push_back(std::move(then));
    if (connect_waiters_.size() > 1) return;
    then = [this](Result<bool> reachable) {
      auto waiters = std::move(connect_waiters_);
      connect_waiters_.clear();
      for (auto& w : waiters) {
        if (!reachable.ok() || !*reachable || connection_ == nullptr) w(reachable);
        else read_objects(std::move(w));
      }
    };
    drop_connection();
    GError* err = nullptr;
    gchar* address = bus_address_ ? g_strdup(bus_address_->c_str())
                                  : g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
    if (address == nullptr) {
      g_clear_error(&err);
      return then(false);
    }
    auto* fn = new std::function<void(Result<bool>)>(std::move(then));
    auto* self = this;
    struct Ctx {
      BluezLink* self;
      std::function<void(Result<bool>)>* fn;
    };
    g_dbus_connection_new_for_address(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr,
        +[](GObject*, GAsyncResult* res, gpointer data) {
          auto* ctx = static_cast<Ctx*>(data);
          std::unique_ptr<Ctx> own(ctx);
          std::unique_ptr<std::function<void(Result<bool>)>> then(ctx->fn);
          crash_reports::run_caught([&] {
            GError* e = nullptr;
            GDBusConnection* c = g_dbus_connection_new_for_address_finish(res, &e);
            if (c == nullptr) {
              const bool none = means_no_service(e);
              std::string why = error_text(e);
              g_error_free(e);
              // An unreachable bus is a machine without a Bluetooth service.
              (*then)(none ? Result<bool>(false) : Result<bool>(error(why)));
              return;
            }
            ctx->self->adopt(c);
            (*then)(true);
          });
        },
        new Ctx{self, fn});
    g_free(address);
  }

  // Calls a method of org.bluez (or of another destination); then gets the reply or the error text.
  // With reply_type, a reply of another type is an error, so the caller may read it unchecked.
  void call(const std::string& path, const char* iface, const char* method, GVariant* params,
            std::function<void(Result<Variant>, GError*)> then, const char* destination = bluez_name,
            const char* reply_type = nullptr) {
    if (connection_ == nullptr) {
      if (params != nullptr) g_variant_unref(g_variant_ref_sink(params));
      return then(error("not connected to the system bus"), nullptr);
    }
    g_dbus_connection_call(
        connection_, destination, path.c_str(), iface, method, params,
        reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<std::function<void(Result<Variant>, GError*)>> fn(
              static_cast<std::function<void(Result<Variant>, GError*)>*>(data));
          crash_reports::run_caught([&] {
            GError* err = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
            if (reply == nullptr) {
              std::string why = error_text(err);
              (*fn)(error(why), err);
              g_error_free(err);
              return;
            }
            Variant v(reply);
            g_variant_unref(reply);
            (*fn)(v, nullptr);
          });
        },
        new std::function<void(Result<Variant>, GError*)>(std::move(then)));
  }

  // A call whose reply is only success or failure.
  template <class Done>
  void call_void(const std::string& path, const char* iface, const char* method, GVariant* params,
                 Pending<void> pending, Done accept_error) {
    call(path, iface, method, params, [pending, accept_error](Result<Variant> r, GError* err) {
      if (r.ok() || (err != nullptr && accept_error(err)))
        pending.complete({});
      else
        pending.complete(error(r.error()));
    });
  }

  // --- The cache -----------------------------------------------------------------------------

  const Interfaces* object(const std::string& path) const {
    auto it = objects_.find(path);
    return it == objects_.end() ? nullptr : &it->second;
  }

  std::vector<std::string> adapter_paths() const {
    std::vector<std::string> out;
    for (const auto& [path, ifaces] : objects_)
      if (ifaces.contains(adapter_iface)) out.push_back(path);
    return out;
  }

  std::optional<PeripheralId> device_id(const std::string& path) const {
    const Interfaces* ifaces = object(path);
    if (ifaces == nullptr || !ifaces->contains(device_iface)) return std::nullopt;
    return PeripheralId{path, string_prop(ifaces, device_iface, "Address").value_or("")};
  }

  std::optional<PeripheralProperties> device_properties(const std::string& path) const {
    const Interfaces* ifaces = object(path);
    if (ifaces == nullptr || !ifaces->contains(device_iface)) return std::nullopt;
    PeripheralProperties p;
    p.address = string_prop(ifaces, device_iface, "Address").value_or("");
    p.local_name = string_prop(ifaces, device_iface, "Name");
    if (const Variant* rssi = find_prop(ifaces, device_iface, "RSSI"); rssi != nullptr && rssi->is("n"))
      p.rssi = g_variant_get_int16(rssi->get());
    if (const Variant* v = find_prop(ifaces, device_iface, "ManufacturerData")) p.manufacturer_data = manufacturer_data_of(*v);
    if (const Variant* v = find_prop(ifaces, device_iface, "ServiceData")) p.service_data = service_data_of(*v);
    if (const Variant* v = find_prop(ifaces, device_iface, "UUIDs")) p.services = uuids_of(*v);
    return p;
  }

  std::vector<Characteristic> characteristics_of(const std::string& device_path) const {
    std::vector<Characteristic> out;
    for (const auto& [path, ifaces] : objects_) {
      if (!under(path, device_path) || !ifaces.contains(characteristic_iface)) continue;
      auto uuid = Uuid::parse(string_prop(&ifaces, characteristic_iface, "UUID").value_or(""));
      auto service_path = string_prop(&ifaces, characteristic_iface, "Service");
      std::optional<Uuid> service;
      if (service_path) service = Uuid::parse(string_prop(object(*service_path), service_iface, "UUID").value_or(""));
      if (!uuid || !service) continue;
      const Variant* flags = find_prop(&ifaces, characteristic_iface, "Flags");
      out.push_back({path, *uuid, *service, flags != nullptr ? property_bits(strings_of(*flags)) : std::uint8_t{0}});
    }
    return out;
  }

  // --- Subscribers -----------------------------------------------------------------------------

  void add_event_subscriber(std::uint64_t owner, const std::string& adapter_path, Channel<CentralEvent> channel) {
    event_subscribers_.push_back({owner, adapter_path, std::move(channel)});
  }

  void add_notification_subscriber(std::uint64_t owner, const std::string& device_path, Channel<Notification> channel) {
    notification_subscribers_.push_back({owner, device_path, std::move(channel)});
  }

  void wait_services_resolved(const std::string& device_path, Pending<void> pending) {
    if (bool_prop(object(device_path), device_iface, "ServicesResolved").value_or(false)) return pending.complete({});
    resolution_waiters_.push_back({device_path, std::move(pending)});
  }

  void remove_owner(std::uint64_t owner) {
    auto drop = [owner](auto& list) {
      std::erase_if(list, [owner](const auto& s) {
        if (s.owner == owner) s.channel.close();
        return s.owner == owner;
      });
    };
    drop(event_subscribers_);
    drop(notification_subscribers_);
  }

 private:
  template <class T>
  struct Subscriber {
    std::uint64_t owner;
    std::string path;
    Channel<T> channel;
  };
  struct ResolutionWaiter {
    std::string path;
    Pending<void> pending;
  };

  void adopt(GDBusConnection* connection) {
    connection_ = connection;
    g_signal_connect(connection_, "closed",
                     G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer self) {
                       crash_reports::run_caught([&] { static_cast<BluezLink*>(self)->forget_everything(); });
                     }),
                     this);
    auto subscribe = [this](const char* sender, const char* iface, const char* member, const char* arg0,
                            GDBusSignalCallback cb) {
      signal_ids_.push_back(g_dbus_connection_signal_subscribe(connection_, sender, iface, member, nullptr, arg0,
                                                               G_DBUS_SIGNAL_FLAGS_NONE, cb, this, nullptr));
    };
    subscribe(bluez_name, object_manager_iface, "InterfacesAdded", nullptr, &BluezLink::on_signal);
    subscribe(bluez_name, object_manager_iface, "InterfacesRemoved", nullptr, &BluezLink::on_signal);
    subscribe(bluez_name, properties_iface, "PropertiesChanged", nullptr, &BluezLink::on_signal);
    subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", bluez_name, &BluezLink::on_signal);
  }

  void drop_connection() {
    if (connection_ == nullptr) return;
    for (guint id : signal_ids_) g_dbus_connection_signal_unsubscribe(connection_, id);
    signal_ids_.clear();
    g_signal_handlers_disconnect_by_data(connection_, this);
    g_object_unref(connection_);
    connection_ = nullptr;
    bluez_owner_.clear();
  }

  // BlueZ went away, or the bus did: every stream ends, nothing is known any more.
  void forget_everything() {
    objects_.clear();
    for (auto& s : event_subscribers_) s.channel.close();
    for (auto& s : notification_subscribers_) s.channel.close();
    event_subscribers_.clear();
    notification_subscribers_.clear();
  }

  // Learns who owns org.bluez, then reads its objects. Only that owner's signals are believed:
  // any client of the bus may emit a signal with BlueZ's interface names.
  void read_objects(std::function<void(Result<bool>)> then) {
    call(
        "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", bluez_name),
        [this, then = std::move(then)](Result<Variant> reply, GError* err) mutable {
          if (!reply.ok()) {
            bluez_owner_.clear();
            objects_.clear();
            if (err != nullptr && means_no_service(err)) return then(false);
            return then(error(reply.error()));
          }
          const gchar* owner = nullptr;
          g_variant_get(reply->get(), "(&s)", &owner);
          if (bluez_owner_ != owner) forget_everything();
          bluez_owner_ = owner;
          read_managed_objects(std::move(then));
        },
        "org.freedesktop.DBus", "(s)");
  }

  void read_managed_objects(std::function<void(Result<bool>)> then) {
    call("/", object_manager_iface, "GetManagedObjects", nullptr,
         [this, then = std::move(then)](Result<Variant> reply, GError* err) {
           if (!reply.ok()) {
             objects_.clear();
             if (err != nullptr && means_no_service(err)) return then(false);
             return then(error(reply.error()));
           }
           objects_.clear();
           GVariant* dict = g_variant_get_child_value(reply->get(), 0);
           GVariantIter iter;
           g_variant_iter_init(&iter, dict);
           const gchar* path = nullptr;
           GVariant* ifaces = nullptr;
           while (g_variant_iter_next(&iter, "{&o@a{sa{sv}}}", &path, &ifaces)) {
             objects_[path] = parse_interfaces(ifaces);
             g_variant_unref(ifaces);
           }
           g_variant_unref(dict);
           then(true);
         },
         bluez_name, "(a{oa{sa{sv}}})");
  }

  static void on_signal(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* iface,
                        const gchar* member, GVariant* params, gpointer self) {
    crash_reports::run_caught([&] {
      auto* link = static_cast<BluezLink*>(self);
      const std::string_view from = sender != nullptr ? sender : "";
      const bool from_bus = from == "org.freedesktop.DBus";
      if (std::string_view(member) == "NameOwnerChanged" ? !from_bus : (link->bluez_owner_.empty() || from != link->bluez_owner_))
        return;
      link->take_signal(path, iface, member, params);
    });
  }

  void push_event(const std::string& device_or_adapter, CentralEvent event) {
    for (auto& s : event_subscribers_)
      if (s.path == device_or_adapter || under(device_or_adapter, s.path)) s.channel.push(event);
  }

  void push_advertisement(const std::string& path, const PeripheralId& id, const Props& changed) {
    if (auto it = changed.find("ManufacturerData"); it != changed.end()) {
      auto data = manufacturer_data_of(it->second);
      if (!data.empty()) push_event(path, ManufacturerDataAdvertised{id, std::move(data)});
    }
    if (auto it = changed.find("ServiceData"); it != changed.end()) {
      auto data = service_data_of(it->second);
      if (!data.empty()) push_event(path, ServiceDataAdvertised{id, std::move(data)});
    }
    if (auto it = changed.find("UUIDs"); it != changed.end()) {
      auto services = uuids_of(it->second);
      if (!services.empty()) push_event(path, ServicesAdvertised{id, std::move(services)});
    }
  }

  void end_notifications(const std::string& device_path) {
    std::erase_if(notification_subscribers_, [&](const auto& s) {
      if (s.path == device_path) s.channel.close();
      return s.path == device_path;
    });
  }

  void take_signal(const std::string& path, const std::string& iface, const std::string& member, GVariant* params) {
    if (member == "NameOwnerChanged") {
      if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sss)"))) return;
      const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
      g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
      // BlueZ stopped or was replaced: what the old one said no longer holds.
      if (std::string_view(name) == bluez_name && bluez_owner_ != new_owner) {
        forget_everything();
        bluez_owner_ = new_owner;
      }
      return;
    }
    if (member == "InterfacesAdded" && g_variant_is_of_type(params, G_VARIANT_TYPE("(oa{sa{sv}})"))) {
      const gchar* object_path = nullptr;
      GVariant* ifaces = nullptr;
      g_variant_get(params, "(&o@a{sa{sv}})", &object_path, &ifaces);
      Interfaces added = parse_interfaces(ifaces);
      g_variant_unref(ifaces);
      Interfaces& cached = objects_[object_path];
      for (auto& [name, props] : added)
        for (auto& [key, value] : props) cached[name][key] = value;
      if (added.contains(device_iface)) {
        auto id = device_id(object_path);
        push_event(object_path, PeripheralDiscovered{*id});
        push_advertisement(object_path, *id, added[device_iface]);
      }
      return;
    }
    if (member == "InterfacesRemoved" && g_variant_is_of_type(params, G_VARIANT_TYPE("(oas)"))) {
      const gchar* object_path = nullptr;
      GVariant* names = nullptr;
      g_variant_get(params, "(&o@as)", &object_path, &names);
      const auto removed = strings_of(Variant(names));
      g_variant_unref(names);
      auto it = objects_.find(object_path);
      for (const auto& name : removed) {
        if (it != objects_.end()) it->second.erase(name);
        if (name == adapter_iface) push_event(object_path, AdapterStateChanged{AdapterState::unknown});
        if (name == device_iface) end_notifications(object_path);
      }
      if (it != objects_.end() && it->second.empty()) objects_.erase(it);
      return;
    }
    if (member != "PropertiesChanged" || iface != properties_iface ||
        !g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv}as)")))
      return;
    const gchar* changed_iface = nullptr;
    GVariant* changed_dict = nullptr;
    GVariant* invalidated = nullptr;
    g_variant_get(params, "(&s@a{sv}@as)", &changed_iface, &changed_dict, &invalidated);
    Props changed;
    merge_props(changed, changed_dict);
    g_variant_unref(changed_dict);
    const auto gone = strings_of(Variant(invalidated));
    g_variant_unref(invalidated);
    const std::string which = changed_iface;

    auto it = objects_.find(path);
    if (it == objects_.end() || !it->second.contains(which)) return;  // not an object we know
    Props& cached = it->second[which];
    for (const auto& [key, value] : changed) cached[key] = value;
    for (const auto& key : gone) cached.erase(key);

    if (which == adapter_iface) {
      if (auto p = changed.find("Powered"); p != changed.end() && p->second.is("b"))
        push_event(path, AdapterStateChanged{g_variant_get_boolean(p->second.get()) ? AdapterState::powered_on
                                                                                     : AdapterState::powered_off});
    } else if (which == device_iface) {
      auto id = device_id(path);
      push_event(path, PeripheralUpdated{*id});
      push_advertisement(path, *id, changed);
      if (auto c = changed.find("Connected"); c != changed.end() && c->second.is("b") &&
                                               !g_variant_get_boolean(c->second.get()))
        end_notifications(path);
      if (bool_prop(&it->second, device_iface, "ServicesResolved").value_or(false))
        std::erase_if(resolution_waiters_, [&](const ResolutionWaiter& w) {
          if (w.path == path) w.pending.complete({});
          return w.path == path;
        });
    } else if (which == characteristic_iface) {
      auto v = changed.find("Value");
      auto uuid = Uuid::parse(string_prop(&it->second, characteristic_iface, "UUID").value_or(""));
      if (v == changed.end() || !uuid) return;
      for (auto& s : notification_subscribers_)
        if (under(path, s.path)) s.channel.push(Notification{*uuid, bytes_of(v->second.get())});
    }
  }

  Runtime& runtime_;
  std::optional<std::string> bus_address_;
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
  GDBusConnection* connection_ = nullptr;
  std::string bluez_owner_;  // unique name of org.bluez's owner, empty while unknown
  std::vector<guint> signal_ids_;
  std::map<std::string, Interfaces> objects_;
  std::vector<Subscriber<CentralEvent>> event_subscribers_;
  std::vector<Subscriber<Notification>> notification_subscribers_;
  std::vector<ResolutionWaiter> resolution_waiters_;
  std::vector<std::function<void(Result<bool>)>> connect_waiters_;
};

namespace {

class BluezPeripheral final : public Peripheral {
 public:
  BluezPeripheral(std::shared_ptr<BluezLink> link, PeripheralId id)
      : link_(std::move(link)), id_(std::move(id)), owner_(next_owner++) {}
  ~BluezPeripheral() override {
    BluezLink* link = link_.get();
    link->post([link, owner = owner_] { link->remove_owner(owner); });
  }

  const PeripheralId& id() const override { return id_; }
  std::string address() const override { return id_.address; }

  Pending<std::optional<PeripheralProperties>> properties() override {
    return on_link<std::optional<PeripheralProperties>>(
        [path = id_.key](BluezLink& l, auto done) { done(l.device_properties(path)); });
  }

  Pending<void> connect() override { return device_call("Connect"); }
  Pending<void> disconnect() override { return device_call("Disconnect"); }

  Pending<void> discover_services() override {
    Pending<void> pending(link_->runtime());
    BluezLink* link = link_.get();
    link->post([link, path = id_.key, pending] { link->wait_services_resolved(path, pending); });
    return pending;
  }

  Pending<std::vector<Characteristic>> characteristics() override {
    return on_link<std::vector<Characteristic>>(
        [path = id_.key](BluezLink& l, auto done) { done(l.characteristics_of(path)); });
  }

  Pending<Channel<Notification>> notifications() override {
    return on_link<Channel<Notification>>([path = id_.key, owner = owner_](BluezLink& l, auto done) {
      Channel<Notification> channel(l.runtime());
      l.add_notification_subscriber(owner, path, channel);
      done(channel);
    });
  }

  Pending<void> subscribe(const Characteristic& characteristic) override {
    Pending<void> pending(link_->runtime());
    BluezLink* link = link_.get();
    link->post([link, path = characteristic.key, pending] {
      link->call_void(path, characteristic_iface, "StartNotify", nullptr, pending, [](GError*) { return false; });
    });
    return pending;
  }

  Pending<bool> is_connected() override {
    return on_link<bool>([path = id_.key](BluezLink& l, auto done) {
      done(bool_prop(l.object(path), device_iface, "Connected").value_or(false));
    });
  }

 private:
  template <class T, class Fn>
  Pending<T> on_link(Fn fn) {
    Pending<T> pending(link_->runtime());
    BluezLink* link = link_.get();
    link->post([link, pending, fn = std::move(fn)] { fn(*link, [&](T value) { pending.complete(std::move(value)); }); });
    return pending;
  }

  Pending<void> device_call(const char* method) {
    Pending<void> pending(link_->runtime());
    BluezLink* link = link_.get();
    link->post([link, path = id_.key, method, pending] {
      link->call_void(path, device_iface, method, nullptr, pending, [](GError*) { return false; });
    });
    return pending;
  }

  std::shared_ptr<BluezLink> link_;
  PeripheralId id_;
  std::uint64_t owner_;
};

class BluezAdapter final : public Adapter {
 public:
  BluezAdapter(std::shared_ptr<BluezLink> link, std::string path)
      : link_(std::move(link)), path_(std::move(path)), owner_(next_owner++) {}
  ~BluezAdapter() override {
    BluezLink* link = link_.get();
    link->post([link, owner = owner_] { link->remove_owner(owner); });
  }

  Pending<AdapterState> state() override {
    Pending<AdapterState> pending(link_->runtime());
    BluezLink* link = link_.get();
    link->post([link, path = path_, pending] {
      const Interfaces* ifaces = link->object(path);
      if (ifaces == nullptr || !ifaces->contains(adapter_iface)) return pending.complete(AdapterState::unknown);
      auto powered = bool_prop(ifaces, adapter_iface, "Powered");
      pending.complete(!powered ? AdapterState::unknown
                                : *powered ? AdapterState::powered_on
                                           : AdapterState::powered_off);
    });
    return pending;
  }

  Pending<Channel<CentralEvent>> events() override {
    Pending<Channel<CentralEvent>> pending(link_->runtime());
    BluezLink* link = link_.get();
    link->post([link, path = path_, owner = owner_, pending] {
      Channel<CentralEvent> channel(link->runtime());
      link->add_event_subscriber(owner, path, channel);
      pending.complete(channel);
    });
    return pending;
  }

  Pending<void> start_scan() override {
    Pending<void> pending(link_->runtime());
    BluezLink* link = link_.get();
    link->post([link, path = path_, pending] {
      GVariantBuilder filter;
      g_variant_builder_init(&filter, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&filter, "{sv}", "Transport", g_variant_new_string("le"));
      g_variant_builder_add(&filter, "{sv}", "DuplicateData", g_variant_new_boolean(TRUE));
      link->call(path, adapter_iface, "SetDiscoveryFilter", g_variant_new("(a{sv})", &filter),
                 [link, path, pending](Result<Variant> r, GError*) {
                   if (!r.ok()) return pending.complete(error(r.error()));
                   // A discovery of ours already running is as good as a new one.
                   link->call_void(path, adapter_iface, "StartDiscovery", nullptr, pending,
                                   [](GError* e) { return remote_error_is(e, "org.bluez.Error.InProgress"); });
                 });
    });
    return pending;
  }

  Pending<void> stop_scan() override {
    Pending<void> pending(link_->runtime());
    BluezLink* link = link_.get();
    link->post([link, path = path_, pending] {
      link->call_void(path, adapter_iface, "StopDiscovery", nullptr, pending, [](GError*) { return false; });
    });
    return pending;
  }

  Pending<std::shared_ptr<Peripheral>> peripheral(const PeripheralId& id) override {
    Pending<std::shared_ptr<Peripheral>> pending(link_->runtime());
    std::weak_ptr<BluezLink> weak = link_;
    BluezLink* link = link_.get();
    link->post([link, weak, id, pending] {
      auto known = link->device_id(id.key);
      auto keep = weak.lock();
      if (!known || !keep) return pending.complete(error("unknown peripheral " + id.key));
      pending.complete(std::shared_ptr<Peripheral>(std::make_shared<BluezPeripheral>(std::move(keep), *known)));
    });
    return pending;
  }

 private:
  std::shared_ptr<BluezLink> link_;
  std::string path_;
  std::uint64_t owner_;
};

}  // namespace

BluezCentral::BluezCentral(Runtime& runtime, std::optional<std::string> bus_address)
    : link_(std::make_shared<BluezLink>(runtime, std::move(bus_address))) {}

BluezCentral::~BluezCentral() { link_->shutdown(); }

Pending<std::vector<std::shared_ptr<Adapter>>> BluezCentral::adapters() {
  Pending<std::vector<std::shared_ptr<Adapter>>> pending(link_->runtime());
  std::weak_ptr<BluezLink> weak = link_;
  BluezLink* link = link_.get();
  link->post([link, weak, pending] {
    link->refresh([link, weak, pending](Result<bool> reachable) {
      if (!reachable.ok()) return pending.complete(error(reachable.error()));
      std::vector<std::shared_ptr<Adapter>> out;
      auto keep = weak.lock();
      if (*reachable && keep)
        for (const auto& path : link->adapter_paths()) out.push_back(std::make_shared<BluezAdapter>(keep, path));
      pending.complete(std::move(out));
    });
  });
  return pending;
}

}  // namespace uvo::bluetooth
