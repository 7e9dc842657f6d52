#pragma once
// One JSON text read while it arrives piece by piece, so that a large answer is decoded as it
// comes in and never held whole as text beside its value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/shell/json.h"

namespace jsonx {

// Gives the value the generic reader (nlohmann's parse: a leading byte-order mark passed, the
// last of repeated keys kept) gives for the whole text once every ill-formed UTF-8 piece in it
// is replaced by U+FFFD. Plain runs of a text are copied whole; a text's UTF-8 is checked only
// when it holds bytes past ASCII.
class PushReader {
 public:
  // Takes the next piece, which may end anywhere (inside a text, an escape or a number); false
  // once the text can no longer be JSON, after which pieces are ignored.
  bool push(std::string_view piece);
  // The value once every piece is in; none when the text is not one JSON value.
  std::optional<json> finish();
  // The whole text's length as its sender announced it: a text that grows long then gets room for
  // the rest of the body at once (on large pages), instead of being copied as it grows.
  void expect(std::uint64_t size) { expected_ = size; }

 private:
  enum class State : std::uint8_t {
    Bom,        // the first bytes, which may be a byte-order mark
    Value,      // a value is due
    FirstItem,  // after "[": a value or "]"
    FirstKey,   // after "{": a key or "}"
    Key,        // after "," in an object: a key
    Colon,      // after a key
    After,      // after a value: "," or the container's end, or nothing but white space
    Text,       // inside a text
    Escape,     // after a backslash in a text
    Hex,        // inside the four digits of a "\u" escape
    LowSlash,   // a high surrogate was read: its low one's backslash is due
    LowU,       // ... then its "u"
    Number,     // inside a number
    Word,       // inside true, false or null
    Broken,
  };

  // Both end in State::After, or State::Broken when the token is not a JSON value.
  void end_number();
  void end_word();
  void end_text();
  void end_hex();
  // Puts a finished value where the open container (or the top) wants it.
  void put(json&& value);
  void open(json&& container);
  void close();

  // Makes room for a long text: what is left of the announced body can all be this text.
  void make_room(std::size_t at);

  State state_ = State::Bom;
  std::uint64_t expected_ = 0;
  std::uint64_t pushed_ = 0;  // bytes of the pieces before this one
  std::size_t bom_ = 0;       // bytes of the mark seen so far
  json root_;
  bool have_root_ = false;
  std::vector<json*> open_;
  // The container's kinds, open_ in step: true for an object.
  std::vector<bool> objects_;
  std::string key_;
  bool in_key_ = false;
  std::string text_;
  bool wide_ = false;  // the text holds a byte past ASCII
  std::string token_;  // a number's or a word's bytes
  std::uint32_t unit_ = 0;
  int digits_ = 0;
  std::uint32_t high_ = 0;  // a high surrogate waiting for its low one
};

}  // namespace jsonx
