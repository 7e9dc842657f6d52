#include "src/platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace platform {
namespace {

std::optional<std::string> env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::filesystem::path home_dir() {
  if (auto h = env_nonempty("HOME")) return *h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::filesystem::path app_data_dir() {
  if (auto d = env_nonempty("XDG_DATA_HOME")) return std::filesystem::path(*d) / BUNDLE_ID;
  return home_dir() / ".local" / "share" / BUNDLE_ID;
}

std::filesystem::path config_home() {
  if (auto d = env_nonempty("XDG_CONFIG_HOME")) return *d;
  return home_dir() / ".config";
}

std::filesystem::path runtime_dir() {
  if (auto d = env_nonempty("XDG_RUNTIME_DIR")) return *d;
  return std::filesystem::temp_directory_path();
}

}  // namespace platform
