/*
 * Tracks the command being dispatched and the last slow one: enter_cmd swaps a new record in and
 * hands the old one to the guard, whose destructor puts it back, so nested guards must end in
 * reverse order of entry.
 */
#include "src/hangwatch.h"

#include <mutex>

#include "src/lib/text.h"

namespace hangwatch {
namespace {

std::mutex g_current_mu;
std::optional<Current> g_current;
std::mutex g_last_mu;
std::optional<LastLong> g_last;

}  // namespace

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

CmdGuard::~CmdGuard() {
  std::uint64_t end = text::now_ms();
  {
    std::lock_guard lock(g_current_mu);
    g_current = std::move(previous_);
  }
  // Signed subtraction keeps an end before the start negative, which counts as short, instead of
  // wrapping to a huge duration.
  auto duration = static_cast<std::int64_t>(end) - static_cast<std::int64_t>(start_ms_);
  if (duration < 200) return;
  std::lock_guard lock(g_last_mu);
  g_last = LastLong{std::move(name_), duration, end};
}

CmdGuard enter_cmd(std::string_view name) {
  std::uint64_t start = text::now_ms();
  std::string cleaned = clean_cmd_name(name);
  std::optional<Current> previous;
  {
    std::lock_guard lock(g_current_mu);
    previous = std::move(g_current);
    g_current = Current{cleaned, start};
  }
  // Guaranteed elision builds the guard directly in the caller's variable, so the deleted copy is
  // no obstacle and the destructor runs once.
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

}  // namespace hangwatch
