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

// RFC 3629's grammar of well-formed UTF-8, written out byte range by byte range: the rule the
// program's check must keep whatever code runs it.
bool rfc3629(std::string_view s) {
  auto in = [&](std::size_t i, unsigned lo, unsigned hi) {
    return i < s.size() && static_cast<unsigned char>(s[i]) >= lo &&
           static_cast<unsigned char>(s[i]) <= hi;
  };
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    if (c <= 0x7F)
      len = 1;
    else if (c >= 0xC2 && c <= 0xDF)
      len = in(i + 1, 0x80, 0xBF) ? 2 : 0;
    else if (c == 0xE0)
      len = in(i + 1, 0xA0, 0xBF) && in(i + 2, 0x80, 0xBF) ? 3 : 0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
      len = in(i + 1, 0x80, 0xBF) && in(i + 2, 0x80, 0xBF) ? 3 : 0;
    else if (c == 0xED)
      len = in(i + 1, 0x80, 0x9F) && in(i + 2, 0x80, 0xBF) ? 3 : 0;
    else if (c == 0xF0)
      len = in(i + 1, 0x90, 0xBF) && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF) ? 4 : 0;
    else if (c >= 0xF1 && c <= 0xF3)
      len = in(i + 1, 0x80, 0xBF) && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF) ? 4 : 0;
    else if (c == 0xF4)
      len = in(i + 1, 0x80, 0x8F) && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF) ? 4 : 0;
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// A piece placed at `at` in well-formed text of mixed lengths (Russian and ASCII), so that it
// meets every block boundary a vector check may have.
std::string framed(std::string_view piece, std::size_t at, std::size_t total = 160) {
  std::string out;
  const std::string fill = "жa";
  while (out.size() < at) out += out.size() + 2 <= at ? std::string("ж") : std::string("a");
  out += piece;
  while (out.size() < total) out += fill;
  return out;
}

// Hostile sequences, alone and at every offset across the vector blocks: the answer is the
// grammar's everywhere (no overlong forms, no surrogates, nothing past U+10FFFF, nothing cut).
TEST(Utf8, ValidityKeepsTheGrammarAtEveryOffset) {
  struct Case {
    std::string piece;
    bool valid;
  } cases[] = {
      {"", true},
      {std::string(1, '\0'), true},
      {"\x7F", true},
      {"\xC2\x80", true},
      {"\xDF\xBF", true},
      {"\xE0\xA0\x80", true},
      {"\xED\x9F\xBF", true},
      {"\xEE\x80\x80", true},
      {"\xEF\xBF\xBF", true},
      {"\xF0\x90\x80\x80", true},
      {"\xF4\x8F\xBF\xBF", true},
      {"\xC0\x80", false},      // overlong NUL
      {"\xC1\xBF", false},      // overlong two bytes
      {"\xE0\x80\xAF", false},  // overlong three bytes
      {"\xE0\x9F\xBF", false},
      {"\xF0\x80\x80\x80", false},  // overlong four bytes
      {"\xF0\x8F\xBF\xBF", false},
      {"\xED\xA0\x80", false},              // high surrogate
      {"\xED\xBF\xBF", false},              // low surrogate
      {"\xED\xA0\xBD\xED\xB8\x80", false},  // a pair encoded one by one
      {"\xF4\x90\x80\x80", false},          // past U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xF8\x88\x80\x80\x80", false},      // five-byte form
      {"\xFC\x84\x80\x80\x80\x80", false},  // six-byte form
      {"\xFE", false},
      {"\xFF", false},
      {"\x80", false},  // lone continuation
      {"\xBF\x80", false},
      {"\xC2", false},  // cut short
      {"\xE2\x82", false},
      {"\xF0\x9F\x98", false},
      {"\xC2\x41", false},  // continuation missing
      {"\xE2\x28\xA1", false},
      {"\xF0\x9F\x28\x80", false},
      {"\xE2\x82\xAC\xAC", false},  // one continuation too many
  };
  for (const auto& c : cases) {
    ASSERT_EQ(rfc3629(c.piece), c.valid) << text::debug_quote(c.piece);
    EXPECT_EQ(text::is_valid_utf8(c.piece), c.valid) << text::debug_quote(c.piece);
    for (std::size_t at = 0; at <= 130; ++at) {
      const std::string s = framed(c.piece, at);
      EXPECT_EQ(text::is_valid_utf8(s), c.valid) << text::debug_quote(c.piece) << " at " << at;
      // Cut right after the piece: the text ends inside or just past it.
      const std::string cut = s.substr(0, at + c.piece.size());
      EXPECT_EQ(text::is_valid_utf8(cut), rfc3629(cut))
          << text::debug_quote(c.piece) << " at " << at;
    }
  }
}

// Every two- and three-byte sequence, and four-byte ones over the bytes where the ranges turn,
// each across a block boundary: the same answers as the grammar.
TEST(Utf8, ValidityAgreesWithTheGrammarOnEverySequence) {
  // 62 bytes of Russian and ASCII, four bytes to try, the boundary at 64 inside them, more text.
  std::string s;
  for (int i = 0; i < 30; ++i) s += "ж";
  s += "aaAAAA";
  for (int i = 0; i < 15; ++i) s += "ж";
  const std::size_t at = 62;
  std::size_t wrong = 0;
  for (unsigned a = 0x80; a <= 0xFF; ++a) {
    for (unsigned b = 0; b <= 0xFF; ++b) {
      for (unsigned c = 0; c <= 0xFF; ++c) {
        s[at] = static_cast<char>(a);
        s[at + 1] = static_cast<char>(b);
        s[at + 2] = static_cast<char>(c);
        s[at + 3] = 'a';
        if (text::is_valid_utf8(s) != rfc3629(s) && ++wrong < 10)
          ADD_FAILURE() << text::debug_quote(s.substr(at, 3));
      }
    }
  }
  const unsigned turns[] = {0x00, 0x41, 0x7F, 0x80, 0x81, 0x8F, 0x90, 0x9F, 0xA0,
                            0xBF, 0xC0, 0xC2, 0xE0, 0xED, 0xF0, 0xF4, 0xF5, 0xFF};
  for (unsigned a = 0xC0; a <= 0xFF; ++a)
    for (unsigned b : turns)
      for (unsigned c : turns)
        for (unsigned d : turns) {
          s[at] = static_cast<char>(a);
          s[at + 1] = static_cast<char>(b);
          s[at + 2] = static_cast<char>(c);
          s[at + 3] = static_cast<char>(d);
          if (text::is_valid_utf8(s) != rfc3629(s) && ++wrong < 10)
            ADD_FAILURE() << text::debug_quote(s.substr(at, 4));
        }
  EXPECT_EQ(wrong, 0u);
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

// Trims read the end backwards; they must find the characters a reading from the start finds,
// ill-formed pieces included.
TEST(Utf8, TrimsAgreeWithAReadingFromTheStart) {
  const auto forward = [](std::string_view s, bool lead) {
    std::size_t i = 0, start = 0, end = 0;
    bool leading = lead;
    while (i < s.size()) {
      const auto step = text::decode_utf8_at(s, i);
      const bool space = step.ok && text::is_unicode_space(step.c);
      if (leading && space) start = i + step.len;
      leading = leading && space;
      i += step.len;
      if (!space) end = i;
    }
    return s.substr(start, std::max(start, end) - start);
  };
  const std::string_view pieces[] = {" ", "a", "\xC2\xA0", "\xE3\x80\x80", "\xE2\x80", "\x80",
                                     "\xC2", "\xF0\x9F\x98\x80", "\xF0", "\t", "\xE3"};
  std::uint32_t seed = 12345;
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    const int n = static_cast<int>(seed % 7);
    for (int k = 0; k < n; ++k) {
      seed = seed * 1103515245u + 12345u;
      s += pieces[(seed >> 16) % std::size(pieces)];
    }
    seed = seed * 1103515245u + 12345u;
    ASSERT_EQ(text::trim_unicode(s), forward(s, true)) << text::debug_quote(s);
    ASSERT_EQ(text::trim_unicode_end(s), forward(s, false)) << text::debug_quote(s);
  }
  EXPECT_EQ(text::trim_unicode_end("  a \xE3\x80\x80\xC2\xA0\n"), "  a");
}

TEST(Utf8, CharactersAreCountedAndTakenWhole) {
  const std::string s = "aё€😀";
  EXPECT_EQ(text::char_count(s), 4u);
  EXPECT_EQ(text::first_chars(s, 0), "");
  EXPECT_EQ(text::first_chars(s, 2), "aё");
  EXPECT_EQ(text::first_chars(s, 4), s);
  EXPECT_EQ(text::first_chars(s, 9), s);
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

TEST(Text, FillPutsTheValuesInOrderAndNothingMore) {
  const struct {
    const char* pattern;
    std::initializer_list<std::string_view> values;
    const char* want;
  } cases[] = {
      {"папка {} есть, а {} в ней нет", {"/a", "b"}, "папка /a есть, а b в ней нет"},
      {"{}{}", {"{}", "x"}, "{}x"},
      {"{} и {}", {"один"}, "один и {}"},
      {"{ } {", {"x"}, "{ } {"},
      {"конец {}", {}, "конец {}"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::fill(c.pattern, c.values), c.want) << c.pattern;
}

TEST(Base64, EncodesEveryLengthAndTailAsTheStandardDoes) {
  // Python's base64.b64encode of the first n bytes of "\x00\xff\x10 any text 01234", n = 0..8.
  const std::string bytes("\x00\xff\x10 any text 01234", 18);
  const char* want[] = {"", "AA==", "AP8=", "AP8Q", "AP8QIA==", "AP8QIGE=", "AP8QIGFu",
                        "AP8QIGFueQ==", "AP8QIGFueSA="};
  for (std::size_t n = 0; n < std::size(want); ++n) {
    EXPECT_EQ(text::base64_encode(bytes.substr(0, n)), want[n]) << n;
    EXPECT_EQ(text::base64_decode(want[n]), bytes.substr(0, n)) << n;
  }
  EXPECT_EQ(text::base64_encode(bytes), "AP8QIGFueSB0ZXh0IDAxMjM0");
  EXPECT_EQ(text::base64_encode(R"({"not": "an image"})"), "eyJub3QiOiAiYW4gaW1hZ2UifQ==");
}

}  // namespace
