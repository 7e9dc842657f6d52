#pragma once
// GIO (the desktop's settings, default applications, file URIs, the session bus) in the module
// libvorn-gio.so, loaded on the first call that needs it, so a start maps none of GIO.

#include <expected>
#include <string>
#include <vector>

#include "src/platform/proxy.h"

namespace platform::gio {

struct Api {
  SystemProxy (*system_proxy)();
  // Opens the URI with the desktop's default application; the error's text when nothing took it.
  bool (*launch_uri)(const std::string& uri, std::string* error);
  // The file URI of an absolute path.
  std::string (*file_uri)(const std::string& path);
  // Asks the file manager to show the items; false when no file manager answers on the bus.
  bool (*show_items)(const std::vector<std::string>& uris);
};

// The module's entry points, loaded once; the error names why it did not load.
std::expected<const Api*, std::string> api();

}  // namespace platform::gio

extern "C" const platform::gio::Api* vorn_gio_api();
