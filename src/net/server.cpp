/*
 * Sends a request to the maker's server by trying entry points in turn, each pairing a base URL
 * with a shared client. send_to_server takes the order from entries(), refuses at once while the
 * host is cooling down, and otherwise stops at the first HTTP response or at a certificate
 * failure. What it learns goes into two process-wide records, each behind its own mutex: the entry
 * point that answered last, which leads the next list, and a growing pause per host. client_for
 * picks among the same shared clients for a bare URL.
 */
#include "src/net/server.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>
#include <mutex>

#include "src/core/context.h"
#include "src/core/httpstatus.h"
#include "src/core/text.h"
#include "src/diag/actionlog.h"
#include "src/net/clock.h"
#include "src/net/netlog.h"
#include "src/net/testnet.h"
#include "src/platform/proxy.h"

namespace net {
namespace {

// ---- The waits' clock ---------------------------------------------------------------------

std::chrono::nanoseconds scaled_steady_now() {
  // Counted from the first read, so a sped-up clock stays far from overflowing.
  static const auto start = std::chrono::steady_clock::now();
  const auto real = std::chrono::steady_clock::now() - start;
  const TestNet* test = test_net();
  if (!test || test->time_scale == 1.0) return real;
  // At a scale of 10 one real second counts as ten, so a 10-second cooldown passes in one.
  // scaled_wait divides by the same factor, which keeps waits and this clock in step.
  return std::chrono::nanoseconds(
      static_cast<std::int64_t>(static_cast<double>(real.count()) * test->time_scale));
}

// Null selects scaled_steady_now.
std::atomic<WaitClock> g_clock{nullptr};

// ---- Cooldowns and the last good entry point ----------------------------------------------

constexpr std::uint64_t FIRST_BACKOFF = 10;
// Successive failures of a host pause it for 10, 20, 40, 80, 160 and then 180 seconds each time.
constexpr std::uint64_t MAX_BACKOFF = 180;

struct Cool {
  // The length in seconds of the next pause, not of the one now running.
  std::uint64_t backoff = FIRST_BACKOFF;
  std::chrono::nanoseconds until{0};
};

std::mutex g_cool_mu;
// An expired entry stays, so the next failure still gets the longer pause; only note_ok removes
// it.
std::map<std::string, Cool, std::less<>> g_cool;

std::mutex g_good_mu;
std::optional<Entry> g_good;

// True for the empty string too, which is how entries() leaves out an entry point without a base
// URL.
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// Refuses DEL and control bytes such as CR and LF, which would end a header line early. The cast
// keeps bytes from 128 up from comparing as negative where char is signed.
bool header_value_ok(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 32 && b != '\t') || b == 127;
  });
}

// The desktop's proxy for https requests, as libcurl takes it.
void add_system_proxy(llm::ClientSettings& s) {
  const platform::SystemProxy p = platform::system_proxy();
  if (p.mode != "manual") return;
  // Host and port are chosen by the same test, so the http port is never paired with the https
  // host.
  const std::string& host = !p.https_host.empty() ? p.https_host : p.http_host;
  const int port = !p.https_host.empty() ? p.https_port : p.http_port;
  if (host.empty()) return;
  s.system_proxy = "http://" + host + (port > 0 ? ":" + std::to_string(port) : "");
  for (const std::string& h : p.ignore_hosts)
    s.system_no_proxy += (s.system_no_proxy.empty() ? "" : ",") + h;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

}  // namespace

std::chrono::nanoseconds wait_now() {
  // Loaded once, so a swap between the test and the call cannot make the pointer null.
  const WaitClock c = g_clock.load();
  return c ? c() : scaled_steady_now();
}

// Returns the previous clock so that a caller can put it back. Cooldown deadlines already stored
// are not converted to the new clock.
WaitClock set_wait_clock(WaitClock clock) {
  return g_clock.exchange(clock);
}

// ---- The server ---------------------------------------------------------------------------

std::string server_host() {
  const TestNet* test = test_net();
  if (test && !test->server_host.empty()) return test->server_host;
  return std::string(SERVER_HOST);
}

int server_port() {
  const TestNet* test = test_net();
  // A test port of 0 counts as not given.
  if (test && test->server_port > 0) return test->server_port;
  return 443;
}

std::string server_base() {
  const int port = server_port();
  return "https://" + server_host() + (port == 443 ? "" : ":" + std::to_string(port));
}

std::string server_fixed_ip() {
  // Under the test settings the built-in address is never used: no request leaves the machine.
  if (const TestNet* test = test_net()) return test->fixed_ip;
  return std::string(SERVER_FIXED_IP);
}

std::string_view entry_short_name(Entry e) {
  switch (e) {
    case Entry::Dns:
      return "dns";
    case Entry::Pinned:
      return "pinned";
    case Entry::Spare:
      return "spare";
    case Entry::Stub:
      break;
  }
  return "stub";
}

std::string_view entry_label(Entry e) {
  switch (e) {
    case Entry::Dns:
      return "путь: DNS";
    case Entry::Pinned:
      return "путь: DNS+свой адрес";
    case Entry::Spare:
      return "путь: запасное имя";
    case Entry::Stub:
      break;
  }
  return "путь: заглушка";
}

// Dns and Pinned share one URL: they differ in how the name becomes an address, and that is the
// client's part. An empty result marks an entry point that cannot be used.
std::string entry_base(Entry e) {
  switch (e) {
    case Entry::Dns:
    case Entry::Pinned:
      return server_base();
    case Entry::Spare:  // no spare host name is configured
    case Entry::Stub:
      break;
  }
  return {};
}

const llm::Client& entry_client(Entry e) {
  switch (e) {
    case Entry::Pinned:
      return pinned_client();
    case Entry::Stub:
      return llm::client_for("http://127.0.0.1");
    case Entry::Dns:
    case Entry::Spare:
      break;
  }
  return general_client();
}

// ---- The clients --------------------------------------------------------------------------

llm::Client build_client(const std::optional<Override>& override_to) {
  llm::ClientSettings s;
  s.user_agent = llm::default_user_agent();
  s.connect_timeout = std::chrono::seconds(15);
  s.timeout = std::chrono::seconds(60);
  s.keepalive = std::chrono::seconds(60);
  s.idle_max = std::chrono::seconds(90);
  // A user agent that cannot be sent gives up all the settings, so the override has no effect on
  // this path.
  if (!header_value_ok(s.user_agent)) return llm::Client(llm::ClientSettings{});
  if (override_to) {
    // A proxy would resolve the name itself and defeat the override.
    s.proxies = llm::Proxies::None;
    const std::string& a = override_to->address;
    const std::size_t colon = a.rfind(':');
    std::string address = a.substr(0, colon);
    s.pins.push_back(override_to->host + a.substr(colon) + ":" + address);
  } else {
    add_system_proxy(s);
  }
  return llm::Client(std::move(s));
}

// The static is built once, even when threads race for the first call. The desktop proxy is read
// at that moment, so later changes to it are not picked up.
const llm::Client& general_client() {
  static const llm::Client client = build_client(std::nullopt);
  return client;
}

const llm::Client& pinned_client() {
  static const llm::Client client = [] {
    // The fixed address with the server's port, read as a socket address; when it does not
    // read as one, no override.
    const std::string ip = server_fixed_ip();
    in_addr v4{};
    if (ip.empty() || ::inet_pton(AF_INET, ip.c_str(), &v4) != 1) {
      llm::ClientSettings s = build_client(std::nullopt).settings();
      s.proxies = llm::Proxies::None;
      return llm::Client(std::move(s));
    }
    // The pin has to name the same host and port as server_base(), or requests would not match it.
    return build_client(Override{server_host(), ip + ":" + std::to_string(server_port())});
  }();
  return client;
}

// Goes without a proxy because a proxy asked for a loopback address would reach its own machine.
const llm::Client& local_client() {
  static const llm::Client client = [] {
    llm::ClientSettings s;
    s.proxies = llm::Proxies::None;
    return llm::Client(std::move(s));
  }();
  return client;
}

// ---- Entry order, last good, cooldown -----------------------------------------------------

std::vector<Entry> entries() {
  // Read once, so the list stays consistent if another thread calls note_good meanwhile.
  const std::optional<Entry> good = last_good();
  std::vector<Entry> out;
  if (good && !blank(entry_base(*good))) out.push_back(*good);
  for (Entry e : {Entry::Dns, Entry::Pinned}) {
    // An empty optional equals no entry, so without a good one the list is Dns, Pinned. With
    // Pinned good it is Pinned, Dns.
    if (good != e) out.push_back(e);
  }
  if (good != Entry::Spare && !blank(entry_base(Entry::Spare))) out.push_back(Entry::Spare);
  return out;
}

std::optional<Entry> last_good() {
  std::lock_guard lock(g_good_mu);
  return g_good;
}

void note_good(Entry e) {
  std::lock_guard lock(g_good_mu);
  g_good = e;
}

void forget_last_good() {
  std::lock_guard lock(g_good_mu);
  g_good.reset();
}

std::uint64_t cooldown_left(std::string_view host) {
  // The clock is read before locking, so a replaced clock function never runs under the mutex.
  const std::chrono::nanoseconds now = wait_now();
  std::lock_guard lock(g_cool_mu);
  auto it = g_cool.find(host);
  if (it == g_cool.end() || it->second.until <= now) return 0;
  // Rounds down: 9.7 seconds left gives 9, and less than one second gives 0, which send_to_server
  // takes as free to try.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(it->second.until - now).count());
}

void note_fail(std::string_view host) {
  const std::chrono::nanoseconds now = wait_now();
  std::lock_guard lock(g_cool_mu);
  auto it = g_cool.find(host);
  if (it == g_cool.end()) it = g_cool.emplace(std::string(host), Cool{}).first;
  Cool& c = it->second;
  const std::uint64_t length = std::min(c.backoff, MAX_BACKOFF);
  // Counted from this failure, so failing again during a pause replaces the deadline rather than
  // adding to it.
  c.until = now + std::chrono::seconds(length);
  c.backoff = std::min(length * 2, MAX_BACKOFF);
}

// Erasing the entry also resets the backoff, so the next failure starts again at 10 seconds.
void note_ok(std::string_view host) {
  std::lock_guard lock(g_cool_mu);
  if (auto it = g_cool.find(host); it != g_cool.end()) g_cool.erase(it);
}

// ---- Failure codes and URLs ---------------------------------------------------------------

std::string classify(const llm::Failure& failure) {
  // A specific kind decides alone; Other falls through to a search of the lowercased message text.
  switch (failure.kind) {
    case llm::FailKind::Timeout:
      return "net:timeout";
    case llm::FailKind::Cert:
      return "net:cert";
    case llm::FailKind::Resolve:
      return "net:dns";
    case llm::FailKind::Tls:
      return "net:tls";
    case llm::FailKind::Connect:
      return "net:connect";
    case llm::FailKind::Other:
      break;
  }
  const std::string t = text::to_lower(failure.text);
  // Certificate words are tried before the TLS ones because "SSL certificate problem" matches
  // both, and the sender stops at net:cert but goes on after net:tls.
  if (contains_any(t, {"certificate", "cert ", "сертификат"})) return "net:cert";
  if (contains_any(t, {"untrusted", "not trusted", "hostname mismatch", "cn name does not match"}))
    return "net:cert";
  if (contains_any(
          t, {"dns", "failed to lookup address", "no such host", "name or service not known"}))
    return "net:dns";
  if (contains_any(t, {"handshake", "tls", "ssl", "sec_e_"})) return "net:tls";
  if (contains_any(t, {"connection refused", "connection reset", "connection aborted",
                       "unreachable", "os error 10061", "os error 10060"}))
    return "net:connect";
  return "net:other";
}

std::string short_url(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) {
    return std::string(url.substr(0, url.find_first_of("?#")));
  }
  std::string out(url.substr(0, scheme_end + 3));
  std::string_view rest = url.substr(scheme_end + 3);
  // The query and fragment go first, so a slash or "@" inside them is not taken for part of the
  // path or host.
  rest = rest.substr(0, rest.find_first_of("?#"));
  const std::size_t path_at = rest.find('/');
  std::string_view authority = rest.substr(0, path_at);
  const std::string_view path =
      path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    // The colons inside the brackets belong to the address, so the cut is after "]". When that is
    // missing, npos + 1 is 0 and the host comes out empty.
    authority = authority.substr(0, authority.find(']') + 1);
  } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    authority = authority.substr(0, colon);
  }
  out.append(authority);
  out.append(path);
  return out;
}

// ---- The sender ---------------------------------------------------------------------------

std::expected<llm::Response, std::string> send_to_server(std::string_view what,
                                                         const MakeRequest& make_request) {
  const std::vector<Entry> list = entries();
  if (list.empty()) return std::unexpected(std::string("net:other"));
  const std::string host = server_host();
  const std::string w(what);
  // Keyed by the server's name, so one pause covers all entry points together. With 25 seconds
  // left the caller gets "net:cooldown:25".
  if (const std::uint64_t left = cooldown_left(host); left > 0) {
    log_line(w + ": ждём " + std::to_string(left) + " с до следующей попытки");
    return std::unexpected("net:cooldown:" + std::to_string(left));
  }
  // Set only by failed exchanges: a request that could not be built leaves the earlier code in
  // place.
  std::string last_code = "net:other";
  for (const Entry e : list) {
    const std::string label(entry_label(e));
    const llm::Client& client = entry_client(e);
    auto request = make_request(entry_base(e), client);
    if (!request) {
      log_line(w + ": [" + label + "] -> net:other (" + request.error() + ")");
      continue;
    }
    const std::string shown = short_url(request->url);
    auto answer = client.exchange(*request);
    if (!answer) {
      const std::string code = classify(answer.error());
      log_line(w + ": " + shown + " [" + label + "] -> " + code + " (" + answer.error().text + ")");
      actionlog::note("app", "net", "net.fail",
                      "entry=" + std::string(entry_short_name(e)) + " code=" + code, false);
      last_code = code;
      // Ends the round without trying the remaining entry points, and still counts towards the
      // cooldown.
      if (code == "net:cert") break;
      continue;
    }
    // Any status, 500 included, shows that the path works, so the entry point is noted and the
    // cooldown cleared before the status is looked at.
    note_good(e);
    note_ok(host);
    const long status = answer->status;
    std::string line = w + ": " + shown + " [" + label + "] -> HTTP " + std::to_string(status);
    if (const char* reason = httpstatus::reason_phrase(status); *reason)
      line += " " + std::string(reason);
    log_line(line);
    if (status < 200 || status > 299)
      actionlog::note(
          "app", "net", "net.fail",
          "entry=" + std::string(entry_short_name(e)) + " code=http:" + std::to_string(status),
          false);
    return std::move(*answer);
  }
  // Runs once per failed round, so the backoff grows by one step however many entry points were
  // tried.
  note_fail(host);
  return std::unexpected(std::move(last_code));
}

}  // namespace net

namespace llm {
namespace {

// Expects a lower-case host without brackets, as client_for prepares it.
bool loopback_host(std::string_view host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  // Four decimal parts only: "127.1" is a name here, as the URL's text reads.
  int parts = 0;
  unsigned first = 0;
  bool zero = true;
  std::string_view rest = host;
  while (true) {
    const std::size_t dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    unsigned v = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    // The number must fill the whole part, so "1a" fails, as do an empty part and 256. The host
    // then goes on to the IPv6 test.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() || v > 255) {
      parts = -1;
      break;
    }
    if (parts == 0) first = v;
    if (v != 0) zero = false;
    ++parts;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (parts == 4) return first == 127 || zero;
  in6_addr v6{};
  const std::string h(host);
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1)
    return IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6);
  return false;
}

}  // namespace

const Client& client_for(std::string_view url) {
  // The host of the authority only: a "://", "@" or host name in the query or fragment says
  // nothing about where the request goes.
  std::string_view rest = text::trim_unicode(url);
  if (const std::size_t s = rest.find("://");
      s != std::string_view::npos && s < rest.find_first_of("/?#"))
    rest.remove_prefix(s + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos)
    rest.remove_prefix(at + 1);
  std::string host(rest);
  if (host.starts_with('[')) {
    // erase throws for a position past the end, so min turns a missing bracket into erasing
    // nothing; the colon case below works the same way.
    host.erase(std::min(host.find(']'), host.size()));
    host.erase(0, 1);
  } else {
    host.erase(std::min(host.find(':'), host.size()));
  }
  const std::string lower = text::ascii_lower(host);
  // Comes before the server test, so a loopback server_host from the test settings gets the local
  // client even while Pinned answered last.
  if (loopback_host(lower)) return net::local_client();
  // The maker's test reads the host as the caller gave it.
  if (host == net::server_host() && net::last_good() == net::Entry::Pinned)
    return net::pinned_client();
  return net::general_client();
}

const Client& general_client_init() {
  return net::general_client();
}

}  // namespace llm
