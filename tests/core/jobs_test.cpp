/*
 * Covers the registry of background jobs and the journal file that lets unfinished ones survive a
 * restart. A job is started under a key and gets a run number; its result is stored by finish_run
 * and handed out once by take or the job_claim command. Claims wait for a running job, and entries
 * are pruned by age and number. The journal keeps waiting records on disk until they are
 * acknowledged, and restore feeds them back into a registry. Time comes from clocks the tests
 * install, so limits are checked to the millisecond without waiting for them.
 */
#include "src/core/jobs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "tests/support/test_app.h"

namespace {

using jobs::json;
using namespace std::chrono_literals;
using testing_support::put_file;
using testing_support::slurp;
using testing_support::TempDir;
using testing_support::TestApp;


// A registry on a clock the test moves.
struct ClockedJobs {
  Jobs jobs;
  jobs::Clock::time_point t = jobs::Clock::now();
  // The registry's clock captures `this`, so an object of this type must stay where it was made; a
  // copy would go on reading the first one's time.
  ClockedJobs() {
    jobs.set_clock([this] { return t; });
  }
};

TEST(Jobs, RunIdsCountStartsUnderOneKey) {
  Jobs j;
  EXPECT_EQ(j.start_on("k", "job", "chat", ""), 1u);
  // Starting again under a key replaces the run and counts up, which is how a late result of run 1
  // can be told from that of run 2.
  EXPECT_EQ(j.start_on("k", "job", "chat", ""), 2u);
  j.finish_run("k", 1, {true, 42});  // a replaced run's result is dropped
  EXPECT_EQ(j.peek("k").state, jobs::State::Running);
  j.finish_run("k", 2, {true, 42});
  EXPECT_EQ(j.peek("k").state, jobs::State::Ok);
  // The command's form of the same state: a good result is wrapped under "ok".
  EXPECT_EQ(jobs::job_peek(j, "k"), json({{"ok", 42}}));
  EXPECT_EQ(j.take("k").value, json(42));
  EXPECT_EQ(j.start_on("k", "job", "chat", ""), 1u);  // taken: counting starts again
  // Dropping the entry unfinished resets the count just as taking it does.
  j.forget("k");
  EXPECT_EQ(j.start_on("k", "job", "chat", ""), 1u);
}

TEST(Jobs, BlankKeysAreRefused) {
  Jobs j;
  // The ideographic space counts as blank too. Run number 0 means nothing was started, since real
  // runs begin at 1.
  EXPECT_EQ(j.start_on(" \t\u3000", "job", "chat", ""), 0u);
  EXPECT_EQ(j.start_on("", "job", "chat", ""), 0u);
  j.finish_run("", 0, {true, 1});
  EXPECT_TRUE(j.list().empty());
  EXPECT_EQ(j.start_on(" k ", "job", "chat", ""), 1u);
  // Blanks around a key are only looked at, not cut off: " k " stays a key of its own.
  EXPECT_EQ(j.list().at(0).key, " k ");
}

TEST(Jobs, PruningByAge) {
  ClockedJobs c;
  c.jobs.start_on("running", "j", "chat", "");
  c.jobs.start_on("finished", "j", "chat", "");
  c.jobs.finish_run("finished", 1, {true, 1});
  // The limits differ: a running job is kept 900 s from its start, a finished one 1800 s from its
  // result. Both are inclusive, so one more millisecond is what removes the entry.
  c.t += 900s;
  EXPECT_EQ(c.jobs.list().size(), 2u);  // exactly 900 s keeps it
  c.t += 1ms;
  auto l = c.jobs.list();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].key, "finished");
  // 900.001 s have passed already, so adding 899.999 s lands on exactly 1800 s.
  c.t += 900s - 1ms;
  EXPECT_EQ(c.jobs.list().size(), 1u);  // 1800 s after its result
  c.t += 1ms;
  EXPECT_TRUE(c.jobs.list().empty());
}

TEST(Jobs, PruningToTheCapDropsOldestFinishedAndNeverARunningJob) {
  ClockedJobs c;
  for (int i = 0; i < 40; ++i) {
    c.jobs.start_on("run" + std::to_string(i), "j", "chat", "");
    // One second apart gives each job its own age, and 40 s in all stays far from the 900 s limit,
    // so only the cap can act here.
    c.t += 1s;
  }
  EXPECT_EQ(c.jobs.list().size(), 40u);  // running results would be lost otherwise

  ClockedJobs d;
  for (int i = 0; i < 40; ++i) {
    std::string k = "done" + std::to_string(i);
    d.jobs.start_on(k, "j", "chat", "");
    d.jobs.finish_run(k, 1, {true, i});
    d.t += 1s;
  }
  d.jobs.start_on("live", "j", "chat", "");
  auto l = d.jobs.list();
  // 40 finished jobs and one running make 41; the cap of 32 removes the 9 oldest finished, done0
  // to done8.
  EXPECT_EQ(l.size(), 32u);
  std::set<std::string> keys;
  for (auto& i : l) keys.insert(i.key);
  EXPECT_TRUE(keys.count("live"));
  EXPECT_TRUE(keys.count("done39"));
  EXPECT_FALSE(keys.count("done8"));  // 9 oldest finished made room
  EXPECT_TRUE(keys.count("done9"));
}

TEST(Jobs, ExpiredEntriesAreListedAndRejectClaims) {
  TestApp app;
  Jobs& j = app.app().state<Jobs>();
  j.put_expired("g1", "page-job", 1234);
  json pending = app.call("job_pending").value;
  ASSERT_EQ(pending.size(), 1u);
  // Compared as dumped text, so the order of the fields is pinned as well.
  EXPECT_EQ(pending[0].dump(),
            R"({"key":"g1","job":"page-job","kind":"agg","done":true,"page":"restored","started_ms":1234,"expired":true})");
  auto r = app.call("job_claim", json{{"key", "g1"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value.dump(), R"({"code":410,"message":"gen:expired","retry_after_seconds":0})");
  // The first claim took the entry away, so the second finds nothing under the key.
  r = app.call("job_claim", json{{"key", "g1"}});
  EXPECT_EQ(r.value, jobs::err(jobs::NOT_FOUND_TEXT));
}

// A clock that answers the given times in turn (the last one from then on) and counts its reads,
// so a test can tell that a claim has looked at a running job.
struct ScriptedClock {
  // At least one time is needed, because the last one is found at size() - 1.
  explicit ScriptedClock(std::vector<jobs::Clock::duration> s) : steps(std::move(s)) {}
  std::vector<jobs::Clock::duration> steps;
  jobs::Clock::time_point base = jobs::Clock::now();
  std::mutex mu;
  std::condition_variable cv;
  std::size_t reads = 0;
  jobs::Clock::time_point operator()() {
    std::lock_guard lock(mu);
    // With steps of 0s and 900s the first read gives the base, the second the base plus 900 s, and
    // later reads stay there.
    auto t = base + steps[std::min(reads, steps.size() - 1)];
    ++reads;
    cv.notify_all();
    return t;
  }
  // Returns at once if the reads have already happened, so it does not matter which thread gets
  // here first.
  void wait_reads(std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return reads >= n; });
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return reads;
  }
};

TEST(Jobs, ClaimWaitsForTheResult) {
  TestApp app;
  Jobs& j = app.app().state<Jobs>();
  std::uint64_t run = j.start_on("k", "j", "gen", "p");
  ScriptedClock clock{{0s}};
  // Installed after the job was started, so that start does not use up a step. The clock holds a
  // mutex and cannot be copied, hence the lambda that refers to it.
  j.set_clock([&] { return clock(); });
  // Null is the answer for a job that is still running.
  EXPECT_EQ(app.call("job_peek", json{{"key", "k"}}).value, json(nullptr));
  // The claim below blocks this thread until there is a result, so the result has to come from
  // another one.
  std::thread finisher([&] {
    clock.wait_reads(2);  // the deadline, then a look that found the job running
    EXPECT_EQ(j.claims_waiting(), 1u);
    j.finish_run("k", run, {false, "boom"});
  });
  auto r = app.call("job_claim", json{{"key", "k"}});
  finisher.join();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, json("boom"));
  EXPECT_EQ(j.claims_waiting(), 0u);
  // A failed result is handed out once, like a good one; the claim removed the entry.
  EXPECT_EQ(app.call("job_claim", json{{"key", "k"}}).value, jobs::err(jobs::NOT_FOUND_TEXT));
  // `clock` is destroyed before `app`, so the registry must let go of it first.
  j.set_clock({});
}

TEST(Jobs, ClaimGivesUpAfter900Seconds) {
  struct Case {
    std::vector<jobs::Clock::duration> steps;  // the deadline's reading first
    std::size_t reads;
  } cases[] = {
      {{0s, 900s}, 2},
      {{0s, 1s, 900s - 1ms, 900s}, 4},
      {{5s, 905s}, 2},
  };
  for (const auto& c : cases) {
    TestApp app;
    Jobs& j = app.app().state<Jobs>();
    j.start_on("k", "j", "gen", "p");
    ScriptedClock clock{c.steps};
    j.set_clock([&] { return clock(); });
    auto r = app.call("job_claim", json{{"key", "k"}});
    EXPECT_FALSE(r.ok) << c.reads;
    EXPECT_EQ(r.value, jobs::err(jobs::TIMEOUT_TEXT)) << c.reads;
    EXPECT_EQ(clock.count(), c.reads);
    // Only the claim ended; a later one could still get the result.
    EXPECT_EQ(j.peek("k").state, jobs::State::Running);  // the job itself stays
    j.set_clock({});
  }
}

// The journal path is one slot for the whole process and can be set once, so it is cleared before
// and after each test. `file` is only a name here: a test that wants a journal has to set the path
// or write the file itself.
class Journal : public ::testing::Test {
 protected:
  void SetUp() override {
    jobs::reset_journal_path_for_test();
    file = dir.path() / "gen_waiting.json";
  }
  void TearDown() override { jobs::reset_journal_path_for_test(); }
  TempDir dir;
  std::filesystem::path file;
};

TEST_F(Journal, PutKeepsOrderFirstStartAndCompactForm) {
  jobs::set_journal_path(file);
  jobs::journal_put({"a", "ja", "m1", 100, json{{"prompt", "x"}}});
  jobs::journal_put({"b", "jb", "m2", 200, json::array({1, 2})});
  // A second put under "a" replaces job, model and request but keeps the record's place and its
  // first start time, 100 and not 999.
  jobs::journal_put({"a", "ja2", "m3", 999, json("again")});
  EXPECT_EQ(slurp(file),
            R"([{"key":"a","job":"ja2","model":"m3","started_ms":100,"req":"again"},)"
            R"({"key":"b","job":"jb","model":"m2","started_ms":200,"req":[1,2]}])");
  struct stat st{};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // Readable and writable by the owner alone; the mask cuts off the bits for the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Journal, DropWritesOnlyWhenSomethingWasRemoved) {
  jobs::set_journal_path(file);
  jobs::journal_put({"a", "j", "m", 1, nullptr});
  auto before = std::filesystem::last_write_time(file);
  // Moved back ten seconds, so a rewrite would show even where file times are coarse.
  std::filesystem::last_write_time(file, before - 10s);
  jobs::journal_drop("zzz");
  EXPECT_EQ(std::filesystem::last_write_time(file), before - 10s);
  jobs::journal_drop("a");
  // Dropping the last record leaves an empty list, not a missing file.
  EXPECT_EQ(slurp(file), "[]");
}

TEST_F(Journal, ReadingIsStrict) {
  const std::string good = R"({"key":"a","job":"j","model":"m","started_ms":5,"req":{}})";
  struct Case {
    std::string text;
    std::size_t records;
  } cases[] = {
      {"[]", 0},
      {" \n[" + good + "]\n ", 1},
      {R"([{"req":null,"started_ms":5,"model":"m","job":"j","key":"a","extra":1}])", 1},
      {R"([{"key":"a","job":"j","model":"m","started_ms":5}])", 0},
      {R"([{"key":"a","job":"j","model":"m","started_ms":-5,"req":1}])", 0},
      {R"([{"key":"a","job":"j","model":"m","started_ms":5.5,"req":1}])", 0},
      {R"([{"key":"a","key":"b","job":"j","model":"m","started_ms":5,"req":1}])", 0},
      {R"([{"key":1,"job":"j","model":"m","started_ms":5,"req":1}])", 0},
      {"[" + good + "] x", 0},
      {"{}", 0},
      {"\xEF\xBB\xBF[" + good + "]", 0},
      {"[" + good + ",", 0},
      {"[\"\xff\"]", 0},
  };
  for (const auto& c : cases) {
    put_file(file, c.text);
    EXPECT_EQ(jobs::journal_read(file).size(), c.records) << c.text;
  }
  EXPECT_TRUE(jobs::journal_read(dir.path() / "missing.json").empty());
  put_file(file, R"([{"req":null,"started_ms":5,"model":"m","job":"j","key":"a","extra":1}])");
  jobs::set_journal_path(file);
  jobs::journal_put({"b", "j", "m", 6, 1});
  // A put writes the records again from the known fields, so the extra one is gone.
  EXPECT_EQ(slurp(file).find("extra"), std::string::npos);
}

TEST_F(Journal, UnreadableJournalIsSetAsideNotOverwritten) {
  {
    // The set-aside name holds the local time, so the zone is fixed, and tzset makes the C library
    // take it up.
    testing_support::ScopedEnv tz("TZ", "UTC");
    tzset();
    jobs::set_journal_clock_for_test([] { return std::time_t{1797304680}; });  // 2026-12-15 03:18:00
    const std::string broken = R"([{"key":"a","job":"j"}])";
    put_file(file, broken);
    jobs::set_journal_path(file);
    // Dropping must not treat an unreadable file as an empty list, or it would write over it.
    jobs::journal_drop("a");  // nothing readable to remove: the file stays as it is
    EXPECT_EQ(slurp(file), broken);
    // Each set-aside file keeps what was unreadable; later ones in the same second are numbered.
    const std::string stem = "gen_waiting.unreadable-20261215-031800";
    struct Case {
      std::string content;
      std::string aside;
    } cases[] = {
        {broken, stem + ".json"},
        {"garbage", stem + "-2.json"},
        {"{}", stem + "-3.json"},
    };
    std::set<std::string> want{"gen_waiting.json"};
    // Each round puts unreadable content in the journal's place. The put must move it aside and
    // begin a new journal that holds just its own record.
    for (const auto& c : cases) {
      put_file(file, c.content);
      jobs::journal_put({"new", "j", "m", 7, nullptr});
      EXPECT_EQ(jobs::journal_read(file).size(), 1u) << c.aside;
      EXPECT_EQ(slurp(dir.path() / c.aside), c.content) << c.aside;
      want.insert(c.aside);
      std::set<std::string> names;
      for (auto& e : std::filesystem::directory_iterator(dir.path()))
        names.insert(e.path().filename().string());
      // The sets must be equal, so a leftover temporary file would fail here too.
      EXPECT_EQ(names, want);
    }
  }
  tzset();  // the zone as it was
  // An empty function takes the fixed clock out again, so later tests do not see it.
  jobs::set_journal_clock_for_test({});
}

TEST_F(Journal, InertUntilThePathSlotIsFilled) {
  // With no path set, both calls do nothing and do not fail.
  jobs::journal_put({"a", "j", "m", 1, nullptr});
  jobs::journal_drop("a");
  EXPECT_FALSE(std::filesystem::exists(file));
  jobs::set_journal_path(file);
  jobs::set_journal_path(dir.path() / "other.json");  // write-once
  // The second path was ignored; the first one set stays until the reset.
  EXPECT_EQ(jobs::journal_path(), file);
}

TEST_F(Journal, FailedWritesReachTheErrorNote) {
  std::vector<std::pair<std::string, std::string>> noted;
  // A put reports a failed write through this callback.
  jobs::set_error_note([&](std::string_view what, std::string_view detail) {
    noted.emplace_back(std::string(what), std::string(detail));
  });
  // A file where the journal's folder should be: the write cannot happen.
  put_file(dir.path() / "blocked", "x");
  jobs::set_journal_path(dir.path() / "blocked" / "gen_waiting.json");
  jobs::journal_put({"a", "j", "m", 1, nullptr});
  // The callback refers to the local `noted`, so it is taken out before that goes away.
  jobs::set_error_note({});
  ASSERT_EQ(noted.size(), 1u);
  EXPECT_EQ(noted[0].first, "journal-write");
  // On Linux 20 is ENOTDIR: a part of the path that should be a folder is a file.
  EXPECT_NE(noted[0].second.find("(os error 20)"), std::string::npos) << noted[0].second;
  EXPECT_EQ(slurp(dir.path() / "blocked"), "x");
}

TEST_F(Journal, RestoreExpiresOldRecordsFirstThenHandsOnTheRestInOrder) {
  TestApp app;
  Jobs& registry = app.app().state<Jobs>();
  // Has to be larger than the limit by at least 5, or the unsigned subtractions for the old
  // records would wrap.
  const std::uint64_t now = 10'000'000;
  const std::uint64_t limit = jobs::WAITING_EXPIRY_MS;
  jobs::set_journal_path(file);
  // The limit is inclusive: an age of exactly `limit` is expired, one millisecond less is not.
  // "future" starts after `now`, where an unsigned difference would wrap to a huge age, yet it has
  // to count as young.
  const std::vector<jobs::Waiting> records = {
      {"young", "j3", "m", now - limit + 1, json::object()},
      {"old", "j1", "m", now - limit, json::object()},
      {"unsendable", "j6", "m", now - 60'000, json::object()},
      {"future", "j5", "m", now + 60'000, json::object()},
      {"older", "j2", "m", now - limit - 5, json::object()},
      {"fresh", "j4", "m", now, json::object()},
  };
  // Written to the journal as well as passed in, because restore removes records from the file.
  for (const auto& w : records) jobs::journal_put(w);

  std::vector<std::string> handed;
  std::size_t expired_before_first = 0;
  jobs::restore(registry, records, now, [&](const jobs::Waiting& w) {
    // Taken at the first handover, when nothing has been restarted: the two entries are the
    // expired ones, though "older" comes after "young" in the list.
    if (handed.empty()) expired_before_first = registry.list().size();
    handed.push_back(w.key);
    // False says that the record could not be sent, which takes it out of the journal.
    if (w.key == "unsendable") return false;
    registry.start_restored(w.key, w.job, w.started_ms);
    return true;
  });

  EXPECT_EQ(expired_before_first, 2u);
  EXPECT_EQ(handed, (std::vector<std::string>{"young", "unsendable", "future", "fresh"}));
  const json expired = {{"code", 410}, {"message", "gen:expired"}, {"retry_after_seconds", 0}};
  for (const char* key : {"old", "older"}) {
    EXPECT_EQ(app.call("job_peek", json{{"key", key}}).value, json({{"err", expired}})) << key;
    // The claim answers at once instead of waiting out its deadline.
    auto claimed = app.call("job_claim", json{{"key", key}});
    // An expired entry already has its outcome, so there is nothing to wait for.
    EXPECT_FALSE(claimed.ok) << key;
    EXPECT_EQ(claimed.value, expired) << key;
  }
  // Sent again: running under the page "restored" with the record's own start time.
  for (const auto& info : registry.list()) {
    if (info.key != "young" && info.key != "future" && info.key != "fresh") continue;
    EXPECT_FALSE(info.done) << info.key;
    EXPECT_FALSE(info.expired) << info.key;
    EXPECT_EQ(info.kind, "agg") << info.key;
    EXPECT_EQ(info.page, "restored") << info.key;
    const auto& w = *std::find_if(records.begin(), records.end(),
                                  [&](const jobs::Waiting& r) { return r.key == info.key; });
    EXPECT_EQ(info.started_ms, w.started_ms) << info.key;
    EXPECT_EQ(info.job, w.job) << info.key;
  }
  EXPECT_EQ(registry.list().size(), 3u);  // the expired ones were claimed
  // Only the record that could not be sent left the journal; the rest wait for the page.
  std::set<std::string> left;
  for (const auto& w : jobs::journal_read(file)) left.insert(w.key);
  // The expired records are still here although they were claimed: a claim empties the registry,
  // not the journal.
  EXPECT_EQ(left, (std::set<std::string>{"young", "old", "future", "older", "fresh"}));
  // The acknowledgement is what removes a record, bringing five down to four.
  app.call("job_ack", json{{"key", "young"}});
  EXPECT_EQ(jobs::journal_read(file).size(), 4u);
}

TEST(Jobs, RestartedRunsCountOnAndFinishLikeAnyOther) {
  Jobs j;
  EXPECT_EQ(j.start_restored("k", "job", 1234), 1u);
  // Restarting the key counts on to run 2 and takes over the new start time, 99.
  EXPECT_EQ(j.start_restored("k", "job", 99), 2u);
  EXPECT_EQ(j.start_restored("  ", "job", 5), 0u);
  ASSERT_EQ(j.list().size(), 1u);
  EXPECT_EQ(j.list()[0].started_ms, 99u);
  // The result of the replaced run is dropped here as well.
  j.finish_run("k", 1, {true, 1});
  EXPECT_EQ(j.peek("k").state, jobs::State::Running);
  j.finish_run("k", 2, {true, 2});
  EXPECT_EQ(j.take("k").value, json(2));
}

TEST_F(Journal, AckForgetsTheJobAndItsRecord) {
  TestApp app;
  jobs::set_journal_path(file);
  jobs::journal_put({"a", "j", "m", 1, nullptr});
  jobs::journal_put({"b", "j", "m", 1, nullptr});
  // The same key is put in both places, registry and journal, so one acknowledgement can be seen
  // to clear both.
  app.app().state<Jobs>().put_expired("a", "j", 1);
  EXPECT_EQ(app.call("job_ack", json{{"key", "a"}}).value, json(nullptr));
  EXPECT_TRUE(app.app().state<Jobs>().list().empty());
  auto left = jobs::journal_read(file);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].key, "b");
}

}  // namespace
