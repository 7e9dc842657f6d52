#include "src/core/json_scan.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "shell/ipc.h"
#include "src/core/text.h"

namespace jsonx {
namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// Whether any of the eight bytes ends a plain run inside a string: a quote, a backslash, a
// control character or the start of a multi-byte character.
inline bool stops_run(std::uint64_t x) {
  auto zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  return ((zero_byte(x ^ (kOnes * '"')) | zero_byte(x ^ (kOnes * '\\')) |
           ((x - kOnes * 0x20) & ~x & kHighs) | (x & kHighs)) != 0);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : begin_(text.data()), p_(begin_), end_(p_ + text.size()) {}

  const char* at() const { return p_; }
  void rewind(const char* to) { p_ = to; }
  bool done() const { return p_ == end_; }
  bool peek(char c) const { return p_ < end_ && *p_ == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++p_;
    return true;
  }

  void skip_bom() {
    if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
  }

  void space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // A string at the current position, decoded into `out` when it is given: checked first, so
  // that the text is copied once into room of its final size, its plain runs whole.
  bool string(std::string* out) {
    if (!take('"')) return false;
    const char* body = p_;
    if (!string_rest()) return false;
    if (!out) return true;
    const char* close = p_ - 1;
    const std::size_t had = out->size();
    out->reserve(had + static_cast<std::size_t>(close - body));
    if (out->capacity() - had >= shell::LARGE_BODY)
      shell::prefer_large_pages(out->data() + had, out->capacity() - had);
    for (const char* q = body; q < close;) {
      const void* found = std::memchr(q, '\\', static_cast<std::size_t>(close - q));
      const char* slash = found ? static_cast<const char*>(found) : close;
      out->append(q, static_cast<std::size_t>(slash - q));
      if (slash == close) break;
      p_ = slash + 1;
      escape(out);  // checked above
      q = p_;
    }
    p_ = close + 1;
    return true;
  }

  // One value of any kind, checked and passed over; containers are followed with a stack of
  // their own, so that nesting depth costs no recursion.
  bool skip_value() {
    std::vector<char> open;
    for (;;) {
      space();
      if (p_ == end_) return false;
      const char c = *p_;
      if (c == '{' || c == '[') {
        ++p_;
        space();
        if (take(c == '{' ? '}' : ']')) {
          // an empty container is a whole value
        } else {
          open.push_back(c);
          if (c == '{' && !member_key(nullptr)) return false;
          continue;
        }
      } else if (c == '"') {
        if (!string(nullptr)) return false;
      } else if (!scalar()) {
        return false;
      }
      for (;;) {
        if (open.empty()) return true;
        space();
        if (take(',')) {
          if (open.back() == '{' && !member_key(nullptr)) return false;
          break;
        }
        if (!take(open.back() == '{' ? '}' : ']')) return false;
        open.pop_back();
      }
    }
  }

  // A member's key and the colon after it, with the white space around them.
  bool member_key(std::string* key) {
    space();
    if (!string(key)) return false;
    space();
    if (!take(':')) return false;
    space();
    return true;
  }

 private:
  // The rest of a string after its opening quote, checked and passed over: plain runs eight
  // bytes at a time, characters of several bytes checked in place.
  bool string_rest() {
    for (;;) {
      while (end_ - p_ >= 8) {
        std::uint64_t x;
        std::memcpy(&x, p_, 8);
        if (stops_run(x)) break;
        p_ += 8;
      }
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        ++p_;
        if (!escape(nullptr)) return false;
      } else if (c < 0x20) {
        return false;
      } else if (c < 0x80) {
        ++p_;
      } else {
        const int len = utf8_length(reinterpret_cast<const unsigned char*>(p_),
                                    static_cast<std::size_t>(end_ - p_));
        if (len == 0) return false;
        p_ += len;
      }
    }
  }

  // The length of the well-formed UTF-8 character at s (RFC 3629: no overlong forms, no
  // surrogates, nothing past U+10FFFF), or 0.
  static int utf8_length(const unsigned char* s, std::size_t left) {
    auto cont = [&](std::size_t i) { return i < left && (s[i] & 0xC0) == 0x80; };
    const unsigned c = s[0];
    if (c < 0xC2) return 0;
    if (c < 0xE0) return cont(1) ? 2 : 0;
    if (c < 0xF0) {
      if (!cont(1) || !cont(2)) return 0;
      if ((c == 0xE0 && s[1] < 0xA0) || (c == 0xED && s[1] > 0x9F)) return 0;
      return 3;
    }
    if (c < 0xF5) {
      if (!cont(1) || !cont(2) || !cont(3)) return 0;
      if ((c == 0xF0 && s[1] < 0x90) || (c == 0xF4 && s[1] > 0x8F)) return 0;
      return 4;
    }
    return 0;
  }

  bool escape(std::string* out) {
    if (p_ == end_) return false;
    const char c = *p_++;
    char plain = 0;
    switch (c) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        char32_t cp = 0;
        if (!hex4(cp)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A high surrogate stands only as the first of a pair.
          char32_t low = 0;
          if (!take('\\') || !take('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return false;
        }
        if (out) text::append_utf8(*out, cp);
        return true;
      }
      default:
        return false;
    }
    if (out) out->push_back(plain);
    return true;
  }

  bool hex4(char32_t& cp) {
    if (end_ - p_ < 4) return false;
    for (int i = 0; i < 4; ++i) {
      const int d = hex_digit(*p_++);
      if (d < 0) return false;
      cp = cp * 16 + static_cast<char32_t>(d);
    }
    return true;
  }

  bool digits() {
    const char* start = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != start;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0)
      return false;
    p_ += word.size();
    return true;
  }

  // true, false, null or a number as the JSON grammar has them.
  bool scalar() {
    switch (*p_) {
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        break;
    }
    take('-');
    if (take('0')) {
      // no leading zeros
    } else if (p_ < end_ && *p_ >= '1' && *p_ <= '9') {
      digits();
    } else {
      return false;
    }
    if (take('.') && !digits()) return false;
    if (peek('e') || peek('E')) {
      ++p_;
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
};

std::unexpected<std::string> not_json() {
  return std::unexpected(std::string(shell::NOT_JSON_TEXT));
}

enum class Shape { Read, Other, Broken, TooMany };

// An object whose values are all texts, or an array of texts; Other leaves the position for
// the generic reader to take the value from its start.
Shape texts(Scanner& s, json& out, std::size_t& keys) {
  const bool object = s.peek('{');
  s.take(object ? '{' : '[');
  out = object ? json::object() : json::array();
  s.space();
  if (s.take(object ? '}' : ']')) return Shape::Read;
  for (;;) {
    std::string key;
    if (object && !s.member_key(&key)) return Shape::Broken;
    if (object && ++keys > shell::MAX_BODY_KEYS) return Shape::TooMany;
    if (!s.peek('"')) return Shape::Other;
    std::string value;
    if (!s.string(&value)) return Shape::Broken;
    if (object)
      out[key] = std::move(value);
    else
      out.push_back(std::move(value));
    s.space();
    if (s.take(',')) {
      s.space();
      continue;
    }
    return s.take(object ? '}' : ']') ? Shape::Read : Shape::Broken;
  }
}

}  // namespace

std::expected<json, std::string> parse_body(std::string_view text) {
  Scanner s(text);
  s.skip_bom();
  s.space();
  if (!s.peek('{')) return shell::parse_body(text);
  s.take('{');
  json out = json::object();
  // Every key counts, these members' own and those inside the members read generically.
  std::size_t keys = 0;
  s.space();
  if (!s.take('}')) {
    for (;;) {
      std::string key;
      if (!s.member_key(&key)) return not_json();
      if (++keys > shell::MAX_BODY_KEYS) return std::unexpected(shell::too_many_keys_text());
      const char* start = s.at();
      if (s.peek('"')) {
        std::string value;
        if (!s.string(&value)) return not_json();
        out[key] = std::move(value);
      } else {
        Shape shape = Shape::Other;
        json value;
        const std::size_t before = keys;
        if (s.peek('{') || s.peek('[')) shape = texts(s, value, keys);
        if (shape == Shape::Broken) return not_json();
        if (shape == Shape::TooMany) return std::unexpected(shell::too_many_keys_text());
        if (shape == Shape::Other) {
          // The generic reader counts this member's keys again from its start.
          keys = before;
          s.rewind(start);
          if (!s.skip_value()) return not_json();
          auto parsed = shell::parse_body_part(
              std::string_view(start, static_cast<std::size_t>(s.at() - start)), keys);
          if (!parsed) return std::unexpected(std::move(parsed.error()));
          value = std::move(*parsed);
        }
        out[key] = std::move(value);
      }
      s.space();
      if (s.take(',')) continue;
      if (s.take('}')) break;
      return not_json();
    }
  }
  s.space();
  if (!s.done()) return not_json();
  return out;
}

}  // namespace jsonx
