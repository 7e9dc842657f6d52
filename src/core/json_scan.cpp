#include "src/core/json_scan.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "src/shell/ipc.h"
#include "src/core/text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace jsonx {
namespace {

using detail::Lanes;

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte each two-character escape stands for; 0 for none ('u' is read apart).
constexpr auto kUnescape = [] {
  std::array<char, 256> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  return t;
}();

inline bool stops_byte(unsigned char c) {
  return c == '"' || c == '\\' || c < 0x20;
}

// Blocks of plain string bytes, eight at a time in a general register: the bit of each byte
// that ends a plain run (a quote, a backslash or a control character) and the high bits, which
// say whether UTF-8 must be checked.
struct Swar {
  static constexpr std::ptrdiff_t WIDTH = 8;
  static constexpr bool WINDOWS = false;
  template <bool Write>
  static std::uint64_t stops(const char* p, char* dst, std::uint64_t& high) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    if constexpr (Write) std::memcpy(dst, &x, 8);
    high |= x;
    auto zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    // Borrows run only upward from a byte that matches, so the lowest flag is exact.
    return zero_byte(x ^ (kOnes * '"')) | zero_byte(x ^ (kOnes * '\\')) |
           ((x - kOnes * 0x20) & ~x & kHighs);
  }
  static std::ptrdiff_t first(std::uint64_t mask) { return std::countr_zero(mask) / 8; }
  static bool any_high(std::uint64_t high) { return (high & kHighs) != 0; }
};

#if defined(__SSE2__)
struct Sse2 {
  static constexpr std::ptrdiff_t WIDTH = 16;
  static constexpr bool WINDOWS = true;
  template <bool Write>
  static std::uint32_t stops(const char* p, char* dst, std::uint64_t& high) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if constexpr (Write) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
    high |= static_cast<std::uint32_t>(_mm_movemask_epi8(v));
    const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
    const __m128i slash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
    return static_cast<std::uint32_t>(
        _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, slash), control)));
  }
  static std::ptrdiff_t first(std::uint32_t mask) { return std::countr_zero(mask); }
  static bool any_high(std::uint64_t high) { return high != 0; }
  // The stops of 64 bytes as one mask, and their high bits.
  static std::uint64_t window(const char* p, std::uint64_t& high) {
    std::uint64_t stops = 0, highs = 0;
    for (int k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
      const __m128i slash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
      const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
      const auto m = static_cast<std::uint32_t>(
          _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, slash), control)));
      stops |= std::uint64_t{m} << (16 * k);
      highs |= std::uint64_t{static_cast<std::uint32_t>(_mm_movemask_epi8(v))} << (16 * k);
    }
    high |= highs;
    return stops;
  }
  // n bytes (and up to 31 more, which the room and the window allow) from src to dst: the first
  // two blocks always, so that the short runs between close escapes take no branch.
  static void copy(char* dst, const char* src, std::ptrdiff_t n) {
    auto block = [&](std::ptrdiff_t k) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k)));
    };
    block(0);
    block(16);
    for (std::ptrdiff_t k = 32; k < n; k += 16) block(k);
  }
};
#else
using Sse2 = Swar;
#endif

// Room a decoding step may write past the decoded text: a window with an escape running out of
// it, and two blocks of a copy's overrun.
constexpr std::ptrdiff_t kSlack = 128;
// Bytes whose stops are found at once, and what must follow them in the body for a window.
constexpr std::ptrdiff_t kWindow = 64;
constexpr std::ptrdiff_t kWindowLead = kWindow + 32;
// The rooms a text is decoded into: on the stack, then a larger one, then the rest of the body,
// which bounds any text in it.
constexpr std::size_t kFirstRoom = 192;
constexpr std::size_t kSecondRoom = std::size_t{64} << 10;
// The longest escape: a surrogate pair, two "\\u" escapes of four digits each.
constexpr std::ptrdiff_t kLongestEscape = 12;
// How much text is passed before its UTF-8 is checked, so that the check reads it from cache.
constexpr std::ptrdiff_t kCheckEvery = std::ptrdiff_t{32} << 10;

// The length of the longest start of s[0, n) that does not end inside a character: a character
// cut by the end of a room waits for the next one.
std::size_t whole_characters(const char* s, std::size_t n) {
  std::size_t i = n, back = 0;
  while (back < 3 && i > 0 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) {
    --i;
    ++back;
  }
  if (i == 0) return n;
  const auto lead = static_cast<unsigned char>(s[i - 1]);
  const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return back + 1 < need ? i - 1 : n;
}

class Scanner {
 public:
  // `own`, when given, is the body's own buffer (text's bytes), which one long text may take.
  // `arriving`, when given, is the body `text` is still coming into: the scanner waits for the
  // bytes it has not got yet.
  Scanner(std::string_view text, Lanes lanes, char* own = nullptr,
          shell::Arriving* arriving = nullptr, const TextTap* tap = nullptr)
      : begin_(text.data()),
        p_(begin_),
        end_(p_ + (arriving ? std::min(arriving->filled.in(), text.size()) : text.size())),
        full_end_(p_ + text.size()),
        lanes_(lanes),
        own_(own),
        arriving_(arriving),
        tap_(tap && *tap ? tap : nullptr) {}

  const char* at() const { return p_; }
  bool done() { return !have(1) && p_ == full_end_; }
  // Whether the whole body is in, waiting for it when it arrives.
  bool all_in() { return have(full_end_ - p_); }
  // Whether an arriving body stopped coming before its end.
  bool cut() const { return cut_; }
  // Whether a text has taken the body's buffer, and the size it has there.
  bool claimed() const { return claimed_; }
  std::size_t claim_size() const { return claim_size_; }
  // Whether the last text read took the body's buffer (its value then is empty).
  bool take_claim() {
    const bool took = just_claimed_;
    just_claimed_ = false;
    return took;
  }
  bool peek(char c) { return have(1) && *p_ == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++p_;
    return true;
  }

  void skip_bom() {
    if (have(3) && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
  }

  void space() {
    while (have(1) && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // A string at the current position, decoded into `out` when it is given, in one pass: plain
  // runs copied a block at a time, escapes decoded on the way, UTF-8 checked behind. A long one
  // may take the body's buffer instead (take_claim says so).
  bool string(std::string* out, bool may_claim = false) {
    if (!take('"')) return false;
    checked_ = p_;
    high_ = 0;
    if (!out) {
      char* none = nullptr;
      return decode<false>(none, nullptr) == Step::Closed;
    }
    // Most texts (keys, names) fit in a small room on the stack and are stored at their size.
    char local[kFirstRoom + kSlack];
    char* dst = local;
    Step step = decode<true>(dst, local + sizeof local);
    out->append(local, static_cast<std::size_t>(dst - local));
    const std::size_t left = static_cast<std::size_t>(full_end_ - p_);
    std::size_t size = out->size();
    for (int round = 0; step == Step::Full; ++round) {
      if (round == 1 && may_claim && own_ && !claimed_) return claim(*out);
      const std::size_t room = round == 0 ? std::min(left, kSecondRoom) : left;
      // A large room is asked for in large pages before it is first written.
      out->reserve(size + room + kSlack);
      if (room >= shell::LARGE_BODY) shell::prefer_large_pages(out->data(), out->capacity());
      out->resize_and_overwrite(size + room + kSlack, [&](char* buf, std::size_t n) {
        char* to = buf + size;
        step = decode<true>(to, buf + n);
        return size = static_cast<std::size_t>(to - buf);
      });
    }
    if (step != Step::Closed) return false;
    // A text that took a room much larger than itself gives the rest back.
    if (out->capacity() - size > size / 4 + kSlack) out->shrink_to_fit();
    return true;
  }

  // The rest of a long text, decoded a room at a time and moved to the start of the body's own
  // buffer, which the reading has passed: decoding never lengthens a text, so the moved bytes
  // stay behind what is still to be read. The input is overwritten there, so the decoded text is
  // checked as UTF-8 in its place, with the same answer: plain runs are copied as they are, and
  // escapes decode to whole characters.
  bool claim(std::string& room) {
    claimed_ = true;
    check_input_ = false;
    std::size_t placed = 0, held = room.size();
    Step step = Step::Full;
    for (;;) {
      const std::size_t whole = step == Step::Closed ? held : whole_characters(room.data(), held);
      if (!text::is_valid_utf8(std::string_view(room.data(), whole))) break;
      std::memmove(own_ + placed, room.data(), whole);
      if (tap_ && whole > 0) (*tap_)(std::string_view(own_ + placed, whole));
      placed += whole;
      std::memmove(room.data(), room.data() + whole, held - whole);
      held -= whole;
      if (step == Step::Closed) {
        check_input_ = true;
        just_claimed_ = true;
        claim_size_ = placed;
        room.clear();
        room.shrink_to_fit();
        return true;
      }
      room.resize_and_overwrite(kSecondRoom + kSlack, [&](char* buf, std::size_t n) {
        char* to = buf + held;
        step = decode<true>(to, buf + n);
        return held = static_cast<std::size_t>(to - buf);
      });
      if (step == Step::Broken) break;
    }
    check_input_ = true;
    return false;
  }

  // One value of any kind, checked and passed over; containers are followed with a stack of
  // their own, so that nesting depth costs no recursion.
  bool skip_value() {
    std::vector<char> open;
    for (;;) {
      space();
      if (!have(1)) return false;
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
  // Starved: the bytes in place ran out inside the text, and more are coming.
  enum class Step { Closed, Broken, Full, Starved };

  // More of an arriving body; false when no more will come.
  bool refill() {
    if (!arriving_ || end_ == full_end_) return false;
    auto in = arriving_->filled.beyond(static_cast<std::size_t>(end_ - begin_));
    if (!in) {
      cut_ = true;
      return false;
    }
    end_ = begin_ + *in;
    return true;
  }
  // Whether n bytes from the reading position are in place, waiting for them when they arrive.
  bool have(std::ptrdiff_t n) {
    while (end_ - p_ < n)
      if (!refill()) return false;
    return true;
  }

  // run with the lanes this scanner was given, through the waits for an arriving body.
  template <bool Write>
  Step decode(char*& dst, const char* limit) {
    for (;;) {
      const Step step =
          lanes_ == Lanes::Scalar ? run<Swar, Write>(dst, limit) : run<Sse2, Write>(dst, limit);
      if (step != Step::Starved) return step;
      if (!refill()) return Step::Broken;
    }
  }

  // The rest of a string after its opening quote, up to and past its closing quote, written to
  // dst while the room before limit lasts (Full: p_ and dst are where the next room goes on).
  // The position, the output and the check's state live in locals: the bytes written through
  // dst may alias any member, which would keep them in memory on every step.
  template <class Ops, bool Write>
  Step run(char*& dst_out, const char* limit) {
    const char* p = p_;
    const char* const end = end_;
    // Where the bytes in place end before the body does, an escape cut there waits for the rest.
    const bool whole = end == full_end_;
    char* dst = dst_out;
    const bool check = check_input_;
    const char* checked = checked_;
    std::uint64_t high = high_;
    auto leave = [&](Step step) {
      p_ = p;
      dst_out = dst;
      checked_ = checked;
      high_ = high;
      return step;
    };
    // The plain bytes since the last check are well-formed UTF-8 (RFC 3629: no overlong forms,
    // no surrogates, nothing past U+10FFFF). p rests on an ASCII byte, and escapes are ASCII, so
    // a character is never cut.
    auto check_utf8 = [&] {
      const bool ok =
          !check || !Ops::any_high(high) ||
          text::is_valid_utf8(std::string_view(checked, static_cast<std::size_t>(p - checked)));
      checked = p;
      high = 0;
      return ok;
    };
    for (;;) {
      // Windows of bytes with every stop known at once: plain runs are copied and escapes decoded
      // inside the window without going back to memory, until a quote or a control character.
      if constexpr (Ops::WINDOWS) {
        while (end - p >= kWindowLead) {
          if constexpr (Write)
            if (limit - dst < kSlack) return leave(Step::Full);
          std::uint64_t stops = Ops::window(p, high);
          std::ptrdiff_t from = 0;  // the first byte of the window not yet taken
          bool ended = false;       // at a quote or a control character
          while (stops) {
            const std::ptrdiff_t at = std::countr_zero(stops);
            if constexpr (Write) {
              Ops::copy(dst, p + from, at - from);
              dst += at - from;
            }
            if (p[at] != '\\') {
              p += at;
              ended = true;
              break;
            }
            if (check && p + at - checked >= kCheckEvery) {
              const bool ok =
                  !Ops::any_high(high) || text::is_valid_utf8(std::string_view(
                                              checked, static_cast<std::size_t>(p + at - checked)));
              if (!ok) return leave(Step::Broken);
              // What is left of this window is counted again, whether high or not.
              checked = p + at;
              high = ~std::uint64_t{0};
            }
            const char kind = p[at + 1];
            if (kind != 'u') {
              const char plain = kUnescape[static_cast<unsigned char>(kind)];
              if (!plain) return leave(Step::Broken);
              if constexpr (Write) *dst++ = plain;
              from = at + 2;
            } else {
              const char* q = p + at + 2;
              char32_t cp = 0;
              if (!unicode_escape(q, end, cp)) return leave(Step::Broken);
              if constexpr (Write) dst = put_utf8(dst, cp);
              from = q - p;
            }
            if (from >= kWindow) break;
            stops &= ~std::uint64_t{0} << from;
          }
          if (ended) break;
          if (from < kWindow) {
            if constexpr (Write) {
              Ops::copy(dst, p + from, kWindow - from);
              dst += kWindow - from;
            }
            p += kWindow;
          } else {
            p += from;
          }
        }
      }
      // Plain bytes up to the next quote, backslash or control character, or the end.
      for (;;) {
        if constexpr (Write)
          if (limit - dst < kSlack) return leave(Step::Full);
        if (end - p < Ops::WIDTH) {
          for (; p < end; ++p) {
            const auto c = static_cast<unsigned char>(*p);
            if (stops_byte(c)) break;
            if (c >= 0x80) high = ~std::uint64_t{0};
            if constexpr (Write) *dst++ = static_cast<char>(c);
          }
          break;
        }
        if (const auto mask = Ops::template stops<Write>(p, dst, high)) {
          const std::ptrdiff_t n = Ops::first(mask);
          p += n;
          if constexpr (Write) dst += n;
          break;
        }
        p += Ops::WIDTH;
        if constexpr (Write) dst += Ops::WIDTH;
      }
      if (p == end) return leave(whole ? Step::Broken : Step::Starved);
      if (*p == '"') {
        if (!check_utf8()) return leave(Step::Broken);
        ++p;
        return leave(Step::Closed);
      }
      if (*p != '\\') return leave(Step::Broken);  // a control character
      if (p - checked >= kCheckEvery && !check_utf8()) return leave(Step::Broken);
      if (!whole && end - p < kLongestEscape) return leave(Step::Starved);
      if (end - p < 2) return leave(Step::Broken);
      const char kind = p[1];
      p += 2;
      if (kind != 'u') {
        const char plain = kUnescape[static_cast<unsigned char>(kind)];
        if (!plain) return leave(Step::Broken);
        if constexpr (Write) *dst++ = plain;
        continue;
      }
      char32_t cp = 0;
      if (!unicode_escape(p, end, cp)) return leave(Step::Broken);
      if constexpr (Write) dst = put_utf8(dst, cp);
    }
  }

  // The four hexadecimal digits after "\\u" at p, and the low half after them when they are a
  // high surrogate: the code point, with p past what was read.
  static bool unicode_escape(const char*& p, const char* end, char32_t& cp) {
    if (!hex4(p, end, cp)) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate stands only as the first of a pair.
      char32_t low = 0;
      if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return false;
      p += 2;
      if (!hex4(p, end, low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return false;
    }
    return true;
  }

  static char* put_utf8(char* dst, char32_t c) {
    if (c < 0x80) {
      *dst++ = static_cast<char>(c);
    } else if (c < 0x800) {
      *dst++ = static_cast<char>(0xC0 | (c >> 6));
      *dst++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      *dst++ = static_cast<char>(0xE0 | (c >> 12));
      *dst++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *dst++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      *dst++ = static_cast<char>(0xF0 | (c >> 18));
      *dst++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *dst++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *dst++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return dst;
  }

  static bool hex4(const char*& p, const char* end, char32_t& cp) {
    if (end - p < 4) return false;
    for (int i = 0; i < 4; ++i) {
      const int d = hex_digit(*p++);
      if (d < 0) return false;
      cp = cp * 16 + static_cast<char32_t>(d);
    }
    return true;
  }

  bool digits() {
    const char* start = p_;
    while (have(1) && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != start;
  }

  bool literal(std::string_view word) {
    if (!have(static_cast<std::ptrdiff_t>(word.size())) ||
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
    } else if (have(1) && *p_ >= '1' && *p_ <= '9') {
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
  const char* end_;       // the bytes in place
  const char* full_end_;  // the body's
  Lanes lanes_;
  const char* checked_ = nullptr;  // where the text's bytes not yet checked as UTF-8 begin
  std::uint64_t high_ = 0;         // any high bit among them
  bool check_input_ = true;        // false while a claimed text is checked where it is decoded
  char* own_ = nullptr;
  bool claimed_ = false;
  bool just_claimed_ = false;
  std::size_t claim_size_ = 0;
  shell::Arriving* arriving_;
  bool cut_ = false;
  const TextTap* tap_;
};

std::unexpected<std::string> not_json() {
  return std::unexpected(std::string(shell::NOT_JSON_TEXT));
}

// Where the text that took the body's buffer sits in the answer: a member of the body, or a
// member or an item of one of its members.
struct ClaimAt {
  bool live = false;
  std::string top;
  bool nested = false;
  bool in_array = false;
  std::string inner;
  std::size_t index = 0;
};

// A value read by the generic reader, with the keys counted on.
std::expected<json, std::string> generic_value(Scanner& s, std::size_t& keys) {
  const char* start = s.at();
  if (!s.skip_value()) return not_json();
  return shell::parse_body_part(std::string_view(start, static_cast<std::size_t>(s.at() - start)),
                                keys);
}

// An object or an array whose texts are read here and any other values by the generic reader.
std::expected<void, std::string> texts(Scanner& s, json& out, std::size_t& keys, ClaimAt& claim) {
  const bool object = s.peek('{');
  s.take(object ? '{' : '[');
  out = object ? json::object() : json::array();
  s.space();
  if (s.take(object ? '}' : ']')) return {};
  bool mine = false;  // the claim was made in this one
  for (;;) {
    std::string key;
    if (object && !s.member_key(&key)) return not_json();
    if (object && ++keys > shell::MAX_BODY_KEYS)
      return std::unexpected(shell::too_many_keys_text());
    json value;
    bool took = false;
    if (s.peek('"')) {
      std::string text;
      if (!s.string(&text, true)) return not_json();
      took = s.take_claim();
      value = std::move(text);
    } else {
      auto read = generic_value(s, keys);
      if (!read) return std::unexpected(std::move(read.error()));
      value = std::move(*read);
    }
    if (took) {
      claim = ClaimAt{true, {}, true, !object, key, out.size()};
      mine = true;
    } else if (object && mine && claim.live && claim.inner == key) {
      claim.live = false;  // a repeated key: the last one stands
    }
    if (object)
      out[key] = std::move(value);
    else
      out.push_back(std::move(value));
    s.space();
    if (s.take(',')) {
      s.space();
      continue;
    }
    if (s.take(object ? '}' : ']')) return {};
    return not_json();
  }
}

std::expected<json, std::string> read_members(Scanner& s, std::string_view text, ClaimAt& claim,
                                              std::size_t& claim_size) {
  s.skip_bom();
  s.space();
  if (!s.peek('{')) return s.all_in() ? shell::parse_body(text) : not_json();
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
      const bool before = s.claimed();
      json value;
      if (s.peek('"')) {
        std::string text;
        if (!s.string(&text, true)) return not_json();
        if (s.take_claim()) claim = ClaimAt{true, {}, false, false, {}, 0};
        value = std::move(text);
      } else if (s.peek('{') || s.peek('[')) {
        if (auto read = texts(s, value, keys, claim); !read)
          return std::unexpected(std::move(read.error()));
      } else {
        auto read = generic_value(s, keys);
        if (!read) return std::unexpected(std::move(read.error()));
        value = std::move(*read);
      }
      if (!before && s.claimed()) {
        claim.top = key;
      } else if (claim.live && claim.top == key) {
        claim.live = false;  // a repeated key: the last one stands
      }
      out[key] = std::move(value);
      s.space();
      if (s.take(',')) continue;
      if (s.take('}')) break;
      return not_json();
    }
  }
  s.space();
  if (!s.done()) return not_json();
  claim_size = s.claim_size();
  return out;
}

std::expected<json, std::string> read_body(std::string_view text, Lanes lanes, char* own,
                                           ClaimAt& claim, std::size_t& claim_size,
                                           shell::Arriving* arriving = nullptr,
                                           const TextTap* tap = nullptr) {
  Scanner s(text, lanes, own, arriving, tap);
  auto out = read_members(s, text, claim, claim_size);
  if (!out && s.cut()) return std::unexpected(std::string(shell::Arriving::CUT_TEXT));
  return out;
}

// The body in `buffer`, which a long text may take (see parse_body_text); `arriving`, when
// given, is what fills it.
std::expected<json, std::string> read_own(std::string& buffer, Lanes lanes,
                                          shell::Arriving* arriving, const TextTap* tap = nullptr) {
  ClaimAt claim;
  std::size_t size = 0;
  auto out = read_body(buffer, lanes, buffer.data(), claim, size, arriving, tap);
  // Only a body read to its end gets here, so nothing is written into the buffer any more.
  if (out && claim.live) {
    buffer.resize(size);
    json* at = &(*out)[claim.top];
    if (claim.nested) at = claim.in_array ? &(*at)[claim.index] : &(*at)[claim.inner];
    *at = std::move(buffer);
  }
  return out;
}

}  // namespace

namespace detail {

Lanes widest_lanes() {
#if defined(__SSE2__)
  return Lanes::Wide;
#else
  return Lanes::Scalar;
#endif
}

std::expected<json, std::string> parse_body(std::string_view text, Lanes lanes) {
  ClaimAt none;
  std::size_t size = 0;
  return read_body(text, lanes, nullptr, none, size);
}

std::expected<json, std::string> parse_body_text(shell::JsonText& body, Lanes lanes,
                                                const TextTap& tap) {
  if (body.arriving) return read_own(body.arriving->text, lanes, body.arriving.get(), &tap);
  return read_own(body.text, lanes, nullptr, &tap);
}

}  // namespace detail

std::expected<json, std::string> parse_body(std::string_view text) {
  return detail::parse_body(text, detail::widest_lanes());
}

std::expected<json, std::string> parse_body_text(shell::JsonText& body, const TextTap& tap) {
  return detail::parse_body_text(body, detail::widest_lanes(), tap);
}

}  // namespace jsonx
