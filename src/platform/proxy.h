#pragma once
// The desktop's proxy settings (GSettings org.gnome.system.proxy), where they are set.

#include <string>
#include <vector>

namespace platform {

struct SystemProxy {
  std::string mode;  // "none", "manual", "auto"; empty when the settings are not there
  std::string https_host;
  int https_port = 0;
  std::string http_host;
  int http_port = 0;
  std::string autoconfig_url;
  std::vector<std::string> ignore_hosts;
};

SystemProxy system_proxy();

}  // namespace platform
