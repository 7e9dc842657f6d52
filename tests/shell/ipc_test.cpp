#include "src/shell/ipc.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

#include "src/core/json_write.h"
#include "src/core/threads.h"
#include "src/faces/bridge.h"
#include "tests/support/test_app.h"

namespace {

using shell::json;

// An object of `n` keys, the last one holding an object of `inner` keys.
std::string body_with_keys(std::size_t n, std::size_t inner = 0) {
  std::string out = "{";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += "\"k" + std::to_string(i) + "\":";
    if (i + 1 == n && inner) {
      out += body_with_keys(inner);
    } else {
      out += std::to_string(i);
    }
  }
  return out + "}";
}

TEST(CallBody, KeysAreCountedOverTheWholeBody) {
  const std::size_t max = shell::MAX_BODY_KEYS;
  struct Case {
    std::string body;
    std::string refusal;  // empty: read
  } cases[] = {
      {R"({"a":[1,{"b":null}],"c":"d"})", ""},
      {"[]", ""},
      {body_with_keys(max), ""},
      {body_with_keys(max + 1), shell::too_many_keys_text()},
      // Nested keys count too: max - 9 outside plus 10 inside.
      {body_with_keys(max - 9, 10), shell::too_many_keys_text()},
      {body_with_keys(max - 10, 10), ""},
      {"{\"a\":", shell::NOT_JSON_TEXT},
      {"{} {}", shell::NOT_JSON_TEXT},
      {"\"\xff\"", shell::NOT_JSON_TEXT},
  };
  for (const auto& c : cases) {
    auto got = shell::parse_body(c.body);
    const std::string at = c.body.substr(0, 40);
    if (c.refusal.empty()) {
      ASSERT_TRUE(got.has_value()) << at << ": " << got.error();
      EXPECT_EQ(*got, json::parse(c.body)) << at;
    } else {
      ASSERT_FALSE(got.has_value()) << at;
      EXPECT_EQ(got.error(), c.refusal) << at;
    }
  }
  EXPECT_EQ(shell::too_many_keys_text(), "в теле вызова больше 1000000 ключей");
}

std::string nested(std::size_t depth, bool arrays) {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += arrays ? "[" : "{\"a\":";
  out += "1";
  for (std::size_t i = 0; i < depth; ++i) out += arrays ? "]" : "}";
  return out;
}

// A body nested past the cap is refused while it is read; one at the cap is read, and writing it
// back (what an answer or an event to every page does) fits a connection thread's stack.
TEST(CallBody, NestingIsCapped) {
  const std::size_t max = shell::MAX_BODY_DEPTH;
  struct Case {
    std::size_t depth;
    bool arrays;
    bool read;
  } cases[] = {
      {max, true, true},       {max, false, true},    {max + 1, true, false},
      {max + 1, false, false}, {30'000, true, false}, {30'000, false, false},
  };
  for (const auto& c : cases) {
    auto got = shell::parse_body(nested(c.depth, c.arrays));
    const std::string at = std::to_string(c.depth) + (c.arrays ? " arrays" : " objects");
    if (!c.read) {
      ASSERT_FALSE(got.has_value()) << at;
      EXPECT_EQ(got.error(), shell::too_deep_text()) << at;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << at << ": " << got.error();
    std::string written;
    ASSERT_TRUE(threads::run_on_stack(threads::CONNECTION_STACK,
                                      [&] { written = jsonx::write_compact(*got); }));
    EXPECT_EQ(written, nested(c.depth, c.arrays)) << at;
  }
  EXPECT_EQ(shell::too_deep_text(), "в теле вызова вложенность глубже 256 уровней");
}

// The refusal reaches the page as the call's answer, over the real bridge.
TEST(CallBody, TheBridgeRefusesTooManyKeys) {
  testing_support::TestApp app;
  shell::Bridge bridge(app.shell(),
                       [](const std::string&) { return std::optional<shell::PageFile>(); });
  ASSERT_TRUE(bridge.start(0));
  app.app().add_local_origin(bridge.origin());
  httplib::Client c("127.0.0.1", bridge.port());
  c.set_read_timeout(60, 0);
  const httplib::Headers auth{{"x-vorn-ipc-token", bridge.token()}};
  auto r =
      c.Post("/ipc/job_peek", auth, body_with_keys(shell::MAX_BODY_KEYS + 1), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(json::parse(r->body), shell::too_many_keys_text());
  r = c.Post("/ipc/job_peek", auth, R"({"key":"x"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  bridge.stop();
}

}  // namespace
