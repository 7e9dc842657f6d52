/*
 * Checks how a reply is turned into an HTTP answer. One table covers reading the Accept header,
 * one covers which replies may go out as bare text, and the last covers the status, type and body
 * that follow from a reply and the caller's wish.
 */
#include "src/faces/answers.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

using shell::json;

// Which calls take a text answer as plain text, and which answers go that way.
TEST(PlainTextAnswer, AskedForByAcceptAndGivenOnlyForValidText) {
  // The type must be named exactly, in either case and anywhere in the list; wildcards do not ask
  // for it, and a q of zero, however written, declines it.
  const std::pair<const char*, bool> accepts[] = {
      {"text/plain", true},
      {"TEXT/Plain; charset=utf-8", true},
      {"application/json, text/plain;q=0.5", true},
      {" text/plain ;q=1", true},
      {"text/plain;q=0", false},
      {"text/plain;q=0.000", false},
      {"text/plain;q=0, application/json", false},
      {"*/*", false},
      {"text/*", false},
      {"text/plainer", false},
      {"text/html", false},
      {"", false},
  };
  for (const auto& [accept, want] : accepts) EXPECT_EQ(shell::accepts_plain_text(accept), want) << accept;

  const std::string doc = R"({"title":"Монтаж «ролика» 🎬"})";
  // A null pointer here means the reply must stay JSON, which differs from the empty string,
  // itself a text answer. A leading byte order mark keeps a text as JSON, since UTF-8 decoders
  // commonly strip it; at the end it is ordinary content.
  const std::pair<shell::Reply, const char*> replies[] = {
      {shell::Reply::value_of(doc), doc.c_str()},
      {shell::Reply::value_of(""), ""},
      {shell::Reply::value_of(nullptr), nullptr},
      {shell::Reply::value_of(json::object()), nullptr},
      {shell::Reply::value_of(json::array({"a"})), nullptr},
      {shell::Reply::value_of(std::string("a\xff")), nullptr},
      {shell::Reply::value_of("\xEF\xBB\xBF{}"), nullptr},
      {shell::Reply::value_of("{}\xEF\xBB\xBF"), "{}\xEF\xBB\xBF"},
      {shell::Reply::error("нет доступа"), nullptr},
      {shell::Reply::written_of({nullptr, "\"x\""}), nullptr},
  };
  for (const auto& [reply, want] : replies) {
    const std::string* got = shell::plain_text_of(reply);
    // The default dump throws on invalid UTF-8, which one of these replies holds on purpose, so
    // bad bytes are replaced for the failure message.
    const std::string shown = reply.value.dump(-1, ' ', false, json::error_handler_t::replace);
    if (!want) {
      EXPECT_EQ(got, nullptr) << shown;
    } else {
      ASSERT_NE(got, nullptr) << shown;
      EXPECT_EQ(*got, want);
    }
  }
}

// The one choice both faces make for every reply: status, type and body.
TEST(PlainTextAnswer, EveryReplyGoesOutOneWayForBothFaces) {
  const std::string doc = "{\"a\":\"Ж\"}";
  struct Case {
    shell::Reply reply;
    bool plain;
    int status;
    std::string type;
    std::string body;
  };
  const std::string json_type = "application/json";
  Case cases[] = {
      {shell::Reply::value_of(doc), true, 200, shell::PLAIN_TEXT_TYPE, doc},
      {shell::Reply::value_of(doc), false, 200, json_type, json(doc).dump(-1, ' ', true)},
      {shell::Reply::value_of(nullptr), true, 200, json_type, "null"},
      {shell::Reply::error("нет доступа"), true, 400, json_type, json("нет доступа").dump()},
      {shell::Reply::written_of({nullptr, "[1]"}), true, 200, json_type, "[1]"},
  };
  for (auto& c : cases) {
    const shell::AnswerBody a = shell::answer_body(c.reply, c.plain);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.type, c.type) << c.body;
    EXPECT_EQ(a.body, c.body);
  }
}

}  // namespace
