#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace uvo::crash_reports {

// A strict pull reader of RFC 8259 JSON for the crash-report files: no comments, no trailing
// commas, no byte-order mark, strings valid UTF-8 (lone surrogates refused), and integers that
// must be plain digits. Every step answers false once the text is refused; why() says where.
class JsonCursor {
 public:
  explicit JsonCursor(std::string_view text) : text_(text) {}

  enum class Token { object, array, string, number, boolean, null, end, invalid };

  // The kind of the next value, after blanks; nothing is consumed.
  Token next();
  // True when only blanks remain.
  bool at_end();
  // Consumes the given byte after blanks.
  bool expect(char c);

  // Container steps, after expect('{') or expect('['): true with more to read, false at the
  // closing bracket or on a refusal (tell them apart with refused()).
  bool next_member(bool& first, std::string& key);
  bool next_element(bool& first);

  bool read_string(std::string& out);
  bool read_bool(bool& out);
  bool read_null();
  // Plain digits only: no sign, fraction or exponent, at most max.
  bool read_unsigned(std::uint64_t max, std::uint64_t& out);
  // Checks and skips one well-formed value of any kind, however deep.
  bool skip_value();

  bool refuse(std::string why);
  bool refused() const { return refused_; }
  const std::string& why() const { return why_; }

 private:
  void blank();
  bool literal(std::string_view word);
  bool skip_number();
  bool read_hex4(std::uint32_t& out);

  std::string_view text_;
  std::size_t pos_ = 0;
  bool refused_ = false;
  std::string why_;
};

}  // namespace uvo::crash_reports
