/*
 * Draws random bytes, then overwrites the version and variant bits.
 */
#include "platform/random_uuid.hh"

#include <cstdint>

#include "common/uuid_parse.hh"
#include "platform/process.hh"

namespace uvo {

std::string random_uuid() {
  uuid::Bytes b;
  platform::random_bytes(b.data(), b.size());
  // The high half becomes 4: 0xab turns into 0x4b.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  // The top two bits become 10: 0xff turns into 0xbf.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  return uuid::canonical(b);
}

}  // namespace uvo
