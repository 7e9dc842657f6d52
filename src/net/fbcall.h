#pragma once
// The shape of every feedback-exchange call to the maker's server: method and path under the
// base address, the account key header, an optional idempotency key, form-encoded query pairs and
// a JSON body; the answer as a JSON value or the exchange's failure record.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/net/http.h"
#include "src/shell/json.h"

namespace net {

struct ServerRequest {
  std::string method;
  std::string path;  // appended to the base address, starting with "/"
  std::string key;   // the account key, always sent (also when empty)
  std::optional<std::string> idempotency_key;
  std::vector<std::pair<std::string, std::string>> query;
  std::optional<jsonx::json> body;
};

// An RFC 9110 token.
bool valid_method(std::string_view method);

// HTML form encoding: letters, digits and "-._~" stay, a blank becomes "+", every other byte
// "%XX".
std::string form_encode(std::string_view text);

// The request for one entry point, or the building error (an invalid header value).
std::expected<llm::Request, std::string> build_server_request(const ServerRequest& descriptor,
                                                              const llm::Client& client,
                                                              const std::string& base);

}  // namespace net

namespace fb {

namespace api {

// The exchange's failure record: the server's or the sender's code, its message and the rest of
// a refusal's fields, the HTTP status (0 when no answer came).
struct FbError {
  std::string code;
  std::string message;
  jsonx::json data;  // null, or the refusal's other fields
  std::uint16_t http = 0;
  std::optional<std::uint64_t> retry_after;

  bool operator==(const FbError&) const = default;
};

// A refusal (status outside 200..299) read from the answer's body.
FbError parse_refusal(std::uint16_t status, std::string_view body);
// Tried again later (a server fault, no answer, a rate limit), or lasting until the user acts.
bool transient(const FbError& e);
jsonx::json write_error(const FbError& e);

}  // namespace api

struct Api {
  std::string key;  // the stored account key

  // Notes the failure in the action log (all but "fb_disabled") and hands it back.
  static api::FbError fail(api::FbError e);
  // One call through the sender; the method must be a valid HTTP method.
  std::expected<jsonx::json, api::FbError> call(net::ServerRequest request) const;
};

}  // namespace fb
