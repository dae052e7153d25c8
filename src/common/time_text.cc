/*
 * Reads RFC 3339 text into separate fields, turns those into milliseconds since 1970 and writes
 * them back with three fraction digits. The fields stay in the text's own offset; only epoch_ms()
 * applies it. Parsing goes left to right by fixed positions and checks the ranges at the end.
 */
#include "common/time_text.hh"

#include <cstdio>

namespace uvo {
namespace {

// Reads exactly `count` digits and leaves `out` untouched on failure.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  if (at + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  out = value;
  return true;
}

bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : days[m - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t days_from_civil(int y, int m, int d) {
  // The year is taken to start in March, so that a leap day falls at its end: 2024-02-29 becomes
  // day 365 (from 0) of year 2023.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

std::int64_t Rfc3339Time::epoch_ms() const {
  const std::int64_t days = days_from_civil(year, month, day);
  // Local time minus the offset is UTC: 07:30 at +02:00 loses 7200 seconds and becomes 05:30.
  const std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset_minutes * 60;
  return seconds * 1000 + nanosecond / 1000000;
}

std::optional<Rfc3339Time> parse_rfc3339(std::string_view s) {
  Rfc3339Time t{};
  // The length is checked before any fixed position is read; 20 characters is the shortest form,
  // ending in "Z".
  if (!digits(s, 0, 4, t.year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, t.month) || s[7] != '-' ||
      !digits(s, 8, 2, t.day))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, t.hour) || s[13] != ':' || !digits(s, 14, 2, t.minute) || s[16] != ':' ||
      !digits(s, 17, 2, t.second))
    return std::nullopt;
  std::size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    ++at;
    const std::size_t start = at;
    std::uint32_t nanos = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      // Digits past the ninth are read but dropped.
      if (at - start < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[at] - '0');
      ++at;
    }
    if (at == start) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".5" is 5 times ten, eight times over, so
    // 500,000,000.
    for (std::size_t n = at - start; n < 9; ++n) nanos *= 10;
    t.nanosecond = nanos;
  }
  if (at >= s.size()) return std::nullopt;
  if (s[at] == 'Z' || s[at] == 'z') {
    t.offset_minutes = 0;
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    int oh = 0, om = 0;
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(s, at + 4, 2, om))
      return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    t.offset_minutes = (s[at] == '-' ? -1 : 1) * (oh * 60 + om);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  // The month must be checked before days_in_month() uses it as an index. Second 60 is let through
  // for leap seconds.
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > days_in_month(t.year, t.month) || t.hour > 23 ||
      t.minute > 59 || t.second > 60)
    return std::nullopt;
  return t;
}

std::string format_rfc3339_ms(const Rfc3339Time& t) {
  char buffer[40];
  int n = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03u", t.year, t.month, t.day, t.hour,
                        t.minute, t.second, t.nanosecond / 1000000);
  std::string out(buffer, static_cast<std::size_t>(n));
  if (t.offset_minutes == 0) return out + "Z";
  // The sign is written apart from the amount, since -30 minutes divided by 60 is 0 and "-00:30"
  // would lose its minus.
  const int total = t.offset_minutes < 0 ? -t.offset_minutes : t.offset_minutes;
  n = std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", t.offset_minutes < 0 ? '-' : '+', total / 60, total % 60);
  return out + std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace uvo
