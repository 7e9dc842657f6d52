#pragma once
// The general shared HTTP client: one set of network settings for the whole run, a fresh libcurl
// handle per request, failures as texts. Also the guarded GET that refuses local addresses.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sockaddr;

namespace llm {

// The largest body a request keeps unless it asks otherwise: 40 MiB, the largest image the page
// takes; nothing else goes through this client, and a cap keeps a hostile server from filling
// memory.
inline constexpr std::size_t DEFAULT_MAX_BODY = 40u << 20;
inline constexpr int MAX_REDIRECTS = 10;
inline constexpr std::chrono::seconds CONNECT_TIMEOUT{15};
inline constexpr std::chrono::seconds DEFAULT_TIMEOUT{60};
// The most a streamed body is asked for at once.
inline constexpr std::size_t STREAM_PIECE = 256u << 10;

// What kind of failure a transfer met, read from the HTTP library's own result code.
enum class FailKind : std::uint8_t { Other, Timeout, Resolve, Connect, Cert, Tls };

struct Response;

// A request body read while it goes out, for bodies too large to hold: `length` bytes, sent as
// Content-Length. `read` fills the buffer it is handed (at most STREAM_PIECE bytes, never past
// `length`) and answers how many bytes it put there, or the error that fails the transfer; 0
// before `length` fails it too.
struct BodySource {
  std::uint64_t length = 0;
  std::function<std::expected<std::size_t, std::string>(std::span<char> into)> read;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;
  // In place of `body`. Read once: a redirect to it is the answer, never followed.
  std::optional<BodySource> stream;
  // When set, the transfer keeps here how many bytes of the body have gone out on the wire (a
  // watcher on another thread reads it).
  std::shared_ptr<std::atomic<std::uint64_t>> sent;
  // Replaces the client's time-out of the whole exchange for this request.
  std::optional<std::chrono::milliseconds> timeout;
  std::size_t max_body = DEFAULT_MAX_BODY;
  bool follow_redirects = true;
  // Redirects are followed only to the same scheme, host and port: requests that carry a key
  // never hand it to another host.
  bool same_host_redirects = false;
  // CURLOPT_RESOLVE entries ("host:port:address,…"): the connection goes only there.
  std::vector<std::string> pins;
  // Streaming: on_head sees the final head before any body and may end the transfer there
  // (false); on_chunk then takes the body piece by piece instead of Response::body, false
  // ending the transfer. Either way an ending asked for here is no failure.
  std::function<bool(const Response& head)> on_head;
  std::function<bool(std::string_view chunk)> on_chunk;
  // The longest silence allowed between pieces of the body; 0: none. Past it the transfer ends
  // with body_error and stalled set.
  std::chrono::milliseconds body_stall{0};
  // Asked often while the transfer runs, also while nothing arrives (a cancel, a stall on the
  // caller's own clock); false ends it, no failure either.
  std::function<bool()> keep_going;
  // Once the connection stands (the TLS handshake done), before the request goes out.
  std::function<void()> on_connected;
  // Further headers of the final head whose first value the answer keeps (names in lower case).
  std::vector<std::string> keep_headers;
};

struct Response {
  long status = 0;
  std::optional<std::uint64_t> content_length;  // as the final head states it
  std::optional<std::string> content_type;      // the first Content-Type value, raw bytes
  std::string location;  // absolute redirect target, when redirects are not followed
  std::optional<std::string> retry_after;  // the first Retry-After value, raw bytes
  std::string content_range;               // raw value, empty when absent
  std::string body;
  // The body was not kept: its stated length or its bytes went past max_body.
  bool too_big = false;
  // The head arrived but reading the body failed, and the kind of that failure.
  std::optional<std::string> body_error;
  FailKind body_error_kind = FailKind::Other;
  // The body went silent for longer than the request's body_stall.
  bool stalled = false;
  // The headers the request asked to keep, as (lower-case name, raw value), in arrival order.
  std::vector<std::pair<std::string, std::string>> kept_headers;
  // A kept header's value; none when the head did not carry it.
  std::optional<std::string> kept(std::string_view name) const;
};

struct Failure {
  std::string text;
  FailKind kind = FailKind::Other;
};

enum class Proxies : std::uint8_t {
  System,  // the proxy environment variables, else the desktop's proxy settings
  None,    // no proxy of any kind
};

struct ClientSettings {
  std::string user_agent;  // empty: none sent
  Proxies proxies = Proxies::System;
  // The desktop's proxy for this client ("http://host:port") and its exceptions, used when the
  // environment names no proxy.
  std::string system_proxy;
  std::string system_no_proxy;
  std::chrono::milliseconds connect_timeout{0};  // 0: none
  std::chrono::milliseconds timeout{0};          // the whole exchange; 0: none
  std::chrono::seconds keepalive{0};             // 0: the library's default
  std::chrono::seconds idle_max{0};              // 0: the library's default
  // Address overrides of every request ("host:port:address").
  std::vector<std::string> pins;
};

// "Vorn-Rozirari/<version> (Linux; +<site>)": the User-Agent of every client of the program.
std::string default_user_agent();

class Client {
 public:
  // The settings of the general client of old: the program's name as User-Agent, 60 s.
  Client();
  explicit Client(ClientSettings settings);
  const std::string& user_agent() const { return settings_.user_agent; }
  const ClientSettings& settings() const { return settings_; }
  // One transfer. A failure before the final head is the error; after it, body_error. Without
  // redirect following, a redirect's body is not read.
  std::expected<Response, std::string> send(const Request& request) const;
  // The same with the kind of failure.
  std::expected<Response, Failure> exchange(const Request& request) const;

 private:
  ClientSettings settings_;
  // Connections kept for reuse by this client's requests (copies share it).
  std::shared_ptr<void> pool_;
};

// The answer's body as text: decoded from the charset its Content-Type names (through iconv), or
// as UTF-8 when it names none or one iconv does not know; what does not decode becomes U+FFFD.
std::string body_text(const Response& response);
// The charset parameter of a Content-Type value, as written (unquoted); empty when there is none.
std::string charset_of(std::string_view content_type);

// The general client, built on first use and shared for the rest of the run; safe from any
// thread.
const Client& general_client_init();

// ---- Guarded requests -------------------------------------------------------------------------

enum class AddressKind { Public, Loopback, LinkLocal, Unspecified, Multicast };

// IPv4-mapped and NAT64 IPv6 addresses are judged by the IPv4 address inside.
AddressKind classify_address(const sockaddr* address);
// A numeric IPv4 or IPv6 literal; none when it is not one.
std::optional<AddressKind> classify_address(std::string_view literal);

// One of the addresses of this machine's own interfaces (IPv4-mapped and NAT64 forms included).
// Private ranges of other machines stay reachable.
bool own_address(const sockaddr* address);

// https may not lead to http; only http and https are followed.
std::expected<void, std::string> redirect_allowed(std::string_view from, std::string_view to);

// Resolves the host and gives the CURLOPT_RESOLVE entry that pins the connection to the checked
// addresses (empty for a numeric host); a refused address anywhere in the answer refuses all:
// every kind but public, and the machine's own interface addresses.
// hop counts from 0 for the address the caller asked for.
using HostCheck = std::function<std::expected<std::string, std::string>(const std::string& host,
                                                                        int port, int hop)>;
std::expected<std::string, std::string> check_host(const std::string& host, int port, int hop);

// A GET through the client that follows redirects itself, hop by hop, checking every host after
// resolution and pinning the connection to what was checked.
std::expected<Response, std::string> guarded_get(const Client& client, Request request,
                                                 const HostCheck& check = check_host);

}  // namespace llm
