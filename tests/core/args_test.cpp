/*
 * Pins how JSON values become typed arguments and the exact wording of each refusal tested. Most
 * rows parse a short JSON text, hand it to the reader for one C++ type and compare either success
 * or the text left in the caller's `cause`. The last test goes through the keyed reader, which
 * puts the key and the command name in front of that same cause. Whole strings are compared, so
 * changing one word of a message fails here.
 */
#include "src/core/args.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace {

using args::json;

TEST(Args, UnexpectedTextsNameWhatWasFound) {
  struct Case {
    const char* json_text;
    const char* expected;
  } cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"5", "integer `5`"},
      {"-5", "integer `-5`"},
      {"1.5", "floating point `1.5`"},
      {"5.0", "floating point `5.0`"},
      {"\"abc\"", "string \"abc\""},
      {"\"a\\\"b\\n\"", "string \"a\\\"b\\n\""},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(args::unexpected(json::parse(c.json_text)), c.expected) << c.json_text;
}

// Gives "ok" as soon as a value was read, so these rows prove acceptance but not which value came
// out.
template <class T>
std::string cause_of(const char* json_text) {
  std::string cause;
  auto v = args::read_value<T>(json::parse(json_text), cause);
  return v ? std::string("ok") : cause;
}

TEST(Args, ReadersRefuseOtherShapesWithReaderTexts) {
  EXPECT_EQ(cause_of<std::string>("5"), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(cause_of<std::string>("null"), "invalid type: null, expected a string");
  EXPECT_EQ(cause_of<bool>("\"true\""), "invalid type: string \"true\", expected a boolean");
  // A wrong range and a wrong shape read differently: -1 is an integer that does not fit, hence
  // "invalid value", while 1.5 is no integer at all, hence "invalid type".
  EXPECT_EQ(cause_of<std::uint64_t>("-1"), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(cause_of<std::uint64_t>("1.5"), "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(cause_of<std::uint32_t>("5000000000"), "invalid value: integer `5000000000`, expected u32");
  EXPECT_EQ(cause_of<std::int32_t>("-7"), "ok");
  // Widening goes one way: an integer is taken for a double, but 1.5 above is refused for u64.
  EXPECT_EQ(cause_of<double>("7"), "ok");
  EXPECT_EQ(cause_of<std::vector<std::string>>("{}"), "invalid type: map, expected a sequence");
  // The first bad element decides the cause, and its position is not reported.
  EXPECT_EQ(cause_of<std::vector<std::string>>("[\"a\", 2]"), "invalid type: integer `2`, expected a string");
}

TEST(Args, OptionalReadsNullAsAbsentButStillChecksShape) {
  std::string cause;
  auto absent = args::read_value<std::optional<std::uint64_t>>(json(nullptr), cause);
  // The outer optional says whether reading worked, the inner one whether a value was there.
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
  auto present = args::read_value<std::optional<std::uint64_t>>(json(15), cause);
  ASSERT_TRUE(present && *present);
  EXPECT_EQ(**present, 15u);
  EXPECT_FALSE(args::read_value<std::optional<std::uint64_t>>(json("15"), cause));
  EXPECT_EQ(cause, "invalid type: string \"15\", expected u64");
}

TEST(Args, FixedLengthArraysReadElementsFirstThenTheLength) {
  using Pair = std::array<double, 2>;
  EXPECT_EQ(cause_of<Pair>("[1, 2]"), "ok");
  EXPECT_EQ(cause_of<Pair>("[1]"), "invalid length 1, expected an array of length 2");
  EXPECT_EQ(cause_of<Pair>("[]"), "invalid length 0, expected an array of length 2");
  EXPECT_EQ(cause_of<Pair>("[1, 2, 3]"), "invalid length 3, expected fewer elements in array");
  // This input is wrong twice, by its first element and by its length of 3; the element is
  // reported.
  EXPECT_EQ(cause_of<Pair>("[\"a\", 2, 3]"), "invalid type: string \"a\", expected f64");
  using Quad = std::array<double, 4>;
  EXPECT_EQ(cause_of<Quad>("{}"), "invalid type: map, expected an array of length 4");
  std::string cause;
  // The last argument is the type name to print, so the same 64-bit type can be called usize here
  // and u64 elsewhere.
  EXPECT_EQ(args::read_integer<std::uint64_t>(json(-3), cause, "usize"), std::nullopt);
  EXPECT_EQ(cause, "invalid value: integer `-3`, expected usize");
}

TEST(Args, KeyedArgumentsOfACall) {
  const json a = json::parse(R"({"n": 3, "s": 4, "o": null})");
  EXPECT_EQ(args::read_key<std::uint32_t>(a, "n", "cmd"), 3u);
  EXPECT_EQ(args::read_key<std::string>(a, "s", "cmd").error(),
            "invalid args `s` for command `cmd`: invalid type: integer `4`, expected a string");
  EXPECT_EQ(args::read_key<std::string>(a, "x", "cmd").error(),
            "invalid args `x` for command `cmd`: command cmd missing required key x");
  using Opt = std::optional<std::string>;
  // "x" is not in the object and "o" holds null; an optional type takes both as empty, where a
  // plain string reports a missing key.
  for (const char* absent : {"x", "o"}) {
    auto got = args::read_key<Opt>(a, absent, "cmd");
    ASSERT_TRUE(got) << absent;
    EXPECT_EQ(*got, Opt()) << absent;
  }
  // Arguments that are no object count as having no keys, so the text is that of a missing key,
  // not of a wrong type.
  EXPECT_EQ(args::read_key<std::string>(json::array(), "x", "cmd").error(),
            "invalid args `x` for command `cmd`: command cmd missing required key x");
  EXPECT_EQ(args::missing_field("w"), "missing field `w`");
}

}  // namespace
