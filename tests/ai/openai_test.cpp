#include "src/ai/openai.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "src/core/json_strict.h"
#include "src/core/text.h"

namespace {

using llm::json;
using K = llm::AccStep::Kind;

json j(const char* text) {
  return json::parse(text);
}

std::string compact(const json& v) {
  return jsonx::dump(v);
}

std::string calls_of(const llm::Answer& a) {
  json calls = json::array();
  for (const auto& call : a.calls) calls.push_back(llm::to_json(call));
  return compact(calls);
}

std::string first_paragraph(const std::string& text) {
  return text.substr(0, text.find("\n\n"));
}

TEST(OpenAiAddresses, BaseAddressesBecomeChatModelsAndShownAddresses) {
  const struct {
    const char* base;
    const char* chat;
    const char* models;
    const char* shown;
  } cases[] = {
      {"  http://127.0.0.1:8080//  ", "http://127.0.0.1:8080/v1/chat/completions",
       "http://127.0.0.1:8080/v1/models", "http://127.0.0.1:8080//"},
      {"http://127.0.0.1:11434/v1", "http://127.0.0.1:11434/v1/chat/completions",
       "http://127.0.0.1:11434/v1/models", "http://127.0.0.1:11434/v1"},
      {"http://127.0.0.1:11434/v1/", "http://127.0.0.1:11434/v1/chat/completions",
       "http://127.0.0.1:11434/v1/models", "http://127.0.0.1:11434/v1/"},
      {"http://127.0.0.1:8080/v1/chat/completions/", "http://127.0.0.1:8080/v1/chat/completions",
       "http://127.0.0.1:8080/v1/models", "http://127.0.0.1:8080/v1/chat/completions/"},
      {"http://127.0.0.1:1234/V1", "http://127.0.0.1:1234/V1/v1/chat/completions",
       "http://127.0.0.1:1234/V1/v1/models", "http://127.0.0.1:1234/V1"},
      {"http://127.0.0.1:8080/api/chat/completions", "http://127.0.0.1:8080/api/chat/completions",
       "http://127.0.0.1:8080/api/models", "http://127.0.0.1:8080/api/chat/completions"},
      // Every repetition of the chat tail goes from the models address.
      {"http://h/chat/completions/chat/completions", "http://h/chat/completions/chat/completions",
       "http://h/models", "http://h/chat/completions/chat/completions"},
      {"\u00a0http://h:1\u2003", "http://h:1/v1/chat/completions", "http://h:1/v1/models",
       "http://h:1"},
      {"", "", "", "(не задан)"},
      {"   ", "", "", "(не задан)"},
      {"///", "", "", "///"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(llm::chat_url(c.base), c.chat) << c.base;
    EXPECT_EQ(llm::models_url(c.base), c.models) << c.base;
    EXPECT_EQ(llm::show_base(c.base), c.shown) << c.base;
  }
}

TEST(OpenAiConversation, ArgumentsBecomeAValue) {
  const struct {
    const char* args;
    const char* want;
  } cases[] = {
      {R"("{\"a\":1}")", R"({"a":1})"},
      {R"("[1,2]")", "[1,2]"},
      {R"("5")", "5"},
      {R"("not json")", "{}"},
      {R"("")", "{}"},
      {R"({"b":2,"a":1})", R"({"b":2,"a":1})"},
      {"null", "{}"},
      {"true", "{}"},
      {"5", "{}"},
      {"[1]", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact(llm::args_object(j(c.args))), c.want) << c.args;
}

TEST(OpenAiConversation, ToolsBecomeFunctionTools) {
  const struct {
    const char* tools;
    const char* want;
  } cases[] = {
      {R"([{"name":"echo","description":"d","parameters":{"type":"object"}}])",
       R"([{"function":{"description":"d","name":"echo","parameters":{"type":"object"}},"type":"function"}])"},
      {R"([{"name":"x"}])",
       R"([{"function":{"description":"","name":"x","parameters":{"properties":{},"type":"object"}},"type":"function"}])"},
      {R"([{"name":"x","parameters":null}])",
       R"([{"function":{"description":"","name":"x","parameters":null},"type":"function"}])"},
      {R"([5,{"name":7,"description":false}])",
       R"([{"function":{"description":"","name":"","parameters":{"properties":{},"type":"object"}},"type":"function"},)"
       R"({"function":{"description":"","name":"","parameters":{"properties":{},"type":"object"}},"type":"function"}])"},
      {R"({"name":"x"})", "[]"},
      {"null", "[]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(compact(llm::to_openai_tools(j(c.tools))), c.want) << c.tools;
}

TEST(OpenAiConversation, MessageTextAppendsTheLoadedFiles) {
  const struct {
    const char* message;
    const char* want;
  } cases[] = {
      {R"({"text":"hi","loaded":[{"kind":"text","name":"a.txt","text":"body"}]})",
       "hi\n\n--- файл: a.txt ---\nbody"},
      {R"({"text":"hi","loaded":[{"kind":"error","name":"b.bin","text":"слишком большой"}]})",
       "hi\n\n--- не приложился: b.bin ---\nслишком большой"},
      {R"({"loaded":[{"kind":"pdf","name":"d.pdf","text":"t","about":"PDF, страниц: 2"}]})",
       "\n\n--- файл: d.pdf (PDF, страниц: 2) ---\nt"},
      {R"({"loaded":[{"kind":"pdf","name":"d.pdf","text":"t","about":""}]})",
       "\n\n--- файл: d.pdf ---\nt"},
      {R"({"loaded":[{"kind":"pdf","name":"d.pdf","text":" \n","about":"PDF"}]})",
       "\n\n--- не приложился: d.pdf (PDF) ---\nтекста в документе нет"},
      {R"({"loaded":[{"kind":"pdf","name":"d.pdf","text":"","about":"PDF","why":"скан"}]})",
       "\n\n--- не приложился: d.pdf (PDF) ---\nскан"},
      {R"({"loaded":[{"kind":"pdf","name":"d.pdf","why":""}]})",
       "\n\n--- не приложился: d.pdf ---\nтекста в документе нет"},
      {R"({"text":"x","loaded":[{"kind":"image","name":"p.png","mime":"image/png","b64":"QQ=="},)"
       R"({"kind":"","name":"z"},{"name":"n"},{"kind":5},7]})",
       "x"},
      {R"({"text":"a","loaded":[{"kind":"text","name":"1","text":"one"},{"kind":"text","name":"2","text":"two"}]})",
       "a\n\n--- файл: 1 ---\none\n\n--- файл: 2 ---\ntwo"},
      {R"({"text":5,"loaded":{"kind":"text"}})", ""},
      {R"("just text")", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(llm::message_text(j(c.message)), c.want) << c.message;
}

TEST(OpenAiConversation, EveryTurnBecomesOneMessage) {
  const struct {
    const char* system;
    const char* conversation;
    const char* want;
  } cases[] = {
      {"", "[]", "[]"},
      {" ", "[]", R"([{"content":" ","role":"system"}])"},
      {"sys", R"({"role":"user"})", R"([{"content":"sys","role":"system"}])"},
      {"", R"([{"role":"assistant","text":"","calls":[{"id":"c1","name":"f"}]}])",
       R"([{"content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"f"},"id":"c1","type":"function"}]}])"},
      {"", R"([{"role":"assistant"},{"role":"assistant","text":"t","calls":[]}])",
       R"([{"content":"","role":"assistant"},{"content":"t","role":"assistant"}])"},
      {"",
       R"([{"role":"assistant","calls":[{"args":"x"},{"id":1,"name":"g","args":{"b":1,"a":[2]}},5]}])",
       R"([{"content":"","role":"assistant","tool_calls":[)"
       R"({"function":{"arguments":"\"x\"","name":""},"id":"","type":"function"},)"
       R"({"function":{"arguments":"{\"b\":1,\"a\":[2]}","name":"g"},"id":"","type":"function"},)"
       R"({"function":{"arguments":"{}","name":""},"id":"","type":"function"}]}])"},
      {"",
       R"([{"role":"tool","id":"c1","result":"ok"},{"role":"tool"},{"role":"tool","result":{"n":1}}])",
       R"([{"content":"\"ok\"","role":"tool","tool_call_id":"c1"},{"content":"","role":"tool","tool_call_id":""},)"
       R"({"content":"{\"n\":1}","role":"tool","tool_call_id":""}])"},
      {"", R"([{"role":"system","text":"s"},{"role":"Assistant","text":"a"},{"text":"u"},5])",
       R"([{"content":"s","role":"user"},{"content":"a","role":"user"},{"content":"u","role":"user"},)"
       R"({"content":"","role":"user"}])"},
      {"", R"([{"text":"q","loaded":[{"kind":"text","name":"a.txt","text":"b"}]}])",
       R"([{"content":"q\n\n--- файл: a.txt ---\nb","role":"user"}])"},
      {"", R"([{"loaded":[{"kind":"image","mime":"image/png","b64":"QUJD"},{"kind":"image"}]}])",
       R"([{"content":[{"text":"","type":"text"},)"
       R"({"image_url":{"url":"data:image/png;base64,QUJD"},"type":"image_url"},)"
       R"({"image_url":{"url":"data:;base64,"},"type":"image_url"}],"role":"user"}])"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(compact(llm::to_openai_messages(c.system, j(c.conversation))), c.want)
        << c.conversation;
}

TEST(OpenAiConversation, TheBodyHasSortedKeysAndItsOptionalPartsOnlyWhenAsked) {
  const json messages = llm::to_openai_messages("s", j(R"([{"text":"hi"}])"));
  const json tools = llm::to_openai_tools(j(R"([{"name":"echo"}])"));
  EXPECT_EQ(
      compact(llm::request_body("", 0, 0.7f, false, messages, tools)),
      R"({"chat_template_kwargs":{"enable_thinking":false},"max_tokens":2048,)"
      R"("messages":[{"content":"s","role":"system"},{"content":"hi","role":"user"}],)"
      R"("model":"local","stream":true,"temperature":0.699999988079071,"tool_choice":"auto",)"
      R"("tools":[{"function":{"description":"","name":"echo","parameters":{"properties":{},"type":"object"}},"type":"function"}]})");
  const struct {
    float temperature;
    const char* want;
  } plain[] = {
      {0.0f, R"({"max_tokens":4096,"messages":[],"model":"m","stream":true})"},
      {-1.0f, R"({"max_tokens":4096,"messages":[],"model":"m","stream":true})"},
      {0.5f, R"({"max_tokens":4096,"messages":[],"model":"m","stream":true,"temperature":0.5})"},
  };
  for (const auto& c : plain)
    EXPECT_EQ(
        compact(llm::request_body("m", 4096, c.temperature, true, json::array(), json::array())),
        c.want)
        << c.temperature;
}

struct FeedCase {
  const char* what;
  std::vector<std::string> payloads;
  std::vector<std::pair<K, std::string>> steps;
  const char* text;
  const char* calls;
  bool truncated;
};

TEST(OpenAiStream, TheAccumulatorReadsEachPayload) {
  const std::vector<FeedCase> cases = {
      {"end marker, empty object, not JSON",
       {"  [DONE] ", "{}", "garbage", "[DONE]x"},
       {{K::Done, ""}, {K::Skip, ""}, {K::Skip, ""}, {K::Skip, ""}},
       "",
       "[]",
       false},
      {"text pieces",
       {R"({"choices":[{"delta":{"content":"При"}}]})", R"({"choices":[{"delta":{"content":""}}]})",
        R"({"choices":[{"delta":{"content":"вет"},"finish_reason":"stop"}]})"},
       {{K::Delta, "При"}, {K::Skip, ""}, {K::Delta, "вет"}},
       "Привет",
       "[]",
       false},
      {"errors: trimmed, a string or a message; one without text falls through",
       {R"({"error":{"message":"  context size has been exceeded \n"}})", R"({"error":"boom"})",
        R"({"error":{"code":1}})", R"({"error":"  ","choices":[{"delta":{"content":"x"}}]})"},
       {{K::Error, "context size has been exceeded"},
        {K::Error, "boom"},
        {K::Skip, ""},
        {K::Delta, "x"}},
       "x",
       "[]",
       false},
      {"tool calls all at index 1: entry 0 never named is dropped",
       {R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"c1","function":{"name":"echo","arguments":"{\"te"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"","function":{"name":"","arguments":"xt\":\"hi\"}"}}]}}]})"},
       {{K::Skip, ""}, {K::Skip, ""}},
       "",
       R"([{"id":"c1","name":"echo","args":{"text":"hi"}}])",
       false},
      {"calls in index order; broken or empty arguments give {}",
       {R"({"choices":[{"delta":{"tool_calls":[{"index":2,"function":{"name":"b","arguments":"{oops"}},)"
        R"({"index":0,"function":{"name":"a"}}]}}]})"},
       {{K::Skip, ""}},
       "",
       R"([{"id":"","name":"a","args":{}},{"id":"","name":"b","args":{}}])",
       false},
      {"odd indexes count as 0; a piece that is no object makes entry 0 only",
       {R"({"choices":[{"delta":{"tool_calls":[{"index":-1,"function":{"name":"n"}},{"index":1.5,"function":{"arguments":"[1"}},)"
        R"({"index":"1","function":{"arguments":",2]"}},7]}}]})"},
       {{K::Skip, ""}},
       "",
       R"([{"id":"","name":"n","args":[1,2]}])",
       false},
      {"an index beyond all measure",
       {R"({"choices":[{"delta":{"tool_calls":[{"index":18446744073709551615,"function":{"name":"far"}}]}}]})"},
       {{K::Skip, ""}},
       "",
       R"([{"id":"","name":"far","args":{}}])",
       false},
      {"tool calls with content drop the content; an empty list gives Skip too",
       {R"({"choices":[{"delta":{"content":"lost","tool_calls":[{"function":{"name":"f"}}]}}]})",
        R"({"choices":[{"delta":{"content":"lost too","tool_calls":[]}}]})",
        R"({"choices":[{"delta":{"content":"kept","tool_calls":"not a list"}}]})"},
       {{K::Skip, ""}, {K::Skip, ""}, {K::Delta, "kept"}},
       "kept",
       R"([{"id":"","name":"f","args":{}}])",
       false},
      {"the length limit in any payload, even without a delta",
       {R"({"choices":[{"delta":{"content":"a"}}]})", R"({"choices":[{"finish_reason":"length"}]})",
        R"({"choices":[{"delta":{"content":"b"},"finish_reason":"stop"}]})"},
       {{K::Delta, "a"}, {K::Skip, ""}, {K::Delta, "b"}},
       "ab",
       "[]",
       true},
      {"a repeated key counts as the document reads it: the last one",
       {R"({"choices":[{"delta":{"content":"a"}}],"choices":5})",
        R"({"choices":[{"delta":{"content":"a"},"delta":{"content":"b"}}]})",
        R"({"error":"x","error":{"code":1},"choices":[{"delta":{"content":"c"}}]})",
        R"({"choices":{"0":{"delta":{"content":"d"}},"0":{"finish_reason":"length"}}})"},
       {{K::Skip, ""}, {K::Delta, "b"}, {K::Delta, "c"}, {K::Skip, ""}},
       "bc",
       "[]",
       true},
      {"only the first choice of a top-level object counts; a broken payload is skipped whole",
       {R"({"choices":[5,{"delta":{"content":"second"}}]})",
        R"([{"choices":[{"delta":{"content":"in a list"}}]}])",
        R"({"error":"lost","choices":[{"delta":{"content":"x"}}]} trailing)",
        R"({"x":{"choices":[{"delta":{"content":"deep"}}]},"choices":[{"delta":{"content":"top"},)"
        R"("more":[{"delta":{"content":"no"}}]},{"delta":{"content":"no"}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"f","arguments":"[1"},)"
        R"("extra":[1,{"a":[2,null,true,-3,1.5]}]},{"function":{"arguments":"]"}}]}}]})"},
       {{K::Skip, ""}, {K::Skip, ""}, {K::Skip, ""}, {K::Delta, "top"}, {K::Skip, ""}},
       "top",
       R"([{"id":"","name":"f","args":[1]}])",
       false},
      {"no choices list, a delta that is no object",
       {R"({"choices":{"0":{"delta":{"content":"k"}}}})", R"({"choices":[{"delta":"x"}]})",
        R"({"choices":[]})"},
       {{K::Delta, "k"}, {K::Skip, ""}, {K::Skip, ""}},
       "k",
       "[]",
       false},
  };
  for (const FeedCase& c : cases) {
    llm::Acc acc;
    std::vector<std::pair<K, std::string>> steps;
    for (const std::string& p : c.payloads) {
      llm::AccStep s = acc.feed(p);
      steps.emplace_back(s.kind, s.text);
    }
    EXPECT_EQ(steps, c.steps) << c.what;
    llm::Answer a = std::move(acc).finish();
    EXPECT_EQ(a.text, c.text) << c.what;
    EXPECT_EQ(calls_of(a), c.calls) << c.what;
    EXPECT_EQ(a.truncated, c.truncated) << c.what;
  }
}

TEST(OpenAiStream, APlainAnswerIsReadWhole) {
  const struct {
    const char* answer;
    const char* text;
    const char* calls;
    bool truncated;
  } cases[] = {
      {R"({"choices":[{"finish_reason":"length","message":{"content":"hi","tool_calls":[)"
       R"({"id":"a","function":{"name":"","arguments":"{\"x\":1}"}},{"id":"b"},)"
       R"({"function":{"name":"n","arguments":{"o":1}}},{"function":{"name":5}},)"
       R"({"id":7,"function":{"name":"m"}},{"function":"f"}]}}]})",
       "hi",
       R"([{"id":"a","name":"","args":{"x":1}},{"id":"","name":"n","args":{"o":1}},{"id":"","name":"m","args":{}}])",
       true},
      {R"({"choices":[{"finish_reason":"stop","message":{"content":5}}]})", "", "[]", false},
      {R"({"choices":[{"message":"text"}]})", "", "[]", false},
      {R"({"choices":[]})", "", "[]", false},
      {"null", "", "[]", false},
  };
  for (const auto& c : cases) {
    llm::Answer a = llm::parse_openai(j(c.answer));
    EXPECT_EQ(a.text, c.text) << c.answer;
    EXPECT_EQ(calls_of(a), c.calls) << c.answer;
    EXPECT_EQ(a.truncated, c.truncated) << c.answer;
  }
}

// Every cut of a body into chunks decodes as the whole body does.
TEST(OpenAiStream, ChunksDecodeAsOneText) {
  const std::vector<std::string> bodies = {
      "Жёлтый 😀 €",
      "a\xff"
      "b",
      "\xe0\x80\xbf",
      "\xed\xa0\x80x",
      "\xf4\x90\x80\x80",
      "\xc0\xaf",
      "end\xe2\x82",
      "\xf0\x9f\x98",
      "\xd0",
  };
  for (const std::string& body : bodies) {
    const std::string want = text::to_valid_utf8(body);
    for (std::size_t i = 0; i <= body.size(); ++i) {
      for (std::size_t k = i; k <= body.size(); ++k) {
        llm::Utf8Chunks chunks;
        std::string got = chunks.push(body.substr(0, i));
        got += chunks.push(body.substr(i, k - i));
        got += chunks.push(body.substr(k));
        got += chunks.finish();
        ASSERT_EQ(got, want) << body << " cut at " << i << " and " << k;
      }
    }
  }
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    std::string body(1 + random() % 40, '\0');
    for (char& c : body) c = static_cast<char>(0x7f + random() % 0x78);
    llm::Utf8Chunks chunks;
    std::string got;
    for (std::size_t at = 0; at < body.size();) {
      const std::size_t n = 1 + random() % 4;
      got += chunks.push(body.substr(at, n));
      at += n;
    }
    got += chunks.finish();
    ASSERT_EQ(got, text::to_valid_utf8(body)) << round;
  }
}

TEST(OpenAiStream, AStreamedAnswerGivesEachPieceAsItsPayloadCompletes) {
  const std::string body =
      "data: {\"choices\":[{\"delta\":{\"content\":\"Ж\"}}]}\r\n\r\n"
      ": keep-alive\n\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c\",\"function\":"
      "{\"name\":\"f\",\"arguments\":\"{}\"}}]}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"ук 😀\"},\"finish_reason\":\"length\"}]}\n\n"
      "data: [DONE]\n\n";
  for (std::size_t i = 0; i <= body.size(); ++i) {
    llm::AnswerStream stream;
    std::vector<std::string> pieces;
    const auto piece = [&pieces](const std::string& p) { pieces.push_back(p); };
    ASSERT_FALSE(stream.push(body.substr(0, i), piece));
    ASSERT_FALSE(stream.push(body.substr(i), piece));
    auto answer = stream.finish("http://h");
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_EQ(pieces, (std::vector<std::string>{"Ж", "ук 😀"})) << "cut at " << i;
    EXPECT_EQ(answer->text, "Жук 😀");
    ASSERT_EQ(answer->calls.size(), 1u);
    EXPECT_EQ(answer->calls[0].name, "f");
    EXPECT_TRUE(answer->truncated);
  }
}

TEST(OpenAiStream, ABodyWithoutPayloadsIsReadAsOneAnswer) {
  std::string long_word;
  for (int i = 0; i < 200; ++i) long_word += "я";
  std::string first_160;
  for (int i = 0; i < 160; ++i) first_160 += "я";
  const struct {
    const char* what;
    std::string body;
    const char* text;  // the answer's text, or null for the failure below
    std::string said;  // what NOTJSON quotes of the body
  } cases[] = {
      {"plain JSON", R"({"choices":[{"message":{"content":"целиком"}}]})", "целиком", ""},
      {"plain JSON over lines", "{\"choices\":\r\n[{\"message\":{\"content\":\"a\"}}]}", "a", ""},
      {"a word", "word", nullptr, ": word"},
      {"empty", "", nullptr, " (тело ответа пустое)"},
      {"white space", " \r\n\t\u2003", nullptr, " (тело ответа пустое)"},
      {"cut to 160 characters", long_word, nullptr, ": " + first_160},
      {"events without data", "event: ping\n\n", nullptr, ": event: ping\n\n"},
  };
  for (const auto& c : cases) {
    for (std::size_t cut : {std::size_t{0}, c.body.size() / 2 + 1}) {
      if (cut > c.body.size()) continue;
      llm::AnswerStream stream;
      bool sent = false;
      const auto piece = [&sent](const std::string&) { sent = true; };
      ASSERT_FALSE(stream.push(c.body.substr(0, cut), piece));
      ASSERT_FALSE(stream.push(c.body.substr(cut), piece));
      auto answer = stream.finish(" http://h/ ");
      EXPECT_FALSE(sent) << c.what;
      if (c.text) {
        ASSERT_TRUE(answer) << c.what;
        EXPECT_EQ(answer->text, c.text) << c.what;
      } else {
        ASSERT_FALSE(answer) << c.what;
        const std::string want =
            "Сервер по адресу http://h/ ответил успехом, но не JSON-ом" + c.said + ".\n\nПохоже";
        EXPECT_EQ(answer.error().substr(0, want.size()), want) << c.what;
      }
    }
  }
}

TEST(OpenAiStream, AnErrorInTheStreamEndsItInTheUsersWords) {
  llm::AnswerStream stream;
  std::vector<std::string> pieces;
  const auto piece = [&pieces](const std::string& p) { pieces.push_back(p); };
  EXPECT_FALSE(stream.push("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n", piece));
  auto error = stream.push(
      "data: {\"error\":{\"message\":\" context size has been exceeded \"}}\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"never\"}}]}\n\n",
      piece);
  ASSERT_TRUE(error);
  EXPECT_EQ(first_paragraph(*error), "Разговор перестал помещаться в контекст модели.");
  EXPECT_EQ(pieces, std::vector<std::string>{"a"});
}

TEST(OpenAiErrors, ServerComplaintsBecomeAdvice) {
  const std::string picture =
      "Эта локальная модель не умеет смотреть картинки — она только текстовая.";
  const std::string context = "Разговор перестал помещаться в контекст модели.";
  const struct {
    const char* body;
    std::optional<std::string> want;  // the first paragraph, or the whole message
  } cases[] = {
      {R"({"error":{"message":"image input is not supported"}})", picture},
      {R"({"error":"Server started without --MMPROJ"})", picture},
      {R"({"error":{"message":"request would Exceed The Available Context"}})", context},
      {R"({"error":{"message":"Context size has been exceeded."}})", context},
      {R"({"error":{"message":"model not found"}})", "model not found"},
      {R"({"error":"Модель Не Найдена"})", "Модель Не Найдена"},
      {R"({"error":{"message":5},"x":1})", std::nullopt},
      {R"({"error":{"code":5}})", std::nullopt},
      {"{}", std::nullopt},
      {R"(["error"])", std::nullopt},
      {R"("error")", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = llm::api_error(j(c.body));
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.body;
    if (got) {
      EXPECT_EQ(first_paragraph(*got), *c.want) << c.body;
    }
  }
}

TEST(OpenAiErrors, StatusTextsNameTheShownAddress) {
  const struct {
    const char* base;
    std::uint16_t status;
    const char* first;
  } cases[] = {
      {" http://h:1/ ", 503, "Сервер по адресу http://h:1/ ответил 503 — «сейчас не могу»."},
      {"http://h:1", 404,
       "По адресу http://h:1 что-то отвечает, но OpenAI-совместимого API там нет (404)."},
      {"http://h:1", 500, "Сервер модели по адресу http://h:1 ответил 500."},
      {"", 418, "Сервер модели по адресу (не задан) ответил 418."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(first_paragraph(llm::bad_status_msg(c.base, c.status)), c.first) << c.status;
  EXPECT_EQ(first_paragraph(llm::no_connection_msg("  ")),
            "Локальная модель установлена, но считать ею некому: по адресу (не задан) не "
            "отвечает сервер вывода.");
  EXPECT_EQ(llm::broken_msg(llm::MODEL_SERVER_LABEL, "Operation timed out"),
            "оборвался ответ: сервер модели: Operation timed out");
}

}  // namespace
