#include "src/net/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "src/core/context.h"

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

struct UrlParts {
  std::string scheme, host;
  int port = 0;
};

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

AddressKind classify_v4(std::uint32_t a) {
  if ((a >> 24) == 127) return AddressKind::Loopback;
  if ((a >> 16) == 0xA9FE) return AddressKind::LinkLocal;
  if ((a >> 24) == 0) return AddressKind::Unspecified;  // "this network"; 0.0.0.0 reaches us
  if ((a >> 28) == 0xE || a == 0xFFFFFFFFu) return AddressKind::Multicast;  // and broadcast
  return AddressKind::Public;
}

const char* kind_text(AddressKind k) {
  switch (k) {
    case AddressKind::Loopback:
      return "loopback";
    case AddressKind::LinkLocal:
      return "link-local";
    case AddressKind::Unspecified:
      return "unspecified";
    case AddressKind::Multicast:
      return "multicast";
    case AddressKind::Public:
      break;
  }
  return "public";
}

std::string address_text(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  else
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  return buf;
}

// Test seam, off unless set: VORN_FETCH_ALLOW_LOOPBACK=<port> lets the first hop, and only the
// first, reach a loopback address on that one port, so tests can serve from a local server and
// still see every redirect to a local address refused.
bool loopback_allowed(int port, int hop) {
  if (hop != 0) return false;
  const char* v = std::getenv("VORN_FETCH_ALLOW_LOOPBACK");
  if (!v || !*v) return false;
  int allowed = 0;
  auto [end, ec] = std::from_chars(v, v + std::strlen(v), allowed);
  return ec == std::errc() && *end == '\0' && allowed > 0 && allowed == port;
}

}  // namespace

Client::Client() : user_agent_("Vorn Rozirari/" + std::string(lib::APP_VERSION)) {
  // Thread-safe in this libcurl; once for the run, never cleaned up.
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

std::expected<Response, std::string> Client::send(const Request& request) const {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(std::string(curl_easy_strerror(CURLE_FAILED_INIT)));
  CURL* c = easy.get();
  std::unique_ptr<curl_slist, ListDeleter> headers, pins;
  for (const std::string& h : request.headers) {
    auto next = append(headers.get(), h);
    if (!next) return std::unexpected(next.error());
    headers.release();
    headers.reset(*next);
  }
  for (const std::string& p : request.pins) {
    auto next = append(pins.get(), p);
    if (!next) return std::unexpected(next.error());
    pins.release();
    pins.reset(*next);
  }
  Transfer t;
  t.request = &request;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent_.c_str());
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
  if (pins) curl_easy_setopt(c, CURLOPT_RESOLVE, pins.get());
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

const Client& general_client_init() {
  static const Client client;
  return client;
}

AddressKind classify_address(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return classify_v4(ntohl(in->sin_addr.s_addr));
  }
  if (address->sa_family != AF_INET6) return AddressKind::Unspecified;
  const std::uint8_t* b = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr.s6_addr;
  auto v4_at_end = [&] {
    return (std::uint32_t(b[12]) << 24) | (std::uint32_t(b[13]) << 16) |
           (std::uint32_t(b[14]) << 8) | b[15];
  };
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr std::uint8_t kNat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  static constexpr std::uint8_t kZero[12] = {};
  if (std::memcmp(b, kMapped, 12) == 0 || std::memcmp(b, kNat64, 12) == 0)
    return classify_v4(v4_at_end());
  if (std::memcmp(b, kZero, 12) == 0) {
    const std::uint32_t low = v4_at_end();
    if (low == 0) return AddressKind::Unspecified;
    if (low == 1) return AddressKind::Loopback;
    return classify_v4(low);  // the old IPv4-compatible form
  }
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return AddressKind::LinkLocal;
  if (b[0] == 0xff) return AddressKind::Multicast;
  return AddressKind::Public;
}

std::optional<AddressKind> classify_address(std::string_view literal) {
  const std::string s(literal);
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  if (::inet_pton(AF_INET, s.c_str(), &v4.sin_addr) == 1)
    return classify_address(reinterpret_cast<const sockaddr*>(&v4));
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  if (::inet_pton(AF_INET6, s.c_str(), &v6.sin6_addr) == 1)
    return classify_address(reinterpret_cast<const sockaddr*>(&v6));
  return std::nullopt;
}

std::expected<void, std::string> redirect_allowed(std::string_view from, std::string_view to) {
  auto a = scheme_of(from);
  if (!a) return std::unexpected(a.error());
  auto b = scheme_of(to);
  if (!b) return std::unexpected(b.error());
  if (*b != "http" && *b != "https") return std::unexpected("redirect to " + *b + " refused");
  if (*a == "https" && *b == "http")
    return std::unexpected(std::string("redirect from https to http refused"));
  return {};
}

bool own_address(const sockaddr* address) {
  // Read afresh each time: addresses come and go with the networks the machine joins.
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> guard(list, &::freeifaddrs);
  const auto v4_of = [](const sockaddr* sa) -> std::optional<std::uint32_t> {
    if (sa->sa_family == AF_INET)
      return ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
    if (sa->sa_family != AF_INET6) return std::nullopt;
    const std::uint8_t* b = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr;
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    static constexpr std::uint8_t kNat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
    if (std::memcmp(b, kMapped, 12) != 0 && std::memcmp(b, kNat64, 12) != 0) return std::nullopt;
    return (std::uint32_t(b[12]) << 24) | (std::uint32_t(b[13]) << 16) |
           (std::uint32_t(b[14]) << 8) | b[15];
  };
  const std::optional<std::uint32_t> wanted_v4 = v4_of(address);
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    const sockaddr* own = i->ifa_addr;
    if (!own || (own->sa_family != AF_INET && own->sa_family != AF_INET6)) continue;
    if (wanted_v4) {
      if (v4_of(own) == wanted_v4) return true;
    } else if (address->sa_family == AF_INET6 && own->sa_family == AF_INET6 &&
               std::memcmp(&reinterpret_cast<const sockaddr_in6*>(own)->sin6_addr,
                           &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr,
                           sizeof(in6_addr)) == 0) {
      return true;
    }
  }
  return false;
}

std::expected<std::string, std::string> check_host(const std::string& host, int port, int hop) {
  std::string name = host;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  const bool numeric = classify_address(name).has_value();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (numeric) hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || !found)
    return std::unexpected("Could not resolve host: " + name);
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, &::freeaddrinfo);
  const bool loopback_ok = loopback_allowed(port, hop);
  std::vector<std::string> addresses;
  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    const AddressKind kind = classify_address(ai->ai_addr);
    std::string text = address_text(ai->ai_addr);
    const char* refused = nullptr;
    if (kind != AddressKind::Public && !(kind == AddressKind::Loopback && loopback_ok))
      refused = kind_text(kind);
    else if (kind == AddressKind::Public && own_address(ai->ai_addr))
      refused = "own";  // a service bound on one of this machine's interfaces
    if (refused)
      return std::unexpected("refused to connect to " + name +
                             (text == name ? "" : " (" + text + ")") + ": " + refused +
                             " address");
    if (ai->ai_family == AF_INET6) text = "[" + text + "]";
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end())
      addresses.push_back(std::move(text));
  }
  if (addresses.empty()) return std::unexpected("Could not resolve host: " + name);
  if (numeric) return std::string();
  std::string pin = host + ":" + std::to_string(port) + ":";
  for (std::size_t i = 0; i < addresses.size(); ++i) pin += (i ? "," : "") + addresses[i];
  return pin;
}

std::expected<Response, std::string> guarded_get(const Client& client, Request request,
                                                 const HostCheck& check) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + request.timeout;
  request.follow_redirects = false;
  for (int hop = 0;; ++hop) {
    auto parts = parse_url(request.url);
    if (!parts) return std::unexpected(parts.error());
    auto pin = check(parts->host, parts->port, hop);
    if (!pin) return std::unexpected(pin.error());
    request.pins.clear();
    if (!pin->empty()) request.pins.push_back(*pin);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
      return std::unexpected("Operation timed out after " +
                             std::to_string(std::chrono::milliseconds(request.timeout).count()) +
                             " milliseconds");
    Request hop_request = request;
    hop_request.timeout = left;
    auto response = client.send(hop_request);
    if (!response) return response;
    const long s = response->status;
    const bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
    if (!redirect || response->location.empty()) return response;
    if (hop + 1 > MAX_REDIRECTS)
      return std::unexpected("Maximum (" + std::to_string(MAX_REDIRECTS) + ") redirects followed");
    auto next = resolve_location(request.url, response->location);
    if (!next) return std::unexpected(next.error());
    if (auto ok = redirect_allowed(request.url, *next); !ok) return std::unexpected(ok.error());
    request.url = std::move(*next);
  }
}

}  // namespace llm
