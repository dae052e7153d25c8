/*
 * Checks, decodes and case-maps UTF-8 text with ICU. Validation and decoding walk the bytes
 * directly, while non-ASCII case mapping converts to UTF-16, runs an ICU mapping function and
 * converts back. Text that is pure ASCII is lower-cased without that round trip. The functions
 * keep no state between calls.
 */
#include "common/unicode.hh"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <vector>

namespace uvo::unicode {
namespace {

// Ill-formed input does not fail here: each bad sequence becomes U+FFFD, so the result can be
// converted back to UTF-8.
std::u16string to_utf16(std::string_view text) {
  std::u16string out;
  int32_t needed = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(nullptr, 0, &needed, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr,
                       &status);
  // The sizing call ends with a buffer overflow status, and ICU functions do nothing when handed a
  // failing status, so it is reset before the real call.
  out.resize(needed);
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), needed, &needed, text.data(), static_cast<int32_t>(text.size()), 0xFFFD,
                       nullptr, &status);
  return out;
}

std::string to_utf8(const std::u16string& text) {
  std::string out;
  int32_t needed = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &needed, text.data(), static_cast<int32_t>(text.size()), &status);
  out.resize(needed);
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), needed, &needed, text.data(), static_cast<int32_t>(text.size()), &status);
  return out;
}

template <class Fn>
std::u16string map_case(const std::u16string& in, Fn fn) {
  std::u16string out(in.size() + 8, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = fn(out.data(), static_cast<int32_t>(out.size()), in.data(), static_cast<int32_t>(in.size()), "", &status);
  // A mapping can outgrow the 8 spare units; n then holds the full length needed, and one retry at
  // that size is enough.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(n);
    status = U_ZERO_ERROR;
    n = fn(out.data(), n, in.data(), static_cast<int32_t>(in.size()), "", &status);
  }
  out.resize(U_SUCCESS(status) ? n : 0);
  return out;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(bytes.size());
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

// On false, out still holds the code points decoded before the bad sequence.
bool decode(std::string_view text, std::u32string& out) {
  out.clear();
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) return false;
    out.push_back(static_cast<char32_t>(c));
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// One byte of 0x80 or above sends the whole text through ICU.
std::string to_lower(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return to_utf8(map_case(to_utf16(text), u_strToLower));
  return ascii_lower(text);
}

std::string upper_first(std::string_view text) {
  if (text.empty()) return {};
  int32_t i = 0;
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
  if (c < 0) return std::string(text);
  // U8_NEXT has moved i past the first character, so i is its byte length: 2 for "é", 1 for "a". A
  // first character "ß" becomes "SS".
  const std::u16string first = to_utf16(text.substr(0, i));
  return to_utf8(map_case(first, u_strToUpper)) + std::string(text.substr(i));
}

bool is_letter(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

// Wider than 0 to 9: "½" counts, and "Ⅷ" is both a digit and a letter here.
bool is_digit(char32_t c) {
  const int8_t type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace uvo::unicode
