#pragma once
// Requests to the maker's server: its two entry points (the name service, then the fixed address
// with the TLS name and Host unchanged), the shared clients, the cooldown of a host that keeps
// failing, the failure codes and the sender every caller goes through.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/net/http.h"

namespace net {

// The built-in server and its fixed address; the test network settings replace both.
inline constexpr std::string_view SERVER_HOST = "api.mavrel.app";
inline constexpr std::string_view SERVER_FIXED_IP = "203.0.113.40";

std::string server_host();
int server_port();
// "https://" + host, with ":port" when it is not 443.
std::string server_base();
// The pinned entry's address, empty when there is none.
std::string server_fixed_ip();

enum class Entry : std::uint8_t { Dns = 0, Pinned = 1, Spare = 2, Stub = 3 };

std::string_view entry_short_name(Entry e);
std::string_view entry_label(Entry e);
std::string entry_base(Entry e);
const llm::Client& entry_client(Entry e);

// An override (host, "address:port") maps the host to that address for every request.
struct Override {
  std::string host;
  std::string address;  // "1.2.3.4:443" or "[::1]:443"
};
// A client with the settings of the maker's requests; the default client when those do not
// build.
llm::Client build_client(const std::optional<Override>& override_to);
const llm::Client& general_client();
const llm::Client& pinned_client();
const llm::Client& local_client();

std::vector<Entry> entries();
std::optional<Entry> last_good();
void note_good(Entry e);
// Forgets the last good entry point (tests).
void forget_last_good();

std::uint64_t cooldown_left(std::string_view host);
void note_fail(std::string_view host);
void note_ok(std::string_view host);

// One of "net:timeout", "net:cert", "net:dns", "net:tls", "net:connect", "net:other".
std::string classify(const llm::Failure& failure);

// Scheme, "://", host and path: no user part, port, query or fragment.
std::string short_url(std::string_view url);

using MakeRequest = std::function<std::expected<llm::Request, std::string>(
    const std::string& base, const llm::Client& client)>;

// Tries the entry points in order and answers the first HTTP response, whatever its status, or
// the failure code. Blocks: call it from the blocking pool.
std::expected<llm::Response, std::string> send_to_server(std::string_view what,
                                                         const MakeRequest& make_request);

}  // namespace net

namespace llm {

// The shared client for a URL: the local one for loopback hosts, the pinned one for the maker's
// server while its fixed address answered last, the general one otherwise. Never fails.
const Client& client_for(std::string_view url);

}  // namespace llm
