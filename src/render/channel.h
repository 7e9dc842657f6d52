#pragma once
// The export's threads talk through these: a bounded blocking channel that holds the sender
// back while it is full, and a named thread whose body's result is handed to whoever joins it.

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace gpuexport {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct ChannelCore {
  explicit ChannelCore(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  const std::size_t capacity;
  std::mutex mu;
  std::condition_variable changed;
  std::deque<T> items;
  // A value the receiver took with recv_held and still holds: it keeps its place in the bound.
  bool in_hand = false;
  bool full() const { return items.size() + (in_hand ? 1 : 0) >= capacity; }
  std::size_t senders = 0;
  bool receiver = true;
  // Told each time a send finds the channel full and starts to wait (tests watch for it).
  std::function<void()> on_full_wait;
};

}  // namespace detail

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);

// The sending end. Copies share the channel; the receiver sees the end once every copy is gone.
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : core_(o.core_) { attach(); }
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Sender() { detach(); }

  explicit operator bool() const { return static_cast<bool>(core_); }

  // Moves the value in, waiting while the channel is full. When the receiver is gone (before or
  // during the wait) the value comes back as the error.
  std::expected<void, T> send(T value) {
    if (!core_) return std::unexpected(std::move(value));
    std::unique_lock lock(core_->mu);
    if (core_->receiver && core_->full() && core_->on_full_wait) core_->on_full_wait();
    core_->changed.wait(lock, [&] { return !core_->receiver || !core_->full(); });
    return push(lock, std::move(value));
  }
  // Moves the value in only when there is room now; otherwise it comes back.
  std::expected<void, T> try_send(T value) {
    if (!core_) return std::unexpected(std::move(value));
    std::unique_lock lock(core_->mu);
    if (core_->full()) return std::unexpected(std::move(value));
    return push(lock, std::move(value));
  }

  // Calls `f` (under the channel's lock, so it must not touch the channel) whenever a send starts
  // waiting on a full channel.
  void watch_full_waits(std::function<void()> f) {
    if (!core_) return;
    std::lock_guard lock(core_->mu);
    core_->on_full_wait = std::move(f);
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
    attach();
  }
  std::expected<void, T> push(std::unique_lock<std::mutex>& lock, T value) {
    if (!core_->receiver) return std::unexpected(std::move(value));
    core_->items.push_back(std::move(value));
    lock.unlock();
    core_->changed.notify_all();
    return {};
  }
  void attach() {
    if (!core_) return;
    std::lock_guard lock(core_->mu);
    ++core_->senders;
  }
  void detach() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mu);
      --core_->senders;
    }
    core_->changed.notify_all();
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// The receiving end, one per channel. Dropping it ends the channel: waiting senders fail and
// what was queued is freed.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&& o) noexcept : core_(std::move(o.core_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next value, waiting for one; nothing once every sender is gone and the queue is empty.
  std::optional<T> recv() { return take(false); }
  // The same, but the value keeps its place in the bound until the next receive: what the
  // channel holds and what its receiver works on stay within the capacity together.
  std::optional<T> recv_held() { return take(true); }
  // As recv, waiting at most `limit`: nothing when none came in time (`ended` false) or once
  // every sender is gone and the queue is empty (`ended` true). Lets a receiver look at a flag
  // of its own while no value comes.
  std::optional<T> recv_for(std::chrono::nanoseconds limit, bool& ended) {
    ended = false;
    if (!core_) {
      ended = true;
      return std::nullopt;
    }
    std::unique_lock lock(core_->mu);
    core_->in_hand = false;
    core_->changed.notify_all();
    if (!core_->changed.wait_for(
            lock, limit, [&] { return !core_->items.empty() || core_->senders == 0; }))
      return std::nullopt;
    if (core_->items.empty()) {
      ended = true;
      return std::nullopt;
    }
    std::optional<T> v(std::in_place, std::move(core_->items.front()));
    core_->items.pop_front();
    lock.unlock();
    core_->changed.notify_all();
    return v;
  }
  // A value queued now, without waiting.
  std::optional<T> try_recv() {
    if (!core_) return std::nullopt;
    std::unique_lock lock(core_->mu);
    if (core_->items.empty()) return std::nullopt;
    T v = std::move(core_->items.front());
    core_->items.pop_front();
    lock.unlock();
    core_->changed.notify_all();
    return v;
  }

  // Drops the receiving end; the queued values are freed here.
  void close() {
    if (!core_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(core_->mu);
      core_->receiver = false;
      dropped.swap(core_->items);
    }
    core_->changed.notify_all();
    core_.reset();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

  std::optional<T> take(bool hold) {
    if (!core_) return std::nullopt;
    std::unique_lock lock(core_->mu);
    core_->in_hand = false;
    core_->changed.notify_all();
    core_->changed.wait(lock, [&] { return !core_->items.empty() || core_->senders == 0; });
    if (core_->items.empty()) return std::nullopt;
    T v = std::move(core_->items.front());
    core_->items.pop_front();
    core_->in_hand = hold;
    lock.unlock();
    core_->changed.notify_all();
    return v;
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// A channel that holds at most `capacity` values (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

// A thread with a name the system shows (at most 15 bytes; longer names are cut) whose body's
// result goes to join(). A body that throws has ended abnormally: join() then gives nothing.
// Dropped unjoined, the thread is let go to end on its own.
template <class R>
class NamedThread {
 public:
  NamedThread() = default;
  NamedThread(NamedThread&&) noexcept = default;
  NamedThread& operator=(NamedThread&& o) noexcept {
    if (this != &o) {
      let_go();
      thread_ = std::move(o.thread_);
      result_ = std::move(o.result_);
    }
    return *this;
  }
  ~NamedThread() { let_go(); }

  // The error text when no thread can be had.
  static std::expected<NamedThread, std::string> start(std::string name,
                                                       std::move_only_function<R()> body) {
    NamedThread t;
    std::promise<std::optional<R>> promise;
    t.result_ = promise.get_future();
    try {
      t.thread_ = std::thread(
          [name = std::move(name), body = std::move(body), promise = std::move(promise)]() mutable {
            if (!name.empty()) {
              if (name.size() > 15) name.resize(15);
              ::pthread_setname_np(::pthread_self(), name.c_str());
            }
            std::optional<R> result;
            try {
              result.emplace(body());
            } catch (...) {
            }
            promise.set_value(std::move(result));
          });
    } catch (const std::system_error& e) {
      return std::unexpected(std::string(e.what()));
    }
    return t;
  }

  bool joinable() const { return thread_.joinable(); }

  // Waits for the thread: its body's result, nothing when it ended abnormally or was joined
  // already.
  std::optional<R> join() {
    if (!thread_.joinable()) return std::nullopt;
    thread_.join();
    return result_.get();
  }

 private:
  void let_go() {
    if (thread_.joinable()) thread_.detach();
  }

  std::thread thread_;
  std::future<std::optional<R>> result_;
};

}  // namespace gpuexport
