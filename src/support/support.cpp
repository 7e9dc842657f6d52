/*
 * Turns page commands about support into JSON POSTs to the maker's server and turns the answers,
 * refusals included, into JSON or short error codes. A command first checks any input it has rules
 * for, then reads the account key, and only then goes to the network. Tickets and replies go
 * through send_with_diag, the smaller yes/no requests through action, and the inbox calls post
 * itself. Nothing is kept between calls: state lives in the arguments and in the request being
 * built. The end of the code reads an attachment out of the page's arguments.
 */
#include "src/support/support.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <utility>

#include "src/core/json_strict.h"
#include "src/core/text.h"
#include "src/diag/keystore.h"
#include "src/net/server.h"

namespace support {
namespace {

constexpr std::array<std::string_view, 3> KINDS = {"support", "bugreport", "suggestion"};
// Compared byte for byte with the type the page gives, so "image/PNG" or a type with parameters is
// refused by check_attachments.
constexpr std::array<std::string_view, 3> ATTACH_TYPES = {"image/jpeg", "image/webp", "image/png"};
// In the order the page lists them; only the heart carries the variation selector.
constexpr std::array<std::string_view, 12> REACTIONS = {
    "\U0001F44D", "\U0001F44E", "\u2764\uFE0F", "\U0001F525", "\U0001F602", "\U0001F62E",
    "\U0001F622", "\U0001F64F", "\U0001F44C",   "\U0001F389", "\U0001F91D", "\U0001F440"};
// The UTF-8 bytes EF B8 8F. Canon_emoji takes them off both sides before comparing, so a reaction
// matches with or without the selector.
constexpr std::string_view VS16 = "\uFE0F";

// Counts for one post: a ticket that is resent without its diagnostics gets a fresh 60 seconds for
// the second one.
constexpr std::chrono::seconds SEND_TIMEOUT{60};
constexpr std::chrono::seconds ACTION_TIMEOUT{20};

// Plain ASCII ranges, independent of the locale. Spaces, colons and line breaks fail the test, so
// an accepted key cannot end the header line it is put in.
bool retry_key_char(char c) {
  return c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Takes off every trailing selector, not just one; a selector in the middle of the text stays.
std::string_view strip_vs16(std::string_view s) {
  while (s.ends_with(VS16)) s.remove_suffix(VS16.size());
  return s;
}

// A JSON object text with its members in ascending byte order of their names; the values are
// written as they are (a forwarded value keeps its own member order).
std::string sorted_object(std::vector<std::pair<std::string_view, json>> members) {
  // The list came by value, so sorting leaves the caller's copy in its own order. The sort does
  // not keep equal names in place, so callers give each name once: license_key, kind, text comes
  // out as kind, license_key, text.
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "{";
  for (const auto& [name, value] : members) {
    // A size of 1 means only the opening brace is written, so the first member gets no comma
    // before it.
    if (out.size() > 1) out += ',';
    out += jsonx::dump(json(std::string(name)));
    out += ':';
    out += jsonx::dump(value);
  }
  out += '}';
  return out;
}

// A POST of a JSON body through the maker's-server procedure. Requests whose body carries the
// key follow redirects to the same host only.
std::expected<llm::Response, std::string> post(std::string_view label, std::string_view path,
                                               const std::string& body,
                                               std::chrono::seconds timeout,
                                               const std::optional<std::string>& retry_key = {}) {
  // The request is put together inside the callback because the base address is known only there;
  // the path is appended to whatever base is handed in. An unusable retry key just leaves the
  // header out and does not stop the request.
  return net::send_to_server(
      label,
      [&](const std::string& base, const llm::Client&) -> std::expected<llm::Request, std::string> {
        llm::Request r;
        r.method = "POST";
        r.url = base + std::string(path);
        r.headers.push_back("content-type: application/json");
        with_retry_key(r, retry_key);
        r.body = body;
        r.timeout = timeout;
        r.same_host_redirects = true;
        return r;
      });
}

// A body that broke off or went over the size limit counts as no JSON at all, even under a 2xx
// status. Each caller decides what that means: ok_of takes it as success, support_send fails with
// "net:parse", and read_refusal falls back to the status alone.
std::optional<json> parse_body(const llm::Response& answer) {
  if (answer.body_error || answer.too_big) return std::nullopt;
  return jsonx::parse_strict(answer.body);
}

// The `ok` of an accepted answer: its boolean member, true in every other case.
bool ok_of(const llm::Response& answer) {
  const std::optional<json> v = parse_body(answer);
  if (v && v->is_object()) {
    auto it = v->find("ok");
    if (it != v->end() && it->is_boolean()) return it->get<bool>();
  }
  return true;
}

// Null stands for a missing id as well as for one that is not a signed 64-bit integer, so the page
// has one case to handle.
json id_or_null(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  if (it == object.end()) return nullptr;
  if (auto id = int64_of(*it)) return *id;
  return nullptr;
}

json attachments_array(const std::vector<Attach>& list) {
  json out = json::array();
  for (const Attach& a : list) {
    json one = json::object();
    one["data"] = a.data;
    one["mime"] = a.mime;
    out.push_back(std::move(one));
  }
  return out;
}

// The accepted answer, plus whether the diagnostics had to be left out to get it; the second part
// is passed on to the page as diag_dropped.
struct Sent {
  llm::Response answer;
  bool diag_dropped = false;
};

// Sends a ticket or a reply; a 400 to a request that carries the diagnostics goes once more
// without them.
std::expected<Sent, std::string> send_with_diag(
    std::string_view label, std::string_view path,
    std::vector<std::pair<std::string_view, json>> members, std::optional<json> diag,
    const std::optional<std::string>& retry_key) {
  Sent out;
  if (diag) members.emplace_back("diag", std::move(*diag));
  // At most two passes. The first 400 with diagnostics removes that member and repeats; a second
  // 400 finds no "diag" left and goes out as a refusal. Transport errors and other statuses end
  // the loop on the first pass.
  for (;;) {
    // The members are copied into sorted_object, not moved, because a second pass still needs
    // them.
    auto answer = post(label, path, sorted_object(members), SEND_TIMEOUT, retry_key);
    if (!answer) return std::unexpected(std::move(answer.error()));
    const bool has_diag = std::any_of(members.begin(), members.end(),
                                      [](const auto& m) { return m.first == "diag"; });
    if (answer->status == 400 && has_diag && !out.diag_dropped) {
      std::erase_if(members, [](const auto& m) { return m.first == "diag"; });
      out.diag_dropped = true;
      continue;
    }
    if (answer->status < 200 || answer->status > 299) return std::unexpected(read_refusal(*answer));
    out.answer = std::move(*answer);
    return out;
  }
}

// The two flags choose how a refusal is worded. With message_codes a 404 means the message is
// gone, where status_err would blame the key, so this test must come before the general mappings.
// With read_message the server's own words are used; with neither flag only the status counts.
std::expected<bool, std::string> action(std::string_view label, std::string_view path,
                                        const std::string& body, bool read_message,
                                        bool message_codes) {
  auto answer = post(label, path, body, ACTION_TIMEOUT);
  if (!answer) return std::unexpected(std::move(answer.error()));
  const long status = answer->status;
  if (status >= 200 && status <= 299) return ok_of(*answer);
  if (message_codes && status == 400) return std::unexpected(std::string("support:react_bad"));
  if (message_codes && status == 404) return std::unexpected(std::string("support:msg_gone"));
  if (read_message) return std::unexpected(read_refusal(*answer));
  return std::unexpected(status_err(status));
}

// Only a missing member or one of another type gives the fallback. An empty string that is present
// is returned as it is, so an author of "" does not become "support".
std::string text_or(const json& object, std::string_view name, std::string fallback) {
  auto it = object.find(name);
  if (it != object.end() && it->is_string()) return it->get<std::string>();
  return fallback;
}

// Only the id is required; any other member that is missing or odd falls back to its default and
// the file stays in the list.
std::optional<InboxFile> inbox_file(const json& v) {
  if (!v.is_object()) return std::nullopt;
  InboxFile f;
  // A numeric id becomes its JSON text, so 17 and "17" both end up as "17". A text id is trimmed
  // before the checks for empty and for more than 200 bytes.
  if (auto it = v.find("id"); it != v.end()) {
    if (it->is_string())
      f.id = std::string(text::trim_unicode(it->get_ref<const std::string&>()));
    else if (it->is_number())
      f.id = jsonx::dump(*it);
  }
  if (f.id.empty() || f.id.size() > 200) return std::nullopt;
  f.name = text_or(v, "name", "");
  // A parsed non-negative number normally takes the unsigned branch; the second one covers a value
  // held as signed. Negative, fractional or non-numeric sizes leave 0.
  if (auto it = v.find("size"); it != v.end() && it->is_number_unsigned())
    f.size = it->get<std::uint64_t>();
  else if (it != v.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0)
    f.size = static_cast<std::uint64_t>(it->get<std::int64_t>());
  std::string mime(text::trim_unicode(text_or(v, "mime", "")));
  // Lowers ASCII letters only, so "Image/PNG" becomes "image/png" and later comparisons need a
  // single spelling.
  for (char& c : mime)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  f.mime = std::move(mime);
  // Stays false unless the server sends a real boolean; a text such as "true" does not count.
  if (auto it = v.find("inline_safe"); it != v.end() && it->is_boolean())
    f.inline_safe = it->get<bool>();
  return f;
}

// A reaction outside the allowed list is reported as none, so the page only gets forms from
// REACTIONS.
std::optional<std::string> reaction_of(const json& reactions, std::string_view who) {
  auto it = reactions.find(who);
  if (it == reactions.end() || !it->is_string()) return std::nullopt;
  return canon_emoji(it->get_ref<const std::string&>());
}

std::optional<InboxItem> inbox_item(const json& v) {
  if (!v.is_object()) return std::nullopt;
  auto ticket = v.find("ticket_id");
  // An item without a readable ticket id is dropped whole, since it could not be placed in a
  // conversation. The message's own id may be absent and is then left empty.
  if (ticket == v.end()) return std::nullopt;
  const std::optional<std::int64_t> ticket_id = int64_of(*ticket);
  if (!ticket_id) return std::nullopt;
  InboxItem item;
  item.ticket_id = *ticket_id;
  item.author = text_or(v, "author", "support");
  item.text = text_or(v, "text", "");
  if (auto it = v.find("at"); it != v.end()) {
    if (it->is_string())
      item.at = it->get<std::string>();
    else if (it->is_number())
      item.at = jsonx::dump(*it);
  }
  item.status = text_or(v, "status", "");
  if (auto it = v.find("id"); it != v.end()) item.id = int64_of(*it);
  if (auto it = v.find("deleted"); it != v.end() && it->is_boolean())
    item.deleted = it->get<bool>();
  // A deleted message ends here with its ids, text, time and status filled in, but with no
  // reactions or attachments even if the server sent some.
  if (item.deleted) return item;
  if (auto it = v.find("reactions"); it != v.end() && it->is_object()) {
    item.reactions.user = reaction_of(*it, "user");
    item.reactions.support = reaction_of(*it, "support");
  }
  if (auto it = v.find("attachments"); it != v.end() && it->is_array())
    for (const json& a : *it)
      if (auto f = inbox_file(a)) item.attachments.push_back(std::move(*f));
  return item;
}

json opt_text(const std::optional<std::string>& s) {
  return s ? json(*s) : json(nullptr);
}

}  // namespace

// ---- Shared rules ----------------------------------------------------------------------------

std::expected<std::string, std::string> check_text(std::string_view text) {
  const std::string_view trimmed = text::trim_unicode(text);
  if (trimmed.empty()) return std::unexpected(std::string("support:empty"));
  std::size_t count = 0;
  // Counts code points, not bytes. The limit is tested before the next one is read, so exactly
  // 4000 pass, and the 4001st stops the loop without walking the rest of a huge text.
  for (std::size_t i = 0; i < trimmed.size(); ++count) {
    if (count == MAX_TEXT) return std::unexpected(std::string("support:too_long"));
    i += text::decode_utf8_at(trimmed, i).len;
  }
  return std::string(trimmed);
}

std::expected<std::string, std::string> key_or_err() {
  std::string key = keystore::account_key();
  // Trimming serves only the test for blank; the key itself goes out with whatever white space it
  // was stored with.
  if (text::trim_unicode(key).empty()) return std::unexpected(std::string("support:no_key"));
  return key;
}

// Works from the length alone: four characters give three bytes, and a rest of two or three
// characters gives one or two more. "QUJDRA==" has 8 characters, 6 without the padding, so 3 + 1 =
// 4 bytes. White space at the start or inside the text still counts as characters.
std::uint64_t estimated_size(std::string_view base64) {
  // Trailing white space off: the text up to the end of what trimming keeps.
  const std::string_view kept = text::trim_unicode(base64);
  // The distance from the start of the whole text to the end of the trimmed part. This needs
  // trim_unicode to return a view into the same buffer; a copy would make the subtraction
  // meaningless.
  std::size_t n =
      kept.empty() ? 0 : static_cast<std::size_t>(kept.data() + kept.size() - base64.data());
  // Base64 ends in at most two padding signs, so a third "=" is counted as data.
  for (int i = 0; i < 2 && n > 0 && base64[n - 1] == '='; ++i) --n;
  std::uint64_t size = (n / 4) * 3;
  if (n % 4 == 2) size += 1;
  if (n % 4 == 3) size += 2;
  return size;
}

// The checks look at the stated type and the estimated size; the data is neither decoded nor
// compared with the type.
std::expected<void, std::string> check_attachments(const std::vector<Attach>& attachments) {
  if (attachments.size() > MAX_ATTACHMENTS) return std::unexpected(std::string("support:att_many"));
  std::uint64_t sum = 0;
  for (const Attach& a : attachments) {
    if (std::find(ATTACH_TYPES.begin(), ATTACH_TYPES.end(), a.mime) == ATTACH_TYPES.end())
      return std::unexpected(std::string("support:att_kind"));
    const std::uint64_t size = estimated_size(a.data);
    if (size > MAX_ONE_ATTACHMENT) return std::unexpected(std::string("support:att_big"));
    sum += size;
  }
  // The total has its own limit: three images of 7 MiB each pass the 8 MiB test, but their 21 MiB
  // are over the 20 MiB allowed together. The sum cannot overflow, as at most ten sizes of up to 8
  // MiB are added.
  if (sum > MAX_ALL_ATTACHMENTS) return std::unexpected(std::string("support:att_big"));
  return {};
}

std::optional<std::string> usable_retry_key(const std::optional<std::string>& key) {
  if (!key) return std::nullopt;
  const std::string_view k = text::trim_unicode(*key);
  if (k.empty() || k.size() > MAX_RETRY_KEY || !std::all_of(k.begin(), k.end(), retry_key_char))
    return std::nullopt;
  return std::string(k);
}

void with_retry_key(llm::Request& request, const std::optional<std::string>& key) {
  if (auto k = usable_retry_key(key)) request.headers.push_back("Idempotency-Key: " + *k);
}

// Compares without trailing selectors but returns the listed spelling: a bare U+2764 comes back
// with its selector, and a thumbs-up sent with one comes back without. Empty text matches nothing.
std::optional<std::string> canon_emoji(std::string_view text) {
  const std::string_view bare = strip_vs16(text);
  for (std::string_view r : REACTIONS)
    if (strip_vs16(r) == bare) return std::string(r);
  return std::nullopt;
}

std::expected<json, std::string> react_body(const std::string& key, std::int64_t message_id,
                                            const std::optional<std::string>& emoji) {
  // A missing, empty or blank emoji goes out as JSON null and is not an error. Other text must be
  // in the list, otherwise the call fails before any request is made.
  json e = nullptr;
  const std::string_view trimmed = emoji ? text::trim_unicode(*emoji) : std::string_view();
  if (!trimmed.empty()) {
    auto canon = canon_emoji(trimmed);
    if (!canon) return std::unexpected(std::string("support:react_bad"));
    e = *canon;
  }
  json body = json::object();
  // The names are set in ascending order here because support_react dumps this object directly,
  // without passing through sorted_object.
  body["emoji"] = std::move(e);
  body["license_key"] = key;
  body["message_id"] = message_id;
  return body;
}

// The mapping used when the server's message is not read or does not apply; a status without its
// own code keeps its number, as in "http:500".
std::string status_err(long status) {
  if (status == 400 || status == 413) return "support:too_long";
  if (status == 404) return "support:unknown_key";
  return "http:" + std::to_string(status);
}

std::string refusal_of(long status, const std::optional<std::string>& message) {
  // Tested first, so a 404 means an unknown key whatever text came with it.
  if (status == 404) return "support:unknown_key";
  // The server's words are passed on for these three statuses only. A 409 with a message gives
  // "support:said:" and the text, a 409 without one "support:closed", and a 403 "http:403" even
  // with a message.
  if (message && (status == 400 || status == 409 || status == 413))
    return "support:said:" + *message;
  if (!message && status == 409) return "support:closed";
  return status_err(status);
}

std::string read_refusal(const llm::Response& answer) {
  std::optional<std::string> message;
  if (const std::optional<json> v = parse_body(answer); v && v->is_object()) {
    auto it = v->find("error");
    if (it != v->end() && it->is_string()) {
      const std::string_view m = text::trim_unicode(it->get_ref<const std::string&>());
      // A blank message counts as none, so a 409 whose error is only spaces still becomes
      // "support:closed".
      if (!m.empty()) message = std::string(m);
    }
  }
  return refusal_of(answer.status, message);
}

// ---- The inbox --------------------------------------------------------------------------------

std::vector<InboxItem> parse_inbox(const json& answer) {
  std::vector<InboxItem> out;
  if (!answer.is_object()) return out;
  auto items = answer.find("items");
  if (items == answer.end() || !items->is_array()) return out;
  for (const json& v : *items)
    if (auto item = inbox_item(v)) out.push_back(std::move(*item));
  return out;
}

// Writes every member each time, with null for an absent id or reaction and an empty array for no
// files, so the page need not test whether a member exists.
json to_json(const InboxItem& item) {
  json o = json::object();
  o["ticket_id"] = item.ticket_id;
  o["author"] = item.author;
  o["text"] = item.text;
  o["at"] = item.at;
  o["status"] = item.status;
  o["id"] = item.id ? json(*item.id) : json(nullptr);
  o["deleted"] = item.deleted;
  json r = json::object();
  r["user"] = opt_text(item.reactions.user);
  r["support"] = opt_text(item.reactions.support);
  o["reactions"] = std::move(r);
  json files = json::array();
  for (const InboxFile& f : item.attachments) {
    json one = json::object();
    one["id"] = f.id;
    one["name"] = f.name;
    one["size"] = f.size;
    one["mime"] = f.mime;
    one["inline_safe"] = f.inline_safe;
    files.push_back(std::move(one));
  }
  o["attachments"] = std::move(files);
  return o;
}

// ---- Page commands ------------------------------------------------------------------------------

std::expected<json, std::string> support_send(std::string kind, std::string text,
                                              std::optional<std::string> email,
                                              std::optional<std::vector<Attach>> attachments,
                                              std::optional<json> diag,
                                              std::optional<std::string> retry_key) {
  if (std::find(KINDS.begin(), KINDS.end(), kind) == KINDS.end())
    return std::unexpected(std::string("support:kind"));
  auto trimmed = check_text(text);
  if (!trimmed) return std::unexpected(std::move(trimmed.error()));
  const std::vector<Attach> files = attachments.value_or(std::vector<Attach>{});
  if (auto ok = check_attachments(files); !ok) return std::unexpected(std::move(ok.error()));
  auto key = key_or_err();
  if (!key) return std::unexpected(std::move(key.error()));
  // The email member is sent even without an address, as null; a blank address is treated the same
  // way. Attachments, in contrast, are left out when there are none.
  json mail = nullptr;
  if (email) {
    const std::string_view e = text::trim_unicode(*email);
    if (!e.empty()) mail = std::string(e);
  }
  std::vector<std::pair<std::string_view, json>> members;
  members.emplace_back("license_key", std::move(*key));
  members.emplace_back("kind", std::move(kind));
  members.emplace_back("text", std::move(*trimmed));
  members.emplace_back("email", std::move(mail));
  if (!files.empty()) members.emplace_back("attachments", attachments_array(files));
  // A JSON null from the page means no diagnostics. Left in place, it would go out as a "diag"
  // member and make a 400 trigger a pointless second request.
  if (diag && diag->is_null()) diag.reset();
  auto sent = send_with_diag("обращение в поддержку", "/v1/support", std::move(members),
                             std::move(diag), retry_key);
  if (!sent) return std::unexpected(std::move(sent.error()));
  const std::optional<json> v = parse_body(sent->answer);
  // From here on the server has already accepted the ticket. The answer must still carry a
  // readable id, as the page gets nothing else to name the new ticket by; without it the command
  // reports "net:parse".
  if (!v || !v->is_object()) return std::unexpected(std::string("net:parse"));
  auto id_it = v->find("id");
  if (id_it == v->end()) return std::unexpected(std::string("net:parse"));
  const std::optional<std::int64_t> id = int64_of(*id_it);
  if (!id) return std::unexpected(std::string("net:parse"));
  json out = json::object();
  out["id"] = *id;
  out["diag_dropped"] = sent->diag_dropped;
  out["message_id"] = id_or_null(*v, "message_id");
  return out;
}

// Same order of checks as support_send, but the ticket already exists, so the answer's body is
// optional: any 2xx is a success.
std::expected<json, std::string> support_reply(std::int64_t ticket_id, std::string text,
                                               std::optional<std::vector<Attach>> attachments,
                                               std::optional<json> diag,
                                               std::optional<std::string> retry_key) {
  auto trimmed = check_text(text);
  if (!trimmed) return std::unexpected(std::move(trimmed.error()));
  const std::vector<Attach> files = attachments.value_or(std::vector<Attach>{});
  if (auto ok = check_attachments(files); !ok) return std::unexpected(std::move(ok.error()));
  auto key = key_or_err();
  if (!key) return std::unexpected(std::move(key.error()));
  std::vector<std::pair<std::string_view, json>> members;
  members.emplace_back("license_key", std::move(*key));
  members.emplace_back("ticket_id", ticket_id);
  members.emplace_back("text", std::move(*trimmed));
  if (!files.empty()) members.emplace_back("attachments", attachments_array(files));
  if (diag && diag->is_null()) diag.reset();
  auto sent = send_with_diag("ответ в обращение", "/v1/support/reply", std::move(members),
                             std::move(diag), retry_key);
  if (!sent) return std::unexpected(std::move(sent.error()));
  const std::optional<json> v = parse_body(sent->answer);
  // An unreadable body becomes an empty object, which gives a null message_id; ok_of then reports
  // true. Only an explicit "ok": false in the body turns the result to false.
  const json object = v && v->is_object() ? *v : json::object();
  json out = json::object();
  out["ok"] = ok_of(sent->answer);
  out["diag_dropped"] = sent->diag_dropped;
  out["message_id"] = id_or_null(object, "message_id");
  return out;
}

std::expected<json, std::string> support_inbox() {
  auto key = key_or_err();
  if (!key) return std::unexpected(std::move(key.error()));
  auto answer = post("ответы поддержки", "/v1/support/inbox",
                     sorted_object({{"license_key", std::move(*key)}}), ACTION_TIMEOUT);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Uses the status only, so a message in the refused answer's body does not reach the page here.
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected(status_err(answer->status));
  const std::optional<json> v = parse_body(*answer);
  // Text that is not JSON is an error, while JSON of an unexpected shape goes on to parse_inbox
  // and gives an empty list.
  if (!v) return std::unexpected(std::string("net:parse"));
  json out = json::array();
  for (const InboxItem& item : parse_inbox(*v)) out.push_back(to_json(item));
  return out;
}

std::expected<bool, std::string> account_email_delete() {
  auto key = key_or_err();
  if (!key) return std::unexpected(std::move(key.error()));
  // Neither flag is set, so a refusal is worded by status_err alone.
  return action("удаление адреса", "/v1/account/email/delete",
                sorted_object({{"license_key", std::move(*key)}}), false, false);
}

std::expected<bool, std::string> support_delete(std::int64_t message_id) {
  auto key = key_or_err();
  if (!key) return std::unexpected(std::move(key.error()));
  return action("удаление сообщения", "/v1/support/delete",
                sorted_object({{"license_key", std::move(*key)}, {"message_id", message_id}}),
                false, true);
}

std::expected<bool, std::string> support_react(std::int64_t message_id,
                                               std::optional<std::string> emoji) {
  auto key = key_or_err();
  if (!key) return std::unexpected(std::move(key.error()));
  // Built before the network call, so a reaction that is not allowed costs no request.
  auto body = react_body(*key, message_id, emoji);
  if (!body) return std::unexpected(std::move(body.error()));
  return action("реакция в переписке", "/v1/support/react", jsonx::dump(*body), false, true);
}

std::expected<bool, std::string> support_close(std::int64_t ticket_id) {
  auto key = key_or_err();
  if (!key) return std::unexpected(std::move(key.error()));
  // The only action that asks for the server's message, so a refusal to close can reach the page
  // in the server's own words.
  return action("закрытие обращения", "/v1/support/close",
                sorted_object({{"license_key", std::move(*key)}, {"ticket_id", ticket_id}}), true,
                false);
}

}  // namespace support

namespace args {

// Checks the shape only; whether the type is allowed and the size fits is left to
// check_attachments. On failure the cause is filled in and none is returned.
std::optional<support::Attach> Reader<support::Attach>::read(const json& v, std::string& cause) {
  support::Attach a;
  if (v.is_array()) {
    // The size is tested first, which keeps the two index reads inside the array. ["image/png",
    // "QUJD"] gives the type image/png and the data QUJD.
    if (v.size() != 2 || !v[0].is_string() || !v[1].is_string()) {
      cause = invalid_value(v, "an array of two texts, the type first");
      return std::nullopt;
    }
    a.mime = v[0].get<std::string>();
    a.data = v[1].get<std::string>();
    return a;
  }
  if (!v.is_object()) {
    cause = invalid_type(v, expected);
    return std::nullopt;
  }
  // The type is looked at before the data, so an object lacking both is reported as missing
  // "mime". A member that is present but null fails as a wrong type, not as a missing field.
  for (std::string_view name : {"mime", "data"}) {
    auto it = v.find(name);
    if (it == v.end()) {
      cause = args::missing_field(name);
      return std::nullopt;
    }
    if (!it->is_string()) {
      cause = invalid_type(*it, "a string");
      return std::nullopt;
    }
    (name == "mime" ? a.mime : a.data) = it->get<std::string>();
  }
  return a;
}

}  // namespace args
