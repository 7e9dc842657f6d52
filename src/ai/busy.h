#pragma once
// Items being installed: one install per model or tool at a time, and no removal under one.

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace ai {

class BusySet {
 public:
  // Held while it lives; released when dropped.
  class Hold {
   public:
    Hold(BusySet* set, std::string key) : set_(set), key_(std::move(key)) {}
    Hold(Hold&& o) noexcept : set_(std::exchange(o.set_, nullptr)), key_(std::move(o.key_)) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (set_) set_->release(key_);
    }

   private:
    BusySet* set_;
    std::string key_;
  };

  // None while someone else holds the key.
  std::optional<Hold> take(std::string_view key) {
    std::lock_guard lock(mu_);
    if (!keys_.emplace(key).second) return std::nullopt;
    return std::optional<Hold>(std::in_place, this, std::string(key));
  }

 private:
  void release(const std::string& key) {
    std::lock_guard lock(mu_);
    keys_.erase(key);
  }
  std::mutex mu_;
  std::set<std::string, std::less<>> keys_;
};

inline BusySet& busy_models() {
  static BusySet set;
  return set;
}
inline BusySet& busy_tools() {
  static BusySet set;
  return set;
}

}  // namespace ai
