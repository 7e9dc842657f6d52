#pragma once
// The keyed cancellation registry. The C library owns the name `abort`, so the module's
// functions live in the namespace `aborts`.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "src/core/runtime.h"
#include "src/shell/ipc.h"

class Aborts {
 public:
  // Draws a sequence number and a fresh token; an older run under the key is cancelled.
  std::pair<std::uint64_t, rt::CancelToken> start_id(const std::string& key);
  void done(const std::string& key);
  // Removes the entry only while it still belongs to the run with this sequence number.
  void done_own(const std::string& key, std::uint64_t seq);
  bool cancel(const std::string& key);
  bool cancelled(const std::string& key);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::pair<std::uint64_t, rt::CancelToken>> map_;
};

namespace aborts {

inline constexpr std::string_view CANCELLED = "Запрос отменён";

// The process-wide sequence counter, starting at 1.
inline std::atomic<std::uint64_t> SEQUENCE{1};

// The page command: true when a job runs under the key and was told to stop.
bool abort_job(Aborts& aborts, std::string key);

using Done = std::function<void(shell::Reply)>;
// The work gets the run's token and a completion it must call once.
using Work = std::function<void(rt::CancelToken, Done)>;

// Runs the work under the key: whichever comes first, the work's result or the cancellation
// ("Запрос отменён"), goes to done, exactly once; the key's entry is then released. An empty
// key runs the work without registering it.
void cancellable(Aborts& aborts, const std::string& key, Work work, Done done);

}  // namespace aborts
