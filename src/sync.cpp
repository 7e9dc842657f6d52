/*
 * Keeps a small JSON lock in the storage root that names the computer and process which last
 * refreshed it, with the time in UTC. A refresh overwrites the file; the foreign check reads it
 * back, parses its time and reports it while it is fresh and from another device. Release deletes
 * it after matching both device and process. No state is kept here between calls, so the file
 * itself is what the commands share.
 */
#include "src/sync.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "src/lib/json_strict.h"
#include "src/lib/text.h"
#include "src/storage.h"

namespace syncs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

constexpr const char* kMachineInfo = "/etc/machine-info";
constexpr const char* kFallbackId = "LocalHost";

// An empty file gives an empty string; none means that it could not be opened or that reading
// failed.
std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return s;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the very end of a year; January and
  // February belong to the year before.
  y -= m <= 2;
  // Rounds down for negative years too: -1 gives era -1, where plain division would give 0 and a
  // negative year of era.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 moves day 0 from 0000-03-01 to 1970-01-01. For
  // 1970-01-01: era 4, doe 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The month must be 1 to 12, since it indexes the table; parse_rfc3339 tests it before calling.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// Reads exactly n decimal digits, with no sign or spaces. On failure `out` may hold a partial
// number or be untouched, so callers must not use it.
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

json to_json(const DeviceLock& lock) {
  json o = json::object();
  o["device"] = lock.device;
  o["updatedAt"] = lock.updated_at;
  o["pid"] = lock.pid;
  return o;
}

// A later PRETTY_HOSTNAME replaces an earlier one, so an empty last assignment gives none even
// after a good one.
std::optional<std::string> pretty_hostname(std::string_view machine_info) {
  std::optional<std::string> name;
  for (auto& [key, value] : storage::shell_assignments(machine_info))
    if (key == "PRETTY_HOSTNAME") name = std::move(value);
  if (!name || name->empty() || !text::is_valid_utf8(*name)) return std::nullopt;
  return name;
}

std::string own_device_id() {
  if (auto info = read_whole(kMachineInfo))
    if (auto name = pretty_hostname(*info)) return *name;
  char host[256] = {};
  // The last byte is held back and stays zero, because a truncated host name may come without a
  // terminator.
  if (::gethostname(host, sizeof host - 1) == 0) {
    std::string h(host);
    if (!h.empty() && text::is_valid_utf8(h)) return h;
  }
  return kFallbackId;
}

std::string rfc3339_utc(system_clock::time_point t) {
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  // Division rounds toward zero, so times before 1970 need a borrow: -1 ns becomes second -1 with
  // 999999999 ns. The day split below borrows in the same way.
  if (frac < 0) frac += 1'000'000'000, --secs;
  std::int64_t days = secs / 86400, rem = secs % 86400;
  if (rem < 0) rem += 86400, --days;
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d",
                        static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                        static_cast<unsigned>(ymd.day()), static_cast<int>(rem / 3600),
                        static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  if (frac != 0) {
    char f[16];
    // Picks the width that loses nothing: 250000000 ns prints .250, 1000 ns prints .000001 and
    // 1500 ns prints .000001500.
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
  int year, month, day, hour, minute, second;
  // The order matters: four digits are proven before the length test, and the length test comes
  // before the direct indexing of separators.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second))
    return std::nullopt;
  // Second 60 is let through for leap seconds and simply counts on, so 23:59:60 equals 00:00:00 of
  // the next day.
  if (month < 1 || month > 12 || day < 1 ||
      static_cast<unsigned>(day) > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 60)
    return std::nullopt;
  std::size_t i = 19;
  std::int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    std::size_t start = ++i;
    // The first fraction digit is worth 100000000 ns, so .5 gives 500000000. After nine digits the
    // scale reaches 0, and further digits are accepted but dropped.
    std::int64_t scale = 100'000'000;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, scale /= 10)
      if (scale > 0) nanos += (s[i] - '0') * scale;
    if (i == start) return std::nullopt;
  }
  // A time without an offset is refused, as its instant would be unknown.
  if (i >= s.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !digits(s, i + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // The offset is subtracted below to reach UTC: 10:00+03:00 has offset 10800 and becomes 07:00.
    offset = (s[i] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  const std::int64_t secs =
      days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  return Instant{secs, static_cast<std::int32_t>(nanos)};
}

// The time is checked here only for being a string; check_foreign_lock parses it. A missing pid
// reads as 0, but a present one that is negative, fractional or above 32 bits spoils the whole
// lock.
std::optional<DeviceLock> device_lock_read(const fs::path& root) {
  auto bytes = read_whole(root / LOCK_FILE);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  auto doc = jsonx::parse_strict(*bytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto device = doc->find("device");
  auto updated = doc->find("updatedAt");
  if (device == doc->end() || !device->is_string() || updated == doc->end() ||
      !updated->is_string())
    return std::nullopt;
  DeviceLock lock{device->get<std::string>(), updated->get<std::string>(), 0};
  if (auto pid = doc->find("pid"); pid != doc->end()) {
    if (!pid->is_number_unsigned() || pid->get<std::uint64_t>() > 0xFFFFFFFFull)
      return std::nullopt;
    lock.pid = static_cast<std::uint32_t>(pid->get<std::uint64_t>());
  }
  return lock;
}

// Takes the lock over without looking at its present holder, so a caller that cares must ask
// check_foreign_lock first.
std::expected<void, std::string> device_lock_refresh(lib::App&) {
  storage::AppConfig config = storage::read_config();
  if (!config.storage_root) return std::unexpected(storage::NO_ROOT_TEXT);
  DeviceLock lock{own_device_id(), rfc3339_utc(system_clock::now()),
                  static_cast<std::uint32_t>(::getpid())};
  return storage::atomic_write(fs::path(*config.storage_root) / LOCK_FILE, to_json(lock).dump());
}

void device_lock_release(lib::App&) {
  storage::AppConfig config = storage::read_config();
  if (!config.storage_root) return;
  auto lock = device_lock_read(*config.storage_root);
  if (!lock || lock->device != own_device_id() ||
      lock->pid != static_cast<std::uint32_t>(::getpid()))
    return;
  // With the error code a failed removal does not throw; the lock then stays behind and ages out
  // for other computers.
  std::error_code ec;
  fs::remove(fs::path(*config.storage_root) / LOCK_FILE, ec);
}

json check_foreign_lock() {
  storage::AppConfig config = storage::read_config();
  if (!config.storage_root) return nullptr;
  auto lock = device_lock_read(*config.storage_root);
  if (!lock || lock->device == own_device_id()) return nullptr;
  auto at = parse_rfc3339(lock->updated_at);
  if (!at) return nullptr;
  // Whole seconds toward zero; a time in the future (clock skew) is negative and so foreign.
  const __int128 now = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  // 128 bits are needed because parsed years go up to 9999, about 2.5e20 ns, while 64 bits end
  // near 9.2e18.
  const __int128 then = static_cast<__int128>(at->seconds) * 1'000'000'000 + at->nanos;
  const __int128 age = (now - then) / 1'000'000'000;
  // An age of 119.9 s is cut to 119 and still counts as foreign; exactly 120 s does not.
  return age < FOREIGN_SECONDS ? to_json(*lock) : json(nullptr);
}

std::expected<void, std::string> touch_device_lock(lib::App& app) {
  return device_lock_refresh(app);
}

// Unlike check_foreign_lock, gives the lock whatever its age or owner.
json get_device_lock() {
  storage::AppConfig config = storage::read_config();
  if (!config.storage_root) return nullptr;
  auto lock = device_lock_read(*config.storage_root);
  return lock ? to_json(*lock) : json(nullptr);
}

}  // namespace syncs
