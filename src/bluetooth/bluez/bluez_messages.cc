/*
 * Turns the GVariants of BlueZ's object manager replies and bus signals into owned maps, strings
 * and byte vectors, and reads library values out of the resulting cache. parse_managed_objects and
 * parse_signal build nested maps of path, interface and property; find_prop and object_at look
 * things up in them, and the device, characteristic and adapter readers combine those lookups.
 * Property values stay shared Variants until a reader checks their type, so one of an unexpected
 * type reads as absent or empty. No state is kept between calls: the caller passes the cache in.
 */
#include "bluetooth/bluez/bluez_messages.hh"

#include "platform/glib_ptr.hh"

namespace uvo::bluetooth::bluez {

// Overwrites entries by key and leaves the others alone, so a partial change can be applied to an
// existing set. dict must already be an a{sv}; that is not checked here.
void merge_props(Props& props, GVariant* dict) {
  GVariantIter iter;
  g_variant_iter_init(&iter, dict);
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
    // The iterator hands out a new reference to each value, which owned releases after the pass;
    // the stored Variant takes its own. key is only borrowed from dict, and the map copies it.
    glib::Ptr<GVariant> owned(value);
    props[key] = Variant(value);
  }
}

Interfaces parse_interfaces(GVariant* dict) {
  Interfaces out;
  GVariantIter iter;
  g_variant_iter_init(&iter, dict);
  const gchar* name = nullptr;
  GVariant* props = nullptr;
  while (g_variant_iter_next(&iter, "{&s@a{sv}}", &name, &props)) {
    glib::Ptr<GVariant> owned(props);
    // out[name] creates the entry even when the dictionary is empty, so an interface without
    // properties still counts as present in the contains() checks below.
    merge_props(out[name], props);
  }
  return out;
}

Objects parse_managed_objects(GVariant* reply) {
  Objects out;
  // The reply is a tuple whose child 0 is the dictionary. dict must outlive the loop, because a
  // stack GVariantIter holds no reference to what it walks.
  glib::Ptr<GVariant> dict(g_variant_get_child_value(reply, 0));
  GVariantIter iter;
  g_variant_iter_init(&iter, dict.get());
  const gchar* path = nullptr;
  GVariant* ifaces = nullptr;
  while (g_variant_iter_next(&iter, "{&o@a{sa{sv}}}", &path, &ifaces)) {
    glib::Ptr<GVariant> owned(ifaces);
    out[path] = parse_interfaces(ifaces);
  }
  return out;
}

Bytes bytes_of(GVariant* v) {
  if (v == nullptr) return {};
  // Both branches yield a reference for inner to release: get_variant returns a new one to the
  // content, g_variant_ref adds one to v itself. Only one level of wrapping is removed.
  glib::Ptr<GVariant> inner(g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT) ? g_variant_get_variant(v)
                                                                             : g_variant_ref(v));
  Bytes out;
  if (g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_BYTESTRING)) {
    gsize n = 0;
    // The array belongs to inner, so the bytes are copied before inner goes. An empty array sets n
    // to 0 and gives an empty range.
    const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(inner.get(), &n, 1));
    out.assign(data, data + n);
  }
  return out;
}

std::map<std::uint16_t, Bytes> manufacturer_data_of(const Variant& v) {
  std::map<std::uint16_t, Bytes> out;
  // is() is also false for a Variant holding null, so this one check guards the iteration against
  // both a missing value and a wrong type.
  if (!v.is("a{qv}")) return out;
  GVariantIter iter;
  g_variant_iter_init(&iter, v.get());
  guint16 id = 0;
  GVariant* value = nullptr;
  while (g_variant_iter_next(&iter, "{qv}", &id, &value)) {
    glib::Ptr<GVariant> owned(value);
    // A value that is not a byte string still leaves its id in the map, with empty bytes.
    out[id] = bytes_of(value);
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
    glib::Ptr<GVariant> owned(value);
    if (auto uuid = Uuid::parse(key)) out[*uuid] = bytes_of(value);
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

// Accepts null so that the result of object_at can be passed straight in. The returned pointer
// refers into the map and is valid only while that entry stays there.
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
  // Object paths are accepted too, since a characteristic names its service by path;
  // g_variant_get_string reads both types.
  if (v == nullptr || !(v->is("s") || v->is("o"))) return std::nullopt;
  return std::string(g_variant_get_string(v->get(), nullptr));
}

// Unknown flags add nothing and repeated ones change nothing. For example, "read" and "notify"
// give 0x02 | 0x10 = 0x12.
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
  // The slash test keeps siblings with a common prefix apart: below /a/dev_1 lies /a/dev_1/x, but
  // /a/dev_10/x has '0' where the slash must be. The size check rules out the parent itself and
  // keeps the index in range.
  return path.size() > parent.size() + 1 && path.starts_with(parent) && path[parent.size()] == '/';
}

const Interfaces* object_at(const Objects& objects, const std::string& path) {
  auto it = objects.find(path);
  return it == objects.end() ? nullptr : &it->second;
}

std::optional<PeripheralId> device_id(const Objects& objects, const std::string& path) {
  const Interfaces* ifaces = object_at(objects, path);
  if (ifaces == nullptr || !ifaces->contains(device_iface)) return std::nullopt;
  return PeripheralId{path, string_prop(ifaces, device_iface, "Address").value_or("")};
}

// Only a missing object or device interface gives none. Each property is read on its own, so one
// that is absent or mistyped does not keep the others from being filled in.
std::optional<PeripheralProperties> device_properties(const Objects& objects, const std::string& path) {
  const Interfaces* ifaces = object_at(objects, path);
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

std::vector<Characteristic> characteristics_of(const Objects& objects, const std::string& device_path) {
  std::vector<Characteristic> out;
  for (const auto& [path, ifaces] : objects) {
    if (!under(path, device_path) || !ifaces.contains(characteristic_iface)) continue;
    auto uuid = Uuid::parse(string_prop(&ifaces, characteristic_iface, "UUID").value_or(""));
    auto service_path = string_prop(&ifaces, characteristic_iface, "Service");
    std::optional<Uuid> service;
    // The Service property holds a path, not a UUID, so the service's UUID is found by following
    // that path back into the same cache.
    if (service_path)
      service = Uuid::parse(string_prop(object_at(objects, *service_path), service_iface, "UUID").value_or(""));
    // A characteristic whose service object is not cached is left out. Missing flags do not
    // exclude it; they give property bits of 0.
    if (!uuid || !service) continue;
    const Variant* flags = find_prop(&ifaces, characteristic_iface, "Flags");
    out.push_back({path, *uuid, *service, flags != nullptr ? property_bits(strings_of(*flags)) : std::uint8_t{0}});
  }
  return out;
}

// Unknown covers a missing object, a missing adapter interface and a Powered value that is absent
// or not boolean, so powered_off is reported only for an explicit false.
AdapterState adapter_state(const Objects& objects, const std::string& path) {
  const Interfaces* ifaces = object_at(objects, path);
  if (ifaces == nullptr || !ifaces->contains(adapter_iface)) return AdapterState::unknown;
  auto powered = bool_prop(ifaces, adapter_iface, "Powered");
  if (!powered) return AdapterState::unknown;
  return *powered ? AdapterState::powered_on : AdapterState::powered_off;
}

std::optional<Signal> parse_signal(std::string_view iface, std::string_view member, GVariant* params) {
  // g_variant_get needs a format that matches the value's type, so each branch calls this before
  // unpacking; null parameters fail it as well.
  auto typed = [params](const char* type) { return params != nullptr && g_variant_is_of_type(params, G_VARIANT_TYPE(type)); };
  if (member == "NameOwnerChanged") {
    if (!typed("(sss)")) return std::nullopt;
    const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    // The & formats lend pointers into params, and the returned struct copies them into strings,
    // so the result does not depend on params living on.
    g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
    return NameOwnerChanged{name, old_owner, new_owner};
  }
  if (member == "InterfacesAdded") {
    if (!typed("(oa{sa{sv}})")) return std::nullopt;
    const gchar* path = nullptr;
    GVariant* ifaces = nullptr;
    g_variant_get(params, "(&o@a{sa{sv}})", &path, &ifaces);
    // Unlike the borrowed path, an @ format returns a new reference that has to be released here.
    glib::Ptr<GVariant> owned(ifaces);
    return InterfacesAdded{path, parse_interfaces(ifaces)};
  }
  if (member == "InterfacesRemoved") {
    if (!typed("(oas)")) return std::nullopt;
    const gchar* path = nullptr;
    GVariant* names = nullptr;
    g_variant_get(params, "(&o@as)", &path, &names);
    glib::Ptr<GVariant> owned(names);
    return InterfacesRemoved{path, strings_of(Variant(names))};
  }
  // The interface is compared only for this member; the three above are recognised by member name
  // and parameter type.
  if (member != "PropertiesChanged" || iface != properties_iface || !typed("(sa{sv}as)")) return std::nullopt;
  const gchar* changed_iface = nullptr;
  GVariant* changed_dict = nullptr;
  GVariant* invalidated = nullptr;
  g_variant_get(params, "(&s@a{sv}@as)", &changed_iface, &changed_dict, &invalidated);
  glib::Ptr<GVariant> owned_changed(changed_dict), owned_invalidated(invalidated);
  PropertiesChanged out{changed_iface, {}, strings_of(Variant(invalidated))};
  merge_props(out.changed, changed_dict);
  return out;
}

// Gives at most three events, in the order manufacturer data, service data, services. Only keys
// present in changed count, so a change of RSSI alone gives none, even when known holds
// advertisement data from before.
std::vector<CentralEvent> advertisement_events(const PeripheralId& id, const PeripheralProperties& known,
                                               const Props& changed) {
  std::vector<CentralEvent> out;
  if (auto it = changed.find("ManufacturerData"); it != changed.end()) {
    auto data = manufacturer_data_of(it->second);
    if (!data.empty()) out.push_back(ManufacturerDataAdvertised{id, std::move(data), known});
  }
  if (auto it = changed.find("ServiceData"); it != changed.end()) {
    auto data = service_data_of(it->second);
    if (!data.empty()) out.push_back(ServiceDataAdvertised{id, std::move(data), known});
  }
  if (auto it = changed.find("UUIDs"); it != changed.end()) {
    auto services = uuids_of(it->second);
    if (!services.empty()) out.push_back(ServicesAdvertised{id, std::move(services), known});
  }
  return out;
}

}  // namespace uvo::bluetooth::bluez
