/*
 * Call bodies are turned from text into JSON under limits on keys and depth, and each call is
 * answered at most once. Payload::read_text takes the whole text from JsonText, waiting if another
 * thread is still filling it, and puts the parsed value in its place. Copies of a Responder share
 * one slot: the first respond wins, and the slot's destructor replies with an error if none did.
 */
#include "src/shell/ipc.h"

#include <strings.h>
#include <sys/mman.h>

#include <cstdint>
#include <string>

namespace shell {
namespace {

// The library's tree builder, counting keys on the way and stopping at one too many.
class CountingReader {
 public:
  // The false makes the builder report errors by return value instead of throwing. Counting starts
  // from counted, so parts of one body can share a single limit.
  CountingReader(json& out, std::size_t counted) : dom_(out, false), keys_(counted) {}
  std::size_t keys() const { return keys_; }
  bool over() const { return over_; }

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) {
    return dom_.number_float(v, s);
  }
  bool string(json::string_t& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return deeper() && dom_.start_object(n); }
  bool key(json::string_t& v) {
    // Keys at all levels count, repeated ones too. The key numbered MAX_BODY_KEYS still passes;
    // the next returns false, which stops the parser before the tree grows further.
    if (++keys_ > MAX_BODY_KEYS) {
      over_ = true;
      return false;
    }
    return dom_.key(v);
  }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return deeper() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool too_deep() const { return too_deep_; }
  bool parse_error(std::size_t at, const std::string& token, const nlohmann::detail::exception& e) {
    return dom_.parse_error(at, token, e);
  }

 private:
  bool deeper() {
    if (++depth_ <= MAX_BODY_DEPTH) return true;
    too_deep_ = true;
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  std::size_t keys_ = 0;
  std::size_t depth_ = 0;
  bool over_ = false;
  bool too_deep_ = false;
};

}  // namespace

std::string too_many_keys_text() {
  return "в теле вызова больше " + std::to_string(MAX_BODY_KEYS) + " ключей";
}

std::string too_deep_text() {
  return "в теле вызова вложенность глубже " + std::to_string(MAX_BODY_DEPTH) + " уровней";
}

std::expected<json, std::string> parse_body(std::string_view body) {
  std::size_t keys = 0;
  return parse_body_part(body, keys);
}

std::expected<json, std::string> parse_body_part(std::string_view body, std::size_t& keys) {
  json out;
  CountingReader reader(out, keys);
  bool ok = false;
  try {
    ok = json::sax_parse(body.begin(), body.end(), &reader, json::input_format_t::json, true);
  } catch (const json::exception&) {
    ok = false;
  }
  // A refused key or level also makes ok false, so the specific reasons are tested first.
  if (reader.over()) return std::unexpected(too_many_keys_text());
  if (reader.too_deep()) return std::unexpected(too_deep_text());
  if (!ok) return std::unexpected(std::string(NOT_JSON_TEXT));
  // Written on success only: 10 keys before and 3 here give 13, while a failed part leaves 10.
  keys = reader.keys();
  return out;
}

void prefer_large_pages(void* buffer, std::size_t size) {
  constexpr std::uintptr_t kLarge = std::uintptr_t{2} << 20;
  if (size < LARGE_BODY) return;
  // The start rounds up and the end down to 2 MiB: a buffer from 3 to 9 MiB is advised for 4 to 8.
  const auto from = (reinterpret_cast<std::uintptr_t>(buffer) + kLarge - 1) & ~(kLarge - 1);
  const auto to = (reinterpret_cast<std::uintptr_t>(buffer) + size) & ~(kLarge - 1);
  // Only whole large pages inside the buffer; a refusal leaves the usual pages.
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

std::string body_buffer(std::size_t n) {
  std::string out;
  out.reserve(n);
  // The advice comes before the first write to the pages. The resize then stays within the
  // reserved capacity and, unlike a plain resize, writes no zeros, so the caller must fill all n
  // bytes.
  prefer_large_pages(out.data(), out.capacity());
  out.resize_and_overwrite(n, [](char*, std::size_t m) { return m; });
  return out;
}

void Headers::add(std::string name, std::string value) {
  items_.emplace_back(std::move(name), std::move(value));
}

const std::string* Headers::get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return &v;
  }
  return nullptr;
}

std::expected<std::string_view, std::string> JsonText::whole() {
  if (!arriving) return std::string_view(text);
  for (std::size_t in = arriving->filled.in(); in < arriving->text.size();) {
    // Blocks until more than in bytes are there; nothing comes back only if filling stopped short.
    auto more = arriving->filled.beyond(in);
    if (!more) return std::unexpected(std::string(Arriving::CUT_TEXT));
    in = *more;
  }
  return std::string_view(arriving->text);
}

std::expected<void, std::string> Payload::read_text() {
  if (!is_text()) return {};
  auto body = std::get<JsonText>(data).whole();
  if (!body) return std::unexpected(std::move(body.error()));
  auto parsed = parse_body(*body);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // Assigned last, as body is a view into the text this replaces.
  data = std::move(*parsed);
  return {};
}

Responder::Responder(Sink sink) : slot_(std::make_shared<Slot>()) {
  slot_->sink = std::move(sink);
}

bool Responder::respond(Reply reply) const {
  // The exchange lets one caller through even when copies race.
  if (!slot_ || slot_->done.exchange(true)) return false;
  if (slot_->sink) slot_->sink(std::move(reply));
  return true;
}

bool Responder::answered() const {
  return slot_ && slot_->done.load();
}

Responder::Slot::~Slot() {
  if (!done.exchange(true) && sink) sink(Reply::error("команда завершилась без ответа"));
}

}  // namespace shell
