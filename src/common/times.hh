#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace uvo::times {

// An RFC 3339 date-time as written, in its own offset.
struct Rfc3339Time {
  int year, month, day, hour, minute, second;  // second 60 for a leap second
  uint32_t nanosecond;                         // the fraction, truncated to nanoseconds
  int offset_minutes;                          // east of UTC
};

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; "t", "z" and a space for the "T" are
// accepted as RFC 3339 allows. None for anything else, impossible dates included.
std::optional<Rfc3339Time> parse_rfc3339_time(std::string_view text);

// The same instant in its own offset with exactly three fraction digits (truncated), and "Z"
// for a zero offset: 2024-05-01T07:30:00Z becomes 2024-05-01T07:30:00.000Z.
std::string format_rfc3339_ms(const Rfc3339Time& time);

struct Instant {
  int64_t seconds;     // since 1970, UTC
  uint32_t nanos;      // fraction, truncated to nanoseconds
};

// The instant of an RFC 3339 date-time; a leap second reads as the last second of its minute.
std::optional<Instant> parse_rfc3339(std::string_view text);

// Whole seconds times 1000 plus the milliseconds of the fraction.
inline int64_t to_millis(const Instant& t) { return t.seconds * 1000 + t.nanos / 1000000; }

// "2024-03-05T06-08-09.123Z": the weigh-in file stem of an instant.
std::string weigh_in_time_stem(const Instant& t);

// "2024-05-01T06-07-08.123456Z" for microseconds since 1970; none outside years 0 to 9999.
std::optional<std::string> transaction_time_text(int64_t micros);

// Reads "%Y-%m-%dT%H-%M-%S%.fZ" (the fraction optional, up to nine digits) as milliseconds.
std::optional<int64_t> parse_transaction_time_ms(std::string_view text);

}  // namespace uvo::times
