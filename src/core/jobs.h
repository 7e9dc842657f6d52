#pragma once
// The job registry (results that outlive their call) and the waiting-jobs journal.

#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/shell/ipc.h"
#include "src/shell/json.h"

namespace jobs {

using json = jsonx::json;
using Clock = std::chrono::steady_clock;

struct Outcome {
  bool ok = true;
  json value;
};

struct Entry {
  std::optional<Outcome> result;
  std::string job;
  std::string kind;
  std::string page;
  Clock::time_point stamp;
  std::uint64_t run_id = 0;
  std::uint64_t started_ms = 0;
  bool expired = false;
};

struct JobInfo {
  std::string key;
  std::string job;
  std::string kind;
  bool done = false;
  std::string page;
  std::uint64_t started_ms = 0;
  bool expired = false;
};
json to_json(const JobInfo& info);

enum class State { NotFound, Running, Ok, Err };
struct Look {
  State state = State::NotFound;
  json value;
};

inline constexpr auto RUNNING_LIMIT = std::chrono::seconds(900);
inline constexpr auto FINISHED_LIMIT = std::chrono::seconds(1800);
inline constexpr std::size_t MAX_ENTRIES = 32;
inline constexpr const char* NOT_FOUND_TEXT = "прогон не найден: ответ уже забрали или он устарел";
inline constexpr const char* TIMEOUT_TEXT = "ответ не пришёл вовремя";
// A journal record this old is over: it ends as expired at start.
inline constexpr std::uint64_t WAITING_EXPIRY_MS = 7'200'000;

// {"code": 0, "message": text}
json err(std::string_view message);

}  // namespace jobs

class Jobs {
 public:
  std::uint64_t start_on(const std::string& key, const std::string& job, const std::string& kind,
                         const std::string& page);
  void finish_run(const std::string& key, std::uint64_t run_id, jobs::Outcome result);
  void put_expired(const std::string& key, const std::string& job, std::uint64_t started_ms);
  // A job sent again after a restart: running under page "restored", with its first start time.
  std::uint64_t start_restored(const std::string& key, const std::string& job,
                               std::uint64_t started_ms);
  std::vector<jobs::JobInfo> list();
  jobs::Look peek(const std::string& key);
  jobs::Look take(const std::string& key);
  void forget(const std::string& key);

  // Tests move time forward with their own clock.
  void set_clock(std::function<jobs::Clock::time_point()> now);
  // Claims still waiting for an answer; tests see from it that every claim has come in.
  std::size_t claims_waiting() const { return claims_.load(); }
  void claim_began() { ++claims_; }
  void claim_ended() { --claims_; }
  // The registry's clock, which also times out claims.
  jobs::Clock::time_point now() const { return now_ ? now_() : jobs::Clock::now(); }

 private:
  void prune_locked();

  std::mutex mu_;
  std::unordered_map<std::string, jobs::Entry> map_;
  std::function<jobs::Clock::time_point()> now_;
  std::atomic<std::size_t> claims_{0};
};

namespace jobs {

// ---- The waiting-jobs journal, gen_waiting.json in the application data folder ----

struct Waiting {
  std::string key;
  std::string job;
  std::string model;
  std::uint64_t started_ms = 0;
  json req;
};

enum class JournalState { Missing, Ok, Unreadable };
struct JournalRead {
  JournalState state = JournalState::Missing;
  std::vector<Waiting> records;
};

// A missing or unreadable journal reads as the empty list.
std::vector<Waiting> journal_read(const std::filesystem::path& path);
JournalRead journal_read_state(const std::filesystem::path& path);
std::string journal_text(const std::vector<Waiting>& list);
void journal_write(const std::filesystem::path& path, const std::vector<Waiting>& list);
void journal_put(const Waiting& record);
void journal_drop(const std::string& key);

// Sends a young record's request again; false when the record cannot be sent (it then leaves the
// journal).
using Resume = std::function<bool(const Waiting& record)>;
// Puts the journal's records back at start, `now_ms` being the wall clock: every record two hours
// old or older goes to the registry as expired, all of them first; then each younger one (a start
// time in the future counts as age 0), in journal order, to `resume`. The records stay until the
// page acknowledges them.
void restore(Jobs& jobs, const std::vector<Waiting>& records, std::uint64_t now_ms,
             const Resume& resume);

// Where the journal's failures are told besides stderr; start-up points it at the action log.
using ErrorNote = std::function<void(std::string_view what, std::string_view detail)>;
void set_error_note(ErrorNote note);

// The write-once slot of the journal's path; put and drop do nothing while it is empty.
void set_journal_path(const std::filesystem::path& path);
std::optional<std::filesystem::path> journal_path();
// Tests only: empties the slot.
void reset_journal_path_for_test();
// Tests only: the clock that stamps set-aside journals (empty puts the wall clock back).
void set_journal_clock_for_test(std::function<std::time_t()> now);

// Page commands.
void job_claim(shell::Responder reply, Jobs& jobs, std::string key);
json job_peek(Jobs& jobs, std::string key);
json job_pending(Jobs& jobs);
json job_ack(Jobs& jobs, std::string key);

}  // namespace jobs
