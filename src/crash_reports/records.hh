#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hh"

namespace uvo::crash_reports {

// The runtime word of native reports, agreed with the account server, and the suffix that ends
// the source of every native frame.
inline constexpr std::string_view native_runtime_word = "host";
inline constexpr std::string_view native_source_suffix = ".cc";
inline constexpr std::string_view panic_word = "panic";

struct Frame {
  std::string source;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool operator==(const Frame&) const = default;
};

struct Report {
  std::string runtime;
  std::string kind;
  std::string version;
  std::string build;
  std::string error;
  std::vector<Frame> frames;
  bool operator==(const Report&) const = default;
};

// One stored native report: what the store needs to hold it until the page has taken it.
struct Envelope {
  std::string id;
  std::uint64_t created_at = 0;
  Report report;
  std::optional<std::string> account_id;
  bool operator==(const Envelope&) const = default;
};

// The compact list text: the list file's whole content and the answer of the pending command.
std::string envelopes_to_json(const std::vector<Envelope>& list);
std::string envelope_to_json(const Envelope& envelope);

// Reads a whole list text, all or nothing; the error names the first fault.
Result<std::vector<Envelope>> envelopes_from_json(std::string_view bytes);

// An account id is admitted when it is 36 bytes of hexadecimal digits (either case) and "-".
std::optional<std::string> sanitize_account_id(const std::optional<std::string>& id);

// The frame of a failure at file:line:column, when the file is one of the program's own sources;
// source_dir is the build's source folder ("/"-separated, no trailing "/").
std::optional<Frame> frame_from_location(std::string_view file, std::uint32_t line, std::uint32_t column,
                                         std::string_view source_dir);

// The canonical text of a version-4 UUID made from 16 random bytes.
std::array<char, 36> uuid_v4_text(std::array<unsigned char, 16> bytes);

// A text sink of fixed capacity for the signal handler's path: never allocates; once full it
// keeps refusing, and ok() says whether everything fitted.
class FixedText {
 public:
  FixedText(char* buffer, std::size_t capacity) : buffer_(buffer), capacity_(capacity) {}
  void push_back(char c) {
    if (size_ < capacity_) buffer_[size_++] = c;
    else overflow_ = true;
  }
  void append(const char* s, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) push_back(s[i]);
  }
  std::size_t size() const { return size_; }
  bool ok() const { return !overflow_; }

 private:
  char* buffer_;
  std::size_t capacity_;
  std::size_t size_ = 0;
  bool overflow_ = false;
};

// Writers of the compact form, to a sink with push_back(char) and append(ptr, n).
template <class Sink>
void put_json_string(Sink& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out.append("\\\"", 2); break;
      case '\\': out.append("\\\\", 2); break;
      case '\b': out.append("\\b", 2); break;
      case '\t': out.append("\\t", 2); break;
      case '\n': out.append("\\n", 2); break;
      case '\f': out.append("\\f", 2); break;
      case '\r': out.append("\\r", 2); break;
      default:
        if (c < 0x20) {
          const char escape[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
          out.append(escape, 6);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

template <class Sink>
void put_unsigned(Sink& out, std::uint64_t value) {
  char digits[20];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) out.push_back(digits[--n]);
}

template <class Sink>
void put_raw(Sink& out, std::string_view s) {
  out.append(s.data(), s.size());
}

// The fields of a report as the writer takes them, so the signal path can write without owning.
struct ReportView {
  std::string_view runtime, kind, version, build, error;
  const Frame* frames = nullptr;
  std::size_t frame_count = 0;
};

template <class Sink>
void put_envelope(Sink& out, std::string_view id, std::uint64_t created_at, const ReportView& r,
                  const std::string_view* account_id) {
  put_raw(out, "{\"id\":");
  put_json_string(out, id);
  put_raw(out, ",\"created_at\":");
  put_unsigned(out, created_at);
  put_raw(out, ",\"report\":{\"runtime\":");
  put_json_string(out, r.runtime);
  put_raw(out, ",\"kind\":");
  put_json_string(out, r.kind);
  put_raw(out, ",\"version\":");
  put_json_string(out, r.version);
  put_raw(out, ",\"build\":");
  put_json_string(out, r.build);
  put_raw(out, ",\"error\":");
  put_json_string(out, r.error);
  put_raw(out, ",\"frames\":[");
  for (std::size_t i = 0; i < r.frame_count; ++i) {
    if (i > 0) out.push_back(',');
    put_raw(out, "{\"source\":");
    put_json_string(out, r.frames[i].source);
    put_raw(out, ",\"line\":");
    put_unsigned(out, r.frames[i].line);
    put_raw(out, ",\"column\":");
    put_unsigned(out, r.frames[i].column);
    out.push_back('}');
  }
  put_raw(out, "]},\"account_id\":");
  if (account_id != nullptr) put_json_string(out, *account_id);
  else put_raw(out, "null");
  out.push_back('}');
}

}  // namespace uvo::crash_reports
