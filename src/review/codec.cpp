/*
 * Decides which rule a repeated key falls under and reads the plain value types: texts, integers
 * and booleans. Each reader returns false for a value that does not fit and then leaves `out` as
 * it was.
 */
#include "src/review/codec.h"

#include <limits>

namespace fb::store {
namespace {

constexpr Shape FREE{};

}  // namespace

bool keeps_later(const Shape& top, std::span<const jsonx::Step> where) {
  const Shape* at = &top;
  for (const jsonx::Step& step : where) {
    const Shape* next = nullptr;
    switch (at->kind) {
      case Shape::Kind::Free:
        return true;
      case Shape::Kind::Record:
        if (!step.item && at->member) next = at->member(step.key);
        break;
      case Shape::Kind::Map:
        if (!step.item) next = at->of;
        break;
      case Shape::Kind::List:
        if (step.item) next = at->of;
        break;
    }
    // A step the shape cannot follow, such as a key the record does not know, leads to FREE, so
    // repeats at or below it keep the later value.
    at = next ? next : &FREE;
  }
  return at->kind != Shape::Kind::Record;
}

bool Codec<std::string>::read(json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = std::move(v.get_ref<std::string&>());
  return true;
}

bool Codec<std::int64_t>::read(json& v, std::int64_t& out) {
  const auto n = as_i64(v);
  if (n) out = *n;
  return n.has_value();
}

bool Codec<std::uint64_t>::read(json& v, std::uint64_t& out) {
  if (v.is_number_unsigned()) {
    out = v.get<std::uint64_t>();
    return true;
  }
  // A non-negative number may also be held as a signed integer, so 5 passes in either form while
  // -1 is refused.
  if (!v.is_number_integer() || v.get<std::int64_t>() < 0) return false;
  out = static_cast<std::uint64_t>(v.get<std::int64_t>());
  return true;
}

bool Codec<std::uint32_t>::read(json& v, std::uint32_t& out) {
  std::uint64_t n = 0;
  if (!Codec<std::uint64_t>::read(v, n) || n > std::numeric_limits<std::uint32_t>::max())
    return false;
  out = static_cast<std::uint32_t>(n);
  return true;
}

bool Codec<bool>::read(json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

}  // namespace fb::store
