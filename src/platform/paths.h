#pragma once
// The per-user folders of the program on Linux (XDG base directories).

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

inline constexpr const char* BUNDLE_ID = "com.mavrel.quorbapp";

// The home folder when one is known: $HOME, else the password database's; only an absolute
// path counts.
std::optional<std::filesystem::path> known_home();
// The same rule on given values: `env_home` as $HOME, `pw_dir` as the database's entry.
std::optional<std::filesystem::path> home_from(const char* env_home, const char* pw_dir);
// known_home(), else "/".
std::filesystem::path home_dir();
// An XDG folder variable's value when it is an absolute path; unset, empty and relative values
// are ignored, as the base-directory rules ask.
std::optional<std::filesystem::path> xdg_dir(const char* name);
// Application data folder: $XDG_DATA_HOME/<id>, else ~/.local/share/<id>.
std::filesystem::path app_data_dir();
// $XDG_CONFIG_HOME, else ~/.config.
std::filesystem::path config_home();
// The program's cache folder: $XDG_CACHE_HOME/<id>, else ~/.cache/<id>.
std::filesystem::path cache_dir();
// $XDG_RUNTIME_DIR; else "<id>-<uid>" in the temporary folder, made with mode 0700 and used only
// while it is the user's own and closed to others; else the cache folder.
std::filesystem::path runtime_dir();

}  // namespace platform
