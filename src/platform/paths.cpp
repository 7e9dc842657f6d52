/*
 * Works out the user's folders from environment variables, falling back to the password database
 * and then to fixed paths. A variable counts only when it holds an absolute path, so an empty or
 * relative one is treated as unset. Only runtime_dir() may create a folder.
 */
#include "src/platform/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace platform {
std::optional<std::filesystem::path> home_from(const char* env_home, const char* pw_dir) {
  for (const char* candidate : {env_home, pw_dir})
    if (candidate && candidate[0] == '/') return std::filesystem::path(candidate);
  return std::nullopt;
}

std::optional<std::filesystem::path> known_home() {
  if (auto h = home_from(std::getenv("HOME"), nullptr)) return h;
  // Reached only when HOME is unset or not absolute; getpwuid returns null for a user without an
  // entry.
  const passwd* pw = getpwuid(getuid());
  return home_from(nullptr, pw ? pw->pw_dir : nullptr);
}

std::filesystem::path home_dir() {
  return known_home().value_or("/");
}

std::optional<std::filesystem::path> xdg_dir(const char* name) {
  const char* v = std::getenv(name);
  if (!v || v[0] != '/') return std::nullopt;
  return std::filesystem::path(v);
}

std::filesystem::path app_data_dir() {
  if (auto d = xdg_dir("XDG_DATA_HOME")) return *d / BUNDLE_ID;
  return home_dir() / ".local" / "share" / BUNDLE_ID;
}

std::filesystem::path config_home() {
  if (auto d = xdg_dir("XDG_CONFIG_HOME")) return *d;
  return home_dir() / ".config";
}

std::filesystem::path cache_dir() {
  if (auto d = xdg_dir("XDG_CACHE_HOME")) return *d / BUNDLE_ID;
  return home_dir() / ".cache" / BUNDLE_ID;
}

std::filesystem::path runtime_dir() {
  if (auto d = xdg_dir("XDG_RUNTIME_DIR")) return *d;
  // The temporary folder is everyone's: what is put there directly could be another user's.
  std::error_code ec;
  const auto tmp = std::filesystem::temp_directory_path(ec);
  if (!ec) {
    const uid_t uid = ::getuid();
    const auto own = tmp / (std::string(BUNDLE_ID) + "-" + std::to_string(uid));
    ::mkdir(own.c_str(), 0700);
    // The mkdir result is ignored because the folder may exist already; this check decides. lstat
    // does not follow a symbolic link, so a link is refused, and so is mode 0750, since 0750 & 077
    // is 050.
    struct stat st {};
    if (::lstat(own.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
        (st.st_mode & 077) == 0)
      return own;
  }
  return cache_dir();
}

}  // namespace platform
