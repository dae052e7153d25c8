#pragma once

// BlueZ's D-Bus messages read into plain values: the object cache, the signals the link listens
// to, and what the central reports from them. Nothing here talks to a bus.

#include <gio/gio.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bluetooth/native/central.hh"

namespace uvo::bluetooth::bluez {

inline constexpr const char* bluez_name = "org.bluez";
inline constexpr const char* adapter_iface = "org.bluez.Adapter1";
inline constexpr const char* device_iface = "org.bluez.Device1";
inline constexpr const char* service_iface = "org.bluez.GattService1";
inline constexpr const char* characteristic_iface = "org.bluez.GattCharacteristic1";
inline constexpr const char* properties_iface = "org.freedesktop.DBus.Properties";
inline constexpr const char* object_manager_iface = "org.freedesktop.DBus.ObjectManager";

// A shared reference to a GVariant; a floating one is sunk on adoption.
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
// BlueZ's objects by path, as GetManagedObjects and the signals describe them.
using Objects = std::map<std::string, Interfaces>;

// Moves the {sv} entries of a vardict into props.
void merge_props(Props& props, GVariant* dict);
Interfaces parse_interfaces(GVariant* dict);  // a{sa{sv}}
Objects parse_managed_objects(GVariant* reply);  // (a{oa{sa{sv}}})

// A byte string, also inside a variant; anything else is empty.
Bytes bytes_of(GVariant* v);
std::map<std::uint16_t, Bytes> manufacturer_data_of(const Variant& v);  // a{qv}
std::map<Uuid, Bytes> service_data_of(const Variant& v);                // a{sv}, unparsable keys dropped
std::vector<std::string> strings_of(const Variant& v);                  // as
std::vector<Uuid> uuids_of(const Variant& v);

const Variant* find_prop(const Interfaces* ifaces, const char* iface, const char* name);
std::optional<bool> bool_prop(const Interfaces* ifaces, const char* iface, const char* name);
std::optional<std::string> string_prop(const Interfaces* ifaces, const char* iface, const char* name);

// GATT property bits of BlueZ's characteristic flags.
std::uint8_t property_bits(const std::vector<std::string>& flags);

// Whether path lies below parent in the object tree.
bool under(const std::string& path, const std::string& parent);

const Interfaces* object_at(const Objects& objects, const std::string& path);
std::optional<PeripheralId> device_id(const Objects& objects, const std::string& path);
std::optional<PeripheralProperties> device_properties(const Objects& objects, const std::string& path);
// The device's characteristics whose UUID and service are known, in path order.
std::vector<Characteristic> characteristics_of(const Objects& objects, const std::string& device_path);
AdapterState adapter_state(const Objects& objects, const std::string& path);

// The signals the link subscribes to.
struct NameOwnerChanged {
  std::string name;
  std::string old_owner;
  std::string new_owner;
};
struct InterfacesAdded {
  std::string path;
  Interfaces interfaces;
};
struct InterfacesRemoved {
  std::string path;
  std::vector<std::string> interfaces;
};
struct PropertiesChanged {
  std::string interface;
  Props changed;
  std::vector<std::string> invalidated;
};
using Signal = std::variant<NameOwnerChanged, InterfacesAdded, InterfacesRemoved, PropertiesChanged>;

// None for another member or parameters of the wrong type.
std::optional<Signal> parse_signal(std::string_view iface, std::string_view member, GVariant* params);

// The advertisement events of a device's changed properties (empty maps and lists give none),
// each carrying what is known of the device once the change is applied.
std::vector<CentralEvent> advertisement_events(const PeripheralId& id, const PeripheralProperties& known,
                                               const Props& changed);

}  // namespace uvo::bluetooth::bluez
