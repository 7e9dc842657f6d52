#include "src/faces/headless.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// An exit request without a code, held for the page's answer as the program's handler holds it:
// with or without a page listening, which confirms (quits with 0) or never answers.
struct HeldExit {
  bool page = false;
  bool page_answers = false;
  std::chrono::milliseconds limit{10'000};
};

// The loop's exit code, or nothing when it did not end within a guard against hanging the run.
std::optional<int> run_until_exit(const HeldExit& c, int& asked) {
  shell::HeadlessShell sh;
  sh.set_exit_hold_limit(c.limit);
  sh.set_run_event_handler([&](shell::RunEvent& ev) {
    if (ev.kind != shell::RunEvent::Kind::ExitRequested || ev.code) return;
    ev.hold = true;
    sh.emit("tray-exit-requested", nullptr);
  });
  std::uint64_t sink = 0;
  if (c.page)
    sink = sh.listen([&](std::string_view name, const jsonx::json&) {
      if (name != "tray-exit-requested") return;
      ++asked;
      if (c.page_answers) sh.request_exit(0);
    });
  auto ran = std::async(std::launch::async,
                        [&] { return sh.run([&] { sh.request_exit(std::nullopt); }); });
  if (ran.wait_for(120s) != std::future_status::ready) {
    sh.request_exit(7);
    ran.wait();
    return std::nullopt;
  }
  if (c.page) sh.unlisten(sink);
  return ran.get();
}

TEST(HeadlessExit, AHeldExitWaitsForAPageOnlyWhileThereIsOneAndOnlyForABoundedTime) {
  struct Case {
    const char* what;
    HeldExit c;
    int asked;
  } cases[] = {
      {"no page: at once", {false, false}, 0},
      {"a page that confirms", {true, true}, 1},
      {"a page that never answers: after the limit", {true, false, 1ms}, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    int asked = 0;
    EXPECT_EQ(run_until_exit(k.c, asked), 0);
    EXPECT_EQ(asked, k.asked);
  }
}

}  // namespace
