/*
 * Asks the GIO module for the settings; without it, returns defaults.
 */
#include "src/platform/proxy.h"

#include "src/platform/gio.h"

namespace platform {

SystemProxy system_proxy() {
  auto api = gio::api();
  return api ? (*api)->system_proxy() : SystemProxy{};
}

}  // namespace platform
