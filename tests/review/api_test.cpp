// The exchange's server records read strictly from answers (one table of answers and what each
// reads as, or "net:parse"), the account record written back, grant headers as text pairs, and
// the request bodies built on this side.

#include "src/review/api.h"

#include <gtest/gtest.h>

#include "src/core/json_strict.h"
#include "src/core/json_write.h"

namespace {

using fb::json;
using fb::api::FbError;

// Bad JSON in a test's own text fails the test, and null is returned so that the caller can go on
// without reading an empty result.
json parse(std::string_view text) {
  auto v = jsonx::parse_strict(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json();
}

// A record as its table writes it: every field, in the table's order.
template <class R>
json written(const R& r) {
  // The written text is parsed again, so comparisons see the values and not the writer's line
  // breaks.
  jsonx::PrettyWriter w;
  fb::store::Codec<R>::write(w, r);
  return parse(w.take());
}

// Wraps a reader so that its record comes back as JSON. The readers return different types; after
// this they share one function type and fit in one table, with their errors passed on unchanged.
template <class R, class Read>
std::function<std::expected<json, FbError>(const json&)> as(Read read) {
  return [read](const json& v) -> std::expected<json, FbError> {
    auto got = read(v);
    if (!got) return std::unexpected(got.error());
    return written<R>(*got);
  };
}

// Two rules meet here: an absent field takes its default, while a present one of the wrong type
// refuses the whole answer. Unknown keys are skipped at every level the cases try.
TEST(ReviewRecords, AnswersReadStrictlyOrNotAtAll) {
  const auto me = as<fb::Me>(&fb::api::read_me);
  const auto upload = as<fb::Upload>(&fb::api::read_upload);
  const auto version = as<fb::VersionCreated>(&fb::api::read_version_created);
  const auto answer = as<fb::AnswerCreated>(&fb::api::read_answer_created);
  const auto files = as<fb::Files>(&fb::api::read_files);
  // The same empty answer goes through read_me and through parse_reply, and both must give the
  // same account.
  const auto account = as<fb::Me>(&net::parse_reply);
  constexpr const char* NULL_LIMITS =
      R"({"video_bytes":null,"answer_bytes":null,"image_bytes":null,"images_max":null,)"
      R"("per_day":null,"video_bytes_high":null,"keep_days":null,"keep_days_high":null})";
  // What "{}" reads as: plain texts become empty, flags false and numbers 0, while optional fields
  // become null. Null is therefore accepted for email or a single limit, but not for name or for
  // limits as a whole.
  const std::string EMPTY_ME = std::string(R"({"code":"","name":"","email":null,)") +
                               R"("requests_enabled":false,"folder_hint":null,"limits":)" +
                               NULL_LIMITS + R"(,"server_time":0})";
  // Only file_id and url are required in a grant; the rest are the defaults, with an empty object
  // for headers. Null headers are refused, but a null index is the same as none.
  constexpr const char* BARE_UPLOAD =
      R"({"file_id":3,"index":null,"sha256":"","method":"","url":"u","headers":{},"expires_at":0})";
  const std::optional<std::string> BAD;
  struct Case {
    const char* what;
    std::function<std::expected<json, FbError>(const json&)> read;
    std::string answer;
    std::optional<std::string> reads_as;  // BAD: unreadable
  };
  // Limits are unsigned 64-bit numbers, so 18446744073709551615 is read exactly and -1 is refused.
  // The server time is signed: -5 is read, but 9223372036854775808 is one past its largest value.
  // Numbers written as 2.5 or 1e3 are refused for whole-number fields. A created answer may also
  // be an array of exactly two, the id and then the uploads.
  const std::vector<Case> cases = {
      {"an empty account", me, "{}", EMPTY_ME},
      {"the account call's reader", account, "{}", EMPTY_ME},
      {"a negative limit", me, R"({"limits":{"images_max":-1}})", BAD},
      {"a null limit", me, R"({"limits":{"images_max":null}})", EMPTY_ME},
      {"null limits", me, R"({"limits":null})", BAD},
      {"a fraction in a limit", me, R"({"limits":{"per_day":2.5}})", BAD},
      {"an exponent in the server time", me, R"({"server_time":1e3})", BAD},
      {"a server time past 64 bits", me, R"({"server_time":9223372036854775808})", BAD},
      {"a null name", me, R"({"name":null})", BAD},
      {"a null e-mail", me, R"({"email":null})", EMPTY_ME},
      {"requests as a number", me, R"({"requests_enabled":1})", BAD},
      {"not an object", me, "[]", BAD},
      {"a whole account", me,
       R"({"code":"K7","name":"Аня","email":"a@b.c","requests_enabled":true,"folder_hint":"x",)"
       R"("limits":{"video_bytes":18446744073709551615,"keep_days":7,"extra":1},)"
       R"("server_time":-5,"unknown":{"deep":[1]}})",
       R"({"code":"K7","name":"Аня","email":"a@b.c","requests_enabled":true,"folder_hint":"x",)"
       R"("limits":{"video_bytes":18446744073709551615,"answer_bytes":null,"image_bytes":null,)"
       R"("images_max":null,"per_day":null,"video_bytes_high":null,"keep_days":7,)"
       R"("keep_days_high":null},"server_time":-5})"},
      {"a grant with its two required keys", upload, R"({"file_id":3,"url":"u"})", BARE_UPLOAD},
      {"a grant without url", upload, R"({"file_id":3})", BAD},
      {"a grant without file id", upload, R"({"url":"u"})", BAD},
      {"a grant with a null index", upload, R"({"file_id":3,"url":"u","index":null})", BARE_UPLOAD},
      {"a grant with a negative index", upload, R"({"file_id":3,"url":"u","index":-1})", BAD},
      {"headers that are no object", upload, R"({"file_id":3,"url":"u","headers":[]})", BAD},
      {"null headers", upload, R"({"file_id":3,"url":"u","headers":null})", BAD},
      {"a declared version alone", version, R"({"version_id":9})",
       R"({"version_id":9,"n":0,"uploads":[]})"},
      {"a declaration without its id", version, R"({"n":2,"uploads":[]})", BAD},
      {"a declaration with a bad grant", version, R"({"version_id":9,"uploads":[{"url":"u"}]})",
       BAD},
      {"an answer as an object", answer, R"({"answer_id":4,"uploads":[{"file_id":3,"url":"u"}]})",
       std::string(R"({"answer_id":4,"uploads":[)") + BARE_UPLOAD + "]}"},
      {"an answer as a pair", answer, R"([4,[{"file_id":3,"url":"u"}]])",
       std::string(R"({"answer_id":4,"uploads":[)") + BARE_UPLOAD + "]}"},
      {"an answer pair of three", answer, R"([4,[],1])", BAD},
      {"an answer pair of one", answer, "[4]", BAD},
      {"an answer pair with a text id", answer, R"(["4",[]])", BAD},
      {"an answer without its id", answer, R"({"uploads":[]})", BAD},
      {"an empty listing", files, "{}", R"({"files":[],"layout":null})"},
      {"a listing file without its id", files, R"({"files":[{"name":"a"}]})", BAD},
      {"a listing file of 1.5 bytes", files, R"({"files":[{"file_id":1,"size":1.5}]})", BAD},
      {"a listing file of -3 bytes", files, R"({"files":[{"file_id":1,"size":-3}]})", BAD},
      {"a listing with unknown keys and a layout", files,
       R"({"files":[{"file_id":1,"x":{"y":1},"item_id":null,"group_id":"g"}],)"
       R"("layout":{"b":[1,{"a":null}]},"z":0})",
       R"({"files":[{"file_id":1,"name":"","mime":"","role":"","item_id":null,"group_id":"g",)"
       R"("size":0,"sha256":"","url":"","expires_at":0}],"layout":{"b":[1,{"a":null}]}})"},
  };
  for (const Case& c : cases) {
    auto got = c.read(parse(c.answer));
    if (!c.reads_as) {
      // Must stop the test here, since the next line reads the error of a result that would hold a
      // value.
      ASSERT_FALSE(got.has_value()) << c.what;
      // Every refusal gives the same error whatever field was wrong, so callers learn that the
      // answer was unreadable but not where.
      EXPECT_EQ(got.error(), (FbError{"net:parse", "", nullptr, 200})) << c.what;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.what;
    EXPECT_EQ(*got, parse(*c.reads_as)) << c.what;
  }
}

// The first comparison is of text, so it also fixes the order of the fields and that unset ones
// are written as null.
TEST(ReviewRecords, TheAccountWrittenBackReadsTheSame) {
  fb::Me me;
  EXPECT_EQ(jsonx::dump(fb::api::write_me(me)),
            R"({"code":"","name":"","email":null,"requests_enabled":false,"folder_hint":null,)"
            R"("limits":{"video_bytes":null,"answer_bytes":null,"image_bytes":null,)"
            R"("images_max":null,"per_day":null,"video_bytes_high":null,"keep_days":null,)"
            R"("keep_days_high":null},"server_time":0})");
  me.code = "K7";
  me.email = "a@b.c";
  me.requests_enabled = true;
  // Zero is a set value and must not come back as null.
  me.limits.images_max = 0;
  // The ends of both ranges: passed through a double, UINT64_MAX would be rounded and would not
  // compare equal below.
  me.limits.video_bytes_high = UINT64_MAX;
  me.server_time = INT64_MIN;
  EXPECT_EQ(fb::api::read_me(fb::api::write_me(me)), me);
}

TEST(ReviewRecords, GrantHeadersAsTextPairsInByteOrder) {
  // Only one of the five values is text. The others become their compact JSON text, so 2 gives
  // "2", null gives "null" and the object gives {"k":[1]}.
  auto grant = fb::api::read_upload(parse(
      R"({"file_id":1,"url":"u","headers":{"x-b":"1","x-a":2,"X-c":true,"n":null,"o":{"k":[1]}}})"));
  ASSERT_TRUE(grant.has_value());
  // Byte order puts capitals before small letters, so "X-c" comes before "n" and apart from "x-a",
  // whatever order the answer had.
  EXPECT_EQ(grant->header_pairs(), (std::vector<std::pair<std::string, std::string>>{
                                       {"X-c", "true"},
                                       {"n", "null"},
                                       {"o", R"({"k":[1]})"},
                                       {"x-a", "2"},
                                       {"x-b", "1"},
                                   }));
  EXPECT_TRUE(fb::api::read_upload(parse(R"({"file_id":1,"url":"u"})"))->header_pairs().empty());
}

TEST(ReviewBodies, ReactionsLinkRequestsEndsAndDeclarations) {
  using fb::api::link_request_body;
  using fb::api::react_body;
  // Blanks and tabs at both ends are trimmed, and the emoji's four bytes are written as they are,
  // not as an escape.
  EXPECT_EQ(jsonx::dump(react_body("  \xF0\x9F\x91\x8D \t")), "{\"emoji\":\"\xF0\x9F\x91\x8D\"}");
  EXPECT_EQ(jsonx::dump(react_body(std::string(16, 'a'))),
            "{\"emoji\":\"" + std::string(16, 'a') + "\"}");
  // No text, empty text, blanks alone and a text of 17 characters all become null. One of 16 is
  // still sent, so a text that is too long is dropped and not cut.
  for (std::optional<std::string_view> none :
       {std::optional<std::string_view>(), std::optional<std::string_view>(""),
        std::optional<std::string_view>("   "),
        std::optional<std::string_view>("12345678901234567")})
    EXPECT_EQ(jsonx::dump(react_body(none)), R"({"emoji":null})") << none.value_or("(none)");

  // The address decides in the end: asked to share but given only blanks, the body says
  // share_email false and has no email key. The code goes out untrimmed.
  EXPECT_EQ(jsonx::dump(link_request_body(" C0DE ", true, "  ")),
            R"({"code":" C0DE ","share_email":false})");
  EXPECT_EQ(jsonx::dump(link_request_body("c", true, std::nullopt)),
            R"({"code":"c","share_email":false})");
  // The reverse case: an address is at hand but sharing was not asked for, so it must not appear
  // in the body.
  EXPECT_EQ(jsonx::dump(link_request_body("c", false, "a@b.c")),
            R"({"code":"c","share_email":false})");
  EXPECT_EQ(jsonx::dump(link_request_body("c", true, " a@b.c ")),
            R"({"code":"c","share_email":true,"email":"a@b.c"})");

  json body = json::object();
  body["until"] = "2030-01-01";
  body["label"] = "x";
  // put writes over the "until" already there and leaves the other keys alone. Clearing is an
  // explicit null, not a missing key.
  fb::UntilArg::clear().put(body);
  EXPECT_EQ(jsonx::dump(body), R"({"until":null,"label":"x"})");
  fb::UntilArg::of(" 2031-02-03 ").put(body);
  EXPECT_EQ(jsonx::dump(body), R"({"until":"2031-02-03","label":"x"})");
  // A blank or absent date is the same as clearing, so an empty input field cannot send an empty
  // text as a date.
  EXPECT_EQ(fb::UntilArg::of("  "), fb::UntilArg::clear());
  EXPECT_EQ(fb::UntilArg::of(std::nullopt), fb::UntilArg::clear());

  // The largest size must be written in full, and absent ids as null; the second file has size 0
  // and an empty digest, which are written too.
  std::vector<fb::api::DeclFile> decl = {
      {"a.mp4", "video/mp4", UINT64_MAX, std::string(64, 'a'), "video", std::nullopt, std::nullopt},
      {"b.jpg", "image/jpeg", 0, "", "image", "i", "g"}};
  EXPECT_EQ(jsonx::dump(fb::api::write_declare_files(decl)),
            R"([{"name":"a.mp4","mime":"video/mp4","size":18446744073709551615,"sha256":")" +
                std::string(64, 'a') +
                R"(","role":"video","item_id":null,"group_id":null},)"
                R"({"name":"b.jpg","mime":"image/jpeg","size":0,"sha256":"","role":"image",)"
                R"("item_id":"i","group_id":"g"}])");
  // An upload source with the same values must declare itself exactly as the second file above.
  // Its size and digest are not set here, and match the 0 and empty text there.
  fb::UpSrc src;
  src.name = "b.jpg";
  src.mime = "image/jpeg";
  src.role = "image";
  src.item_id = "i";
  src.group_id = "g";
  EXPECT_EQ(fb::api::write_declare_files(std::vector<fb::UpSrc>{src})[0],
            fb::api::write_declare_files(decl)[1]);
}

}  // namespace
