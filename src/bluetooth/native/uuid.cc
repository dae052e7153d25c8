/*
 * Builds 128-bit UUIDs from 16-bit values or text and writes them back as text.
 */
#include "bluetooth/native/uuid.hh"

#include "common/encoding.hh"
#include "common/uuid_parse.hh"

namespace uvo::bluetooth {
namespace {

constexpr std::array<std::uint8_t, 16> base_uuid = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                    0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};

}  // namespace

Uuid Uuid::from_short(std::uint16_t value) {
  Uuid u;
  u.bytes = base_uuid;
  // The value goes in high byte first: 0x181D puts 0x18 in byte 2 and 0x1D in byte 3.
  u.bytes[2] = static_cast<std::uint8_t>(value >> 8);
  u.bytes[3] = static_cast<std::uint8_t>(value & 0xFF);
  return u;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() == 4) {
    unsigned value = 0;
    for (char c : text) {
      int v = hex_value(c);
      if (v < 0) return std::nullopt;
      // Each digit shifts the earlier ones up by four bits: "181D" passes through 0x1, 0x18 and
      // 0x181 to 0x181D, so four digits always fit 16 bits.
      value = value << 4 | static_cast<unsigned>(v);
    }
    return from_short(static_cast<std::uint16_t>(value));
  }
  // Only the hyphenated form: the general parser also takes braced, URN and simple forms.
  if (!uuid::has_uuid_shape(text)) return std::nullopt;
  auto parsed = uuid::parse(text);
  if (!parsed) return std::nullopt;
  return Uuid{*parsed};
}

std::string Uuid::text() const { return uuid::canonical(bytes); }

}  // namespace uvo::bluetooth
