/*
 * Runs the background loop that works through queued messages, uploads and downloads and, while
 * the exchange is active, polls the inbox at intervals. A pass runs the queues first and then,
 * when the inbox is due, polls it, refreshes the links and runs the queues again. Its result sets
 * the next wait: growing delays after failures, otherwise the time left to the next poll. The loop
 * ends once it is inactive with an empty journal, or inactive without a usable context. Jobs and
 * clock are passed in, so either can be replaced.
 */
#include "src/review/loop.h"

#include <algorithm>

#include "src/diag/actionlog.h"
#include "src/net/clock.h"
#include "src/net/testnet.h"
#include "src/review/download.h"
#include "src/review/inbox.h"
#include "src/review/jobs.h"
#include "src/review/journal.h"
#include "src/review/links.h"
#include "src/review/messages.h"
#include "src/review/prefs.h"
#include "src/review/upload.h"

namespace fb {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::chrono::seconds failure_delay(std::uint32_t fails) {
  // Failures 1, 2 and 4 give the factors 1, 2 and 8, and from the ninth on it stays at 256. The
  // limit of 8 keeps the shift small however long the failures go on, and 0 is treated like 1.
  const std::uint32_t doublings = std::min<std::uint32_t>(fails == 0 ? 0 : fails - 1, 8);
  return std::min(FIRST_DELAY * (1 << doublings), LONGEST_DELAY);
}

const PassJobs& PassJobs::program() {
  static const PassJobs jobs = [] {
    // `context` is not assigned here; run_pass falls back to ctx_of when it is empty.
    PassJobs j;
    j.message = &engine::send_message_job;
    j.poll = &engine::poll_inbox;
    j.expiry = [](const FbCtx& ctx) { engine::note_expired_from_cache(ctx.dirs); };
    j.links = [](const FbCtx& ctx) { (void)refresh_links(ctx); };
    j.upload = &engine::run_upload;
    j.download = [](const FbCtx& ctx, DlKind kind, std::int64_t id) {
      return engine::run_download(ctx, kind, id);
    };
    return j;
  }();
  return jobs;
}

const LoopClock& LoopClock::program() {
  static const LoopClock clock{
      [] { return net::wait_now(); },
      [](Wake& wake, std::chrono::nanoseconds delay) {
        // Rounded up, so a remainder of 0.3 ms waits 1 ms; rounding down would give a wait of zero
        // and wake the loop before its deadline.
        return wake.wait_for(net::scaled_wait(std::chrono::ceil<std::chrono::milliseconds>(delay)));
      }};
  return clock;
}

bool journal_has_work(const fs::path& engine_dir) {
  auto hold = engine::lock();
  const Journal journal =
      store::load_journal_in(FbDirs{engine_dir, store::default_files(engine_dir)});
  return !journal.ups.empty() || !journal.dls.empty() || !journal.msgs.empty();
}

namespace engine {
namespace {

// Counts one upload or download outcome; true when it ends the run.
bool tally(PassSummary& summary, const Outcome& outcome) {
  switch (outcome.kind) {
    case Outcome::Kind::Done:
      ++summary.done;
      return false;
    case Outcome::Kind::Lasting:
      ++summary.refused;
      return false;
    case Outcome::Kind::Transient:
      ++summary.failed;
      // Only a network code ends the run, as the jobs behind it would likely meet the same
      // failure. Other transient failures are counted and the next job is tried.
      summary.stop = outcome.code.starts_with("net:");
      return summary.stop;
  }
  return false;
}

}  // namespace

PassSummary run_queues(const FbCtx& ctx, const PassJobs& jobs) {
  PassSummary summary;
  if (store::load_prefs_in(ctx.dirs).off_at) return summary;
  // The ids are copied under the lock and the jobs run without it, so the journal stays usable
  // during transfers. A job queued after the copy waits for the next run.
  std::vector<std::string> ups, msgs;
  std::vector<std::pair<DlKind, std::int64_t>> dls;
  {
    auto hold = lock();
    const Journal journal = store::load_journal_in(ctx.dirs);
    // Uploads and messages marked stuck are passed over; downloads are taken without such a test.
    for (const UpJob& job : journal.ups)
      if (!job.stuck) ups.push_back(job.id);
    for (const DlJob& job : journal.dls) dls.emplace_back(job.kind, job.id);
    for (const MsgJob& job : journal.msgs)
      if (!job.stuck) msgs.push_back(job.id);
  }
  if (jobs.message) {
    for (const std::string& id : msgs) {
      auto sent = jobs.message(ctx, id);
      if (sent) {
        ++summary.done;
        continue;
      }
      const FbError& e = sent.error();
      // Messages return an error and not an Outcome, so the stop rule is applied by hand: a
      // network failure without an HTTP status ends the whole run, uploads and downloads included.
      if (e.http == 0 && e.code.starts_with("net:")) {
        ++summary.failed;
        summary.stop = true;
        return summary;
      }
      ++(api::transient(e) ? summary.failed : summary.refused);
    }
  }
  if (jobs.upload) {
    for (const std::string& id : ups) {
      // Read before the upload runs, because the job may be gone from the journal once it is done.
      const std::optional<UpJob> job = get_up(ctx.dirs, id);
      const bool reupload = job && job->reupload;
      const Outcome outcome = jobs.upload(ctx, id);
      if (tally(summary, outcome)) return summary;
      if (outcome.kind == Outcome::Kind::Done && reupload) ++summary.reuploaded;
    }
  }
  if (jobs.download)
    for (const auto& [kind, id] : dls)
      if (tally(summary, jobs.download(ctx, kind, id))) return summary;
  return summary;
}

}  // namespace engine

namespace {

// For a failed context: there is no ctx to send the event through, so it goes straight to the
// pages.
void send_state(const PageSend& pages, const FbError& e) {
  emit_event(pages, "state", json{{"err", api::write_error(e)}});
}

// The inbox round of a pass, once it is due: true when it failed in a way worth trying soon.
bool inbox_round(const FbCtx& ctx, const PassJobs& jobs) {
  auto polled = jobs.poll(ctx);
  if (!polled) {
    ctx.event("state", json{{"err", api::write_error(polled.error())}});
    return api::transient(polled.error());
  }
  if (jobs.expiry) jobs.expiry(ctx);
  ctx.event("inbox", std::move(*polled));
  // Its failure does not change the pass.
  if (jobs.links) jobs.links(ctx);
  // The second run lets jobs queued since the first one start in this pass.
  return engine::run_queues(ctx, jobs).stop;
}

// One pass: true when it failed in a way worth trying soon; `ended` when the context failed
// while the exchange was not active.
bool run_pass(EngineEnv& env, const LoopClock& clock, const PassJobs& jobs, bool active,
              std::chrono::nanoseconds& deadline, bool& ended) {
  auto ctx = jobs.context ? jobs.context(env) : ctx_of(env);
  // Without a context no job can run. While inactive this ends the loop even with jobs queued;
  // while active it is retried after growing delays.
  if (!ctx) {
    send_state(env.pages, ctx.error());
    ended = !active;
    return true;
  }
  const PassSummary first = engine::run_queues(*ctx, jobs);
  // A finished re-upload makes the inbox due now instead of at the next deadline.
  if (first.reuploaded > 0) deadline = clock.now();
  if (!active || first.stop || clock.now() < deadline) return first.stop;
  const bool transient = jobs.poll ? inbox_round(*ctx, jobs) : false;
  // Counted from the end of the round, so a long round does not make the next one due immediately.
  deadline = clock.now() + INBOX_EVERY;
  return transient;
}

}  // namespace

void run_loop(EngineEnv& env, const LoopClock& clock, const PassJobs& jobs) {
  for (;;) {
    engine::audit_registry(env.dir);
    // Due from the start, so the first active pass polls without waiting.
    std::chrono::nanoseconds deadline = clock.now();
    std::uint32_t fails = 0;
    for (;;) {
      const bool active = env.active.load();
      bool ended = false;
      const bool transient = run_pass(env, clock, jobs, active, deadline, ended);
      if (ended) break;
      // Read afresh, since the exchange may have been switched on or off during the pass.
      if (!env.active.load() && !journal_has_work(env.dir)) break;
      std::chrono::nanoseconds delay = FIRST_DELAY;
      if (transient) {
        // Stops at the maximum, as wrapping to 0 would bring back the shortest delay.
        fails = fails == UINT32_MAX ? fails : fails + 1;
        delay = failure_delay(fails);
      } else {
        fails = 0;
        // Active, it sleeps until the next poll, but at least a second, since a deadline already
        // passed would give a negative wait. Inactive with jobs left, it keeps FIRST_DELAY.
        if (env.active.load())
          delay = std::max<std::chrono::nanoseconds>(deadline - clock.now(), 1s);
      }
      // A wake-up, unlike a wait that ran out, makes the inbox due and forgets earlier failures.
      if (clock.wait(env.wake, delay)) {
        deadline = clock.now();
        fails = 0;
      }
    }
    actionlog::note("review", "net", "fb.engine.end");
    end_hold();
    // Must be cleared before the wake-up is tested: a spawn after this line sees it clear and can
    // start a loop itself. In the reverse order, a wake-up left between the two steps would be
    // missed.
    env.running.store(false);
    // A spawn in the moment just before found `running` still set and only left a wake-up; the
    // work its caller queued must not wait for some later start.
    if (!env.wake.take()) return;
    if (!env.active.load() && !journal_has_work(env.dir)) return;
    bool idle = false;
    // If a spawn has set `running` again meanwhile, the exchange fails and the work is left to
    // that loop, so two never run together.
    if (!env.running.compare_exchange_strong(idle, true)) return;
    actionlog::note("review", "net", "fb.engine.start");
  }
}

}  // namespace fb
