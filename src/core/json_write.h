#pragma once
// Compact JSON text for answers that carry long texts: the same bytes as the library's own compact
// writing with invalid UTF-8 replaced, but written into a buffer sized once, with plain runs of a
// text copied whole instead of a byte at a time.

#include <cstddef>
#include <string>
#include <string_view>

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

}  // namespace jsonx
