/*
 * Checks the parts of the MCP client that need no server: building the request address, reading a
 * body that is either plain JSON or an event stream, and turning the parsed answer into a tool
 * list or a text for the chat. In that order they follow the path of one exchange, each test
 * feeding fixed text to one step. The user-facing messages are compared literally, so rewording
 * one means updating it here.
 */
#include "src/ai/mcp.h"

#include <gtest/gtest.h>

#include <string>

#include "src/core/json_strict.h"

namespace {

using mcp::json;

TEST(McpAddress, TheRequestAddressKeepsAKnownEndingAndAddsMcpOtherwise) {
  // Outer blanks go first, the no-break space included, then the trailing slashes, and only then
  // is the ending compared: ".../rpc//" becomes ".../rpc" and is kept, while ".../sse" gets "/mcp"
  // added. The slash belongs to the ending, so "/mcp" stays and "mcp" becomes "mcp/mcp". When
  // nothing is left, nothing is added.
  const struct {
    const char* base;
    const char* url;
  } cases[] = {
      {"http://127.0.0.1:3000", "http://127.0.0.1:3000/mcp"},
      {" http://127.0.0.1:3000/mcp/ ", "http://127.0.0.1:3000/mcp"},
      {"http://127.0.0.1:3000/rpc//", "http://127.0.0.1:3000/rpc"},
      {"http://127.0.0.1:3000/messages", "http://127.0.0.1:3000/messages"},
      {"http://127.0.0.1:3000/sse", "http://127.0.0.1:3000/sse/mcp"},
      // Compared exactly: capitals are another path.
      {"http://127.0.0.1:3000/MCP", "http://127.0.0.1:3000/MCP/mcp"},
      {"/mcp", "/mcp"},
      {"mcp", "mcp/mcp"},
      {"\u00a0\t ", ""},
      {"///", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp::rpc_url(c.base), c.url) << c.base;
}

TEST(McpAddress, TheHelloNamesTheProtocolAndTheProgram) {
  // The dumped text fixes the order of the keys too. Name and version are literals here, so this
  // line has to change together with them.
  EXPECT_EQ(jsonx::dump(mcp::init_params()),
            R"({"capabilities":{},"clientInfo":{"name":"Vorn Rozirari","version":"0.9.296"},)"
            R"("protocolVersion":"2024-11-05"})");
}

TEST(McpBody, PlainJsonOrTheAnsweringEventOfAStream) {
  const std::string answer = R"({"jsonrpc":"2.0","id":3,"result":{"n":1}})";
  const std::string progress =
      R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})";
  // A plain document is returned whatever its id. In a stream, lines that don't parse are skipped
  // and the message with the numeric id 3 wins, unless it has a method and is thus a request of
  // the server. If none matches, the first document that parsed is returned: for "[1]" followed by
  // the id "3" as a string, that is "[1]".
  const struct {
    const char* what;
    std::string body;
    const char* want;  // the document as compact JSON
  } cases[] = {
      {"plain", answer, R"({"jsonrpc":"2.0","id":3,"result":{"n":1}})"},
      {"plain, another id", R"({"id":9})", R"({"id":9})"},
      {"one event", "event: message\r\ndata: " + answer + "\r\n\r\n",
       R"({"jsonrpc":"2.0","id":3,"result":{"n":1}})"},
      {"the first line not JSON", "data: {oops\ndata:" + answer + "\n\n",
       R"({"jsonrpc":"2.0","id":3,"result":{"n":1}})"},
      {"a notification first", "data: " + progress + "\n\ndata: " + answer + "\n\n",
       R"({"jsonrpc":"2.0","id":3,"result":{"n":1}})"},
      {"a request of the server with our id first",
       R"(data: {"id":3,"method":"sampling/createMessage"})"
       "\n\ndata: " +
           answer + "\n\n",
       R"({"jsonrpc":"2.0","id":3,"result":{"n":1}})"},
      {"no message with our id: the first document",
       "data: " + progress + "\n\ndata: {\"id\":4}\n\n", progress.c_str()},
      {"an id in another form", "data: [1]\n\ndata: {\"id\":\"3\"}\n\n", "[1]"},
      {"data: in capitals is no data line", "DATA: {\"a\":1}\ndata:{\"b\":2}", R"({"b":2})"},
  };
  for (const auto& c : cases) {
    const auto got = mcp::parse_body(c.body, 3);
    ASSERT_TRUE(got) << c.what << ": " << got.error();
    EXPECT_EQ(jsonx::dump(*got), c.want) << c.what;
  }
}

TEST(McpBody, ABodyWithoutJsonShowsItsFirst160Characters) {
  std::string page = "<html>";
  for (int i = 0; i < 200; ++i) page += "ж";
  page += "</html>";
  const struct {
    std::string body;
    std::string shown;
  } cases[] = {
      {page, page.substr(0, 6 + 154 * 2)},
      {"data: {oops\ndata:\n", "data: {oops\ndata:\n"},
      {"", ""},
      // A cut letter shows as the replacement character.
      {"\xd0", "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    const auto got = mcp::parse_body(c.body);
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error(), "сервер MCP ответил не JSON-ом: " + c.shown);
  }
}

// A name must be a string, but an empty one counts, so three of the six entries remain. A missing
// or non-string description becomes empty. A missing schema is replaced by one for an object
// without properties, while an explicit null is passed on as it is.
TEST(McpTools, ToolsWithAStringNameAreListedWithTheirSchema) {
  const json answer = json::parse(R"({"result":{"tools":[
      {"name":"echo","description":"Повтор","inputSchema":{"type":"object","required":["m"]}},
      {"name":"bare"},
      {"name":"","description":5,"inputSchema":null},
      {"name":7},
      "loose",
      {"description":"no name"}
  ]}})");
  json listed = json::array();
  for (const auto& t : mcp::parse_tools(answer)) listed.push_back(mcp::to_json(t));
  EXPECT_EQ(jsonx::dump(listed),
            R"([{"name":"echo","description":"Повтор","inputSchema":{"type":"object",)"
            R"("required":["m"]}},{"name":"bare","description":"","inputSchema":{"type":)"
            R"("object","properties":{}}},{"name":"","description":"","inputSchema":null}])");
  // Answers of the wrong shape, even when the top level is no object, must give an empty list and
  // not an exception.
  for (const char* none : {R"({"result":{"tools":{}}})", R"({"result":{}})", "[]", "null"})
    EXPECT_TRUE(mcp::parse_tools(json::parse(none)).empty()) << none;
}

TEST(McpCall, AToolsAnswerBecomesText) {
  const std::string image = "[сервер вернул изображение — оно не передано в чат]";
  // Parts are joined with line breaks and an image becomes a notice; an answer without text reads
  // "готово". A tool's own failure, marked by isError being the boolean true, is still a result
  // with a prefix, and the string "true" doesn't count. Only an error whose message is a string
  // becomes a rejection; with the message 7 the result is used.
  const struct {
    const char* answer;
    std::string text;  // the result
    bool error;        // a rejection instead
  } cases[] = {
      {R"({"result":{"content":[{"type":"text","text":"a"},{"type":"image","data":"x"},
          {"type":"text","text":"b"}]}})",
       "a\n" + image + "\nb", false},
      {R"({"result":{"content":[{"type":"image"},{"type":"resource"},{"text":"untyped"},
          {"type":"text","text":5},"loose",{"type":"text","text":"c"}]}})",
       image + "\n\nc", false},
      {R"({"result":{"content":[]}})", "готово", false},
      {R"({"result":{}})", "готово", false},
      {R"({"result":{"content":[],"isError":true}})",
       "Ошибка инструмента: инструмент сообщил об ошибке без описания", false},
      {R"({"result":{"content":[{"type":"text","text":"Access denied"}],"isError":true}})",
       "Ошибка инструмента: Access denied", false},
      {R"({"result":{"content":[{"type":"text","text":"t"}],"isError":"true"}})", "t", false},
      {R"({"error":{"code":-32602,"message":"Tool nope not found"},"result":{}})",
       "Tool nope not found", true},
      {R"({"error":{"message":7},"result":{"content":[{"type":"text","text":"d"}]}})", "d", false},
  };
  for (const auto& c : cases) {
    const auto got = mcp::parse_call(json::parse(c.answer));
    // This has to stop the test on a mismatch, because the next line reads either the value or the
    // error, and only one of them exists.
    ASSERT_EQ(got.has_value(), !c.error) << c.answer;
    EXPECT_EQ(got ? *got : got.error(), c.text) << c.answer;
  }
}

// Blank addresses are refused up front, in two forms: the probe reports the failure inside its
// ordinary answer, while the call returns an error.
TEST(McpCommands, AnEmptyAddressSendsNothing) {
  EXPECT_EQ(jsonx::dump(mcp::mcp_probe("  ")),
            R"({"ok":false,"server":"","tools":[],"error":"адрес не задан"})");
  const auto call = mcp::mcp_call("\t", "echo", json::object());
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error(), "адрес сервера MCP не задан");
}

}  // namespace
