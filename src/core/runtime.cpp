#include "src/core/runtime.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <deque>
#include <system_error>
#include <thread>

namespace rt {
namespace {

// Blocking pool: grows with demand up to a cap; idle threads leave after a while.
class BlockingPool {
 public:
  void post(Task task) {
    std::unique_lock lock(mu_);
    queue_.push_back(std::move(task));
    // An idle thread already woken for an earlier task has not left the count yet: each queued
    // task needs an idle thread of its own, else a new one.
    if (queue_.size() > idle_ && threads_ < kMaxThreads) {
      ++threads_;
      std::thread([this] { loop(); }).detach();
    } else {
      cv_.notify_one();
    }
  }

  void stop() {
    std::unique_lock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    gone_.wait(lock, [this] { return threads_ == 0; });
    stopping_ = false;
  }

  std::size_t threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  static constexpr std::size_t kMaxThreads = 512;

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        if (stopping_) break;
        ++idle_;
        bool woke = cv_.wait_for(lock, std::chrono::seconds(10),
                                 [this] { return !queue_.empty() || stopping_; });
        --idle_;
        if (!woke) break;
        continue;
      }
      Task task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
    --threads_;
    gone_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable gone_;
  std::deque<Task> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// Worker pool: one queue; idle workers spin a little before they sleep, so a steady stream of
// short tasks is handed over without waking a thread for each one. Workers are started as tasks
// find none free, up to the pool's size: a start made all of them at once, which cost most of
// the program's start-up time and memory before any task came.
class WorkerPool {
 public:
  void start(unsigned n) {
    std::lock_guard lock(mu_);
    stopping_ = false;
    size_ = n;
  }

  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  void post(Task task) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(task));
      // Every queued task not yet taken needs a free worker; one more is started when there are
      // fewer (a worker just started counts as free).
      if (!stopping_ && threads_.size() < size_ &&
          free_.load(std::memory_order_seq_cst) <= pending_.load(std::memory_order_seq_cst)) {
        try {
          free_.fetch_add(1, std::memory_order_seq_cst);
          threads_.emplace_back([this] { loop(); });
        } catch (const std::system_error&) {
          // The workers there are take the task.
          free_.fetch_sub(1, std::memory_order_seq_cst);
        }
      }
    }
    // Sequentially consistent with the sleeper's count and look (claim): either this sees the
    // worker counted as a sleeper, or the worker's last look sees the ticket.
    pending_.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0 &&
        spinners_.load(std::memory_order_seq_cst) == 0) {
      { std::lock_guard lock(mu_); }  // a worker between its last look and its wait sees the task
      cv_.notify_one();
    }
  }

  std::size_t size() {
    std::lock_guard lock(mu_);
    return threads_.size();
  }

 private:
  static constexpr int kSpins = 20000;

  // Takes one queued task's ticket; the queue itself is touched only by the ticket's holder.
  bool try_claim() {
    long p = pending_.load(std::memory_order_seq_cst);
    while (p > 0)
      if (pending_.compare_exchange_weak(p, p - 1, std::memory_order_seq_cst)) return true;
    return false;
  }

  // Waits for a ticket: spins a while, then sleeps. False when the pool stops.
  bool claim() {
    if (try_claim()) return true;
    spinners_.fetch_add(1, std::memory_order_acq_rel);
    for (int i = 0; i < kSpins; ++i) {
      if (pending_.load(std::memory_order_relaxed) > 0 && try_claim()) {
        spinners_.fetch_sub(1, std::memory_order_acq_rel);
        return true;
      }
      __builtin_ia32_pause();
    }
    spinners_.fetch_sub(1, std::memory_order_seq_cst);
    std::unique_lock lock(mu_);
    for (;;) {
      // Counted as a sleeper before the last look: a post between the look and the wait then
      // notifies, where it could see no sleeper and leave its task queued with every worker asleep.
      sleepers_.fetch_add(1, std::memory_order_seq_cst);
      const bool got = try_claim();
      if (got || stopping_) {
        sleepers_.fetch_sub(1, std::memory_order_seq_cst);
        return got;
      }
      cv_.wait(lock);
      sleepers_.fetch_sub(1, std::memory_order_seq_cst);
    }
  }

  void loop() {
    while (claim()) {
      free_.fetch_sub(1, std::memory_order_seq_cst);
      Task task;
      {
        std::lock_guard lock(mu_);
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
      task = nullptr;
      free_.fetch_add(1, std::memory_order_seq_cst);
    }
    free_.fetch_sub(1, std::memory_order_seq_cst);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  std::atomic<long> pending_{0};
  std::atomic<int> spinners_{0};
  std::atomic<int> sleepers_{0};
  std::atomic<long> free_{0};  // workers not running a task
  bool stopping_ = false;
  unsigned size_ = 0;
  std::vector<std::thread> threads_;
};

struct Runtime {
  WorkerPool pool;
  asio::io_context io;  // timers only
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::thread timer_thread;
  BlockingPool blocking;
  std::mutex mu;
  bool running = false;
};

Runtime& runtime() {
  static Runtime* r = new Runtime();  // never destroyed: detached tasks may outlive main()
  return *r;
}

}  // namespace

void start() {
  Runtime& r = runtime();
  std::lock_guard lock(r.mu);
  if (r.running) return;
  r.running = true;
  r.io.restart();
  r.guard = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
      r.io.get_executor());
  r.pool.start(std::max(2u, std::thread::hardware_concurrency()));
}

namespace {

// The timers' thread, started with the first timer.
void start_timers(Runtime& r) {
  std::lock_guard lock(r.mu);
  if (r.running && !r.timer_thread.joinable()) r.timer_thread = std::thread([&r] { r.io.run(); });
}

}  // namespace

void stop() {
  Runtime& r = runtime();
  {
    std::lock_guard lock(r.mu);
    if (!r.running) return;
    r.running = false;
    r.guard.reset();
    r.io.stop();
  }
  if (r.timer_thread.joinable()) r.timer_thread.join();
  r.pool.stop();
  r.blocking.stop();
}

void spawn(Task task) {
  start();
  runtime().pool.post(std::move(task));
}

void spawn_blocking(Task task) { runtime().blocking.post(std::move(task)); }

void after(std::chrono::milliseconds delay, Task task) {
  start();
  start_timers(runtime());
  auto timer = std::make_shared<asio::steady_timer>(runtime().io, delay);
  timer->async_wait([timer, task = std::move(task)](const std::error_code&) mutable {
    runtime().pool.post(std::move(task));
  });
}

std::size_t worker_count() { return runtime().pool.size(); }
std::size_t blocking_threads() { return runtime().blocking.threads(); }

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() const {
  std::vector<std::pair<std::uint64_t, Task>> callbacks;
  {
    std::lock_guard lock(state_->mu);
    if (state_->cancelled.exchange(true)) return;
    callbacks.swap(state_->callbacks);
  }
  state_->cv.notify_all();
  for (auto& [id, fn] : callbacks) fn();
}

bool CancelToken::cancelled() const { return state_->cancelled.load(); }

std::uint64_t CancelToken::on_cancel(Task fn) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled.load()) {
      std::uint64_t id = state_->next_id++;
      state_->callbacks.emplace_back(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void CancelToken::forget(std::uint64_t id) const {
  std::lock_guard lock(state_->mu);
  std::erase_if(state_->callbacks, [id](const auto& c) { return c.first == id; });
}

bool CancelToken::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [this] { return state_->cancelled.load(); });
}

}  // namespace rt
