/*
 * Loads the desktop module on the first call and keeps the result in a static, so a failed load
 * stays nullptr and is not retried.
 */
#include "src/platform/desktop_module.h"

#include <cstdio>

#include "src/platform/module.h"

namespace platform {

const DesktopApi* desktop_api() {
  static const DesktopApi* api = [] {
    auto got = load_module("libvorn-desktop.so", "vorn_desktop_api", "VORN_DESKTOP_MODULE");
    if (!got) std::fprintf(stderr, "desktop module not loaded: %s\n", got.error().c_str());
    return static_cast<const DesktopApi*>(got.value_or(nullptr));
  }();
  return api;
}

}  // namespace platform
