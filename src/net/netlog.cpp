#include "src/net/netlog.h"

#include <ctime>
#include <deque>
#include <mutex>

#include "src/platform/paths.h"

namespace net {
namespace {

constexpr std::size_t kLines = 80;
std::mutex g_mu;
std::deque<std::string> g_lines;

void replace_all(std::string& s, const std::string& what, const std::string& with) {
  if (what.empty()) return;
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
}

}  // namespace

void log_line(std::string_view text) {
  std::string line(text);
  std::string home = platform::home_dir().string();
  if (home.size() > 1) replace_all(line, home, "~");
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
  std::lock_guard lock(g_mu);
  g_lines.push_back(std::string(stamp) + " " + line);
  while (g_lines.size() > kLines) g_lines.pop_front();
}

std::vector<std::string> log_lines() {
  std::lock_guard lock(g_mu);
  return {g_lines.begin(), g_lines.end()};
}

}  // namespace net
