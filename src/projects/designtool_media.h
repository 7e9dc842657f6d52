#pragma once
// The design-tool plug-in's way to the app's media: a small HTTP server on loopback serving the
// files the page registered, under ids nobody can guess, to any origin; and the plug-in folder.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/shell/json.h"

namespace designtool_media {

inline constexpr std::uint16_t kPort = 8787;

// Success when the asset scope allows the path (judged where its links lead).
std::expected<void, std::string> ensure_media_in_scope(const std::string& path);

// Binds a listener on host:port and starts its serving thread; the bound port, or
// "порт <port> занят: <reason>".
std::expected<std::uint16_t, std::string> serve(const std::string& host, std::uint16_t port);
// The one start of the run (127.0.0.1, then ::1 on the same port when it is not 0); later calls
// answer the same outcome, a failed start included.
std::expected<std::uint16_t, std::string> start_once(std::uint16_t port);

// Content-Type by the file name's extension.
std::string content_type(std::string_view path);

// Page commands.
std::expected<jsonx::json, std::string> figma_share_media(std::vector<std::string> paths);
std::expected<std::string, std::string> figma_read_media(std::string path,
                                                         std::optional<std::int64_t> limit);
std::expected<std::string, std::string> figma_plugin_dir();

}  // namespace designtool_media
