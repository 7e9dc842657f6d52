/*
 * Builds the refusal texts that the readers in args.h report. unexpected words the value that
 * came, invalid_type and invalid_value set it against what was wanted, and invalid_args wraps such
 * a cause with the key and command. For 300 read as a u8 under key n of command c, the result is
 * "invalid args `n` for command `c`: invalid value: integer `300`, expected u8".
 */
#include "src/core/args.h"

#include <charconv>

#include "src/core/text.h"

namespace args {

std::string unexpected(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    // Unsigned numbers have their own case, so values above the int64 maximum keep their digits.
    case json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case json::value_t::number_float: {
      // Fixed notation can need over 300 characters, as 1e308 does with its 309 digits, and 400
      // leaves room for that.
      char buf[400];
      double d = v.get<double>();
      auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
      std::string s(buf, r.ptr);
      // A whole double such as 1000 prints as "1000" and becomes "1000.0", which sets it apart
      // from an integer.
      if (s.find('.') == std::string::npos) s += ".0";
      return "floating point `" + s + "`";
    }
    case json::value_t::string: return "string " + text::debug_quote(v.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const json& v, std::string_view expected) {
  std::string out = "invalid type: " + unexpected(v) + ", expected ";
  out.append(expected);
  return out;
}

std::string invalid_value(const json& v, std::string_view expected) {
  std::string out = "invalid value: " + unexpected(v) + ", expected ";
  out.append(expected);
  return out;
}

std::string invalid_length(std::size_t n, std::string_view expected) {
  std::string out = "invalid length " + std::to_string(n) + ", expected ";
  out.append(expected);
  return out;
}

std::string missing_field(std::string_view key) {
  std::string out = "missing field `";
  out.append(key).append("`");
  return out;
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view cause) {
  std::string out = "invalid args `";
  out.append(key).append("` for command `").append(command).append("`: ").append(cause);
  return out;
}

// read_key hands this text to invalid_args as the cause, so key and command appear twice in the
// final message.
std::string missing_key(std::string_view command, std::string_view key) {
  std::string out = "command ";
  out.append(command).append(" missing required key ").append(key);
  return out;
}

std::string bytes_payload(std::string_view command, std::string_view key) {
  std::string out = "command ";
  out.append(command)
      .append(" expected a value for key ")
      .append(key)
      .append(" but the IPC call used a bytes payload");
  return out;
}

}  // namespace args
