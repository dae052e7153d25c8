#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace uvo::times {

struct CivilTime {
  int64_t year;
  int month, day, hour, minute, second;
};

int64_t days_from_civil(int64_t y, int m, int d);
CivilTime civil_from_seconds(int64_t unix_seconds);

// An RFC 3339 date-time with an offset: `T`, `t` or a space between date and time, `Z`/`z`
// or a signed hours:minutes offset.
struct Instant {
  int64_t seconds;     // since 1970, UTC
  uint32_t nanos;      // fraction, truncated to nanoseconds
};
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
