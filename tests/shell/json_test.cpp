#include "src/shell/json.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "src/core/json_strict.h"

namespace {

using jsonx::json;
using Model = std::vector<std::pair<std::string, int>>;

// The object must hold exactly the model's members in the model's order, and find each one.
void expect_same(const json& j, const Model& model, const std::string& at) {
  ASSERT_EQ(j.size(), model.size()) << at;
  std::size_t i = 0;
  for (auto it = j.begin(); it != j.end(); ++it, ++i) {
    ASSERT_EQ(it.key(), model[i].first) << at;
    ASSERT_EQ(it.value().get<int>(), model[i].second) << at;
  }
  for (const auto& [k, v] : model) {
    auto found = j.find(k);
    ASSERT_NE(found, j.end()) << at << " " << k;
    ASSERT_EQ(found->get<int>(), v) << at << " " << k;
  }
}

// Random inserts, overwrites, erases (first, last, middle, by key and by iterator) and lookups of
// absent keys, against a plain vector of members: order and lookups must agree at every size,
// on both sides of the size where the index is built and dropped.
TEST(JsonMap, AgreesWithAnInsertionOrderedModel) {
  std::mt19937 rng(7);
  json j = json::object();
  Model model;
  auto index_of = [&](const std::string& k) {
    for (std::size_t i = 0; i < model.size(); ++i)
      if (model[i].first == k) return static_cast<long>(i);
    return -1L;
  };
  for (int step = 0; step < 20000; ++step) {
    const std::string at = "step " + std::to_string(step);
    const int op = static_cast<int>(rng() % 10);
    // Grow up to a few hundred members, then shrink back below the linear size, and again.
    const bool shrinking = (step / 2500) % 2 == 1;
    const std::string key = "k" + std::to_string(rng() % 400);
    if (op < (shrinking ? 2 : 6)) {
      const int value = static_cast<int>(rng() % 1000);
      j[key] = value;
      if (auto i = index_of(key); i >= 0)
        model[static_cast<std::size_t>(i)].second = value;
      else
        model.emplace_back(key, value);
    } else if (op < 9 && !model.empty()) {
      const std::size_t victim = op == 6 ? 0 : op == 7 ? model.size() - 1 : rng() % model.size();
      if (rng() % 2) {
        EXPECT_EQ(j.erase(model[victim].first), 1u) << at;
      } else {
        auto it = j.find(model[victim].first);
        j.erase(it);
      }
      model.erase(model.begin() + static_cast<long>(victim));
    } else {
      EXPECT_EQ(j.contains(key), index_of(key) >= 0) << at;
      EXPECT_EQ(j.erase(key + "-absent"), 0u) << at;
    }
    if (step % 97 == 0 || model.size() <= 10) expect_same(j, model, at);
  }
  expect_same(j, model, "end");
}

TEST(JsonMap, ParsedAndWrittenInTheOrderGiven) {
  std::string text = "{";
  for (int i = 999; i >= 0; --i)
    text += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + (i ? "," : "");
  text += "}";
  const json j = json::parse(text);
  EXPECT_EQ(j.dump(), text);
  EXPECT_EQ(j.at("m500").get<int>(), 500);
  // A repeated key keeps its first place and its last value, as the default reader does.
  EXPECT_EQ(json::parse(R"({"a":1,"b":2,"a":3})").dump(), R"({"a":3,"b":2})");
}

// Copies and moves carry a working index: changing one copy leaves the other as it was.
TEST(JsonMap, CopiesKeepTheirOwnIndex) {
  json a = json::object();
  for (int i = 0; i < 50; ++i) a["k" + std::to_string(i)] = i;
  json b = a;
  b.erase("k10");
  b["new"] = 1;
  EXPECT_TRUE(a.contains("k10"));
  EXPECT_FALSE(a.contains("new"));
  EXPECT_FALSE(b.contains("k10"));
  EXPECT_EQ(b.at("k49").get<int>(), 49);
  json c = std::move(b);
  EXPECT_EQ(c.at("new").get<int>(), 1);
  EXPECT_EQ(c.at("k11").get<int>(), 11);
  EXPECT_NE(a, c);
}

// A member's value is moved, never copied, as the object grows: the text added first keeps its
// buffer through every growth, in an object and in a parsed call body alike.
TEST(JsonMap, GrowingMovesTheMembersValues) {
  json o = json::object();
  o["doc"] = std::string(1 << 20, 'x');
  const char* buffer = o["doc"].get_ref<const std::string&>().data();
  for (int i = 0; i < 200; ++i) o["k" + std::to_string(i)] = std::string(64, 'y');
  EXPECT_EQ(o["doc"].get_ref<const std::string&>().data(), buffer);
  EXPECT_EQ(o["doc"].get_ref<const std::string&>().size(), std::size_t{1} << 20);
  EXPECT_EQ(o.size(), 201u);
  EXPECT_EQ(o.begin().key(), "doc");
  EXPECT_EQ(o.at("k199").get_ref<const std::string&>(), std::string(64, 'y'));
}

// The strict reader builds the same tree as the library's, and refuses what it must.
TEST(JsonStrict, ReadsOneCleanValue) {
  const char* good[] = {R"({"b":1,"a":[true,null,{"x":"y"}],"c":{"d":1.5,"e":-2,"f":{}}})", " [] ",
                        "\"\u00e9\"", "18446744073709551615"};
  for (const char* text : good) {
    auto got = jsonx::parse_strict(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(got->dump(), json::parse(text).dump()) << text;
  }
  const std::string refused[] = {R"({"a":1,"a":2})",
                                 R"({"o":{"k":1,"k":1}})",
                                 R"([{"k":1},{"k":1,"z":0,"k":2}])",
                                 "{} {}",
                                 "{\"a\":",
                                 "\xEF\xBB\xBF{}",
                                 "\"\xff\"",
                                 ""};
  for (const auto& text : refused) EXPECT_FALSE(jsonx::parse_strict(text)) << text;
  // The same key in two objects is no repeat.
  EXPECT_TRUE(jsonx::parse_strict(R"([{"k":1},{"k":2}])"));
}

// A pointer reads an object's token as a key and an array's as a plain decimal index.
TEST(JsonPointer, LeadsWhereTheTokensSay) {
  const json doc = json::parse(
      R"({"choices":[{"delta":{"content":"a"}}],"0":{"x":1},"a/b":2,"m~n":3,"":4,"arr":[10,11]})");
  const struct {
    const char* path;
    const char* want;  // the value's text, or null when the pointer leads nowhere
  } cases[] = {
      {"", nullptr},  // the whole document, checked below
      {"/choices/0/delta/content", "\"a\""},
      {"/0/x", "1"},   // "0" of an object is a key
      {"/a~1b", "2"},  // "~1" is "/"
      {"/m~0n", "3"},  // "~0" is "~"
      {"/", "4"},      // the empty key
      {"/arr/1", "11"},
      {"/arr/2", nullptr},   // past the end
      {"/arr/01", nullptr},  // a leading zero
      {"/arr/-", nullptr},
      {"/arr/+1", nullptr},
      {"/arr/18446744073709551616", nullptr},
      {"/choices/0/delta/content/x", nullptr},  // into a string
      {"/missing", nullptr},
      {"choices", nullptr},  // not a pointer
  };
  for (const auto& c : cases) {
    const json* got = jsonx::pointer(doc, c.path);
    if (std::string_view(c.path).empty()) {
      EXPECT_EQ(got, &doc);
    } else if (!c.want) {
      EXPECT_EQ(got, nullptr) << c.path;
    } else {
      ASSERT_NE(got, nullptr) << c.path;
      EXPECT_EQ(got->dump(), c.want) << c.path;
    }
  }
}

// Where the rule lets a repeat through, the later value takes the first one's place; elsewhere
// the repeat still refuses the text. The rule sees the steps down to the object.
TEST(JsonStrict, KeepsTheLaterValueWhereTheRuleSays) {
  std::vector<std::string> asked;
  const jsonx::KeepLater keep = [&asked](std::span<const jsonx::Step> where) {
    std::string path;
    for (const jsonx::Step& s : where)
      path += s.item ? "[" + std::to_string(s.index) + "]" : "." + std::string(s.key);
    asked.push_back(path);
    return !where.empty() && !where.back().item && where.back().key == "map";
  };
  struct Case {
    const char* text;
    const char* want;  // nullptr: refused
    const char* asked;
  };
  const Case cases[] = {
      {R"({"map":{"k":1,"j":0,"k":2}})", R"({"map":{"k":2,"j":0}})", ".map"},
      {R"({"list":[{},{"map":{"k":[1],"k":{"a":1}}}]})", R"({"list":[{},{"map":{"k":{"a":1}}}]})",
       ".list[1].map"},
      {R"({"a":1,"a":2})", nullptr, ""},
      {R"({"map":{"in":{"k":1,"k":2}}})", nullptr, ".map.in"},
      {R"([[{"x":1,"x":1}]])", nullptr, "[0][0]"},
  };
  for (const Case& c : cases) {
    asked.clear();
    auto got = jsonx::parse_strict(c.text, keep);
    if (c.want) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(got->dump(), json::parse(c.want).dump()) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
    EXPECT_EQ(asked, std::vector<std::string>{c.asked}) << c.text;
  }
}

}  // namespace
