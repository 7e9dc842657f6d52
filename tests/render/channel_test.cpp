// The bounded channel and the named thread the export's threads talk through.

#include "src/render/channel.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <memory>
#include <stdexcept>

namespace {

using gpuexport::channel;
using gpuexport::NamedThread;

TEST(Channel, AHeldValueKeepsItsPlaceUntilTheNextReceive) {
  auto [tx, rx] = channel<int>(2);
  std::latch waiting(1);
  // The test waits on this latch, not on a sleep, to know that a sender is blocked. It counts down
  // from 1, so the hook may run only once here: the refused try_send below must not set it off.
  tx.watch_full_waits([&] { waiting.count_down(); });
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  EXPECT_EQ(rx.recv_held(), 1);
  // One queued and one in hand fill the bound.
  EXPECT_EQ(tx.try_send(3).error(), 3);
  auto third = std::async(std::launch::async, [&] { return tx.send(3); });
  waiting.wait();
  EXPECT_EQ(third.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // This receive gives up the place that 1 still held, which lets the blocked send of 3 finish.
  EXPECT_EQ(rx.recv_held(), 2);
  EXPECT_TRUE(third.get());
  EXPECT_EQ(rx.try_recv(), 3);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(Channel, TheReceiverSeesTheEndOnceEverySenderIsGone) {
  auto [tx, rx] = channel<int>(3);
  auto copy = tx;
  ASSERT_TRUE(tx.send(1));
  // Assigning an empty sender drops this one, while the copy keeps the channel open for 2.
  tx = {};
  ASSERT_TRUE(copy.send(2));
  copy = {};
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, ABoundedWaitTellsNothingYetFromTheEnd) {
  auto [tx, rx] = channel<int>(2);
  // Starts as true, so the first check passes only if recv_for writes false itself.
  bool ended = true;
  // Nothing queued: no value, and not the end.
  EXPECT_EQ(rx.recv_for(std::chrono::nanoseconds(0), ended), std::nullopt);
  EXPECT_FALSE(ended);
  ASSERT_TRUE(tx.send(4));
  ASSERT_TRUE(tx.send(5));
  EXPECT_EQ(rx.recv_for(std::chrono::hours(1), ended), 4);
  EXPECT_FALSE(ended);
  { auto gone = std::move(tx); }
  // What was queued still comes, then the end, at once.
  EXPECT_EQ(rx.recv_for(std::chrono::hours(1), ended), 5);
  EXPECT_FALSE(ended);
  // With an hour's bound, a receive that missed the end would hang the test, not pass slowly.
  EXPECT_EQ(rx.recv_for(std::chrono::hours(1), ended), std::nullopt);
  EXPECT_TRUE(ended);
}

TEST(Channel, DroppingTheReceiverFailsWaitingSendersAndFreesWhatWasQueued) {
  auto [tx, rx] = channel<std::shared_ptr<int>>(1);
  auto queued = std::make_shared<int>(1);
  std::weak_ptr<int> watch = queued;
  ASSERT_TRUE(tx.send(std::move(queued)));
  std::latch waiting(1);
  tx.watch_full_waits([&] { waiting.count_down(); });
  auto blocked = std::async(std::launch::async, [&] { return tx.send(std::make_shared<int>(2)); });
  waiting.wait();
  rx.close();
  // The receiver is still in scope, so close() itself must have released the queued value.
  EXPECT_TRUE(watch.expired());
  auto refused = blocked.get();
  ASSERT_FALSE(refused);
  // A refused value comes back to its sender inside the error.
  EXPECT_EQ(*refused.error(), 2);
  EXPECT_FALSE(tx.send(std::make_shared<int>(3)));
}

TEST(NamedThread, JoinGivesTheResultOnceAndNothingForABodyThatThrew) {
  auto named = NamedThread<std::string>::start("vorn-a-long-thread-name", [] {
    char name[32] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    return std::string(name);
  });
  ASSERT_TRUE(named);
  // Linux keeps 15 characters of a thread name and a terminating zero.
  EXPECT_EQ(named->join(), "vorn-a-long-thr");
  EXPECT_EQ(named->join(), std::nullopt);

  auto thrown =
      NamedThread<int>::start("vorn-throws", []() -> int { throw std::runtime_error("no"); });
  ASSERT_TRUE(thrown);
  EXPECT_EQ(thrown->join(), std::nullopt);
}

}  // namespace
