#pragma once
// Answers for the `asset` URI scheme: local files inside the asset scope, with byte ranges so a
// media player can seek. Both faces carry these answers; nothing here knows about either. The
// body is a list of pieces (literal bytes, or spans of the one open file), read while it is sent.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/core/fileio.h"
#include "src/shell/asset_scope.h"

namespace assetproto {

// The origins an answer may name in Access-Control-Allow-Origin: the page's own ones (the first
// is the default, sent for any other or no origin), and a development server's when there is one.
struct Origins {
  std::vector<std::string> own;
  std::string dev_server;  // "scheme://host:port" form, or empty
};
// The desktop page's origins under the app scheme, and the development server's.
Origins app_origins(std::string_view app_scheme, std::string_view dev_server_url);

struct Request {
  std::string method;  // "GET", "HEAD", ...
  std::string target;  // the URI's path with its query, e.g. "/%2Fhome%2Fa.png?v=2"
  std::optional<std::string> origin;
  std::optional<std::string> range;
};

struct Piece {
  std::string bytes;         // sent as is when `length` is 0
  std::uint64_t offset = 0;  // else this span of the file
  std::uint64_t length = 0;
};

struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<Piece> body;
  std::shared_ptr<storage::OpenFile> file;  // the one file the spans are of

  std::uint64_t body_size() const;
  const std::string* header(std::string_view name) const;
};

// Access-Control-Allow-Origin for a request's "origin" header.
std::string allowed_origin(const Origins& origins, const std::optional<std::string>& origin);

// The whole answer to one request; opens the file but reads at most its first 8 KiB.
Answer respond(const shell::AssetScope& scope, const std::string& allowed_origin,
               const Request& req);

// MIME type from the first bytes of a file and its path.
std::string mime_type(std::string_view head, std::string_view path);

// Sends the answer as HTTP/1.1 on a socket, the file's spans through sendfile; no body for
// HEAD. False when the connection is gone (or is to close).
bool write_http(int fd, const Answer& a, bool head_only, bool keep_alive);

// Reads an answer's body in order, piece by piece (the desktop face's stream).
class BodyReader {
 public:
  explicit BodyReader(Answer answer) : a_(std::move(answer)) {}
  // Up to n bytes into buf: 0 at the end, -1 on a read error (errno set).
  long read(char* buf, std::size_t n);

 private:
  Answer a_;
  std::size_t piece_ = 0;
  std::uint64_t at_ = 0;  // within the current piece
};

}  // namespace assetproto
