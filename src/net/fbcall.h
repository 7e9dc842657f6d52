#pragma once
// The shape of every feedback-exchange call to the maker's server: method and path under the
// base address, the account key header, an optional idempotency key, form-encoded query pairs and
// a JSON body; the answer as a JSON value or the exchange's failure record. The exchange's
// endpoints are one table, and each call is checked against its row.

#include <array>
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
// Pairs form-encoded and joined with "&", in their order; no "?" in front.
std::string form_query(const std::vector<std::pair<std::string, std::string>>& pairs);
// One path segment: every byte but letters, digits and "-._~" as "%XX", and the dots of "." or
// ".." as "%2E", so a text can neither add a segment nor climb out of its folder.
std::string path_segment(std::string_view text);
// Whether a header may carry the value: no control character but the tab.
bool header_value_ok(std::string_view value);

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
  jsonx::json data;  // null, or the refusal's other fields (a wait the server asks for too)
  std::uint16_t http = 0;

  bool operator==(const FbError&) const = default;
};

// A refusal (status outside 200..299) read from the answer's body.
FbError parse_refusal(std::uint16_t status, std::string_view body);
// Tried again later (a server fault, no answer, a rate limit), or lasting until the user acts.
bool transient(const FbError& e);
// {"http", "code", "message", "data"}, in this order: the page's rejection of an exchange call.
jsonx::json write_error(const FbError& e);

// One request of the exchange: its method, its path under the base address ("{id}" and
// "{file_id}" stand for the id the call names), whether it takes a JSON object as its body and an
// idempotency key (the requests that must not happen twice), and the query keys it may carry.
struct Endpoint {
  std::string_view method;
  std::string_view path;
  bool body = false;
  bool idem = false;
  std::array<std::string_view, 2> query{};
};

inline constexpr bool BODY = true;
inline constexpr bool IDEM = true;

// Every request of the exchange, in this order.
inline constexpr std::array<Endpoint, 33> ENDPOINTS{{
    {"GET", "/v1/fb/me"},
    {"POST", "/v1/fb/me", BODY},
    {"DELETE", "/v1/fb/me"},
    {"POST", "/v1/fb/me/rotate-code"},
    {"GET", "/v1/fb/links"},
    {"POST", "/v1/fb/links/request", BODY},
    {"POST", "/v1/fb/links/preapprove", BODY},
    {"POST", "/v1/fb/links/{id}/decide", BODY},
    {"POST", "/v1/fb/links/{id}/until", BODY},
    {"POST", "/v1/fb/links/{id}/alias", BODY},
    {"POST", "/v1/fb/links/{id}/ask-extend"},
    {"POST", "/v1/fb/links/{id}/remove"},
    {"POST", "/v1/fb/threads/{id}/close"},
    {"POST", "/v1/fb/threads/{id}/reopen"},
    {"POST", "/v1/fb/threads", BODY, IDEM},
    {"POST", "/v1/fb/threads/{id}/versions", BODY, IDEM},
    {"POST", "/v1/fb/versions/{id}/reupload", BODY, IDEM},
    {"POST", "/v1/fb/files/{file_id}/upload-url"},
    {"POST", "/v1/fb/versions/{id}/commit"},
    {"POST", "/v1/fb/versions/{id}/withdraw"},
    {"GET", "/v1/fb/inbox", false, false, {"since"}},
    {"POST", "/v1/fb/threads/{id}/seen", BODY},
    {"GET", "/v1/fb/versions/{id}/files"},
    {"POST", "/v1/fb/versions/{id}/downloaded"},
    {"POST", "/v1/fb/versions/{id}/answer", BODY, IDEM},
    {"POST", "/v1/fb/answers/{id}/commit"},
    {"GET", "/v1/fb/answers/{id}/files"},
    {"POST", "/v1/fb/answers/{id}/downloaded"},
    {"GET", "/v1/fb/threads/{id}/messages", false, false, {"after", "changes_since"}},
    {"POST", "/v1/fb/threads/{id}/messages", BODY, IDEM},
    {"POST", "/v1/fb/threads/{id}/read", BODY},
    {"POST", "/v1/fb/messages/{id}/delete"},
    {"POST", "/v1/fb/messages/{id}/react", BODY},
}};

inline constexpr const Endpoint& ME = ENDPOINTS[0];
inline constexpr const Endpoint& ME_SAVE = ENDPOINTS[1];
inline constexpr const Endpoint& ME_DELETE = ENDPOINTS[2];
inline constexpr const Endpoint& ME_ROTATE_CODE = ENDPOINTS[3];
inline constexpr const Endpoint& LINKS = ENDPOINTS[4];
inline constexpr const Endpoint& LINK_REQUEST = ENDPOINTS[5];
inline constexpr const Endpoint& LINK_PREAPPROVE = ENDPOINTS[6];
inline constexpr const Endpoint& LINK_DECIDE = ENDPOINTS[7];
inline constexpr const Endpoint& LINK_UNTIL = ENDPOINTS[8];
inline constexpr const Endpoint& LINK_ALIAS = ENDPOINTS[9];
inline constexpr const Endpoint& LINK_ASK_EXTEND = ENDPOINTS[10];
inline constexpr const Endpoint& LINK_REMOVE = ENDPOINTS[11];
inline constexpr const Endpoint& THREAD_CLOSE = ENDPOINTS[12];
inline constexpr const Endpoint& THREAD_REOPEN = ENDPOINTS[13];
inline constexpr const Endpoint& THREAD_OPEN = ENDPOINTS[14];
inline constexpr const Endpoint& VERSION_DECLARE = ENDPOINTS[15];
inline constexpr const Endpoint& VERSION_REUPLOAD = ENDPOINTS[16];
inline constexpr const Endpoint& FILE_UPLOAD_URL = ENDPOINTS[17];
inline constexpr const Endpoint& VERSION_COMMIT = ENDPOINTS[18];
inline constexpr const Endpoint& VERSION_WITHDRAW = ENDPOINTS[19];
inline constexpr const Endpoint& INBOX = ENDPOINTS[20];
inline constexpr const Endpoint& THREAD_SEEN = ENDPOINTS[21];
inline constexpr const Endpoint& VERSION_FILES = ENDPOINTS[22];
inline constexpr const Endpoint& VERSION_DOWNLOADED = ENDPOINTS[23];
inline constexpr const Endpoint& ANSWER_DECLARE = ENDPOINTS[24];
inline constexpr const Endpoint& ANSWER_COMMIT = ENDPOINTS[25];
inline constexpr const Endpoint& ANSWER_FILES = ENDPOINTS[26];
inline constexpr const Endpoint& ANSWER_DOWNLOADED = ENDPOINTS[27];
inline constexpr const Endpoint& MESSAGES = ENDPOINTS[28];
inline constexpr const Endpoint& MESSAGE_POST = ENDPOINTS[29];
inline constexpr const Endpoint& THREAD_READ = ENDPOINTS[30];
inline constexpr const Endpoint& MESSAGE_DELETE = ENDPOINTS[31];
inline constexpr const Endpoint& MESSAGE_REACT = ENDPOINTS[32];

// The template with every "{id}", then every "{file_id}", replaced by the id in decimal.
std::string path_of(const Endpoint& endpoint, std::int64_t id);

// What one call of an endpoint carries besides its row.
struct Args {
  std::int64_t id = 0;                                     // fills the path's placeholder
  std::vector<std::pair<std::string, std::string>> query;  // sent in this order
  std::optional<jsonx::json> body;                         // a JSON object
  std::optional<std::string> idem;                         // the Idempotency-Key
};

}  // namespace api

struct Api {
  std::string key;  // the stored account key; never logged or put into an error

  // The client with the stored account key; "fb:no_key" (http 0, lasting) when none is stored
  // or it cannot be read. Asks no server.
  static std::expected<Api, api::FbError> from_env();
  // Notes the failure in the action log (all but "fb_disabled") and hands it back.
  static api::FbError fail(api::FbError e);
  // One call of a row of the table. Arguments that do not fit the row (a body or an idempotency
  // key it does not take, or one it needs left out, a query key it does not know) send nothing
  // and give "bad_request" (http 0).
  std::expected<jsonx::json, api::FbError> call(const api::Endpoint& endpoint,
                                                api::Args args) const;
  // One call through the sender; the method must be a valid HTTP method.
  std::expected<jsonx::json, api::FbError> call(net::ServerRequest request) const;

 private:
  std::expected<jsonx::json, api::FbError> send(std::string what, net::ServerRequest request) const;
};

}  // namespace fb
