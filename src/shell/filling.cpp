#include "src/shell/filling.h"

namespace shell {

void Filling::reached(std::size_t n) {
  in_.store(n, std::memory_order_release);
  // The taker sets its mark under the lock before it looks again, so it cannot miss this.
  std::lock_guard lock(mu_);
  if (waiting_) more_.notify_all();
}

void Filling::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  more_.notify_all();
}

std::optional<std::size_t> Filling::waiting_beyond() {
  std::lock_guard lock(mu_);
  return waiting_;
}

std::optional<std::size_t> Filling::beyond(std::size_t have) {
  if (std::size_t in = in_.load(std::memory_order_acquire); in > have) return in;
  std::unique_lock lock(mu_);
  waiting_ = have;
  more_.wait(lock, [&] { return stopped_ || in_.load(std::memory_order_acquire) > have; });
  waiting_.reset();
  if (std::size_t in = in_.load(std::memory_order_acquire); in > have) return in;
  return std::nullopt;
}

}  // namespace shell
