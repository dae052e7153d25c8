#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace uvo {

// A date-time read from RFC 3339 text, kept in its own offset.
struct Rfc3339Time {
  int year, month, day, hour, minute, second;
  std::uint32_t nanosecond;  // 0 to 999,999,999
  int offset_minutes;        // east of UTC

  // Milliseconds since 1970 (UTC).
  std::int64_t epoch_ms() const;
};

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; "t", "z" and a space for the "T" are
// accepted as RFC 3339 allows. None for anything else, impossible dates included.
std::optional<Rfc3339Time> parse_rfc3339(std::string_view text);

// The same instant in its own offset with exactly three fraction digits (truncated), and "Z"
// for a zero offset: 2024-05-01T07:30:00Z becomes 2024-05-01T07:30:00.000Z.
std::string format_rfc3339_ms(const Rfc3339Time& time);

}  // namespace uvo
