/*
 * Serves local files over loopback HTTP by wrapping assetproto's answers in a loophttp listener. A
 * request passes the host, method and token checks in that order, then its path, Origin and Range
 * go to assetproto::respond, and write_http sends the result and closes the connection.
 */
#include "src/projects/asset_http.h"

#include <atomic>
#include <memory>

#include "src/core/random.h"
#include "src/projects/loophttp.h"

namespace asset_http {

std::expected<std::string, std::string> start(assetproto::Origins origins) {
  // The static is set by the first call alone: later calls get the same address or the same error,
  // and their origins go unused.
  static const std::expected<std::string, std::string> base =
      [&origins]() -> std::expected<std::string, std::string> {
    const std::string token = randomness::random_hex128();
    const std::string prefix = "/asset/" + token + "/";
    // The handler is built before serve has picked a port, so both share this atomic, filled in
    // once the port is known.
    auto port = std::make_shared<std::atomic<std::uint16_t>>(0);
    auto got = loophttp::serve(
        "127.0.0.1", 0,
        [origins = std::move(origins), prefix, port](int fd, const loophttp::Request& req) {
          if (!loophttp::loopback_host(req, port->load()))
            return loophttp::answer_empty(fd, 421, "Misdirected Request");
          if (req.method != "GET" && req.method != "HEAD")
            return loophttp::answer_empty(fd, 405, "Method Not Allowed");
          // The token in the address stands in for the header a media element cannot send.
          if (req.target.size() <= prefix.size() ||
              req.target.compare(0, prefix.size(), prefix) != 0)
            return loophttp::answer_empty(fd, 403, "Forbidden");
          assetproto::Request ar;
          ar.method = req.method;
          // Keeps the prefix's last slash: "/asset/T/%2Fa.png" becomes "/%2Fa.png", the form
          // respond expects.
          ar.target = req.target.substr(prefix.size() - 1);
          if (const std::string* o = req.header("Origin")) ar.origin = *o;
          if (const std::string* r = req.header("Range")) ar.range = *r;
          const std::string allowed = assetproto::allowed_origin(origins, ar.origin);
          assetproto::write_http(fd, assetproto::respond(shell::asset_scope(), allowed, ar),
                                 req.method == "HEAD", false);
        });
    if (!got) return std::unexpected(got.error());
    port->store(*got);
    return "http://127.0.0.1:" + std::to_string(*got) + prefix;
  }();
  return base;
}

}  // namespace asset_http
