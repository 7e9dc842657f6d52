#pragma once
// A fast reader for call bodies that carry long texts, such as a whole document sent as one JSON
// string: the generic reader lexes such a body a byte at a time.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "src/shell/ipc.h"
#include "src/shell/json.h"

namespace jsonx {

// The value the generic reader (nlohmann's parse, which also passes a leading byte-order mark
// and keeps the last of repeated keys) gives for `text`, or the refusal of shell::parse_body:
// not JSON, or more than shell::MAX_BODY_KEYS keys in all. The texts among an object's members,
// and among the members and items of its objects and arrays, are decoded in one strict pass with
// plain runs copied whole; any other value is handed to the generic reader, keys counted on.
std::expected<json, std::string> parse_body(std::string_view text);
// Takes each decoded piece of the long text that takes the body's buffer, in order from its first
// byte, while the reading goes on: the pieces lie one after another at the start of that buffer
// and stay there. A text abandoned later (a repeated key, a broken body) has had pieces too.
using TextTap = std::function<void(std::string_view piece)>;
// The same answers, from a body a payload gives up: the first long text is decoded into the
// body's own buffer behind the reading position and handed over as that buffer, so a whole
// document takes no second buffer of its size (nor the fresh pages one would fault in); `tap`
// is handed its pieces. A body still arriving is read as it comes: the bytes not yet in are
// waited for as the reading reaches them, and a body that stops coming is refused with
// shell::Arriving::CUT_TEXT.
std::expected<json, std::string> parse_body_text(shell::JsonText& body, const TextTap& tap = {});

namespace detail {
// How plain runs inside strings are scanned: eight bytes in a general register, or the widest
// vector the build has. parse_body takes the widest; the tests hold every way to the same answers.
enum class Lanes { Scalar, Wide };
Lanes widest_lanes();
std::expected<json, std::string> parse_body(std::string_view text, Lanes lanes);
std::expected<json, std::string> parse_body_text(shell::JsonText& body, Lanes lanes,
                                                const TextTap& tap = {});
}  // namespace detail

}  // namespace jsonx
