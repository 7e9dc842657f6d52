/*
 * Writes JSON text in two ways that share one search for bytes needing an escape. write_compact
 * walks the value twice: measure adds up the exact length and put then fills a buffer reserved to
 * that length, so the two must agree on every escape. PrettyWriter appends piece by piece instead,
 * and its item() decides from filled_ and after_key_ what separator goes before each piece. Text
 * that is not valid UTF-8 sends write_compact to the library's writer, but makes PrettyWriter
 * clear ok_.
 */
#include "src/core/json_write.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "src/core/json_strict.h"
#include "src/core/text.h"
#include "src/shell/ipc.h"

namespace jsonx {

namespace {

// The scan behind both finders; `wide` also stops at DEL and at every byte past ASCII.
template <bool wide>
std::size_t scan_special(std::string_view s, std::size_t i) {
  const std::size_t n = s.size();
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  const __m128i low = _mm_set1_epi8(0x1F);
  const __m128i del = _mm_set1_epi8(0x7F);
  // Only whole blocks of 16 are loaded, so nothing past the end of the text is read; the loop
  // below takes the remaining bytes.
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, slash)),
                               _mm_cmpeq_epi8(_mm_max_epu8(x, low), low));  // x <= 0x1F, unsigned
    int mask;
    if constexpr (wide) {
      // A set high bit is a byte past ASCII.
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(x, del));
      mask = _mm_movemask_epi8(hit) | _mm_movemask_epi8(x);
    } else {
      mask = _mm_movemask_epi8(hit);
    }
    // Bit k of the mask stands for byte i + k, so the lowest set bit is the first hit: mask 0b1000
    // at i = 32 gives 35. The count is undefined for zero, hence the test.
    if (mask) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c < 0x20 || (wide && c >= 0x7F)) return i;
  }
  return n;
}

}  // namespace

std::size_t next_special(std::string_view s, std::size_t i) {
  return scan_special<false>(s, i);
}

std::size_t next_special_or_wide(std::string_view s, std::size_t i) {
  return scan_special<true>(s, i);
}

namespace {

// The scan for the next byte to escape in a text written in the given form.
using Scan = std::size_t (*)(std::string_view, std::size_t);
// EscapeWhileShort would be scanned like Keep here, so write_compact turns it into one of the
// other two before any text is measured or written.
Scan scan_for(NonAscii non_ascii) {
  return non_ascii == NonAscii::Escape ? next_special_or_wide : next_special;
}

// Writes the low 16 bits as four hex digits, so a code point above 0xFFFF must be split into two
// units first.
void put_u_escape(std::uint32_t unit, std::string& out) {
  static constexpr char hex[] = "0123456789abcdef";
  const char room[6] = {
      '\\',          'u', hex[(unit >> 12) & 15], hex[(unit >> 8) & 15], hex[(unit >> 4) & 15],
      hex[unit & 15]};
  out.append(room, 6);
}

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

// The bytes of a written text: `n` as written in the form measured, `wide` of them added by the
// escapes that only ASCII writing makes (text past ASCII, DEL).
struct Size {
  std::size_t n = 0;
  std::size_t wide = 0;
};

// False when the text is not valid UTF-8 (the library's own writer then decides the replacements).
bool measure_text(std::string_view s, Size& size, NonAscii non_ascii) {
  // Decoding below and in put_text relies on this check having passed for the whole text.
  if (!text::is_valid_utf8(s)) return false;
  std::size_t& n = size.n;
  // The text's own bytes and its two quotes are counted once here; the loop adds only what each
  // escape takes beyond the bytes it replaces.
  n += s.size() + 2;
  const Scan next = scan_for(non_ascii);
  for (std::size_t i = next(s, 0); i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 1;
    if (c >= 0x80) {
      // Two or three bytes become one escape of six; four become a pair of twelve.
      len = text::decode_utf8_at(s, i).len;
      // A two-byte letter grows to 6 bytes and adds 4, a three-byte one adds 3, and a four-byte
      // one grows to 12 and adds 8.
      const std::size_t added = len == 4 ? 8 : 6 - len;
      n += added;
      size.wide += added;
    } else if (c == 0x7F) {
      // DEL is escaped only when the text keeps to ASCII.
      n += 5;
      size.wide += 5;
    } else {
      // A short escape such as \n has two bytes and adds 1; the six-byte form adds 5.
      n += (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')
               ? 1
               : 5;
    }
    i = next(s, i + len);
  }
  return true;
}

bool measure(const json& v, Size& size, NonAscii non_ascii) {
  switch (v.type()) {
    case json::value_t::object:
      // Two brackets and a comma between neighbours: three members make 4 here, and their colons
      // are counted below. The empty case is apart because size() - 1 would wrap round.
      size.n += 2 + (v.empty() ? 0 : v.size() - 1);
      for (const auto& [key, member] : v.items()) {
        ++size.n;  // the colon
        if (!measure_text(key, size, non_ascii) || !measure(member, size, non_ascii)) return false;
      }
      return true;
    case json::value_t::array:
      size.n += 2 + (v.empty() ? 0 : v.size() - 1);
      for (const json& item : v)
        if (!measure(item, size, non_ascii)) return false;
      return true;
    case json::value_t::string:
      return measure_text(v.get_ref<const std::string&>(), size, non_ascii);
    default:
      // put writes these values with the same dump(), which keeps the measured length equal to the
      // written one.
      size.n += v.dump().size();
      return true;
  }
}

void put_text(std::string_view s, std::string& out, NonAscii non_ascii) {
  out += '"';
  char room[7];
  const Scan next = scan_for(non_ascii);
  std::size_t from = 0;
  // from marks the start of the run not yet copied. Each hit copies the run before it whole, then
  // moves from past the escaped character.
  for (std::size_t i = next(s, 0); i < s.size(); i = next(s, from)) {
    out.append(s.data() + from, i - from);
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const text::Utf8Step step = text::decode_utf8_at(s, i);
      std::uint32_t cp = step.c;
      if (cp >= 0x10000) {
        cp -= 0x10000;
        put_u_escape(0xD800 + (cp >> 10), out);
        put_u_escape(0xDC00 + (cp & 0x3FF), out);
      } else {
        put_u_escape(cp, out);
      }
      from = i + step.len;
    } else {
      out += escape_of(c, room);
      from = i + 1;
    }
  }
  out.append(s.data() + from, s.size() - from);
  out += '"';
}

void put(const json& v, std::string& out, NonAscii non_ascii) {
  switch (v.type()) {
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : v.items()) {
        if (!first) out += ',';
        first = false;
        put_text(key, out, non_ascii);
        out += ':';
        put(member, out, non_ascii);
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
        put(item, out, non_ascii);
      }
      out += ']';
      return;
    }
    case json::value_t::string:
      put_text(v.get_ref<const std::string&>(), out, non_ascii);
      return;
    default:
      out += v.dump();
  }
}

}  // namespace

std::string write_compact(const json& value, NonAscii non_ascii) {
  const bool choose = non_ascii == NonAscii::EscapeWhileShort;
  // Measuring as Escape yields both lengths in one walk: n for the escaped text, n - wide for the
  // UTF-8 one.
  if (choose) non_ascii = NonAscii::Escape;
  Size size;
  // EscapeWhileShort arrives here as Escape, so a value with invalid UTF-8 is then written in
  // ASCII without comparing lengths.
  if (!measure(value, size, non_ascii)) {
    return non_ascii == NonAscii::Escape ? value.dump(-1, ' ', true, json::error_handler_t::replace)
                                         : dump(value);
  }
  // The escaped text at most half again as long as the UTF-8 one.
  if (choose && 2 * size.n > 3 * (size.n - size.wide)) {
    // Ten Cyrillic letters measure 62 bytes escaped, 40 of them wide, against 22 in UTF-8. As 124
    // exceeds 66 the text is kept, and the size drops to 22.
    non_ascii = NonAscii::Keep;
    size.n -= size.wide;
  }
  std::string out;
  // Reserved in full before the pages are advised on, so that put does not move the text to
  // another buffer.
  out.reserve(size.n);
  // A large answer (a picture's base64) faults in far fewer pages.
  shell::prefer_large_pages(out.data(), out.capacity());
  put(value, out, non_ascii);
  return out;
}

void PrettyWriter::newline() {
  out_ += '\n';
  out_.append(2 * filled_.size(), ' ');
}

// A value after a key stays on the key's line, and the top value gets no separator. Otherwise a
// comma goes in if the container already holds something, then a new line.
void PrettyWriter::item() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (filled_.empty()) return;
  if (filled_.back()) out_ += ',';
  filled_.back() = true;
  newline();
}

void PrettyWriter::open(char bracket) {
  // Has to run before the push, while filled_.back() still describes the parent.
  item();
  out_ += bracket;
  filled_.push_back(false);
}

void PrettyWriter::close(char bracket) {
  // Needs an open container. The level is popped before the new line so that the bracket lines up
  // with the parent's indentation; an empty container gets no new line and stays {} or [].
  const bool filled = filled_.back();
  filled_.pop_back();
  if (filled) newline();
  out_ += bracket;
}

void PrettyWriter::key(std::string_view k) {
  item();
  put_text(k);
  out_ += ": ";
  // Makes the next item() return at once, so exactly one value must follow each key.
  after_key_ = true;
}

void PrettyWriter::put_text(std::string_view s) {
  if (!text::is_valid_utf8(s)) {
    // Writing may go on after a failure, so a caller can test ok() once at the end.
    ok_ = false;
    return;
  }
  out_ += '"';
  char room[7];
  std::size_t from = 0;
  for (std::size_t i = next_special(s, 0); i < s.size(); i = next_special(s, from)) {
    out_.append(s.data() + from, i - from);
    out_ += escape_of(static_cast<unsigned char>(s[i]), room);
    from = i + 1;
  }
  out_.append(s.data() + from, s.size() - from);
  out_ += '"';
}

void PrettyWriter::text(std::string_view s) {
  item();
  put_text(s);
}

void PrettyWriter::integer(std::int64_t v) {
  item();
  // The longest 64-bit values, signed or unsigned, take 20 characters.
  char room[24];
  out_.append(room, std::to_chars(room, room + sizeof room, v).ptr);
}

void PrettyWriter::natural(std::uint64_t v) {
  item();
  char room[24];
  out_.append(room, std::to_chars(room, room + sizeof room, v).ptr);
}

void PrettyWriter::real(double v) {
  item();
  if (!std::isfinite(v)) {
    ok_ = false;
    return;
  }
  // The shortest digits that read back as the same number, laid out as Python's repr does:
  // plain for exponents from -4 to 15 (always with a fraction), else "d.ddde±XX".
  char sci[40];
  char* end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
  char* e = std::find(sci, end, 'e');
  int exp = 0;
  // from_chars accepts a minus but no plus, so a plus is stepped over.
  std::from_chars(e + 1 + (e[1] == '+'), end, exp);
  if (exp < -4 || exp >= 16) {
    out_.append(sci, end);
    return;
  }
  const bool negative = sci[0] == '-';
  char digits[24];
  std::size_t n = 0;
  // Gathers the digits without the point: 12.5 arrives as 1.25e+01 and leaves 125 with exponent 1.
  for (char* p = sci + negative; p < e; ++p)
    if (*p != '.') digits[n++] = *p;
  if (negative) out_ += '-';
  if (exp < 0) {
    out_ += "0.";
    // 0.00125 has digits 125 and exponent -3, so two zeros go between the point and the digits.
    out_.append(static_cast<std::size_t>(-exp - 1), '0');
    out_.append(digits, n);
    return;
  }
  // The number of digits before the point. 1500 has digits 15 and whole 4, so two zeros and ".0"
  // are added; 12.5 has whole 2 and is cut after 12.
  const auto whole = static_cast<std::size_t>(exp) + 1;
  if (n <= whole) {
    out_.append(digits, n);
    out_.append(whole - n, '0');
    out_ += ".0";
  } else {
    out_.append(digits, whole);
    out_ += '.';
    out_.append(digits + whole, n - whole);
  }
}

void PrettyWriter::boolean(bool v) {
  item();
  out_ += v ? "true" : "false";
}

void PrettyWriter::null() {
  item();
  out_ += "null";
}

void PrettyWriter::sorted(const json& v) {
  switch (v.type()) {
    case json::value_t::object: {
      // Pointers are sorted rather than members, so nothing is copied and the value keeps its own
      // order.
      std::vector<const json::object_t::value_type*> members;
      members.reserve(v.size());
      for (const auto& member : v.get_ref<const json::object_t&>()) members.push_back(&member);
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->first < b->first; });
      begin_object();
      for (const auto* member : members) {
        key(member->first);
        sorted(member->second);
      }
      end_object();
      return;
    }
    case json::value_t::array:
      begin_array();
      for (const json& e : v) sorted(e);
      end_array();
      return;
    case json::value_t::string:
      text(v.get_ref<const std::string&>());
      return;
    case json::value_t::boolean:
      boolean(v.get<bool>());
      return;
    case json::value_t::number_integer:
      integer(v.get<std::int64_t>());
      return;
    case json::value_t::number_unsigned:
      natural(v.get<std::uint64_t>());
      return;
    case json::value_t::number_float:
      real(v.get<double>());
      return;
    default:
      // Null itself, and any kind not named above such as binary, is written as null.
      null();
      return;
  }
}

std::string PrettyWriter::take() {
  std::string done = std::move(out_);
  // A moved-from string has no specified content, so it is cleared. ok_ is reset as well, so ok()
  // must be asked before take().
  out_.clear();
  filled_.clear();
  after_key_ = false;
  ok_ = true;
  return done;
}

}  // namespace jsonx
