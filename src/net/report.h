#pragma once
// The network report: a plain text for the user to read or hand to support when the maker's
// server cannot be reached.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace net {

// How the report learns the stored account key: none when no key is stored or it cannot be read.
using KeySource = std::function<std::optional<std::string>()>;
void set_key_source(KeySource source);

std::string report_text();

std::string windows_version();
std::string key_tail(const std::optional<std::string>& key);
std::string resolved();
std::string proxy_line();
std::string cert_line();

// The proxy part of one setting, credentials hidden; "задан, но прочитать его не удалось" when
// it does not read.
std::string safe_proxy_value(std::string_view value);
// The proxy line from its entries (label, separator, value), in order.
struct ProxyEntry {
  std::string label, separator, value;
};
std::string join_proxy_entries(const std::vector<ProxyEntry>& entries);

// The value of the first element after the five-byte attribute pattern, when valid UTF-8.
std::optional<std::string> der_name(std::string_view der, std::string_view pattern);
// "O / CN" of the certificate's first names (the issuer's).
std::optional<std::string> issuer_text(std::string_view der);

// Page command.
std::string net_report();

}  // namespace net
