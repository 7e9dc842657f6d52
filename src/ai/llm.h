#pragma once
// The chat with a language model: the request and answer records, the chat run with its routing
// by kind and its local road (one streamed request to an OpenAI-format server, each new piece of
// text sent to the pages as "llm:delta"), the page commands llm_chat and llm_probe.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/ai/openai.h"
#include "src/core/abort.h"
#include "src/core/app.h"
#include "src/core/args.h"
#include "src/core/jobs.h"
#include "src/core/runtime.h"
#include "src/shell/ipc.h"

namespace llm {

// The chat request, read strictly: an unknown key is refused, null only for "messages" and
// "tools".
struct LlmReq {
  std::string kind;
  std::string job;
  std::string model;
  std::string base_url;
  std::string system;
  json messages;
  json tools;
  std::uint32_t max_tokens = 0;
  float temperature = 0;
  bool think = true;
  std::string model_id;
  std::string weights_file;
  std::string claim;
};

// The answer of a chat, written with its keys in this order; the local road fills text, calls
// and truncated.
struct ChatAnswer {
  std::string text;
  std::vector<ToolCall> calls;
  bool truncated = false;
  std::int64_t charged = 0;
  std::int64_t left = 0;
  std::int64_t tokens_in = 0;
  std::int64_t tokens_out = 0;
  std::optional<double> tokens_charged;  // a value that is not finite is written null
  std::optional<std::int64_t> token_rate_kopecks;
};
json to_json(const ChatAnswer& answer);

// The payload of "llm:delta": the new piece only, "start" true in a run's first event.
struct LlmDelta {
  std::string job;
  std::string text;
  bool start = false;
};
json to_json(const LlmDelta& delta);

inline constexpr std::string_view DELTA_EVENT = "llm:delta";

// The chat run: the own server step for kind "local", the attachments, then the road of the
// kind. The token ends a request in progress at once (its connection is closed); the run then
// answers aborts::CANCELLED.
std::expected<ChatAnswer, std::string> chat(lib::App& app, const LlmReq& req,
                                            const rt::CancelToken& token);

// Page commands. llm_chat keeps its outcome under "claim" when that is not blank and can be
// cancelled under "job"; llm_probe never fails: {"ok", "models", "error"}.
void llm_chat(shell::Responder reply, lib::App& app, Aborts& aborts, Jobs& jobs, LlmReq req);
json llm_probe(std::string base_url);

}  // namespace llm

namespace args {

template <>
struct Reader<llm::LlmReq> {
  static constexpr std::string_view expected = "struct LlmReq";
  static std::optional<llm::LlmReq> read(const json& v, std::string& cause);
};

}  // namespace args
