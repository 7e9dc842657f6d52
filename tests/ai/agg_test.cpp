/*
 * Pins down how requests and error texts are read, the bounds of a request's deadline and the pace
 * of "load" events. Each test walks a table of inputs: JSON text goes through read(), which gives
 * a request or a refusal whose wording is compared in full, and journal_req turns a request back
 * into JSON for the round trip. loads() plays a download against a throttle whose clock is a local
 * variable, so no test waits for real time.
 */
#include "src/ai/agg.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "src/core/json_strict.h"

namespace {

using agg::json;
using namespace std::chrono_literals;

// The text must be valid JSON: parse throws on a syntax error, so only refusals about types,
// ranges and missing members end up in `cause`.
std::optional<agg::AggReq> read(const char* text, std::string& cause) {
  return args::read_value<agg::AggReq>(json::parse(text), cause);
}

// The array form is positional: key, timeout, kind, model, params, job, page. The last three may
// be left off, so four elements read and three do not. Null stands for an absent timeout or params
// but is refused for `job`, which is a plain string. Unknown members are passed over in an object,
// while an eighth array element is an error.
TEST(AggReq, ReadsAnObjectOrAnArrayInFieldOrder) {
  const struct {
    const char* req;
    const char* refusal;  // null: taken
  } cases[] = {
      {R"({"idempotency_key":"k","kind":"image","model":"m"})", nullptr},
      {R"({"idempotency_key":"k","kind":"image","model":"m","timeout_sec":null,"params":null,
           "job":"j","page":"p","unknown":[1],"stream":true})",
       nullptr},
      {R"(["k",null,"image","m"])", nullptr},
      {R"(["k",60,"text","m",{"a":1},"j","p"])", nullptr},
      {R"({"kind":"image","model":"m"})", "missing field `idempotency_key`"},
      {R"({"idempotency_key":"k","model":"m"})", "missing field `kind`"},
      {R"({"idempotency_key":"k","kind":"text"})", "missing field `model`"},
      {R"({"idempotency_key":"k","kind":"text","model":"m","timeout_sec":-5})",
       "invalid value: integer `-5`, expected u64"},
      {R"({"idempotency_key":"k","kind":"text","model":"m","timeout_sec":2.5})",
       "invalid type: floating point `2.5`, expected u64"},
      {R"({"idempotency_key":"k","kind":"text","model":"m","job":null})",
       "invalid type: null, expected a string"},
      {R"({"idempotency_key":5,"kind":"text","model":"m"})",
       "invalid type: integer `5`, expected a string"},
      {R"(["k",null,"text"])", "invalid length 3, expected struct AggReq with 7 elements"},
      {R"(["k",null,"text","m",null,"j","p",1])",
       "invalid length 8, expected fewer elements in array"},
      {R"(["k","60","text","m"])", "invalid type: string \"60\", expected u64"},
      {R"("k")", "invalid type: string \"k\", expected struct AggReq"},
  };
  for (const auto& c : cases) {
    std::string cause;
    const auto got = read(c.req, cause);
    if (!c.refusal) {
      EXPECT_TRUE(got) << c.req << ": " << cause;
    } else {
      EXPECT_FALSE(got) << c.req;
      EXPECT_EQ(cause, c.refusal) << c.req;
    }
  }
}

TEST(AggReq, TheJournalFormReadsBackAsTheSameRequest) {
  const agg::AggReq requests[] = {
      {" k ", std::nullopt, "image", "m", nullptr, "", ""},
      {"k", 45, "text", "модель", json::parse(R"({"messages":[{"role":"user"}]})"), "j", "стр"},
  };
  for (const auto& r : requests) {
    // The form has seven members even for a request that leaves the optional ones unset; they are
    // written as null or as an empty string.
    const json form = agg::journal_req(r);
    EXPECT_EQ(form.size(), 7u);
    std::string cause;
    const auto back = args::read_value<agg::AggReq>(form, cause);
    ASSERT_TRUE(back) << cause;
    // Comparing dumps checks the order of the members as well as their values.
    EXPECT_EQ(jsonx::dump(agg::journal_req(*back)), jsonx::dump(form));
  }
  EXPECT_EQ(jsonx::dump(agg::journal_req(requests[0])),
            R"({"idempotency_key":" k ","timeout_sec":null,"kind":"image","model":"m",)"
            R"("params":null,"job":"","page":""})");
}

// A missing timeout means 300 s, and a given one is held between 30 and 900 s. A given 0 is
// therefore not "missing": it is raised to 30.
TEST(AggReq, TheDeadlineKeepsWithinItsBounds) {
  const struct {
    std::optional<std::uint64_t> timeout;
    std::chrono::seconds deadline;
  } cases[] = {{std::nullopt, 300s}, {0, 30s},    {10, 30s}, {30, 30s}, {31, 31s},
               {900, 900s},          {5000, 900s}};
  for (const auto& c : cases) {
    agg::AggReq r;
    r.timeout_sec = c.timeout;
    EXPECT_EQ(agg::deadline_of(r), c.deadline) << c.timeout.value_or(999999);
  }
}

// Members are found by name in an object and by place in an array. The code has to fit 16 bits, so
// 70000 is refused, as are a quoted number and a fraction. Plain prose gives no error object at
// all.
TEST(AggErr, TravelsAsCompactTextAndReadsBack) {
  const agg::AggErr e{429, "лимит \"генераций\"", 30};
  EXPECT_EQ(agg::err_json(e),
            R"({"code":429,"message":"лимит \"генераций\"","retry_after_seconds":30})");
  const struct {
    const char* text;
    bool reads;
    std::uint16_t code;
    std::int64_t retry;
  } cases[] = {
      {R"({"code":429,"message":"m","retry_after_seconds":30})", true, 429, 30},
      {R"({"retry_after_seconds":-1,"extra":1,"message":"m","code":0})", true, 0, -1},
      {R"([502,"m",7])", true, 502, 7},
      {R"({"code":429,"message":"m"})", false, 0, 0},
      {R"({"code":"429","message":"m","retry_after_seconds":0})", false, 0, 0},
      {R"({"code":70000,"message":"m","retry_after_seconds":0})", false, 0, 0},
      {R"({"code":1.5,"message":"m","retry_after_seconds":0})", false, 0, 0},
      {R"([502,"m"])", false, 0, 0},
      {"Запрос отменён", false, 0, 0},
  };
  for (const auto& c : cases) {
    const auto got = agg::err_of_text(c.text);
    ASSERT_EQ(got.has_value(), c.reads) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->code, c.code) << c.text;
    EXPECT_EQ(got->message, "m") << c.text;
    EXPECT_EQ(got->retry_after_seconds, c.retry) << c.text;
  }
}

// "load" events of a body arriving in chunks `gap` apart on the throttle's clock.
std::vector<std::uint64_t> loads(std::uint64_t total, std::uint64_t chunk, std::uint64_t size,
                                 std::chrono::milliseconds gap) {
  auto t = std::chrono::steady_clock::time_point{} + 1h;
  // The clock captures `t` by reference, so each `t += gap` below is the time the throttle sees
  // next.
  agg::LoadThrottle throttle([&t] { return t; });
  throttle.start();
  std::vector<std::uint64_t> sent;
  for (std::uint64_t got = chunk; got <= size; got += chunk) {
    t += gap;
    if (throttle.due(got, total)) sent.push_back(got);
  }
  return sent;
}

// At 70 ms a chunk, 300 arrives at 210 ms, 600 at 420 and 900 at 630. 1000 comes only 70 ms later
// and goes out because it equals the total; with a total of 0 it is held back. At 50 ms the event
// for 200 falls exactly 200 ms after the start, so the bound is inclusive.
TEST(LoadThrottle, OnePer200MsAndAlwaysTheOneThatReachesTheTotal) {
  const struct {
    const char* what;
    std::uint64_t total, chunk, size;
    std::chrono::milliseconds gap;
    std::vector<std::uint64_t> want;
  } cases[] = {
      {"known length, 50 ms apart", 1000, 50, 1000, 50ms, {200, 400, 600, 800, 1000}},
      {"the end is never held back", 1000, 100, 1000, 70ms, {300, 600, 900, 1000}},
      {"no length: the gap alone", 0, 100, 1000, 70ms, {300, 600, 900}},
      {"slow chunks all go out", 0, 100, 300, 250ms, {100, 200, 300}},
      {"one fast chunk to the end", 10, 10, 10, 1ms, {10}},
  };
  for (const auto& c : cases) EXPECT_EQ(loads(c.total, c.chunk, c.size, c.gap), c.want) << c.what;
}

}  // namespace
