/*
 * Checks how calls to the server are built, refused and reported, with no case needing an answer
 * from a server. A net::ServerRequest becomes the final URL, headers and body text in
 * build_server_request; a refusal's status and body become an FbError, which is then written as
 * JSON, classed as transient or lasting, or noted by fail. The last tests pass bad arguments to
 * Api::call and expect it to stop before sending. The action log is shared by the whole process,
 * so tests compare it with its state just before instead of expecting it to be empty.
 */
#include "src/net/fbcall.h"

#include <gtest/gtest.h>

#include "src/core/json_strict.h"
#include "src/diag/actionlog.h"
#include "src/net/server.h"

namespace {

using fb::api::FbError;
using jsonx::json;

TEST(FbRequest, CarriesKeyIdempotencyQueryAndBody) {
  net::ServerRequest d;
  d.method = "POST";
  d.path = "/v1/fb/threads/7/messages";
  d.key = "k-1";
  d.idempotency_key = "idem-9";
  // Query values are form-encoded: a space becomes "+", so a real "+" must be escaped. The zone
  // "+03:00" is sent as %2B03%3A00; left as it is, it would be read back as a space.
  d.query = {{"since", "2025-03-04T10:00:00+03:00"}, {"q", "a b&c=d"}};
  // The keys go in as z, a and must come out as a, z, so the text sent does not depend on the
  // order in which a caller fills the object.
  d.body = json::object();
  (*d.body)["z"] = 1;
  (*d.body)["a"] = "x";
  auto r = net::build_server_request(d, net::general_client(), "https://h.example");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->method, "POST");
  EXPECT_EQ(r->url,
            "https://h.example/v1/fb/threads/7/messages?since=2025-03-04T10%3A00%3A00%2B03%3A00"
            "&q=a+b%26c%3Dd");
  // The whole list is compared, so the order of the headers and the absence of further ones are
  // checked too.
  EXPECT_EQ(r->headers, (std::vector<std::string>{"x-vorn-key: k-1", "Idempotency-Key: idem-9",
                                                  "content-type: application/json"}));
  EXPECT_EQ(r->body.value_or(""), R"({"a":"x","z":1})");
  // Nothing set on d asks for this limit; the builder sets it itself.
  EXPECT_TRUE(r->same_host_redirects);
}

TEST(FbRequest, QueryJoinsAnExistingOneAndEmptyGoesAway) {
  net::ServerRequest d;
  d.method = "GET";
  d.path = "/v1/x?a=1";
  // The path already holds a "?", so the first pair has to be joined with "&".
  d.query = {{"b", "2"}};
  EXPECT_EQ(net::build_server_request(d, net::general_client(), "https://h")->url,
            "https://h/v1/x?a=1&b=2");
  d.path = "/v1/x";
  // With no pairs left, the URL must not end in a bare "?".
  d.query.clear();
  auto r = net::build_server_request(d, net::general_client(), "https://h");
  EXPECT_EQ(r->url, "https://h/v1/x");
  EXPECT_EQ(r->headers, std::vector<std::string>{"x-vorn-key: "}) << "the key is always sent";
}

TEST(FbRequest, InvalidHeaderValuesAndEmptyBasesDoNotBuild) {
  net::ServerRequest d;
  d.method = "GET";
  d.path = "/v1/fb/inbox";
  // A line break in a value would end the header early and begin another one, so the build fails
  // instead of sending it. DEL is refused too, while a tab, tried below, is allowed.
  for (const char* key : {"a\nb", "a\rb", "a\x7f"}) {
    d.key = key;
    EXPECT_FALSE(net::build_server_request(d, net::general_client(), "https://h").has_value());
  }
  d.key = "tab\tok";
  EXPECT_TRUE(net::build_server_request(d, net::general_client(), "https://h").has_value());
  // The key is valid again here, so only the idempotency key can cause this failure. It is reset
  // afterwards so that the last check fails on the blank base alone.
  d.idempotency_key = "x\ny";
  EXPECT_FALSE(net::build_server_request(d, net::general_client(), "https://h").has_value());
  d.idempotency_key.reset();
  EXPECT_FALSE(net::build_server_request(d, net::general_client(), "  ").has_value());
}

TEST(FbRefusal, ReadsCodeMessageAndData) {
  struct Case {
    std::uint16_t status;
    std::string body;
    FbError want;
  };
  json extra = json::object();
  extra["thread"] = 4;
  json retry = json::object();
  retry["retry_after_seconds"] = 30;
  // A string under "error" becomes the code, and fields other than error and message stay in data,
  // as {"thread":4} does. When "error" is no string or the body is null, the code comes from the
  // status, as in http:403; the 502 page gives server_error.
  const std::vector<Case> cases = {
      {404,
       R"({"error":"not_found","message":"нет такой","thread":4})",
       {"not_found", "нет такой", extra, 404}},
      {403, R"({"error":17})", {"http:403", "", json::object(), 403}},
      {502, "<html>bad gateway</html>", {"server_error", "", json::object(), 502}},
      // The wait the server asks for stays in data, with every other field.
      {429,
       R"({"error":"rate_limited","message":"slow","retry_after_seconds":30})",
       {"rate_limited", "slow", retry, 429}},
      {400, "null", {"http:400", "", json::object(), 400}},
  };
  for (const Case& c : cases) EXPECT_EQ(fb::api::parse_refusal(c.status, c.body), c.want) << c.body;
  // Each letter takes two bytes in UTF-8, so 500 of them are 1000 bytes. The 800 bytes that remain
  // are 400 whole letters.
  std::string long_message;
  for (int i = 0; i < 500; ++i) long_message += "ж";
  const FbError cut =
      fb::api::parse_refusal(400, R"({"error":"x","message":")" + long_message + "\"}");
  EXPECT_EQ(cut.message.size(), 800u);
}

TEST(FbRefusal, WrittenAsHttpCodeMessageDataInThisOrder) {
  json data = json::object();
  data["retry_after_seconds"] = 30;
  const FbError e{"rate_limited", "slow", data, 429};
  // The text is compared, not the parsed value, because the order of the fields is part of the
  // check.
  EXPECT_EQ(
      jsonx::dump(fb::api::write_error(e)),
      R"({"http":429,"code":"rate_limited","message":"slow","data":{"retry_after_seconds":30}})");
  // A failure without an HTTP answer has status 0. Null data and an empty message are still
  // written, so the same four keys appear.
  EXPECT_EQ(jsonx::dump(fb::api::write_error(FbError{"net:connect", "", nullptr, 0})),
            R"({"http":0,"code":"net:connect","message":"","data":null})");
}

TEST(FbRefusal, TransientOrLasting) {
  struct Case {
    const char* code;
    std::uint16_t http;
    bool transient;
  };
  // Neither the status nor the prefix decides alone: at status 0 net:timeout is transient and
  // fb:no_key is not, and net:parse is lasting although it begins with net:. A cooldown code
  // carries a number, so it cannot be matched as one fixed string.
  const Case cases[] = {
      {"server_error", 502, true}, {"net:timeout", 0, true},  {"net:cooldown:40", 0, true},
      {"rate_limited", 429, true}, {"not_found", 404, false}, {"net:parse", 200, false},
      {"http:403", 403, false},    {"fb:no_key", 0, false},
  };
  for (const Case& c : cases) {
    FbError e;
    e.code = c.code;
    e.http = c.http;
    EXPECT_EQ(fb::api::transient(e), c.transient) << c.code;
  }
}

TEST(FbFail, NotesOneShortDetail) {
  struct Case {
    std::string code;
    std::uint16_t http;
    const char* detail;  // nullptr: the code's first 40 characters
  };
  // The code is shortened before it is noted: the number after net:cooldown goes, the Cyrillic
  // text becomes "other", and 60 letters are cut to 40. The code fb_disabled leaves no note at
  // all.
  const std::vector<Case> cases = {
      {"net:cooldown:37", 0, "code=net:cooldown http=0"},
      {"not_found", 404, "code=not_found http=404"},
      {"Ошибка сервера", 500, "code=other http=500"},
      {std::string(60, 'a'), 400, nullptr},
      {"fb_disabled", 403, nullptr},
  };
  for (const Case& c : cases) {
    // Earlier tests and cases may have left entries, so the size and the last entry are taken anew
    // for each case.
    const std::size_t before = actionlog::snapshot().size();
    const auto last_before = before ? actionlog::snapshot().back() : actionlog::Entry{};
    FbError e;
    e.code = c.code;
    e.http = c.http;
    // fail hands back the error unchanged, so a caller can note and return it in one expression.
    EXPECT_EQ(fb::Api::fail(e), e);
    const auto after = actionlog::snapshot();
    if (c.code == "fb_disabled") {
      EXPECT_EQ(after.size(), before);
      if (!after.empty()) {
        EXPECT_EQ(after.back(), last_before);
      }
      continue;
    }
    ASSERT_FALSE(after.empty());
    const std::string want =
        c.detail ? c.detail : "code=" + std::string(40, 'a') + " http=" + std::to_string(c.http);
    EXPECT_EQ(after.back().area, "review");
    EXPECT_EQ(after.back().name, "fb.req.fail");
    EXPECT_EQ(after.back().detail.value_or(""), want);
    EXPECT_EQ(after.back().ok, false);
  }
}

TEST(FbEndpoints, PathsFilledWithTheIdInDecimal) {
  using namespace fb::api;
  EXPECT_EQ(path_of(MESSAGES, 42), "/v1/fb/threads/42/messages");
  EXPECT_EQ(path_of(FILE_UPLOAD_URL, -7), "/v1/fb/files/-7/upload-url");
  // This path has no placeholder, so the id is ignored.
  EXPECT_EQ(path_of(INBOX, 42), "/v1/fb/inbox");
  // Each {id} and {file_id} takes the same number, and a name that is not known stays in the path
  // as written.
  EXPECT_EQ(path_of(Endpoint{"GET", "/{id}/{id}/{file_id}/{x}"}, 9), "/9/9/9/{x}");
  // INT64_MIN has no positive counterpart in 64 bits, so code that negates the id before printing
  // it would overflow here.
  EXPECT_EQ(path_of(Endpoint{"GET", "/{id}"}, INT64_MIN), "/-9223372036854775808");
}

// What does not fit the row goes nowhere: the key is never tried, so no network is needed.
TEST(FbEndpoints, ArgumentsThatDoNotFitTheRowSendNothing) {
  using namespace fb::api;
  struct Case {
    const Endpoint* endpoint;
    Args args;
  };
  const json body = json::object();
  const std::vector<Case> cases = {
      {&MESSAGE_POST, {7, {}, body, std::nullopt}},                 // no idempotency key
      {&MESSAGE_POST, {7, {}, body, ""}},                           // an empty one
      {&MESSAGE_POST, {7, {}, std::nullopt, "k"}},                  // no body
      {&MESSAGE_POST, {7, {}, json::array(), "k"}},                 // a body that is no object
      {&THREAD_READ, {7, {}, body, "k"}},                           // a key on a row without one
      {&VERSION_COMMIT, {7, {}, body, std::nullopt}},               // a body on a row without one
      {&INBOX, {0, {{"after", "1"}}, std::nullopt, std::nullopt}},  // a query key not its own
  };
  // Misfit arguments are the caller's mistake and are only returned, so the log must not grow over
  // the whole loop.
  const std::size_t notes = actionlog::snapshot().size();
  for (const Case& c : cases) {
    auto got = fb::Api{"key"}.call(*c.endpoint, c.args);
    ASSERT_FALSE(got.has_value()) << c.endpoint->path;
    EXPECT_EQ(got.error(), (FbError{"bad_request", "", nullptr, 0})) << c.endpoint->path;
  }
  EXPECT_EQ(actionlog::snapshot().size(), notes);
}

TEST(FbCall, AnInvalidMethodFailsWithoutSending) {
  fb::Api api{"key"};
  net::ServerRequest d;
  // An HTTP method cannot contain a space, so the request fails before it is sent and the error
  // carries status 0.
  d.method = "GE T";
  d.path = "/v1/fb/inbox";
  auto got = api.call(d);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, "net:other");
  EXPECT_EQ(got.error().http, 0);
}

}  // namespace
