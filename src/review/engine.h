#pragma once
// The review exchange's engine: the one lock that every read-change-write of an engine file
// holds from its load to its save.

#include <mutex>

namespace fb::engine {

// Takes the process-wide engine lock; the guard releases it. Not taken twice on one thread:
// the store's own operations that take it (mark_no_space) are called without it.
[[nodiscard]] std::unique_lock<std::mutex> lock();

}  // namespace fb::engine
