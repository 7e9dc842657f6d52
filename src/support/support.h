#pragma once
// The user's conversation with the maker's support: the rules every support request shares
// (texts, the account key, the retry key, image attachments, reactions, refusal codes), the new
// ticket and the reply, the inbox, and the actions on one message or ticket.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/args.h"
#include "src/core/json_strict.h"
#include "src/net/http.h"
#include "src/shell/json.h"

namespace support {

using json = jsonx::json;

inline constexpr std::size_t MAX_TEXT = 4000;  // code points, after trimming
inline constexpr std::size_t MAX_ATTACHMENTS = 10;
inline constexpr std::uint64_t MAX_ONE_ATTACHMENT = 8u << 20;
inline constexpr std::uint64_t MAX_ALL_ATTACHMENTS = 20u << 20;
inline constexpr std::size_t MAX_RETRY_KEY = 64;

// One image as the page sends it: the media type and the bytes in standard base64, forwarded as
// they are.
struct Attach {
  std::string mime;
  std::string data;
};

// The trimmed text, or "support:empty" / "support:too_long".
std::expected<std::string, std::string> check_text(std::string_view text);
// The stored account key as stored, or "support:no_key" when it is blank.
std::expected<std::string, std::string> key_or_err();
// The decoded size a base64 text stands for, counted without decoding it.
std::uint64_t estimated_size(std::string_view base64);
std::expected<void, std::string> check_attachments(const std::vector<Attach>& attachments);
// The trimmed retry key when it may go out as the Idempotency-Key; none otherwise.
std::optional<std::string> usable_retry_key(const std::optional<std::string>& key);
void with_retry_key(llm::Request& request, const std::optional<std::string>& key);
// The allowed reaction in its listed form, or none.
std::optional<std::string> canon_emoji(std::string_view text);
std::expected<json, std::string> react_body(const std::string& key, std::int64_t message_id,
                                            const std::optional<std::string>& emoji);
std::string status_err(long status);
std::string refusal_of(long status, const std::optional<std::string>& message);
// Reads the refused answer's "error" message from its body.
std::string read_refusal(const llm::Response& answer);
// A signed 64-bit JSON integer, the way the server's ids are read; none for anything else.
inline std::optional<std::int64_t> int64_of(const json& v) {
  return jsonx::as_i64(v);
}

// ---- The inbox --------------------------------------------------------------------------------

struct Reactions {
  std::optional<std::string> user;
  std::optional<std::string> support;
};

struct InboxFile {
  std::string id;
  std::string name;
  std::uint64_t size = 0;
  std::string mime;
  bool inline_safe = false;
};

struct InboxItem {
  std::int64_t ticket_id = 0;
  std::string author;
  std::string text;
  std::string at;
  std::string status;
  std::optional<std::int64_t> id;
  bool deleted = false;
  Reactions reactions;
  std::vector<InboxFile> attachments;
};

// Never fails: odd elements are left out, an answer of another shape gives an empty list.
std::vector<InboxItem> parse_inbox(const json& answer);
json to_json(const InboxItem& item);

// ---- Page commands ------------------------------------------------------------------------------

std::expected<json, std::string> support_send(std::string kind, std::string text,
                                              std::optional<std::string> email,
                                              std::optional<std::vector<Attach>> attachments,
                                              std::optional<json> diag,
                                              std::optional<std::string> retry_key);
std::expected<json, std::string> support_reply(std::int64_t ticket_id, std::string text,
                                               std::optional<std::vector<Attach>> attachments,
                                               std::optional<json> diag,
                                               std::optional<std::string> retry_key);
std::expected<json, std::string> support_inbox();
std::expected<bool, std::string> account_email_delete();
std::expected<bool, std::string> support_delete(std::int64_t message_id);
std::expected<bool, std::string> support_react(std::int64_t message_id,
                                               std::optional<std::string> emoji);
std::expected<bool, std::string> support_close(std::int64_t ticket_id);

}  // namespace support

namespace args {

// An object {mime, data} of two texts (other members ignored) or an array of exactly two texts,
// the type first.
template <>
struct Reader<support::Attach> {
  static constexpr std::string_view expected = "an attachment";
  static std::optional<support::Attach> read(const json& v, std::string& cause);
};

}  // namespace args
