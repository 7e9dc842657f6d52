/*
 * Watches for a main thread that stops answering and writes a crash report describing what it was
 * doing. Command dispatch wraps each command in a CmdGuard, which keeps the current command and
 * the last long one in globals behind separate mutexes. A detached thread ticks a Watchdog about
 * once a second; it posts a ping to the main thread and checks whether the ping has run. When an
 * answer is overdue, report_hang gathers those globals and the running jobs into one message.
 */
#include "src/diag/hangwatch.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "src/diag/actionlog.h"
#include "src/core/jobs.h"
#include "src/core/app.h"
#include "src/core/text.h"
#include "src/diag/telemetry.h"


namespace hangwatch {
namespace {

std::mutex g_current_mu;
std::optional<Current> g_current;
std::mutex g_last_mu;
std::optional<LastLong> g_last;
std::mutex g_seam_mu;
std::function<std::uint64_t()> g_clock;
std::function<void(std::chrono::seconds)> g_sleep;
// Every dispatch reads the clock twice: without a test clock it takes no lock.
std::atomic<bool> g_clock_set{false};

std::uint64_t clock_ms() {
  if (!g_clock_set.load(std::memory_order_acquire)) return text::now_ms();
  std::lock_guard lock(g_seam_mu);
  // Checked again under the lock, since the test clock may have been removed after the flag was
  // read.
  return g_clock ? g_clock() : text::now_ms();
}

}  // namespace

// Other bytes are dropped, not replaced, and the result stops at 64: "get file/1" becomes
// "getfile1".
std::string clean_cmd_name(std::string_view name) {
  std::string out;
  out.reserve(name.size() < 64 ? name.size() : 64);
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == ':' || c == '_' || c == '|';
    if (!keep) continue;
    out.push_back(ch);
    if (out.size() == 64) break;
  }
  return out;
}

CmdGuard::CmdGuard(std::string name, std::uint64_t start_ms, std::optional<Current> previous)
    : name_(std::move(name)), start_ms_(start_ms), previous_(std::move(previous)) {}

// Puts back the command that was current before this one, so nested guards must end in reverse
// order of entry. The two mutexes are taken one after the other, never together.
CmdGuard::~CmdGuard() {
  std::uint64_t end = clock_ms();
  {
    std::lock_guard lock(g_current_mu);
    g_current = std::move(previous_);
  }
  // Signed, so a clock that was set back gives a negative duration, which counts as short instead
  // of wrapping to a huge number.
  auto duration = static_cast<std::int64_t>(end) - static_cast<std::int64_t>(start_ms_);
  if (duration < 200) return;
  std::lock_guard lock(g_last_mu);
  g_last = LastLong{std::move(name_), duration, end};
}

CmdGuard enter_cmd(std::string_view name) {
  std::uint64_t start = clock_ms();
  std::string cleaned = clean_cmd_name(name);
  std::optional<Current> previous;
  {
    std::lock_guard lock(g_current_mu);
    // The outer command moves into the guard, which hands it back on destruction.
    previous = std::move(g_current);
    g_current = Current{cleaned, start};
  }
  return CmdGuard(std::move(cleaned), start, std::move(previous));
}

std::optional<Current> current() {
  std::lock_guard lock(g_current_mu);
  return g_current;
}

std::optional<LastLong> last_long() {
  std::lock_guard lock(g_last_mu);
  return g_last;
}

void set_clock_for_test(std::function<std::uint64_t()> now) {
  std::lock_guard lock(g_seam_mu);
  g_clock = std::move(now);
  // Set after the clock itself, so a thread that sees the flag finds the function in place once it
  // has the lock.
  g_clock_set.store(static_cast<bool>(g_clock), std::memory_order_release);
}

void set_sleep_for_test(std::function<void(std::chrono::seconds)> sleep) {
  std::lock_guard lock(g_seam_mu);
  g_sleep = std::move(sleep);
}

void reset_for_test() {
  FOCUSED = true;
  APP_START = 0;
  {
    std::lock_guard lock(g_current_mu);
    g_current.reset();
  }
  std::lock_guard lock(g_last_mu);
  g_last.reset();
}

Watchdog::Watchdog(Post post, Report report, std::uint64_t now_ms)
    : post_(std::move(post)), report_(std::move(report)), previous_(now_ms) {}

// One step: forget the ping after a long gap, check the outstanding one, or post a new one. An
// answered ping is only cleared here; the next is posted on the following tick. False means the
// ping could not be posted, and the caller stops.
bool Watchdog::tick(std::uint64_t now) {
  std::uint64_t since = now > previous_ ? now - previous_ : 0;
  if (since >= 5001) {
    // The process or the machine slept: the ping may still run later and only writes its own time.
    outstanding_ = false;
    reported_ = false;
  } else if (outstanding_) {
    // A ping stores the time it was posted, not the time it ran. A late ping from before a sleep
    // therefore carries a smaller number than sent_ and cannot pass for the current answer.
    if (answer_->load() >= sent_) {
      outstanding_ = false;
      reported_ = false;
    } else if (!reported_) {
      std::uint64_t waited = now > sent_ ? now - sent_ : 0;
      // A ping sent at 0 is not reported at 10'000 ms but is at 11'000. Without focus nothing is
      // marked, so a later tick can still report the same hang.
      if (waited >= 10'001 && FOCUSED.load()) {
        report_(waited);
        reported_ = true;
      }
    }
  } else {
    auto answer = answer_;
    // The ping may run long after this tick, so it captures its own copies and not the Watchdog.
    if (!post_([answer, now] { answer->store(now); })) return false;
    outstanding_ = true;
    sent_ = now;
  }
  previous_ = now;
  return true;
}

std::string hang_message(std::uint64_t waited_ms, std::uint64_t now,
                         const std::vector<std::string>& running_kinds) {
  // A time later than `now` counts as zero elapsed, so a clock step cannot wrap the subtraction.
  auto since = [now](std::uint64_t t) { return now > t ? now - t : 0; };
  std::vector<std::string> parts;
  if (std::uint64_t start = APP_START.load(); start > 0)
    parts.push_back("up=" + std::to_string(since(start) / 1000) + "s");
  if (auto cur = current())
    parts.push_back("ipc=" + cur->name + " waiting=" + std::to_string(since(cur->start_ms)) + "ms");
  else
    parts.push_back("ipc=none (main thread was not inside an IPC command)");
  if (auto last = last_long())
    parts.push_back("last_long=" + last->name + " " + std::to_string(last->duration_ms) + "ms " +
                    std::to_string(since(last->end_ms) / 1000) + "s ago");
  if (!running_kinds.empty()) {
    std::string jobs = "jobs=";
    for (std::size_t i = 0; i < running_kinds.size(); ++i) jobs += (i ? "," : "") + running_kinds[i];
    parts.push_back(jobs);
  }
  // Whole seconds, rounded down: 10'900 ms reads as "10 s".
  std::string msg = "main thread did not answer for " + std::to_string(waited_ms / 1000) + " s\n";
  for (std::size_t i = 0; i < parts.size(); ++i) msg += (i ? "; " : "") + parts[i];
  return msg;
}

namespace {

void report_hang(lib::App& app, std::uint64_t waited) {
  actionlog::note("app", "error", "app.hang", "ms=" + std::to_string(waited), false);
  std::vector<std::string> kinds;
  for (const auto& info : app.state<Jobs>().list())
    if (!info.done) kinds.push_back(clean_cmd_name(info.kind));
  write_crash_report(app, "hang", hang_message(waited, text::now_ms(), kinds));
  // Written at once, because the process may be ended while it still hangs.
  actionlog::flush();
}

}  // namespace

// The thread is detached and keeps a reference to `app`, so `app` must outlive it. EXITING is
// looked at before each one-second sleep, so one more tick can follow the moment it is set.
void start(lib::App& app) {
  std::thread([&app] {
    Watchdog dog([&app](std::function<void()> ping) { return app.shell().run_on_main(std::move(ping)); },
                 [&app](std::uint64_t waited) { report_hang(app, waited); }, text::now_ms());
    for (;;) {
      if (lib::EXITING.load()) return;
      std::this_thread::sleep_for(std::chrono::seconds(1));
      if (!dog.tick(text::now_ms())) return;
    }
  }).detach();
}

shell::Reply hang_selftest(std::optional<std::uint64_t> secs) {
  const char* v = std::getenv("VORN_SELFTEST");
  if (!v || std::string_view(v) != "1") return shell::Reply::error("selftest off");
  // The default of 12 s is longer than the 10'001 ms the Watchdog waits; a request for 100 is cut
  // to 30.
  std::uint64_t s = secs ? std::min<std::uint64_t>(*secs, 30) : 12;
  std::function<void(std::chrono::seconds)> sleep;
  {
    std::lock_guard lock(g_seam_mu);
    // Copied out so the lock is not held during the sleep; clock_ms takes the same mutex when a
    // test clock is set.
    sleep = g_sleep;
  }
  auto length = std::chrono::seconds(s);
  if (sleep) sleep(length);
  else std::this_thread::sleep_for(length);
  return shell::Reply::value_of(nullptr);
}

}  // namespace hangwatch
