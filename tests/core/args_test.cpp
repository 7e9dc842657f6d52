#include "src/core/args.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(cause_of<std::uint64_t>("-1"), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(cause_of<std::uint64_t>("1.5"), "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(cause_of<std::uint32_t>("5000000000"), "invalid value: integer `5000000000`, expected u32");
  EXPECT_EQ(cause_of<std::int32_t>("-7"), "ok");
  EXPECT_EQ(cause_of<double>("7"), "ok");
  EXPECT_EQ(cause_of<std::vector<std::string>>("{}"), "invalid type: map, expected a sequence");
  EXPECT_EQ(cause_of<std::vector<std::string>>("[\"a\", 2]"), "invalid type: integer `2`, expected a string");
}

TEST(Args, OptionalReadsNullAsAbsentButStillChecksShape) {
  std::string cause;
  auto absent = args::read_value<std::optional<std::uint64_t>>(json(nullptr), cause);
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
  auto present = args::read_value<std::optional<std::uint64_t>>(json(15), cause);
  ASSERT_TRUE(present && *present);
  EXPECT_EQ(**present, 15u);
  EXPECT_FALSE(args::read_value<std::optional<std::uint64_t>>(json("15"), cause));
  EXPECT_EQ(cause, "invalid type: string \"15\", expected u64");
}

}  // namespace
