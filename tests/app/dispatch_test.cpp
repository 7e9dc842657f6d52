/*
 * Checks how a page call is matched to a command row and answered. The table tests read the rows
 * and find_command directly, while the fixture tests send calls through a TestApp and compare the
 * whole Reply, both the ok flag and the value. Where the thread or the moment of an answer
 * matters, a test builds a CallRequest itself, hands it over inside on_main and records what its
 * Responder sees.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "src/app/call.h"
#include "src/core/jobs.h"
#include "src/diag/hangwatch.h"
#include "tests/support/test_app.h"

namespace {

#include "tests/app/command_names.inc"

using lib::json;
using shell::Reply;
using testing_support::TestApp;

TEST(CommandTable, ReportsWhichCommandsAreStillMissing) {
  std::set<std::string> all(std::begin(kAllNames), std::end(kAllNames));
  // Sets collapse duplicates, so the two size checks below also fail if a name is listed twice.
  std::set<std::string> sync(std::begin(kSyncNames), std::end(kSyncNames));
  ASSERT_EQ(all.size(), 330u);
  ASSERT_EQ(sync.size(), 43u);
  std::set<std::string> present;
  for (const lib::Row& row : lib::command_rows()) {
    std::string name(row.name);
    EXPECT_TRUE(all.count(name)) << name << " is not a page command";
    EXPECT_EQ(row.kind == lib::Kind::Sync, sync.count(name) == 1) << name << " has the wrong kind";
    // Compares addresses, not names: two rows sharing a name would fail here, because one lookup
    // can return only one of them.
    EXPECT_EQ(lib::find_command(name), &row);
    present.insert(name);
  }
  std::string missing;
  for (const auto& n : all)
    if (!present.count(n)) missing += " " + n;
  // Absent commands are only printed, so an incomplete table passes; a row with an unlisted name
  // or the wrong kind does not.
  std::printf("commands present: %zu of 330; missing:%s\n", present.size(), missing.c_str());
}

TEST(CommandTable, MatchesWholeNamesOnly) {
  const char* refused[] = {"Job_peek", "JOB_PEEK", " job_peek", "job_peek ", "job_pee",
                           "job_peeks", "job_", "fb_", "gpu_export_", ""};
  for (const char* n : refused) EXPECT_EQ(lib::find_command(n), nullptr) << n;
  // The explicit length of 9 keeps the trailing NUL in the view, so a lookup that stopped at the
  // NUL would wrongly accept these 8 letters.
  EXPECT_EQ(lib::find_command(std::string_view("job_peek\0", 9)), nullptr);
  for (const lib::Row& row : lib::command_rows()) {
    std::string upper(row.name);
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // Relies on each name having a lowercase letter; a name without one would come out of the
    // transform unchanged and be found.
    EXPECT_EQ(lib::find_command(upper), nullptr) << upper;
  }
}

class Dispatch : public ::testing::Test {
 protected:
  TestApp app;
};

TEST_F(Dispatch, RefusesUnknownNamesWithTheNotFoundText) {
  struct Case {
    std::string name;
    std::string text;
  } cases[] = {
      {"Job_pending", "Command Job_pending not found"},
      {" job_pending", "Command  job_pending not found"},
      {"job_pending ", "Command job_pending  not found"},
      {"", "Command  not found"},
      {"job_pend", "Command job_pend not found"},
      {"fb_nothing", "Command fb_nothing not found"},
      {"gpu_export_", "Command gpu_export_ not found"},
  };
  // The reply quotes the name exactly as sent, so a leading space or an empty name leaves two
  // spaces after "Command".
  for (const auto& c : cases) {
    Reply r = app.call(c.name);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.value, json(c.text)) << c.name;
  }
}

TEST_F(Dispatch, RefusesBadArgumentsWithTheShellTexts) {
  // Shared by four payloads that hold no "key" at all: an empty object, an array, null, and an
  // object whose key differs in case. A key that is present but null is a type error instead, with
  // its own text.
  const std::string missing =
      "invalid args `key` for command `job_ack`: command job_ack missing required key key";
  struct Case {
    const char* name;
    shell::Payload payload;
    std::string text;
  } cases[] = {
      {"job_ack", json::object(), missing},
      {"job_ack", json::array({"key"}), missing},
      {"job_ack", json(nullptr), missing},
      {"job_ack", json{{"Key", "a"}}, missing},
      {"job_ack", json{{"key", 5}},
       "invalid args `key` for command `job_ack`: invalid type: integer `5`, expected a string"},
      {"job_ack", json{{"key", nullptr}},
       "invalid args `key` for command `job_ack`: invalid type: null, expected a string"},
      {"job_peek", shell::Bytes{1, 2, 3},
       "invalid args `key` for command `job_peek`: command job_peek expected a value for key key "
       "but the IPC call used a bytes payload"},
      {"abort_job", json{{"key", json::array()}},
       "invalid args `key` for command `abort_job`: invalid type: sequence, expected a string"},
  };
  for (auto& c : cases) {
    Reply r = app.call(c.name, c.payload);
    EXPECT_FALSE(r.ok) << c.text;
    EXPECT_EQ(r.value, json(c.text));
  }
}

TEST_F(Dispatch, EveryRowWhoseBodyReturnsNothingAnswersNull) {
  // Arguments that let each such row's body run; a row of the kind missing here fails the test.
  const std::map<std::string, json, std::less<>> runs = {
      {"copy_cancel", json{{"job", "no-such-job"}}},
  };
  std::size_t seen = 0;
  for (const lib::Row& row : lib::command_rows()) {
    if (row.answer != lib::Answer::Null) continue;
    ++seen;
    auto it = runs.find(row.name);
    // Must be fatal, since the call below dereferences the iterator.
    ASSERT_NE(it, runs.end()) << row.name << " returns nothing: give it arguments here";
    Reply r = app.call(std::string(row.name), it->second);
    EXPECT_TRUE(r.ok) << row.name << ": " << r.value;
    EXPECT_EQ(r.value, json(nullptr)) << row.name;
  }
  // Each counted row was found in the map, so equal counts also rule out leftover entries for rows
  // that no longer answer null.
  EXPECT_EQ(seen, runs.size());
}

TEST_F(Dispatch, RefusedJobAckRemovesNothing) {
  Jobs& jobs = app.app().state<Jobs>();
  jobs.start_on("k", "j", "chat", "");
  EXPECT_FALSE(app.call("job_ack", json{{"other", "k"}}).ok);
  EXPECT_EQ(jobs.list().size(), 1u);
  // The same job goes away once the key is right, which shows the refusal above is what kept it.
  // The unknown "extra" member is ignored.
  EXPECT_TRUE(app.call("job_ack", json{{"key", "k"}, {"extra", 1}}).ok);
  EXPECT_EQ(jobs.list().size(), 0u);
}

TEST_F(Dispatch, UploadChannelTellsBytesFromJson) {
  EXPECT_EQ(app.call("upload_channel", shell::Bytes{0, 1}).value, json("raw"));
  // An empty byte payload still counts as raw: the kind of payload decides, not its length.
  EXPECT_EQ(app.call("upload_channel", shell::Bytes{}).value, json("raw"));
  EXPECT_EQ(app.call("upload_channel", json::object()).value, json("json"));
  EXPECT_EQ(app.call("upload_channel", json(nullptr)).value, json("json"));
}

TEST_F(Dispatch, ForeignOriginsAreRefusedBeforeTheHandler) {
  Reply r = app.call("job_pending", json::object(), {}, "https://example.com");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, json("Command job_pending not allowed by ACL"));
  // The same call passes from the app's own origin, so the origin alone caused the refusal above.
  EXPECT_TRUE(app.call("job_pending", json::object(), {}, "vorn://localhost").ok);
  // Unknown names from a foreign origin get the ACL text too: nothing about the table leaks.
  EXPECT_EQ(app.call("nope_nope", json::object(), {}, "https://example.com").value,
            json("Command nope_nope not allowed by ACL"));
}

TEST_F(Dispatch, AsyncRowIsAcceptedAtOnceAndAnswersFromItsTask) {
  std::promise<Reply> answer;
  auto f = answer.get_future();
  bool taken = false;
  std::thread::id main_id, answer_id;
  app.on_main([&] {
    main_id = std::this_thread::get_id();
    shell::CallRequest req;
    req.name = "job_claim";
    req.payload = json::object();
    req.responder = shell::Responder([&](Reply r) {
      // Stored before set_value, so that f.get() orders this write before the comparison at the
      // end of the test.
      answer_id = std::this_thread::get_id();
      answer.set_value(std::move(r));
    });
    // True means the call was taken, not that it succeeded: the missing key is reported later
    // through the responder.
    taken = lib::command_dispatcher(std::move(req));
  });
  EXPECT_TRUE(taken);
  Reply r = f.get();
  EXPECT_EQ(r.value,
            json("invalid args `key` for command `job_claim`: command job_claim missing required key key"));
  EXPECT_NE(answer_id, main_id);
}

TEST_F(Dispatch, SyncRowRunsOnTheMainThreadInsideTheGuard) {
  std::optional<hangwatch::Current> seen;
  bool answered_inside = false;
  app.on_main([&] {
    shell::CallRequest req;
    req.name = "job_pending";
    req.responder = shell::Responder([&](Reply) {
      seen = hangwatch::current();
      answered_inside = true;
    });
    EXPECT_TRUE(lib::invoke_entry(std::move(req)));
    // The answer must already have arrived when invoke_entry returns, and the guard's entry must
    // be gone again by then.
    EXPECT_TRUE(answered_inside);
    EXPECT_FALSE(hangwatch::current().has_value());
  });
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->name, "job_pending");
}

TEST_F(Dispatch, AsyncAnswersArriveInTheOrderTasksFinish) {
  Jobs& jobs = app.app().state<Jobs>();
  const std::vector<std::string> keys = {"k0", "k1", "k2", "k3"};
  std::vector<std::uint64_t> runs;
  for (const auto& k : keys) runs.push_back(jobs.start_on(k, "j", "chat", ""));
  std::mutex mu;
  std::condition_variable cv;
  std::size_t clock_reads = 0;
  std::vector<std::string> answers;  // "key=value" in arrival order
  const auto t0 = jobs::Clock::now();
  // Each read returns t0, so by this clock a claim's deadline never comes. Counting the reads
  // shows when the claims are under way.
  jobs.set_clock([&] {
    std::lock_guard lock(mu);
    ++clock_reads;
    cv.notify_all();
    return t0;
  });
  app.on_main([&] {
    for (const auto& k : keys) {
      shell::CallRequest req;
      req.name = "job_claim";
      req.payload = json{{"key", k}};
      req.responder = shell::Responder([&, k](Reply r) {
        std::lock_guard lock(mu);
        answers.push_back(k + "=" + r.value.dump());
        cv.notify_all();
      });
      EXPECT_TRUE(lib::command_dispatcher(std::move(req)));
    }
  });
  {
    // Each claim reads the clock for its deadline before it first looks at its job.
    std::unique_lock lock(mu);
    // The predicate is tested under mu before sleeping, so reads that happened before this point
    // are not lost.
    cv.wait(lock, [&] { return clock_reads >= keys.size(); });
    EXPECT_TRUE(answers.empty());
  }
  // The jobs finish in an order unlike the calls'; each answer must come before the next finish.
  const std::size_t finish_order[] = {2, 0, 3, 1};
  std::vector<std::string> expected;
  for (std::size_t i : finish_order) {
    jobs.finish_run(keys[i], runs[i], {true, "done" + std::to_string(i)});
    // dump() keeps the JSON quotes, so the first finish, index 2, expects k2="done2".
    expected.push_back(keys[i] + "=\"done" + std::to_string(i) + "\"");
    // Taken only after finish_run, because the clock and the responders lock mu too. It is
    // released at the end of each round, before the next finish.
    std::unique_lock lock(mu);
    // Without this wait, several finished tasks could race and the arrival order would depend on
    // scheduling.
    cv.wait(lock, [&] { return answers.size() >= expected.size(); });
    EXPECT_EQ(answers, expected);
  }
  // The clock lambda refers to mu, cv and clock_reads, which are destroyed before the fixture's
  // app, so it must be removed first.
  jobs.set_clock({});
}

}  // namespace
