/*
 * Decodes, converts and trims UTF-8 text, changes case, and encodes and decodes base64 and percent
 * escapes. Two decoders share the work: the conversions use decode_utf8_at, which steps over a
 * whole ill-formed piece, while trimming and debug quoting use the private decode, which steps
 * over one bad byte at a time. Case mapping, composition and the word test answer ASCII by
 * themselves and reach the character database through one atomic function pointer, the only
 * changing state here. The source should be set before non-ASCII text is mapped, since until then
 * such text comes back with its non-ASCII characters unchanged.
 */
#include "src/core/text.h"

#include <chrono>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <string>

#include <simdjson.h>

namespace text {
namespace {

// Decodes one code point; advances i. Answers U+FFFD for bytes that do not form one.
char32_t decode(std::string_view s, std::size_t& i, bool& ok) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  ok = true;
  if (c < 0x80) {
    ++i;
    return c;
  }
  // The high bits of the first byte give the length: 110 means 2, 1110 means 3, 11110 means 4. A
  // continuation byte or 0xF8 and above gives 0 and is refused below.
  int len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  // The length is checked against the end here, so the loop below can read its bytes without a
  // check of its own.
  if (len == 0 || i + len > s.size()) {
    ok = false;
    ++i;
    return 0xFFFD;
  }
  // The shift leaves just the payload bits of the lead byte: 0x1F for length 2, 0x0F for 3 and
  // 0x07 for 4.
  char32_t cp = c & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    unsigned char cc = b(i + k);
    if ((cc & 0xC0) != 0x80) {
      ok = false;
      // A failure moves on by one byte however many were read, so the bytes after it are judged
      // afresh and debug_quote can show each bad byte separately.
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  // The smallest code point that needs each length, indexed by length. C0 80 decodes to 0, which
  // is below 0x80, so this overlong form is refused.
  static const char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ok = false;
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

}  // namespace

// Needs i < s.size(), as the first byte is read unchecked. The length answered is at least 1,
// ill-formed or not, so a loop that adds it to i always ends.
Utf8Step decode_utf8_at(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return {c, 1, true};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the first continuation byte
  char32_t cp;
  // C0 and C1 could begin only overlong forms, and F5 and above only values past U+10FFFF. The
  // narrowed ranges do the rest: E0 and F0 exclude overlong forms, ED excludes surrogates, and F4
  // excludes what lies past U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF)
    need = 1, cp = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF)
    need = 2, cp = c & 0x0F, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
  else if (c >= 0xF0 && c <= 0xF4)
    need = 3, cp = c & 0x07, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
  else
    return {0xFFFD, 1, false};
  std::size_t k = 0;
  // Stops at the first byte that cannot continue the character and leaves it unread, so that it
  // can begin the next step.
  for (; k < need; ++k) {
    std::size_t j = i + 1 + k;
    if (j >= s.size()) break;
    unsigned char d = b(j);
    if (k == 0 ? (d < lo || d > hi) : (d & 0xC0) != 0x80) break;
    cp = (cp << 6) | (d & 0x3F);
  }
  if (k == need) return {cp, need + 1, true};
  // The lead byte and the k bytes that fitted form one piece. For E2 82 41, k is 1, the length is
  // 2, and the next step begins at 41.
  return {0xFFFD, k + 1, false};
}

// The length follows from the value, six bits to each continuation byte. U+20AC takes the
// three-byte branch: 2, 0x02 and 0x2C become E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::u32string code_points(std::string_view s) {
  std::u32string out;
  // Each step uses at least one byte, so there are never more code points than bytes and the text
  // does not grow again.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Utf8Step step = decode_utf8_at(s, i);
    out.push_back(step.c);
    i += step.len;
  }
  return out;
}

std::string from_code_points(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t c : cps) append_utf8(out, c);
  return out;
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Utf8Step step = decode_utf8_at(s, i);
    if (step.ok) out.append(s.substr(i, step.len));
    else out += "\xEF\xBF\xBD";
    i += step.len;
  }
  return out;
}

namespace {

// Stored with release and loaded with acquire, so a thread that sees the function also sees what
// was written before it was set.
std::atomic<const UnicodeDatabase* (*)()> g_database_source{nullptr};

// Asks the source on each call and keeps no answer, so a source that answers nullptr now may
// answer a database later.
const UnicodeDatabase* database() {
  auto source = g_database_source.load(std::memory_order_acquire);
  return source ? source() : nullptr;
}

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Bytes of multi-byte characters lie outside both letter ranges, so UTF-8 passes through whole and
// the length never changes.
std::string map_ascii(std::string_view s, bool lower) {
  std::string out(s);
  for (char& c : out) {
    if (lower && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (!lower && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

}  // namespace

void set_unicode_database(const UnicodeDatabase* (*source)()) {
  g_database_source.store(source, std::memory_order_release);
}

// One non-ASCII byte sends the whole text to the database, ASCII letters included. With no
// database the ASCII mapping below still applies.
std::string to_lower(std::string_view s) {
  if (!is_ascii(s))
    if (const UnicodeDatabase* db = database()) return db->to_lower(s);
  return map_ascii(s, true);
}

std::string ascii_lower(std::string_view s) {
  return map_ascii(s, true);
}

std::string to_upper(std::string_view s) {
  if (!is_ascii(s))
    if (const UnicodeDatabase* db = database()) return db->to_upper(s);
  return map_ascii(s, false);
}

// ASCII text is already composed, so a plain copy is the right answer for it.
std::string nfc(std::string_view s) {
  if (!is_ascii(s))
    if (const UnicodeDatabase* db = database()) return db->nfc(s);
  return std::string(s);
}

// Without a database each character outside ASCII counts as no word character.
bool is_word_char(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  const UnicodeDatabase* db = database();
  return db && db->is_word_char(c);
}

bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

bool is_valid_utf8(std::string_view s) {
  // The vector check of the CPU at hand; its rules are RFC 3629's, as the decoder's above.
  return simdjson::validate_utf8(s.data(), s.size());
}

bool is_visible_ascii(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7e))) return false;
  }
  return true;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool same_ascii_nocase(std::string_view a, std::string_view b) {
  // Equal sizes are what lets the loop index b with a's positions.
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string_view trim_unicode(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t j = start;
    bool ok;
    char32_t c = decode(s, j, ok);
    // An ill-formed byte ends the trimming just as a visible character does, so it is kept in the
    // result.
    if (!ok || !is_unicode_space(c)) break;
    start = j;
  }
  // From the end backwards: a lead byte is never part of an ill-formed piece before it, so the
  // characters found there are the ones a forward reading finds.
  return trim_unicode_end(s.substr(start));
}

std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  auto next = values.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // Once the values are used up this test fails, and the braces are copied as ordinary
    // characters. Values go straight to the output, so braces inside them are not scanned.
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' &&
        next != values.end()) {
      out.append(*next++);
      ++i;
    } else {
      out.push_back(pattern[i]);
    }
  }
  return out;
}

std::string_view trim_unicode_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // The last character begins at most three continuation bytes back.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    std::size_t next = start;
    bool ok;
    // The text is cut at end, so a lead byte cannot claim bytes that were already trimmed away.
    const char32_t c = decode(s.substr(0, end), next, ok);
    // The character must end exactly at end. For the bytes 20 80, the step back over 80 finds the
    // space, but it ends at 1 and not 2, so nothing is trimmed.
    if (!ok || next != end || !is_unicode_space(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    // Continuation bytes are passed before n is tested, so the last character is kept whole. For
    // "aé b" and n = 2, the loop breaks at the space and answers three bytes.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (n == 0) break;
    --n;
  }
  return s.substr(0, i);
}

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    // decode moves i, so the start is kept to reach the raw bytes again, for the escape of a bad
    // byte or the copy of a good character.
    std::size_t at = i;
    bool ok;
    char32_t c = decode(s, i, ok);
    if (!ok) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[at]));
      out += buf;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out.append(s.substr(at, i - at));
        }
    }
  }
  out += '"';
  return out;
}

std::string base64_encode(std::string_view in) {
  const std::size_t length = base64_length(in.size());
  std::string out;
  // The operation may be handed more room than asked for (the library's growth): the length is
  // the one asked for.
  out.resize_and_overwrite(length, [in, length](char* o, std::size_t) {
    base64_encode_to(in, o);
    return length;
  });
  return out;
}

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of every 12 bits: half the lookups of one character at a time.
struct Base64Pairs {
  // One entry for each 12-bit value, filled during compilation, so encoding needs no set-up at run
  // time.
  char pair[4096][2];
  constexpr Base64Pairs() : pair() {
    for (int v = 0; v < 4096; ++v) {
      pair[v][0] = kBase64Alphabet[v >> 6];
      pair[v][1] = kBase64Alphabet[v & 63];
    }
  }
};
constexpr Base64Pairs kBase64Pairs;

}  // namespace

// Writes exactly base64_length(in.size()) characters and no terminating zero; the caller provides
// the room.
void base64_encode_to(std::string_view in, char* o) {
  // Written through a pointer into text sized once: sounds and pictures of many megabytes pass
  // here, and appending a character at a time costs several times the encoding itself.
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t whole = in.size() / 3 * 3;
  for (std::size_t i = 0; i < whole; i += 3, o += 4) {
    // Three bytes make 24 bits, looked up as two halves. "Man" is 0x4D616E: 0x4D6 gives "TW" and
    // 0x16E gives "Fu".
    const unsigned v = (unsigned{p[i]} << 16) | (unsigned{p[i + 1]} << 8) | p[i + 2];
    std::memcpy(o, kBase64Pairs.pair[v >> 12], 2);
    std::memcpy(o + 2, kBase64Pairs.pair[v & 0xFFF], 2);
  }
  if (const std::size_t rest = in.size() - whole; rest > 0) {
    // The absent bytes count as zero bits, and "=" stands for the characters they would have
    // filled. "M" becomes "TQ==".
    unsigned v = unsigned{p[whole]} << 16;
    if (rest == 2) v |= unsigned{p[whole + 1]} << 8;
    o[0] = kBase64Alphabet[v >> 18];
    o[1] = kBase64Alphabet[(v >> 12) & 63];
    o[2] = rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
}

// Standard base64 with canonical padding; the error texts are the ones the page knows.
std::expected<std::string, std::string> base64_decode(std::string_view in) {
  // "=" also gives -1, so padding in a quad before the last is reported as an invalid symbol.
  auto value = [](unsigned char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // The byte is named by its decimal number: "TWFu" with a line feed after it gives symbol 10,
  // offset 4.
  auto invalid = [](std::size_t at, unsigned char c) {
    return std::unexpected("Invalid symbol " + std::to_string(c) + ", offset " +
                           std::to_string(at) + ".");
  };
  const std::size_t n = in.size();
  const std::size_t rem = n % 4;
  // A stray last byte (a line end, say) is named before anything else.
  if (rem == 1) {
    const auto last = static_cast<unsigned char>(in[n - 1]);
    if (last != '=' && value(last) < 0) return invalid(n - 1, last);
  }
  // Every quad but the last, which may hold padding.
  std::size_t body = n - rem;
  // With a length divisible by 4 the last quad is held back for the padding rules; otherwise the 1
  // to 3 left-over characters are the tail. Lengths 8 and 7 both give a body of 4.
  body = rem == 0 ? (body >= 4 ? body - 4 : 0) : body;
  std::string out;
  out.reserve(n / 4 * 3 + 3);
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t acc = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const auto c = static_cast<unsigned char>(in[i + k]);
      const int v = value(c);
      if (v < 0) return invalid(i + k, c);
      acc = (acc << 6) | static_cast<std::uint32_t>(v);
    }
    // The cast keeps the low eight bits, so no mask is needed.
    out += static_cast<char>(acc >> 16);
    out += static_cast<char>(acc >> 8);
    out += static_cast<char>(acc);
  }
  int morsels[4] = {0, 0, 0, 0};
  std::size_t count = 0, pads = 0, first_pad = 0;
  unsigned char last_symbol = 0;
  // The tail has at most four characters, so count stays within morsels.
  for (std::size_t k = 0; body + k < n; ++k) {
    const auto c = static_cast<unsigned char>(in[body + k]);
    if (c == '=') {
      // One symbol carries 6 bits, less than a byte, so padding can begin no earlier than the
      // third place.
      if (k < 2) return invalid(body + k, c);
      if (pads == 0) first_pad = k;
      ++pads;
      continue;
    }
    // A symbol after padding is blamed on the first "=": "TQ=A" names offset 2.
    if (pads > 0) return invalid(body + first_pad, '=');
    const int v = value(c);
    if (v < 0) return invalid(body + k, c);
    last_symbol = c;
    morsels[count++] = v;
  }
  // Only a lone left-over symbol gets here, such as "TWFuT", which reports length 5.
  if (n > 0 && count < 2)
    return std::unexpected("Invalid input length: " + std::to_string(body + count));
  // Padding is required: "TQ" has two symbols and no "=", so it is refused. Empty input passes and
  // decodes to empty text.
  if ((pads + count) % 4 != 0) return std::unexpected(std::string("Invalid padding"));
  const std::size_t bytes = count * 6 / 8;
  // The symbols are packed from the top bit down, so the decoded bytes are the highest ones: 2, 3
  // or 4 symbols give 1, 2 or 3 bytes.
  std::uint32_t acc = (std::uint32_t(morsels[0]) << 26) | (std::uint32_t(morsels[1]) << 20) |
                      (std::uint32_t(morsels[2]) << 14) | (std::uint32_t(morsels[3]) << 8);
  // Covers the bits below the decoded bytes, which must be zero so that each value has one
  // spelling. "TR==" leaves a set bit beyond its single byte and is refused with symbol 82, offset
  // 1.
  const std::uint32_t mask = bytes >= 4 ? 0 : ~0u >> (bytes * 8);
  if (count > 0 && (acc & mask) != 0)
    return std::unexpected("Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
                           std::to_string(body + count - 1) + ".");
  for (std::size_t k = 0; k < bytes; ++k) {
    out += static_cast<char>(acc >> 24);
    acc <<= 8;
  }
  return out;
}

std::string percent_decode(std::string_view s) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Decoded output is not read again, so "%2541" becomes "%41" and not "A".
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string file_url_path(std::string_view url) {
  constexpr std::string_view kScheme = "file://";
  if (url.size() < kScheme.size()) return {};
  // The scheme matches in either case, while the host below must be empty or "localhost" in small
  // letters.
  for (std::size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return {};
  std::string_view rest = url.substr(kScheme.size());
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return {};
  std::string_view host = rest.substr(0, slash);
  if (!host.empty() && host != "localhost") return {};
  std::string_view path = rest.substr(slash);
  // The query and fragment are cut before decoding, so an escaped "%3F" or "%23" stays part of the
  // path.
  if (std::size_t cut = path.find_first_of("?#"); cut != std::string_view::npos)
    path = path.substr(0, cut);
  return percent_decode(path);
}

std::uint64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace text
