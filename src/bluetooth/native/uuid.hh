#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace uvo::bluetooth {

// A 128-bit Bluetooth UUID.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // A 16-bit UUID on the Bluetooth base UUID (0000xxxx-0000-1000-8000-00805f9b34fb).
  static Uuid from_short(std::uint16_t value);
  // The 36-character hyphenated form in either case, or 4 hexadecimal digits for a 16-bit UUID.
  static std::optional<Uuid> parse(std::string_view text);

  // Lower-case hyphenated form, 36 characters.
  std::string text() const;

  auto operator<=>(const Uuid&) const = default;
};

inline const Uuid body_composition_service = Uuid::from_short(0x181B);
inline const Uuid weight_scale_service = Uuid::from_short(0x181D);
inline const Uuid weight_measurement_characteristic = Uuid::from_short(0x2A9D);

}  // namespace uvo::bluetooth
