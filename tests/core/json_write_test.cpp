#include "src/core/json_write.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "src/core/json_strict.h"
#include "tests/support/test_app.h"

namespace {

using jsonx::json;

// The library's own compact writing, invalid UTF-8 replaced, kept to ASCII when asked.
std::string library(const json& v, jsonx::NonAscii non_ascii) {
  return non_ascii == jsonx::NonAscii::Escape
             ? v.dump(-1, ' ', true, json::error_handler_t::replace)
             : jsonx::dump(v);
}

constexpr jsonx::NonAscii kModes[] = {jsonx::NonAscii::Keep, jsonx::NonAscii::Escape};

// The written text must be the library's own compact writing, invalid UTF-8 replaced the same way.
TEST(WriteCompact, SameBytesAsTheLibrarysWriter) {
  const std::vector<json> cases = {
      nullptr,
      true,
      json::object(),
      json::array(),
      json{{"b", 1}, {"a", -2.5}, {"c", json::array({1u, "x", nullptr, false})}},
      std::string("\"\\/\b\f\n\r\t") + std::string(1, '\0') + "\x01\x1f\x7f",
      "проект 😀 €",
      "\u0080\u07ff\u0800\uffff\U00010000\U0010ffff",           // each sequence length at its ends
      std::string(15, 'a') + "я" + std::string(15, 'b') + "😀",  // across a 16-byte step
      std::string(40, 'a') + "\"" + std::string(40, 'b'),       // past the 16-byte steps
      "\xFF",
      "ok\xC0\x80",
      "\xED\xA0\x80",
      "\xF4\x90\x80\x80",
      "\xD1",
      json{{"\xFFkey", "v"}},
      json{{"k", json{{"deep", "\xE2\x82"}}}},
      1e300,
      18446744073709551615u,
  };
  for (const json& v : cases) {
    SCOPED_TRACE(jsonx::dump(v));
    for (auto mode : kModes) EXPECT_EQ(jsonx::write_compact(v, mode), library(v, mode));
  }
}

TEST(WriteCompact, EscapedTextIsAsciiAndReadsBackTheSame) {
  const json v = {{"задача", "Проект 7 — 😀"}, {"list", json::array({"ü", 1})}};
  const std::string text = jsonx::write_compact(v, jsonx::NonAscii::Escape);
  for (char c : text) EXPECT_LT(static_cast<unsigned char>(c), 0x80) << text;
  EXPECT_EQ(json::parse(text), v);
}

// Whether every text of v is valid UTF-8: the library's strict writing throws where one is not.
bool all_valid(const json& v) {
  try {
    (void)v.dump();
    return true;
  } catch (const json::type_error&) {
    return false;
  }
}

// The form EscapeWhileShort must choose: ASCII while that is at most half again as long as UTF-8,
// and ASCII for text that is not valid UTF-8 (the library's writer replaces it).
std::string chosen(const json& v) {
  const std::string escaped = library(v, jsonx::NonAscii::Escape);
  const std::string kept = library(v, jsonx::NonAscii::Keep);
  return !all_valid(v) || 2 * escaped.size() <= 3 * kept.size() ? escaped : kept;
}

TEST(WriteCompact, EscapesOnlyWhileTheTextStaysShort) {
  struct Case {
    json value;
    jsonx::NonAscii form;
  };
  const Case cases[] = {
      {"abcdЖ", jsonx::NonAscii::Escape},  // 12 bytes escaped against 8: the line itself
      {"abcЖ", jsonx::NonAscii::Keep},     // 11 against 7
      {"ab😀", jsonx::NonAscii::Keep},      // a pair of escapes for four bytes
      {"plain", jsonx::NonAscii::Escape},  // the same bytes either way
      // A task record as the tracker holds it: 230 bytes escaped against 158.
      {json{{"id", "t1"},
            {"title", "Задача номер 1"},
            {"projectId", "p1"},
            {"date", "2026-12-17"},
            {"tabs",
             json::array(
                 {json{{"id", "tab1"}, {"name", "Заметки"}, {"type", "text"}, {"content", ""}}})}},
       jsonx::NonAscii::Escape},
      // A line of a Russian document: 263 against 103.
      {json{{"text", "Строка отчёта номер 7 с обычным текстом и цифрами 0123456789."}},
       jsonx::NonAscii::Keep},
      {"\xFFЖЖЖ", jsonx::NonAscii::Escape},  // not UTF-8: the library's ASCII writing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(library(c.value, jsonx::NonAscii::Escape));
    EXPECT_EQ(jsonx::write_compact(c.value, jsonx::NonAscii::EscapeWhileShort),
              library(c.value, c.form));
  }
}

TEST(WriteCompact, RandomTextsMatchTheLibrarysWriter) {
  std::mt19937 rng(7);
  const std::vector<std::string> atoms = {"a",
                                          "я",
                                          "😀",
                                          "\"",
                                          "\\",
                                          "\n",
                                          "\t",
                                          "\x01",
                                          std::string(1, '\0'),
                                          "\x7f",
                                          "\xFF",
                                          "\xC3",
                                          "\x80",
                                          "\xED\xA0\x80",
                                          std::string(20, 'z')};
  auto text = [&] {
    std::string s;
    for (int n = static_cast<int>(rng() % 12); n > 0; --n) s += atoms[rng() % atoms.size()];
    return s;
  };
  for (int round = 0; round < 2000; ++round) {
    json v = json::object();
    for (int n = static_cast<int>(rng() % 4); n > 0; --n) v[text()] = text();
    v["list"] = json::array({text(), static_cast<int>(rng() % 100)});
    for (auto mode : kModes)
      ASSERT_EQ(jsonx::write_compact(v, mode), library(v, mode)) << jsonx::dump(v);
    ASSERT_EQ(jsonx::write_compact(v, jsonx::NonAscii::EscapeWhileShort), chosen(v))
        << jsonx::dump(v);
  }
}

TEST(WriteCompact, NextSpecialFindsEveryByteToEscape) {
  // finder, the bytes it must stop at, a filler byte it must pass over
  struct Case {
    std::size_t (*find)(std::string_view, std::size_t);
    std::string stops;
    char filler;
  };
  const Case cases[] = {
      {jsonx::next_special, std::string("\"\\\n\x1f") + '\0', '\x7f'},
      // DEL and past ASCII count too when the text is kept to ASCII.
      {jsonx::next_special_or_wide, "\"\x7f\x80\xFF\x1f", '~'},
  };
  for (const Case& c : cases) {
    for (std::size_t at = 0; at < 40; ++at) {
      for (char stop : c.stops) {
        std::string s(40, c.filler);
        s[at] = stop;
        EXPECT_EQ(c.find(s, 0), at);
        EXPECT_EQ(c.find(s, at + 1), s.size());
      }
    }
  }
  EXPECT_EQ(jsonx::next_special(std::string(33, '\x7f') + "\xFF", 0), 34u);
}

// The pretty form is Python's json.dumps(indent=2, ensure_ascii=False, sort_keys=True) of the
// same value, byte for byte: layout, escapes, and numbers as Python's repr writes them.
TEST(PrettyWriter, SameTextAsPythonsIndentedDump) {
  const std::vector<std::string> values = {
      R"({"b":1,"a":[true,null,{"y":{},"x":[]}],"c":{"d":-2,"é":"ü","A":18446744073709551615}})",
      R"([0.0001,0.00001,1e15,1e16,123.0,-0.0,0.5,1.7976931348623157e308,5e-324,1e-7,
          123456789012345680000.0,-9223372036854775808,2.5e-5,100.25])",
      R"(["\"\\/\b\f\n\r\t\u0000\u001f\u007f","проект 😀 \u2028"])",
      R"({})",
      R"([])",
      R"("")",
      R"([[[]],{"k":[{}]}])",
  };
  testing_support::TempDir dir;
  const auto source = dir.path() / "in.json";
  for (const std::string& v : values) {
    testing_support::put_file(source, v);
    const std::string cmd =
        "python3 -c \"import json,sys; sys.stdout.write(json.dumps(json.load(open(sys.argv[1], "
        "encoding='utf-8')), indent=2, ensure_ascii=False, sort_keys=True))\" '" +
        source.native() + "'";
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_TRUE(f);
    std::string python;
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, f)) python.append(buf, n);
    ASSERT_EQ(pclose(f), 0) << v;
    jsonx::PrettyWriter w;
    w.sorted(json::parse(v));
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w.take(), python) << v;
  }
}

// Text that is not UTF-8 and numbers that JSON cannot hold fail the writing instead of being
// changed on the way to the disk.
TEST(PrettyWriter, RefusesWhatJsonCannotHoldAsIs) {
  const std::vector<json> refused = {std::string("ok\xff"), json{{"k\xC0\x80", 1}},
                                     std::numeric_limits<double>::quiet_NaN(),
                                     json::array({1, std::numeric_limits<double>::infinity()})};
  for (const json& v : refused) {
    jsonx::PrettyWriter w;
    w.sorted(v);
    EXPECT_FALSE(w.ok());
    // The writer starts afresh after take().
    w.take();
    w.null();
    EXPECT_TRUE(w.ok());
    EXPECT_EQ(w.take(), "null");
  }
}

}  // namespace
