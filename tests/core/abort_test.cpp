/*
 * Checks the registry that maps a key to its current run, and aborts::cancellable, which ties a
 * piece of asynchronous work to such an entry. Starting a run under a key cancels the previous
 * one, and a sequence number decides who may remove the entry. The Cancellable tests use Outcome
 * to catch the answer and count how often it is given, because work and cancellation can both try
 * to answer.
 */
#include "src/core/abort.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tests/support/test_app.h"

namespace {

using shell::Reply;
using namespace std::chrono_literals;

TEST(Aborts, SequenceNumbersAreProcessWide) {
  // Counted from wherever earlier starts in this process left the sequence (repeated runs share
  // it); a second registry carries on from the first rather than starting again.
  Aborts a;
  const std::uint64_t first = a.start_id("x").first;
  EXPECT_GE(first, 1u);
  EXPECT_EQ(a.start_id("y").first, first + 1);
  EXPECT_EQ(a.start_id("x").first, first + 2);
  Aborts b;
  EXPECT_EQ(b.start_id("x").first, first + 3);
}

// The number returned by start_id marks the owner of an entry, so late clean-up by an older run
// cannot remove a newer one.
TEST(Aborts, NewStartCancelsOlderRunAndOnlyOwnerRemovesEntry) {
  Aborts a;
  auto [seq1, tok1] = a.start_id("k");
  auto [seq2, tok2] = a.start_id("k");
  EXPECT_TRUE(tok1.cancelled());
  EXPECT_FALSE(tok2.cancelled());
  // Does nothing, since the entry now belongs to seq2.
  a.done_own("k", seq1);
  EXPECT_TRUE(a.cancel("k"));  // the second run's entry is still there
  // Cancelling does not remove the entry, so a repeated cancel still answers true until the run is
  // done.
  EXPECT_TRUE(a.cancel("k"));
  EXPECT_TRUE(a.cancelled("k"));
  a.done_own("k", seq2);
  EXPECT_FALSE(a.cancelled("k"));
  EXPECT_FALSE(a.cancel("k"));
  auto [seq3, tok3] = a.start_id("k");
  EXPECT_FALSE(tok3.cancelled());
  // Removes the entry without asking for a sequence number.
  a.done("k");
  EXPECT_FALSE(a.cancel("k"));
  (void)seq3;
}

TEST(Aborts, EmptyKeyIsAKeyLikeAnyOther) {
  Aborts a;
  a.start_id("");
  EXPECT_TRUE(a.cancel(""));
}

// The command answers whether an entry exists under the key, so it is false before the start and
// after done_own, and true twice in between.
TEST(Aborts, AbortJobCommand) {
  testing_support::TestApp app;
  Aborts& a = app.app().state<Aborts>();
  EXPECT_EQ(app.call("abort_job", lib::json{{"key", "run"}}).value, lib::json(false));
  auto [seq, tok] = a.start_id("run");
  EXPECT_EQ(app.call("abort_job", lib::json{{"key", "run"}}).value, lib::json(true));
  EXPECT_TRUE(tok.cancelled());
  EXPECT_EQ(app.call("abort_job", lib::json{{"key", "run"}}).value, lib::json(true));
  a.done_own("run", seq);
  EXPECT_EQ(app.call("abort_job", lib::json{{"key", "run"}}).value, lib::json(false));
}

// Only the first call sets the promise, because a second set_value would throw. Further calls are
// just counted, so a test can see them. The callback captures this, so the object must outlive the
// run.
struct Outcome {
  std::promise<Reply> p;
  std::atomic<int> calls{0};
  aborts::Done done() {
    return [this](Reply r) {
      if (calls.fetch_add(1) == 0) p.set_value(std::move(r));
    };
  }
};

TEST(Cancellable, PassesTheWorksResultAndReleasesTheKey) {
  Aborts a;
  Outcome o;
  aborts::cancellable(
      a, "k",
      [](rt::CancelToken, aborts::Done done) {
        rt::spawn_blocking([done] { done(Reply::value_of("fine")); });
      },
      o.done());
  Reply r = o.p.get_future().get();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, "fine");
  // The key is already free when the answer arrives, so the entry is released before the result is
  // passed on.
  EXPECT_FALSE(a.cancel("k"));
}

// The work gives its done callback to the test instead of calling it, which fixes the order:
// cancel first, result second.
TEST(Cancellable, CancelWinsAndTheLateResultIsDropped) {
  Aborts a;
  Outcome o;
  std::promise<aborts::Done> hold;
  aborts::cancellable(
      a, "k", [&hold](rt::CancelToken, aborts::Done done) { hold.set_value(done); }, o.done());
  aborts::Done late = hold.get_future().get();
  EXPECT_TRUE(a.cancel("k"));
  Reply r = o.p.get_future().get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "Запрос отменён");
  late(Reply::value_of("too late"));
  // The late result never reached the caller's callback, so the count stays at one.
  EXPECT_EQ(o.calls.load(), 1);
  EXPECT_FALSE(a.cancelled("k"));  // the run released its entry
}

TEST(Cancellable, ANewerRunUnderTheKeyCancelsTheOlderOne) {
  Aborts a;
  Outcome first, second;
  std::promise<aborts::Done> hold;
  // This work never calls done, so its answer can come only from being cancelled by the second
  // run.
  aborts::cancellable(a, "k", [](rt::CancelToken, aborts::Done) {}, first.done());
  aborts::cancellable(
      a, "k", [&hold](rt::CancelToken, aborts::Done d) { hold.set_value(d); }, second.done());
  EXPECT_EQ(first.p.get_future().get().value, "Запрос отменён");
  // The older run's clean-up left the newer run's entry in place.
  EXPECT_TRUE(a.cancel("k"));
  EXPECT_EQ(second.p.get_future().get().value, "Запрос отменён");
}

// The registry itself accepts an empty key, as EmptyKeyIsAKeyLikeAnyOther shows, but cancellable
// leaves no entry under it. The work answers directly within the call, which is allowed.
TEST(Cancellable, EmptyKeyRunsWithoutRegistering) {
  Aborts a;
  Outcome o;
  aborts::cancellable(
      a, "", [](rt::CancelToken, aborts::Done d) { d(Reply::value_of(1)); }, o.done());
  EXPECT_EQ(o.p.get_future().get().value, 1);
  EXPECT_FALSE(a.cancel(""));
}

}  // namespace
