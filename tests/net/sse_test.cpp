#include "src/net/sse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Payloads = std::vector<std::string>;

Payloads push_all(const std::vector<std::string>& chunks) {
  sse::SseReader reader;
  Payloads out;
  for (const std::string& c : chunks)
    for (std::string& p : reader.push(c)) out.push_back(std::move(p));
  return out;
}

struct Case {
  const char* name;
  std::string stream;
  Payloads want;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"one block", "data: a\n\n", {"a"}},
      {"crlf line ends", "data: a\r\n\r\ndata: b\r\n\r\n", {"a", "b"}},
      {"two data lines", "data: one\ndata: two\n\n", {"one\ntwo"}},
      {"only event and comment lines", "event: ping\n: comment\nid: 3\n\n", {}},
      {"only an empty data line", "data:\n\n", {}},
      {"all leading blanks and tabs go", "data: \t  x\n\n", {"x"}},
      {"leading unicode space goes", "data:\u00a0\u2003x\n\n", {"x"}},
      {"empty first data line", "data:\ndata: x\n\n", {"x"}},
      {"two blocks in order", "data: 1\n\nevent: e\ndata: 2\n\n", {"1", "2"}},
      {"tail without blank line stays", "data: 1\n\ndata: 2\n", {"1"}},
      {"other lines ignored", "retry: 5\ndata: v\nfoo\n\n", {"v"}},
      {"three line feeds", "data: a\n\n\ndata: b\n\n", {"a", "b"}},
      {"lone carriage return kept", "data: a\rb\n\n", {"a\rb"}},
  };
  return all;
}

TEST(SseReader, SplitsBlocksIntoPayloads) {
  for (const Case& c : cases()) EXPECT_EQ(push_all({c.stream}), c.want) << c.name;
}

// Every cut of the stream into two or three chunks gives what the whole stream gives: a block or
// a "\r\n" pair split across chunks included.
TEST(SseReader, AnyChunkingGivesTheSamePayloads) {
  for (const Case& c : cases()) {
    const std::string& s = c.stream;
    for (std::size_t i = 0; i <= s.size(); ++i) {
      EXPECT_EQ(push_all({s.substr(0, i), s.substr(i)}), c.want) << c.name << " cut at " << i;
      for (std::size_t j = i; j <= s.size(); ++j)
        ASSERT_EQ(push_all({s.substr(0, i), s.substr(i, j - i), s.substr(j)}), c.want)
            << c.name << " cut at " << i << " and " << j;
    }
  }
}

TEST(SseReader, DeliversEachBlockOnceWhenItCompletes) {
  sse::SseReader reader;
  EXPECT_EQ(reader.push("data: a\n"), Payloads{});
  EXPECT_EQ(reader.push("\n"), Payloads{"a"});
  EXPECT_EQ(reader.push("data: b\r"), Payloads{});
  EXPECT_EQ(reader.push("\n\r"), Payloads{});
  EXPECT_EQ(reader.push("\ndata: c\n\n"), (Payloads{"b", "c"}));
  EXPECT_EQ(reader.push(""), Payloads{});
}

// What is held is what follows the last completed block, line ends as LF: the whole body when
// no block ever completed.
TEST(SseReader, HoldsTheTextAfterTheLastBlock) {
  sse::SseReader reader;
  EXPECT_EQ(reader.push("{\"a\":\r\n 1"), Payloads{});
  EXPECT_EQ(reader.held(), "{\"a\":\n 1");
  EXPECT_EQ(reader.push("}"), Payloads{});
  EXPECT_EQ(reader.held(), "{\"a\":\n 1}");
  sse::SseReader blocks;
  EXPECT_EQ(blocks.push("data: x\r\n\r\ndata: y"), Payloads{"x"});
  EXPECT_EQ(blocks.held(), "data: y");
}

}  // namespace
