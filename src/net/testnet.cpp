/*
 * Reads the test network settings from an environment variable and works out what they change:
 * hosts, addresses and the speed of waits. parse_test_net is strict, so one unknown key, wrong
 * type or disallowed host refuses the whole text. test_net parses once per process and then hands
 * out the same pointer, or null when there are no settings, which callers must expect.
 * test_net_addresses runs the stored resolve entries through the same parser again for each
 * lookup.
 */
#include "src/net/testnet.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "src/core/json_strict.h"
#include "src/core/text.h"
#include "src/net/http.h"

namespace net {
namespace {

using Refusal = std::unexpected<std::string>;

// The size test leaves "[]" as it is instead of yielding an empty address.
std::string_view unbracket(std::string_view s) {
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') return s.substr(1, s.size() - 2);
  return s;
}

bool loopback_literal(std::string_view text) {
  return llm::classify_address(unbracket(text)) == llm::AddressKind::Loopback;
}

// The whole text must be the number: "80x" stops short of the end and gives none, and a value too
// large for int fails through ec.
std::optional<int> port_of(std::string_view text) {
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535)
    return std::nullopt;
  return port;
}

// The host is matched by plain equality, so a name compared with it must be in lower case and
// bracketed the same way.
struct ResolveEntry {
  std::string host;  // lower case, brackets kept
  int port = 0;
  std::vector<std::string> addresses;
};

// "host:port:address[,address…]"; curl's "+" (time-limited) and "-" (removal) forms are refused.
std::expected<ResolveEntry, std::string> parse_entry(std::string_view entry) {
  const auto bad = [&](std::string_view why) {
    return Refusal("resolve entry \"" + std::string(entry) + "\": " + std::string(why));
  };
  std::size_t host_end = 0;
  if (entry.starts_with('[')) {
    host_end = entry.find(']');
    if (host_end == std::string_view::npos) return bad("unclosed [");
    // Steps past "]" to where the separating colon must be; searching for the first colon would
    // stop inside an IPv6 address.
    ++host_end;
  } else {
    host_end = entry.find(':');
  }
  if (host_end == 0 || host_end == std::string_view::npos || host_end >= entry.size() ||
      entry[host_end] != ':')
    return bad("expected host:port:address");
  ResolveEntry out;
  out.host = text::ascii_lower(entry.substr(0, host_end));
  if (out.host.starts_with('+') || out.host.starts_with('-')) return bad("only plain entries");
  const std::string_view rest = entry.substr(host_end + 1);
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return bad("expected host:port:address");
  const auto port = port_of(rest.substr(0, colon));
  if (!port) return bad("bad port");
  out.port = *port;
  std::string_view list = rest.substr(colon + 1);
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string_view address = list.substr(0, comma);
    // One address outside loopback refuses the whole entry, even when the others in its list would
    // pass.
    if (!loopback_literal(address))
      return bad("\"" + std::string(address) + "\" is not a loopback address");
    out.addresses.emplace_back(address);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

// A host name the program may be sent to: a loopback address, the localhost names, or a name
// that a resolve entry maps (so it never reaches a name server).
bool host_allowed(std::string_view host, const std::vector<ResolveEntry>& entries) {
  if (loopback_literal(host)) return true;
  const std::string h = text::ascii_lower(host);
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  for (const ResolveEntry& e : entries)
    if (e.host == h) return true;
  return false;
}

// The host of an http(s) base address, without user part; none when it is no such address.
std::optional<std::string_view> host_of_base(std::string_view url) {
  const std::string l = text::ascii_lower(url.substr(0, 8));
  std::size_t start = 0;
  if (l.starts_with("https://"))
    start = 8;
  else if (l.starts_with("http://"))
    start = 7;
  else
    return std::nullopt;
  std::string_view authority = url.substr(start);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // In "localhost@other" the host is "other", so an authority with a user part is refused rather
  // than split.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // Brackets are kept, as in ResolveEntry::host; loopback_literal takes them off itself. The
    // result is a view into url and must not outlive it.
    return authority.substr(0, close + 1);
  }
  return authority.substr(0, authority.find(':'));
}

std::expected<std::string, std::string> text_member(const jsonx::json& v, const char* key) {
  if (!v.is_string()) return Refusal(std::string(key) + " must be a string");
  return v.get<std::string>();
}

}  // namespace

std::expected<TestNet, std::string> parse_test_net(std::string_view text) {
  const std::optional<jsonx::json> parsed = jsonx::parse_strict(text);
  if (!parsed || !parsed->is_object()) return Refusal("not a JSON object");
  TestNet out;
  std::vector<ResolveEntry> entries;
  for (const auto& [key, value] : parsed->items()) {
    if (key == "resolve") {
      if (!value.is_array()) return Refusal("resolve must be a list of strings");
      for (const jsonx::json& item : value) {
        if (!item.is_string()) return Refusal("resolve must be a list of strings");
        auto entry = parse_entry(item.get<std::string>());
        if (!entry) return Refusal(entry.error());
        // The parsed form serves the host checks after the loop; TestNet keeps the original
        // strings.
        entries.push_back(std::move(*entry));
        out.resolve.push_back(item.get<std::string>());
      }
    } else if (key == "server_port") {
      // 0 is accepted and leaves net::server_port at its default of 443.
      if (!value.is_number_integer() || value.get<long long>() < 0 ||
          value.get<long long>() > 65535)
        return Refusal("server_port must be an integer from 0 to 65535");
      out.server_port = value.get<int>();
    } else if (key == "time_scale") {
      // Zero would make scaled_wait divide by zero, and a negative scale would run the wait clock
      // backwards.
      if (!value.is_number() || !std::isfinite(value.get<double>()) || value.get<double>() <= 0)
        return Refusal("time_scale must be a number above 0");
      out.time_scale = value.get<double>();
    } else {
      std::string* field = key == "server_host"   ? &out.server_host
                           : key == "fixed_ip"    ? &out.fixed_ip
                           : key == "ca_file"     ? &out.ca_file
                           : key == "google_base" ? &out.google_base
                           : key == "catalogue"   ? &out.catalogue
                                                  : nullptr;
      // A misspelt key is reported here instead of being silently ignored.
      if (!field) return Refusal("unknown key " + key);
      auto got = text_member(value, key.c_str());
      if (!got) return Refusal(got.error());
      *field = std::move(*got);
    }
  }
  // The host checks wait until all keys are read, because server_host or google_base may come up
  // in the loop before the resolve entries they depend on.
  if (!out.fixed_ip.empty() && !loopback_literal(out.fixed_ip))
    return Refusal("fixed_ip \"" + out.fixed_ip + "\" is not a loopback address");
  if (!out.server_host.empty() && !host_allowed(out.server_host, entries))
    return Refusal("server_host \"" + out.server_host +
                   "\" is neither a loopback address nor mapped by resolve");
  if (!out.google_base.empty()) {
    const auto host = host_of_base(out.google_base);
    if (!host) return Refusal("google_base must be an http or https address");
    if (!host_allowed(*host, entries))
      return Refusal("google_base host \"" + std::string(*host) +
                     "\" is neither a loopback address nor mapped by resolve");
  }
  return out;
}

const TestNet* test_net() {
  // Evaluated on the first call only, so changing the variable later has no effect. Unset, empty
  // and refused text all give null; a refusal also prints its reason to stderr.
  static const std::optional<TestNet> net = []() -> std::optional<TestNet> {
    const char* v = std::getenv(TEST_NET_ENV);
    if (!v || !*v) return std::nullopt;
    auto got = parse_test_net(v);
    if (!got) {
      std::fprintf(stderr, "%s refused: %s\n", TEST_NET_ENV, got.error().c_str());
      return std::nullopt;
    }
    return std::move(*got);
  }();
  return net ? &*net : nullptr;
}

std::chrono::milliseconds scaled_wait(const TestNet* net, std::chrono::milliseconds wait) {
  // Waits of zero or less return unchanged, so the 1 ms floor below does not turn them into real
  // waits.
  if (!net || net->time_scale == 1.0 || wait.count() <= 0) return wait;
  const double scaled = static_cast<double>(wait.count()) / net->time_scale;
  // A very small scale can push the result beyond long long, and converting such a double is
  // undefined. The limit sits just under 2^63, about 9.22e18.
  if (scaled >= 9.0e18) return std::chrono::milliseconds::max();
  // At scale 10, 15000 ms becomes 1500, while 5 ms gives 0.5, which truncates to 0 and is raised
  // to 1.
  return std::chrono::milliseconds(std::max<long long>(1, static_cast<long long>(scaled)));
}

std::chrono::milliseconds scaled_wait(std::chrono::milliseconds wait) {
  return scaled_wait(test_net(), wait);
}

// Empty when no entry matches both host and port. An IPv6 host must be passed with brackets to
// match.
std::vector<std::string> test_net_addresses(const TestNet& net, std::string_view host, int port) {
  const std::string h = text::ascii_lower(host);
  std::vector<std::string> out;
  for (const std::string& text : net.resolve) {
    auto entry = parse_entry(text);
    // Assigns rather than appends, so of several entries for one host and port the last one wins.
    if (entry && entry->host == h && entry->port == port) out = std::move(entry->addresses);
  }
  return out;
}

}  // namespace net
