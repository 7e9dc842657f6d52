#pragma once
// What the HTTP client needs of libcurl: one transfer and the URL parser. They live in the module
// libvorn-net.so, loaded on the first request, so a start never maps libcurl and what it brings.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/net/http.h"

namespace llm {

struct UrlParts {
  std::string scheme, host;
  int port = 0;
};

// One TLS handshake with a host at a given address, outside every client and proxy.
struct TlsProbe {
  enum class Stage { Done, Connect, Library, Handshake } stage = Stage::Library;
  std::string error;
  std::string der;  // the peer's leaf certificate; empty when none could be read
};

struct TransferApi {
  // Once per run, before the first transfer.
  void (*global_init)();
  // `pool` is the client's connection pool from pool_new, or nullptr.
  std::expected<Response, Failure> (*send)(const Request& request, const ClientSettings& settings,
                                           void* pool);
  void* (*pool_new)();
  void (*pool_free)(void* pool);
  // Scheme, host (punycode) and port (the scheme's default when none is given).
  std::expected<UrlParts, std::string> (*parse_url)(std::string_view url);
  // Any scheme, known to the client or not.
  std::expected<std::string, std::string> (*scheme_of)(std::string_view url);
  // The Location value read against the address it came from.
  std::expected<std::string, std::string> (*resolve_location)(const std::string& base,
                                                              const std::string& location);
  TlsProbe (*tls_probe)(const std::string& host, int port, const std::string& address);
};

// The module's table, loaded once; the error says why it could not be had.
std::expected<const TransferApi*, std::string> transfer_api();

}  // namespace llm

struct curl_slist;

namespace net {

struct CurlListFree {
  void operator()(curl_slist* list) const;
};
using CurlList = std::unique_ptr<curl_slist, CurlListFree>;

// For every libcurl handle made inside this module (`easy` is the CURL*): the test network's
// address map ahead of the request's own pins (a later entry for the same host and port wins),
// its CA file as the only trust anchor, and no proxy, since the peers are local. Without a test
// network only the pins are set. Verification is left on either way. `list` receives what
// CURLOPT_RESOLVE points at and must outlive the transfer.
std::expected<void, std::string> apply_test_net(void* easy, const std::vector<std::string>& pins,
                                                CurlList& list);

}  // namespace net

extern "C" const llm::TransferApi* vorn_net_api();
