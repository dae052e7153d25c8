/*
 * Formats Bluetooth data as lines of space-separated fields and emits them to the app. A
 * peripheral is first reduced to a DeviceLabel, the line functions build text from it or return
 * none, and the emit functions pass that result to emit_line, which drops a missing line. The
 * label's name is in Base64 and payload bytes are in hexadecimal, so neither can bring a space or
 * line break into a line.
 */
#include "bluetooth/frames.hh"

#include <algorithm>

#include "common/encoding.hh"
#include "common/unicode.hh"
#include "platform/app.hh"

namespace uvo::bluetooth {
namespace {

constexpr std::size_t min_scale_bytes = 3;
// Both bounds are inclusive: 3 and 15 bytes still make a scale line, 2 and 16 do not.
constexpr std::size_t max_scale_bytes = 15;
// The tail of the Bluetooth base UUID. It is in lower case because service_code compares it
// exactly with the UUID's text.
constexpr std::string_view base_suffix = "-0000-1000-8000-00805f9b34fb";

std::string hex4(std::uint16_t value) {
  static const char* digits = "0123456789ABCDEF";
  std::string out(4, '0');
  // Fills from the last digit to the first, four bits at a time, so small values keep leading
  // zeros: 0x4C becomes "004C".
  for (int i = 3; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = digits[value & 15];
    value = static_cast<std::uint16_t>(value >> 4);
  }
  return out;
}

void emit_line(AppHandle& app, const std::optional<std::string>& line) {
  if (line) app.emit(frame_event, *line);
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool is_library_address(std::string_view text) {
  if (text.size() != 17) return false;
  // Indexes 2, 5, 8, 11 and 14 must be colons and the other twelve hexadecimal digits.
  for (std::size_t i = 0; i < text.size(); ++i)
    if (i % 3 == 2 ? text[i] != ':' : !is_hex_digit(text[i])) return false;
  return true;
}

DeviceLabel make_device_label(std::string_view address, const std::optional<std::string>& local_name,
                              std::optional<std::int16_t> rssi) {
  DeviceLabel label;
  // Otherwise the address stays empty, which is what later stops the line functions.
  // "a4:c1:38:12:ab:34" becomes "A4C13812AB34".
  if (is_library_address(address)) {
    std::string digits(address);
    std::erase(digits, ':');
    label.address = unicode::ascii_upper(digits);
  }
  if (local_name) label.name = base64_encode(*local_name);
  label.rssi = rssi;
  return label;
}

// The "-" keeps the field occupied, so the fields after it do not shift.
std::string format_rssi(std::optional<std::int16_t> rssi) { return rssi ? std::to_string(*rssi) : "-"; }

std::string hex_upper(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string format_company_ids(std::vector<std::uint16_t> ids) {
  // std::unique removes only neighbouring repeats, so the sort must come first: 0x004C, 0x0006,
  // 0x004C becomes "0006,004C".
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::string out;
  for (std::uint16_t id : ids) {
    if (!out.empty()) out += ',';
    out += hex4(id);
  }
  return out;
}

std::string service_code(const Uuid& uuid) {
  const std::string text = uuid.text();
  // The first four digits must be zero, or a 32-bit value would lose its upper half. "0000180f"
  // followed by the base tail gives "180f".
  if (text.starts_with("0000") && text.ends_with(base_suffix)) return text.substr(4, 4);
  return text;
}

std::optional<std::string> meta_line(const DeviceLabel& label,
                                     const std::map<std::uint16_t, Bytes>& manufacturer_data) {
  std::vector<std::uint16_t> ids;
  for (const auto& [id, bytes] : manufacturer_data) ids.push_back(id);
  // A name or an identifier alone is enough. The missing one leaves an empty field, so without a
  // name two spaces stand before the identifiers.
  if (label.address.empty() || (label.name.empty() && ids.empty())) return std::nullopt;
  return "META " + label.address + " " + label.name + " " + format_company_ids(std::move(ids));
}

std::optional<std::string> scale_line(const DeviceLabel& label, std::string_view service,
                                      std::span<const std::uint8_t> bytes, std::string_view type) {
  if (label.address.empty()) return std::nullopt;
  // The fallback writes the service in upper case and drops type, whereas a scale line keeps both
  // as passed. A scale line also has no leading keyword; it starts with the address.
  if (bytes.size() < min_scale_bytes || bytes.size() > max_scale_bytes)
    return payload_line(label, "Service", unicode::ascii_upper(service), bytes);
  std::string line = label.address;
  line += ' ';
  line += format_rssi(label.rssi);
  line += ' ';
  line += service;
  line += ' ';
  line += hex_upper(bytes);
  line += ' ';
  line += type;
  line += ' ';
  line += label.name;
  return line;
}

std::optional<std::string> payload_line(const DeviceLabel& label, std::string_view kind, std::string_view code,
                                        std::span<const std::uint8_t> bytes) {
  if (label.address.empty()) return std::nullopt;
  std::string line = "PAYLOAD ";
  line += label.address;
  line += ' ';
  line += format_rssi(label.rssi);
  line += ' ';
  line += kind;
  line += ' ';
  line += code;
  line += ' ';
  // The byte count comes before the data, so an empty payload reads as 0 followed by an empty
  // field.
  line += std::to_string(bytes.size());
  line += ' ';
  line += hex_upper(bytes);
  line += ' ';
  line += label.name;
  return line;
}

void emit_meta_frame(AppHandle& app, const DeviceLabel& label,
                     const std::map<std::uint16_t, Bytes>& manufacturer_data) {
  emit_line(app, meta_line(label, manufacturer_data));
}

void emit_scale_frame(AppHandle& app, const DeviceLabel& label, std::string_view service,
                      std::span<const std::uint8_t> bytes, std::string_view type) {
  emit_line(app, scale_line(label, service, bytes, type));
}

void emit_service_frame(AppHandle& app, const DeviceLabel& label, std::string_view kind, const Uuid& service,
                        std::span<const std::uint8_t> bytes) {
  // The code goes in as service_code returns it, without the upper-casing that scale_line's
  // fallback applies.
  emit_payload_frame(app, label, kind, service_code(service), bytes);
}

void emit_payload_frame(AppHandle& app, const DeviceLabel& label, std::string_view kind, std::string_view code,
                        std::span<const std::uint8_t> bytes) {
  emit_line(app, payload_line(label, kind, code, bytes));
}

DeviceLabel label_of(const PeripheralId& id, const PeripheralProperties& properties) {
  // The address comes from the id, not from properties.address; only the name and RSSI are taken
  // from the properties.
  return make_device_label(id.address, properties.local_name, properties.rssi);
}

}  // namespace uvo::bluetooth
