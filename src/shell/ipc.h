#pragma once
// One call from a page to the back end, as either shell face hands it over.
// JSON objects keep their members in insertion order everywhere in the program.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "src/shell/filling.h"
#include "src/shell/json.h"

namespace shell {

using json = jsonx::json;
using Bytes = std::vector<std::uint8_t>;

// A JSON call body holds at most this many object keys in all: no command takes more (the largest,
// a montage export of 10,000 clips with every key and their keyframe tracks, holds some 600,000),
// and a body that only piles up keys is refused while it is read, before any command sees it.
inline constexpr std::size_t MAX_BODY_KEYS = 1'000'000;
// Containers in a call body nest at most this deep. What the program writes back (answers, events
// to every page) is written by recursion, some of it on the connection threads' small stacks; no
// command takes a value nested a tenth as deep.
inline constexpr std::size_t MAX_BODY_DEPTH = 256;
inline constexpr const char* NOT_JSON_TEXT = "тело вызова не является JSON";
std::string too_many_keys_text();
std::string too_deep_text();

// The JSON body of a call, as every face reads it: the value, or the text it is refused with.
std::expected<json, std::string> parse_body(std::string_view body);
// The same for a piece of a body of which other keys were counted already: `keys` holds the keys
// counted so far and grows by this piece's own.
std::expected<json, std::string> parse_body_part(std::string_view piece, std::size_t& keys);

// Asks for large pages behind a fresh buffer of a large body before it is filled: touching many
// megabytes of fresh memory page by page costs more than the copy into it.
inline constexpr std::size_t LARGE_BODY = std::size_t{4} << 20;
void prefer_large_pages(void* buffer, std::size_t size);
// An uninitialised text of n bytes for a call body to be read into, in large pages when it is
// large: the kernel then reads a document written from it without first mapping each small page.
std::string body_buffer(std::size_t n);

// An answer the command has already written as JSON text, byte for byte what writing its value
// compactly would give (a document read as it lies on disk), with whatever keeps those bytes
// alive: a large answer then goes out as it is instead of being built into a value and written
// once more.
struct WrittenJson {
  std::shared_ptr<const void> owner;
  std::string_view text;
};

// The settlement of a call: a JSON value, or an error value (normally a text) that rejects it.
// A written answer carries its text in `written`; the faces send that text and leave `value`.
struct Reply {
  bool ok = true;
  json value;
  std::optional<WrittenJson> written;

  static Reply value_of(json v) { return Reply{true, std::move(v), std::nullopt}; }
  static Reply error(json v) { return Reply{false, std::move(v), std::nullopt}; }
  static Reply written_of(WrittenJson w) { return Reply{true, json(nullptr), std::move(w)}; }
};

// Request headers as the page sent them; names compare without regard to ASCII case.
class Headers {
 public:
  void add(std::string name, std::string value);
  const std::string* get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// A byte body the command reads while it still arrives, so a large body is never held whole.
// Each piece lies in the stream's own buffer until the next call.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The body's length as the sender stated it.
  virtual std::uint64_t size() const = 0;
  // The next piece; an empty one once the body is whole; an error text when the sender stalls
  // or leaves.
  virtual std::expected<std::span<const std::uint8_t>, std::string> next() = 0;
};

// A large JSON body that is still coming in while its row reads it: the face fills `text` front
// to back (stopping early when the sender stalls or leaves), and the reader waits only for bytes
// it has not got yet. Both hold it, so the buffer outlives a reader that gave up early while the
// face still fills it.
struct Arriving {
  explicit Arriving(std::string buffer) : text(std::move(buffer)) {}
  // The body's whole length. The face writes only past what it has reported, and the reader
  // takes the text away only once all of it is in.
  std::string text;
  Filling filled;
  static constexpr const char* CUT_TEXT = "тело вызова пришло не целиком";
};

// A JSON body as the page sent it, not yet read: the command's row reads it (most through the
// generic reader, the document saves through a fast one), off the face's thread.
struct JsonText {
  JsonText(std::string t) : text(std::move(t)) {}
  explicit JsonText(std::shared_ptr<Arriving> a) : arriving(std::move(a)) {}
  // The whole body: an arriving one once all of it is in; the refusal text when it will not come.
  std::expected<std::string_view, std::string> whole();

  // Given up to the row's reader, which may decode a long text into this very buffer: `text`,
  // or the arriving body's, when there is one.
  std::string text;
  std::shared_ptr<Arriving> arriving;
};

// A JSON value, the raw bytes of the request body, or a JSON body still to be read. A streamed
// byte body counts as bytes; its bytes are in `stream`, not in `as_bytes()`.
struct Payload {
  std::variant<json, Bytes, JsonText> data;
  std::shared_ptr<BodyStream> stream;

  Payload() : data(json(nullptr)) {}
  Payload(json v) : data(std::move(v)) {}
  Payload(Bytes b) : data(std::move(b)) {}
  Payload(std::shared_ptr<BodyStream> s) : data(Bytes{}), stream(std::move(s)) {}
  Payload(JsonText t) : data(std::move(t)) {}

  bool is_bytes() const { return std::holds_alternative<Bytes>(data); }
  bool is_text() const { return std::holds_alternative<JsonText>(data); }
  const json& as_json() const { return std::get<json>(data); }
  const Bytes& as_bytes() const { return std::get<Bytes>(data); }
  // Reads a JSON body still to be read through parse_body, in place; the refusal text (payload
  // unchanged) when it is not JSON or holds too many keys. Any other payload is left as it is.
  std::expected<void, std::string> read_text();
};

// Takes exactly one answer. Copies share the call; the first answer wins, later ones are dropped.
// A call whose every handle is dropped unanswered is rejected, so no page call waits forever.
class Responder {
 public:
  using Sink = std::function<void(Reply)>;

  Responder() = default;
  explicit Responder(Sink sink);

  // Answers the call; false when it had been answered already.
  bool respond(Reply reply) const;
  bool answered() const;
  explicit operator bool() const { return static_cast<bool>(slot_); }

 private:
  struct Slot {
    Sink sink;
    std::atomic<bool> done{false};
    ~Slot();
  };
  std::shared_ptr<Slot> slot_;
};

struct CallRequest {
  std::string name;
  Payload payload;
  Headers headers;
  // The page origin the call came from; empty for calls made inside the process.
  std::string origin;
  std::string window = "main";
  Responder responder;
};

// The shell hands every call of a page to one handler.
using CallHandler = std::function<void(CallRequest&&)>;

}  // namespace shell
