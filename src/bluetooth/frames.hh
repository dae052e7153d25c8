#pragma once

// Frame lines: the text form in which Bluetooth data travels to the page, one line per
// ble-frame event.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bluetooth/native/central.hh"

namespace uvo {
class AppHandle;
}

namespace uvo::bluetooth {

inline constexpr std::string_view frame_event = "ble-frame";

// The text identity of a peripheral that every line carries.
struct DeviceLabel {
  std::string address;  // 12 upper-case hexadecimal digits; empty when the library's was not an address
  std::string name;     // Base64 of the local name's UTF-8 bytes; empty without a name
  std::optional<std::int16_t> rssi;
};

// Whatever the backend hands over, only an address of the library's form ("A4:C1:38:12:AB:34",
// either case) makes a label address: a line break, a space or a long text would break the line
// format, so a label without one makes no line at all.
bool is_library_address(std::string_view text);
DeviceLabel make_device_label(std::string_view address, const std::optional<std::string>& local_name,
                              std::optional<std::int16_t> rssi);

std::string format_rssi(std::optional<std::int16_t> rssi);
std::string hex_upper(std::span<const std::uint8_t> bytes);
// Sorted in numeric order, each once, as 4 upper-case digits joined by ",".
std::string format_company_ids(std::vector<std::uint16_t> ids);
// The 4 digits of a 16-bit UUID on the base UUID, else the whole lower-case text.
std::string service_code(const Uuid& uuid);

// The lines themselves, none for a label without an address. meta_line is also none when there
// is neither a name nor an identifier; scale_line falls back to a PAYLOAD line outside 3 to 15
// bytes.
std::optional<std::string> meta_line(const DeviceLabel& label, const std::map<std::uint16_t, Bytes>& manufacturer_data);
std::optional<std::string> scale_line(const DeviceLabel& label, std::string_view service,
                                      std::span<const std::uint8_t> bytes, std::string_view type);
std::optional<std::string> payload_line(const DeviceLabel& label, std::string_view kind, std::string_view code,
                                        std::span<const std::uint8_t> bytes);

void emit_meta_frame(AppHandle& app, const DeviceLabel& label, const std::map<std::uint16_t, Bytes>& manufacturer_data);
void emit_scale_frame(AppHandle& app, const DeviceLabel& label, std::string_view service,
                      std::span<const std::uint8_t> bytes, std::string_view type);
void emit_service_frame(AppHandle& app, const DeviceLabel& label, std::string_view kind, const Uuid& service,
                        std::span<const std::uint8_t> bytes);
void emit_payload_frame(AppHandle& app, const DeviceLabel& label, std::string_view kind, std::string_view code,
                        std::span<const std::uint8_t> bytes);

// The label of a peripheral that an event names, from the properties the event carries.
DeviceLabel label_of(const PeripheralId& id, const PeripheralProperties& properties);

}  // namespace uvo::bluetooth
