/*
 * Builds the AI service's requests, sends them and turns its answers into the JSON that the page
 * commands return. Quotes share one path: a query builder, a GET without the key, and a reader
 * that fills in defaults. Paid jobs pass paid_request_key before anything is sent and carry the
 * account key in the body, while polling and fetching carry it in a header. Answers are gathered
 * whole into a Reply by exchange(), except the clip in agg_video_fetch, which is streamed to disk.
 * For quotes and jobs, transport and local failures mostly become an AggErr with code 0, and
 * refusals one with the HTTP status.
 */
#include "src/ai/agg_media.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <utility>

#include "src/core/fileio.h"
#include "src/core/json_strict.h"
#include "src/core/json_write.h"
#include "src/core/text.h"
#include "src/files/media.h"
#include "src/net/fbcall.h"
#include "src/net/netlog.h"
#include "src/net/server.h"
#include "src/net/testnet.h"
#include "src/shell/ipc.h"

namespace agg {
namespace {

namespace fs = std::filesystem;

// Nominal waits: get_request, post_request and video_get pass them through net::scaled_wait before
// use. A video start has no constant here, since its wait depends on the body size
// (video_timeout).
constexpr std::chrono::seconds STATS_TIMEOUT{10};
constexpr std::chrono::seconds CAPABILITIES_TIMEOUT{15};
constexpr std::chrono::seconds PRICE_TIMEOUT{10};
constexpr std::chrono::seconds AUDIO_TIMEOUT{300};
constexpr std::chrono::seconds STATUS_TIMEOUT{20};
constexpr std::chrono::seconds FETCH_TIMEOUT{600};
constexpr std::uint64_t MEBIBYTE = std::uint64_t{1} << 20;

// Texts that reach the page inside an AggErr message. Those ending in a colon and a blank are
// prefixes to which the caller appends the cause; the others stand as whole messages, though
// BAD_SOUND_NAME is itself appended to SOUND_UNREAD.
constexpr std::string_view PRICE_DOWN = "цена недоступна: ";
constexpr std::string_view SERVER_DOWN = "сервер недоступен: ";
constexpr std::string_view NO_SOUND = "нечего расшифровывать: звук не выбран";
constexpr std::string_view SOUND_UNREAD = "звук не прочитался: ";
constexpr std::string_view BAD_SOUND_NAME = "недопустимое имя файла";
constexpr std::string_view EMPTY_SOUND_FILE = "файл звука пуст";
constexpr std::string_view SOUND_UNDECODED = "звук пришёл нечитаемым: ";
constexpr std::string_view EMPTY_SOUND = "сервер отдал пустой звук";
constexpr std::string_view NO_JOB_ID = "сервер принял задание, но не назвал его номера";
constexpr std::string_view CLIP_DOWN = "ролик не скачался: ";
constexpr std::string_view CLIP_CUT = "ролик не дочитался: ";
constexpr std::string_view EMPTY_CLIP = "сервер отдал пустой ролик";

bool success(long status) {
  return status >= 200 && status <= 299;
}

// An error that is not an HTTP refusal: code 0 and no retry hint. Refusals are built by refusal()
// instead, with the status as their code.
AggErr failure(std::string message) {
  return AggErr{0, std::move(message), 0};
}

// Wraps the error as the JSON value with which quote and job commands reject, so their success and
// error sides are both plain JSON.
std::unexpected<json> rejected(const AggErr& e) {
  return std::unexpected(err_value(e));
}

// Readers of one key of an answer, each with the default a missing or mistyped value takes.
bool flag(const json& v, std::string_view key) {
  const json* m = member(v, key);
  return m && m->is_boolean() && m->get<bool>();
}

double number(const json& v, std::string_view key) {
  const json* m = member(v, key);
  return m && m->is_number() ? m->get<double>() : 0.0;
}

// Unlike number(), keeps "not stated" apart from a real zero: a missing tokens_charged gives null,
// while a stated 0 gives 0.0.
json number_or_null(const json& v, std::string_view key) {
  const json* m = member(v, key);
  return m && m->is_number() ? json(m->get<double>()) : json(nullptr);
}

std::int64_t integer(const json& v, std::string_view key) {
  const json* m = member(v, key);
  return m ? jsonx::as_i64(*m).value_or(0) : 0;
}

// The null here means that no integer could be read; integer() would report the same case as 0.
json integer_or_null(const json& v, std::string_view key) {
  const json* m = member(v, key);
  const auto n = m ? jsonx::as_i64(*m) : std::nullopt;
  return n ? json(*n) : json(nullptr);
}

std::string filled_text(const json& v, std::string_view key) {
  const json* m = member(v, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

// An answer of the service read as the Parts say: the body as text (a body that cannot be read is
// empty), its JSON value (null for anything that does not parse), the status and the header.
struct Reply {
  long status = 0;
  std::string text;
  json value;
  std::optional<std::string> retry_after;
  // Why the body did not arrive whole, when it did not.
  std::optional<std::string> unread;
};

// The non-throwing parse marks bad input, an empty text included, as a discarded value. That
// marker is swapped for null so that readers meet an ordinary JSON value.
void read_value(Reply& r) {
  r.value = json::parse(r.text.begin(), r.text.end(), nullptr, false);
  if (r.value.is_discarded()) r.value = nullptr;
}

// Gets only the address and the outcome, so neither the body nor the headers, either of which may
// carry the account key, are handed to the log.
void log_exchange(const std::string& url, std::string_view outcome) {
  net::log_line("агрегатор: " + net::short_url(url) + " -> " + std::string(outcome));
}

// One request through the service's client, its whole answer read.
std::expected<Reply, llm::Failure> exchange(llm::Request request) {
  // Copied first, because the request is moved into the client on the next line and the log still
  // needs the address.
  const std::string url = request.url;
  auto sent = client().exchange(request);
  if (!sent) {
    log_exchange(url, net::classify(sent.error()));
    return std::unexpected(std::move(sent.error()));
  }
  log_exchange(url, std::to_string(sent->status));
  Reply r;
  r.status = sent->status;
  r.retry_after = std::move(sent->retry_after);
  // Only a body that arrived whole is turned into text; part of an answer is never offered to the
  // JSON parser.
  if (sent->too_big)
    r.unread = std::string(TOO_BIG_TEXT);
  else if (sent->body_error)
    r.unread = "связь оборвалась: " + *sent->body_error;
  else
    r.text = llm::body_text(*sent);
  read_value(r);
  return r;
}

llm::Request get_request(std::string_view path, const Query& query, std::chrono::seconds timeout) {
  llm::Request r;
  r.method = "GET";
  r.url = net::server_base() + std::string(path);
  // The question mark is added only with parameters, so the statistics and capability requests,
  // which pass an empty query, go to the bare path.
  if (!query.empty()) r.url += "?" + net::form_query(query);
  r.timeout = net::scaled_wait(timeout);
  return r;
}

std::uint16_t status_code(long status) {
  // Clamped before narrowing: a plain cast would wrap 65736 to 200 and make a bad status look like
  // a success.
  return static_cast<std::uint16_t>(std::clamp<long>(status, 0, 65535));
}

// Which retry hint a refusal carries: none; the body's "retry_after_seconds"; or that, else the
// "retry-after" header. Never for 451, never below 1.
enum class Retry { None, Body, BodyOrHeader };

// Takes its message from the parsed value and the raw text together, so a refusal whose body is
// not JSON can still be described. With Retry::None the hint stays 0 and nothing in the answer is
// searched for one.
AggErr refusal(const Reply& r, Retry retry) {
  const std::uint16_t code = status_code(r.status);
  // Zero stands for "no hint".
  std::int64_t hint = 0;
  if (retry != Retry::None)
    hint = retry_hint(code, r.value,
                      retry == Retry::BodyOrHeader ? r.retry_after : std::optional<std::string>());
  return AggErr{code, refusal_message(code, r.value, r.text), hint};
}

// A quote: one anonymous GET, its answer read by `quote`.
std::expected<json, json> quote(std::string_view path, const Query& query, Retry retry,
                                json (*read)(const json&)) {
  auto got = exchange(get_request(path, query, PRICE_TIMEOUT));
  if (!got) return rejected(failure(std::string(PRICE_DOWN) + got.error().text));
  if (!success(got->status)) return rejected(refusal(*got, retry));
  return read(got->value);
}

// The key, the offer and the idempotency key, checked in this order before anything is sent.
std::expected<std::string, AggErr> paid_request_key(const std::string& idempotency_key) {
  auto key = key_or_local_err();
  if (!key) return std::unexpected(std::move(key.error()));
  if (auto offer = check_offer(); !offer) return std::unexpected(AggErr{451, offer.error(), 0});
  // Trimming serves the blank test alone; the idempotency key is later sent exactly as the page
  // gave it.
  if (text::trim_unicode(idempotency_key).empty())
    return std::unexpected(failure(std::string(BLANK_KEY_TEXT)));
  return key;
}

llm::Request post_request(std::string_view path, std::string body, std::chrono::seconds timeout) {
  llm::Request r;
  r.method = "POST";
  r.url = net::server_base() + std::string(path);
  r.headers = {"content-type: application/json"};
  r.body = std::move(body);
  r.timeout = net::scaled_wait(timeout);
  // Raises the answer limit for paid jobs, where an audio answer brings the whole sound as base64
  // inside the JSON.
  r.max_body = MAX_ANSWER;
  // The body carries the account key: a redirect may not take it to another host.
  r.same_host_redirects = true;
  return r;
}

// A plain file name of the media folder: no folder part, not "." or "..".
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos;
}

// The last component of a path as a file name: trailing slashes and "." components off; none for
// "..", a root or an empty path.
std::optional<std::string_view> last_name(std::string_view path) {
  // Each pass strips slashes and then one "/." ending, which may bare further slashes. "a/b/./"
  // becomes "a/b/.", then "a/b", and gives "b"; "/." shrinks to nothing and gives none.
  for (;;) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path == ".") return std::nullopt;
    if (path.size() >= 2 && path.substr(path.size() - 2) == "/.") {
      path.remove_suffix(2);
      continue;
    }
    break;
  }
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "..") return std::nullopt;
  return name;
}

}  // namespace

// ---- Reading answers ------------------------------------------------------------------------

Query price_query(const PriceReq& r) {
  return {{"model", r.model},
          {"quality", r.quality},
          {"size", r.size},
          {"shape", r.shape},
          {"references", std::to_string(std::max<std::int64_t>(r.references, 0))}};
}

// The count is left out when it is zero or negative, so the service sees no "characters" parameter
// rather than a zero.
Query audio_price_query(const AudioPriceReq& r) {
  Query q{{"model", r.model}};
  if (r.characters > 0) q.emplace_back("characters", std::to_string(r.characters));
  return q;
}

// Duration is always sent, with negatives raised to 0, while an empty resolution or aspect ratio
// is left out. Model "m" with duration -5 and nothing else gives model=m and duration=0.
Query video_price_query(const VideoPriceReq& r) {
  Query q{{"model", r.model}, {"duration", std::to_string(std::max<std::int64_t>(r.duration, 0))}};
  if (!r.resolution.empty()) q.emplace_back("resolution", r.resolution);
  if (!r.aspect_ratio.empty()) q.emplace_back("aspect_ratio", r.aspect_ratio);
  return q;
}

json price_quote(const json& a) {
  json out = json::object();
  out["priced"] = flag(a, "priced");
  out["tokens"] = number(a, "tokens");
  out["token_rate_kopecks"] = integer(a, "token_rate_kopecks");
  out["price_kopecks"] = integer(a, "price_kopecks");
  out["reason"] = filled_text(a, "reason");
  return out;
}

json audio_price_quote(const json& a) {
  json out = json::object();
  out["priced"] = flag(a, "priced");
  out["tokens"] = number(a, "tokens");
  out["price_kopecks"] = integer(a, "price_kopecks");
  out["token_rate_kopecks"] = integer(a, "token_rate_kopecks");
  out["characters"] = integer(a, "characters");
  out["reason"] = filled_text(a, "reason");
  return out;
}

json video_price_quote(const json& a) {
  json out = json::object();
  out["priced"] = flag(a, "priced");
  out["max_tokens"] = number(a, "max_tokens");
  out["max_price_kopecks"] = integer(a, "max_price_kopecks");
  out["billable_seconds"] = number(a, "billable_seconds");
  json durations = json::array();
  // Elements that are not integers are dropped one by one; the rest keep their order, and the key
  // is present even when the array ends up empty.
  if (const json* d = member(a, "durations"); d && d->is_array())
    for (const json& item : *d)
      if (const auto n = jsonx::as_i64(item)) durations.push_back(*n);
  out["durations"] = std::move(durations);
  out["resolutions"] = strings_of(a, "resolutions");
  out["aspect_ratios"] = strings_of(a, "aspect_ratios");
  out["token_rate_kopecks"] = integer(a, "token_rate_kopecks");
  out["reason"] = filled_text(a, "reason");
  return out;
}

json audio_answer(const json& a) {
  json out = json::object();
  // A placeholder that fixes the key's position and type; agg_audio overwrites it once the sound
  // is saved, and it stays empty for answers without sound.
  out["audio"] = "";
  // Only the text lies inside "result"; the counts and charges are read from the top level of the
  // answer.
  const json* result = member(a, "result");
  out["text"] = result ? filled_text(*result, "text") : std::string();
  out["characters"] = integer(a, "characters");
  out["seconds"] = number(a, "seconds");
  out["tokens_charged"] = number_or_null(a, "tokens_charged");
  out["credits_charged"] = integer(a, "credits_charged");
  out["credits_left"] = integer(a, "credits_left");
  out["token_rate_kopecks"] = integer(a, "token_rate_kopecks");
  return out;
}

// The reservation defaults to 0, but the charges and the remaining credits become null when not
// stated, so the page can tell "not charged yet" or "unknown" from a charge of zero. `text` is the
// raw body, passed on for the search for a message.
json video_status(const json& a, std::string_view text) {
  json out = json::object();
  out["status"] = filled_text(a, "status");
  out["reserved_tokens"] = number(a, "reserved_tokens");
  out["charged_tokens"] = number_or_null(a, "charged_tokens");
  out["charged_kopecks"] = integer_or_null(a, "charged_kopecks");
  out["message"] = server_message(a, text).value_or("");
  out["content_url"] = filled_text(a, "content_url");
  out["credits_left"] = integer_or_null(a, "credits_left");
  return out;
}

std::vector<AvgRow> avg_rows(const json& answer) {
  std::vector<AvgRow> rows;
  const json* models = member(answer, "models");
  if (!models || !models->is_array()) return rows;
  // A faulty element costs only its own row; the rows after it are still read.
  for (const json& item : *models) {
    const json* model = member(item, "model");
    const json* avg = member(item, "avg_tokens");
    if (!model || !model->is_string() || model->get_ref<const std::string&>().empty()) continue;
    if (!avg || !avg->is_number()) continue;
    const double value = avg->get<double>();
    // JSON has no notation for infinities or NaN, and agg_model_stats writes this value out as a
    // JSON number.
    if (!std::isfinite(value)) continue;
    rows.push_back({model->get<std::string>(), value});
  }
  return rows;
}

std::vector<std::string> strings_of(const json& answer, std::string_view key) {
  std::vector<std::string> out;
  const json* list = member(answer, key);
  if (!list || !list->is_array()) return out;
  for (const json& item : *list)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

// ---- Sounds ---------------------------------------------------------------------------------

std::string audio_format(std::string_view reference, std::string_view format) {
  // " .WAV " gives "wav". A word made only of dots or blanks ends up empty and counts as not
  // given, so the reference decides.
  std::string_view word = text::trim_unicode(format);
  while (!word.empty() && word.front() == '.') word.remove_prefix(1);
  if (!word.empty()) return text::ascii_lower(word);
  std::string_view path = reference;
  while (path.starts_with(MEDIA_REF)) path.remove_prefix(MEDIA_REF.size());
  if (const auto name = last_name(path)) {
    const std::size_t dot = name->rfind('.');
    // A dot at the start marks a hidden file, not an extension: ".wav" falls through to "mp3". So
    // does "take.", whose extension is empty.
    if (dot != std::string_view::npos && dot > 0) {
      const std::string_view ext = name->substr(dot + 1);
      // A path may hold arbitrary bytes, while this word goes into a JSON body, which has to be
      // UTF-8.
      if (!ext.empty() && text::is_valid_utf8(ext)) return text::ascii_lower(ext);
    }
  }
  return "mp3";
}

// The types are compared exactly; a missing, mistyped or unlisted one falls back to "mp3", so the
// caller always has an extension to save under.
std::string audio_extension(const json& result) {
  const json* mime = member(result, "mime_type");
  if (!mime || !mime->is_string()) return "mp3";
  const std::string& m = mime->get_ref<const std::string&>();
  if (m == "audio/wav" || m == "audio/x-wav") return "wav";
  if (m == "audio/ogg") return "ogg";
  if (m == "audio/flac") return "flac";
  return "mp3";
}

std::expected<std::string, AggErr> audio_bytes(lib::App& app, std::string_view reference) {
  // Blanks around the reference are dropped here and again in audio_body, so the file that is read
  // and the extension taken from its name agree.
  const std::string_view ref = text::trim_unicode(reference);
  if (ref.empty()) return std::unexpected(failure(std::string(NO_SOUND)));
  fs::path path;
  storage::Links links = storage::Links::Follow;
  if (ref.starts_with(MEDIA_REF)) {
    const std::string_view name = ref.substr(MEDIA_REF.size());
    // Only a file of the folder itself: a reference cannot lead the read elsewhere.
    if (!plain_name(name))
      return std::unexpected(failure(std::string(SOUND_UNREAD) + std::string(BAD_SOUND_NAME)));
    auto folder = media::media_dir(app);
    if (!folder) return std::unexpected(failure(std::move(folder.error())));
    path = *folder / std::string(name);
    // A plain name could still be a symbolic link pointing out of the folder, so links are refused
    // here; for a path given in full they are followed.
    links = storage::Links::Refuse;
  } else {
    path = std::string(ref);
  }
  auto bytes = storage::read_bytes(path, links);
  if (!bytes)
    return std::unexpected(failure(std::string(SOUND_UNREAD) + storage::os_error(bytes.error())));
  return std::move(*bytes);
}

// Takes the request by value and moves its parts into the body. For "transcribe" with object
// params the sound is spliced into params.audio; in any other case `sound` is ignored and the
// written JSON is returned as it is.
std::string audio_body(const std::string& key, AudioReq r, std::string_view sound) {
  // Must come before the is_object() test below: missing params become {} and can then take the
  // sound.
  json params = r.params.is_null() ? json::object() : std::move(r.params);
  // The sound's base64 is written once, straight into the body's text, in place of a mark no
  // page value can hold: a copy of megabytes of text, and their reading by the JSON writer, cost
  // more than the encoding itself.
  std::string mark;
  if (r.kind == "transcribe" && params.is_object()) {
    // The control character is escaped by the JSON writer, so the mark looks different in the
    // finished text. That is why the search below uses the mark written as JSON, quotes included,
    // and not the raw string.
    mark = "\x01" + std::to_string(storage::random_engine()());
    // Overwrites any "audio" the page put into params; "format" is replaced in the same way below.
    params["audio"] = mark;
    // The reference as it was read: blanks around a path are not part of its extension.
    params["format"] = audio_format(text::trim_unicode(r.audio_ref), r.format);
  }
  json body = json::object();
  body["idempotency_key"] = std::move(r.idempotency_key);
  body["key"] = key;
  body["kind"] = std::move(r.kind);
  body["model"] = std::move(r.model);
  body["params"] = std::move(params);
  std::string text = jsonx::write_compact(body);
  if (mark.empty()) return text;
  const std::string quoted = jsonx::write_compact(json(mark));
  // The mark was written into this very text, so the search is expected to succeed; `at` is the
  // offset of its opening quote.
  const std::size_t at = text.find(quoted);
  // In large pages where the system gives them: a fault for every small page of a fresh buffer
  // of megabytes costs as much as the encoding.
  std::string out =
      shell::body_buffer(text.size() - quoted.size() + 2 + text::base64_length(sound.size()));
  {
    // Every byte of it is written next: its pages are made in one call rather than one fault at
    // a time, which is what a fresh buffer of megabytes costs most (a refusal changes nothing).
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // The start is rounded up and the end down, so only pages lying wholly inside the buffer are
    // touched. With pages of 4096 bytes, a buffer at 0x1010 of 0x3000 bytes gives 0x2000 to
    // 0x4000, two pages. The mask relies on the page size being a power of two.
    const auto from = (reinterpret_cast<std::uintptr_t>(out.data()) + page - 1) & ~(page - 1);
    const auto to = (reinterpret_cast<std::uintptr_t>(out.data()) + out.size()) & ~(page - 1);
    // A buffer too small to hold a whole page gives `to` at or below `from`; without the test the
    // unsigned difference could wrap to a huge length.
    if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
  }
  char* o = std::copy_n(text.data(), at, out.data());
  *o++ = '"';
  // Written raw between the quotes: the base64 alphabet has no character that JSON requires to be
  // escaped.
  text::base64_encode_to(sound, o);
  o += text::base64_length(sound.size());
  *o++ = '"';
  // Resumes just past the quoted mark, copying whatever JSON follows the sound.
  std::copy(text.begin() + static_cast<std::ptrdiff_t>(at + quoted.size()), text.end(), o);
  return out;
}

// ---- Video ----------------------------------------------------------------------------------

std::chrono::seconds video_timeout(std::uint64_t n) {
  // Rounds up by testing the remainder, which cannot overflow as adding MEBIBYTE - 1 could. A body
  // of 3 MiB and one byte counts as 4, giving 4 * 8 + 60 = 92 s.
  const std::uint64_t started = n / MEBIBYTE + (n % MEBIBYTE != 0 ? 1 : 0);
  // The cap is applied before the multiplication, so a huge size cannot overflow: 105 * 8 + 60 =
  // 900 s.
  return std::chrono::seconds(std::min<std::uint64_t>(started, 105) * 8 + 60);
}

std::expected<llm::Request, std::string> video_get(std::string url, std::string_view key,
                                                   std::chrono::seconds timeout) {
  // Tested before the request is built, so a key unfit for a header fails locally. The error is a
  // bare text, to which callers add their own prefix.
  if (!net::header_value_ok(key))
    return std::unexpected(std::string("failed to parse header value"));
  llm::Request r;
  r.method = "GET";
  r.url = std::move(url);
  r.headers = {"x-vorn-key: " + std::string(key)};
  r.timeout = net::scaled_wait(timeout);
  // The key travels in a header: never to another host.
  r.same_host_redirects = true;
  return r;
}

std::string video_url(std::string_view job_id, std::string_view tail) {
  // Only the job id goes through path_segment; the tail is appended as it is, so "/content" keeps
  // its slash.
  return net::server_base() + std::string(VIDEO_PATH) + "/" + net::path_segment(job_id) +
         std::string(tail);
}

// ---- Page commands --------------------------------------------------------------------------

std::expected<json, std::string> agg_model_stats() {
  auto got = exchange(get_request(AVG_COST_PATH, {}, STATS_TIMEOUT));
  if (!got) return std::unexpected("сводка недоступна: " + got.error().text);
  // The status is tested before the rows are read; otherwise a refusal's body would look like an
  // empty list of models.
  if (!success(got->status))
    return std::unexpected(refusal_message(status_code(got->status), got->value, got->text));
  json rows = json::array();
  for (AvgRow& row : avg_rows(got->value)) {
    json one = json::object();
    one["model"] = std::move(row.model);
    one["avg_tokens"] = row.avg_tokens;
    rows.push_back(std::move(one));
  }
  return rows;
}

std::expected<json, std::string> agg_capabilities() {
  auto got = exchange(get_request(CAPABILITIES_PATH, {}, CAPABILITIES_TIMEOUT));
  if (!got) return std::unexpected("справочник возможностей недоступен: " + got.error().text);
  if (!success(got->status))
    return std::unexpected("справочник возможностей: " + std::to_string(got->status));
  try {
    // Parsed again from the text, although exchange() has already tried: Reply::value turns a
    // failed parse into null and loses the reason, while the exception gives a cause to report. An
    // unread body is an empty text and fails here as well.
    return json::parse(got->text);
  } catch (const json::exception& e) {
    return std::unexpected(std::string("справочник возможностей не разобрался: ") + e.what());
  }
}

// Refusals of this quote never carry a retry hint, while those of the audio and video quotes may
// take one from the body.
std::expected<json, json> agg_price(PriceReq request) {
  return quote(PRICE_PATH, price_query(request), Retry::None, price_quote);
}

std::expected<json, json> agg_audio_price(AudioPriceReq request) {
  return quote(AUDIO_PRICE_PATH, audio_price_query(request), Retry::Body, audio_price_quote);
}

std::expected<json, json> agg_video_price(VideoPriceReq request) {
  return quote(VIDEO_PRICE_PATH, video_price_query(request), Retry::Body, video_price_quote);
}

// Everything that can fail locally before sending, from the key to reading the sound, is done
// first, so such a failure costs no request.
std::expected<json, json> agg_audio(lib::App& app, AudioReq request) {
  auto key = paid_request_key(request.idempotency_key);
  if (!key) return rejected(key.error());
  std::string sound;
  // The same word decides in audio_body whether the sound is inserted; the two tests have to stay
  // in step.
  if (request.kind == "transcribe") {
    auto bytes = audio_bytes(app, request.audio_ref);
    if (!bytes) return rejected(bytes.error());
    if (bytes->empty()) return rejected(failure(std::string(EMPTY_SOUND_FILE)));
    sound = std::move(*bytes);
  }
  std::string body = audio_body(*key, std::move(request), sound);
  // Frees the raw sound before a wait that may last minutes; the body already holds it as base64.
  sound = std::string();
  auto got = exchange(post_request(AUDIO_PATH, std::move(body), AUDIO_TIMEOUT));
  if (!got) return rejected(failure(std::string(SERVER_DOWN) + got.error().text));
  // The refusal is tested before `unread`, so a refusal whose body was lost is still reported
  // under its status.
  if (!success(got->status)) return rejected(refusal(*got, Retry::BodyOrHeader));
  // A paid answer cut short is no empty answer: its sound or text is lost, and the page must
  // hear of it.
  if (got->unread) return rejected(failure(std::move(*got->unread)));
  json out = audio_answer(got->value);
  // `result` and `b64` point into got->value, so `got` must stay alive and unchanged until the
  // extension has been read below.
  const json* result = member(got->value, "result");
  const json* b64 = result ? member(*result, "audio_b64") : nullptr;
  // No sound in the answer is a normal end, as with a transcription that returns only text. A
  // sound that is present but decodes to nothing is an error.
  if (!b64 || !b64->is_string()) return out;
  auto bytes = text::base64_decode(text::trim_unicode(b64->get_ref<const std::string&>()));
  if (!bytes) return rejected(failure(std::string(SOUND_UNDECODED) + bytes.error()));
  if (bytes->empty()) return rejected(failure(std::string(EMPTY_SOUND)));
  auto folder = media::media_dir(app);
  if (!folder) return rejected(failure(std::move(folder.error())));
  auto name = media::save_media_in(
      *folder, {reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()},
      audio_extension(*result));
  if (!name) return rejected(failure(std::move(name.error())));
  // The stored name is returned as a media reference, the form audio_bytes accepts, so a later job
  // can use this sound as its input.
  out["audio"] = std::string(MEDIA_REF) + *name;
  return out;
}

std::expected<json, json> agg_video_start(VideoReq request) {
  auto key = paid_request_key(request.idempotency_key);
  if (!key) return rejected(key.error());
  json body = json::object();
  body["idempotency_key"] = std::move(request.idempotency_key);
  body["key"] = std::move(*key);
  body["model"] = std::move(request.model);
  body["params"] = request.params.is_null() ? json::object() : std::move(request.params);
  std::string text = jsonx::write_compact(body);
  // The size is taken in a statement of its own, before the text is moved into the request; within
  // a single call the move could come first and leave nothing to measure.
  const std::chrono::seconds timeout = video_timeout(text.size());
  auto got = exchange(post_request(VIDEO_PATH, std::move(text), timeout));
  if (!got) return rejected(failure(std::string(SERVER_DOWN) + got.error().text));
  if (!success(got->status)) return rejected(refusal(*got, Retry::BodyOrHeader));
  const json* id = member(got->value, "job_id");
  // Without an id the page could neither poll nor fetch the job, so a successful status alone is
  // not enough.
  if (!id || !id->is_string() || id->get_ref<const std::string&>().empty())
    return rejected(failure(std::string(NO_JOB_ID)));
  json out = json::object();
  out["job_id"] = *id;
  const json* status = member(got->value, "status");
  // Only a missing or mistyped status becomes "pending"; a status given as text is passed on
  // unchanged.
  out["status"] = status && status->is_string() ? *status : json("pending");
  out["reserved_tokens"] = number(got->value, "reserved_tokens");
  return out;
}

// Needs only the account key: neither the offer nor an idempotency key is checked, unlike for a
// start.
std::expected<json, json> agg_video_status(std::string job_id) {
  auto key = key_or_local_err();
  if (!key) return rejected(key.error());
  auto request = video_get(video_url(job_id), *key, STATUS_TIMEOUT);
  if (!request) return rejected(failure(std::string(SERVER_DOWN) + request.error()));
  auto got = exchange(std::move(*request));
  if (!got) return rejected(failure(std::string(SERVER_DOWN) + got.error().text));
  if (!success(got->status)) return rejected(refusal(*got, Retry::Body));
  return video_status(got->value, got->text);
}

std::expected<json, json> agg_video_fetch(lib::App& app, std::string job_id) {
  auto key = key_or_local_err();
  if (!key) return rejected(key.error());
  auto request = video_get(video_url(job_id, "/content"), *key, FETCH_TIMEOUT);
  if (!request) return rejected(failure(std::string(CLIP_DOWN) + request.error()));
  // The clip goes straight to a file in the media folder as it arrives: memory stays flat
  // whatever its size, and a clip that does not arrive whole leaves nothing behind.
  long status = 0;
  // Engaged only after a successful head and an opened file. on_chunk relies on this to tell clip
  // bytes from the body of a refusal. The callbacks hold these locals by reference, so they must
  // outlive the exchange.
  std::optional<media::PoolWriter> clip;
  std::optional<std::string> store_error;
  std::string refusal_body;
  request->on_head = [&](const llm::Response& head) {
    status = head.status;
    // A refusal opens no file; its body is collected in memory by on_chunk to build the message.
    if (!success(status)) return true;
    auto folder = media::media_dir(app);
    if (!folder) {
      store_error = std::move(folder.error());
      return false;
    }
    auto writer = media::PoolWriter::open(*folder, "mp4");
    if (!writer) {
      store_error = std::move(writer.error());
      return false;
    }
    clip.emplace(std::move(*writer));
    if (head.content_length) clip->expect(*head.content_length);
    return true;
  };
  request->on_chunk = [&](std::string_view piece) {
    if (!clip) {
      // Bounds the memory a refusal can take, as these bytes do not go to the disk.
      if (refusal_body.size() + piece.size() > llm::DEFAULT_MAX_BODY) return false;
      refusal_body.append(piece);
      return true;
    }
    if (auto w = clip->write(piece); !w) {
      // Remembered here because the callback can return only a bool; the cause is reported after
      // the exchange.
      store_error = std::move(w.error());
      return false;
    }
    return true;
  };
  const std::string url = request->url;
  auto sent = client().exchange(*request);
  if (!sent) {
    log_exchange(url, net::classify(sent.error()));
    return rejected(failure(std::string(CLIP_DOWN) + sent.error().text));
  }
  log_exchange(url, std::to_string(sent->status));
  if (!success(sent->status)) {
    Reply r;
    r.status = sent->status;
    // The collected bytes are put back into the response so that llm::body_text reads them as it
    // does an ordinary answer.
    sent->body = std::move(refusal_body);
    r.text = llm::body_text(*sent);
    read_value(r);
    return rejected(refusal(r, Retry::Body));
  }
  // Looked at before body_error, so that a failed write is reported by its own cause and not as a
  // broken connection.
  if (store_error) return rejected(failure(std::move(*store_error)));
  if (sent->body_error) return rejected(failure(std::string(CLIP_CUT) + *sent->body_error));
  if (!clip || clip->written() == 0) return rejected(failure(std::string(EMPTY_CLIP)));
  // Comes last: each earlier return leaves the clip without keep(), so a clip that was cut off,
  // empty or badly stored is not kept.
  auto name = clip->keep();
  if (!name) return rejected(failure(std::move(name.error())));
  return json(std::string(MEDIA_REF) + *name);
}

}  // namespace agg

namespace args {
namespace {

// Each entry ties a key of the page's object to a struct member. The text is the key itself, so
// renaming a member leaves what the page must send unchanged.
constexpr Field<agg::PriceReq> PRICE_REQ[] = {
    field<&agg::PriceReq::model>("model", true),
    field<&agg::PriceReq::quality>("quality"),
    field<&agg::PriceReq::size>("size"),
    field<&agg::PriceReq::shape>("shape"),
    field<&agg::PriceReq::references>("references"),
};

// Entries without `true` may be missing. Missing params stay null, which audio_body turns into {},
// and an empty format lets the reference's extension decide.
constexpr Field<agg::AudioReq> AUDIO_REQ[] = {
    field<&agg::AudioReq::idempotency_key>("idempotency_key", true),
    field<&agg::AudioReq::kind>("kind", true),
    field<&agg::AudioReq::model>("model", true),
    field<&agg::AudioReq::params>("params"),
    field<&agg::AudioReq::audio_ref>("audio_ref"),
    field<&agg::AudioReq::format>("format"),
};

constexpr Field<agg::AudioPriceReq> AUDIO_PRICE_REQ[] = {
    field<&agg::AudioPriceReq::model>("model", true),
    field<&agg::AudioPriceReq::characters>("characters"),
};

// Missing params stay null here too, and agg_video_start replaces them with {}.
constexpr Field<agg::VideoReq> VIDEO_REQ[] = {
    field<&agg::VideoReq::idempotency_key>("idempotency_key", true),
    field<&agg::VideoReq::model>("model", true),
    field<&agg::VideoReq::params>("params"),
};

constexpr Field<agg::VideoPriceReq> VIDEO_PRICE_REQ[] = {
    field<&agg::VideoPriceReq::model>("model", true),
    field<&agg::VideoPriceReq::duration>("duration"),
    field<&agg::VideoPriceReq::resolution>("resolution"),
    field<&agg::VideoPriceReq::aspect_ratio>("aspect_ratio"),
};

}  // namespace

// The readers differ only in their table and in the type name `expected`; a new request field
// needs a table entry above, not a change here.
std::optional<agg::PriceReq> Reader<agg::PriceReq>::read(const json& v, std::string& cause) {
  return read_fields(v, PRICE_REQ, expected, cause);
}
std::optional<agg::AudioReq> Reader<agg::AudioReq>::read(const json& v, std::string& cause) {
  return read_fields(v, AUDIO_REQ, expected, cause);
}
std::optional<agg::AudioPriceReq> Reader<agg::AudioPriceReq>::read(const json& v,
                                                                   std::string& cause) {
  return read_fields(v, AUDIO_PRICE_REQ, expected, cause);
}
std::optional<agg::VideoReq> Reader<agg::VideoReq>::read(const json& v, std::string& cause) {
  return read_fields(v, VIDEO_REQ, expected, cause);
}
std::optional<agg::VideoPriceReq> Reader<agg::VideoPriceReq>::read(const json& v,
                                                                   std::string& cause) {
  return read_fields(v, VIDEO_PRICE_REQ, expected, cause);
}

}  // namespace args
