// The module libvorn-net.so: libcurl transfers and URL parsing for the HTTP client.
#include "src/net/transfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "src/core/text.h"
#include "src/net/testnet.h"

namespace llm {
namespace {

// Compares exactly name.size() characters and folds only line, so name has to be given in lower
// case: a capital in name would never match. ASCII letters alone are folded, which keeps the
// result independent of the locale.
bool iequals_prefix(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  return true;
}

// Strips blanks at both ends but CR and LF only at the back, where libcurl leaves the line end. A
// header line of just "\r\n" therefore becomes empty, which is how on_header recognises the end of
// a head.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The state of one request, shared by the libcurl callbacks through their user pointer and read by
// send_request once curl_easy_perform returns. The callbacks can only hand libcurl a number, so
// the flags here carry the reason a transfer ended.
struct Transfer {
  const Request* request = nullptr;
  bool curl_follows = false;  // libcurl follows redirects itself
  Response response;
  // Decides how send_request reports an error: before the final head it is a Failure, after it the
  // Response is kept and the error goes into body_error.
  bool head_done = false;  // a final head has arrived
  // Has to be set before a callback ends the transfer on purpose; otherwise send_request takes
  // libcurl's resulting error code for a real failure.
  bool stopped = false;    // we ended the transfer on purpose
  bool has_location = false;
  std::chrono::steady_clock::time_point last_piece{};  // the head's end, then each body piece
  std::uint64_t streamed = 0;               // bytes of the request's streamed body read so far
  std::optional<std::string> source_error;  // why the streamed body could not be read
};

bool is_redirect(long status) {
  return status >= 300 && status <= 399;
}

// Called once per header line, the blank line that ends a head included.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  std::string_view line = trim_ows(std::string_view(data, len));
  Response& r = t->response;
  if (line.starts_with("HTTP/")) {
    // A new head (interim answer or the next redirect): start over.
    r.status = 0;
    r.content_length.reset();
    r.content_type.reset();
    r.location.clear();
    r.retry_after.reset();
    r.content_range.clear();
    r.kept_headers.clear();
    t->has_location = false;
    t->head_done = false;
    const std::size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      // For "HTTP/1.1 200 OK" the space is at index 8, so the three characters from index 9 give
      // 200. A code that does not parse leaves status at 0, which the blank line below treats like
      // an interim answer.
      std::string_view code = line.substr(space + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), r.status);
    }
    return len;
  }
  if (line.empty()) {
    if (r.status < 200) return len;  // 1xx: the real head follows
    const bool follow = t->curl_follows;
    // libcurl only follows a redirect that has a Location. Without one, this head is the final
    // answer and has to pass through the steps below.
    if (follow && is_redirect(r.status) && t->has_location) return len;  // curl goes on
    t->head_done = true;
    t->last_piece = std::chrono::steady_clock::now();
    if (!follow && is_redirect(r.status)) {
      t->stopped = true;  // only the head of a redirect matters here
      // Returning anything but len makes libcurl end the transfer with CURLE_WRITE_ERROR. Together
      // with stopped, send_request reads that as a normal end, and its own redirect loop can then
      // look at the head.
      return 0;
    }
    if (t->request->on_head) {
      // A caller with on_head judges the answer itself: both paths out of this branch return
      // before the max_body check on the announced length.
      if (!t->request->on_head(r)) {
        t->stopped = true;
        return 0;
      }
      // The silence of the body counts from here: on_head may have waited (for a download
      // slot) while nothing was read.
      t->last_piece = std::chrono::steady_clock::now();
      return len;
    }
    // Refuses an announced oversize body before any of it is read. An answer without a usable
    // Content-Length passes here and is measured piece by piece in on_body.
    if (r.content_length && *r.content_length > t->request->max_body) {
      r.too_big = true;
      t->stopped = true;
      return 0;
    }
    return len;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view value = trim_ows(line.substr(colon + 1));
  std::string_view name = line.substr(0, colon);
  // The length test turns the prefix comparison into an exact one: "content-type" has 12
  // characters, so a longer name that merely starts the same way is not taken.
  if (name.size() == 12 && iequals_prefix(name, "content-type")) {
    if (!r.content_type) r.content_type = std::string(value);
  } else if (name.size() == 14 && iequals_prefix(name, "content-length")) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // The whole value has to be digits: "120" is stored, while "120, 120" or a number too large
    // for 64 bits leaves the length unknown.
    if (ec == std::errc() && end == value.data() + value.size()) r.content_length = n;
  } else if (name.size() == 11 && iequals_prefix(name, "retry-after")) {
    if (!r.retry_after) r.retry_after = std::string(value);
  } else if (name.size() == 13 && iequals_prefix(name, "content-range")) {
    r.content_range = std::string(value);
  } else if (name.size() == 8 && iequals_prefix(name, "location")) {
    t->has_location = true;
    // A repeated Location or Content-Range overwrites the earlier value, whereas Content-Type and
    // Retry-After keep their first.
    r.location = std::string(value);
  }
  // Entries of keep_headers must be lower case, as iequals_prefix requires. The first value of a
  // repeated header is kept, stored under the caller's spelling of the name.
  for (const std::string& wanted : t->request->keep_headers) {
    if (name.size() != wanted.size() || !iequals_prefix(name, wanted)) continue;
    const bool seen = std::any_of(r.kept_headers.begin(), r.kept_headers.end(),
                                  [&](const auto& h) { return h.first == wanted; });
    if (!seen) r.kept_headers.emplace_back(wanted, std::string(value));
  }
  return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  Response& r = t->response;
  if (t->request->on_chunk) {
    // Stamped before the callback runs, so the time on_chunk itself takes counts towards the
    // silence that on_progress measures.
    t->last_piece = std::chrono::steady_clock::now();
    if (!t->request->on_chunk(std::string_view(data, len))) {
      t->stopped = true;
      return 0;
    }
    return len;
  }
  // Checked before appending, so the stored body never exceeds max_body. With a limit of 100 and
  // 90 bytes held, a piece of 10 fits and one of 11 drops everything collected so far and sets
  // too_big.
  if (r.body.size() + len > t->request->max_body) {
    r.too_big = true;
    r.body.clear();
    r.body.shrink_to_fit();
    t->stopped = true;
    return 0;
  }
  r.body.append(data, len);
  return len;
}

// The next piece of a streamed request body, never past its stated length.
std::size_t on_read(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const BodySource& source = *t->request->stream;
  const std::uint64_t left = source.length - t->streamed;
  // Returning 0 tells libcurl the upload is complete, so it may only happen once the stated length
  // has been delivered. With a length of 100 and 64 bytes streamed, left is 36 and the reader is
  // offered at most that much room.
  if (left == 0) return 0;
  const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, left));
  auto got = source.read(std::span<char>(data, room));
  // An early end of the source is turned into an error; passed on as 0 it would look like a
  // finished upload although fewer bytes than announced had been sent.
  if (got && *got == 0) got = std::unexpected(std::string("the body ended before its length"));
  if (!got) {
    // stopped stays false here, so send_request treats the abort as a failure and prefers this
    // text to libcurl's own.
    t->source_error = std::move(got.error());
    return CURL_READFUNC_ABORT;
  }
  const std::size_t n = std::min(*got, room);
  t->streamed += n;
  return n;
}

// Ends a transfer the caller no longer wants, or whose body has been silent for longer than the
// request allows; keeps the count of body bytes sent.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  // Runs before the checks below, so the count is updated even on the call that ends the transfer.
  // Zero is not stored, which keeps the last count when libcurl starts counting afresh.
  if (t->request->sent && ulnow > 0)
    t->request->sent->store(static_cast<std::uint64_t>(ulnow), std::memory_order_relaxed);
  if (t->stopped) return 0;
  if (t->request->keep_going && !t->request->keep_going()) {
    // The caller's wish to end counts as stopped and is no error. A stall leaves stopped false, so
    // the Response comes back with both stalled and body_error set.
    t->stopped = true;
    return 1;
  }
  // Silence is only measured after the final head; waiting for the head is left to the connect and
  // total time-outs. A body_stall of zero or less switches the check off.
  if (!t->head_done || t->request->body_stall.count() <= 0) return 0;
  if (std::chrono::steady_clock::now() - t->last_piece < t->request->body_stall) return 0;
  t->response.stalled = true;
  return 1;
}

// libcurl calls this once a connection is ready, new or reused, and before the request goes out on
// it, so a followed redirect can call it again. on_connected is called without a test because
// send_request installs this hook only when it is set.
int on_prereq(void* user, char*, char*, int, int) {
  const auto* t = static_cast<Transfer*>(user);
  t->request->on_connected();
  return CURL_PREREQFUNC_OK;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// curl_slist_append copies the text and returns the head of the list, or null with the old list
// untouched. On success the old pointer and the result are the same list (unless it was empty), so
// the caller must release its owner before taking the result.
std::expected<curl_slist*, std::string> append(curl_slist* list, const std::string& item) {
  curl_slist* next = curl_slist_append(list, item.c_str());
  if (!next) return std::unexpected(std::string(curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
  return next;
}

// Copies the part into a string and frees libcurl's buffer. A missing part gives an empty string,
// so callers have to look at rc to tell it from an empty one.
std::string url_part(CURLU* u, CURLUPart part, unsigned flags, CURLUcode& rc) {
  char* out = nullptr;
  rc = curl_url_get(u, part, &out, flags);
  std::string s = out ? out : "";
  curl_free(out);
  return s;
}

// Needs an absolute address with a scheme this libcurl supports; same_origin relies on the rest
// being refused.
std::expected<UrlParts, std::string> parse_url(std::string_view url) {
  UrlHandle u(curl_url());
  if (!u) return std::unexpected(std::string(curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0);
  if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
  UrlParts p;
  p.scheme = url_part(u.get(), CURLUPART_SCHEME, 0, rc);
  if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
  // The host comes back in its ASCII form, so an international name and its "xn--" spelling
  // compare equal.
  p.host = url_part(u.get(), CURLUPART_HOST, CURLU_PUNYCODE, rc);
  if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
  const std::string port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT, rc);
  if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
  std::from_chars(port.data(), port.data() + port.size(), p.port);
  return p;
}

// Unlike parse_url, this accepts schemes libcurl cannot transfer, so a caller can learn what an
// address uses even when no request could be made to it.
std::expected<std::string, std::string> scheme_of(std::string_view url) {
  UrlHandle u(curl_url());
  if (!u) return std::unexpected(std::string(curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
  CURLUcode rc =
      curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
  std::string scheme = url_part(u.get(), CURLUPART_SCHEME, 0, rc);
  if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
  return scheme;
}

// The Location value read against the address it came from.
std::expected<std::string, std::string> resolve_location(const std::string& base,
                                                         const std::string& location) {
  UrlHandle u(curl_url());
  if (!u) return std::unexpected(std::string(curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0);
  if (rc == CURLUE_OK)
    rc = curl_url_set(u.get(), CURLUPART_URL, location.c_str(),
                      CURLU_URLENCODE | CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
  std::string out = url_part(u.get(), CURLUPART_URL, 0, rc);
  if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
  return out;
}

void global_init() {
  // Thread-safe in this libcurl; once for the run, never cleaned up.
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

// Groups libcurl's codes by the step that failed. Cert covers certificates that could not be
// verified, local CA, client certificate and CRL problems included; Tls covers the handshake and
// the TLS engine.
FailKind kind_of(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return FailKind::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return FailKind::Resolve;
    case CURLE_COULDNT_CONNECT:
      return FailKind::Connect;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_CRL_BADFILE:
      return FailKind::Cert;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return FailKind::Tls;
    default:
      return FailKind::Other;
  }
}

// A variable set to an empty string counts as unset. HTTP_PROXY in capitals is left out because
// libcurl ignores it too, and no_proxy alone names no proxy.
bool env_names_proxy() {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"}) {
    const char* v = std::getenv(name);
    if (v && *v) return true;
  }
  return false;
}

// The client's connection settings, the same for every kind of transfer: keep-alive, idle
// connections and proxies.
void apply_connection(CURL* c, const ClientSettings& settings) {
  // libcurl takes these values in whole seconds. Zero or less leaves its defaults in place, as it
  // does for idle_max below.
  if (settings.keepalive.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, static_cast<long>(settings.keepalive.count()));
    curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, static_cast<long>(settings.keepalive.count()));
  }
  if (settings.idle_max.count() > 0)
    curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, static_cast<long>(settings.idle_max.count()));
  // A proxy's answer to CONNECT is no head of the server's: passed on, its 200 would stand for
  // the answer (a failed handshake after it read as a success, a resumed download started over).
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (settings.proxies == Proxies::None) {
    // An empty proxy switches off the environment's too.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
  } else if (!settings.system_proxy.empty() && !env_names_proxy()) {
    // libcurl reads http_proxy, https_proxy, all_proxy and no_proxy itself; the desktop's
    // setting stands in only when none is set.
    curl_easy_setopt(c, CURLOPT_PROXY, settings.system_proxy.c_str());
    if (!settings.system_no_proxy.empty())
      curl_easy_setopt(c, CURLOPT_NOPROXY, settings.system_no_proxy.c_str());
  }
}

// Compares scheme, host and port, so a step from http to https on the same host is a different
// origin. An address that does not parse matches nothing, which makes send_request stop at that
// redirect.
bool same_origin(std::string_view a, std::string_view b) {
  auto pa = parse_url(a);
  auto pb = parse_url(b);
  if (!pa || !pb) return false;
  const auto lower = [](std::string_view s) { return text::ascii_lower(s); };
  return lower(pa->scheme) == lower(pb->scheme) && lower(pa->host) == lower(pb->host) &&
         pa->port == pb->port;
}

// Also called again on a handle that has already sent a request, when a redirect turns the method
// into GET, so each path has to undo what the earlier method set.
void set_method(CURL* c, std::string_view method, const std::optional<std::string>& body) {
  // A custom verb outlives the other method options: without this reset, a PUT answered with 303
  // would go out again as PUT.
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
  if (method == "GET" && !body) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    return;
  }
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    return;
  }
  if (body) {
    // The explicit size lets a body contain zero bytes. libcurl does not copy POSTFIELDS, so the
    // body has to stay alive and unchanged until the transfer ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
  } else if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    // An empty string with size 0 sends a POST without content; with no fields set, libcurl would
    // ask its read callback for a body.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  // The options above only choose the shape of the request, with or without a body; the verb is
  // put on top. DELETE without a body is thus a GET renamed, and PUT with one a POST renamed.
  if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
}

// One client's connections (and TLS sessions), shared by its transfers on any thread.
struct Pool {
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, indexed by curl_lock_data, so work on TLS sessions does not
  // wait for work on connections.
  std::mutex locks[CURL_LOCK_DATA_LAST];
};

// Shared and exclusive access both take the plain mutex. libcurl pairs each call with pool_unlock
// for the same data.
void pool_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Pool*>(user)->locks[data].lock();
}

void pool_unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<Pool*>(user)->locks[data].unlock();
}

// Hands ownership to the caller as an opaque pointer, to be given back to pool_free; null means
// libcurl could not create the share. The lock functions are set before any data is shared.
void* pool_new() {
  auto pool = std::make_unique<Pool>();
  pool->share = curl_share_init();
  if (!pool->share) return nullptr;
  curl_share_setopt(pool->share, CURLSHOPT_LOCKFUNC, &pool_lock);
  curl_share_setopt(pool->share, CURLSHOPT_UNLOCKFUNC, &pool_unlock);
  curl_share_setopt(pool->share, CURLSHOPT_USERDATA, pool.get());
  curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return pool.release();
}

// The share goes first because its cleanup still calls the lock functions, which use the pool's
// mutexes. Transfers using the pool must have ended before. Null is accepted.
void pool_free(void* p) {
  auto* pool = static_cast<Pool*>(p);
  if (!pool) return;
  curl_share_cleanup(pool->share);
  delete pool;
}

// Sets up one easy handle, runs it and turns libcurl's result into a Response or a Failure. The
// callbacks fill the Transfer during curl_easy_perform; the loop at the end performs again for
// each redirect followed by hand.
std::expected<Response, Failure> send_request(const Request& request,
                                              const ClientSettings& settings, void* pool) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(Failure{curl_easy_strerror(CURLE_FAILED_INIT)});
  CURL* c = easy.get();
  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const std::string& h : request.headers) {
    auto next = append(headers.get(), h);
    if (!next) return std::unexpected(Failure{next.error()});
    // Released before the reset because next is normally the very list headers already owns: a
    // plain reset would free the list just extended.
    headers.release();
    headers.reset(*next);
  }
  if (request.stream && (request.body || !request.stream->read))
    return std::unexpected(Failure{"a streamed body needs a reader and no other body"});
  // A streamed body is read once: nothing could be sent again to a redirect's target.
  const bool follow = request.follow_redirects && !request.stream;
  // libcurl's own following cannot stop at a change of host, so with same_host_redirects it is
  // switched off and the loop below checks each target first.
  const bool manual_redirects = follow && request.same_host_redirects;
  Transfer t;
  t.request = &request;
  t.curl_follows = follow && !manual_redirects;
  char error[CURL_ERROR_SIZE] = {};
  std::string method = request.method.empty() ? "GET" : request.method;
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  if (request.stream) {
    // An upload is a PUT by default, so another method needs its name set. INFILESIZE announces
    // the same length that on_read delivers.
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.stream->length));
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &on_read);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(STREAM_PIECE));
    if (method != "PUT") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    set_method(c, method, request.body);
  }
  if (!settings.user_agent.empty())
    curl_easy_setopt(c, CURLOPT_USERAGENT, settings.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // time-outs without SIGALRM, from any thread
  // Holds for the first address and for redirects alike: a Location pointing to a file or another
  // protocol is refused by libcurl.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, t.curl_follows ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(MAX_REDIRECTS));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (settings.connect_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(settings.connect_timeout.count()));
  const std::chrono::milliseconds timeout = request.timeout.value_or(settings.timeout);
  // To libcurl 0 means no limit, so an explicit request timeout of 0 is raised to 1 ms and expires
  // almost at once. A zero in the client's settings sets nothing, which does mean no limit.
  if (request.timeout || timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<std::int64_t>(1, timeout.count())));
  apply_connection(c, settings);
  // After the proxies: the test network switches every proxy off.
  std::vector<std::string> overrides = settings.pins;
  // The request's pins follow the client's because a later entry for the same host and port wins.
  overrides.insert(overrides.end(), request.pins.begin(), request.pins.end());
  net::CurlList pins;
  if (auto ok = net::apply_test_net(c, overrides, pins); !ok)
    return std::unexpected(Failure{ok.error()});
  // libcurl labels an empty POST a form; a request without a body has no content type.
  if (method == "POST" && !request.body && !request.stream &&
      std::none_of(request.headers.begin(), request.headers.end(),
                   [](const std::string& h) { return iequals_prefix(h, "content-type:"); })) {
    // A header name with a colon and no value tells libcurl to leave that header out.
    auto next = append(headers.get(), "Content-Type:");
    if (!next) return std::unexpected(Failure{next.error()});
    headers.release();
    headers.reset(*next);
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  // A streamed body is usually a large one: fewer, larger pieces.
  if (request.on_chunk) curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L << 10);
  if (request.body_stall.count() > 0 || request.keep_going || request.sent) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    // Progress calls are off by default; without this the function set above would never run, and
    // stalls and keep_going would go unnoticed.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  if (request.on_connected) {
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &on_prereq);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &t);
  }
  // With a pool, the handle uses connections and TLS sessions left by earlier transfers; without
  // one it has only its own, which end with it.
  if (pool) curl_easy_setopt(c, CURLOPT_SHARE, static_cast<Pool*>(pool)->share);
  std::string url = request.url;
  for (int hop = 0;; ++hop) {
    const CURLcode rc = curl_easy_perform(c);
    const bool asked = rc == CURLE_WRITE_ERROR || rc == CURLE_ABORTED_BY_CALLBACK;
    // Both conditions are needed: stopped says a callback wanted the end, and the code says that
    // is what ended the transfer. A time-out arriving after stopped was set is still reported as
    // an error.
    if (rc != CURLE_OK && !(t.stopped && asked)) {
      // The body's own failure says more than libcurl's "aborted by callback".
      std::string text = t.source_error ? *t.source_error
                         : error[0]     ? std::string(error)
                                        : std::string(curl_easy_strerror(rc));
      // Once the head is in, the caller still gets status, headers and the part of the body
      // received, with the error beside them.
      if (!t.head_done) return std::unexpected(Failure{std::move(text), kind_of(rc)});
      t.response.body_error = std::move(text);
      t.response.body_error_kind = kind_of(rc);
    }
    const long status = t.response.status;
    // hop starts at 0, so at most MAX_REDIRECTS redirects are followed, which makes MAX_REDIRECTS
    // + 1 requests. Past that, the last redirect itself is the answer.
    if (!manual_redirects || !t.head_done || !is_redirect(status) || !t.has_location ||
        hop >= MAX_REDIRECTS)
      break;
    auto next = resolve_location(url, t.response.location);
    // Another host gets nothing: the answer is the redirect itself.
    if (!next || !same_origin(url, *next)) break;
    url = std::move(*next);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // A 303 asks for a GET, and 301 or 302 after a POST is handled that way by custom. With 307
    // and 308 the method and body are sent again unchanged.
    if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
      method = "GET";
      set_method(c, method, std::nullopt);
    }
    // A leftover stopped would make on_progress ignore the next answer and could hide its errors.
    // Assigning in place keeps the address of t, which libcurl holds as callback data.
    t = Transfer{};
    t.request = &request;
    // Clears the previous hop's text, which would otherwise be reported if the next failure left
    // the buffer empty.
    error[0] = '\0';
  }
  return std::move(t.response);
}

}  // namespace
}  // namespace llm

namespace net {

void CurlListFree::operator()(curl_slist* list) const {
  curl_slist_free_all(list);
}

// Called for requests and for the TLS probe. libcurl keeps only a pointer to the resolve list, so
// the caller owns it through list and must keep it until the transfer is over.
std::expected<void, std::string> apply_test_net(void* easy, const std::vector<std::string>& pins,
                                                CurlList& list) {
  CURL* c = static_cast<CURL*>(easy);
  const TestNet* test = test_net();
  std::vector<std::string> entries;
  if (test) entries = test->resolve;
  // The test network's entries come first, so a pin for the same host and port overrides them.
  entries.insert(entries.end(), pins.begin(), pins.end());
  list.reset();
  for (const std::string& entry : entries) {
    curl_slist* next = curl_slist_append(list.get(), entry.c_str());
    if (!next) return std::unexpected(std::string(curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
    list.release();
    list.reset(next);
  }
  if (list) curl_easy_setopt(c, CURLOPT_RESOLVE, list.get());
  if (test) {
    if (!test->ca_file.empty()) {
      curl_easy_setopt(c, CURLOPT_CAINFO, test->ca_file.c_str());
      // Drops the default certificate directory as well, so that only the CAs in ca_file count.
      curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }
    // "*" matches every host and so overrides any proxy chosen earlier. apply_connection may set
    // this same option, which is why it has to run before.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  }
  return {};
}

}  // namespace net

namespace llm {
namespace {

// "Cert:" of the leaf as PEM, back to DER.
std::string der_of_pem(std::string_view pem) {
  static constexpr std::string_view BEGIN = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view END = "-----END CERTIFICATE-----";
  const std::size_t b = pem.find(BEGIN);
  const std::size_t e = pem.find(END);
  if (b == std::string_view::npos || e == std::string_view::npos || e < b) return {};
  std::string_view body = pem.substr(b + BEGIN.size(), e - b - BEGIN.size());
  static constexpr std::string_view ALPHABET =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : body) {
    const std::size_t v = ALPHABET.find(c);
    if (v == std::string_view::npos) continue;  // line breaks and padding
    // Each character adds 6 bits, and a byte leaves as soon as 8 are there. "MII" has the values
    // 12, 8, 8: after two, 12 bits give 0x30 with 4 left over; the third makes 10 and gives 0x82.
    // Old bits fall off the top of acc harmlessly, since only the lowest ones are read.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// Notes when the TCP connection stands, so a later failure is the handshake's.
int on_probe_debug(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
  if (type == CURLINFO_TEXT && std::string_view(data, size).starts_with("Connected to "))
    *static_cast<bool*>(user) = true;
  return 0;
}

// Connects to the given address under the name of host, so the certificate is checked against the
// name and not the address. The stage tells how far it got, and der holds the server's own
// certificate on success.
TlsProbe tls_probe(const std::string& host, int port, const std::string& address) {
  TlsProbe out;
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) {
    out.error = curl_easy_strerror(CURLE_FAILED_INIT);
    return out;
  }
  CURL* c = easy.get();
  const std::string hostport = host + ":" + std::to_string(port);
  // A resolve entry separates its fields with colons, so an IPv6 address goes in brackets: "::1"
  // gives "example.com:443:[::1]".
  const std::string literal = address.find(':') != std::string::npos && !address.starts_with('[')
                                  ? "[" + address + "]"
                                  : address;
  // The test network's CA and map apply to the probe as to every client; its own pin comes last
  // and wins.
  net::CurlList pins;
  if (auto ok = net::apply_test_net(c, {hostport + ":" + literal}, pins); !ok) {
    out.error = ok.error();
    return out;
  }
  const std::string url = "https://" + hostport + "/";
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Ends after the TCP connection and the TLS handshake; no HTTP request is sent.
  curl_easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L);
  // The probe is about the route to this one address, so proxies from the environment must not
  // step in.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 15000L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl collects certificate details only when asked before the transfer.
  curl_easy_setopt(c, CURLOPT_CERTINFO, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  bool connected = false;
  curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, &on_probe_debug);
  curl_easy_setopt(c, CURLOPT_DEBUGDATA, &connected);
  // Without verbose mode the debug function is never called and connected would stay false. Since
  // that function is set, nothing is printed to stderr.
  curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    out.error = error[0] ? std::string(error) : std::string(curl_easy_strerror(rc));
    out.stage = connected ? TlsProbe::Stage::Handshake : TlsProbe::Stage::Connect;
    return out;
  }
  out.stage = TlsProbe::Stage::Done;
  curl_certinfo* info = nullptr;
  // Entry 0 is the server's certificate, followed by its issuers. The list belongs to the handle,
  // so the bytes are copied into out before easy is destroyed. If no details are available, der
  // stays empty although the stage is Done.
  if (curl_easy_getinfo(c, CURLINFO_CERTINFO, &info) == CURLE_OK && info && info->num_of_certs > 0)
    for (curl_slist* item = info->certinfo[0]; item; item = item->next)
      if (std::string_view(item->data).starts_with("Cert:")) out.der = der_of_pem(item->data);
  return out;
}

// Filled by position, so the order has to follow the members of TransferApi. The functions have
// internal linkage and are reached from outside only through this table.
const TransferApi kApi{&global_init, &send_request, &pool_new,         &pool_free,
                       &parse_url,   &scheme_of,    &resolve_location, &tls_probe};

}  // namespace
}  // namespace llm

// C linkage keeps the symbol name plain, so it can be looked up by name in the loaded module. The
// table is static: the caller frees nothing, and the pointer holds as long as the module stays
// loaded.
extern "C" __attribute__((visibility("default"))) const llm::TransferApi* vorn_net_api() {
  return &llm::kApi;
}
