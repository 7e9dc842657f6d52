/*
 * Finds a module's file, opens it and returns what its entry function returns. Candidates are
 * tried in order until one opens and has the entry. If none does, the error is the last failure's
 * text, or "not found" when no candidate file existed.
 */
#include "src/platform/module.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace platform {
namespace {

std::filesystem::path own_folder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe.parent_path();
}

}  // namespace

std::expected<const void*, std::string> load_module(const char* file_name, const char* entry,
                                                    const char* override_variable) {
  std::vector<std::filesystem::path> candidates;
  if (const char* env = override_variable ? std::getenv(override_variable) : nullptr; env && *env)
    candidates.emplace_back(env);
  const auto dir = own_folder();
  // For an executable in /opt/app/bin this tries /opt/app/bin and then /opt/app.
  if (!dir.empty()) {
    candidates.push_back(dir / file_name);
    candidates.push_back(dir.parent_path() / file_name);
  }
  std::string why;
  for (const auto& path : candidates) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) continue;
    // RTLD_NOW makes an unresolved function fail here, where the next candidate can still be
    // tried, not at its first call.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      why = ::dlerror();
      continue;
    }
    using Entry = const void* (*)();
    if (auto fn = reinterpret_cast<Entry>(::dlsym(handle, entry))) return fn();
    why = "no entry point in " + path.string();
  }
  return std::unexpected(why.empty() ? std::string(file_name) + " not found" : why);
}

}  // namespace platform
