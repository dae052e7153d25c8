#include "bluetooth/native/uuid.hh"

namespace uvo::bluetooth {
namespace {

constexpr std::array<std::uint8_t, 16> base_uuid = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                    0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Uuid Uuid::from_short(std::uint16_t value) {
  Uuid u;
  u.bytes = base_uuid;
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
      value = value << 4 | static_cast<unsigned>(v);
    }
    return from_short(static_cast<std::uint16_t>(value));
  }
  if (text.size() != 36) return std::nullopt;
  Uuid u;
  std::size_t out = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[out++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return u;
}

std::string Uuid::text() const {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

}  // namespace uvo::bluetooth
