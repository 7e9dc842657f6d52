/*
 * Checks the records of running commands and the watchdog that reports a main thread that has
 * stopped answering. A guard from enter_cmd makes its command current, and on leaving its scope it
 * restores the outer one and may leave a record of a long command. The watchdog is stepped by hand
 * with chosen times while a fake main thread holds its pings back, so long waits take no real
 * time. The records and the clock are process-wide, so the fixture resets them around a test.
 */
#include "src/diag/hangwatch.h"

#include <gtest/gtest.h>

#include <atomic>

#include "tests/support/test_app.h"

namespace {

// Spaces, dots, slashes and Cyrillic letters are dropped, and the result is limited to 64
// characters. The limit applies after the dropping: 70 spaces and "abc" give "abc", while cutting
// first would leave nothing.
TEST(Hangwatch, CleansCommandNames) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Привет мир", ""},
      {"job ack", "joback"},
      {"plugin:window|set_title", "plugin:window|set_title"},
      {"a-b.c/d", "a-bcd"},
      {std::string(100, 'q'), std::string(64, 'q')},
      {std::string(70, ' ') + "abc", "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(hangwatch::clean_cmd_name(c.in), c.out) << c.in;
}

// Command records on a clock the test moves; the process-wide records start empty each time.
class HangwatchClock : public ::testing::Test {
 protected:
  void SetUp() override {
    hangwatch::reset_for_test();
    hangwatch::set_clock_for_test([this] { return now.load(); });
  }
  void TearDown() override {
    // The installed clock reads a member of this fixture, so it has to be removed before the
    // fixture is destroyed.
    hangwatch::set_clock_for_test({});
    hangwatch::reset_for_test();
  }
  // The start is far enough from zero that the unsigned subtraction of 75'500 in a later test does
  // not wrap.
  std::atomic<std::uint64_t> now{1'000'000};
};

TEST_F(HangwatchClock, GuardRestoresTheOuterCommand) {
  {
    auto outer = hangwatch::enter_cmd("outer");
    // Moving the clock gives the two commands different starts, so the check after the inner scope
    // can tell that the outer start came back and was not taken anew.
    now += 5;
    {
      auto inner = hangwatch::enter_cmd("inner cmd");
      EXPECT_EQ(hangwatch::current()->name, "innercmd");
      EXPECT_EQ(hangwatch::current()->start_ms, 1'000'005u);
    }
    EXPECT_EQ(hangwatch::current()->name, "outer");
    EXPECT_EQ(hangwatch::current()->start_ms, 1'000'000u);
  }
  EXPECT_FALSE(hangwatch::current().has_value());
}

TEST_F(HangwatchClock, RemembersDispatchesOf200MsOrMore) {
  // The cases share one history, so their order matters: "quick again" expects the record that
  // "slow" left, and "slower" then replaces it.
  struct Case {
    std::string name;
    std::uint64_t length;
    std::optional<std::string> last;  // the last long command after it
  } cases[] = {
      {"quick", 150, std::nullopt},
      {"almost", 199, std::nullopt},
      {"slow", 200, "slow"},
      {"quick again", 0, "slow"},
      {"slower", 250, "slower"},
  };
  for (const auto& c : cases) {
    {
      // The length is measured when the guard is destroyed, so the clock has to move inside this
      // scope and the record is read after it.
      auto g = hangwatch::enter_cmd(c.name);
      now += c.length;
    }
    auto last = hangwatch::last_long();
    ASSERT_EQ(last.has_value(), c.last.has_value()) << c.name;
    if (!last) continue;
    EXPECT_EQ(last->name, *c.last) << c.name;
    if (c.name == *c.last) {
      EXPECT_EQ(last->duration_ms, static_cast<std::int64_t>(c.length)) << c.name;
      EXPECT_EQ(last->end_ms, now.load()) << c.name;
    }
  }
}

}  // namespace

namespace {

// A main thread that the test runs by hand: pings wait until run_pings().
struct FakeMain {
  // Pings are kept here in place of being run, which is how a test makes the main thread look
  // stuck.
  std::vector<std::function<void()>> pings;
  bool reachable = true;
  std::vector<std::uint64_t> reports;
  hangwatch::Watchdog dog;
  // Both callbacks capture this, so the object must stay where it was built. The watchdog is
  // declared after the fields they use, so those exist before it is constructed.
  explicit FakeMain(std::uint64_t t0)
      : dog([this](std::function<void()> p) {
              if (!reachable) return false;
              pings.push_back(std::move(p));
              return true;
            },
            [this](std::uint64_t waited) { reports.push_back(waited); }, t0) {}
  void run_pings() {
    for (auto& p : pings) p();
    pings.clear();
  }
};

// Focus and start time are process-wide; every test finds them as the program begins.
class WatchdogState : public HangwatchClock {};

TEST_F(WatchdogState, AnsweredPingsNeverReport) {
  FakeMain m(1000);
  for (std::uint64_t t = 2000; t < 40000; t += 1000) {
    ASSERT_TRUE(m.dog.tick(t));
    m.run_pings();
  }
  EXPECT_TRUE(m.reports.empty());
}

TEST_F(WatchdogState, OneReportPerUnansweredPing) {
  FakeMain m(0);
  m.dog.tick(1000);  // ping sent at 1000
  // At 11000 the ping has waited exactly 10,000 ms, which is not yet enough; at 12000 it has
  // waited 11,000 and is reported. The later ticks up to 60000 must not report the same ping
  // again.
  for (std::uint64_t t = 2000; t <= 60000; t += 1000) m.dog.tick(t);
  ASSERT_EQ(m.reports.size(), 1u);
  EXPECT_EQ(m.reports[0], 11000u);  // first tick with at least 10,001 ms waited
  m.run_pings();                    // the main thread comes back
  m.dog.tick(61000);                // answer seen
  m.dog.tick(62000);                // fresh ping
  // The ping sent at 62000 becomes reportable at 73000, so this loop adds exactly one report.
  for (std::uint64_t t = 63000; t <= 80000; t += 1000) m.dog.tick(t);
  EXPECT_EQ(m.reports.size(), 2u);
}

TEST_F(WatchdogState, SleepAndFocusSuppressReports) {
  FakeMain slept(0);
  slept.dog.tick(1000);
  slept.dog.tick(2000);
  slept.dog.tick(8000);  // 6 s gap: the machine slept, the ping is forgotten
  // Had the ping from 1000 survived the gap, the tick at 12000 would have reported it.
  for (std::uint64_t t = 9000; t <= 18000; t += 1000) slept.dog.tick(t);
  EXPECT_TRUE(slept.reports.empty());  // the new ping (sent at 9000) has waited only 9 s

  hangwatch::FOCUSED = false;
  FakeMain unfocused(0);
  unfocused.dog.tick(1000);
  for (std::uint64_t t = 2000; t <= 30000; t += 1000) unfocused.dog.tick(t);
  EXPECT_TRUE(unfocused.reports.empty());
  // The flag is process-wide, so it is put back before the next watchdog runs.
  hangwatch::FOCUSED = true;

  FakeMain gone(0);
  gone.reachable = false;
  EXPECT_FALSE(gone.dog.tick(1000));
}

TEST_F(WatchdogState, ReportMessageParts) {
  // Seconds are cut and not rounded: 75,500 ms gives "up=75s" and 10,500 ms gives "10 s".
  hangwatch::APP_START = now - 75'500;
  EXPECT_EQ(hangwatch::hang_message(10'500, now, {}),
            "main thread did not answer for 10 s\nup=75s; ipc=none (main thread was not inside an "
            "IPC command)");
  {
    auto g = hangwatch::enter_cmd("slow one");
    now += 210;
  }
  now += 2'000;
  // This guard stays alive so that its command is still current when the message is built. The
  // times add up as 75,500 + 210 + 2,000 + 12,000 = 89,710 ms, hence "up=89s", and the slow
  // command ended 14,000 ms ago.
  auto guard = hangwatch::enter_cmd("hang_selftest");
  now += 12'000;
  EXPECT_EQ(hangwatch::hang_message(12'000, now, {"agg", "chat"}),
            "main thread did not answer for 12 s\nup=89s; ipc=hang_selftest waiting=12000ms; "
            "last_long=slowone 210ms 14s ago; jobs=agg,chat");
}

TEST_F(WatchdogState, SelftestNeedsTheSwitch) {
  std::vector<std::chrono::seconds> slept;
  // The replacement records the requested length and returns at once, so the cases take no real
  // time.
  hangwatch::set_sleep_for_test([&](std::chrono::seconds s) { slept.push_back(s); });
  struct Case {
    std::optional<std::string> env;
    // A missing length means 12 seconds, zero is accepted as given, and values above 30 are
    // lowered to 30.
    std::optional<std::uint64_t> secs;
    bool ok;
    std::optional<std::chrono::seconds> sleep;
  } cases[] = {
      {std::nullopt, 5, false, std::nullopt},
      {"true", 5, false, std::nullopt},
      {"1", 0, true, std::chrono::seconds(0)},
      {"1", 5, true, std::chrono::seconds(5)},
      {"1", 30, true, std::chrono::seconds(30)},
      {"1", 31, true, std::chrono::seconds(30)},
      {"1", std::nullopt, true, std::chrono::seconds(12)},
  };
  for (const auto& c : cases) {
    testing_support::ScopedEnv env("VORN_SELFTEST", c.env);
    slept.clear();
    auto r = hangwatch::hang_selftest(c.secs);
    std::string label = c.env.value_or("unset") + " " + (c.secs ? std::to_string(*c.secs) : "none");
    EXPECT_EQ(r.ok, c.ok) << label;
    if (!c.ok) {
      EXPECT_EQ(r.value, "selftest off") << label;
    }
    if (c.sleep) {
      EXPECT_EQ(slept, std::vector<std::chrono::seconds>{*c.sleep}) << label;
    } else {
      EXPECT_TRUE(slept.empty()) << label;
    }
  }
  // The replacement refers to a local vector, so it has to be removed before this function
  // returns.
  hangwatch::set_sleep_for_test({});
}

}  // namespace
