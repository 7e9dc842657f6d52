#include "src/projects/doclock.h"

#include <condition_variable>
#include <map>
#include <mutex>

namespace doclock {
namespace {

struct Slot {
  bool taken = false;
  int waiting = 0;
};

// Entries live only while a save holds or waits for them.
std::mutex g_mu;
std::condition_variable g_freed;
std::map<std::string, Slot> g_slots;

// The same file under another spelling (a link, "..", a relative path) takes the same lock.
std::string key_of(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(path, ec);
  if (ec) p = std::filesystem::absolute(path, ec).lexically_normal();
  return p.string();
}

}  // namespace

Held::Held(const std::filesystem::path& path) : key_(key_of(path)) {
  std::unique_lock lock(g_mu);
  Slot& slot = g_slots[key_];
  ++slot.waiting;
  g_freed.wait(lock, [&] { return !slot.taken; });
  --slot.waiting;
  slot.taken = true;
}

Held::~Held() {
  std::lock_guard lock(g_mu);
  auto it = g_slots.find(key_);
  it->second.taken = false;
  if (it->second.waiting == 0) g_slots.erase(it);
  g_freed.notify_all();
}

}  // namespace doclock
