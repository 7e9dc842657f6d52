#include "src/core/json_strict.h"

#include <set>
#include <string>
#include <vector>

namespace jsonx {
namespace {
struct DuplicateKey {};
}  // namespace

std::optional<jsonx::json> parse_strict(std::string_view text) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
    return std::nullopt;
  std::vector<std::set<std::string>> seen;
  auto cb = [&](int, jsonx::json::parse_event_t event, jsonx::json& parsed) {
    using E = jsonx::json::parse_event_t;
    switch (event) {
      case E::object_start: seen.emplace_back(); break;
      case E::object_end: seen.pop_back(); break;
      case E::key:
        if (!seen.back().insert(parsed.get<std::string>()).second) throw DuplicateKey{};
        break;
      default: break;
    }
    return true;
  };
  try {
    auto v = jsonx::json::parse(text.begin(), text.end(), cb, true, false);
    return v;
  } catch (const DuplicateKey&) {
    return std::nullopt;
  } catch (const jsonx::json::exception&) {
    return std::nullopt;
  }
}

std::string dump(const jsonx::json& value) {
  return value.dump(-1, ' ', false, jsonx::json::error_handler_t::replace);
}

}  // namespace jsonx
