#pragma once
// The inbox cache, cache.json: what the server last said about the account, links and threads,
// the `since` of the next inbox request, the user's extension asks and seen marks.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "src/review/store.h"

namespace fb {

struct Cache {
  json me;                              // the account record last received, or null
  json links;                           // the last answer of the links request, or null
  std::map<std::string, json> threads;  // thread id in decimal → the thread as the server sent it
  std::int64_t since = 0;
  std::int64_t saved_at = 0;
  std::map<std::string, json> asks;          // link id in decimal → the latest extension ask
  std::map<std::string, std::int64_t> seen;  // thread id → the largest seen mark not yet caught up

  // Merges one inbox answer: each thread object with a 64-bit "thread_id" replaces its cached
  // copy, an answer that expired after it had been sent is marked "missed", a thread with a seen
  // mark the server has not caught up with keeps its unread counters at 0; a positive
  // server_time moves `since` to 5 seconds before it.
  void merge_inbox(const std::vector<json>& threads, std::int64_t server_time);
  // Copies of the cached threads, in byte order of their keys.
  std::vector<json> inbox_threads() const;

  bool operator==(const Cache&) const = default;
};

namespace store {

Cache load_cache_in(const FbDirs& dirs);
// Writes the cache with `saved_at` the current time; the cache passed in is not changed.
std::expected<void, std::string> save_cache_in(const FbDirs& dirs, const Cache& cache);

// Sets "unread_versions" and "unread_answers" of a thread object to 0 where they hold a value;
// absent keys stay absent, nulls stay null.
void clear_unread(json& thread);

}  // namespace store
}  // namespace fb
