#pragma once
// Compact JSON text for answers that carry long texts: the same bytes as the library's own compact
// writing with invalid UTF-8 replaced, but written into a buffer sized once, with plain runs of a
// text copied whole instead of a byte at a time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/shell/json.h"

namespace jsonx {

// The next byte at or after i that a JSON text must escape (quote, backslash, control
// character), or the end.
std::size_t next_special(std::string_view s, std::size_t i);

// Whether text beyond ASCII is written as it is or as \u escapes. Browsers decode an ASCII answer
// several times faster than one with UTF-8 sequences (a large tracker's Cyrillic titles made that
// decode most of its load), and the escapes read back as the same text. But an escape is three
// times the bytes of a Cyrillic letter: for text mostly past ASCII (a Russian document's words)
// the longer answer costs every reader more than the decode saves. EscapeWhileShort escapes only
// while that makes the whole text at most half again as long as in UTF-8.
enum class NonAscii { Keep, Escape, EscapeWhileShort };

// The next byte at or after i that a JSON text must escape, counting DEL and every byte past ASCII
// too (the library escapes DEL when it keeps to ASCII).
std::size_t next_special_or_wide(std::string_view s, std::size_t i);

// What jsonx::dump gives for `value`; with NonAscii::Escape what the library's own writer gives
// when told to keep to ASCII; with NonAscii::EscapeWhileShort one of the two.
std::string write_compact(const json& value, NonAscii non_ascii = NonAscii::Keep);

// Pretty JSON text written piece by piece, the form Python's json.dumps(indent=2) gives with its
// ASCII escaping off: two blanks of indentation per level, each member and item on a line of its
// own, ": " after a key, {} and [] when empty, no line break at the end; texts in UTF-8 with
// escapes only for the quotation mark, the backslash and the control characters; a number with
// a fraction keeps a fraction or an exponent. A text that is not valid UTF-8, or a number that
// is not finite, fails the whole writing: ok() turns false and the text is not to be used.
class PrettyWriter {
 public:
  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // The key of the next member of the open object.
  void key(std::string_view k);
  void text(std::string_view s);
  void integer(std::int64_t v);
  void natural(std::uint64_t v);
  void real(double v);
  void boolean(bool v);
  void null();
  // A whole value, the members of every object in it in ascending byte order of their keys.
  void sorted(const json& v);

  bool ok() const { return ok_; }
  // The text written; the writer starts afresh.
  std::string take();

 private:
  void open(char bracket);
  void close(char bracket);
  // Starts a value: a new line and the indentation when it is an item of an array.
  void item();
  void put_text(std::string_view s);
  void newline();

  std::string out_;
  std::vector<bool> filled_;  // per open container: something has been written in it
  bool after_key_ = false;
  bool ok_ = true;
};

}  // namespace jsonx
