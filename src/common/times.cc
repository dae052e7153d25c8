/*
 * Converts between several time texts and counts since 1970. The parsers read fixed positions,
 * check the ranges and go through days_from_civil(); the two writers of hyphenated UTC times take
 * the opposite way through civil_from_seconds(). RFC 3339 text may carry an offset and a leap
 * second, while transaction times must end in "Z" and may have neither.
 */
#include "common/times.hh"

#include <cstdio>

namespace uvo::times {
namespace {

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int64_t y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Checks no lower bound for the clock fields, since digits() cannot yield a negative number. The
// month is tested before it serves as an index. Callers choose whether second 60 is allowed.
bool valid_civil(int y, int mo, int d, int h, int mi, int s, int max_second) {
  return mo >= 1 && mo <= 12 && d >= 1 && d <= days_in_month(y, mo) && h <= 23 && mi <= 59 && s <= max_second;
}

// Parses ".ddd" at `at` into nanoseconds; requires at least one digit after the point.
bool fraction(std::string_view s, size_t& at, uint32_t& nanos, size_t max_digits) {
  // A missing point is no error: the fraction is then 0 and `at` stays where it was. Otherwise
  // `at` ends behind the last digit.
  nanos = 0;
  if (at >= s.size() || s[at] != '.') return true;
  ++at;
  size_t n = 0;
  uint64_t scale = 100000000;
  while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
    if (n < 9) {
      // Each digit is added at its own place, so ".25" is 200,000,000 + 50,000,000 and needs no
      // scaling afterwards.
      nanos += static_cast<uint32_t>((s[at] - '0') * scale);
      scale /= 10;
    }
    ++n;
    ++at;
  }
  // The limit counts the digits past the ninth too, although their values are dropped.
  return n >= 1 && n <= max_digits;
}

struct CivilTime {
  int64_t year;
  int month, day, hour, minute, second;
};

// Counts in 400-year eras of 146,097 days, with years starting in March. 1970-01-01 is day 306 of
// March-based year 1969, which makes 719,468 days in all, so subtracting that gives 0.
int64_t days_from_civil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilTime civil_from_seconds(int64_t t) {
  int64_t days = t / 86400;
  int64_t rem = t % 86400;
  // Division rounds towards zero, so times before 1970 need a borrowed day: -1 becomes day -1 with
  // 86,399 seconds left, which is 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days passed so far, so that dividing by 365 gives the year within the era.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, so 10 and 11 are January and February of the next calendar year.
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const int64_t y = yoe + era * 400 + (m <= 2);
  return {y, m, d, static_cast<int>(rem / 3600), static_cast<int>(rem % 3600 / 60), static_cast<int>(rem % 60)};
}

}  // namespace

std::optional<Rfc3339Time> parse_rfc3339_time(std::string_view s) {
  Rfc3339Time t{};
  // 19 characters cover the fixed positions read here; text that ends without an offset is refused
  // further down.
  if (!digits(s, 0, 4, t.year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, t.month) || s[7] != '-' ||
      !digits(s, 8, 2, t.day))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, t.hour) || s[13] != ':' || !digits(s, 14, 2, t.minute) || s[16] != ':' ||
      !digits(s, 17, 2, t.second))
    return std::nullopt;
  if (!valid_civil(t.year, t.month, t.day, t.hour, t.minute, t.second, 60)) return std::nullopt;
  size_t at = 19;
  if (!fraction(s, at, t.nanosecond, SIZE_MAX)) return std::nullopt;
  if (at >= s.size()) return std::nullopt;
  if (s[at] == 'Z' || s[at] == 'z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    int oh, om;
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(s, at + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    t.offset_minutes = (oh * 60 + om) * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  return t;
}

std::string format_rfc3339_ms(const Rfc3339Time& t) {
  char buffer[40];
  int n = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03u", t.year, t.month, t.day, t.hour,
                        t.minute, t.second, t.nanosecond / 1000000);
  std::string out(buffer, static_cast<std::size_t>(n));
  if (t.offset_minutes == 0) return out + "Z";
  const int total = t.offset_minutes < 0 ? -t.offset_minutes : t.offset_minutes;
  n = std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", t.offset_minutes < 0 ? '-' : '+', total / 60, total % 60);
  return out + std::string(buffer, static_cast<std::size_t>(n));
}

std::optional<Instant> parse_rfc3339(std::string_view s) {
  const auto t = parse_rfc3339_time(s);
  if (!t) return std::nullopt;
  // A leap second is counted as second 59, which keeps the instant within its own minute.
  const int second = t->second == 60 ? 59 : t->second;
  const int64_t local = days_from_civil(t->year, t->month, t->day) * 86400 + t->hour * 3600 + t->minute * 60 + second;
  // Offsets are whole minutes, so the nanoseconds need no change.
  return Instant{local - int64_t{t->offset_minutes} * 60, t->nanosecond};
}

// Writes UTC with hyphens in the clock part and cuts the fraction to milliseconds: 0 seconds and
// 5,000,000 nanoseconds give "1970-01-01T00-00-00.005Z".
std::string weigh_in_time_stem(const Instant& t) {
  const CivilTime c = civil_from_seconds(t.seconds);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d-%02d-%02d.%03uZ", static_cast<long long>(c.year), c.month,
                c.day, c.hour, c.minute, c.second, t.nanos / 1000000);
  return buf;
}

std::optional<std::string> transaction_time_text(int64_t micros) {
  int64_t secs = micros / 1000000;
  int64_t frac = micros % 1000000;
  // Keeps the fraction positive before 1970: -1 microsecond becomes second -1 with 999,999
  // microseconds.
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  const CivilTime c = civil_from_seconds(secs);
  // Other years do not fit the four digits that parse_transaction_time_ms() reads.
  if (c.year < 0 || c.year > 9999) return std::nullopt;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d-%02d-%02d.%06lldZ", static_cast<long long>(c.year), c.month,
                c.day, c.hour, c.minute, c.second, static_cast<long long>(frac));
  return std::string(buf);
}

std::optional<int64_t> parse_transaction_time_ms(std::string_view s) {
  int y, mo, d, h, mi, sec;
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != '-' || !digits(s, 14, 2, mi) ||
      s[16] != '-' || !digits(s, 17, 2, sec))
    return std::nullopt;
  if (!valid_civil(y, mo, d, h, mi, sec, 59)) return std::nullopt;
  size_t at = 19;
  uint32_t nanos = 0;
  if (!fraction(s, at, nanos, 9)) return std::nullopt;
  // The length test comes first, so s[at] is read only when exactly one character is left.
  if (at + 1 != s.size() || s[at] != 'Z') return std::nullopt;
  const int64_t secs = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec;
  // The fraction is cut to milliseconds and added before 1970 as well: 1969-12-31T23-59-59.999999Z
  // is -1000 + 999, so -1.
  return secs * 1000 + nanos / 1000000;
}

}  // namespace uvo::times
