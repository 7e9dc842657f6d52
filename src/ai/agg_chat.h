#pragma once
// A chat answered by the maker's AI service: the conversation as the service's role and content
// list, the tools written into the system text so a model can ask for one in plain text, the
// finding of such a request in the answer, and the road itself: the offer check and one
// generation request of kind "text" under a fresh idempotency key. It sends no event.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "src/ai/llm.h"
#include "src/core/runtime.h"

namespace agg {

using json = jsonx::json;

// The instruction block for the system text: a fixed header and one entry per tool with a name;
// empty when "tools" is not an array or is empty.
std::string tools_block(const json& tools);

// The service's message list: the system entry when the system text is not blank, then one
// entry per usable message (tool results and calls written as text, pictures as data URLs).
std::vector<json> to_agg_messages(std::string_view system, const json& messages);

// A tool request found in an answer text: the text before it and at most one call.
struct ParsedCall {
  std::string text;
  std::vector<llm::ToolCall> calls;
};
ParsedCall parse_json_call(std::string_view text);

// "vorn-<nanoseconds>-<pid × 2654435761>" in lower-case hexadecimal. The time part strictly
// increases within the process (the last one + 1 when the clock has not moved on), so two chats
// in one tick never share a key.
std::string chat_key(std::uint64_t clock_ns, std::uint32_t pid);
std::uint64_t next_key_time(std::uint64_t clock_ns);
std::string next_chat_key();

// The road of a chat of kind "server", with the conversation after its files were loaded. Its
// failures: "legal:offer", the empty conversation's text, the AggErr as compact JSON.
std::expected<llm::ChatAnswer, std::string> service_chat(const llm::LlmReq& req,
                                                         const json& messages,
                                                         const rt::CancelToken& token);

}  // namespace agg
