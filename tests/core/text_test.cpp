#include "src/core/text.h"

#include <gtest/gtest.h>

#include <string>

#include "src/platform/unicode.h"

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

TEST(CaseMapping, CompositionAndPropertiesOfTheCharacterDatabase) {
  EXPECT_EQ(text::nfc("e\u0301te\u0301"), "\u00e9t\u00e9");
  EXPECT_EQ(text::nfc("already \u00e9"), "already \u00e9");
  struct Case {
    char32_t c;
    bool word, control;
  } cases[] = {
      {U'a', true, false},       {U'7', true, false},       {U'Ж', true, false},
      {U'٣', true, false},       {U'Ⅻ', true, false},       {U'_', false, false},
      {U' ', false, false},      {U'\u00a0', false, false}, {U'\n', false, true},
      {0x7F, false, true},       {0x9F, false, true},       {0xA0, false, false},
      {U'\u200b', false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::is_word_char(c.c), c.word) << static_cast<std::uint32_t>(c.c);
    EXPECT_EQ(text::is_control(c.c), c.control) << static_cast<std::uint32_t>(c.c);
  }
}

// Without the character database (its module missing), ASCII is still mapped in full and other
// text is left as it was, never mangled.
TEST(CaseMapping, WithoutTheDatabaseOnlyAsciiIsMapped) {
  text::set_unicode_database(nullptr);
  const std::string lower = text::to_lower("ДОКУМЕНТ.PNG");
  const std::string upper = text::to_upper("Straße ok");
  const std::string composed = text::nfc("e\u0301");
  const bool word = text::is_word_char(U'Ж');
  text::set_unicode_database(&platform::unicode_database);
  EXPECT_EQ(lower, "ДОКУМЕНТ.png");
  EXPECT_EQ(upper, "STRAßE OK");
  EXPECT_EQ(composed, "e\u0301");
  EXPECT_FALSE(word);
  EXPECT_EQ(text::to_lower("ДОКУМЕНТ.PNG"), "документ.png");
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
