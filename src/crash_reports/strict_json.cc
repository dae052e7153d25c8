/*
 * Reads JSON directly from a text through one forward-moving position, without building a tree.
 * Callers peek at the kind of the next value, then call the matching reader, and walk containers
 * with the member and element steppers. The first fault is remembered and makes the following
 * calls fail, so a caller may check late but must check, since a stepper's false also means the
 * container has ended. The grammar is applied strictly: no trailing commas, leading zeros, raw
 * control characters or ill-formed UTF-8.
 */
#include "crash_reports/strict_json.hh"

#include <vector>

namespace uvo::crash_reports {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Splits the code point into groups of six bits behind a length-marking first byte: U+00E9 becomes
// C3 A9 and U+20AC becomes E2 82 AC. The caller must not pass surrogates; read_string has refused
// or combined them before.
void put_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the well-formed UTF-8 sequence at the start of s, or 0 (overlong forms, encoded
// surrogates and code points above U+10FFFF are ill-formed).
std::size_t utf8_sequence(std::string_view s) {
  // s must not be empty, as byte(0) is read unchecked. cont checks the length first, so a sequence
  // cut off by the end of the text yields 0.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return i < s.size() && byte(i) >= lo && byte(i) <= hi;
  };
  const unsigned b = byte(0);
  if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
  // A second byte below A0 would encode a value under 0x800, which has a shorter form.
  if (b == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  // A second byte of A0 or more would encode D800 to DFFF, the surrogates.
  if (b == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  // A second byte below 90 would encode a value that fits in three bytes.
  if (b == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (b >= 0xF1 && b <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  // A second byte of 90 or more would lie above U+10FFFF.
  if (b == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

}  // namespace

// Keeps only the first fault with its position, because later ones are mere consequences. The
// constant false lets callers refuse and return in one statement.
bool JsonCursor::refuse(std::string why) {
  if (!refused_) {
    refused_ = true;
    why_ = std::move(why) + " at byte " + std::to_string(pos_);
  }
  return false;
}

void JsonCursor::blank() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

// Judges by the first byte alone and consumes nothing but blanks, so it can be asked repeatedly. A
// kind is only a promise: text starting with "t" counts as a boolean until read_bool checks the
// whole word.
JsonCursor::Token JsonCursor::next() {
  if (refused_) return Token::invalid;
  blank();
  if (pos_ >= text_.size()) return Token::end;
  switch (text_[pos_]) {
    case '{': return Token::object;
    case '[': return Token::array;
    case '"': return Token::string;
    case 't':
    case 'f': return Token::boolean;
    case 'n': return Token::null;
    default: return text_[pos_] == '-' || is_digit(text_[pos_]) ? Token::number : Token::invalid;
  }
}

bool JsonCursor::at_end() {
  blank();
  return !refused_ && pos_ == text_.size();
}

bool JsonCursor::expect(char c) {
  if (refused_) return false;
  blank();
  if (pos_ < text_.size() && text_[pos_] == c) {
    ++pos_;
    return true;
  }
  return refuse(std::string("expected `") + c + "`");
}

// The caller sets first to true before the first call and passes the same variable each time. On
// true the key and colon are consumed and the cursor stands before the value, which must be read
// or skipped before the next call.
bool JsonCursor::next_member(bool& first, std::string& key) {
  if (refused_) return false;
  blank();
  if (pos_ < text_.size() && text_[pos_] == '}') {
    ++pos_;
    return false;
  }
  if (!first && !expect(',')) return false;
  first = false;
  // Also catches a trailing comma: in {"a":1,} the closing brace stands where a key has to be.
  if (next() != Token::string) return refuse("expected a key");
  return read_string(key) && expect(':');
}

bool JsonCursor::next_element(bool& first) {
  if (refused_) return false;
  blank();
  if (pos_ < text_.size() && text_[pos_] == ']') {
    ++pos_;
    return false;
  }
  if (!first && !expect(',')) return false;
  first = false;
  blank();
  // Reached only after a comma, because an empty list has already returned above. Without this
  // test [1,] would pass as having another element.
  if (pos_ < text_.size() && text_[pos_] == ']') return refuse("trailing comma");
  return true;
}

// Expects the cursor just behind the "u". Each digit shifts the earlier ones left by four bits, so
// 00e9 gives 0, 0, 0xE and then 0xE9.
bool JsonCursor::read_hex4(std::uint32_t& out) {
  if (pos_ + 4 > text_.size()) return refuse("short unicode escape");
  out = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = text_[pos_++];
    out <<= 4;
    if (is_digit(c)) out |= static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') out |= static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') out |= static_cast<std::uint32_t>(c - 'A' + 10);
    else return refuse("bad unicode escape");
  }
  return true;
}

bool JsonCursor::read_string(std::string& out) {
  out.clear();
  if (!expect('"')) return false;
  while (pos_ < text_.size()) {
    const unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c < 0x20) return refuse("control character in a string");
    if (c >= 0x80) {
      // Bytes from 80 up are copied unchanged, but only as a complete, valid sequence.
      const std::size_t n = utf8_sequence(text_.substr(pos_));
      if (n == 0) return refuse("invalid UTF-8");
      out.append(text_.substr(pos_, n));
      pos_ += n;
      continue;
    }
    ++pos_;
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    // A backslash as the very last byte leaves the loop and is reported as an unterminated string.
    if (pos_ >= text_.size()) break;
    const char e = text_[pos_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        std::uint32_t cp = 0;
        if (!read_hex4(cp)) return false;
        // The second half of a pair is legal only directly after a first half, and the branch
        // below consumes it there.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return refuse("lone trailing surrogate");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t low = 0;
          if (text_.substr(pos_, 2) != "\\u") return refuse("lone leading surrogate");
          pos_ += 2;
          if (!read_hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return refuse("lone leading surrogate");
          // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        put_utf8(out, cp);
        break;
      }
      default: return refuse("bad escape");
    }
  }
  return refuse("unterminated string");
}

// Does not look at what follows the word. In [truex] the stray "x" is refused by the next step,
// which wants a comma or the closing bracket.
bool JsonCursor::literal(std::string_view word) {
  blank();
  if (text_.substr(pos_, word.size()) != word) return refuse("expected " + std::string(word));
  pos_ += word.size();
  return true;
}

bool JsonCursor::read_bool(bool& out) {
  if (refused_) return false;
  blank();
  if (text_.substr(pos_, 4) == "true") {
    out = true;
    return literal("true");
  }
  // Whatever is not "true" has to be "false"; on a refusal out is left false.
  out = false;
  return literal("false");
}

bool JsonCursor::read_null() { return !refused_ && literal("null"); }

bool JsonCursor::read_unsigned(std::uint64_t max, std::uint64_t& out) {
  if (next() != Token::number) return refuse("expected an unsigned integer");
  if (text_[pos_] == '-') return refuse("expected an unsigned integer, found a negative number");
  // A single 0 is fine, 07 is not.
  if (text_[pos_] == '0' && pos_ + 1 < text_.size() && is_digit(text_[pos_ + 1]))
    return refuse("leading zero in a number");
  out = 0;
  while (pos_ < text_.size() && is_digit(text_[pos_])) {
    const auto d = static_cast<std::uint64_t>(text_[pos_] - '0');
    // Tests before multiplying, so out never overflows. With max = 255 and out = 25, a 5 passes
    // because 250 / 10 is 25, while a 6 is refused because 249 / 10 is 24. max must be at least 9,
    // or max - d could wrap.
    if (out > (max - d) / 10) return refuse("number too large");
    out = out * 10 + d;
    ++pos_;
  }
  // Refuses 1.0 and 1e3 even though their values are whole.
  if (pos_ < text_.size() && (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E'))
    return refuse("expected an integer in plain digits");
  return true;
}

// Checks the form without computing a value. Call it only after next() has answered number, since
// the first byte is read without a bounds check.
bool JsonCursor::skip_number() {
  if (text_[pos_] == '-') ++pos_;
  if (pos_ >= text_.size() || !is_digit(text_[pos_])) return refuse("bad number");
  // Nothing may follow a leading zero but a fraction or an exponent; for 07 the 7 is left over and
  // refused by the next step.
  if (text_[pos_] == '0') ++pos_;
  else
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    if (pos_ >= text_.size() || !is_digit(text_[pos_])) return refuse("bad number");
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size() || !is_digit(text_[pos_])) return refuse("bad number");
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  return true;
}

bool JsonCursor::skip_value() {
  // An explicit stack of open containers, so a deeply nested member cannot exhaust the stack.
  std::vector<bool> open_is_object;
  // Runs parallel to open_is_object: for each open container, whether its first item is still to
  // come.
  std::vector<bool> first;
  std::string scratch;
  for (;;) {
    switch (next()) {
      case Token::object:
        ++pos_;
        open_is_object.push_back(true);
        first.push_back(true);
        break;
      case Token::array:
        ++pos_;
        open_is_object.push_back(false);
        first.push_back(true);
        break;
      case Token::string:
        if (!read_string(scratch)) return false;
        break;
      case Token::number:
        if (!skip_number()) return false;
        break;
      case Token::boolean: {
        bool ignored = false;
        if (!read_bool(ignored)) return false;
        break;
      }
      case Token::null:
        if (!read_null()) return false;
        break;
      default: return refuse("expected a value");
    }
    // Close every container that ends here, then find where the next value starts.
    for (;;) {
      // For {"a":[1]}, the 1 is read with two containers open; the list ends and is popped, then
      // the object, and the empty stack means the whole value is done.
      if (open_is_object.empty()) return true;
      bool more = false;
      if (open_is_object.back()) {
        // Elements of vector<bool> cannot bind to a bool&, hence the copy out and back.
        bool f = first.back();
        more = next_member(f, scratch);
        first.back() = f;
      } else {
        bool f = first.back();
        more = next_element(f);
        first.back() = f;
      }
      // Must come before the pop, since false from a stepper may be a fault instead of a closed
      // container.
      if (refused_) return false;
      if (more) break;
      open_is_object.pop_back();
      first.pop_back();
    }
  }
}

}  // namespace uvo::crash_reports
