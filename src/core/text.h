#pragma once
// Small text helpers shared by the back end.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

namespace text {

// One step of UTF-8 decoding at s[i]: the code point and its length. Bytes that form none read
// as U+FFFD over the maximal ill-formed piece, the way Unicode recommends (ok is then false).
struct Utf8Step {
  char32_t c;
  std::size_t len;
  bool ok;
};
Utf8Step decode_utf8_at(std::string_view s, std::size_t i);
void append_utf8(std::string& out, char32_t c);
// Code points of UTF-8 text, and back; ill-formed pieces become U+FFFD.
std::u32string code_points(std::string_view s);
std::string from_code_points(std::u32string_view cps);
// The text with each ill-formed piece replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);
// Full Unicode case mappings of the root locale (the user's language never changes the result).
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
// Only the ASCII capitals made small, whatever else the text holds (matching words of programs).
std::string ascii_lower(std::string_view s);
// Canonical composition (NFC).
std::string nfc(std::string_view s);
// True for letters and numbers (the Alphabetic property or a Number category).
bool is_word_char(char32_t c);
// True for the control characters (general category Cc).
bool is_control(char32_t c);

// What needs the full character database (ICU), which is large: the mappings above take ASCII
// text by themselves and ask the source only for the rest, so a program that never meets other
// text never loads it. The program sets the source once at start; without one (or when it answers
// nullptr) only ASCII is mapped and other text is left as it is.
struct UnicodeDatabase {
  std::string (*to_lower)(std::string_view);
  std::string (*to_upper)(std::string_view);
  std::string (*nfc)(std::string_view);
  bool (*is_word_char)(char32_t);
};
void set_unicode_database(const UnicodeDatabase* (*source)());

bool is_valid_utf8(std::string_view s);
// Whether a header value holds only what a header may show: tab and the bytes 0x20 to 0x7E.
bool is_visible_ascii(std::string_view s);
// True for code points with the Unicode White_Space property.
bool is_unicode_space(char32_t c);
// Trims Unicode white space at both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view s);
// Trims it at the end only.
std::string_view trim_unicode_end(std::string_view s);
// A message template with each "{}" replaced by the next value, in order; a value is not read
// again for "{}", and a "{}" left over once the values are used up stays as it is.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values);
// The characters of valid UTF-8 text (Unicode scalar values): the bytes that begin one.
std::size_t char_count(std::string_view s);
// Its first n characters (all of it when it has fewer).
std::string_view first_chars(std::string_view s, std::size_t n);
// Equal when ASCII letters are compared without regard to case (hexadecimal digests).
bool same_ascii_nocase(std::string_view a, std::string_view b);
// Quotes a text the way a debug rendering does: "..." with \" \\ \n \r \t \0 and \u{..} escapes.
std::string debug_quote(std::string_view s);
// Standard base64 with "=" padding.
std::string base64_encode(std::string_view bytes);
// The same written to `out`, which holds base64_length(bytes.size()) characters.
void base64_encode_to(std::string_view bytes, char* out);
constexpr std::size_t base64_length(std::size_t n) {
  return (n + 2) / 3 * 4;
}
// Standard base64 with canonical padding; the error texts are the ones the page knows.
std::expected<std::string, std::string> base64_decode(std::string_view text);
// "%XX" escapes decoded to their bytes; a "%" without two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view s);
// The path of a file URL ("file:///a%20b" -> "/a b"); empty for anything else.
std::string file_url_path(std::string_view url);

// Milliseconds since the Unix epoch on the wall clock (0 before the epoch).
std::uint64_t now_ms();

}  // namespace text
