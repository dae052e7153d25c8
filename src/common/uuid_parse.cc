/*
 * Turns UUID text into 16 bytes and back. The parser strips a URN prefix or braces, then picks the
 * hyphenated or simple reader by length; the stripped count travels along as an offset so that
 * error positions refer to the text as given.
 */
#include "common/uuid_parse.hh"

#include "common/encoding.hh"

namespace uvo::uuid {
namespace {

// Positions count from 1: a bad first digit after an opening brace has index 0 + 1 and is reported
// at 2.
std::string found_at(char c, size_t index) {
  return "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `" +
         std::string(1, c) + "` at " + std::to_string(index + 1);
}

Result<Bytes> parse_simple(std::string_view s, size_t offset) {
  Bytes out{};
  for (size_t i = 0; i < 32; ++i) {
    const int v = hex_value(s[i]);
    if (v < 0) return error(found_at(s[i], i + offset));
    out[i / 2] = static_cast<uint8_t>(out[i / 2] << 4 | v);
  }
  return out;
}

// Needs exactly 36 characters, since s is indexed without a length check.
Result<Bytes> parse_hyphenated(std::string_view s, size_t offset) {
  static const size_t groups[] = {8, 4, 4, 4, 12};
  std::string digits;
  size_t at = 0;
  for (int g = 0; g < 5; ++g) {
    for (size_t i = 0; i < groups[g]; ++i, ++at) {
      if (hex_value(s[at]) < 0) {
        // A hyphen inside a group is a length error: one at index 7 gives group 0, expected 8,
        // found 7.
        if (s[at] == '-') return error("invalid group length in group " + std::to_string(g) + ": expected " +
                                       std::to_string(groups[g]) + ", found " + std::to_string(i));
        return error(found_at(s[at], at + offset));
      }
      digits.push_back(s[at]);
    }
    if (g < 4) {
      if (s[at] != '-') return error(found_at(s[at], at + offset));
      ++at;
    }
  }
  // The digits have all been checked, so this call only packs them.
  return parse_simple(digits, offset);
}

}  // namespace

Result<Bytes> parse(std::string_view text) {
  std::string_view s = text;
  size_t offset = 0;
  // Both wrappers are matched by total length and leave 36 characters, so only the hyphenated form
  // can be wrapped.
  if (s.size() == 45 && s.substr(0, 9) == "urn:uuid:") {
    s.remove_prefix(9);
    offset = 9;
  } else if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, 36);
    offset = 1;
  }
  if (s.size() == 36) return parse_hyphenated(s, offset);
  if (s.size() == 32 && offset == 0) return parse_simple(s, 0);
  // With no matching length, a bad character is reported in preference to the length.
  for (size_t i = 0; i < s.size(); ++i)
    if (hex_value(s[i]) < 0 && s[i] != '-') return error(found_at(s[i], i + offset));
  return error("invalid length: expected length 32 for simple format, found " + std::to_string(text.size()));
}

std::string canonical(const Bytes& b) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 15]);
  }
  return out;
}

bool has_uuid_shape(std::string_view t) {
  if (t.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (t[i] != '-') return false;
    } else if (hex_value(t[i]) < 0) {
      return false;
    }
  }
  return true;
}

}  // namespace uvo::uuid
