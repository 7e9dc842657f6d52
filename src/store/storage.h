#pragma once
// Storage: the storage root and its record config.json, and the places and pickers through which
// the page chooses where things go.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/core/fileio.h"
#include "src/shell/ipc.h"
#include "src/shell/json.h"

namespace lib {
class App;
}

namespace storage {

using json = jsonx::json;

inline constexpr const char* NO_ROOT_TEXT = "storage root not set";
inline constexpr const char* DENIED_TEXT = "storage:denied";

// ---- Storage root -----------------------------------------------------------------------------

// The record of config.json. The root is kept exactly as the page gave it.
struct AppConfig {
  std::optional<std::string> storage_root;
};

// config.json in the application data folder, which is created on every call.
std::expected<std::filesystem::path, std::string> config_path();
// Never fails: any failure reads as no root. Read afresh on every call.
AppConfig read_config();
std::expected<void, std::string> write_config(const AppConfig& config);
// The same, for callers holding the application handle.
inline std::expected<std::filesystem::path, std::string> config_path(lib::App&) {
  return config_path();
}
inline AppConfig read_config(lib::App&) {
  return read_config();
}
inline std::expected<void, std::string> write_config(lib::App&, const AppConfig& config) {
  return write_config(config);
}

// The refusal of a root that is not absolute: it would move with the folder the program starts in.
std::string relative_root_text(std::string_view path);
// A failure to lay out the root, naming the folder and what the user can do about it.
std::string root_failed_text(std::string_view path, std::string_view cause);

// Lays out backups/, files/_media/ and files/_index.json and proves the root can be written.
// A refused permission gives DENIED_TEXT.
std::expected<void, std::string> init_storage_root_in(const std::filesystem::path& root);
// Grants the recorded root, recursively, in the asset scope; nothing without a root.
void allow_asset_access(lib::App& app);

// ---- Places and pickers -----------------------------------------------------------------------

// "/" and then the full path of every entry of the folders, sorted by bytes.
std::vector<std::string> drives_in(const std::vector<std::filesystem::path>& folders);
// A folder of ~/.config/user-dirs.dirs ("XDG_DESKTOP_DIR", …) with "$HOME" expanded; an entry
// under "$HOME" names nothing when there is no home.
std::optional<std::filesystem::path> xdg_user_dir(std::string_view dirs_file, std::string_view key,
                                                  const std::optional<std::filesystem::path>& home);
// {"desktop", "downloads", "home"} for a home folder and the user-dirs file; without a home each
// is null unless the file names an absolute folder of its own.
json user_places(const std::optional<std::filesystem::path>& home, std::string_view dirs_file);
// KEY=VALUE lines of a shell-style file (comments, quotes and backslashes as a shell reads them).
std::vector<std::pair<std::string, std::string>> shell_assignments(std::string_view text);
// A path the page names: absolute, without a ".." component and without NUL.
bool page_path_ok(std::string_view path);
// A path as text, bytes that are not UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// ---- Page commands ----------------------------------------------------------------------------

std::expected<void, std::string> init_storage_root(lib::App& app, std::string path);
json get_storage_root();
std::expected<void, std::string> allow_asset_path(std::string path);
json disk_places();
// Both dialogs answer through the responder once the user has chosen (or not).
void pick_directory(shell::Responder reply, shell::CallRequest& request, lib::App& app,
                    std::optional<std::string> title);
void pick_save_file(shell::Responder reply, shell::CallRequest& request, lib::App& app,
                    std::string default_name, std::optional<std::string> ext);

}  // namespace storage
