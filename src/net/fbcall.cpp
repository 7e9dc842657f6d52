/*
 * Turns one call of the exchange into an HTTP request and its answer into a JSON value or a
 * failure record. Both forms of Api::call end in Api::send, which sets the account key and hands
 * net::send_to_server a callback that builds the request once the base address is known. Failures
 * met from the sender onwards pass through Api::fail and so reach the action log; arguments that
 * do not fit, an invalid method and a missing key are returned without a note. The escaping
 * helpers in net keep texts from changing the shape of a URL.
 */
#include "src/net/fbcall.h"

#include "src/core/json_strict.h"
#include "src/core/text.h"
#include "src/diag/actionlog.h"
#include "src/diag/keystore.h"
#include "src/net/server.h"

namespace net {
namespace {

// The ranges are spelled out rather than left to the locale, so every byte from 128 up counts as
// reserved and gets escaped.
bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Every byte but the unreserved ones as "%XX"; a blank as "+" in a form.
std::string escaped(std::string_view text, bool form) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // The shift and the mask below index HEX, so the byte must be unsigned: a negative char would
    // give a negative index. Byte 0xE9 gives "%E9".
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else if (form && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

}  // namespace

// Carriage return and line feed are among the refused bytes, so a value cannot end its line and
// begin another header. Bytes from 128 up pass.
bool header_value_ok(std::string_view v) {
  for (char c : v) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 32 && b != '\t') || b == 127) return false;
  }
  return true;
}

// A blank or a line break is no token character, so an accepted method stays a single word of the
// request line.
bool valid_method(std::string_view m) {
  if (m.empty()) return false;
  for (char c : m) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::string form_encode(std::string_view text) {
  return escaped(text, true);
}

std::string form_query(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Every pair adds at least "=", so an empty out means the first pair even when names are
    // empty. The pair ("a b", "1&2") becomes "a+b=1%262".
    if (!out.empty()) out += '&';
    out += form_encode(name);
    out += '=';
    out += form_encode(value);
  }
  return out;
}

std::string path_segment(std::string_view text) {
  // Dots are unreserved and would pass through escaped unchanged, so the two texts that have a
  // meaning as a whole segment are handled first. Dots inside a longer text stay: "a/b.c" gives
  // "a%2Fb.c".
  if (text == "." || text == "..") return text.size() == 1 ? "%2E" : "%2E%2E";
  return escaped(text, false);
}

std::expected<llm::Request, std::string> build_server_request(const ServerRequest& d,
                                                              const llm::Client&,
                                                              const std::string& base) {
  if (!valid_method(d.method)) return std::unexpected("invalid HTTP method");
  // A base of nothing but blanks counts as none, since the path alone would be a relative URL. The
  // path is appended as it stands, so its parts must be escaped beforehand.
  if (base.find_first_not_of(" \t\r\n") == std::string::npos)
    return std::unexpected(std::string("builder error: relative URL without a base"));
  llm::Request r;
  r.method = d.method;
  r.url = base + d.path;
  // The key goes to the server's host only.
  r.same_host_redirects = true;
  if (!header_value_ok(d.key)) return std::unexpected("failed to parse header value");
  r.headers.push_back("x-vorn-key: " + d.key);
  if (d.idempotency_key) {
    if (!header_value_ok(*d.idempotency_key))
      return std::unexpected("failed to parse header value");
    r.headers.push_back("Idempotency-Key: " + *d.idempotency_key);
  }
  // The new pairs go behind a query the URL already has and in front of its fragment: "/p?x=1#f"
  // with (a, b) becomes "/p?x=1&a=b#f". The fragment is cut off first, so a "?" inside it is not
  // taken for the start of the query.
  if (!d.query.empty()) {
    std::string fragment;
    if (const std::size_t hash = r.url.find('#'); hash != std::string::npos) {
      fragment = r.url.substr(hash);
      r.url.erase(hash);
    }
    std::string query;
    const std::size_t q = r.url.find('?');
    if (q != std::string::npos) {
      query = r.url.substr(q + 1);
      r.url.erase(q);
    }
    if (!query.empty()) query += '&';
    query += form_query(d.query);
    if (!query.empty()) r.url += "?" + query;
    r.url += fragment;
  }
  if (d.body) {
    // Keys in ascending byte order, whatever order they were set in.
    const nlohmann::json sorted = nlohmann::json::parse(jsonx::dump(*d.body));
    // An indent of -1 writes the body on one line without padding.
    r.body = sorted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    r.headers.push_back("content-type: application/json");
  }
  return r;
}

}  // namespace net

namespace fb {
namespace api {

// A body that is not a JSON object still gives a usable record: an empty message, an empty data
// object and a code made from the status, "http:404" for 404 and "server_error" for 503.
FbError parse_refusal(std::uint16_t status, std::string_view body) {
  FbError e;
  e.http = status;
  const std::optional<jsonx::json> value = jsonx::parse_strict(body);
  const bool object = value && value->is_object();
  if (object && value->contains("error") && (*value)["error"].is_string())
    e.code = (*value)["error"].get<std::string>();
  else
    e.code = status <= 499 ? "http:" + std::to_string(status) : "server_error";
  if (object && value->contains("message") && (*value)["message"].is_string()) {
    // The limit of 400 counts code points, not bytes, so the cut cannot fall inside a UTF-8
    // sequence.
    const std::u32string m = text::code_points((*value)["message"].get<std::string>());
    e.message = text::from_code_points(std::u32string_view(m).substr(0, 400));
  }
  e.data = jsonx::json::object();
  if (object)
    for (const auto& [k, v] : value->items())
      if (k != "error" && k != "message") e.data[k] = v;
  return e;
}

// The "net:" prefix counts only with http 0. "net:parse" on a 200 answer is therefore lasting,
// while "net:other" for a body past the limit, which carries http 0, is worth another try.
bool transient(const FbError& e) {
  return e.http > 499 || (e.http == 0 && e.code.starts_with("net:")) || e.code == "rate_limited";
}

jsonx::json write_error(const FbError& e) {
  jsonx::json out = jsonx::json::object();
  out["http"] = e.http;
  out["code"] = e.code;
  out["message"] = e.message;
  out["data"] = e.data;
  return out;
}

std::string path_of(const Endpoint& endpoint, std::int64_t id) {
  const std::string digits = std::to_string(id);
  std::string path(endpoint.path);
  // The search goes on behind the digits just written. A template without a placeholder comes back
  // unchanged, whatever the id; "/v1/fb/links/{id}/decide" with 42 gives "/v1/fb/links/42/decide".
  for (std::string_view hole : {"{id}", "{file_id}"})
    for (std::size_t at = path.find(hole); at != std::string::npos;
         at = path.find(hole, at + digits.size()))
      path.replace(at, hole.size(), digits);
  return path;
}

}  // namespace api

std::expected<Api, api::FbError> Api::from_env() {
  std::string key = keystore::account_key();
  if (key.empty()) {
    api::FbError e;
    e.code = "fb:no_key";
    return std::unexpected(std::move(e));
  }
  return Api{std::move(key)};
}

api::FbError Api::fail(api::FbError e) {
  if (e.code == "fb_disabled") return e;
  // The code can come from the server's answer, so only its first two parts are noted: "dl:io:some
  // text" is logged as "dl:io". The caller still gets the full code.
  std::string_view head = e.code;
  if (const std::size_t first = head.find(':'); first != std::string_view::npos) {
    const std::size_t second = head.find(':', first + 1);
    head = head.substr(0, second);
  }
  std::string kept;
  // Other characters are dropped and at most 40 are kept, which holds the log entry to one short
  // word; "other" stands in when nothing is left.
  for (char c : head) {
    if (kept.size() == 40) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
        c == '_' || c == '-' || c == ':')
      kept += c;
  }
  if (kept.empty()) kept = "other";
  actionlog::note("review", "net", "fb.req.fail",
                  "code=" + kept + " http=" + std::to_string(e.http), false);
  return e;
}

std::expected<jsonx::json, api::FbError> Api::call(const api::Endpoint& endpoint,
                                                   api::Args args) const {
  const auto known = [&](const std::string& name) {
    for (std::string_view k : endpoint.query)
      if (!k.empty() && k == name) return true;
    return false;
  };
  // An optional that is present but empty is a misfit either way: a row with idem needs a
  // non-empty key, and a row without it accepts no key at all.
  bool fits = endpoint.idem ? args.idem && !args.idem->empty() : !args.idem;
  fits = fits && (endpoint.body ? args.body && args.body->is_object() : !args.body);
  for (const auto& pair : args.query) fits = fits && known(pair.first);
  if (!fits) {
    api::FbError e;
    e.code = "bad_request";
    return std::unexpected(std::move(e));
  }
  net::ServerRequest request;
  request.method = endpoint.method;
  request.path = api::path_of(endpoint, args.id);
  request.idempotency_key = std::move(args.idem);
  request.query = std::move(args.query);
  request.body = std::move(args.body);
  // The description uses the row's template, so it reads the same for every id.
  return send("фидбэк " + std::string(endpoint.method) + " " + std::string(endpoint.path),
              std::move(request));
}

std::expected<jsonx::json, api::FbError> Api::call(net::ServerRequest request) const {
  // Built in its own statement because the request is moved from in the next one.
  std::string what = "фидбэк " + request.method + " " + request.path;
  return send(std::move(what), std::move(request));
}

std::expected<jsonx::json, api::FbError> Api::send(std::string what,
                                                   net::ServerRequest request) const {
  const auto failure = [](std::string code, std::uint16_t http) {
    api::FbError e;
    e.code = std::move(code);
    e.http = http;
    return std::unexpected(fail(std::move(e)));
  };
  if (!net::valid_method(request.method)) {
    api::FbError e;
    e.code = "net:other";
    return std::unexpected(std::move(e));
  }
  request.key = key;
  auto answer =
      net::send_to_server(what, [&request](const std::string& base, const llm::Client& client) {
        return net::build_server_request(request, client, base);
      });
  if (!answer) return failure(std::move(answer.error()), 0);
  // A body that broke off is a failure even under a 200 status. It is reported with http 0, like
  // an exchange that got no answer.
  if (answer->body_error)
    return failure(net::classify(llm::Failure{*answer->body_error, answer->body_error_kind}), 0);
  // A body past the limit was not kept: a body not read, of no kind the classes name, rather than
  // an empty answer.
  if (answer->too_big) return failure("net:other", 0);
  const auto status = static_cast<std::uint16_t>(answer->status);
  if (status >= 200 && status <= 299) {
    // A successful answer with a blank body, such as a 204, becomes JSON null instead of a parse
    // failure.
    if (text::trim_unicode(answer->body).empty()) return jsonx::json(nullptr);
    std::optional<jsonx::json> value = jsonx::parse_strict(answer->body);
    // The status is kept here, which tells an unreadable answer from a missing one.
    if (!value) return failure("net:parse", status);
    return std::move(*value);
  }
  return std::unexpected(fail(api::parse_refusal(status, answer->body)));
}

}  // namespace fb
