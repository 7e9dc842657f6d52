#pragma once
// The hang watchdog's guard around every command dispatch on the main thread.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hangwatch {

struct Current {
  std::string name;
  std::uint64_t start_ms = 0;
};
struct LastLong {
  std::string name;
  std::int64_t duration_ms = 0;
  std::uint64_t end_ms = 0;
};

// Keeps ASCII letters, digits and "-:_|", at most 64 of them.
std::string clean_cmd_name(std::string_view name);

// Records which command the main thread is inside; its end restores the previous record and
// remembers a dispatch of 200 ms or more as the last long command.
class CmdGuard {
 public:
  CmdGuard(std::string name, std::uint64_t start_ms, std::optional<Current> previous);
  ~CmdGuard();
  CmdGuard(const CmdGuard&) = delete;
  CmdGuard& operator=(const CmdGuard&) = delete;

 private:
  std::string name_;
  std::uint64_t start_ms_;
  std::optional<Current> previous_;
};

CmdGuard enter_cmd(std::string_view name);

std::optional<Current> current();
std::optional<LastLong> last_long();

// Whether the main window has the keyboard focus; starts true.
inline std::atomic<bool> FOCUSED{true};
// Wall-clock milliseconds of the start, 0 until set.
inline std::atomic<std::uint64_t> APP_START{0};

}  // namespace hangwatch
