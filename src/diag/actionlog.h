#pragma once
// The action log: the program's one event log, a bounded ring of short machine-readable events
// kept in action_log.json in the application data folder.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/args.h"
#include "src/shell/json.h"

namespace lib {
class App;
}

namespace actionlog {

using json = jsonx::json;

struct Entry {
  std::int64_t t = 0;
  std::string area;
  std::string kind;
  std::string name;
  std::optional<std::string> detail;
  std::optional<bool> ok;

  bool operator==(const Entry&) const = default;
};

inline constexpr std::size_t MAX_ENTRIES = 200;
inline constexpr std::int64_t MERGE_WINDOW_MS = 10'000;

// Records one event stamped with the wall clock; false when it is invalid (dropped silently).
bool note(std::string_view area, std::string_view kind, std::string_view name,
          std::optional<std::string> detail = std::nullopt, std::optional<bool> ok = std::nullopt);
bool push(Entry entry);
// The crash hook's form: gives up (false) when the ring lock is held, never waits for it.
bool try_note(std::string_view area, std::string_view kind, std::string_view name,
              std::optional<std::string> detail = std::nullopt,
              std::optional<bool> ok = std::nullopt);
std::vector<Entry> snapshot();
// Writes the ring to action_log.json when it changed since the last write.
void flush();
// Loads the previous log, records the start and starts the flush thread. Once per process.
void init(lib::App& app, bool previous_crashed);

bool is_valid(const Entry& entry);
// The detail of a failure the system named: "errno=N" from its number, or from a text that
// carries "(os error N)" (as storage::os_error writes it); nothing when there is none. The log
// takes short key=value details only, so an error's free text would drop the whole entry.
std::optional<std::string> errno_detail(int err);
std::optional<std::string> errno_detail(std::string_view os_text);
// The detail without a trailing repeat counter (" x=N", or the whole "x=N").
std::string_view strip_counter(std::string_view detail);

// The compact JSON form: "detail" and "ok" only when present.
json to_json(const Entry& entry);
std::string to_text(const std::vector<Entry>& entries);
// Reads an entry from its JSON form; on failure `cause` names what is wrong.
std::optional<Entry> from_json(const json& value, std::string& cause);
// The entries of a log file, valid ones only; none when the file is missing or unusable.
std::vector<Entry> read_file(const std::filesystem::path& path);

// The ring without any lock: at most MAX_ENTRIES entries, oldest first, in slots reused in a
// circle so that the ring step never allocates.
class Ring {
 public:
  Ring() { slots_.reserve(MAX_ENTRIES); }
  // Merges with the newest entry or appends, dropping the oldest past the cap. True when `entry`
  // then holds the entry that was replaced or dropped, for the caller to free outside its lock.
  bool append(Entry& entry);
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Entry& operator[](std::size_t i) const { return slots_[(head_ + i) % MAX_ENTRIES]; }
  const Entry& front() const { return (*this)[0]; }
  const Entry& back() const { return (*this)[size_ - 1]; }
  std::vector<Entry> copy() const;
  // Empties the ring; answers its entries, oldest first.
  std::vector<Entry> take();

 private:
  Entry& newest() { return slots_[(head_ + size_ - 1) % MAX_ENTRIES]; }
  std::vector<Entry> slots_;
  std::size_t head_ = 0, size_ = 0;
};

// A log with its own ring, dirty flag and file; the process-wide log is one of these.
class Log {
 public:
  Log() = default;
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  bool push(Entry&& entry);
  // Without waiting for the ring lock; the file is written only when the flush lock is free.
  bool try_push(Entry&& entry);
  // Tests: runs fn while holding the ring lock.
  void with_ring_locked_for_test(const std::function<void()>& fn);
  std::vector<Entry> snapshot();
  void clear();
  void flush();
  // Start steps without threads: load `dir`/action_log.json, set the path, record the start,
  // write. An empty `dir` leaves the log in memory only.
  void start(const std::filesystem::path& dir, bool previous_crashed);
  // Set once; later calls keep the first path.
  void set_path(const std::filesystem::path& file);
  std::optional<std::filesystem::path> path() const;

 private:
  void mark_dirty();

  std::mutex mu_;        // the ring only, held for one ring step
  std::mutex flush_mu_;  // one flush at a time, so writes of the temporary file never interleave
  Ring ring_;
  std::atomic<bool> dirty_{false};
  std::atomic<const std::filesystem::path*> path_{nullptr};
};

Log& global();

// Page commands.
std::size_t actionlog_push(std::vector<Entry> entries);
json actionlog_snapshot();
std::nullptr_t actionlog_clear();

}  // namespace actionlog

namespace args {
template <>
struct Reader<actionlog::Entry> {
  static constexpr std::string_view expected = "struct Entry";
  static std::optional<actionlog::Entry> read(const json& v, std::string& cause) {
    return actionlog::from_json(v, cause);
  }
};
}  // namespace args
