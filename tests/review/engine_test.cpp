// The review engine's loop on an injected clock: the waits after failed passes and their reset by
// a wake-up, a wake-up that comes while a pass works, the inbox deadline, the end when idle and
// the hand-over at the end; one run over the queues against every outcome a job can give.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "src/review/jobs.h"
#include "src/review/journal.h"
#include "src/review/loop.h"
#include "src/review/prefs.h"
#include "tests/support/test_app.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fb::FbError;
using fb::json;
using std::chrono::nanoseconds;

FbError error_of(std::uint16_t http, std::string code) {
  FbError e;
  e.http = http;
  e.code = std::move(code);
  return e;
}

fb::MsgJob message(std::string id) {
  fb::MsgJob job;
  job.id = job.idem = std::move(id);
  job.thread_id = 7;
  job.text = "привет";
  return job;
}

// An engine environment in a temporary folder, a clock that moves only when the loop waits, and
// the events the loop sent.
class ReviewLoop : public testing::Test {
 protected:
  void SetUp() override {
    env.dir = tmp.path();
    env.pages = [this](std::string_view name, const json& payload) {
      ASSERT_EQ(name, "fb-event");
      events.push_back(payload);
    };
    env.running = true;
    clock.now = [this] { return t; };
    clock.wait = [this](fb::Wake& wake, nanoseconds delay) {
      waits.push_back(delay);
      if (wake.take()) return true;
      const bool woke = on_wait && on_wait(waits.size());
      if (!woke) t += delay;
      return woke;
    };
    jobs.context = [this](fb::EngineEnv&) -> std::expected<fb::FbCtx, FbError> {
      if (context_error) return std::unexpected(*context_error);
      auto sink = std::make_shared<const std::function<void(std::string_view, json)>>(
          [this](std::string_view kind, json payload) {
            fb::emit_event(env.pages, kind, std::move(payload));
          });
      return fb::FbCtx{dirs(), fb::Api{"sk-test"}, std::move(sink)};
    };
  }

  void TearDown() override { fb::set_end_hold_for_test({}); }

  fb::FbDirs dirs() const { return fb::FbDirs{tmp.path(), tmp.path() / "files"}; }

  void queue(const fb::Journal& journal) {
    ASSERT_TRUE(fb::store::save_journal_in(dirs(), journal));
  }

  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const json& e : events) out.push_back(e.at("type").get<std::string>());
    return out;
  }

  // A new run of a case while the exchange is active.
  void begin_active() {
    waits.clear();
    events.clear();
    env.active = true;
    env.running = true;
  }

  void run() {
    fb::run_loop(env, clock, jobs);
    EXPECT_FALSE(env.running.load());
  }

  testing_support::TempDir tmp;
  fb::EngineEnv env;
  fb::LoopClock clock;
  fb::PassJobs jobs;
  nanoseconds t{0};
  std::vector<nanoseconds> waits;
  std::function<bool(std::size_t wait_number)> on_wait;  // true: a wake-up ended that wait
  std::optional<FbError> context_error;
  std::vector<json> events;
};

// Failed passes wait 10 s doubling to 180 s; a wake-up starts the next pass at once and the next
// failure waits 10 s again. The loop ends once the exchange is not active.
TEST_F(ReviewLoop, FailedPassesWaitLongerUntilAWakeUp) {
  struct Case {
    const char* what;
    std::size_t wake_at;  // the wait a wake-up ends (0: none)
    std::size_t last;     // the wait after which the exchange is switched off
    std::vector<nanoseconds> want;
  } cases[] = {
      {"no wake-up", 0, 7, {10s, 20s, 40s, 80s, 160s, 180s, 180s}},
      {"a wake-up in the third wait", 3, 5, {10s, 20s, 40s, 10s, 20s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    begin_active();
    context_error = error_of(0, "fb:no_key");
    on_wait = [&](std::size_t n) {
      if (n == c.last) env.active = false;
      return n == c.wake_at;
    };
    run();
    EXPECT_EQ(waits, c.want);
    // Every pass told the page why it could not work, the last one too.
    ASSERT_EQ(events.size(), c.want.size() + 1);
    for (const json& e : events) {
      EXPECT_EQ(e.at("type"), "state");
      EXPECT_EQ(e.at("err").at("code"), "fb:no_key");
      EXPECT_TRUE(e.at("err").at("data").is_null());
    }
  }
}

// A wake-up given while a pass works is kept and ends the following wait at once.
TEST_F(ReviewLoop, AWakeUpDuringAPassEndsTheNextWait) {
  fb::Journal journal;
  journal.msgs.push_back(message("m1"));
  queue(journal);
  int sends = 0;
  jobs.message = [&](const fb::FbCtx& ctx, const std::string& id) -> std::expected<json, FbError> {
    if (++sends == 1) {
      fb::spawn(env);  // the engine runs: only a wake-up
      return std::unexpected(error_of(503, "server_error"));
    }
    fb::engine::drop_msg(ctx.dirs, id);
    return json{{"id", 1}};
  };
  on_wait = [](std::size_t) -> bool {
    ADD_FAILURE() << "the wait was not cut short";
    return false;
  };
  run();
  EXPECT_EQ(sends, 2);
  EXPECT_EQ(waits, std::vector<nanoseconds>{10s});
  EXPECT_EQ(t, 0ns);
}

// While active, a pass whose deadline has passed polls the inbox, tells the page and refreshes
// the links; a poll that fails tells the page and waits as its error demands.
TEST_F(ReviewLoop, InboxRoundsTellThePage) {
  struct Case {
    const char* what;
    std::optional<FbError> fails;
    nanoseconds wait;
  } cases[] = {
      {"a good poll", std::nullopt, 60s},
      {"a poll the server could not answer", error_of(503, "server_error"), 10s},
      {"a poll refused for good", error_of(404, "not_found"), 60s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    begin_active();
    std::size_t polls = 0, links = 0, expiry = 0;
    jobs.poll = [&](const fb::FbCtx&) -> std::expected<json, FbError> {
      ++polls;
      if (c.fails) return std::unexpected(*c.fails);
      return json{{"server_time", 1000}, {"threads", json::array()}};
    };
    jobs.links = [&](const fb::FbCtx&) { ++links; };
    jobs.expiry = [&](const fb::FbCtx&) { ++expiry; };
    on_wait = [&](std::size_t) {
      env.active = false;
      return false;
    };
    run();
    EXPECT_EQ(waits, std::vector<nanoseconds>{c.wait});
    EXPECT_EQ(polls, 1u);
    EXPECT_EQ(links, c.fails ? 0u : 1u);
    EXPECT_EQ(expiry, links);
    ASSERT_EQ(events.size(), 1u);
    if (c.fails) {
      EXPECT_EQ(events[0].at("type"), "state");
      EXPECT_EQ(events[0].at("err").at("code"), c.fails->code);
    } else {
      EXPECT_EQ(events[0],
                (json{{"server_time", 1000}, {"threads", json::array()}, {"type", "inbox"}}));
    }
  }
}

// A pass that ends half a second before the inbox is due waits a whole second, not half.
TEST_F(ReviewLoop, APassJustShortOfTheDeadlineWaitsASecond) {
  fb::Journal journal;
  journal.msgs.push_back(message("m1"));
  queue(journal);
  env.active = true;
  std::size_t polls = 0;
  jobs.poll = [&](const fb::FbCtx&) -> std::expected<json, FbError> {
    ++polls;
    return json{{"server_time", 1}, {"threads", json::array()}};
  };
  int sends = 0;
  jobs.message = [&](const fb::FbCtx& ctx, const std::string& id) -> std::expected<json, FbError> {
    switch (++sends) {
      case 1:
        return std::unexpected(error_of(503, "server_error"));
      case 2:  // the second run of the first pass: no connection, 10 s to the next pass
        return std::unexpected(error_of(0, "net:connect"));
      case 3:  // the next pass ends 59.5 s after the poll
        t += 49500ms;
        return std::unexpected(error_of(503, "server_error"));
      default:
        fb::engine::drop_msg(ctx.dirs, id);
        return json::object();
    }
  };
  on_wait = [&](std::size_t n) {
    if (n == 2) env.active = false;
    return false;
  };
  run();
  EXPECT_EQ(waits, (std::vector<nanoseconds>{10s, 1s}));
  EXPECT_EQ(polls, 1u);
  EXPECT_EQ(sends, 4);
}

// Idle: one pass with nothing queued and no poll, then the thread is gone.
TEST_F(ReviewLoop, EndsAfterOnePassWhenIdle) {
  std::size_t polls = 0;
  jobs.poll = [&](const fb::FbCtx&) -> std::expected<json, FbError> {
    ++polls;
    return json::object();
  };
  run();
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(polls, 0u);
  EXPECT_TRUE(events.empty());
}

// A message queued at the moment the loop decided to end, with only a wake-up left by its spawn,
// is still sent: the loop takes `running` back.
TEST_F(ReviewLoop, AMessageQueuedWhileTheLoopEndsIsSent) {
  std::string queued;
  int holds = 0;
  fb::set_end_hold_for_test([&] {
    if (++holds > 1) return;
    auto id = fb::engine::enqueue_message(env.dir, fb::MsgRequest{7, "поздно", {}, nullptr});
    ASSERT_TRUE(id);
    queued = *id;
    fb::spawn(env);
  });
  std::vector<std::string> sent;
  jobs.message = [&](const fb::FbCtx& ctx, const std::string& id) -> std::expected<json, FbError> {
    sent.push_back(id);
    fb::engine::drop_msg(ctx.dirs, id);
    return json{{"id", 5}};
  };
  run();
  EXPECT_EQ(holds, 2);
  EXPECT_EQ(sent, std::vector<std::string>{queued});
  EXPECT_TRUE(waits.empty());
}

// One run over the queues: what each message outcome counts and whether the run goes on to the
// uploads and downloads; stuck jobs are skipped; a switched-off exchange runs nothing.
TEST_F(ReviewLoop, OneRunCountsEveryOutcome) {
  struct Case {
    const char* what;
    std::optional<FbError> first;  // the first message's failure
    fb::Outcome upload;
    fb::PassSummary want;
    std::vector<std::string> ran;
  };
  // Every job that is not stuck, in the run's order.
  const std::vector<std::string> all{"m1", "m3", "u1", "version:11"};
  const Case cases[] = {
      {"all fine", std::nullopt, fb::Outcome::done(), {4, 0, 0, 1, false}, all},
      {"no connection",
       error_of(0, "net:connect"),
       fb::Outcome::done(),
       {0, 1, 0, 0, true},
       {"m1"}},
      {"a server fault",
       error_of(503, "server_error"),
       fb::Outcome::done(),
       {3, 1, 0, 1, false},
       all},
      {"a rate limit",
       error_of(429, "rate_limited"),
       fb::Outcome::done(),
       {3, 1, 0, 1, false},
       all},
      {"a refusal", error_of(409, "thread_closed"), fb::Outcome::done(), {3, 0, 1, 1, false}, all},
      {"the job vanished", error_of(0, "not_found"), fb::Outcome::done(), {3, 0, 1, 1, false}, all},
      {"an upload without a connection",
       std::nullopt,
       fb::Outcome::transient("net:timeout"),
       {2, 1, 0, 0, true},
       {"m1", "m3", "u1"}},
      {"an upload short of disk",
       std::nullopt,
       fb::Outcome::transient("disk:low"),
       {3, 1, 0, 0, false},
       all},
      {"an upload refused",
       std::nullopt,
       fb::Outcome::lasting("kind_mismatch"),
       {3, 0, 1, 0, false},
       all},
  };
  fb::Journal journal;
  journal.msgs = {message("m1"), message("m2"), message("m3")};
  journal.msgs[1].stuck = true;
  fb::UpJob up;
  up.id = up.idem = "u1";
  up.kind = "version";
  up.reupload = true;
  fb::UpJob stuck = up;
  stuck.id = stuck.idem = "u2";
  stuck.stuck = true;
  journal.ups = {up, stuck};
  fb::DlJob dl;
  dl.kind = fb::DlKind::Version;
  dl.id = 11;
  journal.dls = {dl};
  queue(journal);
  auto ctx = jobs.context(env);
  ASSERT_TRUE(ctx);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> ran;
    jobs.message = [&](const fb::FbCtx&, const std::string& id) -> std::expected<json, FbError> {
      ran.push_back(id);
      if (id == "m1" && c.first) return std::unexpected(*c.first);
      return json::object();
    };
    jobs.upload = [&](const fb::FbCtx&, const std::string& id) {
      ran.push_back(id);
      return c.upload;
    };
    jobs.download = [&](const fb::FbCtx&, fb::DlKind kind, std::int64_t id) {
      ran.push_back(std::string(fb::kind_text(kind)) + ":" + std::to_string(id));
      return fb::Outcome::done();
    };
    EXPECT_EQ(fb::engine::run_queues(*ctx, jobs), c.want);
    EXPECT_EQ(ran, c.ran);
  }
  fb::Prefs off;
  off.off_at = 1;
  ASSERT_TRUE(fb::store::save_prefs_in(dirs(), off));
  EXPECT_EQ(fb::engine::run_queues(*ctx, jobs), fb::PassSummary{});
}

TEST(ReviewLoopDelay, DoublesFromTenSecondsUpToThreeMinutes) {
  const std::vector<std::pair<std::uint32_t, std::chrono::seconds>> cases = {
      {1, 10s}, {2, 20s}, {3, 40s}, {4, 80s}, {5, 160s}, {6, 180s}, {9, 180s}, {UINT32_MAX, 180s}};
  for (const auto& [fails, want] : cases) EXPECT_EQ(fb::failure_delay(fails), want) << fails;
}

// One permit: signals before a wait add up to one, which ends the next wait at once.
TEST(ReviewWake, KeepsOnePermit) {
  fb::Wake wake;
  EXPECT_FALSE(wake.wait_for(0ns));
  wake.signal();
  wake.signal();
  EXPECT_TRUE(wake.wait_for(std::chrono::hours(1)));
  EXPECT_FALSE(wake.take());
  wake.signal();
  EXPECT_TRUE(wake.take());
  EXPECT_FALSE(wake.wait_for(0ns));
}

// Two spawns at the same moment with no engine running start one engine thread; the other only
// leaves a wake-up, which the ending engine takes and, finding nothing queued, ends all the same.
// Without an account key the engine's one pass fails and, not active, it ends.
TEST(ReviewSpawn, TwoAtOnceStartOneEngine) {
  testing_support::TempDir tmp;
  testing_support::ScopedEnv vars("XDG_CONFIG_HOME", (tmp.path() / "config").string());
  vars.set("HOME", (tmp.path() / "home").string());
  // The thread is detached: what it may still touch after it cleared `running` is never freed.
  auto* env = new fb::EngineEnv;
  static std::atomic<int> states{0};
  env->dir = tmp.path() / "feedback";
  env->pages = [](std::string_view, const json& payload) {
    if (payload.at("type") == "state") ++states;
  };
  static std::atomic<int> ends{0};
  // The engine waits at its end until both spawns are over, so they meet a running engine.
  static std::atomic<bool> spawned{false};
  states = 0;
  ends = 0;
  spawned = false;
  fb::set_end_hold_for_test([] {
    while (!spawned) std::this_thread::yield();
    ++ends;
  });
  std::atomic<bool> go{false};
  std::thread first([&] {
    while (!go) {
    }
    fb::spawn(*env);
  });
  std::thread second([&] {
    while (!go) {
    }
    fb::spawn(*env);
  });
  go = true;
  first.join();
  second.join();
  spawned = true;
  while (ends.load() == 0 || env->running.load()) std::this_thread::yield();
  // A second engine would have ended and told the page too.
  EXPECT_EQ(ends.load(), 1);
  EXPECT_EQ(states.load(), 1);
  fb::set_end_hold_for_test({});
}

// The sink names the kind in "type", replacing one the payload brought; a send that throws is
// dropped.
TEST(ReviewEvents, TheKindIsTheType) {
  std::vector<std::pair<std::string, json>> sent;
  const fb::PageSend pages = [&](std::string_view name, const json& payload) {
    sent.emplace_back(std::string(name), payload);
  };
  fb::emit_event(pages, "msg-sent", json{{"type", "old"}, {"job", "j"}});
  fb::emit_event(pages, "off", json::array());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, "fb-event");
  EXPECT_EQ(sent[0].second, (json{{"type", "msg-sent"}, {"job", "j"}}));
  EXPECT_EQ(sent[1].second, json::array());
  fb::emit_event([](std::string_view, const json&) { throw std::runtime_error("gone"); }, "off",
                 json::object());
}

}  // namespace
