#pragma once
// The OpenAI-format chat exchange: the addresses made from a base address, the conversation and
// the tools as such a server takes them, the request body, the streamed and the plain answer, and
// every error text of the exchange. Pure functions; the chat run (llm.*) drives them.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/net/sse.h"
#include "src/shell/json.h"

namespace llm {

using json = jsonx::json;

// ---- Addresses ----------------------------------------------------------------------------

// The chat address: the base as it is when it ends with "/chat/completions", "/chat/completions"
// after a "/v1", "/v1/chat/completions" otherwise; empty for an empty base. White space around
// the base and trailing "/" do not count.
std::string chat_url(std::string_view base);
// The chat address with its "/chat/completions" turned into "/models"; empty for an empty base.
std::string models_url(std::string_view base);
// The base as messages show it: without white space around it, or "(не задан)".
std::string show_base(std::string_view base);

// ---- The conversation ---------------------------------------------------------------------

// One tool call of an answer: {"id", "name", "args"} in that order.
struct ToolCall {
  std::string id;
  std::string name;
  json args;
};
json to_json(const ToolCall& call);

// What an answer gives the chat's answer record.
struct Answer {
  std::string text;
  std::vector<ToolCall> calls;
  bool truncated = false;
};

// One message {"content", "role"}, keys in sorted order.
json message_of(std::string_view role, json content);
// A call's arguments as a value: a string is read as JSON ({} when it does not read), an object
// is copied, anything else gives {}.
json args_object(const json& args);
// The page's tools as function tools; nothing unless an array.
json to_openai_tools(const json& tools);
// The text of one message with its loaded text, PDF and error records appended.
std::string message_text(const json& message);
// The system text (when not empty) and one message per element of the conversation.
json to_openai_messages(std::string_view system, const json& conversation);

// The request body, keys in sorted order: max_tokens 0 sends 2048, an empty model "local", the
// temperature only above 0 (the float widened to a double), "chat_template_kwargs" only when
// thinking is off, "tools" and "tool_choice" only with tools.
json request_body(std::string_view model, std::uint32_t max_tokens, float temperature, bool think,
                  json messages, json tools);

// ---- Answers ------------------------------------------------------------------------------

// One event payload as the accumulator takes it.
struct AccStep {
  enum class Kind : std::uint8_t { Delta, Skip, Done, Error };
  Kind kind = Kind::Skip;
  std::string text;  // the new piece (Delta) or the server's message, trimmed (Error)
};

// The accumulator of one streamed answer: text pieces joined, tool calls by the server's index,
// and whether the answer stopped at the length limit.
class Acc {
 public:
  AccStep feed(std::string_view payload);
  Answer finish() &&;

 private:
  std::string text_;
  // Kept by index without the gaps a list would fill: an index out of all proportion costs
  // nothing, and entries that never get a name are dropped at the finish anyway.
  std::map<std::uint64_t, sse::PartCall> calls_;
  bool truncated_ = false;
};

// A plain (not streamed) answer.
Answer parse_openai(const json& answer);

// The decoding of a body that arrives in chunks as one UTF-8 text: a character cut by a chunk's
// edge is decoded whole once its last byte has come, ill-formed bytes become U+FFFD.
class Utf8Chunks {
 public:
  std::string push(std::string_view bytes);
  // What an unfinished character left at the end of the body gives: U+FFFD, or nothing.
  std::string finish();

 private:
  std::string tail_;  // the beginning of a character still missing its last bytes
};

// A streamed answer as its body arrives: decoded, split into event payloads and accumulated,
// each text piece handed on as its payload completes.
class AnswerStream {
 public:
  using Piece = std::function<void(const std::string& piece)>;
  // One chunk of the body. A payload that reports an error ends the answer: its text, already
  // put in the user's words (humanize_server_error), is returned and nothing more is read.
  std::optional<std::string> push(std::string_view bytes, const Piece& piece);
  // The body has ended: the accumulated answer; without any payload, the whole body read as one
  // JSON answer; else the NOTJSON text for `base`.
  std::expected<Answer, std::string> finish(std::string_view base);

 private:
  std::optional<std::string> take(std::vector<std::string> payloads, const Piece& piece);
  void note(std::string_view text);

  Utf8Chunks utf8_;
  sse::SseReader reader_;
  Acc acc_;
  bool fed_ = false;
  // The beginning of the body as received, for the NOTJSON text, and whether it was all blank.
  std::string start_;
  std::size_t start_chars_ = 0;
  bool blank_ = true;
};

// ---- Error texts --------------------------------------------------------------------------

// "/error/message", or a top-level "error" string, put in the user's words; none without either.
std::optional<std::string> api_error(const json& body);
// The advice for a model without picture support or a conversation past the context; any other
// message as it is.
std::string humanize_server_error(std::string_view message);
// The text of a failed status without an error in its body (S404, S503, SOTHER).
std::string bad_status_msg(std::string_view base, std::uint16_t status);
// No server answers at the address (NOCONN).
std::string no_connection_msg(std::string_view base);
// A success that is not JSON (NOTJSON); `start` is the body's first 160 characters, `blank`
// whether the body was empty or white space only.
std::string not_json_msg(std::string_view base, std::string_view start, bool blank);
// The stream broke off (BROKEN).
std::string broken_msg(std::string_view label, std::string_view error);
inline constexpr std::string_view MODEL_SERVER_LABEL = "сервер модели";

}  // namespace llm
