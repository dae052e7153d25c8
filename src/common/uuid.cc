/*
 * Makes random version 4 UUIDs and checks text for the canonical lower-case form.
 */
#include "common/uuid.hh"

#include <cstdint>

#include "common/uuid_parse.hh"
#include "platform/process.hh"

namespace uvo {

std::string random_uuid() {
  uuid::Bytes b;
  platform::random_bytes(b.data(), b.size());
  // Sets the version to 4 and, next, the variant bits to 10: 0xab becomes 0x4b, 0xff becomes 0xbf.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  return uuid::canonical(b);
}

bool is_canonical_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace uvo
