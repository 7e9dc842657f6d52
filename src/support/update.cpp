/*
 * Two page commands query the server with a GET and reshape its JSON for the page: one offers a
 * newer release for this platform, the other lists the notes between two versions. Both trim their
 * input, go through the same request helper, check the status, parse strictly and then check
 * member types before reading them. Null or an empty array means there is nothing to show, while
 * an error such as "http:500" or "net:parse" means the question itself failed. No state is kept
 * between calls.
 */
#include "src/support/update.h"

#include <chrono>
#include <optional>

#include "src/core/json_strict.h"
#include "src/core/text.h"
#include "src/net/fbcall.h"
#include "src/net/netlog.h"
#include "src/net/server.h"

namespace update {

namespace {

constexpr std::chrono::seconds REQUEST_TIMEOUT{15};

// Reads digits up to the first other character: "12-beta" gives 12, "rc1" gives 0.
std::uint64_t leading_number(std::string_view piece) {
  std::uint64_t n = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') break;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, because unsigned arithmetic would wrap silently. For d = 9
    // the largest n let through is 1844674407370955160.
    if (n > (UINT64_MAX - d) / 10) return 0;  // a run that does not fit reads as 0
    n = n * 10 + d;
  }
  return n;
}

// The result has at least one element: "" gives {0} and "1.2." gives {1, 2, 0}. A leading letter
// spoils only its own piece, so "v2.1" gives {0, 1}.
std::vector<std::uint64_t> numbers(std::string_view v) {
  v = text::trim_unicode(v);
  std::vector<std::uint64_t> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = v.find('.', start);
    out.push_back(leading_number(v.substr(start, dot == v.npos ? v.npos : dot - start)));
    if (dot == v.npos) break;
    start = dot + 1;
  }
  return out;
}

bool ends_with_any(std::string_view s, std::initializer_list<std::string_view> endings) {
  for (std::string_view e : endings)
    if (s.ends_with(e)) return true;
  return false;
}

std::expected<llm::Response, std::string> get(std::string_view label, std::string path_and_query) {
  return net::send_to_server(
      label,
      [&](const std::string& base, const llm::Client&) -> std::expected<llm::Request, std::string> {
        llm::Request r;
        r.method = "GET";
        // The base address comes from send_to_server, so the URL can only be put together inside
        // the callback.
        r.url = base + path_and_query;
        r.timeout = REQUEST_TIMEOUT;
        return r;
      });
}

// An optional member of a strict object: absent is fine, any other type than wanted is not.
template <class Check>
bool member_ok(const json& o, const char* name, Check is_type) {
  // A member that is present but null fails the text and object checks used here; null is not the
  // same as absent.
  auto it = o.find(name);
  return it == o.end() || is_type(*it);
}

// get<std::string>() throws on another type, so member_ok must have passed for this member first.
std::string text_or_empty(const json& o, const char* name) {
  auto it = o.find(name);
  return it == o.end() ? std::string() : it->get<std::string>();
}

}  // namespace

// Pieces compare as numbers, so "1.10" is newer than "1.9". Equal versions are not newer, and
// neither is "1.2.0-rc1" against "1.2.0", because the suffix is not read.
bool newer(std::string_view a, std::string_view b) {
  const auto na = numbers(a), nb = numbers(b);
  for (std::size_t i = 0; i < std::max(na.size(), nb.size()); ++i) {
    const std::uint64_t x = i < na.size() ? na[i] : 0, y = i < nb.size() ? nb[i] : 0;
    if (x != y) return y > x;
  }
  return false;
}

bool fits_platform(std::string_view url, std::string_view os) {
  // The query and fragment are cut so that the endings are tested on the path: "app.DMG?x=1" is
  // judged as "app.dmg". Without either, cut is npos and the whole address is kept.
  const std::size_t cut = url.find_first_of("?#");
  std::string s(url.substr(0, cut));
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const bool windows = ends_with_any(s, {".exe", ".msi"});
  const bool mac = ends_with_any(s, {".dmg", ".app.tar.gz", ".app.zip"});
  // An address that matches none of the three lists, such as a plain ".tar.gz", fits every system.
  const bool linux_ = ends_with_any(s, {".appimage", ".deb", ".rpm", ".appimage.tar.gz"});
  if (os == "macos" || os == "darwin") return !windows && !linux_;
  if (os == "windows") return !mac && !linux_;
  // Any word other than the macOS and Windows ones is treated as Linux.
  return !windows && !mac;
}

bool path_safe_version(std::string_view v) {
  if (v.empty()) return false;
  for (char c : v) {
    // Plain ASCII ranges, so each byte of a multi-byte UTF-8 character is refused, as are slashes,
    // percent signs and spaces.
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                    c == '.' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::expected<json, std::string> update_offer(std::string current) {
  const std::string cur(text::trim_unicode(current));
  // The version goes into the path unescaped: anything that could change the path asks nothing.
  if (!path_safe_version(cur)) return json(nullptr);
  const std::string path =
      "/v1/updater/" + std::string(OS_WORD) + "/" + std::string(ARCH_WORD) + "/" + cur;
  auto answer = get("проверка обновления", path);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status == 204) return json(nullptr);
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected("http:" + std::to_string(answer->status));
  if (answer->body_error) return std::unexpected(std::string("net:parse"));
  auto value = jsonx::parse_strict(answer->body);
  const auto is_text = [](const json& v) { return v.is_string(); };
  // These checks also protect the later text_or_empty calls, which expect text or nothing.
  if (!value || !value->is_object() || !member_ok(*value, "version", is_text) ||
      !member_ok(*value, "notes", is_text) ||
      !member_ok(*value, "platforms", [](const json& v) { return v.is_object(); }))
    return std::unexpected(std::string("net:parse"));
  const std::string platform_key = std::string(OS_WORD) + "-" + std::string(ARCH_WORD);
  std::optional<json> entry;
  if (auto platforms = value->find("platforms"); platforms != value->end()) {
    // Every entry must read, the others are then ignored.
    for (const auto& [key, p] : platforms->items()) {
      if (!p.is_object() || !member_ok(p, "signature", is_text) || !member_ok(p, "url", is_text))
        return std::unexpected(std::string("net:parse"));
      if (key == platform_key) entry = p;
    }
  }
  // A release without a build for this platform is no offer rather than an error; the same goes
  // for a blank signature or address below.
  if (!entry) return json(nullptr);
  const std::string signature = text_or_empty(*entry, "signature");
  const std::string url = text_or_empty(*entry, "url");
  if (text::trim_unicode(signature).empty() || text::trim_unicode(url).empty()) return json(nullptr);
  const std::string version = text_or_empty(*value, "version");
  // An absent version is empty text, which reads as 0 and so is never newer.
  if (!newer(cur, version)) return json(nullptr);
  if (!fits_platform(url, OS_WORD)) {
    net::log_line("обновление: " + url + " не для этой системы (" + std::string(OS_WORD) +
                  ") — пропущено");
    return json(nullptr);
  }
  json offer = json::object();
  offer["version"] = version;
  offer["notes"] = text_or_empty(*value, "notes");
  offer["url"] = url;
  return offer;
}

// Sends no request and ignores its argument; the answer is null in every case.
std::nullptr_t update_check(std::string) {
  net::log_line("проверка обновлений: /v1/update только для Windows — на Linux отвечает "
                "/v1/updater/linux");
  return nullptr;
}

// One malformed item rejects the whole answer, while a missing "items" gives an empty list.
std::expected<std::vector<ReleaseNote>, std::string> parse_release_notes(std::string_view body) {
  const auto bad = [] { return std::unexpected(std::string("net:parse")); };
  auto value = jsonx::parse_strict(body);
  if (!value || !value->is_object()) return bad();
  std::vector<ReleaseNote> out;
  auto items = value->find("items");
  if (items == value->end()) return out;
  if (!items->is_array()) return bad();
  const auto is_text = [](const json& v) { return v.is_string(); };
  for (const json& item : *items) {
    if (!item.is_object()) return bad();
    auto version = item.find("version");
    if (version == item.end() || !version->is_string()) return bad();
    if (!member_ok(item, "notes", is_text) || !member_ok(item, "notes_en", is_text)) return bad();
    ReleaseNote note;
    if (auto at = item.find("released_at"); at != item.end()) {
      // nlohmann keeps non-negative integers unsigned.
      if (at->is_number_unsigned()) {
        // A larger value would not fit the signed field and is refused instead of being converted.
        if (at->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return bad();
        note.released_at = static_cast<std::int64_t>(at->get<std::uint64_t>());
      } else if (at->is_number_integer()) {
        // Only negative integers get here. Fractions, text and null fall to the last branch, and
        // an absent member leaves 0.
        note.released_at = at->get<std::int64_t>();
      } else {
        return bad();
      }
    }
    note.version = version->get<std::string>();
    // Skipped only after the type checks, so an item with a blank version can still reject the
    // answer.
    if (text::trim_unicode(note.version).empty()) continue;
    note.notes = text_or_empty(item, "notes");
    note.notes_en = text_or_empty(item, "notes_en");
    out.push_back(std::move(note));
  }
  return out;
}

std::expected<json, std::string> release_notes(std::string from, std::string to) {
  const std::string f(text::trim_unicode(from)), t(text::trim_unicode(to));
  // A blank bound on either side answers with an empty list without asking the server.
  if (f.empty() || t.empty()) return json::array();
  // The versions are form-encoded into the query, so they need no character check such as
  // update_offer makes for its path.
  const std::string query = "?platform=" + net::form_encode(OS_WORD) + "&from=" +
                            net::form_encode(f) + "&to=" + net::form_encode(t);
  auto answer = get("заметки выпусков", "/v1/release-notes" + query);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status == 204) return json::array();
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected("http:" + std::to_string(answer->status));
  if (answer->body_error) return std::unexpected(std::string("net:parse"));
  auto notes = parse_release_notes(answer->body);
  if (!notes) return std::unexpected(notes.error());
  json out = json::array();
  for (const ReleaseNote& n : *notes) {
    json o = json::object();
    o["version"] = n.version;
    o["notes"] = n.notes;
    o["notes_en"] = n.notes_en;
    o["released_at"] = n.released_at;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace update
