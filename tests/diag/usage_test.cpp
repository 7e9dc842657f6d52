/*
 * Tests the counting of feature use and workspace time, the session heartbeat file and the crash
 * record file. The telemetry calls are free functions over state that outlives a single test, so
 * the fixture drains that state and puts in its own consent file and clock. Its tests feed in
 * notes, workspace changes and ticks, then compare snapshot tables, mostly whole, so that a stray
 * entry fails as a missing one does. The other tests need no fixture and pass literal text or
 * temporary folders to the functions.
 */
#include "src/diag/usage.h"

#include <gtest/gtest.h>

#include <limits>

#include "src/core/json_strict.h"
#include "src/diag/telemetry.h"
#include "src/platform/paths.h"
#include "tests/support/test_app.h"

namespace {

using json = jsonx::json;
using telemetry::Table;
using testing_support::put_file;
using testing_support::slurp;
using testing_support::TempDir;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Consent as legal.json in a folder of the test's own; the clock under the test's hand.
class Usage : public ::testing::Test {
 protected:
  void SetUp() override {
    consent(true);
    telemetry::set_clock([this] { return now_; });
    (void)telemetry::take_counts();
    (void)telemetry::take_ws_time();
    // Zero stands for no earlier tick. Taken as a time, it would make the first tick at 1,000,000
    // credit a million seconds.
    telemetry::set_tick(0);
    telemetry::telemetry_workspace("");
  }
  void TearDown() override {
    // The clock lambda holds the fixture's address, so it must be taken out before the fixture is
    // destroyed.
    telemetry::set_clock({});
    telemetry::load_consent(dir_.path() / "none.json");
  }
  void consent(bool on) {
    put_file(dir_.path() / "legal.json",
             on ? R"({"accepted":{"consent_telemetry":{"version":"1","ui_text_sha256":"x",)"
                  R"("lang":"ru","at":"2026-01-01T00:00:00Z"}}})"
                : "{}");
    telemetry::load_consent(dir_.path() / "legal.json");
  }
  TempDir dir_;
  std::int64_t now_ = 1'000'000;
};

// A missing count adds 1, while a blank name or a count of 0 or less adds nothing, so export ends
// at 1. The 70 letters come back as 64, and big, given the maximum twice, stays there instead of
// overflowing.
TEST_F(Usage, NoteTrimsCutsAndSaturates) {
  telemetry::telemetry_note("  export  ", std::nullopt);
  telemetry::telemetry_note(std::string(70, 'f'), 2);
  telemetry::telemetry_note("export", 0);
  telemetry::telemetry_note("export", -3);
  telemetry::telemetry_note("   ", 5);
  telemetry::telemetry_note("big", kMax);
  telemetry::telemetry_note("big", kMax);
  EXPECT_EQ(telemetry::snapshot_counts(),
            (Table{{"export", 1}, {std::string(64, 'f'), 2}, {"big", kMax}}));
  consent(false);
  telemetry::telemetry_note("export", 1);
  EXPECT_EQ(telemetry::snapshot_counts()["export"], 1);
}

TEST_F(Usage, WorkspaceTimeCountsOnlyWithConsentAndAName) {
  telemetry::telemetry_workspace("manage");  // first tick: nothing before it
  now_ += 15;
  telemetry::tick_workspace(now_);
  telemetry::telemetry_workspace("   ");  // leaving manage after 15 more
  now_ += 15;
  telemetry::tick_workspace(now_);  // a blank workspace counts nothing
  telemetry::telemetry_workspace("canvas");
  consent(false);
  // These 100 s pass without consent and are dropped, though canvas is current, so manage's 15 s
  // remain the only entry.
  now_ += 100;
  telemetry::tick_workspace(now_);
  EXPECT_EQ(telemetry::snapshot_ws_time(), (Table{{"manage", 15}}));
  // Consent given 7 s after the last tick: the next tick counts from then.
  consent(true);
  now_ += 7;
  // Counting restarts here at 1,000,137, so the tick at 1,000,145 credits 8 s. Counted from the
  // tick at 1,000,130 it would be 15.
  telemetry::consent_changed(true);
  now_ += 8;
  telemetry::tick_workspace(now_);
  EXPECT_EQ(telemetry::snapshot_ws_time(), (Table{{"manage", 15}, {"canvas", 8}}));
}

TEST_F(Usage, TakeAndReturnMergeOnlyPositive) {
  telemetry::telemetry_note("a", 3);
  Table taken = telemetry::take_counts();
  EXPECT_TRUE(telemetry::snapshot_counts().empty());
  telemetry::telemetry_note("a", 2);
  // Neither of these may come back, even as a key: the 3 returned joins the 2 noted since, leaving
  // only a at 5.
  taken["neg"] = -4;
  taken["zero"] = 0;
  telemetry::return_counts(taken);
  EXPECT_EQ(telemetry::snapshot_counts(), (Table{{"a", 5}}));
  Table t{{"x", kMax - 1}};
  telemetry::merge_into(t, Table{{"x", 5}});
  EXPECT_EQ(t["x"], kMax);
}

TEST(CountsJson, LimitKeepsTheMostUsedThatFit) {
  EXPECT_EQ(telemetry::counts_json({}), "{}");
  EXPECT_EQ(telemetry::counts_json({{"b", 2}, {"a", 1}}), R"({"a":1,"b":2})");
  // 200 names of 30 characters: about 7,000 characters, so only the most used fit.
  Table many;
  for (int i = 0; i < 200; ++i) {
    // Adding 100 keeps the number at three digits, so the names are equally long and sort in the
    // order of i.
    std::string name = "feature_" + std::string(19, 'x') + std::to_string(100 + i);
    many[name] = i;
  }
  const std::string text = telemetry::counts_json(many);
  EXPECT_LE(text.size(), 4000u);
  auto parsed = jsonx::parse_strict(text);
  ASSERT_TRUE(parsed);
  // Kept: the most used, in name order; adding the next most used would pass the limit.
  std::int64_t least = kMax;
  std::string prev;
  for (const auto& [k, v] : parsed->items()) {
    EXPECT_LT(prev, k);
    prev = k;
    least = std::min(least, v.get<std::int64_t>());
  }
  // Counts run from 0 to 199 without gaps, so the kept ones are least to 199. With its comma an
  // entry takes 37 characters for a three-digit count and 36 for a two-digit one: 100 and 8 of
  // them make 3,989 with the braces, so least is 92 and 108 names stay.
  EXPECT_EQ(static_cast<std::int64_t>(parsed->size()), 200 - least);
  json bigger = *parsed;
  for (const auto& [k, v] : many)
    if (v == least - 1) bigger[k] = v;
  EXPECT_GT(jsonx::dump(bigger).size(), 4000u);
}

TEST(Heartbeat, FileFormAndUnusableFiles) {
  telemetry::Heartbeat h{1000, 8200, {{"b", 2}, {"a", 1}}, "canvas", {{"manage", 60}}};
  EXPECT_EQ(
      telemetry::heartbeat_text(h),
      R"({"session_started_at":1000,"last_alive_at":8200,"pending_feature_counts":{"a":1,"b":2},)"
      R"("workspace":"canvas","pending_workspace_time":{"manage":60}})");
  auto back = telemetry::read_heartbeat("  " + telemetry::heartbeat_text(h) + "\n");
  EXPECT_EQ(back.last_alive_at, 8200);
  EXPECT_EQ(back.pending_feature_counts, h.pending_feature_counts);
  // One bad field discards the whole record. A repeated key yields neither of its values, and the
  // last number is one more than a signed 64-bit integer holds.
  for (const char* bad :
       {"", "[]", "{", R"({"last_alive_at":1.5})", R"({"workspace":3})",
        R"({"last_alive_at":1,"last_alive_at":2})", R"({"pending_feature_counts":{"a":"1"}})",
        R"({"session_started_at":9223372036854775808})"}) {
    auto d = telemetry::read_heartbeat(bad);
    EXPECT_EQ(d.last_alive_at, 0) << bad;
    EXPECT_EQ(d.session_started_at, 0) << bad;
    EXPECT_TRUE(d.pending_feature_counts.empty()) << bad;
  }
}

TEST(Heartbeat, RestoreJudgesThePreviousSessionAndStartsANewOne) {
  struct Case {
    std::string file;
    bool valid;
    std::int64_t seconds;
    std::string workspace;
  };
  // Seconds are last alive minus started: 87400 - 1000 = 86400 is still valid, while 0 and 86401
  // are not, though the length is reported all the same. A difference too large for the type stops
  // at kMax. A blank or absent workspace becomes manage.
  const Case cases[] = {
      {R"({"session_started_at":1000,"last_alive_at":1000})", false, 0, "manage"},
      {R"({"session_started_at":1000,"last_alive_at":87400,"workspace":"  "})", true, 86400,
       "manage"},
      {R"({"session_started_at":1000,"last_alive_at":87401})", false, 86401, "manage"},
      {R"({"session_started_at":1000,"last_alive_at":8200,"workspace":"three"})", true, 7200,
       "three"},
      {R"({"session_started_at":-9223372036854775807,"last_alive_at":9223372036854775807})", false,
       kMax, "manage"},
      {"not json", false, 0, "manage"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    put_file(dir.path() / "session_heartbeat.json", c.file);
    auto prev = telemetry::restore_session(dir.path(), 5000);
    EXPECT_EQ(prev.valid, c.valid) << c.file;
    EXPECT_EQ(prev.seconds, c.seconds) << c.file;
    EXPECT_EQ(prev.workspace, c.workspace) << c.file;
    // The same file now describes the new session: both times start at 5000, and the workspace
    // carries over even from a session judged invalid.
    auto now = telemetry::read_heartbeat(slurp(dir.path() / "session_heartbeat.json"));
    EXPECT_EQ(now.session_started_at, 5000);
    EXPECT_EQ(now.last_alive_at, 5000);
    EXPECT_EQ(now.workspace, c.workspace);
  }
}

TEST(CrashFile, RecordReadingRules) {
  auto r = telemetry::read_crash_record(R"({"error_type":"hang","other":[1]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error_type, "hang");
  EXPECT_EQ(r->app_version, "");
  EXPECT_EQ(r->at, 0);
  // The time must be written as an integer, so 1e3 is refused although its value is whole.
  for (const char* bad : {R"({"at":1.5})", R"({"at":1e3})", R"({"at":"1"})", R"({"error_type":1})",
                          R"({"at":1,"at":2})", "[]", "x"})
    EXPECT_FALSE(telemetry::read_crash_record(bad)) << bad;
}

TEST(CrashFile, NotUtf8IsSetAsideSoItCannotBlockLaterReports) {
  TempDir dir;
  const auto path = dir.path() / "crash_report.json";
  // The byte 0xFF never occurs in UTF-8; apart from it this would be a well-formed record.
  put_file(path, "{\"error_type\":\"\xff\"}");
  EXPECT_EQ(telemetry::take_crash_text(path), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(path));
  int aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("crash_report.unreadable-")) ++aside;
  EXPECT_EQ(aside, 1);
  put_file(path, R"({"error_type":"hang"})");
  EXPECT_EQ(telemetry::take_crash_text(path), R"({"error_type":"hang"})");
}

}  // namespace
