#include "src/core/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "tests/support/test_app.h"

namespace {

// Blocking work may wait on other blocking work: a task posted while an idle thread has just been
// woken for another gets a thread of its own instead of queueing behind it.
TEST(BlockingPool, TasksPostedTogetherRunSideBySide) {
  testing_support::TestApp app;  // the run time
  std::mutex mu;
  std::condition_variable cv;
  bool warmed = false, second_ran = false, first_saw_second = false, first_done = false;
  // One thread, idle again once its task is done.
  rt::spawn_blocking([&] { std::lock_guard lock(mu); warmed = true; cv.notify_all(); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return warmed; });
  }
  rt::spawn_blocking([&] {
    std::unique_lock lock(mu);
    // Only a guard against hanging the run: the second task comes at once when it has a thread.
    first_saw_second = cv.wait_for(lock, std::chrono::seconds(60), [&] { return second_ran; });
    first_done = true;
    cv.notify_all();
  });
  rt::spawn_blocking([&] { std::lock_guard lock(mu); second_ran = true; cv.notify_all(); });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return first_done; });
  EXPECT_TRUE(first_saw_second);
}

}  // namespace
