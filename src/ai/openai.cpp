#include "src/ai/openai.h"

#include <utility>

#include "src/core/json_strict.h"
#include "src/core/text.h"

namespace llm {
namespace {

constexpr std::string_view CHAT_TAIL = "/chat/completions";

// The base without white space around it and without trailing "/".
std::string_view bare_base(std::string_view base) {
  std::string_view b = text::trim_unicode(base);
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  return b;
}

const json* member(const json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto& members = v.get_ref<const json::object_t&>();
  const auto it = members.find(key);
  return it == members.end() ? nullptr : &it->second;
}

// The member's text, or the empty string when it is missing or not a string.
std::string text_of(const json& v, std::string_view key) {
  const json* m = member(v, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

// A string member that is not the empty string.
const std::string* filled(const json* v) {
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return nullptr;
  return &v->get_ref<const std::string&>();
}

bool is_text(const json* v, std::string_view want) {
  return v && v->is_string() && v->get_ref<const std::string&>() == want;
}

json parse_lenient(std::string_view text) {
  return json::parse(text.begin(), text.end(), nullptr, false);
}

// The parameters of a tool that names none.
json empty_schema() {
  json schema = json::object();
  schema["properties"] = json::object();
  schema["type"] = "object";
  return schema;
}

json assistant_message(const json& turn) {
  json m = message_of("assistant", text_of(turn, "text"));
  const json* calls = member(turn, "calls");
  if (!calls || !calls->is_array() || calls->empty()) return m;
  json list = json::array();
  for (const json& call : *calls) {
    json function = json::object();
    const json* args = member(call, "args");
    function["arguments"] = args ? jsonx::dump(*args) : std::string("{}");
    function["name"] = text_of(call, "name");
    json entry = json::object();
    entry["function"] = std::move(function);
    entry["id"] = text_of(call, "id");
    entry["type"] = "function";
    list.push_back(std::move(entry));
  }
  m["tool_calls"] = std::move(list);
  return m;
}

json tool_message(const json& turn) {
  const json* result = member(turn, "result");
  json m = message_of("tool", result ? jsonx::dump(*result) : std::string());
  m["tool_call_id"] = text_of(turn, "id");
  return m;
}

json user_message(const json& turn) {
  std::string body = message_text(turn);
  json parts = json::array();
  if (const json* loaded = member(turn, "loaded"); loaded && loaded->is_array()) {
    for (const json& file : *loaded) {
      if (!is_text(member(file, "kind"), "image")) continue;
      json url = json::object();
      url["url"] = "data:" + text_of(file, "mime") + ";base64," + text_of(file, "b64");
      json part = json::object();
      part["image_url"] = std::move(url);
      part["type"] = "image_url";
      parts.push_back(std::move(part));
    }
  }
  if (parts.empty()) return message_of("user", std::move(body));
  json text_part = json::object();
  text_part["text"] = std::move(body);
  text_part["type"] = "text";
  json content = json::array();
  content.push_back(std::move(text_part));
  for (json& p : parts) content.push_back(std::move(p));
  return message_of("user", std::move(content));
}

std::string block(std::string_view word, std::string_view label, std::string_view body) {
  std::string out = "\n\n--- ";
  out.append(word).append(": ").append(label).append(" ---\n").append(body);
  return out;
}

// Appends the text of s; answers where an unfinished character at its end begins (s.size()
// when there is none).
std::size_t decode_into(std::string& out, std::string_view s) {
  std::size_t run = 0;  // the start of the well-formed bytes not yet copied
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    const text::Utf8Step step = text::decode_utf8_at(s, i);
    if (step.ok) {
      i += step.len;
      continue;
    }
    out.append(s.substr(run, i - run));
    // A lead byte whose continuation bytes run to the end is a character still arriving.
    if (i + step.len == s.size() && c >= 0xC2 && c <= 0xF4) return i;
    text::append_utf8(out, 0xFFFD);
    i += step.len;
    run = i;
  }
  out.append(s.substr(run));
  return s.size();
}

constexpr std::string_view PICTURE_ADVICE =
    "Эта локальная модель не умеет смотреть картинки — она только текстовая.\n\n"
    "Чтобы разбирать скриншоты, нужна модель со зрением (к её весам идёт отдельный файл mmproj, "
    "и сервер запускают с ключом `--mmproj`) — либо облачный ключ в «Настройки → ИИ → Модели»: "
    "облачные модели видят картинки все.\n\n"
    "Текстовые вопросы работают как работали.";

constexpr std::string_view CONTEXT_ADVICE =
    "Разговор перестал помещаться в контекст модели.\n\n"
    "Начните новый диалог — или увеличьте «Длину памяти разговора» в «Настройки → ИИ → Луми». "
    "Факты о вас при этом не теряются: они лежат в долгой памяти отдельно от переписки.";

constexpr std::size_t NOT_JSON_START = 160;

// The parts of one payload the accumulator reads, as a pointer into the whole document would
// find them: the top-level "error" and the first choice's "delta" and "finish_reason" (a later
// repeat of a key wins, as in the whole document). Only these are built; the rest is read as JSON
// and let go, which spares the allocations of a whole tree for every piece of a stream.
class PayloadParts {
 public:
  bool read(std::string_view payload) {
    try {
      return json::sax_parse(payload.begin(), payload.end(), this, json::input_format_t::json,
                             true);
    } catch (const json::exception&) {
      return false;
    }
  }

  std::optional<json> error;
  std::optional<json> delta;
  std::optional<json> finish;

  // The reader's events.
  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(json::number_integer_t v) { return put(v); }
  bool number_unsigned(json::number_unsigned_t v) { return put(v); }
  bool number_float(json::number_float_t v, const json::string_t&) { return put(v); }
  bool string(json::string_t& v) { return put(std::move(v)); }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& k) {
    Frame& f = frames_.back();
    switch (f.role) {
      case Role::Build:
        member_ = &(*f.target)[k];
        break;
      case Role::Top:
        keyed_ = k == "error" ? Slot::Error : k == "choices" ? Slot::Choices : Slot::Skip;
        break;
      case Role::ChoicesMap:
        keyed_ = k == "0" ? Slot::Choice : Slot::Skip;
        break;
      case Role::Choice:
        keyed_ = k == "delta" ? Slot::Delta : k == "finish_reason" ? Slot::Finish : Slot::Skip;
        break;
      default:
        break;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  // What a container is to the reader; what a value in it is follows from that.
  enum class Role : std::uint8_t { Top, ChoicesList, ChoicesMap, Choice, Build, Skip };
  // Where a value goes.
  enum class Slot : std::uint8_t { Root, Error, Choices, Choice, Delta, Finish, Build, Skip };
  struct Frame {
    Role role;
    json* target = nullptr;  // the container being built
    std::size_t items = 0;   // values seen so far in a list
  };

  Slot next() {
    if (frames_.empty()) return Slot::Root;
    Frame& f = frames_.back();
    switch (f.role) {
      case Role::Top:
      case Role::ChoicesMap:
      case Role::Choice:
        return keyed_;
      case Role::ChoicesList:
        return f.items++ == 0 ? Slot::Choice : Slot::Skip;
      case Role::Build:
        return Slot::Build;
      case Role::Skip:
        break;
    }
    return Slot::Skip;
  }

  // Where a built value goes: its slot's member, or the open container's next place.
  json* place(Slot slot) {
    switch (slot) {
      case Slot::Error:
        return &error.emplace();
      case Slot::Delta:
        return &delta.emplace();
      case Slot::Finish:
        return &finish.emplace();
      case Slot::Build: {
        json* target = frames_.back().target;
        if (target->is_array()) {
          auto& items = target->get_ref<json::array_t&>();
          items.emplace_back();
          return &items.back();
        }
        return member_;
      }
      default:
        return nullptr;
    }
  }

  bool put(json v) {
    const Slot slot = next();
    if (slot == Slot::Choices || slot == Slot::Choice) {
      // A choice list or choice that is no container holds no choice.
      delta.reset();
      finish.reset();
    } else if (json* at = place(slot)) {
      *at = std::move(v);
    }
    return true;
  }

  bool open(json empty) {
    const Slot slot = next();
    const bool object = empty.is_object();
    Role role = Role::Skip;
    json* target = nullptr;
    switch (slot) {
      case Slot::Root:
        role = object ? Role::Top : Role::Skip;
        break;
      case Slot::Choices:
        delta.reset();
        finish.reset();
        role = object ? Role::ChoicesMap : Role::ChoicesList;
        break;
      case Slot::Choice:
        delta.reset();
        finish.reset();
        role = object ? Role::Choice : Role::Skip;
        break;
      case Slot::Skip:
        break;
      default:
        target = place(slot);
        *target = std::move(empty);
        role = Role::Build;
    }
    frames_.push_back(Frame{role, target});
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }

  std::vector<Frame> frames_;
  Slot keyed_ = Slot::Skip;  // where the value after the last key goes, outside built values
  json* member_ = nullptr;   // the member a built object's next value goes to
};

}  // namespace

// ---- Addresses ----------------------------------------------------------------------------

std::string chat_url(std::string_view base) {
  const std::string_view b = bare_base(base);
  if (b.empty()) return {};
  if (b.ends_with(CHAT_TAIL)) return std::string(b);
  if (b.ends_with("/v1")) return std::string(b) + std::string(CHAT_TAIL);
  return std::string(b) + "/v1" + std::string(CHAT_TAIL);
}

std::string models_url(std::string_view base) {
  std::string url = chat_url(base);
  if (url.empty()) return url;
  while (std::string_view(url).ends_with(CHAT_TAIL)) url.resize(url.size() - CHAT_TAIL.size());
  return url + "/models";
}

std::string show_base(std::string_view base) {
  const std::string_view b = text::trim_unicode(base);
  return b.empty() ? std::string("(не задан)") : std::string(b);
}

// ---- The conversation ---------------------------------------------------------------------

json to_json(const ToolCall& call) {
  json out = json::object();
  out["id"] = call.id;
  out["name"] = call.name;
  out["args"] = call.args;
  return out;
}

json message_of(std::string_view role, json content) {
  json m = json::object();
  m["content"] = std::move(content);
  m["role"] = role;
  return m;
}

json args_object(const json& args) {
  if (args.is_object()) return args;
  if (!args.is_string()) return json::object();
  json read = parse_lenient(args.get_ref<const std::string&>());
  return read.is_discarded() ? json::object() : read;
}

json to_openai_tools(const json& tools) {
  json out = json::array();
  if (!tools.is_array()) return out;
  for (const json& tool : tools) {
    json function = json::object();
    function["description"] = text_of(tool, "description");
    function["name"] = text_of(tool, "name");
    const json* parameters = member(tool, "parameters");
    function["parameters"] = parameters ? *parameters : empty_schema();
    json entry = json::object();
    entry["function"] = std::move(function);
    entry["type"] = "function";
    out.push_back(std::move(entry));
  }
  return out;
}

std::string message_text(const json& message) {
  std::string out = text_of(message, "text");
  const json* loaded = member(message, "loaded");
  if (!loaded || !loaded->is_array()) return out;
  for (const json& file : *loaded) {
    const json* kind = member(file, "kind");
    if (!kind || !kind->is_string()) continue;
    const std::string& k = kind->get_ref<const std::string&>();
    const std::string name = text_of(file, "name");
    if (k == "text") {
      out += block("файл", name, text_of(file, "text"));
    } else if (k == "error") {
      out += block("не приложился", name, text_of(file, "text"));
    } else if (k == "pdf") {
      const std::string about = text_of(file, "about");
      const std::string label = about.empty() ? name : name + " (" + about + ")";
      const std::string body = text_of(file, "text");
      if (!text::trim_unicode(body).empty()) {
        out += block("файл", label, body);
      } else {
        const std::string why = text_of(file, "why");
        out += block("не приложился", label, why.empty() ? "текста в документе нет" : why);
      }
    }
  }
  return out;
}

json to_openai_messages(std::string_view system, const json& conversation) {
  json out = json::array();
  if (!system.empty()) out.push_back(message_of("system", std::string(system)));
  if (!conversation.is_array()) return out;
  for (const json& turn : conversation) {
    const json* role = member(turn, "role");
    if (is_text(role, "assistant"))
      out.push_back(assistant_message(turn));
    else if (is_text(role, "tool"))
      out.push_back(tool_message(turn));
    else
      out.push_back(user_message(turn));
  }
  return out;
}

json request_body(std::string_view model, std::uint32_t max_tokens, float temperature, bool think,
                  json messages, json tools) {
  json body = json::object();
  if (!think) {
    json kwargs = json::object();
    kwargs["enable_thinking"] = false;
    body["chat_template_kwargs"] = std::move(kwargs);
  }
  body["max_tokens"] = max_tokens == 0 ? 2048u : max_tokens;
  body["messages"] = std::move(messages);
  body["model"] = model.empty() ? std::string_view("local") : model;
  body["stream"] = true;
  if (temperature > 0) body["temperature"] = static_cast<double>(temperature);
  if (tools.is_array() && !tools.empty()) {
    body["tool_choice"] = "auto";
    body["tools"] = std::move(tools);
  }
  return body;
}

// ---- Answers ------------------------------------------------------------------------------

AccStep Acc::feed(std::string_view payload) {
  using K = AccStep::Kind;
  // The search first: trimming decodes the whole payload, and almost every payload is no end.
  if (payload.find("[DONE]") != std::string_view::npos && text::trim_unicode(payload) == "[DONE]")
    return {K::Done, {}};
  PayloadParts v;
  if (!v.read(payload)) return {K::Skip, {}};
  if (const json* error = v.error ? &*v.error : nullptr) {
    std::string said;
    if (error->is_string())
      said = error->get<std::string>();
    else if (const json* m = member(*error, "message"); m && m->is_string())
      said = m->get<std::string>();
    const std::string_view trimmed = text::trim_unicode(said);
    if (!trimmed.empty()) return {K::Error, std::string(trimmed)};
  }
  if (v.finish && is_text(&*v.finish, "length")) truncated_ = true;
  const json* delta = v.delta ? &*v.delta : nullptr;
  if (!delta || !delta->is_object()) return {K::Skip, {}};
  if (const json* calls = member(*delta, "tool_calls"); calls && calls->is_array()) {
    for (const json& piece : *calls) {
      std::uint64_t index = 0;
      if (const json* i = member(piece, "index"); i && i->is_number_unsigned())
        index = i->get<std::uint64_t>();
      sse::PartCall& entry = calls_[index];
      if (const std::string* id = filled(member(piece, "id"))) entry.id = *id;
      const json* function = member(piece, "function");
      if (!function || !function->is_object()) continue;
      if (const std::string* name = filled(member(*function, "name"))) entry.name = *name;
      if (const json* args = member(*function, "arguments"); args && args->is_string())
        entry.args += args->get_ref<const std::string&>();
    }
    return {K::Skip, {}};
  }
  const std::string* piece = filled(member(*delta, "content"));
  if (!piece) return {K::Skip, {}};
  text_ += *piece;
  return {K::Delta, *piece};
}

Answer Acc::finish() && {
  Answer out;
  out.text = std::move(text_);
  out.truncated = truncated_;
  for (auto& [index, call] : calls_) {
    if (call.name.empty()) continue;
    out.calls.push_back(ToolCall{std::move(call.id), std::move(call.name),
                                 args_object(json(std::move(call.args)))});
  }
  return out;
}

Answer parse_openai(const json& answer) {
  Answer out;
  out.truncated = is_text(jsonx::pointer(answer, "/choices/0/finish_reason"), "length");
  const json* message = jsonx::pointer(answer, "/choices/0/message");
  if (!message || !message->is_object()) return out;
  out.text = text_of(*message, "content");
  const json* calls = member(*message, "tool_calls");
  if (!calls || !calls->is_array()) return out;
  for (const json& call : *calls) {
    const json* function = member(call, "function");
    if (!function || !function->is_object()) continue;
    const json* name = member(*function, "name");
    if (!name || !name->is_string()) continue;
    const json* args = member(*function, "arguments");
    out.calls.push_back(ToolCall{text_of(call, "id"), name->get<std::string>(),
                                 args_object(args ? *args : json(nullptr))});
  }
  return out;
}

std::string Utf8Chunks::push(std::string_view bytes) {
  std::string joined;
  if (!tail_.empty()) {
    joined = std::move(tail_);
    joined.append(bytes);
    bytes = joined;
  }
  std::string out;
  out.reserve(bytes.size());
  const std::size_t keep = decode_into(out, bytes);
  tail_.assign(bytes.substr(keep));
  return out;
}

std::string Utf8Chunks::finish() {
  if (tail_.empty()) return {};
  tail_.clear();
  return "\uFFFD";
}

std::optional<std::string> AnswerStream::push(std::string_view bytes, const Piece& piece) {
  const std::string text = utf8_.push(bytes);
  note(text);
  return take(reader_.push(text), piece);
}

void AnswerStream::note(std::string_view text) {
  for (std::size_t i = 0; i < text.size() && (start_chars_ < NOT_JSON_START || blank_);) {
    const text::Utf8Step step = text::decode_utf8_at(text, i);
    if (start_chars_ < NOT_JSON_START) {
      start_.append(text.substr(i, step.len));
      ++start_chars_;
    }
    if (blank_ && !text::is_unicode_space(step.c)) blank_ = false;
    i += step.len;
  }
}

std::optional<std::string> AnswerStream::take(std::vector<std::string> payloads,
                                              const Piece& piece) {
  for (const std::string& payload : payloads) {
    fed_ = true;
    AccStep step = acc_.feed(payload);
    if (step.kind == AccStep::Kind::Delta && piece) piece(step.text);
    if (step.kind == AccStep::Kind::Error) return humanize_server_error(step.text);
  }
  return std::nullopt;
}

std::expected<Answer, std::string> AnswerStream::finish(std::string_view base) {
  // An unfinished last character is text received too, though it completes no payload.
  if (const std::string rest = utf8_.finish(); !rest.empty()) {
    note(rest);
    if (auto error = take(reader_.push(rest), {})) return std::unexpected(std::move(*error));
  }
  if (fed_) return std::move(acc_).finish();
  const json whole = parse_lenient(reader_.held());
  if (whole.is_discarded()) return std::unexpected(not_json_msg(base, start_, blank_));
  return parse_openai(whole);
}

// ---- Error texts --------------------------------------------------------------------------

std::optional<std::string> api_error(const json& body) {
  if (const json* m = jsonx::pointer(body, "/error/message"); m && m->is_string())
    return humanize_server_error(m->get_ref<const std::string&>());
  if (const json* e = member(body, "error"); e && e->is_string())
    return humanize_server_error(e->get_ref<const std::string&>());
  return std::nullopt;
}

std::string humanize_server_error(std::string_view message) {
  const std::string lower = text::to_lower(message);
  const auto has = [&lower](std::string_view s) { return lower.find(s) != std::string::npos; };
  if (has("image input is not supported") || has("mmproj")) return std::string(PICTURE_ADVICE);
  if (has("context size has been exceeded") || has("exceed the available context"))
    return std::string(CONTEXT_ADVICE);
  return std::string(message);
}

std::string bad_status_msg(std::string_view base, std::uint16_t status) {
  const std::string shown = show_base(base);
  if (status == 503)
    return "Сервер по адресу " + shown +
           " ответил 503 — «сейчас не могу».\n\n"
           "У llama.cpp это означает, что модель ещё грузится: пятигигабайтные веса читаются с "
           "диска минуту-другую, подождите и повторите. Если сервер вы не запускали, отвечает "
           "кто-то другой — например системный прокси.";
  if (status == 404)
    return "По адресу " + shown +
           " что-то отвечает, но OpenAI-совместимого API там нет (404).\n\n"
           "Проверьте адрес: у llama.cpp это обычно http://127.0.0.1:8080, у Ollama — "
           "http://127.0.0.1:11434/v1, у LM Studio — http://127.0.0.1:1234/v1. Кнопка «Проверить» "
           "в «Настройки → ИИ → Луми» скажет, что отвечает по адресу.";
  return "Сервер модели по адресу " + shown + " ответил " + std::to_string(status) +
         ".\n\n"
         "Если сервер запущен, посмотрите его собственный вывод: чаще всего это несовпадение "
         "имени модели или нехватка памяти.";
}

std::string no_connection_msg(std::string_view base) {
  return "Локальная модель установлена, но считать ею некому: по адресу " + show_base(base) +
         " не отвечает сервер вывода.\n\n"
         "Приложение НЕ поставляет движок вывода в комплекте — по той же причине, по которой не "
         "поставляет ffmpeg: он собирается под конкретную видеокарту и обновляется своим чередом. "
         "Запустите любой OpenAI-совместимый сервер на скачанном файле весов (llama.cpp, Ollama, "
         "LM Studio) и укажите его адрес в «Настройки → ИИ → Луми». Путь к весам показан там же на "
         "карточке модели.\n\n"
         "Либо переключитесь на облачного провайдера — он работает без всякого сервера.";
}

std::string not_json_msg(std::string_view base, std::string_view start, bool blank) {
  const std::string said = blank ? std::string(" (тело ответа пустое)") : ": " + std::string(start);
  return "Сервер по адресу " + show_base(base) + " ответил успехом, но не JSON-ом" + said +
         ".\n\n"
         "Похоже, это не OpenAI-совместимый сервер вывода: по этому адресу отвечает что-то "
         "другое. Проверьте адрес в «Настройки → ИИ → Луми» — кнопка «Проверить» рядом с полем "
         "покажет, что там на самом деле.";
}

std::string broken_msg(std::string_view label, std::string_view error) {
  std::string out = "оборвался ответ: ";
  out.append(label).append(": ").append(error);
  return out;
}

}  // namespace llm
