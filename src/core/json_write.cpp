#include "src/core/json_write.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "src/core/json_strict.h"
#include "src/core/text.h"

namespace jsonx {

std::size_t next_special(std::string_view s, std::size_t i) {
  const std::size_t n = s.size();
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  const __m128i low = _mm_set1_epi8(0x1F);
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, slash)),
                     _mm_cmpeq_epi8(_mm_max_epu8(x, low), low));  // x <= 0x1F, unsigned
    if (const int mask = _mm_movemask_epi8(hit))
      return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c < 0x20) return i;
  }
  return n;
}

namespace {

// The escape of a special byte, as the library writes it.
std::string_view escape_of(unsigned char c, char (&room)[7]) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default: {
      static constexpr char hex[] = "0123456789abcdef";
      room[0] = '\\';
      room[1] = 'u';
      room[2] = '0';
      room[3] = '0';
      room[4] = hex[c >> 4];
      room[5] = hex[c & 15];
      return {room, 6};
    }
  }
}

// Bytes of a written text; false when it is not valid UTF-8 (the library's own writer then
// decides the replacements).
bool measure_text(std::string_view s, std::size_t& n) {
  if (!text::is_valid_utf8(s)) return false;
  n += s.size() + 2;
  for (std::size_t i = next_special(s, 0); i < s.size(); i = next_special(s, i + 1)) {
    const auto c = static_cast<unsigned char>(s[i]);
    n += (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')
             ? 1
             : 5;
  }
  return true;
}

bool measure(const json& v, std::size_t& n) {
  switch (v.type()) {
    case json::value_t::object:
      n += 2 + (v.empty() ? 0 : v.size() - 1);
      for (const auto& [key, member] : v.items()) {
        ++n;  // the colon
        if (!measure_text(key, n) || !measure(member, n)) return false;
      }
      return true;
    case json::value_t::array:
      n += 2 + (v.empty() ? 0 : v.size() - 1);
      for (const json& item : v)
        if (!measure(item, n)) return false;
      return true;
    case json::value_t::string:
      return measure_text(v.get_ref<const std::string&>(), n);
    default:
      n += v.dump().size();
      return true;
  }
}

void put_text(std::string_view s, std::string& out) {
  out += '"';
  char room[7];
  std::size_t from = 0;
  for (std::size_t i = next_special(s, 0); i < s.size(); i = next_special(s, from)) {
    out.append(s.data() + from, i - from);
    out += escape_of(static_cast<unsigned char>(s[i]), room);
    from = i + 1;
  }
  out.append(s.data() + from, s.size() - from);
  out += '"';
}

void put(const json& v, std::string& out) {
  switch (v.type()) {
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : v.items()) {
        if (!first) out += ',';
        first = false;
        put_text(key, out);
        out += ':';
        put(member, out);
      }
      out += '}';
      return;
    }
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const json& item : v) {
        if (!first) out += ',';
        first = false;
        put(item, out);
      }
      out += ']';
      return;
    }
    case json::value_t::string:
      put_text(v.get_ref<const std::string&>(), out);
      return;
    default:
      out += v.dump();
  }
}

}  // namespace

std::string write_compact(const json& value) {
  std::size_t n = 0;
  if (!measure(value, n)) return dump(value);
  std::string out;
  out.reserve(n);
  put(value, out);
  return out;
}

}  // namespace jsonx
