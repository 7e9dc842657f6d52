#include "src/core/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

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

// Workers are started as tasks need them: tasks that each wait until all of them run get a
// worker apiece, up to the pool's size, whether they are posted together or one by one from
// tasks already running.
TEST(WorkerPool, TasksWaitingOnEachOtherEachGetAWorker) {
  testing_support::TestApp app;  // the run time
  const int n = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  for (const bool from_tasks : {false, true}) {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0, done = 0;
    bool all_met = true;
    std::function<void(int)> task = [&](int left) {
      if (from_tasks && left > 1) rt::spawn([&, left] { task(left - 1); });
      std::unique_lock lock(mu);
      ++running;
      cv.notify_all();
      // Only a guard against hanging the run: they all meet at once when each has a worker.
      all_met =
          cv.wait_for(lock, std::chrono::seconds(60), [&] { return running == n; }) && all_met;
      ++done;
      cv.notify_all();
    };
    if (from_tasks)
      rt::spawn([&] { task(n); });
    else
      for (int i = 0; i < n; ++i) rt::spawn([&] { task(0); });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done == n; });
    EXPECT_TRUE(all_met) << (from_tasks ? "posted from tasks" : "posted together");
  }
}

}  // namespace
