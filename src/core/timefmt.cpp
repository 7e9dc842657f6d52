/*
 * Converts between clock times, seconds with nanoseconds, and RFC 3339 text. Writing first splits
 * the time so that the nanoseconds are never negative, then prints the UTC calendar date and time.
 * Reading checks the fixed date and time columns, then the optional fraction and the required
 * offset, and takes the offset away to reach UTC.
 */
#include "src/core/timefmt.h"

#include <cstdio>

namespace timefmt {
namespace {

using namespace std::chrono;

// The length is checked first, so callers may ask for columns past the end and get false.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Instant instant_of(system_clock::time_point t) {
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  // Division rounds toward zero, so times before 1970 need a correction: -1.5 s splits into -1 and
  // -500,000,000, which becomes -2 and 500,000,000.
  if (frac < 0) frac += 1'000'000'000, --secs;
  return Instant{secs, static_cast<std::int32_t>(frac)};
}

std::string rfc3339_utc(system_clock::time_point t) {
  return rfc3339_utc(instant_of(t));
}

std::string rfc3339_utc(Instant t) {
  const sys_seconds at{seconds{t.seconds}};
  // floor rounds down before 1970 too, so the time of day is never negative.
  const sys_days day = floor<days>(at);
  const year_month_day ymd{day};
  const hh_mm_ss hms{at - day};
  char buf[64];
  int n =
      std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                    static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                    static_cast<int>(hms.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  const std::int64_t frac = t.nanos;
  if (frac != 0) {
    char f[16];
    if (frac % 1'000'000 == 0)
      std::snprintf(f, sizeof f, ".%03lld", static_cast<long long>(frac / 1'000'000));
    else if (frac % 1000 == 0)
      std::snprintf(f, sizeof f, ".%06lld", static_cast<long long>(frac / 1000));
    else
      std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    out += f;
  }
  return out + "+00:00";
}

std::optional<Instant> parse_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The size test comes first because the separators are read by index up to s[16].
  if (s.size() < 19 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, sec))
    return std::nullopt;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  // Second 60 is let through for leap seconds; the sum below carries it into the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  std::size_t i = 19;
  std::int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    std::size_t start = ++i;
    std::int64_t scale = 100'000'000;
    // scale reaches zero after nine digits; later ones are still stepped over so that the offset
    // is found.
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, scale /= 10)
      if (scale > 0) nanos += (s[i] - '0') * scale;
    if (i == start) return std::nullopt;
  }
  if (i >= s.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !digits(s, i + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // Local time runs ahead by a positive offset, so it is subtracted: 12:00+02:00 is 10:00 UTC.
    offset = (s[i] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  const std::int64_t secs = sys_days{ymd}.time_since_epoch().count() * std::int64_t{86400} +
                            h * 3600 + mi * 60 + sec - offset;
  return Instant{secs, static_cast<std::int32_t>(nanos)};
}

}  // namespace timefmt
