#pragma once

// The GLib side of the BlueZ central: one thread with its own main context owns the connection
// to the bus, the cache of BlueZ's objects and the subscribers. Every method but post() and
// shutdown() runs on that thread; callers post to it.

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bluetooth/bluez/bluez_messages.hh"
#include "bluetooth/native/central.hh"
#include "platform/glib_ptr.hh"

namespace uvo::bluetooth::bluez {

// Errors that mean there is no Bluetooth service to talk to.
bool means_no_service(GError* err);
bool remote_error_is(GError* err, const char* name);

class Link {
 public:
  // Without an address, the system bus (honouring DBUS_SYSTEM_BUS_ADDRESS).
  Link(Runtime& runtime, std::optional<std::string> bus_address);
  ~Link();

  // Ends the link thread; closures posted to it afterwards never run.
  void shutdown();

  Runtime& runtime() { return runtime_; }

  // Runs fn later on the link thread (never inline, so callers may be anywhere).
  void post(std::function<void()> fn);

  // Connects when needed, then reads every object of BlueZ afresh; false when there is no
  // bus or no BlueZ on it.
  void refresh(std::function<void(Result<bool>)> then);

  // Calls a method of org.bluez (or of another destination); then gets the reply or the error
  // text. With reply_type, a reply of another type is an error, so the caller may read it unchecked.
  void call(const std::string& path, const char* iface, const char* method, GVariant* params,
            std::function<void(Result<Variant>, GError*)> then, const char* destination = bluez_name,
            const char* reply_type = nullptr);

  // A call whose reply is only success or failure; accept_error turns some failures into success.
  void call_void(const std::string& path, const char* iface, const char* method, GVariant* params,
                 Pending<void> pending, std::function<bool(GError*)> accept_error = nullptr);

  const Objects& objects() const { return objects_; }
  std::vector<std::string> adapter_paths() const;

  void add_event_subscriber(std::uint64_t owner, const std::string& adapter_path, Channel<CentralEvent> channel);
  void add_notification_subscriber(std::uint64_t owner, const std::string& device_path, Channel<Notification> channel);
  void wait_services_resolved(const std::string& device_path, Pending<void> pending);
  // Ends the streams of an adapter or peripheral object that is going away.
  void remove_owner(std::uint64_t owner);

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

  void adopt(GDBusConnection* connection);
  void drop_connection();
  void forget_everything();
  void read_objects(std::function<void(Result<bool>)> then);
  void read_managed_objects(std::function<void(Result<bool>)> then);
  static void on_signal(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* iface,
                        const gchar* member, GVariant* params, gpointer self);
  void take_signal(const std::string& path, const Signal& signal);
  void take_properties(const std::string& path, const PropertiesChanged& change);
  void push_event(const std::string& device_or_adapter, const CentralEvent& event);
  void end_notifications(const std::string& device_path);

  Runtime& runtime_;
  std::optional<std::string> bus_address_;
  glib::Ptr<GMainContext> context_;
  glib::Ptr<GMainLoop> loop_;
  std::thread thread_;
  glib::Ptr<GDBusConnection> connection_;
  std::string bluez_owner_;  // unique name of org.bluez's owner, empty while unknown
  std::vector<guint> signal_ids_;
  Objects objects_;
  std::vector<Subscriber<CentralEvent>> event_subscribers_;
  std::vector<Subscriber<Notification>> notification_subscribers_;
  std::vector<ResolutionWaiter> resolution_waiters_;
  std::vector<std::function<void(Result<bool>)>> connect_waiters_;
};

}  // namespace uvo::bluetooth::bluez
