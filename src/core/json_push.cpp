/*
 * Decodes JSON with a state machine whose whole progress lives in members, so a piece may end
 * anywhere. push gathers the bytes of a number, word or text; the end_ methods turn them into a
 * value, and put places it in the innermost open container or at the root. open and close keep
 * open_ and objects_ in step as a stack of the containers not yet finished. A broken reader stays
 * broken, and finish gives the value out once.
 */
#include "src/core/json_push.h"

#include <utility>

#include "src/core/json_write.h"
#include "src/core/text.h"
#include "src/shell/ipc.h"

namespace jsonx {
namespace {

constexpr unsigned char BOM[3] = {0xEF, 0xBB, 0xBF};
// A text past this size is taken for a long one, worth its room made at once.
constexpr std::size_t LONG_TEXT = std::size_t{64} << 10;

bool space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool number_byte(unsigned char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte a two-character escape stands for; 0 for none ("u" is read apart).
char unescaped(unsigned char c) {
  switch (c) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '/':
      return '/';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

}  // namespace

bool PushReader::push(std::string_view piece) {
  const char* p = piece.data();
  const std::size_t n = piece.size();
  std::size_t i = 0;
  // A case may change state_ without advancing i; the same byte is then read again in the new
  // state. Each pass does at least one of the two, so the loop ends.
  while (i < n && state_ != State::Broken) {
    const auto c = static_cast<unsigned char>(p[i]);
    switch (state_) {
      case State::Bom:
        if (c == BOM[bom_]) {
          ++i;
          if (++bom_ == 3) state_ = State::Value;
        } else {
          // A mark begun and left is no JSON; no mark at all: the byte starts the value.
          state_ = bom_ > 0 ? State::Broken : State::Value;
        }
        break;
      case State::Value:
      case State::FirstItem:
        if (space(c)) {
          ++i;
        } else if (state_ == State::FirstItem && c == ']') {
          ++i;
          close();
        } else if (c == '{') {
          ++i;
          open(json::object());
          state_ = State::FirstKey;
        } else if (c == '[') {
          ++i;
          open(json::array());
          state_ = State::FirstItem;
        } else if (c == '"') {
          ++i;
          in_key_ = false;
          state_ = State::Text;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
          // The byte is not consumed, because token_ must receive the first digit or sign too.
          state_ = State::Number;
        } else if (c >= 'a' && c <= 'z') {
          state_ = State::Word;
        } else {
          state_ = State::Broken;
        }
        break;
      case State::FirstKey:
      case State::Key:
        if (space(c)) {
          ++i;
        } else if (state_ == State::FirstKey && c == '}') {
          ++i;
          close();
        } else if (c == '"') {
          ++i;
          in_key_ = true;
          state_ = State::Text;
        } else {
          state_ = State::Broken;
        }
        break;
      case State::Colon:
        if (space(c)) {
          ++i;
        } else if (c == ':') {
          ++i;
          state_ = State::Value;
        } else {
          state_ = State::Broken;
        }
        break;
      case State::After:
        if (space(c)) {
          ++i;
        } else if (open_.empty()) {
          state_ = State::Broken;  // something after the top value
        } else if (c == ',') {
          ++i;
          // Key and Value, unlike FirstKey and FirstItem, accept no closing bracket, so [1,] is
          // refused while [] passes.
          state_ = objects_.back() ? State::Key : State::Value;
        } else if (c == (objects_.back() ? '}' : ']')) {
          ++i;
          close();
        } else {
          state_ = State::Broken;
        }
        break;
      case State::Text: {
        // Until a wide byte turns up, the scan stops there too, so plain ASCII needs no check.
        const std::string_view rest(p + i, n - i);
        const std::size_t run = wide_ ? next_special(rest, 0) : next_special_or_wide(rest, 0);
        // Called only when the run would outgrow the buffer and take the text past 64 KiB; shorter
        // texts grow in the usual way.
        if (text_.size() + run > text_.capacity() && text_.size() + run > LONG_TEXT) make_room(i);
        text_.append(p + i, run);
        i += run;
        // The piece ended inside the text; state_ stays Text and the next piece goes on from here.
        if (i == n) break;
        const auto stop = static_cast<unsigned char>(p[i]);
        ++i;
        if (stop == '"') {
          end_text();
        } else if (stop == '\\') {
          state_ = State::Escape;
        } else if (stop < 0x20) {
          // JSON allows no raw control character inside a text.
          state_ = State::Broken;
        } else {
          // DEL, or a byte past ASCII.
          if (stop >= 0x80) wide_ = true;
          text_ += static_cast<char>(stop);
        }
        break;
      }
      case State::Escape:
        ++i;
        if (c == 'u') {
          unit_ = 0;
          digits_ = 0;
          state_ = State::Hex;
        } else if (const char b = unescaped(c)) {
          text_ += b;
          state_ = State::Text;
        } else {
          state_ = State::Broken;
        }
        break;
      case State::Hex: {
        const int d = hex_digit(c);
        if (d < 0) {
          state_ = State::Broken;
          break;
        }
        ++i;
        // For the digits 00E9 the unit goes 0, 0, 14, then 14 * 16 + 9 = 233.
        unit_ = unit_ * 16 + static_cast<std::uint32_t>(d);
        if (++digits_ == 4) end_hex();
        break;
      }
      case State::LowSlash:
        if (c != '\\') {
          state_ = State::Broken;
          break;
        }
        ++i;
        state_ = State::LowU;
        break;
      case State::LowU:
        if (c != 'u') {
          state_ = State::Broken;
          break;
        }
        ++i;
        unit_ = 0;
        digits_ = 0;
        state_ = State::Hex;
        break;
      case State::Number:
        // Takes any byte that can occur in a number, in any order: 1-2 is gathered whole and then
        // refused by end_number.
        if (number_byte(c)) {
          token_ += static_cast<char>(c);
          ++i;
        } else {
          end_number();  // the byte is read again after the number
        }
        break;
      case State::Word:
        // Five letters are enough for false. In falsey the y is left over for After, which refuses
        // it.
        if (c >= 'a' && c <= 'z' && token_.size() < 5) {
          token_ += static_cast<char>(c);
          ++i;
        } else {
          end_word();
        }
        break;
      case State::Broken:
        break;
    }
  }
  // Added only now, since make_room needs the count before this piece to work out its own
  // position.
  pushed_ += n;
  return state_ != State::Broken;
}

// Grows text_ once to hold what it has plus all the rest of the body. With 1,000,000 bytes
// announced, 100,000 seen and 60,000 in the text, it reserves 960,000. Without an announced
// length, or once that length is passed, the string grows by itself.
void PushReader::make_room(std::size_t at) {
  const std::uint64_t seen = pushed_ + at;
  if (expected_ <= seen) return;
  const std::uint64_t room = text_.size() + (expected_ - seen);
  if (room <= text_.capacity() || room > text_.max_size()) return;
  std::string bigger;
  bigger.reserve(static_cast<std::size_t>(room));
  // Asked for before the text is copied in, while the new buffer is still unused.
  shell::prefer_large_pages(bigger.data(), bigger.capacity());
  bigger.append(text_);
  text_ = std::move(bigger);
}

std::optional<json> PushReader::finish() {
  // A number or word that ends the input has no following byte to close it, so it is closed here:
  // 42 alone is a whole JSON text.
  if (state_ == State::Number) end_number();
  if (state_ == State::Word) end_word();
  // The input [1 also ends in After, but open_ still holds the array, so it gives no value.
  if (state_ != State::After || !open_.empty() || !have_root_) return std::nullopt;
  state_ = State::Broken;  // read once
  return std::move(root_);
}

void PushReader::end_number() {
  // The generic reader judges the token, so every number reads as it would read it.
  json value = json::parse(token_, nullptr, false);
  token_.clear();
  if (value.is_discarded() || !value.is_number()) {
    state_ = State::Broken;
    return;
  }
  put(std::move(value));
}

void PushReader::end_word() {
  // A fresh json is null, so the word null needs no assignment below.
  json value;
  if (token_ == "true") {
    value = true;
  } else if (token_ == "false") {
    value = false;
  } else if (token_ != "null") {
    state_ = State::Broken;
    return;
  }
  token_.clear();
  put(std::move(value));
}

void PushReader::end_text() {
  // Escapes only ever add whole characters, so replacing ill-formed pieces now gives what
  // replacing them in the raw text would have given.
  if (wide_ && !text::is_valid_utf8(text_)) text_ = text::to_valid_utf8(text_);
  wide_ = false;
  if (in_key_) {
    key_ = std::move(text_);
    // A moved-from string has unspecified contents, so it is emptied before the next text is
    // gathered.
    text_.clear();
    state_ = State::Colon;
    return;
  }
  json value(std::move(text_));
  text_.clear();
  put(std::move(value));
}

// high_ is 0 unless a high surrogate is waiting, as 0 is no surrogate. D83D followed by DE00 gives
// 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A low surrogate with no high one before it, or a high
// one followed by anything else, breaks the reader.
void PushReader::end_hex() {
  const std::uint32_t unit = unit_;
  if (high_ != 0) {
    if (unit < 0xDC00 || unit > 0xDFFF) {
      state_ = State::Broken;
      return;
    }
    text::append_utf8(text_,
                      static_cast<char32_t>(0x10000 + ((high_ - 0xD800) << 10) + (unit - 0xDC00)));
    high_ = 0;
    state_ = State::Text;
  } else if (unit >= 0xD800 && unit <= 0xDBFF) {
    high_ = unit;
    state_ = State::LowSlash;
  } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
    state_ = State::Broken;
  } else {
    text::append_utf8(text_, static_cast<char32_t>(unit));
    state_ = State::Text;
  }
}

void PushReader::put(json&& value) {
  state_ = State::After;
  if (open_.empty()) {
    root_ = std::move(value);
    have_root_ = true;
  } else if (objects_.back()) {
    (*open_.back())[key_] = std::move(value);
  } else {
    open_.back()->push_back(std::move(value));
  }
}

// Puts the empty container in its place as it opens, not when it closes, because keys read inside
// it overwrite key_. The caller sets the state that follows.
void PushReader::open(json&& container) {
  const bool object = container.is_object();
  json* at = nullptr;
  if (open_.empty()) {
    root_ = std::move(container);
    have_root_ = true;
    // open_ now points into the reader itself, so the reader must not be copied or moved while a
    // container is open.
    at = &root_;
  } else if (objects_.back()) {
    // A repeated key keeps its first place and takes the later value, as the generic reader does.
    json& slot = (*open_.back())[key_];
    slot = std::move(container);
    at = &slot;
  } else {
    open_.back()->push_back(std::move(container));
    at = &open_.back()->back();
  }
  // Nothing is added to a container while one inside it is open, so the pointers stay good.
  open_.push_back(at);
  objects_.push_back(object);
}

// The container already sits in its parent, so closing only pops the stack. push calls this only
// in states where a container is open.
void PushReader::close() {
  open_.pop_back();
  objects_.pop_back();
  state_ = State::After;
}

}  // namespace jsonx
