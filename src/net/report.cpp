/*
 * Builds a plain-text report on the state of the network connection, one labelled line per
 * finding, ending with the newest log lines. report_text gathers the findings in order, and
 * net_report wraps it so that no exception gets out. Name resolution and the TLS probe run while
 * the report is being built, so the caller waits for them. Values that may carry secrets are
 * shortened or masked first: the key to its tail, proxy settings through safe_proxy_value. The key
 * line depends on a source handed to set_key_source beforehand; without one it reads as no key.
 */
#include "src/net/report.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>

#include "src/core/context.h"
#include "src/core/text.h"
#include "src/net/netlog.h"
#include "src/net/server.h"
#include "src/net/testnet.h"
#include "src/net/transfer.h"
#include "src/platform/proxy.h"
#include "src/platform/sysinfo.h"

namespace net {
namespace {

// Stands in for a whole proxy value when one of its items does not parse, so no fragment of it is
// printed.
constexpr std::string_view UNREADABLE = "задан, но прочитать его не удалось";

// Guards g_key_source and is held while the source runs, so a key source must not call
// set_key_source: the mutex is not recursive and would deadlock.
std::mutex g_key_mu;
KeySource g_key_source;

using platform::ARCH;

bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
// '*' admits wildcard exceptions such as "*.local", and ':' admits IPv6 addresses. Non-ASCII bytes
// are refused.
bool host_char(char c) {
  return is_letter(c) || is_digit(c) || c == '*' || c == '-' || c == '.' || c == ':' || c == '_';
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// One item of a proxy setting made safe, or none when it does not have the form.
std::optional<std::string> safe_item(std::string_view item) {
  for (std::size_t i = 0; i < item.size();) {
    const text::Utf8Step step = text::decode_utf8_at(item, i);
    if (text::is_unicode_space(step.c) || step.c < 32 || (step.c >= 127 && step.c <= 159))
      return std::nullopt;
    i += step.len;
  }
  std::string out;
  std::string_view rest = item;
  // A per-scheme prefix as in "http=proxy:8080" is kept when the name is letters only. Otherwise
  // the '=' stays in `rest` and has to pass the checks that follow.
  if (const std::size_t eq = rest.find('='); eq != std::string_view::npos && eq > 0) {
    const std::string_view name = rest.substr(0, eq);
    bool letters = true;
    for (char c : name) letters = letters && is_letter(c);
    if (letters) {
      out.append(name).append("=");
      rest.remove_prefix(eq + 1);
    }
  }
  if (const std::size_t sep = rest.find("://"); sep != std::string_view::npos) {
    const std::string_view scheme = rest.substr(0, sep);
    if (scheme.empty()) return std::nullopt;
    for (char c : scheme)
      if (!(is_letter(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
    out.append(scheme).append("://");
    rest.remove_prefix(sep + 3);
  }
  const std::size_t host_end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view host_part = rest.substr(0, host_end);
  std::string_view after = rest.substr(host_end);
  // The last '@' counts, so in "bob:p@ss@proxy" everything before "proxy" is treated as the user
  // part.
  const std::size_t at = host_part.rfind('@');
  const bool user = at != std::string_view::npos;
  if (user) host_part.remove_prefix(at + 1);
  std::string_view host = host_part;
  std::optional<std::string_view> port;
  // A bracketed IPv6 host keeps its brackets: "[::1]:3128" splits into "[::1]" and "3128". After
  // the bracket only a ':' may follow.
  if (host_part.starts_with('[')) {
    const std::size_t close = host_part.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = host_part.substr(0, close + 1);
    const std::string_view tail = host_part.substr(close + 1);
    if (!tail.empty()) {
      if (tail[0] != ':') return std::nullopt;
      port = tail.substr(1);
    }
    const std::string_view inner = host.substr(1, host.size() - 2);
    if (inner.empty()) return std::nullopt;
    for (char c : inner)
      if (!host_char(c)) return std::nullopt;
  } else {
    std::size_t colons = 0;
    for (char c : host_part) colons += c == ':';
    // Exactly one colon separates a port. With more, as in "fe80::1", the text is a bare IPv6
    // address and stays whole.
    if (colons == 1) {
      const std::size_t colon = host_part.find(':');
      host = host_part.substr(0, colon);
      port = host_part.substr(colon + 1);
    }
    if (host.empty()) return std::nullopt;
    for (char c : host)
      if (!host_char(c)) return std::nullopt;
  }
  if (port) {
    // Checks only the form, up to five digits. An empty port passes and leaves its colon in the
    // output.
    if (port->size() > 5) return std::nullopt;
    for (char c : *port)
      if (!is_digit(c)) return std::nullopt;
  }
  if (user) out.append("<скрыто>@");
  out.append(host);
  if (port) out.append(":").append(*port);
  out.append(after.substr(0, after.find_first_of("?#")));
  return out;
}

// The format must expand to at most 63 bytes, because the result of strftime is not checked
// against the buffer.
std::string local_time(const char* format) {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// The system resolver's addresses of host:port, in its order; empty with the error text set.
std::vector<std::string> system_addresses(const std::string& host, int port, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing the socket type keeps the resolver from listing an address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    error = ::gai_strerror(rc);
    return {};
  }
  std::vector<std::string> out;
  // The result list is copied out as numeric text before it is freed. Families other than IPv4 and
  // IPv6 are skipped, so the outcome can be empty with no error set.
  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (ai->ai_family == AF_INET)
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, buf,
                  sizeof buf);
    else if (ai->ai_family == AF_INET6)
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf,
                  sizeof buf);
    else
      continue;
    out.emplace_back(buf);
  }
  ::freeaddrinfo(found);
  return out;
}

// Where the probe connects: the test network's map first, as for every client.
std::vector<std::string> probe_addresses(const std::string& host, int port, std::string& error) {
  // A mapped host never reaches the system resolver; a host the map does not know falls through to
  // it.
  if (const TestNet* test = test_net()) {
    std::vector<std::string> mapped = test_net_addresses(*test, host, port);
    if (!mapped.empty()) return mapped;
  }
  return system_addresses(host, port, error);
}

}  // namespace

void set_key_source(KeySource source) {
  std::lock_guard lock(g_key_mu);
  g_key_source = std::move(source);
}

std::string windows_version() {
  // The Linux counterpart of the system's product version: os-release's name and version.
  std::map<std::string, std::string> fields = platform::os_release();
  // A field missing from os-release reads as empty. Name and version are joined by a space only
  // when both exist, and with neither the text falls back to "linux" and the architecture.
  std::string name = std::string(trim_ascii(fields["NAME"]));
  const std::string version = std::string(trim_ascii(fields["VERSION_ID"]));
  if (!version.empty()) name += (name.empty() ? "" : " ") + version;
  if (name.empty()) return "linux " + std::string(ARCH);
  return name + " (" + std::string(ARCH) + ")";
}

std::string key_tail(const std::optional<std::string>& key) {
  if (!key) return "нет";
  // Counts code points, not bytes, so a multi-byte character is never cut in half: "abcdef12"
  // shows as "…ef12". A blank key reads the same as a missing one.
  const std::u32string cps = text::code_points(text::trim_unicode(*key));
  if (cps.empty()) return "нет";
  const std::size_t from = cps.size() > 4 ? cps.size() - 4 : 0;
  return "…" + text::from_code_points(std::u32string_view(cps).substr(from));
}

std::string resolved() {
  // The system resolver only: this line says what the machine itself makes of the name.
  std::string error;
  const std::vector<std::string> all = system_addresses(server_host(), server_port(), error);
  if (!error.empty()) return "имя не разрешилось: " + error;
  // Reached when the lookup succeeded but gave no IPv4 or IPv6 address, which is worth telling
  // apart from a resolver error.
  if (all.empty()) return "имя разрешилось в пустоту";
  std::string out;
  for (const std::string& a : all) out += (out.empty() ? "" : ", ") + a;
  return out;
}

std::string safe_proxy_value(std::string_view value) {
  // Both separators split the value, but the output uses one: "a, b" gives "a,b", while "a;b,c"
  // gives "a;b;c". Empty items vanish, and one unreadable item replaces the entire value.
  const bool commas =
      value.find(',') != std::string_view::npos && value.find(';') == std::string_view::npos;
  const std::string_view joiner = commas ? "," : ";";
  std::string out;
  bool first = true;
  while (true) {
    const std::size_t cut = value.find_first_of(",;");
    const std::string_view item = trim_ascii(value.substr(0, cut));
    if (!item.empty()) {
      const std::optional<std::string> safe = safe_item(item);
      if (!safe) return std::string(UNREADABLE);
      if (!first) out.append(joiner);
      out.append(*safe);
      first = false;
    }
    if (cut == std::string_view::npos) break;
    value.remove_prefix(cut + 1);
  }
  return out;
}

std::string join_proxy_entries(const std::vector<ProxyEntry>& entries) {
  std::vector<std::string> parts;
  for (const ProxyEntry& e : entries) {
    if (trim_ascii(e.value).empty()) continue;
    const std::string text = e.separator + safe_proxy_value(e.value);
    bool merged = false;
    for (std::string& part : parts) {
      if (part.size() > text.size() && part.ends_with(text)) {
        part = part.substr(0, part.size() - text.size()) + "/" + e.label + text;
        merged = true;
        break;
      }
    }
    if (!merged) parts.push_back(e.label + text);
  }
  if (parts.empty()) return "нет";
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}

std::string proxy_line() {
  std::vector<ProxyEntry> entries;
  // The desktop's settings stand where the system's proxy tool stood.
  const platform::SystemProxy system = platform::system_proxy();
  // Only the manual and automatic modes add an entry, and a port of 0 or less is left off. Desktop
  // entries come before the variables, and the output keeps that order.
  if (system.mode == "manual" && !system.https_host.empty())
    entries.push_back({"система", ": ",
                       system.https_host +
                           (system.https_port > 0 ? ":" + std::to_string(system.https_port) : "")});
  if (system.mode == "auto" && !system.autoconfig_url.empty())
    entries.push_back({"автонастройка", ": ", system.autoconfig_url});
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY",
                           "all_proxy", "NO_PROXY", "no_proxy"}) {
    const char* v = std::getenv(name);
    // A variable that is not valid UTF-8 is left out, since the report is UTF-8 text.
    if (v && text::is_valid_utf8(v)) entries.push_back({name, "=", v});
  }
  return join_proxy_entries(entries);
}

std::optional<std::string> der_name(std::string_view der, std::string_view pattern) {
  // Finds an attribute by its encoded identifier instead of parsing the certificate. The first
  // match wins; X.509 puts the issuer before the subject, so an attribute the issuer has is found
  // there first.
  const std::size_t at = der.find(pattern);
  if (pattern.size() != 5 || at == std::string_view::npos) return std::nullopt;
  const std::size_t element = at + pattern.size();
  // The value element follows the identifier as tag, length, content. For 06 03 55 04 0A 0C 02 'C'
  // 'A' the element starts at 5, the length 2 is read at 6 and the value "CA" begins at 7. This
  // check keeps the length byte inside the buffer.
  if (element + 2 > der.size()) return std::nullopt;
  const auto length = static_cast<unsigned char>(der[element + 1]);
  // Only the short length form is taken, one byte from 1 to 127; a longer or empty value counts as
  // not found.
  if (length < 1 || length > 127 || element + 2 + length > der.size()) return std::nullopt;
  const std::string_view value = der.substr(element + 2, length);
  if (!text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> issuer_text(std::string_view der) {
  static constexpr char ORG[] = {0x06, 0x03, 0x55, 0x04, 0x0A};
  static constexpr char CN[] = {0x06, 0x03, 0x55, 0x04, 0x03};
  // The arrays have no terminating zero, so their length is given explicitly.
  const auto o = der_name(der, std::string_view(ORG, 5));
  const auto cn = der_name(der, std::string_view(CN, 5));
  if (o && cn) return *o + " / " + *cn;
  if (o) return o;
  return cn;
}

std::string cert_line() {
  const std::string host = server_host();
  const int port = server_port();
  // When the pinned entry worked last, the probe connects to the fixed address while still passing
  // the server's host name to tls_probe.
  const bool pinned = last_good() == Entry::Pinned && !server_fixed_ip().empty();
  const std::string target = pinned ? server_fixed_ip() : host;
  std::string error;
  const std::vector<std::string> addresses = probe_addresses(target, port, error);
  if (addresses.empty()) return "адрес не разрешился";
  auto api = llm::transfer_api();
  if (!api) return "криптобиблиотека недоступна: " + api.error();
  // Only the first address is probed, so a failure here says nothing about the others.
  const llm::TlsProbe probe = (*api)->tls_probe(host, port, addresses.front());
  // Each stage has its own text, so the reader can tell a refused connection from a failed
  // handshake. Only Done goes on to read the certificate.
  switch (probe.stage) {
    case llm::TlsProbe::Stage::Connect:
      return "соединение не установилось: " + probe.error;
    case llm::TlsProbe::Stage::Library:
      return "криптобиблиотека недоступна: " + probe.error;
    case llm::TlsProbe::Stage::Handshake:
      return "рукопожатие не удалось: " + probe.error;
    case llm::TlsProbe::Stage::Done:
      break;
  }
  const std::optional<std::string> issuer = issuer_text(probe.der);
  if (!issuer) return "рукопожатие удалось, издателя прочитать не удалось";
  return "рукопожатие удалось, издатель: " + *issuer;
}

std::string report_text() {
  std::optional<std::string> key;
  {
    // The key is fetched in a scope of its own, so the lock is released before the slow lookups
    // and the probe.
    std::lock_guard lock(g_key_mu);
    if (g_key_source) key = g_key_source();
  }
  std::string out;
  const auto line = [&out](std::string_view s) {
    out.append(s);
    out += '\n';
  };
  line("Vorn Rozirari — отчёт о сети");
  line("версия: " + std::string(lib::APP_VERSION));
  line("система: " + windows_version());
  line("время: " + local_time("%Y-%m-%d %H:%M:%S %z"));
  line("ключ: " + key_tail(key));
  line("имя: " + server_host());
  line("разрешение имени: " + resolved());
  line("прокси: " + proxy_line());
  line("сертификат: " + cert_line());
  const std::optional<Entry> good = last_good();
  line("точка входа, сработавшая последней: " +
       (good ? std::string(entry_label(*good)) : std::string("ни одна")));
  // Zero seconds left means no cooldown is running for the current host.
  const std::uint64_t left = cooldown_left(server_host());
  line("остывание: " +
       (left > 0 ? std::to_string(left) + " с до следующей попытки" : std::string("нет")));
  line("");
  line("последние строки сетевого журнала:");
  // These lines were scrubbed when they were logged, so they are copied here as they are.
  const std::vector<std::string> lines = tail(20);
  if (lines.empty()) line("  (пусто — запросов в этом сеансе не было)");
  for (const std::string& l : lines) line("  " + l);
  return out;
}

std::string net_report() {
  // Any exception, also one from the key source, discards what was gathered and gives this fixed
  // text instead of a partial report.
  try {
    return report_text();
  } catch (...) {
    return "отчёт собрать не удалось";
  }
}

}  // namespace net
