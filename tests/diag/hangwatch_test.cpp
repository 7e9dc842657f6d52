#include "src/diag/hangwatch.h"

#include <gtest/gtest.h>

#include <thread>

#include "src/core/text.h"

namespace {

using namespace std::chrono_literals;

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

TEST(Hangwatch, GuardRestoresTheOuterCommand) {
  {
    auto outer = hangwatch::enter_cmd("outer");
    {
      auto inner = hangwatch::enter_cmd("inner cmd");
      EXPECT_EQ(hangwatch::current()->name, "innercmd");
    }
    EXPECT_EQ(hangwatch::current()->name, "outer");
  }
  EXPECT_FALSE(hangwatch::current().has_value());
}

TEST(Hangwatch, RemembersDispatchesOf200MsOrMore) {
  {
    auto g = hangwatch::enter_cmd("quick");
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_FALSE(hangwatch::last_long().has_value());
  {
    auto g = hangwatch::enter_cmd("slow");
    std::this_thread::sleep_for(250ms);
  }
  auto last = hangwatch::last_long();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->name, "slow");
  EXPECT_GE(last->duration_ms, 250);
  {
    auto g = hangwatch::enter_cmd("quick again");
  }
  EXPECT_EQ(hangwatch::last_long()->name, "slow");
}

}  // namespace

namespace {

// A main thread that the test runs by hand: pings wait until run_pings().
struct FakeMain {
  std::vector<std::function<void()>> pings;
  bool reachable = true;
  std::vector<std::uint64_t> reports;
  hangwatch::Watchdog dog;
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

TEST(Watchdog, AnsweredPingsNeverReport) {
  FakeMain m(1000);
  for (std::uint64_t t = 2000; t < 40000; t += 1000) {
    ASSERT_TRUE(m.dog.tick(t));
    m.run_pings();
  }
  EXPECT_TRUE(m.reports.empty());
}

TEST(Watchdog, OneReportPerUnansweredPing) {
  hangwatch::FOCUSED = true;
  FakeMain m(0);
  m.dog.tick(1000);  // ping sent at 1000
  for (std::uint64_t t = 2000; t <= 60000; t += 1000) m.dog.tick(t);
  ASSERT_EQ(m.reports.size(), 1u);
  EXPECT_EQ(m.reports[0], 11000u);  // first tick with at least 10,001 ms waited
  m.run_pings();                    // the main thread comes back
  m.dog.tick(61000);                // answer seen
  m.dog.tick(62000);                // fresh ping
  for (std::uint64_t t = 63000; t <= 80000; t += 1000) m.dog.tick(t);
  EXPECT_EQ(m.reports.size(), 2u);
}

TEST(Watchdog, SleepAndFocusSuppressReports) {
  hangwatch::FOCUSED = true;
  FakeMain slept(0);
  slept.dog.tick(1000);
  slept.dog.tick(2000);
  slept.dog.tick(8000);  // 6 s gap: the machine slept, the ping is forgotten
  for (std::uint64_t t = 9000; t <= 18000; t += 1000) slept.dog.tick(t);
  EXPECT_TRUE(slept.reports.empty());  // the new ping (sent at 9000) has waited only 9 s

  hangwatch::FOCUSED = false;
  FakeMain unfocused(0);
  unfocused.dog.tick(1000);
  for (std::uint64_t t = 2000; t <= 30000; t += 1000) unfocused.dog.tick(t);
  EXPECT_TRUE(unfocused.reports.empty());
  hangwatch::FOCUSED = true;

  FakeMain gone(0);
  gone.reachable = false;
  EXPECT_FALSE(gone.dog.tick(1000));
}

TEST(Watchdog, ReportMessageParts) {
  std::uint64_t now = 1'000'000'000;
  hangwatch::APP_START = now - 75'500;
  // Other tests of this binary may have left a last long command behind; it would follow.
  EXPECT_EQ(hangwatch::hang_message(10'500, now, {}).rfind(
                "main thread did not answer for 10 s\nup=75s; ipc=none (main thread was not inside an "
                "IPC command)",
                0),
            0u);
  {
    auto g = hangwatch::enter_cmd("slow one");
    std::this_thread::sleep_for(210ms);
  }
  auto guard = hangwatch::enter_cmd("hang_selftest");
  std::string msg = hangwatch::hang_message(12'000, text::now_ms(), {"agg", "chat"});
  EXPECT_EQ(msg.rfind("main thread did not answer for 12 s\nup=", 0), 0u) << msg;
  EXPECT_NE(msg.find("; ipc=hang_selftest waiting="), std::string::npos) << msg;
  EXPECT_NE(msg.find("; last_long=slowone "), std::string::npos) << msg;
  EXPECT_NE(msg.find("ms 0s ago; jobs=agg,chat"), std::string::npos) << msg;
}

TEST(Watchdog, SelftestNeedsTheSwitch) {
  unsetenv("VORN_SELFTEST");
  EXPECT_EQ(hangwatch::hang_selftest(5).value, "selftest off");
  setenv("VORN_SELFTEST", "true", 1);
  EXPECT_EQ(hangwatch::hang_selftest(5).value, "selftest off");
  setenv("VORN_SELFTEST", "1", 1);
  auto t0 = std::chrono::steady_clock::now();
  auto r = hangwatch::hang_selftest(0);
  EXPECT_TRUE(r.ok);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
  unsetenv("VORN_SELFTEST");
}

}  // namespace
