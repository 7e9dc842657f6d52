/*
 * Keeps a process-wide list of project paths under one mutex: remember_opened filters and appends,
 * take_pending swaps the whole list out, so a path already taken can be queued again later.
 */
#include "src/app/project.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <utility>

namespace project {
namespace {

std::mutex g_mu;
std::vector<std::string> g_pending;

bool is_project_name(const std::string& s) {
  std::string lower = s;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto ends = [&](const char* ext) {
    std::string e(ext);
    return lower.size() >= e.size() && lower.compare(lower.size() - e.size(), e.size(), e) == 0;
  };
  return ends(".vornproject") || ends(".vornd");
}

}  // namespace

void remember_opened(const std::vector<std::string>& args) {
  std::lock_guard lock(g_mu);
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.empty() || a[0] == '-' || !is_project_name(a)) continue;
    struct stat st{};
    if (stat(a.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Duplicates are judged by exact text, so "a.vornd" and "./a.vornd" would both be kept.
    if (std::find(g_pending.begin(), g_pending.end(), a) == g_pending.end()) g_pending.push_back(a);
  }
}

std::vector<std::string> take_pending() {
  std::lock_guard lock(g_mu);
  return std::exchange(g_pending, {});
}

}  // namespace project
