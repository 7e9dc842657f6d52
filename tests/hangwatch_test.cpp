/*
 * Checks the record of the running command: enter_cmd's guard makes a cleaned name current while
 * it lives, and a dispatch that ran long stays in last_long after its guard ends.
 */
#include "src/hangwatch.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(Hangwatch, CleansCommandNames) {
  // The limit of 64 counts kept characters, not input ones: 70 spaces drop out and "abc" still
  // passes.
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
  // The record outlives its guard, so this holds only if earlier dispatches in the process were
  // short.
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
