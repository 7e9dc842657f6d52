/*
 * Turns JSON text into a tree while refusing what the library's reader would let pass, and reads
 * values back out of such a tree. The library drives StrictReader with one call per token; the
 * reader hangs each value on the innermost open container, and a false return ends the parse. A
 * key and its value arrive as two calls linked by member_, so the order of the calls matters. The
 * remaining functions work on finished values and keep no state.
 */
#include "src/core/json_strict.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace jsonx {
namespace {

// Builds the tree as the library's reader does, refusing a key given twice in one object: the
// object's own index answers that, so nothing else is kept per key. Where the rule lets a repeat
// through, the later value replaces the earlier one in its place.
class StrictReader {
 public:
  StrictReader(json& root, const KeepLater* keep_later) : root_(root), keep_later_(keep_later) {}

  bool null() { return put(nullptr) != nullptr; }
  bool boolean(bool v) { return put(v) != nullptr; }
  bool number_integer(json::number_integer_t v) { return put(v) != nullptr; }
  bool number_unsigned(json::number_unsigned_t v) { return put(v) != nullptr; }
  bool number_float(json::number_float_t v, const json::string_t&) { return put(v) != nullptr; }
  bool string(json::string_t& v) { return put(std::move(v)) != nullptr; }
  bool binary(json::binary_t& v) { return put(json::binary(std::move(v))) != nullptr; }
  bool start_object(std::size_t) {
    // put returns the address at which the container now sits in the tree, so the calls that
    // follow fill it in place.
    open_.push_back(put(json::object()));
    return true;
  }
  bool key(json::string_t& k) {
    auto [it, fresh] = open_.back()->get_ref<json::object_t&>().emplace(std::move(k));
    // On a repeat this is the existing member, so the next put overwrites it. A nested object may
    // reuse member_ freely, because by then its own place has been taken through put.
    member_ = &it->second;
    return fresh || (keep_later_ && *keep_later_ && (*keep_later_)(where()));
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    open_.push_back(put(json::array()));
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  // Only open containers are kept by address: their parents gain nothing while they are open.
  json* put(json v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json* top = open_.back();
    if (top->is_array()) {
      auto& items = top->get_ref<json::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    *member_ = std::move(v);
    return member_;
  }

  // The steps down to the innermost open object, worked out only when a key repeats: each open
  // container is the last item of its array, or found among its object's members by address.
  std::vector<Step> where() const {
    std::vector<Step> steps;
    // Starts at 1 because the top value needs no step. In {"a":[{"x":1,"x":2}]} the second x finds
    // three containers open and gives two steps: key a, then item 0.
    for (std::size_t i = 1; i < open_.size(); ++i) {
      const json* parent = open_[i - 1];
      Step step;
      if (parent->is_array()) {
        step.item = true;
        step.index = parent->size() - 1;
      } else {
        // The step's key is a view of the text held in the tree, so it must not be kept beyond the
        // call that receives it.
        for (const auto& [k, v] : parent->get_ref<const json::object_t&>())
          if (&v == open_[i]) step.key = k;
      }
      steps.push_back(step);
    }
    return steps;
  }

  json& root_;
  const KeepLater* keep_later_;
  std::vector<json*> open_;
  json* member_ = nullptr;
};

}  // namespace

std::optional<json> parse_strict(std::string_view text) {
  // An empty KeepLater tests false in key(), so a repeat refuses the text.
  return parse_strict(text, KeepLater{});
}

std::optional<json> parse_strict(std::string_view text, const KeepLater& keep_later) {
  // Checked here because the library's reader skips a byte-order mark by itself.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
    return std::nullopt;
  json out;
  StrictReader reader(out, &keep_later);
  try {
    // The last argument makes the parse fail when anything but white space follows the value.
    if (!json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json, true))
      return std::nullopt;
  } catch (const json::exception&) {
    return std::nullopt;
  }
  return out;
}

const json* pointer(const json& root, std::string_view path) {
  if (path.empty()) return &root;
  if (path.front() != '/') return nullptr;
  const json* at = &root;
  std::string key;
  while (!path.empty()) {
    // The path starts with a slash on each round: "/a/0" gives the token a and leaves "/0", then
    // gives 0 and leaves nothing.
    path.remove_prefix(1);
    const std::size_t end = path.find('/');
    const std::string_view token = path.substr(0, end);
    path = end == std::string_view::npos ? std::string_view() : path.substr(end);
    if (at->is_object()) {
      const auto& members = at->get_ref<const json::object_t&>();
      std::string_view name = token;
      if (token.find('~') != std::string_view::npos) {
        key.clear();
        // One pass from left to right, so "~01" becomes "~1" and is not unescaped again into a
        // slash. A tilde before any other character stays as it is.
        for (std::size_t i = 0; i < token.size(); ++i) {
          const bool escape = token[i] == '~' && i + 1 < token.size() &&
                              (token[i + 1] == '0' || token[i + 1] == '1');
          key += escape ? (token[i + 1] == '0' ? '~' : '/') : token[i];
          if (escape) ++i;
        }
        name = key;
      }
      const auto it = members.find(name);
      if (it == members.end()) return nullptr;
      at = &it->second;
    } else if (at->is_array()) {
      if (token.empty() || (token.size() > 1 && token.front() == '0')) return nullptr;
      std::size_t index = 0;
      for (char c : token) {
        // The bound is tested before the multiplication, so index * 10 + 9 cannot wrap round.
        if (c < '0' || c > '9' || index > (SIZE_MAX - 9) / 10) return nullptr;
        index = index * 10 + static_cast<std::size_t>(c - '0');
      }
      if (index >= at->size()) return nullptr;
      at = &(*at)[index];
    } else {
      return nullptr;
    }
  }
  return at;
}

std::string dump(const jsonx::json& value) {
  return value.dump(-1, ' ', false, jsonx::json::error_handler_t::replace);
}

std::optional<std::int64_t> as_i64(const json& v) {
  // Must come first: is_number_integer is true for unsigned numbers too, and those above
  // 9223372036854775807 have to be refused before the cast.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (!v.is_number_integer()) return std::nullopt;
  return v.get<std::int64_t>();
}

}  // namespace jsonx
