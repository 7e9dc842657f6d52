#include "src/core/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr const char* R = "\xEF\xBF\xBD";

// Each ill-formed piece becomes one U+FFFD over its maximal subpart, as Python's
// bytes.decode("utf-8", "replace") does.
TEST(Utf8, IllFormedPiecesBecomeOneReplacementEach) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc", "abc"},
      {"\xE2\x82", R},                                   // truncated three-byte sequence
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},                  // the euro sign
      {"\xC0\xAF", std::string(R) + R},                  // overlong lead
      {"\xED\xA0\x80", std::string(R) + R + R},          // surrogate
      {"\xF4\x90\x80\x80", std::string(R) + R + R + R},  // past U+10FFFF
      {"\xF0\x9F\x98", R},                               // truncated four-byte sequence
      {"a\xFF"
       "b",
       std::string("a") + R + "b"},
      {"\xE0\x80\xAF", std::string(R) + R + R},
      {"\xF1\x80\x80\xE2\x82\xAC", std::string(R) + "\xE2\x82\xAC"},
      {"\x80\x80", std::string(R) + R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::to_valid_utf8(c.in), c.out) << text::debug_quote(c.in);
    EXPECT_EQ(text::from_code_points(text::code_points(c.in)), c.out) << text::debug_quote(c.in);
    EXPECT_EQ(text::is_valid_utf8(c.in), c.in == c.out) << text::debug_quote(c.in);
  }
}

TEST(Utf8, AppendWritesEveryLength) {
  for (char32_t c : {U'A', U'\u00E9', U'\u20AC', U'\U0001F600', U'\U0010FFFF'}) {
    std::string s;
    text::append_utf8(s, c);
    auto step = text::decode_utf8_at(s, 0);
    EXPECT_TRUE(step.ok);
    EXPECT_EQ(step.c, c);
    EXPECT_EQ(step.len, s.size());
  }
}

TEST(CaseMapping, FullMappingsOfTheRootLocale) {
  struct Case {
    const char* in;
    const char* lower;
    const char* upper;
  } cases[] = {
      {"Straße", "straße", "STRASSE"}, {"İstanbul", "i̇stanbul", "İSTANBUL"},
      {"ΟΔΟΣ", "οδος", "ΟΔΟΣ"},  // final sigma
      {"ﬁle", "ﬁle", "FILE"},          {"ДОКУМЕНТ.PNG", "документ.png", "ДОКУМЕНТ.PNG"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::to_lower(c.in), c.lower) << c.in;
    EXPECT_EQ(text::to_upper(c.in), c.upper) << c.in;
  }
}

TEST(PercentDecode, EscapesAndLoneSigns) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a%20b", "a b"},
      {"%41%4a%4A", "AJJ"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%zz%2", "%zz%2"},
      {"%E2%82%AC", "\xE2\x82\xAC"},
      {"%00x", std::string("\0x", 2)},
      {"end%41", "endA"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::percent_decode(c.in), c.out) << c.in;
  EXPECT_EQ(text::file_url_path("file:///a%20b/c?q#f"), "/a b/c");
}

}  // namespace
