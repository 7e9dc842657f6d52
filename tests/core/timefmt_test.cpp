/*
 * Checks the reading and writing of RFC 3339 times against tables: text is parsed to seconds since
 * 1970 plus nanoseconds, text that names no complete time gives no result, and instants are
 * written out and read back to the same pair.
 */
#include "src/core/timefmt.h"

#include <gtest/gtest.h>

namespace {

// Expected seconds from Python's datetime.fromisoformat(...).timestamp().
TEST(Rfc3339, ReadsAnyOffsetAndSeparator) {
  struct Case {
    const char* in;
    std::int64_t seconds;
    // A tenth digit is accepted, and .1234567891 still reads as 123'456'789. The offset goes into
    // seconds alone: 10:20:30.5+02:00 counts as 08:20:30 UTC.
    std::int32_t nanos;
  } cases[] = {
      {"2024-05-01T10:20:30.5+02:00", 1714551630, 500'000'000},
      {"1969-12-31T23:59:59Z", -1, 0},
      {"2024-02-29T00:00:00z", 1709164800, 0},
      {"2000-01-01 00:00:00.123456789-05:30", 946704600, 123'456'789},
      {"2000-01-01t00:00:00.1234567891Z", 946684800, 123'456'789},
  };
  for (const auto& c : cases) {
    auto got = timefmt::parse_rfc3339(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(got->seconds, c.seconds) << c.in;
    EXPECT_EQ(got->nanos, c.nanos) << c.in;
  }
}

TEST(Rfc3339, RefusesImpossibleOrIncompleteTimes) {
  for (const char* in : {"2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z", "2024-04-31T00:00:00Z",
                         "2024-01-01T24:00:00Z", "2024-01-01T00:00:00", "2024-01-01T00:00:00.Z",
                         "2024-01-01T00:00:00+2:00", "2024-01-01T00:00:00Zx", "2024-01-01"})
    EXPECT_FALSE(timefmt::parse_rfc3339(in)) << in;
}

TEST(Rfc3339, WritesTheShortestExactFraction) {
  struct Case {
    timefmt::Instant at;
    const char* out;
  } cases[] = {
      {{0, 0}, "1970-01-01T00:00:00+00:00"},
      {{-1, 0}, "1969-12-31T23:59:59+00:00"},
      {{1709164800, 500'000'000}, "2024-02-29T00:00:00.500+00:00"},
      {{1709164800, 123'456'000}, "2024-02-29T00:00:00.123456+00:00"},
      {{1709164800, 1}, "2024-02-29T00:00:00.000000001+00:00"},
  };
  // Fraction digits come in groups of three, as few as hold the value: 500'000'000 gives .500, 1
  // gives nine digits, and zero gives no fraction.
  for (const auto& c : cases) {
    EXPECT_EQ(timefmt::rfc3339_utc(c.at), c.out);
    auto back = timefmt::parse_rfc3339(c.out);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->seconds, c.at.seconds);
    EXPECT_EQ(back->nanos, c.at.nanos);
  }
}

}  // namespace
