#include "src/core/json_push.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/core/json_strict.h"
#include "src/core/text.h"

namespace {

using jsonx::json;

// What the whole text reads as: the generic reader's value once ill-formed UTF-8 is replaced.
std::string whole(const std::string& text) {
  const std::string valid = text::to_valid_utf8(text);
  const json v = json::parse(valid, nullptr, false);
  return v.is_discarded() ? "<none>" : jsonx::dump(v);
}

std::string pushed(const std::vector<std::string_view>& pieces, std::uint64_t announced = 0) {
  jsonx::PushReader reader;
  if (announced) reader.expect(announced);
  for (std::string_view p : pieces) reader.push(p);
  const auto v = reader.finish();
  return v ? jsonx::dump(*v) : "<none>";
}

const std::string TEXTS[] = {
    // Values of every kind, at the top and nested.
    R"({"result":{"data":[{"b64_json":"QUJD","seed":1},{"url":"u"},5,{"b64_json":7}],"text":"hi"},"credits_charged":3})",
    R"(  [1, -2, 0, -0, 3.5, 1e3, -1.25E-2, 18446744073709551615, 18446744073709551616, 9223372036854775808, -9223372036854775809] )",
    "true",
    "false",
    "null",
    "0",
    "-7",
    "\"x\"",
    "[]",
    "{}",
    "[[[[[]]]]]",
    R"({"a":{"b":{"c":[{}]}}})",
    " \t\r\n{ \"a\" : [ true , false , null ] }\n",
    // Escapes, surrogate pairs, the escaped NUL, DEL and text past ASCII.
    R"(["\"\\\/\b\f\n\r\t", "\u0041\u00e9\u4e2d\ud83d\ude00", "a\u0000b", "ÿ€ Привет 😀"])",
    // Ill-formed UTF-8 inside texts and keys: replaced.
    "[\"a\xff"
    "b\", \"\xe2\x82\", \"\xc3\", \"\xf0\x9f\x98\", \"\xed\xa0\x80\", \"\xc3\\u00a9\xa9\"]",
    "{\"k\xfe\":\"v\x80\"}",
    // A repeated key: its first place, its last value.
    R"({"a":1,"b":2,"a":{"x":[3]}})",
    // A byte-order mark before the value.
    "\xEF\xBB\xBF{\"bom\":true}",
    // Not JSON.
    "",
    "   ",
    "\xEF\xBB",
    "\xEF\xBB\xBF",
    "\xEF[1]",
    "{",
    "[1,",
    "[1,]",
    "{\"a\":1,}",
    "{\"a\" 1}",
    "{1:2}",
    "[01]",
    "[1.]",
    "[.5]",
    "[+1]",
    "[-]",
    "[1e]",
    "1e400",
    "[--1]",
    "[1-2]",
    "nul",
    "nulll",
    "True",
    "[tru]",
    "\"open",
    "\"a\nb\"",
    "\"\\x\"",
    "\"\\u12\"",
    "\"\\u12G4\"",
    "\"\\ud800\"",
    "\"\\ud800x\"",
    "\"\\ud800\\n\"",
    "\"\\ud800\\u0041\"",
    "\"\\udc00\"",
    "[1] 2",
    "{}{}",
    "[1]x",
    "\xff",
    "[\xff]",
    "{\"a\":1}}",
    "]",
    "[}",
    "{]",
};

TEST(PushReader, ReadsAsTheWholeTextReadsWhereverThePiecesEnd) {
  for (const std::string& text : TEXTS) {
    const std::string want = whole(text);
    EXPECT_EQ(pushed({text}), want) << text;
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < text.size(); ++i) bytes.emplace_back(text.data() + i, 1);
    EXPECT_EQ(pushed(bytes), want) << "byte by byte: " << text;
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      const std::string_view all(text);
      EXPECT_EQ(pushed({all.substr(0, cut), all.substr(cut)}), want) << cut << ": " << text;
    }
  }
}

TEST(PushReader, ALongTextArrivesWholeInLargePieces) {
  // Plain runs longer than any piece, a wide byte far in, and an escape at a piece's edge.
  std::string body = "{\"b64\":\"";
  body += std::string(300'000, 'A');
  body += "\\n\xd0\x96";
  body += std::string(70'000, 'z');
  body += "\xff\"}";
  const std::string want = whole(body);
  ASSERT_NE(want, "<none>");
  // The announced length only makes room: too short, true or too long, the value is the same.
  for (std::uint64_t announced : {std::uint64_t{0}, std::uint64_t{100}, std::uint64_t{body.size()},
                                  std::uint64_t{body.size()} * 3}) {
    for (std::size_t piece : {std::size_t{1} << 16, std::size_t{4096}, std::size_t{300'009}}) {
      std::vector<std::string_view> pieces;
      for (std::size_t at = 0; at < body.size(); at += piece)
        pieces.push_back(std::string_view(body).substr(at, piece));
      EXPECT_EQ(pushed(pieces, announced), want) << piece << " " << announced;
    }
  }
}

TEST(PushReader, SaysSoOnceTheTextCannotBeJsonAndReadsOnce) {
  jsonx::PushReader broken;
  EXPECT_TRUE(broken.push("[1, 2"));
  EXPECT_FALSE(broken.push("]]"));
  EXPECT_FALSE(broken.push("]"));
  EXPECT_FALSE(broken.finish());
  jsonx::PushReader fine;
  EXPECT_TRUE(fine.push("42"));
  EXPECT_EQ(fine.finish(), json(42));
  EXPECT_FALSE(fine.finish());
}

}  // namespace
