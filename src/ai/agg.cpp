/*
 * Sends generation requests to the service, follows the answer as it arrives, and turns the
 * outcome into a JSON value or an AggErr. agg_generate takes a page's call: it checks the offer,
 * journals image requests, registers the run and then reaches send_generate through run_generate.
 * resume_waiting rebuilds a journalled request and sends it through send_generate again. Image
 * downloads share one set of slots across the process, and a cancellation gives its slot back at
 * once. A failure crosses the abort layer as JSON text, which err_of_text reads back.
 */
#include "src/ai/agg.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "src/core/json_push.h"
#include "src/core/json_strict.h"
#include "src/core/json_write.h"
#include "src/core/text.h"
#include "src/diag/keystore.h"
#include "src/net/netlog.h"
#include "src/net/server.h"
#include "src/net/testnet.h"

namespace agg {

// Null for a value that is not an object as well as for a missing key, so an unchecked answer can
// be probed directly. The pointer is good only while v lives unchanged.
const json* member(const json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

namespace {

constexpr std::string_view NO_KEY = "ключ аккаунта не сохранён — войдите в аккаунт";
constexpr std::string_view KEY_UNREADABLE = "ключ аккаунта не читается — войдите в аккаунт заново";
constexpr std::string_view KEY_REFUSED = "ключ аккаунта не принят — войдите в аккаунт заново";
constexpr std::string_view BLANK_KEY = BLANK_KEY_TEXT;
constexpr std::string_view UNREADABLE_ANSWER = "ответ сервера не разбирается";
constexpr std::string_view TOO_BIG = TOO_BIG_TEXT;
constexpr std::string_view OFFER_NOT_ACCEPTED = "legal:offer";

constexpr std::chrono::seconds DEFAULT_DEADLINE{300};
constexpr std::uint64_t SHORTEST_DEADLINE = 30;
constexpr std::uint64_t LONGEST_DEADLINE = 900;
// What a refusal's explanation may be at most, and its share of the network log.
constexpr std::size_t EXPLANATION_CHARS = 200;
constexpr std::size_t LOG_CHARS = 160;
constexpr std::size_t KIND_LETTERS = 16;

constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();

bool success(long status) {
  return status >= 200 && status <= 299;
}

AggErr failure(std::string_view message) {
  return AggErr{0, std::string(message), 0};
}

std::string trimmed(std::string_view s) {
  return std::string(text::trim_unicode(s));
}

// Counts the bytes that do not continue a UTF-8 sequence (10xxxxxx), so "ключ", 8 bytes long,
// counts as 4.
std::size_t char_count(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string fixed_text(std::uint16_t status) {
  switch (status) {
    case 400:
      return "запрос не принят сервером";
    case 401:
      return std::string(KEY_REFUSED);
    case 402:
      return "недостаточно средств";
    case 409:
      return "этот запрос уже выполняется";
    case 413:
      return "запрос слишком большой";
    case 429:
      return "лимит генераций достигнут";
    case 500:
    case 502:
    case 503:
    case 504:
      return "не получилось сгенерировать, попробуйте ещё раз";
    default:
      return "сервер отказал";
  }
}

// The explanation as the network log takes it: no control characters, at most 160 characters.
std::string log_explanation(const std::optional<std::string>& said) {
  if (!said) return "(тело пустое)";
  std::string kept;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < said->size() && chars < LOG_CHARS;) {
    const text::Utf8Step step = text::decode_utf8_at(*said, i);
    // Drops the control ranges 0-31 and 127-159, line breaks included, so the text stays on one
    // log line. Dropped characters do not count towards the limit.
    if (step.c >= 32 && !(step.c >= 127 && step.c <= 159)) {
      text::append_utf8(kept, step.c);
      ++chars;
    }
    i += step.len;
  }
  return kept.empty() ? "(тело пустое)" : kept;
}

// ---- The download slots -------------------------------------------------------------------

class Permits {
 public:
  bool try_take() {
    std::lock_guard lock(mu_);
    if (free_ == 0) return false;
    --free_;
    return true;
  }
  // Waits for a slot with no time limit; false when the token was cancelled first.
  bool take(const rt::CancelToken& token) {
    // The callback takes and drops the mutex before it notifies. Without that, a cancellation
    // landing between the waiter's check and its sleep would wake nobody, and the waiter would
    // sleep on.
    const std::uint64_t id = token.on_cancel([this] {
      { std::lock_guard lock(mu_); }
      more_.notify_all();
    });
    std::unique_lock lock(mu_);
    more_.wait(lock, [&] { return free_ > 0 || token.cancelled(); });
    // A cancellation wins even when a slot is free, and the slot is then left for another waiter.
    const bool got = !token.cancelled();
    if (got) --free_;
    // Unlocked before forget, because the callback locks the same mutex: were forget to wait for a
    // running callback, the two would block each other.
    lock.unlock();
    token.forget(id);
    return got;
  }
  void give() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    // All: a waiter whose token was cancelled leaves without the slot.
    more_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable more_;
  int free_ = DOWNLOAD_PERMITS;
};

Permits& permits() {
  static Permits shared;
  return shared;
}

// A slot held by one answer, given back once: by its end or by a cancellation, whichever comes
// first.
class Permit {
 public:
  ~Permit() { release(); }
  // The exchange and a cancellation may both get here, on different threads. Only the first finds
  // held_ true, so free_ cannot grow past DOWNLOAD_PERMITS.
  void release() {
    if (held_.exchange(false)) permits().give();
  }

 private:
  std::atomic<bool> held_{true};
};

// ---- The offer check ----------------------------------------------------------------------

std::mutex g_offer_mu;
OfferCheck g_offer;

// What one exchange with the service gathers.
struct Exchange {
  // Set by on_head once the answer's head is in; from then on the deadline no longer applies.
  bool head = false;
  long status = 0;
  // Tells a missed deadline from other failures of the exchange.
  bool late = false;
  bool too_big = false;
  // Body bytes taken so far, held to MAX_ANSWER.
  std::uint64_t got = 0;
  // The stated length of a successful image answer; 0 when the length is unknown.
  std::uint64_t total = 0;
  // A refusal's body, kept as text for its explanation.
  std::string refusal;
  // A successful answer's body, decoded as it arrives.
  jsonx::PushReader reader;
  // Set only for a successful image answer. The slot goes back when the last owner of the Permit
  // is gone, or earlier on a cancellation.
  std::shared_ptr<Permit> permit;
};

}  // namespace

json to_json(const AggProgress& p) {
  json out = json::object();
  out["key"] = p.key;
  out["job"] = p.job;
  out["phase"] = p.phase;
  out["got"] = p.got;
  out["total"] = p.total;
  return out;
}

// err_of_text reads these same three member names, so a rename has to be made in both.
json err_value(const AggErr& e) {
  json out = json::object();
  out["code"] = e.code;
  out["message"] = e.message;
  out["retry_after_seconds"] = e.retry_after_seconds;
  return out;
}

std::string err_json(const AggErr& e) {
  return jsonx::dump(err_value(e));
}

// Takes the object written by err_value or a bare array in the order code, message, delay, such as
// [429, "busy", 60]. Anything else gives nothing, and agg_generate then treats the text as a plain
// message.
std::optional<AggErr> err_of_text(std::string_view text) {
  const json v = json::parse(text.begin(), text.end(), nullptr, false);
  const json *code = nullptr, *message = nullptr, *retry = nullptr;
  if (v.is_object()) {
    code = member(v, "code");
    message = member(v, "message");
    retry = member(v, "retry_after_seconds");
  } else if (v.is_array() && v.size() == 3) {
    code = &v[0];
    message = &v[1];
    retry = &v[2];
  }
  if (!code || !message || !retry || !message->is_string()) return std::nullopt;
  const auto c = jsonx::as_i64(*code);
  const auto r = jsonx::as_i64(*retry);
  // The code has to fit the 16 bits of AggErr::code; a wider one would be cut to a different
  // status by the cast below.
  if (!c || *c < 0 || *c > 65535 || !r) return std::nullopt;
  return AggErr{static_cast<std::uint16_t>(*c), message->get<std::string>(), *r};
}

// A missing or unreadable key gives a 401 made here, without asking the service, so callers see
// the same code as when the service refuses the key.
std::expected<std::string, AggErr> key_or_local_err() {
  keystore::KeyRead read = keystore::read_account_key();
  if (!read.key.empty()) return std::move(read.key);
  return std::unexpected(AggErr{401, std::string(read.unreadable ? KEY_UNREADABLE : NO_KEY), 0});
}

// Tries the four members in order and takes the first text that is not blank, either the member
// itself or the "message" inside it. {"detail": "", "error": {"message": "busy"}} gives "busy".
// Failing that, the raw body serves if it is short and does not look like HTML or a JSON object.
std::optional<std::string> server_message(const json& value, std::string_view text) {
  for (std::string_view key : {"detail", "message", "error", "reason"}) {
    const json* v = member(value, key);
    if (!v) continue;
    if (v->is_string()) {
      std::string t = trimmed(v->get_ref<const std::string&>());
      if (!t.empty()) return t;
    } else if (const json* m = member(*v, "message"); m && m->is_string()) {
      std::string t = trimmed(m->get_ref<const std::string&>());
      if (!t.empty()) return t;
    }
  }
  const std::string_view t = text::trim_unicode(text);
  // Four bytes a character at most: a longer text is past the limit without counting.
  if (t.empty() || t.front() == '<' || t.front() == '{' || t.size() > 4 * EXPLANATION_CHARS ||
      char_count(t) > EXPLANATION_CHARS)
    return std::nullopt;
  return std::string(t);
}

// Two refusals come back as a code with fields after colons instead of a sentence: rkn_pending
// with the service's message, and hourly_limit_reached with limit and kind. A limit of 20 for
// "image" gives "hourly_limit_reached:20:image". Every other refusal is the fixed text for its
// status, followed by the service's explanation if there is one.
std::string refusal_message(std::uint16_t status, const json& value, std::string_view text) {
  const json* error = member(value, "error");
  const auto error_is = [error](std::string_view what) {
    return error && error->is_string() && error->get_ref<const std::string&>() == what;
  };
  if (status == 451 && error_is("rkn_pending")) {
    const json* m = member(value, "message");
    return "rkn_pending:" + (m && m->is_string() ? trimmed(m->get_ref<const std::string&>()) : "");
  }
  if (status == 429 && error_is("hourly_limit_reached")) {
    // Stays 0 when the limit is missing, not an integer or below 1.
    std::int64_t limit = 0;
    if (const json* l = member(value, "limit"))
      if (const auto n = jsonx::as_i64(*l); n && *n >= 1) limit = *n;
    // Only the letters a-z are kept, 16 at most, so a colon sent by the service cannot add a field
    // to the code.
    std::string kind;
    if (const json* k = member(value, "kind"); k && k->is_string())
      for (char c : k->get_ref<const std::string&>())
        if (c >= 'a' && c <= 'z' && kind.size() < KIND_LETTERS) kind += c;
    return "hourly_limit_reached:" + std::to_string(limit) + ":" + kind;
  }
  const std::optional<std::string> said = server_message(value, text);
  if (status == 401) net::log_line("агрегатор: 401 от сервера — " + log_explanation(said));
  std::string out = fixed_text(status);
  if (said && !said->empty()) out += ": " + *said;
  return out;
}

// Reads a whole number of seconds with an optional sign. The header's other form, an HTTP date,
// contains letters and gives 0, as do an absent and a malformed header.
std::int64_t retry_after_header(const std::optional<std::string>& header) {
  if (!header || !text::is_visible_ascii(*header)) return 0;
  std::string_view v = *header;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  bool negative = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  // Nineteen digits come to less than 10^19, which fits 64 unsigned bits, so the loop below cannot
  // overflow. The signed limit is checked after it.
  if (v.empty() || v.size() > 19) return 0;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n > static_cast<std::uint64_t>(I64_MAX)) return 0;
  return negative ? -static_cast<std::int64_t>(n) : static_cast<std::int64_t>(n);
}

// The body's number wins over the header if it is at least 1: a body with 0 and a header of "30"
// give 30. A 451 gives 0 whatever was sent, and so does a negative header.
std::int64_t retry_hint(std::uint16_t status, const json& value,
                        const std::optional<std::string>& header) {
  std::int64_t retry = 0;
  if (const json* r = member(value, "retry_after_seconds"))
    if (const auto n = jsonx::as_i64(*r); n && *n >= 1) retry = *n;
  if (retry < 1) retry = retry_after_header(header);
  return retry < 1 || status == 451 ? 0 : retry;
}

// Builds the result anew from the known members, so whatever else the service sends stops here.
// {"data": [{"b64_json": "A", "url": "u"}, {"url": "v"}]} becomes {"data": [{"b64_json": "A"}]}.
// The strings are moved, since a picture in base64 is large.
json white_result(json value) {
  json out = json::object();
  if (!value.is_object()) return out;
  if (auto data = value.find("data"); data != value.end() && data->is_array()) {
    json kept = json::array();
    for (json& item : *data) {
      if (!item.is_object()) continue;
      auto b64 = item.find("b64_json");
      if (b64 == item.end() || !b64->is_string()) continue;
      json one = json::object();
      one["b64_json"] = std::move(*b64);
      kept.push_back(std::move(one));
    }
    // With no usable item the member is left out, so a "data" that is present has at least one
    // entry.
    if (!kept.empty()) out["data"] = std::move(kept);
  }
  if (auto t = value.find("text"); t != value.end() && t->is_string()) out["text"] = std::move(*t);
  return out;
}

// Counts that are missing or not integers read as 0, while tokens_charged and token_rate_kopecks
// stay unset, so usage_json can write null for "not stated". A value that is not an object gives
// an answer with its defaults.
AggAnswer answer_of(json value) {
  AggAnswer a;
  if (!value.is_object()) return a;
  const auto integer = [&value](std::string_view key) -> std::int64_t {
    const json* v = member(value, key);
    return v ? jsonx::as_i64(*v).value_or(0) : 0;
  };
  a.credits_charged = integer("credits_charged");
  a.credits_left = integer("credits_left");
  a.tokens_in = integer("tokens_in");
  a.tokens_out = integer("tokens_out");
  if (const json* t = member(value, "tokens_charged"); t && t->is_number())
    a.tokens_charged = t->get<double>();
  if (const json* r = member(value, "token_rate_kopecks")) a.token_rate_kopecks = jsonx::as_i64(*r);
  auto result = value.find("result");
  a.result = white_result(result != value.end() ? std::move(*result) : json(nullptr));
  return a;
}

json usage_json(AggAnswer&& a) {
  json out = json::object();
  out["result"] = std::move(a.result);
  out["credits_charged"] = a.credits_charged;
  out["credits_left"] = a.credits_left;
  out["tokens_in"] = a.tokens_in;
  out["tokens_out"] = a.tokens_out;
  out["tokens_charged"] = a.tokens_charged ? json(*a.tokens_charged) : json(nullptr);
  out["token_rate_kopecks"] = a.token_rate_kopecks ? json(*a.token_rate_kopecks) : json(nullptr);
  return out;
}

// Copies the whole answer first, pictures included; pass an rvalue where the answer is no longer
// needed.
json usage_json(const AggAnswer& a) {
  return usage_json(AggAnswer(a));
}

// A stated timeout is held to 30-900 s: 10 becomes 30 and 5000 becomes 900.
std::chrono::seconds deadline_of(const AggReq& r) {
  if (!r.timeout_sec) return DEFAULT_DEADLINE;
  return std::chrono::seconds(std::clamp(*r.timeout_sec, SHORTEST_DEADLINE, LONGEST_DEADLINE));
}

void report_queued(const Progress& progress, const AggReq& r, std::uint64_t total) {
  if (progress) progress(AggProgress{r.idempotency_key, r.job, "queue", 0, total});
}

LoadThrottle::LoadThrottle(Now now) : now_(std::move(now)) {}

// Uses the clock given to the constructor, or the steady clock if that one is empty.
std::chrono::steady_clock::time_point LoadThrottle::now() const {
  return now_ ? now_() : std::chrono::steady_clock::now();
}

void LoadThrottle::start() {
  last_ = now();
}

// Lets a report through when LOAD_GAP has passed since the last one, or when the download has
// reached its stated total, so the final figure is not swallowed. With an unknown total of 0 only
// the gap counts. A true result restarts the gap.
bool LoadThrottle::due(std::uint64_t got, std::uint64_t total) {
  const auto t = now();
  const bool reached = total > 0 && got >= total;
  if (!reached && t - last_ < LOAD_GAP) return false;
  last_ = t;
  return true;
}

std::expected<void, std::string> check_offer() {
  OfferCheck check;
  {
    // Copied under the lock and run outside it, so a slow check blocks nobody and may itself call
    // set_offer_check.
    std::lock_guard lock(g_offer_mu);
    check = g_offer;
  }
  // Until a check is installed the offer counts as not accepted, so nothing can be bought by
  // default.
  if (!check) return std::unexpected(std::string(OFFER_NOT_ACCEPTED));
  return check();
}

void set_offer_check(OfferCheck check) {
  std::lock_guard lock(g_offer_mu);
  g_offer = std::move(check);
}

const llm::Client& client() {
  return llm::client_for(net::server_base());
}

// Blocks until the answer is complete or has failed. Progress runs "draw", then for a successful
// image "queue" if no slot is free, then "load". Failures found on this side carry code 0, apart
// from the 401 for the account key; refusals by the service carry its status.
std::expected<AggAnswer, AggErr> send_generate(const AggReq& req, const Progress& progress,
                                               const rt::CancelToken& token) {
  if (token.cancelled()) return std::unexpected(failure(aborts::CANCELLED));
  auto key = key_or_local_err();
  if (!key) return std::unexpected(std::move(key.error()));
  // Whitespace alone counts as blank. Checked before anything is sent, since a repeat could not be
  // recognised without the key.
  if (text::trim_unicode(req.idempotency_key).empty()) return std::unexpected(failure(BLANK_KEY));
  // The key travels in the body only, as the service takes it; no body reaches a log.
  json body = json::object();
  body["key"] = std::move(*key);
  body["idempotency_key"] = req.idempotency_key;
  body["kind"] = req.kind;
  body["model"] = req.model;
  body["params"] = req.params.is_null() ? json::object() : req.params;
  const std::string url = net::server_base() + std::string(GENERATE_PATH);
  const bool image = req.kind == "image";
  const auto tell = [&](std::string_view phase, std::uint64_t got, std::uint64_t total) {
    if (progress)
      progress(AggProgress{req.idempotency_key, req.job, std::string(phase), got, total});
  };
  tell("draw", 0, 0);

  const std::chrono::seconds deadline = deadline_of(req);
  // Fixed before the exchange starts, so connecting and sending the body use up the same time as
  // the wait for the head.
  const auto head_by = std::chrono::steady_clock::now() + net::scaled_wait(deadline);
  Exchange x;
  LoadThrottle throttle;
  // 0 means that no cancel callback was registered, so there is nothing to forget after the
  // exchange.
  std::uint64_t release_id = 0;
  llm::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {"content-type: application/json"};
  request.body = jsonx::dump(body);
  request.timeout = net::scaled_wait(REQUEST_TIMEOUT);
  request.body_stall = net::scaled_wait(BODY_SILENCE);
  // A redirect resends the body, key and all: only to the same host.
  request.same_host_redirects = true;
  // The deadline bounds the wait for the head only; a long download is guarded by the silence.
  request.keep_going = [&] {
    if (token.cancelled()) return false;
    if (!x.head && std::chrono::steady_clock::now() >= head_by) {
      x.late = true;
      return false;
    }
    return true;
  };
  request.on_head = [&](const llm::Response& head) {
    if (token.cancelled()) return false;
    x.head = true;
    x.status = head.status;
    // Turns an answer away on its stated length, before any of the body is taken. on_chunk counts
    // the real bytes as well, since the length may be absent.
    if (head.content_length && *head.content_length > MAX_ANSWER) {
      x.too_big = true;
      return false;
    }
    // A refusal goes on without a slot, so its explanation is not held up by image downloads.
    if (!success(x.status)) return true;
    if (head.content_length) x.reader.expect(*head.content_length);
    if (!image) return true;
    x.total = head.content_length.value_or(0);
    // Tried without waiting first, so "queue" is reported only when there really is a wait.
    if (!permits().try_take()) {
      report_queued(progress, req, x.total);
      // False here means cancelled, with no slot held; the check after the exchange turns it into
      // the cancellation error.
      if (!permits().take(token)) return false;
    }
    // From here the Permit owns the slot taken above; any return added before this line would have
    // to give the slot back itself.
    x.permit = std::make_shared<Permit>();
    // The callback holds its own share of the Permit, so it never touches a dead Exchange. It
    // frees the slot at the moment of cancellation, without waiting for the exchange to unwind.
    release_id = token.on_cancel([permit = x.permit] { permit->release(); });
    tell("load", 0, x.total);
    // The zero report has just gone out, so the gap is counted from it.
    throttle.start();
    return true;
  };
  request.on_chunk = [&](std::string_view chunk) {
    if (token.cancelled()) return false;
    if (x.got + chunk.size() > MAX_ANSWER) {
      x.too_big = true;
      return false;
    }
    x.got += chunk.size();
    if (success(x.status))
      x.reader.push(chunk);
    else
      x.refusal.append(chunk);
    if (x.permit && throttle.due(x.got, x.total)) tell("load", x.got, x.total);
    return true;
  };

  const auto sent = client().exchange(request);
  // Drops the callback's share of the Permit, leaving x as the last owner. The slot then goes back
  // when this function returns, after the answer has been parsed.
  if (release_id != 0) token.forget(release_id);
  // Looked at before the other outcomes: the callbacks break off the exchange on a cancellation,
  // and that must not be reported as a network failure.
  if (token.cancelled()) return std::unexpected(failure(aborts::CANCELLED));
  const std::string where = "агрегатор: " + net::short_url(url) + " -> ";
  if (x.late) {
    net::log_line(where + "net:timeout");
    return std::unexpected(
        failure("сервер не ответил за " + std::to_string(deadline.count()) + " с"));
  }
  if (!sent) {
    net::log_line(where + net::classify(sent.error()));
    return std::unexpected(failure("сервер недоступен: " + sent.error().text));
  }
  // A redirect to another host ends with its own head, which on_head never saw.
  const long status = sent->status;
  net::log_line(where + std::to_string(status));
  // Comes before the status check, so an oversized refusal is reported as too big and not by its
  // status.
  if (x.too_big) return std::unexpected(failure(TOO_BIG));
  if (sent->stalled)
    return std::unexpected(failure("связь замолчала: " + std::to_string(BODY_SILENCE.count()) +
                                   " с без новых данных"));
  if (sent->body_error) return std::unexpected(failure("связь оборвалась: " + *sent->body_error));
  if (!success(status)) {
    const std::string said =
        text::is_valid_utf8(x.refusal) ? std::move(x.refusal) : text::to_valid_utf8(x.refusal);
    json value = json::parse(said.begin(), said.end(), nullptr, false);
    // A body that is not JSON becomes null and is judged by its text alone. An HTML page sent with
    // a 502 gives just the fixed text for 502.
    if (value.is_discarded()) value = nullptr;
    const auto code = static_cast<std::uint16_t>(std::clamp<long>(status, 0, 65535));
    return std::unexpected(AggErr{code, refusal_message(code, value, said),
                                  retry_hint(code, value, sent->retry_after)});
  }
  std::optional<json> value = x.reader.finish();
  // A bare null is valid JSON but holds no answer, so it fails like a body that cannot be parsed.
  if (!value || value->is_null()) return std::unexpected(failure(UNREADABLE_ANSWER));
  return answer_of(std::move(*value));
}

// Hands the error on as JSON text, which keeps the code and the delay inside one string until
// agg_generate unpacks it.
std::expected<AggAnswer, std::string> run_generate(const AggReq& request, lib::App& app,
                                                   const rt::CancelToken& token) {
  auto got = send_generate(
      request, [&app](const AggProgress& p) { emit_progress(app, p); }, token);
  if (!got) return std::unexpected(err_json(got.error()));
  return std::move(*got);
}

void emit_progress(lib::App& app, const AggProgress& progress) {
  app.shell().emit(PROGRESS_EVENT, to_json(progress));
}

json journal_req(const AggReq& r) {
  json out = json::object();
  out["idempotency_key"] = r.idempotency_key;
  out["timeout_sec"] = r.timeout_sec ? json(*r.timeout_sec) : json(nullptr);
  out["kind"] = r.kind;
  out["model"] = r.model;
  out["params"] = r.params;
  out["job"] = r.job;
  out["page"] = r.page;
  return out;
}

void resume_job(lib::App& app, AggReq request, std::uint64_t run_id) {
  // The same request under the same key: the service answers it as the repeat it is, and no
  // offer check runs, since nothing new is bought.
  auto got = send_generate(request, [&app](const AggProgress& p) { emit_progress(app, p); });
  // Both forms match what agg_generate stores for a live run, so readers of the registry need not
  // tell a resumed run from a live one.
  jobs::Outcome outcome = got ? jobs::Outcome{true, usage_json(std::move(*got))}
                              : jobs::Outcome{false, err_value(got.error())};
  app.state<Jobs>().finish_run(request.idempotency_key, run_id, std::move(outcome));
}

// False means that the record cannot be resumed and no run was started. True means that the run is
// registered and its request is on its way in the background.
bool resume_waiting(lib::App& app, const jobs::Waiting& record) {
  std::string cause;
  auto request = args::read_value<AggReq>(record.req, cause);
  // A record whose request names another key could never be answered under its own.
  if (!request || request->idempotency_key != record.key) return false;
  // Registered before the task starts, so finish_run has a run to close however soon the answer
  // comes.
  const std::uint64_t run_id =
      app.state<Jobs>().start_restored(record.key, record.job, record.started_ms);
  // The task keeps app by reference, so app has to outlive it.
  rt::spawn_blocking([&app, request = std::move(*request), run_id]() mutable {
    resume_job(app, std::move(request), run_id);
  });
  return true;
}

// Returns once the work is handed to aborts::cancellable; the reply comes later from the last
// callback. The image record is journalled before anything is sent, so resume_waiting has a
// request to repeat if the answer is lost.
void agg_generate(shell::Responder reply, lib::App& app, Aborts& aborts, Jobs& jobs,
                  AggReq request) {
  if (auto offer = check_offer(); !offer) {
    // Refused before the journal and the registry are touched, so nothing is left to resume or
    // finish.
    reply.respond(shell::Reply::error(err_value(AggErr{451, std::move(offer.error()), 0})));
    return;
  }
  // Shared because both callbacks below need the request after this function has returned.
  auto req = std::make_shared<const AggReq>(std::move(request));
  const std::string& key = req->idempotency_key;
  // A blank key can never be answered: no record waits for it.
  if (req->kind == "image" && !text::trim_unicode(key).empty())
    jobs::journal_put({key, req->job, req->model, text::now_ms(), journal_req(*req)});
  const std::uint64_t run_id = jobs.start_on(key, req->job, "agg", req->page);
  aborts::cancellable(
      aborts, req->job,
      [&app, req](rt::CancelToken token, aborts::Done done) {
        auto got = run_generate(*req, app, token);
        done(got ? shell::Reply::value_of(usage_json(std::move(*got)))
                 : shell::Reply::error(std::move(got.error())));
      },
      [&jobs, req, run_id, reply](shell::Reply outcome) {
        if (outcome.ok) {
          // The answer goes out as text written once, and the registry keeps the value itself:
          // a large picture is never copied.
          auto text = std::make_shared<const std::string>(
              jsonx::write_compact(outcome.value, jsonx::NonAscii::EscapeWhileShort));
          // The text above has to be written first, because this moves the value away. A run_id of
          // 0 marks a call with no run to close.
          if (run_id != 0)
            jobs.finish_run(req->idempotency_key, run_id, {true, std::move(outcome.value)});
          // The reply carries the owner of the text along with the view into it, so the text
          // outlives this callback.
          reply.respond(shell::Reply::written_of({text, *text}));
          return;
        }
        const std::string said = outcome.value.is_string() ? outcome.value.get<std::string>()
                                                           : jsonx::dump(outcome.value);
        // Text from run_generate unpacks to its code and delay. Any other text becomes the message
        // of an error with code 0.
        json value = err_value(err_of_text(said).value_or(failure(said)));
        // The value is copied here because the reply below still needs it.
        if (run_id != 0) jobs.finish_run(req->idempotency_key, run_id, {false, value});
        reply.respond(shell::Reply::error(std::move(value)));
      });
}

}  // namespace agg

namespace args {
namespace {

// The members in declaration order, which is also the array form's.
constexpr Field<agg::AggReq> AGG_REQ[] = {
    field<&agg::AggReq::idempotency_key>("idempotency_key", true),
    field<&agg::AggReq::timeout_sec>("timeout_sec"),
    field<&agg::AggReq::kind>("kind", true),
    field<&agg::AggReq::model>("model", true),
    field<&agg::AggReq::params>("params"),
    field<&agg::AggReq::job>("job"),
    field<&agg::AggReq::page>("page"),
};

}  // namespace

// resume_waiting reads journalled requests through this table, so a member renamed or added in
// AGG_REQ needs the same change in journal_req, or old and new records stop matching.
std::optional<agg::AggReq> Reader<agg::AggReq>::read(const json& v, std::string& cause) {
  return read_fields(v, AGG_REQ, expected, cause);
}

}  // namespace args
