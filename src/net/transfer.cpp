// The module libvorn-net.so: libcurl transfers and URL parsing for the HTTP client.
#include "src/net/transfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>

#include "src/net/testnet.h"

namespace llm {
namespace {

bool iequals_prefix(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

struct Transfer {
  const Request* request = nullptr;
  Response response;
  bool head_done = false;  // a final head has arrived
  bool stopped = false;    // we ended the transfer on purpose
  bool has_location = false;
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
    t->has_location = false;
    t->head_done = false;
    const std::size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      std::string_view code = line.substr(space + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), r.status);
    }
    return len;
  }
  if (line.empty()) {
    if (r.status < 200) return len;  // 1xx: the real head follows
    const bool follow = t->request->follow_redirects;
    if (follow && is_redirect(r.status) && t->has_location) return len;  // curl goes on
    t->head_done = true;
    if (!follow && is_redirect(r.status)) {
      t->stopped = true;  // only the head of a redirect matters here
      return 0;
    }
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
  if (name.size() == 12 && iequals_prefix(name, "content-type")) {
    if (!r.content_type) r.content_type = std::string(value);
  } else if (name.size() == 14 && iequals_prefix(name, "content-length")) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec == std::errc() && end == value.data() + value.size()) r.content_length = n;
  } else if (name.size() == 8 && iequals_prefix(name, "location")) {
    t->has_location = true;
    r.location = std::string(value);
  }
  return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  Response& r = t->response;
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

std::expected<curl_slist*, std::string> append(curl_slist* list, const std::string& item) {
  curl_slist* next = curl_slist_append(list, item.c_str());
  if (!next) return std::unexpected(std::string(curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
  return next;
}

std::string url_part(CURLU* u, CURLUPart part, unsigned flags, CURLUcode& rc) {
  char* out = nullptr;
  rc = curl_url_get(u, part, &out, flags);
  std::string s = out ? out : "";
  curl_free(out);
  return s;
}

std::expected<UrlParts, std::string> parse_url(std::string_view url) {
  UrlHandle u(curl_url());
  if (!u) return std::unexpected(std::string(curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0);
  if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
  UrlParts p;
  p.scheme = url_part(u.get(), CURLUPART_SCHEME, 0, rc);
  if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
  p.host = url_part(u.get(), CURLUPART_HOST, CURLU_PUNYCODE, rc);
  if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
  const std::string port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT, rc);
  if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
  std::from_chars(port.data(), port.data() + port.size(), p.port);
  return p;
}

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

std::expected<Response, std::string> send_request(const Request& request,
                                                  const std::string& user_agent) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(std::string(curl_easy_strerror(CURLE_FAILED_INIT)));
  CURL* c = easy.get();
  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const std::string& h : request.headers) {
    auto next = append(headers.get(), h);
    if (!next) return std::unexpected(next.error());
    headers.release();
    headers.reset(*next);
  }
  net::CurlList pins;
  if (auto ok = net::apply_test_net(c, request.pins, pins); !ok) return std::unexpected(ok.error());
  Transfer t;
  t.request = &request;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // time-outs without SIGALRM, from any thread
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(MAX_REDIRECTS));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(CONNECT_TIMEOUT).count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::max<std::int64_t>(1, request.timeout.count())));
  // Proxies: libcurl reads http_proxy, https_proxy and no_proxy from the environment.
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK && !(t.stopped && rc == CURLE_WRITE_ERROR)) {
    std::string text = error[0] ? std::string(error) : std::string(curl_easy_strerror(rc));
    if (!t.head_done) return std::unexpected(std::move(text));
    t.response.body_error = std::move(text);
  }
  return std::move(t.response);
}

}  // namespace
}  // namespace llm

namespace net {

void CurlListFree::operator()(curl_slist* list) const {
  curl_slist_free_all(list);
}

std::expected<void, std::string> apply_test_net(void* easy, const std::vector<std::string>& pins,
                                                CurlList& list) {
  CURL* c = static_cast<CURL*>(easy);
  const TestNet* test = test_net();
  std::vector<std::string> entries;
  if (test) entries = test->resolve;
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
      curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  }
  return {};
}

}  // namespace net

namespace llm {
namespace {

const TransferApi kApi{&global_init, &send_request, &parse_url, &scheme_of, &resolve_location};

}  // namespace
}  // namespace llm

extern "C" __attribute__((visibility("default"))) const llm::TransferApi* vorn_net_api() {
  return &llm::kApi;
}
