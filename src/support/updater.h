#pragma once
// The self-update plugin on Linux: asks the updater endpoint for this system, downloads the
// release with progress events, checks its signature against the key the build carries and swaps
// the unpacked tree in beside the installed one, keeping the old tree until the next start.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/shell/json.h"

namespace lib {
class App;
}

namespace updater {

using json = jsonx::json;

// The marker that makes a folder an installed tree the updater may replace; a release must
// carry it too.
inline constexpr std::string_view TREE_MARKER = ".vorn-tree";
// The event carrying the download's "Started", "Progress" and "Finished" steps.
inline constexpr std::string_view PROGRESS_EVENT = "updater-download";

// The endpoint with its placeholders, and the public key (base64 of a minisign key file).
std::string endpoint_template();
std::string_view public_key();
// The endpoint's placeholders filled in.
std::string endpoint_for(std::string_view target, std::string_view arch, std::string_view current);

// The plugin's four commands; `rid` names an update that check found.
std::expected<json, std::string> check(lib::App& app);
std::expected<json, std::string> download(lib::App& app, std::optional<std::int64_t> rid);
std::expected<json, std::string> install(lib::App& app, std::optional<std::int64_t> rid);
std::expected<json, std::string> download_and_install(lib::App& app, std::optional<std::int64_t> rid);

// The installed tree: the folder of the running program, when it carries the marker.
std::expected<std::filesystem::path, std::string> installed_tree();
// Unpacks a verified release archive beside the tree and swaps it in; the old tree stays as
// "<tree>.old-<time>" until clean_old_trees.
std::expected<void, std::string> swap_in(const std::filesystem::path& archive,
                                         const std::filesystem::path& tree);
// Removes the trees an earlier update left behind, and the unpacking folders of installs killed
// half-way (at start; the update check removes those too).
void clean_old_trees();

}  // namespace updater
