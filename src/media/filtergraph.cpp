#include "src/media/filtergraph.h"

#include <optional>

namespace ffmpeg {
namespace {

constexpr std::string_view WHITESPACES = " \n\t\r";

bool is_space(char c) {
  return WHITESPACES.find(c) != std::string_view::npos;
}

std::size_t skip_spaces(std::string_view s, std::size_t pos) {
  while (pos < s.size() && is_space(s[pos])) ++pos;
  return pos;
}

// Characters an option key may hold in ffmpeg's key=value reading.
bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '/' || c == '.';
}

// One token up to a character of `terms`, as ffmpeg reads it: leading white space skipped, a
// backslash takes the next byte as it is, '...' takes everything up to the next quote, trailing
// white space that was neither escaped nor quoted dropped. A fault is set for a quote left open
// and for a backslash at the very end, which in a larger graph would reach past the text.
std::string token(std::string_view s, std::size_t& pos, std::string_view terms,
                  std::optional<GraphFault>& fault) {
  pos = skip_spaces(s, pos);
  std::string out;
  std::size_t kept = 0;
  while (pos < s.size() && terms.find(s[pos]) == std::string_view::npos) {
    const char c = s[pos++];
    if (c == '\\') {
      if (pos == s.size()) {
        fault = GraphFault::TrailingEscape;
        return out;
      }
      out += s[pos++];
      kept = out.size();
    } else if (c == '\'') {
      const std::size_t close = s.find('\'', pos);
      if (close == std::string_view::npos) {
        out.append(s.substr(pos));
        pos = s.size();
        fault = GraphFault::OpenQuote;
        return out;
      }
      out.append(s.substr(pos, close - pos));
      pos = close + 1;
      kept = out.size();
    } else {
      out += c;
    }
  }
  while (out.size() > kept && is_space(out.back())) out.pop_back();
  return out;
}

}  // namespace

std::expected<std::vector<GraphFilter>, GraphError> split_filters(std::string_view text) {
  std::vector<GraphFilter> filters;
  std::optional<GraphFault> fault;
  std::size_t pos = 0;
  GraphFilter f;
  auto fail = [&](GraphFault what, std::size_t at) {
    return std::unexpected(GraphError{what, at, f.name});
  };
  // "[label]" at pos; the label, or a fault.
  auto label = [&](std::vector<std::string>& into) -> bool {
    const std::size_t start = pos++;
    std::string name = token(text, pos, "]", fault);
    if (fault) return false;
    if (name.empty() || pos >= text.size() || text[pos] != ']') {
      fault = GraphFault::BadLabel;
      pos = start;
      return false;
    }
    ++pos;
    into.push_back(std::move(name));
    pos = skip_spaces(text, pos);
    return true;
  };
  for (;;) {
    pos = skip_spaces(text, pos);
    if (pos == text.size()) break;
    f = GraphFilter{};
    f.begin = pos;
    while (pos < text.size() && text[pos] == '[')
      if (!label(f.inputs)) return fail(*fault, pos);
    f.name = token(text, pos, "=,;[", fault);
    if (fault) return fail(*fault, pos);
    if (const auto at = f.name.find('@'); at != std::string::npos) f.name.resize(at);
    if (pos < text.size() && text[pos] == '=') {
      ++pos;
      f.options = token(text, pos, "[],;", fault);
      if (fault) return fail(*fault, pos);
    }
    while (pos < text.size() && text[pos] == '[')
      if (!label(f.outputs)) return fail(*fault, pos);
    f.end = pos;
    pos = skip_spaces(text, pos);
    if (pos < text.size()) {
      const char c = text[pos];
      if (c != ',' && c != ';') return fail(GraphFault::Stray, pos);
      f.separator = c;
      ++pos;
    }
    filters.push_back(std::move(f));
  }
  return filters;
}

std::vector<std::string> option_keys(std::string_view options) {
  std::vector<std::string> keys;
  std::optional<GraphFault> ignored;
  std::size_t pos = 0;
  while (pos < options.size()) {
    const std::size_t start = skip_spaces(options, pos);
    std::size_t after = start;
    while (after < options.size() && is_key_char(options[after])) ++after;
    const std::size_t sign = skip_spaces(options, after);
    if (sign < options.size() && options[sign] == '=') {
      keys.emplace_back(options.substr(start, after - start));
      pos = sign + 1;
    } else {
      pos = start;
    }
    token(options, pos, ":", ignored);
    if (pos < options.size()) ++pos;
  }
  return keys;
}

}  // namespace ffmpeg
