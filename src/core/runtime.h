#pragma once
// The async run time: a worker pool for short tasks, a growing pool for blocking work,
// timers and cancellation tokens. Process-wide; started once by start-up.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace rt {

using Task = std::function<void()>;

// Starts the pools; later calls do nothing. Tasks spawned before start() start it.
void start();
// Stops accepting work and joins the pools' threads (tests; the app just exits).
void stop();

// Runs a task that never blocks for long on a worker thread.
void spawn(Task task);
// Runs a task that may block (files, child processes, network) on the blocking pool.
void spawn_blocking(Task task);
// Runs a task on a worker thread after the delay.
void after(std::chrono::milliseconds delay, Task task);

// A cancellation token shared between a job and whoever may stop it. Cancelling is final.
class CancelToken {
 public:
  CancelToken();

  void cancel() const;
  bool cancelled() const;
  // Calls fn once on cancellation (at once when already cancelled); answers an id for forget().
  std::uint64_t on_cancel(Task fn) const;
  void forget(std::uint64_t id) const;
  // Blocks up to the timeout; true when cancelled.
  bool wait_for(std::chrono::milliseconds timeout) const;

  bool same(const CancelToken& other) const { return state_ == other.state_; }

 private:
  struct State {
    std::atomic<bool> cancelled{false};
    std::mutex mu;
    std::condition_variable cv;
    std::uint64_t next_id = 1;
    std::vector<std::pair<std::uint64_t, Task>> callbacks;
  };
  std::shared_ptr<State> state_;
};

// Numbers for benchmarks and tests.
std::size_t worker_count();
std::size_t blocking_threads();

}  // namespace rt
