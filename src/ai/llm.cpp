/*
 * Carries a chat request to a language model and reports what a model server offers. A chat loads
 * the attachments first, then takes one of two roads by its kind: the service road, or the local
 * road that streams one HTTP answer and emits each new piece of text to the pages. The page
 * command wraps that run so it can be cancelled by job and its outcome kept under a claim.
 * Cancellation is looked at between the steps and inside the streaming callbacks, which share the
 * local state of the request. The last part reads the chat request strictly from JSON, before a
 * chat can run.
 */
#include "src/ai/llm.h"

#include <array>
#include <chrono>
#include <cmath>
#include <memory>
#include <utility>

#include "src/ai/agg_chat.h"
#include "src/ai/attach.h"
#include "src/ai/llama.h"
#include "src/core/httpstatus.h"
#include "src/core/json_strict.h"
#include "src/net/http.h"
#include "src/net/netlog.h"
#include "src/net/server.h"

namespace llm {
namespace {

// The local client has no time-out at all: a server that never answers would hold the probe
// for good.
constexpr std::chrono::seconds PROBE_TIMEOUT{30};

bool success(long status) {
  return status >= 200 && status <= 299;
}

// A failed answer's body as the error rules read it: unreadable or not JSON, the empty object.
json error_body(const Response& r, std::string_view body) {
  if (r.body_error || r.too_big) return json::object();
  // The last argument turns exceptions off, so malformed text gives a discarded value instead of
  // throwing.
  json parsed = json::parse(body.begin(), body.end(), nullptr, false);
  return parsed.is_discarded() ? json::object() : parsed;
}

// Sends the whole conversation in one POST and builds the answer while it arrives. The callbacks
// below write into this function's locals by reference, so they are valid only during the
// exchange. Afterwards the outcomes are sorted in a fixed order: cancelled, no exchange, failed
// status, error in the stream, body cut short, and only then the finished answer.
std::expected<Answer, std::string> local_road(lib::App& app, const LlmReq& req,
                                              const json& messages, std::uint32_t limit,
                                              const rt::CancelToken& token) {
  const std::string url = chat_url(req.base_url);
  if (url.empty()) return std::unexpected(no_connection_msg(req.base_url));
  Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {"content-type: application/json"};
  request.body = jsonx::dump(request_body(req.model, limit, req.temperature, req.think,
                                          to_openai_messages(req.system, messages),
                                          to_openai_tools(req.tools)));
  // Set by on_head and read by on_chunk to tell whether a chunk is streamed text or part of an
  // error body. While it is still 0, success() says no.
  long status = 0;
  // The body of a failed status, kept whole as the error rules read it.
  std::string failed_body;
  // Kept apart from failed_body, because an emptied buffer alone would look like a server that
  // sent no body.
  bool failed_too_big = false;
  AnswerStream stream;
  std::optional<std::string> stream_error;
  bool started = false;
  // Runs once for each piece of text the stream parser hands out. For the pieces "Hel" and "lo"
  // the pages get start true with "Hel", then start false with "lo", so they know where a new run
  // begins.
  const AnswerStream::Piece send = [&](const std::string& piece) {
    app.shell().emit(DELTA_EVENT, to_json(LlmDelta{req.job, piece, !started}));
    started = true;
  };
  request.on_head = [&](const Response& head) {
    status = head.status;
    return !token.cancelled();
  };
  request.on_chunk = [&](std::string_view chunk) {
    if (token.cancelled()) return false;
    if (!success(status)) {
      // Tested before appending, so the buffer never grows past the limit: a body of exactly
      // DEFAULT_MAX_BODY bytes is kept, one byte more drops it and ends the reading.
      if (failed_body.size() + chunk.size() > DEFAULT_MAX_BODY) {
        failed_too_big = true;
        failed_body.clear();
        return false;
      }
      failed_body.append(chunk);
      return true;
    }
    // A parser error is remembered here, because the callback itself can only answer whether to go
    // on.
    stream_error = stream.push(chunk, send);
    return !stream_error;
  };
  request.keep_going = [&token] { return !token.cancelled(); };

  auto got = client_for(url).exchange(request);
  // Asked before looking at `got`: a cancel closes the connection, and the run must answer
  // CANCELLED rather than report a lost connection.
  if (token.cancelled()) return std::unexpected(std::string(aborts::CANCELLED));
  // The messages may hold the user's files: only the address and the outcome are logged.
  const std::string where = "чат: " + net::short_url(url) + " -> ";
  if (!got) {
    net::log_line(where + net::classify(got.error()));
    return std::unexpected(no_connection_msg(req.base_url));
  }
  net::log_line(where + std::to_string(status));
  if (!success(status)) {
    // The callback could not reach the response, so its overflow is added here, where error_body
    // looks for it.
    got->too_big = got->too_big || failed_too_big;
    // The server's own words win over the general message made from the status number.
    if (auto said = api_error(error_body(*got, failed_body))) return std::unexpected(*said);
    return std::unexpected(bad_status_msg(req.base_url, static_cast<std::uint16_t>(status)));
  }
  if (stream_error) return std::unexpected(*stream_error);
  if (got->body_error) return std::unexpected(broken_msg(MODEL_SERVER_LABEL, *got->body_error));
  return stream.finish(req.base_url);
}

json probe_result(bool ok, json models, std::string error) {
  json out = json::object();
  out["ok"] = ok;
  out["models"] = std::move(models);
  out["error"] = std::move(error);
  return out;
}

}  // namespace

// The two optional fields keep their keys and are written null when there is no value, so a reader
// finds the same set of keys in each answer.
json to_json(const ChatAnswer& a) {
  json out = json::object();
  out["text"] = a.text;
  json calls = json::array();
  for (const ToolCall& c : a.calls) calls.push_back(to_json(c));
  out["calls"] = std::move(calls);
  out["truncated"] = a.truncated;
  out["charged"] = a.charged;
  out["left"] = a.left;
  out["tokens_in"] = a.tokens_in;
  out["tokens_out"] = a.tokens_out;
  if (a.tokens_charged && std::isfinite(*a.tokens_charged))
    out["tokens_charged"] = *a.tokens_charged;
  else
    out["tokens_charged"] = nullptr;
  if (a.token_rate_kopecks)
    out["token_rate_kopecks"] = *a.token_rate_kopecks;
  else
    out["token_rate_kopecks"] = nullptr;
  return out;
}

json to_json(const LlmDelta& d) {
  json out = json::object();
  out["job"] = d.job;
  out["text"] = d.text;
  out["start"] = d.start;
  return out;
}

// Checks the token after each step that may take time: the own-server step, then the loading of
// attachments. A failed own-server step does not end the run, since the address may still answer;
// its note is held back until the request itself fails.
std::expected<ChatAnswer, std::string> chat(lib::App& app, const LlmReq& req,
                                            const rt::CancelToken& token) {
  const auto cancelled = [] { return std::unexpected(std::string(aborts::CANCELLED)); };
  // Zero means the request set no limit: 0 becomes 2048, while 500 stays 500. Only the local road
  // is given this number.
  const std::uint32_t limit = req.max_tokens == 0 ? 2048 : req.max_tokens;
  std::string note;
  // A local chat keeps the program's own server from the idle stop while it runs.
  LlamaState* llama = req.kind == "local" ? app.states().find<LlamaState>() : nullptr;
  // Declared at function level so it lives until chat returns. Its destructor then ends the count
  // on each way out, including cancel and error, and the idle watcher can stop the server again.
  // It stays empty for other kinds or when no server state is registered.
  std::optional<llama::ChatUse> in_use;
  if (llama) {
    in_use.emplace(*llama);
    note = llama::own_server_step(app, *llama, req.model_id, req.weights_file,
                                  [&token] { return !token.cancelled(); });
  }
  if (token.cancelled()) return cancelled();
  // The conversation with its attachments loaded, whatever the kind.
  const json messages = load_attachments(req.messages);
  if (token.cancelled()) return cancelled();
  if (req.kind == "server") return agg::service_chat(req, messages, token);
  if (req.kind != "local") return std::unexpected("неизвестный род модели: " + req.kind);
  auto answer = local_road(app, req, messages, limit, token);
  if (!answer) {
    // The note goes first because it may explain the failure under it; after a successful answer
    // it is dropped.
    if (!note.empty()) return std::unexpected(note + "\n\n" + answer.error());
    return std::unexpected(std::move(answer.error()));
  }
  ChatAnswer out;
  out.text = std::move(answer->text);
  out.calls = std::move(answer->calls);
  out.truncated = answer->truncated;
  return out;
}

void llm_chat(shell::Responder reply, lib::App& app, Aborts& aborts, Jobs& jobs, LlmReq req) {
  // Both callbacks below hold the same constant request, so it lives as long as either of them
  // does and neither can change it for the other.
  auto shared = std::make_shared<const LlmReq>(std::move(req));
  // A claim of white space only makes no entry: the registry answers 0 for it.
  const std::uint64_t run_id =
      shared->claim.empty() ? 0 : jobs.start_on(shared->claim, shared->job, "chat", "");
  aborts::cancellable(
      aborts, shared->job,
      [&app, shared](rt::CancelToken token, aborts::Done done) {
        auto answer = chat(app, *shared, token);
        done(answer ? shell::Reply::value_of(to_json(*answer))
                    : shell::Reply::error(std::move(answer.error())));
      },
      [&jobs, shared, run_id, reply](shell::Reply outcome) {
        // The run is finished before the reply, because the next line moves `outcome` away. A run
        // id of 0 means no entry was made, so there is nothing to finish.
        if (run_id != 0) jobs.finish_run(shared->claim, run_id, {outcome.ok, outcome.value});
        reply.respond(std::move(outcome));
      });
}

// Asks for the model list and turns each failure into an `error` text with ok false, so the page
// handles one shape of answer.
json llm_probe(std::string base_url) {
  const std::string url = models_url(base_url);
  if (url.empty()) return probe_result(false, json::array(), "адрес не задан");
  const Client& client = client_for(url);
  Request request;
  request.url = url;
  // The limit is set only when the client has none of its own; a client with a 10 s time-out keeps
  // its 10 s.
  if (client.settings().timeout.count() == 0) request.timeout = PROBE_TIMEOUT;
  const auto got = client.exchange(request);
  const std::string where = "модели: " + net::short_url(url) + " -> ";
  if (!got) {
    net::log_line(where + net::classify(got.error()));
    return probe_result(false, json::array(), "нет связи: " + got.error().text);
  }
  net::log_line(where + std::to_string(got->status));
  // A time-out in the middle of the body is told as a missing connection, the same as one before
  // the head arrived.
  if (got->body_error && got->body_error_kind == FailKind::Timeout)
    return probe_result(false, json::array(), "нет связи: " + *got->body_error);
  const json body = error_body(*got, got->body);
  if (!success(got->status)) {
    if (auto said = api_error(body)) return probe_result(false, json::array(), std::move(*said));
    return probe_result(false, json::array(),
                        "сервер ответил " + httpstatus::status_text(got->status));
  }
  json models = json::array();
  if (const auto data = body.find("data");
      body.is_object() && data != body.end() && data->is_array()) {
    // Keeps only string ids: {"data":[{"id":"a"},{"id":5},"x"]} gives ["a"]. Odd entries are
    // passed over, so one of them does not spoil the list.
    for (const json& entry : *data) {
      if (!entry.is_object()) continue;
      const auto id = entry.find("id");
      if (id != entry.end() && id->is_string()) models.push_back(*id);
    }
  }
  return probe_result(true, std::move(models), std::string());
}

}  // namespace llm

namespace args {

namespace {

// Serves the error text only; the reader below compares the keys itself. A new request field must
// be added in both places, and the array size raised with it.
constexpr std::array<std::string_view, 13> LLM_REQ_KEYS = {
    "kind",       "job",         "model", "base_url", "system",       "messages", "tools",
    "max_tokens", "temperature", "think", "model_id", "weights_file", "claim"};

std::string unknown_field(std::string_view key) {
  std::string out = "unknown field `";
  out.append(key).append("`, expected one of ");
  for (std::size_t i = 0; i < LLM_REQ_KEYS.size(); ++i) {
    if (i) out += ", ";
    out.append("`").append(LLM_REQ_KEYS[i]).append("`");
  }
  return out;
}

}  // namespace

// Walks over the keys that are present and stops at the first bad one, with `cause` saying why.
// Absent keys leave the defaults of LlmReq in place, such as think true; only "kind" and
// "messages" must be there.
std::optional<llm::LlmReq> Reader<llm::LlmReq>::read(const json& v, std::string& cause) {
  if (!v.is_object()) {
    cause = invalid_type(v, expected);
    return std::nullopt;
  }
  llm::LlmReq r;
  bool has_kind = false;
  bool has_messages = false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    const json& value = it.value();
    // Takes the wanted type from the field it is given, so one helper serves strings, numbers and
    // flags. When the value does not fit, the field is left as it was and read_value fills
    // `cause`.
    const auto put = [&]<class T>(T& into) {
      auto got = read_value<T>(value, cause);
      if (got) into = std::move(*got);
      return got.has_value();
    };
    bool ok = true;
    if (key == "kind") {
      ok = put(r.kind);
      has_kind = true;
    } else if (key == "job") {
      ok = put(r.job);
    } else if (key == "model") {
      ok = put(r.model);
    } else if (key == "base_url") {
      ok = put(r.base_url);
    } else if (key == "system") {
      ok = put(r.system);
    } else if (key == "messages") {
      // Taken over unchecked, so a null value also counts as present.
      r.messages = value;
      has_messages = true;
    } else if (key == "tools") {
      r.tools = value;
    } else if (key == "max_tokens") {
      ok = put(r.max_tokens);
    } else if (key == "temperature") {
      // Whole numbers are accepted too: 1 becomes 1.0. The value is narrowed from double to float.
      if (value.is_number()) {
        r.temperature = static_cast<float>(value.get<double>());
      } else {
        cause = invalid_type(value, "f32");
        ok = false;
      }
    } else if (key == "think") {
      ok = put(r.think);
    } else if (key == "model_id") {
      ok = put(r.model_id);
    } else if (key == "weights_file") {
      ok = put(r.weights_file);
    } else if (key == "claim") {
      ok = put(r.claim);
    } else {
      cause = unknown_field(key);
      ok = false;
    }
    if (!ok) return std::nullopt;
  }
  // When both are missing, "kind" is the one named.
  if (!has_kind || !has_messages) {
    cause = std::string("missing field `") + (has_kind ? "messages" : "kind") + "`";
    return std::nullopt;
  }
  return r;
}

}  // namespace args
