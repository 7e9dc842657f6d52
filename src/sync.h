#pragma once
// The tracker document's shared state and the device lock: `.device-lock.json` in the storage
// root tells the page that another computer saved there within the last two minutes.
// Namespace `syncs`, since the C library owns `sync`.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace lib {
class App;
}

// The shared state object of the tracker document.
struct SyncState {
  std::mutex mu;
};

namespace syncs {

using json = nlohmann::ordered_json;

inline constexpr const char* LOCK_FILE = ".device-lock.json";
// A lock of another computer younger than this many seconds is foreign.
inline constexpr std::int64_t FOREIGN_SECONDS = 120;

struct DeviceLock {
  std::string device;
  std::string updated_at;  // RFC 3339 in UTC, "+00:00"
  std::uint32_t pid = 0;
};
// {"device", "updatedAt", "pid"} in that order.
json to_json(const DeviceLock& lock);

// The computer's pretty name, else the host name, else "LocalHost"; worked out on every call.
std::string own_device_id();
// PRETTY_HOSTNAME of /etc/machine-info text; none when missing, empty or not UTF-8.
std::optional<std::string> pretty_hostname(std::string_view machine_info);

std::expected<void, std::string> device_lock_refresh(lib::App& app);
// Nothing when the lock is missing, unreadable or malformed.
std::optional<DeviceLock> device_lock_read(const std::filesystem::path& root);
// At a clean exit: removes the lock when both its device and its process are this run's.
void device_lock_release(lib::App& app);

// "2024-05-01T10:20:30.5+00:00" form: the shortest exact fraction of 3, 6 or 9 digits.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);
// Seconds and nanoseconds since the epoch of an RFC 3339 time with any offset.
struct Instant {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
};
std::optional<Instant> parse_rfc3339(std::string_view s);

// Page commands.
json check_foreign_lock();
std::expected<void, std::string> touch_device_lock(lib::App& app);
json get_device_lock();

}  // namespace syncs
