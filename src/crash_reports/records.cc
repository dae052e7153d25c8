/*
 * Converts crash report envelopes to and from JSON and prepares the values that go into them.
 * Reading runs on one JsonCursor passed down from the list to envelope, report and frame, with
 * read_record handling the layout and a callback per type storing each field by its index. The
 * first refusal stays in the cursor and stops every level, and the list reader turns it into the
 * error result. Writing goes through put_envelope for both a single envelope and a list.
 */
#include "crash_reports/records.hh"

#include <limits>

#include "crash_reports/strict_json.hh"

namespace uvo::crash_reports {
namespace {

using Token = JsonCursor::Token;
constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// Reads a record in its keyed form (members in any order, unknown keys skipped, repeated keys
// refused) or its positional form (values in field order). The first `required` fields must be
// there; the rest are optional, and the positional form may end before them.
template <std::size_t N, class ReadField>
bool read_record(JsonCursor& in, std::string_view name, const std::array<std::string_view, N>& fields,
                 std::size_t required, ReadField&& read_field) {
  const Token token = in.next();
  if (token == Token::object) {
    in.expect('{');
    std::array<bool, N> seen{};
    bool first = true;
    std::string key;
    while (in.next_member(first, key)) {
      std::size_t i = 0;
      while (i < N && fields[i] != key) ++i;
      // The value of an unknown key must still be consumed, or the cursor would stand in the wrong
      // place for the next member.
      if (i == N) {
        if (!in.skip_value()) return false;
        continue;
      }
      if (seen[i]) return in.refuse("duplicate field `" + key + "`");
      seen[i] = true;
      if (!read_field(i)) return false;
    }
    // The loop ends both at the closing brace and on a syntax error; only refused() tells them
    // apart.
    if (in.refused()) return false;
    // Missing fields are looked for in field order, so with both "id" and "report" absent the
    // message names "id".
    for (std::size_t i = 0; i < required; ++i)
      if (!seen[i]) return in.refuse("missing field `" + std::string(fields[i]) + "`");
    return true;
  }
  if (token == Token::array) {
    in.expect('[');
    bool first = true;
    std::size_t count = 0;
    while (in.next_element(first)) {
      // Tested before reading, so read_field never gets an index past the last field: a fifth
      // element in an Envelope is refused.
      if (count == N) return in.refuse("trailing elements in struct " + std::string(name));
      if (!read_field(count)) return false;
      ++count;
    }
    if (in.refused()) return false;
    // For an Envelope, which requires 3 of its 4 fields, two elements are refused with "invalid
    // length 2", while three are accepted and leave the account unset.
    if (count < required)
      return in.refuse("invalid length " + std::to_string(count) + ", expected struct " + std::string(name) +
                       " with " + std::to_string(required) + " elements");
    return true;
  }
  return in.refuse("invalid type, expected struct " + std::string(name));
}

bool read_text(JsonCursor& in, std::string& out) {
  if (in.next() != Token::string) return in.refuse("invalid type, expected a string");
  return in.read_string(out);
}

// The field order here is both the positional order and the numbering used by the switch, so the
// two must change together.
bool read_frame(JsonCursor& in, Frame& frame) {
  static constexpr std::array<std::string_view, 3> fields{"source", "line", "column"};
  return read_record(in, "Frame", fields, 3, [&](std::size_t i) {
    std::uint64_t n = 0;
    switch (i) {
      case 0: return read_text(in, frame.source);
      case 1:
        // The limit makes the narrowing cast below lossless.
        if (!in.read_unsigned(u32_max, n)) return false;
        frame.line = static_cast<std::uint32_t>(n);
        return true;
      default:
        if (!in.read_unsigned(u32_max, n)) return false;
        frame.column = static_cast<std::uint32_t>(n);
        return true;
    }
  });
}

bool read_report(JsonCursor& in, Report& report) {
  static constexpr std::array<std::string_view, 6> fields{"runtime", "kind", "version", "build", "error", "frames"};
  return read_record(in, "Report", fields, 6, [&](std::size_t i) {
    switch (i) {
      case 0: return read_text(in, report.runtime);
      case 1: return read_text(in, report.kind);
      case 2: return read_text(in, report.version);
      case 3: return read_text(in, report.build);
      case 4: return read_text(in, report.error);
      default: {
        if (in.next() != Token::array) return in.refuse("invalid type, expected a sequence");
        in.expect('[');
        report.frames.clear();
        bool first = true;
        // The frames may be an empty array, but the field itself is required.
        while (in.next_element(first)) {
          Frame frame;
          if (!read_frame(in, frame)) return false;
          report.frames.push_back(std::move(frame));
        }
        return !in.refused();
      }
    }
  });
}

bool read_envelope(JsonCursor& in, Envelope& envelope) {
  static constexpr std::array<std::string_view, 4> fields{"id", "created_at", "report", "account_id"};
  // Only the first three fields are required, so account_id has to stay last in the list.
  return read_record(in, "Envelope", fields, 3, [&](std::size_t i) {
    switch (i) {
      case 0: return read_text(in, envelope.id);
      case 1: return in.read_unsigned(u64_max, envelope.created_at);
      case 2: return read_report(in, envelope.report);
      default: {
        const Token token = in.next();
        // An explicit null means the same as leaving the field out: no account.
        if (token == Token::null) {
          envelope.account_id.reset();
          return in.read_null();
        }
        if (token != Token::string) return in.refuse("invalid type, expected a string or null");
        envelope.account_id.emplace();
        return in.read_string(*envelope.account_id);
      }
    }
  });
}

// Adapts an owned envelope to the overload that takes views. The views and the account pointer
// refer to e and to a local, so they are good only for the duration of the call. A null pointer
// stands for no account, which keeps it distinct from an empty one.
template <class Sink>
void put_envelope(Sink& out, const Envelope& e) {
  const std::string_view account = e.account_id ? std::string_view(*e.account_id) : std::string_view();
  const ReportView view{e.report.runtime, e.report.kind,          e.report.version,    e.report.build,
                        e.report.error,   e.report.frames.data(), e.report.frames.size()};
  put_envelope(out, e.id, e.created_at, view, e.account_id ? &account : nullptr);
}

}  // namespace

std::string envelope_to_json(const Envelope& envelope) {
  std::string out;
  put_envelope(out, envelope);
  return out;
}

std::string envelopes_to_json(const std::vector<Envelope>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(',');
    put_envelope(out, list[i]);
  }
  out.push_back(']');
  return out;
}

// All or nothing: when any entry is refused, the envelopes read before it are dropped and only the
// error is returned.
Result<std::vector<Envelope>> envelopes_from_json(std::string_view bytes) {
  JsonCursor in(bytes);
  std::vector<Envelope> list;
  if (in.next() != Token::array) {
    in.refuse("invalid type, expected a sequence");
  } else {
    in.expect('[');
    bool first = true;
    while (in.next_element(first)) {
      Envelope envelope;
      if (!read_envelope(in, envelope)) break;
      list.push_back(std::move(envelope));
    }
    // Text after the closing bracket is refused too, but an earlier refusal keeps its own message.
    if (!in.refused() && !in.at_end()) in.refuse("trailing characters");
  }
  if (in.refused()) return error(in.why());
  return list;
}

// Tests the length and the characters, not where the hyphens stand. The id is returned with its
// case unchanged; anything else becomes no account.
std::optional<std::string> sanitize_account_id(const std::optional<std::string>& id) {
  if (!id || id->size() != 36) return std::nullopt;
  for (char c : *id) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
    if (!ok) return std::nullopt;
  }
  return id;
}

// Reduces a source path to the part below src, so that the build folder never enters a report.
// With source_dir "/w", "/w/src/common/uuid.cc" gives "common/uuid.cc"; a path outside src gives
// no frame.
std::optional<Frame> frame_from_location(std::string_view file, std::uint32_t line, std::uint32_t column,
                                         std::string_view source_dir) {
  std::string normal(file);
  for (char& c : normal)
    if (c == '\\') c = '/';
  const std::string prefix = std::string(source_dir) + "/src/";
  std::string_view rest = normal;
  if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
  else if (rest.starts_with("src/")) rest.remove_prefix(4);
  else return std::nullopt;

  // The remaining tests let through only short paths of lower-case letters, dots, slashes and
  // underscores, so a file name with a digit or a capital yields no frame.
  if (rest.size() < 3 || rest.size() > 80 || !rest.ends_with(native_source_suffix)) return std::nullopt;
  for (char c : rest)
    if (!((c >= 'a' && c <= 'z') || c == '.' || c == '/' || c == '_')) return std::nullopt;
  // Lines and columns count from 1; a zero means the position is unknown.
  if (rest.find("..") != std::string_view::npos || line == 0 || column == 0) return std::nullopt;
  return Frame{std::string(rest), line, column};
}

// Works on its own copy of the bytes and returns a fixed array, so it allocates nothing. The text
// has no terminating null: 32 digits and 4 hyphens fill all 36 places.
std::array<char, 36> uuid_v4_text(std::array<unsigned char, 16> bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  // Fixes the version and variant bits whatever the input: 0xab in byte 6 becomes 0x4b, and 0xff
  // in byte 8 becomes 0xbf.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  std::array<char, 36> text{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text[at++] = '-';
    text[at++] = hex[bytes[i] >> 4];
    text[at++] = hex[bytes[i] & 0xF];
  }
  return text;
}

}  // namespace uvo::crash_reports
