#pragma once
// Strict JSON reading: one value, white space around it only, valid UTF-8, no byte-order mark
// and no key given twice in one object (the default reader keeps the last one silently).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string_view>

#include "src/shell/json.h"

namespace jsonx {

std::optional<json> parse_strict(std::string_view text);

// The value a JSON Pointer ("/choices/0/delta") leads to, or null when it leads nowhere: an
// object's token is a key ("~1" for "/", "~0" for "~"), an array's a decimal index without
// leading zeros.
const json* pointer(const json& root, std::string_view path);
// One step from a value down to one of its members (`key`) or items (`item`, at `index`).
struct Step {
  std::string_view key;
  std::size_t index = 0;
  bool item = false;
};
// Asked when a key repeats, with the steps from the top value down to its object: true keeps the
// later value (a map keyed by text), false refuses the whole text (a record).
using KeepLater = std::function<bool(std::span<const Step> where)>;
std::optional<json> parse_strict(std::string_view text, const KeepLater& keep_later);

// A JSON integer that fits a signed 64-bit value; a fraction, a larger number or any other value
// is none.
std::optional<std::int64_t> as_i64(const json& v);

// Compact text with invalid UTF-8 replaced, never throwing.
std::string dump(const json& value);

}  // namespace jsonx
