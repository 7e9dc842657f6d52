#pragma once
// Compact JSON text for answers that carry long texts: the same bytes as the library's own compact
// writing with invalid UTF-8 replaced, but written into a buffer sized once, with plain runs of a
// text copied whole instead of a byte at a time.

#include <cstddef>
#include <string>
#include <string_view>

#include "src/core/json.h"

namespace jsonx {

// The next byte at or after i that a JSON text must escape (quote, backslash, control
// character), or the end.
std::size_t next_special(std::string_view s, std::size_t i);

// What jsonx::dump gives for `value`.
std::string write_compact(const json& value);

}  // namespace jsonx
