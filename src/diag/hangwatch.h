#pragma once
// The hang watchdog's guard around every command dispatch on the main thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include "src/shell/ipc.h"

namespace lib {
class App;
}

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

// Tests only: the milliseconds clock the guards read (empty puts the wall clock back), the sleep
// of hang_selftest (empty puts the real one back), and putting the command records, the focus
// and the start time back to how the program begins, so that each test starts clean.
void set_clock_for_test(std::function<std::uint64_t()> now);
void set_sleep_for_test(std::function<void(std::chrono::seconds)> sleep);
void reset_for_test();

// The watchdog's state machine, one tick a second: a ping posted to the main thread must run within
// 10 s while the window has focus, or a hang report is made (once per unanswered ping).
class Watchdog {
 public:
  using Post = std::function<bool(std::function<void()>)>;
  using Report = std::function<void(std::uint64_t waited_ms)>;

  Watchdog(Post post, Report report, std::uint64_t now_ms);
  // One tick at wall-clock time now; false when the main thread can no longer be reached.
  bool tick(std::uint64_t now_ms);

 private:
  Post post_;
  Report report_;
  std::shared_ptr<std::atomic<std::uint64_t>> answer_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t previous_;
  bool outstanding_ = false;
  std::uint64_t sent_ = 0;
  bool reported_ = false;
};

// The report's message for a ping unanswered for waited_ms, at wall-clock now, with the kinds of
// the running jobs.
std::string hang_message(std::uint64_t waited_ms, std::uint64_t now_ms,
                         const std::vector<std::string>& running_kinds);

// Starts the watchdog thread; it ends when the program exits.
void start(lib::App& app);

// Page command: blocks the main thread for min(secs, 30) s (12 s without secs) when
// VORN_SELFTEST is "1".
shell::Reply hang_selftest(std::optional<std::uint64_t> secs);

// Whether the main window has the keyboard focus; starts true.
inline std::atomic<bool> FOCUSED{true};
// Wall-clock milliseconds of the start, 0 until set.
inline std::atomic<std::uint64_t> APP_START{0};

}  // namespace hangwatch
