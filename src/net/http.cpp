/*
 * Provides the HTTP client, the decoding of answer bodies and the checks for fetches that must not
 * reach local addresses. The transfers run in a separately loaded module: transfer_api loads it,
 * and Client, redirect_allowed and guarded_get work through its function table. guarded_get
 * follows redirects itself, and for each hop it parses the URL, runs the host check, pins the
 * result, sends with the time that is left and judges the next address. check_host resolves a
 * name, refuses it if one of its addresses is of a forbidden kind, and returns the checked
 * addresses as a pin, so the transfer need not resolve the name again.
 */
#include "src/net/http.h"

#include <arpa/inet.h>
#include <iconv.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "src/core/context.h"
#include "src/core/text.h"
#include "src/net/testnet.h"
#include "src/net/transfer.h"
#include "src/platform/module.h"

namespace llm {
namespace {

AddressKind classify_v4(std::uint32_t a) {
  if ((a >> 24) == 127) return AddressKind::Loopback;
  if ((a >> 16) == 0xA9FE) return AddressKind::LinkLocal;
  if ((a >> 24) == 0) return AddressKind::Unspecified;  // "this network"; 0.0.0.0 reaches us
  if ((a >> 28) == 0xE || a == 0xFFFFFFFFu) return AddressKind::Multicast;  // and broadcast
  return AddressKind::Public;
}

// The words end up in the refusal text of check_host. There is no default case, so a compiler that
// checks switches can point out a kind added later.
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

// Any family but AF_INET is read as IPv6, so callers must pass one of these two. The text has no
// brackets; check_host adds them for a pin.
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
  // The number must fill the whole value: for "8080x" the parse stops at the "x" and nothing is
  // allowed.
  return ec == std::errc() && *end == '\0' && allowed > 0 && allowed == port;
}

}  // namespace

std::expected<const TransferApi*, std::string> transfer_api() {
  // The static is set up on the first call, once even with several threads. A failed load is kept
  // as well, so later calls return the same error without another attempt.
  static const std::expected<const TransferApi*, std::string> api =
      []() -> std::expected<const TransferApi*, std::string> {
    auto got = platform::load_module("libvorn-net.so", "vorn_net_api", "VORN_NET_MODULE");
    if (!got) return std::unexpected(got.error());
    return static_cast<const TransferApi*>(*got);
  }();
  return api;
}

std::string default_user_agent() {
  return std::string(lib::PRODUCT_NAME) + "/" + std::string(lib::APP_VERSION) + " (Linux; +" +
         std::string(lib::MAKER_SITE) + ")";
}

namespace {

// Without the module the pool is null and the client can still be constructed; the load error then
// comes out of its first exchange. The module's own pool_free is the deleter and runs when the
// last owner lets go.
std::shared_ptr<void> new_pool() {
  auto api = transfer_api();
  if (!api) return nullptr;
  (*api)->global_init();
  return std::shared_ptr<void>((*api)->pool_new(), (*api)->pool_free);
}

}  // namespace

Client::Client() : pool_(new_pool()) {
  settings_.user_agent = default_user_agent();
  settings_.connect_timeout = CONNECT_TIMEOUT;
  settings_.timeout = DEFAULT_TIMEOUT;
}

// Takes the settings as given; the user agent and the time-outs set by the default constructor are
// not filled in here.
Client::Client(ClientSettings settings) : settings_(std::move(settings)), pool_(new_pool()) {}

// The comparison is exact, case included, and the first match wins.
std::optional<std::string> Response::kept(std::string_view name) const {
  for (const auto& [n, value] : kept_headers)
    if (n == name) return value;
  return std::nullopt;
}

// Looks at the parameters behind the first ";" only. For "text/html; Charset="koi8-r"; x=1" the
// result is koi8-r without its quotes, and without a charset it is empty.
std::string charset_of(std::string_view type) {
  std::size_t at = type.find(';');
  while (at != std::string_view::npos) {
    std::string_view rest = type.substr(at + 1);
    const std::size_t next = rest.find(';');
    std::string_view param = rest.substr(0, next);
    while (!param.empty() && (param.front() == ' ' || param.front() == '\t'))
      param.remove_prefix(1);
    while (!param.empty() && (param.back() == ' ' || param.back() == '\t')) param.remove_suffix(1);
    // The name with its "=" takes 8 characters, so an empty value does not count and the search
    // goes on.
    if (param.size() > 8 && text::same_ascii_nocase(param.substr(0, 8), "charset=")) {
      std::string_view value = param.substr(8);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
    // The position next is relative to rest, which begins at at + 1, so the sum is the place of
    // the next ";" in type.
    at = next == std::string_view::npos ? next : at + 1 + next;
  }
  return {};
}

// An absent charset, or one iconv does not know, is treated as UTF-8, with invalid sequences
// repaired. Otherwise the body is converted piece by piece, and bytes that do not decode are
// replaced instead of failing the whole text.
std::string body_text(const Response& r) {
  const std::string charset = r.content_type ? charset_of(*r.content_type) : std::string();
  const auto as_utf8 = [&r] {
    return text::is_valid_utf8(r.body) ? r.body : text::to_valid_utf8(r.body);
  };
  if (charset.empty() || text::same_ascii_nocase(charset, "utf-8") ||
      text::same_ascii_nocase(charset, "utf8"))
    return as_utf8();
  iconv_t cd = ::iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return as_utf8();
  // A first guess that room enlarges when needed; the extra 16 bytes leave space for a character
  // even with a tiny body.
  std::string out(r.body.size() * 2 + 16, '\0');
  char* in = const_cast<char*>(r.body.data());
  std::size_t in_left = r.body.size();
  std::size_t used = 0;
  const auto room = [&](std::size_t least) {
    if (out.size() - used < least) out.resize(out.size() * 2 + least);
  };
  while (in_left > 0) {
    // Taken anew on every pass, because a resize may have moved the buffer. What has been written
    // is tracked as the offset used.
    char* to = out.data() + used;
    std::size_t to_left = out.size() - used;
    const std::size_t done = ::iconv(cd, &in, &in_left, &to, &to_left);
    // Saved at once, before another library call can overwrite it.
    const int err = errno;
    used = static_cast<std::size_t>(to - out.data());
    if (done != static_cast<std::size_t>(-1)) break;
    if (err == E2BIG) {
      // Asking for the full size forces growth as soon as something has been written: a body of
      // 100 bytes starts with 216 and goes to 648.
      room(out.size());
      continue;
    }
    // A byte that does not decode, or a sequence cut at the end: one replacement character.
    room(3);
    std::memcpy(out.data() + used, "\xEF\xBF\xBD", 3);
    used += 3;
    // Stepping over one input byte keeps the loop moving, since iconv stops in front of the byte
    // it rejects. The call with null pointers then puts the converter back into its initial state.
    ++in;
    --in_left;
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  ::iconv_close(cd);
  out.resize(used);
  return out;
}

std::expected<Response, Failure> Client::exchange(const Request& request) const {
  auto api = transfer_api();
  if (!api) return std::unexpected(Failure{"network module not loaded: " + api.error()});
  return (*api)->send(request, settings_, pool_.get());
}

// Passes on only the text of the failure; a caller that has to sort failures by kind uses
// exchange.
std::expected<Response, std::string> Client::send(const Request& request) const {
  auto got = exchange(request);
  if (!got) return std::unexpected(std::move(got.error().text));
  return std::move(*got);
}

AddressKind classify_address(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return classify_v4(ntohl(in->sin_addr.s_addr));
  }
  // An unknown family gets a kind other than Public, so check_host would refuse it.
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
    // The two special values must be sorted out before classify_v4, which sees a first octet of 0
    // and would call ::1 unspecified instead of loopback.
    const std::uint32_t low = v4_at_end();
    if (low == 0) return AddressKind::Unspecified;
    if (low == 1) return AddressKind::Loopback;
    return classify_v4(low);  // the old IPv4-compatible form
  }
  // The mask keeps the top two bits of the second byte, which makes the range fe80::/10, from fe80
  // to febf.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return AddressKind::LinkLocal;
  if (b[0] == 0xff) return AddressKind::Multicast;
  return AddressKind::Public;
}

// No value means the text is no literal, which is how check_host tells names from numbers.
// Brackets must be gone already. A short form such as "127.1" is not accepted here; check_host
// sends it to the resolver and judges the address that comes back.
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

// Judges a single step. Going from http to https is fine, the reverse is not, and a target that is
// neither http nor https is refused whatever the start.
std::expected<void, std::string> redirect_allowed(std::string_view from, std::string_view to) {
  auto api = transfer_api();
  if (!api) return std::unexpected("network module not loaded: " + api.error());
  auto a = (*api)->scheme_of(from);
  if (!a) return std::unexpected(a.error());
  auto b = (*api)->scheme_of(to);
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
  // Reduces plain, mapped and NAT64 addresses to the same number, so an IPv4 address written in an
  // IPv6 form still matches the interface that has it.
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
    // An interface may have no address, and the list also holds entries of other families.
    if (!own || (own->sa_family != AF_INET && own->sa_family != AF_INET6)) continue;
    // An address with an IPv4 value is compared by that value alone; any other must match in all
    // 16 bytes. Ports and scopes play no part.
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

// Gives an empty string for a literal address, which needs no pin, and "host:port:address,address"
// for a name. The hop matters only to the loopback exception.
std::expected<std::string, std::string> check_host(const std::string& host, int port, int hop) {
  std::string name = host;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  const bool numeric = classify_address(name).has_value();
  // The test network's address map stands in for the name service, as it does for the transfer.
  std::vector<std::string> lookups{name};
  if (const net::TestNet* test = net::test_net(); test && !numeric) {
    std::vector<std::string> mapped = net::test_net_addresses(*test, name, port);
    if (!mapped.empty()) {
      lookups.clear();
      for (std::string& a : mapped)
        lookups.push_back(a.size() > 2 && a.front() == '[' ? a.substr(1, a.size() - 2) : a);
    }
  }
  // True only when the name service has to be asked. Literals and mapped test addresses are parsed
  // with AI_NUMERICHOST, which rules out a lookup.
  const bool by_name = lookups.size() == 1 && lookups.front() == name && !numeric;
  std::vector<sockaddr_storage> found;
  for (const std::string& lookup : lookups) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    if (!by_name) hints.ai_flags = AI_NUMERICHOST;
    addrinfo* list = nullptr;
    if (::getaddrinfo(lookup.c_str(), nullptr, &hints, &list) != 0 || !list) continue;
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list, &::freeaddrinfo);
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
      if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
      sockaddr_storage one{};
      // Copied because the list is freed at the end of each pass, while found is used after the
      // loop.
      std::memcpy(&one, ai->ai_addr, std::min<std::size_t>(ai->ai_addrlen, sizeof one));
      found.push_back(one);
    }
  }
  if (found.empty()) return std::unexpected("Could not resolve host: " + name);
  const bool loopback_ok = loopback_allowed(port, hop);
  std::vector<std::string> addresses;
  // One refused address refuses the whole host. A name with a public and a loopback address is not
  // narrowed down to the public one.
  for (const sockaddr_storage& storage : found) {
    const sockaddr* address = reinterpret_cast<const sockaddr*>(&storage);
    const AddressKind kind = classify_address(address);
    std::string text = address_text(address);
    const char* refused = nullptr;
    if (kind != AddressKind::Public && !(kind == AddressKind::Loopback && loopback_ok))
      refused = kind_text(kind);
    else if (kind == AddressKind::Public && own_address(address))
      refused = "own";  // a service bound on one of this machine's interfaces
    if (refused)
      return std::unexpected("refused to connect to " + name +
                             (text == name ? "" : " (" + text + ")") + ": " + refused + " address");
    if (address->sa_family == AF_INET6) text = "[" + text + "]";
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end())
      addresses.push_back(std::move(text));
  }
  if (addresses.empty()) return std::unexpected("Could not resolve host: " + name);
  if (numeric) return std::string();
  // Uses host as it was passed in, not the stripped name. IPv6 addresses are in brackets by now,
  // so their colons stay apart from those of the pin.
  std::string pin = host + ":" + std::to_string(port) + ":";
  for (std::size_t i = 0; i < addresses.size(); ++i) pin += (i ? "," : "") + addresses[i];
  return pin;
}

std::expected<Response, std::string> guarded_get(const Client& client, Request request,
                                                 const HostCheck& check) {
  using Clock = std::chrono::steady_clock;
  const std::chrono::milliseconds timeout = request.timeout.value_or(DEFAULT_TIMEOUT);
  // One deadline covers all hops: with 10 seconds in total and 4 spent on the first request, the
  // second gets at most 6.
  const auto deadline = Clock::now() + timeout;
  // The transfer must hand redirects back; if it followed them itself, the new host would skip the
  // check.
  request.follow_redirects = false;
  auto api = transfer_api();
  if (!api) return std::unexpected("network module not loaded: " + api.error());
  for (int hop = 0;; ++hop) {
    auto parts = (*api)->parse_url(request.url);
    if (!parts) return std::unexpected(parts.error());
    auto pin = check(parts->host, parts->port, hop);
    if (!pin) return std::unexpected(pin.error());
    // The request is reused from hop to hop, so the previous host's pin has to go first.
    request.pins.clear();
    if (!pin->empty()) request.pins.push_back(*pin);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Checked before sending, so a time-out of zero or less is never handed to the transfer.
    if (left.count() <= 0)
      return std::unexpected("Operation timed out after " + std::to_string(timeout.count()) +
                             " milliseconds");
    Request hop_request = request;
    hop_request.timeout = left;
    auto response = client.send(hop_request);
    if (!response) return response;
    const long s = response->status;
    const bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
    // A redirect status without a target cannot be followed and is returned like an ordinary
    // answer.
    if (!redirect || response->location.empty()) return response;
    // The count of hops starts at 0, so up to MAX_REDIRECTS redirects are followed, which makes
    // MAX_REDIRECTS + 1 requests at most.
    if (hop + 1 > MAX_REDIRECTS)
      return std::unexpected("Maximum (" + std::to_string(MAX_REDIRECTS) + ") redirects followed");
    // The target may be relative, so it is resolved against the URL of this hop before its scheme
    // is judged.
    auto next = (*api)->resolve_location(request.url, response->location);
    if (!next) return std::unexpected(next.error());
    if (auto ok = redirect_allowed(request.url, *next); !ok) return std::unexpected(ok.error());
    request.url = std::move(*next);
  }
}

}  // namespace llm
