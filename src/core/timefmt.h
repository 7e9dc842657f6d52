#pragma once
// RFC 3339 times: the UTC form the program writes and the reader of any offset.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace timefmt {

// Seconds and nanoseconds since the Unix epoch.
struct Instant {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;  // 0 to 999,999,999
};

Instant instant_of(std::chrono::system_clock::time_point t);
// "2024-05-01T10:20:30.5+00:00" form: no fraction, or the shortest exact one of 3, 6 or 9 digits.
std::string rfc3339_utc(Instant t);
std::string rfc3339_utc(std::chrono::system_clock::time_point t);
// Any offset ("Z", "z", "+02:00"), "T", "t" or a space between date and time, a fraction of any
// length (digits past the ninth are dropped); nothing for an impossible date or time.
std::optional<Instant> parse_rfc3339(std::string_view s);

}  // namespace timefmt
