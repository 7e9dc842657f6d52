/*
 * Pins the text protocol that lets a chat model use tools: the tool list becomes a prompt block,
 * the conversation becomes role and content messages, and a JSON object in the answer is parsed
 * back into a call. Further tests cover the chat keys and the refusals that come before sending.
 * Most tests run a table of cases and print the input or its label on failure. The expected
 * strings are exact, so a change in wording, spacing or key order shows up here.
 */
#include "src/ai/agg_chat.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "src/ai/agg.h"
#include "src/core/json_strict.h"
#include "src/core/text.h"

namespace {

using agg::json;

// Spelled out here instead of being taken from the code under test, so a change to the prompt has
// to be made in both places.
const std::string HEADER =
    "\n\nТЕБЕ ДОСТУПНЫ ИНСТРУМЕНТЫ. Чтобы позвать инструмент, ответь ТОЛЬКО одним объектом JSON "
    "без пояснений вокруг:\n{\"tool\": \"имя\", \"args\": { … }}\nОдин вызов за ответ. Получив "
    "результат, продолжай работу или ответь человеку обычным текстом. Если инструмент не нужен — "
    "просто ответь текстом, без JSON.\n\nСписок инструментов:\n";

// Null, an empty array and a non-array give no block at all, but an array whose tools all lack a
// usable name still gives the header. A missing or non-string description prints as empty. Missing
// parameters print as {}, while an explicit null stays null.
TEST(AggChatTools, TheBlockListsEveryToolWithANameAfterItsFixedHeader) {
  // Counts characters, not bytes: the Cyrillic letters take two bytes each in UTF-8.
  ASSERT_EQ(text::char_count(HEADER), 318u);
  const struct {
    const char* tools;
    std::string block;
  } cases[] = {
      {"null", ""},
      {"[]", ""},
      {R"({"name":"echo"})", ""},
      {R"([{"name":"echo","description":"Повтор","parameters":{"type":"object",
           "properties":{"m":{"type":"string"}}}}])",
       HEADER + "- echo: Повтор\n  аргументы: {\"type\":\"object\",\"properties\":{\"m\":{\"type\":"
                "\"string\"}}}\n"},
      {R"([{"name":"bare"},{"name":"num","description":5,"parameters":[1, 2]},
           {"name":"nul","parameters":null}])",
       HEADER +
           "- bare: \n  аргументы: {}\n- num: \n  аргументы: [1,2]\n- nul: \n  аргументы: null\n"},
      {R"([{"name":""},{"description":"x"},{"name":5},"loose"])", HEADER},
  };
  for (const auto& c : cases) EXPECT_EQ(agg::tools_block(json::parse(c.tools)), c.block) << c.tools;
}

// A blank system text is dropped, but one with content keeps its outer spaces. Assistant text wins
// over calls, which otherwise become one JSON object per line. Tool results are dumped as JSON, so
// the string ok keeps its quotes. Other roles, even "system" and "Assistant", turn into user, and
// turns without content vanish. Pictures with empty data are skipped, and a missing or non-string
// mime becomes image/png.
TEST(AggChatMessages, EveryTurnBecomesARoleAndContentOrIsDropped) {
  const struct {
    const char* what;
    std::string system;
    const char* messages;
    const char* list;  // the list as compact JSON
  } cases[] = {
      {"nothing", "", "[]", "[]"},
      {"a blank system, not an array", " \n", "{}", "[]"},
      {"the system untrimmed", " Будь краток ", "null",
       R"([{"content":" Будь краток ","role":"system"}])"},
      {"the tool block alone", "\n\nБЛОК\n", "[]", R"([{"content":"\n\nБЛОК\n","role":"system"}])"},
      {"assistant text wins over its calls", "",
       R"([{"role":"assistant","text":" да ","calls":[{"name":"a","args":{}}]}])",
       R"([{"content":" да ","role":"assistant"}])"},
      {"assistant calls as lines, args first", "",
       R"([{"role":"assistant","text":"  ","calls":[{"name":"a","args":{"q":"ж","n":1}},
           {"args":"raw","name":7},{}]}])",
       R"([{"content":"{\"args\":{\"q\":\"ж\",\"n\":1},\"tool\":\"a\"}\n)"
       R"({\"args\":\"raw\",\"tool\":\"\"}\n{\"args\":{},\"tool\":\"\"}","role":"assistant"}])"},
      {"assistant with nothing is dropped", "",
       R"([{"role":"assistant"},{"role":"assistant","text":"","calls":[]}])", "[]"},
      {"tool results as user turns", "",
       R"([{"role":"tool","name":"echo","result":"ok"},{"role":"tool","name":"n",
           "result":{"a":[1, 2]}},{"role":"tool"}])",
       R"([{"content":"[результат инструмента echo]\n\"ok\"","role":"user"},)"
       R"({"content":"[результат инструмента n]\n{\"a\":[1,2]}","role":"user"},)"
       R"({"content":"[результат инструмента ]\nnull","role":"user"}])"},
      {"any other role is a user", "",
       R"([{"role":"system","text":"s"},{"role":"Assistant","text":"a"},{"text":"n"},
           {"role":5,"text":"r"},7,{"role":"user","text":" \t"}])",
       R"([{"content":"s","role":"user"},{"content":"a","role":"user"},)"
       R"({"content":"n","role":"user"},{"content":"r","role":"user"}])"},
      {"pictures only", "",
       R"([{"role":"user","text":" ","loaded":[{"kind":"image","mime":"image/jpeg","b64":"QQ=="},
           {"kind":"image","b64":"Qg=="},{"kind":"image","b64":""},{"kind":"docx","b64":"Qw=="}]}])",
       R"([{"content":[{"image_url":{"url":"data:image/jpeg;base64,QQ=="},"type":"image_url"},)"
       R"({"image_url":{"url":"data:image/png;base64,Qg=="},"type":"image_url"}],"role":"user"}])"},
      {"text before the pictures", "",
       R"([{"role":"user","text":"Что здесь?","loaded":[{"kind":"image","mime":5,"b64":"QQ=="}]}])",
       R"([{"content":[{"text":"Что здесь?","type":"text"},)"
       R"({"image_url":{"url":"data:image/png;base64,QQ=="},"type":"image_url"}],"role":"user"}])"},
  };
  for (const auto& c : cases) {
    json list = json::array();
    for (json& m : agg::to_agg_messages(c.system, json::parse(c.messages)))
      list.push_back(std::move(m));
    // Compared as text, so key order counts: content comes before role and args before tool, while
    // the call's own arguments keep their order, q before n.
    EXPECT_EQ(jsonx::dump(list), c.list) << c.what;
  }
}

// Both files carry extracted text as well as base64 data; the text must reach the message and the
// data must not.
TEST(AggChatMessages, AUserTurnCarriesItsTextFilesButNeverTheirBytes) {
  const json turn = json::parse(R"([{"role":"user","text":"Смотри","loaded":[
      {"kind":"text","name":"a.txt","text":"строка файла","b64":"c2VjcmV0"},
      {"kind":"pdf","name":"b.pdf","text":"текст PDF","b64":"JVBERi0="}]}])");
  const auto list = agg::to_agg_messages("", turn);
  ASSERT_EQ(list.size(), 1u);
  // Without pictures the content is a plain string, not an array of parts; this get would throw on
  // an array.
  const std::string content = list[0]["content"].get<std::string>();
  EXPECT_EQ(content, llm::message_text(turn[0]));
  EXPECT_NE(content.find("строка файла"), std::string::npos);
  EXPECT_NE(content.find("текст PDF"), std::string::npos);
  // Searches the whole dumped message, so data that slipped into a field other than content would
  // be found too.
  EXPECT_EQ(jsonx::dump(list[0]).find("c2VjcmV0"), std::string::npos);
  EXPECT_EQ(jsonx::dump(list[0]).find("JVBERi0="), std::string::npos);
}

// The id is "call-" plus the trimmed tool name. Text before a bare object is kept trimmed and text
// after it is dropped, while a lowercase json fence drops the sentence before it as well. With a
// capital JSON fence, that word is left over as text. Args given as a string are parsed, and
// anything that does not end up an object becomes {}. When no call is found, including when two
// objects follow each other, the whole trimmed answer is the text.
TEST(AggChatCalls, AToolRequestIsFoundInTheAnswerText) {
  const struct {
    const char* what;
    std::string answer;
    const char* text;
    const char* call;  // {"id","name","args"} as compact JSON, or null for none
  } cases[] = {
      {"a json fence", "```json\n{\"tool\": \"search\", \"args\": {\"q\": \"кот\"}}\n```", "",
       R"({"id":"call-search","name":"search","args":{"q":"кот"}})"},
      {"a sentence before the fence", "Сейчас поищу.\n```json\n{\"tool\":\"search\"}\n```", "",
       R"({"id":"call-search","name":"search","args":{}})"},
      {"a sentence before the object", "  Сейчас поищу. {\"tool\":\"search\",\"args\":{}} ",
       "Сейчас поищу.", R"({"id":"call-search","name":"search","args":{}})"},
      {"text after the object", "{\"tool\":\"a\"} и потом ещё", "",
       R"({"id":"call-a","name":"a","args":{}})"},
      {"a bare fence, unclosed", "```\n{\"tool\":\" echo \",\"args\":\"{\\\"m\\\":1}\"}", "",
       R"({"id":"call-echo","name":"echo","args":{"m":1}})"},
      {"a capital JSON fence", "```JSON\n{\"tool\":\"a\"}\n```", "JSON",
       R"({"id":"call-a","name":"a","args":{}})"},
      {"args as a string that is no JSON", "{\"tool\":\"a\",\"args\":\"{oops\"}", "",
       R"({"id":"call-a","name":"a","args":{}})"},
      {"args as an array", "{\"tool\":\"a\",\"args\":[1]}", "",
       R"({"id":"call-a","name":"a","args":{}})"},
      {"a blank tool", " {\"tool\":\"  \",\"args\":{}} ", "{\"tool\":\"  \",\"args\":{}}", nullptr},
      {"no tool", "{\"name\":\"a\"}", "{\"name\":\"a\"}", nullptr},
      {"a tool that is no string", "{\"tool\":5}", "{\"tool\":5}", nullptr},
      {"two objects", "{\"tool\":\"a\"} {\"tool\":\"b\"}", "{\"tool\":\"a\"} {\"tool\":\"b\"}",
       nullptr},
      {"no object", " просто ответ ", "просто ответ", nullptr},
      {"braces the wrong way", "} {", "} {", nullptr},
      {"white space only", " \n\t ", "", nullptr},
  };
  for (const auto& c : cases) {
    const agg::ParsedCall got = agg::parse_json_call(c.answer);
    EXPECT_EQ(got.text, c.text) << c.what;
    if (!c.call) {
      EXPECT_TRUE(got.calls.empty()) << c.what;
      continue;
    }
    // Must stop the test on a mismatch, because the next line indexes the first call.
    ASSERT_EQ(got.calls.size(), 1u) << c.what;
    EXPECT_EQ(jsonx::dump(llm::to_json(got.calls[0])), c.call) << c.what;
  }
}

// A key is the time in hex and then the second number times 0x9e3779b1 in hex. The product is kept
// in 64 bits: 0xFFFFFFFF gives 9e3779b061c8864f, which would lose its upper half in 32.
TEST(AggChatKeys, KeysKeepTheirFormAndNeverRepeatWithinTheProcess) {
  EXPECT_EQ(agg::chat_key(0x1f, 1), "vorn-1f-9e3779b1");
  EXPECT_EQ(agg::chat_key(0, 0), "vorn-0-0");
  EXPECT_EQ(agg::chat_key(0x18a3b2c4d5e6f708, 0xFFFFFFFF),
            "vorn-18a3b2c4d5e6f708-9e3779b061c8864f");
  // A clock that has not moved on (or went back) still gives a later time.
  const std::uint64_t first = agg::next_key_time(0);
  // The last time handed out is shared by the process, so these checks are relative to `first` and
  // depend on their order. After first + 1, asking with `first` gives first + 2, and first + 100
  // is ahead of that and is taken unchanged.
  EXPECT_EQ(agg::next_key_time(0), first + 1);
  EXPECT_EQ(agg::next_key_time(first), first + 2);
  EXPECT_EQ(agg::next_key_time(first + 100), first + 100);
  std::set<std::string> keys;
  for (int i = 0; i < 1000; ++i) keys.insert(agg::next_chat_key());
  EXPECT_EQ(keys.size(), 1000u);
}

// The offer is checked before the conversation: a good message is still refused while no check is
// set. The system text and tools are filled in to show that they do not count as a conversation.
TEST(AggChatRoad, NothingIsSentWithoutTheOfferOrAConversation) {
  llm::LlmReq req;
  req.kind = "server";
  req.system = "Будь краток";
  req.tools = json::parse(R"([{"name":"echo"}])");
  agg::set_offer_check(nullptr);
  auto refused = agg::service_chat(req, json::parse(R"([{"role":"user","text":"Привет"}])"), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "legal:offer");
  agg::set_offer_check([]() -> std::expected<void, std::string> { return {}; });
  // The last case is not an empty array, but its two turns have no content and are dropped on
  // conversion, which leaves nothing to send.
  for (const char* empty : {"[]", "null", R"([{"role":"assistant"},{"text":" "}])"}) {
    auto got = agg::service_chat(req, json::parse(empty), {});
    ASSERT_FALSE(got) << empty;
    EXPECT_EQ(got.error(), "нечего отправлять: разговор пуст") << empty;
  }
  // The check is global to the process, so it is cleared again for the tests that run later.
  agg::set_offer_check(nullptr);
}

}  // namespace
