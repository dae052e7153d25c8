/*
 * Feeds each text to both RFC 3339 readers and checks that they accept and refuse the same ones.
 * An accepted time is written back with milliseconds and its own offset, while the instant is
 * compared as UTC seconds and nanoseconds.
 */
#include "common/times.hh"

#include <gtest/gtest.h>

namespace uvo::times {
namespace {

TEST(Rfc3339, OneReadingForTheWrittenFormAndTheInstant) {
  // Extra digits are cut, not rounded: .1239 is written .123 but keeps 123900000 ns, and the tenth
  // digit of .0000000019 is dropped, leaving 1. An offset is subtracted for the instant, so 09:30
  // at +02:00 is 07:30 UTC.
  const struct {
    const char* text;
    const char* written;  // null: refused
    int64_t seconds;
    uint32_t nanos;
  } cases[] = {
      {"2024-05-01T07:30:00Z", "2024-05-01T07:30:00.000Z", 1714548600, 0},
      {"2024-05-01t07:30:00.1239z", "2024-05-01T07:30:00.123Z", 1714548600, 123900000},
      {"2024-05-01 09:30:00.5+02:00", "2024-05-01T09:30:00.500+02:00", 1714548600, 500000000},
      {"2024-02-29T00:00:00-00:30", "2024-02-29T00:00:00.000-00:30", 1709166600, 0},
      {"2024-05-01T07:30:00.0000000019Z", "2024-05-01T07:30:00.000Z", 1714548600, 1},  // nine digits kept
      // A leap second keeps its text; as an instant it is the minute's last second.
      {"2016-12-31T23:59:60Z", "2016-12-31T23:59:60.000Z", 1483228799, 0},
      {"2023-02-29T00:00:00Z", nullptr, 0, 0},
      {"2024-05-01T07:30:00", nullptr, 0, 0},
      {"2024-05-01T07:30:00.Z", nullptr, 0, 0},
      {"2024-05-01T24:00:00Z", nullptr, 0, 0},
      {"2024-05-01T07:30:61Z", nullptr, 0, 0},
      {"2024-05-01T07:30:00+24:00", nullptr, 0, 0},
      {"2024-05-01T07:30:00+0200", nullptr, 0, 0},
      {"2024-05-01T07:30:00Zx", nullptr, 0, 0},
      {"2024-5-01T07:30:00Z", nullptr, 0, 0},
      {"2024-05-01_07:30:00Z", nullptr, 0, 0},
  };
  for (const auto& c : cases) {
    const auto time = parse_rfc3339_time(c.text);
    const auto instant = parse_rfc3339(c.text);
    ASSERT_EQ(time.has_value(), c.written != nullptr) << c.text;
    ASSERT_EQ(instant.has_value(), c.written != nullptr) << c.text;
    // Refused rows stop here, since neither result holds a value to read.
    if (!time) continue;
    EXPECT_EQ(format_rfc3339_ms(*time), c.written) << c.text;
    EXPECT_EQ(instant->seconds, c.seconds) << c.text;
    EXPECT_EQ(instant->nanos, c.nanos) << c.text;
  }
}

}  // namespace
}  // namespace uvo::times
