/*
 * Turns a conversation into one generation request, and the text that comes back into a chat
 * answer. service_chat drives it: the tool list is appended to the system text, the messages
 * become role and content entries, the request goes out under a fresh key, and the answer is
 * searched for a tool call. The "tool" and "args" shape is taught in the tool header, repeated for
 * past calls and read from answers, so those three places must change together. The only state
 * kept between chats is the last key time, an atomic, so threads may make keys at once.
 */
#include "src/ai/agg_chat.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <optional>
#include <utility>

#include "src/ai/agg.h"
#include "src/core/abort.h"
#include "src/core/json_strict.h"
#include "src/core/text.h"

namespace agg {
namespace {

constexpr std::string_view TOOLS_HEADER =
    "\n\n"
    "ТЕБЕ ДОСТУПНЫ ИНСТРУМЕНТЫ. Чтобы позвать инструмент, ответь ТОЛЬКО одним объектом JSON без "
    "пояснений вокруг:\n"
    "{\"tool\": \"имя\", \"args\": { … }}\n"
    "Один вызов за ответ. Получив результат, продолжай работу или ответь человеку обычным "
    "текстом. Если инструмент не нужен — просто ответь текстом, без JSON.\n\n"
    "Список инструментов:\n";
constexpr std::string_view EMPTY_CONVERSATION = "нечего отправлять: разговор пуст";
constexpr std::string_view FENCE = "```";
constexpr std::uint64_t PID_MIX = 2654435761u;

// The pointer borrows from the given value and is valid only while that value lives unchanged; a
// missing key and a member of another type both give null.
const std::string* string_member(const json& v, std::string_view key) {
  const json* m = member(v, key);
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

bool blank(std::string_view s) {
  return text::trim_unicode(s).empty();
}

std::string trimmed(std::string_view s) {
  return std::string(text::trim_unicode(s));
}

std::string hex(std::uint64_t n) {
  // Sixteen digits hold any 64-bit number in base 16, so to_chars cannot run out of room. No
  // leading zeros are written: 255 gives "ff".
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, n, 16).ptr;
  return std::string(digits, end);
}

// Writes past calls in the shape the tool header asks for, one object per line, so the model sees
// its earlier requests as it was told to write them.
std::string call_lines(const json& calls) {
  std::string out;
  for (const json& call : calls) {
    json line = json::object();
    const json* args = member(call, "args");
    line["args"] = args ? *args : json::object();
    const std::string* name = string_member(call, "name");
    line["tool"] = name ? *name : std::string();
    if (!out.empty()) out += '\n';
    out += jsonx::dump(line);
  }
  return out;
}

// A user turn: its text with the text attachments, and its pictures as parts.
std::optional<json> user_entry(const json& message) {
  const std::string body = llm::message_text(message);
  json pictures = json::array();
  if (const json* loaded = member(message, "loaded"); loaded && loaded->is_array()) {
    for (const json& file : *loaded) {
      const std::string* kind = string_member(file, "kind");
      const std::string* b64 = string_member(file, "b64");
      // Loaded files that are not images, or images without data, add no part here.
      if (!kind || *kind != "image" || !b64 || b64->empty()) continue;
      const std::string* mime = string_member(file, "mime");
      json url = json::object();
      url["url"] = "data:" + (mime ? *mime : std::string("image/png")) + ";base64," + *b64;
      json part = json::object();
      part["image_url"] = std::move(url);
      part["type"] = "image_url";
      pictures.push_back(std::move(part));
    }
  }
  // Without pictures the content stays a plain string; the list of parts is built only when there
  // is a picture to carry, with the text ahead of the pictures.
  if (pictures.empty()) {
    if (blank(body)) return std::nullopt;
    return llm::message_of("user", body);
  }
  json parts = json::array();
  if (!blank(body)) {
    json part = json::object();
    part["text"] = body;
    part["type"] = "text";
    parts.push_back(std::move(part));
  }
  for (json& p : pictures) parts.push_back(std::move(p));
  return llm::message_of("user", std::move(parts));
}

std::atomic<std::uint64_t> g_last_key_time{0};

}  // namespace

std::string tools_block(const json& tools) {
  if (!tools.is_array() || tools.empty()) return {};
  std::string out(TOOLS_HEADER);
  for (const json& tool : tools) {
    const std::string* name = string_member(tool, "name");
    if (!name || name->empty()) continue;
    const std::string* description = string_member(tool, "description");
    const json* parameters = member(tool, "parameters");
    out += "- " + *name + ": " + (description ? *description : std::string()) + "\n";
    out += "  аргументы: " + jsonx::dump(parameters ? *parameters : json::object()) + "\n";
  }
  return out;
}

std::vector<json> to_agg_messages(std::string_view system, const json& messages) {
  std::vector<json> out;
  if (!blank(system)) out.push_back(llm::message_of("system", std::string(system)));
  if (!messages.is_array()) return out;
  for (const json& message : messages) {
    const std::string* role = string_member(message, "role");
    if (role && *role == "assistant") {
      const std::string* said = string_member(message, "text");
      if (said && !blank(*said)) {
        out.push_back(llm::message_of("assistant", *said));
      } else if (const json* calls = member(message, "calls");
                 calls && calls->is_array() && !calls->empty()) {
        out.push_back(llm::message_of("assistant", call_lines(*calls)));
      }
    } else if (role && *role == "tool") {
      const std::string* name = string_member(message, "name");
      const json* result = member(message, "result");
      out.push_back(llm::message_of("user", "[результат инструмента " +
                                                (name ? *name : std::string()) + "]\n" +
                                                jsonx::dump(result ? *result : json(nullptr))));
    } else if (auto user = user_entry(message)) {
      out.push_back(std::move(*user));
    }
  }
  return out;
}

ParsedCall parse_json_call(std::string_view answer) {
  const std::string whole = trimmed(answer);
  if (whole.empty()) return {};
  // The fences are edited in a copy, so an answer without a valid call goes back with its own
  // fences intact. The candidate below is a view into this copy, which must not change once the
  // view is taken.
  std::string s = whole;
  // "```json" opens a fence like a bare one; only the lower-case word is known.
  for (std::size_t at = s.find("```json"); at != std::string::npos; at = s.find("```json", at))
    s.erase(at + FENCE.size(), 4);
  std::string_view candidate = s;
  if (const std::size_t open = s.find(FENCE); open != std::string::npos) {
    candidate.remove_prefix(open + FENCE.size());
    if (const std::size_t close = candidate.find(FENCE); close != std::string_view::npos)
      candidate = candidate.substr(0, close);
  }
  candidate = text::trim_unicode(candidate);
  // Takes everything from the first opening brace to the last closing one, which keeps nested
  // objects whole. For "Смотрю {"tool":"read"}" the text becomes "Смотрю" and the call's name
  // "read". Two objects in a row are cut out as one piece, fail to parse and leave the answer as
  // plain text.
  const std::size_t first = candidate.find('{');
  const std::size_t last = candidate.rfind('}');
  if (first == std::string_view::npos || last == std::string_view::npos || last <= first)
    return {whole, {}};
  const std::string_view object = candidate.substr(first, last - first + 1);
  // Parsing without exceptions: braces in ordinary prose or code are an expected case, not an
  // error.
  const json value = json::parse(object.begin(), object.end(), nullptr, false);
  if (value.is_discarded()) return {whole, {}};
  const std::string* tool = string_member(value, "tool");
  const std::string name = tool ? trimmed(*tool) : std::string();
  if (name.empty()) return {whole, {}};
  const json* args = member(value, "args");
  ParsedCall out;
  out.text = trimmed(candidate.substr(0, first));
  out.calls.push_back({"call-" + name, name, llm::args_object(args ? *args : json(nullptr))});
  return out;
}

// The product of a 32-bit pid and the multiplier fits in 64 bits, so different pids keep different
// last parts. A clock of 255 and pid 1 give "vorn-ff-9e3779b1".
std::string chat_key(std::uint64_t clock_ns, std::uint32_t pid) {
  return "vorn-" + hex(clock_ns) + "-" + hex(std::uint64_t{pid} * PID_MIX);
}

std::uint64_t next_key_time(std::uint64_t clock_ns) {
  std::uint64_t last = g_last_key_time.load();
  std::uint64_t next = 0;
  // A failed exchange reloads the last time, so the next one is worked out again from what another
  // thread stored. With 100 stored, a clock of 100 gives 101, a clock set back to 90 then gives
  // 102, and 500 gives 500.
  do {
    next = clock_ns > last ? clock_ns : last + 1;
  } while (!g_last_key_time.compare_exchange_weak(last, next));
  return next;
}

std::string next_chat_key() {
  // The stored time starts at 0 in each process, so after a restart it is the wall clock and the
  // pid that set new keys apart from earlier ones.
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return chat_key(next_key_time(ns > 0 ? static_cast<std::uint64_t>(ns) : 0),
                  static_cast<std::uint32_t>(::getpid()));
}

std::expected<llm::ChatAnswer, std::string> service_chat(const llm::LlmReq& req,
                                                         const json& messages,
                                                         const rt::CancelToken& token) {
  if (auto offer = check_offer(); !offer) return std::unexpected(std::move(offer.error()));
  std::vector<json> list = to_agg_messages(req.system + tools_block(req.tools), messages);
  // A system entry alone is not a conversation, so nothing is sent for it.
  const bool something = std::any_of(list.begin(), list.end(), [](const json& m) {
    const std::string* role = string_member(m, "role");
    return !role || *role != "system";
  });
  if (!something) return std::unexpected(std::string(EMPTY_CONVERSATION));
  AggReq request;
  request.idempotency_key = next_chat_key();
  request.kind = "text";
  request.model = req.model;
  request.params = json::object();
  request.params["messages"] = json(std::move(list));
  request.job = req.job;
  auto got = send_generate(request, {}, token);
  // Checked before the outcome, so a cancelled chat reports the cancellation whether the request
  // failed or still brought an answer.
  if (token.cancelled()) return std::unexpected(std::string(aborts::CANCELLED));
  if (!got) return std::unexpected(err_json(got.error()));
  llm::ChatAnswer out;
  if (const std::string* said = string_member(got->result, "text")) out.text = *said;
  // Only a chat that offered tools is searched for a call; otherwise JSON the person asked for
  // stays in the text untouched.
  if (req.tools.is_array() && !req.tools.empty()) {
    ParsedCall parsed = parse_json_call(out.text);
    out.text = std::move(parsed.text);
    out.calls = std::move(parsed.calls);
  }
  out.charged = got->credits_charged;
  out.left = got->credits_left;
  out.tokens_in = got->tokens_in;
  out.tokens_out = got->tokens_out;
  out.tokens_charged = got->tokens_charged;
  out.token_rate_kopecks = got->token_rate_kopecks;
  return out;
}

}  // namespace agg
