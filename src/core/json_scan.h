#pragma once
// A fast reader for call bodies that carry long texts, such as a whole document sent as one JSON
// string: the generic reader lexes such a body a byte at a time.

#include <optional>
#include <string_view>

#include "src/core/json.h"

namespace jsonx {

// The value the generic reader (nlohmann's parse, which also passes a leading byte-order mark
// and keeps the last of repeated keys) gives for `text`, or nothing where it refuses the text.
// An object's members that are texts, objects of texts or arrays of texts are decoded in one
// strict pass with plain runs copied whole; any other member is handed to the generic reader.
std::optional<json> parse_body(std::string_view text);

}  // namespace jsonx
