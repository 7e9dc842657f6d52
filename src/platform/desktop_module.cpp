#include "src/platform/desktop_module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace platform {
namespace {

constexpr const char* kModuleName = "libvorn-desktop.so";

std::filesystem::path own_folder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe.parent_path();
}

const DesktopApi* load() {
  std::vector<std::filesystem::path> candidates;
  if (const char* env = std::getenv("VORN_DESKTOP_MODULE"); env && *env) candidates.emplace_back(env);
  const auto dir = own_folder();
  if (!dir.empty()) {
    candidates.push_back(dir / kModuleName);
    candidates.push_back(dir.parent_path() / kModuleName);  // test and benchmark programs sit one below
  }
  std::string why;
  for (const auto& path : candidates) {
    if (!std::filesystem::exists(path)) continue;
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      why = ::dlerror();
      continue;
    }
    using Entry = const DesktopApi* (*)();
    if (auto entry = reinterpret_cast<Entry>(::dlsym(handle, "vorn_desktop_api"))) return entry();
    why = "no entry point in " + path.string();
  }
  std::fprintf(stderr, "desktop module not loaded: %s\n",
               why.empty() ? "libvorn-desktop.so not found" : why.c_str());
  return nullptr;
}

}  // namespace

const DesktopApi* desktop_api() {
  static const DesktopApi* api = load();
  return api;
}

}  // namespace platform
