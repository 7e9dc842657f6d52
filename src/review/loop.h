#pragma once
// The review engine's loop: passes over the job queues, the inbox round when it is due, the
// waits between passes (10 s doubling to 180 s after failed passes) and the end of the thread
// once the exchange is not active and the journal holds no job.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "src/review/engine.h"
#include "src/review/records.h"

namespace fb {

// What one job step gave the pass: done, or a failure tried again later (transient) or kept
// until the user acts (lasting), with its code.
struct Outcome {
  enum class Kind { Done, Transient, Lasting };
  Kind kind = Kind::Done;
  std::string code;

  static Outcome done() { return {}; }
  static Outcome transient(std::string code) { return {Kind::Transient, std::move(code)}; }
  static Outcome lasting(std::string code) { return {Kind::Lasting, std::move(code)}; }
  bool operator==(const Outcome&) const = default;
};

// The counters of one run over the queues.
struct PassSummary {
  std::uint64_t done = 0;
  std::uint64_t failed = 0;      // worth trying again soon
  std::uint64_t refused = 0;     // failed for good, or nothing to do
  std::uint64_t reuploaded = 0;  // finished upload jobs that re-sent an expired version
  bool stop = false;             // a network failure ended the run early

  bool operator==(const PassSummary&) const = default;
};

// The job functions a pass runs. An empty one is a kind of job this program does not run yet:
// its jobs stay queued.
struct PassJobs {
  // The context of a pass; empty: fb::ctx_of.
  std::function<std::expected<FbCtx, FbError>(EngineEnv&)> context;
  std::function<std::expected<json, FbError>(const FbCtx&, const std::string& id)> message;
  std::function<Outcome(const FbCtx&, const std::string& id)> upload;
  std::function<Outcome(const FbCtx&, DlKind, std::int64_t id)> download;
  // The inbox round: the poll's {server_time, threads} or its error, then after a good poll the
  // expiry copy, the event "inbox", the links refresh and a second run over the queues.
  std::function<std::expected<json, FbError>(const FbCtx&)> poll;
  std::function<void(const FbCtx&)> expiry;
  std::function<void(const FbCtx&)> links;

  // The program's own job functions.
  static const PassJobs& program();
};

// The loop's monotonic clock and its wait. The program's runs on net::wait_now and waits for
// net::scaled_wait of the delay, so the test network's time_scale shortens both alike.
struct LoopClock {
  std::function<std::chrono::nanoseconds()> now;
  // True when the wake-up came before the delay was over (its permit taken).
  std::function<bool(Wake&, std::chrono::nanoseconds delay)> wait;

  static const LoopClock& program();
};

inline constexpr std::chrono::seconds FIRST_DELAY{10};
inline constexpr std::chrono::seconds LONGEST_DELAY{180};
inline constexpr std::chrono::seconds INBOX_EVERY{60};

// The wait after the n-th failed pass in a row (n ≥ 1): 10 s, doubled each time, at most 180 s.
std::chrono::seconds failure_delay(std::uint32_t fails);

// The engine thread's body, started by fb::spawn: passes until the exchange is not active and
// the journal holds no job, then `running` cleared. A wake-up that came while it was ending,
// with work waiting, makes it take `running` back and go on.
void run_loop(EngineEnv& env, const LoopClock& clock = LoopClock::program(),
              const PassJobs& jobs = PassJobs::program());

// Whether the journal holds any upload, download or message job.
bool journal_has_work(const std::filesystem::path& engine_dir);

namespace engine {

// One run over the queues: message jobs, then upload jobs, then download jobs, each once in
// journal order; a network failure ends the run.
PassSummary run_queues(const FbCtx& ctx, const PassJobs& jobs = PassJobs::program());

}  // namespace engine
}  // namespace fb
