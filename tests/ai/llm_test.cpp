/*
 * Pins the JSON form of a chat request, of its answer and of the pieces streamed in between,
 * without a server or a network. Requests go from text through the strict reader, which yields
 * either a filled struct or the reason for the refusal, and the tests compare that reason word for
 * word. Answers go the other way, from a struct to compact text, so the order of keys and the
 * treatment of unset values are fixed as well. Changing a field or a message therefore means
 * changing the expectations here.
 */
#include "src/ai/llm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "src/core/json_strict.h"

namespace {

using llm::json;

// Returns nothing on a refusal, with the reason left in cause. The text itself must be well-formed
// JSON, since only the step after parsing is under test.
std::optional<llm::LlmReq> read(const char* text, std::string& cause) {
  return args::read_value<llm::LlmReq>(json::parse(text), cause);
}

TEST(LlmReq, ReadsItsThirteenKeysStrictly) {
  // Only kind and messages are required, and messages may have any shape, even null or an object.
  // Numbers are strict: 4294967295 is the largest u32 and passes, 4294967296 is refused, and so is
  // 2048.0 although it is whole. An integer is taken for temperature, but null is no substitute
  // for a string.
  const struct {
    const char* req;
    const char* refusal;  // null: taken
  } cases[] = {
      {R"({"kind":"local","messages":[]})", nullptr},
      {R"({"kind":"local","messages":null,"tools":null})", nullptr},
      {R"({"kind":"local","messages":{},"max_tokens":4294967295,"temperature":-3})", nullptr},
      {R"({"messages":[]})", "missing field `kind`"},
      {R"({"kind":"local"})", "missing field `messages`"},
      {R"({"kind":"local","messages":[],"stream":true})",
       "unknown field `stream`, expected one of `kind`, `job`, `model`, `base_url`, `system`, "
       "`messages`, `tools`, `max_tokens`, `temperature`, `think`, `model_id`, `weights_file`, "
       "`claim`"},
      {R"({"kind":"local","messages":[],"max_tokens":2048.0})",
       "invalid type: floating point `2048.0`, expected u32"},
      {R"({"kind":"local","messages":[],"max_tokens":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"kind":"local","messages":[],"max_tokens":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"kind":"local","messages":[],"job":null})", "invalid type: null, expected a string"},
      {R"({"kind":null,"messages":[]})", "invalid type: null, expected a string"},
      {R"({"kind":"local","messages":[],"temperature":"0.5"})",
       "invalid type: string \"0.5\", expected f32"},
      {R"({"kind":"local","messages":[],"think":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"kind":"local","messages":[],"claim":5})",
       "invalid type: integer `5`, expected a string"},
      {R"(["local",[]])", "invalid type: sequence, expected struct LlmReq"},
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

TEST(LlmReq, TakesEveryKeyAndDefaultsTheRest) {
  std::string cause;
  // The values differ from the defaults, think being false where the default is true, so a key
  // that was read but not stored would show.
  const auto all = read(R"({"kind":"local","job":"j","model":"m","base_url":"http://h","system":"s",
    "messages":[{"text":"hi"}],"tools":[{"name":"t"}],"max_tokens":100,"temperature":0.7,"think":false,
    "model_id":"qwen","weights_file":"w.gguf","claim":"c"})",
                        cause);
  ASSERT_TRUE(all) << cause;
  EXPECT_EQ(all->job, "j");
  EXPECT_EQ(all->model, "m");
  EXPECT_EQ(all->base_url, "http://h");
  EXPECT_EQ(all->system, "s");
  EXPECT_EQ(jsonx::dump(all->messages), R"([{"text":"hi"}])");
  EXPECT_EQ(jsonx::dump(all->tools), R"([{"name":"t"}])");
  EXPECT_EQ(all->max_tokens, 100u);
  // The comparison needs the float literal: 0.7 stored as a float is not equal to the double 0.7.
  EXPECT_EQ(all->temperature, 0.7f);
  EXPECT_FALSE(all->think);
  EXPECT_EQ(all->model_id, "qwen");
  EXPECT_EQ(all->weights_file, "w.gguf");
  EXPECT_EQ(all->claim, "c");
  // Absent tools and an explicit null for messages both end up as JSON null, so code using them
  // must handle null and not only arrays.
  const auto few = read(R"({"kind":"server","messages":null})", cause);
  ASSERT_TRUE(few);
  EXPECT_TRUE(few->messages.is_null());
  EXPECT_TRUE(few->tools.is_null());
  EXPECT_EQ(few->max_tokens, 0u);
  EXPECT_EQ(few->temperature, 0.0f);
  EXPECT_TRUE(few->think);
  EXPECT_EQ(few->job, "");
}

TEST(ChatAnswer, WritesItsKeysInOrderAndNoNumberThatIsNotFinite) {
  llm::ChatAnswer a;
  a.text = "t";
  // The arguments have "b" before "a" to show that their order is kept and not sorted. The
  // optional numbers left unset must be written as null, not dropped.
  a.calls.push_back(llm::ToolCall{"c1", "echo", json::parse(R"({"b":1,"a":2})")});
  EXPECT_EQ(jsonx::dump(llm::to_json(a)),
            R"({"text":"t","calls":[{"id":"c1","name":"echo","args":{"b":1,"a":2}}],)"
            R"("truncated":false,"charged":0,"left":0,"tokens_in":0,"tokens_out":0,)"
            R"("tokens_charged":null,"token_rate_kopecks":null})");
  // JSON has no way to write NaN or infinity, so these become null, the same as an unset value.
  // The negative rate beside them must pass unchanged.
  const struct {
    double tokens_charged;
    const char* want;
  } numbers[] = {
      {1.5, "1.5"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : numbers) {
    llm::ChatAnswer n;
    n.tokens_charged = c.tokens_charged;
    n.token_rate_kopecks = -7;
    const json written = llm::to_json(n);
    EXPECT_EQ(written["tokens_charged"].dump(), c.want) << c.tokens_charged;
    EXPECT_EQ(written["token_rate_kopecks"], -7);
  }
  // An empty job is still written, and the Cyrillic text stays as it is instead of turning into
  // escapes.
  EXPECT_EQ(jsonx::dump(llm::to_json(llm::LlmDelta{"", "кус", true})),
            R"({"job":"","text":"кус","start":true})");
}

}  // namespace
