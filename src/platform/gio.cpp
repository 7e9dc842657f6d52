/*
 * Loads the GIO module's table on the first call and keeps the outcome, so later calls repeat a
 * failure's text without another attempt.
 */
#include "src/platform/gio.h"

#include "src/platform/module.h"

namespace platform::gio {

std::expected<const Api*, std::string> api() {
  static const std::expected<const Api*, std::string> loaded =
      []() -> std::expected<const Api*, std::string> {
    auto got = load_module("libvorn-gio.so", "vorn_gio_api", "VORN_GIO_MODULE");
    if (!got) return std::unexpected(got.error());
    return static_cast<const Api*>(*got);
  }();
  return loaded;
}

}  // namespace platform::gio
