#pragma once
// Strict JSON reading: one value, white space around it only, valid UTF-8, no byte-order mark
// and no key given twice in one object (the default reader keeps the last one silently).

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "src/shell/json.h"

namespace jsonx {

std::optional<json> parse_strict(std::string_view text);

// The value a JSON Pointer ("/choices/0/delta") leads to, or null when it leads nowhere: an
// object's token is a key ("~1" for "/", "~0" for "~"), an array's a decimal index without
// leading zeros.
const json* pointer(const json& root, std::string_view path);

// Compact text with invalid UTF-8 replaced, never throwing.
std::string dump(const json& value);

}  // namespace jsonx
