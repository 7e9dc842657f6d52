#pragma once
// The asset answers over loopback HTTP for the desktop window's media elements: its web engine
// plays media only from http(s), blob, data and file addresses, never from a custom scheme, so
// the window's player reaches the same answers at http://127.0.0.1:PORT/asset/TOKEN/<path>.

#include <expected>
#include <string>

#include "src/projects/assetproto.h"

namespace asset_http {

// Starts the listener once; the base every percent-encoded path is appended to.
std::expected<std::string, std::string> start(assetproto::Origins origins);

}  // namespace asset_http
