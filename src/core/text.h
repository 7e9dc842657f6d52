#pragma once
// Small text helpers shared by the back end.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace text {

bool is_valid_utf8(std::string_view s);
// True for code points with the Unicode White_Space property.
bool is_unicode_space(char32_t c);
// Trims Unicode white space at both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view s);
// Quotes a text the way a debug rendering does: "..." with \" \\ \n \r \t \0 and \u{..} escapes.
std::string debug_quote(std::string_view s);
// Standard base64 with "=" padding.
std::string base64_encode(std::string_view bytes);
// Standard base64 with canonical padding; the error texts are the ones the page knows.
std::expected<std::string, std::string> base64_decode(std::string_view text);
// The path of a file URL ("file:///a%20b" -> "/a b"); empty for anything else.
std::string file_url_path(std::string_view url);

// Milliseconds since the Unix epoch on the wall clock (0 before the epoch).
std::uint64_t now_ms();

}  // namespace text
