#include "src/core/json_scan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "src/shell/ipc.h"
#include "src/core/text.h"

namespace {

using json = jsonx::json;

using jsonx::detail::Lanes;

// The fast reader must give exactly what the generic one gives, and refuse exactly what it
// refuses, whichever way it scans the plain runs.
void same_as_generic(const std::string& body) {
  json generic = json::parse(body, nullptr, false);
  for (Lanes lanes : {jsonx::detail::widest_lanes(), Lanes::Scalar}) {
    // In a buffer of exactly its size, so that nothing past the body is there to read.
    const std::unique_ptr<char[]> exact(new char[body.size() + 1]);
    std::memcpy(exact.get(), body.data(), body.size());
    auto fast = jsonx::detail::parse_body(std::string_view(exact.get(), body.size()), lanes);
    // Given up, so that a long text is decoded into the body's own buffer.
    shell::JsonText given(std::string{body});
    auto owned = jsonx::detail::parse_body_text(given, lanes);
    const std::string shown =
        text::debug_quote(body.substr(0, 200)) + (lanes == Lanes::Scalar ? " (scalar)" : " (wide)");
    if (generic.is_discarded()) {
      EXPECT_FALSE(fast) << "accepted: " << shown;
      EXPECT_FALSE(owned) << "accepted when given up: " << shown;
      if (!fast) {
        EXPECT_EQ(fast.error(), shell::NOT_JSON_TEXT) << shown;
      }
      if (!owned) {
        EXPECT_EQ(owned.error(), shell::NOT_JSON_TEXT) << shown;
      }
    } else {
      ASSERT_TRUE(fast) << "refused: " << shown;
      EXPECT_EQ(fast->dump(), generic.dump()) << shown;
      ASSERT_TRUE(owned) << "refused when given up: " << shown;
      EXPECT_EQ(owned->dump(), generic.dump()) << shown;
    }
  }
}

const std::vector<std::string>& sample_bodies() {
  static const std::vector<std::string> cases = {
      // documents as texts, with every escape and pairs of surrogates
      R"({"json":"{\"a\":[1,2,{\"b\":\"ж\\n\"}]}"})",
      R"({"json":"\" \\ \/ \b \f \n \r \t \u0000 \u00e9 \u0436 \ud83d\ude00 \uD83D\uDE00 end"})",
      "{\"json\":\"plain ascii text longer than eight bytes, plain ascii text\"}",
      "{\"json\":\"кириллица и 😀 вперемешку с ascii текстом\"}",
      "\xEF\xBB\xBF {\"json\":\"after a byte-order mark\"}",
      " \t\r\n{ \"json\" : \"x\" , \"other\" : 1 } \n",
      // the split save's shape, and members the generic reader takes
      R"({"index":"{}","parts":{"a-1.json":"x","d-2.json":"\u0436"},"keep":["a-1.json","d-2.json"]})",
      R"({"parts":{},"keep":[],"n":-0.5e+3,"t":true,"f":false,"z":null,"o":{"a":[{}]}})",
      R"({"parts":{"a":"x","b":1},"keep":["a",null]})",
      R"({"json":"first","json":"second"})",
      R"({"parts":{"a":"1","a":"2"}})",
      R"({})",
      R"([1,"x"])",
      R"("top-level text")",
      "12",
      // malformed: each must be refused
      R"({"json":"unterminated})",
      R"({"json":"bad \x escape"})",
      R"({"json":"\ud83d alone"})",
      R"({"json":"\ude00 alone"})",
      R"({"json":"\ud83d\u0041"})",
      R"({"json":"\u12"})",
      "{\"json\":\"raw \x01 control\"}",
      "{\"json\":\"raw\nnewline\"}",
      "{\"json\":\"bad utf-8 \xC3\x28\"}",
      "{\"json\":\"overlong \xC0\xAF\"}",
      "{\"json\":\"encoded surrogate \xED\xA0\x80\"}",
      "{\"json\":\"truncated \xE2\x82\"}",
      // the edges of each length of character
      "{\"json\":\"\xC2\x80 \xDF\xBF \xE0\xA0\x80 \xED\x9F\xBF \xEF\xBF\xBF "
      "\xF0\x90\x80\x80 \xF4\x8F\xBF\xBF\"}",
      "{\"json\":\"overlong three \xE0\x9F\xBF\"}",
      "{\"json\":\"overlong four \xF0\x8F\xBF\xBF\"}",
      "{\"json\":\"past the last \xF4\x90\x80\x80\"}",
      "{\"json\":\"no such lead \xF5\x80\x80\x80 \xFF\"}",
      "{\"json\":\"lone continuation \x80\"}",
      "{\"json\":\"cut at the end \xF0\x9F\x98",
      R"({"json":"x",})",
      R"({"json":"x"} trailing)",
      R"({"json":"x"}{})",
      R"({"json" "x"})",
      R"({json:"x"})",
      R"({"n":01})",
      R"({"n":1.})",
      R"({"n":-})",
      R"({"n":1e})",
      R"({"t":tru})",
      R"({"parts":{"a":"x",}})",
      R"({"keep":["a",]})",
      R"({"o":[[[[[[]]]]]})",
      "\xEF\xBB{\"json\":\"x\"}",
      "",
      "   ",
  };
  return cases;
}

TEST(JsonScan, ReadsBodiesAsTheGenericReaderDoes) {
  for (const auto& c : sample_bodies()) same_as_generic(c);
}

// Russian and ASCII text of exactly n bytes (a "ж" is two), so that what follows it lands at a
// chosen offset from the text's start.
std::string plain_bytes(std::size_t n) {
  std::string out;
  while (out.size() + 2 <= n) out += out.size() % 5 == 0 ? "a" : "ж";
  if (out.size() < n) out += 'b';
  return out;
}

// What follows a run of every length from 0 to past two of the widest blocks: escapes of each
// kind, pairs of surrogates split by the block boundary, control characters, damaged UTF-8 right
// after an escape, and the text closing at the body's very end.
TEST(JsonScan, EveryOffsetAcrossTheBlocksReadsTheSame) {
  const std::vector<std::string> tails = {
      R"(\")",
      R"(\\)",
      R"(\/)",
      R"(\n\t\r\b\f)",
      R"(\u0436\u00e9)",
      R"(\u0000)",
      R"(\ud83d\ude00)",
      R"(\uD83D\uDE00\ud83d\ude00)",
      R"(\ud83d)",
      R"(\ud83d\n)",
      R"(\ude00)",
      R"(\u12)",
      R"(\x)",
      "\\",
      "\x01",
      "\x1F",
      "\x7F",
      "\n",
      "\\n\xC3\x28",
      "\\\"\xED\xA0\x80",
      "\\t\xF0\x9F\x98",
      "\\u0436\x80",
      "\xD0",
      "\xF0\x9F\x98\x80",
      "\xE2\x82\xAC\\n",
  };
  for (const auto& tail : tails) {
    for (std::size_t n = 0; n <= 70; ++n) {
      const std::string run = plain_bytes(n);
      same_as_generic("{\"json\":\"" + run + tail + "\"}");
      same_as_generic("{\"json\":\"" + run + tail + run + "\",\"k\":\"" + tail + "\"}");
      same_as_generic("{\"parts\":{\"" + run + tail + "\":\"" + tail + run + "\"},\"keep\":[\"" +
                      run + tail + "\"]}");
      // Cut off: the text runs into the end of the body at every offset.
      same_as_generic("{\"json\":\"" + run + tail);
      same_as_generic("{\"json\":\"" + run + tail + "\"");
      // Passed over, not read: a member the generic reader takes.
      same_as_generic("{\"o\":[1,\"" + run + tail + "\"]}");
    }
  }
}

// Texts that outgrow the rooms they are decoded into, with an escape or a long character at
// the edge of each room, and UTF-8 damaged well after the first check of a long text.
TEST(JsonScan, TextsOutgrowingTheirRoomsReadTheSame) {
  for (std::size_t at :
       {150u, 180u, 190u, 192u, 200u, 250u, 256u, 300u, 65400u, 65530u, 65536u, 65600u, 70000u}) {
    for (const std::string tail : {R"(\u0436)", R"(\ud83d\ude00)", R"(\")", "\xF0\x9F\x98\x80"}) {
      const std::string run = plain_bytes(at);
      same_as_generic("{\"json\":\"" + run + tail + run + "\"}");
      same_as_generic("{\"json\":\"" + run + tail + "\",\"tail\":\"" + run + "\"}");
    }
  }
  std::string long_text;
  while (long_text.size() < (200u << 10)) long_text += plain_bytes(37) + R"(\"\n)";
  for (const std::string bad : {"\xC3\x28", "\xED\xA0\x80", "\x80", "\x01"}) {
    for (std::size_t at : {100u, 40000u, 70000u, 150000u}) {
      std::string text = long_text;
      text.insert(at - at % 41, bad);
      same_as_generic("{\"json\":\"" + text + "\"}");
    }
  }
  same_as_generic("{\"json\":\"" + long_text + "\",\"parts\":{\"d\":\"" + long_text + "\"}}");
}

// A long text takes the body's buffer only once, wherever it stands: a member, a member of a
// map of texts or an item of a list, before or after other long texts, repeated keys (the last
// stands, long or short), and values the generic reader takes after it in the same map.
TEST(JsonScan, ALongTextInTheBodysOwnBufferReadsTheSame) {
  std::string big;
  while (big.size() < (150u << 10)) big += plain_bytes(53) + R"(\"\u0436\n)" + "😀";
  const std::string q = "\"" + big + "\"";
  const std::string q2 = "\"x" + big + "y\"";
  const std::vector<std::string> cases = {
      "{\"json\":" + q + "}",
      "{\"a\":\"short\",\"json\":" + q + ",\"b\":[1,\"z\"]}",
      "{\"json\":" + q + ",\"json\":\"short\"}",
      "{\"json\":\"short\",\"json\":" + q + "}",
      "{\"json\":" + q + ",\"json\":{\"a\":1}}",
      "{\"json\":" + q + ",\"other\":" + q2 + "}",
      "{\"index\":\"{}\",\"parts\":{\"d-1.json\":" + q + "},\"keep\":[\"d-1.json\"]}",
      "{\"parts\":{\"a\":" + q + ",\"b\":" + q2 + "}}",
      "{\"parts\":{\"a\":" + q + ",\"a\":\"short\"}}",
      "{\"parts\":{\"a\":" + q + ",\"b\":\"short\",\"a\":" + q2 + "}}",
      "{\"parts\":{\"a\":" + q + "},\"parts\":{\"b\":\"x\"}}",
      "{\"parts\":{\"a\":" + q + ",\"n\":1,\"o\":{\"k\":[" + q2 + "]}}}",
      "{\"keep\":[\"x\"," + q + ",2," + q2 + "]}",
      // refused after the text has taken the buffer
      "{\"json\":" + q + ",}",
      "{\"parts\":{\"a\":" + q + ",\"n\":01}}",
      "{\"json\":" + q.substr(0, q.size() - 1) + "}",
  };
  for (const auto& c : cases) same_as_generic(c);
  // The long text is the body's own buffer, not a copy of it.
  struct Held {
    std::string body;
    std::vector<std::string> at;
  } held[] = {
      {"{\"a\":\"short\",\"json\":" + q + "}", {"json"}},
      {"{\"parts\":{\"d-1.json\":" + q + "},\"keep\":[\"d-1.json\"]}", {"parts", "d-1.json"}},
      {"{\"keep\":[\"x\"," + q + "]}", {"keep", "1"}},
  };
  for (auto& h : held) {
    const char* buffer = h.body.data();
    shell::JsonText given(std::move(h.body));
    auto got = jsonx::parse_body_text(given);
    ASSERT_TRUE(got);
    const json* v = &*got;
    for (const auto& k : h.at) v = v->is_array() ? &(*v)[std::stoul(k)] : &(*v)[k];
    EXPECT_EQ(v->get_ref<const std::string&>().data(), buffer) << h.at.front();
  }
  // Damage at the edges of the rooms the text is decoded in, and a character cut by one.
  for (std::size_t at : {65000u, 65535u, 65536u, 65537u, 65600u, 131072u, 131075u, 140000u}) {
    for (const std::string bad : {"\xC3\x28", "\xED\xA0\x80", "\x80", "\x01", "\xF0\x9F\x98"}) {
      std::string text = big;
      text.insert(at, bad);
      same_as_generic("{\"json\":\"" + text + "\"}");
    }
    std::string text = big;
    text.insert(at, "\xF0\x9F\x98\x80\xE2\x82\xAC");
    same_as_generic("{\"parts\":{\"d\":\"" + text + "\"}}");
  }
}

// A text past the size at which its room is taken in large pages, as a document save sends it.
TEST(JsonScan, ReadsALongTextWhole) {
  std::string doc;
  for (int i = 0; doc.size() < (5u << 20); ++i)
    doc += "{\\\"title\\\":\\\"Задача " + std::to_string(i) + " 😀\\\",\\\"n\\\":\\\"a\\\\nb\\\"},";
  same_as_generic("{\"json\":\"" + doc + "\",\"parts\":{\"d-1.json\":\"" + doc + "\"}}");
}

// "{"k0":V,"k1":V,…}" with n members.
std::string members(std::size_t n, const std::string& value) {
  std::string out = "{";
  for (std::size_t i = 0; i < n; ++i)
    out += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + value;
  return out + "}";
}

// Keys are counted over the whole body, in the members read here and in those handed on to the
// generic reader alike, with the refusal every other call body gets.
TEST(JsonScan, CountsKeysAsEveryCallBodyIsCounted) {
  const std::size_t max = shell::MAX_BODY_KEYS;
  const std::string many = members(max - 2, "\"x\"");
  struct Case {
    std::string body;
    bool refused;
  } cases[] = {
      {members(max, "\"x\""), false},
      {members(max + 1, "\"x\""), true},
      {"{\"parts\":" + members(max - 1, "\"x\"") + "}", false},
      {"{\"parts\":" + members(max, "\"x\"") + "}", true},
      // handed to the generic reader: the members are not all texts
      {"{\"o\":" + members(max - 1, "1") + "}", false},
      {"{\"o\":" + members(max, "1") + "}", true},
      {"{\"a\":\"x\",\"parts\":" + members(max - 4, "\"x\"") + ",\"o\":{\"b\":1}}", false},
      {"{\"a\":\"x\",\"parts\":" + members(max - 4, "\"x\"") + ",\"o\":{\"b\":1,\"c\":2}}", true},
      // a map of texts that turns out not to be one is counted once, by the generic reader
      {"{\"p\":{\"z\":1," + many.substr(1) + "}", false},
      {"[" + members(max + 1, "1") + "]", true},
  };
  for (const auto& c : cases) {
    auto fast = jsonx::parse_body(c.body);
    auto generic = shell::parse_body(c.body);
    const std::string at = c.body.substr(0, 30) + "… (" + std::to_string(c.body.size()) + ")";
    ASSERT_EQ(generic.has_value(), !c.refused) << at;
    ASSERT_EQ(fast.has_value(), !c.refused) << at;
    if (c.refused) {
      EXPECT_EQ(fast.error(), shell::too_many_keys_text()) << at;
    } else {
      EXPECT_EQ(fast->dump(), generic->dump()) << at;
    }
  }
  auto broken = jsonx::parse_body("{\"json\":\"x\",}");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), shell::NOT_JSON_TEXT);
}

// Followed to its end without recursion, then refused for its depth.
TEST(JsonScan, DeepNestingIsFollowedWithoutRecursion) {
  std::string deep = "{\"o\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
  auto read = jsonx::parse_body(deep);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), shell::too_deep_text());
  std::string capped = "{\"o\":" + std::string(shell::MAX_BODY_DEPTH - 1, '[') +
                       std::string(shell::MAX_BODY_DEPTH - 1, ']') + "}";
  EXPECT_TRUE(jsonx::parse_body(capped));
  std::string open = "{\"o\":" + std::string(200000, '[') + "}";
  EXPECT_FALSE(jsonx::parse_body(open));
}

// Bodies changed at random places (a byte replaced, dropped or the text cut short) from a few
// well-formed ones: the fast reader agrees with the generic one on every one of them.
TEST(JsonScan, AgreesWithTheGenericReaderOnDamagedBodies) {
  const std::vector<std::string> seeds = {
      R"({"json":"{\"schemaVersion\":3,\"t\":[\"ж\\u00e9\",\"\ud83d\ude00\"]}","x":[1,{"y":null}]})",
      R"({"index":"{\"split\":{}}","parts":{"a-1.json":"текст \"в кавычках\"","d-1.json":"x"},"keep":["a-1.json"]})",
  };
  const std::string alphabet = "\"\\{}[]:,u0dDe-+.1 \x01\x80\xC3\xED\xF0";
  std::mt19937 rng(20261215);
  for (const auto& seed : seeds) {
    for (int round = 0; round < 4000; ++round) {
      std::string body = seed;
      const std::size_t at = rng() % body.size();
      switch (rng() % 3) {
        case 0:
          body[at] = alphabet[rng() % alphabet.size()];
          break;
        case 1:
          body.erase(at, 1);
          break;
        default:
          body.resize(at);
          break;
      }
      same_as_generic(body);
    }
  }
}

// A body that arrives `step` bytes at a time, each step reported only once the reader has taken
// all before it and waits for more, so that the reading stops at every multiple of the step; no
// more comes after `upto` bytes. The pieces handed to the tap are gathered in `tapped`.
std::expected<json, std::string> read_arriving(const std::string& body, std::size_t step,
                                               Lanes lanes,
                                               std::size_t upto = std::string::npos,
                                               std::vector<std::string_view>* tapped = nullptr,
                                               const char** buffer = nullptr) {
  auto arriving = std::make_shared<shell::Arriving>(body);
  if (buffer) *buffer = arriving->text.data();
  shell::JsonText text(arriving);
  const std::size_t end = std::min(upto, body.size());
  std::atomic<bool> done{false};
  std::thread filler([&] {
    shell::Filling& filled = arriving->filled;
    auto asked = [&](std::size_t k) {
      while (!done.load()) {
        if (filled.waiting_beyond() == k) return true;
        std::this_thread::yield();
      }
      return false;
    };
    std::size_t k = 0;
    while (k < end) {
      if (!asked(k)) return;
      k = std::min(k + step, end);
      filled.reached(k);
    }
    if (end < body.size() && asked(k)) filled.stop();
  });
  jsonx::TextTap tap;
  if (tapped) tap = [tapped](std::string_view piece) { tapped->push_back(piece); };
  auto out = jsonx::detail::parse_body_text(text, lanes, tap);
  done = true;
  filler.join();
  return out;
}

// Read while it arrives, a body gives what it gives read whole, wherever the bytes in place end:
// inside an escape, a pair of surrogates, a character, a key, a number or a literal.
TEST(JsonScan, AnArrivingBodyReadsAsAWholeOne) {
  std::vector<std::string> bodies = sample_bodies();
  for (const std::string tail : {R"(\"\n)", R"(\ud83d\ude00)", R"(\u0436)", "\\",
                                 "\xF0\x9F\x98\x80", "\xC3\x28", R"(\ud83d\n)"})
    for (std::size_t n = 0; n <= 17; ++n)
      bodies.push_back("{\"n\":-12.5e3,\"t\":true,\"json\":\"" + plain_bytes(n) + tail +
                       plain_bytes(n) + "\",\"k\":[null,\"" + tail + "\"]}");
  for (const auto& body : bodies) {
    json generic = json::parse(body, nullptr, false);
    for (Lanes lanes : {jsonx::detail::widest_lanes(), Lanes::Scalar}) {
      for (std::size_t step : {1u, 2u, 3u, 5u, 13u}) {
        auto got = read_arriving(body, step, lanes);
        const std::string shown = text::debug_quote(body.substr(0, 120)) + " step " +
                                  std::to_string(step) +
                                  (lanes == Lanes::Scalar ? " (scalar)" : "");
        if (generic.is_discarded()) {
          ASSERT_FALSE(got) << "accepted: " << shown;
          EXPECT_EQ(got.error(), shell::NOT_JSON_TEXT) << shown;
        } else {
          ASSERT_TRUE(got) << got.error() << ": " << shown;
          EXPECT_EQ(got->dump(), generic.dump()) << shown;
        }
      }
    }
  }
}

// A body that stops coming is never read as a whole one, wherever it stops, even where what came
// is a whole value already.
TEST(JsonScan, AnArrivingBodyThatStopsIsRefused) {
  const std::string body = R"({"a":{"b":[1,2.5]},"json":"x \" \u0436 \ud83d\ude00 end"}   )";
  for (std::size_t upto = 0; upto < body.size(); ++upto) {
    for (std::size_t step : {1u, 4u}) {
      auto got = read_arriving(body, step, jsonx::detail::widest_lanes(), upto);
      ASSERT_FALSE(got) << "accepted, stopped after " << upto;
      EXPECT_EQ(got.error(), shell::Arriving::CUT_TEXT) << "stopped after " << upto;
    }
  }
  // The generic readers wait for the same body and refuse it the same way.
  auto arriving = std::make_shared<shell::Arriving>(body);
  arriving->filled.reached(10);
  arriving->filled.stop();
  shell::Payload payload(shell::JsonText{arriving});
  auto read = payload.read_text();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), shell::Arriving::CUT_TEXT);
}

// The long text is handed on in pieces as it is decoded, while the body still arrives: one piece
// after another from the start of the body's buffer, together the text read, and that text is
// the buffer itself. Each way a text can take the buffer, in blocks of several sizes.
TEST(JsonScan, ALongArrivingTextIsHandedOnAsItIsDecoded) {
  std::string big;
  while (big.size() < (300u << 10)) big += plain_bytes(61) + R"(\"\u0436\n\ud83d\ude00)" + "😀";
  struct Case {
    std::string body;
    std::vector<std::string> at;  // where the buffer's text ends up
  } cases[] = {
      {"{\"json\":\"" + big + "\"}", {"json"}},
      {"{\"a\":\"short\",\"json\":\"" + big + "\",\"b\":[1]}", {"json"}},
      {"{\"index\":\"{}\",\"parts\":{\"d-1.json\":\"" + big + "\"},\"keep\":[\"d-1.json\"]}",
       {"parts", "d-1.json"}},
      {"{\"keep\":[\"x\",\"" + big + "\"]}", {"keep", "1"}},
  };
  for (auto& c : cases) {
    json generic = json::parse(c.body, nullptr, false);
    ASSERT_FALSE(generic.is_discarded());
    for (std::size_t step : {4093u, 65536u, 65537u, 1u << 20}) {
      std::vector<std::string_view> pieces;
      const char* buffer = nullptr;
      auto got = read_arriving(c.body, step, jsonx::detail::widest_lanes(), std::string::npos,
                               &pieces, &buffer);
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->dump(), generic.dump());
      const json* v = &*got;
      for (const auto& k : c.at) v = v->is_array() ? &(*v)[std::stoul(k)] : &(*v)[k];
      const std::string& text = v->get_ref<const std::string&>();
      EXPECT_EQ(text.data(), buffer);
      ASSERT_GT(pieces.size(), 1u);
      std::string joined;
      const char* next = buffer;
      for (auto piece : pieces) {
        EXPECT_EQ(piece.data(), next);
        next = piece.data() + piece.size();
        joined += piece;
      }
      EXPECT_TRUE(joined == text) << "step " << step;
    }
  }
}

}  // namespace
