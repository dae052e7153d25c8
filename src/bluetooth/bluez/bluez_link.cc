/*
 * Runs a GLib main loop on a thread of its own and keeps there a cache of BlueZ's objects, along
 * with the streams fed from it. The connection, the cache and the subscriber lists have no lock,
 * so callers elsewhere must come in through post(). refresh() connects when needed, asks who owns
 * the BlueZ name, then reads all objects at once; from then on signals keep the cache current. A
 * signal changes the cache first and is then passed on as events, so these carry the new state.
 * Call shutdown() before letting the last reference go.
 */
#include "bluetooth/bluez/bluez_link.hh"

#include <algorithm>
#include <memory>
#include <string_view>

#include "crash_reports/boundary.hh"
#include "runtime/main_context.hh"
#include "runtime/thread.hh"

namespace uvo::bluetooth::bluez {
namespace {

// GDBus puts the remote error's name before the text: "GDBus.Error:org.bluez.Error.Failed: Not
// Ready" is reported as "Not Ready".
std::string error_text(GError* err) {
  g_dbus_error_strip_remote_error(err);
  return err->message != nullptr ? err->message : "D-Bus error";
}

// Joins several lambdas into one visitor for std::visit, which picks the one that matches the
// signal's type. A signal type without a lambda fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

bool remote_error_is(GError* err, const char* name) {
  glib::Ptr<gchar> remote(g_dbus_error_get_remote_error(err));
  return remote != nullptr && std::string_view(remote.get()) == name;
}

// Tells a missing service from a failing one: the name has no owner, or the bus socket is absent,
// refuses or has closed. Other errors, a timeout for instance, are still reported as errors.
bool means_no_service(GError* err) {
  return remote_error_is(err, "org.freedesktop.DBus.Error.ServiceUnknown") ||
         remote_error_is(err, "org.freedesktop.DBus.Error.NameHasNoOwner") ||
         g_error_matches(err, G_IO_ERROR, G_IO_ERROR_NOT_FOUND) ||
         g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED) ||
         g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CLOSED);
}

Link::Link(Runtime& runtime, std::optional<std::string> bus_address)
    : runtime_(runtime), bus_address_(std::move(bus_address)), context_(g_main_context_new()),
      loop_(g_main_loop_new(context_.get(), FALSE)) {
  thread_ = spawn_thread("uvo-ble-bluez", [this] {
    // GDBus delivers replies and signals to the context that was the thread's default when the
    // call or subscription was made. Without this they would go to the global context and run
    // outside this thread.
    g_main_context_push_thread_default(context_.get());
    g_main_loop_run(loop_.get());
    g_main_context_pop_thread_default(context_.get());
  });
}

Link::~Link() {
  if (thread_.joinable()) {
    // shutdown() was not called: leave the thread be, with the connection it still uses.
    thread_.detach();
    (void)connection_.release();
  }
}

void Link::shutdown() {
  post([this] {
    drop_connection();
    // The quit is posted because g_main_loop_quit() has no effect on a loop that has not started
    // yet: a shutdown right after construction would then wait forever in join().
    g_main_loop_quit(loop_.get());
  });
  // A thread can't join itself. If shutdown() is called on the link's own thread, the loop ends
  // later and the destructor detaches the thread.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// The idle priority ranks below the one GDBus uses for replies and signals, so those already
// waiting reach the cache before a posted closure reads it.
void Link::post(std::function<void()> fn) { post_to_context(context_.get(), G_PRIORITY_DEFAULT_IDLE, std::move(fn)); }

// Answers true once the objects are read, false when there is no bus or no BlueZ on it, and an
// error for other failures. An open connection is reused, but the objects are read again each
// time.
void Link::refresh(std::function<void(Result<bool>)> then) {
  if (connection_ != nullptr && !g_dbus_connection_is_closed(connection_.get())) return read_objects(std::move(then));
  // A listing that gave up waiting may be followed by another while the first still connects.
  connect_waiters_.push_back(std::move(then));
  if (connect_waiters_.size() > 1) return;
  then = [this](Result<bool> reachable) {
    // The list is emptied before a waiter is called, so one that calls refresh() again is not
    // taken for a second waiter of this attempt.
    auto waiters = std::move(connect_waiters_);
    connect_waiters_.clear();
    for (auto& w : waiters) {
      if (!reachable.ok() || !*reachable || connection_ == nullptr) w(reachable);
      else read_objects(std::move(w));
    }
  };
  // A closed connection still has subscriptions that point to this Link; they must go before
  // another is adopted.
  drop_connection();
  GError* err = nullptr;
  glib::Ptr<gchar> address(bus_address_ ? g_strdup(bus_address_->c_str())
                                        : g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &err));
  glib::Ptr<GError> failure(err);
  if (address == nullptr) return then(false);
  // Connected here, on the link's own thread: the asynchronous form starts a worker thread of
  // the library's at every attempt, which a machine without a bus makes every few seconds.
  GError* e = nullptr;
  // The first flag makes this side the client in the authentication, the second registers it with
  // the bus to get a unique name. The call blocks this thread, so posted closures wait until it
  // ends.
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &e);
  glib::Ptr<GError> failed(e);
  if (c == nullptr) {
    // An unreachable bus is a machine without a Bluetooth service.
    then(means_no_service(e) ? Result<bool>(false) : Result<bool>(error(error_text(e))));
    return;
  }
  adopt(c);
  then(true);
}

// Calls back at once when there is no connection, otherwise later on the link's thread. The GError
// is null on success and without a connection, and is freed after the callback, so it must not be
// kept. With a reply_type, a reply of another shape arrives as an error, so callers can unpack it
// unchecked.
void Link::call(const std::string& path, const char* iface, const char* method, GVariant* params,
                std::function<void(Result<Variant>, GError*)> then, const char* destination, const char* reply_type) {
  if (connection_ == nullptr) {
    // New params are floating and normally taken over by the D-Bus call; with no call made, they
    // must be claimed here to be freed.
    if (params != nullptr) (void)glib::own(g_variant_ref_sink(params));
    return then(error("not connected to the system bus"), nullptr);
  }
  using Then = std::function<void(Result<Variant>, GError*)>;
  g_dbus_connection_call(
      connection_.get(), destination, path.c_str(), iface, method, params,
      reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Then> fn(static_cast<Then*>(data));
        // An exception must not unwind through GLib's C frames, so it is stopped here.
        crash_reports::run_caught([&] {
          GError* err = nullptr;
          glib::Ptr<GVariant> reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err));
          glib::Ptr<GError> failed(err);
          if (reply == nullptr) return (*fn)(error(error_text(err)), err);
          (*fn)(Variant(reply.get()), nullptr);
        });
      },
      new Then(std::move(then)));
}

void Link::call_void(const std::string& path, const char* iface, const char* method, GVariant* params,
                     Pending<void> pending, std::function<bool(GError*)> accept_error) {
  call(path, iface, method, params, [pending, accept_error](Result<Variant> r, GError* err) {
    if (r.ok() || (err != nullptr && accept_error && accept_error(err)))
      pending.complete({});
    else
      pending.complete(error(r.error()));
  });
}

std::vector<std::string> Link::adapter_paths() const {
  std::vector<std::string> out;
  for (const auto& [path, ifaces] : objects_)
    if (ifaces.contains(adapter_iface)) out.push_back(path);
  return out;
}

void Link::add_event_subscriber(std::uint64_t owner, const std::string& adapter_path, Channel<CentralEvent> channel) {
  event_subscribers_.push_back({owner, adapter_path, std::move(channel)});
}

void Link::add_notification_subscriber(std::uint64_t owner, const std::string& device_path,
                                       Channel<Notification> channel) {
  notification_subscribers_.push_back({owner, device_path, std::move(channel)});
}

void Link::wait_services_resolved(const std::string& device_path, Pending<void> pending) {
  // Looked up first because a property that is already true may send no further change to wake the
  // waiter.
  if (bool_prop(object_at(objects_, device_path), device_iface, "ServicesResolved").value_or(false))
    return pending.complete({});
  resolution_waiters_.push_back({device_path, std::move(pending)});
}

void Link::remove_owner(std::uint64_t owner) {
  auto drop = [owner](auto& list) {
    std::erase_if(list, [owner](const auto& s) {
      // Closes the channel while choosing the entry, so its reader sees the stream end.
      if (s.owner == owner) s.channel.close();
      return s.owner == owner;
    });
  };
  drop(event_subscribers_);
  drop(notification_subscribers_);
}

void Link::adopt(GDBusConnection* connection) {
  connection_.reset(connection);
  g_signal_connect(connection, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer self) {
                     crash_reports::run_caught([&] { static_cast<Link*>(self)->forget_everything(); });
                   }),
                   this);
  auto subscribe = [this, connection](const char* sender, const char* iface, const char* member, const char* arg0) {
    signal_ids_.push_back(g_dbus_connection_signal_subscribe(connection, sender, iface, member, nullptr, arg0,
                                                             G_DBUS_SIGNAL_FLAGS_NONE, &Link::on_signal, this, nullptr));
  };
  // Subscribed before the objects are first read, so a change made during that read is not missed.
  subscribe(bluez_name, object_manager_iface, "InterfacesAdded", nullptr);
  subscribe(bluez_name, object_manager_iface, "InterfacesRemoved", nullptr);
  subscribe(bluez_name, properties_iface, "PropertiesChanged", nullptr);
  // The last argument limits this to changes of BlueZ's own name.
  subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", bluez_name);
}

void Link::drop_connection() {
  if (connection_ == nullptr) return;
  for (guint id : signal_ids_) g_dbus_connection_signal_unsubscribe(connection_.get(), id);
  signal_ids_.clear();
  g_signal_handlers_disconnect_by_data(connection_.get(), this);
  connection_.reset();
  bluez_owner_.clear();
}

// BlueZ went away, or the bus did: every stream ends, nothing is known any more.
void Link::forget_everything() {
  objects_.clear();
  for (auto& s : event_subscribers_) s.channel.close();
  for (auto& s : notification_subscribers_) s.channel.close();
  event_subscribers_.clear();
  notification_subscribers_.clear();
}

// Learns who owns org.bluez, then reads its objects. Only that owner's signals are believed:
// any client of the bus may emit a signal with BlueZ's interface names.
void Link::read_objects(std::function<void(Result<bool>)> then) {
  call(
      "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", bluez_name),
      [this, then = std::move(then)](Result<Variant> reply, GError* err) mutable {
        if (!reply.ok()) {
          // With the owner cleared, on_signal() drops BlueZ's signals until an owner is known
          // again.
          bluez_owner_.clear();
          objects_.clear();
          if (err != nullptr && means_no_service(err)) return then(false);
          return then(error(reply.error()));
        }
        const gchar* owner = nullptr;
        g_variant_get(reply->get(), "(&s)", &owner);
        // With ":1.5" remembered and ":1.9" answered, BlueZ has restarted and the old streams end;
        // with the same owner, they survive the refresh.
        if (bluez_owner_ != owner) forget_everything();
        bluez_owner_ = owner;
        read_managed_objects(std::move(then));
      },
      "org.freedesktop.DBus", "(s)");
}

void Link::read_managed_objects(std::function<void(Result<bool>)> then) {
  call(
      "/", object_manager_iface, "GetManagedObjects", nullptr,
      [this, then = std::move(then)](Result<Variant> reply, GError* err) {
        // Replaced whole, so objects that have vanished don't linger. D-Bus keeps one sender's
        // messages in order: signals sent before the reply are already in it, and later ones are
        // applied on top.
        objects_.clear();
        if (!reply.ok()) {
          if (err != nullptr && means_no_service(err)) return then(false);
          return then(error(reply.error()));
        }
        objects_ = parse_managed_objects(reply->get());
        then(true);
      },
      bluez_name, "(a{oa{sa{sv}}})");
}

void Link::on_signal(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* iface,
                     const gchar* member, GVariant* params, gpointer self) {
  crash_reports::run_caught([&] {
    auto* link = static_cast<Link*>(self);
    const std::string_view from = sender != nullptr ? sender : "";
    const bool from_bus = from == "org.freedesktop.DBus";
    // Signals carry the sender's unique name, such as ":1.9", not "org.bluez", hence the
    // comparison with the remembered owner. Name changes come from the bus itself.
    if (std::string_view(member) == "NameOwnerChanged" ? !from_bus
                                                       : (link->bluez_owner_.empty() || from != link->bluez_owner_))
      return;
    if (auto signal = parse_signal(iface, member, params)) link->take_signal(path, *signal);
  });
}

void Link::push_event(const std::string& device_or_adapter, const CentralEvent& event) {
  for (auto& s : event_subscribers_)
    if (s.path == device_or_adapter || under(device_or_adapter, s.path)) s.channel.push(event);
}

void Link::end_notifications(const std::string& device_path) {
  std::erase_if(notification_subscribers_, [&](const auto& s) {
    if (s.path == device_path) s.channel.close();
    return s.path == device_path;
  });
}

void Link::take_signal(const std::string& path, const Signal& signal) {
  std::visit(
      Overloaded{
          [&](const NameOwnerChanged& s) {
            // BlueZ stopped or was replaced: what the old one said no longer holds.
            if (s.name == bluez_name && bluez_owner_ != s.new_owner) {
              // The new owner is empty when BlueZ stopped. If a refresh has already learned the
              // same owner, the test above fails and the fresh cache stays.
              forget_everything();
              bluez_owner_ = s.new_owner;
            }
          },
          [&](const InterfacesAdded& s) {
            // Merged into what is known, as the signal names only the added interfaces of an
            // object that may already have others.
            Interfaces& cached = objects_[s.path];
            for (const auto& [name, props] : s.interfaces)
              for (const auto& [key, value] : props) cached[name][key] = value;
            auto device = s.interfaces.find(device_iface);
            if (device == s.interfaces.end()) return;
            const PeripheralId id = *device_id(objects_, s.path);
            const PeripheralProperties known = *device_properties(objects_, s.path);
            push_event(s.path, PeripheralDiscovered{id, known});
            // Takes the properties of this signal, not the cached ones, so old advertisement data
            // is not reported as new.
            for (const auto& event : advertisement_events(id, known, device->second)) push_event(s.path, event);
          },
          [&](const InterfacesRemoved& s) {
            // Uses find(), since indexing would create an entry for an unknown object.
            auto it = objects_.find(s.path);
            for (const auto& name : s.interfaces) {
              if (it != objects_.end()) it->second.erase(name);
              if (name == adapter_iface) push_event(s.path, AdapterStateChanged{AdapterState::unknown});
              if (name == device_iface) end_notifications(s.path);
            }
            if (it != objects_.end() && it->second.empty()) objects_.erase(it);
          },
          [&](const PropertiesChanged& s) { take_properties(path, s); },
      },
      signal);
}

void Link::take_properties(const std::string& path, const PropertiesChanged& change) {
  auto it = objects_.find(path);
  if (it == objects_.end() || !it->second.contains(change.interface)) return;  // not an object we know
  Props& cached = it->second[change.interface];
  for (const auto& [key, value] : change.changed) cached[key] = value;
  // Invalidated properties changed without their new value being sent; the cached one is stale, so
  // it reads as absent.
  for (const auto& key : change.invalidated) cached.erase(key);
  const Props& changed = change.changed;

  if (change.interface == adapter_iface) {
    if (auto p = changed.find("Powered"); p != changed.end() && p->second.is("b"))
      push_event(path, AdapterStateChanged{g_variant_get_boolean(p->second.get()) ? AdapterState::powered_on
                                                                                   : AdapterState::powered_off});
  } else if (change.interface == device_iface) {
    const PeripheralId id = *device_id(objects_, path);
    const PeripheralProperties known = *device_properties(objects_, path);
    push_event(path, PeripheralUpdated{id, known});
    for (const auto& event : advertisement_events(id, known, changed)) push_event(path, event);
    if (auto c = changed.find("Connected");
        c != changed.end() && c->second.is("b") && !g_variant_get_boolean(c->second.get()))
      end_notifications(path);
    // Reads the cache, so any change of the device releases its waiters once the services are
    // resolved. Each is erased as it completes and can't complete twice.
    if (bool_prop(&it->second, device_iface, "ServicesResolved").value_or(false))
      std::erase_if(resolution_waiters_, [&](const ResolutionWaiter& w) {
        if (w.path == path) w.pending.complete({});
        return w.path == path;
      });
  } else if (change.interface == characteristic_iface) {
    auto v = changed.find("Value");
    auto uuid = Uuid::parse(string_prop(&it->second, characteristic_iface, "UUID").value_or(""));
    // Changes without a Value, such as Notifying, are no notification. The UUID comes from the
    // cache, as the change seldom carries it.
    if (v == changed.end() || !uuid) return;
    for (auto& s : notification_subscribers_)
      if (under(path, s.path)) s.channel.push(Notification{*uuid, bytes_of(v->second.get())});
  }
}

}  // namespace uvo::bluetooth::bluez
