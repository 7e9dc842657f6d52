#pragma once
// A buffer filled by one thread while another takes its bytes.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>

namespace shell {

// How far one thread has filled a buffer front to back for another that takes the bytes as they
// come: the filler says how many are in place, then that no more will come; the taker waits only
// when it has taken all there is.
class Filling {
 public:
  // The filler: the first n bytes are in place.
  void reached(std::size_t n);
  // The filler: no more will come.
  void stop();
  // The taker: how many bytes are in place once more than `have` are; nothing once no more will
  // come.
  std::optional<std::size_t> beyond(std::size_t have);
  // The bytes in place now.
  std::size_t in() const { return in_.load(std::memory_order_acquire); }
  // The count the taker waits to get beyond, while it waits: a filler that fills on demand goes
  // on when it is asked.
  std::optional<std::size_t> waiting_beyond();

 private:
  std::mutex mu_;
  std::condition_variable more_;
  std::atomic<std::size_t> in_{0};
  bool stopped_ = false;
  std::optional<std::size_t> waiting_;
};

}  // namespace shell
