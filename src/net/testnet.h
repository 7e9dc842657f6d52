#pragma once
// The test network settings: VORN_TEST_NET holds one JSON object that points every client of the
// program at local peers instead of the real services. Only loopback addresses are accepted, and
// certificate verification stays on: a test replaces the trusted CA, it never switches it off.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace net {

struct TestNet {
  std::string server_host;           // empty: the real host
  int server_port = 0;               // 0: the default
  std::string fixed_ip;              // the pinned second route of the maker's requests
  std::vector<std::string> resolve;  // "host:port:address" entries for CURLOPT_RESOLVE
  std::string ca_file;               // CURLOPT_CAINFO of every client and the TLS probe
  std::string google_base;
  std::string catalogue;    // file replacing the built-in model catalogue/tool table/FFmpeg triple
  double time_scale = 1.0;  // divides long waits
};

inline constexpr const char* TEST_NET_ENV = "VORN_TEST_NET";

// The whole setting or why it is refused: an unknown key, a value of the wrong type, an address
// that is not loopback, or a host name that no "resolve" entry maps (it would reach the real
// network).
std::expected<TestNet, std::string> parse_test_net(std::string_view json);

// Read once from the environment, at start; nullptr when unset or refused. A refusal prints one
// line on stderr.
const TestNet* test_net();

// A long wait of the program (a cooldown, a retry wait, a stall limit, the telemetry period)
// divided by the test network's time_scale; unchanged without one. A wait above zero stays above
// zero.
std::chrono::milliseconds scaled_wait(std::chrono::milliseconds wait);
std::chrono::milliseconds scaled_wait(const TestNet* net, std::chrono::milliseconds wait);

// The addresses a "resolve" entry gives for host and port (host compared without regard to
// case); empty when none maps them.
std::vector<std::string> test_net_addresses(const TestNet& net, std::string_view host, int port);

}  // namespace net
