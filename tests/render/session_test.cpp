// GPU export sessions: the header and body readers as tables, then the source and frame commands
// against a session whose export thread is played by the test.

#include "src/render/session.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>

#include "src/app/states.h"
#include "tests/support/test_app.h"

namespace {

using jsonx::json;
using shell::Bytes;
using shell::Headers;

// Adds the pairs in the order given, so a test can write a call's headers in one expression; names
// go in as spelled, in either case.
Headers headers_of(std::initializer_list<std::pair<std::string, std::string>> items) {
  Headers h;
  for (const auto& [k, v] : items) h.add(k, v);
  return h;
}

// Each value is added under "X-W" and asked for as "x-w", so every accepted row also shows that
// the lookup ignores the case of the name.
TEST(ExportHeaders, UnsignedHeadersTakeDigitsWithAnOptionalPlusUpToTheLimit) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::uint32_t> want;
  };
  // An empty second field means refusal. The limit is the full 32-bit range: 4294967295 is read
  // and 4294967296 is refused, not wrapped to 0. One plus and leading zeros pass, while spaces,
  // tabs, a second sign and non-ASCII bytes do not.
  const Case cases[] = {
      {"4294967295", 4294967295u},
      {"+5", 5u},
      {"0", 0u},
      {"007", 7u},
      {"4294967296", {}},
      {"-1", {}},
      {"1.0", {}},
      {"", {}},
      {"+", {}},
      {"++5", {}},
      {" 5", {}},
      {"5\t", {}},
      {"5a", {}},
      {"5\x01", {}},
      {"\xd9\xa5", {}},
      {"99999999999999999999", {}},
      {std::nullopt, {}},
  };
  for (const Case& c : cases) {
    Headers h;
    // A case without a value adds no header at all, and absence must fail with the same text as a
    // malformed value.
    if (c.value) h.add("X-W", *c.value);
    auto got = gpuexport::header_u32(h, "x-w");
    if (c.want) {
      ASSERT_TRUE(got) << *c.value;
      EXPECT_EQ(*got, *c.want) << *c.value;
    } else {
      ASSERT_FALSE(got) << c.value.value_or("(absent)");
      // The error spells the name as it was asked for, not as it was added.
      EXPECT_EQ(got.error(), "заголовок x-w");
    }
  }
}

TEST(ExportHeaders, FrameNumberIsSignedSixtyFourBit) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::int64_t> want;
  };
  // The range is lopsided, as two's complement is: -9223372036854775808 is read, but the same
  // digits without the minus are one past the top and refused. A single sign of either kind may
  // lead, and it needs digits after it.
  const Case cases[] = {
      {"+5", 5},
      {"-3", -3},
      {"0", 0},
      {"-0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", {}},
      {"-9223372036854775809", {}},
      {"", {}},
      {"5a", {}},
      {"+", {}},
      {"-", {}},
      {"+-3", {}},
      {"--3", {}},
      {"3\x7f", {}},
      {std::nullopt, {}},
  };
  for (const Case& c : cases) {
    Headers h;
    if (c.value) h.add("x-n", *c.value);
    auto got = gpuexport::frame_number(h);
    if (c.want) {
      ASSERT_TRUE(got) << *c.value;
      EXPECT_EQ(*got, *c.want) << *c.value;
    } else {
      ASSERT_FALSE(got) << c.value.value_or("(absent)");
      EXPECT_EQ(got.error(), "заголовок x-n");
    }
  }
}

// A refused id becomes the empty string, the same as no header, so the caller gets no separate
// error for it. Space and tab are kept as they stand; a newline or a non-ASCII character voids the
// whole id.
TEST(ExportHeaders, JobIdIsEmptyUnlessVisibleAscii) {
  EXPECT_EQ(gpuexport::job_header(headers_of({{"X-Job", "exp 1\t"}})), "exp 1\t");
  EXPECT_EQ(gpuexport::job_header(headers_of({{"x-job", "exp\n1"}})), "");
  EXPECT_EQ(gpuexport::job_header(headers_of({{"x-job", "экспорт"}})), "");
  EXPECT_EQ(gpuexport::job_header({}), "");
}

TEST(ExportHeaders, VideoPairsAndDropsTakeOnlyTheirExactShape) {
  using Vids = std::vector<std::pair<std::uint32_t, std::string>>;
  struct Case {
    std::optional<std::string> value;
    Vids vids;
    std::vector<std::uint32_t> drop;
  };
  // One bad element empties the whole list: [[3,"a"],[4]] gives no pairs, not just the pair for 3.
  // Numbers must be written as integers, so 1.0 is refused although its value is whole. JSON
  // whitespace around the list is accepted, a trailing control byte is not.
  const Case cases[] = {
      {R"([[3,"clipA"],[4,"clipB"]])", {{3, "clipA"}, {4, "clipB"}}, {}},
      {R"([1,2])", {}, {1, 2}},
      {" [ 4294967295 ] ", {}, {4294967295u}},
      {"[]", {}, {}},
      {R"([[3]])", {}, {}},
      {R"([[3,"a","b"]])", {}, {}},
      {R"([[3,"a"],[4]])", {}, {}},
      {R"({"3":"a"})", {}, {}},
      {R"([["3","a"]])", {}, {}},
      {R"([[-1,"a"]])", {}, {}},
      {R"([[1.0,"a"]])", {}, {}},
      {R"([[4294967296,"a"]])", {}, {}},
      {"[1,-2]", {}, {}},
      {"[1,2.5]", {}, {}},
      {"[4294967296]", {}, {}},
      {R"([1,"2"])", {}, {}},
      {"[1,2", {}, {}},
      {"[1]\x01", {}, {}},
      {std::nullopt, {}, {}},
  };
  // The same value goes into both headers, so each row also proves that one reader yields nothing
  // for the other's shape: [1,2] is two drops and no pairs. Neither reader reports an error; a
  // malformed value looks like an absent one.
  for (const Case& c : cases) {
    Headers h;
    if (c.value) {
      h.add("x-vids", *c.value);
      h.add("x-drop", *c.value);
    }
    EXPECT_EQ(gpuexport::vids_header(h), c.vids) << c.value.value_or("(absent)");
    EXPECT_EQ(gpuexport::drop_header(h), c.drop) << c.value.value_or("(absent)");
  }
}

TEST(ExportBodies, RawBytesOrAJsonArrayOfBytes) {
  struct Case {
    shell::Payload body;
    std::optional<Bytes> want;
  };
  // Empty input is a valid body of zero bytes, both raw and as an empty array. Array elements must
  // be integers from 0 to 255; anything else, or JSON text that does not parse, refuses the whole
  // body.
  Case cases[] = {
      {shell::Payload(Bytes{}), Bytes{}},
      {shell::Payload(Bytes{1, 0, 255}), Bytes{1, 0, 255}},
      {shell::Payload(json::array({0, 255})), Bytes{0, 255}},
      {shell::Payload(json::array()), Bytes{}},
      {shell::Payload(shell::JsonText(std::string("[7, 8]"))), Bytes{7, 8}},
      {shell::Payload(json::array({256})), std::nullopt},
      {shell::Payload(json::array({-1})), std::nullopt},
      {shell::Payload(json::array({1.5})), std::nullopt},
      {shell::Payload(json::array({"1"})), std::nullopt},
      {shell::Payload(json{{"0", 1}}), std::nullopt},
      {shell::Payload(json(nullptr)), std::nullopt},
      {shell::Payload(shell::JsonText(std::string("[7,"))), std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto got = gpuexport::body_bytes(cases[i].body);
    if (cases[i].want) {
      ASSERT_TRUE(got) << i << ": " << got.error();
      EXPECT_EQ(*got, *cases[i].want) << i;
    } else {
      ASSERT_FALSE(got) << i;
      EXPECT_EQ(got.error(), "тело не байтами") << i;
    }
  }
}

// A session registered under "exp" whose export thread is the test: it takes the messages off
// `rx` itself, or not at all.
class Sessions : public ::testing::Test {
 protected:
  testing_support::DataHome home;
  testing_support::TestApp t;
  // Both references point into the app owned by t, so they must stay declared after it.
  GpuExportState& state = t.app().state<GpuExportState>();
  FfmpegState& ffstate = t.app().state<FfmpegState>();
  // Tests that play a failing thread move this into that thread; drain() must not be used after
  // that.
  gpuexport::Receiver<ExportMsg> rx;
  // Shared with the registered session, so a test can still set the failure text after the session
  // has been moved into the state.
  std::shared_ptr<gpuexport::ErrorSlot> error;
  gpuexport::Sender<ExportMsg> tx;  // a copy, to watch the queue; dropped by end()

  // The sender and the error slot are copied out before the session is moved away. The job is
  // begun under the same id as the session, which is what lets a cancel of "exp" reach it.
  void SetUp() override {
    auto [s, r] = gpuexport::channel<ExportMsg>(gpuexport::SESSION_QUEUE);
    gpuexport::Session session;
    tx = s;
    session.tx = std::move(s);
    session.cancel = ffstate.begin_job("exp");
    error = session.error;
    rx = std::move(r);
    ASSERT_TRUE(state.insert("exp", std::move(session)));
  }
  void TearDown() override { ffstate.end_job("exp"); }

  // Ends the session as the finish does (removed, its senders gone), so the test's thread sees
  // the end of the queue after what was sent.
  void end() {
    // Both senders have to go, the session's here and the copy below; drain() loops until the
    // queue reports its end, which a remaining sender would hold off.
    state.take("exp");
    tx = {};
  }
  // Every message left in the queue, once the session has ended.
  std::vector<ExportMsg> drain() {
    end();
    std::vector<ExportMsg> out;
    while (auto m = rx.recv()) out.push_back(std::move(*m));
    return out;
  }

  // Adds the job and the frame number, so a test passes only the headers it varies. The call
  // returns once answered, and it waits while the queue is full, so a test must take messages or
  // call from another thread before sending a fourth.
  shell::Reply frame(std::string n, Headers h, shell::Payload body = shell::Payload(Bytes{})) {
    h.add("x-job", "exp");
    h.add("x-n", std::move(n));
    return t.call("gpu_export_frame", std::move(body), std::move(h));
  }
  // Handle, width and height are left to the test, so that it can omit or spoil each one.
  shell::Reply source(Headers h, shell::Payload body = shell::Payload(Bytes{})) {
    h.add("x-job", "exp");
    return t.call("gpu_export_source", std::move(body), std::move(h));
  }
};

TEST_F(Sessions, FrameCallsQueueTheirDropFirstAndKeepItWhenTheBodyIsRefused) {
  std::vector<ExportMsg> got;
  // This test sends four messages in all from the thread that also receives them. Without taking
  // some in between, the fourth would wait on a full queue for good. The count must match what was
  // sent, since recv() is dereferenced unchecked.
  auto take = [&](int n) {
    for (int i = 0; i < n; ++i) got.push_back(std::move(*rx.recv()));
  };
  EXPECT_TRUE(frame("+5", headers_of({{"x-drop", "[1,2]"}, {"x-vids", R"([[3,"clipA"]])"}}),
                    shell::Payload(json::array({0, 255})))
                  .ok);
  // One call gave two messages, the drop and then the frame. The next call's empty drop list adds
  // none, so only its frame is taken.
  take(2);
  EXPECT_TRUE(frame("6", headers_of({{"x-drop", "[]"}})).ok);
  take(1);
  auto refused = frame("7", headers_of({{"x-drop", "[9]"}}), shell::Payload(json{{"a", 1}}));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "тело не байтами");
  // The frame number is read before the drop is queued, so handle 10 never appears below; in the
  // refused call above, the body is read after it, so handle 9 does.
  auto bad_n = frame("7a", headers_of({{"x-drop", "[10]"}}));
  EXPECT_EQ(bad_n.value, "заголовок x-n");
  for (auto& m : drain()) got.push_back(std::move(m));

  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(std::get<ExportMsg::Drop>(got[0].kind).handles, (std::vector<std::uint32_t>{1, 2}));
  const auto& f5 = std::get<ExportMsg::Frame>(got[1].kind);
  EXPECT_EQ(f5.n, 5);
  EXPECT_EQ(f5.vids, (std::vector<std::pair<std::uint32_t, std::string>>{{3, "clipA"}}));
  EXPECT_EQ(f5.body, (Bytes{0, 255}));
  const auto& f6 = std::get<ExportMsg::Frame>(got[2].kind);
  EXPECT_EQ(f6.n, 6);
  EXPECT_TRUE(f6.vids.empty());
  EXPECT_TRUE(f6.body.empty());
  EXPECT_EQ(std::get<ExportMsg::Drop>(got[3].kind).handles, (std::vector<std::uint32_t>{9}));
}

TEST_F(Sessions, SourceCallsReadTheirHeadersInOrderAndMoveTheBodyIn) {
  // Eight bytes are a 2 × 1 picture at four bytes a pixel.
  const Bytes rgba = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_TRUE(
      source(headers_of({{"x-handle", "9"}, {"x-w", "2"}, {"x-h", "+1"}}), shell::Payload(rgba))
          .ok);
  // Two headers are missing or bad in this call and the next, and the answer names the first in
  // the order handle, width, height. The body is judged last.
  EXPECT_EQ(source(headers_of({{"x-w", "x"}, {"x-h", "1"}})).value, "заголовок x-handle");
  EXPECT_EQ(source(headers_of({{"x-handle", "1"}, {"x-w", "-2"}})).value, "заголовок x-w");
  EXPECT_EQ(source(headers_of({{"x-handle", "1"}, {"x-w", "2"}})).value, "заголовок x-h");
  EXPECT_EQ(source(headers_of({{"x-handle", "1"}, {"x-w", "2"}, {"x-h", "1"}}),
                   shell::Payload(json::array({300})))
                .value,
            "тело не байтами");
  auto got = drain();
  // Only the first call queued anything; the refused ones left no partial message.
  ASSERT_EQ(got.size(), 1u);
  const auto& s = std::get<ExportMsg::Source>(got[0].kind);
  EXPECT_EQ(s.handle, 9u);
  EXPECT_EQ(s.width, 2u);
  EXPECT_EQ(s.height, 1u);
  EXPECT_EQ(s.rgba, rgba);
}

TEST_F(Sessions, AFourthMessageWaitsUntilTheThreadTakesOne) {
  std::latch waiting(1);
  // Set on the test's copy, the watcher still sees waits on the session's own sender. It replaces
  // a sleep: the latch opens once the fourth call has found the queue full.
  tx.watch_full_waits([&] { waiting.count_down(); });
  for (int n = 0; n < 3; ++n) ASSERT_TRUE(frame(std::to_string(n), {}).ok);
  // Needs its own thread, because the call blocks until the test takes a message below.
  auto fourth = std::async(std::launch::async, [&] { return frame("3", {}); });
  waiting.wait();
  // The queue is full and nothing takes from it: the call cannot have been answered.
  EXPECT_EQ(fourth.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  auto first = rx.recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<ExportMsg::Frame>(first->kind).n, 0);
  // The answer is awaited before draining, so frame 3 is surely queued when the session ends.
  EXPECT_TRUE(fourth.get().ok);
  auto rest = drain();
  ASSERT_EQ(rest.size(), 3u);
  for (std::int64_t i = 0; i < 3; ++i) EXPECT_EQ(std::get<ExportMsg::Frame>(rest[i].kind).n, i + 1);
}

TEST_F(Sessions, AWaitingCallAnswersTheThreadsFailureWhenItEnds) {
  std::latch waiting(1);
  tx.watch_full_waits([&] { waiting.count_down(); });
  for (int n = 0; n < 3; ++n) ASSERT_TRUE(frame(std::to_string(n), {}).ok);
  auto fourth = std::async(std::launch::async, [&] { return frame("3", {}); });
  waiting.wait();
  // The thread fails without taking a message; its end lets go of the queue.
  auto thread = gpuexport::NamedThread<gpuexport::ThreadResult>::start(
      "vorn-gx-test", [this, rx = std::move(rx)]() mutable {
        // The text is stored before the thread's end releases the receiver, so the woken call
        // finds it. The same text is returned as the thread's own result.
        return gpuexport::set_error(*error, "декодер: нет кадра 3 из 2");
      });
  ASSERT_TRUE(thread);
  auto result = thread->join();
  // There are two layers: the join succeeded, but the thread's own result is a failure.
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error(), "декодер: нет кадра 3 из 2");
  EXPECT_EQ(fourth.get().value, "декодер: нет кадра 3 из 2");
  // Later calls repeat the stored text too, whether their first message would be a drop, as here,
  // or a source.
  EXPECT_EQ(frame("4", headers_of({{"x-drop", "[1]"}})).value, "декодер: нет кадра 3 из 2");
  EXPECT_EQ(source(headers_of({{"x-handle", "1"}, {"x-w", "1"}, {"x-h", "1"}})).value,
            "декодер: нет кадра 3 из 2");
}

// With the receiver gone and the error slot empty, calls fall back to a general text instead of
// answering with an empty one.
TEST_F(Sessions, AThreadThatEndsWithoutATextStopsTheSession) {
  auto thread = gpuexport::NamedThread<gpuexport::ThreadResult>::start(
      "vorn-gx-test", [rx = std::move(rx)]() mutable { return gpuexport::ThreadResult{}; });
  ASSERT_TRUE(thread);
  ASSERT_TRUE(thread->join());
  EXPECT_EQ(frame("0", {}).value, "поток экспорта остановился");
  EXPECT_EQ(frame("0", headers_of({{"x-drop", "[1]"}})).value, "поток экспорта остановился");
}

// The cancel goes by job id through the ffmpeg command. The session stays registered, so calls
// answer "cancelled", not that the export has not begun, and the check comes before the drop is
// queued.
TEST_F(Sessions, ACancelledJobRefusesEveryCallAndQueuesNothing) {
  EXPECT_EQ(t.call("ffmpeg_cancel", json{{"job", "exp"}}).value, json(nullptr));
  EXPECT_EQ(frame("0", {}).value, "cancelled");
  EXPECT_EQ(frame("1", headers_of({{"x-drop", "[1]"}})).value, "cancelled");
  EXPECT_EQ(source(headers_of({{"x-handle", "1"}, {"x-w", "1"}, {"x-h", "1"}})).value, "cancelled");
  EXPECT_TRUE(drain().empty());
}

TEST_F(Sessions, CallsForNoSessionAnswerNotBegun) {
  // These calls bypass frame(), which would add the job id "exp".
  Headers other = headers_of({{"x-job", "other"}, {"x-n", "0"}});
  EXPECT_EQ(t.call("gpu_export_frame", shell::Payload(Bytes{}), other).value, "экспорт не начат");
  Headers none = headers_of({{"x-n", "0"}});
  EXPECT_EQ(t.call("gpu_export_frame", shell::Payload(Bytes{}), none).value, "экспорт не начат");
  end();
  EXPECT_EQ(frame("0", {}).value, "экспорт не начат");
  EXPECT_EQ(source(headers_of({{"x-handle", "1"}, {"x-w", "1"}, {"x-h", "1"}})).value,
            "экспорт не начат");
}

TEST_F(Sessions, ALiveJobIdIsNeverTakenOver) {
  gpuexport::Session second;
  second.encoder = "second";
  // A refused insert hands the session back inside the error, so the caller still owns it and can
  // insert it again once the id is free, as happens below.
  auto refused = state.insert("exp", std::move(second));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().encoder, "second");
  // The first session still takes the calls.
  EXPECT_TRUE(frame("0", {}).ok);
  auto first = state.take("exp");
  ASSERT_TRUE(first);
  // The empty encoder name marks the first session: the refused insert changed nothing in it.
  EXPECT_EQ(first->encoder, "");
  EXPECT_TRUE(state.insert("exp", std::move(refused.error())));
  EXPECT_EQ(state.take("exp")->encoder, "second");
}

TEST(ExportTexts, NativeRefusalsCarryTheirPrefix) {
  EXPECT_EQ(gpuexport::native_note("нет адаптера: x"), "native: нет адаптера: x");
  gpuexport::ErrorSlot slot;
  EXPECT_EQ(gpuexport::set_error(slot, "первая").error(), "первая");
  // A later text replaces the earlier one in the slot, and each call returns the text it was
  // given.
  EXPECT_EQ(gpuexport::set_error(slot, "вторая").error(), "вторая");
  EXPECT_EQ(slot.get(), "вторая");
}

}  // namespace
